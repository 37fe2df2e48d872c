// Reply drafting on the runtime endpoint of the route the harness chose, and the cost record of the
// drafting run: the provider's token counts when it reported them, else an estimate from the text sizes.
#pragma once

#include <cstdint>
#include <string_view>

#include "ai_router.hpp"
#include "compose_reply.hpp"
#include "error.hpp"
#include "http_client.hpp"
#include "service/core/ai_runtime.hpp"

namespace pellora::app {

inline constexpr std::string_view kComposeNeedsRemoteModel =
    "AI 不可用：起草回复需要远端模型，请配置 Capable 档位后再试";
inline constexpr std::string_view kComposeMissingApiKey = "compose reply endpoint is missing API key";

// Refuses a local provider and a missing key before any request; otherwise one drafting call.
core::CoreResult<core::ComposeReplyOutput> compose_reply_with_runtime_endpoint(const RuntimeModelEndpoint& endpoint,
                                                                             const core::ComposeReplyInput& input);
core::CoreResult<core::ComposeReplyOutput> compose_reply_with_runtime_endpoint(core::HttpClient& client,
                                                                             const RuntimeModelEndpoint& endpoint,
                                                                             const core::ComposeReplyInput& input);

// Fills the token counts, their source and the price of the run's cost; `input_bytes` is the summed
// byte length of the texts that went into the request. Nothing else of the cost changes.
void apply_compose_cost(core::HarnessRunCost& cost, std::string_view provider, std::string_view model,
                        const core::ComposeReplyOutput& output, uint64_t input_bytes);

}  // namespace pellora::app
