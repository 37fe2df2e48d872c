// The AI layer at the command boundary: per-task route overrides with their lenient readers, tier health,
// the diagnostic probe, AI progress events and recorded runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai_router.hpp"
#include "audit.hpp"
#include "dto/codec.hpp"
#include "dto/decisions.hpp"
#include "harness.hpp"

namespace pellora::app {

struct AiTaskOverrideDto {
    std::string task_type;
    std::string tier;
    bool allow_degrade = false;
    bool allow_escalate = false;

    static AiTaskOverrideDto from(const core::AiTaskOverride& o);
    // Refuses a task name that names none of the task kinds, so that saving the settings never turns one
    // task's override into another's.
    core::CoreResult<core::AiTaskOverride> to_record() const;

    friend bool operator==(const AiTaskOverrideDto&, const AiTaskOverrideDto&) = default;
};

// Trimmed, ASCII case ignored: any of the 17 task names, written with or without its underscores.
std::optional<core::HarnessTaskType> parse_task_type(std::string_view text);
// "capable", "advanced" or "高级" (trimmed, ASCII case ignored) give capable; anything else fast.
core::ModelTier parse_model_tier(std::string_view text);

struct AiTierStatusDto {
    std::string provider;
    std::string model;
    bool configured = false;
    bool has_key = false;
    bool circuit_open = false;
    std::optional<Timestamp> circuit_opens_until;
    std::optional<std::string> last_failure_reason;
    std::optional<Timestamp> last_failure_at;

    // The state of one tier at `now` from what the service holds of it.
    struct Health {
        std::optional<Timestamp> circuit_open_at;
        std::optional<std::string> last_failure_reason;
        std::optional<Timestamp> last_failure_at;
    };
    static AiTierStatusDto make(std::string provider, std::string model, bool ai_enabled, bool has_key,
                                const Health& health, Timestamp now);

    friend bool operator==(const AiTierStatusDto&, const AiTierStatusDto&) = default;
};

// How long an opened circuit keeps a tier out of use.
inline constexpr int64_t kCircuitOpenSeconds = 300;
// "local", "offline", "heuristic", "local_heuristic" (trimmed, ASCII case ignored).
bool is_local_ai_provider(std::string_view provider);
// Whether a circuit opened at `opened_at` still holds at `now` (an opening time in the future holds too).
bool circuit_holds(const std::optional<Timestamp>& opened_at, Timestamp now);

struct AiRuntimeStatusDto {
    AiTierStatusDto capable;
    AiTierStatusDto fast;
    std::optional<Timestamp> last_classification_at;
    uint32_t recent_runs_total = 0;
    uint32_t recent_runs_fallback = 0;
    uint32_t ai_disabled_pending_count = 0;

    // The three run figures over the stored runs at `now`. With `newest_classification` given (the
    // newest classification run with a start), `runs` needs to hold only those of the last day and those
    // never started.
    void count_runs(std::span<const core::HarnessRun> runs, Timestamp now,
                    const core::HarnessRun* newest_classification = nullptr);

    friend bool operator==(const AiRuntimeStatusDto&, const AiRuntimeStatusDto&) = default;
};

// A run's time: its start, else its finish.
std::optional<Timestamp> run_time(const core::HarnessRun& run);

struct AiDiagnosticProbeDto {
    bool ok = false;
    std::string reason;
    std::string tier_used;
    std::string provider;
    std::string model_used;

    friend bool operator==(const AiDiagnosticProbeDto&, const AiDiagnosticProbeDto&) = default;
};

struct AiProgressDto {
    std::optional<std::string> event_id;
    std::optional<std::string> subject;
    std::string stage;
    uint64_t processed = 0;
    uint64_t total = 0;
    bool done = false;
    bool ok = true;
    std::optional<std::string> error;

    friend bool operator==(const AiProgressDto&, const AiProgressDto&) = default;
};

struct RecentHarnessRunDto {
    std::string id;
    std::string event_id;
    std::string task_type;
    std::string tier_used;
    std::string model_used;
    uint64_t tokens = 0;
    uint64_t input_tokens_uncached = 0;
    uint64_t input_tokens_cache_read = 0;
    uint64_t input_tokens_cache_write = 0;
    uint64_t output_tokens = 0;
    uint64_t price_micros = 0;
    std::string usage_source;
    std::optional<int64_t> duration_ms;
    std::string status;
    std::optional<Timestamp> started_at;
    std::optional<std::string> degraded_from_tier;
    std::optional<std::string> degrade_reason;
    std::optional<std::string> error_code;
    uint32_t retry_count = 0;
    std::vector<FocusHitDto> focus_hits;

    // `audit_entries`: the run's audit entries, newest first; the first that holds "focus_hits" gives them.
    static RecentHarnessRunDto from_run(const core::HarnessRun& run, std::span<const core::AuditLog> audit_entries);

    friend bool operator==(const RecentHarnessRunDto&, const RecentHarnessRunDto&) = default;
};

void json_write(JsonWriter& w, const AiTaskOverrideDto& v);
void json_write(JsonWriter& w, const AiTierStatusDto& v);
void json_write(JsonWriter& w, const AiRuntimeStatusDto& v);
void json_write(JsonWriter& w, const AiDiagnosticProbeDto& v);
void json_write(JsonWriter& w, const AiProgressDto& v);
void json_write(JsonWriter& w, const RecentHarnessRunDto& v);
JsonStatus json_read(const JsonNode& n, AiTaskOverrideDto& out);

}  // namespace pellora::app
