// The background tick loop: the first tick at once, each sleep with the interval read before its tick.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tick_thread.hpp"

namespace pellora::desktop {
namespace {

TEST(TickLoop, TicksFirstAndSleepsTheIntervalReadBeforeEachTick) {
    struct Case {
        std::string name;
        std::vector<uint32_t> intervals;  // one read per tick
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"one tick", {60}, {"read", "tick", "sleep 60"}},
        {"a changed interval counts after the next tick",
         {60, 30, 30},
         {"read", "tick", "sleep 60", "read", "tick", "sleep 30", "read", "tick", "sleep 30"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        size_t reads = 0;
        TickLoop loop;
        loop.interval_seconds = [&] {
            seen.push_back("read");
            return c.intervals[reads++];
        };
        loop.tick = [&] { seen.push_back("tick"); };
        loop.sleep = [&](std::chrono::seconds s) {
            seen.push_back("sleep " + std::to_string(s.count()));
            return reads < c.intervals.size();
        };
        run_tick_loop(loop);
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(TickThread, FirstTickRunsWithoutWaitingForAnInterval) {
    auto ticked = std::make_shared<std::promise<void>>();
    auto done = ticked->get_future();
    auto stop = std::make_shared<std::promise<void>>();
    auto stopped = stop->get_future().share();
    TickLoop loop;
    loop.interval_seconds = [] { return uint32_t{3600}; };
    loop.tick = [ticked] { ticked->set_value(); };
    // The thread's sleep waits for the test, so only the first tick can have run.
    loop.sleep = [stopped](std::chrono::seconds) {
        stopped.wait();
        return false;
    };
    ASSERT_TRUE(start_tick_thread(std::move(loop)));
    done.wait();
    stop->set_value();
}

}  // namespace
}  // namespace pellora::desktop
