// The proactive agent's records: wakeups, asks, user assignments and assignment candidates.
#include "storage/sqlite.hpp"
#include "storage/sqlite_ops.hpp"

namespace pellora::core {

using namespace sqlite_ops;

// ---------------------------------------------------------------------------------------------------
// Agent wakeups

CoreResult<void> SqliteStorage::upsert_agent_wakeup(const AgentWakeup& wakeup) {
    // The payload column holds the encoded wakeup and is what the reads below return; the other
    // columns exist for SQL to filter and sort on. Both must come from the same object in one
    // statement, or a query would select a row by a status or time that its payload contradicts.
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        // Every conversion that can fail comes before the statement runs, so a wakeup that cannot
        // be encoded leaves the stored row as it was.
        PELLORA_TRY(target_kind, json_key(wakeup.target_kind));
        PELLORA_TRY(kind, json_key(wakeup.kind));
        PELLORA_TRY(status, json_key(wakeup.status));
        PELLORA_TRY(payload, encode(wakeup));
        // On an id already stored, REPLACE deletes the old row and inserts this one, so nothing of
        // the old row survives. The caller must pass the whole wakeup, not just the changed parts.
        return run(db,
                   "INSERT OR REPLACE INTO agent_wakeup (id, target_kind, target_id, kind, wake_at, status, "
                   "created_at, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   wakeup.id, target_kind, wakeup.target_id, kind, time_text(wakeup.wake_at), status,
                   time_text(wakeup.created_at), payload);
    });
}

CoreResult<std::optional<AgentWakeup>> SqliteStorage::get_agent_wakeup(std::string_view id) {
    // The lambda may capture the arguments by reference because `locked` runs it to its end before
    // returning.
    return locked([&](sqlite::Database& db) {
        return query_one<AgentWakeup>(db, "SELECT payload FROM agent_wakeup WHERE id = ?1", id);
    });
}

CoreResult<std::vector<AgentWakeup>> SqliteStorage::list_agent_wakeups(std::optional<WakeupStatus> status) {
    return locked([&](sqlite::Database& db) {
        // Without a status the first statement runs, otherwise the second with the status bound to
        // ?1. The id breaks ties, so wakeups with equal wake times come back in the same order on
        // each call.
        return query_filtered<AgentWakeup>(db, "SELECT payload FROM agent_wakeup ORDER BY wake_at ASC, id",
                                           "SELECT payload FROM agent_wakeup WHERE status = ?1 ORDER BY wake_at ASC, id",
                                           status);
    });
}

// Only reads: a wakeup stays due, and is returned again by the next call, until it is upserted
// with another status or a later wake time.
CoreResult<std::vector<AgentWakeup>> SqliteStorage::list_due_agent_wakeups(const Timestamp& now, uint64_t limit) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<AgentWakeup>> {
        PELLORA_TRY(pending, json_key(WakeupStatus::Pending));
        // The bound is inclusive and the earliest come first, so the limit cuts off the latest
        // ones. With pending wakeups at 09:00, 09:05 and 09:10, a `now` of 09:05 and a limit of 1
        // give the one at 09:00; a limit of 5 gives the first two. The comparison is made on the
        // stored form of the times, so it relies on `time_text` giving values that sort in time
        // order.
        return query_all<AgentWakeup>(db,
                                      "SELECT payload FROM agent_wakeup WHERE status = ?1 AND wake_at <= ?2 "
                                      "ORDER BY wake_at ASC LIMIT ?3",
                                      pending, time_text(now), Count{limit});
    });
}

CoreResult<std::vector<AgentWakeup>> SqliteStorage::list_agent_wakeups_for_target(
    WakeupTargetKind target_kind, std::string_view target_id, std::optional<WakeupStatus> status) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<AgentWakeup>> {
        // Kind and id must both match: a target of another kind that happens to have the same id
        // brings in none of its wakeups.
        PELLORA_TRY(kind, json_key(target_kind));
        if (!status)
            return query_all<AgentWakeup>(db,
                                          "SELECT payload FROM agent_wakeup WHERE target_kind = ?1 AND "
                                          "target_id = ?2 ORDER BY wake_at ASC",
                                          kind, target_id);
        // Reached only when a status was given, which is what makes the dereference valid.
        PELLORA_TRY(status_key, json_key(*status));
        return query_all<AgentWakeup>(db,
                                      "SELECT payload FROM agent_wakeup WHERE target_kind = ?1 AND target_id = ?2 "
                                      "AND status = ?3 ORDER BY wake_at ASC",
                                      kind, target_id, status_key);
    });
}

// ---------------------------------------------------------------------------------------------------
// Agent asks

CoreResult<void> SqliteStorage::upsert_agent_ask(const AgentAsk& ask) {
    // Works as the wakeup upsert does: the whole row is replaced, and status and times are written
    // both as columns and inside the payload.
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(kind, json_key(ask.kind));
        PELLORA_TRY(urgency, json_key(ask.urgency));
        PELLORA_TRY(status, json_key(ask.status));
        PELLORA_TRY(payload, encode(ask));
        return run(db,
                   "INSERT OR REPLACE INTO agent_ask (id, kind, urgency, status, created_at, expires_at, payload) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   ask.id, kind, urgency, status, time_text(ask.created_at), time_text(ask.expires_at), payload);
    });
}

