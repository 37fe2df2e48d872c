/*
 * Shapes stored records into what the screens show and writes the results as JSON, from a single
 * audit line up to the whole application snapshot. The upper half computes: it picks the account
 * to show, counts mail for the dashboard, and turns senders, audit logs and reminders into labels
 * and rows. The lower half holds the writers, which put out members already computed, and the
 * readers of the page queries. Mail rows take a path of their own, shared by the decision page and
 * the snapshot, that can spread the writing over several threads. The functions keep no state
 * between calls, and the current time is handed in by the caller.
 */
#include "dto/snapshot.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "parallel.hpp"
#include "text.hpp"

namespace pellora::app {

namespace text = core::text;

namespace {

// Stays at the largest value instead of wrapping to 0, so a full counter never looks empty.
uint32_t saturating_inc(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

// The metadata value under `key` when it is a JSON string.
const std::string* metadata_string(const nlohmann::json& metadata, std::string_view key) {
    // Metadata may be any JSON value. One that is not an object has no keys and is treated like a
    // missing key.
    if (!metadata.is_object()) return nullptr;
    auto it = metadata.find(key);
    if (it == metadata.end() || !it->is_string()) return nullptr;
    // The pointer leads into `metadata` itself, so it holds only while that value lives and is not
    // changed.
    return &it->get_ref<const std::string&>();
}

// A display name as read: each quoted piece without its quotes and with its backslash escapes undone, the
// rest as written; then, trimmed, without the quotes some programs put around the whole name once more
// ("'Pavel Bazika'", "\"Pavel Bazika\"" inside the quotes).
std::string unquote(std::string_view s) {
    // For `"Li \"Bo\" Wu"` the outer quotes only switch `quoted` on and off, the escaped ones are
    // copied, and the result is `Li "Bo" Wu`. A quote that is never closed leaves the rest of the
    // text in quoted mode.
    std::string out;
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"') {
            quoted = !quoted;
        } else if (quoted && s[i] == '\\' && i + 1 < s.size()) {
            // Steps over the backslash and copies the next character at once, so that an escaped
            // quote does not end the quoted piece. A backslash at the very end has nothing to
            // escape and is kept as it is.
            out += s[++i];
        } else {
            out += s[i];
        }
    }
    std::string_view name = text::trim(out);
    // Peels one matching pair per turn, so `'Ann'` becomes `Ann`. The size test keeps a lone quote
    // character, which would otherwise match itself as both front and back. A name made of an
    // empty pair ends up empty.
    while (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
        name = text::trim(name.substr(1, name.size() - 2));
    return std::string(name);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Account summary and counters

AccountSummary AccountSummary::from_accounts(std::span<const core::MailboxAccount> accounts) {
    // One pass keeps two choices: the smallest address among the connected accounts and the
    // smallest among all. The result therefore does not depend on the order of the list, unless
    // two accounts have the same address, where the earlier one stays.
    const core::MailboxAccount* primary = nullptr;
    const core::MailboxAccount* first = nullptr;
    for (const auto& a : accounts) {
        if (!first || a.email < first->email) first = &a;
        if (a.status == core::MailboxStatus::Connected && (!primary || a.email < primary->email)) primary = &a;
    }
    // With no account connected, the smallest of all is shown with its real status. If accounts
    // "a" (paused) and "b" (connected) exist, "b" is shown; if both are paused, "a" is.
    if (!primary) primary = first;
    if (!primary) return {"未连接邮箱", "imap", "paused", std::nullopt, std::nullopt};
    return {primary->email, std::string(core::enum_text(primary->provider)),
            std::string(core::enum_text(primary->status)), primary->updated_at, primary->display_name};
}

// Derives both day tallies from the same events and passes all of the events on as the recent ones
// too. That is harmless to the result, because `from_tallies` drops by age what is too old for the
// spark.
DashboardStats DashboardStats::from_records(std::span<const core::MailEvent> events,
                                            std::span<const core::MemoryItem> memory_items,
                                            std::span<const core::MemoryCandidate> memory_candidates, Timestamp now) {
    const std::vector<core::MailDayTally> days = core::mail_day_tallies_of(events);
    const std::vector<core::MailDayTally> scan_days = core::mail_scan_day_tallies_of(events);
    return from_tallies(days, scan_days, events, memory_items, memory_candidates, now);
}

// Eight whole hours back, and a second more for the rounding toward the past.
Timestamp DashboardStats::recent_since(Timestamp now) {
    // The spark counts ages 0 to 7, so mail received 7 h 59 min 59 s ago still belongs in it and
    // mail 8 hours old does not. If the subtraction leaves the range of valid times, the earliest
    // time takes its place and nothing is cut off.
    auto since = now.sub_seconds(8 * 3600 + 1);
    return since ? *since : Timestamp::from_unix(Timestamp::kMinUnixSeconds).value_or(now);
}

// Boils the candidates down to counts and goes on to the other overload, so that both ways of
// calling share one set of counting rules.
DashboardStats DashboardStats::from_tallies(std::span<const core::MailDayTally> days,
                                            std::span<const core::MailDayTally> scan_days,
                                            std::span<const core::MailEvent> recent,
                                            std::span<const core::MemoryItem> memory_items,
                                            std::span<const core::MemoryCandidate> memory_candidates, Timestamp now) {
    const std::vector<core::MemoryCandidateCount> counts = core::memory_candidate_counts_of(memory_candidates);
    return from_tallies(days, scan_days, recent, memory_items, std::span<const core::MemoryCandidateCount>(counts), now);
}

DashboardStats DashboardStats::from_tallies(std::span<const core::MailDayTally> days,
                                            std::span<const core::MailDayTally> scan_days,
                                            std::span<const core::MailEvent> recent,
                                            std::span<const core::MemoryItem> memory_items,
                                            std::span<const core::MemoryCandidateCount> memory_candidates,
                                            Timestamp now) {
    DashboardStats s;
    const core::CivilTime today = now.civil();
    // Days are compared as text with those of the tallies, so the zero padding matters: the fifth
    // of March has to end in "03-05", not "3-5".
    const std::string today_text = fmt::format("{:04}-{:02}-{:02}", today.year, today.month, today.day);
    // Sums in 64 bits and only then cuts down to 32: 4294967290 plus 10 would wrap to 4 in 32
    // bits, here it stops at 4294967295.
    const auto add = [](uint32_t& into, uint64_t n) {
        into = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{into} + n, std::numeric_limits<uint32_t>::max()));
    };
    // Scanned today: taken in today, whenever it was sent (a history pull brings in months of mail).
    for (const auto& t : scan_days)
        if (t.day == today_text) add(s.scanned_today, t.mails);
    // No day is compared here, so these three counters cover every day in `days`, while
    // `scanned_today` covers one. Pending mail has no verdict yet and goes into none of them.
    for (const auto& t : days) {
        switch (t.decision) {
            case core::MailDecision::Important:
            case core::MailDecision::Normal: add(s.allowed, t.mails); break;
            case core::MailDecision::Protected: add(s.protected_, t.mails); break;
            case core::MailDecision::Ignored: add(s.blocked, t.mails); break;
            case core::MailDecision::Pending: break;
        }
    }
    for (const auto& e : recent) {
        // Whole hours truncated toward zero, so a receive time less than an hour ahead has age 0.
        const int64_t age = now.seconds_since(e.received_at) / 3600;
        if (age >= 0 && age <= 7) {
            // The slots run from oldest to newest. Mail received two and a half hours ago is 9000
            // seconds old, has age 2 and goes to slot 5; the current hour is slot 7. A receive
            // time an hour or more ahead gives a negative age and is left out.
            auto& slot = s.spark[static_cast<size_t>(7 - age)];
            slot = saturating_inc(slot);
        }
    }
    for (const auto& m : memory_items)
        if (m.kind == core::MemoryKind::Todo && m.status == core::MemoryStatus::Active)
            s.generated_todos = saturating_inc(s.generated_todos);
    // Only the kind is tested here. Which candidates take part is settled by whoever made the
    // counts.
    for (const auto& c : memory_candidates)
        if (c.kind == core::MemoryKind::Todo) add(s.generated_todos, c.candidates);
    return s;
}

// ---------------------------------------------------------------------------------------------------
// Mail rows

std::string sender_display_name(std::string_view sender) {
    // Tries three sources in turn: the name before the angle brackets, the address inside them,
    // and the whole text. The name is unquoted before it is tested, so a name of nothing but an
    // empty pair of quotes counts as missing.
    const std::string_view s = text::trim(sender);
    std::string_view address = s;
    if (const size_t lt = s.find('<'); lt != std::string_view::npos) {
        if (const size_t gt = s.find('>', lt); gt != std::string_view::npos) {
            const std::string name = unquote(text::trim(s.substr(0, lt)));
            const std::string_view trimmed = text::trim(name);
            if (!trimmed.empty()) return std::string(trimmed);
            // Reached only when both brackets are there and no name is left. Without a closing
            // bracket `address` stays the whole trimmed text.
            address = text::trim(s.substr(lt + 1, gt - lt - 1));
        }
    }
    // With no at sign `find` gives `npos` and the whole address is taken. An address that starts
    // with the at sign has an empty local part, and then the full trimmed sender is shown rather
    // than nothing.
    const std::string_view local = text::trim(address.substr(0, address.find('@')));
    return std::string(local.empty() ? s : local);
}

std::string rule_source_label(const core::MailEvent& event) { return core::mail_rule_source(event); }

// ---------------------------------------------------------------------------------------------------
// Audit lines, deliveries, notifications

std::string_view audit_action_label(core::AuditAction action) {
    // There is no `default`, so a compiler that checks switches can point out a new action that
    // has no label. The return after the switch answers for a value outside the enum. The other
    // label functions here are built the same way.
    switch (action) {
        case core::AuditAction::Connect: return "连接邮箱";
        case core::AuditAction::Fetch: return "抓取邮件";
        case core::AuditAction::RuleHit: return "规则命中";
        case core::AuditAction::HarnessRun:
        case core::AuditAction::AiCall: return "AI 调用";
        case core::AuditAction::Notify: return "通知投递";
        case core::AuditAction::MemoryReview: return "记忆审阅";
        case core::AuditAction::Export: return "导出";
        case core::AuditAction::StorageMigration: return "存储迁移";
    }
    return "AI 调用";
}

std::string_view audit_target_label(const core::AuditLog& log) {
    switch (log.target_type) {
        case core::AuditTargetType::Mailbox: return "邮箱";
        case core::AuditTargetType::Event: return "邮件";
        case core::AuditTargetType::Rule: return "规则";
        case core::AuditTargetType::RuleCandidate: return "规则候选";
        case core::AuditTargetType::AssignmentCandidate: return "嘱托候选";
        case core::AuditTargetType::Reminder: return "提醒";
        case core::AuditTargetType::Memory: return "记忆";
        case core::AuditTargetType::Settings: return "设置";
        case core::AuditTargetType::Storage: return "存储";
        // Leaves the switch, because a run is named by its task and not by its target type.
        case core::AuditTargetType::HarnessRun: break;
    }
    // Each row holds the two accepted spellings of a task name and then the label for both.
    static constexpr std::array<std::array<std::string_view, 3>, 7> kTasks = {{
        {"ParseRule", "parse_rule", "规则解析"},
        {"ExtractAction", "extract_action", "动作抽取"},
        {"ProposeMemory", "propose_memory", "记忆候选"},
        {"RetrieveMemory", "retrieve_memory", "记忆检索"},
        {"CreateReminder", "create_reminder", "提醒创建"},
        {"SendNotification", "send_notification", "通知投递"},
        {"ClassifyImportance", "classify_importance", "邮件分类"},
    }};
    // The comparison is exact, including case. A missing key, a value that is not a string and an
    // unknown task all fall through to the general label.
    if (const std::string* task = metadata_string(log.metadata, "task_type"))
        for (const auto& [camel, snake, label] : kTasks)
            if (*task == camel || *task == snake) return label;
    return "AI 任务";
}

AuditEntryDto AuditEntryDto::from(const core::AuditLog& log) {
    // Text in the metadata goes before the derived one. An empty string there still counts as
    // present and is shown empty; only a missing or non-string value brings the fallback.
    const auto text_or = [&](std::string_view key, std::string_view fallback) {
        const std::string* s = metadata_string(log.metadata, key);
        return s ? *s : std::string(fallback);
    };
    // The values are matched by position, and several neighbours are strings, so a swapped pair
    // would still compile. Time appears twice: as a short text and as the full timestamp.
    return {log.id,
            format_utc(log.created_at, "%H:%M:%S"),
            log.created_at,
            text_or("category", "note"),
            text_or("action", audit_action_label(log.action)),
            text_or("emphasis", audit_target_label(log)),
            text_or("target", log.target_id)};
}

std::string_view reminder_channel_label(core::ReminderChannel channel) {
    switch (channel) {
        case core::ReminderChannel::Bubble: return "桌面气泡";
        case core::ReminderChannel::System: return "OS 原生通知";
        case core::ReminderChannel::LocalWebhook: return "本地 Webhook";
    }
    return "桌面气泡";
}

std::string_view reminder_status_label(core::ReminderStatus status) {
    switch (status) {
        case core::ReminderStatus::Pending: return "待投递";
        case core::ReminderStatus::Sent: return "已送达";
        case core::ReminderStatus::Failed: return "投递失败";
        case core::ReminderStatus::Dismissed: return "已忽略";
    }
    return "待投递";
}

// The special states are asked before the plain status, since the status label alone would hide
// why a reminder was not delivered. The first match wins, so the order of the tests matters.
std::string_view reminder_state_label(const core::ReminderTask& task) {
    if (task.waiting_for_channel()) return core::kReminderChannelOff;
    if (task.expired_waiting()) return core::kReminderExpiredChannelOff;
    // Reads the note without a check and so relies on `recorded_only` being true only when there
    // is one. The view points into `task`, which has to outlive it; `NotifyHistoryDto::from`
    // copies it at once.
    if (task.recorded_only()) return *task.last_error;
    return reminder_status_label(task.status);
}

NotifyHistoryDto NotifyHistoryDto::from(const core::ReminderTask& t) {
    // A reminder that waited for its channel says so in its status; its note would only repeat it.
    const bool waited = t.waiting_for_channel() || t.closed_unsent();
    // Shows the time of sending, or the planned time for a reminder that was not sent. The last
    // value allows a retry for failed reminders and for those closed without being sent.
    return {t.id,
            format_utc(t.sent_at.value_or(t.scheduled_at), "%m-%d %H:%M"),
            std::string(reminder_channel_label(t.channel)),
            t.title,
            std::string(reminder_state_label(t)),
            waited ? std::nullopt : t.last_error,
            t.retry_count,
            t.status == core::ReminderStatus::Failed || t.closed_unsent()};
}

// Sorts pointers instead of whole records. The sort is stable, so reminders planned for the same
// moment keep the order they came in.
std::vector<NotifyHistoryDto> notify_history(std::span<const core::ReminderTask> reminders) {
    std::vector<const core::ReminderTask*> ordered;
    ordered.reserve(reminders.size());
    for (const auto& r : reminders) ordered.push_back(&r);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->scheduled_at > b->scheduled_at; });
    // Cuts after sorting and before converting: of 120 reminders the 50 with the latest planned
    // time stay, and only those are turned into rows.
    if (ordered.size() > 50) ordered.resize(50);
    std::vector<NotifyHistoryDto> out;
    out.reserve(ordered.size());
    for (const auto* r : ordered) out.push_back(NotifyHistoryDto::from(*r));
    return out;
}

