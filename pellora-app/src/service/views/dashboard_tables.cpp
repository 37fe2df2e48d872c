/*
 * Reads the store into the table structs that the dashboard's trend and breakdown views are built
 * from. The general read fills one set of tables, whole or narrowed for a snapshot; the trend read
 * picks its source by metric, the breakdown read by dimension and range, and vectors that are not
 * needed stay empty. Store results pass through `take`, which moves the rows into a field or turns
 * the core error into an `AppError`. A caller gets the filled tables or an error, never a
 * half-read struct.
 */
#include "service/views/dashboard_tables.hpp"

namespace pellora::app {

namespace {

// Takes the result by value so that its rows are moved into the field, not copied. On failure
// `into` is left untouched and the converted error is returned.
template <class T>
AppResult<void> take(core::CoreResult<T> read, T& into) {
    if (!read) return std::unexpected(AppError(read.error()));
    into = std::move(*read);
    return {};
}

}  // namespace

AppResult<DashboardTables> read_dashboard_tables(core::CoreStorage& store, DashboardRead read) {
    DashboardTables t;
    const bool whole = read == DashboardRead::Whole;
    // One instant serves all the time windows below, so their cut-offs agree however long the
    // reads take.
    const core::Timestamp now = core::time::now();
    // The braced list is evaluated in full, left to right, before the loop body first runs. A
    // failed read therefore does not stop the later ones; the loop then returns the first error in
    // list order. A table skipped for a snapshot contributes a plain success and stays empty.
    for (auto r : {
             whole ? take(store.list_mail_events_without_bodies(), t.events) : AppResult<void>{},
             whole ? take(store.list_reminder_tasks(), t.reminders)
                   : take(store.list_reminder_tasks_scheduled_since(dashboard::dashboard_rule_hits_since(now)),
                          t.reminders),
             take(store.list_memory_items(), t.memory),
             whole ? take(store.list_memory_candidates(), t.memory_candidates)
                   : take(store.list_memory_candidates_with_status(core::MemoryCandidateStatus::Pending),
                          t.memory_candidates),
             take(store.list_rule_candidates(), t.rule_candidates),
             whole ? take(store.list_rule_hit_events(), t.hits)
                   : take(store.list_rule_hit_events_since(dashboard::dashboard_rule_hits_since(now)), t.hits),
             whole ? take(store.list_harness_runs(std::nullopt), t.runs)
                   : take(store.list_harness_runs_started_since(dashboard::dashboard_runs_since(now)), t.runs),
             whole ? take(store.list_thread_lines(std::nullopt), t.thread_lines) : AppResult<void>{},
             whole ? take(store.list_decision_items(std::nullopt), t.decision_items)
                   : take(store.list_decision_items_pending_or_since(dashboard::dashboard_decision_items_since(now)),
                          t.decision_items),
         }) {
        if (!r) return std::unexpected(r.error());
    }
    return t;
}

AppResult<DashboardTrendTables> read_dashboard_trend_tables(core::CoreStorage& store, std::string_view metric,
                                                            std::string_view since_day) {
    using dashboard::TrendTable;
    DashboardTrendTables t;
    // Starts as a success, so a metric that maps to none of the cases below gives empty tables,
    // not an error.
    AppResult<void> r;
    switch (dashboard::dashboard_trend_table(metric)) {
    case TrendTable::Mail:
        r = take(store.list_mail_day_tallies(), t.mail_days);
        break;
    case TrendTable::RuleHits:
        r = take(store.count_rule_hits_by_day(since_day), t.rule_hit_days);
        break;
    case TrendTable::Runs:
        r = take(store.count_harness_runs_by_day(since_day), t.run_days);
        break;
    case TrendTable::SentReminders:
        r = take(store.count_reminders_by_day(core::ReminderStatus::Sent, since_day), t.sent_reminder_days);
        break;
    case TrendTable::MemoryItems:
        r = take(store.list_memory_items(), t.memory);
        break;
    case TrendTable::Candidates:
        r = take(store.list_memory_candidates_with_status(core::MemoryCandidateStatus::Pending), t.memory_candidates);
        // The second read runs only after the first succeeded; otherwise its success would
        // overwrite the first error.
        if (r) r = take(store.list_rule_candidates_with_status(core::RuleCandidateStatus::Pending), t.rule_candidates);
        break;
    case TrendTable::ThreadLines:
        r = take(store.list_thread_lines(core::ThreadLineState::Active), t.thread_lines);
        break;
    case TrendTable::DecisionItems:
        r = take(store.list_decision_items(core::DecisionStatus::Pending), t.decision_items);
        break;
    }
    if (!r) return std::unexpected(r.error());
    return t;
}

// The rules and accounts are handed over as views, so these tables must outlive the sources made
// from them.
dashboard::BreakdownSources DashboardBreakdownTables::breakdown_sources() const {
    dashboard::BreakdownSources s;
    s.mail_days = mail_days;
    s.rules = rules;
    s.rule_hit_days = rule_hit_days;
    s.rule_hit_totals = rule_hit_totals;
    s.runs = runs;
    s.tier_totals = tier_totals;
    s.accounts = accounts;
    return s;
}

AppResult<DashboardBreakdownTables> read_dashboard_breakdown_tables(core::CoreStorage& store, std::string_view metric,
                                                                    dashboard::DashboardRange range,
                                                                    dashboard::BreakdownDimension dimension) {
    using dashboard::BreakdownDimension;
    using dashboard::DashboardRange;
    DashboardBreakdownTables t;
    const core::Timestamp month_start = dashboard::dashboard_month_start(core::time::now());
    AppResult<void> r;
    switch (dimension) {
    case BreakdownDimension::Mailbox:
        r = take(store.list_mail_day_tallies(), t.mail_days);
        if (r) r = take(store.list_mailbox_accounts(), t.accounts);
        break;
    case BreakdownDimension::Rule:
        r = take(store.list_mail_rules(), t.rules);
        // Leaves the switch with the error still in `r`, before the next read can replace it.
        if (!r) break;
        if (range == DashboardRange::Total) {
            std::unordered_map<std::string, uint64_t> totals;
            r = take(store.count_rule_hits_by_rule(), totals);
            // The optional is set even when no rule has a hit, which keeps "read, but empty" apart
            // from "not read". A failed read sets it too, but then the error is returned below and
            // the tables are dropped.
            t.rule_hit_totals = std::move(totals);
        } else {
            r = take(store.count_rule_hits_by_day(core::utc_date_text(month_start)), t.rule_hit_days);
        }
        break;
    case BreakdownDimension::Tier:
        if (range != DashboardRange::Total) {
            // Every range but Total reads from the month's start, so for a shorter range the rows
            // still reach back that far.
            r = take(store.list_harness_runs_started_since(month_start), t.runs);
            break;
        }
        core::HarnessRunTotals totals;
        core::HarnessRunTierCounts syntheses;
        std::vector<core::HarnessRun> undated;
        // No run started after the latest time there is: only those never started come.
        const auto latest = core::Timestamp::from_unix(core::Timestamp::kMaxUnixSeconds).value_or(core::Timestamp{});
        r = take(store.harness_run_totals(), totals);
        if (r) r = take(store.list_harness_runs_started_since(latest), undated);
        // The syntheses are counted only for their own figure: the count reads every synthesis run.
        if (r && metric == "thread_synthesis_runs")
            r = take(store.count_dated_harness_runs_by_tier(core::HarnessTaskType::SynthesizeThreadLine), syntheses);
        if (!r) break;
        // For other metrics `syntheses` is still empty here. When no totals can be given, all runs
        // are read instead, so either `tier_totals` or `runs` serves as the source.
        t.tier_totals = dashboard::tier_breakdown_totals(totals, undated, syntheses);
        if (!t.tier_totals) r = take(store.list_harness_runs(std::nullopt), t.runs);
        break;
    }
    if (!r) return std::unexpected(r.error());
    return t;
}

}  // namespace pellora::app
