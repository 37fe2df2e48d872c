// The least of the agent's own operations that the rest of the pipeline calls, until the agent lands.
#include <algorithm>

#include "service/pel_app.hpp"

namespace pellora::app {

AppResult<uint64_t> PelApp::propose_thread_participant_memory() { return uint64_t{0}; }

AppResult<uint64_t> PelApp::ensure_wakeups(std::vector<core::AgentWakeup> wakeups) {
    uint64_t stored = 0;
    for (const auto& w : wakeups) {
        auto pending = lift(storage()->list_agent_wakeups_for_target(w.target_kind, w.target_id,
                                                                     core::WakeupStatus::Pending));
        if (!pending) return std::unexpected(pending.error());
        if (std::ranges::any_of(*pending, [&](const auto& p) { return p.kind == w.kind && p.wake_at == w.wake_at; }))
            continue;
        if (auto put = lift(storage()->upsert_agent_wakeup(w)); !put) return std::unexpected(put.error());
        ++stored;
    }
    return stored;
}

AppResult<uint64_t> PelApp::cancel_agent_wakeups_for_target(core::WakeupTargetKind target_kind,
                                                            std::string_view target_id) {
    auto pending = lift(storage()->list_agent_wakeups_for_target(target_kind, target_id, core::WakeupStatus::Pending));
    if (!pending) return std::unexpected(pending.error());
    for (auto w : *pending) {
        w.status = core::WakeupStatus::Cancelled;
        if (auto put = lift(storage()->upsert_agent_wakeup(w)); !put) return std::unexpected(put.error());
    }
    return uint64_t{pending->size()};
}

AppResult<void> PelApp::save_new_agent_ask(core::AgentAsk ask) { return lift(storage()->upsert_agent_ask(ask)); }

}  // namespace pellora::app
