// The routed importance classifier against the fake model server: refusals before any request, health
// recorded per tier, the one degrade retry from capable to fast, and what images reach which endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_completion.hpp"
#include "fake_openai_server.hpp"
#include "scoped_env.hpp"
#include "harness.hpp"
#include "service/core/ai_runtime.hpp"
#include "service/core/app_error.hpp"
#include "service/core/routed_classifier.hpp"
#include "service_test_support.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using core::HarnessTaskType;
using core::ModelTier;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;
using test_support::text_reply;

using testing::kStart;
// A well-formed classification answer; tests that expect success also check that its reason or the
// serving model comes through.
const std::string kGoodAnswer = R"({"importance":"important","score":0.82,"reason":"需要审批合同"})";
// Loopback port 9, where the tests rely on nothing listening. It serves for a tier that must fail
// without an HTTP answer, and for a tier that the test expects to stay unused, since a stray call
// there could not succeed.
const std::string kUnreachable = "http://127.0.0.1:9/v1";

using testing::at;

// The body asks for a contract approval, matching kGoodAnswer. The image is optional because its
// presence changes the endpoint and the model label the classifier picks.
core::ClassificationInput sample_input(bool with_image = false) {
    core::ClassificationInput input;
    input.event.id = "evt_1";
    input.event.mailbox_id = "mbx";
    input.event.message_uid = "7";
    input.event.sender = "boss@example.com";
    input.event.subject = "合同审批";
    input.event.received_at = input.event.created_at = input.event.updated_at = at(kStart);
    input.body_text = "请今天审批合同。";
    // The image test searches the request body for this exact base64 text, so the two must stay
    // the same.
    if (with_image) input.images.push_back(core::MailImage{"img1", "a.png", "image/png", "iVBORw0KGgo="});
    return input;
}

// Both tiers remote and keyed; the fast tier answers at `fast_url`, the capable tier at `capable_url`.
AiRuntimeInfo remote(const std::string& capable_url, const std::string& fast_url) {
    // Starting from the environment's settings, the helper then overlays both tiers. The two keys
    // differ so that an Authorization header shows which tier's key was sent.
    AiRuntimeInfo info = AiRuntimeInfo::from_env_config(std::nullopt);
    testing::apply_model_tiers(info, {.capable_base_url = capable_url,
                                      .fast_base_url = fast_url,
                                      .capable_api_key = "sk-capable-key",
                                      .fast_api_key = "sk-fast-key"});
    return info;
}

// Replaces the whole override list with one entry. Without it these tests see classification go to
// the fast tier, so every test that needs a capable attempt first calls this; allow_degrade
// decides whether a failed capable attempt may be retried on fast.
void route_classification_to_capable(AiRuntimeInfo& info, bool allow_degrade) {
    info.task_overrides = {core::AiTaskOverride{HarnessTaskType::ClassifyImportance, ModelTier::Capable, allow_degrade,
                                                false}};
}

// Time stands still at kStart unless a test advances it, which makes circuit times exact. The two
// servers are new for each test, so request counts start at zero; tests that loop over cases and
// count requests create their own servers inside the loop.
class ServiceRoutedClassifierTest : public ::testing::Test {
protected:
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>(at(kStart));
    // Must stay below clock: members are initialised in declaration order, and this one takes the
    // clock as its argument.
    core::time::ScopedClock scoped{clock};
    FakeOpenAiServer fast_server;
    FakeOpenAiServer capable_server;

    // Tests keep the returned pointer when they need to look at tier health after a call; the
    // classifier records into the same runtime, and clone() gives a snapshot of it.
    SharedAiRuntimePtr runtime_of(AiRuntimeInfo info) { return std::make_shared<SharedAiRuntime>(std::move(info)); }
};

