// The dashboard's drill-downs as the commands answer them, from the store's day counts, tallies and
// totals, equal the same drill-downs worked out from every table read whole: every metric, both trend
// ranges, every breakdown range and dimension, at clock times on and beside month and year boundaries,
// over a store with mail in several mailboxes over more than a year, several rules (one removed), runs
// of both tiers in every status (some never started, some never finished), reminders, memory,
// candidates, thread lines and decision items.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "service/core/pel_app.hpp"
#include "service/views/dashboard.hpp"
#include "service/views/dashboard_tables.hpp"
#include "service/views/first_scan.hpp"
#include "service_test_support.hpp"
#include "service_views_support.hpp"
#include "storage/sqlite.hpp"

namespace pellora::app {
namespace {

constexpr int64_t kHour = 3600;

// `n` times `step` hours before 2026-03-10T12:00:00Z, plus `odd` seconds (a fraction when odd is set).
core::Timestamp back(int n, int64_t step, bool fraction = false) {
    const auto base = ts("2026-03-10T12:00:00Z");
    auto t = *base.sub_seconds(int64_t{n} * step * kHour + (n % 5) * 61);
    if (fraction) t = ts(fmt::format("{}.25Z", t.to_rfc3339().substr(0, 19)));
    return t;
}

void fill(core::CoreStorage& store) {
    using core::MailDecision;
    const MailDecision decisions[] = {MailDecision::Ignored, MailDecision::Protected, MailDecision::Important,
                                      MailDecision::Normal, MailDecision::Pending};
    ASSERT_TRUE(store.upsert_mailbox_account(testing::mailbox("mb_work", "work@example.org")));
    auto home = testing::mailbox("mb_home", "home@example.org");
    home.display_name = "家";
    ASSERT_TRUE(store.upsert_mailbox_account(home));
    // Mail every 29 hours over about 16 months; mb_gone has no account left.
    for (int n = 0; n < 400; ++n) {
        const char* const boxes[] = {"mb_work", "mb_home", "mb_gone"};
        core::MailEvent e = testing::mail(fmt::format("e{:03}", n), "2026-01-01T00:00:00Z", decisions[(n * 3) % 5],
                                          boxes[(n / 2) % 3]);
        e.message_uid = std::to_string(n + 1);
        e.received_at = back(n, 29, n % 9 == 4);
        e.created_at = e.updated_at = e.received_at;
        // Some taken in long after they were sent, as a history pull takes them.
        if (n % 4 == 2) e.created_at = e.updated_at = back(n / 3, 29);
        if (n % 3 == 0) e.privacy_level = core::PrivacyLevel::S4MailBody;
        if (n % 4 == 1) e.ai_processed_at = e.received_at;
        ASSERT_TRUE(store.insert_mail_event(e));
    }
    using core::RuleAction;
    using core::RuleType;
    ASSERT_TRUE(store.save_mail_rule(testing::rule("r_boss", RuleType::Block, RuleAction::Skip, "boss@example.org")));
    ASSERT_TRUE(store.save_mail_rule(testing::rule("r_bill", RuleType::Keyword, RuleAction::NotifyOnly, "发票")));
    ASSERT_TRUE(store.save_mail_rule(testing::rule("r_news", RuleType::SenderDomain, RuleAction::AiJudge, "news.example")));
    // Hits every 13 hours over about seven months; r_old's rule is gone.
    for (int n = 0; n < 400; ++n) {
        const char* const rules[] = {"r_boss", "r_bill", "r_bill", "r_news", "r_old"};
        ASSERT_TRUE(store.insert_rule_hit_event(
            {fmt::format("h{:03}", n), rules[(n * 7) % 5], fmt::format("e{:03}", n), back(n, 13, n % 4 == 3)}));
    }
    // Runs every 61 hours over about 14 months.
    const core::HarnessTaskType tasks[] = {core::HarnessTaskType::ClassifyImportance,
                                           core::HarnessTaskType::SynthesizeThreadLine,
                                           core::HarnessTaskType::ExtractDecisionItem,
                                           core::HarnessTaskType::ComposeReply};
    const core::HarnessRunStatus statuses[] = {core::HarnessRunStatus::Succeeded, core::HarnessRunStatus::Failed,
                                               core::HarnessRunStatus::Running, core::HarnessRunStatus::Queued,
                                               core::HarnessRunStatus::Succeeded};
    for (int n = 0; n < 180; ++n) {
        core::HarnessRun r = testing::run(fmt::format("run_{:03}", n), tasks[n % 4], statuses[n % 5], std::nullopt);
        r.event_id = fmt::format("e{:03}", n);
        r.input_hash = fmt::format("in{}", n);
        const auto at = back(n, 61, n % 6 == 2);
        if (n % 11 != 5 && n % 11 != 7) r.started_at = at;  // 5: dated by its finish; 7: never dated
        if (n % 11 != 7) r.finished_at = *at.add_seconds(40);
        core::HarnessRunCost& c = r.cost;
        c.tier_used = n % 3 == 0 ? core::ModelTier::Capable : core::ModelTier::Fast;
        c.input_tokens_uncached = 50 + n;
        c.input_tokens_cache_read = n % 4 == 0 ? 10 * n : 0;
        c.input_tokens_cache_write = n % 3;
        c.output_tokens = 7 + n % 13;
        c.price_micros = 300 * n + 11;
        if (n % 6 <= 1) {
            c.degraded_from_tier = core::ModelTier::Capable;
            c.degrade_reason = "remote_model_unavailable";
        }
        ASSERT_TRUE(store.insert_harness_run(r));
    }
    const core::ReminderStatus reminder_statuses[] = {core::ReminderStatus::Sent, core::ReminderStatus::Pending,
                                                      core::ReminderStatus::Failed, core::ReminderStatus::Sent};
    for (int n = 0; n < 90; ++n) {
        auto t = testing::reminder(fmt::format("rem{:02}", n), fmt::format("e{:03}", n),
                                   core::ReminderChannel::Bubble, reminder_statuses[n % 4]);
        t.scheduled_at = back(n, 47, n % 5 == 1);
        ASSERT_TRUE(store.insert_reminder_task(t));
    }
    for (int n = 0; n < 30; ++n) {
        auto m = testing::memory_item(fmt::format("mem{:02}", n), n % 3 ? core::MemoryKind::Todo : core::MemoryKind::Contact,
                                      "待办", fmt::format("e{:03}", n));
        m.created_at = m.updated_at = back(n, 131);
        ASSERT_TRUE(store.insert_memory_item(m));
        core::MemoryCandidate mc;
        mc.id = fmt::format("mc{:02}", n);
        mc.event_id = fmt::format("e{:03}", n);
        mc.title = "联系人";
        mc.status = n % 3 ? core::MemoryCandidateStatus::Pending : core::MemoryCandidateStatus::Approved;
        mc.created_at = back(n, 97);
        ASSERT_TRUE(store.insert_memory_candidate(mc));
        core::RuleCandidate rc;
        rc.id = fmt::format("rc{:02}", n);
        rc.status = n % 4 ? core::RuleCandidateStatus::Pending : core::RuleCandidateStatus::Rejected;
        rc.created_by_run_id = "run_000";
        rc.created_at = back(n, 89);
        ASSERT_TRUE(store.insert_rule_candidate(rc));
        core::ThreadLine l;
        l.id = fmt::format("line_{:02}", n);
        l.title = "报价";
        l.status_summary = "进行中";
        l.member_event_ids = {fmt::format("e{:03}", n)};
        l.source_run_id = "run_001";
        l.state = static_cast<core::ThreadLineState>(n % 4);
        l.created_at = back(n, 120);
        l.updated_at = back(n, 71);
        ASSERT_TRUE(store.insert_thread_line(l));
        core::DecisionItem d;
        d.id = fmt::format("item_{:02}", n);
        d.event_id = fmt::format("e{:03}", n);
        d.ask_text = "请确认";
        d.evidence_excerpt = "确认";
        d.source_run_id = "run_002";
        d.status = static_cast<core::DecisionStatus>(n % 3);
        d.created_at = back(n, 83);
        ASSERT_TRUE(store.insert_decision_item(d));
    }
}

TEST(ServiceDashboardBounded, DrillDownsEqualTheWholeTableComputation) {
    testing::FixedClock clock("2026-03-10T12:00:00Z");
    std::shared_ptr<core::CoreStorage> store(core::SqliteStorage::open_in_memory().value());
    ASSERT_NO_FATAL_FAILURE(fill(*store));
    store->delete_mail_rule("r_news").value();  // its hits stay, labelled by id
    auto app = testing::make_app({.version = "1.0.0",
                                  .credential_store = std::make_shared<core::InMemoryCredentialStore>(),
                                  .storage = store});
    ASSERT_TRUE(app);

    auto whole = read_dashboard_tables(*store, DashboardRead::Whole);
    auto rules = store->list_mail_rules();
    auto accounts = store->list_mailbox_accounts();
    ASSERT_TRUE(whole && rules && accounts);
    const dashboard::BreakdownSources whole_breakdown = whole->breakdown_sources(*rules, *accounts);

    const std::vector<std::string_view> metrics = {
        "scanned",       "blocked",         "protected",      "important",          "ai_untouched",
        "ai_touched",    "rule_hits",       "rule_hits_30d",  "harness_runs",       "degraded_runs",
        "thread_synthesis_runs", "notifications", "generated_todos", "pending_candidates",
        "active_thread_lines",   "pending_decision_items", "cost", "tokens"};
    std::map<std::string_view, uint64_t> trend_sums;
    std::map<std::string, size_t> breakdown_items;
    // On a month's first day just after midnight, a year's first day, a month's last minute, a leap
    // month's end, and mid-month.
    for (std::string_view at : {"2026-03-01T00:30:00Z", "2026-01-01T00:10:00Z", "2026-02-28T23:59:30Z",
                                "2025-03-31T23:00:00Z", "2026-03-10T12:00:00Z"}) {
        clock.set(at);
        for (std::string_view metric : metrics) {
            for (std::string_view range : {"30d", "12m"}) {
                SCOPED_TRACE(fmt::format("{} trend {} {}", at, metric, range));
                auto bounded = app->dashboard_trend(metric, range);
                ASSERT_TRUE(bounded) << bounded.error().display();
                EXPECT_EQ(*bounded, dashboard::dashboard_trend_from_storage(whole->trend_sources(), metric, range));
                for (const auto& p : *bounded) trend_sums[metric] += p.value;
            }
            for (std::string_view range : {"today", "month", "all"}) {
                for (std::string_view dimension : {"mailbox", "rule", "tier"}) {
                    SCOPED_TRACE(fmt::format("{} breakdown {} {} {}", at, metric, range, dimension));
                    auto bounded = app->dashboard_breakdown(metric, range, dimension);
                    ASSERT_TRUE(bounded) << bounded.error().display();
                    EXPECT_EQ(*bounded,
                              dashboard::dashboard_breakdown_from_storage(whole_breakdown, metric, range, dimension));
                    for (const auto& item : *bounded)
                        if (item.value > 0) ++breakdown_items[fmt::format("{} {}", range, dimension)];
                }
            }
        }
    }
    // None of the figures compared is empty throughout.
    for (std::string_view metric : metrics) {
        if (metric == "cost" || metric == "tokens") continue;  // counted as mail by the trend
        SCOPED_TRACE(metric);
        EXPECT_GT(trend_sums[metric], 0u);
    }
    for (std::string_view range : {"today", "month", "all"})
        for (std::string_view dimension : {"mailbox", "rule", "tier"}) {
            SCOPED_TRACE(fmt::format("{} {}", range, dimension));
            EXPECT_GT(breakdown_items[fmt::format("{} {}", range, dimension)], 0u);
        }
}

// The snapshot's mail figures, read from day tallies whose earlier days come summed, equal those worked
// out from every mail at the same clock times: each period's privacy, efficiency and comparison (the day
// and month before, the same day and month a year back), the stats, the first scan's counts and the
// decision totals.
TEST(ServiceDashboardBounded, SnapshotMailFiguresEqualTheWholeTableComputation) {
    testing::FixedClock clock("2026-03-10T12:00:00Z");
    std::shared_ptr<core::CoreStorage> store(core::SqliteStorage::open_in_memory().value());
    ASSERT_NO_FATAL_FAILURE(fill(*store));
    auto app = testing::make_app({.version = "1.0.0",
                                  .credential_store = std::make_shared<core::InMemoryCredentialStore>(),
                                  .storage = store});
    ASSERT_TRUE(app);
    auto whole = read_dashboard_tables(*store, DashboardRead::Whole);
    auto days = store->list_mail_day_tallies();
    ASSERT_TRUE(whole && days);
    uint64_t without_ai = 0, year_ago = 0;
    for (const auto& e : whole->events) without_ai += !e.ai_processed_at;
    for (std::string_view at : {"2026-03-01T00:30:00Z", "2026-01-01T00:10:00Z", "2026-02-28T23:59:30Z",
                                "2025-03-31T23:00:00Z", "2026-03-10T12:00:00Z", "2025-12-05T08:00:00Z"}) {
        SCOPED_TRACE(at);
        clock.set(at);
        const core::Timestamp now = ts(std::string(at));
        auto snap = app->snapshot();
        ASSERT_TRUE(snap) << snap.error().display();
        dashboard::DashboardSources sources;
        sources.events = whole->events;
        sources.memory_items = whole->memory;
        sources.memory_candidates = whole->memory_candidates;
        sources.rule_candidates = whole->rule_candidates;
        sources.rule_hits = whole->hits;
        sources.runs = whole->runs;
        sources.ai_usage = snap->ai_usage;  // the month's cost the comparison sets against the month before
        const DashboardOverviewDto expected = dashboard::dashboard_overview_from_storage(sources);
        const auto periods = {std::pair{&expected.period_today, &snap->dashboard_overview.period_today},
                              std::pair{&expected.period_month, &snap->dashboard_overview.period_month},
                              std::pair{&expected.period_total, &snap->dashboard_overview.period_total}};
        for (const auto& [want, got] : periods) {
            SCOPED_TRACE(want->label);
            EXPECT_EQ(got->privacy, want->privacy);
            EXPECT_EQ(got->ai_efficiency, want->ai_efficiency);
            EXPECT_EQ(got->comparison, want->comparison);
            year_ago += got->comparison.year_over_year_scanned_delta_ratio != 0.0f;
        }
        auto recent = store->list_mail_events_received_since(DashboardStats::recent_since(now));
        ASSERT_TRUE(recent);
        const auto scanned = core::mail_scan_day_tallies_of(whole->events);
        EXPECT_EQ(snap->stats,
                  DashboardStats::from_tallies(*days, scanned, *recent, whole->memory, whole->memory_candidates, now));
        const FirstScanSummaryDto first = service::first_scan_summary_from(*days, {}, {});
        EXPECT_EQ(snap->first_scan_summary.scanned_count, first.scanned_count);
        EXPECT_EQ(snap->first_scan_summary.deadline_hint_count, first.deadline_hint_count);
        EXPECT_EQ(snap->first_scan_summary.bill_or_otp_count, first.bill_or_otp_count);
        EXPECT_EQ(snap->decisions_total, whole->events.size());
        EXPECT_EQ(snap->decisions_unprocessed, without_ai);
        // The overview command reads only what the overview is built from, and answers as the snapshot.
        auto overview = app->dashboard_overview();
        ASSERT_TRUE(overview) << overview.error().display();
        EXPECT_EQ(*overview, snap->dashboard_overview);
    }
    // The comparisons a year back are not empty ones.
    EXPECT_GT(year_ago, 0u);
}

// A run total held at its largest value: the all-time tier breakdown comes from the runs themselves.
// Mail sent months ago and taken in today counts as scanned today, in the sentinel's line and in the
// dashboard's day and month; mail the AI read is not "kept from the AI" whatever it decided.
TEST(ServiceDashboardBounded, TheDayAMailIsTakenInIsTheDayItIsScanned) {
    testing::FixedClock clock("2026-03-10T12:00:00Z");
    std::shared_ptr<core::CoreStorage> store(core::SqliteStorage::open_in_memory().value());
    auto app = testing::make_app({.version = "1.0.0",
                                  .credential_store = std::make_shared<core::InMemoryCredentialStore>(),
                                  .storage = store});
    ASSERT_TRUE(app);
    using core::MailDecision;
    struct Seed {
        const char* id;
        const char* received;
        const char* taken_in;
        MailDecision decision;
        bool ai_read;
    };
    const Seed seeds[] = {
        // A history pull today of mail from November: one put aside by a rule, two read by the AI.
        {"old_rule_ignored", "2025-11-03T09:00:00Z", "2026-03-10T08:00:00Z", MailDecision::Ignored, false},
        {"old_ai_ignored", "2025-11-04T09:00:00Z", "2026-03-10T08:00:01Z", MailDecision::Ignored, true},
        {"old_ai_important", "2025-11-05T09:00:00Z", "2026-03-10T08:00:02Z", MailDecision::Important, true},
        // Received and taken in today.
        {"new_protected", "2026-03-10T07:00:00Z", "2026-03-10T07:00:05Z", MailDecision::Protected, false},
        // Received and taken in yesterday, and received yesterday but taken in today.
        {"yesterday", "2026-03-09T10:00:00Z", "2026-03-09T10:00:03Z", MailDecision::Normal, true},
        {"late_yesterday", "2026-03-09T23:59:00Z", "2026-03-10T00:01:00Z", MailDecision::Normal, true},
        // Taken in last month.
        {"february", "2026-02-02T10:00:00Z", "2026-02-20T10:00:00Z", MailDecision::Ignored, false},
    };
    int uid = 0;
    for (const Seed& seed : seeds) {
        core::MailEvent e = testing::mail(seed.id, seed.received, seed.decision);
        e.message_uid = std::to_string(++uid);
        e.created_at = e.updated_at = ts(seed.taken_in);
        e.processed_at = e.created_at;
        if (seed.ai_read) e.ai_processed_at = e.created_at;
        ASSERT_TRUE(store->insert_mail_event(e));
    }
    auto snap = app->snapshot();
    ASSERT_TRUE(snap) << snap.error().display();
    EXPECT_EQ(snap->stats.scanned_today, 5u);
    struct Want {
        const DashboardPeriodDto* period;
        uint64_t scanned, blocked, protected_, kept_from_ai, ai_touched, previous_scanned, previous_kept;
    };
    const DashboardOverviewDto& o = snap->dashboard_overview;
    const Want wants[] = {
        {&o.period_today, 5, 2, 1, 2, 3, 1, 0},
        {&o.period_month, 6, 2, 1, 2, 4, 1, 1},
        {&o.period_total, 7, 3, 1, 3, 4, 0, 0},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.period->label);
        const PrivacyGuardMetrics& p = w.period->privacy;
        EXPECT_EQ(p.scanned, w.scanned);
        EXPECT_EQ(p.blocked, w.blocked);
        EXPECT_EQ(p.protected_, w.protected_);
        EXPECT_EQ(p.ai_untouched, w.kept_from_ai);
        EXPECT_EQ(p.ai_touched, w.ai_touched);
        EXPECT_FLOAT_EQ(p.interception_rate, static_cast<float>(w.kept_from_ai) / static_cast<float>(w.scanned));
        EXPECT_EQ(w.period->comparison.previous_scanned, w.previous_scanned);
        EXPECT_EQ(w.period->comparison.previous_ai_untouched, w.previous_kept);
    }
    // What the store keeps by the day taken in follows a mail's later decision.
    auto e = *store->get_mail_event("old_ai_important").value();
    e.mark_decision(MailDecision::Protected, "protected by the user", e.privacy_level);
    e.ai_processed_at.reset();
    ASSERT_TRUE(store->update_mail_event(e));
    snap = app->snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->dashboard_overview.period_today.privacy.ai_untouched, 3u);
    EXPECT_EQ(snap->dashboard_overview.period_today.privacy.scanned, 5u);
}

