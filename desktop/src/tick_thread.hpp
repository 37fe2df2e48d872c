// The background tick thread: for the life of the process, read the poll interval, run one tick, sleep
// that long. The first tick runs at once; a changed interval takes effect after the next tick; ticks never
// overlap. What one tick does is handed in by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <thread>

namespace pellora::desktop {

struct TickLoop {
    // The interval in seconds, read before each tick (the service keeps it at 10 or more).
    std::function<uint32_t()> interval_seconds;
    // One tick; its outcome is the tick's own business.
    std::function<void()> tick;
    // Sleeps for the interval; false ends the loop (the program's loop never ends, tests stop it).
    std::function<bool(std::chrono::seconds)> sleep = [](std::chrono::seconds s) {
        std::this_thread::sleep_for(s);
        return true;
    };
};

// Runs the loop on the calling thread until `sleep` answers false.
void run_tick_loop(const TickLoop& loop);

// Starts the loop on its own thread, detached: nothing waits for it when the process ends. The
// system's error text when the thread cannot be created.
std::expected<void, std::string> start_tick_thread(TickLoop loop);

}  // namespace pellora::desktop
