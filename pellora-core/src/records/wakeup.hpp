// The agent's persisted timers: what to look at, when, and why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "time.hpp"

namespace pellora::core {

struct DecisionItem;

enum class WakeupKind {
    DeadlineCheck,
    SilentReview,
    SenderPatternScan,
    ThreadRescan,
    FocusReview,
    AssignmentCheck,
    BackstopSweep,
};
PELLORA_JSON_ENUM(WakeupKind, "deadline_check", "silent_review", "sender_pattern_scan", "thread_rescan",
                  "focus_review", "assignment_check", "backstop_sweep")

enum class WakeupTargetKind { DecisionItem, ThreadLine, SenderPattern, FocusProject, Assignment, Global };
PELLORA_JSON_ENUM(WakeupTargetKind, "decision_item", "thread_line", "sender_pattern", "focus_project",
                  "assignment", "global")

// The name audit notes use for a target kind ("DecisionItem", ..., "Global").
std::string_view diagnostic_name(WakeupTargetKind kind);

enum class WakeupStatus { Pending, Fired, FiredWithError, Superseded, Cancelled };
PELLORA_JSON_ENUM(WakeupStatus, "pending", "fired", "fired_with_error", "superseded", "cancelled")

enum class WakeupSource { Deterministic, AiSuggested };
PELLORA_JSON_ENUM(WakeupSource, "deterministic", "ai_suggested")

struct AgentWakeup {
    std::string id;
    WakeupKind kind = WakeupKind::DeadlineCheck;
    WakeupTargetKind target_kind = WakeupTargetKind::DecisionItem;
    std::string target_id;
    Timestamp wake_at;
    std::string reason;
    uint32_t min_gap_seconds = 0;
    WakeupSource source = WakeupSource::Deterministic;
    WakeupStatus status = WakeupStatus::Pending;
    std::optional<std::string> created_by_run_id;
    Timestamp created_at;
    std::optional<Timestamp> fired_at;
    std::optional<std::string> last_error;
    std::optional<std::string> origin_session_id;

    // A pending wakeup made by the system's own rules, with a fresh id and the clock's time.
    static AgentWakeup deterministic(WakeupKind kind, WakeupTargetKind target_kind,
                                     std::string_view target_id, Timestamp wake_at, std::string_view reason,
                                     uint32_t min_gap_seconds);

    // The same wakeup on behalf of a chat session; a later call replaces the earlier session.
    [[nodiscard]] AgentWakeup with_origin_session(std::string_view session_id) const&;
    [[nodiscard]] AgentWakeup with_origin_session(std::string_view session_id) &&;

    // Fired at `at`, whatever the status was; clears any earlier error.
    void mark_fired(Timestamp at);

    friend bool operator==(const AgentWakeup&, const AgentWakeup&) = default;
};

void json_write(JsonWriter& w, const AgentWakeup& v);
JsonStatus json_read(const JsonNode& n, AgentWakeup& out);

namespace wakeup {

inline constexpr uint32_t kDeadlineCheckMinGapSeconds = 21600;

// The T-72h, T-24h and T-1h checks a pending decision item with a deadline should have, those still
// strictly ahead of `now`, earliest offset first. Fresh ids and creation times on every call; nothing is
// compared with what is already stored.
std::vector<AgentWakeup> expected_deadline_wakeups(const DecisionItem& item, Timestamp now);

}  // namespace wakeup
}  // namespace pellora::core
