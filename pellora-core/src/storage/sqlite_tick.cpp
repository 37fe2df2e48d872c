// What a background tick or a sync round acts on, read through the status columns and their indexes
// without the rows it would pass over (see core_storage.hpp).
#include "storage/sqlite.hpp"
#include "storage/sqlite_ops.hpp"
#include "storage/sqlite_schema.hpp"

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

namespace {

// `is_system_rule_candidate` over the stored payload.
constexpr std::string_view kSystemCandidate =
    "(json_extract(payload, '$.created_by_run_id') = 'first_scan_sender_cluster' OR "
    "instr(json_extract(payload, '$.created_by_run_id'), ':') > 0)";

// The page's start after the candidate ?4 of `table` (bound as null for none): right after it in the order
// `created_at DESC, id`, whatever its status now; the offset ?3 serves when no such candidate is stored.
std::string keyed_page(std::string_view table) {
    return fmt::format(
        " AND (?4 IS NULL OR NOT EXISTS (SELECT 1 FROM {0} WHERE id = ?4) OR "
        "created_at < (SELECT created_at FROM {0} WHERE id = ?4) OR "
        "(created_at = (SELECT created_at FROM {0} WHERE id = ?4) AND id > ?4)) "
        "ORDER BY created_at DESC, id LIMIT ?2 OFFSET (CASE WHEN EXISTS (SELECT 1 FROM {0} WHERE id = ?4) THEN 0 "
        "ELSE ?3 END)",
        table);
}

}  // namespace

CoreResult<RuleCandidatePage> SqliteStorage::list_rule_candidate_page(RuleCandidateStatus status,
                                                                      CandidateOrigin origin, uint64_t offset,
                                                                      uint64_t limit,
                                                                      const std::optional<std::string>& after_id) {
    return locked([&](sqlite::Database& db) -> CoreResult<RuleCandidatePage> {
        PELLORA_TRY(key, json_key(status));
        const std::string where =
            origin == CandidateOrigin::Any      ? std::string("status = ?1")
            : origin == CandidateOrigin::System ? fmt::format("status = ?1 AND {}", kSystemCandidate)
                                                : fmt::format("status = ?1 AND NOT {}", kSystemCandidate);
        RuleCandidatePage page;
        PELLORA_TRY(total, query_int(db, fmt::format("SELECT COUNT(*) FROM rule_candidate WHERE {}", where), key));
        page.total = static_cast<uint64_t>(total.value_or(0));
        PELLORA_TRY(rows, query_all<RuleCandidate>(
                              db, fmt::format("SELECT payload FROM rule_candidate WHERE {}{}", where, keyed_page("rule_candidate")),
                              key, Count{limit}, Count{offset}, after_id));
        page.candidates = std::move(rows);
        return page;
    });
}

CoreResult<AssignmentCandidatePage> SqliteStorage::list_assignment_candidate_page(
    AssignmentCandidateStatus status, uint64_t offset, uint64_t limit, const std::optional<std::string>& after_id) {
    return locked([&](sqlite::Database& db) -> CoreResult<AssignmentCandidatePage> {
        PELLORA_TRY(key, json_key(status));
        AssignmentCandidatePage page;
        PELLORA_TRY(total, query_int(db, "SELECT COUNT(*) FROM assignment_candidate WHERE status = ?1", key));
        page.total = static_cast<uint64_t>(total.value_or(0));
        // Through idx_assignment_candidate_status.
        PELLORA_TRY(rows, query_all<AssignmentCandidate>(
                              db, "SELECT payload FROM assignment_candidate WHERE status = ?1" + keyed_page("assignment_candidate"),
                              key, Count{limit}, Count{offset}, after_id));
        page.candidates = std::move(rows);
        return page;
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

CoreResult<std::vector<ReminderTask>> SqliteStorage::list_bubble_reminders_missing_on(ReminderChannel channel,
                                                                                   uint32_t retry_limit) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<ReminderTask>> {
        PELLORA_TRY(bubble, json_key(ReminderChannel::Bubble));
        PELLORA_TRY(target, json_key(channel));
        PELLORA_TRY(pending, json_key(ReminderStatus::Pending));
        // The pending ones through idx_reminder_status_scheduled, the failed ones with retries left through
        // idx_reminder_failed_retries (named: without statistics SQLite would rather take the status index,
        // and read every failed one); the copy looked up by UNIQUE(event_id, channel).
        return query_all<ReminderTask>(
            db,
            "SELECT payload FROM ("
            "SELECT payload, scheduled_at, rowid AS stored FROM reminder_task b WHERE status = ?3 AND "
            PELLORA_REMINDER_RETRIES " < ?4 AND channel = ?1 AND NOT EXISTS (SELECT 1 FROM reminder_task o "
            "WHERE o.event_id = b.event_id AND o.channel = ?2) "
            "UNION ALL "
            "SELECT payload, scheduled_at, rowid FROM reminder_task b INDEXED BY idx_reminder_failed_retries WHERE "
            PELLORA_REMINDER_FAILED " AND "
            PELLORA_REMINDER_RETRIES " < ?4 AND channel = ?1 AND NOT EXISTS (SELECT 1 FROM reminder_task o "
            "WHERE o.event_id = b.event_id AND o.channel = ?2)"
            ") ORDER BY scheduled_at DESC, stored",
            bubble, target, pending, Count{retry_limit});
    });
}

// ---------------------------------------------------------------------------------------------------
// The reminders a dispatch may still try

CoreResult<std::vector<ReminderTask>> SqliteStorage::list_due_reminders_to_try(const Timestamp& now,
                                                                               uint32_t retry_limit) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<ReminderTask>> {
        PELLORA_TRY(pending, json_key(ReminderStatus::Pending));
        // As list_due_reminders, the failed ones read through idx_reminder_failed_retries from those with
        // retries left only (named, as in list_bubble_reminders_missing_on).
        return query_all<ReminderTask>(
            db,
            "SELECT payload FROM ("
            "SELECT payload, scheduled_at, rowid AS stored FROM reminder_task WHERE status = ?2 AND "
            "scheduled_at <= ?1 AND " PELLORA_REMINDER_RETRIES " < ?3 "
            "UNION ALL "
            "SELECT payload, scheduled_at, rowid FROM reminder_task INDEXED BY idx_reminder_failed_retries WHERE "
            PELLORA_REMINDER_FAILED " AND "
            PELLORA_REMINDER_RETRIES " < ?3 AND scheduled_at <= ?1"
            ") ORDER BY scheduled_at ASC, stored",
            time_text(now), pending, Count{retry_limit});
    });
}

}  // namespace pellora::core