NotificationEventDto NotificationEventDto::from(const core::NotificationEvent& e) {
    NotificationEventDto d;
    d.id = e.id;
    d.reminder_id = e.reminder_id;
    d.event_id = e.event_id;
    d.mailbox_id = e.mailbox_id;
    d.sender = e.sender;
    d.channel = e.channel;
    d.shown_at = e.shown_at;
    d.responded_at = e.responded_at;
    // The stored value is optional and must be tested before it is read. Without an answer from
    // the user the member stays as it was default-made. The same goes for the importance below.
    if (e.user_action) d.user_action = std::string(core::enum_text(*e.user_action));
    d.ai_run_id = e.ai_run_id;
    d.ai_score = e.ai_score;
    if (e.ai_importance) d.ai_importance = std::string(core::enum_text(*e.ai_importance));
    d.ai_summary = e.ai_summary;
    return d;
}

std::string uptime_text(Timestamp started, Timestamp now) {
    // A clock set back can put `started` after `now`; that shows as "0h 0m" instead of negative
    // numbers. Hours are not split into days: 93784 seconds give "26h 3m".
    const int64_t seconds = std::max<int64_t>(now.seconds_since(started), 0);
    return fmt::format("{}h {}m", seconds / 3600, seconds % 3600 / 60);
}