// The server would hold its answer for 20 seconds. Finishing in under 10 with a 1 second setting
// shows that the limit came from the environment, with ample slack for a slow machine.
TEST_F(ServiceRoutedClassifierTest, TheTimeOutSettingBoundsAHangingModel) {
    test_support::ScopedEnv env;
    env.set("PELLORA_OPENAI_TIMEOUT_SECONDS", "1");
    auto hanging = chat_reply(kGoodAnswer);
    hanging.delay = std::chrono::seconds(20);
    fast_server.push(hanging);
    RoutedClassifier classifier(runtime_of(remote(kUnreachable, fast_server.base_url())));
    // Real elapsed time is needed here, so the steady clock is used; the fixture's fake clock does
    // not move during the request.
    const auto start = std::chrono::steady_clock::now();
    auto r = classifier.classify(sample_input());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("Timeout was reached"), std::string::npos) << r.error().message();
    EXPECT_LT(took, std::chrono::seconds(10)) << "the setting, not the fixed 45 seconds";
}

// With no key configured, classification goes to the local tier, which fails with a fixed error
// and counts against the fast tier's health. The third failure in a row opens the circuit, and
// from then on routing refuses before any tier is tried.
TEST_F(ServiceRoutedClassifierTest, WithoutAnyKeyTheLocalTierFailsUntilItsCircuitOpens) {
    auto runtime = runtime_of(AiRuntimeInfo::from_env_config(std::nullopt));
    RoutedClassifier classifier(runtime);
    EXPECT_EQ(classifier.provider_name(), "routed");
    EXPECT_FALSE(classifier.uses_remote_ai());
    EXPECT_EQ(classifier.model_label(sample_input()), "heuristic-keywords-v1");

    for (uint32_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        auto r = classifier.classify(sample_input());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), core::CoreError::adapter(std::string(kLocalInferenceOffline)));
        const TierHealth h = runtime->clone().fast_health;
        EXPECT_EQ(h.failure_count, i);
        EXPECT_EQ(h.last_failure_reason, "adapter_error");
    }
    const TierHealth opened = runtime->clone().fast_health;
    // Exactly kStart, because the fake clock has not moved through the three failures.
    EXPECT_EQ(opened.circuit_open_at, at(kStart));

    // For 300 seconds routing itself fails, and nothing more is recorded.
    ASSERT_TRUE(clock->advance_seconds(299));
    // At 299 seconds the circuit is one second short of its 300 second rest, so this call is still
    // refused. The error text differs from the three above: it comes from routing, not from the
    // local tier.
    auto refused = classifier.classify(sample_input());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), core::CoreError::adapter("AI 不可用：validation: fast_unavailable"));
    // The whole record is compared, so a refusal may neither raise the count nor move the opening
    // time. If it did, repeated calls would keep extending the rest.
    EXPECT_EQ(runtime->clone().fast_health, opened);
    // The label can still be asked for while the circuit is open; it does not depend on a route
    // being available.
    EXPECT_EQ(classifier.model_label(sample_input()), "heuristic-keywords-v1");
}

TEST_F(ServiceRoutedClassifierTest, SuccessOnTheFastTierCarriesRouteMetadataAndResetsHealth) {
    AiRuntimeInfo info = remote(capable_server.base_url(), fast_server.base_url());
    // Two earlier failures, one short of opening the circuit. The success below must clear the
    // count, the reason and the time together, which the comparison with an empty TierHealth
    // checks.
    info.fast_health = TierHealth{2, "adapter_error", at(kStart - 9), std::nullopt};
    auto runtime = runtime_of(info);
    RoutedClassifier classifier(runtime);
    fast_server.push(chat_reply(kGoodAnswer));

    auto r = classifier.classify(sample_input());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->reason, "需要审批合同");
    EXPECT_EQ(r->provider, "openai_compatible");
    EXPECT_EQ(r->model, "small-model");
    EXPECT_EQ(r->tier_used, ModelTier::Fast);
    // Both degrade fields stay empty, since fast was the tier first chosen and not a fallback.
    EXPECT_FALSE(r->degraded_from_tier);
    EXPECT_FALSE(r->degrade_reason);
    EXPECT_EQ(runtime->clone().fast_health, TierHealth{});

    ASSERT_EQ(fast_server.request_count(), 1u);
    const auto request = fast_server.last_request();
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-fast-key");
    EXPECT_EQ(request.json()["model"], "small-model");
    EXPECT_EQ(capable_server.request_count(), 0u);
    EXPECT_TRUE(classifier.uses_remote_ai());
    EXPECT_EQ(classifier.model_label(sample_input()), "small-model");
}

