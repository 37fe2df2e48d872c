/*
 * Converts the token usage, run cost and task override records to and from JSON. Each record has a
 * writer and a reader that share nothing but their key strings, so a key or a new field has to
 * change in both together. The readers pass read_struct a table that ties each key to a member of
 * the caller's record, and return its status.
 */
#include "ai_router.hpp"

#include "harness.hpp"

namespace pellora::core {

void json_write(JsonWriter& w, const UsageFields& v) {
    w.begin_object();
    w.field("uncached_input", v.uncached_input);
    w.field("cache_read", v.cache_read);
    w.field("cache_write", v.cache_write);
    w.field("output", v.output);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, UsageFields& out) {
    return read_struct(n, "struct UsageFields",
                       {
                           field("uncached_input", out.uncached_input),
                           field("cache_read", out.cache_read),
                           field("cache_write", out.cache_write),
                           field("output", out.output),
                       });
}

// The token keys differ from those of UsageFields: the count under "uncached_input" there is
// "input_tokens_uncached" here, and "output" is "output_tokens". JSON of one record therefore
// cannot be read as the other.
void json_write(JsonWriter& w, const HarnessRunCost& v) {
    w.begin_object();
    w.field("model_used", v.model_used);
    w.field("tier_used", v.tier_used);
    // Whether this optional holds a value is what marks a run as degraded: append_harness_audit
    // derives its "degraded" flag from it alone, not from the reason.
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

void json_write(JsonWriter& w, const AiTaskOverride& v) {
    w.begin_object();
    // HarnessTaskType is only forward-declared in ai_router.hpp, so this file includes harness.hpp
    // for the full enum. Dropping that include would leave this field and its reader without the
    // enum's values.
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

}  // namespace pellora::core
