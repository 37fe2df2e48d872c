// PelApp, the application service: one object that owns the triage engine with its store, the user's
// settings, the AI runtime, the notification channels, the webhook settings and the ports to the
// keychain, the desktop, the bubble window, group bots and the mail servers. The window thread, the
// tick thread and the blocking pool call one shared PelApp at the same time; every mutable part sits
// behind its own reader-writer lock, held only to copy values in or out.
#pragma once

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pel_core.hpp"
#include "credential.hpp"
#include "dto/mailboxes.hpp"
#include "dto/outgoing.hpp"
#include "dto/settings.hpp"
#include "dto/snapshot.hpp"
#include "notification.hpp"
#include "service/core/ai_runtime.hpp"
#include "service/core/app_error.hpp"
#include "chat.hpp"
#include "chat_planner.hpp"
#include "service/core/locked.hpp"
#include "service/core/settings.hpp"
#include "harness_service.hpp"
#include "thread_synthesizer.hpp"
#include "service/core/util.hpp"
#include "storage/core_storage.hpp"
#include "time.hpp"
#include "webhook.hpp"

namespace pellora::app {

// The areas' own types that the facade's declarations name. Each is defined in its area's header, which
// the area's sources and the callers that use the type include.
struct AssignmentParseHarnessOutput;   // agent/assignment_authoring.hpp
struct AssignmentReviewContext;        // agent/assignment_authoring.hpp
struct AssignmentReviewHarnessOutput;  // agent/assignment_authoring.hpp
struct ParsedRuleCandidateRun;         // agent/rule_authoring.hpp
struct TickChanges;                    // agent/tick_changes.hpp
struct ChatToolExecution;              // chat/costs.hpp
class CloudTransport;                  // cloud/sync_engine.hpp
struct KindOutcome;                    // cloud/sync_engine.hpp
class SyncToggles;                     // cloud/sync_engine.hpp
class SentArchiver;                    // mail/compose.hpp
class SmtpSender;                      // mail/compose.hpp
struct FetchedAttachment;              // mail/imap_fetch.hpp
class ImapSessionPool;                 // mail/imap_fetch/session.hpp
class TickSyncRounds;                  // mail/mailbox_sync.cpp

inline constexpr std::string_view kDefaultAppVersion = "0.2.1";

struct PelAppOptions {
    // No path: an in-memory store.
    std::optional<std::filesystem::path> db_path = std::nullopt;
    std::optional<std::string> version = std::nullopt;
    // Given: used instead of the keychain, and the service runs with in-memory ports.
    std::shared_ptr<core::CredentialStore> credential_store = nullptr;
    std::shared_ptr<core::BubblePublisher> bubble_publisher = nullptr;
    // Given: this store is used as it is and `db_path` is not opened (a test's wrapper around a store).
    std::shared_ptr<core::CoreStorage> storage = nullptr;
    // How long the background tick waits for the mailbox rounds it started before it goes on.
    std::chrono::milliseconds tick_sync_budget{30'000};
};

// Start time, the previous background tick and the cloud flag, kept under one lock.
struct ServiceClock {
    Timestamp started_at;
    std::optional<Timestamp> last_tick_at;
    bool cloud_on = false;
};

namespace util {
// The notification channel table for the cloud flag.
std::vector<ChannelDto> default_channels(bool cloud_on);
}  // namespace util

class PelApp {
public:
    // Opens the store, clears a demo-only store, builds the AI runtime and the engine, chooses the ports,
    // moves plain mailbox passwords into the keychain and loads the settings kept there.
    static AppResult<std::shared_ptr<PelApp>> create(PelAppOptions options);

    PelApp(const PelApp&) = delete;
    PelApp& operator=(const PelApp&) = delete;

    // Real mode: a database file and the desktop's keychain; otherwise in-memory ports.
    bool real_mode() const { return real_mode_; }
    const std::string& version() const { return version_; }
    core::PelCore& core() { return *core_; }
    const std::shared_ptr<core::CoreStorage>& storage() const { return core_->storage(); }
    const std::shared_ptr<core::CredentialStore>& credentials() const { return credentials_; }
    const SharedAiRuntimePtr& ai_runtime() const { return ai_runtime_; }
    UserSettings user_settings() const { return user_settings_.copy(); }
    WebhookRuntimeSettings webhook_settings() const { return webhook_settings_.copy(); }
    ServiceClock service_clock() const { return service_clock_.copy(); }

    // The background tick interval: the setting, never below 10 seconds.
    uint32_t poll_seconds() const;
    static AppResult<uint64_t> count_unprocessed_mail_events(core::CoreStorage& storage);

