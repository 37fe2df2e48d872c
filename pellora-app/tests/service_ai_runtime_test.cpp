// The AI runtime: start values, the configured rule, routes and degrade reasons, tier health with its
// circuit breaker under a moved clock, and the runtime status over a real store.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "../../pellora-core/tests/faulty_storage.hpp"
#include "harness.hpp"
#include "service/core/ai_runtime.hpp"
#include "service/core/app_error.hpp"
#include "service_test_support.hpp"
#include "storage/sqlite.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using core::HarnessTaskType;
using core::ModelTier;

using testing::at;

using testing::kStart;

// Checks how AiRuntimeInfo chooses a model endpoint and how recorded failures change that choice
// as time passes. AiRuntimeInfo is a plain value with settings and per-tier health;
// SharedAiRuntime wraps one for concurrent callers, and its clone() is a snapshot that must be
// taken again after each change. Failures feed the health, the health feeds endpoint_configured,
// and that rule decides what select_route and forced_route may return. The fixture installs a fake
// clock first, so circuit windows pass through advance() without waiting. The status tests add a
// seeded in-memory store.
class ServiceAiRuntimeTest : public ::testing::Test {
protected:
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>(at(kStart));
    core::time::ScopedClock scoped{clock};

    // A failed ASSERT in this helper returns from the helper only; the calling test is marked
    // failed but carries on.
    void advance(int64_t seconds) { ASSERT_TRUE(clock->advance_seconds(seconds)); }
};

// Both tiers remote, keyed and enabled.
AiRuntimeInfo remote_runtime() {
    // The vision fields are not touched below and keep their local start values.
    AiRuntimeInfo info = AiRuntimeInfo::from_env_config(std::nullopt);
    info.capable_provider = info.fast_provider = "openai_compatible";
    info.capable_base_url = "https://capable.example/v1";
    info.fast_base_url = "https://fast.example/v1";
    info.capable_model = "big-model";
    info.fast_model = "small-model";
    info.capable_api_key = "sk-capable-key-0000";
    info.fast_api_key = "sk-fast-key-00000000";
    info.capable_has_key = info.fast_has_key = true;
    info.enabled = true;
    return info;
}

// With allow_degrade true, a task may land on the fast tier when the capable one cannot be used;
// with false, routing ends in an error.
core::AiTaskOverride capable_override(HarnessTaskType task, bool allow_degrade) {
    return core::AiTaskOverride{task, ModelTier::Capable, allow_degrade, false};
}

