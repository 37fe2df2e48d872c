// What the dashboard's drill-downs count per UTC date, worked out from the full listings (see
// core_storage.hpp): the rules a store's aggregates must follow.
#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "storage/core_storage.hpp"

namespace pellora::core {

namespace day_count {

// Rows are grouped by UTC date and returned in a fixed order, with dates handled as text. The
// CoreStorage methods at the end load a full listing and pass it to the matching function over a
// span, which does the dating, filtering and counting. Harness runs are merged into a sorted
// vector with the day_count order, while the other daily counts take their order from a map key.
bool before(const RuleHitDayCount& a, const RuleHitDayCount& b) {
    return std::tie(a.rule_id, a.day) < std::tie(b.rule_id, b.day);
}

// Sorts by day before anything else, unlike the rule hit order, which puts the rule first. All
// four fields form the group's identity, so runs is left out: two rows that differ only in runs
// are the same group.
bool before(const HarnessRunDayCount& a, const HarnessRunDayCount& b) {
    return std::tuple(std::string_view(a.day), a.task_type, a.settled, a.degraded) <
           std::tuple(std::string_view(b.day), b.task_type, b.settled, b.degraded);
}

}  // namespace day_count

std::string utc_date_text(const Timestamp& t) {
    const CivilTime c = t.civil();
    // Zero padding makes text order equal date order for four-digit years, which the since_day
    // comparisons below depend on: "2024-09-30" sorts before "2024-10-01", whereas an unpadded
    // "2024-9-30" would sort after it.
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

namespace {

// A run that never recorded a start is dated by its finish; one with neither has no date, and both
// run counts below leave it out.
std::optional<Timestamp> run_date(const HarnessRun& run) { return run.started_at ? run.started_at : run.finished_at; }

bool settled(const HarnessRun& run) {
    return run.status == HarnessRunStatus::Succeeded || run.status == HarnessRunStatus::Failed;
}

}  // namespace

std::vector<RuleHitDayCount> rule_hit_day_counts_of(std::span<const RuleHitEvent> hits, std::string_view since_day) {
    std::map<std::pair<std::string, std::string>, uint64_t> counts;
    for (const auto& h : hits) {
        std::string day = utc_date_text(h.hit_at);
        // The since_day date itself is included. Moving day into the key is fine because the
        // comparison has already been made.
        if (day >= since_day) ++counts[{h.rule_id, std::move(day)}];
    }
    std::vector<RuleHitDayCount> out;
    out.reserve(counts.size());
    for (const auto& [key, n] : counts) out.push_back({key.first, key.second, n});
    return out;
}

std::vector<HarnessRunDayCount> harness_run_day_counts_of(std::span<const HarnessRun> runs, std::string_view since_day) {
    std::vector<HarnessRunDayCount> out;
    for (const auto& r : runs) {
        const auto t = run_date(r);
        if (!t) continue;
        // The key doubles as the row to insert, so it starts with a count of 1 for the run at
        // hand.
        HarnessRunDayCount key{utc_date_text(*t), r.task_type, settled(r), r.cost.degraded_from_tier.has_value(), 1};
        if (key.day < since_day) continue;
        auto at = std::lower_bound(out.begin(), out.end(), key, [](const auto& a, const auto& b) {
            return day_count::before(a, b);
        });
        // lower_bound gives the first row not before the key, so if the key is not before that row
        // either, the two are the same group and its count goes up. Otherwise inserting at that
        // spot keeps the vector sorted, which the next search needs.
        if (at != out.end() && !day_count::before(key, *at))
            ++at->runs;
        else
            out.insert(at, std::move(key));
    }
    return out;
}

// Any tier other than Capable counts as fast. No start day applies here: a run needs only a date
// of some kind.
HarnessRunTierCounts dated_harness_runs_by_tier_of(std::span<const HarnessRun> runs, HarnessTaskType task_type) {
    HarnessRunTierCounts out;
    for (const auto& r : runs)
        if (r.task_type == task_type && run_date(r)) ++(r.cost.tier_used == ModelTier::Capable ? out.capable : out.fast);
    return out;
}

std::vector<ReminderDayCount> reminder_day_counts_of(std::span<const ReminderTask> reminders, ReminderStatus status,
                                                     std::string_view since_day) {
    std::map<std::string, uint64_t> counts;
    for (const auto& r : reminders) {
        if (r.status != status) continue;
        std::string day = utc_date_text(r.scheduled_at);
        // Days without a matching reminder get no row, so the result can have gaps between dates.
        if (day >= since_day) ++counts[std::move(day)];
    }
    std::vector<ReminderDayCount> out;
    out.reserve(counts.size());
    for (const auto& [day, n] : counts) out.push_back({day, n});
    return out;
}

CoreResult<std::vector<RuleHitDayCount>> CoreStorage::count_rule_hits_by_day(std::string_view since_day) {
    auto hits = list_rule_hit_events();
    if (!hits) return std::unexpected(hits.error());
    return rule_hit_day_counts_of(*hits, since_day);
}

CoreResult<std::vector<HarnessRunDayCount>> CoreStorage::count_harness_runs_by_day(std::string_view since_day) {
    auto runs = list_harness_runs(std::nullopt);
    if (!runs) return std::unexpected(runs.error());
    return harness_run_day_counts_of(*runs, since_day);
}

CoreResult<HarnessRunTierCounts> CoreStorage::count_dated_harness_runs_by_tier(HarnessTaskType task_type) {
    auto runs = list_harness_runs(std::nullopt);
    if (!runs) return std::unexpected(runs.error());
    return dated_harness_runs_by_tier_of(*runs, task_type);
}

CoreResult<std::vector<ReminderDayCount>> CoreStorage::count_reminders_by_day(ReminderStatus status,
                                                                              std::string_view since_day) {
    auto reminders = list_reminder_tasks();
    if (!reminders) return std::unexpected(reminders.error());
    return reminder_day_counts_of(*reminders, status, since_day);
}

}  // namespace pellora::core
