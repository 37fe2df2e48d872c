// PelApp, the application service: one object that owns the triage engine with its store, the user's
// settings, the AI runtime, the notification channels, the webhook settings and the ports to the
// keychain, the desktop, the bubble window, group bots and the mail servers. The window thread, the
// tick thread and the blocking pool call one shared PelApp at the same time; every mutable part sits
// behind its own reader-writer lock, held only to copy values in or out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/core/ai_runtime.hpp"
#include "service/core/app_error.hpp"
#include "service/core/locked.hpp"
#include "service/core/settings.hpp"
#include "storage/store_mark.hpp"
#include "time.hpp"

namespace pellora::core {
enum class AuditAction : uint8_t;
enum class AuditTargetType : uint8_t;
struct AgentAsk;
class BubblePublisher;
struct CloudSyncState;
class CoreStorage;
enum class CredentialCategory : uint8_t;
class CredentialStore;
class DesktopNotifier;
class PelCore;
class WebhookDispatcher;
}  // namespace pellora::core

namespace pellora::app {

// The records the facade's entry points take and give (the `dto/` headers). A caller includes the header
// of each one it builds or reads.
struct AgentAskDto;
struct AiDiagnosticProbeDto;
struct AiProgressDto;
struct AiRuntimeStatusDto;
struct AppSnapshot;
struct AssignmentCandidateDto;
struct AttachmentBytesDto;
struct AuditEntryDto;
struct AuditPageDto;
struct AuditPageQuery;
struct CandidatePageDto;
struct CandidatePageQuery;
struct ChannelDto;
struct NotifyHistoryPageDto;
struct NotifyHistoryPageQuery;
struct ChatConfirmationRequestDto;
struct ChatMessageRequestDto;
struct ChatMessageResponseDto;
struct ChatSessionDto;
struct ChatSuggestedActionRequestDto;
struct ChatTurnDto;
struct DashboardOverviewDto;
struct DashboardTopItemDto;
struct DecisionItemDto;
struct DecisionItemHistoryPageDto;
struct DecisionItemHistoryQuery;
struct DecisionItemPageQuery;
struct DecisionPageQuery;
struct DecisionRowDto;
struct DecisionRowPageDto;
struct FirstScanSummaryDto;
struct FocusProjectDto;
struct FocusProjectInputDto;
struct GenerateReplyRequestDto;
struct MailboxAccountDto;
struct MailboxDraftDto;
struct MailboxSyncDto;
struct MailboxUpdateDto;
struct MemoryCandidateDto;
struct MemoryDraftDto;
struct NotificationEventDto;
struct OutgoingDraftInputDto;
struct OutgoingMessageDto;
struct RecentHarnessRunDto;
struct RefetchSummaryDto;
struct RuleCandidateDraftDto;
struct RuleCandidateDto;
struct RuleDraftDto;
struct RuleDto;
struct RuleGroupDto;
struct SettingsDto;
struct SettingsUpdateDto;
struct SyncProgressDto;
struct ThreadLineDto;
struct ThreadLinePageDto;
struct ThreadLinePageQuery;
struct ThreadRefreshSummaryDto;
struct TrendPointDto;
struct UserAssignmentDto;
struct UserAssignmentInputDto;

namespace service {
// As in `core/util.hpp` (the compiler rejects the two if they ever differ).
using ProgressCallback = std::shared_ptr<const std::function<void(SyncProgressDto)>>;
}  // namespace service

// The areas' own types that the facade's and the steps' declarations name, each defined in the area file
// named beside it; the area's sources and the callers that use the type include that header.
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
    // Given: mail goes out through this sender, and the Sent copies through this archiver.
    std::shared_ptr<SmtpSender> smtp_sender = nullptr;
    std::shared_ptr<SentArchiver> sent_archiver = nullptr;
};

// Start time, the previous background tick and the cloud flag, kept under one lock.
struct ServiceClock {
    core::Timestamp started_at;
    std::optional<core::Timestamp> last_tick_at;
    bool cloud_on = false;
};

namespace util {
// The notification channel table for the cloud flag.
std::vector<ChannelDto> default_channels(bool cloud_on);
}  // namespace util