// Provider and key are checked before anything is sent. Provider matching ignores case and
// surrounding blanks, while the error message quotes the value as configured. A key made of blanks
// counts as missing.
TEST_F(ServiceRoutedClassifierTest, RefusalsBeforeAnyRequest) {
    struct Case {
        const char* name;
        std::string provider;
        std::optional<std::string> key;
        std::optional<core::CoreError> error;  // none: the request is made and succeeds
        std::string code;
    };
    const std::vector<Case> cases = {
        {"OpenAI in capitals with blanks", "  OpenAI ", "sk-fast-key", std::nullopt, ""},
        {"custom", "Custom", "sk-fast-key", std::nullopt, ""},
        {"azure", "azure", "sk-fast-key",
         core::CoreError::adapter("classification provider is not supported yet: azure"), "adapter_error"},
        {"provider kept untrimmed in the message", " azure ", "sk-fast-key",
         core::CoreError::adapter("classification provider is not supported yet:  azure "), "adapter_error"},
        {"blank key", "openai", "   ", core::CoreError::validation("classification endpoint is missing API key"),
         "validation_error"},
        {"no key", "openai", std::nullopt,
         core::CoreError::validation("classification endpoint is missing API key"), "validation_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenAiServer server;
        server.set_fallback(chat_reply(kGoodAnswer));
        AiRuntimeInfo info = remote(kUnreachable, server.base_url());
        info.fast_provider = c.provider;
        info.fast_api_key = c.key;
        auto runtime = runtime_of(info);
        // The classifier is a temporary; the runtime outlives it, so the health it recorded can be
        // read afterwards.
        auto r = RoutedClassifier(runtime).classify(sample_input());
        if (!c.error) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(server.request_count(), 1u);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), *c.error);
        // No request went out, yet the refusal still counts as a failure of the tier, with a code
        // that follows the kind of error: adapter for an unsupported provider, validation for a
        // missing key.
        EXPECT_EQ(server.request_count(), 0u);
        EXPECT_EQ(runtime->clone().fast_health.last_failure_reason, c.code);
    }
}

// The two cases differ in how capable fails: no connection gives adapter_error, an HTTP 500 gives
// classification_error. Either way the same call moves on to fast, and the result names the tier
// that answered, the tier it left and the code of the failure.
TEST_F(ServiceRoutedClassifierTest, CapableFailureDegradesOnceToFast) {
    struct Case {
        const char* name;
        bool capable_reachable;
        std::string code;
    };
    for (const Case& c : {Case{"capable unreachable", false, "adapter_error"},
                          Case{"capable answers 500", true, "classification_error"}}) {
        SCOPED_TRACE(c.name);
        FakeOpenAiServer capable;
        FakeOpenAiServer fast;
        // Stays in the queue unused in the unreachable case, where the capable URL points
        // elsewhere.
        capable.push(text_reply(500, "boom"));
        fast.push(chat_reply(kGoodAnswer));
        AiRuntimeInfo info = remote(c.capable_reachable ? capable.base_url() : kUnreachable, fast.base_url());
        route_classification_to_capable(info, true);
        // One earlier failure on fast, so that the empty record checked below proves the
        // successful retry reset it, rather than merely never having touched it.
        info.fast_health = TierHealth{1, "adapter_error", at(kStart - 1), std::nullopt};
        auto runtime = runtime_of(info);

        auto r = RoutedClassifier(runtime).classify(sample_input());
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->tier_used, ModelTier::Fast);
        EXPECT_EQ(r->degraded_from_tier, ModelTier::Capable);
        EXPECT_EQ(r->degrade_reason, c.code);
        EXPECT_EQ(r->model, "small-model");
        const AiRuntimeInfo after = runtime->clone();
        // The capable failure stays recorded even though the call as a whole succeeded; otherwise
        // a broken capable tier would never reach its circuit's limit.
        EXPECT_EQ(after.capable_health.failure_count, 1u);
        EXPECT_EQ(after.capable_health.last_failure_reason, c.code);
        EXPECT_EQ(after.fast_health, TierHealth{});
        EXPECT_EQ(fast.request_count(), 1u);
    }
}

