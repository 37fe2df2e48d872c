// SqliteStorage: the store on one SQLite connection behind one lock.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>

#include "error.hpp"
#include "storage/core_storage.hpp"
#include "storage/sqlite_db.hpp"

namespace pellora::core {

class SqliteStorage final : public CoreStorage {
public:
    // Told after each step of the migration that opening runs: how many steps are done, of how many.
    using MigrationProgress = std::function<void(size_t done, size_t total)>;

    // Opens (creating it when missing) and migrates the database file. No store exists for a file that
    // failed to open or to migrate; the steps of the migration that were done stay done.
    static CoreResult<std::unique_ptr<SqliteStorage>> open(const std::filesystem::path& path,
                                                           const MigrationProgress& progress = {});
    // Whether the file holds a store of an older layout, which its next open migrates (the first open of
    // a large older store takes a while). False for a missing file and one that cannot be read.
    static bool needs_upgrade(const std::filesystem::path& path);
    // A private, empty database that lives as long as the object.
    static CoreResult<std::unique_ptr<SqliteStorage>> open_in_memory();

    SqliteStorage(const SqliteStorage&) = delete;
    SqliteStorage& operator=(const SqliteStorage&) = delete;

    CoreResult<void> run_migrations() override;
    CoreResult<void> clear_all() override;
    CoreResult<StoreMark> content_mark() override;

    CoreResult<void> upsert_mailbox_account(const MailboxAccount& account) override;
    CoreResult<std::optional<MailboxAccount>> get_mailbox_account(std::string_view id) override;
    CoreResult<std::vector<MailboxAccount>> list_mailbox_accounts() override;
    CoreResult<void> delete_mailbox_account(std::string_view id) override;
    CoreResult<uint64_t> delete_mailbox_local_data(std::string_view mailbox_id) override;
    CoreResult<void> save_mail_rule(const MailRule& rule) override;
    CoreResult<std::optional<MailRule>> get_mail_rule(std::string_view id) override;
    CoreResult<std::vector<MailRule>> list_mail_rules() override;
    CoreResult<void> delete_mail_rule(std::string_view id) override;
    CoreResult<void> insert_rule_candidate(const RuleCandidate& candidate) override;
    CoreResult<void> update_rule_candidate(const RuleCandidate& candidate) override;
    CoreResult<std::optional<RuleCandidate>> get_rule_candidate(std::string_view id) override;
    CoreResult<std::vector<RuleCandidate>> list_rule_candidates() override;
    CoreResult<uint64_t> expire_pending_rule_candidates_before(const Timestamp& cutoff) override;
    CoreResult<void> insert_rule_hit_event(const RuleHitEvent& hit) override;
    CoreResult<std::vector<RuleHitEvent>> list_rule_hit_events() override;

