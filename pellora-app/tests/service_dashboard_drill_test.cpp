// The dashboard's drill-downs: trends over UTC days and months, breakdowns by mailbox, rule and tier.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "service/views/dashboard.hpp"
#include "service_views_support.hpp"

namespace pellora::app {
namespace {

using core::MailDecision;
using testing::FixedClock;
using testing::mail;

// Keeps order and duplicates, so a test can count how often one label occurs.
std::vector<std::string> labels(const std::vector<TrendPointDto>& points) {
    std::vector<std::string> out;
    for (const auto& p : points) out.push_back(p.label);
    return out;
}

TEST(ServiceDashboardTrend, RangesAndUtcDays) {
    FixedClock clock("2026-03-10T12:00:00Z");
    // The mails at 23:59 and 00:30 are half an hour apart but belong to different UTC days, and
    // the third falls on the oldest day of the window, 29 days before the clock's date.
    const std::vector<core::MailEvent> events = {mail("a", "2026-03-10T00:30:00Z", MailDecision::Ignored),
                                                 mail("b", "2026-03-09T23:59:00Z"),
                                                 mail("c", "2026-02-09T12:00:00Z")};
    dashboard::TrendSources s;
    s.events = events;

    EXPECT_EQ(dashboard::dashboard_trend_from_storage(s, "scanned", "12m").size(), 12u);
    // Each of these range texts gives the 30 daily points: "7d" does not shorten the window, and
    // "12M" shows that the match with "12m" is case-sensitive.
    for (std::string_view range : {"30d", "7d", "12M", ""}) {
        SCOPED_TRACE(range);
        const auto points = dashboard::dashboard_trend_from_storage(s, "scanned", range);
        ASSERT_EQ(points.size(), 30u);
        EXPECT_EQ(points.front().label, "02-09");
        EXPECT_EQ(points.front().value, 1u);
        EXPECT_EQ(points[28], (TrendPointDto{"03-09", 1}));
        EXPECT_EQ(points[29], (TrendPointDto{"03-10", 1}));
    }
    // Only the mail of 10 March was Ignored, so the day before drops to 0 although it has a
    // scanned mail.
    const auto blocked = dashboard::dashboard_trend_from_storage(s, "blocked", "30d");
    EXPECT_EQ(blocked[29].value, 1u);
    EXPECT_EQ(blocked[28].value, 0u);
    // An id of no table entry counts mail events, like "scanned".
    EXPECT_EQ(dashboard::dashboard_trend_from_storage(s, "no_such_metric", "30d"),
              dashboard::dashboard_trend_from_storage(s, "scanned", "30d"));
}

TEST(ServiceDashboardTrend, MonthlyAnchorsStepThirtyDays) {
    FixedClock clock("2026-03-31T12:00:00Z");
    const std::vector<core::MailEvent> events = {mail("a", "2026-03-15T00:00:00Z"), mail("b", "2026-02-15T00:00:00Z")};
    dashboard::TrendSources s;
    s.events = events;
    // Anchors go back 30 days at a time, not by calendar month. From 31 March the previous one is
    // 1 March and the next 30 January, so two points are labelled 2026-03 and none 2026-02. The
    // March mail is counted in both March points, and the February mail has no point of its own.
    const auto points = dashboard::dashboard_trend_from_storage(s, "scanned", "12m");
    ASSERT_EQ(points.size(), 12u);
    EXPECT_EQ(points[10], (TrendPointDto{"2026-03", 1}));
    EXPECT_EQ(points[11], (TrendPointDto{"2026-03", 1}));
    EXPECT_EQ(points[9].label, "2026-01");
    const auto l = labels(points);
    EXPECT_EQ(std::count(l.begin(), l.end(), "2026-02"), 0);
}

TEST(ServiceDashboardTrend, MetricsOverTheirRecords) {
    FixedClock clock("2026-03-10T12:00:00Z");
    using S = core::HarnessRunStatus;
    using T = core::HarnessTaskType;
    // r1 counts through its start time. r2 has neither a start nor a finish time and belongs to no
    // bucket, which is why harness_runs expects 2 of the 3 runs.
    std::vector<core::HarnessRun> runs = {testing::run("r1", T::SynthesizeThreadLine, S::Succeeded, "2026-03-10T01:00:00Z"),
                                          testing::run("r2", T::ClassifyImportance, S::Queued, std::nullopt),
                                          testing::run("r3", T::ClassifyImportance, S::Failed, std::nullopt)};
    runs[2].finished_at = ts("2026-03-10T02:00:00Z");  // not started: its finish time settles it
    // A run counts as degraded when it records the tier it fell back from; no other run here has
    // one.
    runs[2].cost.degraded_from_tier = core::ModelTier::Capable;
    const std::vector<core::RuleHitEvent> hits = {{"h", "rule", "e", ts("2026-03-10T03:00:00Z")}};
    std::vector<core::MemoryCandidate> memory_candidates(1);
    memory_candidates[0].created_at = ts("2026-03-10T03:00:00Z");
    std::vector<core::RuleCandidate> rule_candidates(2);
    rule_candidates[0].created_at = ts("2026-03-10T04:00:00Z");
    rule_candidates[1].created_at = ts("2026-03-10T04:00:00Z");
    // An approved candidate is no longer pending. pending_candidates therefore adds one memory
    // candidate and one rule candidate to reach 2, not 3.
    rule_candidates[1].status = core::RuleCandidateStatus::Approved;
    // Only the Sent reminder counts as a notification; the Failed one, with the same time, does
    // not.
    const std::vector<core::ReminderTask> reminders = {
        testing::reminder("n1", "e", core::ReminderChannel::Bubble, core::ReminderStatus::Sent, "2026-03-10T05:00:00Z"),
        testing::reminder("n2", "e", core::ReminderChannel::Bubble, core::ReminderStatus::Failed, "2026-03-10T05:00:00Z")};

    dashboard::TrendSources s;
    s.runs = runs;
    s.rule_hits = hits;
    s.memory_candidates = memory_candidates;
    s.rule_candidates = rule_candidates;
    s.reminders = reminders;
    // The bucket is named by its start. Every dated record lies on 10 March, so the day and the
    // month starting from this point must give the same counts.
    const auto today = ts("2026-03-10T00:00:00Z");
    struct Case {
        std::string_view metric;
        uint64_t expected;
    };
    // "scanned" expects 0 because s.events is left empty: each metric reads its own kind of
    // record, and the runs and hits do not leak into the mail count.
    const Case cases[] = {{"harness_runs", 2},          {"degraded_runs", 1},         {"thread_synthesis_runs", 1},
                          {"rule_hits", 1},             {"rule_hits_30d", 1},         {"pending_candidates", 2},
                          {"notifications", 1},         {"generated_todos", 0},       {"scanned", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metric);
        EXPECT_EQ(dashboard::count_dashboard_trend_metric(c.metric, s, today, dashboard::TrendStep::Day), c.expected);
        EXPECT_EQ(dashboard::count_dashboard_trend_metric(c.metric, s, today, dashboard::TrendStep::Month), c.expected);
    }
}

TEST(ServiceDashboardBreakdown, ByMailboxAndRule) {
    FixedClock clock("2026-03-10T12:00:00Z");
    std::vector<core::MailEvent> events;
    std::vector<core::MailboxAccount> accounts;
    // Mailbox i gets i + 1 mails, so the counts 1 to 12 are all different and the ranking has no
    // ties. Mailbox 0 gets no account, which later tests the label fallback.
    for (int i = 0; i < 12; ++i) {
        const std::string id = fmt::format("mailbox_{:02}", i);
        if (i != 0) accounts.push_back(testing::mailbox(id, fmt::format("u{}@x.com", i)));
        for (int k = 0; k <= i; ++k) events.push_back(mail("e", "2026-03-10T01:00:00Z", MailDecision::Normal, id));
    }
    accounts.back().display_name = "工作";  // a display name wins over the address
    // The only Ignored mail in the store, and it lies in February. It can appear in a blocked
    // breakdown only when the range reaches back before March.
    events.push_back(mail("old", "2026-02-10T01:00:00Z", MailDecision::Ignored, "mailbox_00"));
    dashboard::BreakdownSources s;
    s.events = events;
    s.accounts = accounts;

    const auto items = dashboard::dashboard_breakdown_from_storage(s, "scanned", "month", "mailbox");
    // Twelve mailboxes have mail this month but the list stops at eight, largest first: 12, 11 and
    // so on down to 5.
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(items[0], (DashboardTopItemDto{"mailbox_11", "工作", 12}));
    EXPECT_EQ(items[1], (DashboardTopItemDto{"mailbox_10", "u10@x.com", 11}));
    EXPECT_EQ(items[7].value, 5u);
    // The range is trimmed and matched without regard to case, but the grouping is not: "Rule"
    // with a capital falls back to mailboxes. Mailboxes with no blocked mail are left out instead
    // of being listed with 0.
    const auto all = dashboard::dashboard_breakdown_from_storage(s, "blocked", " ALL ", "Rule");  // Rule: mailbox
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], (DashboardTopItemDto{"mailbox_00", "mailbox_00", 1}));  // no account: the id is the label
    const auto one = dashboard::dashboard_breakdown_from_storage(s, "scanned", " Today ", "mailbox");
    EXPECT_EQ(one.size(), 8u);
    // "week" does not reach the February mail, so there is nothing to list. An unexpected range
    // text must not widen to the whole store.
    EXPECT_TRUE(dashboard::dashboard_breakdown_from_storage(s, "blocked", "week", "mailbox").empty());

