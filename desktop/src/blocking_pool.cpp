#include "blocking_pool.hpp"

#include <exception>

#include <fmt/format.h>

namespace pellora::desktop {

BlockingPool::BlockingPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
}

void BlockingPool::submit(std::function<void(uint64_t)> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.emplace_back(next_id_++, std::move(job));
    }
    wake_.notify_one();
}

void BlockingPool::work() {
    for (;;) {
        std::pair<uint64_t, std::function<void(uint64_t)>> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job.second(job.first);
    }
}

std::string join_failure_text(std::string_view word, std::string_view cause) {
    if (word.empty()) return std::string(cause);
    return fmt::format("{}任务执行失败：{}", word, cause);
}

void run_blocking_job(BlockingPool& pool, std::string word, std::function<CommandReply()> job, Responder respond) {
    pool.submit([word = std::move(word), job = std::move(job), respond = std::move(respond)](uint64_t id) {
        CommandReply reply;
        try {
            reply = job();
        } catch (const std::exception& e) {
            reply = std::unexpected(
                join_failure_text(word, fmt::format("task {} panicked with message \"{}\"", id, e.what())));
        } catch (...) {
            // Not a standard exception: there is no message to show, only the failure itself.
            reply = std::unexpected(join_failure_text(word, fmt::format("task {} panicked", id)));
        }
        respond(std::move(reply));
    });
}

}  // namespace pellora::desktop