// When no retry is possible the capable error is returned; when the retry is made and fails, the
// fast tier's error replaces it. The display prefix tells them apart: the 500 from capable reads
// as a classification error, the failed connection to fast as an adapter error.
TEST_F(ServiceRoutedClassifierTest, DegradeRetryLimits) {
    struct Case {
        const char* name;
        bool allow_degrade;
        bool fast_configured;
        bool fast_fails;
        std::string expected_error;  // display text
        // In the last case this is 1 while fast_requests is 0: the retry goes to kUnreachable, so
        // it is recorded as a failure but never arrives at the fake fast server.
        uint32_t fast_failures;
        size_t fast_requests;
    };
    const std::vector<Case> cases = {
        {"no degrade allowed", false, true, false, "classification error: ", 0, 0},
        {"fast not configured", true, false, false, "classification error: ", 0, 0},
        {"fast fails too: its error comes back", true, true, true, "adapter error: ", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenAiServer capable;
        FakeOpenAiServer fast;
        capable.set_fallback(text_reply(500, "boom"));
        fast.set_fallback(chat_reply(kGoodAnswer));
        AiRuntimeInfo info = remote(capable.base_url(), c.fast_fails ? kUnreachable : fast.base_url());
        route_classification_to_capable(info, c.allow_degrade);
        // Clearing this flag alone makes the tier count as not configured, so permission to
        // degrade has nowhere to lead and fast's health stays untouched.
        if (!c.fast_configured) info.fast_has_key = false;
        auto runtime = runtime_of(info);

        auto r = RoutedClassifier(runtime).classify(sample_input());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().display().starts_with(c.expected_error)) << r.error().display();
        const AiRuntimeInfo after = runtime->clone();
        EXPECT_EQ(after.capable_health.failure_count, 1u);
        EXPECT_EQ(after.fast_health.failure_count, c.fast_failures);
        EXPECT_EQ(fast.request_count(), c.fast_requests);
        EXPECT_EQ(capable.request_count(), 1u) << "one capable attempt, never repeated";
    }
}

// Capable has no key, so the router itself already chooses fast before the first request. That
// uses up the degrade: when fast then fails, the classifier must not try fast a second time.
TEST_F(ServiceRoutedClassifierTest, RouterDegradedRouteIsNotRetried) {
    FakeOpenAiServer fast;
    fast.set_fallback(text_reply(500, "boom"));
    AiRuntimeInfo info = remote(kUnreachable, fast.base_url());
    route_classification_to_capable(info, true);
    info.capable_has_key = false;
    auto runtime = runtime_of(info);
    auto r = RoutedClassifier(runtime).classify(sample_input());
    // The fallback would answer 500 to any number of requests, so the count of one below really
    // shows a single attempt. Capable stays at zero failures because it was never tried.
    ASSERT_FALSE(r);
    EXPECT_EQ(fast.request_count(), 1u);
    EXPECT_EQ(runtime->clone().fast_health.failure_count, 1u);
    EXPECT_EQ(runtime->clone().capable_health.failure_count, 0u);
}

