// What the snapshot shows of growing tables, read through their indexes without the rows it leaves out
// (see storage.hpp).
#include <algorithm>

#include "storage/sqlite.hpp"
#include "storage/sqlite_ops.hpp"

namespace pellora::core {

using namespace sqlite_ops;

CoreResult<std::vector<ThreadLine>> SqliteStorage::list_newest_thread_lines_except(ThreadLineState excluded,
                                                                                   uint64_t limit) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<ThreadLine>> {
        // The newest `limit` of each other state through idx_thread_line_state, merged.
        std::vector<ThreadLine> out;
        for (size_t i = 0; i < json_enum_texts(ThreadLineState{}).size(); ++i) {
            const auto state = static_cast<ThreadLineState>(i);
            if (state == excluded) continue;
            PELLORA_TRY(key, json_key(state));
            PELLORA_TRY(lines, query_all<ThreadLine>(db,
                                                     "SELECT payload FROM thread_line WHERE state = ?1 "
                                                     "ORDER BY updated_at DESC, id LIMIT ?2",
                                                     key, Count{limit}));
            for (auto& l : lines) out.push_back(std::move(l));
        }
        std::sort(out.begin(), out.end(), thread_line_newer);
        if (out.size() > limit) out.resize(limit);
        return out;
    });
}

CoreResult<uint64_t> SqliteStorage::count_thread_lines(ThreadLineState state) {
    return locked([&](sqlite::Database& db) -> CoreResult<uint64_t> {
        PELLORA_TRY(key, json_key(state));
        PELLORA_TRY(n, query_int(db, "SELECT COUNT(*) FROM thread_line WHERE state = ?1", key));
        return static_cast<uint64_t>(n.value_or(0));
    });
}

CoreResult<std::unordered_map<std::string, uint64_t>> SqliteStorage::count_rule_hits_by_rule() {
    return locked([&](sqlite::Database& db) -> CoreResult<std::unordered_map<std::string, uint64_t>> {
        // The counts the rule-hit triggers keep.
        PELLORA_TRY(stmt, prepare(db, "SELECT rule_id, hits FROM rule_hit_count"));
        std::unordered_map<std::string, uint64_t> out;
        while (true) {
            PELLORA_TRY(row, stmt.step());
            if (!row) break;
            out.emplace(stmt.column_text(0), static_cast<uint64_t>(stmt.column_int64(1)));
        }
        return out;
    });
}

CoreResult<std::vector<RuleHitEvent>> SqliteStorage::list_rule_hit_events_since(const Timestamp& since) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<RuleHitEvent>> {
        // Through idx_rule_hit_event_time; the text bound lets no later hit out, the times decide.
        PELLORA_TRY(hits, query_all<RuleHitEvent>(
                              db, "SELECT payload FROM rule_hit_event WHERE hit_at >= ?1 ORDER BY hit_at DESC",
                              time_text(since)));
        std::erase_if(hits, [&](const RuleHitEvent& h) { return h.hit_at < since; });
        return hits;
    });
}

CoreResult<std::vector<DecisionItem>> SqliteStorage::list_decision_items_pending_or_since(const Timestamp& since) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<DecisionItem>> {
        // Every pending item, and of each other status the recent ones, through idx_decision_item_status.
        std::vector<DecisionItem> out;
        for (size_t i = 0; i < json_enum_texts(DecisionStatus{}).size(); ++i) {
            const auto status = static_cast<DecisionStatus>(i);
            PELLORA_TRY(key, json_key(status));
            auto items = status == DecisionStatus::Pending
                             ? query_all<DecisionItem>(db, "SELECT payload FROM decision_item WHERE status = ?1", key)
                             : query_all<DecisionItem>(
                                   db, "SELECT payload FROM decision_item WHERE status = ?1 AND created_at >= ?2", key,
                                   time_text(since));
            if (!items) return std::unexpected(items.error());
            for (auto& d : *items)
                if (d.status == DecisionStatus::Pending || d.created_at >= since) out.push_back(std::move(d));
        }
        std::sort(out.begin(), out.end(), decision_item_newer);
        return out;
    });
}

}  // namespace pellora::core
