// A store that passes every operation to a real one, except the operations a test tells it to fail.
// Generated shape: one forwarding override per CoreStorage operation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "storage/core_storage.hpp"

namespace pellora::core::testing {

// Lets a test make chosen operations fail, run code just before them and count them. An override
// hands its own method name to fault(), which runs a due hook, counts the call and decides whether
// an injected error is due. If so, the override returns that error and the inner store is not
// called; otherwise the inner store's result goes back unchanged. fail(), before_call(), calls()
// and calls_outside_batches() are keyed by the same names, so a new override has to pass its exact
// method name.
class FaultyStorage final : public CoreStorage {
public:
    // inner must not be null: the overrides call through it with no check. Ownership is shared, so
    // a test can keep its own pointer and look at the real store past the faults.
    explicit FaultyStorage(std::shared_ptr<CoreStorage> inner) : inner_(std::move(inner)) {}

    // From now on, the operation passes `pass_first` more calls and then fails every call with `error`
    // (only the next `times` calls when given; later ones pass again).
    void fail(const std::string& op, size_t pass_first = 0,
              CoreError error = CoreError::storage("injected failure"), std::optional<size_t> times = std::nullopt) {
        std::lock_guard lock(mutex_);
        // Replaces an earlier fault of this operation along with what is left of its counts.
        // fail(op, 2, error, 1) lets calls 1 and 2 pass, fails call 3 and lets call 4 pass again.
        // The name is not checked: a misspelled one is stored and never matches a call.
        faults_.insert_or_assign(op, Fault{pass_first, std::move(error), times});
    }
    // `hook` runs once, before the operation, at its call after the next `pass_first` ones; the operation
    // "*" counts the calls of every operation. For a test that ends the process at a chosen write.
    void before_call(const std::string& op, size_t pass_first, std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        // One hook per key, a later one replacing an earlier. "*" is a key of its own, so it can
        // wait beside a hook for a named operation.
        hooks_.insert_or_assign(op, Hook{pass_first, std::move(hook)});
    }
    // Drops the faults but leaves waiting hooks and the call counts as they are.
    void heal() {
        std::lock_guard lock(mutex_);
        faults_.clear();
    }
    // Calls of the operation since construction, failed ones included.
    size_t calls(const std::string& op) const {
        std::lock_guard lock(mutex_);
        // find() rather than [] because the method is const; an operation not called yet, or a
        // misspelled name, gives 0.
        auto it = calls_.find(op);
        return it == calls_.end() ? 0 : it->second;
    }
    // Calls of the operation made while the calling thread had no write batch of this store open (for
    // "write_batch": the outermost batches, each one commit).
    size_t calls_outside_batches(const std::string& op) const {
        std::lock_guard lock(mutex_);
        // Counted in fault() right after calls_, so this number is never above calls(op). Three
        // inserts made through this wrapper in one batch give calls 3 and calls_outside_batches 0.
        auto it = outside_.find(op);
        return it == outside_.end() ? 0 : it->second;
    }
    // Calls made on this reference skip hooks, faults and counts, so a test can set up or check
    // data without using up pass_first.
    CoreStorage& inner() { return *inner_; }

    // Pattern of the overrides below: an empty optional from fault() means go on; otherwise the
    // error is copied into the CoreResult and the inner call is left out.
    CoreResult<void> run_migrations() override {
        if (auto e = fault("run_migrations")) return std::unexpected(*e);
        return inner_->run_migrations();
    }

    // Reaches the inner store alone: the faults, hooks and counts of this wrapper outlast it.
    CoreResult<void> clear_all() override {
        if (auto e = fault("clear_all")) return std::unexpected(*e);
        return inner_->clear_all();
    }

    // The mark is the inner store's own, so a write stopped by a fault cannot have influenced it.
    CoreResult<StoreMark> content_mark() override {
        if (auto e = fault("content_mark")) return std::unexpected(*e);
        return inner_->content_mark();
    }

    CoreResult<void> upsert_mailbox_account(const MailboxAccount& account) override {
        if (auto e = fault("upsert_mailbox_account")) return std::unexpected(*e);
        return inner_->upsert_mailbox_account(account);
    }

    // Three outcomes stay apart: an error, an empty optional and a record. An injected fault is
    // the first, so it tests a caller's error path and not its path for an unknown id.
    CoreResult<std::optional<MailboxAccount>> get_mailbox_account(std::string_view id) override {
        if (auto e = fault("get_mailbox_account")) return std::unexpected(*e);
        return inner_->get_mailbox_account(id);
    }

    // A fault yields an error, not an empty list, so a test can tell whether a caller mixes up the
    // two.
    CoreResult<std::vector<MailboxAccount>> list_mailbox_accounts() override {
        if (auto e = fault("list_mailbox_accounts")) return std::unexpected(*e);
        return inner_->list_mailbox_accounts();
    }

    // Has its own name beside delete_mailbox_local_data, so a test can let one of the two
    // deletions pass and stop the other.
    CoreResult<void> delete_mailbox_account(std::string_view id) override {
        if (auto e = fault("delete_mailbox_account")) return std::unexpected(*e);
        return inner_->delete_mailbox_account(id);
    }

