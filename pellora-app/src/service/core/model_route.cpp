/*
 * Does the bookkeeping after a routed model call: tokens and price go into the run's cost record,
 * the call's outcome to the shared runtime. Costs must be applied before the run is stored,
 * because storing writes the run as it stands.
 */
#include "service/core/model_route.hpp"

#include "chat_completion.hpp"

namespace pellora::app::model_route {

void apply_model_cost(core::HarnessRunCost& cost, std::string_view provider, std::string_view model,
                      const std::optional<core::UsageFields>& usage, const std::function<TokenEstimate()>& estimate) {
    if (usage) {
        cost.input_tokens_uncached = usage->uncached_input;
        cost.input_tokens_cache_read = usage->cache_read;
        cost.input_tokens_cache_write = usage->cache_write;
        cost.output_tokens = usage->output;
        cost.usage_source = core::UsageSource::Provider;
    } else {
        // Called only without provider usage; an empty function would throw here.
        const TokenEstimate guess = estimate();
        cost.input_tokens_uncached = guess.input;
        // Zeroed explicitly so that counts already in the record are not priced: a guess of 1200
        // in and 300 out is priced as {1200, 0, 0, 300}.
        cost.input_tokens_cache_read = 0;
        cost.input_tokens_cache_write = 0;
        cost.output_tokens = guess.output;
        cost.usage_source = core::UsageSource::Estimated;
    }
    cost.price_micros = core::estimate_price_micros(
        provider, model,
        {cost.input_tokens_uncached, cost.input_tokens_cache_read, cost.input_tokens_cache_write, cost.output_tokens});
}

void record_tier_failure(SharedAiRuntime& runtime, core::ModelTier tier, const core::CoreError& error) {
    // Only the code and the retry delay are passed on, not the error's message.
    runtime.record_tier_failure(tier, std::string(util::error_code_for_core(error)), core::retry_after_seconds(error));
}

AppResult<void> store_routed_run(core::CoreStorage& store, SharedAiRuntime& runtime, const core::HarnessRun& run,
                                 core::ModelTier tier) {
    // A failed write returns before the success is counted, and counts no tier failure here
    // either.
    if (auto stored = store.update_harness_run(run); !stored) return std::unexpected(AppError(stored.error()));
    runtime.record_tier_success(tier);
    return {};
}

}  // namespace pellora::app::model_route
