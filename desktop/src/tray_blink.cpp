/*
 * Blinks the tray icon from a detached thread that only posts images to the main queue; the main
 * thread applies them. Each switch on or off takes a new generation number, and a posted image is
 * applied only while its number is still the current one. The thread works on shared copies of the
 * icons and flags, but holds the queue by reference, so the destructor waits until no blink thread
 * is left.
 */
#include "tray_blink.hpp"

#include <pthread.h>

#include <system_error>

#include <thread>

namespace pellora::desktop {

RgbaImage alert_icon_from(const RgbaImage& normal) {
    RgbaImage alert = normal;
    auto& p = alert.pixels;
    for (size_t i = 0; i + 4 <= p.size(); i += 4) {
        if (p[i + 3] == 0) continue;
        // A grey pixel of 100, 100, 100 becomes 160, 60, 40: red moves halfway to 220, green and
        // blue shrink. Alpha keeps its value.
        p[i] = static_cast<uint8_t>((static_cast<unsigned>(p[i]) + 220) / 2);
        p[i + 1] = static_cast<uint8_t>((static_cast<unsigned>(p[i + 1]) * 6) / 10);
        p[i + 2] = static_cast<uint8_t>((static_cast<unsigned>(p[i + 2]) * 4) / 10);
    }
    return alert;
}

TrayBlinker::TrayBlinker(MainQueue& queue, std::function<void(const RgbaImage&)> set_icon, RgbaImage normal_icon,
                         std::chrono::milliseconds phase)
    : queue_(queue),
      set_icon_(std::make_shared<std::function<void(const RgbaImage&)>>(std::move(set_icon))),
      normal_(std::make_shared<const RgbaImage>(std::move(normal_icon))),
      alert_(std::make_shared<const RgbaImage>(alert_icon_from(*normal_))),
      phase_(phase) {}

TrayBlinker::~TrayBlinker() {
    {
        std::lock_guard lock(mutex_);
        if (running_) running_->store(false);
    }
    // A blink thread sees the cleared flag only after its current sleep, so this wait can last
    // about one phase.
    std::unique_lock lock(live_->mutex);
    live_->ended.wait(lock, [&] { return live_->threads == 0; });
}

bool TrayBlinker::active() const {
    std::lock_guard lock(mutex_);
    return running_ != nullptr;
}

void TrayBlinker::post_icon(std::shared_ptr<const RgbaImage> image, uint64_t generation) {
    // A failure to post is ignored: the next change or switch-off sets the icon again.
    (void)queue_.post([set_icon = set_icon_, current = generation_, image = std::move(image), generation] {
        // Compared when the task runs, not when it is posted, so a switch in between still drops
        // the image.
        if (current->load() == generation) (*set_icon)(*image);
    });
}

void TrayBlinker::set_active(bool active) {
    std::lock_guard lock(mutex_);
    // Repeating the current state does nothing, so a second activation starts no second thread.
    if (active == (running_ != nullptr)) return;
    if (running_) running_->store(false);
    running_.reset();
    const uint64_t generation = generation_->fetch_add(1) + 1;
    if (!active) {
        post_icon(normal_, generation);
        return;
    }
    auto running = std::make_shared<std::atomic<bool>>(true);
    running_ = running;
    {
        // Counted before the thread exists; counting inside it would let the destructor see zero
        // and leave while the thread is starting.
        std::lock_guard live_lock(live_->mutex);
        ++live_->threads;
    }
    try {
        std::thread([running, generation, normal = normal_, alert = alert_, phase = phase_, current = generation_,
                     set_icon = set_icon_, live = live_, &queue = queue_] {
            pthread_setname_np(pthread_self(), kBlinkThreadName);
            bool alert_phase = false;
            while (running->load()) {
                // Flipped before the image is chosen, so the alert form shows first.
                alert_phase = !alert_phase;
                auto image = alert_phase ? alert : normal;
                (void)queue.post([set_icon, current, image, generation] {
                    if (current->load() == generation) (*set_icon)(*image);
                });
                std::this_thread::sleep_for(phase);
            }
            std::lock_guard live_lock(live->mutex);
            --live->threads;
            live->ended.notify_all();
        }).detach();
        threads_started_.fetch_add(1);
    } catch (const std::system_error&) {
        // No thread: the blinker counts as active, nothing blinks until it is switched off.
        std::lock_guard live_lock(live_->mutex);
        --live_->threads;
    }
}

}  // namespace pellora::desktop