    // The uint64_t is the inner store's number; under a fault there is no number at all, not 0.
    CoreResult<uint64_t> delete_mailbox_local_data(std::string_view mailbox_id) override {
        if (auto e = fault("delete_mailbox_local_data")) return std::unexpected(*e);
        return inner_->delete_mailbox_local_data(mailbox_id);
    }

    // The key to give fail() is "save_mail_rule"; unlike the mailbox account, this record has no
    // operation named upsert.
    CoreResult<void> save_mail_rule(const MailRule& rule) override {
        if (auto e = fault("save_mail_rule")) return std::unexpected(*e);
        return inner_->save_mail_rule(rule);
    }

    CoreResult<std::optional<MailRule>> get_mail_rule(std::string_view id) override {
        if (auto e = fault("get_mail_rule")) return std::unexpected(*e);
        return inner_->get_mail_rule(id);
    }

    CoreResult<std::vector<MailRule>> list_mail_rules() override {
        if (auto e = fault("list_mail_rules")) return std::unexpected(*e);
        return inner_->list_mail_rules();
    }

    CoreResult<void> delete_mail_rule(std::string_view id) override {
        if (auto e = fault("delete_mail_rule")) return std::unexpected(*e);
        return inner_->delete_mail_rule(id);
    }

    // Insert and update of a candidate are counted and failed apart: a fault on one leaves the
    // other working.
    CoreResult<void> insert_rule_candidate(const RuleCandidate& candidate) override {
        if (auto e = fault("insert_rule_candidate")) return std::unexpected(*e);
        return inner_->insert_rule_candidate(candidate);
    }

    CoreResult<void> update_rule_candidate(const RuleCandidate& candidate) override {
        if (auto e = fault("update_rule_candidate")) return std::unexpected(*e);
        return inner_->update_rule_candidate(candidate);
    }

    CoreResult<std::optional<RuleCandidate>> get_rule_candidate(std::string_view id) override {
        if (auto e = fault("get_rule_candidate")) return std::unexpected(*e);
        return inner_->get_rule_candidate(id);
    }

    CoreResult<std::vector<RuleCandidate>> list_rule_candidates() override {
        if (auto e = fault("list_rule_candidates")) return std::unexpected(*e);
        return inner_->list_rule_candidates();
    }

    // Easily confused with expire_pending_candidates_before further down. They are two keys, and a
    // fault set on one never fires in a test that calls just the other.
    CoreResult<uint64_t> expire_pending_rule_candidates_before(const Timestamp& cutoff) override {
        if (auto e = fault("expire_pending_rule_candidates_before")) return std::unexpected(*e);
        return inner_->expire_pending_rule_candidates_before(cutoff);
    }

    CoreResult<void> insert_rule_hit_event(const RuleHitEvent& hit) override {
        if (auto e = fault("insert_rule_hit_event")) return std::unexpected(*e);
        return inner_->insert_rule_hit_event(hit);
    }

    CoreResult<std::vector<RuleHitEvent>> list_rule_hit_events() override {
        if (auto e = fault("list_rule_hit_events")) return std::unexpected(*e);
        return inner_->list_rule_hit_events();
    }

    // fail("insert_mail_event", 2) lets two events through to the inner store and refuses the
    // third and later ones, which leaves a run of inserts stopped half way.
    CoreResult<void> insert_mail_event(const MailEvent& event) override {
        if (auto e = fault("insert_mail_event")) return std::unexpected(*e);
        return inner_->insert_mail_event(event);
    }

    CoreResult<void> update_mail_event(const MailEvent& event) override {
        if (auto e = fault("update_mail_event")) return std::unexpected(*e);
        return inner_->update_mail_event(event);
    }

    // An empty message_id is handed on as it is; how it bears on the match is left to the inner
    // store.
    CoreResult<std::optional<MailEvent>> find_mail_event(std::string_view mailbox_id, std::string_view message_uid, const std::optional<std::string>& message_id) override {
        if (auto e = fault("find_mail_event")) return std::unexpected(*e);
        return inner_->find_mail_event(mailbox_id, message_uid, message_id);
    }

    // uid_validity is a plain uint32_t here, though MailEvent holds it as an optional, so a caller
    // needs a value before calling.
    CoreResult<uint64_t> retire_stale_mail_uids(std::string_view mailbox_id, uint32_t uid_validity) override {
        if (auto e = fault("retire_stale_mail_uids")) return std::unexpected(*e);
        return inner_->retire_stale_mail_uids(mailbox_id, uid_validity);
    }

    // above is handed on untouched; whether the bound itself belongs to the result is not decided
    // here.
    CoreResult<std::vector<uint32_t>> list_stored_mail_uids(std::string_view mailbox_id, uint32_t uid_validity,
                                                            uint32_t above) override {
        if (auto e = fault("list_stored_mail_uids")) return std::unexpected(*e);
        return inner_->list_stored_mail_uids(mailbox_id, uid_validity, above);
    }

    // Not the same key as list_mail_events: a fault on that one does not touch this list of a
    // single mailbox.
    CoreResult<std::vector<MailEvent>> list_mailbox_mail_events(std::string_view mailbox_id) override {
        if (auto e = fault("list_mailbox_mail_events")) return std::unexpected(*e);
        return inner_->list_mailbox_mail_events(mailbox_id);
    }