TEST_F(ServiceAiRuntimeTest, StartValuesFollowTheEnvironmentConfiguration) {
    const AiRuntimeInfo local = AiRuntimeInfo::from_env_config(std::nullopt);
    EXPECT_EQ(local.provider, "local_heuristic");
    EXPECT_EQ(local.capable_provider, "local_heuristic");
    EXPECT_EQ(local.vision_provider, "local_heuristic");
    EXPECT_EQ(local.base_url, "local");
    EXPECT_EQ(local.vision_base_url, "local");
    EXPECT_EQ(local.text_model, "heuristic-keywords-v1");
    EXPECT_EQ(local.capable_model, "rule-parser-heuristic-v1");
    EXPECT_EQ(local.fast_model, "heuristic-keywords-v1");
    EXPECT_EQ(local.vision_model, "未配置");
    // The keys are optionals, so each operand asks whether a key is present, not what it holds.
    EXPECT_FALSE(local.capable_api_key || local.fast_api_key || local.vision_api_key);
    EXPECT_EQ(local.key_masked, "未配置");
    EXPECT_EQ(local.vision_key_masked, "未配置");
    EXPECT_FALSE(local.capable_has_key || local.fast_has_key || local.vision_has_key);
    EXPECT_FALSE(local.enabled || local.image_recognition_enabled);
    // Local tiers with models count as configured, whatever the switches say.
    EXPECT_TRUE(local.endpoint_configured(ModelTier::Capable));
    EXPECT_TRUE(local.endpoint_configured(ModelTier::Fast));

    // One configuration fills both text tiers: text-m, the base URL and the main key are used for
    // capable and fast alike, while vision gets its own URL, key and model.
    auto config = core::OpenAiClassifierConfig::create("sk-abcdefghijklmnopqrstuvwxyz", "text-m", "vision-m");
    config.base_url = "https://models.example/v1";
    config.vision_base_url = "https://vision.example/v1";
    config.vision_api_key = "sk-vision-0123456789abcdef";
    const AiRuntimeInfo env = AiRuntimeInfo::from_env_config(config);
    EXPECT_EQ(env.provider, "openai_compatible");
    EXPECT_EQ(env.fast_provider, "openai_compatible");
    EXPECT_EQ(env.base_url, "https://models.example/v1");
    EXPECT_EQ(env.capable_base_url, "https://models.example/v1");
    EXPECT_EQ(env.vision_base_url, "https://vision.example/v1");
    EXPECT_EQ(env.capable_model, "text-m");
    EXPECT_EQ(env.fast_model, "text-m");
    EXPECT_EQ(env.vision_model, "vision-m");
    EXPECT_EQ(env.fast_api_key, "sk-abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(env.vision_api_key, "sk-vision-0123456789abcdef");
    EXPECT_EQ(env.key_masked, config.masked_api_key());
    EXPECT_EQ(env.vision_key_masked, config.masked_vision_api_key());
    // Guards against the masked field carrying the full key, which the comparison with
    // masked_api_key() alone would not notice.
    EXPECT_NE(env.key_masked, "sk-abcdefghijklmnopqrstuvwxyz");
    EXPECT_TRUE(env.capable_has_key && env.fast_has_key && env.vision_has_key);
    EXPECT_TRUE(env.enabled && env.image_recognition_enabled);
    EXPECT_TRUE(env.task_overrides.empty());
    EXPECT_EQ(env.capable_health, TierHealth{});
}

TEST_F(ServiceAiRuntimeTest, LocalProviderNames) {
    struct Case {
        const char* name;
        bool local;
    };
    // The name is trimmed at the ends and compared without regard to case, but it must match as a
    // whole. So "  LOCAL_Heuristic \t" is local, while "localhost" and "local heuristic" are not.
    // An empty or blank name counts as remote.
    const std::vector<Case> cases = {
        {"local", true},        {"offline", true},     {"heuristic", true}, {"  LOCAL_Heuristic \t", true},
        {"localhost", false},   {"", false},           {"   ", false},      {"openai", false},
        {"local heuristic", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::is_local_ai_provider(c.name), c.local);
    }
}

TEST_F(ServiceAiRuntimeTest, ConfiguredRule) {
    struct Case {
        const char* name;
        void (*change)(AiRuntimeInfo&);
        bool fast_configured;
    };
    // A remote tier needs the shared switch, its key flag and a model that is not blank. A local
    // tier needs only the model. An open circuit overrules both. The pair at 299 and 300 seconds
    // fixes the boundary: the tier is back once the full 300 seconds have passed.
    const std::vector<Case> cases = {
        {"remote, enabled, keyed", [](AiRuntimeInfo&) {}, true},
        {"remote with AI off", [](AiRuntimeInfo& i) { i.enabled = false; }, false},
        {"remote without key flag", [](AiRuntimeInfo& i) { i.fast_has_key = false; }, false},
        {"remote with a blank model", [](AiRuntimeInfo& i) { i.fast_model = "  \t"; }, false},
        {"local with a model, AI off, no key",
         [](AiRuntimeInfo& i) {
             // The blanks and the capital are on purpose: the rule must normalise the provider
             // name before it decides to ignore the switch and the key flag.
             i.fast_provider = " Local ";
             i.enabled = false;
             i.fast_has_key = false;
         },
         true},
        {"local with a blank model",
         [](AiRuntimeInfo& i) {
             i.fast_provider = "heuristic";
             i.fast_model = " ";
         },
         false},
        {"circuit opened 299 s ago", [](AiRuntimeInfo& i) { i.fast_health.circuit_open_at = at(kStart - 299); },
         false},
        {"circuit opened 300 s ago", [](AiRuntimeInfo& i) { i.fast_health.circuit_open_at = at(kStart - 300); },
         true},
        {"local tier with an open circuit",
         [](AiRuntimeInfo& i) {
             // Ten seconds into the window. The provider is local and the model is set, so the
             // open circuit is the only thing that makes this tier unconfigured.
             i.fast_provider = "local";
             i.fast_health.circuit_open_at = at(kStart - 10);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AiRuntimeInfo info = remote_runtime();
        c.change(info);
        // The same answer is checked through the rule, the endpoint and the status object, because
        // callers read it from each of them and the three must not drift apart.
        EXPECT_EQ(info.endpoint_configured(ModelTier::Fast), c.fast_configured);
        EXPECT_EQ(info.endpoint_for_tier(ModelTier::Fast).configured, c.fast_configured);
        EXPECT_EQ(ai_tier_status(info, ModelTier::Fast).configured, c.fast_configured);
        // The cases change fast-tier fields or the shared switch, so the capable tier is
        // configured exactly when enabled is true. A rule that read the wrong tier's key, model or
        // health would show up here.
        EXPECT_EQ(info.endpoint_configured(ModelTier::Capable), info.enabled)
            << "the remote capable tier follows only the shared switch";
    }
}

TEST_F(ServiceAiRuntimeTest, EndpointOfATierCarriesItsKey) {
    const AiRuntimeInfo info = remote_runtime();
    const RuntimeModelEndpoint capable = info.endpoint_for_tier(ModelTier::Capable);
    EXPECT_EQ(capable, (RuntimeModelEndpoint{"openai_compatible", "https://capable.example/v1", "big-model",
                                             ModelTier::Capable, true, "sk-capable-key-0000"}));
    const RuntimeModelEndpoint fast = info.endpoint_for_tier(ModelTier::Fast);
    EXPECT_EQ(fast.model, "small-model");
    EXPECT_EQ(fast.api_key, "sk-fast-key-00000000");
    // The conversion to the core type keeps provider, URL, model, tier and the configured flag;
    // the core type has no place for the key, which stays in the runtime's own endpoint.
    EXPECT_EQ(fast.core_endpoint(), (core::ModelEndpoint{"openai_compatible", "https://fast.example/v1",
                                                         "small-model", ModelTier::Fast, true}));
}

TEST_F(ServiceAiRuntimeTest, SelectRoute) {
    struct Case {
        const char* name;
        void (*change)(AiRuntimeInfo&);
        HarnessTaskType task;
        // Either an error message or the landing tier with its degrade facts.
        std::optional<std::string> error;
        // The defaults describe a plain landing on the fast tier with no degrade, so a case spells
        // out only what differs. They are not read when error is set.
        ModelTier tier = ModelTier::Fast;
        std::optional<std::string> degrade_reason = std::nullopt;
        std::optional<ModelTier> degraded_from = std::nullopt;
    };
    // Opened five seconds before the fixture's clock, so 295 seconds of the window remain. Having
    // no captures, the lambda converts to the function pointer in Case.
    const auto open_capable = [](AiRuntimeInfo& i) {
        i.capable_health = TierHealth{3, "adapter_error", at(kStart - 5), at(kStart - 5)};
    };
    // Two things decide the outcome when the capable tier is out: why it is out, and whether the
    // task may degrade. ExtractAction may, so it lands on fast with primary_unconfigured or
    // capable_circuit_open. ComposeReply and ParseRule may not, and both causes give them the same
    // capable_unavailable error.
    const std::vector<Case> cases = {
        {"default fast task", [](AiRuntimeInfo&) {}, HarnessTaskType::ClassifyImportance, std::nullopt},
        {"default capable task", [](AiRuntimeInfo&) {}, HarnessTaskType::ComposeReply, std::nullopt,
         ModelTier::Capable},
        {"remote provider with AI off", [](AiRuntimeInfo& i) { i.enabled = false; },
         HarnessTaskType::ClassifyImportance, "fast_unavailable"},
        {"capable unconfigured, degrade allowed", [](AiRuntimeInfo& i) { i.capable_has_key = false; },
         HarnessTaskType::ExtractAction, std::nullopt, ModelTier::Fast, "primary_unconfigured", ModelTier::Capable},
        {"capable unconfigured, no degrade", [](AiRuntimeInfo& i) { i.capable_has_key = false; },
         HarnessTaskType::ComposeReply, "capable_unavailable"},
        {"capable circuit open, degrade allowed", open_capable, HarnessTaskType::ExtractAction, std::nullopt,
         ModelTier::Fast, "capable_circuit_open", ModelTier::Capable},
        {"capable circuit open, no degrade", open_capable, HarnessTaskType::ParseRule, "capable_unavailable"},
        {"override moves classification to capable",
         [](AiRuntimeInfo& i) {
             i.task_overrides = {capable_override(HarnessTaskType::ClassifyImportance, true)};
         },
         HarnessTaskType::ClassifyImportance, std::nullopt, ModelTier::Capable},
        {"first override wins",
         [](AiRuntimeInfo& i) {
             // Two overrides name the same task. The first sends ComposeReply to the fast tier,
             // and the second, which asks for capable, must be ignored.
             i.task_overrides = {core::AiTaskOverride{HarnessTaskType::ComposeReply, ModelTier::Fast, false, false},
                                 capable_override(HarnessTaskType::ComposeReply, false)};
         },
         HarnessTaskType::ComposeReply, std::nullopt, ModelTier::Fast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AiRuntimeInfo info = remote_runtime();
        c.change(info);
        auto route = info.select_route(c.task);
        if (c.error) {
            ASSERT_FALSE(route);
            // A routing refusal is a validation error, so display() puts "validation: " before the
            // bare code held in the case.
            EXPECT_EQ(route.error().kind(), AppError::Kind::Validation);
            EXPECT_EQ(route.error().display(), "validation: " + *c.error);
            // The route holds no value here, so the checks below must not run.
            continue;
        }
        ASSERT_TRUE(route) << route.error().display();
        EXPECT_EQ(route->route.endpoint.tier, c.tier);
        EXPECT_EQ(route->endpoint.tier, c.tier);
        // The key has to belong to the tier finally used. After a degrade from capable to fast,
        // sending the capable key to the fast URL would be wrong even though the tier is right.
        EXPECT_EQ(route->endpoint, info.endpoint_for_tier(c.tier)) << "the landing tier's endpoint and key";
        EXPECT_EQ(route->route.degrade_reason, c.degrade_reason);
        EXPECT_EQ(route->route.degraded_from_tier, c.degraded_from);
        EXPECT_FALSE(route->route.escalated_from_run_id);
        // The route records the policy after overrides, so a degraded route still shows the tier
        // that was asked for, next to the tier where it landed.
        EXPECT_EQ(route->route.policy, core::apply_task_override(c.task, info.task_overrides));
    }
}

TEST_F(ServiceAiRuntimeTest, ForcedRoute) {
    AiRuntimeInfo info = remote_runtime();
    info.task_overrides = {capable_override(HarnessTaskType::ReviewAssignment, true)};
    // Here the caller names the tier and supplies the reasons, and forced_route copies them into
    // the route unchanged. It does not work out a degrade of its own.
    auto route = info.forced_route(HarnessTaskType::ReviewAssignment, ModelTier::Capable, std::nullopt,
                                   std::string("escalated"), std::string("run_abc"));
    ASSERT_TRUE(route) << route.error().display();
    EXPECT_EQ(route->endpoint, info.endpoint_for_tier(ModelTier::Capable));
    EXPECT_TRUE(route->route.endpoint.configured);
    EXPECT_EQ(route->route.degrade_reason, "escalated");
    EXPECT_EQ(route->route.escalated_from_run_id, "run_abc");
    EXPECT_FALSE(route->route.degraded_from_tier);
    // Forcing the tier does not bypass the overrides: the recorded policy is the override set
    // above.
    EXPECT_EQ(route->route.policy, info.task_overrides[0]);

    // select_route refuses to degrade ParseRule, but a forced route to the fast tier is accepted,
    // since the caller has already made that choice.
    auto degraded = info.forced_route(HarnessTaskType::ParseRule, ModelTier::Fast, ModelTier::Capable,
                                      std::string("adapter_error"), std::nullopt);
    ASSERT_TRUE(degraded);
    EXPECT_EQ(degraded->endpoint.tier, ModelTier::Fast);
    EXPECT_EQ(degraded->route.degraded_from_tier, ModelTier::Capable);
    // The only override is for ReviewAssignment, so ParseRule must get the same policy as with an
    // empty list.
    EXPECT_EQ(degraded->route.policy, core::apply_task_override(HarnessTaskType::ParseRule, {}));

    // Both tiers are remote, so switching AI off makes both unconfigured at once.
    info.enabled = false;
    struct Case {
        ModelTier tier;
        const char* message;
    };
    for (const Case& c : {Case{ModelTier::Fast, "快速模型不可用"}, Case{ModelTier::Capable, "高级模型不可用"}}) {
        SCOPED_TRACE(c.message);
        // Forcing a tier does not skip the configured check. The message depends on the tier and
        // differs from the codes that select_route returns.
        auto refused = info.forced_route(HarnessTaskType::ParseRule, c.tier, std::nullopt, std::nullopt, std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), AppError::validation(c.message));
    }
}

// Times below count from kStart. Failures at 0, 10 and 15 open the circuit at 15, so the window
// ends at 15 + 300 = 315. Another failure at 315 opens a new window that ends at 615, and the
// success comes at 614, while that one is still running.
TEST_F(ServiceAiRuntimeTest, CircuitOpensOnTheThirdFailureAndClosesOnSuccess) {
    SharedAiRuntime runtime(remote_runtime());
    runtime.record_tier_failure(ModelTier::Capable, "adapter_error");
    advance(10);
    runtime.record_tier_failure(ModelTier::Capable, "classification_error");
    AiRuntimeInfo info = runtime.clone();
    EXPECT_EQ(info.capable_health.failure_count, 2u);
    EXPECT_FALSE(info.capable_health.circuit_open_at) << "two failures leave the circuit closed";
    EXPECT_TRUE(info.endpoint_configured(ModelTier::Capable));
    // Reason and time describe the latest failure and replace those of the one before.
    EXPECT_EQ(info.capable_health.last_failure_reason, "classification_error");
    EXPECT_EQ(info.capable_health.last_failure_at, at(kStart + 10));

    advance(5);
    runtime.record_tier_failure(ModelTier::Capable, "adapter_error");
    info = runtime.clone();
    // The window starts at the third failure, not at the first: 15, not 0.
    EXPECT_EQ(info.capable_health.circuit_open_at, at(kStart + 15));
    EXPECT_FALSE(info.endpoint_configured(ModelTier::Capable));
    AiTierStatusDto status = ai_tier_status(info, ModelTier::Capable);
    EXPECT_TRUE(status.circuit_open);
    EXPECT_EQ(status.circuit_opens_until, at(kStart + 315));
    EXPECT_EQ(status.last_failure_reason, "adapter_error");
    EXPECT_TRUE(ai_tier_status(info, ModelTier::Fast).configured) << "the fast tier keeps its own health";

    // The shared runtime itself must see the open circuit, not just the snapshot: ExtractAction is
    // degraded to fast, ComposeReply is refused.
    auto degraded = runtime.select_route(HarnessTaskType::ExtractAction);
    ASSERT_TRUE(degraded);
    EXPECT_EQ(degraded->route.degrade_reason, "capable_circuit_open");
    EXPECT_EQ(degraded->route.degraded_from_tier, ModelTier::Capable);
    auto refused = runtime.select_route(HarnessTaskType::ComposeReply);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "capable_unavailable");

    // Half-open after 300 seconds: tried again, still showing when the window ended.
    advance(300);
    // The earlier snapshot does not change with the clock or the runtime, so a new one is taken at
    // each stage.
    info = runtime.clone();
    EXPECT_TRUE(info.endpoint_configured(ModelTier::Capable));
    status = ai_tier_status(info, ModelTier::Capable);
    EXPECT_FALSE(status.circuit_open);
    EXPECT_EQ(status.circuit_opens_until, at(kStart + 315));
    ASSERT_TRUE(runtime.select_route(HarnessTaskType::ComposeReply));

    // A failure while half-open reopens at once and restarts the window.
    runtime.record_tier_failure(ModelTier::Capable, "adapter_error");
    info = runtime.clone();
    // The end of the window did not reset the count, so this one failure takes it from 3 to 4,
    // past the threshold, and the circuit opens without three new failures.
    EXPECT_EQ(info.capable_health.failure_count, 4u);
    EXPECT_EQ(info.capable_health.circuit_open_at, at(kStart + 315));
    EXPECT_FALSE(info.endpoint_configured(ModelTier::Capable));
    // Now at 614, one second before the second window ends. Had the window not restarted, the tier
    // would already be configured.
    advance(299);
    EXPECT_FALSE(runtime.clone().endpoint_configured(ModelTier::Capable));

    // A success closes the circuit at once, whatever is left of the window, and clears the count,
    // so three new failures are needed to open it again.
    runtime.record_tier_success(ModelTier::Capable);
    info = runtime.clone();
    EXPECT_EQ(info.capable_health, TierHealth{});
    status = ai_tier_status(info, ModelTier::Capable);
    EXPECT_FALSE(status.circuit_opens_until);
    EXPECT_FALSE(status.last_failure_at);
    EXPECT_TRUE(status.configured);
}

// The window is measured by elapsed time, while the shown end is worked out from the current wall
// clock. Set ahead an hour, plain wall times would be 3600 + 299 = 3899 seconds apart and close
// the circuit too early; set back an hour, they would hold it open for far more than 300 seconds.
TEST_F(ServiceAiRuntimeTest, TheCircuitWaitsItsFiveMinutesWhateverTheWallClockDoes) {
    struct Case {
        std::string name;
        int64_t step;  // the wall clock set this far from where it stood, right after the circuit opened
    };
    const std::vector<Case> cases = {
        {"set back an hour", -3600}, {"set ahead an hour", 3600}, {"set ahead a day", 86400}, {"left alone", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The runtime is new in each case but the clock is not: it keeps the earlier steps and
        // advances. The second case starts at kStart - 3600 + 300, so expectations are taken from
        // clock->now() and not from kStart.
        SharedAiRuntime runtime(remote_runtime());
        for (int i = 0; i < 3; ++i) runtime.record_tier_failure(ModelTier::Capable, "adapter_error");
        // set() moves only the wall clock, as a user or a time sync would; advance() below lets
        // time really pass.
        clock->set(clock->now().add_seconds(c.step).value());
        advance(299);
        AiRuntimeInfo info = runtime.clone();
        EXPECT_FALSE(info.endpoint_configured(ModelTier::Capable)) << "still open after 299 s";
        AiTierStatusDto status = ai_tier_status(info, ModelTier::Capable);
        EXPECT_TRUE(status.circuit_open);
        // Shown in the wall clock's present terms: one second from now.
        EXPECT_EQ(status.circuit_opens_until, clock->now().add_seconds(1).value());
        advance(1);
        EXPECT_TRUE(runtime.clone().endpoint_configured(ModelTier::Capable)) << "closed after 300 s";
        EXPECT_TRUE(runtime.select_route(HarnessTaskType::ComposeReply));
    }
}

// Adding one to the largest uint32_t would wrap to 0, which is below the threshold of three, and
// the circuit would not open. The count must stay at its maximum and still open the circuit.
TEST_F(ServiceAiRuntimeTest, FailureCountSaturates) {
    AiRuntimeInfo info = remote_runtime();
    info.fast_health.failure_count = std::numeric_limits<uint32_t>::max();
    info.record_tier_failure(ModelTier::Fast, "adapter_error");
    EXPECT_EQ(info.fast_health.failure_count, std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(info.fast_health.circuit_open_at, at(kStart));
}

// Recording a failure reads, raises and writes the count, so two unprotected threads could lose an
// update. Four threads with 200 failures each must end at exactly 800, while routing and cloning
// go on between the writes.
TEST_F(ServiceAiRuntimeTest, ConcurrentFailuresEachCount) {
    auto runtime = std::make_shared<SharedAiRuntime>(remote_runtime());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::atomic<int> routed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads start. The other
        // captures are references to locals, which stay valid because every thread is joined
        // before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                runtime->record_tier_failure(ModelTier::Capable, t % 2 ? "adapter_error" : "classification_error");
                // Classification goes to the fast tier by default, so it must find a route on each
                // pass, even after the capable circuit has opened.
                if (runtime->select_route(HarnessTaskType::ClassifyImportance)) routed.fetch_add(1);
                (void)ai_tier_status(runtime->clone(), ModelTier::Capable);
            }
        });
    }
    // The totals are final only after all threads have been joined.
    for (auto& th : threads) th.join();
    EXPECT_EQ(runtime->clone().capable_health.failure_count, static_cast<uint32_t>(kThreads * kPerThread));
    EXPECT_EQ(routed.load(), kThreads * kPerThread) << "capable failures never take the fast tier away";
}

