/*
 * Drives the background tick on a detached thread that owns its TickLoop, so the caller's copy may
 * go away. A pass's outcome becomes a list of ids, the text null, or no payload, and only a
 * payload leads to the changed callback.
 */
#include "tick_thread.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

namespace pellora::desktop {

std::optional<std::string> changed_payload(const app::AppResult<app::TickChanges>& outcome) {
    // The failure test must come first, since the lines below dereference the outcome.
    if (!outcome || !outcome->named_by_ids()) return std::string("null");
    if (!outcome->any()) return std::nullopt;
    const nlohmann::json payload = {
        {"eventIds", outcome->event_ids}, {"askIds", outcome->ask_ids}, {"reminderIds", outcome->reminder_ids}};
    return payload.dump();
}

void run_tick_loop(const TickLoop& loop) {
    for (;;) {
        // Read before the tick, so an interval altered during the tick governs the next round's
        // sleep, not this one's.
        const uint32_t seconds = loop.interval_seconds();
        if (auto payload = loop.tick(); payload && loop.changed) loop.changed(*payload);
        if (!loop.sleep(std::chrono::seconds(seconds))) return;
    }
}

std::expected<void, std::string> start_tick_thread(TickLoop loop) {
    try {
        std::thread([loop = std::move(loop)] {
            // A tick that throws ends the thread, not the process: the windows and commands go on.
            try {
                run_tick_loop(loop);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[tick] the tick thread ended: %s\n", e.what());
            }
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

}  // namespace pellora::desktop