    CoreResult<void> insert_mail_event(const MailEvent& event) override;
    CoreResult<void> insert_mail_events(std::span<const MailEvent> events) override;
    CoreResult<void> update_mail_event(const MailEvent& event) override;
    CoreResult<void> update_mail_event_keeping_bodies(const MailEvent& event) override;
    CoreResult<std::optional<MailEvent>> get_mail_event_without_html(std::string_view id) override;
    CoreResult<std::optional<MailEventCut>> get_mail_event_with_bodies_cut(std::string_view id,
                                                                           uint64_t max_bytes) override;
    CoreResult<std::vector<MailEvent>> list_mail_events_without_ai_result_without_bodies() override;
    CoreResult<std::optional<MailEvent>> find_mail_event(std::string_view mailbox_id,
                                                                 std::string_view message_uid,
                                                                 const std::optional<std::string>& message_id) override;
    CoreResult<uint64_t> retire_stale_mail_uids(std::string_view mailbox_id, uint32_t uid_validity) override;
    CoreResult<std::vector<uint32_t>> list_stored_mail_uids(std::string_view mailbox_id, uint32_t uid_validity,
                                                            uint32_t above) override;
    CoreResult<std::vector<MailEvent>> list_mailbox_mail_events(std::string_view mailbox_id) override;
    CoreResult<void> renumber_mail_event(std::string_view id, std::string_view message_uid,
                                         uint32_t uid_validity) override;
    CoreResult<std::optional<MailEvent>> get_mail_event(std::string_view id) override;
    CoreResult<std::vector<MailEvent>> list_mail_events() override;
    CoreResult<std::vector<MailEvent>> list_mail_events_without_bodies() override;
    CoreResult<std::vector<MailEvent>> list_mail_events_without_ai_result() override;
    CoreResult<uint64_t> count_mail_events_without_ai_result() override;
    CoreResult<std::optional<uint64_t>> mail_events_version() override;
    CoreResult<std::vector<MailEvent>> search_mail_events_fts(std::string_view query, uint64_t limit) override;
    CoreResult<void> visit_mail_events_without_bodies(const std::function<void(const MailEvent&)>& visit) override;
    CoreResult<std::vector<MailBodyGap>> list_mail_events_lacking_bodies(std::string_view mailbox_id) override;
    CoreResult<MailEventPage> list_mail_event_page(const MailEventPageQuery& query) override;
    CoreResult<std::optional<std::vector<MailEvent>>> list_mail_events_lacking_sender_facts(uint64_t limit) override;
    CoreResult<void> put_mail_sender_facts(std::span<const MailSenderFact> facts) override;
    CoreResult<std::vector<MailSenderTally>> tally_mail_senders(std::span<const std::string> identities) override;
    CoreResult<std::vector<MailSenderTally>> list_mail_sender_tallies(uint64_t min_mails) override;
    CoreResult<std::vector<MailDayTally>> list_mail_day_tallies() override;
    CoreResult<std::vector<MailSenderCount>> top_mail_senders(uint64_t limit) override;
    CoreResult<std::vector<std::string>> list_hinted_mail_without_ai(uint64_t min_sender_mails,
                                                                     uint64_t limit) override;
    CoreResult<std::unordered_map<std::string, uint64_t>> count_mail_naming_rules() override;
    CoreResult<std::vector<MailEvent>> list_mail_events_received_since(const Timestamp& since) override;
    CoreResult<std::vector<MailEvent>> list_mail_events_by_id_without_bodies(std::span<const std::string> ids) override;
    CoreResult<std::vector<MailEvent>> list_mail_events_by_id(std::span<const std::string> ids) override;

    CoreResult<void> insert_reminder_task(const ReminderTask& task) override;
    CoreResult<void> update_reminder_task(const ReminderTask& task) override;
    CoreResult<void> delete_reminder_task(std::string_view id) override;
    CoreResult<std::optional<ReminderTask>> find_reminder_for_event(std::string_view event_id,
                                                                            ReminderChannel channel) override;
    CoreResult<std::vector<ReminderTask>> list_reminder_tasks() override;
    CoreResult<std::optional<ReminderTask>> find_reminder_task(std::string_view id) override;
    CoreResult<std::vector<ReminderTask>> list_due_reminders(const Timestamp& now) override;

    CoreResult<void> insert_memory_candidate(const MemoryCandidate& candidate) override;
    CoreResult<void> update_memory_candidate(const MemoryCandidate& candidate) override;
    CoreResult<std::optional<MemoryCandidate>> get_memory_candidate(std::string_view id) override;
    CoreResult<std::vector<MemoryCandidate>> list_memory_candidates() override;
    CoreResult<void> insert_memory_item(const MemoryItem& item) override;
    CoreResult<void> update_memory_item(const MemoryItem& item) override;
    CoreResult<std::optional<MemoryItem>> get_memory_item(std::string_view id) override;
    CoreResult<void> delete_memory_item(std::string_view id) override;
    CoreResult<std::vector<MemoryItem>> list_memory_items() override;
    CoreResult<std::vector<MemoryItem>> search_memory_items_fts(std::string_view query, uint64_t limit) override;
    CoreResult<std::vector<MemoryItem>> search_memory_items(const MemoryQuery& query) override;
    CoreResult<void> touch_memory_last_used(std::string_view id, const Timestamp& used_at) override;
    CoreResult<uint64_t> expire_pending_candidates_before(const Timestamp& cutoff) override;