// ---------------------------------------------------------------------------------------------------
// Runtime status over the store

core::HarnessRun run(std::string id, HarnessTaskType task, std::optional<Timestamp> started,
                     std::optional<Timestamp> finished, std::optional<std::string> degrade_reason = std::nullopt) {
    core::HarnessRun r;
    r.id = std::move(id);
    r.event_id = "evt";
    r.task_type = task;
    r.status = core::HarnessRunStatus::Succeeded;
    // Read from r.id because the parameter id has been moved from. Each run gets a hash of its
    // own.
    r.input_hash = r.id;
    r.started_at = started;
    r.finished_at = finished;
    r.cost.degrade_reason = std::move(degrade_reason);
    return r;
}

core::MailEvent mail_event(std::string id, std::optional<Timestamp> ai_processed_at) {
    core::MailEvent e = testing::mail_event(id, "a@example.com", "s", at(kStart));
    // An empty time marks mail without an AI result; those are the events the pending count looks
    // for.
    e.ai_processed_at = ai_processed_at;
    return e;
}

// Adds a seeded in-memory store to the fake clock of the base fixture. The run times are set
// relative to kStart, so a test that moved the clock would also move runs across the one-day
// limit.
class ServiceAiRuntimeStatusTest : public ServiceAiRuntimeTest {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so the tests may use store
        // without checking it.
        auto opened = core::SqliteStorage::open_in_memory();
        ASSERT_TRUE(opened) << opened.error().display();
        store = std::shared_ptr<core::CoreStorage>(std::move(*opened));
        const int64_t day = 86400;
        // Three runs fall within the last day: r_recent, r_exactly_a_day, as the limit itself
        // counts, and r_other_fallback. Just one of them is a fallback, because only
        // remote_model_unavailable counts: r_other_fallback has another reason and r_finish_only
        // is too old. That run also shows that a finish time stands in for a missing start: two
        // days ago beats r_old_classify at three. A run without times counts nowhere.
        const std::vector<core::HarnessRun> runs = {
            run("r_recent", HarnessTaskType::ExtractAction, at(kStart - (day - 60)), std::nullopt),
            run("r_exactly_a_day", HarnessTaskType::ExtractAction, at(kStart - day), std::nullopt,
                "remote_model_unavailable"),
            run("r_old_classify", HarnessTaskType::ClassifyImportance, at(kStart - 3 * day), std::nullopt),
            run("r_finish_only", HarnessTaskType::ClassifyImportance, std::nullopt, at(kStart - 2 * day),
                "remote_model_unavailable"),
            run("r_no_times", HarnessTaskType::ClassifyImportance, std::nullopt, std::nullopt),
            run("r_other_fallback", HarnessTaskType::ExtractAction, at(kStart - 10), at(kStart - 5), "primary_unconfigured"),
        };
        for (const auto& r : runs) ASSERT_TRUE(store->insert_harness_run(r));
        // e1 and e3 have no AI result, which makes the pending count 2.
        for (const auto& e : {mail_event("e1", std::nullopt), mail_event("e2", at(kStart)),
                              mail_event("e3", std::nullopt)})
            ASSERT_TRUE(store->insert_mail_event(e));
    }

    std::shared_ptr<core::CoreStorage> store;
};

