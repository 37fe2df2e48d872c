// The value dashboard, its trends and breakdowns, the AI usage summary and the memory-retrieval summary.
// Plain figures: the service's dashboard computes them; rates and ratios are 32-bit floats (null when not
// finite), counts unsigned 64-bit integers (32-bit in MemoryMetricsDto), money in micros or cents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dto/codec.hpp"

namespace pellora::app {

// A generic ranked row. What value counts depends on the list that holds the row, and the order of
// rows is the order in the vector, since nothing sorts them on output.
struct DashboardTopItemDto {
    std::string id;
    std::string label;
    uint64_t value = 0;

    friend bool operator==(const DashboardTopItemDto&, const DashboardTopItemDto&) = default;
};

// Like DashboardTopItemDto but without an id: a point is known only by its label and its place in
// the series.
struct TrendPointDto {
    std::string label;
    uint64_t value = 0;

    friend bool operator==(const TrendPointDto&, const TrendPointDto&) = default;
};

// The members start at zero, so a tier without calls is a valid value as it stands. Cached and
// uncached input are kept apart, so uncached_in alone is not the full input of a tier.
struct AiUsageTierDto {
    uint64_t uncached_in = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;
    uint64_t output = 0;
    // With micros as millionths of a currency unit, 12,500 stands for 1.25 cents. Script numbers
    // hold integers exactly only up to 2^53, which in micros is about 9 billion units.
    uint64_t cost_micros = 0;

    friend bool operator==(const AiUsageTierDto&, const AiUsageTierDto&) = default;
};

struct AiUsageByTierDto {
    AiUsageTierDto capable;
    AiUsageTierDto fast;

    friend bool operator==(const AiUsageByTierDto&, const AiUsageByTierDto&) = default;
};

// Used twice in AiUsageDto, for the month and for the running total; only period_label and the
// figures tell the two apart.
struct AiUsagePeriodDto {
    std::string period_label;
    AiUsageByTierDto by_tier;
    uint64_t cache_savings_micros = 0;
    uint64_t degraded_runs = 0;
    uint64_t escalated_runs = 0;

    friend bool operator==(const AiUsagePeriodDto&, const AiUsagePeriodDto&) = default;
};

struct AiUsageDto {
    AiUsagePeriodDto current_month;
    AiUsagePeriodDto cumulative;
    // Text, where other times in these structs are Timestamp, so its format is the responsibility
    // of whoever fills it.
    std::optional<std::string> last_call_at;
    uint64_t estimated_rows = 0;
    std::string period_label;
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    uint64_t total_tokens = 0;
    uint64_t token_limit = 0;
    // Cents, while the nested periods count in micros. One cent is 10,000 micros, so the two must
    // be converted before they are compared or added.
    uint64_t estimated_cost_cents = 0;

    friend bool operator==(const AiUsageDto&, const AiUsageDto&) = default;
};

// The counts are 32-bit here and 64-bit in MemoryLoopMetrics. Assigning from the wider kind
// narrows, and a value of 2^32 would wrap to 0.
struct MemoryMetricsDto {
    float retrieve_hit_rate = 0.0f;
    uint32_t retrieve_calls = 0;
    float average_input_tokens = 0.0f;
    float average_retrieved_memory = 0.0f;
    uint32_t candidates_expired = 0;
    uint32_t candidates_approved = 0;
    uint32_t candidates_rejected = 0;

    friend bool operator==(const MemoryMetricsDto&, const MemoryMetricsDto&) = default;
};

// Holds only the earlier side and the changes; the current figures live in the sibling blocks of
// the same DashboardPeriodDto, so a comparison is incomplete without its period.
struct DashboardComparisonDto {
    std::string previous_label;
    uint64_t previous_scanned = 0;
    uint64_t previous_ai_untouched = 0;
    uint64_t previous_rule_hits = 0;
    uint64_t previous_cost_micros = 0;
    float scanned_delta_ratio = 0.0f;
    float ai_untouched_delta_ratio = 0.0f;
    float rule_hits_delta_ratio = 0.0f;
    float cost_delta_ratio = 0.0f;
    // Relates to year_ago_scanned below, while the four ratios above relate to the previous
    // period. The two bases must not be mixed when either set is filled.
    float year_over_year_scanned_delta_ratio = 0.0f;
    // The mail scanned in the same period a year before, and whether the store holds any mail a year
    // old or older (the page sees only the newest rows).
    uint64_t year_ago_scanned = 0;
    bool has_year_ago_mail = false;

