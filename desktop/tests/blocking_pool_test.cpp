// The blocking pool's jobs and lanes, the task runtime's threads, and the answer of a job that fails
// unexpectedly.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "blocking_pool.hpp"

namespace pellora::desktop {
namespace {

// Runs jobs on a pool with a fixed number of workers and tasks on a runtime that gives each its
// own thread, and checks the replies that come back. The `run` helper turns the reply callback
// into a blocking call: a promise is filled by the callback while the caller waits on its future.
// `Gate` holds jobs at a known point, so the tests can tell what runs at the same time without
// sleeping. A gate has to be opened before the runtime goes, since its end waits for the tasks.
CommandReply run(BlockingPool& pool, std::string word, std::function<CommandReply()> job, Lane lane = Lane::Long) {
    std::promise<CommandReply> answered;
    run_blocking_job(pool, lane, std::move(word), std::move(job),
                     [&](CommandReply r) { answered.set_value(std::move(r)); });
    return answered.get_future().get();
}

TEST(ShellBlockingPool, JobsAnswerWithTheirReplyOrTheJoinFailure) {
    BlockingPool pool(2);
    struct Case {
        std::string name;
        std::string word;
        std::function<CommandReply()> job;
        CommandReply expected;
        // Set where the error text goes on after `task ` with a part the test does not fix; only
        // the beginning is compared then.
        bool prefix = false;
    };
    const std::vector<Case> cases = {
        {"value", "快照", [] { return CommandReply(std::string("{\"ok\":true}")); }, std::string("{\"ok\":true}")},
        {"error text", "同步", [] { return CommandReply(std::unexpected(std::string("validation: x"))); },
         std::unexpected(std::string("validation: x"))},
        {"throws", "快照", []() -> CommandReply { throw std::runtime_error("boom"); },
         std::unexpected(std::string("快照任务执行失败：task ")), true},
        {"throws, no word", "", []() -> CommandReply { throw std::runtime_error("boom"); },
         std::unexpected(std::string("task ")), true},
        {"throws a non-exception", "AI 处理", []() -> CommandReply { throw 7; },
         std::unexpected(std::string("AI 处理任务执行失败：task ")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandReply got = run(pool, c.word, c.job);
        // Stops here on a mismatch, because the branches below read the value or the error of both
        // sides.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        } else if (c.prefix) {
            EXPECT_TRUE(got.error().starts_with(c.expected.error())) << got.error();
        } else {
            EXPECT_EQ(got.error(), c.expected.error());
        }
    }
    // The end of the text holds what the exception says. A thrown int has no message, so the next
    // line expects the text to stop at ` panicked`.
    const auto thrown = run(pool, "快照", []() -> CommandReply { throw std::runtime_error("boom"); });
    EXPECT_TRUE(thrown.error().ends_with(" panicked with message \"boom\"")) << thrown.error();
    EXPECT_TRUE(run(pool, "", []() -> CommandReply { throw 1; }).error().ends_with(" panicked"));
}

TEST(ShellBlockingPool, JobsRunBesideEachOther) {
    BlockingPool pool(2);
    // The first job waits for the second: with one thread this would never end.
    std::promise<void> second_ran;
    // The future is taken before the first job is submitted, as that job waits on it by reference.
    auto second = second_ran.get_future();
    std::promise<CommandReply> first_done;
    run_blocking_job(pool, "", [&] { second.wait(); return CommandReply(std::string("1")); },
                     [&](CommandReply r) { first_done.set_value(std::move(r)); });
    EXPECT_EQ(run(pool, "", [&] { second_ran.set_value(); return CommandReply(std::string("2")); }).value(), "2");
    EXPECT_EQ(first_done.get_future().get().value(), "1");
}

// A gate that jobs pass only once it is opened, counting who waits at it.
class Gate {
public:
    // Counts the caller in and never out, so `waiting_` is the number of arrivals. Once the gate
    // is open, later callers are counted and go straight through.
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        // Jobs and the test wait on the same condition variable for different things, so everyone
        // is woken and each checks its own predicate.
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void wait_for_waiting(size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ >= n; });
    }
    size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    // The gate stays open for good; there is no way to close it again.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t waiting_ = 0;
    bool open_ = false;
};

TEST(ShellBlockingPool, LongJobsLeaveTheReservedWorkersToShortOnes) {
    Gate gate;
    std::promise<void> third_started;
    BlockingPool pool(3, 1);
    // Three workers with one reserved leave 3 - 1 = 2 for long jobs.
    EXPECT_EQ(pool.long_limit(), 2u);
    for (int i = 0; i < 2; ++i) pool.submit(Lane::Long, [&](uint64_t) { gate.pass(); });
    // Queued as the third long job, it can start only when one of the two at the gate has
    // finished.
    pool.submit(Lane::Long, [&](uint64_t) { third_started.set_value(); });
    // Without this wait the short jobs could run before both long slots are really taken, and the
    // test would show nothing.
    gate.wait_for_waiting(2);

    // Both long slots are taken: short jobs still run, one after another, on the worker left.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run(pool, "快照", [] { return CommandReply(std::string("{}")); }, Lane::Short).value(), "{}");
    }
    auto third = third_started.get_future();
    // A wait of zero only looks: three short jobs have gone through by now, and the long one
    // queued before them must still not have started.
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "a third long job ran beside the two";
    // Frees the two long slots, which lets the third job start.
    gate.open();
    third.wait();

    // A pool too small to reserve anything still runs long work.
    BlockingPool tiny(1, 4);
    // One worker less four reserved would leave nothing, so the limit is held at one.
    EXPECT_EQ(tiny.long_limit(), 1u);
    EXPECT_EQ(run(tiny, "", [] { return CommandReply(std::string("1")); }).value(), "1");
}

TEST(ShellTaskRuntime, EveryTaskWaitsOnAThreadOfItsOwn) {
    constexpr size_t kTasks = 16;
    Gate gate;
    // Declared outside the block below, so the promises outlive the runtime whose tasks fill them.
    std::vector<std::promise<CommandReply>> replies(kTasks);
    {
        TaskRuntime runtime;
        for (size_t i = 0; i < kTasks; ++i)
            run_task_job(runtime, "", [&gate, i] {
                gate.pass();
                return CommandReply(std::to_string(i));
            }, [&replies, i](CommandReply r) { replies[i].set_value(std::move(r)); });
        // All of them wait at once; none waits for a thread.
        gate.wait_for_waiting(kTasks);
        EXPECT_EQ(runtime.running(), kTasks);
        // One more task is started while all sixteen are held at the gate. It can answer only
        // because it does not need a thread of theirs, and its failure text has the same form as
        // the pool's.
        const auto thrown = std::async(std::launch::async, [&runtime] {
            std::promise<CommandReply> answered;
            run_task_job(runtime, "附件保存", []() -> CommandReply { throw std::runtime_error("boom"); },
                         [&](CommandReply r) { answered.set_value(std::move(r)); });
            return answered.get_future().get();
        }).get();
        EXPECT_TRUE(thrown.error().starts_with("附件保存任务执行失败：task ")) << thrown.error();
        // Has to come before the block ends: with the gate shut the tasks would never finish, and
        // the runtime's end would wait forever.
        gate.open();
        // The runtime's end waits for its tasks.
    }
    // Each task answers through the promise of its own index, so the order in which they finish
    // does not matter.
    for (size_t i = 0; i < kTasks; ++i) EXPECT_EQ(replies[i].get_future().get().value(), std::to_string(i));
}

}  // namespace
}  // namespace pellora::desktop