    // Both numbers travel in one call, so a fault holds back both and cannot leave a new
    // message_uid beside an old uid_validity.
    CoreResult<void> renumber_mail_event(std::string_view id, std::string_view message_uid,
                                         uint32_t uid_validity) override {
        if (auto e = fault("renumber_mail_event")) return std::unexpected(*e);
        return inner_->renumber_mail_event(id, message_uid, uid_validity);
    }

    CoreResult<std::optional<MailEvent>> get_mail_event(std::string_view id) override {
        if (auto e = fault("get_mail_event")) return std::unexpected(*e);
        return inner_->get_mail_event(id);
    }

    CoreResult<std::vector<MailEvent>> list_mail_events() override {
        if (auto e = fault("list_mail_events")) return std::unexpected(*e);
        return inner_->list_mail_events();
    }

    // Listing and counting the events without an AI result are two operations, so a caller that
    // uses both can have the second fail after the first passed.
    CoreResult<std::vector<MailEvent>> list_mail_events_without_ai_result() override {
        if (auto e = fault("list_mail_events_without_ai_result")) return std::unexpected(*e);
        return inner_->list_mail_events_without_ai_result();
    }

    // An empty optional from the inner store goes through as a success of its own; it is not
    // turned into an error or a 0.
    CoreResult<std::optional<uint64_t>> mail_events_version() override {
        if (auto e = fault("mail_events_version")) return std::unexpected(*e);
        return inner_->mail_events_version();
    }
    CoreResult<uint64_t> count_mail_events_without_ai_result() override {
        if (auto e = fault("count_mail_events_without_ai_result")) return std::unexpected(*e);
        return inner_->count_mail_events_without_ai_result();
    }

    // The optional around the vector keeps "no list" apart from "an empty list"; both reach the
    // caller as success, unlike an injected error.
    CoreResult<std::optional<std::vector<MailEvent>>> list_mail_events_lacking_sender_facts(uint64_t limit) override {
        if (auto e = fault("list_mail_events_lacking_sender_facts")) return std::unexpected(*e);
        return inner_->list_mail_events_lacking_sender_facts(limit);
    }
    // The span does not own the facts, so the caller's array must live until the call returns. One
    // call counts once, however many facts it holds; pass_first counts calls, not facts.
    CoreResult<void> put_mail_sender_facts(std::span<const MailSenderFact> facts) override {
        if (auto e = fault("put_mail_sender_facts")) return std::unexpected(*e);
        return inner_->put_mail_sender_facts(facts);
    }
    // The whole span of identities is one call, so a fault refuses the tallies of all of them
    // together.
    CoreResult<std::vector<MailSenderTally>> tally_mail_senders(std::span<const std::string> identities) override {
        if (auto e = fault("tally_mail_senders")) return std::unexpected(*e);
        return inner_->tally_mail_senders(identities);
    }
    CoreResult<std::vector<MailSenderTally>> list_mail_sender_tallies(uint64_t min_mails) override {
        if (auto e = fault("list_mail_sender_tallies")) return std::unexpected(*e);
        return inner_->list_mail_sender_tallies(min_mails);
    }

    // The view is handed to the inner store without a copy; its text has to outlive the call.
    CoreResult<std::vector<MailEvent>> search_mail_events_fts(std::string_view query, uint64_t limit) override {
        if (auto e = fault("search_mail_events_fts")) return std::unexpected(*e);
        return inner_->search_mail_events_fts(query, limit);
    }

    CoreResult<void> insert_reminder_task(const ReminderTask& task) override {
        if (auto e = fault("insert_reminder_task")) return std::unexpected(*e);
        return inner_->insert_reminder_task(task);
    }

    CoreResult<void> update_reminder_task(const ReminderTask& task) override {
        if (auto e = fault("update_reminder_task")) return std::unexpected(*e);
        return inner_->update_reminder_task(task);
    }

    CoreResult<void> delete_reminder_task(std::string_view id) override {
        if (auto e = fault("delete_reminder_task")) return std::unexpected(*e);
        return inner_->delete_reminder_task(id);
    }

    // An injected error differs from the empty optional, so a test can check that a caller which
    // inserts on "none found" does not insert when the look-up itself failed.
    CoreResult<std::optional<ReminderTask>> find_reminder_for_event(std::string_view event_id, ReminderChannel channel) override {
        if (auto e = fault("find_reminder_for_event")) return std::unexpected(*e);
        return inner_->find_reminder_for_event(event_id, channel);
    }

    CoreResult<std::vector<ReminderTask>> list_reminder_tasks() override {
        if (auto e = fault("list_reminder_tasks")) return std::unexpected(*e);
        return inner_->list_reminder_tasks();
    }

    // now comes from the caller; this wrapper reads no clock. list_due_reminders_to_try has a key
    // of its own.
    CoreResult<std::vector<ReminderTask>> list_due_reminders(const Timestamp& now) override {
        if (auto e = fault("list_due_reminders")) return std::unexpected(*e);
        return inner_->list_due_reminders(now);
    }

