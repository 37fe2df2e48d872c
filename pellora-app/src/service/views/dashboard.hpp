// The value dashboard: three periods of figures (today, this month, all time) with a comparison against
// the period before, the AI usage summary, the inbox header counters, and the drill-downs of one figure
// (its trend over days or months, its split by mailbox, rule or model tier).
//
// Every builder is a pure computation over lists the caller has read; the current time comes from the
// replaceable clock. All day and month boundaries are UTC calendar boundaries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assignment.hpp"
#include "audit.hpp"
#include "decision_item.hpp"
#include "dto/dashboard.hpp"
#include "dto/snapshot.hpp"
#include "event.hpp"
#include "harness.hpp"
#include "mailbox.hpp"
#include "memory.hpp"
#include "notification.hpp"
#include "reminder.hpp"
#include "rule.hpp"
#include "storage/core_storage.hpp"
#include "thread_line.hpp"
#include "wakeup.hpp"

namespace pellora::app::dashboard {

enum class DashboardRange : uint8_t { Today = 0, Month = 1, Total = 2 };

// today: same UTC date as now; month: same UTC year and month; total: always.
bool in_dashboard_range(core::Timestamp t, DashboardRange range, core::Timestamp now);
// today: the UTC date before now's; month: the UTC calendar month before now's. Never asked for total.
bool in_previous_dashboard_range(core::Timestamp t, DashboardRange range, core::Timestamp now);

// Count descending, ties by sender ascending; at most five.
std::vector<DashboardTopItemDto> top_sender_items(const std::unordered_map<std::string, uint64_t>& counts);

// What the periods are computed from: whole tables in the store's order, every status.
struct DashboardSources {
    // The mail, either as its day tallies (what the store keeps) or, when given, as the events themselves.
    std::span<const core::MailDayTally> mail_days;
    // The mail by the day it was taken in (`list_mail_scan_day_tallies_since`), of at least the days since
    // dashboard_mail_days_since(now): the day's and the month's figures count what was scanned in them.
    // Worked out from `events` when those are given.
    std::span<const core::MailDayTally> scan_days;
    std::span<const core::MailEvent> events;
    std::span<const core::ReminderTask> reminders;
    // When given, every reminder counted by status; `reminders` then needs to hold only those scheduled at
    // or after dashboard_rule_hits_since(now).
    std::optional<std::map<core::ReminderStatus, uint64_t>> reminder_counts;
    std::span<const core::MemoryItem> memory_items;
    // Every candidate, or at least the pending ones: the periods count only those.
    std::span<const core::MemoryCandidate> memory_candidates;
    std::span<const core::MailRule> rules;
    std::span<const core::RuleCandidate> rule_candidates;
    std::span<const core::RuleHitEvent> rule_hits;
    // When given, every rule's recorded hits by rule id; `rule_hits` then needs to hold only the hits at
    // or after dashboard_rule_hits_since(now).
    std::optional<std::unordered_map<std::string, uint64_t>> rule_hit_totals;
    std::span<const core::HarnessRun> runs;
    // When given, the totals of every run; `runs` then needs to hold only the runs started at or after
    // dashboard_runs_since(now) and those never started.
    std::optional<core::HarnessRunTotals> run_totals;
    std::span<const core::ThreadLine> thread_lines;
    // When given, the count of active thread lines, standing for `thread_lines`.
    std::optional<uint64_t> active_thread_lines;
    // Every item, or at least those pending and those created since dashboard_decision_items_since(now).
    std::span<const core::DecisionItem> decision_items;
    std::span<const core::MailboxAccount> accounts;
    AiUsageDto ai_usage;
    MemoryMetricsDto memory_metrics;
    std::span<const core::NotificationEvent> notifications;
    // When given, every notification counted by sender and reaction; `notifications` then needs to hold
    // only those shown at or after dashboard_rule_hits_since(now).
    std::optional<std::vector<core::NotificationResponseCount>> notification_counts;
    std::span<const core::AgentWakeup> wakeups;
    std::span<const core::UserAssignment> assignments;
};

DashboardPeriodDto dashboard_period(std::string label, DashboardRange range, const DashboardSources& sources);
DashboardOverviewDto dashboard_overview_from_storage(const DashboardSources& sources);

// AI tokens and cost per tier, this month and all time. `audit` serves the last call time when no run
// has one.
AiUsageDto ai_usage_from_storage(std::span<const core::AuditLog> audit, std::span<const core::HarnessRun> runs);
// What stands for the runs a window leaves out: the totals of every run and the newest run with a start
// (none when no run has one).
struct HarnessRunsBeyondWindow {
    core::HarnessRunTotals totals;
    std::optional<core::HarnessRun> newest_started;
};
// The same from the runs started since dashboard_runs_since(now) and those never started.
AiUsageDto ai_usage_from_storage(std::span<const core::AuditLog> audit, std::span<const core::HarnessRun> window,
                                 const HarnessRunsBeyondWindow& beyond);

DashboardStats dashboard_stats_from_storage(std::span<const core::MailEvent> events,
                                            std::span<const core::MemoryItem> memory_items,
                                            std::span<const core::MemoryCandidate> memory_candidates);
// The same from the day tallies, those by the day taken in (at least today's), the mail of the last hours
// (received within 8 hours of now, or later) and the memory candidates' counts.
DashboardStats dashboard_stats_from_tallies(std::span<const core::MailDayTally> days,
                                            std::span<const core::MailDayTally> scan_days,
                                            std::span<const core::MailEvent> recent,
                                            std::span<const core::MemoryItem> memory_items,
                                            std::span<const core::MemoryCandidateCount> memory_candidates);
// The earliest hit time the periods read one by one: the start of the previous UTC month, or 30 days
// back when that is earlier.
core::Timestamp dashboard_rule_hits_since(core::Timestamp now);
// The earliest start of the runs the periods, the AI usage of the month and the AI status read one by
// one (the same as the rule hits'); the runs never started are read as well.
core::Timestamp dashboard_runs_since(core::Timestamp now);
// The periods read the decision items still pending and those created since this time (30 days back).
core::Timestamp dashboard_decision_items_since(core::Timestamp now);
// The first UTC day whose mail tallies the periods tell apart (the start of now's month a year back,
// before the same day a year back); the earlier days count only in the totals and may come folded
// together (see `list_mail_day_tallies_folded_before`).
core::Timestamp dashboard_mail_days_since(core::Timestamp now);

// ---------------------------------------------------------------------------------------------------
// Trend and breakdown

// Each table either as its rows or, where the store counts them per day, as those counts (which then
// need to reach back only to dashboard_trend_since_day).
struct TrendSources {
    std::span<const core::MailEvent> events;
    // When `events` is empty: the mail as its day tallies.
    std::span<const core::MailDayTally> mail_days;
    std::span<const core::ReminderTask> reminders;
    // When given, the sent reminders standing for `reminders`.
    std::optional<std::span<const core::ReminderDayCount>> sent_reminder_days;
    std::span<const core::MemoryItem> memory_items;
    std::span<const core::MemoryCandidate> memory_candidates;
    std::span<const core::RuleCandidate> rule_candidates;
    std::span<const core::RuleHitEvent> rule_hits;
    // When given, standing for `rule_hits`.
    std::optional<std::span<const core::RuleHitDayCount>> rule_hit_days;
    std::span<const core::HarnessRun> runs;
    // When given, standing for `runs`.
    std::optional<std::span<const core::HarnessRunDayCount>> run_days;
    // Every line, or at least the active ones; every item, or at least the pending ones.
    std::span<const core::ThreadLine> thread_lines;
    std::span<const core::DecisionItem> decision_items;
};

enum class TrendStep : uint8_t { Day, Month };

// The records of the metric whose time stamp has the UTC date (Day) or the UTC year and month (Month) of
// `anchor`.
uint64_t count_dashboard_trend_metric(std::string_view metric, const TrendSources& sources, core::Timestamp anchor,
                                      TrendStep step);

// "12m": 12 monthly points, 30-day steps back from now; anything else: 30 daily points. Oldest first.
std::vector<TrendPointDto> dashboard_trend_from_storage(const TrendSources& sources, std::string_view metric,
                                                        std::string_view range);
// The UTC date (YYYY-MM-DD) of the oldest record the trend over `range` counts: the first day of the
// oldest point's month ("12m"), or the oldest point's day.
std::string dashboard_trend_since_day(core::Timestamp now, std::string_view range);

// The table a trend metric counts; an id of no table entry counts the mail, like "scanned".
enum class TrendTable : uint8_t { Mail, RuleHits, Runs, SentReminders, MemoryItems, Candidates, ThreadLines, DecisionItems };
TrendTable dashboard_trend_table(std::string_view metric);

enum class BreakdownDimension : uint8_t { Mailbox, Rule, Tier };
// The start of now's UTC month: the oldest record a breakdown of the day or the month counts.
core::Timestamp dashboard_month_start(core::Timestamp now);
// Range "day"/"today", "all"/"total", or else the month; dimension "rule", "tier", or else by mailbox.
DashboardRange dashboard_breakdown_range(std::string_view range);
BreakdownDimension dashboard_breakdown_dimension(std::string_view dimension);

// One tier's figures of the tier breakdown: the price, the tokens, the degraded runs and the thread
// syntheses of its runs, summed saturating.
struct TierBreakdownFigures {
    uint64_t cost_micros = 0;
    uint64_t tokens = 0;
    uint64_t degraded = 0;
    uint64_t syntheses = 0;
};
struct TierBreakdownTotals {
    TierBreakdownFigures capable;
    TierBreakdownFigures fast;
};
// The figures of the runs with a start or a finish within the range.
TierBreakdownTotals tier_breakdown_totals(std::span<const core::HarnessRun> runs, DashboardRange range,
                                          core::Timestamp now);
// The same for all time from the store's totals of every run, less the runs that have neither a start
// nor a finish (`undated`), and the thread syntheses counted by the store; none when a total the runs
// are taken from is held at its largest value (its exact figure unknown).
std::optional<TierBreakdownTotals> tier_breakdown_totals(const core::HarnessRunTotals& totals,
                                                         std::span<const core::HarnessRun> undated,
                                                         const core::HarnessRunTierCounts& syntheses);

struct BreakdownSources {
    std::span<const core::MailEvent> events;
    // When `events` is empty: the mail as its day tallies.
    std::span<const core::MailDayTally> mail_days;
    std::span<const core::MailRule> rules;
    std::span<const core::RuleHitEvent> rule_hits;
    // When given, standing for `rule_hits`: for the day and the month their counts since the month's
    // first day, for all time the totals by rule.
    std::optional<std::span<const core::RuleHitDayCount>> rule_hit_days;
    std::optional<std::unordered_map<std::string, uint64_t>> rule_hit_totals;
    std::span<const core::HarnessRun> runs;
    // When given, standing for `runs` (the runs in the range, or for all time tier_breakdown_totals).
    std::optional<TierBreakdownTotals> tier_totals;
    std::span<const core::MailboxAccount> accounts;
};

// Dimension "rule", "tier", or else by mailbox; range "day"/"today", "all"/"total", or else the month.
std::vector<DashboardTopItemDto> dashboard_breakdown_from_storage(const BreakdownSources& sources,
                                                                  std::string_view metric, std::string_view range,
                                                                  std::string_view dimension);

}  // namespace pellora::app::dashboard
