/*
 * Runs a fixed sample mail through route selection and classification once and reports the result
 * as a DTO. There are three endings: no route, a failed classification and a success. Each writes
 * an audit entry, and the two that reached a model tier also update that tier's health in the
 * shared runtime. The member function at the end supplies the app's own audit log and runtime.
 */
#include "service/core/ai_probe.hpp"

#include <string>
#include <utility>

#include "harness.hpp"
#include "service/core/app_error.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/routed_classifier.hpp"

namespace pellora::app {

namespace {

constexpr std::string_view kProbePreview = "Please classify this short diagnostic fixture.";
constexpr std::string_view kProbeBody = "This is a short Pellora AI diagnostic probe.";

// No tier means that no model tier did the work, so the local heuristic's name is given.
std::string tier_text(std::optional<core::ModelTier> tier) {
    if (!tier) return std::string(kLocalHeuristicProvider);
    return std::string(core::enum_text(*tier));
}

}  // namespace

core::ClassificationInput diagnostic_probe_input() {
    // Read once, so the received, created and updated times are identical.
    const Timestamp now = core::time::now();
    core::MailEvent event;
    event.id = "diagnostic-probe";
    event.mailbox_id = "diagnostic";
    event.message_uid = "diagnostic";
    // A local address that routes nowhere.
    event.message_id = "<diagnostic@localhost>";
    event.sender = "diagnostic@localhost";
    event.subject = "Diagnostic approval request";
    event.received_at = event.created_at = event.updated_at = now;
    event.privacy_level = core::PrivacyLevel::S3MailHeader;
    event.decision = core::MailDecision::Pending;
    event.body_preview = std::string(kProbePreview);
    event.body_text = std::string(kProbeBody);

    core::ClassificationInput input;
    // The event is moved from here, so the texts below are taken from the constants and not from
    // event.
    input.event = std::move(event);
    input.body_text = std::string(kProbeBody);
    input.sanitized_preview = std::string(kProbePreview);
    return input;
}

std::expected<AiDiagnosticProbeDto, AppError> run_ai_diagnostic_probe(SharedAiRuntime& runtime,
                                                                      const ProbeAuditWriter& audit,
                                                                      std::shared_ptr<core::HttpClient> client) {
    auto route = runtime.select_route(core::HarnessTaskType::ClassifyImportance);
    // With no route there is no tier to blame, so no health is recorded, and the tier, provider
    // and model all read "unavailable". The route error's text serves as both the audit emphasis
    // and the reason.
    if (!route) {
        const std::string text = route.error().display();
        if (auto w = audit("note", kProbeFailedAction, text, kProbeTarget); !w) return std::unexpected(w.error());
        const std::string none(kProbeUnavailable);
        return AiDiagnosticProbeDto{false, text, none, none, none};
    }

    // Refers into route, which must stay alive and unmoved until the end of the function.
    const RuntimeModelEndpoint& endpoint = route->endpoint;
    // The classifier gets a copy of the runtime state, so the runtime's lock is not held while the
    // model is being called.
    auto result = RoutedClassifier::classify_with_route(*route, diagnostic_probe_input(), runtime.clone(),
                                                        std::move(client));
    if (!result) {
        const std::string code(core::error_code(result.error()));
        // Health is recorded before the audit entry, so the failure still counts towards the
        // tier's circuit if the audit write fails and the call returns that error.
        runtime.record_tier_failure(endpoint.tier, code);
        if (auto w = audit("note", kProbeFailedAction, code, kProbeTarget); !w) return std::unexpected(w.error());
        // The fields are filled by position, with the provider before the model. Here the route is
        // known, so the result names the endpoint that failed.
        return AiDiagnosticProbeDto{false, code, tier_text(endpoint.tier), endpoint.provider, endpoint.model};
    }

    // Clears the tier's earlier failures, so a successful probe also closes a circuit that was
    // open.
    runtime.record_tier_success(endpoint.tier);
    AiDiagnosticProbeDto dto;
    dto.ok = true;
    dto.reason = result->reason;
    dto.tier_used = tier_text(result->tier_used);
    // The model and provider come from the result when it names them, and from the chosen route
    // when it does not.
    dto.model_used = result->model.value_or(endpoint.model);
    dto.provider = result->provider.value_or(endpoint.provider);
    if (auto w = audit("note", kProbeSucceededAction, dto.model_used, kProbeTarget); !w)
        return std::unexpected(w.error());
    return dto;
}

AppResult<AiDiagnosticProbeDto> PelApp::ai_diagnostic_probe() {
    // Capturing this is enough because the probe calls the writer before it returns and does not
    // keep it.
    auto audit = [this](std::string_view category, std::string_view action, std::string_view emphasis,
                        std::string_view target) { return append_audit(*storage(), category, action, emphasis, target); };
    return run_ai_diagnostic_probe(*ai_runtime_, audit);
}

}  // namespace pellora::app