// ---------------------------------------------------------------------------------------------------
// Writers

void json_write(JsonWriter& w, const AccountSummary& v) {
    w.begin_object();
    w.field("email", v.email);
    w.field("provider", v.provider);
    w.field("status", v.status);
    w.field("lastSeen", v.last_seen);
    w.field("displayName", v.display_name);
    w.end_object();
}

void json_write(JsonWriter& w, const DashboardStats& v) {
    w.begin_object();
    w.field("scannedToday", v.scanned_today);
    w.field("allowed", v.allowed);
    w.field("protected", v.protected_);
    w.field("blocked", v.blocked);
    w.field("generatedTodos", v.generated_todos);
    // The numbers go out in slot order, the oldest hour first and the current one last, so the
    // reader has to know the direction.
    w.key("spark");
    w.begin_array();
    for (uint32_t n : v.spark) w.write_uint(n);
    w.end_array();
    w.end_object();
}

// Also runs on the worker threads of `write_decision_rows`, several rows at a time. It must
// therefore touch nothing but its own writer and row.
void json_write(JsonWriter& w, const DecisionRowDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("mailboxId", v.mailbox_id);
    w.field("mailboxEmail", v.mailbox_email);
    w.field("receivedAt", v.received_at);
    w.field("createdAt", v.created_at);
    w.field("time", v.time);
    w.field("from", v.from);
    w.field("fromName", v.from_name);
    w.field("subject", v.subject);
    w.field("rule", v.rule);
    w.field("ruleSrc", v.rule_src);
    w.field("verdict", v.verdict);
    w.field("notified", v.notified);
    w.field("protectedNote", v.protected_note);
    w.field("blockNote", v.block_note);
    w.field("aiSummary", v.ai_summary);
    w.field("aiTodos", v.ai_todos);
    w.field("aiMemory", v.ai_memory);
    w.field("preview", v.preview);
    w.field("bodyText", v.body_text);
    w.field("bodyHtml", v.body_html);
    w.field("recipientsTo", v.recipients_to);
    w.field("recipientsCc", v.recipients_cc);
    w.field("recipientsToTotal", v.recipients_to_total);
    w.field("recipientsCcTotal", v.recipients_cc_total);
    w.field("bodyAttachments", v.body_attachments);
    w.field("bodyAttachmentsTotal", v.body_attachments_total);
    w.field("bodyCut", v.body_cut);
    w.field("usedMemoryIds", v.used_memory_ids);
    w.field("usedMemory", v.used_memory);
    w.field("aiProcessed", v.ai_processed);
    w.field("aiProcessedAt", v.ai_processed_at);
    w.field("aiTierUsed", v.ai_tier_used);
    w.field("aiModelUsed", v.ai_model_used);
    w.field("aiDegradedFromTier", v.ai_degraded_from_tier);
    w.field("aiDegradeReason", v.ai_degrade_reason);
    w.end_object();
}

