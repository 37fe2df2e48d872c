// The shell's managed state: the one shared service, the tray blinker, the blocking pool and the quitting flag. Registered
// once at start-up and read by every command and by the window and tray handlers.
#pragma once

#include <atomic>
#include <memory>

#include "ports.hpp"
#include "service/pel_app.hpp"

namespace pellora::desktop {

class BlockingPool;

struct AppState {
    std::shared_ptr<app::PelApp> app;
    std::shared_ptr<TrayBlink> blinker;
    // Runs the long service calls of the blocking-pool commands.
    std::shared_ptr<BlockingPool> pool;
    std::atomic<bool> quitting = false;
};

}  // namespace pellora::desktop
