/*
 * Turns the chosen runtime endpoint into a keyed drafting endpoint and passes it with the input to
 * the core model call; the overload without a client makes the default one and forwards. Costing
 * is a separate step on the finished output, and its fallback estimate counts four bytes as one
 * token.
 */
#include "service/mail/compose_runtime.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "service/core/model_route.hpp"
#include "text.hpp"

namespace pellora::app {

namespace {

// Sums bytes, not characters: 400 Chinese characters in UTF-8 are 1200 bytes, which the estimate
// below turns into 300 tokens.
uint64_t draft_bytes(const core::ComposeDraft& draft) {
    uint64_t n = draft.subject.size() + draft.body.size();
    for (const auto& r : draft.recipients_to) n += r.size();
    for (const auto& r : draft.recipients_cc) n += r.size();
    return n;
}

uint64_t estimated_output_tokens(const core::ComposeOutcome& outcome) {
    if (const auto* d = std::get_if<core::ComposeOutcome::Draft>(&outcome.value))
        return std::max<uint64_t>(32, draft_bytes(d->draft) / 4);
    // Whatever is not a Draft is taken for Refused; with a third alternative in the variant,
    // std::get would throw here.
    const auto& refused = std::get<core::ComposeOutcome::Refused>(outcome.value);
    return std::max<uint64_t>(8, refused.reason.size() / 4);
}

}  // namespace

core::CoreResult<core::ComposeReplyOutput> compose_reply_with_runtime_endpoint(const RuntimeModelEndpoint& endpoint,
                                                                             const core::ComposeReplyInput& input) {
    auto client = core::default_http_client();
    if (!client) return std::unexpected(core::CoreError::adapter("HTTP client could not be created"));
    return compose_reply_with_runtime_endpoint(*client, endpoint, input);
}

core::CoreResult<core::ComposeReplyOutput> compose_reply_with_runtime_endpoint(core::HttpClient& client,
                                                                             const RuntimeModelEndpoint& endpoint,
                                                                             const core::ComposeReplyInput& input) {
    // Checked before the key, so a local provider without one is still told that a remote model is
    // needed.
    if (util::is_local_ai_provider(endpoint.provider))
        return std::unexpected(core::CoreError::adapter(std::string(kComposeNeedsRemoteModel)));
    auto target = model_route::keyed_endpoint<core::ComposeReplyEndpoint>(endpoint, core::kComposeReplyTimeoutSeconds,
                                                                         kComposeMissingApiKey);
    if (!target) return std::unexpected(target.error());
    return core::compose_reply_with_model(client, *target, input);
}

void apply_compose_cost(core::HarnessRunCost& cost, std::string_view provider, std::string_view model,
                        const core::ComposeReplyOutput& output, uint64_t input_bytes) {
    // The lambda captures by reference, so it must not be kept beyond this call. With 40 input
    // bytes it yields 16 tokens, the floor, not 10.
    model_route::apply_model_cost(cost, provider, model, output.usage, [&] {
        return model_route::TokenEstimate{std::max<uint64_t>(16, input_bytes / 4), estimated_output_tokens(output.outcome)};
    });
}

}  // namespace pellora::app
