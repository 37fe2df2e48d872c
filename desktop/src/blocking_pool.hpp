// The blocking pool: a few worker threads that run the long service calls of the asynchronous commands,
// so the window thread stays free. A job that fails unexpectedly (throws) is answered with the command's
// join-failure text instead of ending the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "commands.hpp"

namespace pellora::desktop {

class BlockingPool {
public:
    explicit BlockingPool(size_t threads);
    // Runs the queued jobs to their end, then stops the workers.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues the job; it is called with its task id, the next one of this pool.
    void submit(std::function<void(uint64_t task_id)> job);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<uint64_t, std::function<void(uint64_t)>>> jobs_;
    bool stopping_ = false;
    uint64_t next_id_ = 1;
    std::vector<std::thread> workers_;
};

// "{word}任务执行失败：{cause}", or the cause alone for a command without a word.
std::string join_failure_text(std::string_view word, std::string_view cause);

// Runs `job` on the pool and answers with its reply; a job that throws is answered with the join-failure
// text around "task {id} panicked with message {what}". `respond` is called on the pool thread.
void run_blocking_job(BlockingPool& pool, std::string word, std::function<CommandReply()> job, Responder respond);

}  // namespace pellora::desktop