    CoreResult<void> insert_harness_run(const HarnessRun& run) override;
    CoreResult<void> update_harness_run(const HarnessRun& run) override;
    CoreResult<std::optional<HarnessRun>> find_succeeded_harness_run(HarnessTaskType task_type,
                                                                             std::string_view input_hash) override;
    CoreResult<std::vector<HarnessRun>> list_harness_runs(std::optional<HarnessRunStatus> status) override;
    CoreResult<void> set_harness_run_output(std::string_view run_id, std::optional<std::string> output) override;
    CoreResult<std::optional<std::string>> get_harness_run_output(std::string_view run_id) override;
    CoreResult<void> append_audit_log(const AuditLog& entry) override;
    CoreResult<std::vector<AuditLog>> list_audit_logs(uint64_t limit) override;
    CoreResult<std::vector<AuditLog>> find_audit_logs_by_target(std::string_view target_id) override;
    CoreResult<AuditLogPage> list_audit_log_page(const Timestamp& from, const Timestamp& to, uint64_t offset,
                                                 uint64_t limit) override;

    CoreResult<void> insert_notification_event(const NotificationEvent& event) override;
    CoreResult<void> update_notification_event(const NotificationEvent& event) override;
    CoreResult<std::optional<NotificationEvent>> get_notification_event(std::string_view id) override;
    CoreResult<std::vector<NotificationEvent>> list_notification_events() override;
    CoreResult<std::vector<NotificationEvent>> list_notification_events_for_event(
        std::string_view event_id) override;
    CoreResult<std::vector<NotificationEvent>> list_notification_events_since(const Timestamp& since) override;

    CoreResult<void> insert_thread_line(const ThreadLine& line) override;
    CoreResult<void> update_thread_line(const ThreadLine& line) override;
    CoreResult<std::optional<ThreadLine>> get_thread_line(std::string_view id) override;
    CoreResult<std::vector<ThreadLine>> list_thread_lines(std::optional<ThreadLineState> state) override;
    CoreResult<uint64_t> archive_active_thread_lines() override;
    CoreResult<void> insert_decision_item(const DecisionItem& item) override;
    CoreResult<void> update_decision_item(const DecisionItem& item) override;
    CoreResult<std::optional<DecisionItem>> get_decision_item(std::string_view id) override;
    CoreResult<std::vector<DecisionItem>> list_decision_items(std::optional<DecisionStatus> status) override;
    CoreResult<std::optional<DecisionItem>> find_decision_item_for_event(std::string_view event_id) override;
    CoreResult<void> upsert_outgoing_message(const OutgoingMessage& message) override;
    CoreResult<std::optional<OutgoingMessage>> get_outgoing_message(std::string_view id) override;
    CoreResult<std::vector<OutgoingMessage>> list_outgoing_messages(std::optional<OutgoingStatus> status) override;
    CoreResult<void> delete_outgoing_message(std::string_view id) override;
    CoreResult<void> upsert_focus_project(const FocusProject& project) override;
    CoreResult<std::optional<FocusProject>> get_focus_project(std::string_view id) override;
    CoreResult<std::vector<FocusProject>> list_focus_projects(std::optional<FocusStatus> status) override;

