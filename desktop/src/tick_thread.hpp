// The background tick thread: for the life of the process, read the poll interval, run one tick, sleep
// that long. The first tick runs at once; a changed interval takes effect after the next tick; ticks never
// overlap. What one tick does is handed in by the caller, and so is whom to tell when it changed stored
// records and what to tell them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "service/agent/tick_changes.hpp"
#include "service/core/app_error.hpp"

namespace pellora::desktop {

struct TickLoop {
    // The interval in seconds, read before each tick (the service keeps it at 10 or more).
    std::function<uint32_t()> interval_seconds;
    // One tick; its outcome is the tick's own business. When it changed stored records, the payload of
    // the "changed" event that says what (see `changed_payload`).
    std::function<std::optional<std::string>()> tick;
    // Told once after each tick that changed stored records, with that payload, before the sleep (may be
    // empty).
    std::function<void(const std::string& payload)> changed;
    // Sleeps for the interval; false ends the loop (the program's loop never ends, tests stop it).
    std::function<bool(std::chrono::seconds)> sleep = [](std::chrono::seconds s) {
        std::this_thread::sleep_for(s);
        return true;
    };
};

// The "changed" payload of a finished background pass, none when it changed nothing:
// {"eventIds":[…],"askIds":[…],"reminderIds":[…]} when its ids name what it changed (the pages read
// those rows again and their bounded lists), else null (they read everything again). A failed pass
// may have stored part of its work: null.
std::optional<std::string> changed_payload(const app::AppResult<app::TickChanges>& outcome);

// Runs the loop on the calling thread until `sleep` answers false.
void run_tick_loop(const TickLoop& loop);

// Starts the loop on its own thread, detached: nothing waits for it when the process ends. The
// system's error text when the thread cannot be created.
std::expected<void, std::string> start_tick_thread(TickLoop loop);

}  // namespace pellora::desktop
