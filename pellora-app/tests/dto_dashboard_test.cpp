// Dashboard figures: shapes, key orders and the float forms of rates.
#include <gtest/gtest.h>

#include <limits>

#include "dto/dashboard.hpp"
#include "dto_test_support.hpp"

namespace pellora::app {
namespace {

// ai_cost gets a value here because the key counts dereference it and the full expected text wants
// an aiCost object; left empty, it would be written as null. The other figures keep their
// defaults.
DashboardPeriodDto empty_period(std::string label, std::string previous) {
    DashboardPeriodDto p;
    p.label = std::move(label);
    p.comparison.previous_label = std::move(previous);
    p.ai_cost = AiCostMetrics{};
    return p;
}

TEST(DashboardObjects, KeyCounts) {
    // key_count takes the outer object alone: the period gives 10 although its nested objects hold
    // many more keys. A field added to or dropped from a writer shows up here even for a type with
    // no full expected text, such as DashboardOverviewDto.
    const DashboardPeriodDto p = empty_period("今日", "昨日");
    EXPECT_EQ(key_count(p), 10u);
    EXPECT_EQ(key_count(p.comparison), 12u);
    EXPECT_EQ(key_count(p.privacy), 6u);
    EXPECT_EQ(key_count(p.ai_efficiency), 4u);
    EXPECT_EQ(key_count(p.ai_synthesis), 4u);
    EXPECT_EQ(key_count(p.memory_loop), 7u);
    EXPECT_EQ(key_count(*p.ai_cost), 6u);
    EXPECT_EQ(key_count(p.rule_authoring), 11u);
    EXPECT_EQ(key_count(p.system_health), 11u);
    EXPECT_EQ(key_count(p.notify_response), 11u);
    EXPECT_EQ(key_count(AiUsageDto{}), 10u);
    EXPECT_EQ(key_count(AiUsagePeriodDto{}), 5u);
    EXPECT_EQ(key_count(AiUsageTierDto{}), 5u);
    EXPECT_EQ(key_count(MemoryMetricsDto{}), 7u);
    EXPECT_EQ(key_count(DashboardOverviewDto{}), 4u);
}

TEST(DashboardObjects, EmptyPeriodGolden) {
    // The zeros tell the field types apart: floats print 0.0 and integers print 0.
    // averageCostPerMailMicros and averageSyncDelaySeconds are integers although they are
    // averages, while averageRetrievedMemory is a float. An unset lastSyncAt stays as null and
    // empty lists stay as [].
    EXPECT_EQ(text_of(empty_period("总计", "无上一周期")),
              R"({"label":"总计","comparison":{"previousLabel":"无上一周期","previousScanned":0,"previousAiUntouched":0,)"
              R"("previousRuleHits":0,"previousCostMicros":0,"scannedDeltaRatio":0.0,"aiUntouchedDeltaRatio":0.0,)"
              R"("ruleHitsDeltaRatio":0.0,"costDeltaRatio":0.0,"yearOverYearScannedDeltaRatio":0.0,)"
              R"("yearAgoScanned":0,"hasYearAgoMail":false},)"
              R"("privacy":{"scanned":0,"aiUntouched":0,"aiTouched":0,"blocked":0,"protected":0,"interceptionRate":0.0},)"
              R"("aiEfficiency":{"important":0,"generatedTodos":0,"pendingCandidates":0,"automationRate":0.0},)"
              R"("aiSynthesis":{"activeThreadLines":0,"pendingDecisionItems":0,"threadSuccessRate7d":0.0,)"
              R"("decisionResponseRate30d":0.0},"memoryLoop":{"activeMemory":0,"retrieveHitRate":0.0,)"
              R"("averageRetrievedMemory":0.0,"candidatesApproved":0,"candidatesRejected":0,"candidatesExpired":0,)"
              R"("topMemory":[]},"aiCost":{"byTier":{"capable":{"uncachedIn":0,"cacheRead":0,"cacheWrite":0,"output":0,)"
              R"("costMicros":0},"fast":{"uncachedIn":0,"cacheRead":0,"cacheWrite":0,"output":0,"costMicros":0}},)"
              R"("cacheSavingsMicros":0,"degradedRuns":0,"escalatedRuns":0,"averageCostPerMailMicros":0,"estimatedRows":0},)"
              R"("ruleAuthoring":{"ruleCount":0,"ruleHits":0,"ruleHits30d":0,"nlRuleCount":0,"nlRuleRatio":0.0,)"
              R"("candidatesPending":0,"candidatesApproved":0,"candidatesEdited":0,"candidatesRejected":0,)"
              R"("candidatesExpired":0,"topRules":[]},"systemHealth":{"mailboxSuccessRate":0.0,"harnessSuccessRate":0.0,)"
              R"("notifySuccessRate":0.0,"lastSyncAt":null,"averageSyncDelaySeconds":0,"degradedRunsRecent":0,)"
              R"("wakeupFireCount7d":0,"reviewFailureRate":0.0,"catchUpCollapsedCount":0,"backstopSuccessRate":0.0,)"
              R"("activeAssignmentMissingWakeups":0},"notifyResponse":{"shown":0,"opened":0,"dismissed":0,"snoozed":0,)"
              R"("timeout":0,"pending":0,"openRate":0.0,"dismissRate":0.0,"timeoutRate":0.0,"topEngagedSenders":[],)"
              R"("topIgnoredSenders":[]}})");
}

TEST(DashboardObjects, RatesAndOptionalCost) {
    DashboardComparisonDto c;
    c.previous_label = "2026-02";
    c.scanned_delta_ratio = 1.0f;
    c.ai_untouched_delta_ratio = -0.25f;
    // NaN has to come out as null between ordinary ratios without disturbing its neighbours. 1.0f
    // must keep its .0, and 0.1f, which is not exact in binary, must print as 0.1.
    c.rule_hits_delta_ratio = std::numeric_limits<float>::quiet_NaN();
    c.cost_delta_ratio = 2.5f;
    c.year_over_year_scanned_delta_ratio = 0.1f;
    c.year_ago_scanned = 7;
    c.has_year_ago_mail = true;
    // Matching the tail through the closing brace pins the order of these keys and shows that
    // nothing follows hasYearAgoMail.
    EXPECT_TRUE(text_of(c).ends_with(R"("scannedDeltaRatio":1.0,"aiUntouchedDeltaRatio":-0.25,"ruleHitsDeltaRatio":null,)"
                                     R"("costDeltaRatio":2.5,"yearOverYearScannedDeltaRatio":0.1,)"
                                     R"("yearAgoScanned":7,"hasYearAgoMail":true})"))
        << text_of(c);
    DashboardPeriodDto p = empty_period("今日", "昨日");
    p.ai_cost.reset();
    // A period without a cost keeps the aiCost key and writes null. Searching for the next key as
    // well pins its place before ruleAuthoring.
    EXPECT_NE(text_of(p).find(R"("aiCost":null,"ruleAuthoring")"), std::string::npos);
}

TEST(AiUsageDto, CarriesTheTokenLimit) {
    // Three period labels exist, one in each nested period and one at the top, and they get
    // different texts so that a mix-up shows. The token limit is left unset and still has to
    // appear, as 0. last_call_at is display text, written as given.
    AiUsageDto u;
    u.current_month.period_label = "2026-03";
    u.cumulative.period_label = "总计";
    u.last_call_at = "03-01 08:00";
    u.period_label = "本月";
    u.input_tokens = 30;
    u.output_tokens = 12;
    u.total_tokens = 42;
    u.estimated_cost_cents = 3;
    const std::string text = text_of(u);
    EXPECT_TRUE(text.starts_with(R"({"currentMonth":{"periodLabel":"2026-03","byTier":{"capable":)")) << text;
    EXPECT_TRUE(text.ends_with(R"("lastCallAt":"03-01 08:00","estimatedRows":0,"periodLabel":"本月","inputTokens":30,)"
                               R"("outputTokens":12,"totalTokens":42,"tokenLimit":0,"estimatedCostCents":3})"))
        << text;
    EXPECT_EQ(text_of(TrendPointDto{"03-01", 4}), R"({"label":"03-01","value":4})");
    EXPECT_EQ(text_of(DashboardTopItemDto{"a@x", "a@x", 2}), R"({"id":"a@x","label":"a@x","value":2})");
    // Filled by position, so reordering the members would shift the numbers without a compile
    // error. The distinct counts 1, 2, 3 land on expired, approved and rejected; memoryLoop in the
    // period writes approved, rejected, expired instead.
    MemoryMetricsDto m{0.5f, 4, 120.25f, 1.5f, 1, 2, 3};
    EXPECT_EQ(text_of(m), R"({"retrieveHitRate":0.5,"retrieveCalls":4,"averageInputTokens":120.25,)"
                          R"("averageRetrievedMemory":1.5,"candidatesExpired":1,"candidatesApproved":2,"candidatesRejected":3})");
}

}  // namespace
}  // namespace pellora::app
