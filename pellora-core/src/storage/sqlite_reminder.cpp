// Reminder tasks and notification events.
#include "storage/sqlite.hpp"
#include "storage/sqlite_ops.hpp"

namespace pellora::core {

using namespace sqlite_ops;

namespace {

// The one enumeration column that holds the bare word (opened, snoozed, ...) rather than its JSON text.
std::optional<std::string> user_action_word(const std::optional<NotificationUserAction>& action) {
    // No action stays without a value instead of becoming a word of its own, so a notification not
    // yet answered can be told from an answered one.
    if (!action) return std::nullopt;
    return std::string(enum_text(*action));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Reminders

CoreResult<void> SqliteStorage::insert_reminder_task(const ReminderTask& task) {
    // PELLORA_TRY returns std::unexpected from the lambda, so the lambda has to spell out its
    // return type; those with a single plain return can leave it to deduction.
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        // Channel and status are stored as their JSON texts. The lookups below build their
        // conditions with the same json_key, and a bare word in either column would not match
        // them.
        PELLORA_TRY(channel, json_key(task.channel));
        PELLORA_TRY(status, json_key(task.status));
        PELLORA_TRY(payload, encode(task));
        return run(db,
                   "INSERT INTO reminder_task (id, event_id, channel, status, scheduled_at, payload) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   task.id, task.event_id, channel, status, time_text(task.scheduled_at), payload);
    });
}

// The `event_id` and `channel` columns keep what the insert wrote, and the lookups by event and
// channel go by those columns. Status and schedule are rewritten together with the payload,
// because list_due_reminders filters on them. An unknown id is a not-found error.
CoreResult<void> SqliteStorage::update_reminder_task(const ReminderTask& task) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(status, json_key(task.status));
        PELLORA_TRY(payload, encode(task));
        return execute_update(db, "reminder", task.id,
                              "UPDATE reminder_task SET status = ?2, scheduled_at = ?3, payload = ?4 WHERE id = ?1",
                              task.id, status, time_text(task.scheduled_at), payload);
    });
}

// Deleting an id that is not stored succeeds, unlike updating one.
CoreResult<void> SqliteStorage::delete_reminder_task(std::string_view id) {
    return locked([&](sqlite::Database& db) { return run(db, "DELETE FROM reminder_task WHERE id = ?1", id); });
}

// At most one reminder comes back. The statement sets no order, so when an event has several on
// the same channel, callers cannot count on which one it is.
CoreResult<std::optional<ReminderTask>> SqliteStorage::find_reminder_for_event(std::string_view event_id,
                                                                               ReminderChannel channel) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::optional<ReminderTask>> {
        PELLORA_TRY(channel_key, json_key(channel));
        return query_one<ReminderTask>(
            db, "SELECT payload FROM reminder_task WHERE event_id = ?1 AND channel = ?2 LIMIT 1", event_id,
            channel_key);
    });
}

CoreResult<std::vector<ReminderTask>> SqliteStorage::list_reminder_tasks() {
    return locked([&](sqlite::Database& db) {
        return query_all<ReminderTask>(db, "SELECT payload FROM reminder_task ORDER BY scheduled_at DESC, rowid");
    });
}

// In the listing's order: latest scheduled first, equal times as stored.
CoreResult<std::vector<ReminderTask>> SqliteStorage::list_reminder_tasks_for_events(
    std::span<const std::string> event_ids) {
    // No ids means no possible match, so the answer is given without taking the lock or preparing
    // a statement.
    if (event_ids.empty()) return std::vector<ReminderTask>{};
    // The ids `a` and `b` become the text ["a","b"], bound as one value. The statement therefore
    // stays the same for any number of ids and does not run into SQLite's limit on bound
    // parameters. An id given twice does not repeat its reminders, as IN only tests membership.
    const std::string list = json_text_list(event_ids);
    return locked([&](sqlite::Database& db) {
        return query_all<ReminderTask>(db,
                                       "SELECT payload FROM reminder_task WHERE event_id IN "
                                       "(SELECT value FROM json_each(?1)) ORDER BY scheduled_at DESC, rowid",
                                       list);
    });
}

