/*
 * Turns model usage into cost records, for a chat turn from its model and token total, and for a
 * tool run from the "_cost" object in its result. That object is read field by field, and what
 * can't be read is passed over without an error, so a malformed report does not fail the tool
 * call. Token counts and price are written together, only once a full set of usage figures has
 * been read.
 */
#include "service/chat/costs.hpp"

#include <utility>

#include "chat_completion.hpp"
#include "json.hpp"

namespace pellora::app {

using nlohmann::json;

// There is no cost only when both parts are missing; tokens without a model name, or a model with
// zero tokens, still give one.
std::optional<core::ChatTurnCost> chat_cycle_cost(std::string_view model, uint64_t total_tokens) {
    if (model.empty() && total_tokens == 0) return std::nullopt;
    return core::ChatTurnCost{std::string(model), total_tokens};
}

namespace {

// A tier as its text, or as a one-key object whose key is the tier's name.
std::optional<core::ModelTier> read_tier(const json& v) {
    // An object such as {"name": {...}} is read again as the plain text "name"; its value is
    // ignored.
    if (v.is_object() && v.size() == 1) return read_tier(json(v.begin().key()));
    if (!v.is_string()) return std::nullopt;
    auto r = core::from_json_value<core::ModelTier>(v);
    if (!r) return std::nullopt;
    return *r;
}

// All four counts must be present and non-negative, or the whole set is refused; a partial set
// would understate the price.
std::optional<core::UsageFields> read_usage(const json& v) {
    if (!v.is_object()) return std::nullopt;
    core::UsageFields u;
    for (auto [key, out] :
         {std::pair{"uncached_input", &u.uncached_input}, std::pair{"cache_read", &u.cache_read},
          std::pair{"cache_write", &u.cache_write}, std::pair{"output", &u.output}}) {
        auto it = v.find(key);
        if (it == v.end()) return std::nullopt;
        // The library keeps signed and unsigned integers apart, so a 5 stored from a signed int
        // takes the second branch. Negative numbers and fractions such as 2.5 are refused.
        if (it->is_number_unsigned())
            *out = it->get<uint64_t>();
        else if (it->is_number_integer() && it->get<int64_t>() >= 0)
            *out = static_cast<uint64_t>(it->get<int64_t>());
        else
            return std::nullopt;
    }
    return u;
}

}  // namespace

void apply_chat_tool_cost(core::HarnessRunCost& cost, const core::ToolOutcome& outcome) {
    const auto* ok = std::get_if<core::ToolOutcome::Success>(&outcome.value);
    if (!ok || !ok->value.is_object()) return;
    auto it = ok->value.find("_cost");
    if (it == ok->value.end() || !it->is_object() || it->empty()) return;
    const json& c = *it;
    // Each key is checked before it is read, because operator[] on a const json must not be given
    // a missing key.
    const std::string provider =
        c.contains("provider") && c["provider"].is_string() ? c["provider"].get<std::string>() : "";
    if (!c.contains("model") || !c["model"].is_string()) return;
    const std::string model = c["model"].get<std::string>();
    if (provider.empty() || model.empty()) return;
    if (c.contains("tierUsed"))
        if (auto t = read_tier(c["tierUsed"])) cost.tier_used = *t;
    // Unlike tier_used, which keeps its old value when no tier can be read, this field and the
    // reason below are cleared.
    cost.degraded_from_tier =
        c.contains("degradedFromTier") ? read_tier(c["degradedFromTier"]) : std::nullopt;
    cost.degrade_reason = c.contains("degradeReason") && c["degradeReason"].is_string()
                              ? std::optional<std::string>(c["degradeReason"].get<std::string>())
                              : std::nullopt;
    std::optional<core::UsageFields> usage;
    auto source = core::UsageSource::Provider;
    if (c.contains("providerUsage")) usage = read_usage(c["providerUsage"]);
    // Estimated figures are used only when the provider's are absent or unreadable, and the source
    // is recorded to match.
    if (!usage && c.contains("estimatedUsage")) {
        usage = read_usage(c["estimatedUsage"]);
        source = core::UsageSource::Estimated;
    }
    // Without usage the model, tokens and price keep their earlier values, though the tier fields
    // above may already have changed.
    if (!usage) return;
    cost.model_used = model;
    cost.input_tokens_uncached = usage->uncached_input;
    cost.input_tokens_cache_read = usage->cache_read;
    cost.input_tokens_cache_write = usage->cache_write;
    cost.output_tokens = usage->output;
    cost.usage_source = source;
    cost.price_micros = core::estimate_price_micros(provider, model, *usage);
}

}  // namespace pellora::app