    CoreResult<void> insert_memory_candidate(const MemoryCandidate& candidate) override {
        if (auto e = fault("insert_memory_candidate")) return std::unexpected(*e);
        return inner_->insert_memory_candidate(candidate);
    }

    CoreResult<void> update_memory_candidate(const MemoryCandidate& candidate) override {
        if (auto e = fault("update_memory_candidate")) return std::unexpected(*e);
        return inner_->update_memory_candidate(candidate);
    }

    CoreResult<std::optional<MemoryCandidate>> get_memory_candidate(std::string_view id) override {
        if (auto e = fault("get_memory_candidate")) return std::unexpected(*e);
        return inner_->get_memory_candidate(id);
    }

    CoreResult<std::vector<MemoryCandidate>> list_memory_candidates() override {
        if (auto e = fault("list_memory_candidates")) return std::unexpected(*e);
        return inner_->list_memory_candidates();
    }

    // Memory items and memory candidates have separate keys. To stop a caller between the two, let
    // update_memory_candidate pass and fail insert_memory_item, or the reverse.
    CoreResult<void> insert_memory_item(const MemoryItem& item) override {
        if (auto e = fault("insert_memory_item")) return std::unexpected(*e);
        return inner_->insert_memory_item(item);
    }

    CoreResult<void> update_memory_item(const MemoryItem& item) override {
        if (auto e = fault("update_memory_item")) return std::unexpected(*e);
        return inner_->update_memory_item(item);
    }

    CoreResult<std::optional<MemoryItem>> get_memory_item(std::string_view id) override {
        if (auto e = fault("get_memory_item")) return std::unexpected(*e);
        return inner_->get_memory_item(id);
    }

    CoreResult<void> delete_memory_item(std::string_view id) override {
        if (auto e = fault("delete_memory_item")) return std::unexpected(*e);
        return inner_->delete_memory_item(id);
    }

    CoreResult<std::vector<MemoryItem>> list_memory_items() override {
        if (auto e = fault("list_memory_items")) return std::unexpected(*e);
        return inner_->list_memory_items();
    }

    // Two searches over memory items exist, this one by text and search_memory_items by
    // MemoryQuery; failing one alone shows whether a caller turns to the other.
    CoreResult<std::vector<MemoryItem>> search_memory_items_fts(std::string_view query, uint64_t limit) override {
        if (auto e = fault("search_memory_items_fts")) return std::unexpected(*e);
        return inner_->search_memory_items_fts(query, limit);
    }

    CoreResult<std::vector<MemoryItem>> search_memory_items(const MemoryQuery& query) override {
        if (auto e = fault("search_memory_items")) return std::unexpected(*e);
        return inner_->search_memory_items(query);
    }

    // Failing this one alone shows whether a caller still delivers a memory whose time of use
    // could not be written.
    CoreResult<void> touch_memory_last_used(std::string_view id, const Timestamp& used_at) override {
        if (auto e = fault("touch_memory_last_used")) return std::unexpected(*e);
        return inner_->touch_memory_last_used(id, used_at);
    }

    CoreResult<uint64_t> expire_pending_candidates_before(const Timestamp& cutoff) override {
        if (auto e = fault("expire_pending_candidates_before")) return std::unexpected(*e);
        return inner_->expire_pending_candidates_before(cutoff);
    }

    CoreResult<void> insert_harness_run(const HarnessRun& run) override {
        if (auto e = fault("insert_harness_run")) return std::unexpected(*e);
        return inner_->insert_harness_run(run);
    }

    // Keyed apart from the insert, so a fault here after a passed insert_harness_run keeps the
    // stored run as it was.
    CoreResult<void> update_harness_run(const HarnessRun& run) override {
        if (auto e = fault("update_harness_run")) return std::unexpected(*e);
        return inner_->update_harness_run(run);
    }

    // An error here is not an empty optional: with the latter a caller learns that there is no
    // such run, with the former it learns nothing.
    CoreResult<std::optional<HarnessRun>> find_succeeded_harness_run(HarnessTaskType task_type, std::string_view input_hash) override {
        if (auto e = fault("find_succeeded_harness_run")) return std::unexpected(*e);
        return inner_->find_succeeded_harness_run(task_type, input_hash);
    }

    CoreResult<std::vector<HarnessRun>> list_harness_runs(std::optional<HarnessRunStatus> status) override {
        if (auto e = fault("list_harness_runs")) return std::unexpected(*e);
        return inner_->list_harness_runs(status);
    }

    // The output is taken by value and moved on, which spares a copy of a long text. On a fault it
    // is dropped with the parameter. An empty optional is passed on like a text.
    CoreResult<void> set_harness_run_output(std::string_view run_id, std::optional<std::string> output) override {
        if (auto e = fault("set_harness_run_output")) return std::unexpected(*e);
        return inner_->set_harness_run_output(run_id, std::move(output));
    }

    // An injected error is not the same as a run without stored output, which comes back as an
    // empty optional.
    CoreResult<std::optional<std::string>> get_harness_run_output(std::string_view run_id) override {
        if (auto e = fault("get_harness_run_output")) return std::unexpected(*e);
        return inner_->get_harness_run_output(run_id);
    }

