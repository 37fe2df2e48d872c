// The engine's importance classifier: every call routes classify_importance through the shared AI
// runtime, classifies on the tier it landed on with a fresh OpenAI-compatible classifier, records the
// outcome in that tier's health and, when a capable call fails and the task may degrade, tries the fast
// tier once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "http_client.hpp"
#include "importance_classifier.hpp"
#include "service/core/ai_runtime.hpp"

namespace pellora::app {

inline constexpr std::string_view kRoutedProviderName = "routed";
inline constexpr std::string_view kLocalInferenceOffline =
    "AI 不可用：当前档位被路由到本地启发式，但本地推理已下线，请配置远端模型";
inline constexpr std::string_view kClassificationMissingApiKey = "classification endpoint is missing API key";
inline constexpr uint64_t kRoutedClassifyTimeoutSeconds = 45;

class RoutedClassifier final : public core::ImportanceClassifier {
public:
    // `client` is for tests that must trust their own CA; without it each call builds its own client.
    explicit RoutedClassifier(SharedAiRuntimePtr runtime, std::shared_ptr<core::HttpClient> client = nullptr);

    core::CoreResult<core::ClassificationResult> classify(const core::ClassificationInput& input) const override;
    std::string_view provider_name() const override { return kRoutedProviderName; }
    std::string model_label(const core::ClassificationInput& input) const override;
    bool uses_remote_ai() const override;

    // One classification on the given route with the given snapshot: no health update, no retry.
    static core::CoreResult<core::ClassificationResult> classify_with_route(
        const RuntimeModelRoute& route, const core::ClassificationInput& input, const AiRuntimeInfo& snapshot,
        std::shared_ptr<core::HttpClient> client = nullptr);

    const SharedAiRuntimePtr& runtime() const { return runtime_; }

private:
    SharedAiRuntimePtr runtime_;
    std::shared_ptr<core::HttpClient> client_;
};

}  // namespace pellora::app