void json_write(JsonWriter& w, const FirstScanSenderDto& v) {
    w.begin_object();
    w.field("sender", v.sender);
    w.field("count", v.count);
    w.field("lastSeen", v.last_seen);
    w.end_object();
}

void json_write(JsonWriter& w, const FirstScanSummaryDto& v) {
    w.begin_object();
    w.field("accountId", v.account_id);
    w.field("scannedCount", v.scanned_count);
    w.field("topSenders", v.top_senders);
    w.field("deadlineHintCount", v.deadline_hint_count);
    w.field("billOrOtpCount", v.bill_or_otp_count);
    w.field("maybeMissed", v.maybe_missed);
    w.field("generatedAt", v.generated_at);
    w.end_object();
}

void json_write(JsonWriter& w, const AuditEntryDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("time", v.time);
    w.field("createdAt", v.created_at);
    w.field("category", v.category);
    w.field("action", v.action);
    w.field("emphasis", v.emphasis);
    w.field("target", v.target);
    w.end_object();
}

void json_write(JsonWriter& w, const ChannelDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("icon", v.icon);
    w.field("title", v.title);
    w.field("meta", v.meta);
    w.field("status", v.status);
    w.field("kind", v.kind);
    w.field("on", v.on);
    w.end_object();
}

void json_write(JsonWriter& w, const NotifyHistoryDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("time", v.time);
    w.field("channel", v.channel);
    w.field("subject", v.subject);
    w.field("status", v.status);
    w.field("detail", v.detail);
    w.field("retryCount", v.retry_count);
    w.field("canRetry", v.can_retry);
    w.end_object();
}

