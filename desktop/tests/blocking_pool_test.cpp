// The blocking pool's jobs and the answer of a job that fails unexpectedly.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "blocking_pool.hpp"

namespace pellora::desktop {
namespace {

CommandReply run(BlockingPool& pool, std::string word, std::function<CommandReply()> job) {
    std::promise<CommandReply> answered;
    run_blocking_job(pool, std::move(word), std::move(job), [&](CommandReply r) { answered.set_value(std::move(r)); });
    return answered.get_future().get();
}

TEST(ShellBlockingPool, JobsAnswerWithTheirReplyOrTheJoinFailure) {
    BlockingPool pool(2);
    struct Case {
        std::string name;
        std::string word;
        std::function<CommandReply()> job;
        CommandReply expected;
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
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        } else if (c.prefix) {
            EXPECT_TRUE(got.error().starts_with(c.expected.error())) << got.error();
        } else {
            EXPECT_EQ(got.error(), c.expected.error());
        }
    }
    const auto thrown = run(pool, "快照", []() -> CommandReply { throw std::runtime_error("boom"); });
    EXPECT_TRUE(thrown.error().ends_with(" panicked with message \"boom\"")) << thrown.error();
    EXPECT_TRUE(run(pool, "", []() -> CommandReply { throw 1; }).error().ends_with(" panicked"));
}

TEST(ShellBlockingPool, JobsRunBesideEachOther) {
    BlockingPool pool(2);
    // The first job waits for the second: with one thread this would never end.
    std::promise<void> second_ran;
    auto second = second_ran.get_future();
    std::promise<CommandReply> first_done;
    run_blocking_job(pool, "", [&] { second.wait(); return CommandReply(std::string("1")); },
                     [&](CommandReply r) { first_done.set_value(std::move(r)); });
    EXPECT_EQ(run(pool, "", [&] { second_ran.set_value(); return CommandReply(std::string("2")); }).value(), "2");
    EXPECT_EQ(first_done.get_future().get().value(), "1");
}

}  // namespace
}  // namespace pellora::desktop
