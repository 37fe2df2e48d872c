// The AI diagnostic probe against the fake model server: the result object, the tier health it leaves
// and the one audit entry it writes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_openai_server.hpp"
#include "service_test_support.hpp"
#include "service/core/ai_probe.hpp"
#include "service/core/app_error.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using core::ModelTier;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;
using test_support::text_reply;

using testing::kStart;
using testing::at;

// Drives run_ai_diagnostic_probe with the fast tier pointed at a scripted fake server. A test
// shapes an AiRuntimeInfo, wraps it in a SharedAiRuntime, queues a reply if the probe should reach
// the server, runs the probe, then reads back the runtime's clone and the lines the writer
// collected. A failed probe still yields a value, with ok false and the cause in its reason; the
// error return appears here when the audit writer itself fails.
struct AuditLine {
    std::string category, action, emphasis, target;
    friend bool operator==(const AuditLine&, const AuditLine&) = default;
};

class ServiceAiProbeTest : public ::testing::Test {
protected:
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>(at(kStart));
    // Declared after clock because members initialise in order: the fake clock must exist before
    // it is installed, and it is uninstalled first on destruction.
    core::time::ScopedClock scoped{clock};
    FakeOpenAiServer server;
    std::vector<AuditLine> audit_lines;
    std::optional<AppError> audit_failure;

    ProbeAuditWriter writer() {
        // The callback holds this, so it must not outlive the fixture. Calls to writer() share one
        // audit_lines vector, so entries from several probes pile up until a test clears it.
        return [this](std::string_view c, std::string_view a, std::string_view e,
                      std::string_view t) -> std::expected<void, AppError> {
            // The line is stored before the scripted failure is returned, so a refused entry is
            // still visible. The views are copied into strings to stay valid after the call.
            audit_lines.push_back({std::string(c), std::string(a), std::string(e), std::string(t)});
            if (audit_failure) return std::unexpected(*audit_failure);
            return {};
        };
    }

    AiRuntimeInfo remote_fast() {
        // Without a configuration both text tiers start as local; only the fast one is made remote
        // here, so the capable tier stays local unless a test changes it.
        AiRuntimeInfo info = AiRuntimeInfo::from_env_config(std::nullopt);
        info.fast_provider = "openai_compatible";
        info.fast_base_url = server.base_url();
        info.fast_model = "small-model";
        info.fast_api_key = "sk-fast-key";
        info.fast_has_key = true;
        info.enabled = true;
        return info;
    }
};

TEST_F(ServiceAiProbeTest, WorkingEndpointResetsTheTierAndAuditsTheModel) {
    AiRuntimeInfo info = remote_fast();
    // Two failures with no opening time: one short of the threshold, so the probe can still be
    // routed. Its success must wipe the count, the reason and the time together.
    info.fast_health = TierHealth{2, "adapter_error", at(kStart - 5), std::nullopt};
    SharedAiRuntime runtime(info);
    server.push(chat_reply(R"({"importance":"normal","score":0.3,"reason":"诊断样例"})"));

    auto dto = run_ai_diagnostic_probe(runtime, writer());
    ASSERT_TRUE(dto) << dto.error().display();
    EXPECT_EQ(*dto, (AiDiagnosticProbeDto{true, "诊断样例", "fast", "openai_compatible", "small-model"}));
    EXPECT_EQ(runtime.clone().fast_health, TierHealth{});
    EXPECT_EQ(audit_lines, (std::vector<AuditLine>{{"note", "诊断 AI 链路成功", "small-model", "ai-diagnostic"}}));

    const std::string body = server.last_request().body;
    EXPECT_NE(body.find("Diagnostic approval request"), std::string::npos);
    EXPECT_NE(body.find("This is a short Pellora AI diagnostic probe."), std::string::npos);
}