    // Floats are compared with ==, and NaN never equals itself. A DTO with a NaN ratio therefore
    // differs from its own copy, although both are written as the same null.
    friend bool operator==(const DashboardComparisonDto&, const DashboardComparisonDto&) = default;
};

// The counts are independent members: the type does not enforce that touched and untouched add up
// to scanned, so the code filling them has to.
struct PrivacyGuardMetrics {
    uint64_t scanned = 0;
    uint64_t ai_untouched = 0;
    uint64_t ai_touched = 0;
    uint64_t blocked = 0;
    uint64_t protected_ = 0;
    float interception_rate = 0.0f;

    friend bool operator==(const PrivacyGuardMetrics&, const PrivacyGuardMetrics&) = default;
};

struct AiEfficiencyMetrics {
    uint64_t important = 0;
    uint64_t generated_todos = 0;
    uint64_t pending_candidates = 0;
    float automation_rate = 0.0f;

    friend bool operator==(const AiEfficiencyMetrics&, const AiEfficiencyMetrics&) = default;
};

// The first two members are plain counts, while the two rates carry their own windows in their
// names, separate from the period that holds this block.
struct AiSynthesisMetrics {
    uint64_t active_thread_lines = 0;
    uint64_t pending_decision_items = 0;
    float thread_success_rate_7d = 0.0f;
    float decision_response_rate_30d = 0.0f;

    friend bool operator==(const AiSynthesisMetrics&, const AiSynthesisMetrics&) = default;
};

struct MemoryLoopMetrics {
    uint64_t active_memory = 0;
    float retrieve_hit_rate = 0.0f;
    float average_retrieved_memory = 0.0f;
    uint64_t candidates_approved = 0;
    uint64_t candidates_rejected = 0;
    uint64_t candidates_expired = 0;
    // May be empty, which is the state of a fresh object. Equality compares it element by element,
    // so the same items in another order count as different.
    std::vector<DashboardTopItemDto> top_memory;

    friend bool operator==(const MemoryLoopMetrics&, const MemoryLoopMetrics&) = default;
};

// Lives behind an optional in DashboardPeriodDto, so a default object of this type means costs of
// zero and not the absence of cost data.
struct AiCostMetrics {
    AiUsageByTierDto by_tier;
    uint64_t cache_savings_micros = 0;
    uint64_t degraded_runs = 0;
    uint64_t escalated_runs = 0;
    // A whole number of micros, so a fraction is lost when it is filled: 10 micros over 4 mails is
    // 2.5 and cannot be held exactly.
    uint64_t average_cost_per_mail_micros = 0;
    uint64_t estimated_rows = 0;

    friend bool operator==(const AiCostMetrics&, const AiCostMetrics&) = default;
};

struct RuleAuthoringMetrics {
    uint64_t rule_count = 0;
    uint64_t rule_hits = 0;
    // Kept beside rule_hits as a separate figure. A change to one does not update the other, and
    // neither is derived from top_rules.
    uint64_t rule_hits_30d = 0;
    uint64_t nl_rule_count = 0;
    float nl_rule_ratio = 0.0f;
    uint64_t candidates_pending = 0;
    uint64_t candidates_approved = 0;
    uint64_t candidates_edited = 0;
    uint64_t candidates_rejected = 0;
    uint64_t candidates_expired = 0;
    std::vector<DashboardTopItemDto> top_rules;