    // ---- audit
    // One service entry: action export, target type settings, the four texts as its details.
    static AppResult<void> append_audit(core::CoreStorage& storage, std::string_view category,
                                        std::string_view action, std::string_view emphasis, std::string_view target);
    // The 200 newest entries, newest first; empty when the store fails.
    std::vector<AuditEntryDto> list_audit() const;
    // One page of the entries of a span (the audit screen's day), newest first, with the span's total;
    // unlike `list_audit`, a store failure is returned, so that the screen can say so.
    AppResult<AuditPageDto> audit_page(const AuditPageQuery& query) const;
    // Flips a todo between done and active; true when it is now done.
    AppResult<bool> toggle_todo(std::string_view memory_id);
    // The notifications recorded for one mail, newest first.
    AppResult<std::vector<NotificationEventDto>> list_notification_events_for_event(std::string_view event_id);

    // ---- keychain
    // Puts the secret (as given) under (pellora, category, account); its reference text.
    AppResult<std::string> store_secret(core::CredentialCategory category, std::string_view account,
                                        std::string_view secret);
    // A record's credential field as the secret to use: a reference is looked up, anything else is the
    // secret itself (trimmed); blank gives the empty text.
    AppResult<std::string> resolve_credential(std::string_view credential);
    AppResult<std::string> secure_mailbox_credential_ref(std::string_view mailbox_id,
                                                         const std::optional<std::string>& new_credential,
                                                         std::string_view existing_ref);
    AppResult<std::optional<std::string>> secure_smtp_credential_ref(
        std::string_view mailbox_id, const std::optional<std::string>& new_credential,
        const std::optional<std::string>& existing_ref);

    // ---- settings kept in the keychain
    AppResult<void> load_keychain_runtime_settings();
    void load_ai_key_from_keychain(core::CredentialCategory category);
    void load_webhook_secret_from_keychain(core::CredentialCategory category);
    void load_app_settings_from_keychain();
    AppResult<void> store_webhook_runtime_config(const WebhookRuntimeSettings& settings);
    AppResult<void> persist_app_settings_blob();
    AppResult<std::optional<AppSettingsBlob>> read_persisted_settings_blob();

    // ---- settings screen
    SettingsDto settings();
    AppResult<SettingsDto> update_settings(const SettingsUpdateDto& input);

    // ---- cloud flag and channels
    bool cloud_on() const;
    AppResult<bool> set_cloud_on(bool on);
    // Recomputes the local webhook entry from the webhook settings.
    void refresh_channel_statuses();
    std::vector<ChannelDto> channel_list() const { return channel_list_.copy(); }

    // AI runtime operations (ai_runtime.cpp, ai_probe.cpp, compose_runtime.cpp)
    // Both tiers' health and configuration, the recent runs and, with AI off, the mails left unjudged.
    AppResult<AiRuntimeStatusDto> ai_runtime_status() const;
    // Classifies a fixed sample mail on the route real mail would take; AI failures come back inside.
    AppResult<AiDiagnosticProbeDto> ai_diagnostic_probe();
    // end of AI runtime operations

    // Notification channels (notify/channels.cpp)
    // The list after the webhook entry is refreshed.
    std::vector<ChannelDto> channels();
    // Flips one switch; its value afterwards. A cloud entry while the cloud is off stays as it is.
    AppResult<bool> toggle_channel(std::string_view id);
    // Sends one test message through each delivery channel that is on, touching no other reminder; the
    // notice names the channels reached and those that failed.
    AppResult<std::string> send_test_delivery();
    // Puts one failed reminder (or one that expired waiting for its channel) back to pending and
    // dispatches; the notice for the user.
    AppResult<std::string> retry_notification(std::string_view reminder_id);
    // Mirrors bubble reminders into the enabled desktop and webhook channels, then delivers every due
    // reminder through the adapters of the channels that are on; the number handled
    // (reminder_dispatch.cpp, until the proactive agent's own dispatch takes its place).
    // The ids of the reminders handled are appended to `handled` when given.
    AppResult<size_t> dispatch_due_reminders(std::vector<std::string>* handled = nullptr);
    // Makes a mail's reminder due again now with a new text: its bubble reminder (made when it has none)
    // and its copies on the desktop and webhook channels that are on; copies on channels that are off stay.
    AppResult<void> renew_reminder(std::string_view event_id, const std::string& title, const std::string& body);
    // One adapter per delivery channel that is switched on (and, for the webhook, usable).
    core::NotificationAdapters delivery_adapters();
    // end of notification channels

