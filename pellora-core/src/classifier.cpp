/*
 * Checks a classifier verdict and attaches the routing facts of the run behind it. The two steps
 * are independent: validate changes nothing, and with_route_metadata checks nothing.
 */
#include "classifier.hpp"

#include "text.hpp"

namespace pellora::core {

namespace {
// NaN fails both comparisons, so it is out of range too.
bool in_unit_range(float v) { return v >= 0.0f && v <= 1.0f; }
}  // namespace

CoreResult<void> ClassificationResult::validate() const {
    // Checks stop at the first failure, so a bad score hides a blank reason.
    if (!in_unit_range(score)) return std::unexpected(CoreError::validation("classification score must be 0..1"));
    if (text::is_blank(reason)) return std::unexpected(CoreError::validation("classification reason is required"));
    // One candidate out of range rejects the whole verdict; an empty list passes.
    for (const auto& candidate : memory_candidates)
        if (!in_unit_range(candidate.confidence))
            return std::unexpected(CoreError::validation("memory candidate confidence must be 0..1"));
    return {};
}

ClassificationResult ClassificationResult::with_route_metadata(std::optional<std::string> provider_name,
                                                               std::optional<std::string> model_name,
                                                               std::optional<ModelTier> tier,
                                                               std::optional<ModelTier> degraded_from,
                                                               std::optional<std::string> reason_for_degrade,
                                                               std::optional<std::string> escalated_from) && {
    // The parameters are named apart from the members; under the header's names these assignments
    // would only touch the parameters.
    provider = std::move(provider_name);
    model = std::move(model_name);
    tier_used = tier;
    degraded_from_tier = degraded_from;
    degrade_reason = std::move(reason_for_degrade);
    escalated_from_run_id = std::move(escalated_from);
    // *this is an lvalue even here, so without the move the whole record would be copied.
    return std::move(*this);
}

}  // namespace pellora::core
