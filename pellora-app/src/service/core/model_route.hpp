// Steps every model-backed service task shares once the router has picked a tier: the adapter endpoint
// made from the tier's endpoint, and the run's token counts and price after the call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai_router.hpp"
#include "chat_completion.hpp"
#include "error.hpp"
#include "harness.hpp"
#include "harness_service.hpp"
#include "service/core/ai_runtime.hpp"
#include "service/core/app_error.hpp"
#include "storage/core_storage.hpp"

namespace pellora::app::model_route {

// The adapter endpoint (a core::ChatEndpoint family type) of a routed tier with the given call timeout;
// Validation `missing_key` when the tier has no API key.
template <class Endpoint>
core::CoreResult<Endpoint> keyed_endpoint(const RuntimeModelEndpoint& endpoint, uint64_t timeout_seconds,
                                          std::string_view missing_key) {
    if (!endpoint.api_key) return std::unexpected(core::CoreError::validation(std::string(missing_key)));
    Endpoint target;
    target.provider = endpoint.provider;
    target.base_url = endpoint.base_url;
    target.api_key = *endpoint.api_key;
    target.model = endpoint.model;
    target.timeout_seconds = core::configured_model_timeout_seconds(timeout_seconds);
    return target;
}

// Token counts guessed from the sizes of what was sent and received.
struct TokenEstimate {
    uint64_t input = 0;
    uint64_t output = 0;
};

// Fills the run's token counts from the provider's usage (source Provider) or, when the reply carried
// none, from `estimate` with no cache tokens (source Estimated), then prices them for provider and model.
void apply_model_cost(core::HarnessRunCost& cost, std::string_view provider, std::string_view model,
                      const std::optional<core::UsageFields>& usage, const std::function<TokenEstimate()>& estimate);

// Counts a routed call's failure against its tier, with the error's code as the reason.
void record_tier_failure(SharedAiRuntime& runtime, core::ModelTier tier, const core::CoreError& error);

// Runs `body` as a harness run that starts from the route's cost record; any failure counts against the
// route's tier. The outcome is the harness's own.
template <class Body>
auto run_on_route(core::HarnessService& harness, SharedAiRuntime& runtime, core::HarnessRequest request,
                  const RuntimeModelRoute& route, Body&& body) {
    auto outcome =
        harness.execute_inner(std::move(request), core::HarnessRunCost::for_model_route(route.route), body);
    if (!outcome) record_tier_failure(runtime, route.endpoint.tier, outcome.error());
    return outcome;
}

// Stores the priced run of a routed call, then counts the call as a success of its tier.
AppResult<void> store_routed_run(core::CoreStorage& store, SharedAiRuntime& runtime, const core::HarnessRun& run,
                                 core::ModelTier tier);

}  // namespace pellora::app::model_route
