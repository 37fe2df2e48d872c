// The whole-table reads the dashboard is built from. The snapshot reads these and a few tables more.
#pragma once

#include <span>
#include <vector>

#include "decision_item.hpp"
#include "event.hpp"
#include "harness.hpp"
#include "memory.hpp"
#include "reminder.hpp"
#include "rule.hpp"
#include "service/core/app_error.hpp"
#include "service/views/dashboard.hpp"
#include "storage/core_storage.hpp"
#include "thread_line.hpp"

namespace pellora::app {

struct DashboardTables {
    // Without their bodies (see `CoreStorage::list_mail_events_without_bodies`): no view of the tables reads them.
    std::vector<core::MailEvent> events;
    std::vector<core::ReminderTask> reminders;
    std::vector<core::MemoryItem> memory;
    std::vector<core::MemoryCandidate> memory_candidates;
    std::vector<core::RuleCandidate> rule_candidates;
    std::vector<core::RuleHitEvent> hits;
    std::vector<core::HarnessRun> runs;
    std::vector<core::ThreadLine> thread_lines;
    std::vector<core::DecisionItem> decision_items;

    dashboard::TrendSources trend_sources() const {
        dashboard::TrendSources s;
        s.events = events;
        s.reminders = reminders;
        s.memory_items = memory;
        s.memory_candidates = memory_candidates;
        s.rule_candidates = rule_candidates;
        s.rule_hits = hits;
        s.runs = runs;
        s.thread_lines = thread_lines;
        s.decision_items = decision_items;
        return s;
    }
    // The breakdown's sources among these, with the rules and the mailboxes beside them.
    dashboard::BreakdownSources breakdown_sources(std::span<const core::MailRule> rules,
                                                  std::span<const core::MailboxAccount> accounts) const {
        dashboard::BreakdownSources s;
        s.events = events;
        s.rules = rules;
        s.rule_hits = hits;
        s.runs = runs;
        s.accounts = accounts;
        return s;
    }
};

// `Whole`: every table. `Snapshot`: the mail events and the thread lines left empty (the snapshot reads
// their counts and newest rows itself); of the reminders only those scheduled since
// dashboard_rule_hits_since; of the memory candidates only the pending ones; of the rule hits only those since dashboard_rule_hits_since, of
// the decision items those pending or created since dashboard_decision_items_since, of the runs those
// started since dashboard_runs_since and those never started.
enum class DashboardRead : uint8_t { Whole, Snapshot };

// Every table once; a store failure is returned (the first, in the order of the fields).
AppResult<DashboardTables> read_dashboard_tables(core::CoreStorage& store, DashboardRead read = DashboardRead::Whole);

// What the trend of one metric counts, read without the rows of other tables and, where the store
// counts per day, as those counts from `since_day` (see dashboard_trend_since_day): the day tallies of
// the mail, the rule hits, the runs and the sent reminders per day; the memory items; the pending
// candidates; the active thread lines; the pending decision items.
struct DashboardTrendTables {
    std::vector<core::MailDayTally> mail_days;
    std::vector<core::RuleHitDayCount> rule_hit_days;
    std::vector<core::HarnessRunDayCount> run_days;
    std::vector<core::ReminderDayCount> sent_reminder_days;
    std::vector<core::MemoryItem> memory;
    std::vector<core::MemoryCandidate> memory_candidates;
    std::vector<core::RuleCandidate> rule_candidates;
    std::vector<core::ThreadLine> thread_lines;
    std::vector<core::DecisionItem> decision_items;

    dashboard::TrendSources trend_sources() const {
        dashboard::TrendSources s;
        s.mail_days = mail_days;
        s.rule_hit_days = rule_hit_days;
        s.run_days = run_days;
        s.sent_reminder_days = sent_reminder_days;
        s.memory_items = memory;
        s.memory_candidates = memory_candidates;
        s.rule_candidates = rule_candidates;
        s.thread_lines = thread_lines;
        s.decision_items = decision_items;
        return s;
    }
};
AppResult<DashboardTrendTables> read_dashboard_trend_tables(core::CoreStorage& store, std::string_view metric,
                                                            std::string_view since_day);

// What the breakdown of one metric counts (see BreakdownSources), read the same way: for the mailboxes
// the day tallies; for the rules the counts by day since the month's first day, or for all time the
// totals by rule; for the tiers the runs dated since the month's start, or for all time the store's run
// totals and, for the thread syntheses' figure, their count (every run read only when a total is held
// at its largest value).
struct DashboardBreakdownTables {
    std::vector<core::MailDayTally> mail_days;
    std::vector<core::MailRule> rules;
    std::vector<core::RuleHitDayCount> rule_hit_days;
    std::optional<std::unordered_map<std::string, uint64_t>> rule_hit_totals;
    std::vector<core::HarnessRun> runs;
    std::optional<dashboard::TierBreakdownTotals> tier_totals;
    std::vector<core::MailboxAccount> accounts;

    dashboard::BreakdownSources breakdown_sources() const;
};
AppResult<DashboardBreakdownTables> read_dashboard_breakdown_tables(core::CoreStorage& store, std::string_view metric,
                                                                    dashboard::DashboardRange range,
                                                                    dashboard::BreakdownDimension dimension);

}  // namespace pellora::app
