// The settings screen's check of the AI chain: one fixed sample mail classified on the route real mail
// would take, the outcome recorded in that tier's health and in the audit log. Never retries, never
// stores the sample.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "http_client.hpp"
#include "importance_classifier.hpp"
#include "service/core/ai_runtime.hpp"

namespace pellora::app {

inline constexpr std::string_view kProbeTarget = "ai-diagnostic";
inline constexpr std::string_view kProbeFailedAction = "诊断 AI 链路失败";
inline constexpr std::string_view kProbeSucceededAction = "诊断 AI 链路成功";
inline constexpr std::string_view kProbeUnavailable = "unavailable";

// The sample mail as the classifier sees it, stamped at the clock's now.
core::ClassificationInput diagnostic_probe_input();

// Appends one audit entry: category, action, emphasis, target.
using ProbeAuditWriter = std::function<std::expected<void, AppError>(
    std::string_view category, std::string_view action, std::string_view emphasis, std::string_view target)>;

// The probe over the shared runtime. Every AI failure is reported inside the result; only a failed audit
// write fails the call.
std::expected<AiDiagnosticProbeDto, AppError> run_ai_diagnostic_probe(SharedAiRuntime& runtime,
                                                                      const ProbeAuditWriter& audit,
                                                                      std::shared_ptr<core::HttpClient> client = nullptr);

}  // namespace pellora::app
