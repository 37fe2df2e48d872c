// The background tick loop: the first tick at once, each sleep with the interval read before its tick.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tick_thread.hpp"

namespace pellora::desktop {
namespace {

// Drives the tick loop with callbacks that record their calls instead of working or waiting, then
// compares the recorded order. The text a tick returns is handed to the changed callback, and
// nullopt skips that call. The result of sleep decides whether another round follows, so each test
// ends its loop by returning false there. changed_payload, which turns the outcome of a pass into
// such a text, is checked without a loop, and the last test runs a loop on a thread of its own.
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
        // Each read uses up one entry, so reading more than once per tick would shift the recorded
        // sleeps.
        loop.interval_seconds = [&] {
            seen.push_back("read");
            return c.intervals[reads++];
        };
        // No change is reported, so this loop can do without a changed callback.
        loop.tick = [&] {
            seen.push_back("tick");
            return std::optional<std::string>();
        };
        loop.sleep = [&](std::chrono::seconds s) {
            seen.push_back("sleep " + std::to_string(s.count()));
            // With {60, 30, 30} reads is 1, 2 and 3 at the three sleeps, so the third one ends the
            // loop.
            return reads < c.intervals.size();
        };
        run_tick_loop(loop);
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(TickLoop, TellsOfAChangeOnceAfterEachTickThatChangedRecords) {
    // The text "null" is a payload and is announced; only nullopt, the second tick here, goes
    // straight to its sleep. The last "null" is announced again although an earlier tick sent the
    // same text.
    const std::vector<std::optional<std::string>> changes = {"null", std::nullopt, R"({"eventIds":["e1"]})", "null"};
    std::vector<std::string> seen;
    size_t ticks = 0;
    TickLoop loop;
    loop.interval_seconds = [] { return uint32_t{60}; };
    loop.tick = [&] {
        seen.push_back("tick");
        return changes[ticks++];
    };
    loop.changed = [&](const std::string& payload) { seen.push_back("changed " + payload); };
    loop.sleep = [&](std::chrono::seconds) {
        seen.push_back("sleep");
        return ticks < changes.size();
    };
    run_tick_loop(loop);
    EXPECT_EQ(seen, (std::vector<std::string>{"tick", "changed null", "sleep", "tick", "sleep", "tick",
                                              R"(changed {"eventIds":["e1"]})", "sleep", "tick", "changed null",
                                              "sleep"}));
}

TEST(TickLoop, TheChangedEventFollowsWhatThePassReportsNotItsText) {
    app::TickChanges nothing;
    app::TickChanges failed_ai_run;  // counts nothing, yet the mail was decided and put back
    failed_ai_run.event_ids = {"event_a"};
    app::TickChanges new_mail;
    new_mail.new_mail = 2;
    new_mail.ai_processed = 1;
    new_mail.event_ids = {"event_a", "event_b"};
    new_mail.reminder_ids = {"reminder_1"};
    app::TickChanges asks_only;
    asks_only.maintained_asks = 1;
    asks_only.ask_ids = {"agent_ask_1"};
    app::TickChanges fired;  // a review ran whose writes are not listed
    fired.fired_wakeups = 1;
    app::TickChanges broken_step;
    broken_step.step_failed = true;
    struct Case {
        std::string name;
        app::AppResult<app::TickChanges> outcome;
        std::optional<std::string> payload;
    };
    // Three kinds of answer: nullopt when nothing changed, the id lists when they describe the
    // change, and the text "null" when something may have changed that no ids name, a failed pass
    // included.
    const std::vector<Case> cases = {
        {"nothing changed", nothing, std::nullopt},
        {"a failed AI run counts nothing but names its mail", failed_ai_run,
         R"({"askIds":[],"eventIds":["event_a"],"reminderIds":[]})"},
        {"new mail, its judgement and its reminder", new_mail,
         R"({"askIds":[],"eventIds":["event_a","event_b"],"reminderIds":["reminder_1"]})"},
        {"asks only", asks_only, R"({"askIds":["agent_ask_1"],"eventIds":[],"reminderIds":[]})"},
        {"a fired wakeup is not described by ids", fired, "null"},
        {"a step that failed may have stored part of its work", broken_step, "null"},
        {"a failed pass", std::unexpected(app::AppError::validation("x")), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as exact text, so key order and the empty lists count as well.
        EXPECT_EQ(changed_payload(c.outcome), c.payload);
    }
    // The text the old decision looked at: a digit in it is no change by itself, and no digit is no proof
    // of none.
    EXPECT_EQ(failed_ai_run.summary().find_first_of("123456789"), std::string::npos);
}

TEST(TickLoop, TheSummaryLineIsMadeFromTheCounts) {
    // All ten counts differ, so two of them swapped in the line would show.
    app::TickChanges c;
    c.new_mail = 3;
    c.ai_processed = 2;
    c.maintained_asks = 1;
    c.derived_asks = 4;
    c.ask_bubbles = 5;
    c.fired_wakeups = 6;
    c.reminders = 7;
    c.memory_candidates = 8;
    c.rule_candidates = 9;
    c.expired_memory_candidates = 10;
    EXPECT_EQ(c.summary(),
              "后台轮询完成：新增 3 封，AI 处理 2 封，维护询问 1 条，派生询问 4 条，询问气泡 5 条，唤醒 6 条，投递 7 条，"
              "候选 +8，规则建议 +9，过期记忆候选 10 条");
}

TEST(TickThread, FirstTickRunsWithoutWaitingForAnInterval) {
    // The callbacks run on another thread that may outlast this test body, so they share ownership
    // of the promise and future instead of referring to locals.
    auto ticked = std::make_shared<std::promise<void>>();
    auto done = ticked->get_future();
    auto stop = std::make_shared<std::promise<void>>();
    auto stopped = stop->get_future().share();
    TickLoop loop;
    loop.interval_seconds = [] { return uint32_t{3600}; };
    loop.tick = [ticked] {
        ticked->set_value();
        return std::optional<std::string>();
    };
    // The thread's sleep waits for the test, so only the first tick can have run.
    loop.sleep = [stopped](std::chrono::seconds) {
        stopped.wait();
        return false;
    };
    ASSERT_TRUE(start_tick_thread(std::move(loop)));
    // A loop that slept first would wait for stop, which is set only after this line, and the test
    // would hang here.
    done.wait();
    stop->set_value();
}

}  // namespace
}  // namespace pellora::desktop
