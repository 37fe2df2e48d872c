/*
 * Holds the model endpoints and the failure state of the two text tiers, and picks the endpoint a
 * task uses. AiRuntimeInfo is the plain state and takes no lock; SharedAiRuntime wraps it, with a
 * shared lock for reading and an exclusive one for recording results. Failures recorded for a tier
 * open its circuit, and that health feeds the tier's status, which in turn decides whether the
 * endpoint counts as configured for routing. A success resets the tier. The status functions at
 * the end work on a copy, so storage is read without holding the lock.
 */
#include "service/core/ai_runtime.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "service/core/app_error.hpp"
#include "service/core/pel_app.hpp"
#include "storage/core_storage.hpp"
#include "text.hpp"

namespace pellora::app {

namespace util {
// The app:: qualifier is needed: a plain call would find this function itself and recurse without
// end.
bool is_local_ai_provider(std::string_view provider) { return app::is_local_ai_provider(provider); }
}  // namespace util

namespace {

AiTierStatusDto::Health status_health(const TierHealth& h, Timestamp now) {
    return {h.circuit_opened_as_of(now), h.last_failure_reason, h.last_failure_at};
}

}  // namespace

// Gives the opening time in terms of the current wall clock. When a steady time is stored, the age
// is measured on that clock, which is not changed by adjustments to the system time. A circuit
// opened 90 seconds ago is reported as now minus 90 seconds even if the wall clock has jumped
// since. Without a steady time the stored wall time is returned, which may be empty.
std::optional<Timestamp> TierHealth::circuit_opened_as_of(Timestamp now) const {
    if (!circuit_open_steady) return circuit_open_at;
    const auto elapsed = core::time::steady_now() - *circuit_open_steady;
    const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // A negative age is treated as zero, so the opening is not placed in the future. If the
    // subtraction cannot be represented, now is used.
    auto at = now.add_millis(-std::max<int64_t>(millis, 0));
    return at ? *at : now;
}

// The API key is not copied, so the core's routing works without it; select_route joins the key
// back in afterwards.
core::ModelEndpoint RuntimeModelEndpoint::core_endpoint() const {
    return core::ModelEndpoint{provider, base_url, model, tier, configured};
}

// With a configuration, both text tiers share one address, model and key, while vision has its own
// values under the same provider name. Without one, the local heuristic's names are filled in, and
// the keys and flags keep their defaults.
AiRuntimeInfo AiRuntimeInfo::from_env_config(const std::optional<core::OpenAiClassifierConfig>& config) {
    AiRuntimeInfo info;
    if (config) {
        const std::string provider(kOpenAiCompatibleProvider);
        info.provider = info.capable_provider = info.fast_provider = info.vision_provider = provider;
        info.base_url = info.capable_base_url = info.fast_base_url = config->base_url;
        info.vision_base_url = config->vision_base_url;
        info.text_model = info.capable_model = info.fast_model = config->model;
        info.vision_model = config->vision_model;
        info.capable_api_key = info.fast_api_key = config->api_key;
        info.vision_api_key = config->vision_api_key;
        info.key_masked = info.capable_key_masked = info.fast_key_masked = config->masked_api_key();
        info.vision_key_masked = config->masked_vision_api_key();
        info.capable_has_key = info.fast_has_key = info.vision_has_key = true;
        info.enabled = true;
        info.image_recognition_enabled = true;
        return info;
    }
    const std::string provider(kLocalHeuristicProvider);
    const std::string local(kLocalBaseUrl);
    info.provider = info.capable_provider = info.fast_provider = info.vision_provider = provider;
    info.base_url = info.capable_base_url = info.fast_base_url = info.vision_base_url = local;
    info.text_model = std::string(kHeuristicKeywordsModel);
    info.capable_model = std::string(kRuleParserHeuristicModel);
    info.fast_model = std::string(kHeuristicKeywordsModel);
    info.vision_model = std::string(kNotConfiguredText);
    info.key_masked = info.capable_key_masked = info.fast_key_masked = info.vision_key_masked =
        std::string(kNotConfiguredText);
    return info;
}

// Anything other than Capable maps to the fast tier's health, here and in the overload below.
const TierHealth& AiRuntimeInfo::health(core::ModelTier tier) const {
    return tier == core::ModelTier::Capable ? capable_health : fast_health;
}

TierHealth& AiRuntimeInfo::health(core::ModelTier tier) {
    return tier == core::ModelTier::Capable ? capable_health : fast_health;
}

bool AiRuntimeInfo::circuit_open(core::ModelTier tier, Timestamp now) const {
    return circuit_holds(health(tier).circuit_opened_as_of(now), now);
}

// Asks the tier status, so routing and the status shown to the user agree on what is configured.
// The tier's health goes into that answer as well as its key and provider.
bool AiRuntimeInfo::endpoint_configured(core::ModelTier tier) const {
    return ai_tier_status(*this, tier).configured;
}

// The full form of the endpoint, including the API key. Its configured flag is worked out at this
// moment and can be out of date once the tier's health changes.
RuntimeModelEndpoint AiRuntimeInfo::endpoint_for_tier(core::ModelTier tier) const {
    RuntimeModelEndpoint e;
    const bool capable = tier == core::ModelTier::Capable;
    e.provider = capable ? capable_provider : fast_provider;
    e.base_url = capable ? capable_base_url : fast_base_url;
    e.model = capable ? capable_model : fast_model;
    e.api_key = capable ? capable_api_key : fast_api_key;
    e.tier = tier;
    e.configured = endpoint_configured(tier);
    return e;
}

std::expected<RuntimeModelRoute, AppError> AiRuntimeInfo::select_route(core::HarnessTaskType task) const {
    const Timestamp now = core::time::now();
    RuntimeModelEndpoint capable = endpoint_for_tier(core::ModelTier::Capable);
    RuntimeModelEndpoint fast = endpoint_for_tier(core::ModelTier::Fast);
    auto route = core::select_model_route(task, capable.core_endpoint(), fast.core_endpoint(), task_overrides);
    if (!route) return std::unexpected(AppError::validation(std::move(route.error())));
    // The general reason is replaced only if the route fell back from Capable while that tier's
    // circuit is open. A fallback for another cause keeps the reason the core gave.
    if (route->degraded_from_tier == core::ModelTier::Capable && circuit_open(core::ModelTier::Capable, now))
        route->degrade_reason = std::string(kCapableCircuitOpen);
    RuntimeModelRoute out{std::move(*route), {}};
    // Reads the tier from out.route, because route has just been moved from. The chosen endpoint
    // is the full one, with its key.
    out.endpoint = out.route.endpoint.tier == core::ModelTier::Capable ? std::move(capable) : std::move(fast);
    return out;
}

// Uses the tier the caller names and skips the core's route selection. If that tier is not
// configured the call fails and does not try the other one. The degrade and escalation details are
// recorded as given.
std::expected<RuntimeModelRoute, AppError> AiRuntimeInfo::forced_route(
    core::HarnessTaskType task, core::ModelTier tier, std::optional<core::ModelTier> degraded_from_tier,
    std::optional<std::string> degrade_reason, std::optional<std::string> escalated_from_run_id) const {
    RuntimeModelEndpoint endpoint = endpoint_for_tier(tier);
    if (!endpoint.configured)
        return std::unexpected(
            AppError::validation(tier == core::ModelTier::Fast ? "快速模型不可用" : "高级模型不可用"));
    RuntimeModelRoute out;
    // Must be built before endpoint is moved into out below.
    out.route.endpoint = endpoint.core_endpoint();
    out.route.degrade_reason = std::move(degrade_reason);
    out.route.escalated_from_run_id = std::move(escalated_from_run_id);
    out.route.policy = core::apply_task_override(task, task_overrides);
    out.route.degraded_from_tier = degraded_from_tier;
    out.endpoint = std::move(endpoint);
    return out;
}

void AiRuntimeInfo::record_tier_failure(core::ModelTier tier, std::string reason,
                                        std::optional<int64_t> retry_after_seconds) {
    const Timestamp now = core::time::now();
    TierHealth& h = health(tier);
    // Stops at the maximum, because wrapping round to 0 would put the count back under the
    // threshold that opens the circuit.
    if (h.failure_count < std::numeric_limits<uint32_t>::max()) ++h.failure_count;
    h.last_failure_reason = std::move(reason);
    h.last_failure_at = now;
    // A wait time given with the failure opens the circuit at once, even on the first failure.
    if (retry_after_seconds) {
        // A circuit holds kCircuitOpenSeconds from its opening: one that rests `rest` opened that much
        // less ago.
        const int64_t rest = std::clamp<int64_t>(*retry_after_seconds, kMinRetryAfterSeconds, kCircuitOpenSeconds);
        // The opening is moved back so that only the wanted rest is left. If the hold were 300
        // seconds and the rest 60, the opening would be placed 240 seconds ago. A wait longer than
        // the hold is cut to the hold, which gives a shift of 0.
        const auto before = std::chrono::seconds(kCircuitOpenSeconds - rest);
        auto opened = now.add_seconds(-before.count());
        h.circuit_open_at = opened ? *opened : now;
        // Needs the same shift as the wall time, since circuit_opened_as_of prefers the steady
        // value.
        h.circuit_open_steady = core::time::steady_now() - std::chrono::duration_cast<std::chrono::nanoseconds>(before);
        // Returning here keeps the threshold check below from replacing the shifted opening with a
        // full hold from now.
        return;
    }
    // Fewer failures are only counted. Each further failure at or above the threshold moves the
    // opening to now and so starts the hold again.
    if (h.failure_count >= kCircuitOpenFailures) {
        h.circuit_open_at = now;
        h.circuit_open_steady = core::time::steady_now();
    }
}

// Replaces the whole record, so the last failure's reason and time are forgotten along with the
// count and the circuit.
void AiRuntimeInfo::record_tier_success(core::ModelTier tier) { health(tier) = TierHealth{}; }

// Returns a copy taken under the lock. Callers can use it at length without blocking writers, but
// it does not see later changes.
AiRuntimeInfo SharedAiRuntime::clone() const {
    std::shared_lock lock(mutex);
    return info;
}

std::expected<RuntimeModelRoute, AppError> SharedAiRuntime::select_route(core::HarnessTaskType task) const {
    std::shared_lock lock(mutex);
    return info.select_route(task);
}

std::expected<RuntimeModelRoute, AppError> SharedAiRuntime::forced_route(
    core::HarnessTaskType task, core::ModelTier tier, std::optional<core::ModelTier> degraded_from_tier,
    std::optional<std::string> degrade_reason, std::optional<std::string> escalated_from_run_id) const {
    std::shared_lock lock(mutex);
    return info.forced_route(task, tier, degraded_from_tier, std::move(degrade_reason),
                             std::move(escalated_from_run_id));
}

// True when the task has no route now and at least one tier's circuit is open, so waiting may
// help. If there is no route and both circuits are closed, the answer is false. It calls info
// directly and not this class's own select_route, so the mutex is taken once and both checks see
// the same state.
bool SharedAiRuntime::task_resting(core::HarnessTaskType task) const {
    std::shared_lock lock(mutex);
    if (info.select_route(task)) return false;
    const Timestamp now = core::time::now();
    return info.circuit_open(core::ModelTier::Capable, now) || info.circuit_open(core::ModelTier::Fast, now);
}

void SharedAiRuntime::record_tier_failure(core::ModelTier tier, std::string reason,
                                          std::optional<int64_t> retry_after_seconds) {
    // The exclusive lock keeps readers from seeing a raised count without the matching circuit
    // times.
    std::unique_lock lock(mutex);
    info.record_tier_failure(tier, std::move(reason), retry_after_seconds);
}

void SharedAiRuntime::record_tier_success(core::ModelTier tier) {
    std::unique_lock lock(mutex);
    info.record_tier_success(tier);
}

AiTierStatusDto ai_tier_status(const AiRuntimeInfo& info, core::ModelTier tier) {
    // One reading of the clock serves both the health conversion and the status, so the opening
    // time and the moment it is judged against agree.
    const Timestamp now = core::time::now();
    const bool capable = tier == core::ModelTier::Capable;
    return AiTierStatusDto::make(capable ? info.capable_provider : info.fast_provider,
                                 capable ? info.capable_model : info.fast_model, info.enabled,
                                 capable ? info.capable_has_key : info.fast_has_key,
                                 status_health(info.health(tier), now), now);
}

std::expected<AiRuntimeStatusDto, AppError> ai_runtime_status(const SharedAiRuntime& runtime,
                                                              core::CoreStorage& storage) {
    // Copied first so that the storage queries below run without the runtime's lock.
    const AiRuntimeInfo info = runtime.clone();
    auto runs = storage.list_harness_runs(std::nullopt);
    if (!runs) return std::unexpected(AppError(std::move(runs.error())));
    uint64_t without_ai = 0;
    // The count is fetched only when AI is off, since ai_runtime_status_from ignores it otherwise.
    if (!info.enabled) {
        auto counted = storage.count_mail_events_without_ai_result();
        if (!counted) return std::unexpected(AppError(std::move(counted.error())));
        without_ai = *counted;
    }
    return ai_runtime_status_from(info, without_ai, *runs);
}

AiRuntimeStatusDto ai_runtime_status_from(const AiRuntimeInfo& info, uint64_t without_ai_result,
                                          std::span<const core::HarnessRun> runs,
                                          const core::HarnessRun* newest_classification) {
    AiRuntimeStatusDto status;
    // A count too large for 32 bits is reported as the maximum, because a plain cast would wrap it
    // to a small number.
    if (!info.enabled)
        status.ai_disabled_pending_count =
            static_cast<uint32_t>(std::min<uint64_t>(without_ai_result, std::numeric_limits<uint32_t>::max()));
    status.count_runs(runs, core::time::now(), newest_classification);
    status.capable = ai_tier_status(info, core::ModelTier::Capable);
    status.fast = ai_tier_status(info, core::ModelTier::Fast);
    return status;
}

AppResult<AiRuntimeStatusDto> PelApp::ai_runtime_status() const {
    // The app:: qualifier is needed because the member of the same name hides the free function.
    return app::ai_runtime_status(*ai_runtime_, *storage());
}

}  // namespace pellora::app