// Each area's steps (its `steps.hpp`): what one area offers another, and the steps only its own
// sources run. They work on the PelApp they are given and reach its state as its friends.
struct AgentSteps;
struct ChatSteps;
struct MailSteps;
struct NotifySteps;
struct PipelineSteps;
struct ViewSteps;

// A failure that came back unchanged: its first entry's texts, and how often it came back since.
struct RepeatingFailure {
    std::string action;
    std::string emphasis;
    std::string target;
    uint64_t repeats = 0;
};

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
    const std::shared_ptr<core::CoreStorage>& storage() const;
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
    // The same entry under another action and target type (a step that is more than a service action).
    static AppResult<void> append_audit_as(core::CoreStorage& storage, core::AuditAction entry_action,
                                           core::AuditTargetType target_type, std::string_view category,
                                           std::string_view action, std::string_view emphasis,
                                           std::string_view target);
    // A failure that comes back on every pass (an account without credentials, a model that keeps
    // failing), under `key` (the step that fails): audited ("note") when it first shows; while it comes
    // back the same way (the same action, a text that differs at most in its numbers) it is only
    // counted; when it changes, or ends (`end_repeating_failure`), one more entry says how often it came
    // back in between.
    AppResult<void> audit_repeating_failure(core::CoreStorage& storage, std::string_view key, std::string_view action,
                                            std::string_view emphasis, std::string_view target);
    AppResult<void> end_repeating_failure(core::CoreStorage& storage, std::string_view key);
    // The 200 newest entries, newest first; empty when the store fails.
    std::vector<AuditEntryDto> list_audit() const;
    // One page of the entries of a span (the audit screen's day), newest first, with the span's total;
    // unlike `list_audit`, a store failure is returned, so that the screen can say so.
    AppResult<AuditPageDto> audit_page(const AuditPageQuery& query) const;
    // Flips a todo between done and active; true when it is now done.
    AppResult<bool> toggle_todo(std::string_view memory_id);
    // One page of the delivery list (every reminder, of one status or all), latest scheduled first, with
    // the counts of each status: the screen reaches every reminder a burst left, page by page.
    AppResult<NotifyHistoryPageDto> notify_history_page(const NotifyHistoryPageQuery& query) const;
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
    std::vector<ChannelDto> channel_list() const;

    // AI runtime operations (core/ai_runtime.cpp, core/ai_probe.cpp)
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
    // end of notification channels

    // Views and dashboard (views/snapshot.cpp, views/decisions_app.cpp, views/dashboard_app.cpp)
    // Everything the interface shows, from fresh reads; `decisions` holds the newest 1,000 mails, the
    // newest 200 of them with their bodies, and the lists that grow with the mailbox hold their newest.
    AppResult<AppSnapshot> snapshot();
    // The full row of one mail, bodies included, for a mail whose snapshot row carries none; with
    // `body_bytes` each body cut to that many bytes (none at all for 0).
    AppResult<DecisionRowDto> decision_row(std::string_view event_id, std::optional<size_t> body_bytes = std::nullopt);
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

    // Mail service (mail/mailbox_*.cpp, mail/body_access.cpp, mail/outgoing.cpp, mail/reply_drafts.cpp)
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
    AppResult<MailboxSyncDto> sync_mailbox_account_with_progress(std::string_view mailbox_id,
                                                                 const service::ProgressCallback& progress);
    AppResult<MailboxSyncDto> sync_mailbox_account_since(std::string_view mailbox_id,
                                                         std::chrono::year_month_day since,
                                                         const service::ProgressCallback& progress);
    // Every account the user has not paused, in address order.
    AppResult<std::vector<MailboxSyncDto>> sync_all_mailboxes_with_progress(
        const service::ProgressCallback& progress);

    // Bodies and attachments on demand, and the one-shot body grants of the chat tools.
    AppResult<bool> reveal_event_body(std::string_view event_id);
    AppResult<RefetchSummaryDto> refetch_mailbox_bodies(std::string_view mailbox_id);
    AppResult<std::vector<RefetchSummaryDto>> refetch_missing_bodies_once();
    AppResult<FetchedAttachment> fetch_attachment_raw(std::string_view event_id, std::string_view part_path);
    AppResult<AttachmentBytesDto> fetch_attachment(std::string_view event_id, std::string_view part_path);

    // Outbox.
    AppResult<OutgoingMessageDto> save_outgoing_draft(const OutgoingDraftInputDto& input);
    AppResult<std::optional<OutgoingMessageDto>> get_outgoing_message(std::string_view id);
    AppResult<std::vector<OutgoingMessageDto>> list_outgoing_messages(const std::optional<std::string>& filter);
    AppResult<void> delete_outgoing_message(std::string_view id);
    AppResult<OutgoingMessageDto> send_outgoing_message(std::string_view id);

    // AI reply drafts.
    AppResult<OutgoingMessageDto> generate_reply_draft(const GenerateReplyRequestDto& request);
    // end of mail service

    // AI mail pipeline (pipeline/ai_pipeline.cpp)
    // Receives one record per step of a long AI operation.
    using AiProgressCallback = std::function<void(const AiProgressDto&)>;
    // Discards every record.
    static AiProgressCallback noop_ai_progress();
    // Receives the records of the passes nobody called with a listener (the background tick's, the
    // manual scan's), so that the window shows such a pass as it runs; called on the pass's thread.
    void set_background_ai_progress(AiProgressCallback sink);
    // Every stored mail still without an AI result, newest first, through the AI path and the decision
    // step; how many succeeded. Failures are reported per mail and never stop the batch.
    AppResult<uint64_t> process_unprocessed_with_ai_with_progress(const AiProgressCallback& progress);
    AppResult<bool> process_event_with_ai_with_progress(std::string_view event_id, const AiProgressCallback& progress);
    // The first-scan summary of the stored mail (views/first_scan.cpp): counts and keyword hits, no model.
    AppResult<FirstScanSummaryDto> first_scan_summary();
    // end of AI mail pipeline

    // AI pipeline, the rest (agent/manual_scan.cpp, pipeline/thread_line_*.cpp, views/listings.cpp,
    // views/decisions_app.cpp, pipeline/decision_items.cpp)
    // Scan now: syncs every mailbox, AI-processes what is waiting, refreshes the thread lines while AI is
    // on; one notice for the user.
    AppResult<std::string> run_manual_scan();
    // Rebuilds the thread lines from all stored mail. Refreshes and retries run one at a time: a second
    // one waits for the first.
    AppResult<ThreadRefreshSummaryDto> refresh_thread_lines();
    // Synthesizes one failed line's cluster again, unless its failure would repeat for the same input.
    AppResult<ThreadRefreshSummaryDto> retry_thread_line(std::string_view line_id);
    // The user's "this line is wrong": a pending memory candidate, one per line at a time.
    AppResult<MemoryCandidateDto> report_thread_line_feedback(std::string_view line_id,
                                                              const std::optional<std::string>& reason);

    // One page of the lines the thread-line screen lists (every one but the archived), newest change
    // first (equal times by id): `limit` 0 for 300, at most 1,000.
    AppResult<std::vector<ThreadLineDto>> list_thread_lines(uint64_t offset = 0, uint64_t limit = 0);
    // One page of the listed lines of one focus project and search text, over every stored line.
    AppResult<ThreadLinePageDto> thread_line_page(const ThreadLinePageQuery& query);
    // The newest `limit` runs (0 counts as 1).
    AppResult<std::vector<RecentHarnessRunDto>> list_recent_harness_runs(uint64_t limit);
    AppResult<std::vector<RecentHarnessRunDto>> event_harness_runs(std::string_view event_id);

    // One page of decision rows from the store (none with bodies), the filter, mailbox and search of
    // `query` applied over every stored mail.
    AppResult<DecisionRowPageDto> decision_page(const DecisionPageQuery& query);
    // The snapshot's decision rows, all of them (no filter or "all") or those of one rule text.
    AppResult<std::vector<DecisionRowDto>> list_decisions(const std::optional<std::string>& filter);
    // One mail's full row; none when no mail has that id. `body_bytes` as `decision_row` takes it.
    AppResult<std::optional<DecisionRowDto>> get_decision(std::string_view id,
                                                          std::optional<size_t> body_bytes = std::nullopt);
    AppResult<std::vector<DecisionItemDto>> list_decision_items();
    AppResult<DecisionItemHistoryPageDto> list_decision_items_history(const DecisionItemHistoryQuery& query);
    // One page of the pending decision items selected by urgency and search text, newest first.
    AppResult<DecisionItemHistoryPageDto> decision_item_page(const DecisionItemPageQuery& query);
    AppResult<DecisionItemDto> resolve_decision_item(std::string_view id);
    AppResult<DecisionItemDto> dismiss_decision_item(std::string_view id);

    // end of AI pipeline, the rest

    // ----

    // Proactive agent loop (agent/tick.cpp, agent/asks.cpp, agent/bubble_actions.cpp, agent/memory_items.cpp)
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

    // Agent asks. Every new ask is stored through save_new_agent_ask.
    AppResult<void> save_new_agent_ask(core::AgentAsk ask);
    AppResult<std::vector<AgentAskDto>> list_agent_asks();
    AppResult<AgentAskDto> answer_agent_ask(std::string_view id, std::string_view option_key,
                                            std::optional<std::string> note, std::string_view answered_via);
    AppResult<AgentAskDto> dismiss_agent_ask(std::string_view id);

    // Bubbles.
    AppResult<void> record_bubble_action(std::string_view bubble_id, std::string_view action);

    // Memory.
    AppResult<std::string> add_memory_note(const MemoryDraftDto& draft);
    AppResult<void> archive_memory_item(std::string_view id);
    AppResult<void> approve_memory_candidate(std::string_view id);
    AppResult<void> reject_memory_candidate(std::string_view id);
    AppResult<std::vector<MemoryCandidateDto>> list_pending_memory_candidates();

    // end of proactive agent loop

    // ----

    // Agent authoring (agent/assignment_authoring_app.cpp, agent/assignment_authoring_review.cpp,
    // agent/focus_projects.cpp, agent/rule_authoring_app.cpp)
    // User assignments. A save always leaves the assignment active and replaces its check wakeup.
    AppResult<UserAssignmentDto> save_user_assignment(const UserAssignmentInputDto& input);
    AppResult<std::vector<UserAssignmentDto>> list_user_assignments();

    // Checks. The user's check runs at the clock's now; a fired check wakeup passes its firing time.
    AppResult<UserAssignmentDto> review_user_assignment(std::string_view id);

    // Assignment candidates: from a sentence by model, from the form, and their review.
    AppResult<AssignmentCandidateDto> parse_assignment_candidate(std::string_view utterance);
    AppResult<AssignmentCandidateDto> create_assignment_candidate(const UserAssignmentInputDto& input,
                                                                  std::string_view source_utterance);
    AppResult<UserAssignmentDto> approve_assignment_candidate(std::string_view id);
    AppResult<AssignmentCandidateDto> reject_assignment_candidate(std::string_view id);
    AppResult<std::vector<AssignmentCandidateDto>> list_assignment_candidates();

    // Focus projects.
    AppResult<FocusProjectDto> save_focus_project(const FocusProjectInputDto& input);
    AppResult<std::vector<FocusProjectDto>> list_focus_projects();
    AppResult<FocusProjectDto> archive_focus_project(std::string_view id);

    // Rules from a sentence: the routed model, or the keyword parser on a local provider.
    AppResult<RuleCandidateDto> parse_rule_utterance(std::string_view utterance);
    // Rules written with the form, imported, switched and listed.
    AppResult<RuleDto> add_rule(const RuleDraftDto& draft);
    AppResult<uint64_t> import_rules(const std::vector<RuleDraftDto>& drafts);
    AppResult<bool> toggle_rule(std::string_view id);
    std::vector<RuleGroupDto> list_rule_groups();
    // Reviewing rule candidates; a candidate without any criterion never becomes a rule.
    AppResult<RuleDto> approve_rule_candidate(std::string_view id, const std::optional<RuleCandidateDraftDto>& edited);
    AppResult<RuleCandidateDto> reject_rule_candidate(std::string_view id);
    // One page of the rule or assignment candidates, read from the store.
    AppResult<CandidatePageDto> candidate_page(const CandidatePageQuery& query);

    // end of agent authoring

    // ----

    // Chat agent PelChat (chat/)
    // Receives every turn stored after the user's own, right after it is stored.
    using ChatTurnCallback = std::function<void(const ChatTurnDto&)>;

    // Sessions and intake (chat/sessions.cpp).
    AppResult<ChatMessageResponseDto> send_chat_message_with_progress(const ChatMessageRequestDto& request,
                                                                      const ChatTurnCallback& progress);
    AppResult<std::optional<ChatSessionDto>> active_chat_session();
    AppResult<std::vector<ChatSessionDto>> list_chat_sessions();
    AppResult<std::vector<ChatTurnDto>> list_chat_turns(std::string_view session_id);
    AppResult<std::optional<ChatSessionDto>> archive_active_chat_session();

    // Confirmations and suggested actions (chat/confirmations.cpp).
    AppResult<ChatMessageResponseDto> respond_chat_confirmation_with_progress(const ChatConfirmationRequestDto& request,
                                                                              const ChatTurnCallback& progress);
    AppResult<ChatMessageResponseDto> run_chat_suggested_action_with_progress(
        const ChatSuggestedActionRequestDto& request, const ChatTurnCallback& progress);

    // end of chat agent

    // ----

    // Cloud account and sync (cloud/sync_run.cpp)
    // One sync run: rule, reminder, memory and mail event through the engine, then the settings
    // envelope; five outcomes in that order. The first failing kind ends the run.
    AppResult<std::vector<KindOutcome>> run_cloud_sync(CloudTransport& transport, const SyncToggles& toggles);
    // The store's sync bookkeeping, one row per kind word, by kind.
    AppResult<std::vector<core::CloudSyncState>> cloud_sync_state();
    // end of cloud account and sync

    // ----