void json_write(JsonWriter& w, const NotificationEventDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("reminderId", v.reminder_id);
    w.field("eventId", v.event_id);
    w.field("mailboxId", v.mailbox_id);
    w.field("sender", v.sender);
    w.field("channel", v.channel);
    write_offset_time(w, "shownAt", v.shown_at);
    write_offset_time(w, "respondedAt", v.responded_at);
    w.field("userAction", v.user_action);
    w.field("aiRunId", v.ai_run_id);
    write_f32(w, "aiScore", v.ai_score);
    w.field("aiImportance", v.ai_importance);
    w.field("aiSummary", v.ai_summary);
    w.end_object();
}

namespace {

// The mail rows are most of a snapshot's text. Past a few thousand, slices of them are written on
// several threads, each by its own writer, and the texts put in order into one array: the same text
// as written in one go.
void write_decision_rows(JsonWriter& w, const std::vector<DecisionRowDto>& rows) {
    constexpr size_t kMinSlice = 2048;
    // Slices are joined as text, so a writer in another mode takes the plain way. So do fewer than
    // 4096 rows, which would not fill two slices of the smallest size.
    if (w.mode() != JsonWriter::Mode::Text || rows.size() < 2 * kMinSlice) {
        json_write(w, rows);
        return;
    }
    // The vector has its full size before the work starts, and each slice writes only its own
    // element. That is why no lock is needed and why it must not be resized inside the callback.
    std::vector<std::expected<std::string, JsonError>> slices(4);
    const size_t used = core::in_slices(rows.size(), kMinSlice, slices.size(), [&](size_t slice, size_t begin, size_t end) {
        JsonWriter part(JsonWriter::Mode::Text);
        // Every slice is a complete array, so its writer sets the commas between its own rows. The
        // brackets come off again when the slices are joined.
        part.begin_array();
        for (size_t i = begin; i < end; ++i) json_write(part, rows[i]);
        part.end_array();
        slices[slice] = part.take_text();
    });
    // All slices are looked at before the first one goes into `w`, so an error cannot leave half
    // an array behind. The message is handed to `w`, and the rows are still written, because the
    // callers have already put out the key.
    for (size_t i = 0; i < used; ++i)
        if (!slices[i]) {
            w.fail(slices[i].error().message);
            json_write(w, rows);
            return;
        }
    // Two characters for the outer brackets and one per slice for the separators. The slices are
    // counted with their own brackets, so the sum is slightly more than needed.
    size_t total = 2 + used;
    for (size_t i = 0; i < used; ++i) total += slices[i]->size();
    w.reserve_more(total);
    w.begin_array();
    for (size_t i = 0; i < used; ++i) {
        const std::string_view text = *slices[i];
        // Cuts the brackets off, so "[a,b]" goes in as "a,b". A slice of just "[]" is passed over,
        // since it has no element to add. Nothing here writes a comma between slices; that is left
        // to the writer's `write_raw`.
        if (text.size() > 2) w.write_raw(text.substr(1, text.size() - 2));
    }
    w.end_array();
}

}  // namespace

