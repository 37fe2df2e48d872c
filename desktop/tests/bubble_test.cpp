// Bubble placement and the publisher that hands bubbles to the main thread.
#include <gtest/gtest.h>

#include <thread>

#include "bubble.hpp"
#include "dto/codec.hpp"
#include "shell_test_support.hpp"

namespace pellora::desktop {
namespace {

// The bubble is 380 wide and sits 12 from the right edge and 8 from the bottom of the area. At
// scale 1 that gives left 1920 - 380 - 12 = 1528 and top 1040 - 200 - 8 = 832; at scale 2 the area
// is first halved to 960 by 520, which gives 568 and 312. The height is rounded up and kept
// between 1 and 560. Where the bubble does not fit, the area's left or top edge wins over the
// margin.
TEST(ShellBubblePlacement, BottomRightOfTheWorkArea) {
    struct Case {
        std::string name;
        WorkArea area;
        double scale;
        double height;
        BubblePlacement expected;
    };
    const std::vector<Case> cases = {
        {"scale 1", {0, 0, 1920, 1040}, 1.0, 200, {1528, 832, 380, 200}},
        {"scale 2 divides the area first", {0, 0, 1920, 1040}, 2.0, 200, {568, 312, 380, 200}},
        {"scale below 1 counts as 1", {0, 0, 1920, 1040}, 0.5, 200, {1528, 832, 380, 200}},
        {"narrow area keeps the left edge", {100, 0, 300, 1040}, 1.0, 200, {100, 832, 380, 200}},
        {"height 0 is one pixel", {0, 0, 1920, 1040}, 1.0, 0, {1528, 1031, 380, 1}},
        {"a part of a pixel rounds up", {0, 0, 1920, 1040}, 1.0, 200.2, {1528, 831, 380, 201}},
        {"height 1000 is 560", {0, 0, 1920, 1040}, 1.0, 1000, {1528, 472, 380, 560}},
        {"short area keeps the top edge", {0, 50, 1920, 300}, 1.0, 500, {1528, 50, 380, 500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = place_bubble(c.area, c.scale, c.height);
        EXPECT_DOUBLE_EQ(p.left, c.expected.left);
        EXPECT_DOUBLE_EQ(p.top, c.expected.top);
        EXPECT_DOUBLE_EQ(p.width, c.expected.width);
        EXPECT_DOUBLE_EQ(p.height, c.expected.height);
    }
}

// The content is fixed, so two calls give equal bubbles and the emitted payload can be compared
// with a freshly built one.
core::BubbleSpec sample_bubble() {
    core::BubbleSpec b;
    b.bubble_id = "bubble-1";
    b.event_id = "event-1";
    b.subject = "合同确认";
    b.actions = {{"open", "查看"}};
    return b;
}

TEST(ShellBubblePublisher, PostsOneEmissionAndNeverWaits) {
    ShellBubblePublisher publisher;
    testing::ManualQueue queue;
    testing::RecordingEvents events;

    // Before an attach there is no queue to post to, so publish fails with an Adapter error
    // instead of keeping the bubble for later.
    auto unattached = publisher.publish(sample_bubble());
    ASSERT_FALSE(unattached);
    EXPECT_EQ(unattached.error().kind(), core::CoreErrorKind::Adapter);

    publisher.attach(queue, events);
    testing::ManualQueue other_queue;
    publisher.attach(other_queue, events);  // the first attach stays

    // Published from another thread; nothing is emitted until the main thread runs the job.
    std::thread([&] { EXPECT_TRUE(publisher.publish(sample_bubble())); }).join();
    // The publishing thread has been joined, so its job is already queued here; the empty list
    // shows that queueing alone emits nothing.
    EXPECT_TRUE(events.emitted.empty());
    EXPECT_TRUE(other_queue.jobs.empty());
    queue.run_all();
    ASSERT_EQ(events.emitted.size(), 1u);
    EXPECT_EQ(events.emitted[0].first, "bubble_show");
    EXPECT_EQ(events.emitted[0].second, app::reply_text(sample_bubble()).value());

    // A failed emission is reported on standard error only; the caller was already told of success.
    events.result = std::unexpected(std::string("no page"));
    EXPECT_TRUE(publisher.publish(sample_bubble()));
    ::testing::internal::CaptureStderr();
    queue.run_all();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[bubble] emit bubble_show failed: no page\n");

    // Here the post itself is refused. That happens inside publish, so the caller does get the
    // error, with the queue's text behind a fixed prefix.
    queue.result = std::unexpected(std::string("loop stopped"));
    auto refused = publisher.publish(sample_bubble());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "dispatch bubble to main thread: loop stopped");
}

}  // namespace
}  // namespace pellora::desktop
