// Model routing and the cost side of every model call: tiers, token usage as providers report it, run
// costs, per-task overrides and the price estimate from a fixed keyword rate card.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

struct ModelRoute;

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

    // The cost record a run starts with: the route's model, tier and degrade facts, no tokens, no price,
    // usage estimated. The caller fills in counts and price once the call has returned.
    static HarnessRunCost for_model_route(const ModelRoute& route);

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

// One tier's endpoint as the caller knows it; `configured` is the caller's verdict that it can be called.
struct ModelEndpoint {
    std::string provider;
    std::string base_url;
    std::string model;
    ModelTier tier = ModelTier::Fast;
    bool configured = false;

    friend bool operator==(const ModelEndpoint&, const ModelEndpoint&) = default;
};

// The routing policy of one task kind has the four fields of an override.
using TaskPolicy = AiTaskOverride;

// The endpoint one task run uses and why. No JSON form.
struct ModelRoute {
    // Its tier is the tier actually used; it is always configured.
    ModelEndpoint endpoint;
    // "primary_unconfigured" when the run was moved from the capable to the fast tier.
    std::optional<std::string> degrade_reason;
    // Never set by routing; callers that escalate set it.
    std::optional<std::string> escalated_from_run_id;
    TaskPolicy policy;
    std::optional<ModelTier> degraded_from_tier;

    friend bool operator==(const ModelRoute&, const ModelRoute&) = default;
};

// One row of the routing table. The note says why the task sits on its tier; nothing reads it.
struct TaskRoutingRow {
    HarnessTaskType task_type;
    ModelTier tier;
    bool allow_degrade;
    bool allow_escalate;
    std::string_view note;
};

// The 17 rows, indexed by the task type's declaration position.
std::span<const TaskRoutingRow> task_routing_table();
const TaskRoutingRow& task_routing_row(HarnessTaskType task_type);

// The first override for the task in list order, unchanged; without one, the table's row.
TaskPolicy apply_task_override(HarnessTaskType task_type, std::span<const AiTaskOverride> overrides);

inline constexpr std::string_view kDegradePrimaryUnconfigured = "primary_unconfigured";
inline constexpr std::string_view kCapableUnavailable = "capable_unavailable";
inline constexpr std::string_view kFastUnavailable = "fast_unavailable";

// The endpoint for one run of the task. A capable task may drop to the fast tier only when its policy
// allows it and the capable endpoint is not configured; a fast task never moves up here, escalation is the
// caller's decision. The error is a bare reason: "capable_unavailable" or "fast_unavailable".
std::expected<ModelRoute, std::string> select_model_route(HarnessTaskType task_type, const ModelEndpoint& capable,
                                                          const ModelEndpoint& fast,
                                                          std::span<const AiTaskOverride> overrides);

void json_write(JsonWriter& w, const UsageFields& v);
JsonStatus json_read(const JsonNode& n, UsageFields& out);
void json_write(JsonWriter& w, const HarnessRunCost& v);
JsonStatus json_read(const JsonNode& n, HarnessRunCost& out);
void json_write(JsonWriter& w, const AiTaskOverride& v);
JsonStatus json_read(const JsonNode& n, AiTaskOverride& out);


// The counts of a whole chat-completions reply in the provider's own shape ("openai", "custom",
// "openai_compatible"; "claude", "anthropic"; "gemini", "google"). Absent for any other provider or when a
// required count is missing; a count that is not a non-negative 64-bit integer counts as missing.
std::optional<UsageFields> parse_provider_usage(std::string_view provider, const nlohmann::json& reply);

// Micro-dollars for the counts by the model's price class; local providers cost nothing. Saturates, never
// wraps.
uint64_t estimate_price_micros(std::string_view provider, std::string_view model, const UsageFields& usage);

}  // namespace pellora::core
