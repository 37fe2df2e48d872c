// Routing and cost records of AI task runs: tiers, token usage, run costs and per-task overrides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"

namespace pellora::core {

// Declared with the harness records: include harness.hpp to name its values. (harness.hpp includes this
// header, and the mail event headers it needs include this one too, so it cannot be included from here.)
enum class HarnessTaskType : uint8_t;

enum class ModelTier : uint8_t { Capable, Fast };
PELLORA_JSON_ENUM(ModelTier, "capable", "fast")

// Where the token counts of a run's cost came from.
enum class UsageSource : uint8_t { Provider, Estimated };
PELLORA_JSON_ENUM(UsageSource, "provider", "estimated")

// The token counts of one model reply.
struct UsageFields {
    uint64_t uncached_input = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;
    uint64_t output = 0;

    friend bool operator==(const UsageFields&, const UsageFields&) = default;
};

// Routing and cost facts of one run.
struct HarnessRunCost {
    std::string model_used;
    ModelTier tier_used = ModelTier::Fast;
    std::optional<ModelTier> degraded_from_tier;
    std::optional<std::string> degrade_reason;
    std::optional<std::string> escalated_from_run_id;
    uint64_t input_tokens_uncached = 0;
    uint64_t input_tokens_cache_read = 0;
    uint64_t input_tokens_cache_write = 0;
    uint64_t output_tokens = 0;
    UsageSource usage_source = UsageSource::Estimated;
    uint64_t price_micros = 0;

    friend bool operator==(const HarnessRunCost&, const HarnessRunCost&) = default;
};

// The user's override of the routing policy of one task kind.
struct AiTaskOverride {
    HarnessTaskType task_type{};
    ModelTier tier = ModelTier::Fast;
    bool allow_degrade = false;
    bool allow_escalate = false;

    friend bool operator==(const AiTaskOverride&, const AiTaskOverride&) = default;
};

void json_write(JsonWriter& w, const UsageFields& v);
JsonStatus json_read(const JsonNode& n, UsageFields& out);
void json_write(JsonWriter& w, const HarnessRunCost& v);
JsonStatus json_read(const JsonNode& n, HarnessRunCost& out);
void json_write(JsonWriter& w, const AiTaskOverride& v);
JsonStatus json_read(const JsonNode& n, AiTaskOverride& out);

}  // namespace pellora::core