TEST(ServiceDashboardBounded, SaturatedRunTotalsFallBackToTheRuns) {
    testing::FixedClock clock("2026-03-10T12:00:00Z");
    std::shared_ptr<core::CoreStorage> store(core::SqliteStorage::open_in_memory().value());
    auto big = testing::run("big", core::HarnessTaskType::ClassifyImportance, core::HarnessRunStatus::Succeeded,
                            "2026-03-10T01:00:00Z");
    big.cost.price_micros = UINT64_MAX - 5;
    auto more = testing::run("more", core::HarnessTaskType::SynthesizeThreadLine, core::HarnessRunStatus::Succeeded,
                             "2025-03-10T01:00:00Z");
    more.cost.price_micros = 100;
    auto undated = testing::run("undated", core::HarnessTaskType::ClassifyImportance, core::HarnessRunStatus::Queued,
                                std::nullopt);
    undated.cost.price_micros = 7;
    for (const auto& r : {big, more, undated}) ASSERT_TRUE(store->insert_harness_run(r));
    auto app = testing::make_app({.version = "1.0.0",
                                  .credential_store = std::make_shared<core::InMemoryCredentialStore>(),
                                  .storage = store});
    ASSERT_TRUE(app);
    auto cost = app->dashboard_breakdown("cost", "all", "tier");
    ASSERT_TRUE(cost) << cost.error().display();
    EXPECT_EQ(*cost, (std::vector<DashboardTopItemDto>{{"fast", "快速模型", UINT64_MAX}, {"capable", "高级模型", 0}}));
    auto syntheses = app->dashboard_breakdown("thread_synthesis_runs", "all", "tier");
    ASSERT_TRUE(syntheses);
    EXPECT_EQ(*syntheses, (std::vector<DashboardTopItemDto>{{"fast", "快速模型", 1}, {"capable", "高级模型", 0}}));
}

}  // namespace
}  // namespace pellora::app
