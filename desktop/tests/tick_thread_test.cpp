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
        loop.tick = [&] {
            seen.push_back("tick");
            return false;
        };
        loop.sleep = [&](std::chrono::seconds s) {
            seen.push_back("sleep " + std::to_string(s.count()));
            return reads < c.intervals.size();
        };
        run_tick_loop(loop);
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(TickLoop, TellsOfAChangeOnceAfterEachTickThatChangedRecords) {
    const std::vector<bool> changes = {true, false, true, true};
    std::vector<std::string> seen;
    size_t ticks = 0;
    TickLoop loop;
    loop.interval_seconds = [] { return uint32_t{60}; };
    loop.tick = [&] {
        seen.push_back("tick");
        return changes[ticks++];
    };
    loop.changed = [&] { seen.push_back("changed"); };
    loop.sleep = [&](std::chrono::seconds) {
        seen.push_back("sleep");
        return ticks < changes.size();
    };
    run_tick_loop(loop);
    EXPECT_EQ(seen, (std::vector<std::string>{"tick", "changed", "sleep", "tick", "sleep", "tick", "changed", "sleep",
                                              "tick", "changed", "sleep"}));
}

TEST(TickLoop, ASummaryWithACountAboveZeroIsAChange) {
    struct Case {
        std::string summary;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"后台轮询完成：新增 0 封，AI 处理 0 封，维护询问 0 条，派生询问 0 条，询问气泡 0 条，唤醒 0 条，投递 0 条，"
         "候选 +0，规则建议 +0，过期记忆候选 0 条",
         false},
        {"后台轮询完成：新增 3 封，AI 处理 0 封，维护询问 0 条", true},
        {"后台轮询完成：新增 0 封，AI 处理 0 封，投递 10 条", true},
        {"后台轮询完成：新增 0 封，候选 +0，规则建议 +2", true},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        EXPECT_EQ(summary_counts_change(c.summary), c.changed);
    }
}

TEST(TickThread, FirstTickRunsWithoutWaitingForAnInterval) {
    auto ticked = std::make_shared<std::promise<void>>();
    auto done = ticked->get_future();
    auto stop = std::make_shared<std::promise<void>>();
    auto stopped = stop->get_future().share();
    TickLoop loop;
    loop.interval_seconds = [] { return uint32_t{3600}; };
    loop.tick = [ticked] {
        ticked->set_value();
        return false;
    };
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
