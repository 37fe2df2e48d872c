// The AI runtime as the service holds it: start values from the environment, the probe and the
// runtime status through PelApp, and the engine's classifier sharing the same record.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/core_storage.hpp"
#include "credential.hpp"
#include "fake_openai_server.hpp"
#include "scoped_env.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/ai_probe.hpp"
#include "service/core/routed_classifier.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using core::ModelTier;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;
using test_support::ScopedEnv;

constexpr const char* kEnvNames[] = {
    "PELLORA_OPENAI_API_KEY",  "OPENAI_API_KEY",       "PELLORA_OPENAI_MODEL",          "OPENAI_MODEL",
    "PELLORA_OPENAI_BASE_URL", "OPENAI_BASE_URL",      "PELLORA_OPENAI_VISION_MODEL",   "OPENAI_VISION_MODEL",
    "PELLORA_OPENAI_VISION_BASE_URL", "OPENAI_VISION_BASE_URL", "PELLORA_OPENAI_VISION_API_KEY",
    "OPENAI_VISION_API_KEY"};

class ServiceAiAppTest : public ::testing::Test {
protected:
    std::shared_ptr<core::FakeClock> clock =
        std::make_shared<core::FakeClock>(Timestamp::from_unix(1'760'000'000).value());
    core::time::ScopedClock scoped{clock};
    ScopedEnv env;
    FakeOpenAiServer server;

    void SetUp() override {
        for (const char* name : kEnvNames) env.unset(name);
    }

    std::shared_ptr<PelApp> make_app() {
        PelAppOptions options;
        options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
        auto app = PelApp::create(std::move(options));
        EXPECT_TRUE(app) << app.error().display();
        return app ? *app : nullptr;
    }

    std::string last_audit_action(PelApp& app) {
        auto logs = app.storage()->list_audit_logs(1);
        if (!logs || logs->empty()) return {};
        return logs->front().metadata.value("action", "");
    }
};

TEST_F(ServiceAiAppTest, WithoutAKeyBothTiersRunLocallyAndTheProbeReportsIt) {
    auto app = make_app();
    ASSERT_TRUE(app);
    auto status = app->ai_runtime_status();
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(status->fast.provider, "local_heuristic");
    EXPECT_TRUE(status->fast.configured);
    EXPECT_FALSE(status->fast.has_key);
    EXPECT_EQ(status->ai_disabled_pending_count, 0u);
    EXPECT_EQ(status->recent_runs_total, 0u);

    auto probe = app->ai_diagnostic_probe();
    ASSERT_TRUE(probe) << probe.error().display();
    EXPECT_EQ(*probe, (AiDiagnosticProbeDto{false, "adapter_error", "fast", "local_heuristic", "heuristic-keywords-v1"}));
    EXPECT_EQ(last_audit_action(*app), "诊断 AI 链路失败");
    status = app->ai_runtime_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->fast.last_failure_reason, "adapter_error");
}

TEST_F(ServiceAiAppTest, EnvironmentKeyReachesTheProbeAndTheEngineClassifier) {
    env.set("PELLORA_OPENAI_API_KEY", "sk-from-the-environment-0001");
    env.set("PELLORA_OPENAI_BASE_URL", server.base_url());
    env.set("PELLORA_OPENAI_MODEL", "env-model");
    auto app = make_app();
    ASSERT_TRUE(app);
    const AiRuntimeInfo info = app->ai_runtime()->clone();
    EXPECT_TRUE(info.enabled);
    EXPECT_EQ(info.fast_model, "env-model");
    EXPECT_EQ(info.fast_key_masked, "sk-f************************0001");

    server.push(chat_reply(R"({"importance":"important","reason":"链路正常"})"));
    auto probe = app->ai_diagnostic_probe();
    ASSERT_TRUE(probe) << probe.error().display();
    EXPECT_EQ(*probe, (AiDiagnosticProbeDto{true, "链路正常", "fast", "openai_compatible", "env-model"}));
    EXPECT_EQ(last_audit_action(*app), "诊断 AI 链路成功");
    EXPECT_EQ(server.last_request().header("Authorization"), "Bearer sk-from-the-environment-0001");

    // The engine's classifier reads the same record: a failure there shows in the service's status.
    RoutedClassifier classifier(app->ai_runtime());
    server.push(test_support::text_reply(500, "down"));
    ASSERT_FALSE(classifier.classify(diagnostic_probe_input()));
    auto status = app->ai_runtime_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->fast.last_failure_reason, "classification_error");
    EXPECT_EQ(status->capable.last_failure_reason, std::nullopt);
}

}  // namespace
}  // namespace pellora::app
