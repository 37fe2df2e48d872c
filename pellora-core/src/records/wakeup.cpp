/*
 * Creates the agent's timers, marks them fired, converts them to and from JSON and works out which
 * deadline checks a decision item calls for. expected_deadline_wakeups builds each check through
 * AgentWakeup::deterministic, so the checks start out pending with their own ids. Nothing here
 * stores or schedules a wakeup: the results are plain values for the caller to keep. Writer and
 * reader use the same keys and have to change together.
 */
#include "wakeup.hpp"

#include <array>
#include <utility>

#include "decision_item.hpp"

namespace pellora::core {

std::string_view diagnostic_name(WakeupTargetKind kind) {
    switch (kind) {
        case WakeupTargetKind::DecisionItem:
            return "DecisionItem";
        case WakeupTargetKind::ThreadLine:
            return "ThreadLine";
        case WakeupTargetKind::SenderPattern:
            return "SenderPattern";
        case WakeupTargetKind::FocusProject:
            return "FocusProject";
        case WakeupTargetKind::Assignment:
            return "Assignment";
        case WakeupTargetKind::Global:
            return "Global";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch,
    // compilers can warn when a new kind is left out.
    return "Global";
}

AgentWakeup AgentWakeup::deterministic(WakeupKind kind, WakeupTargetKind target_kind,
                                       std::string_view target_id, Timestamp wake_at, std::string_view reason,
                                       uint32_t min_gap_seconds) {
    AgentWakeup w;
    w.id = time::new_id("wakeup");
    w.kind = kind;
    w.target_kind = target_kind;
    w.target_id = std::string(target_id);
    w.wake_at = wake_at;
    w.reason = std::string(reason);
    w.min_gap_seconds = min_gap_seconds;
    w.source = WakeupSource::Deterministic;
    w.status = WakeupStatus::Pending;
    w.created_at = time::now();
    return w;
}

// Copies first and hands the copy to the rvalue overload, so the session is set in one place and
// the original stays as it was.
AgentWakeup AgentWakeup::with_origin_session(std::string_view session_id) const& {
    AgentWakeup copy = *this;
    return std::move(copy).with_origin_session(session_id);
}

// Changes the expiring object itself and moves it out, which spares a chained call on a fresh
// wakeup a full copy.
AgentWakeup AgentWakeup::with_origin_session(std::string_view session_id) && {
    origin_session_id = std::string(session_id);
    return std::move(*this);
}

void AgentWakeup::mark_fired(Timestamp at) {
    status = WakeupStatus::Fired;
    fired_at = at;
    // Without this a wakeup that failed before would be fired and still carry its old error.
    last_error.reset();
}

void json_write(JsonWriter& w, const AgentWakeup& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("kind", v.kind);
    w.field("target_kind", v.target_kind);
    w.field("target_id", v.target_id);
    w.field("wake_at", v.wake_at);
    w.field("reason", v.reason);
    w.field("min_gap_seconds", v.min_gap_seconds);
    w.field("source", v.source);
    w.field("status", v.status);
    w.field("created_by_run_id", v.created_by_run_id);
    w.field("created_at", v.created_at);
    w.field("fired_at", v.fired_at);
    w.field("last_error", v.last_error);
    w.field("origin_session_id", v.origin_session_id);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, AgentWakeup& out) {
    return read_struct(n, "struct AgentWakeup",
                       {
                           field("id", out.id),
                           field("kind", out.kind),
                           field("target_kind", out.target_kind),
                           field("target_id", out.target_id),
                           field("wake_at", out.wake_at),
                           field("reason", out.reason),
                           field("min_gap_seconds", out.min_gap_seconds),
                           field("source", out.source),
                           field("status", out.status),
                           field("created_by_run_id", out.created_by_run_id),
                           field("created_at", out.created_at),
                           field("fired_at", out.fired_at),
                           field("last_error", out.last_error),
                           field("origin_session_id", out.origin_session_id),
                       });
}

namespace wakeup {

// With a deadline 30 hours after `now`, the T-72h time is 42 hours past and is skipped, while
// T-24h lies 6 hours ahead and T-1h 29 hours ahead, so two wakeups come back. An item that is no
// longer pending, or has no deadline, gives an empty list.
std::vector<AgentWakeup> expected_deadline_wakeups(const DecisionItem& item, Timestamp now) {
    std::vector<AgentWakeup> out;
    if (item.status != DecisionStatus::Pending || !item.deadline) return out;

    struct Offset {
        int64_t seconds;
        std::string_view reason;
    };
    // Largest offset first, which makes the resulting wake times ascend.
    static constexpr std::array<Offset, 3> kOffsets = {{
        {259200, "deadline T-72h"},
        {86400, "deadline T-24h"},
        {3600, "deadline T-1h"},
    }};
    for (const auto& offset : kOffsets) {
        // A time before the earliest representable instant lies before `now` as well, so an offset whose
        // subtraction leaves the range simply has no wakeup.
        auto at = item.deadline->sub_seconds(offset.seconds);
        // A check due exactly at `now` is dropped too.
        if (!at || *at <= now) continue;
        out.push_back(AgentWakeup::deterministic(WakeupKind::DeadlineCheck, WakeupTargetKind::DecisionItem,
                                                 item.id, *at, offset.reason, kDeadlineCheckMinGapSeconds));
    }
    return out;
}

}  // namespace wakeup
}  // namespace pellora::core
