// The whole state the interface shows (`AppSnapshot`) and the objects only the snapshot and a few list
// commands carry: the account summary, the inbox counters, the triaged mail rows, the first-scan summary,
// audit lines, notification channels and the delivery history.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit.hpp"
#include "dto/agent_asks.hpp"
#include "dto/ai_runtime.hpp"
#include "dto/assignments.hpp"
#include "dto/chats.hpp"
#include "dto/codec.hpp"
#include "dto/dashboard.hpp"
#include "dto/decisions.hpp"
#include "dto/mailboxes.hpp"
#include "dto/memories.hpp"
#include "dto/outgoing.hpp"
#include "dto/rules.hpp"
#include "dto/settings.hpp"
#include "event.hpp"
#include "storage/core_storage.hpp"
#include "mailbox.hpp"
#include "memory.hpp"
#include "notification.hpp"
#include "reminder.hpp"

namespace pellora::app {

struct AccountSummary {
    std::string email;
    std::string provider;
    std::string status;
    std::optional<Timestamp> last_seen;
    std::optional<std::string> display_name;

    // The first connected account in address order, else the first account, else the placeholder.
    static AccountSummary from_accounts(std::span<const core::MailboxAccount> accounts);

    friend bool operator==(const AccountSummary&, const AccountSummary&) = default;
};

struct DashboardStats {
    uint32_t scanned_today = 0;
    uint32_t allowed = 0;
    uint32_t protected_ = 0;
    uint32_t blocked = 0;
    uint32_t generated_todos = 0;
    std::array<uint32_t, 8> spark{};  // oldest hour first; element 7 is the last hour

    static DashboardStats from_records(std::span<const core::MailEvent> events,
                                       std::span<const core::MemoryItem> memory_items,
                                       std::span<const core::MemoryCandidate> memory_candidates, Timestamp now);
    // The same from the store's day tallies, those by the day the mail was taken in (at least today's),
    // and the mail received since `recent_since(now)`.
    static DashboardStats from_tallies(std::span<const core::MailDayTally> days,
                                       std::span<const core::MailDayTally> scan_days,
                                       std::span<const core::MailEvent> recent,
                                       std::span<const core::MemoryItem> memory_items,
                                       std::span<const core::MemoryCandidate> memory_candidates, Timestamp now);
    // The same with the memory candidates counted by status and kind.
    static DashboardStats from_tallies(std::span<const core::MailDayTally> days,
                                       std::span<const core::MailDayTally> scan_days,
                                       std::span<const core::MailEvent> recent,
                                       std::span<const core::MemoryItem> memory_items,
                                       std::span<const core::MemoryCandidateCount> memory_candidates, Timestamp now);
    static Timestamp recent_since(Timestamp now);

    friend bool operator==(const DashboardStats&, const DashboardStats&) = default;
};

// "reminder" is part of the vocabulary but no mail row produces it.
enum class DecisionVerdict { Important, Reminder, Low, None };
PELLORA_JSON_ENUM(DecisionVerdict, "important", "reminder", "low", "none")

struct DecisionRowDto {
    std::string id;
    std::string mailbox_id;
    std::string mailbox_email;
    Timestamp received_at;
    Timestamp created_at;
    std::string time;
    std::string from;
    std::string from_name;
    std::string subject;
    std::string rule;
    std::string rule_src;
    DecisionVerdict verdict = DecisionVerdict::None;
    std::vector<std::string> notified;
    std::optional<std::string> protected_note;
    std::optional<std::string> block_note;
    std::optional<std::string> ai_summary;
    std::vector<TodoDto> ai_todos;
    std::optional<std::string> ai_memory;
    std::optional<std::string> preview;
    std::optional<std::string> body_text;
    std::optional<std::string> body_html;
    std::vector<std::string> recipients_to;
    std::vector<std::string> recipients_cc;
    // How many recipients the mail names in To and in Cc; the lists above hold the first of them.
    uint64_t recipients_to_total = 0;
    uint64_t recipients_cc_total = 0;
    std::vector<AttachmentMetadataDto> body_attachments;
    // How many attachments the mail has; `body_attachments` lists the first of them.
    uint64_t body_attachments_total = 0;
    // A body above was cut to the bound the row was asked with; the whole comes on request.
    bool body_cut = false;
    std::vector<std::string> used_memory_ids;
    std::vector<std::string> used_memory;
    bool ai_processed = false;
    std::optional<Timestamp> ai_processed_at;
    std::optional<std::string> ai_tier_used;
    std::optional<std::string> ai_model_used;
    std::optional<std::string> ai_degraded_from_tier;
    std::optional<std::string> ai_degrade_reason;