    // Views and dashboard (views_*.cpp, dashboard*.cpp)
    // Everything the interface shows, from fresh reads; `decisions` holds the newest 1,000 mails, the
    // newest 200 of them with their bodies, and the lists that grow with the mailbox hold their newest.
    AppResult<AppSnapshot> snapshot();
    // The same with bodies on the newest `body_rows` decision rows (none: on every row).
    AppResult<AppSnapshot> snapshot_with_body_rows(std::optional<size_t> body_rows);
    // The full row of one mail, bodies included, for a mail whose snapshot row carries none.
    AppResult<DecisionRowDto> decision_row(std::string_view event_id);
    // The three dashboard periods, from a whole snapshot.
    AppResult<DashboardOverviewDto> dashboard_overview();
    // One figure's 30 daily or 12 monthly points ("12m").
    AppResult<std::vector<TrendPointDto>> dashboard_trend(std::string_view metric, std::string_view range);
    // One figure split by mailbox, rule or model tier.
    AppResult<std::vector<DashboardTopItemDto>> dashboard_breakdown(std::string_view metric, std::string_view range,
                                                                    std::string_view dimension);
    // The overview as CSV text; `range` is written on every line.
    AppResult<std::string> export_dashboard_csv(std::string_view range);
    // end of views and dashboard

    // Mail service (mailbox_*.cpp, body_access.cpp, outgoing.cpp, reply_drafts.cpp)
    // Accounts. Passwords typed into the form go to the keychain; the account keeps references.
    AppResult<MailboxAccountDto> add_mailbox_account(const MailboxDraftDto& draft);
    AppResult<MailboxAccountDto> update_mailbox_account(const MailboxUpdateDto& input);
    // connected -> paused, anything else -> connected.
    AppResult<MailboxAccountDto> toggle_mailbox_account(std::string_view mailbox_id);
    // The number of mail events removed.
    AppResult<uint64_t> delete_mailbox_account(std::string_view mailbox_id);
    AppResult<uint64_t> clear_mailbox_cache(std::string_view mailbox_id);

    // Sync. A mailbox that cannot be fetched is a result with ok false; errors come from the store and
    // the audit log only. Two syncs of one account never run at once: the second waits for the first.
    AppResult<MailboxSyncDto> sync_mailbox(core::MailboxAccount account,
                                           std::optional<std::chrono::year_month_day> since,
                                           const service::ProgressCallback& progress);
    AppResult<MailboxSyncDto> sync_mailbox_account_with_progress(std::string_view mailbox_id,
                                                                 const service::ProgressCallback& progress);
    AppResult<MailboxSyncDto> sync_mailbox_account_since(std::string_view mailbox_id,
                                                         std::chrono::year_month_day since,
                                                         const service::ProgressCallback& progress);
    // Every account the user has not paused, in address order.
    AppResult<std::vector<MailboxSyncDto>> sync_all_mailboxes_with_progress(const service::ProgressCallback& progress);
    // The background tick's sync: every account's round on a thread of its own, waited for at most the
    // tick's budget. A round still running then goes on by itself and is named in a result of its own
    // (ok false, audited); it is not started again while it runs, and what it brought counts at the next
    // call.
    AppResult<std::vector<MailboxSyncDto>> sync_all_mailboxes_for_tick();

    // Bodies and attachments on demand, and the one-shot body grants of the chat tools.
    AppResult<bool> reveal_event_body(std::string_view event_id);
    AppResult<RefetchSummaryDto> refetch_mailbox_bodies(std::string_view mailbox_id);
    AppResult<std::vector<RefetchSummaryDto>> refetch_missing_bodies_once();
    AppResult<FetchedAttachment> fetch_attachment_raw(std::string_view event_id, std::string_view part_path);
    AppResult<AttachmentBytesDto> fetch_attachment(std::string_view event_id, std::string_view part_path);
    AppResult<void> grant_body_access_once(std::string_view session_id, std::string_view scope,
                                           std::string_view target);
    AppResult<bool> body_access_allowed_for_event(std::string_view session_id, const core::MailEvent& event);

    // Outbox.
    AppResult<OutgoingMessageDto> save_outgoing_draft(const OutgoingDraftInputDto& input);
    AppResult<std::optional<OutgoingMessageDto>> get_outgoing_message(std::string_view id);
    AppResult<std::vector<OutgoingMessageDto>> list_outgoing_messages(const std::optional<std::string>& filter);
    AppResult<void> delete_outgoing_message(std::string_view id);
    AppResult<OutgoingMessageDto> send_outgoing_message(std::string_view id);
    // Start-up: a message left in sending by an interrupted send becomes failed; how many were released.
    AppResult<uint64_t> release_interrupted_sends();

    // AI reply drafts.
    AppResult<OutgoingMessageDto> generate_reply_draft(const GenerateReplyRequestDto& request);
    // end of mail service