    // Failing just the audit entry, after the record's own write passed, shows what the caller
    // does with half-done work.
    CoreResult<void> append_audit_log(const AuditLog& entry) override {
        if (auto e = fault("append_audit_log")) return std::unexpected(*e);
        return inner_->append_audit_log(entry);
    }

    // limit is handed on as given, 0 included; no bound is set here.
    CoreResult<std::vector<AuditLog>> list_audit_logs(uint64_t limit) override {
        if (auto e = fault("list_audit_logs")) return std::unexpected(*e);
        return inner_->list_audit_logs(limit);
    }

    CoreResult<std::vector<AuditLog>> find_audit_logs_by_target(std::string_view target_id) override {
        if (auto e = fault("find_audit_logs_by_target")) return std::unexpected(*e);
        return inner_->find_audit_logs_by_target(target_id);
    }

    CoreResult<void> insert_notification_event(const NotificationEvent& event) override {
        if (auto e = fault("insert_notification_event")) return std::unexpected(*e);
        return inner_->insert_notification_event(event);
    }

    // Counted apart from the insert, so pass_first on updates ignores the number of inserts
    // before.
    CoreResult<void> update_notification_event(const NotificationEvent& event) override {
        if (auto e = fault("update_notification_event")) return std::unexpected(*e);
        return inner_->update_notification_event(event);
    }

    CoreResult<std::optional<NotificationEvent>> get_notification_event(std::string_view id) override {
        if (auto e = fault("get_notification_event")) return std::unexpected(*e);
        return inner_->get_notification_event(id);
    }

    CoreResult<std::vector<NotificationEvent>> list_notification_events() override {
        if (auto e = fault("list_notification_events")) return std::unexpected(*e);
        return inner_->list_notification_events();
    }

    // The lists of notification events (all, by event, since a time) have a key each; a fault has
    // to name the one the tested code calls.
    CoreResult<std::vector<NotificationEvent>> list_notification_events_for_event(std::string_view event_id) override {
        if (auto e = fault("list_notification_events_for_event")) return std::unexpected(*e);
        return inner_->list_notification_events_for_event(event_id);
    }

    CoreResult<std::vector<NotificationEvent>> list_notification_events_since(const Timestamp& since) override {
        if (auto e = fault("list_notification_events_since")) return std::unexpected(*e);
        return inner_->list_notification_events_since(since);
    }

    CoreResult<void> insert_thread_line(const ThreadLine& line) override {
        if (auto e = fault("insert_thread_line")) return std::unexpected(*e);
        return inner_->insert_thread_line(line);
    }

    CoreResult<void> update_thread_line(const ThreadLine& line) override {
        if (auto e = fault("update_thread_line")) return std::unexpected(*e);
        return inner_->update_thread_line(line);
    }

    CoreResult<std::optional<ThreadLine>> get_thread_line(std::string_view id) override {
        if (auto e = fault("get_thread_line")) return std::unexpected(*e);
        return inner_->get_thread_line(id);
    }

    CoreResult<std::vector<ThreadLine>> list_thread_lines(std::optional<ThreadLineState> state) override {
        if (auto e = fault("list_thread_lines")) return std::unexpected(*e);
        return inner_->list_thread_lines(state);
    }

    // One call, however many lines it changes: an injected fault refuses the whole step, never a
    // part of it.
    CoreResult<uint64_t> archive_active_thread_lines() override {
        if (auto e = fault("archive_active_thread_lines")) return std::unexpected(*e);
        return inner_->archive_active_thread_lines();
    }

    CoreResult<void> insert_decision_item(const DecisionItem& item) override {
        if (auto e = fault("insert_decision_item")) return std::unexpected(*e);
        return inner_->insert_decision_item(item);
    }

    // fault() returns before the inner call, so the stored item keeps its old status even though
    // the caller's own copy may already be resolved or dismissed.
    CoreResult<void> update_decision_item(const DecisionItem& item) override {
        if (auto e = fault("update_decision_item")) return std::unexpected(*e);
        return inner_->update_decision_item(item);
    }

    CoreResult<std::optional<DecisionItem>> get_decision_item(std::string_view id) override {
        if (auto e = fault("get_decision_item")) return std::unexpected(*e);
        return inner_->get_decision_item(id);
    }

    // An empty status is passed on as it is; what it selects is the inner store's matter.
    CoreResult<std::vector<DecisionItem>> list_decision_items(std::optional<DecisionStatus> status) override {
        if (auto e = fault("list_decision_items")) return std::unexpected(*e);
        return inner_->list_decision_items(status);
    }

    // Look-up by event, keyed apart from get_decision_item, which goes by the item's id.
    CoreResult<std::optional<DecisionItem>> find_decision_item_for_event(std::string_view event_id) override {
        if (auto e = fault("find_decision_item_for_event")) return std::unexpected(*e);
        return inner_->find_decision_item_for_event(event_id);
    }

    // Inserting and changing share this one key, so pass_first counts both kinds of write
    // together.
    CoreResult<void> upsert_outgoing_message(const OutgoingMessage& message) override {
        if (auto e = fault("upsert_outgoing_message")) return std::unexpected(*e);
        return inner_->upsert_outgoing_message(message);
    }

