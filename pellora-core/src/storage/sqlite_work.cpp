// Thread lines, decision items, outgoing messages and focus projects.
#include "storage/sqlite.hpp"
#include "storage/sqlite_ops.hpp"

namespace pellora::core {

using namespace sqlite_ops;

namespace {

// Takes the open database instead of calling locked itself, so update_thread_line and
// archive_active_thread_lines can both use it inside their own locked callback. The state and
// updated_at columns are written from the same object as the payload: listings filter and sort by
// the columns but return the payload, so the two must change together.
CoreResult<void> update_thread_line_on(sqlite::Database& db, const ThreadLine& line) {
    PELLORA_TRY(state, json_key(line.state));
    PELLORA_TRY(payload, encode(line));
    return execute_update(db, "thread line", line.id,
                          "UPDATE thread_line SET state = ?2, updated_at = ?3, payload = ?4 WHERE id = ?1", line.id,
                          state, time_text(line.updated_at), payload);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Thread lines

CoreResult<void> SqliteStorage::insert_thread_line(const ThreadLine& line) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(state, json_key(line.state));
        PELLORA_TRY(payload, encode(line));
        // A plain INSERT, unlike the upserts further down: adding a line is not meant to replace a
        // stored one.
        return run(db,
                   "INSERT INTO thread_line (id, state, source_run_id, created_at, updated_at, payload) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   line.id, state, line.source_run_id, time_text(line.created_at), time_text(line.updated_at),
                   payload);
    });
}

CoreResult<void> SqliteStorage::update_thread_line(const ThreadLine& line) {
    return locked([&](sqlite::Database& db) { return update_thread_line_on(db, line); });
}

CoreResult<std::optional<ThreadLine>> SqliteStorage::get_thread_line(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        // Only the payload is read back; the other columns serve filtering and sorting.
        return query_one<ThreadLine>(db, "SELECT payload FROM thread_line WHERE id = ?1", id);
    });
}

CoreResult<std::vector<ThreadLine>> SqliteStorage::list_thread_lines(std::optional<ThreadLineState> state) {
    return locked([&](sqlite::Database& db) {
        // The first statement serves an empty state, the second binds the state as ?1. Both sort
        // alike, so the filter changes which lines come back and not their sequence. Lines with
        // equal updated_at have no fixed order here; thread_line_newer settles such ties by id.
        return query_filtered<ThreadLine>(db, "SELECT payload FROM thread_line ORDER BY updated_at DESC",
                                          "SELECT payload FROM thread_line WHERE state = ?1 ORDER BY updated_at DESC",
                                          state);
    });
}

// Goes through the decoded lines one at a time, since the state is held in the payload as well as
// in its column and an UPDATE of the column alone would leave the two disagreeing.
CoreResult<uint64_t> SqliteStorage::archive_active_thread_lines() {
    return locked([&](sqlite::Database& db) -> CoreResult<uint64_t> {
        PELLORA_TRY(active, json_key(ThreadLineState::Active));
        // The active lines are all collected before the first update, so no row is changed while a
        // SELECT over the same state is still being stepped.
        PELLORA_TRY(lines, query_all<ThreadLine>(
                               db, "SELECT payload FROM thread_line WHERE state = ?1 ORDER BY updated_at DESC", active));
        uint64_t archived = 0;
        for (auto& line : lines) {
            line.archive();
            // The first failed update ends the loop, and the caller gets its error instead of the
            // count so far.
            if (auto r = update_thread_line_on(db, line); !r) return std::unexpected(r.error());
            ++archived;
        }
        // Three active lines give 3; with none the loop is skipped and the answer is 0.
        return archived;
    });
}

// ---------------------------------------------------------------------------------------------------
// Decision items

CoreResult<void> SqliteStorage::insert_decision_item(const DecisionItem& item) {
    // The key for Pending is needed whatever status the new item has, because the check below
    // looks at the items already stored for the event.
    auto pending = json_key(DecisionStatus::Pending);
    if (!pending) return std::unexpected(pending.error());
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        // The check and the INSERT share one locked callback; split over two, another call could
        // add a pending item for the same event in between. Only stored pending items count: an
        // event whose earlier items have all left Pending can get a new one.
        PELLORA_TRY(existing, query_int(db, "SELECT 1 FROM decision_item WHERE event_id = ?1 AND status = ?2 LIMIT 1",
                                        item.event_id, *pending));
        // SELECT 1 gives a value only when a row matches, so an empty result means that the event
        // has no pending item.
        if (existing)
            return std::unexpected(CoreError::duplicate(
                fmt::format("pending decision item for event {} already exists", item.event_id)));
        PELLORA_TRY(status, json_key(item.status));
        PELLORA_TRY(payload, encode(item));
        return run(db,
                   "INSERT INTO decision_item (id, event_id, status, created_at, payload) VALUES (?1, ?2, ?3, ?4, ?5)",
                   item.id, item.event_id, status, time_text(item.created_at), payload);
    });
}

