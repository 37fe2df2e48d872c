#include "tick_thread.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace pellora::desktop {

bool summary_counts_change(std::string_view summary) {
    // Every number of the line is a count of records the pass stored or changed.
    for (char c : summary)
        if (c >= '1' && c <= '9') return true;
    return false;
}

void run_tick_loop(const TickLoop& loop) {
    for (;;) {
        const uint32_t seconds = loop.interval_seconds();
        if (loop.tick() && loop.changed) loop.changed();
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