    friend bool operator==(const DecisionRowDto&, const DecisionRowDto&) = default;
};

// The sender's display name ("Name" <a@b> and Name <a@b> give Name); without one, the part of the address
// before its first "@"; the whole sender when that is empty. Trimmed.
std::string sender_display_name(std::string_view sender);
// Where a mail's decision came from, from its decision reason or else its privacy level.
std::string rule_source_label(const core::MailEvent& event);

struct FirstScanSenderDto {
    std::string sender;
    uint32_t count = 0;
    Timestamp last_seen;

    friend bool operator==(const FirstScanSenderDto&, const FirstScanSenderDto&) = default;
};

struct FirstScanSummaryDto {
    std::optional<std::string> account_id;
    uint32_t scanned_count = 0;
    std::vector<FirstScanSenderDto> top_senders;
    uint32_t deadline_hint_count = 0;
    uint32_t bill_or_otp_count = 0;
    std::vector<std::string> maybe_missed;
    Timestamp generated_at;

    friend bool operator==(const FirstScanSummaryDto&, const FirstScanSummaryDto&) = default;
};

struct AuditEntryDto {
    std::string id;
    std::string time;
    Timestamp created_at;
    std::string category;
    std::string action;
    std::string emphasis;
    std::string target;

    static AuditEntryDto from(const core::AuditLog& log);

    friend bool operator==(const AuditEntryDto&, const AuditEntryDto&) = default;
};

// The label of an audit record's action and target (a run's target by the details' "task_type").
std::string_view audit_action_label(core::AuditAction action);
std::string_view audit_target_label(const core::AuditLog& log);

struct ChannelDto {
    std::string id;
    std::string icon;
    std::string title;
    std::string meta;
    std::string status;
    std::string kind;
    bool on = false;

    friend bool operator==(const ChannelDto&, const ChannelDto&) = default;
};

struct NotifyHistoryDto {
    std::string id;
    std::string time;
    std::string channel;
    std::string subject;
    std::string status;
    std::optional<std::string> detail;
    uint32_t retry_count = 0;
    bool can_retry = false;

    static NotifyHistoryDto from(const core::ReminderTask& task);

    friend bool operator==(const NotifyHistoryDto&, const NotifyHistoryDto&) = default;
};

// The 50 latest scheduled reminders, latest first (equal times keep the given order).
std::vector<NotifyHistoryDto> notify_history(std::span<const core::ReminderTask> reminders);

// Input of `cmd_list_notify_history_page` (argument "query"): the reminders of one status ("pending",
// "sent", "failed" or "dismissed"; empty: all), latest scheduled first and equal times by id.
struct NotifyHistoryPageQuery {
    std::string status;
    // The key of the last row already read (the page's `nextAfterScheduledAt` and `nextAfterId`): given
    // both, the page starts right after it, whatever was added or removed since.
    std::optional<Timestamp> after_scheduled_at;
    std::optional<std::string> after_id;
    // 0: the default page of 50; at most 200.
    uint64_t limit = 0;

    friend bool operator==(const NotifyHistoryPageQuery&, const NotifyHistoryPageQuery&) = default;
};

// One page of the delivery list, how many reminders the status has and how many each status has; the
// key of the page's last row to read the next one with (absent after the last page).
struct NotifyHistoryPageDto {
    uint64_t total = 0;
    uint64_t pending = 0;
    uint64_t sent = 0;
    uint64_t failed = 0;
    uint64_t dismissed = 0;
    std::vector<NotifyHistoryDto> rows;
    uint64_t limit = 0;
    std::optional<Timestamp> next_after_scheduled_at;
    std::optional<std::string> next_after_id;

    friend bool operator==(const NotifyHistoryPageDto&, const NotifyHistoryPageDto&) = default;
};

// "桌面气泡", "OS 原生通知", "本地 Webhook"; "待投递", "已送达", "投递失败", "已忽略".
std::string_view reminder_channel_label(core::ReminderChannel channel);
std::string_view reminder_status_label(core::ReminderStatus status);
// The status label, or "通道未开启" / "已过期（通道未开启）" for a reminder that waited for its channel.
std::string_view reminder_state_label(const core::ReminderTask& task);

struct NotificationEventDto {
    std::string id;
    std::string reminder_id;
    std::string event_id;
    std::string mailbox_id;
    std::string sender;
    std::string channel;
    Timestamp shown_at;                     // written with "+00:00"
    std::optional<Timestamp> responded_at;  // likewise
    std::optional<std::string> user_action;
    std::optional<std::string> ai_run_id;
    std::optional<float> ai_score;
    std::optional<std::string> ai_importance;
    std::optional<std::string> ai_summary;

    static NotificationEventDto from(const core::NotificationEvent& e);

