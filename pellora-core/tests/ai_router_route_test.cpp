/*
 * Pins how a task is routed to a capable or a fast model endpoint, and how the chosen route
 * becomes a run cost record. The hand-written expectation table is compared with the production
 * table first, and the route tests then predict each outcome from a row's tier and degrade flag.
 * Overrides replace a task's default policy before the route is chosen, so the route reports the
 * policy in force. The endpoint builders hold no state, so calling one again gives the expected
 * value to compare against.
 */
#include "ai_router.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

namespace pellora::core {
namespace {

using T = HarnessTaskType;
constexpr ModelTier kCapable = ModelTier::Capable;
constexpr ModelTier kFast = ModelTier::Fast;

// The two builders differ in provider, URL, model and tier, so comparing whole endpoints shows
// which one was picked. Only the configured flag varies between calls.
ModelEndpoint capable_endpoint(bool configured) {
    return {"openai", "https://capable.example/v1", "capable-model", kCapable, configured};
}
ModelEndpoint fast_endpoint(bool configured) {
    return {"custom", "https://fast.example/v1", "fast-model", kFast, configured};
}

// Rows are filled by position and the last two fields are both bool, so swapping them still
// compiles. Degrade comes before escalate, the same order in which TaskPolicy and AiTaskOverride
// are filled here.
struct RouteRow {
    HarnessTaskType task;
    ModelTier tier;
    bool allow_degrade;
    bool allow_escalate;
};

// Which tier every task wants and what it may do when that tier is missing.
const std::vector<RouteRow> kExpectedRoutes = {
    {T::RetrieveMemory, kFast, false, false},       {T::ClassifyImportance, kFast, false, false},
    {T::ExtractAction, kCapable, true, false},      {T::CreateReminder, kCapable, true, false},
    {T::ProposeMemory, kCapable, true, false},      {T::ParseRule, kCapable, false, false},
    {T::SendNotification, kFast, false, false},     {T::ExtractDecisionItem, kFast, false, false},
    {T::SynthesizeThreadLine, kCapable, false, false}, {T::ComposeReply, kCapable, false, false},
    {T::ReviewActiveItems, kFast, false, false},    {T::ReviewSenderPattern, kFast, false, false},
    {T::ReviewFocusProject, kFast, false, false},   {T::ParseAssignment, kCapable, false, false},
    {T::ReviewAssignment, kFast, false, true},      {T::ChatPlanTurn, kCapable, false, false},
    {T::ChatToolCall, kFast, false, false},
};

TEST(TaskRouting, TableHasOneRowPerTaskInOrder) {
    const auto table = task_routing_table();
    // These two size checks must stop the test, because the loop runs to the size of the
    // production table and indexes the expected one with the same i. A longer production table
    // would otherwise read past the end.
    ASSERT_EQ(table.size(), 17u);
    ASSERT_EQ(kExpectedRoutes.size(), 17u);
    for (size_t i = 0; i < table.size(); ++i) {
        const auto& want = kExpectedRoutes[i];
        SCOPED_TRACE(std::string(enum_text(want.task)));
        EXPECT_EQ(table[i].task_type, want.task);
        EXPECT_EQ(table[i].tier, want.tier);
        EXPECT_EQ(table[i].allow_degrade, want.allow_degrade);
        EXPECT_EQ(table[i].allow_escalate, want.allow_escalate);
        // The wording of a note is free, but each row must have one.
        EXPECT_FALSE(table[i].note.empty());
        // With no overrides the default policy must come back unchanged. For ExtractAction that is
        // capable, degrade allowed, escalate not allowed.
        EXPECT_EQ(apply_task_override(want.task, {}),
                  (TaskPolicy{want.task, want.tier, want.allow_degrade, want.allow_escalate}));
    }
}

// Every task under the four configurations of the two endpoints.
TEST(TaskRouting, AllSeventeenRoutesUnderEveryConfiguration) {
    for (const auto& row : kExpectedRoutes) {
        SCOPED_TRACE(std::string(enum_text(row.task)));
        const TaskPolicy policy{row.task, row.tier, row.allow_degrade, row.allow_escalate};

        // With both endpoints configured the wanted tier is served directly, so a row that may
        // degrade still shows no degrade reason and no former tier.
        auto both = select_model_route(row.task, capable_endpoint(true), fast_endpoint(true), {});
        ASSERT_TRUE(both) << both.error();
        EXPECT_EQ(both->endpoint, row.tier == kCapable ? capable_endpoint(true) : fast_endpoint(true));
        EXPECT_EQ(both->policy, policy);
        EXPECT_FALSE(both->degrade_reason);
        EXPECT_FALSE(both->degraded_from_tier);
        EXPECT_FALSE(both->escalated_from_run_id);

        // Two kinds of task survive without the capable endpoint: those that wanted fast anyway,
        // and capable ones that may degrade. SendNotification gets the fast endpoint with both
        // degrade fields empty, ExtractAction gets it marked as degraded from capable, and
        // ParseRule fails with capable_unavailable.
        auto fast_only = select_model_route(row.task, capable_endpoint(false), fast_endpoint(true), {});
        if (row.tier == kFast || row.allow_degrade) {
            ASSERT_TRUE(fast_only) << fast_only.error();
            EXPECT_EQ(fast_only->endpoint, fast_endpoint(true));
            // A capable row reaches this branch only through its degrade flag, so the tier alone
            // tells whether a reason is expected.
            EXPECT_EQ(fast_only->degrade_reason,
                      row.tier == kCapable ? std::optional<std::string>("primary_unconfigured") : std::nullopt);
            EXPECT_EQ(fast_only->degraded_from_tier,
                      row.tier == kCapable ? std::optional<ModelTier>(kCapable) : std::nullopt);
        } else {
            ASSERT_FALSE(fast_only);
            EXPECT_EQ(fast_only.error(), "capable_unavailable");
        }

        // A fast task never moves up, whatever its escalate flag says.
        auto capable_only = select_model_route(row.task, capable_endpoint(true), fast_endpoint(false), {});
        if (row.tier == kCapable) {
            ASSERT_TRUE(capable_only) << capable_only.error();
            EXPECT_EQ(capable_only->endpoint, capable_endpoint(true));
        } else {
            // ReviewAssignment gives this check its weight: it is the one row whose escalate flag
            // is true, and it must still fail here although the capable endpoint is configured.
            ASSERT_FALSE(capable_only);
            EXPECT_EQ(capable_only.error(), "fast_unavailable");
        }

        // The error names the tier the policy asked for, not the last one tried. ExtractAction may
        // degrade, yet with fast missing too it reports capable_unavailable.
        auto neither = select_model_route(row.task, capable_endpoint(false), fast_endpoint(false), {});
        ASSERT_FALSE(neither);
        EXPECT_EQ(neither.error(), row.tier == kCapable ? "capable_unavailable" : "fast_unavailable");
    }
}

TEST(TaskRouting, OverridesAndErrors) {
    struct Case {
        std::string name;
        HarnessTaskType task;
        std::vector<AiTaskOverride> overrides;
        bool capable_configured;
        bool fast_configured;
        std::optional<ModelEndpoint> endpoint;  // absent: the error below
        // Read only when endpoint is absent; the rows that succeed leave it empty.
        std::string error;
        std::optional<std::string> degrade_reason;
    };
    // Each row isolates one rule. For "first of two overrides counts" both endpoints are
    // configured, so only the chosen override decides: the first says fast, the second capable,
    // and fast must win. For "override down to fast with fast missing" the override allows both
    // degrade and escalate and capable is configured, yet the route still fails.
    const std::vector<Case> cases = {
        {"override lets parse_rule degrade", T::ParseRule, {{T::ParseRule, kCapable, true, false}}, false, true,
         fast_endpoint(true), "", "primary_unconfigured"},
        {"override sends classification to the capable tier", T::ClassifyImportance,
         {{T::ClassifyImportance, kCapable, false, false}}, true, true, capable_endpoint(true), "", std::nullopt},
        {"capable classification without degrade", T::ClassifyImportance,
         {{T::ClassifyImportance, kCapable, false, false}}, false, true, std::nullopt, "capable_unavailable",
         std::nullopt},
        {"first of two overrides counts", T::ComposeReply,
         {{T::ComposeReply, kFast, false, false}, {T::ComposeReply, kCapable, true, true}}, true, true,
         fast_endpoint(true), "", std::nullopt},
        {"an override of another task changes nothing", T::ParseRule, {{T::ComposeReply, kCapable, true, false}},
         false, true, std::nullopt, "capable_unavailable", std::nullopt},
        {"override down to fast with fast missing", T::ExtractAction, {{T::ExtractAction, kFast, true, true}}, true,
         false, std::nullopt, "fast_unavailable", std::nullopt},
        {"review_assignment does not escalate here", T::ReviewAssignment, {}, true, false, std::nullopt,
         "fast_unavailable", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto route = select_model_route(c.task, capable_endpoint(c.capable_configured),
                                        fast_endpoint(c.fast_configured), c.overrides);
        // Leaving the iteration here keeps the checks below from dereferencing a route that holds
        // an error.
        if (!c.endpoint) {
            ASSERT_FALSE(route);
            EXPECT_EQ(route.error(), c.error);
            continue;
        }
        ASSERT_TRUE(route) << route.error();
        EXPECT_EQ(route->endpoint, *c.endpoint);
        EXPECT_EQ(route->degrade_reason, c.degrade_reason);
        // The route must carry the overridden policy. In the first case that means ParseRule with
        // degrade allowed, which its default row forbids.
        EXPECT_EQ(route->policy, apply_task_override(c.task, c.overrides));
    }
    const std::vector<AiTaskOverride> two = {{T::ParseRule, kFast, true, true}, {T::ParseRule, kCapable, false, false}};
    // The two overrides differ in tier and in both flags, so a blend of them, or the later one,
    // could not pass.
    EXPECT_EQ(apply_task_override(T::ParseRule, two), two[0]);
}

TEST(TaskRouting, RouteEndpointCarriesTheTierUsed) {
    // The caller's endpoint records are copied; the tier is the one actually used, and it is configured.
    ModelEndpoint odd_fast = fast_endpoint(true);
    // The record claims the capable tier but is passed in the fast position. The position decides
    // its role, so the route must report fast while model and URL come through as given.
    odd_fast.tier = kCapable;
    auto route = select_model_route(T::ExtractAction, capable_endpoint(false), odd_fast, {});
    ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(route->endpoint.tier, kFast);
    EXPECT_TRUE(route->endpoint.configured);
    EXPECT_EQ(route->endpoint.model, "fast-model");
    EXPECT_EQ(route->endpoint.base_url, "https://fast.example/v1");
}

TEST(HarnessRunCostForRoute, DegradedAndDirectRoutes) {
    auto degraded = select_model_route(T::ExtractAction, capable_endpoint(false), fast_endpoint(true), {});
    ASSERT_TRUE(degraded) << degraded.error();
    // Fields not set here keep their defaults, and the whole record is compared, so this also
    // checks that a route alone adds no tokens and no price.
    HarnessRunCost want;
    want.model_used = "fast-model";
    want.tier_used = kFast;
    want.degraded_from_tier = kCapable;
    want.degrade_reason = "primary_unconfigured";
    want.usage_source = UsageSource::Estimated;
    EXPECT_EQ(HarnessRunCost::for_model_route(*degraded), want);

    auto direct = select_model_route(T::ComposeReply, capable_endpoint(true), fast_endpoint(true), {});
    ASSERT_TRUE(direct) << direct.error();
    // The route selection above leaves this id empty, so it is set by hand to check that the cost
    // record copies it.
    direct->escalated_from_run_id = "run_1";
    const HarnessRunCost cost = HarnessRunCost::for_model_route(*direct);
    EXPECT_EQ(cost.model_used, "capable-model");
    EXPECT_EQ(cost.tier_used, kCapable);
    EXPECT_FALSE(cost.degraded_from_tier);
    EXPECT_FALSE(cost.degrade_reason);
    EXPECT_EQ(cost.escalated_from_run_id, "run_1");
    // The counts are unsigned, so a negative one cannot cancel another and hide in the sum.
    EXPECT_EQ(cost.input_tokens_uncached + cost.input_tokens_cache_read + cost.input_tokens_cache_write +
                  cost.output_tokens + cost.price_micros,
              0u);
    EXPECT_EQ(cost.usage_source, UsageSource::Estimated);
}

}  // namespace
}  // namespace pellora::core
