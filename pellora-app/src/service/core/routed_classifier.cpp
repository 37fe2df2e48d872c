/*
 * Runs one importance classification as one or two remote requests, leaving tier choice and health
 * records to the shared AI runtime. classify asks the runtime for a route and passes it, with a
 * snapshot of the runtime's settings, to classify_with_route. That step refuses unusable endpoints
 * before any request, builds a configuration and a classifier for this one call, and stamps the
 * result with the route it took. Only classify touches tier health, so the static step can be run
 * on its own without side effects on the runtime.
 */
#include "service/core/routed_classifier.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "chat_completion.hpp"
#include "harness.hpp"
#include "service/core/app_error.hpp"
#include "text.hpp"

namespace pellora::app {

namespace {

constexpr auto kClassifyTask = core::HarnessTaskType::ClassifyImportance;

// The name is trimmed and lower-cased first, so " OpenAI " counts as "openai". A name outside
// these three makes classify_with_route return an error.
bool is_openai_family(std::string_view provider) {
    const std::string key = core::text::ascii_lowercase(core::text::trim(provider));
    return key == "openai_compatible" || key == "openai" || key == "custom";
}

// A blank key counts as no key. A key with text comes back unchanged, not trimmed.
std::optional<std::string> usable_key(const std::optional<std::string>& key) {
    if (!key || core::text::is_blank(*key)) return std::nullopt;
    return key;
}

core::OpenAiClassifierConfig classifier_config(const RuntimeModelEndpoint& endpoint, const std::string& key,
                                               const core::ClassificationInput& input,
                                               const AiRuntimeInfo& snapshot) {
    auto config = core::OpenAiClassifierConfig::create(key, endpoint.model, endpoint.model);
    config.base_url = endpoint.base_url;
    config.timeout_seconds = core::configured_model_timeout_seconds(kRoutedClassifyTimeoutSeconds);
    // All four conditions must hold before the vision endpoint is used. Two images with
    // recognition switched off, for example, take the else branch, where max_images becomes 0.
    const bool vision = !input.images.empty() && snapshot.image_recognition_enabled &&
                        !util::is_local_ai_provider(snapshot.vision_provider) &&
                        !core::text::is_blank(snapshot.vision_model);
    if (vision) {
        config.vision_base_url = snapshot.vision_base_url;
        config.vision_model = snapshot.vision_model;
        // A vision endpoint without a key of its own uses the text endpoint's key.
        config.vision_api_key = usable_key(snapshot.vision_api_key).value_or(key);
    } else {
        config.vision_base_url = config.base_url;
        config.vision_model = config.model;
        config.vision_api_key = config.api_key;
        config.max_images = 0;
    }
    return config;
}

}  // namespace

RoutedClassifier::RoutedClassifier(SharedAiRuntimePtr runtime, std::shared_ptr<core::HttpClient> client)
    : runtime_(std::move(runtime)), client_(std::move(client)) {}

bool RoutedClassifier::uses_remote_ai() const {
    // A settings save rewrites info under the exclusive lock, so even this single flag is read
    // under the shared one.
    std::shared_lock lock(runtime_->mutex);
    return runtime_->info.enabled;
}

std::string RoutedClassifier::model_label(const core::ClassificationInput& input) const {
    auto route = runtime_->select_route(kClassifyTask);
    if (!input.images.empty()) {
        std::shared_lock lock(runtime_->mutex);
        // With images present and recognition on, the label is the vision model even when no route
        // was found; the route matters only after this check.
        if (runtime_->info.image_recognition_enabled) return runtime_->info.vision_model;
    }
    if (!route) return std::string(kHeuristicKeywordsModel);
    return route->endpoint.model;
}

core::CoreResult<core::ClassificationResult> RoutedClassifier::classify_with_route(
    const RuntimeModelRoute& route, const core::ClassificationInput& input, const AiRuntimeInfo& snapshot,
    std::shared_ptr<core::HttpClient> client) {
    const RuntimeModelEndpoint& endpoint = route.endpoint;
    // Tested before the provider family, so a local provider gets its own message rather than "not
    // supported yet".
    if (util::is_local_ai_provider(endpoint.provider))
        return std::unexpected(core::CoreError::adapter(std::string(kLocalInferenceOffline)));
    if (!is_openai_family(endpoint.provider))
        return std::unexpected(
            core::CoreError::adapter(fmt::format("classification provider is not supported yet: {}", endpoint.provider)));
    const auto key = usable_key(endpoint.api_key);
    if (!key) return std::unexpected(core::CoreError::validation(std::string(kClassificationMissingApiKey)));

    // usable_key has just shown that the optional holds a non-blank key and hands it back
    // unchanged, so reading the endpoint's own copy gives the same text.
    auto config = classifier_config(endpoint, *endpoint.api_key, input, snapshot);
    auto classifier = client ? core::OpenAiClassifier::create(std::move(config), std::move(client))
                             : core::OpenAiClassifier::create(std::move(config));
    if (!classifier) return std::unexpected(std::move(classifier.error()));
    auto result = classifier->classify(input);
    if (!result) return std::unexpected(std::move(result.error()));
    // The provider, model and tier are those of the endpoint that answered. The degrade fields
    // come from the route, so a result from a forced retry can be told apart from a first attempt.
    return std::move(*result).with_route_metadata(endpoint.provider, endpoint.model, endpoint.tier,
                                                  route.route.degraded_from_tier, route.route.degrade_reason,
                                                  route.route.escalated_from_run_id);
}

core::CoreResult<core::ClassificationResult> RoutedClassifier::classify(const core::ClassificationInput& input) const {
    auto route = runtime_->select_route(kClassifyTask);
    // No tier was tried at this point, so no tier's health is touched.
    if (!route) return std::unexpected(core::CoreError::adapter(fmt::format("AI 不可用：{}", route.error().display())));
    const core::ModelTier tier = route->endpoint.tier;

    // The snapshot lets the request run without holding the runtime's mutex; settings saved
    // meanwhile do not alter this attempt.
    auto first = classify_with_route(*route, input, runtime_->clone(), client_);
    if (first) {
        runtime_->record_tier_success(tier);
        return first;
    }
    const std::string code(core::error_code(first.error()));
    // Every error of the attempt counts against the tier, including a missing key or an
    // unsupported provider that never led to a request.
    runtime_->record_tier_failure(tier, code, core::retry_after_seconds(first.error()));
    // Only a capable failure with allow_degrade goes on. A failure on the fast tier returns here,
    // so one call makes at most two attempts.
    if (!(route->route.policy.allow_degrade && tier == core::ModelTier::Capable)) return first;

    auto retry = runtime_->forced_route(kClassifyTask, core::ModelTier::Fast, core::ModelTier::Capable, code,
                                        std::nullopt);
    // Without a fast route the caller gets the capable tier's error, which is the actual cause.
    if (!retry) return first;
    // A second snapshot is taken, so the retry sees settings changed during the first attempt.
    auto second = classify_with_route(*retry, input, runtime_->clone(), client_);
    if (second)
        runtime_->record_tier_success(core::ModelTier::Fast);
    else
        runtime_->record_tier_failure(core::ModelTier::Fast, std::string(core::error_code(second.error())),
                                      core::retry_after_seconds(second.error()));
    // The retry's outcome is final even when it failed; of the first error only the code and retry
    // delay were passed on to the runtime.
    return second;
}

}  // namespace pellora::app
