/*
 * Turns AI routing settings, tier health and recorded runs into the plain objects of the command
 * boundary and writes them as JSON. Task, tier and provider names go through lenient_key before
 * they are compared, so they share one normalised form. json_read takes an override as bare text;
 * to_record then turns that text into core enums and refuses an unknown task. Tier status and run
 * figures are worked out from the caller's records and its `now`, so no clock is read and no state
 * is kept here.
 */
#include "dto/ai_runtime.hpp"

#include <limits>

#include "text.hpp"

namespace pellora::app {

namespace {

std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

// Compares a with max - b, which cannot wrap, before adding; a sum past the limit sticks at the
// limit instead of starting again near zero.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Whole milliseconds from `start` to `end`, truncated toward zero (negative when the clock went back).
int64_t duration_millis(const Timestamp& start, const Timestamp& end) {
    // The seconds are widened before the multiplication because 64 bits of nanoseconds span only
    // about 292 years. From 10 s + 900,000,000 ns to 12 s + 100,000,000 ns gives 2,000,000,000 -
    // 800,000,000 = 1,200,000,000 ns, so 1200 ms.
    const __int128 nanos = static_cast<__int128>(end.unix_seconds() - start.unix_seconds()) * 1'000'000'000 +
                           (static_cast<int64_t>(end.nanos()) - static_cast<int64_t>(start.nanos()));
    return static_cast<int64_t>(nanos / 1'000'000);
}

}  // namespace

std::optional<core::HarnessTaskType> parse_task_type(std::string_view text) {
    const std::string key = lenient_key(text);
    if (key.empty()) return std::nullopt;
    // The index of the matching text is cast straight to the enum, so the texts must stand in the
    // order of the enum values, counted from 0 without gaps.
    const auto names = core::json_enum_texts(core::HarnessTaskType{});
    for (size_t i = 0; i < names.size(); ++i)
        if (key == names[i] || key == without_underscores(names[i])) return static_cast<core::HarnessTaskType>(i);
    return std::nullopt;
}

// Never fails: a misspelt or empty tier quietly becomes Fast, whereas an unknown task type is
// refused.
core::ModelTier parse_model_tier(std::string_view text) {
    const std::string key = lenient_key(text);
    if (key == "capable" || key == "advanced" || key == "高级") return core::ModelTier::Capable;
    return core::ModelTier::Fast;
}

AiTaskOverrideDto AiTaskOverrideDto::from(const core::AiTaskOverride& o) {
    return {std::string(core::enum_text(o.task_type)), std::string(core::enum_text(o.tier)), o.allow_degrade,
            o.allow_escalate};
}

core::CoreResult<core::AiTaskOverride> AiTaskOverrideDto::to_record() const {
    auto task = parse_task_type(task_type);
    // The unknown task is the only failure here. The message carries the text as it was sent, not
    // the normalised key.
    if (!task) return std::unexpected(core::CoreError::validation("未知 AI 任务类型：" + task_type));
    return core::AiTaskOverride{*task, parse_model_tier(tier), allow_degrade, allow_escalate};
}

bool is_local_ai_provider(std::string_view provider) {
    const std::string key = lenient_key(provider);
    return key == "local" || key == "offline" || key == "heuristic" || key == "local_heuristic";
}

bool circuit_holds(const std::optional<Timestamp>& opened_at, Timestamp now) {
    // The bound is exclusive: at a difference of 299 seconds the circuit holds, at 300 it no
    // longer does. A future opening time gives a negative difference, which is also below the
    // limit.
    return opened_at && now.seconds_since(*opened_at) < kCircuitOpenSeconds;
}

AiTierStatusDto AiTierStatusDto::make(std::string provider, std::string model, bool ai_enabled, bool has_key,
                                      const Health& health, Timestamp now) {
    AiTierStatusDto d;
    d.circuit_open = circuit_holds(health.circuit_open_at, now);
    const bool model_set = !core::text::is_blank(model);
    // An open circuit overrides everything else. After that a local provider needs only a model
    // name, while any other also needs AI switched on and a key.
    if (d.circuit_open)
        d.configured = false;
    else if (is_local_ai_provider(provider))
        d.configured = model_set;
    else
        d.configured = ai_enabled && model_set && has_key;
    // The moves come after the checks above, which still read provider and model.
    d.provider = std::move(provider);
    d.model = std::move(model);
    d.has_key = has_key;
    if (health.circuit_open_at) {
        // Set whenever an opening time is known, even if the circuit has since lapsed, so
        // circuit_open may be false beside a past time. An opening at 12:00:00 gives 12:05:00; if
        // the addition yields no time, the field stays empty.
        if (auto until = health.circuit_open_at->add_seconds(kCircuitOpenSeconds)) d.circuit_opens_until = *until;
    }
    d.last_failure_reason = health.last_failure_reason;
    d.last_failure_at = health.last_failure_at;
    return d;
}

std::optional<Timestamp> run_time(const core::HarnessRun& run) { return run.started_at ? run.started_at : run.finished_at; }

void AiRuntimeStatusDto::count_runs(std::span<const core::HarnessRun> runs, Timestamp now,
                                    const core::HarnessRun* newest_classification) {
    // The three figures start afresh, so repeated calls do not add up; the tier states and the
    // pending count are left untouched.
    last_classification_at.reset();
    if (newest_classification) last_classification_at = run_time(*newest_classification);
    recent_runs_total = 0;
    recent_runs_fallback = 0;
    // When the subtraction yields no time, the day limit below is not applied and older runs count
    // too.
    const auto since = now.sub_seconds(86400);
    for (const auto& run : runs) {
        const auto at = run_time(run);
        // A run with neither start nor finish cannot be placed in time and enters none of the
        // figures.
        if (!at) continue;
        // This stands before the day limit on purpose: a classification from three days ago still
        // sets the last time, though it is not counted as recent. A later one in `runs` also
        // replaces the time taken from newest_classification.
        if (run.task_type == core::HarnessTaskType::ClassifyImportance &&
            (!last_classification_at || *at > *last_classification_at))
            last_classification_at = at;
        // A run exactly 86400 seconds old still counts. There is no upper limit, so runs dated
        // after `now` count as well.
        if (since && *at < *since) continue;
        // Both counters stop at UINT32_MAX rather than wrap. Fallbacks are counted only among the
        // runs that reach this point, so they never exceed the total.
        if (recent_runs_total < UINT32_MAX) ++recent_runs_total;
        if (run.cost.degrade_reason == "remote_model_unavailable" && recent_runs_fallback < UINT32_MAX)
            ++recent_runs_fallback;
    }
}

RecentHarnessRunDto RecentHarnessRunDto::from_run(const core::HarnessRun& run,
                                                  std::span<const core::AuditLog> audit_entries) {
    const core::HarnessRunCost& c = run.cost;
    RecentHarnessRunDto d;
    d.id = run.id;
    d.event_id = run.event_id;
    d.task_type = std::string(core::enum_text(run.task_type));
    d.tier_used = std::string(core::enum_text(c.tier_used));
    d.model_used = c.model_used;
    // The total covers all four counters, cached input included: 100 uncached, 50 read, 20 written
    // and 30 output give 200. Each addition saturates, so an extreme record shows the maximum, not
    // a small wrapped number.
    d.tokens = saturating_add(saturating_add(c.input_tokens_uncached, c.input_tokens_cache_read),
                              saturating_add(c.input_tokens_cache_write, c.output_tokens));
    d.input_tokens_uncached = c.input_tokens_uncached;
    d.input_tokens_cache_read = c.input_tokens_cache_read;
    d.input_tokens_cache_write = c.input_tokens_cache_write;
    d.output_tokens = c.output_tokens;
    d.price_micros = c.price_micros;
    d.usage_source = std::string(core::enum_text(c.usage_source));
    // Without both times the duration stays empty, which keeps an unfinished run apart from one
    // that took 0 ms.
    if (run.started_at && run.finished_at) d.duration_ms = duration_millis(*run.started_at, *run.finished_at);
    d.status = std::string(core::enum_text(run.status));
    d.started_at = run.started_at;
    if (c.degraded_from_tier) d.degraded_from_tier = std::string(core::enum_text(*c.degraded_from_tier));
    d.degrade_reason = c.degrade_reason;
    d.error_code = run.error_code;
    d.retry_count = run.retry_count;
    for (const auto& entry : audit_entries) {
        if (!entry.metadata.is_object()) continue;
        auto it = entry.metadata.find("focus_hits");
        if (it == entry.metadata.end()) continue;
        // The first entry with the key decides even when its value cannot be read: the hits are
        // then empty and no older entry is tried.
        d.focus_hits = focus_hits_from_value(*it).value_or(std::vector<FocusHitDto>{});
        break;
    }
    return d;
}

void json_write(JsonWriter& w, const AiTaskOverrideDto& v) {
    w.begin_object();
    w.field("taskType", v.task_type);
    w.field("tier", v.tier);
    w.field("allowDegrade", v.allow_degrade);
    w.field("allowEscalate", v.allow_escalate);
    w.end_object();
}

void json_write(JsonWriter& w, const AiTierStatusDto& v) {
    w.begin_object();
    w.field("provider", v.provider);
    w.field("model", v.model);
    w.field("configured", v.configured);
    w.field("hasKey", v.has_key);
    w.field("circuitOpen", v.circuit_open);
    w.field("circuitOpensUntil", v.circuit_opens_until);
    w.field("lastFailureReason", v.last_failure_reason);
    w.field("lastFailureAt", v.last_failure_at);
    w.end_object();
}

// The two tiers are nested objects, written by the AiTierStatusDto overload above.
void json_write(JsonWriter& w, const AiRuntimeStatusDto& v) {
    w.begin_object();
    w.field("capable", v.capable);
    w.field("fast", v.fast);
    w.field("lastClassificationAt", v.last_classification_at);
    w.field("recentRunsTotal", v.recent_runs_total);
    w.field("recentRunsFallback", v.recent_runs_fallback);
    w.field("aiDisabledPendingCount", v.ai_disabled_pending_count);
    w.end_object();
}

void json_write(JsonWriter& w, const AiDiagnosticProbeDto& v) {
    w.begin_object();
    w.field("ok", v.ok);
    w.field("reason", v.reason);
    w.field("tierUsed", v.tier_used);
    w.field("provider", v.provider);
    w.field("modelUsed", v.model_used);
    w.end_object();
}

void json_write(JsonWriter& w, const AiProgressDto& v) {
    w.begin_object();
    w.field("eventId", v.event_id);
    w.field("subject", v.subject);
    w.field("stage", v.stage);
    w.field("processed", v.processed);
    w.field("total", v.total);
    w.field("done", v.done);
    w.field("ok", v.ok);
    w.field("error", v.error);
    w.end_object();
}

void json_write(JsonWriter& w, const RecentHarnessRunDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("eventId", v.event_id);
    w.field("taskType", v.task_type);
    w.field("tierUsed", v.tier_used);
    w.field("modelUsed", v.model_used);
    w.field("tokens", v.tokens);
    w.field("inputTokensUncached", v.input_tokens_uncached);
    w.field("inputTokensCacheRead", v.input_tokens_cache_read);
    w.field("inputTokensCacheWrite", v.input_tokens_cache_write);
    w.field("outputTokens", v.output_tokens);
    w.field("priceMicros", v.price_micros);
    w.field("usageSource", v.usage_source);
    w.field("durationMs", v.duration_ms);
    w.field("status", v.status);
    w.field("startedAt", v.started_at);
    w.field("degradedFromTier", v.degraded_from_tier);
    w.field("degradeReason", v.degrade_reason);
    w.field("errorCode", v.error_code);
    w.field("retryCount", v.retry_count);
    w.field("focusHits", v.focus_hits);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, AiTaskOverrideDto& out) {
    // The keys match those json_write uses for this type. Names are not checked here, so a wrong
    // task type surfaces only in to_record.
    return core::read_struct(n, "struct AiTaskOverrideDto",
                             {
                                 core::field("taskType", out.task_type),
                                 core::field("tier", out.tier),
                                 core::field("allowDegrade", out.allow_degrade),
                                 core::field("allowEscalate", out.allow_escalate),
                             },
                             core::StructForms::ObjectOrArrayDefaultsOnly);
}

}  // namespace pellora::app