// The image leaves only when recognition is on and the vision provider is a remote one. Otherwise
// the mail is still classified, by the text endpoint and without the image.
TEST_F(ServiceRoutedClassifierTest, ImagesReachTheVisionEndpointOnlyWhenAllowed) {
    struct Case {
        const char* name;
        bool recognition;
        std::string vision_provider;
        std::string label;
        bool to_vision_server;
        bool image_sent;
    };
    // In the local vision case label and destination part ways: the label names vision-model,
    // while the request goes to the text server.
    const std::vector<Case> cases = {
        {"recognition off", false, "openai_compatible", "small-model", false, false},
        {"local vision provider", true, "local", "vision-model", false, false},
        {"remote vision", true, "openai_compatible", "vision-model", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenAiServer text;
        FakeOpenAiServer vision;
        text.set_fallback(chat_reply(kGoodAnswer));
        vision.set_fallback(chat_reply(kGoodAnswer));
        AiRuntimeInfo info = remote(kUnreachable, text.base_url());
        info.image_recognition_enabled = c.recognition;
        info.vision_provider = c.vision_provider;
        info.vision_base_url = vision.base_url();
        info.vision_model = "vision-model";
        info.vision_api_key = "sk-vision-key";
        RoutedClassifier classifier(runtime_of(info));
        EXPECT_EQ(classifier.model_label(sample_input(true)), c.label);

        auto r = classifier.classify(sample_input(true));
        ASSERT_TRUE(r) << r.error().display();
        // Both servers would answer well, so a wrong route would still succeed; the request counts
        // on the two are what catch it.
        FakeOpenAiServer& hit = c.to_vision_server ? vision : text;
        ASSERT_EQ(hit.request_count(), 1u);
        EXPECT_EQ((c.to_vision_server ? text : vision).request_count(), 0u);
        const auto request = hit.last_request();
        EXPECT_EQ(request.body.find("iVBORw0KGgo=") != std::string::npos, c.image_sent);
        if (c.to_vision_server) {
            EXPECT_EQ(request.header("Authorization"), "Bearer sk-vision-key");
            EXPECT_EQ(request.json()["model"], "vision-model");
        }
    }
}

// A blank vision key is treated as absent, and the key of the text tier, here fast, is sent to the
// vision endpoint instead.
TEST_F(ServiceRoutedClassifierTest, VisionFallsBackToTheTextKey) {
    FakeOpenAiServer text;
    FakeOpenAiServer vision;
    vision.push(chat_reply(kGoodAnswer));
    AiRuntimeInfo info = remote(kUnreachable, text.base_url());
    info.image_recognition_enabled = true;
    info.vision_provider = "openai";
    info.vision_base_url = vision.base_url();
    info.vision_model = "vision-model";
    info.vision_api_key = "  ";
    auto r = RoutedClassifier(runtime_of(info)).classify(sample_input(true));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(vision.last_request().header("Authorization"), "Bearer sk-fast-key");
}


// A model that answers later than the limit: the failure says the model took too long and names the
// limit, the same text every time (no measured milliseconds), and the user is not sent to the network.
TEST_F(ServiceRoutedClassifierTest, AModelSlowerThanTheLimitTimesOutAsTooSlowNamingTheLimit) {
    test_support::ScopedEnv env;
    env.set("PELLORA_OPENAI_TIMEOUT_SECONDS", "1");
    std::vector<std::string> texts;
    // Two rounds, each with a new classifier and runtime, so that the two texts can be compared
    // without health from the first round affecting the second.
    for (int i = 0; i < 2; ++i) {
        auto slow = chat_reply(kGoodAnswer);
        slow.delay = std::chrono::seconds(3);
        fast_server.push(slow);
        RoutedClassifier classifier(runtime_of(remote(kUnreachable, fast_server.base_url())));
        auto r = classifier.classify(sample_input());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), core::CoreErrorKind::Adapter);
        texts.push_back(r.error().message());
    }
    EXPECT_EQ(texts[0], "HTTP request failed: Timeout was reached: the model took longer than 1 s to answer");
    EXPECT_EQ(texts[0], texts[1]);
    // The user text is derived from the message, so its wording is part of the contract: the part
    // about the model taking longer than 1 s selects the slow-model advice and supplies the
    // number. The same timeout prefix with a connection text after it leads to the network advice
    // below.
    const std::string user = util::core_error_user_text(core::CoreError::adapter(texts[0]));
    EXPECT_EQ(user, "模型在 1 秒的时限内没有答完（网络连接正常，是模型回复太慢）；请稍后重试，或在设置 → 模型里换用更快的模型。");
    // A connection that never came up is still the network's.
    EXPECT_EQ(util::core_error_user_text(core::CoreError::adapter(
                  "HTTP request failed: Timeout was reached: Connection timed out after 10001 milliseconds")),
              "连接超时，请检查网络后重试。");
}

