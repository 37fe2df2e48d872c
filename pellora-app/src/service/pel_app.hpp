// PelApp, the application service: one object that owns the triage engine with its store, the user's
// settings, the AI runtime, the notification channels, the webhook settings and the ports to the
// keychain, the desktop, the bubble window, group bots and the mail servers. The window thread, the
// tick thread and the blocking pool call one shared PelApp at the same time; every mutable part sits
// behind its own reader-writer lock, held only to copy values in or out.
#pragma once

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core.hpp"
#include "credential.hpp"
#include "dto/mailboxes.hpp"
#include "dto/outgoing.hpp"
#include "dto/settings.hpp"
#include "dto/snapshot.hpp"
#include "notification.hpp"
#include "service/ai_runtime.hpp"
#include "service/app_error.hpp"
#include "service/assignment_authoring.hpp"
#include "service/compose.hpp"
#include "service/imap_fetch.hpp"
#include "service/locked.hpp"
#include "service/rule_authoring.hpp"
#include "service/settings.hpp"
#include "service/util.hpp"
#include "storage.hpp"
#include "time.hpp"
#include "webhook.hpp"

namespace pellora::app {

inline constexpr std::string_view kDefaultAppVersion = "0.2.1";

struct PelAppOptions {
    // No path: an in-memory store.
    std::optional<std::filesystem::path> db_path = std::nullopt;
    std::optional<std::string> version = std::nullopt;
    // Given: used instead of the keychain, and the service runs with in-memory ports.
    std::shared_ptr<core::CredentialStore> credential_store = nullptr;
    std::shared_ptr<core::BubblePublisher> bubble_publisher = nullptr;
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

    // Notification channels (notification_channels.cpp)
    // The list after the webhook entry is refreshed.
    std::vector<ChannelDto> channels();
    // Flips one switch; its value afterwards. A cloud entry while the cloud is off stays as it is.
    AppResult<bool> toggle_channel(std::string_view id);
    // Stores one test reminder for the enabled channels and dispatches; the notice for the user.
    AppResult<std::string> send_test_delivery();
    // Puts one failed reminder back to pending and dispatches; the notice for the user.
    AppResult<std::string> retry_notification(std::string_view reminder_id);
    // Mirrors bubble reminders into the enabled desktop and webhook channels, then delivers every due
    // reminder through the adapters of the channels that are on; the number handled
    // (reminder_dispatch.cpp, until the proactive agent's own dispatch takes its place).
    AppResult<size_t> dispatch_due_reminders();
    // end of notification channels

    // Views and dashboard (views_*.cpp, dashboard*.cpp)
    // Everything the interface shows, from fresh whole-table reads; the newest 200 decision rows carry
    // their bodies.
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
    AppResult<uint64_t> process_unprocessed_with_ai_if_enabled(std::string_view source);
    AppResult<bool> process_event_with_ai_with_progress(std::string_view event_id, const AiProgressCallback& progress);
    AppResult<bool> process_event_with_ai_inner(std::string_view event_id);
    // After a mail's AI judgement: extracts its decision when it is important or normal. True when the
    // extraction ran; on failure the mail is made unprocessed again so the next batch repeats it.
    AppResult<bool> extract_decision_after_classification(const core::ProcessedMail& processed);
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
    // end of AI pipeline, the rest

    // ----

    // Proactive agent loop (agent_tick.cpp, wakeups.cpp, agent_asks.cpp, bubble_actions.cpp,
    // reminder_dispatch.cpp, memory_items.cpp)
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
    // One proposal per frequent sender with a recognisable pattern; the number created.
    AppResult<uint64_t> propose_cold_start_rule_candidates();

    // Contact memory candidates for people who keep turning up in active thread lines; the number created.
    AppResult<uint64_t> propose_thread_participant_memory();

    // stand-in until proactive agent loop lands
    AppResult<void> save_new_agent_ask(core::AgentAsk ask);
    // stand-in until proactive agent loop lands
    AppResult<uint64_t> ensure_candidate_agent_asks();
    // stand-in until proactive agent loop lands
    AppResult<uint64_t> cancel_agent_wakeups_for_target(core::WakeupTargetKind target_kind,
                                                        std::string_view target_id);
    // stand-in until proactive agent loop lands
    AppResult<uint64_t> ensure_assignment_wakeup(const core::UserAssignment& assignment, Timestamp now);
    // stand-in until proactive agent loop lands
    AppResult<uint64_t> ensure_focus_wakeup(const core::FocusProject& project, Timestamp now);
    // end of agent authoring

    // ----

    // Chat agent PelChat (chat_*.cpp)
    // end of chat agent

    // ----

    // Cloud account and sync (cloud_*.cpp)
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
    // end of AI pipeline state

    // ----
    // Proactive agent loop state
    // end of proactive agent loop state

    // ----
    // Agent authoring state
    // Serialises the writes of one assignment: a check writes back only when nobody saved the
    // assignment while it ran.
    std::mutex assignment_write_mutex_;
    // end of agent authoring state

    // ----
    // Chat agent state
    // end of chat agent state

    // ----
    // Cloud state
    // end of cloud state

    // ----
};

namespace keychain {
// The desktop keychain in real mode, a fresh in-memory store otherwise.
std::shared_ptr<core::CredentialStore> default_credential_store(bool real_mode);
}  // namespace keychain

}  // namespace pellora::app
