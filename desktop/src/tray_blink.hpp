// The tray blinker: while bubbles wait and the main window lacks the focus, a blink thread swaps the
// tray icon between the normal image and an alert form of it every 550 ms. Every icon change runs on the main thread; switching off always leaves the normal icon.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ports.hpp"

namespace pellora::desktop {

// 8-bit RGBA pixels, rows top to bottom.
struct RgbaImage {
    uint32_t width = 1;
    uint32_t height = 1;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(4, 0);

    friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// Every visible pixel tinted towards red; transparent pixels stay.
RgbaImage alert_icon_from(const RgbaImage& normal);

inline constexpr std::chrono::milliseconds kBlinkPhase{550};
// A Linux thread name holds at most 15 bytes.
inline constexpr const char* kBlinkThreadName = "pellora-tray-bl";

class TrayBlinker final : public TrayBlink {
public:
    // `set_icon` changes the tray icon; it is only ever called on the main thread, through `queue`.
    TrayBlinker(MainQueue& queue, std::function<void(const RgbaImage&)> set_icon, RgbaImage normal_icon,
                std::chrono::milliseconds phase = kBlinkPhase);
    // Stops blinking and waits for the blink threads to end.
    ~TrayBlinker() override;

    void set_active(bool active) override;
    bool active() const;

    const RgbaImage& normal_icon() const { return *normal_; }
    const RgbaImage& alert_icon() const { return *alert_; }
    // Blink threads started so far.
    uint64_t threads_started() const { return threads_started_.load(); }

private:
    // A change posted by an earlier activation (or before a switch-off) carries an old generation and is
    // dropped on the main thread, so a late alert image never follows the restored normal one.
    void post_icon(std::shared_ptr<const RgbaImage> image, uint64_t generation);

    MainQueue& queue_;
    std::shared_ptr<std::function<void(const RgbaImage&)>> set_icon_;
    std::shared_ptr<const RgbaImage> normal_;
    std::shared_ptr<const RgbaImage> alert_;
    std::chrono::milliseconds phase_;
    std::shared_ptr<std::atomic<uint64_t>> generation_ = std::make_shared<std::atomic<uint64_t>>(0);
    std::atomic<uint64_t> threads_started_ = 0;

    mutable std::mutex mutex_;
    std::shared_ptr<std::atomic<bool>> running_;  // present exactly while active

    // Blink threads still running; the blinker's end waits for them, since they post to `queue_`.
    struct Live {
        std::mutex mutex;
        std::condition_variable ended;
        int threads = 0;
    };
    std::shared_ptr<Live> live_ = std::make_shared<Live>();
};

}  // namespace pellora::desktop
