// What the snapshot and the first tick read of the agent's tables, through their indexes without the
// rows that pile up (see storage.hpp and kAgentReadIndexes in sqlite_schema.cpp).
#include <algorithm>
#include <unordered_set>

#include "storage/sqlite.hpp"
#include "storage/sqlite_ops.hpp"
#include "storage/sqlite_schema.hpp"

namespace pellora::core {

using namespace sqlite_ops;

namespace {

// The whole second of `t` as the agent's indexes hold it: no time at or after `t` sorts before it.
std::string agent_read_second(const Timestamp& t) { return time_text(t).substr(0, 19); }

// `more` added to `rows` without the ids already there, then all in `order`.
template <class T, class Order>
void merge_rows(std::vector<T>& rows, std::vector<T> more, Order order) {
    std::unordered_set<std::string> seen;
    for (const auto& r : rows) seen.insert(r.id);
    for (auto& r : more)
        if (seen.insert(r.id).second) rows.push_back(std::move(r));
    std::sort(rows.begin(), rows.end(), order);
}

}  // namespace

CoreResult<std::vector<AgentAsk>> SqliteStorage::list_agent_asks_open_or_since(const Timestamp& since) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<AgentAsk>> {
        // The open ones through idx_ask_pending, the recent ones through idx_ask_shown_second.
        PELLORA_TRY(asks, query_all<AgentAsk>(
                              db, "SELECT payload FROM agent_ask WHERE status IN ('\"pending\"', '\"bubble_shown\"')"));
        PELLORA_TRY(recent, query_all<AgentAsk>(db,
                                                "SELECT payload FROM agent_ask WHERE " PELLORA_ASK_SHOWN_SECOND " >= ?1",
                                                agent_read_second(since)));
        std::erase_if(recent, [&](const AgentAsk& a) {
            return a.answered_at.value_or(a.bubble_shown_at.value_or(a.created_at)) < since;
        });
        merge_rows(asks, std::move(recent), agent_ask_newer);
        return asks;
    });
}

CoreResult<std::vector<OutgoingMessage>> SqliteStorage::list_newest_outgoing_messages(uint64_t limit) {
    return locked([&](sqlite::Database& db) {
        // Through idx_outgoing_updated, in its order.
        return query_all<OutgoingMessage>(db, "SELECT payload FROM outgoing_message ORDER BY updated_at DESC, id LIMIT ?1",
                                          Count{limit});
    });
}

CoreResult<std::vector<AgentWakeup>> SqliteStorage::list_agent_wakeups_pending_or_fired_since(const Timestamp& since) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<AgentWakeup>> {
        // The pending ones through idx_wakeup_pending_wake, the recently fired through idx_wakeup_fired_second.
        PELLORA_TRY(wakeups,
                    query_all<AgentWakeup>(db, "SELECT payload FROM agent_wakeup WHERE status = '\"pending\"'"));
        PELLORA_TRY(fired, query_all<AgentWakeup>(
                               db, "SELECT payload FROM agent_wakeup WHERE " PELLORA_WAKEUP_FIRED_SECOND " >= ?1",
                               agent_read_second(since)));
        std::erase_if(fired, [&](const AgentWakeup& w) { return !w.fired_at || *w.fired_at < since; });
        merge_rows(wakeups, std::move(fired), agent_wakeup_sooner);
        return wakeups;
    });
}

CoreResult<std::vector<MemoryCandidate>> SqliteStorage::list_memory_candidates_pending_or_rejected_since(
    const Timestamp& since) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MemoryCandidate>> {
        // The pending ones through idx_memory_candidate_status, the recently rejected through
        // idx_memory_candidate_reviewed_second.
        PELLORA_TRY(candidates,
                    query_all<MemoryCandidate>(db, "SELECT payload FROM memory_candidate WHERE status = '\"pending\"'"));
        PELLORA_TRY(rejected, query_all<MemoryCandidate>(db,
                                                         "SELECT payload FROM memory_candidate WHERE status = "
                                                         "'\"rejected\"' AND " PELLORA_CANDIDATE_REVIEWED_SECOND " >= ?1",
                                                         agent_read_second(since)));
        std::erase_if(rejected, [&](const MemoryCandidate& c) {
            return c.status != MemoryCandidateStatus::Rejected || c.reviewed_at.value_or(c.created_at) < since;
        });
        merge_rows(candidates, std::move(rejected), memory_candidate_newer);
        return candidates;
    });
}

}  // namespace pellora::core