CoreResult<void> SqliteStorage::update_decision_item(const DecisionItem& item) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(status, json_key(item.status));
        PELLORA_TRY(payload, encode(item));
        // The event_id and created_at columns keep what the insert gave them, so an item stays
        // findable under its first event and keeps its place in the listings, whatever the new
        // payload says.
        return execute_update(db, "decision item", item.id,
                              "UPDATE decision_item SET status = ?2, payload = ?3 WHERE id = ?1", item.id, status,
                              payload);
    });
}

CoreResult<std::optional<DecisionItem>> SqliteStorage::get_decision_item(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<DecisionItem>(db, "SELECT payload FROM decision_item WHERE id = ?1", id);
    });
}

CoreResult<std::vector<DecisionItem>> SqliteStorage::list_decision_items(std::optional<DecisionStatus> status) {
    return locked([&](sqlite::Database& db) {
        return query_filtered<DecisionItem>(
            db, "SELECT payload FROM decision_item ORDER BY created_at DESC",
            "SELECT payload FROM decision_item WHERE status = ?1 ORDER BY created_at DESC", status);
    });
}

CoreResult<std::optional<DecisionItem>> SqliteStorage::find_decision_item_for_event(std::string_view event_id) {
    return locked([&](sqlite::Database& db) {
        // An event can have several items, since a new one is accepted once the earlier ones are
        // no longer pending. The newest by created_at is returned, whatever its status.
        return query_one<DecisionItem>(
            db, "SELECT payload FROM decision_item WHERE event_id = ?1 ORDER BY created_at DESC LIMIT 1", event_id);
    });
}

// ---------------------------------------------------------------------------------------------------
// Outgoing messages

CoreResult<void> SqliteStorage::upsert_outgoing_message(const OutgoingMessage& message) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(status, json_key(message.status));
        PELLORA_TRY(payload, encode(message));
        // On a conflicting id SQLite deletes the old row and inserts a new one, so a column left
        // out of this list would fall back to its default and not keep its old value. For the same
        // reason created_at is taken from the message: a caller that saves a changed message must
        // carry the first time along.
        return run(db,
                   "INSERT OR REPLACE INTO outgoing_message (id, mailbox_id, status, created_at, updated_at, payload) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   message.id, message.mailbox_id, status, time_text(message.created_at),
                   time_text(message.updated_at), payload);
    });
}

CoreResult<std::optional<OutgoingMessage>> SqliteStorage::get_outgoing_message(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<OutgoingMessage>(db, "SELECT payload FROM outgoing_message WHERE id = ?1", id);
    });
}

CoreResult<std::vector<OutgoingMessage>> SqliteStorage::list_outgoing_messages(std::optional<OutgoingStatus> status) {
    return locked([&](sqlite::Database& db) {
        // The id as second sort key gives messages with the same updated_at a fixed order from one
        // call to the next.
        return query_filtered<OutgoingMessage>(
            db, "SELECT payload FROM outgoing_message ORDER BY updated_at DESC, id",
            "SELECT payload FROM outgoing_message WHERE status = ?1 ORDER BY updated_at DESC, id", status);
    });
}

CoreResult<void> SqliteStorage::delete_outgoing_message(std::string_view id) {
    // In SQLite a DELETE that matches no row still succeeds, so an unknown id is no failure of the
    // statement.
    return locked([&](sqlite::Database& db) { return run(db, "DELETE FROM outgoing_message WHERE id = ?1", id); });
}

// ---------------------------------------------------------------------------------------------------
// Focus projects

CoreResult<void> SqliteStorage::upsert_focus_project(const FocusProject& project) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(status, json_key(project.status));
        PELLORA_TRY(priority, json_key(project.priority));
        PELLORA_TRY(payload, encode(project));
        // Replaces the whole row as the outgoing messages do, so all five columns are given again
        // on each save.
        return run(db,
                   "INSERT OR REPLACE INTO focus_project (id, status, priority, updated_at, payload) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   project.id, status, priority, time_text(project.updated_at), payload);
    });
}

CoreResult<std::optional<FocusProject>> SqliteStorage::get_focus_project(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<FocusProject>(db, "SELECT payload FROM focus_project WHERE id = ?1", id);
    });
}

CoreResult<std::vector<FocusProject>> SqliteStorage::list_focus_projects(std::optional<FocusStatus> status) {
    return locked([&](sqlite::Database& db) {
        // Filters by status only; the priority column plays no part in the choice or the order
        // here.
        return query_filtered<FocusProject>(
            db, "SELECT payload FROM focus_project ORDER BY updated_at DESC",
            "SELECT payload FROM focus_project WHERE status = ?1 ORDER BY updated_at DESC", status);
    });
}

}  // namespace pellora::core
