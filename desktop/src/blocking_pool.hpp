// Where the asynchronous commands run, off the window thread:
// - the blocking pool: a few worker threads for work that computes or does I/O. Its jobs go in one of two
//   lanes: short jobs (the interface's own reads) and long ones (syncs, chat turns, sends, model calls).
//   Long jobs never hold every worker: some are kept for short jobs, so a read never queues behind them.
// - the task runtime: a thread of its own for each task that waits (a sign-in's polling or its loopback
//   callback, a save dialog), so that a wait never holds a pool worker, and any number of them may wait.
// A job or task that fails unexpectedly (throws) is answered with the command's join-failure text instead
// of ending the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "commands.hpp"

namespace pellora::desktop {

enum class Lane { Short, Long };

class BlockingPool {
public:
    // `threads` workers, of which at most `threads - reserved_for_short` run long jobs at one time (at
    // least one does).
    explicit BlockingPool(size_t threads, size_t reserved_for_short = 0);
    // Runs the queued jobs to their end, then stops the workers.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues the job; it is called with its task id, the next one of this pool. A short job is taken
    // before any waiting long one.
    void submit(Lane lane, std::function<void(uint64_t task_id)> job);
    void submit(std::function<void(uint64_t task_id)> job) { submit(Lane::Long, std::move(job)); }

    size_t threads() const { return workers_.size(); }
    size_t long_limit() const { return long_limit_; }

private:
    using Job = std::pair<uint64_t, std::function<void(uint64_t)>>;
    void work();
    bool long_job_may_start() const { return !long_jobs_.empty() && running_long_ < long_limit_; }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> short_jobs_;
    std::deque<Job> long_jobs_;
    size_t running_long_ = 0;
    size_t long_limit_ = 1;
    bool stopping_ = false;
    uint64_t next_id_ = 1;
    std::vector<std::thread> workers_;
};

class TaskRuntime {
public:
    TaskRuntime() = default;
    // Waits until every running task has ended.
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Starts the task on a new thread of its own, called with its task id; the system's error text when
    // the thread cannot be created (the task does not run then).
    std::expected<void, std::string> spawn(std::function<void(uint64_t task_id)> task);
    // The tasks started and not yet ended.
    size_t running() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    size_t running_ = 0;
    uint64_t next_id_ = 1;
};

// "{word}任务执行失败：{cause}", or the cause alone for a command without a word.
std::string join_failure_text(std::string_view word, std::string_view cause);

// Runs `job` on the pool in `lane` and answers with its reply; a job that throws is answered with the
// join-failure text around "task {id} panicked with message {what}". `respond` is called on the pool thread.
void run_blocking_job(BlockingPool& pool, Lane lane, std::string word, std::function<CommandReply()> job,
                      Responder respond);
inline void run_blocking_job(BlockingPool& pool, std::string word, std::function<CommandReply()> job,
                             Responder respond) {
    run_blocking_job(pool, Lane::Long, std::move(word), std::move(job), std::move(respond));
}

// The same on a thread of the task runtime; `respond` is called on that thread, or at once with the
// join-failure text when no thread could be started.
void run_task_job(TaskRuntime& runtime, std::string word, std::function<CommandReply()> job, Responder respond);

}  // namespace pellora::desktop