    using core::RuleAction;
    using core::RuleType;
    std::vector<core::MailRule> rules = {testing::rule("r_kw", RuleType::Keyword, RuleAction::AiJudge, "发票")};
    // r_gone has hits but no stored rule, so its id has to serve as the label. The four times
    // separate today, this month and before: h4 is left out by the month range, and h2 as well by
    // the day range.
    const std::vector<core::RuleHitEvent> hits = {{"h1", "r_kw", "e", ts("2026-03-10T01:00:00Z")},
                                                  {"h2", "r_kw", "e", ts("2026-03-09T01:00:00Z")},
                                                  {"h3", "r_gone", "e", ts("2026-03-10T01:00:00Z")},
                                                  {"h4", "r_gone", "e", ts("2026-02-10T01:00:00Z")}};
    s.rules = rules;
    s.rule_hits = hits;
    // An empty range acts as the current month, and the metric plays no part when grouping by
    // rule: what is counted is hits, two for r_kw and one for r_gone.
    EXPECT_EQ(dashboard::dashboard_breakdown_from_storage(s, "ignored_metric", "", "rule"),
              (std::vector<DashboardTopItemDto>{{"r_kw", "发票", 2}, {"r_gone", "r_gone", 1}}));
    // "day" means today, which leaves one hit each. r_gone comes first in the tie although r_kw
    // has the earlier hit in the input, so ties do not follow input order.
    EXPECT_EQ(dashboard::dashboard_breakdown_from_storage(s, "x", "day", "rule"),
              (std::vector<DashboardTopItemDto>{{"r_gone", "r_gone", 1}, {"r_kw", "发票", 1}}));
}

