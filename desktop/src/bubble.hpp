// The bubble window's placement and the shell's bubble publisher: the service hands a bubble to the
// publisher from any thread; the publisher posts one "bubble_show" emission to the main thread and
// returns without waiting for it.
#pragma once

#include <atomic>
#include <mutex>

#include "notification.hpp"
#include "ports.hpp"

namespace pellora::desktop {

inline constexpr double kBubbleWidth = 380;
inline constexpr double kBubbleMaxHeight = 560;
inline constexpr double kBubbleRightMargin = 12;
inline constexpr double kBubbleBottomMargin = 8;

// A monitor's work area in physical pixels.
struct WorkArea {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// Where the bubble window goes, in logical pixels.
struct BubblePlacement {
    double left = 0;
    double top = 0;
    double width = kBubbleWidth;
    double height = 1;
};

// The requested height rounded up to a whole pixel and clamped to 1..560.
double clamp_bubble_height(double height);
// Bottom right of the work area with the margins, never left of or above the work area; a scale factor
// below 1 counts as 1.
BubblePlacement place_bubble(const WorkArea& area, double scale_factor, double height);

class ShellBubblePublisher final : public core::BubblePublisher {
public:
    // Set once: a second attach keeps the first queue and sink.
    void attach(MainQueue& queue, EventSink& events);
    core::CoreResult<void> publish(const core::BubbleSpec& bubble) override;

private:
    std::once_flag attached_;
    std::atomic<MainQueue*> queue_ = nullptr;
    std::atomic<EventSink*> events_ = nullptr;
};

}  // namespace pellora::desktop
