// What the snapshot shows of growing tables, read through their indexes without the rows it leaves out
// (see core_storage.hpp).
#include <algorithm>

#include "storage/sqlite.hpp"
#include "storage/sqlite_ops.hpp"

namespace pellora::core {

using namespace sqlite_ops;

// Reads thread lines, rule hits, decision items and harness runs under the storage lock, mostly by
// decoding each row's payload column. Where a query takes a time bound, SQL compares timestamp
// text to narrow the rows and C++ then compares the decoded times, so the payload has the last
// word. Queries run once per state or status are merged and sorted afterwards. Counts and totals
// come from tables kept by triggers where there is one, and the harness totals fall back to the
// base class when those counters are not exact.
CoreResult<std::vector<ThreadLine>> SqliteStorage::list_newest_thread_lines_except(ThreadLineState excluded,
                                                                                   uint64_t limit) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<ThreadLine>> {
        // The newest `limit` of each other state through idx_thread_line_state, merged.
        std::vector<ThreadLine> out;
        // The index is cast straight to the enum, so the enumerators must run from 0 without gaps,
        // as many as there are texts. A value outside that range would never be queried.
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
        // Each state gave its own newest `limit` lines, so the newest `limit` overall are among
        // them. With a limit of 10 and three states queried, up to 30 lines are sorted and cut to
        // 10. The cut must follow the sort, or whole states would be dropped by their place in the
        // enum.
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
            // The key is copied into the map here, because SQLite's column text does not outlive
            // the next step.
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
        // A hit exactly at `since` stays, as in the query's own bound, and erasing keeps the order
        // the query gave.
        std::erase_if(hits, [&](const RuleHitEvent& h) { return h.hit_at < since; });
        return hits;
    });
}

CoreResult<std::vector<DecisionItem>> SqliteStorage::list_decision_items_pending_or_since(const Timestamp& since) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<DecisionItem>> {
        // Every pending item, and of each other status the recent ones, through idx_decision_item_status.
        std::vector<DecisionItem> out;
        // Walks the statuses by index as list_newest_thread_lines_except does, with the same need
        // for gapless enumerators from 0.
        for (size_t i = 0; i < json_enum_texts(DecisionStatus{}).size(); ++i) {
            const auto status = static_cast<DecisionStatus>(i);
            PELLORA_TRY(key, json_key(status));
            // Only the pending query goes without a time bound, so an old pending item is still
            // returned while an equally old one of another status is not.
            auto items = status == DecisionStatus::Pending
                             ? query_all<DecisionItem>(db, "SELECT payload FROM decision_item WHERE status = ?1", key)
                             : query_all<DecisionItem>(
                                   db, "SELECT payload FROM decision_item WHERE status = ?1 AND created_at >= ?2", key,
                                   time_text(since));
            if (!items) return std::unexpected(items.error());
            for (auto& d : *items)
                if (d.status == DecisionStatus::Pending || d.created_at >= since) out.push_back(std::move(d));
        }
        // The items arrive grouped by status, so only this sort puts them in one order.
        std::sort(out.begin(), out.end(), decision_item_newer);
        return out;
    });
}