    // AI mail pipeline (ai_pipeline.cpp, decision_extraction.cpp)
    // Receives one record per step of a long AI operation.
    using AiProgressCallback = std::function<void(const AiProgressDto&)>;
    // Discards every record (the background tick and the manual scan have no listener).
    static AiProgressCallback noop_ai_progress();
    // Every stored mail still without an AI result, newest first, through the AI path and the decision
    // step; how many succeeded. Failures are reported per mail and never stop the batch.
    AppResult<uint64_t> process_unprocessed_with_ai_with_progress(const AiProgressCallback& progress);
    // The batch without progress while AI is on; 0 when it is off or the batch failed (then audited).
    // The ids of the mails the batch ran on, succeeded or failed, are appended to `touched` when given.
    AppResult<uint64_t> process_unprocessed_with_ai_if_enabled(std::string_view source,
                                                               std::vector<std::string>* touched = nullptr);
    AppResult<bool> process_event_with_ai_with_progress(std::string_view event_id, const AiProgressCallback& progress);
    AppResult<bool> process_event_with_ai_inner(std::string_view event_id);
    // After a mail's AI judgement: extracts its decision when it is important or normal, and only then
    // marks the mail AI-processed. True when the extraction ran; on failure the mail stays (or is made)
    // unprocessed, so the next batch runs the extraction again. Mail that no classification reached (a
    // rule decided it) is left alone.
    AppResult<bool> extract_decision_after_classification(const core::ProcessedMail& processed);
    // The last step of a stored mail's AI work, as above, for the mail as it is stored now.
    AppResult<bool> finish_ai_for_event(std::string_view event_id);
    // The mail's decision item: the existing one, a new one, or none when the mail asks for nothing.
    AppResult<std::optional<core::DecisionItem>> run_decision_extraction_for_event(const core::MailEvent& event);
    // Stores the item's missing deadline checks.
    AppResult<void> ensure_decision_item_wakeups(const core::DecisionItem& item);
    // The first-scan summary of the stored mail (first_scan.cpp): counts and keyword hits, no model.
    AppResult<FirstScanSummaryDto> first_scan_summary();
    AppResult<FirstScanSummaryDto> compute_first_scan_summary();
    // end of AI mail pipeline

    // AI pipeline, the rest (manual_scan.cpp, thread_line_*.cpp, listings.cpp, decision_items.cpp,
    // inbox_summary.cpp)
    // Scan now: syncs every mailbox, AI-processes what is waiting, refreshes the thread lines while AI is
    // on; one notice for the user.
    AppResult<std::string> run_manual_scan();
    // Rebuilds the thread lines from all stored mail. Refreshes and retries run one at a time: a second
    // one waits for the first.
    AppResult<ThreadRefreshSummaryDto> refresh_thread_lines();
    // Queues one thread rescan five minutes ahead when a synthesis failure looks transient.
    AppResult<void> schedule_thread_auto_retry_if_transient(std::string_view run_id, std::string_view error_code,
                                                            std::string_view error_text);
    // Synthesizes one failed line's cluster again, unless its failure would repeat for the same input.
    AppResult<ThreadRefreshSummaryDto> retry_thread_line(std::string_view line_id);
    // The user's "this line is wrong": a pending memory candidate, one per line at a time.
    AppResult<MemoryCandidateDto> report_thread_line_feedback(std::string_view line_id,
                                                              const std::optional<std::string>& reason);
    // A thread rescan for a chat session whose refresh left mail waiting; false when one is pending.
    AppResult<bool> ensure_session_thread_rescan_followup(std::string_view session_id);
    // Brings a rescan's result (its summary, or the refresh error's text) into the session that asked.
    AppResult<void> replay_thread_rescan_to_session(std::string_view session_id, std::string_view wakeup_id,
                                                    const std::expected<ThreadRefreshSummaryDto, std::string>& outcome);

    // One page of the lines the thread-line screen lists (every one but the archived), newest change
    // first (equal times by id): `limit` 0 for 300, at most 1,000.
    AppResult<std::vector<ThreadLineDto>> list_thread_lines(uint64_t offset = 0, uint64_t limit = 0);
    // One page of the listed lines of one focus project and search text, over every stored line.
    AppResult<ThreadLinePageDto> thread_line_page(const ThreadLinePageQuery& query);
    // The newest `limit` runs (0 counts as 1).
    AppResult<std::vector<RecentHarnessRunDto>> list_recent_harness_runs(uint64_t limit);
    // The same over runs already read.
    AppResult<std::vector<RecentHarnessRunDto>> recent_harness_runs_from(std::span<const core::HarnessRun> runs,
                                                                         uint64_t limit);
    // The same from the newest `limit` runs with a start (in the listing's order) and any runs read
    // beside them, of which only the never started ones are taken: the newest of every run are among them.
    AppResult<std::vector<RecentHarnessRunDto>> recent_harness_runs_from_newest(
        std::vector<core::HarnessRun> newest_started, std::span<const core::HarnessRun> others, uint64_t limit);
    AppResult<std::vector<RecentHarnessRunDto>> event_harness_runs(std::string_view event_id);
    AppResult<RecentHarnessRunDto> recent_harness_run_to_dto(const core::HarnessRun& run);

