// The shell's managed state: the one shared service, the tray blinker, the blocking pool, the task runtime,
// the cloud state and the quitting flag. Built once at start-up (`build_shell_state`) and read by every
// command and by the window and tray handlers.
#pragma once

#include <atomic>
#include <memory>

#include "ports.hpp"
#include "service/core/pel_app.hpp"

namespace pellora::desktop {

class BlockingPool;
class CloudState;
class TaskRuntime;

struct AppState {
    std::shared_ptr<app::PelApp> app;
    std::shared_ptr<TrayBlink> blinker;
    // Runs the long service calls of the blocking-pool commands.
    std::shared_ptr<BlockingPool> pool;
    // Runs the waiting commands, each on a thread of its own.
    std::shared_ptr<TaskRuntime> runtime;
    std::atomic<bool> quitting = false;
    // The cloud endpoints, clients and pending browser sign-ins; none reads as unconfigured.
    std::shared_ptr<CloudState> cloud;
};

}  // namespace pellora::desktop
