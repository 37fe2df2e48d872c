/*
 * Sends a reply request to the configured remote model and fills in what the run cost. The call
 * checks the endpoint first, then copies it into the form the core composer takes. Afterwards
 * apply_compose_cost takes the token counts from the provider when it reported them and estimates
 * them from byte sizes when it did not. Both kinds of count are priced the same way, and
 * usage_source records which was used.
 */
#include "service/compose_runtime.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "text.hpp"

namespace pellora::app {

namespace {

// Counts bytes, not characters, so text outside ASCII weighs more. Both recipient lists are
// included.
uint64_t draft_bytes(const core::ComposeDraft& draft) {
    uint64_t n = draft.subject.size() + draft.body.size();
    for (const auto& r : draft.recipients_to) n += r.size();
    for (const auto& r : draft.recipients_cc) n += r.size();
    return n;
}

// Takes a quarter of the bytes as tokens, with a floor for short output. A 400-byte draft gives
// 100, while a 60-byte draft gives 15 and is raised to 32. An outcome that is not a Draft must be
// a Refused, since std::get throws otherwise.
uint64_t estimated_output_tokens(const core::ComposeOutcome& outcome) {
    if (const auto* d = std::get_if<core::ComposeOutcome::Draft>(&outcome.value))
        return std::max<uint64_t>(32, draft_bytes(d->draft) / 4);
    const auto& refused = std::get<core::ComposeOutcome::Refused>(outcome.value);
    return std::max<uint64_t>(8, refused.reason.size() / 4);
}

}  // namespace

core::CoreResult<core::ComposeReplyOutput> compose_reply_with_runtime_endpoint(const RuntimeModelEndpoint& endpoint,
                                                                             const core::ComposeReplyInput& input) {
    // The client is held in this local for the whole call, because the other overload takes it by
    // reference.
    auto client = core::default_http_client();
    if (!client) return std::unexpected(core::CoreError::adapter("HTTP client could not be created"));
    return compose_reply_with_runtime_endpoint(*client, endpoint, input);
}

core::CoreResult<core::ComposeReplyOutput> compose_reply_with_runtime_endpoint(core::HttpClient& client,
                                                                             const RuntimeModelEndpoint& endpoint,
                                                                             const core::ComposeReplyInput& input) {
    // Checked before the key, so a local provider without a key is told that a remote model is
    // needed and not that a key is missing.
    if (util::is_local_ai_provider(endpoint.provider))
        return std::unexpected(core::CoreError::adapter(std::string(kComposeNeedsRemoteModel)));
    if (!endpoint.api_key) return std::unexpected(core::CoreError::validation(std::string(kComposeMissingApiKey)));
    core::ComposeReplyEndpoint target;
    target.provider = endpoint.provider;
    target.base_url = endpoint.base_url;
    target.api_key = *endpoint.api_key;
    target.model = endpoint.model;
    target.timeout_seconds = core::kComposeReplyTimeoutSeconds;
    return core::compose_reply_with_model(client, target, input);
}

void apply_compose_cost(core::HarnessRunCost& cost, std::string_view provider, std::string_view model,
                        const core::ComposeReplyOutput& output, uint64_t input_bytes) {
    if (output.usage) {
        cost.input_tokens_uncached = output.usage->uncached_input;
        cost.input_tokens_cache_read = output.usage->cache_read;
        cost.input_tokens_cache_write = output.usage->cache_write;
        cost.output_tokens = output.usage->output;
        cost.usage_source = core::UsageSource::Provider;
    } else {
        // Input follows the same quarter rule with a floor of 16: 1000 bytes give 250 tokens and
        // 40 bytes give 16. The cache counts are set to zero so that a reused cost object keeps no
        // old values.
        cost.input_tokens_uncached = std::max<uint64_t>(16, input_bytes / 4);
        cost.input_tokens_cache_read = 0;
        cost.input_tokens_cache_write = 0;
        cost.output_tokens = estimated_output_tokens(output.outcome);
        cost.usage_source = core::UsageSource::Estimated;
    }
    // Reads the counts back from cost, so the price matches the numbers stored beside it.
    const core::UsageFields counts{cost.input_tokens_uncached, cost.input_tokens_cache_read,
                                   cost.input_tokens_cache_write, cost.output_tokens};
    cost.price_micros = core::estimate_price_micros(provider, model, counts);
}

}  // namespace pellora::app