    // One page of decision rows from the store (none with bodies), the filter, mailbox and search of
    // `query` applied over every stored mail.
    AppResult<DecisionRowPageDto> decision_page(const DecisionPageQuery& query);
    // The snapshot's decision rows, all of them (no filter or "all") or those of one rule text.
    AppResult<std::vector<DecisionRowDto>> list_decisions(const std::optional<std::string>& filter);
    // One mail's full row; none when no mail has that id.
    AppResult<std::optional<DecisionRowDto>> get_decision(std::string_view id);
    AppResult<std::vector<DecisionItemDto>> list_decision_items();
    AppResult<DecisionItemHistoryPageDto> list_decision_items_history(const DecisionItemHistoryQuery& query);
    // One page of the pending decision items selected by urgency and search text, newest first.
    AppResult<DecisionItemHistoryPageDto> decision_item_page(const DecisionItemPageQuery& query);
    AppResult<DecisionItemDto> resolve_decision_item(std::string_view id);
    AppResult<DecisionItemDto> dismiss_decision_item(std::string_view id);
    // Resolved or dismissed, whatever the item was; its pending deadline checks are cancelled.
    AppResult<DecisionItemDto> update_decision_item_status(std::string_view id, core::DecisionStatus status);

    // A short overview of the newest `limit` mails from the capable model, each mail sent only as far as
    // its rules let the AI see it.
    AppResult<nlohmann::json> summarize_recent_inbox_with_model(uint64_t limit);

    // end of AI pipeline, the rest

    // ----

    // Proactive agent loop (agent/tick.cpp, wakeups.cpp, asks.cpp, bubble_actions.cpp,
    // reminder_dispatch.cpp, memory_items.cpp)
    // One pass of the agent's main loop: mail, AI batch, asks, candidates, due wakeups, bubbles,
    // reminders and proposals, in that order; the one-line summary of what it did.
    AppResult<std::string> background_tick();
    // The same pass; what it changed, as data (its summary line is `summary()` of it).
    AppResult<TickChanges> background_tick_changes();

    // What one wakeup review says: the reminder title, the text for the user, and whether to tell them.
    struct WakeupReviewOutcome {
        std::string title;
        std::string body;
        bool notify = false;
        friend bool operator==(const WakeupReviewOutcome&, const WakeupReviewOutcome&) = default;
    };
    // The text (ask text, title) or the count a review builds its outcome from.
    using WakeupReviewValue = std::variant<std::string, uint64_t>;

    // Wakeups. Each returns how many it stored (or cancelled).
    AppResult<uint64_t> ensure_wakeups(std::vector<core::AgentWakeup> wakeups);
    AppResult<uint64_t> ensure_focus_wakeup(const core::FocusProject& project, Timestamp now);
    AppResult<uint64_t> ensure_assignment_wakeup(const core::UserAssignment& assignment, Timestamp now);
    AppResult<uint64_t> ensure_backstop_wakeup(Timestamp wake_at);
    AppResult<uint64_t> backstop_agent_wakeups();
    AppResult<uint64_t> cancel_agent_wakeups_for_target(core::WakeupTargetKind target_kind, std::string_view target_id);
    // Runs one due wakeup; true: the tick marks it fired. False comes with superseded or cancelled set.
    AppResult<bool> fire_agent_wakeup(core::AgentWakeup& wakeup, Timestamp now, bool catch_up);
    // The recorded review of a wakeup; none when an identical review already succeeded.
    AppResult<std::optional<WakeupReviewOutcome>> execute_wakeup_review(const core::AgentWakeup& wakeup,
                                                                        std::string_view run_event_id,
                                                                        const nlohmann::json& input,
                                                                        const WakeupReviewValue& value);
    // Notifications of this sender pattern dismissed or timed out in the last 30 days.
    static AppResult<uint64_t> sender_pattern_ignore_count(core::CoreStorage& storage, std::string_view pattern,
                                                           Timestamp now);

    // Agent asks. Every new ask is stored through save_new_agent_ask.
    AppResult<void> save_new_agent_ask(core::AgentAsk ask);
    // The ids of the asks it creates are appended to `created` when given.
    AppResult<uint64_t> ensure_candidate_agent_asks(std::vector<std::string>* created = nullptr);
    AppResult<std::vector<AgentAskDto>> list_agent_asks();
    bool should_show_agent_ask(const core::AgentAsk& ask, Timestamp now) const;
    // The asks the interface lists: the first 120 of `asks` (the store's order) that should show.
    std::vector<AgentAskDto> shown_agent_asks(std::span<const core::AgentAsk> asks, Timestamp now) const;
    // The same read from the store without the closed asks too old to show.
    AppResult<std::vector<AgentAskDto>> read_shown_agent_asks(core::CoreStorage& storage, Timestamp now) const;
    AppResult<AgentAskDto> answer_agent_ask(std::string_view id, std::string_view option_key,
                                            std::optional<std::string> note, std::string_view answered_via);
    AppResult<AgentAskDto> dismiss_agent_ask(std::string_view id);

