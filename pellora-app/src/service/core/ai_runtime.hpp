// The AI runtime of the service: the user's two model tiers, the vision endpoint, the AI switches and
// per-task overrides, and per tier a small health record with a circuit breaker. Every AI step routes
// through it: route under the read lock, call the model outside any lock, record the outcome under the
// write lock.
#pragma once

#include <chrono>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai_router.hpp"
#include "classifier.hpp"
#include "event.hpp"
#include "harness.hpp"
#include "dto/ai_runtime.hpp"
#include "time.hpp"

namespace pellora::core {
class CoreStorage;
}

namespace pellora::app {

class AppError;

namespace util {
// "local", "offline", "heuristic" or "local_heuristic", trimmed, ASCII case ignored.
bool is_local_ai_provider(std::string_view provider);
}  // namespace util

// Shown in place of a key or model that is not there.
inline constexpr std::string_view kNotConfiguredText = "未配置";
inline constexpr std::string_view kLocalHeuristicProvider = "local_heuristic";
inline constexpr std::string_view kOpenAiCompatibleProvider = "openai_compatible";
inline constexpr std::string_view kLocalBaseUrl = "local";
inline constexpr std::string_view kHeuristicKeywordsModel = "heuristic-keywords-v1";
inline constexpr std::string_view kRuleParserHeuristicModel = "rule-parser-heuristic-v1";
inline constexpr std::string_view kCapableCircuitOpen = "capable_circuit_open";

// One tier's endpoint as handed to a caller: the core endpoint plus the key to call it with.
struct RuntimeModelEndpoint {
    std::string provider;
    std::string base_url;
    std::string model;
    core::ModelTier tier = core::ModelTier::Fast;
    bool configured = false;
    std::optional<std::string> api_key;

    // The first five fields, without the key.
    core::ModelEndpoint core_endpoint() const;

    friend bool operator==(const RuntimeModelEndpoint&, const RuntimeModelEndpoint&) = default;
};

// The router's answer for one task, with the endpoint (and key) of the tier it landed on.
struct RuntimeModelRoute {
    core::ModelRoute route;
    RuntimeModelEndpoint endpoint;

    friend bool operator==(const RuntimeModelRoute&, const RuntimeModelRoute&) = default;
};

// Consecutive failures of one tier and when its circuit last opened. Kept in memory only.
struct TierHealth {
    uint32_t failure_count = 0;
    std::optional<std::string> last_failure_reason;
    std::optional<Timestamp> last_failure_at;
    std::optional<Timestamp> circuit_open_at;
    // The steady clock's reading when the circuit opened: how long it has been open is measured on it,
    // so that a step of the wall clock neither prolongs nor cuts the wait.
    std::optional<std::chrono::nanoseconds> circuit_open_steady{};

    // When the circuit opened, in the wall clock's terms at `now`.
    std::optional<Timestamp> circuit_opened_as_of(Timestamp now) const;

    friend bool operator==(const TierHealth&, const TierHealth&) = default;
};

// Failures in a row that open a tier's circuit.
inline constexpr uint32_t kCircuitOpenFailures = 3;
// The shortest rest a Retry-After gives a tier.
inline constexpr int64_t kMinRetryAfterSeconds = 1;

struct AiRuntimeInfo {
    // The general (single-endpoint) setting.
    std::string provider;
    std::string base_url;
    std::string text_model;
    std::string capable_provider;
    std::string capable_base_url;
    std::string capable_model;
    std::string fast_provider;
    std::string fast_base_url;
    std::string fast_model;
    std::string vision_provider;
    std::string vision_base_url;
    std::string vision_model;

    std::optional<std::string> capable_api_key;
    std::optional<std::string> fast_api_key;
    std::optional<std::string> vision_api_key;
    std::string key_masked;
    std::string capable_key_masked;
    std::string fast_key_masked;
    std::string vision_key_masked;
    bool capable_has_key = false;
    bool fast_has_key = false;
    bool vision_has_key = false;

    bool enabled = false;
    bool image_recognition_enabled = false;
    // First match per task wins.
    std::vector<core::AiTaskOverride> task_overrides;