// A 429 with Retry-After rests the tier at once for the wait it asks (bounded: at least a second, at
// most the circuit's own 300 s); without the header a 429 is one failure among three.
TEST_F(ServiceRoutedClassifierTest, ARetryAfterRestsTheTierForTheWaitItAsksWithinBounds) {
    struct Case {
        const char* name;
        std::optional<std::string> retry_after;
        bool rests;
        int64_t rest_seconds;
    };
    // The last case leaves the circuit closed, because a single plain failure is below the limit
    // of three. rest_seconds is not looked at there.
    const Case cases[] = {
        {"thirty seconds", "30", true, 30},
        {"a day, bounded", "86400", true, 300},
        {"no header", std::nullopt, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto limited = text_reply(429, R"({"error":{"message":"rate limited"}})", "application/json");
        if (c.retry_after) limited.headers = {{"Retry-After", *c.retry_after}};
        fast_server.push(limited);
        // A new runtime per case, or the rest set by the first case would make routing refuse the
        // next one before its 429 is fetched.
        auto runtime = runtime_of(remote(kUnreachable, fast_server.base_url()));
        RoutedClassifier classifier(runtime);
        auto r = classifier.classify(sample_input());
        ASSERT_FALSE(r);
        if (c.retry_after) {
            // The message carries the wait as the server sent it, 86400 included; the bound of 300
            // applies to the rest itself, checked further down.
            EXPECT_NE(r.error().message().find("HTTP 429 (Retry-After: " + *c.retry_after + " s)"), std::string::npos)
                << r.error().message();
        }
        const AiRuntimeInfo info = runtime->clone();
        const auto now = core::time::now();
        EXPECT_EQ(info.circuit_open(ModelTier::Fast, now), c.rests);
        // Resting the fast tier is enough for the whole task to count as resting here, since
        // classification is routed to fast without an override.
        EXPECT_EQ(runtime->task_resting(HarnessTaskType::ClassifyImportance), c.rests);
        const auto status = ai_tier_status(info, ModelTier::Fast);
        if (!c.rests) {
            EXPECT_FALSE(status.circuit_open);
            continue;
        }
        ASSERT_TRUE(status.circuit_opens_until);
        const int64_t until = status.circuit_opens_until->seconds_since(now);
        // Allows two seconds of shortfall but no excess: for a header of 30 the remaining wait
        // must lie between 28 and 30, for 86400 between 298 and 300.
        EXPECT_GE(until, c.rest_seconds - 2);
        EXPECT_LE(until, c.rest_seconds);
    }
    // The wait is read from the status line's head only, never from the endpoint's own words.
    EXPECT_EQ(core::retry_after_seconds(core::CoreError::adapter("x API returned HTTP 500: (Retry-After: 9 s)")),
              std::nullopt);
}

}  // namespace
}  // namespace pellora::app