    // Bubbles.
    // The ids of the asks shown are appended to `shown` when given.
    AppResult<uint64_t> dispatch_pending_agent_ask_bubbles(std::vector<std::string>* shown = nullptr);
    AppResult<void> record_bubble_action(std::string_view bubble_id, std::string_view action);

    // Memory.
    AppResult<std::string> add_memory_note(const MemoryDraftDto& draft);
    AppResult<void> archive_memory_item(std::string_view id);
    AppResult<void> approve_memory_candidate(std::string_view id);
    AppResult<void> reject_memory_candidate(std::string_view id);
    AppResult<std::vector<MemoryCandidateDto>> list_pending_memory_candidates();
    AppResult<uint64_t> recompute_notify_signal_memory();

    // end of proactive agent loop

    // ----

    // Agent authoring (assignment_authoring*.cpp, focus_projects.cpp, rule_authoring*.cpp,
    // participant_memory.cpp)
    // User assignments. A save always leaves the assignment active and replaces its check wakeup.
    AppResult<UserAssignmentDto> save_user_assignment(const UserAssignmentInputDto& input);
    AppResult<std::vector<UserAssignmentDto>> list_user_assignments();
    // The stored mail the assignment watches, newest received first.
    AppResult<std::vector<core::MailEvent>> matching_assignment_events(const core::UserAssignment& assignment);

    // Checks. The user's check runs at the clock's now; a fired check wakeup passes its firing time.
    AppResult<UserAssignmentDto> review_user_assignment(std::string_view id);
    AppResult<UserAssignmentDto> review_user_assignment_inner(std::string_view id, Timestamp now);
    AppResult<bool> assignment_condition_met(const core::UserAssignment& assignment, Timestamp now);
    AppResult<void> execute_assignment_unmet_actions(core::UserAssignment& assignment,
                                                     const std::vector<core::UnmetAction>& actions, Timestamp now);
    // The id of the stored follow-up draft.
    AppResult<std::string> draft_followup_for_assignment(const core::UserAssignment& assignment,
                                                         const std::vector<std::string>& to,
                                                         const std::vector<std::string>& cc,
                                                         const std::optional<std::string>& context_hint);
    AppResult<void> post_assignment_notify_ask(const core::UserAssignment& assignment, core::AskUrgency urgency,
                                               const std::optional<std::string>& message);
    AppResult<void> post_assignment_failure_ask(const core::UserAssignment& assignment, std::string_view error_text);
    AppResult<void> post_assignment_completion_ask(const core::UserAssignment& assignment);

    // Assignment candidates: from a sentence by model, from the form, and their review.
    AppResult<AssignmentCandidateDto> parse_assignment_candidate(std::string_view utterance);
    AppResult<AssignmentCandidateDto> create_assignment_candidate(const UserAssignmentInputDto& input,
                                                                  std::string_view source_utterance);
    AppResult<UserAssignmentDto> approve_assignment_candidate(std::string_view id);
    AppResult<AssignmentCandidateDto> reject_assignment_candidate(std::string_view id);
    AppResult<std::vector<AssignmentCandidateDto>> list_assignment_candidates();
    // The body of one parse run.
    core::CoreResult<AssignmentParseHarnessOutput> run_assignment_parse_route(
        const RuntimeModelEndpoint& endpoint, std::string_view utterance,
        std::span<const core::MailboxAccount> accounts, std::span<const core::FocusProject> focus_projects);

    // The model's verdict on an assignment's own description of success; one escalation to the capable
    // tier when the task's policy allows it.
    AppResult<bool> review_assignment_with_ai(const core::UserAssignment& assignment,
                                              std::string_view user_description);
    AppResult<AssignmentReviewHarnessOutput> run_assignment_review_route(RuntimeModelRoute route,
                                                                         const AssignmentReviewContext& context);

    // Focus projects.
    AppResult<FocusProjectDto> save_focus_project(const FocusProjectInputDto& input);
    AppResult<std::vector<FocusProjectDto>> list_focus_projects();
    AppResult<FocusProjectDto> archive_focus_project(std::string_view id);

    // Rules from a sentence: the routed model, or the keyword parser on a local provider.
    AppResult<RuleCandidateDto> parse_rule_utterance(std::string_view utterance);
    AppResult<ParsedRuleCandidateRun> run_rule_parse_route(RuntimeModelRoute route, std::string_view utterance,
                                                           std::span<const core::MailboxAccount> accounts);
    // Rules written with the form, imported, switched and listed.
    AppResult<RuleDto> add_rule(const RuleDraftDto& draft);
    AppResult<RuleDto> add_rule_inner(const RuleDraftDto& draft);
    AppResult<uint64_t> import_rules(const std::vector<RuleDraftDto>& drafts);
    AppResult<bool> toggle_rule(std::string_view id);
    std::vector<RuleGroupDto> list_rule_groups();
    // Reviewing rule candidates; a candidate without any criterion never becomes a rule.
    AppResult<RuleDto> approve_rule_candidate(std::string_view id, const std::optional<RuleCandidateDraftDto>& edited);
    AppResult<RuleCandidateDto> reject_rule_candidate(std::string_view id);
    // One page of the rule or assignment candidates, read from the store.
    AppResult<CandidatePageDto> candidate_page(const CandidatePageQuery& query);
    // One proposal per frequent sender with a recognisable pattern; the number created.
    AppResult<uint64_t> propose_cold_start_rule_candidates();

