// Reminder tasks (one per mail and channel, due queries) and notification events.
#include <gtest/gtest.h>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;
using Ids = std::vector<std::string>;

// The title, the body and both the created and updated times are fixed, so two tasks built here
// differ only in the five arguments. Fields not set here, such as sent_at, keep the defaults of
// ReminderTask, which matters when whole records read back from the store are compared.
ReminderTask reminder(std::string id, std::string event_id, ReminderChannel channel, ReminderStatus status,
                      Timestamp scheduled_at) {
    ReminderTask r;
    r.id = std::move(id);
    r.event_id = std::move(event_id);
    r.channel = channel;
    r.status = status;
    r.scheduled_at = scheduled_at;
    r.title = "Reminder";
    r.body = "body";
    r.created_at = ts("2025-01-01T00:00:00Z");
    r.updated_at = ts("2025-01-01T00:00:00Z");
    return r;
}

// The one shown_at text fills both shown_at and created_at. The response fields stay unset, which
// is why a freshly inserted event has NULL in responded_at and user_action until it is updated.
NotificationEvent notification(std::string id, std::string event_id, std::string shown_at) {
    NotificationEvent n;
    n.id = std::move(id);
    n.reminder_id = "rem_1";
    n.event_id = std::move(event_id);
    n.mailbox_id = "mb";
    n.sender = "alice@example.com";
    n.channel = "agent_ask_bubble";
    n.shown_at = ts(shown_at);
    n.created_at = ts(shown_at);
    return n;
}

constexpr auto kBubble = ReminderChannel::Bubble;
constexpr auto kSystem = ReminderChannel::System;

TEST_F(StoreTest, OneReminderPerMailAndChannel) {
    auto first = reminder("r1", "e1", kBubble, ReminderStatus::Pending, ts("2025-03-01T09:00:00Z"));
    ok(store->insert_reminder_task(first));
    // r2 has a fresh id, so the refusal can only come from the pair of event and channel. The next
    // insert reuses the id r1 with a fresh pair, so there it can only come from the primary key.
    expect_error(store->insert_reminder_task(reminder("r2", "e1", kBubble, ReminderStatus::Pending, clock->now())),
                 CoreErrorKind::Storage,
                 "storage error: UNIQUE constraint failed: reminder_task.event_id, reminder_task.channel");
    expect_error(store->insert_reminder_task(reminder("r1", "e9", kSystem, ReminderStatus::Pending, clock->now())),
                 CoreErrorKind::Storage, "storage error: UNIQUE constraint failed: reminder_task.id");
    ok(store->insert_reminder_task(reminder("r3", "e1", kSystem, ReminderStatus::Pending, clock->now())));
    EXPECT_EQ(ok(store->find_reminder_for_event("e1", kBubble)), first);
    EXPECT_EQ(ok(store->find_reminder_for_event("e1", kSystem)).value().id, "r3");
    EXPECT_EQ(ok(store->find_reminder_for_event("e1", ReminderChannel::LocalWebhook)), std::nullopt);
    // The channel and status columns hold JSON strings, quotes included, and times are written
    // with +00:00 instead of Z. SQL that compares these columns has to use the same spelling or it
    // matches nothing.
    EXPECT_EQ(raw.rows("SELECT channel, status, scheduled_at FROM reminder_task WHERE id = 'r1'"),
              (Rows{{"\"bubble\"", "\"pending\"", "2025-03-01T09:00:00+00:00"}}));

    // An update keeps the event and channel columns of the insert; the payload takes the record.
    auto moved = first;
    moved.channel = kSystem;
    moved.event_id = "e2";
    moved.status = ReminderStatus::Sent;
    moved.sent_at = ts("2025-03-01T09:00:05Z");
    ok(store->update_reminder_task(moved));
    // The lookup goes by the columns, still e1 and bubble, but the returned task is read from the
    // payload, so it comes back naming e2 and the system channel.
    EXPECT_EQ(ok(store->find_reminder_for_event("e1", kBubble)), moved);
    EXPECT_EQ(raw.rows("SELECT event_id, channel, status FROM reminder_task WHERE id = 'r1'"),
              (Rows{{"e1", "\"bubble\"", "\"sent\""}}));
    expect_error(store->update_reminder_task(reminder("ghost", "e1", kBubble, ReminderStatus::Sent, clock->now())),
                 CoreErrorKind::NotFound, "not found: reminder ghost");

    ok(store->delete_reminder_task("r3"));
    // Deleting an id that isn't stored succeeds, while updating one is a NotFound error.
    ok(store->delete_reminder_task("never"));
    EXPECT_EQ(ids(store->list_reminder_tasks()), (Ids{"r1"}));
}