    CoreResult<void> upsert_agent_wakeup(const AgentWakeup& wakeup) override;
    CoreResult<std::optional<AgentWakeup>> get_agent_wakeup(std::string_view id) override;
    CoreResult<std::vector<AgentWakeup>> list_agent_wakeups(std::optional<WakeupStatus> status) override;
    CoreResult<std::vector<AgentWakeup>> list_due_agent_wakeups(const Timestamp& now, uint64_t limit) override;
    CoreResult<std::vector<AgentWakeup>> list_agent_wakeups_for_target(
        WakeupTargetKind target_kind, std::string_view target_id, std::optional<WakeupStatus> status) override;
    CoreResult<void> upsert_agent_ask(const AgentAsk& ask) override;
    CoreResult<std::optional<AgentAsk>> get_agent_ask(std::string_view id) override;
    CoreResult<std::vector<AgentAsk>> list_agent_asks(std::optional<AskStatus> status) override;
    CoreResult<void> upsert_user_assignment(const UserAssignment& assignment) override;
    CoreResult<std::optional<UserAssignment>> get_user_assignment(std::string_view id) override;
    CoreResult<std::vector<UserAssignment>> list_user_assignments(std::optional<AssignmentStatus> status) override;
    CoreResult<void> insert_assignment_candidate(const AssignmentCandidate& candidate) override;
    CoreResult<void> update_assignment_candidate(const AssignmentCandidate& candidate) override;
    CoreResult<std::optional<AssignmentCandidate>> get_assignment_candidate(std::string_view id) override;
    CoreResult<std::vector<AssignmentCandidate>> list_assignment_candidates(
        std::optional<AssignmentCandidateStatus> status) override;

    CoreResult<void> upsert_chat_session(const ChatSession& session) override;
    CoreResult<std::optional<ChatSession>> get_active_chat_session() override;
    CoreResult<std::vector<ChatSession>> list_chat_sessions(std::optional<ChatSessionStatus> status) override;
    CoreResult<void> insert_chat_turn(const ChatTurn& turn) override;
    CoreResult<void> update_chat_turn(const ChatTurn& turn) override;
    CoreResult<std::vector<ChatTurn>> list_chat_turns(std::string_view session_id) override;

    CoreResult<int64_t> get_sync_cursor(std::string_view kind) override;
    CoreResult<void> set_sync_cursor(std::string_view kind, int64_t pull_cursor_ms,
                                             std::optional<int64_t> last_push_ms, const Timestamp& updated_at) override;
    CoreResult<std::vector<CloudSyncState>> list_sync_state() override;

    CoreResult<std::optional<ChatSession>> get_chat_session(std::string_view id) override;

    CoreResult<void> write_batch(const std::function<CoreResult<void>()>& body) override;

    // ---- What a tick acts on (sqlite_tick.cpp)
    CoreResult<std::vector<AgentAsk>> list_open_agent_asks() override;
    CoreResult<std::vector<RuleCandidate>> list_rule_candidates_with_status(RuleCandidateStatus status) override;
    CoreResult<std::vector<MemoryCandidate>> list_memory_candidates_with_status(MemoryCandidateStatus status) override;
    CoreResult<std::vector<ReminderTask>> list_bubble_reminders_missing_on(ReminderChannel channel,
                                                                           uint32_t retry_limit) override;
    // ---- end of what a tick acts on

    // ---- The reminders a dispatch may still try (sqlite_tick.cpp)
    CoreResult<std::vector<ReminderTask>> list_due_reminders_to_try(const Timestamp& now,
                                                                    uint32_t retry_limit) override;
    // ---- end of the reminders a dispatch may still try
    // ---- What the cold-start proposals read of the rule candidates (sqlite_rules.cpp)
    CoreResult<std::vector<std::string>> list_rule_candidate_senders() override;
    CoreResult<RuleCandidatePage> list_rule_candidate_page(RuleCandidateStatus status, CandidateOrigin origin,
                                                           uint64_t offset, uint64_t limit,
                                                           const std::optional<std::string>& after_id = {}) override;
    CoreResult<AssignmentCandidatePage> list_assignment_candidate_page(
        AssignmentCandidateStatus status, uint64_t offset, uint64_t limit,
        const std::optional<std::string>& after_id = {}) override;
    // ---- end of the cold-start proposals' reads