    // Contact memory candidates for people who keep turning up in active thread lines; the number created.
    AppResult<uint64_t> propose_thread_participant_memory();

    // end of agent authoring

    // ----

    // Chat agent PelChat (chat_*.cpp)
    // Receives every turn stored after the user's own, right after it is stored.
    using ChatTurnCallback = std::function<void(const ChatTurnDto&)>;

    // Sessions and intake (chat/sessions.cpp).
    AppResult<ChatMessageResponseDto> send_chat_message_with_progress(const ChatMessageRequestDto& request,
                                                                      const ChatTurnCallback& progress);
    AppResult<std::optional<ChatSessionDto>> active_chat_session();
    AppResult<std::vector<ChatSessionDto>> list_chat_sessions();
    AppResult<std::vector<ChatTurnDto>> list_chat_turns(std::string_view session_id);
    AppResult<std::optional<ChatSessionDto>> archive_active_chat_session();
    // The one write path of a session's turns: under the session's turn lock the turn gets the next seq
    // (the highest stored plus 1) and is stored, so writers that meet in one session (an answer and a
    // replay from the tick) never take the same seq. Then hands it to `progress`, when given; nothing is
    // handed over when storing fails. The seq the turn was stored with.
    AppResult<uint32_t> record_chat_turn(core::ChatTurn turn, const ChatTurnCallback& progress);
    // Every pending confirmation of the session becomes rejected.
    AppResult<void> supersede_pending_chat_confirmations(std::string_view session_id);

    // The answer to one stored user message: a shortcut or the planner loop (chat/planner_loop.cpp); the
    // next free seq.
    AppResult<uint32_t> append_chat_response_turns(std::string_view session_id, uint32_t seq, std::string_view text,
                                                   const ChatTurnCallback& progress);

    // Execution (chat/execution.cpp).
    AppResult<ChatToolExecution> execute_chat_tool_call(std::string_view session_id, uint32_t seq, core::ToolName tool,
                                                        nlohmann::json args);
    AppResult<uint32_t> append_chat_tool_execution_turns(std::string_view session_id, uint32_t seq, core::ToolName tool,
                                                         const nlohmann::json& args, const ChatTurnCallback& progress);
    AppResult<uint32_t> append_chat_tool_or_confirmation_turn(std::string_view session_id, uint32_t seq,
                                                              core::ToolName tool, const nlohmann::json& args,
                                                              const ChatTurnCallback& progress);

    // Confirmations and suggested actions (chat/confirmations.cpp).
    AppResult<ChatMessageResponseDto> respond_chat_confirmation_with_progress(const ChatConfirmationRequestDto& request,
                                                                              const ChatTurnCallback& progress);
    AppResult<ChatMessageResponseDto> run_chat_suggested_action_with_progress(
        const ChatSuggestedActionRequestDto& request, const ChatTurnCallback& progress);

    // The tools (chat_tools_*.cpp): every failure becomes the error outcome.
    core::ToolOutcome execute_chat_tool(std::string_view session_id, core::ToolName tool, const nlohmann::json& args,
                                        std::string_view run_id);
    // One of the whitelisted user settings, saved and audited.
    AppResult<void> update_user_preference_from_chat(std::string_view field, const nlohmann::json& value);

    // end of chat agent

    // ----

    // Cloud account and sync (cloud_*.cpp)
    // One sync run: rule, reminder, memory and mail event through the engine, then the settings
    // envelope; five outcomes in that order. The first failing kind ends the run.
    AppResult<std::vector<KindOutcome>> run_cloud_sync(CloudTransport& transport, const SyncToggles& toggles);
    // The store's sync bookkeeping, one row per kind word, by kind.
    AppResult<std::vector<core::CloudSyncState>> cloud_sync_state();
    // end of cloud account and sync

    // ----

private:
    PelApp() = default;

    // Construction steps after the engine exists.
    AppResult<void> migrate_plain_mailbox_passwords();
    // Audits a keychain load failure; an audit failure is ignored here.
    void audit_load_failure(std::string_view action, std::string_view emphasis, std::string_view target);

