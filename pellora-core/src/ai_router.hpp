// Model routing and the cost side of every model call: token usage as providers report it and the
// price estimate from a fixed keyword rate card.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json.hpp"

namespace pellora::core {

// Token counts of one model reply.
struct UsageFields {
    uint64_t uncached_input = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;
    uint64_t output = 0;

    friend bool operator==(const UsageFields&, const UsageFields&) = default;
};

void json_write(JsonWriter& w, const UsageFields& v);
JsonStatus json_read(const JsonNode& n, UsageFields& out);

// The counts of a whole chat-completions reply in the provider's own shape ("openai", "custom",
// "openai_compatible"; "claude", "anthropic"; "gemini", "google"). Absent for any other provider or when a
// required count is missing; a count that is not a non-negative 64-bit integer counts as missing.
std::optional<UsageFields> parse_provider_usage(std::string_view provider, const nlohmann::json& reply);

// Micro-dollars for the counts by the model's price class; local providers cost nothing. Saturates, never
// wraps.
uint64_t estimate_price_micros(std::string_view provider, std::string_view model, const UsageFields& usage);

}  // namespace pellora::core