    CoreResult<std::optional<OutgoingMessage>> get_outgoing_message(std::string_view id) override {
        if (auto e = fault("get_outgoing_message")) return std::unexpected(*e);
        return inner_->get_outgoing_message(id);
    }

    CoreResult<std::vector<OutgoingMessage>> list_outgoing_messages(std::optional<OutgoingStatus> status) override {
        if (auto e = fault("list_outgoing_messages")) return std::unexpected(*e);
        return inner_->list_outgoing_messages(status);
    }

    CoreResult<void> delete_outgoing_message(std::string_view id) override {
        if (auto e = fault("delete_outgoing_message")) return std::unexpected(*e);
        return inner_->delete_outgoing_message(id);
    }

    CoreResult<void> upsert_focus_project(const FocusProject& project) override {
        if (auto e = fault("upsert_focus_project")) return std::unexpected(*e);
        return inner_->upsert_focus_project(project);
    }

    CoreResult<std::optional<FocusProject>> get_focus_project(std::string_view id) override {
        if (auto e = fault("get_focus_project")) return std::unexpected(*e);
        return inner_->get_focus_project(id);
    }

    CoreResult<std::vector<FocusProject>> list_focus_projects(std::optional<FocusStatus> status) override {
        if (auto e = fault("list_focus_projects")) return std::unexpected(*e);
        return inner_->list_focus_projects(status);
    }

    CoreResult<void> upsert_agent_wakeup(const AgentWakeup& wakeup) override {
        if (auto e = fault("upsert_agent_wakeup")) return std::unexpected(*e);
        return inner_->upsert_agent_wakeup(wakeup);
    }

    CoreResult<std::optional<AgentWakeup>> get_agent_wakeup(std::string_view id) override {
        if (auto e = fault("get_agent_wakeup")) return std::unexpected(*e);
        return inner_->get_agent_wakeup(id);
    }

    CoreResult<std::vector<AgentWakeup>> list_agent_wakeups(std::optional<WakeupStatus> status) override {
        if (auto e = fault("list_agent_wakeups")) return std::unexpected(*e);
        return inner_->list_agent_wakeups(status);
    }

    // now is the caller's, so a test with its own clock controls which moment is asked about.
    CoreResult<std::vector<AgentWakeup>> list_due_agent_wakeups(const Timestamp& now, uint64_t limit) override {
        if (auto e = fault("list_due_agent_wakeups")) return std::unexpected(*e);
        return inner_->list_due_agent_wakeups(now, limit);
    }

    // Target kind and id are handed on as a pair. The key differs from list_agent_wakeups, so
    // failing that one leaves this look-up working.
    CoreResult<std::vector<AgentWakeup>> list_agent_wakeups_for_target(WakeupTargetKind target_kind, std::string_view target_id, std::optional<WakeupStatus> status) override {
        if (auto e = fault("list_agent_wakeups_for_target")) return std::unexpected(*e);
        return inner_->list_agent_wakeups_for_target(target_kind, target_id, status);
    }

    CoreResult<void> upsert_agent_ask(const AgentAsk& ask) override {
        if (auto e = fault("upsert_agent_ask")) return std::unexpected(*e);
        return inner_->upsert_agent_ask(ask);
    }

    CoreResult<std::optional<AgentAsk>> get_agent_ask(std::string_view id) override {
        if (auto e = fault("get_agent_ask")) return std::unexpected(*e);
        return inner_->get_agent_ask(id);
    }

    // list_open_agent_asks is a separate operation; a fault on this key does not reach code that
    // fetches the open ones through it.
    CoreResult<std::vector<AgentAsk>> list_agent_asks(std::optional<AskStatus> status) override {
        if (auto e = fault("list_agent_asks")) return std::unexpected(*e);
        return inner_->list_agent_asks(status);
    }

    CoreResult<void> upsert_user_assignment(const UserAssignment& assignment) override {
        if (auto e = fault("upsert_user_assignment")) return std::unexpected(*e);
        return inner_->upsert_user_assignment(assignment);
    }

    CoreResult<std::optional<UserAssignment>> get_user_assignment(std::string_view id) override {
        if (auto e = fault("get_user_assignment")) return std::unexpected(*e);
        return inner_->get_user_assignment(id);
    }

    CoreResult<std::vector<UserAssignment>> list_user_assignments(std::optional<AssignmentStatus> status) override {
        if (auto e = fault("list_user_assignments")) return std::unexpected(*e);
        return inner_->list_user_assignments(status);
    }

    CoreResult<void> insert_assignment_candidate(const AssignmentCandidate& candidate) override {
        if (auto e = fault("insert_assignment_candidate")) return std::unexpected(*e);
        return inner_->insert_assignment_candidate(candidate);
    }

    // Outside a batch, failing this while upsert_user_assignment passes leaves an assignment
    // stored and its candidate unchanged.
    CoreResult<void> update_assignment_candidate(const AssignmentCandidate& candidate) override {
        if (auto e = fault("update_assignment_candidate")) return std::unexpected(*e);
        return inner_->update_assignment_candidate(candidate);
    }

    CoreResult<std::optional<AssignmentCandidate>> get_assignment_candidate(std::string_view id) override {
        if (auto e = fault("get_assignment_candidate")) return std::unexpected(*e);
        return inner_->get_assignment_candidate(id);
    }