    bool real_mode_ = false;
    std::shared_ptr<core::PelCore> core_;
    // The intake connections kept logged in between syncs (one per account).
    std::shared_ptr<ImapSessionPool> imap_sessions_;
    Locked<UserSettings> user_settings_;
    SharedAiRuntimePtr ai_runtime_;
    Locked<std::vector<ChannelDto>> channel_list_;
    std::shared_ptr<core::CredentialStore> credentials_;
    std::shared_ptr<core::DesktopNotifier> desktop_notifier_;
    std::shared_ptr<core::BubblePublisher> bubble_publisher_;
    std::shared_ptr<core::WebhookDispatcher> webhook_dispatcher_;
    Locked<WebhookRuntimeSettings> webhook_settings_;
    std::shared_ptr<SmtpSender> smtp_sender_;
    std::shared_ptr<SentArchiver> sent_archiver_;
    Locked<std::set<std::string>> body_access_grants_;
    Locked<ServiceClock> service_clock_;
    std::string version_;

    // ----
    // AI pipeline state
    // Held for the whole of a thread-line refresh or retry.
    std::mutex thread_lines_mutex_;
    // end of AI pipeline state

    // ----
    // Proactive agent loop state
    // Every read-modify-write of a stored ask runs under this lock, so an answer, a dismissal, an expiry
    // and a bubble never overwrite one another and a side effect runs at most once. Recursive: a side
    // effect may create asks of its own.
    mutable std::recursive_mutex ask_lock_;
    // The ids of the asks it stored again.
    AppResult<std::vector<std::string>> maintain_agent_asks(Timestamp now);
    AppResult<void> run_ask_side_effect(const core::SideEffect& effect);
    AppResult<void> grant_body_access_always(std::string_view session_id, std::string_view scope,
                                             std::string_view target);
    AppResult<uint64_t> fire_due_wakeups(Timestamp now, bool catch_up);
    // Pending wakeups set a delay ahead of a clock that has since been set back are put that delay ahead
    // of `now` instead; returns how many moved.
    AppResult<uint64_t> realign_wakeups_to_clock(Timestamp now);
    // end of proactive agent loop state

    // ----
    // Agent authoring state
    // Serialises the writes of one assignment: a check writes back only when nobody saved the
    // assignment while it ran.
    std::mutex assignment_write_mutex_;
    // The sender identities the rules and rule candidates named when the last cold-start proposal pass
    // ended well: a sender that leaves this set is looked at again. None before the first pass and after a
    // failed one: the next pass then looks at every sender.
    Locked<std::optional<std::set<std::string>>> cold_start_covered_;
    // One proposal pass inside the caller's write batch; the number of candidates created so far is kept
    // in `created` also when it fails. `changed` gathers the senders whose facts the call has refreshed
    // so far. False: the batch refreshed as many facts as one batch takes and more may lack them, so the
    // caller commits it and calls again; the pass proper runs in the batch that refreshes the last.
    AppResult<bool> cold_start_pass(uint64_t& created, std::set<std::string>& changed);
    // end of agent authoring state

    // ----
    // Chat agent state
    // One chat operation per session at a time: the lock of each session that has run one.
    std::shared_ptr<std::mutex> chat_session_lock(std::string_view session_id);
    Locked<std::map<std::string, std::shared_ptr<std::mutex>, std::less<>>> chat_session_locks_;
    // Held only to give a turn its seq and store it (`record_chat_turn`), never across a model call.
    std::shared_ptr<std::mutex> chat_turn_lock(std::string_view session_id);
    Locked<std::map<std::string, std::shared_ptr<std::mutex>, std::less<>>> chat_turn_locks_;
    // The tool handlers by group: the readers, those that start work or author records, those that
    // change or remove records (confirmed first), and the drafts, body access and suggestions.
    AppResult<nlohmann::json> chat_tool_query(std::string_view session_id, core::ToolName tool,
                                              const nlohmann::json& args);
    AppResult<nlohmann::json> chat_tool_authoring(std::string_view session_id, core::ToolName tool,
                                                  const nlohmann::json& args, std::string_view run_id);
    AppResult<nlohmann::json> chat_tool_change(core::ToolName tool, const nlohmann::json& args);
    AppResult<nlohmann::json> chat_tool_prepare(std::string_view session_id, core::ToolName tool,
                                                const nlohmann::json& args, std::string_view run_id);
    // end of chat agent state

    // ----
    // Cloud state
    // end of cloud state

    // ----
    // The tick's mailbox rounds that may outlive a tick. Last, so that it is destroyed first: its
    // destructor waits for the rounds still running while everything they use is still there.
    std::chrono::milliseconds tick_sync_budget_{30'000};
    std::shared_ptr<TickSyncRounds> tick_rounds_;
};

// The bookkeeping of the tick's mailbox rounds, for `PelApp::create`.
std::shared_ptr<TickSyncRounds> make_tick_sync_rounds();

namespace keychain {
// The desktop keychain in real mode, a fresh in-memory store otherwise.
std::shared_ptr<core::CredentialStore> default_credential_store(bool real_mode);
}  // namespace keychain

}  // namespace pellora::app
