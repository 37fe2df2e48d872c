// The background tick thread: for the life of the process, read the poll interval, run one tick, sleep
// that long. The first tick runs at once; a changed interval takes effect after the next tick; ticks never
// overlap. What one tick does is handed in by the caller, and so is whom to tell when it changed stored
// records.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace pellora::desktop {

struct TickLoop {
    // The interval in seconds, read before each tick (the service keeps it at 10 or more).
    std::function<uint32_t()> interval_seconds;
    // One tick; its outcome is the tick's own business. True when it changed stored records.
    std::function<bool()> tick;
    // Told once after each tick that changed stored records, before the sleep (may be empty).
    std::function<void()> changed;
    // Sleeps for the interval; false ends the loop (the program's loop never ends, tests stop it).
    std::function<bool(std::chrono::seconds)> sleep = [](std::chrono::seconds s) {
        std::this_thread::sleep_for(s);
        return true;
    };
};

// Whether a finished background pass changed stored records: every number of its summary line
// ("后台轮询完成：新增 3 封，AI 处理 0 封，…") counts records it stored or changed, so any that is not
// zero. (A failed pass may have stored part of its work; the caller counts it as a change.)
bool summary_counts_change(std::string_view summary);

// Runs the loop on the calling thread until `sleep` answers false.
void run_tick_loop(const TickLoop& loop);

// Starts the loop on its own thread, detached: nothing waits for it when the process ends. The
// system's error text when the thread cannot be created.
std::expected<void, std::string> start_tick_thread(TickLoop loop);

}  // namespace pellora::desktop
