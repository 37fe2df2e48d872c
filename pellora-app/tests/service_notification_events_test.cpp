// The notifications recorded for one mail, as the detail view lists them.
#include <gtest/gtest.h>

#include "service_test_support.hpp"
#include "storage/sqlite.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

// Checks that the list of notification events for one mail leaves out other mails and puts the
// newest first. The helper builds events with a fixed creation time, and the test stores them and
// reads them back through the app.
core::NotificationEvent shown(std::string event_id, std::string channel, const char* at) {
    // The fake clock is in force just for this call, so the event created below takes its time
    // from the argument.
    core::time::ScopedClock clock(std::make_shared<core::FakeClock>(core::Timestamp::parse_rfc3339(at).value()));
    return core::NotificationEvent::create("reminder_1", std::move(event_id), "mailbox_1", "a@example.com",
                                           std::move(channel), std::nullopt, 0.5f, core::Importance::Important,
                                           "摘要");
}

TEST(ServiceNotificationEvents, OnlyThatMailsNewestFirst) {
    auto app = testing::make_app({});
    ASSERT_TRUE(app);
    auto& store = *app->storage();
    // Inserted oldest first, so a list in insertion order would fail the check.
    ASSERT_TRUE(store.insert_notification_event(shown("event_a", "bubble", "2026-03-01T08:00:00Z")));
    ASSERT_TRUE(store.insert_notification_event(shown("event_b", "system", "2026-03-01T09:00:00Z")));
    ASSERT_TRUE(store.insert_notification_event(shown("event_a", "system", "2026-03-01T10:00:00Z")));

    auto rows = app->list_notification_events_for_event("event_a");
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].channel, "system");
    EXPECT_EQ((*rows)[1].channel, "bubble");
    EXPECT_EQ((*rows)[0].event_id, "event_a");
    // An unknown mail gives an empty list, not an error.
    EXPECT_TRUE(app->list_notification_events_for_event("event_none").value().empty());
}

}  // namespace
}  // namespace pellora::app