    CoreResult<std::vector<AssignmentCandidate>> list_assignment_candidates(std::optional<AssignmentCandidateStatus> status) override {
        if (auto e = fault("list_assignment_candidates")) return std::unexpected(*e);
        return inner_->list_assignment_candidates(status);
    }

    CoreResult<void> upsert_chat_session(const ChatSession& session) override {
        if (auto e = fault("upsert_chat_session")) return std::unexpected(*e);
        return inner_->upsert_chat_session(session);
    }

    // Takes no id: the inner store picks the session, and an empty optional is a success with none
    // to give.
    CoreResult<std::optional<ChatSession>> get_active_chat_session() override {
        if (auto e = fault("get_active_chat_session")) return std::unexpected(*e);
        return inner_->get_active_chat_session();
    }

    CoreResult<std::vector<ChatSession>> list_chat_sessions(std::optional<ChatSessionStatus> status) override {
        if (auto e = fault("list_chat_sessions")) return std::unexpected(*e);
        return inner_->list_chat_sessions(status);
    }

    CoreResult<void> insert_chat_turn(const ChatTurn& turn) override {
        if (auto e = fault("insert_chat_turn")) return std::unexpected(*e);
        return inner_->insert_chat_turn(turn);
    }

    CoreResult<void> update_chat_turn(const ChatTurn& turn) override {
        if (auto e = fault("update_chat_turn")) return std::unexpected(*e);
        return inner_->update_chat_turn(turn);
    }

    CoreResult<std::vector<ChatTurn>> list_chat_turns(std::string_view session_id) override {
        if (auto e = fault("list_chat_turns")) return std::unexpected(*e);
        return inner_->list_chat_turns(session_id);
    }

    // The result is a bare int64_t with no room for "absent", so an injected fault reaches the
    // caller as an error and never as cursor 0.
    CoreResult<int64_t> get_sync_cursor(std::string_view kind) override {
        if (auto e = fault("get_sync_cursor")) return std::unexpected(*e);
        return inner_->get_sync_cursor(kind);
    }

    // Pull cursor and push time go down in one call, so a fault leaves both old values in place.
    // An empty last_push_ms is passed on as empty.
    CoreResult<void> set_sync_cursor(std::string_view kind, int64_t pull_cursor_ms, std::optional<int64_t> last_push_ms, const Timestamp& updated_at) override {
        if (auto e = fault("set_sync_cursor")) return std::unexpected(*e);
        return inner_->set_sync_cursor(kind, pull_cursor_ms, last_push_ms, updated_at);
    }

    CoreResult<std::vector<CloudSyncState>> list_sync_state() override {
        if (auto e = fault("list_sync_state")) return std::unexpected(*e);
        return inner_->list_sync_state();
    }

    CoreResult<std::optional<ChatSession>> get_chat_session(std::string_view id) override {
        if (auto e = fault("get_chat_session")) return std::unexpected(*e);
        return inner_->get_chat_session(id);
    }

    // Runs the body in the inner store's batch and marks this thread as inside it. Operations the
    // body calls on this wrapper go through fault() as usual and count as inside; calls on inner()
    // are not counted. An injected failure here means the body never runs.
    CoreResult<void> write_batch(const std::function<CoreResult<void>()>& body) override {
        // Asked before the depth goes up, so an outermost batch counts itself as outside while a
        // nested one does not.
        if (auto e = fault("write_batch")) return std::unexpected(*e);
        // Raised before the body runs, since the body's own calls look the depth up in fault().
        set_batch_depth(+1);
        auto r = inner_->write_batch(body);
        // Lowered after success and after a returned error alike; r is held until then.
        set_batch_depth(-1);
        return r;
    }

    CoreResult<std::vector<AgentAsk>> list_open_agent_asks() override {
        if (auto e = fault("list_open_agent_asks")) return std::unexpected(*e);
        return inner_->list_open_agent_asks();
    }

    // Code that moves from list_rule_candidates to this filtered list also changes the key a test
    // must fail.
    CoreResult<std::vector<RuleCandidate>> list_rule_candidates_with_status(RuleCandidateStatus status) override {
        if (auto e = fault("list_rule_candidates_with_status")) return std::unexpected(*e);
        return inner_->list_rule_candidates_with_status(status);
    }

    CoreResult<std::vector<std::string>> list_rule_candidate_senders() override {
        if (auto e = fault("list_rule_candidate_senders")) return std::unexpected(*e);
        return inner_->list_rule_candidate_senders();
    }

    // The default of after_id is repeated because C++ takes default arguments from the static
    // type: calls through a FaultyStorage variable use this one, not the base class's.
    CoreResult<RuleCandidatePage> list_rule_candidate_page(RuleCandidateStatus status, CandidateOrigin origin,
                                                           uint64_t offset, uint64_t limit,
                                                           const std::optional<std::string>& after_id = {}) override {
        if (auto e = fault("list_rule_candidate_page")) return std::unexpected(*e);
        return inner_->list_rule_candidate_page(status, origin, offset, limit, after_id);
    }

