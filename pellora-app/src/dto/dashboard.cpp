/*
 * Turns finished dashboard figures into JSON; no figure is computed, scaled or cross-checked on
 * the way. The overloads build on each other: the overview writes three periods, each period
 * writes its metric blocks, and the blocks write tier tables and top lists. Nested values go
 * through field, while 32-bit floats go through write_f32, which turns a non-finite rate into
 * null. The order of calls fixes the key order in text output, so it follows the member order of
 * the structs.
 */
#include "dto/dashboard.hpp"

namespace pellora::app {

// One shape serves the top memory, top rule and top sender lists, so changing a key here changes
// all of them.
void json_write(JsonWriter& w, const DashboardTopItemDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("label", v.label);
    w.field("value", v.value);
    w.end_object();
}

void json_write(JsonWriter& w, const TrendPointDto& v) {
    w.begin_object();
    w.field("label", v.label);
    w.field("value", v.value);
    w.end_object();
}

// Four token counts and one cost. The tiers are not summed here; a consumer that wants a total
// across capable and fast has to add them.
void json_write(JsonWriter& w, const AiUsageTierDto& v) {
    w.begin_object();
    w.field("uncachedIn", v.uncached_in);
    w.field("cacheRead", v.cache_read);
    w.field("cacheWrite", v.cache_write);
    w.field("output", v.output);
    w.field("costMicros", v.cost_micros);
    w.end_object();
}

// Both tiers are written even when unused, as objects full of zeros, so a consumer can read either
// without a presence test.
void json_write(JsonWriter& w, const AiUsageByTierDto& v) {
    w.begin_object();
    w.field("capable", v.capable);
    w.field("fast", v.fast);
    w.end_object();
}

// This periodLabel sits inside the period object. AiUsageDto has another at its top level, so the
// key occurs three times in one usage reply, at different depths.
void json_write(JsonWriter& w, const AiUsagePeriodDto& v) {
    w.begin_object();
    w.field("periodLabel", v.period_label);
    w.field("byTier", v.by_tier);
    w.field("cacheSavingsMicros", v.cache_savings_micros);
    w.field("degradedRuns", v.degraded_runs);
    w.field("escalatedRuns", v.escalated_runs);
    w.end_object();
}

void json_write(JsonWriter& w, const AiUsageDto& v) {
    w.begin_object();
    w.field("currentMonth", v.current_month);
    w.field("cumulative", v.cumulative);
    // Held as optional text and not as a Timestamp, so it goes out exactly as the builder wrote
    // it, or as null.
    w.field("lastCallAt", v.last_call_at);
    w.field("estimatedRows", v.estimated_rows);
    w.field("periodLabel", v.period_label);
    w.field("inputTokens", v.input_tokens);
    // The total is its own member and is not derived from the two counts above; the builder must
    // fill all three consistently.
    w.field("outputTokens", v.output_tokens);
    w.field("totalTokens", v.total_tokens);
    w.field("tokenLimit", v.token_limit);
    w.field("estimatedCostCents", v.estimated_cost_cents);
    w.end_object();
}

// The candidate counts run expired, approved, rejected here, but approved, rejected, expired in
// MemoryLoopMetrics. Each follows its own struct, which matters for text output, where call order
// is key order.
void json_write(JsonWriter& w, const MemoryMetricsDto& v) {
    w.begin_object();
    // The number depends on the output form: 0.1f is written as 0.1 in text, but the value tree
    // widens it to 64 bits, giving about 0.10000000149.
    write_f32(w, "retrieveHitRate", v.retrieve_hit_rate);
    w.field("retrieveCalls", v.retrieve_calls);
    write_f32(w, "averageInputTokens", v.average_input_tokens);
    write_f32(w, "averageRetrievedMemory", v.average_retrieved_memory);
    w.field("candidatesExpired", v.candidates_expired);
    w.field("candidatesApproved", v.candidates_approved);
    w.field("candidatesRejected", v.candidates_rejected);
    w.end_object();
}

// Gives the previous period's absolute figures first and then the changes, so a consumer can show
// both without recomputing either.
void json_write(JsonWriter& w, const DashboardComparisonDto& v) {
    w.begin_object();
    w.field("previousLabel", v.previous_label);
    w.field("previousScanned", v.previous_scanned);
    w.field("previousAiUntouched", v.previous_ai_untouched);
    w.field("previousRuleHits", v.previous_rule_hits);
    w.field("previousCostMicros", v.previous_cost_micros);
    // A ratio without a usable base can arrive as NaN or infinity. write_f32 then sends null, so
    // one such figure does not fail the whole reply.
    write_f32(w, "scannedDeltaRatio", v.scanned_delta_ratio);
    write_f32(w, "aiUntouchedDeltaRatio", v.ai_untouched_delta_ratio);
    write_f32(w, "ruleHitsDeltaRatio", v.rule_hits_delta_ratio);
    write_f32(w, "costDeltaRatio", v.cost_delta_ratio);
    write_f32(w, "yearOverYearScannedDeltaRatio", v.year_over_year_scanned_delta_ratio);
    w.field("yearAgoScanned", v.year_ago_scanned);
    // Lets a consumer tell a yearAgoScanned of 0 in a store with old mail from a 0 in a store that
    // does not reach back that far.
    w.field("hasYearAgoMail", v.has_year_ago_mail);
    w.end_object();
}

void json_write(JsonWriter& w, const PrivacyGuardMetrics& v) {
    w.begin_object();
    w.field("scanned", v.scanned);
    w.field("aiUntouched", v.ai_untouched);
    w.field("aiTouched", v.ai_touched);
    w.field("blocked", v.blocked);
    // The member has a trailing underscore because protected is a C++ keyword; the JSON key does
    // not carry it.
    w.field("protected", v.protected_);
    write_f32(w, "interceptionRate", v.interception_rate);
    w.end_object();
}

void json_write(JsonWriter& w, const AiEfficiencyMetrics& v) {
    w.begin_object();
    w.field("important", v.important);
    w.field("generatedTodos", v.generated_todos);
    w.field("pendingCandidates", v.pending_candidates);
    write_f32(w, "automationRate", v.automation_rate);
    w.end_object();
}

// The 7d and 30d suffixes belong to the keys and stay the same in every period, so periodToday
// also carries threadSuccessRate7d.
void json_write(JsonWriter& w, const AiSynthesisMetrics& v) {
    w.begin_object();
    w.field("activeThreadLines", v.active_thread_lines);
    w.field("pendingDecisionItems", v.pending_decision_items);
    write_f32(w, "threadSuccessRate7d", v.thread_success_rate_7d);
    write_f32(w, "decisionResponseRate30d", v.decision_response_rate_30d);
    w.end_object();
}

// Shares several key names with MemoryMetricsDto but is a separate object with 64-bit counts; a
// renamed key has to be changed in both writers.
void json_write(JsonWriter& w, const MemoryLoopMetrics& v) {
    w.begin_object();
    w.field("activeMemory", v.active_memory);
    write_f32(w, "retrieveHitRate", v.retrieve_hit_rate);
    write_f32(w, "averageRetrievedMemory", v.average_retrieved_memory);
    w.field("candidatesApproved", v.candidates_approved);
    w.field("candidatesRejected", v.candidates_rejected);
    w.field("candidatesExpired", v.candidates_expired);
    w.field("topMemory", v.top_memory);
    w.end_object();
}

// Repeats byTier, cacheSavingsMicros, degradedRuns and escalatedRuns from AiUsagePeriodDto, but
// has no label, since the enclosing period already gives one.
void json_write(JsonWriter& w, const AiCostMetrics& v) {
    w.begin_object();
    w.field("byTier", v.by_tier);
    w.field("cacheSavingsMicros", v.cache_savings_micros);
    w.field("degradedRuns", v.degraded_runs);
    w.field("escalatedRuns", v.escalated_runs);
    w.field("averageCostPerMailMicros", v.average_cost_per_mail_micros);
    w.field("estimatedRows", v.estimated_rows);
    w.end_object();
}

// Written whether or not there are any rules. nlRuleRatio is sent as given and not divided out
// from nlRuleCount and ruleCount here.
void json_write(JsonWriter& w, const RuleAuthoringMetrics& v) {
    w.begin_object();
    w.field("ruleCount", v.rule_count);
    w.field("ruleHits", v.rule_hits);
    w.field("ruleHits30d", v.rule_hits_30d);
    w.field("nlRuleCount", v.nl_rule_count);
    write_f32(w, "nlRuleRatio", v.nl_rule_ratio);
    w.field("candidatesPending", v.candidates_pending);
    w.field("candidatesApproved", v.candidates_approved);
    w.field("candidatesEdited", v.candidates_edited);
    w.field("candidatesRejected", v.candidates_rejected);
    w.field("candidatesExpired", v.candidates_expired);
    w.field("topRules", v.top_rules);
    w.end_object();
}

void json_write(JsonWriter& w, const SystemHealthMetrics& v) {
    w.begin_object();
    write_f32(w, "mailboxSuccessRate", v.mailbox_success_rate);
    write_f32(w, "harnessSuccessRate", v.harness_success_rate);
    write_f32(w, "notifySuccessRate", v.notify_success_rate);
    // An optional Timestamp: null means there is no sync time to report, which differs from a sync
    // with a delay of zero.
    w.field("lastSyncAt", v.last_sync_at);
    w.field("averageSyncDelaySeconds", v.average_sync_delay_seconds);
    w.field("degradedRunsRecent", v.degraded_runs_recent);
    w.field("wakeupFireCount7d", v.wakeup_fire_count_7d);
    write_f32(w, "reviewFailureRate", v.review_failure_rate);
    w.field("catchUpCollapsedCount", v.catch_up_collapsed_count);
    write_f32(w, "backstopSuccessRate", v.backstop_success_rate);
    w.field("activeAssignmentMissingWakeups", v.active_assignment_missing_wakeups);
    w.end_object();
}

// Six outcome counts but only three rates: snoozed and pending have no rate of their own, and the
// rates are not recomputed from the counts.
void json_write(JsonWriter& w, const NotifyResponseMetrics& v) {
    w.begin_object();
    w.field("shown", v.shown);
    w.field("opened", v.opened);
    w.field("dismissed", v.dismissed);
    w.field("snoozed", v.snoozed);
    w.field("timeout", v.timeout);
    w.field("pending", v.pending);
    write_f32(w, "openRate", v.open_rate);
    write_f32(w, "dismissRate", v.dismiss_rate);
    write_f32(w, "timeoutRate", v.timeout_rate);
    w.field("topEngagedSenders", v.top_engaged_senders);
    w.field("topIgnoredSenders", v.top_ignored_senders);
    w.end_object();
}

// In text output the keys start label, comparison, privacy. In a value tree they are sorted by
// bytes and start aiCost, aiEfficiency, aiSynthesis, so consumers must go by name and not by
// position.
void json_write(JsonWriter& w, const DashboardPeriodDto& v) {
    w.begin_object();
    w.field("label", v.label);
    w.field("comparison", v.comparison);
    w.field("privacy", v.privacy);
    w.field("aiEfficiency", v.ai_efficiency);
    w.field("aiSynthesis", v.ai_synthesis);
    w.field("memoryLoop", v.memory_loop);
    // The one block that can be missing as a whole; it is then written as null with its key kept,
    // unlike a block whose costs are all zero.
    w.field("aiCost", v.ai_cost);
    w.field("ruleAuthoring", v.rule_authoring);
    w.field("systemHealth", v.system_health);
    w.field("notifyResponse", v.notify_response);
    w.end_object();
}

// The three periods share one writer, so a key added to DashboardPeriodDto appears three times in
// the reply.
void json_write(JsonWriter& w, const DashboardOverviewDto& v) {
    w.begin_object();
    w.field("periodToday", v.period_today);
    w.field("periodMonth", v.period_month);
    w.field("periodTotal", v.period_total);
    w.field("lastUpdatedAt", v.last_updated_at);
    w.end_object();
}

}  // namespace pellora::app
