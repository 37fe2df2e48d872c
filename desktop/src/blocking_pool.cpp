#include "blocking_pool.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include <fmt/format.h>

namespace pellora::desktop {

BlockingPool::BlockingPool(size_t threads, size_t reserved_for_short) {
    threads = std::max<size_t>(threads, 1);
    long_limit_ = threads > reserved_for_short ? threads - reserved_for_short : 1;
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

void BlockingPool::submit(Lane lane, std::function<void(uint64_t)> job) {
    {
        std::lock_guard lock(mutex_);
        (lane == Lane::Short ? short_jobs_ : long_jobs_).emplace_back(next_id_++, std::move(job));
    }
    // Every worker may be the one allowed to take it: a long job may not start on a worker while the
    // long lane is full, but a short one may.
    wake_.notify_all();
}

void BlockingPool::work() {
    for (;;) {
        Job job;
        bool long_job = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] {
                return !short_jobs_.empty() || long_job_may_start() ||
                       (stopping_ && long_jobs_.empty() && short_jobs_.empty());
            });
            if (!short_jobs_.empty()) {
                job = std::move(short_jobs_.front());
                short_jobs_.pop_front();
            } else if (long_job_may_start()) {
                job = std::move(long_jobs_.front());
                long_jobs_.pop_front();
                long_job = true;
                ++running_long_;
            } else {
                return;
            }
        }
        job.second(job.first);
        job.second = nullptr;  // what the job holds goes before its lane slot is given back
        if (long_job) {
            {
                std::lock_guard lock(mutex_);
                --running_long_;
            }
            wake_.notify_all();
        }
    }
}

TaskRuntime::~TaskRuntime() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
}

size_t TaskRuntime::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::expected<void, std::string> TaskRuntime::spawn(std::function<void(uint64_t)> task) {
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        ++running_;
    }
    try {
        std::thread([this, id, task = std::move(task)]() mutable {
            task(id);
            task = nullptr;  // what the task holds goes before the runtime may end
            // Notified under the lock: the runtime cannot be destroyed before this thread lets go of it.
            std::lock_guard lock(mutex_);
            if (--running_ == 0) idle_.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        std::lock_guard lock(mutex_);
        if (--running_ == 0) idle_.notify_all();
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

std::string join_failure_text(std::string_view word, std::string_view cause) {
    if (word.empty()) return std::string(cause);
    return fmt::format("{}任务执行失败：{}", word, cause);
}

namespace {

// The job's own reply, or the join-failure text when it throws.
CommandReply guarded_reply(uint64_t id, std::string_view word, const std::function<CommandReply()>& job) {
    try {
        return job();
    } catch (const std::exception& e) {
        return std::unexpected(join_failure_text(word, fmt::format("task {} panicked with message \"{}\"", id, e.what())));
    } catch (...) {
        // Not a standard exception: there is no message to show, only the failure itself.
        return std::unexpected(join_failure_text(word, fmt::format("task {} panicked", id)));
    }
}

}  // namespace

void run_blocking_job(BlockingPool& pool, Lane lane, std::string word, std::function<CommandReply()> job,
                      Responder respond) {
    pool.submit(lane, [word = std::move(word), job = std::move(job), respond = std::move(respond)](uint64_t id) {
        respond(guarded_reply(id, word, job));
    });
}

void run_task_job(TaskRuntime& runtime, std::string word, std::function<CommandReply()> job, Responder respond) {
    auto shared_respond = std::make_shared<Responder>(std::move(respond));
    auto started = runtime.spawn([word, job = std::move(job), shared_respond](uint64_t id) {
        (*shared_respond)(guarded_reply(id, word, job));
    });
    if (!started) (*shared_respond)(std::unexpected(join_failure_text(word, started.error())));
}

}  // namespace pellora::desktop
