/*
 * Works out where the bubble window sits and carries bubbles to the main queue. Until attach has
 * stored the queue and the sink, publish returns an error. Afterwards publish only queues a job
 * that writes and emits the payload, so failures inside the job reach stderr and not the caller.
 */
#include "bubble.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "dto/codec.hpp"

namespace pellora::desktop {

// Rounded up: a window a fraction of a pixel shorter than the page's bubbles makes the page scroll, and
// its scrollbars then take room from the bubbles.
double clamp_bubble_height(double height) { return std::clamp(std::ceil(height), 1.0, kBubbleMaxHeight); }

BubblePlacement place_bubble(const WorkArea& area, double scale_factor, double height) {
    const double s = std::max(scale_factor, 1.0);
    BubblePlacement p;
    p.height = clamp_bubble_height(height);
    // At scale 1, an area 1920 wide at x 0 gives 1920 - 380 - 12 = 1528; one 300 wide gives -92,
    // raised to 0.
    p.left = std::max((area.x + area.width) / s - kBubbleWidth - kBubbleRightMargin, area.x / s);
    p.top = std::max((area.y + area.height) / s - p.height - kBubbleBottomMargin, area.y / s);
    return p;
}

void ShellBubblePublisher::attach(MainQueue& queue, EventSink& events) {
    std::call_once(attached_, [&] {
        // The sink is stored before the queue and publish loads the queue first, so a queue seen
        // there implies a sink.
        events_.store(&events);
        queue_.store(&queue);
    });
}

core::CoreResult<void> ShellBubblePublisher::publish(const core::BubbleSpec& bubble) {
    MainQueue* queue = queue_.load();
    EventSink* events = events_.load();
    if (queue == nullptr || events == nullptr)
        return std::unexpected(core::CoreError::adapter("bubble publisher is not attached to the application handle"));
    // The job copies the bubble, whose reference may be gone when it runs, but holds only a
    // pointer to the sink, which must outlive it.
    auto posted = queue->post([events, spec = bubble] {
        auto payload = app::reply_text(spec);
        if (!payload) {
            std::fprintf(stderr, "[bubble] emit bubble_show failed: %s\n", payload.error().message.c_str());
            return;
        }
        if (auto r = events->emit("bubble_show", std::move(*payload)); !r)
            std::fprintf(stderr, "[bubble] emit bubble_show failed: %s\n", r.error().c_str());
    });
    if (!posted)
        return std::unexpected(core::CoreError::adapter(fmt::format("dispatch bubble to main thread: {}", posted.error())));
    return {};
}

}  // namespace pellora::desktop