// Looks up by the reminder's own id, whereas find_reminder_for_event goes by the event's.
CoreResult<std::optional<ReminderTask>> SqliteStorage::find_reminder_task(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<ReminderTask>(db, "SELECT payload FROM reminder_task WHERE id = ?1", id);
    });
}

// Failed reminders are listed beside the pending ones, so a delivery that failed comes up again as
// long as its status stays so. The time itself is included: at 09:00 a reminder set for 09:00 is
// due and one set for 09:01 is not. Unlike the other listings this one runs oldest first, so the
// longest overdue leads.
CoreResult<std::vector<ReminderTask>> SqliteStorage::list_due_reminders(const Timestamp& now) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<ReminderTask>> {
        // The two statuses are bound as json_key writes them, the form that the insert and the
        // update store.
        PELLORA_TRY(pending, json_key(ReminderStatus::Pending));
        PELLORA_TRY(failed, json_key(ReminderStatus::Failed));
        return query_all<ReminderTask>(db,
                                       "SELECT payload FROM reminder_task WHERE scheduled_at <= ?1 AND status IN "
                                       "(?2, ?3) ORDER BY scheduled_at ASC, rowid",
                                       time_text(now), pending, failed);
    });
}

// ---------------------------------------------------------------------------------------------------
// Notification events

CoreResult<void> SqliteStorage::insert_notification_event(const NotificationEvent& event) {
    // The channel is bound as the event holds it, without json_key, so this column is not in the
    // JSON form of the reminder table's channel.
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(payload, encode(event));
        // The texts made by time_text and user_action_word are temporaries that live until `run`
        // returns, and the statement is both bound and run within that call.
        return run(db,
                   "INSERT INTO notification_event (id, reminder_id, event_id, channel, shown_at, responded_at, "
                   "user_action, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   event.id, event.reminder_id, event.event_id, event.channel, time_text(event.shown_at),
                   time_text(event.responded_at), user_action_word(event.user_action), payload);
    });
}

// Only the response columns and the payload change. `shown_at`, `channel` and the two references
// keep their inserted values, so an answer does not move a notification within the listings. An
// unknown id is a not-found error.
CoreResult<void> SqliteStorage::update_notification_event(const NotificationEvent& event) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(payload, encode(event));
        return execute_update(db, "notification event", event.id,
                              "UPDATE notification_event SET responded_at = ?2, user_action = ?3, payload = ?4 "
                              "WHERE id = ?1",
                              event.id, time_text(event.responded_at), user_action_word(event.user_action), payload);
    });
}

CoreResult<std::optional<NotificationEvent>> SqliteStorage::get_notification_event(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<NotificationEvent>(db, "SELECT payload FROM notification_event WHERE id = ?1", id);
    });
}

// Latest shown first. There is no second sort key, so the order among equal times is left to
// SQLite.
CoreResult<std::vector<NotificationEvent>> SqliteStorage::list_notification_events() {
    return locked([&](sqlite::Database& db) {
        return query_all<NotificationEvent>(db, "SELECT payload FROM notification_event ORDER BY shown_at DESC");
    });
}

// Selects by the `event_id` column, so the notifications of all the event's reminders come out
// together.
CoreResult<std::vector<NotificationEvent>> SqliteStorage::list_notification_events_for_event(
    std::string_view event_id) {
    return locked([&](sqlite::Database& db) {
        return query_all<NotificationEvent>(
            db, "SELECT payload FROM notification_event WHERE event_id = ?1 ORDER BY shown_at DESC", event_id);
    });
}

// A notification shown exactly at `since` is included. The bound is written by time_text, the same
// function that writes `shown_at` at the insert, so both sides of the comparison have the same
// form.
CoreResult<std::vector<NotificationEvent>> SqliteStorage::list_notification_events_since(const Timestamp& since) {
    return locked([&](sqlite::Database& db) {
        return query_all<NotificationEvent>(
            db, "SELECT payload FROM notification_event WHERE shown_at >= ?1 ORDER BY shown_at DESC",
            time_text(since));
    });
}

}  // namespace pellora::core