    // ---- What the snapshot shows of growing tables (sqlite_snapshot_reads.cpp)
    CoreResult<std::vector<ThreadLine>> list_newest_thread_lines_except(ThreadLineState excluded,
                                                                        uint64_t limit) override;
    CoreResult<uint64_t> count_thread_lines(ThreadLineState state) override;
    CoreResult<std::unordered_map<std::string, uint64_t>> count_rule_hits_by_rule() override;
    CoreResult<std::vector<RuleHitEvent>> list_rule_hit_events_since(const Timestamp& since) override;
    CoreResult<std::vector<DecisionItem>> list_decision_items_pending_or_since(const Timestamp& since) override;
    CoreResult<HarnessRunTotals> harness_run_totals() override;
    CoreResult<std::vector<HarnessRun>> list_harness_runs_started_since(const Timestamp& since) override;
    CoreResult<std::vector<HarnessRun>> list_newest_started_harness_runs(
        uint64_t limit, std::optional<HarnessTaskType> task_type) override;
    CoreResult<std::vector<HarnessRun>> list_harness_runs_by_id(std::span<const std::string> ids) override;
    CoreResult<std::vector<HarnessRun>> list_harness_runs_for_event(std::string_view event_id) override;
    CoreResult<std::vector<HarnessRun>> list_harness_runs_for_input(HarnessTaskType task_type,
                                                                    std::string_view input_hash,
                                                                    HarnessRunStatus status) override;
    // ---- end of the snapshot's reads

    // ---- What the snapshot reads of the mail (sqlite_mail.cpp, sqlite_mail_tallies.cpp)
    CoreResult<std::vector<MailEvent>> list_newest_mail_events(uint64_t limit, uint64_t with_bodies,
                                                               std::optional<uint64_t> max_body_bytes = std::nullopt) override;
    CoreResult<std::vector<MailDayTally>> list_mail_day_tallies_folded_before(std::string_view since_day) override;
    CoreResult<std::vector<MailDayTally>> list_mail_scan_day_tallies_since(std::string_view since_day) override;
    // ---- end of what the snapshot reads of the mail

    // ---- What the dashboard's drill-downs count (sqlite_dashboard_reads.cpp)
    CoreResult<std::vector<RuleHitDayCount>> count_rule_hits_by_day(std::string_view since_day) override;
    CoreResult<std::vector<HarnessRunDayCount>> count_harness_runs_by_day(std::string_view since_day) override;
    CoreResult<HarnessRunTierCounts> count_dated_harness_runs_by_tier(HarnessTaskType task_type) override;
    CoreResult<std::vector<ReminderDayCount>> count_reminders_by_day(ReminderStatus status,
                                                                     std::string_view since_day) override;
    // ---- end of the drill-downs' reads

    // ---- What the snapshot and the first tick read of the agent's tables (sqlite_agent_reads.cpp)
    CoreResult<std::vector<AgentAsk>> list_agent_asks_open_or_since(const Timestamp& since) override;
    CoreResult<std::vector<OutgoingMessage>> list_newest_outgoing_messages(uint64_t limit) override;
    CoreResult<std::vector<AgentWakeup>> list_agent_wakeups_pending_or_fired_since(const Timestamp& since) override;
    CoreResult<std::vector<MemoryCandidate>> list_memory_candidates_pending_or_rejected_since(
        const Timestamp& since) override;
    CoreResult<std::vector<NotificationResponseCount>> count_notification_responses() override;
    CoreResult<std::vector<MemoryCandidateCount>> count_memory_candidates() override;
    CoreResult<std::vector<ReminderTask>> list_reminder_tasks_for_events(std::span<const std::string> event_ids) override;
    CoreResult<std::vector<ReminderTask>> list_newest_reminder_tasks(uint64_t limit) override;
    CoreResult<std::vector<ReminderTask>> list_reminder_task_page(std::optional<ReminderStatus> status,
                                                                  const std::optional<ReminderPageKey>& after,
                                                                  uint64_t limit) override;
    CoreResult<std::vector<ReminderTask>> list_reminder_tasks_scheduled_since(const Timestamp& since) override;
    CoreResult<std::map<ReminderStatus, uint64_t>> count_reminder_tasks_by_status() override;
    // ---- end of the agent tables' reads

private:
    explicit SqliteStorage(sqlite::Database db) : db_(std::move(db)) {}
    static CoreResult<std::unique_ptr<SqliteStorage>> open_name(const std::string& name,
                                                                const MigrationProgress& progress = {});