private:
    PelApp() = default;
    friend struct AgentSteps;
    friend struct ChatSteps;
    friend struct MailSteps;
    friend struct NotifySteps;
    friend struct PipelineSteps;
    friend struct ViewSteps;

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
    // The reminders that dispatches outside the background pass's own reminder step changed (a sync's,
    // the AI processing's): that step names them too, so that the pages read the deliveries again.
    Locked<std::vector<std::string>> unreported_reminder_ids_;
    std::shared_ptr<SmtpSender> smtp_sender_;
    std::shared_ptr<SentArchiver> sent_archiver_;
    Locked<std::set<std::string>> body_access_grants_;
    Locked<ServiceClock> service_clock_;
    std::string version_;

    // ----
    // AI pipeline state
    // Held for the whole of a thread-line refresh or retry.
    std::mutex thread_lines_mutex_;
    // The mails whose AI steps a runner is working on now (a sync round's follow-up, a batch, a single
    // mail): a second runner leaves such a mail alone.
    Locked<std::set<std::string, std::less<>>> ai_claims_;
    // Where the background passes report their progress (`set_background_ai_progress`); empty: nowhere.
    Locked<AiProgressCallback> background_ai_progress_;
    // The repeating failures now open, by key (`audit_repeating_failure`).
    Locked<std::map<std::string, RepeatingFailure, std::less<>>> repeating_failures_;
    // end of AI pipeline state

    // ----
    // Proactive agent loop state
    // Every read-modify-write of a stored ask runs under this lock, so an answer, a dismissal, an expiry
    // and a bubble never overwrite one another and a side effect runs at most once. Recursive: a side
    // effect may create asks of its own.
    mutable std::recursive_mutex ask_lock_;
    // The store's content when the last pass of approval asks ended without a change: every pending
    // candidate had its open ask and every open ask its pending candidate. Under ask_lock_.
    std::optional<core::StoreMark> candidate_asks_settled_;
    // The last notification-response pass that proposed nothing: the store's content then, its cut-off,
    // and the latest cut-off that keeps every row it read inside the window.
    struct SettledNotifySignals {
        core::StoreMark mark;
        Timestamp cutoff;
        Timestamp inputs_kept_until;
    };
    Locked<std::optional<SettledNotifySignals>> notify_signals_settled_;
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
    // end of agent authoring state

    // ----
    // Chat agent state
    // One chat operation per session at a time: the lock of each session that has run one.
    Locked<std::map<std::string, std::shared_ptr<std::mutex>, std::less<>>> chat_session_locks_;
    // Held only to give a turn its seq and store it (`ChatSteps::record_chat_turn`), never across a model
    // call.
    Locked<std::map<std::string, std::shared_ptr<std::mutex>, std::less<>>> chat_turn_locks_;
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