CoreResult<std::optional<AgentAsk>> SqliteStorage::get_agent_ask(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<AgentAsk>(db, "SELECT payload FROM agent_ask WHERE id = ?1", id);
    });
}

CoreResult<std::vector<AgentAsk>> SqliteStorage::list_agent_asks(std::optional<AskStatus> status) {
    return locked([&](sqlite::Database& db) {
        // An open status is also spelled as idx_ask_pending's condition, so that the partial index
        // serves instead of a pass over the answered asks.
        const bool open = status == AskStatus::Pending || status == AskStatus::BubbleShown;
        // SQLite uses a partial index only if the query's own text implies the index's condition,
        // which a bound ?1 alone cannot show. The IN list does not widen the result: for Pending,
        // `status = ?1` still leaves out the asks in BubbleShown. The quotes inside the literals
        // are part of the stored value, so the literals must change along with the JSON spelling
        // of these two statuses. With no status `open` is false and the first statement runs.
        // Expiry is not looked at: an ask past its `expires_at` is listed while its status
        // matches.
        return query_filtered<AgentAsk>(db, "SELECT payload FROM agent_ask ORDER BY created_at DESC, id",
                                        open ? "SELECT payload FROM agent_ask WHERE status IN ('\"pending\"', "
                                               "'\"bubble_shown\"') AND status = ?1 ORDER BY created_at DESC, id"
                                             : "SELECT payload FROM agent_ask WHERE status = ?1 ORDER BY created_at DESC, id",
                                        status);
    });
}

// ---------------------------------------------------------------------------------------------------
// User assignments

CoreResult<void> SqliteStorage::upsert_user_assignment(const UserAssignment& assignment) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(status, json_key(assignment.status));
        PELLORA_TRY(priority, json_key(assignment.priority));
        PELLORA_TRY(payload, encode(assignment));
        // The `updated_at` column takes the caller's value as it is, and the list below sorts on
        // it, so a caller that changes an assignment must also advance that time for it to move
        // up.
        return run(db,
                   "INSERT OR REPLACE INTO user_assignment (id, status, priority, linked_focus_id, created_at, "
                   "updated_at, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   assignment.id, status, priority, assignment.linked_focus_id, time_text(assignment.created_at),
                   time_text(assignment.updated_at), payload);
    });
}

CoreResult<std::optional<UserAssignment>> SqliteStorage::get_user_assignment(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<UserAssignment>(db, "SELECT payload FROM user_assignment WHERE id = ?1", id);
    });
}

CoreResult<std::vector<UserAssignment>> SqliteStorage::list_user_assignments(std::optional<AssignmentStatus> status) {
    return locked([&](sqlite::Database& db) {
        // Latest change first: an assignment created on Monday and updated on Friday comes before
        // one created and last updated on Wednesday.
        return query_filtered<UserAssignment>(
            db, "SELECT payload FROM user_assignment ORDER BY updated_at DESC",
            "SELECT payload FROM user_assignment WHERE status = ?1 ORDER BY updated_at DESC", status);
    });
}

// ---------------------------------------------------------------------------------------------------
// Assignment candidates

CoreResult<void> SqliteStorage::insert_assignment_candidate(const AssignmentCandidate& candidate) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(status, json_key(candidate.status));
        PELLORA_TRY(payload, encode(candidate));
        // A plain INSERT, unlike the upserts above: it does not replace a stored candidate. Later
        // changes go through `update_assignment_candidate`.
        return run(db,
                   "INSERT INTO assignment_candidate (id, status, created_at, reviewed_at, payload) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   candidate.id, status, time_text(candidate.created_at), time_text(candidate.reviewed_at), payload);
    });
}

CoreResult<void> SqliteStorage::update_assignment_candidate(const AssignmentCandidate& candidate) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(status, json_key(candidate.status));
        PELLORA_TRY(payload, encode(candidate));
        // The `created_at` column is left as the insert wrote it, while the payload is replaced
        // whole. The list order follows the column, so reviewing a candidate does not move it.
        return execute_update(db, "assignment_candidate", candidate.id,
                              "UPDATE assignment_candidate SET status = ?2, reviewed_at = ?3, payload = ?4 "
                              "WHERE id = ?1",
                              candidate.id, status, time_text(candidate.reviewed_at), payload);
    });
}

CoreResult<std::optional<AssignmentCandidate>> SqliteStorage::get_assignment_candidate(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<AssignmentCandidate>(db, "SELECT payload FROM assignment_candidate WHERE id = ?1", id);
    });
}

CoreResult<std::vector<AssignmentCandidate>> SqliteStorage::list_assignment_candidates(
    std::optional<AssignmentCandidateStatus> status) {
    return locked([&](sqlite::Database& db) {
        // Newest first by creation, whatever the status; a status narrows the rows but keeps that
        // order.
        return query_filtered<AssignmentCandidate>(
            db, "SELECT payload FROM assignment_candidate ORDER BY created_at DESC",
            "SELECT payload FROM assignment_candidate WHERE status = ?1 ORDER BY created_at DESC", status);
    });
}

}  // namespace pellora::core