    TierHealth capable_health;
    TierHealth fast_health;

    // The start values: from the environment's configuration when there is one, else the local
    // heuristic on every endpoint with nothing enabled.
    static AiRuntimeInfo from_env_config(const std::optional<core::OpenAiClassifierConfig>& config);

    const TierHealth& health(core::ModelTier tier) const;
    TierHealth& health(core::ModelTier tier);

    // Whether the tier's circuit is open at `now` (opened under 300 seconds ago).
    bool circuit_open(core::ModelTier tier, Timestamp now) const;
    // The configured rule, read at the clock's now.
    bool endpoint_configured(core::ModelTier tier) const;
    RuntimeModelEndpoint endpoint_for_tier(core::ModelTier tier) const;

    // The normal route of an AI task; a router refusal is a Validation error with the router's reason.
    std::expected<RuntimeModelRoute, AppError> select_route(core::HarnessTaskType task) const;
    // A route on a tier the caller chose (a retry on another tier, an escalation).
    std::expected<RuntimeModelRoute, AppError> forced_route(core::HarnessTaskType task, core::ModelTier tier,
                                                            std::optional<core::ModelTier> degraded_from_tier,
                                                            std::optional<std::string> degrade_reason,
                                                            std::optional<std::string> escalated_from_run_id) const;

    // Health updates; callers hold the write lock. A failure whose endpoint asked for a wait
    // (Retry-After) rests the tier at once for that long, at least kMinRetryAfterSeconds and at most
    // kCircuitOpenSeconds (what failures in a row rest it): a wait asked for beyond that is waited in
    // rests of that length, one call between them.
    void record_tier_failure(core::ModelTier tier, std::string reason,
                             std::optional<int64_t> retry_after_seconds = std::nullopt);
    void record_tier_success(core::ModelTier tier);
};

// The record behind its reader-writer lock, shared by the service and the routed classifier.
struct SharedAiRuntime {
    mutable std::shared_mutex mutex;
    AiRuntimeInfo info;

    explicit SharedAiRuntime(AiRuntimeInfo initial = {}) : info(std::move(initial)) {}

    // A consistent copy taken under the read lock.
    AiRuntimeInfo clone() const;
    // Read-locked routing.
    std::expected<RuntimeModelRoute, AppError> select_route(core::HarnessTaskType task) const;
    // Whether the task's model rests after failures in a row: an open circuit takes its tier out of the
    // routing, and with no tier left the task has no route. A pass then leaves the step for later instead
    // of failing it (and auditing it) anew for every mail.
    bool task_resting(core::HarnessTaskType task) const;
    std::expected<RuntimeModelRoute, AppError> forced_route(core::HarnessTaskType task, core::ModelTier tier,
                                                            std::optional<core::ModelTier> degraded_from_tier,
                                                            std::optional<std::string> degrade_reason,
                                                            std::optional<std::string> escalated_from_run_id) const;
    // Write-locked health updates.
    void record_tier_failure(core::ModelTier tier, std::string reason,
                             std::optional<int64_t> retry_after_seconds = std::nullopt);
    void record_tier_success(core::ModelTier tier);
};

using SharedAiRuntimePtr = std::shared_ptr<SharedAiRuntime>;

// One tier's status as the user sees it, at the clock's now.
AiTierStatusDto ai_tier_status(const AiRuntimeInfo& info, core::ModelTier tier);

// The whole runtime's status: both tiers, the recent runs and, with AI off, the mails still waiting for
// AI. Only a failed store read fails it.
std::expected<AiRuntimeStatusDto, AppError> ai_runtime_status(const SharedAiRuntime& runtime,
                                                              core::CoreStorage& storage);
// The same status from the runs already read and the count of mails without an AI result (shown only
// with AI off).
AiRuntimeStatusDto ai_runtime_status_from(const AiRuntimeInfo& info, uint64_t without_ai_result,
                                          std::span<const core::HarnessRun> runs,
                                          const core::HarnessRun* newest_classification = nullptr);

}  // namespace pellora::app