    // Runs `f` on the connection under the connection lock. A store whose lock was left abnormally (an
    // exception escaped an operation while holding it) is poisoned for good: its state is unknown, so
    // every later operation fails instead of working on it.
    //
    // Inside a write batch (only the batch's own thread can get the lock then) `f` runs in a savepoint
    // of the batch, so that its failure undoes its own statements and nothing else.
    template <class F>
    auto locked(F&& f) -> std::invoke_result_t<F&, sqlite::Database&>;

    // Migrates the file on the connection (its lock held) and notes what the file then is.
    CoreResult<void> migrate_locked(sqlite::Database& db, const MigrationProgress& progress);

    // The batch frame around one operation; `run` calls the operation and gives back its error, if any.
    CoreResult<void> in_batch_step(const std::function<std::optional<CoreError>()>& run);
    // The transaction of the outermost batch has been undone by SQLite itself: nothing may run until the
    // batch ends, or it would commit on its own outside the batch.
    CoreResult<void> batch_usable() const;

    // ---- Audit entries of a write batch (sqlite_harness.cpp)
    // Inside a write batch an appended audit entry is held and written with the batch's other held
    // entries, in the order appended, as multi-row inserts: before anything reads or clears the log, at
    // the edges of a nested batch, and before the batch commits. A held entry that cannot be written
    // fails the whole batch when it ends (all of its entries or none).
    struct HeldAuditRow {
        std::string id, action, target_type, target_id, created_at, payload;
    };
    static CoreResult<void> insert_audit_rows(sqlite::Database& db, std::span<const HeldAuditRow> rows);
    // Writes the held entries; the caller holds the connection lock.
    CoreResult<void> write_held_audit();
    // Takes the lock and writes the held entries, for an operation about to read or clear the log.
    CoreResult<void> settle_held_audit();
    std::vector<HeldAuditRow> held_audit_;
    std::optional<CoreError> audit_unwritten_;  // why a held entry of the open batch could not be written
    // ---- end of the audit entries of a write batch

    friend struct SqliteStorageTestAccess;

    // Recursive only for the thread that runs a write batch: its operations take the lock again from
    // inside the batch. Everyone else waits for the batch to end, as for any other operation.
    std::recursive_mutex mutex_;
    bool poisoned_ = false;
    int batch_depth_ = 0;                       // open write batches on the owning thread
    std::optional<CoreError> batch_lost_;       // why the outermost batch's transaction is gone
    // The file as this connection's last migration left it: another connection's commit, and a row or
    // the schema this connection changed, make the file differ from it.
    static CoreResult<StoreMark> file_mark(sqlite::Database& db);
    std::optional<StoreMark> migrated_;
    sqlite::Database db_;
};

template <class F>
auto SqliteStorage::locked(F&& f) -> std::invoke_result_t<F&, sqlite::Database&> {
    using Result = std::invoke_result_t<F&, sqlite::Database&>;
    std::unique_lock lock(mutex_);
    if (poisoned_) return Result(std::unexpect, CoreError::storage("sqlite connection lock poisoned"));
    try {
        if (batch_depth_ == 0) return f(db_);
        std::optional<Result> out;
        auto step = in_batch_step([&]() -> std::optional<CoreError> {
            out.emplace(f(db_));
            if (out->has_value()) return std::nullopt;
            return out->error();
        });
        if (!step) return Result(std::unexpect, std::move(step).error());
        return std::move(*out);
    } catch (const std::exception& e) {
        poisoned_ = true;
        return Result(std::unexpect, CoreError::storage(e.what()));
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

}  // namespace pellora::core
