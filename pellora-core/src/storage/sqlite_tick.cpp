// What a background tick or a sync round acts on, read through the status columns and their indexes
// without the rows it would pass over (see storage.hpp).
#include "storage/sqlite.hpp"
#include "storage/sqlite_ops.hpp"

namespace pellora::core {

using namespace sqlite_ops;

CoreResult<std::vector<AgentAsk>> SqliteStorage::list_open_agent_asks() {
    return locked([&](sqlite::Database& db) {
        // The statuses spelled as idx_ask_pending's condition, so that the partial index serves.
        return query_all<AgentAsk>(db,
                                   "SELECT payload FROM agent_ask WHERE status IN ('\"pending\"', '\"bubble_shown\"') "
                                   "ORDER BY created_at DESC, id");
    });
}

CoreResult<std::vector<RuleCandidate>> SqliteStorage::list_rule_candidates_with_status(RuleCandidateStatus status) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<RuleCandidate>> {
        PELLORA_TRY(key, json_key(status));
        return query_all<RuleCandidate>(
            db, "SELECT payload FROM rule_candidate WHERE status = ?1 ORDER BY created_at DESC", key);
    });
}

CoreResult<std::vector<MemoryCandidate>> SqliteStorage::list_memory_candidates_with_status(
    MemoryCandidateStatus status) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MemoryCandidate>> {
        PELLORA_TRY(key, json_key(status));
        return query_all<MemoryCandidate>(
            db, "SELECT payload FROM memory_candidate WHERE status = ?1 ORDER BY created_at DESC, id", key);
    });
}

CoreResult<std::vector<ReminderTask>> SqliteStorage::list_bubble_reminders_missing_on(ReminderChannel channel) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<ReminderTask>> {
        PELLORA_TRY(bubble, json_key(ReminderChannel::Bubble));
        PELLORA_TRY(target, json_key(channel));
        PELLORA_TRY(pending, json_key(ReminderStatus::Pending));
        PELLORA_TRY(failed, json_key(ReminderStatus::Failed));
        // The waiting ones through idx_reminder_status_scheduled; the copy looked up by UNIQUE(event_id,
        // channel).
        return query_all<ReminderTask>(db,
                                       "SELECT b.payload FROM reminder_task b WHERE b.status IN (?3, ?4) AND "
                                       "b.channel = ?1 AND NOT EXISTS (SELECT 1 FROM reminder_task o WHERE "
                                       "o.event_id = b.event_id AND o.channel = ?2) ORDER BY b.scheduled_at DESC",
                                       bubble, target, pending, failed);
    });
}

}  // namespace pellora::core