    // Pages are counted per call: with pass_first 1 the first page arrives and the second fails,
    // which tests a caller that reads page by page.
    CoreResult<AssignmentCandidatePage> list_assignment_candidate_page(
        AssignmentCandidateStatus status, uint64_t offset, uint64_t limit,
        const std::optional<std::string>& after_id = {}) override {
        if (auto e = fault("list_assignment_candidate_page")) return std::unexpected(*e);
        return inner_->list_assignment_candidate_page(status, offset, limit, after_id);
    }

    CoreResult<std::vector<MemoryCandidate>> list_memory_candidates_with_status(MemoryCandidateStatus status) override {
        if (auto e = fault("list_memory_candidates_with_status")) return std::unexpected(*e);
        return inner_->list_memory_candidates_with_status(status);
    }

    // retry_limit is handed on unread. A fault injected here does not reach the inner store, so it
    // uses up no retry there.
    CoreResult<std::vector<ReminderTask>> list_bubble_reminders_missing_on(ReminderChannel channel,
                                                                           uint32_t retry_limit) override {
        if (auto e = fault("list_bubble_reminders_missing_on")) return std::unexpected(*e);
        return inner_->list_bubble_reminders_missing_on(channel, retry_limit);
    }

    CoreResult<std::vector<ReminderTask>> list_due_reminders_to_try(const Timestamp& now,
                                                                    uint32_t retry_limit) override {
        if (auto e = fault("list_due_reminders_to_try")) return std::unexpected(*e);
        return inner_->list_due_reminders_to_try(now, retry_limit);
    }

private:
    // State of one injected fault. pass_first runs down to 0 first, then times; an empty times
    // never runs out.
    struct Fault {
        size_t pass_first;
        CoreError error;
        // Stays in the map at 0 and lets calls pass from then on, until heal() removes the entry
        // or a new fail() replaces it.
        std::optional<size_t> times;
    };
    // Removed from the map when it comes due, hence one run at most per before_call().
    struct Hook {
        size_t pass_first;
        std::function<void()> run;
    };
    // Depth per thread, because another thread's calls are outside a batch this thread has open.
    // Two nested batches go 1, 2, 1, 0.
    void set_batch_depth(int change) {
        std::lock_guard lock(mutex_);
        // At 0 the entry is erased, since fault() asks whether the thread has an entry and not
        // what number it holds. It also keeps ended threads from piling up in the map.
        if ((batch_depth_[std::this_thread::get_id()] += change) == 0) batch_depth_.erase(std::this_thread::get_id());
    }

    // The hook due at this call, taken out so that it runs without the lock.
    std::function<void()> due_hook(const std::string& op) {
        std::lock_guard lock(mutex_);
        // The hook for the named operation is looked at first. If it is due, it is returned at
        // once and this call is not counted against "*"; one call therefore runs one hook at most.
        for (const std::string& key : {op, std::string("*")}) {
            auto it = hooks_.find(key);
            if (it == hooks_.end()) continue;
            if (it->second.pass_first > 0) {
                --it->second.pass_first;
                // Not due yet, but the loop goes on, so the same call still counts for "*".
                continue;
            }
            // Moved out before erase() destroys the entry, and erased before it runs, so a hook
            // that calls the same operation does not start itself again.
            auto hook = std::move(it->second.run);
            hooks_.erase(it);
            return hook;
        }
        // An empty std::function is false in the if of fault(), which then skips the call.
        return {};
    }

    // Gives the injected error when one is due, else nothing. The order matters: hook, count, then
    // fault. A hook can therefore set or heal the fault of the very call it precedes.
    std::optional<CoreError> fault(const std::string& op) {
        if (auto hook = due_hook(op)) hook();
        // Taken after the hook, because std::mutex is not recursive and a hook may use this store.
        // Released on return, before the inner call, so the body of a batch can enter fault()
        // again.
        std::lock_guard lock(mutex_);
        ++calls_[op];
        // No entry for this thread means no open batch.
        if (!batch_depth_.contains(std::this_thread::get_id())) ++outside_[op];
        auto it = faults_.find(op);
        if (it == faults_.end()) return std::nullopt;
        // With pass_first 2, calls 1 and 2 bring it to 0 and pass; call 3 goes on to the fault.
        if (it->second.pass_first > 0) {
            --it->second.pass_first;
            return std::nullopt;
        }
        // Empty means that all further calls fail. With times 1 the next call takes it to 0 and
        // fails; the one after finds 0 and passes.
        if (it->second.times) {
            if (*it->second.times == 0) return std::nullopt;
            --*it->second.times;
        }
        // A copy; the stored error stays for later calls.
        return it->second.error;
    }

    std::shared_ptr<CoreStorage> inner_;
    // Guards the five maps below. It is mutable because the const counters lock it as well.
    mutable std::mutex mutex_;
    std::map<std::string, Fault> faults_;
    std::map<std::string, Hook> hooks_;
    std::map<std::string, size_t> calls_;
    // The part of calls_ made by threads with no entry in batch_depth_.
    std::map<std::string, size_t> outside_;
    // Holds the threads with an open batch; a missing entry stands for depth 0.
    std::map<std::thread::id, int> batch_depth_;
};

}  // namespace pellora::core::testing
