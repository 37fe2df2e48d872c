/*
 * Chooses which configured model endpoint runs a task, then turns the provider's reply into token
 * counts and a price. Routing starts from a compile-time table with one row per task type; a user
 * override replaces the row, and the endpoints' configured flags decide between a direct route, a
 * degraded one and an error. The chosen route seeds a cost record, which the caller completes
 * after the call with parsed counts and an estimate from a keyword rate card. Nothing here keeps
 * mutable state between calls. The JSON functions at the top store and reload the usage, cost and
 * override records.
 */
#include "ai_router.hpp"

#include <array>
#include <limits>
#include <string>

#include "harness.hpp"
#include "text.hpp"

namespace pellora::core {

void json_write(JsonWriter& w, const UsageFields& v) {
    w.begin_object();
    w.field("uncached_input", v.uncached_input);
    w.field("cache_read", v.cache_read);
    w.field("cache_write", v.cache_write);
    w.field("output", v.output);
    w.end_object();
}

// The keys have to match the ones json_write emits above, or a stored record would not read back
// into the same members. The same holds for each reader and writer pair below.
JsonStatus json_read(const JsonNode& n, UsageFields& out) {
    return read_struct(n, "struct UsageFields",
                       {
                           field("uncached_input", out.uncached_input),
                           field("cache_read", out.cache_read),
                           field("cache_write", out.cache_write),
                           field("output", out.output),
                       });
}

// The token counts lie flat in this record under their own longer keys, not as a nested
// UsageFields object, so a key renamed in one form has to be considered separately in the other.
void json_write(JsonWriter& w, const HarnessRunCost& v) {
    w.begin_object();
    w.field("model_used", v.model_used);
    w.field("tier_used", v.tier_used);
    w.field("degraded_from_tier", v.degraded_from_tier);
    w.field("degrade_reason", v.degrade_reason);
    w.field("escalated_from_run_id", v.escalated_from_run_id);
    w.field("input_tokens_uncached", v.input_tokens_uncached);
    w.field("input_tokens_cache_read", v.input_tokens_cache_read);
    w.field("input_tokens_cache_write", v.input_tokens_cache_write);
    w.field("output_tokens", v.output_tokens);
    w.field("usage_source", v.usage_source);
    w.field("price_micros", v.price_micros);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, HarnessRunCost& out) {
    return read_struct(n, "struct HarnessRunCost",
                       {
                           field("model_used", out.model_used),
                           field("tier_used", out.tier_used),
                           field("degraded_from_tier", out.degraded_from_tier),
                           field("degrade_reason", out.degrade_reason),
                           field("escalated_from_run_id", out.escalated_from_run_id),
                           field("input_tokens_uncached", out.input_tokens_uncached),
                           field("input_tokens_cache_read", out.input_tokens_cache_read),
                           field("input_tokens_cache_write", out.input_tokens_cache_write),
                           field("output_tokens", out.output_tokens),
                           field("usage_source", out.usage_source),
                           field("price_micros", out.price_micros),
                       });
}

// TaskPolicy is an alias of this type, so this overload also serves a resolved policy.
void json_write(JsonWriter& w, const AiTaskOverride& v) {
    w.begin_object();
    w.field("task_type", v.task_type);
    w.field("tier", v.tier);
    w.field("allow_degrade", v.allow_degrade);
    w.field("allow_escalate", v.allow_escalate);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, AiTaskOverride& out) {
    return read_struct(n, "struct AiTaskOverride",
                       {
                           field("task_type", out.task_type),
                           field("tier", out.tier),
                           field("allow_degrade", out.allow_degrade),
                           field("allow_escalate", out.allow_escalate),
                       });
}


// ---------------------------------------------------------------------------------------------------
// Routing

namespace {

using Task = HarnessTaskType;
constexpr ModelTier kCapable = ModelTier::Capable;
constexpr ModelTier kFast = ModelTier::Fast;

// A row's position is its lookup key, so a new task type needs its row at the same position as its
// enumerator. The two flags are allow_degrade and allow_escalate, in that order.
// select_model_route reads allow_degrade only for capable rows, so on a fast row it has no effect
// there.
constexpr TaskRoutingRow kRoutingTable[] = {
    {Task::RetrieveMemory, kFast, false, false, "高频且结构固定的检索，强模型只会成倍增加 token 成本"},
    {Task::ClassifyImportance, kFast, false, false, "每封邮件都要分类，输出是严格结构，快速层足够"},
    {Task::ExtractAction, kCapable, true, false, "待办由用户复核，强模型不可用时可降级以保证系统继续工作"},
    {Task::CreateReminder, kCapable, true, false, "提醒由用户复核，允许降级"},
    {Task::ProposeMemory, kCapable, true, false, "记忆候选需用户审批，允许降级"},
    {Task::ParseRule, kCapable, false, false, "开放式语言理解，错误规则比没有规则更糟，不降级"},
    {Task::SendNotification, kFast, false, false, "通知文本简单且结构固定"},
    {Task::ExtractDecisionItem, kFast, false, false, "按固定结构抽取，频率高，快速层足够"},
    {Task::SynthesizeThreadLine, kCapable, false, false, "线索卡片需要理解整段对话，错误输出比没有更糟，不降级"},
    {Task::ComposeReply, kCapable, false, false, "回复草稿直接面向收件人，不降级"},
    {Task::ReviewActiveItems, kFast, false, false, "例行复查，结构固定"},
    {Task::ReviewSenderPattern, kFast, false, false, "发件人模式统计，结构固定"},
    {Task::ReviewFocusProject, kFast, false, false, "焦点复查，结构固定"},
    {Task::ParseAssignment, kCapable, false, false, "委托解析是开放式语言理解，错误委托比没有更糟，不降级"},
    {Task::ReviewAssignment, kFast, false, true, "委托复查默认走快速层，仅在用户明确要求 AI 判断时可升级"},
    {Task::ChatPlanTurn, kCapable, false, false, "对话规划需要强推理，错误计划比没有更糟，不降级"},
    {Task::ChatToolCall, kFast, false, false, "工具调用参数结构固定，快速层足够"},
};

// Compares each row's enum value with its index at compile time, so two swapped rows or a gap in
// the middle stop the build instead of silently giving a task its neighbour's policy.
constexpr bool table_is_indexed_by_task() {
    for (size_t i = 0; i < std::size(kRoutingTable); ++i)
        if (static_cast<size_t>(kRoutingTable[i].task_type) != i) return false;
    // The loop alone would accept a table cut short at its end, so the row count is checked too.
    // The literal has to go up together with a new row.
    return std::size(kRoutingTable) == 17;
}
static_assert(table_is_indexed_by_task(), "one row per task type, in declaration order");

// Copies the endpoint and stamps the tier it is used for, overriding whatever tier the caller had
// put in it. Each call sits behind a check of the configured flag, which is what makes setting it
// to true here correct.
ModelRoute route_to(const ModelEndpoint& endpoint, ModelTier tier, const TaskPolicy& policy) {
    ModelRoute route;
    route.endpoint = endpoint;
    route.endpoint.tier = tier;
    route.endpoint.configured = true;
    route.policy = policy;
    return route;
}

}  // namespace

std::span<const TaskRoutingRow> task_routing_table() { return kRoutingTable; }

// Indexes the table directly without a bounds check, so the value must be a declared enumerator.
// The reference points into static storage and stays valid.
const TaskRoutingRow& task_routing_row(HarnessTaskType task_type) {
    return kRoutingTable[static_cast<size_t>(task_type)];
}

// An override replaces the row as a whole and is not merged field by field. For example, an
// override of ExtractAction with the capable tier and allow_degrade false switches off the degrade
// that its table row permits.
TaskPolicy apply_task_override(HarnessTaskType task_type, std::span<const AiTaskOverride> overrides) {
    for (const auto& o : overrides)
        if (o.task_type == task_type) return o;
    const TaskRoutingRow& row = task_routing_row(task_type);
    return TaskPolicy{row.task_type, row.tier, row.allow_degrade, row.allow_escalate};
}

// With only the fast endpoint configured, ExtractAction gets a fast route marked as degraded from
// capable, while ComposeReply, whose row forbids degrading, gets "capable_unavailable".
std::expected<ModelRoute, std::string> select_model_route(HarnessTaskType task_type, const ModelEndpoint& capable,
                                                          const ModelEndpoint& fast,
                                                          std::span<const AiTaskOverride> overrides) {
    const TaskPolicy policy = apply_task_override(task_type, overrides);
    if (policy.tier == ModelTier::Capable) {
        if (capable.configured) return route_to(capable, ModelTier::Capable, policy);
        if (policy.allow_degrade && fast.configured) {
            ModelRoute route = route_to(fast, ModelTier::Fast, policy);
            // After a degrade the route's policy still says Capable while its endpoint says Fast;
            // these two fields record why they differ.
            route.degrade_reason = std::string(kDegradePrimaryUnconfigured);
            route.degraded_from_tier = ModelTier::Capable;
            return route;
        }
        // One error covers both cases: degrading is not allowed, or it is allowed but the fast
        // endpoint is not configured either.
        return std::unexpected(std::string(kCapableUnavailable));
    }
    // A fast task fails without its own endpoint even when the capable one is configured;
    // allow_escalate is not consulted here.
    if (fast.configured) return route_to(fast, ModelTier::Fast, policy);
    return std::unexpected(std::string(kFastUnavailable));
}

HarnessRunCost HarnessRunCost::for_model_route(const ModelRoute& route) {
    HarnessRunCost cost;
    cost.model_used = route.endpoint.model;
    // This is the tier that runs, so a degraded run shows Fast here and Capable in
    // degraded_from_tier.
    cost.tier_used = route.endpoint.tier;
    cost.degraded_from_tier = route.degraded_from_tier;
    cost.degrade_reason = route.degrade_reason;
    cost.escalated_from_run_id = route.escalated_from_run_id;
    cost.usage_source = UsageSource::Estimated;
    return cost;
}

// ---------------------------------------------------------------------------------------------------
// Usage and prices

namespace {

std::string normalized_name(std::string_view name) { return text::ascii_lowercase(text::trim(name)); }

// Accepts a null or non-object parent and answers null, so lookups can be chained without checks
// between them. The returned pointer points into the given JSON and is valid only as long as that
// is.
const nlohmann::json* member(const nlohmann::json* object, const char* key) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

// Only a non-negative integer that fits 64 bits is a count; fractions, negatives, texts and null are not.
std::optional<uint64_t> count(const nlohmann::json* object, const char* key) {
    const nlohmann::json* v = member(object, key);
    if (!v) return std::nullopt;
    // The unsigned test comes first so that counts above 2^63 - 1 are not read through int64_t.
    // The signed branch below covers non-negative values that were stored as signed integers.
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return std::nullopt;
}

// Keeps an unsigned difference from wrapping: 100 and 30 give 70, 30 and 100 give 0.
uint64_t minus_or_zero(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }

// prompt / cached / completion shape shared by the OpenAI and Gemini readers.
std::optional<UsageFields> prompt_shape(const nlohmann::json* u, const char* prompt_key, const nlohmann::json* cached_in,
                                        const char* cached_key, const char* output_key) {
    auto prompt = count(u, prompt_key);
    if (!prompt) return std::nullopt;
    // A missing cached count means nothing was served from the cache, whereas a missing prompt or
    // output count makes the whole usage absent.
    const uint64_t cached = count(cached_in, cached_key).value_or(0);
    auto output = count(u, output_key);
    if (!output) return std::nullopt;
    // The prompt count includes the cached tokens, so they are taken out to avoid charging them
    // twice: prompt 1000 with 300 cached becomes 700 uncached and 300 read. This shape has no
    // cache write count, hence the 0.
    return UsageFields{minus_or_zero(*prompt, cached), cached, 0, *output};
}

}  // namespace

std::optional<UsageFields> parse_provider_usage(std::string_view provider, const nlohmann::json& reply) {
    const std::string p = normalized_name(provider);
    if (p == "openai" || p == "custom" || p == "openai_compatible") {
        const nlohmann::json* u = member(&reply, "usage");
        return prompt_shape(u, "prompt_tokens", member(u, "prompt_tokens_details"), "cached_tokens",
                            "completion_tokens");
    }
    if (p == "claude" || p == "anthropic") {
        const nlohmann::json* u = member(&reply, "usage");
        auto input = count(u, "input_tokens");
        if (!input) return std::nullopt;
        const uint64_t read = count(u, "cache_read_input_tokens").value_or(0);
        const uint64_t creation = count(u, "cache_creation_input_tokens").value_or(0);
        auto output = count(u, "output_tokens");
        if (!output) return std::nullopt;
        // This shape reports cached tokens apart from the input count, so the input is used as it is.
        return UsageFields{*input, read, creation, *output};
    }
    if (p == "gemini" || p == "google") {
        const nlohmann::json* m = member(&reply, "usageMetadata");
        return prompt_shape(m, "promptTokenCount", m, "cachedContentTokenCount", "candidatesTokenCount");
    }
    return std::nullopt;
}

namespace {

// Rates in the same order as the counts in UsageFields. The cards below are filled by position, so
// reordering these members would silently swap their prices.
struct RateCard {
    uint64_t uncached_input;
    uint64_t cache_read;
    uint64_t cache_write;
    uint64_t output;
};

// Micro-dollars per million tokens.
constexpr RateCard kSmall{1000000, 250000, 1250000, 4000000};
constexpr RateCard kLarge{20000000, 2000000, 25000000, 80000000};
constexpr RateCard kDefault{5000000, 1250000, 6250000, 15000000};

bool contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (s.find(w) != std::string_view::npos) return true;
    return false;
}

// Matching is case-sensitive, so the name must already be lower case. "gpt-4o" is large through
// "gpt-4", and "o3-mini" is small because the small keywords are tried before the check on the
// first letter.
const RateCard& rate_card_for(std::string_view model) {
    // Order matters: "gpt-4o-mini" and every "gemini" name are small, whatever else they contain.
    if (contains_any(model, {"mini", "haiku", "flash"})) return kSmall;
    if (contains_any(model, {"opus", "sonnet", "pro", "gpt-4"})) return kLarge;
    if (model.starts_with('o')) return kLarge;
    return kDefault;
}

// Multiplies before dividing so that small counts keep their precision, then drops the fraction:
// 1500 tokens at 4000000 give 6000, while 3 tokens at 250000 give 0. An overflowing product is
// capped before the division, so a term is at most 18446744073709.
uint64_t term(uint64_t tokens, uint64_t rate) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(tokens, rate, &product)) product = std::numeric_limits<uint64_t>::max();
    return product / 1000000;
}

}  // namespace

// For "gpt-4o-mini" with 700 uncached, 300 cache read and 200 output tokens, the small card gives
// 700 + 75 + 800 = 1575 micro-dollars.
uint64_t estimate_price_micros(std::string_view provider, std::string_view model, const UsageFields& usage) {
    const std::string p = normalized_name(provider);
    if (p == "local" || p == "local_heuristic" || p == "heuristic" || p == "offline") return 0;
    const RateCard& rate = rate_card_for(normalized_name(model));
    // Four terms of at most (2^64 - 1) / 10^6 each cannot overflow their sum.
    return term(usage.uncached_input, rate.uncached_input) + term(usage.cache_read, rate.cache_read) +
           term(usage.cache_write, rate.cache_write) + term(usage.output, rate.output);
}

}  // namespace pellora::core
