// The value dashboard: UTC period boundaries, the figures of a period, AI usage and the header counters.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "service/views/dashboard.hpp"
#include "service_views_support.hpp"

namespace pellora::app {
namespace {

using core::MailDecision;
using dashboard::DashboardRange;
using testing::FixedClock;
using testing::mail;

TEST(ServiceDashboardRange, UtcBoundaries) {
    struct Case {
        std::string_view now;
        std::string_view t;
        DashboardRange range;
        bool in;
        bool previous;
    };
    using R = DashboardRange;
    // Each row sits on an edge. Midnight belongs to the day it starts, and one second earlier
    // belongs to the previous day. A time later today than the clock still counts as today. Months
    // compare with their year, so March 2025 is not in March 2026, and the month before January
    // 2026 is December 2025. Total accepts any time given here and has no previous period.
    const Case cases[] = {
        {"2026-03-10T00:30:00Z", "2026-03-10T00:00:00Z", R::Today, true, false},
        {"2026-03-10T00:30:00Z", "2026-03-09T23:59:59Z", R::Today, false, true},
        {"2026-03-10T00:30:00Z", "2026-03-08T23:59:59Z", R::Today, false, false},
        {"2026-03-10T00:30:00Z", "2026-03-10T23:59:59Z", R::Today, true, false},
        {"2026-03-10T00:30:00Z", "2026-03-01T00:00:00Z", R::Month, true, false},
        {"2026-03-10T00:30:00Z", "2026-02-28T23:59:59Z", R::Month, false, true},
        {"2026-03-10T00:30:00Z", "2025-03-10T00:00:00Z", R::Month, false, false},
        {"2026-01-15T00:00:00Z", "2025-12-31T23:59:59Z", R::Month, false, true},
        {"2026-01-15T00:00:00Z", "2025-01-20T00:00:00Z", R::Month, false, false},
        {"2026-01-01T00:10:00Z", "2025-12-31T23:59:00Z", R::Today, false, true},
        {"2026-03-10T00:30:00Z", "1999-01-01T00:00:00Z", R::Total, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {}", c.t, c.now));
        // The current and the previous range are asked separately, because a time can be in
        // neither: 8 March seen from 10 March is two days back.
        EXPECT_EQ(dashboard::in_dashboard_range(ts(c.t), c.range, ts(c.now)), c.in);
        EXPECT_EQ(dashboard::in_previous_dashboard_range(ts(c.t), c.range, ts(c.now)), c.previous);
    }
}

TEST(ServiceDashboard, EmptyOverview) {
    // A January date makes the previous month cross the year, so the label must become 2025-12.
    FixedClock clock("2026-01-05T12:00:00Z");
    const auto o = dashboard::dashboard_overview_from_storage({});
    // Builds the expected period from defaults plus the two labels, and the comparisons below
    // cover the whole struct. A figure that is not at its default for an empty store therefore
    // fails the test without being named here. The AI cost is set explicitly because an absent
    // optional is not equal to metrics that are all zero.
    const auto empty_period = [](std::string label, std::string previous) {
        DashboardPeriodDto p;
        p.label = std::move(label);
        p.comparison.previous_label = std::move(previous);
        p.ai_cost = AiCostMetrics{};
        return p;
    };
    EXPECT_EQ(o.period_today, empty_period("今日", "昨日"));
    EXPECT_EQ(o.period_month, empty_period("2026-01", "2025-12"));
    EXPECT_EQ(o.period_total, empty_period("总计", "无上一周期"));
    // The update time is the clock's time, not that of any record, since the store is empty.
    EXPECT_EQ(o.last_updated_at, ts("2026-01-05T12:00:00Z"));
}

TEST(ServiceDashboard, ScannedDeltaAgainstYesterday) {
    FixedClock clock("2026-03-10T12:00:00Z");
    struct Case {
        int today;
        int yesterday;
        float expected;
    };
    // The ratio is (today - yesterday) / yesterday: 3 against 2 gives 0.5 and 0 against 2 gives
    // -1. With nothing yesterday the division is replaced by fixed results, 1 if there is mail
    // today and 0 if there is none.
    for (const Case c : {Case{3, 0, 1.0f}, Case{3, 2, 0.5f}, Case{0, 2, -1.0f}, Case{0, 0, 0.0f}}) {
        SCOPED_TRACE(fmt::format("{} vs {}", c.today, c.yesterday));
        std::vector<core::MailEvent> events;
        // Both loops put their mail at the border, midnight today and 23:59 yesterday, so a wrong
        // day split would move the counts from one figure to the other.
        for (int i = 0; i < c.today; ++i) events.push_back(mail("t", "2026-03-10T00:00:00Z"));
        for (int i = 0; i < c.yesterday; ++i) events.push_back(mail("y", "2026-03-09T23:59:00Z"));
        dashboard::DashboardSources s;
        s.events = events;
        const auto p = dashboard::dashboard_period("今日", DashboardRange::Today, s);
        EXPECT_EQ(p.privacy.scanned, static_cast<uint64_t>(c.today));
        EXPECT_EQ(p.comparison.previous_scanned, static_cast<uint64_t>(c.yesterday));
        EXPECT_FLOAT_EQ(p.comparison.scanned_delta_ratio, c.expected);
        EXPECT_FALSE(p.comparison.has_year_ago_mail) << "nothing stored is a year old";
    }
}

// A small busy store: mail, rules and hits, runs, wakeups, assignments and notifications.
struct Busy {
    std::vector<core::MailEvent> events;
    std::vector<core::MailRule> rules;
    std::vector<core::RuleHitEvent> hits;
    std::vector<core::HarnessRun> runs;
    std::vector<core::MemoryItem> memory;
    std::vector<core::MailboxAccount> accounts;
    std::vector<core::NotificationEvent> notifications;
    std::vector<core::AgentWakeup> wakeups;
    std::vector<core::UserAssignment> assignments;
    std::vector<core::DecisionItem> decisions;

    // The dates are laid out around a clock at noon on 10 March 2026, which the tests using this
    // store set. Many entries are changed afterwards by index, so inserting one in the middle of a
    // list changes which record gets the extra fields, and the expected figures with it.
    Busy() {
        // Three mails are from today, one from earlier this month and one from March of last year.
        // That gives 3 scanned today and 4 this month against 1 a year ago. Today's three have
        // different decisions, so the blocked, protected and important counts are 1 each.
        events = {mail("e1", "2026-03-10T00:30:00Z", MailDecision::Ignored),
                  mail("e2", "2026-03-10T08:00:00Z", MailDecision::Protected),
                  mail("e3", "2026-03-10T09:00:00Z", MailDecision::Important),
                  mail("e4", "2026-03-02T09:00:00Z", MailDecision::Normal),
                  mail("e5", "2025-03-05T09:00:00Z", MailDecision::Normal)};
        // e3 is the only mail of today with a changed privacy level and a processing time; it is
        // the one counted as touched by AI, and the other two are untouched.
        events[2].privacy_level = core::PrivacyLevel::S4MailBody;
        events[2].processed_at = events[2].received_at;
        events[3].ai_processed_at = events[3].received_at;

        using core::RuleAction;
        using core::RuleType;
        // The rules take their labels from different places: r_a shows its address, r_b its
        // keyword. r_c has no text of its own and shows the mailbox id of its predicate, set just
        // below.
        rules = {testing::rule("r_a", RuleType::Allow, RuleAction::AiJudge, "a@x.com"),
                 testing::rule("r_b", RuleType::Keyword, RuleAction::AiJudge, "发票"),
                 testing::rule("r_c", RuleType::Mailbox, RuleAction::Skip, "")};
        rules[2].predicate.mailbox_id = "mailbox_a";
        // The sentence a rule was written from marks it as a natural-language rule. One of three
        // has it, hence a ratio of 1/3.
        rules[1].source_utterance = "发票都放行";
        // r_b has the most hits, but they are from January; r_c has the only hit of today. This
        // separates ranking by all hits from ranking by the period's own hits, and it leaves one
        // hit within the last 30 days.
        hits = {{"h1", "r_b", "e1", ts("2026-01-01T00:00:00Z")},
                {"h2", "r_b", "e1", ts("2026-01-02T00:00:00Z")},
                {"h3", "r_c", "e2", ts("2026-03-10T01:00:00Z")}};

        using T = core::HarnessTaskType;
        using S = core::HarnessRunStatus;
        // run_2 and run_3 are the thread runs of the last seven days, one failed and one
        // succeeded, for a rate of 0.5. run_4 has no times at all, and run_5 lies in the previous
        // month.
        runs = {testing::run("run_1", T::ClassifyImportance, S::Succeeded, "2026-03-10T01:00:00Z"),
                testing::run("run_2", T::SynthesizeThreadLine, S::Failed, "2026-03-09T01:00:00Z"),
                testing::run("run_3", T::SynthesizeThreadLine, S::Succeeded, "2026-03-08T01:00:00Z"),
                testing::run("run_4", T::ReviewActiveItems, S::Queued, std::nullopt),
                testing::run("run_5", T::ClassifyImportance, S::Succeeded, "2026-02-10T01:00:00Z")};
        runs[0].cost.tier_used = core::ModelTier::Capable;
        runs[0].cost.input_tokens_cache_read = 1000;
        runs[0].cost.price_micros = 400;
        // The other four runs have no Provider usage and count as estimated.
        runs[0].cost.usage_source = core::UsageSource::Provider;
        // run_4 names no tier, so its 50 is counted as fast. Having no start or finish time, it is
        // treated as happening now and enters today's cost.
        runs[3].cost.price_micros = 50;
        runs[3].cost.degraded_from_tier = core::ModelTier::Capable;
        runs[4].cost.price_micros = 1000;

        memory = {testing::memory_item("m_manual", core::MemoryKind::Preference, "偏好", "manual"),
                  testing::memory_item("m_one", core::MemoryKind::Todo, "待办", "e3", "2026-03-10T02:00:00Z")};
        // The later use belongs to the second item, so the expected order is the reverse of the
        // stored one.
        memory[0].last_used_at = ts("2026-03-09T00:00:00Z");
        memory[1].last_used_at = ts("2026-03-10T00:00:00Z");

        accounts = {testing::mailbox("mailbox_a", "a@me.com"), testing::mailbox("mailbox_b", "b@me.com")};
        accounts[0].updated_at = ts("2026-03-10T11:00:00Z");  // 3600 s ago
        accounts[1].updated_at = ts("2026-03-10T13:00:00Z");  // in the future: 0 s
        accounts[1].status = core::MailboxStatus::Error;

        // Each notification is shown at the same time today, so the figures differ only by sender
        // and by what the user did.
        const auto shown = [](std::string sender, std::optional<core::NotificationUserAction> action) {
            core::NotificationEvent n;
            n.sender = std::move(sender);
            n.shown_at = ts("2026-03-10T10:00:00Z");
            n.user_action = action;
            return n;
        };
        using A = core::NotificationUserAction;
        // Two of five were opened, for an open rate of 0.4, and the one without an action is
        // pending. Dismissed and Timeout both count as ignored, which gives c@x its 2. b@x is
        // stored before a@x to show that the tie is put in id order.
        notifications = {shown("b@x", A::Opened), shown("a@x", A::Opened), shown("c@x", A::Dismissed),
                         shown("c@x", A::Timeout), shown("d@x", std::nullopt)};

        // Every wakeup points at assign_1. Without a fired time the optional stays empty, and the
        // wakeup is in no time window.
        const auto wakeup = [](core::WakeupKind kind, core::WakeupStatus status, std::optional<std::string_view> fired) {
            core::AgentWakeup w;
            w.kind = kind;
            w.status = status;
            w.target_kind = core::WakeupTargetKind::Assignment;
            w.target_id = "assign_1";
            if (fired) w.fired_at = ts(*fired);
            return w;
        };
        using K = core::WakeupKind;
        using W = core::WakeupStatus;
        // Three fired in the last seven days, the one with an error included. Two of those are
        // backstop sweeps, one good and one with an error, so the backstop rate is 0.5. The
        // February sweep is too old to change either figure.
        wakeups = {wakeup(K::AssignmentCheck, W::Fired, "2026-03-09T00:00:00Z"),
                   wakeup(K::BackstopSweep, W::Fired, "2026-03-09T00:00:00Z"),
                   wakeup(K::BackstopSweep, W::FiredWithError, "2026-03-09T00:00:00Z"),
                   wakeup(K::BackstopSweep, W::Fired, "2026-02-01T00:00:00Z"),
                   wakeup(K::ThreadRescan, W::Superseded, std::nullopt)};
        // The text marks a collapsed catch-up, but the count still expects 0 because this wakeup
        // has no fired time to place it in the window.
        wakeups[4].last_error = "catch_up_collapsed";
        assignments.resize(2);
        assignments[0].id = "assign_1";  // its only wakeup has fired: missing one
        assignments[1].id = "assign_2";
        // Completed assignments need no wakeup, so assign_2 is not reported as missing one
        // although nothing points at it.
        assignments[1].status = core::AssignmentStatus::Completed;

        // Both decisions were created within the last 30 days. One is resolved and one keeps its
        // default status, which gives one pending item and a response rate of 1/2.
        decisions.resize(2);
        decisions[0].created_at = ts("2026-03-01T00:00:00Z");
        decisions[0].status = core::DecisionStatus::Resolved;
        decisions[1].created_at = ts("2026-03-05T00:00:00Z");
    }

    // The usage comes from the caller because the month and total AI cost are read from it. It
    // should be computed from this store's runs, or those figures will not fit the rest.
    dashboard::DashboardSources sources(const AiUsageDto& usage) const {
        dashboard::DashboardSources s;
        s.events = events;
        s.rules = rules;
        s.rule_hits = hits;
        s.runs = runs;
        s.memory_items = memory;
        s.accounts = accounts;
        s.notifications = notifications;
        s.wakeups = wakeups;
        s.assignments = assignments;
        s.decision_items = decisions;
        s.ai_usage = usage;
        return s;
    }
};

TEST(ServiceDashboard, BusyPeriods) {
    FixedClock clock("2026-03-10T12:00:00Z");
    const Busy b;
    // The usage has to exist before the overview, which takes it as one of its sources.
    const auto usage = dashboard::ai_usage_from_storage({}, b.runs);
    const auto o = dashboard::dashboard_overview_from_storage(b.sources(usage));

    const auto& today = o.period_today;
    EXPECT_EQ(today.privacy.scanned, 3u);  // the mail at 00:30 UTC counts for that UTC day
    EXPECT_EQ(today.privacy.blocked, 1u);
    EXPECT_EQ(today.privacy.protected_, 1u);
    EXPECT_EQ(today.privacy.ai_untouched, 2u);
    EXPECT_EQ(today.privacy.ai_touched, 1u);
    // Blocked and protected mail both count as intercepted: (1 + 1) / 3.
    EXPECT_FLOAT_EQ(today.privacy.interception_rate, 2.0f / 3.0f);
    EXPECT_EQ(today.ai_efficiency.important, 1u);
    EXPECT_EQ(today.ai_efficiency.generated_todos, 1u);
    EXPECT_FLOAT_EQ(today.ai_efficiency.automation_rate, 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(today.ai_synthesis.thread_success_rate_7d, 0.5f);
    EXPECT_EQ(today.ai_synthesis.pending_decision_items, 1u);
    EXPECT_FLOAT_EQ(today.ai_synthesis.decision_response_rate_30d, 0.5f);

    // Top memory: latest used first; a manual item without sources counts 0, any other at least 1.
    ASSERT_EQ(today.memory_loop.top_memory.size(), 2u);
    EXPECT_EQ(today.memory_loop.top_memory[0], (DashboardTopItemDto{"m_one", "待办", 1}));
    EXPECT_EQ(today.memory_loop.top_memory[1], (DashboardTopItemDto{"m_manual", "偏好", 0}));

    // Top rules rank by all-time hits in every period; rules without hits keep rule order.
    const std::vector<DashboardTopItemDto> top_rules = {{"r_b", "发票", 2}, {"r_c", "mailbox_a", 1}, {"r_a", "a@x.com", 0}};
    EXPECT_EQ(today.rule_authoring.top_rules, top_rules);
    EXPECT_EQ(o.period_total.rule_authoring.top_rules, top_rules);
    EXPECT_EQ(today.rule_authoring.rule_hits, 1u);
    EXPECT_EQ(today.rule_authoring.rule_hits_30d, 1u);
    EXPECT_EQ(o.period_total.rule_authoring.rule_hits, 3u);
    EXPECT_EQ(today.rule_authoring.nl_rule_count, 1u);
    EXPECT_FLOAT_EQ(today.rule_authoring.nl_rule_ratio, 1.0f / 3.0f);

    // AI cost: today over today's runs (the queued one counts as now), month and total from the usage.
    ASSERT_TRUE(today.ai_cost);
    EXPECT_EQ(today.ai_cost->by_tier.capable.cost_micros, 400u);
    EXPECT_EQ(today.ai_cost->by_tier.fast.cost_micros, 50u);
    EXPECT_EQ(today.ai_cost->cache_savings_micros, 300000u);  // 1000 × (400 − 100)
    EXPECT_EQ(today.ai_cost->degraded_runs, 1u);
    // The cost of both tiers is divided by the scanned mail: (400 + 50) / 3 = 150.
    EXPECT_EQ(today.ai_cost->average_cost_per_mail_micros, 150u);
    // Only two runs count for today, so 4 shows that this figure covers all runs and not just
    // those of the period.
    EXPECT_EQ(today.ai_cost->estimated_rows, 4u);
    EXPECT_EQ(o.period_month.ai_cost->by_tier, usage.current_month.by_tier);
    // 50 from the queued run plus 1000 from the February run. The month figure leaves out the
    // latter, which shows up as the previous month's cost instead.
    EXPECT_EQ(o.period_total.ai_cost->by_tier.fast.cost_micros, 1050u);
    // Yesterday's settled runs cost nothing; the queued run is in no previous range.
    EXPECT_EQ(today.comparison.previous_cost_micros, 0u);
    EXPECT_EQ(o.period_month.comparison.previous_cost_micros, 1000u);
    EXPECT_EQ(o.period_month.comparison.previous_label, "2026-02");
    EXPECT_FLOAT_EQ(o.period_month.comparison.year_over_year_scanned_delta_ratio, 3.0f);  // 4 vs 1 a year ago
    EXPECT_EQ(o.period_month.comparison.year_ago_scanned, 1u);
    // The store holds mail a year old: every period says so, the total too (it has no comparison).
    for (const auto* p : {&today, &o.period_month, &o.period_total}) EXPECT_TRUE(p->comparison.has_year_ago_mail);

    const auto& health = today.system_health;
    EXPECT_FLOAT_EQ(health.mailbox_success_rate, 0.5f);
    // The queued run has no result yet and does not lower the rate; run_1 is the one settled run
    // of today.
    EXPECT_FLOAT_EQ(health.harness_success_rate, 1.0f);
    // The newest sync time is reported as stored, even though it is an hour ahead of the clock.
    // Only the delay is held at 0, so the average is (3600 + 0) / 2 = 1800.
    EXPECT_EQ(health.last_sync_at, ts("2026-03-10T13:00:00Z"));
    EXPECT_EQ(health.average_sync_delay_seconds, 1800u);
    EXPECT_EQ(health.degraded_runs_recent, 1u);
    EXPECT_EQ(health.wakeup_fire_count_7d, 3u);
    EXPECT_EQ(health.catch_up_collapsed_count, 0u);  // superseded but never fired
    EXPECT_FLOAT_EQ(health.backstop_success_rate, 0.5f);
    EXPECT_EQ(health.active_assignment_missing_wakeups, 1u);

    const auto& n = today.notify_response;
    EXPECT_EQ(n.shown, 5u);
    EXPECT_EQ(n.pending, 1u);
    EXPECT_FLOAT_EQ(n.open_rate, 0.4f);
    EXPECT_EQ(n.top_engaged_senders, (std::vector<DashboardTopItemDto>{{"a@x", "a@x", 1}, {"b@x", "b@x", 1}}));
    EXPECT_EQ(n.top_ignored_senders, (std::vector<DashboardTopItemDto>{{"c@x", "c@x", 2}}));
}

TEST(ServiceDashboard, AiUsage) {
    FixedClock clock("2026-03-10T12:00:00Z");
    const Busy b;
    const auto u = dashboard::ai_usage_from_storage({}, b.runs);
    EXPECT_EQ(u.current_month.period_label, "2026-03");
    EXPECT_EQ(u.current_month.by_tier.fast.cost_micros, 50u);  // the February run is only in the total
    EXPECT_EQ(u.cumulative.period_label, "总计");
    EXPECT_EQ(u.cumulative.by_tier.fast.cost_micros, 1050u);
    EXPECT_EQ(u.cumulative.cache_savings_micros, 300000u);
    // This is run_1, the newest settled run. The queued run counts as now for its cost but does
    // not move the last call to noon.
    EXPECT_EQ(u.last_call_at, "03-10 01:00");
    EXPECT_EQ(u.estimated_rows, 4u);
    EXPECT_EQ(u.period_label, "本月");
    // Tokens read from the cache count as input; no other run has any tokens.
    EXPECT_EQ(u.input_tokens, 1000u);
    // The runs cost 1450 micros together, well below the 10000 that make one cent, so the figure
    // in whole cents is 0.
    EXPECT_EQ(u.estimated_cost_cents, 0u);

    // Without any settled run the newest AI-call audit record gives the last call time.
    const std::vector<core::AuditLog> logs = {
        testing::audit("a1", "x", {}, core::AuditAction::Fetch, "2026-03-09T10:00:00Z"),
        testing::audit("a2", "x", {}, core::AuditAction::AiCall, "2026-03-08T07:05:00Z")};
    // The fetch record is newer but is not an AI call, so the older record gives the time. With
    // neither runs nor logs there is no time at all.
    EXPECT_EQ(dashboard::ai_usage_from_storage(logs, {}).last_call_at, "03-08 07:05");
    EXPECT_FALSE(dashboard::ai_usage_from_storage({}, {}).last_call_at);
}

TEST(ServiceDashboard, TopSenders) {
    // A hash map has no fixed order, so the result must be settled by the sort alone: higher
    // counts first, then ids in ascending order. Six senders go in and five come out. d, e and f
    // all have 1, and f@x is dropped because its id is last.
    const std::unordered_map<std::string, uint64_t> counts = {{"f@x", 1}, {"b@x", 2}, {"a@x", 2}, {"c@x", 5},
                                                              {"d@x", 1}, {"e@x", 1}};
    const auto top = dashboard::top_sender_items(counts);
    std::vector<std::string> ids;
    for (const auto& t : top) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c@x", "a@x", "b@x", "d@x", "e@x"}));
}

TEST(ServiceDashboard, HeaderCounters) {
    FixedClock clock("2026-03-10T12:00:00Z");
    std::vector<core::MailEvent> events = {
        mail("now", "2026-03-10T11:59:59Z", MailDecision::Important),
        mail("soon", "2026-03-10T12:30:00Z", MailDecision::Normal),    // under an hour ahead: age 0
        mail("ahead", "2026-03-10T13:00:00Z", MailDecision::Ignored),  // an hour ahead: not counted
        mail("old", "2026-03-10T04:00:01Z", MailDecision::Protected),  // 7 hours old: first slot
        mail("older", "2026-03-10T04:00:00Z", MailDecision::Pending)};
    const auto s = dashboard::dashboard_stats_from_storage(events, {}, {});
    // A mail's slot is 7 minus its age in whole hours, so the newest hour is last. "now" and
    // "soon" share slot 7. "old" is one second short of eight hours and still gets slot 0, while
    // "older" is exactly eight hours old and has no slot.
    EXPECT_EQ(s.spark, (std::array<uint32_t, 8>{1, 0, 0, 0, 0, 0, 0, 2}));
    // The day's counters do not depend on the slots: all five mails are from 10 March, and the one
    // an hour ahead is the blocked one.
    EXPECT_EQ(s.scanned_today, 5u);
    // Important and Normal mail both count as allowed. The Pending one is scanned but is in none
    // of the three decision counters, so they add up to 4.
    EXPECT_EQ(s.allowed, 2u);
    EXPECT_EQ(s.protected_, 1u);
    EXPECT_EQ(s.blocked, 1u);
}

}  // namespace
}  // namespace pellora::app