TEST_F(StoreTest, DueRemindersAreThoseAtOrBeforeNow) {
    const auto now = ts("2025-03-01T10:00:00Z");
    struct Case {
        std::string id;
        ReminderStatus status;
        Timestamp scheduled_at;
        bool due;
    };
    // Pending and failed tasks are due once their time has come; sent and dismissed ones are not,
    // however old. The bound includes now itself: pending_at_now counts, while pending_ns_after,
    // one nanosecond later, must not, so the comparison has to keep full precision.
    std::vector<Case> cases = {
        {"pending_at_now", ReminderStatus::Pending, now, true},
        {"pending_9", ReminderStatus::Pending, ts("2025-03-01T09:00:00Z"), true},
        {"pending_in_1s", ReminderStatus::Pending, ts("2025-03-01T10:00:01Z"), false},
        {"failed_past", ReminderStatus::Failed, ts("2025-03-01T09:30:00Z"), true},
        {"failed_future", ReminderStatus::Failed, ts("2025-03-01T10:30:00Z"), false},
        {"sent_past", ReminderStatus::Sent, ts("2025-03-01T08:00:00Z"), false},
        {"dismissed_past", ReminderStatus::Dismissed, ts("2025-03-01T08:00:00Z"), false},
        {"pending_ns_after", ReminderStatus::Pending, ok(now.add_nanos(1)), false},
    };
    // The cases share the bubble channel, so each needs its own event id, e0, e1 and so on, to get
    // past the unique pair of event and channel.
    int n = 0;
    for (const auto& c : cases)
        ok(store->insert_reminder_task(reminder(c.id, "e" + std::to_string(n++), kBubble, c.status, c.scheduled_at)));
    // Due tasks come oldest first (09:00, 09:30, 10:00), the full listing newest first. sent_past
    // and dismissed_past share 08:00 and keep the order in which they were inserted.
    EXPECT_EQ(ids(store->list_due_reminders(now)), (Ids{"pending_9", "failed_past", "pending_at_now"}));
    EXPECT_EQ(ids(store->list_reminder_tasks()),
              (Ids{"failed_future", "pending_in_1s", "pending_ns_after", "pending_at_now", "failed_past", "pending_9",
                   "sent_past", "dismissed_past"}));
}

// A decision row reads only its own mails' reminders, and a retry only the one reminder: both give what
// the full listing gives, in its order (equal times in the order stored), after every kind of write.
TEST_F(StoreTest, RemindersOfGivenMailsAndOneByIdAreWhatTheListingHolds) {
    // r_tie_b is stored before r_tie_a at the same time, so an ordering by id would show up as
    // wrong. Later steps pick seeds[2] and seeds[4] by position, so new seeds belong at the end.
    const std::vector<ReminderTask> seeds = {
        reminder("r_late", "e1", kBubble, ReminderStatus::Sent, ts("2025-03-02T09:00:00Z")),
        reminder("r_tie_b", "e2", kSystem, ReminderStatus::Pending, ts("2025-03-01T09:00:00Z")),
        reminder("r_tie_a", "e2", kBubble, ReminderStatus::Failed, ts("2025-03-01T09:00:00Z")),
        reminder("r_other", "e3", kBubble, ReminderStatus::Pending, ts("2025-03-01T10:00:00Z")),
        reminder("r_early", "e1", kSystem, ReminderStatus::Pending, ts("2025-02-01T00:00:00Z")),
    };
    for (const auto& r : seeds) ok(store->insert_reminder_task(r));
    CoreStorage& base = *store;
    const auto expect_as_listed = [&](const char* step) {
        SCOPED_TRACE(step);
        for (const Ids& asked : {Ids{"e1", "e2"}, Ids{"e2", "gone", "e2"}, Ids{"e3"}, Ids{"gone"}, Ids{}}) {
            // The qualified call bypasses virtual dispatch and runs CoreStorage's own
            // implementation on the same store, so the two must agree on unknown ids, on an id
            // asked for twice and on an empty list.
            EXPECT_EQ(ok(store->list_reminder_tasks_for_events(asked)),
                      ok(base.CoreStorage::list_reminder_tasks_for_events(asked)));
        }
        for (const char* id : {"r_late", "r_tie_a", "r_early", "gone"})
            EXPECT_EQ(ok(store->find_reminder_task(id)), ok(base.CoreStorage::find_reminder_task(id)));
    };
    expect_as_listed("inserted");
    EXPECT_EQ(ids(store->list_reminder_tasks_for_events(Ids{"e2", "e1"})),
              (Ids{"r_late", "r_tie_b", "r_tie_a", "r_early"}));
    EXPECT_EQ(ok(store->find_reminder_task("r_tie_a")), seeds[2]);

    // Moving r_early from 1 February to 3 March puts it ahead of r_late, so the listing for e1 has
    // to turn round; a changed status alone would not test the order.
    auto moved = seeds[4];
    moved.scheduled_at = ts("2025-03-03T00:00:00Z");
    moved.status = ReminderStatus::Failed;
    ok(store->update_reminder_task(moved));
    expect_as_listed("rescheduled");
    EXPECT_EQ(ids(store->list_reminder_tasks_for_events(Ids{"e1"})), (Ids{"r_early", "r_late"}));
    EXPECT_EQ(ok(store->find_reminder_task("r_early")), moved);

    ok(store->delete_reminder_task("r_tie_b"));
    expect_as_listed("deleted");
    EXPECT_EQ(ok(store->find_reminder_task("r_tie_b")), std::nullopt);
}