TEST_F(ServiceAiRuntimeStatusTest, CountsRecentRunsAndPendingMail) {
    struct Case {
        const char* name;
        bool enabled;
        uint32_t pending;
    };
    // The same store gives 2 with AI off and 0 with AI on: the count covers mail that waits
    // because AI is disabled, so unprocessed mail is not reported while AI runs.
    for (const Case& c : {Case{"AI off", false, 2}, Case{"AI on", true, 0}}) {
        SCOPED_TRACE(c.name);
        AiRuntimeInfo info = remote_runtime();
        info.enabled = c.enabled;
        // Opened a second ago, so the status must show an open circuit on the fast tier; the
        // capable tier keeps its own, empty health.
        info.fast_health = TierHealth{3, "adapter_error", at(kStart - 1), at(kStart - 1)};
        SharedAiRuntime runtime(info);
        auto status = ai_runtime_status(runtime, *store);
        ASSERT_TRUE(status) << status.error().display();
        EXPECT_EQ(status->recent_runs_total, 3u);
        EXPECT_EQ(status->recent_runs_fallback, 1u);
        EXPECT_EQ(status->last_classification_at, at(kStart - 2 * 86400)) << "the newest classification, however old";
        EXPECT_EQ(status->ai_disabled_pending_count, c.pending);
        EXPECT_EQ(status->capable, ai_tier_status(info, ModelTier::Capable));
        EXPECT_EQ(status->fast, ai_tier_status(info, ModelTier::Fast));
        EXPECT_TRUE(status->fast.circuit_open);
    }
}

TEST_F(ServiceAiRuntimeStatusTest, StoreFailuresPassThrough) {
    struct Case {
        const char* op;
        bool enabled;
    };
    // The pending count matters only while AI is off, so the second case turns AI off to reach
    // that call. The run list is read with AI on as well.
    for (const Case& c : {Case{"list_harness_runs", true}, Case{"count_mail_events_without_ai_result", false}}) {
        SCOPED_TRACE(c.op);
        // Wraps the seeded store and fails just the named operation, so the error can be traced to
        // that one call.
        core::testing::FaultyStorage faulty(store);
        faulty.fail(c.op);
        AiRuntimeInfo info = remote_runtime();
        info.enabled = c.enabled;
        SharedAiRuntime runtime(info);
        auto status = ai_runtime_status(runtime, faulty);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().display(), "core: storage error: injected failure");
        // The store's error must keep its kind on the way up, since the code for callers is
        // derived from it.
        EXPECT_EQ(util::error_code_for_app(status.error()), "storage_error");
    }
}

}  // namespace
}  // namespace pellora::app