    friend bool operator==(const RuleAuthoringMetrics&, const RuleAuthoringMetrics&) = default;
};

// Rates default to 0.0, which reads like total failure and not like missing data. A builder with
// nothing to measure can pass a non-finite value, which is written as null.
struct SystemHealthMetrics {
    float mailbox_success_rate = 0.0f;
    float harness_success_rate = 0.0f;
    float notify_success_rate = 0.0f;
    // Empty when there is no sync to report; average_sync_delay_seconds has no such state and
    // shows 0 in that case unless it is filled.
    std::optional<Timestamp> last_sync_at;
    uint64_t average_sync_delay_seconds = 0;
    uint64_t degraded_runs_recent = 0;
    uint64_t wakeup_fire_count_7d = 0;
    float review_failure_rate = 0.0f;
    uint64_t catch_up_collapsed_count = 0;
    float backstop_success_rate = 0.0f;
    uint64_t active_assignment_missing_wakeups = 0;

    friend bool operator==(const SystemHealthMetrics&, const SystemHealthMetrics&) = default;
};

struct NotifyResponseMetrics {
    uint64_t shown = 0;
    uint64_t opened = 0;
    uint64_t dismissed = 0;
    uint64_t snoozed = 0;
    uint64_t timeout = 0;
    uint64_t pending = 0;
    // The three rates are stored and not computed on demand, so code that changes a count must
    // also refresh the rate that belongs to it.
    float open_rate = 0.0f;
    float dismiss_rate = 0.0f;
    float timeout_rate = 0.0f;
    std::vector<DashboardTopItemDto> top_engaged_senders;
    std::vector<DashboardTopItemDto> top_ignored_senders;

    friend bool operator==(const NotifyResponseMetrics&, const NotifyResponseMetrics&) = default;
};

// One complete column of the dashboard. The blocks are held by value, so copying a period copies
// its label, lists and all; move it into the overview where possible.
struct DashboardPeriodDto {
    std::string label;
    DashboardComparisonDto comparison;
    PrivacyGuardMetrics privacy;
    AiEfficiencyMetrics ai_efficiency;
    AiSynthesisMetrics ai_synthesis;
    MemoryLoopMetrics memory_loop;
    // Empty and zero differ: an empty optional becomes null, while an engaged default object shows
    // costs of 0.
    std::optional<AiCostMetrics> ai_cost;
    RuleAuthoringMetrics rule_authoring;
    SystemHealthMetrics system_health;
    NotifyResponseMetrics notify_response;

    friend bool operator==(const DashboardPeriodDto&, const DashboardPeriodDto&) = default;
};

// The root of the dashboard reply. Its three periods are full, independent copies of the same
// structure, and nothing here checks that today's figures fit within the month's or the total.
struct DashboardOverviewDto {
    DashboardPeriodDto period_today;
    DashboardPeriodDto period_month;
    DashboardPeriodDto period_total;
    // Not optional, so it is always written as a time; the builder has to set it, because a
    // default Timestamp would be sent like a real one.
    Timestamp last_updated_at;

    friend bool operator==(const DashboardOverviewDto&, const DashboardOverviewDto&) = default;
};

// Each type nested in another needs its own overload here, because field is given the nested
// object whole. A new metric block therefore needs a struct, a writer and a field call in the
// block that contains it.
void json_write(JsonWriter& w, const DashboardTopItemDto& v);
void json_write(JsonWriter& w, const TrendPointDto& v);
void json_write(JsonWriter& w, const AiUsageTierDto& v);
void json_write(JsonWriter& w, const AiUsageByTierDto& v);
void json_write(JsonWriter& w, const AiUsagePeriodDto& v);
void json_write(JsonWriter& w, const AiUsageDto& v);
void json_write(JsonWriter& w, const MemoryMetricsDto& v);
void json_write(JsonWriter& w, const DashboardComparisonDto& v);
void json_write(JsonWriter& w, const PrivacyGuardMetrics& v);
void json_write(JsonWriter& w, const AiEfficiencyMetrics& v);
void json_write(JsonWriter& w, const AiSynthesisMetrics& v);
void json_write(JsonWriter& w, const MemoryLoopMetrics& v);
void json_write(JsonWriter& w, const AiCostMetrics& v);
void json_write(JsonWriter& w, const RuleAuthoringMetrics& v);
void json_write(JsonWriter& w, const SystemHealthMetrics& v);
void json_write(JsonWriter& w, const NotifyResponseMetrics& v);
void json_write(JsonWriter& w, const DashboardPeriodDto& v);
void json_write(JsonWriter& w, const DashboardOverviewDto& v);

}  // namespace pellora::app