// `total` is a member of its own and not the number of rows written, which is only this page.
void json_write(JsonWriter& w, const DecisionRowPageDto& v) {
    w.begin_object();
    w.field("total", v.total);
    w.key("rows");
    write_decision_rows(w, v.rows);
    w.field("limit", v.limit);
    w.field("offset", v.offset);
    w.end_object();
}

// Every key has a default, so an empty object is a valid query. The order of the entries gives the
// positions in the array form.
JsonStatus json_read(const JsonNode& n, DecisionPageQuery& out) {
    return core::read_struct(n, "struct DecisionPageQuery",
                       {
                           core::defaulted("filter", out.filter),
                           core::defaulted("mailboxId", out.mailbox_id),
                           core::defaulted("search", out.search),
                           core::defaulted("offset", out.offset),
                           core::defaulted("limit", out.limit),
                           core::defaulted("afterId", out.after_id),
                       },
                       core::StructForms::ObjectOrArrayDefaultsOnly);
}

void json_write(JsonWriter& w, const AuditPageDto& v) {
    w.begin_object();
    w.field("total", v.total);
    w.field("entries", v.entries);
    w.field("limit", v.limit);
    w.field("offset", v.offset);
    w.end_object();
}

// The two last keys mark where the next page starts. They match "afterScheduledAt" and "afterId",
// which the query below reads.
void json_write(JsonWriter& w, const NotifyHistoryPageDto& v) {
    w.begin_object();
    w.field("total", v.total);
    w.field("pending", v.pending);
    w.field("sent", v.sent);
    w.field("failed", v.failed);
    w.field("dismissed", v.dismissed);
    w.field("rows", v.rows);
    w.field("limit", v.limit);
    w.field("nextAfterScheduledAt", v.next_after_scheduled_at);
    w.field("nextAfterId", v.next_after_id);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, NotifyHistoryPageQuery& out) {
    return core::read_struct(
        n, "struct NotifyHistoryPageQuery",
        {
            core::defaulted("status", out.status),
            optional_datetime_field("afterScheduledAt", out.after_scheduled_at, core::FieldPresence::Defaulted),
            core::defaulted("afterId", out.after_id),
            core::defaulted("limit", out.limit),
        },
        core::StructForms::ObjectOrArrayDefaultsOnly);
}