TEST_F(StoreTest, NotificationEventsAndTheirBareActionColumn) {
    auto shown = notification("n1", "e1", "2025-03-01T10:00:00Z");
    ok(store->insert_notification_event(shown));
    EXPECT_EQ(raw.rows("SELECT reminder_id, event_id, channel, shown_at, responded_at, user_action "
                       "FROM notification_event"),
              (Rows{{"rem_1", "e1", "agent_ask_bubble", "2025-03-01T10:00:00+00:00", std::nullopt, std::nullopt}}));
    expect_error(store->insert_notification_event(shown), CoreErrorKind::Storage,
                 "storage error: UNIQUE constraint failed: notification_event.id");

    auto answered = shown;
    answered.responded_at = ts("2025-03-01T10:05:00Z");
    answered.user_action = NotificationUserAction::Snoozed;
    answered.snooze_until = ts("2025-03-01T11:00:00Z");
    ok(store->update_notification_event(answered));
    // The user_action column holds the bare word, unlike the quoted status of a reminder.
    // json_extract strips JSON quotes and so cannot show how the payload spells it; the instr
    // check that follows looks at the raw text instead.
    EXPECT_EQ(raw.rows("SELECT responded_at, user_action, json_extract(payload, '$.user_action') "
                       "FROM notification_event"),
              (Rows{{"2025-03-01T10:05:00+00:00", "snoozed", "snoozed"}}));
    EXPECT_EQ(raw.value("SELECT instr(payload, '\"user_action\":\"snoozed\"') > 0 FROM notification_event"), "1");
    EXPECT_EQ(ok(store->get_notification_event("n1")), answered);
    expect_error(store->update_notification_event(notification("ghost", "e1", "2025-03-01T10:00:00Z")),
                 CoreErrorKind::NotFound, "not found: notification event ghost");
    EXPECT_EQ(ok(store->get_notification_event("ghost")), std::nullopt);

    // n2 was shown one second before the bound used below and n1 exactly on it, so the since query
    // must return n1 and leave out n2.
    ok(store->insert_notification_event(notification("n2", "e2", "2025-03-01T09:59:59Z")));
    ok(store->insert_notification_event(notification("n3", "e1", "2025-03-01T11:00:00Z")));
    struct Case {
        std::string name;
        CoreResult<std::vector<NotificationEvent>> listed;
        Ids expected;
    };
    // The four queries run while this vector is built, before the loop, and list newest first.
    std::vector<Case> cases = {
        {"all", store->list_notification_events(), {"n3", "n1", "n2"}},
        {"for e1", store->list_notification_events_for_event("e1"), {"n3", "n1"}},
        {"for nothing", store->list_notification_events_for_event("none"), {}},
        {"since, inclusive", store->list_notification_events_since(ts("2025-03-01T10:00:00Z")), {"n3", "n1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(c.listed), c.expected);
    }
}

}  // namespace
}  // namespace pellora::core