CoreResult<HarnessRunTotals> SqliteStorage::harness_run_totals() {
    // Declared outside the lambda so that the fallback can be decided once `locked` has returned.
    bool exact = true;
    auto kept = locked([&](sqlite::Database& db) -> CoreResult<HarnessRunTotals> {
        // The totals the run triggers keep.
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT tier, oversized, runs, succeeded, failed, estimated, degraded, escalated, "
                                  "uncached_in, cache_read, cache_write, output, cost_micros, savings "
                                  "FROM harness_run_total"));
        HarnessRunTotals out;
        while (true) {
            PELLORA_TRY(row, stmt.step());
            if (!row) break;
            // SQLite turns an integer sum that overflows into a floating-point value, so a counter
            // that is no longer an integer has lost precision. A negative one would become a huge
            // number in the unsigned cast below.
            for (int i = 1; i < 14; ++i)
                if (stmt.column_type(i) != sqlite::ColumnType::Integer || stmt.column_int64(i) < 0) exact = false;
            const std::string_view tier = stmt.column_text(0);
            // A tier other than these two has no place in the result, and a nonzero `oversized`
            // row also marks the totals as not exact.
            if ((tier != "capable" && tier != "fast") || stmt.column_int64(1) != 0) exact = false;
            // `out` may be half filled here, but it is never returned: the cleared flag sends the
            // caller to the fallback.
            if (!exact) break;
            HarnessRunTierTotals& t = tier == "capable" ? out.capable : out.fast;
            // The order must match the SELECT list from its third column on: entry i takes column
            // i + 2, so entry 0 is `runs` from column 2 and entry 11 is `savings` from column 13.
            // Values are assigned, not added, which relies on one row per tier.
            uint64_t* const fields[] = {&t.runs,
                                        &t.succeeded,
                                        &t.failed,
                                        &t.estimated,
                                        &t.degraded,
                                        &t.escalated,
                                        &t.input_tokens_uncached,
                                        &t.input_tokens_cache_read,
                                        &t.input_tokens_cache_write,
                                        &t.output_tokens,
                                        &t.price_micros,
                                        &t.cache_savings_micros};
            for (int i = 0; i < 12; ++i) *fields[i] = static_cast<uint64_t>(stmt.column_int64(i + 2));
        }
        return out;
    });
    // A failed read is returned as it is; only a successful read with inexact counters goes on to
    // the fallback.
    if (!kept || exact) return kept;
    // A run the counters cannot hold exactly: the figures from the runs themselves.
    return CoreStorage::harness_run_totals();
}

CoreResult<std::vector<HarnessRun>> SqliteStorage::list_harness_runs_started_since(const Timestamp& since) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<HarnessRun>> {
        // Both through idx_harness_run_started: the recent starts, then the runs never started.
        PELLORA_TRY(runs, query_all<HarnessRun>(db,
                                                "SELECT payload FROM harness_run WHERE started_at >= ?1 "
                                                "ORDER BY started_at DESC, rowid",
                                                time_text(since)));
        // A run whose payload has no start time is kept, and the check also guards the
        // dereference.
        std::erase_if(runs, [&](const HarnessRun& r) { return r.started_at && *r.started_at < since; });
        // A null start time never satisfies the `>=` above, so no row comes back from both
        // queries.
        PELLORA_TRY(unstarted, query_all<HarnessRun>(
                                   db, "SELECT payload FROM harness_run WHERE started_at IS NULL ORDER BY rowid"));
        for (auto& r : unstarted) runs.push_back(std::move(r));
        return runs;
    });
}

CoreResult<std::vector<HarnessRun>> SqliteStorage::list_newest_started_harness_runs(
    uint64_t limit, std::optional<HarnessTaskType> task_type) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<HarnessRun>> {
        // The limit counts runs of every type here, but only those of the given type below. In
        // both, rowid settles equal start times, so the cut is repeatable.
        if (!task_type)
            return query_all<HarnessRun>(db,
                                         "SELECT payload FROM harness_run WHERE started_at IS NOT NULL "
                                         "ORDER BY started_at DESC, rowid LIMIT ?1",
                                         Count{limit});
        PELLORA_TRY(task, json_key(*task_type));
        return query_all<HarnessRun>(db,
                                     "SELECT payload FROM harness_run WHERE task_type = ?1 AND started_at IS NOT NULL "
                                     "ORDER BY started_at DESC, rowid LIMIT ?2",
                                     task, Count{limit});
    });
}

CoreResult<std::vector<HarnessRun>> SqliteStorage::list_harness_runs_by_id(std::span<const std::string> ids) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<HarnessRun>> {
        std::vector<HarnessRun> out;
        // The result follows the order of `ids`. An id with no row is skipped and a repeated one
        // gives its run again, so a, x, a with x not stored yields two runs, and positions need
        // not match the input.
        for (const auto& id : ids) {
            PELLORA_TRY(run, query_one<HarnessRun>(db, "SELECT payload FROM harness_run WHERE id = ?1", id));
            if (run) out.push_back(std::move(*run));
        }
        return out;
    });
}

}  // namespace pellora::core