// The two ends of the time span come first and are not marked as defaulted, unlike the keys of the
// other page queries here. In the array form that lets the paging values be left off at the end.
JsonStatus json_read(const JsonNode& n, AuditPageQuery& out) {
    return core::read_struct(n, "struct AuditPageQuery",
                             {
                                 datetime_field("from", out.from),
                                 datetime_field("to", out.to),
                                 core::defaulted("offset", out.offset),
                                 core::defaulted("limit", out.limit),
                             },
                             core::StructForms::ObjectOrArrayDefaultsOnly);
}

namespace {

// About the size of a snapshot's text, a little over: the mail rows' own texts and their keys, and room
// for the rest. Written into one buffer of that size, the text does not grow by doubling, which at its
// last step holds the old and the new buffer at once (most of the snapshot's added peak memory).
size_t snapshot_text_estimate(const AppSnapshot& v) {
    // An absent text counts as nothing.
    const auto size = [](const std::optional<std::string>& t) { return t ? t->size() : 0; };
    size_t n = 256 * 1024;
    for (const auto& r : v.decisions) {
        size_t texts = r.subject.size() + r.from.size() + size(r.preview) + size(r.ai_summary) + size(r.body_text) +
                       size(r.body_html);
        // Each row is given 1024 bytes for keys and short values, and an eighth of its texts on
        // top, because quotes and line breaks take two characters in JSON. A row with 8000 bytes
        // of text adds 1024 + 8000 + 1000 = 10024. It is only an estimate: if it is too low, the
        // buffer grows.
        n += 1024 + texts + texts / 8;
    }
    return n;
}

}  // namespace

void json_write(JsonWriter& w, const AppSnapshot& v) {
    // Has to come before the first write, otherwise the buffer has already begun to grow in steps.
    w.reserve_more(snapshot_text_estimate(v));
    w.begin_object();
    w.field("account", v.account);
    w.field("mailboxAccounts", v.mailbox_accounts);
    w.field("aiUsage", v.ai_usage);
    w.field("aiRuntimeStatus", v.ai_runtime_status);
    w.field("firstScanSummary", v.first_scan_summary);
    w.field("recentHarnessRuns", v.recent_harness_runs);
    w.field("memoryMetrics", v.memory_metrics);
    w.field("stats", v.stats);
    w.field("dashboardOverview", v.dashboard_overview);
    w.field("ruleCandidates", v.rule_candidates);
    // Key and value are written apart, because a plain `field` call would not go through the
    // sliced writer.
    w.key("decisions");
    write_decision_rows(w, v.decisions);
    // Comes from its own member, so it can be larger than the number of rows written above.
    w.field("decisionsTotal", v.decisions_total);
    w.field("decisionsUnprocessed", v.decisions_unprocessed);
    w.field("ruleGroups", v.rule_groups);
    w.field("memory", v.memory);
    w.field("channels", v.channels);
    w.field("notifyHistory", v.notify_history);
    w.field("audit", v.audit);
    w.field("settings", v.settings);
    // The settings object just before carries a "cloudOn" of its own, taken from another member.
    // Whoever builds the snapshot has to fill both.
    w.field("cloudOn", v.cloud_on);
    w.field("uptime", v.uptime);
    w.field("version", v.version);
    w.field("threadLines", v.thread_lines);
    w.field("decisionItems", v.decision_items);
    w.field("decisionItemsTotal", v.decision_items_total);
    w.field("outgoingMessages", v.outgoing_messages);
    w.field("focusProjects", v.focus_projects);
    w.field("agentAsks", v.agent_asks);
    w.field("userAssignments", v.user_assignments);
    w.field("assignmentCandidates", v.assignment_candidates);
    w.field("activeChatSession", v.active_chat_session);
    w.end_object();
}

}  // namespace pellora::app
