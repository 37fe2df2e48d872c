// The least of the agent loop that authoring needs until the loop itself is in place: asks are stored as
// they come, candidate asks are not raised yet, and wakeups are kept per target.
#include <algorithm>

#include "service/pel_app.hpp"

namespace pellora::app {

AppResult<void> PelApp::save_new_agent_ask(core::AgentAsk ask) {
    return lift(storage()->upsert_agent_ask(ask));
}

AppResult<uint64_t> PelApp::ensure_candidate_agent_asks() { return uint64_t{0}; }

// Moves the target's Pending wakeups to Cancelled and returns how many there were; zero means none
// was waiting. The rows are kept with their new status, not deleted.
AppResult<uint64_t> PelApp::cancel_agent_wakeups_for_target(core::WakeupTargetKind target_kind,
                                                            std::string_view target_id) {
    auto pending = storage()->list_agent_wakeups_for_target(target_kind, target_id, core::WakeupStatus::Pending);
    if (!pending) return std::unexpected(AppError(pending.error()));
    // Each wakeup is copied, so the list stays as read and its size is the count returned.
    for (auto w : *pending) {
        w.status = core::WakeupStatus::Cancelled;
        // The first failed write ends the loop and its error is returned in place of a count.
        if (auto r = storage()->upsert_agent_wakeup(w); !r) return std::unexpected(AppError(r.error()));
    }
    return uint64_t{pending->size()};
}

namespace {

// Stores the wakeup unless its target already has a Pending one of the same kind and time, and
// returns 1 or 0 for what was added. Calling it twice with one wakeup gives 1, then 0.
AppResult<uint64_t> ensure_one(core::CoreStorage& storage, const core::AgentWakeup& wakeup) {
    auto pending = storage.list_agent_wakeups_for_target(wakeup.target_kind, wakeup.target_id, core::WakeupStatus::Pending);
    if (!pending) return std::unexpected(AppError(pending.error()));
    // The time is part of the match, so a moved due date adds a second wakeup beside the old one
    // unless cancel_agent_wakeups_for_target ran first.
    if (std::ranges::any_of(*pending, [&](const core::AgentWakeup& w) {
            return w.kind == wakeup.kind && w.wake_at == wakeup.wake_at;
        }))
        return uint64_t{0};
    if (auto r = storage.upsert_agent_wakeup(wakeup); !r) return std::unexpected(AppError(r.error()));
    return uint64_t{1};
}

}  // namespace

AppResult<uint64_t> PelApp::ensure_assignment_wakeup(const core::UserAssignment& assignment, Timestamp now) {
    auto at = assignment.next_wakeup_at(now);
    if (!at) return std::unexpected(AppError(at.error()));
    // An assignment with no next time is no error: nothing is scheduled and the count is 0.
    if (!*at) return uint64_t{0};
    return ensure_one(*storage(), core::AgentWakeup::deterministic(core::WakeupKind::AssignmentCheck,
                                                                   core::WakeupTargetKind::Assignment, assignment.id,
                                                                   **at, "assignment check", 0));
}

AppResult<uint64_t> PelApp::ensure_focus_wakeup(const core::FocusProject& project, Timestamp now) {
    if (!project.due_at || project.status != core::FocusStatus::Active) return uint64_t{0};
    // 86400 seconds is 24 hours: a project due Friday 09:00 wakes Thursday 09:00. From Thursday
    // 09:00 on, the check below adds nothing.
    auto at = project.due_at->sub_seconds(86400);
    if (!at || *at <= now) return uint64_t{0};
    return ensure_one(*storage(), core::AgentWakeup::deterministic(core::WakeupKind::FocusReview,
                                                                   core::WakeupTargetKind::FocusProject, project.id,
                                                                   *at, "focus due in 24h", 0));
}

}  // namespace pellora::app