TEST(ServiceDashboardBreakdown, ByTier) {
    FixedClock clock("2026-03-10T12:00:00Z");
    using S = core::HarnessRunStatus;
    using T = core::HarnessTaskType;
    std::vector<core::HarnessRun> runs = {testing::run("c", T::ClassifyImportance, S::Succeeded, "2026-03-10T01:00:00Z"),
                                          testing::run("f", T::SynthesizeThreadLine, S::Succeeded, "2026-03-10T01:00:00Z"),
                                          testing::run("never", T::ClassifyImportance, S::Queued, std::nullopt)};
    // Only this run names its tier. The second has no tier_used and is counted under fast.
    runs[0].cost.tier_used = core::ModelTier::Capable;
    runs[0].cost.price_micros = 100;
    runs[0].cost.output_tokens = 10;
    runs[1].cost.price_micros = 300;
    runs[1].cost.input_tokens_uncached = 4;
    runs[2].cost.price_micros = 10000;  // neither started nor finished: never counted
    dashboard::BreakdownSources s;
    s.runs = runs;
    struct Case {
        std::string_view metric;
        std::vector<DashboardTopItemDto> expected;
    };
    // The values are chosen so that the order flips with the metric: fast leads on cost with 300
    // against 100, capable leads on tokens with 10 output against 4 input. A tier without a
    // matching run is still listed, with 0.
    const Case cases[] = {
        {"cost", {{"fast", "快速模型", 300}, {"capable", "高级模型", 100}}},
        {"ai_cost", {{"fast", "快速模型", 300}, {"capable", "高级模型", 100}}},
        {"tokens", {{"capable", "高级模型", 10}, {"fast", "快速模型", 4}}},
        {"thread_synthesis_runs", {{"fast", "快速模型", 1}, {"capable", "高级模型", 0}}},
        {"degraded_runs", {{"capable", "高级模型", 0}, {"fast", "快速模型", 0}}},  // equal: capable first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metric);
        EXPECT_EQ(dashboard::dashboard_breakdown_from_storage(s, c.metric, "today", "tier"), c.expected);
    }
    // Both tiers appear even with no runs at all, unlike mailboxes, which need at least one
    // counted mail.
    EXPECT_EQ(dashboard::dashboard_breakdown_from_storage({}, "cost", "month", "tier"),
              (std::vector<DashboardTopItemDto>{{"capable", "高级模型", 0}, {"fast", "快速模型", 0}}));
}

}  // namespace
}  // namespace pellora::app
