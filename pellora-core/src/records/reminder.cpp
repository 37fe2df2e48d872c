/*
 * Moves a reminder task through its states and converts reminder records to JSON. A draft becomes
 * a pending task, and the mark_ methods then record what happened to it by setting the status
 * together with last_error. That pair carries more than errors: fixed notes in last_error tell
 * waiting, expired and recorded-only tasks apart from others of the same status, and the query
 * methods read them back. The methods change only the object in memory and do not check the status
 * they start from.
 */
#include "reminder.hpp"

#include <limits>

namespace pellora::core {

ReminderDraft ReminderDraft::bubble_now(std::string title, std::string body) {
    return {ReminderChannel::Bubble, std::move(title), std::move(body), time::now()};
}

ReminderDraft ReminderDraft::system_now(std::string title, std::string body) {
    return bubble_now(std::move(title), std::move(body));
}

int64_t retry_delay(uint32_t attempts) {
    switch (attempts) {
        case 0: return 0;
        case 1: return 30;
        case 2: return 300;
        default: return 1800;
    }
}

// The draft's due time is kept, even one in the past. The task gets a fresh id, and both its
// timestamps come from one clock reading, so they start out equal.
ReminderTask ReminderTask::from_draft(std::string event_id, ReminderDraft draft) {
    ReminderTask t;
    t.id = time::new_id("reminder");
    t.event_id = std::move(event_id);
    t.channel = draft.channel;
    t.status = ReminderStatus::Pending;
    t.scheduled_at = draft.scheduled_at;
    t.retry_count = 0;
    t.title = std::move(draft.title);
    t.body = std::move(draft.body);
    t.created_at = time::now();
    t.updated_at = t.created_at;
    return t;
}

// `sent` is the caller's delivery time, while updated_at is read from the clock here. The retry
// count is kept, so it still shows how many attempts failed before.
void ReminderTask::mark_sent(Timestamp sent) {
    status = ReminderStatus::Sent;
    sent_at = sent;
    last_error.reset();
    updated_at = time::now();
}

namespace {
// now + seconds; at the far end of the time range the task stays due at the last representable instant.
Timestamp later_by(Timestamp now, int64_t seconds) {
    auto t = now.add_seconds(seconds);
    if (t) return *t;
    return Timestamp::from_unix(Timestamp::kMaxUnixSeconds, 999999999).value_or(now);
}
}  // namespace

void ReminderTask::mark_failed(std::string_view error) {
    status = ReminderStatus::Failed;
    // Counted before the delay is looked up, so the first failure waits 30 seconds, the second
    // 300, and the third and later ones 1800. With the old count the first retry would be due at
    // once.
    if (retry_count < std::numeric_limits<uint32_t>::max()) ++retry_count;
    scheduled_at = later_by(time::now(), retry_delay(retry_count));
    last_error = std::string(error);
    updated_at = time::now();
}

// Makes the task due now with a fresh back-off: its next failure counts as the first again and
// waits 30 seconds.
void ReminderTask::reset_for_retry() {
    status = ReminderStatus::Pending;
    retry_count = 0;
    scheduled_at = time::now();
    last_error.reset();
    updated_at = time::now();
}

// Leaves retry_count and scheduled_at alone, so a task that was due stays due while it waits.
void ReminderTask::mark_waiting_for_channel() {
    status = ReminderStatus::Pending;
    last_error = std::string(kReminderChannelOff);
    updated_at = time::now();
}

// Both the status and the exact note must match; a task without last_error compares unequal.
// Changing the note's text would stop tasks stored with the old one from being recognised.
bool ReminderTask::waiting_for_channel() const {
    return status == ReminderStatus::Pending && last_error == kReminderChannelOff;
}

void ReminderTask::mark_expired_waiting() {
    status = ReminderStatus::Dismissed;
    last_error = std::string(kReminderExpiredChannelOff);
    updated_at = time::now();
}

bool ReminderTask::expired_waiting() const {
    return status == ReminderStatus::Dismissed && last_error == kReminderExpiredChannelOff;
}

// `note` is stored unchecked. recorded_only() knows just the old-mail and held-in-summary notes,
// so a task closed with another text is not reported by it.
void ReminderTask::mark_recorded(std::string_view note) {
    status = ReminderStatus::Dismissed;
    last_error = std::string(note);
    updated_at = time::now();
}

bool ReminderTask::recorded_only() const {
    return status == ReminderStatus::Dismissed && (last_error == kReminderOldMail || last_error == kReminderHeldInSummary);
}

// A dismissed task with no note, or with a different one, is not counted here.
bool ReminderTask::closed_unsent() const { return expired_waiting() || recorded_only(); }

NotificationPayload NotificationPayload::from_task(const ReminderTask& task) {
    // The inner braces hold a pair that begins with a string, so nlohmann builds an object with
    // the one key "channel" and not an array.
    return {task.id, task.event_id, task.title, task.body,
            nlohmann::json{{"channel", std::string(enum_text(task.channel))}}};
}

void json_write(JsonWriter& w, const ReminderDraft& v) {
    w.begin_object();
    w.field("channel", v.channel);
    w.field("title", v.title);
    w.field("body", v.body);
    w.field("scheduled_at", v.scheduled_at);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, ReminderDraft& out) {
    return read_struct(n, "struct ReminderDraft",
                       {
                           field("channel", out.channel),
                           field("title", out.title),
                           field("body", out.body),
                           field("scheduled_at", out.scheduled_at),
                       });
}

void json_write(JsonWriter& w, const ReminderTask& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("event_id", v.event_id);
    w.field("channel", v.channel);
    w.field("status", v.status);
    w.field("scheduled_at", v.scheduled_at);
    w.field("sent_at", v.sent_at);
    w.field("retry_count", v.retry_count);
    w.field("title", v.title);
    w.field("body", v.body);
    w.field("last_error", v.last_error);
    w.field("created_at", v.created_at);
    w.field("updated_at", v.updated_at);
    w.end_object();
}

// No key is `defaulted`: only the optional sent_at and last_error may be missing, and they are
// then read as null.
JsonStatus json_read(const JsonNode& n, ReminderTask& out) {
    return read_struct(n, "struct ReminderTask",
                       {
                           field("id", out.id),
                           field("event_id", out.event_id),
                           field("channel", out.channel),
                           field("status", out.status),
                           field("scheduled_at", out.scheduled_at),
                           field("sent_at", out.sent_at),
                           field("retry_count", out.retry_count),
                           field("title", out.title),
                           field("body", out.body),
                           field("last_error", out.last_error),
                           field("created_at", out.created_at),
                           field("updated_at", out.updated_at),
                       });
}

// This text feeds a fingerprint, so a renamed, added or moved key gives the same reminder a
// different one.
void json_write(JsonWriter& w, const NotificationPayload& v) {
    w.begin_object();
    w.field("reminder_id", v.reminder_id);
    w.field("event_id", v.event_id);
    w.field("title", v.title);
    w.field("body", v.body);
    w.field("metadata", v.metadata);
    w.end_object();
}

}  // namespace pellora::core
