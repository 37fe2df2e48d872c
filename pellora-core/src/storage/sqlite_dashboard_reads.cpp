// What the dashboard's drill-downs count per UTC date, as aggregates over the tables' time indexes
// (see core_storage.hpp). The stored times are RFC 3339 text with the offset +00:00, so a time's first ten
// characters are its UTC date, and a date as the lower bound lets exactly the times of that date and
// later through.
#include <algorithm>

#include "storage/sqlite.hpp"
#include "storage/sqlite_codec.hpp"
#include "storage/sqlite_ops.hpp"

namespace pellora::core {

using namespace sqlite_ops;

namespace {

template <class E>
CoreResult<E> enum_column(const sqlite::Statement& row, int index) {
    PELLORA_TRY(text, sqlite_codec::text_column(row, index));
    auto value = from_json_text<E>(text);
    if (!value) return std::unexpected(sqlite_codec::conversion_error(index, value.error().display()));
    return *value;
}

}  // namespace

CoreResult<std::vector<RuleHitDayCount>> SqliteStorage::count_rule_hits_by_day(std::string_view since_day) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<RuleHitDayCount>> {
        // For each rule the counters know to have hits, the range of its (rule, time) index entries:
        // the index alone answers, without a look at the hits themselves.
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT c.rule_id, substr(h.hit_at, 1, 10) AS day, count(*) FROM rule_hit_count c "
                                  "JOIN rule_hit_event h INDEXED BY idx_rule_hit_event_rule_time "
                                  "ON h.rule_id = c.rule_id AND h.hit_at >= ?1 GROUP BY c.rule_id, day",
                                  since_day));
        std::vector<RuleHitDayCount> out;
        for (;;) {
            PELLORA_TRY(has_row, stmt.step());
            if (!has_row) break;
            PELLORA_TRY(rule, sqlite_codec::text_column(stmt, 0));
            PELLORA_TRY(day, sqlite_codec::text_column(stmt, 1));
            out.push_back({std::string(rule), std::string(day), static_cast<uint64_t>(stmt.column_int64(2))});
        }
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return day_count::before(a, b); });
        return out;
    });
}

CoreResult<std::vector<HarnessRunDayCount>> SqliteStorage::count_harness_runs_by_day(std::string_view since_day) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<HarnessRunDayCount>> {
        PELLORA_TRY(succeeded, json_key(HarnessRunStatus::Succeeded));
        PELLORA_TRY(failed, json_key(HarnessRunStatus::Failed));
        // Both halves through idx_harness_run_started: the runs started since the date, then those never
        // started, dated by their finish. The degrade is read as the run decoder reads the cost.
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT day, task_type, settled, degraded, count(*) FROM ("
                                  "SELECT substr(started_at, 1, 10) AS day, task_type, status IN (?2, ?3) AS settled, "
                                  "json_extract(payload, '$.cost.degraded_from_tier') IS NOT NULL AS degraded "
                                  "FROM harness_run WHERE started_at >= ?1 "
                                  "UNION ALL SELECT substr(finished_at, 1, 10), task_type, status IN (?2, ?3), "
                                  "json_extract(payload, '$.cost.degraded_from_tier') IS NOT NULL "
                                  "FROM harness_run WHERE started_at IS NULL AND finished_at >= ?1) "
                                  "GROUP BY day, task_type, settled, degraded",
                                  since_day, succeeded, failed));
        std::vector<HarnessRunDayCount> out;
        for (;;) {
            PELLORA_TRY(has_row, stmt.step());
            if (!has_row) break;
            PELLORA_TRY(day, sqlite_codec::text_column(stmt, 0));
            PELLORA_TRY(task, enum_column<HarnessTaskType>(stmt, 1));
            out.push_back({std::string(day), task, stmt.column_int64(2) != 0, stmt.column_int64(3) != 0,
                           static_cast<uint64_t>(stmt.column_int64(4))});
        }
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return day_count::before(a, b); });
        return out;
    });
}

CoreResult<HarnessRunTierCounts> SqliteStorage::count_dated_harness_runs_by_tier(HarnessTaskType task_type) {
    return locked([&](sqlite::Database& db) -> CoreResult<HarnessRunTierCounts> {
        PELLORA_TRY(task, json_key(task_type));
        // Through idx_harness_run_task_started, the kind's runs only; the tier as the run decoder reads it.
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT coalesce(json_extract(payload, '$.cost.tier_used'), 'fast') AS tier, "
                                  "count(*) FROM harness_run WHERE task_type = ?1 AND (started_at IS NOT NULL OR "
                                  "finished_at IS NOT NULL) GROUP BY tier",
                                  task));
        HarnessRunTierCounts out;
        for (;;) {
            PELLORA_TRY(has_row, stmt.step());
            if (!has_row) break;
            PELLORA_TRY(tier, sqlite_codec::text_column(stmt, 0));
            const auto n = static_cast<uint64_t>(stmt.column_int64(1));
            if (tier == "capable")
                out.capable += n;
            else if (tier == "fast")
                out.fast += n;
            else
                return std::unexpected(sqlite_codec::conversion_error(0, fmt::format("unknown tier: {}", tier)));
        }
        return out;
    });
}

CoreResult<std::vector<ReminderDayCount>> SqliteStorage::count_reminders_by_day(ReminderStatus status,
                                                                               std::string_view since_day) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<ReminderDayCount>> {
        PELLORA_TRY(key, json_key(status));
        // Through idx_reminder_status_scheduled.
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT substr(scheduled_at, 1, 10) AS day, count(*) FROM reminder_task "
                                  "WHERE status = ?1 AND scheduled_at >= ?2 GROUP BY day ORDER BY day",
                                  key, since_day));
        std::vector<ReminderDayCount> out;
        for (;;) {
            PELLORA_TRY(has_row, stmt.step());
            if (!has_row) break;
            PELLORA_TRY(day, sqlite_codec::text_column(stmt, 0));
            out.push_back({std::string(day), static_cast<uint64_t>(stmt.column_int64(1))});
        }
        return out;
    });
}

}  // namespace pellora::core