    friend bool operator==(const NotificationEventDto&, const NotificationEventDto&) = default;
};

// "{h}h {m}m" of the whole seconds since the start (a negative span counts as 0).
std::string uptime_text(Timestamp started, Timestamp now);

// Input of `cmd_list_decision_page` (argument "query"), every key optional.
struct DecisionPageQuery {
    // "all" (or empty): every row; "block", "protect", "allow": the rows with that rule; "inbox": the
    // rows the inbox lists (all but "block").
    std::string filter{};
    std::optional<std::string> mailbox_id{};
    // The trimmed text as one phrase in the subject, sender, preview or AI summary, or in the address of
    // the mail's mailbox, case ignored.
    std::string search{};
    uint64_t offset = 0;
    // 0: the default page of 100; at most 500.
    uint64_t limit = 0;
    // The id of the last row already read: the page goes on right after it (a deep page then costs what
    // the first does), and `offset` only serves when that mail is gone.
    std::optional<std::string> after_id{};

    friend bool operator==(const DecisionPageQuery&, const DecisionPageQuery&) = default;
};

// Input of `cmd_list_audit_page` (argument "query"): the audit entries created at or after `from` and
// before `to` (the page sends the bounds of one of its local days), newest first.
struct AuditPageQuery {
    Timestamp from;
    Timestamp to;
    uint64_t offset = 0;
    // 0: the default page of 40; at most 200.
    uint64_t limit = 0;

    friend bool operator==(const AuditPageQuery&, const AuditPageQuery&) = default;
};

// One page of the audit screen's rows and how many entries the span holds.
struct AuditPageDto {
    uint64_t total = 0;
    std::vector<AuditEntryDto> entries;
    uint64_t limit = 0;
    uint64_t offset = 0;

    friend bool operator==(const AuditPageDto&, const AuditPageDto&) = default;
};

// One page of decision rows, newest received first, and how many rows pass the query.
struct DecisionRowPageDto {
    uint64_t total = 0;
    std::vector<DecisionRowDto> rows;
    uint64_t limit = 0;
    uint64_t offset = 0;

    friend bool operator==(const DecisionRowPageDto&, const DecisionRowPageDto&) = default;
};

struct AppSnapshot {
    AccountSummary account;
    std::vector<MailboxAccountDto> mailbox_accounts;
    AiUsageDto ai_usage;
    AiRuntimeStatusDto ai_runtime_status;
    FirstScanSummaryDto first_scan_summary;
    std::vector<RecentHarnessRunDto> recent_harness_runs;
    MemoryMetricsDto memory_metrics;
    DashboardStats stats;
    DashboardOverviewDto dashboard_overview;
    std::vector<RuleCandidateDto> rule_candidates;
    // The newest rows only (see `views::kSnapshotDecisionRows`); the older come by page.
    std::vector<DecisionRowDto> decisions;
    // Every stored mail, so the interface can tell how many rows it has not been sent.
    uint64_t decisions_total = 0;
    // The stored mails without an AI result, all of them.
    uint64_t decisions_unprocessed = 0;
    std::vector<RuleGroupDto> rule_groups;
    MemoryViewDto memory;
    std::vector<ChannelDto> channels;
    std::vector<NotifyHistoryDto> notify_history;
    std::vector<AuditEntryDto> audit;
    SettingsDto settings;
    bool cloud_on = false;
    std::string uptime;
    std::string version;
    std::vector<ThreadLineDto> thread_lines;
    // The newest pending decision items; the older come by page (`PelApp::decision_item_page`).
    std::vector<DecisionItemDto> decision_items;
    // Every pending decision item in the store.
    uint64_t decision_items_total = 0;
    std::vector<OutgoingMessageDto> outgoing_messages;
    std::vector<FocusProjectDto> focus_projects;
    std::vector<AgentAskDto> agent_asks;
    std::vector<UserAssignmentDto> user_assignments;
    std::vector<AssignmentCandidateDto> assignment_candidates;
    std::optional<ChatSessionDto> active_chat_session;

    friend bool operator==(const AppSnapshot&, const AppSnapshot&) = default;
};

void json_write(JsonWriter& w, const AccountSummary& v);
void json_write(JsonWriter& w, const DashboardStats& v);
void json_write(JsonWriter& w, const DecisionRowDto& v);
void json_write(JsonWriter& w, const FirstScanSenderDto& v);
void json_write(JsonWriter& w, const FirstScanSummaryDto& v);
void json_write(JsonWriter& w, const AuditEntryDto& v);
void json_write(JsonWriter& w, const ChannelDto& v);
void json_write(JsonWriter& w, const NotifyHistoryDto& v);
void json_write(JsonWriter& w, const NotificationEventDto& v);
void json_write(JsonWriter& w, const DecisionRowPageDto& v);
JsonStatus json_read(const JsonNode& n, DecisionPageQuery& out);
void json_write(JsonWriter& w, const AuditPageDto& v);
void json_write(JsonWriter& w, const NotifyHistoryPageDto& v);
JsonStatus json_read(const JsonNode& n, NotifyHistoryPageQuery& out);
JsonStatus json_read(const JsonNode& n, AuditPageQuery& out);
void json_write(JsonWriter& w, const AppSnapshot& v);

}  // namespace pellora::app