TEST_F(ServiceAiProbeTest, FailuresAreReportedInsideTheResult) {
    struct Case {
        const char* name;
        void (*change)(AiRuntimeInfo&);
        std::optional<test_support::ScriptedReply> reply;
        AiDiagnosticProbeDto expected;
        std::string audit_emphasis;
        uint32_t fast_failures;
    };
    // The key flag and the key are separate. Clearing just fast_api_key leaves fast_has_key true,
    // so the router accepts the tier and the call itself fails, which counts one failure. With AI
    // disabled the router refuses first, and the count stays 0.
    const std::vector<Case> cases = {
        {"AI disabled with a remote provider", [](AiRuntimeInfo& i) { i.enabled = false; }, std::nullopt,
         {false, "validation: fast_unavailable", "unavailable", "unavailable", "unavailable"},
         "validation: fast_unavailable", 0},
        {"local provider on the fast tier",
         [](AiRuntimeInfo& i) {
             // A local provider passes routing without a key, yet the probe has no remote model to
             // call: it reports adapter_error and counts a failure without a request.
             i.fast_provider = "local_heuristic";
             i.fast_model = "heuristic-keywords-v1";
         },
         std::nullopt, {false, "adapter_error", "fast", "local_heuristic", "heuristic-keywords-v1"}, "adapter_error",
         1},
        {"missing key", [](AiRuntimeInfo& i) { i.fast_api_key.reset(); }, std::nullopt,
         {false, "validation_error", "fast", "openai_compatible", "small-model"}, "validation_error", 1},
        {"endpoint answers an error status", [](AiRuntimeInfo&) {}, text_reply(503, "busy"),
         {false, "classification_error", "fast", "openai_compatible", "small-model"}, "classification_error", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audit_lines.clear();
        AiRuntimeInfo info = remote_fast();
        c.change(info);
        SharedAiRuntime runtime(info);
        if (c.reply) server.push(*c.reply);
        // The server is shared by all cases and its counter keeps growing, so each case measures a
        // difference.
        const size_t requests_before = server.request_count();

        auto dto = run_ai_diagnostic_probe(runtime, writer());
        ASSERT_TRUE(dto) << dto.error().display();
        EXPECT_EQ(*dto, c.expected);
        EXPECT_EQ(audit_lines,
                  (std::vector<AuditLine>{{"note", "诊断 AI 链路失败", c.audit_emphasis, "ai-diagnostic"}}));
        EXPECT_EQ(runtime.clone().fast_health.failure_count, c.fast_failures);
        // A scripted reply means exactly one request: the 503 is not retried. The other cases fail
        // before anything is sent.
        EXPECT_EQ(server.request_count() - requests_before, c.reply ? 1u : 0u);
    }
}

TEST_F(ServiceAiProbeTest, ThreeFailedProbesOpenTheCircuit) {
    AiRuntimeInfo info = remote_fast();
    info.fast_api_key.reset();
    SharedAiRuntime runtime(info);
    // Each round fails on the missing key with no server reply needed, taking the count from 0 to
    // 3, where the circuit opens.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_ai_diagnostic_probe(runtime, writer()));
    auto dto = run_ai_diagnostic_probe(runtime, writer());
    ASSERT_TRUE(dto);
    EXPECT_EQ(dto->tier_used, "unavailable");
    EXPECT_EQ(dto->reason, "validation: fast_unavailable");
    EXPECT_EQ(runtime.clone().fast_health.failure_count, 3u) << "a routing failure records nothing";
}

TEST_F(ServiceAiProbeTest, CapableOverrideDegradedByTheRouterReportsFast) {
    AiRuntimeInfo info = remote_fast();
    info.capable_provider = "openai_compatible";
    // A remote capable tier without its key flag is unconfigured. The override asks for it but
    // allows degrading, so the probe lands on the fast tier and must name the tier that ran.
    info.capable_has_key = false;
    info.task_overrides = {
        core::AiTaskOverride{core::HarnessTaskType::ClassifyImportance, ModelTier::Capable, true, false}};
    SharedAiRuntime runtime(info);
    server.push(chat_reply(R"({"importance":"normal","reason":"ok"})"));
    auto dto = run_ai_diagnostic_probe(runtime, writer());
    ASSERT_TRUE(dto) << dto.error().display();
    EXPECT_TRUE(dto->ok);
    EXPECT_EQ(dto->tier_used, "fast");
}

TEST_F(ServiceAiProbeTest, AuditFailureFailsTheCommand) {
    audit_failure = AppError(core::CoreError::storage("disk full"));
    // Both outcomes write an audit entry, so a failing writer must replace the result whether the
    // model answered or routing was refused.
    for (bool working : {true, false}) {
        SCOPED_TRACE(working ? "after a success" : "after a routing failure");
        AiRuntimeInfo info = remote_fast();
        info.enabled = working;
        SharedAiRuntime runtime(info);
        if (working) server.push(chat_reply(R"({"importance":"normal","reason":"ok"})"));
        auto dto = run_ai_diagnostic_probe(runtime, writer());
        ASSERT_FALSE(dto);
        EXPECT_EQ(dto.error().display(), "core: storage error: disk full");
    }
}

TEST_F(ServiceAiProbeTest, SampleMailIsFixed) {
    // No runtime or server is involved. The received time equals the start of the installed fake
    // clock.
    const auto input = diagnostic_probe_input();
    EXPECT_EQ(input.event.id, "diagnostic-probe");
    EXPECT_EQ(input.event.mailbox_id, "diagnostic");
    EXPECT_EQ(input.event.subject, "Diagnostic approval request");
    EXPECT_EQ(input.event.received_at, at(kStart));
    EXPECT_EQ(input.event.privacy_level, core::PrivacyLevel::S3MailHeader);
    EXPECT_EQ(input.sanitized_preview, "Please classify this short diagnostic fixture.");
    EXPECT_EQ(input.body_text, "This is a short Pellora AI diagnostic probe.");
    EXPECT_TRUE(input.images.empty());
}

}  // namespace
}  // namespace pellora::app
