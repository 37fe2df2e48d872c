/*
 * Records notifications that were shown, puts delivery outcomes into words and defines the JSON
 * written for events and bubbles. NotificationEvent::create fills in what is known at display
 * time, and the user's response belongs in fields it leaves untouched. A notifier answers a draft
 * with a NotificationOutcome, whose failure_message gives text for the skipped and failed cases.
 * Event JSON uses snake_case keys and bubble JSON camelCase ones, so the two styles must not be
 * mixed.
 */
#include "notification.hpp"

#include <array>

namespace pellora::core {

namespace {
// Looked up by the numeric value of NotificationCategory without a range check, so the strings
// must keep the enumerators' order and a new category needs its entry here.
constexpr std::array<std::string_view, 3> kCategoryNames{"reminder", "system_test", "webhook_failure"};
}  // namespace

std::string_view category_name(NotificationCategory category) {
    return kCategoryNames[static_cast<size_t>(category)];
}

// The first five parameters are all strings, so swapped arguments compile without complaint; check
// their order at each call. responded_at, user_action and snooze_until aren't set here and keep
// their defaults.
NotificationEvent NotificationEvent::create(std::string reminder_id, std::string event_id, std::string mailbox_id,
                                            std::string sender, std::string channel,
                                            std::optional<std::string> ai_run_id, std::optional<float> ai_score,
                                            std::optional<Importance> ai_importance,
                                            std::optional<std::string> ai_summary) {
    NotificationEvent e;
    e.id = time::new_id("notify");
    e.reminder_id = std::move(reminder_id);
    e.event_id = std::move(event_id);
    e.mailbox_id = std::move(mailbox_id);
    e.sender = std::move(sender);
    e.channel = std::move(channel);
    e.ai_run_id = std::move(ai_run_id);
    e.ai_score = ai_score;
    e.ai_importance = ai_importance;
    e.ai_summary = std::move(ai_summary);
    // The display time is the moment of this call, so create belongs next to the actual showing,
    // not to an earlier planning step.
    e.shown_at = time::now();
    e.created_at = e.shown_at;
    return e;
}

// A skip yields text too, so a present value doesn't by itself mean that delivery failed. A skip
// with the reason "muted" gives "skipped: muted", a failure with code "timeout" and message "no
// reply" gives "timeout: no reply", and any other outcome gives nothing.
std::optional<std::string> NotificationOutcome::failure_message() const {
    if (const auto* skipped = std::get_if<Skipped>(&value)) return "skipped: " + skipped->reason;
    if (const auto* failed = std::get_if<Failed>(&value)) return failed->code + ": " + failed->message;
    return std::nullopt;
}

// Reports success without showing anything; of the draft, just the category is read. A category
// named "reminder" gives "noop:reminder". The view is turned into a std::string first so that it
// can be appended to the literal.
CoreResult<NotificationOutcome> NoopDesktopNotifier::notify(const NotificationDraft& draft) {
    return NotificationOutcome::delivered("noop:" + std::string(category_name(draft.category)));
}

void json_write(JsonWriter& w, const NotificationEvent& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("reminder_id", v.reminder_id);
    w.field("event_id", v.event_id);
    w.field("mailbox_id", v.mailbox_id);
    w.field("sender", v.sender);
    w.field("channel", v.channel);
    w.field("shown_at", v.shown_at);
    w.field("responded_at", v.responded_at);
    w.field("user_action", v.user_action);
    w.field("ai_run_id", v.ai_run_id);
    w.field("ai_score", v.ai_score);
    w.field("ai_importance", v.ai_importance);
    w.field("ai_summary", v.ai_summary);
    w.field("snooze_until", v.snooze_until);
    w.field("created_at", v.created_at);
    w.end_object();
}

// Has to list the same keys as the event writer above, since a key missing here would drop its
// value when a written event is read back.
JsonStatus json_read(const JsonNode& n, NotificationEvent& out) {
    return read_struct(n, "struct NotificationEvent",
                       {
                           field("id", out.id),
                           field("reminder_id", out.reminder_id),
                           field("event_id", out.event_id),
                           field("mailbox_id", out.mailbox_id),
                           field("sender", out.sender),
                           field("channel", out.channel),
                           field("shown_at", out.shown_at),
                           field("responded_at", out.responded_at),
                           field("user_action", out.user_action),
                           field("ai_run_id", out.ai_run_id),
                           field("ai_score", out.ai_score),
                           field("ai_importance", out.ai_importance),
                           field("ai_summary", out.ai_summary),
                           field("snooze_until", out.snooze_until),
                           field("created_at", out.created_at),
                       });
}

void json_write(JsonWriter& w, const BubbleActionSpec& v) {
    w.begin_object();
    w.field("key", v.key);
    w.field("label", v.label);
    w.end_object();
}

// The keys are spelled out in camelCase while the members are snake_case, as with "autoDismissMs"
// for auto_dismiss_ms. Renaming a member therefore leaves the output unchanged, but changing a key
// changes what the receiver of this JSON sees.
void json_write(JsonWriter& w, const BubbleSpec& v) {
    w.begin_object();
    w.field("bubbleId", v.bubble_id);
    w.field("reminderId", v.reminder_id);
    w.field("eventId", v.event_id);
    w.field("askId", v.ask_id);
    w.field("mailboxId", v.mailbox_id);
    w.field("subject", v.subject);
    w.field("sender", v.sender);
    w.field("senderLabel", v.sender_label);
    w.field("aiSummary", v.ai_summary);
    w.field("importance", v.importance);
    w.field("importanceScore", v.importance_score);
    w.field("aiRunId", v.ai_run_id);
    w.field("autoDismissMs", v.auto_dismiss_ms);
    w.field("actions", v.actions);
    w.end_object();
}

}  // namespace pellora::core
