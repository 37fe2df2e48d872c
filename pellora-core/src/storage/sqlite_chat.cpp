// Chat sessions and turns. Two rules of the transcript live here rather than in the records: at most one
// session is active, and a session's turn count and last activity follow its turns.
#include "storage/sqlite.hpp"
#include "storage/sqlite_ops.hpp"

namespace pellora::core {

using namespace sqlite_ops;

// Saving an active session archives every other active one, while saving one with another status
// touches only its own row. The texts are encoded before the transaction begins, so a record that
// cannot be encoded changes nothing.
CoreResult<void> SqliteStorage::upsert_chat_session(const ChatSession& session) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(status, json_key(session.status));
        PELLORA_TRY(active, json_key(ChatSessionStatus::Active));
        PELLORA_TRY(archived, json_key(ChatSessionStatus::Archived));
        PELLORA_TRY(payload, encode(session));

        PELLORA_TRY(tx, sqlite::Transaction::begin(db));
        // With A active, saving B as active archives A first. The column and the payload are
        // changed together, because the reads filter by the column but return the payload. `id <>
        // ?4` keeps a session that is saved again from being archived by its own save.
        if (session.status == ChatSessionStatus::Active) {
            if (auto r = run(db,
                             "UPDATE chat_session SET status = ?1, payload = json_set(payload, '$.status', "
                             "'archived', '$.archived_at', ?2) WHERE status = ?3 AND id <> ?4",
                             archived, time_text(time::now()), active, session.id);
                !r)
                return r;
        }
        // The whole row is replaced, turn count and last activity included, so the values in
        // `session` win over those insert_chat_turn has stored.
        if (auto r = run(db,
                         "INSERT OR REPLACE INTO chat_session (id, status, started_at, last_activity_at, payload) "
                         "VALUES (?1, ?2, ?3, ?4, ?5)",
                         session.id, status, time_text(session.started_at), time_text(session.last_activity_at),
                         payload);
            !r)
            return r;
        // The archiving and the new row take effect together, so no committed state lies between
        // them with the old session closed and the new one absent.
        return tx.commit();
    });
}

// Nothing is returned when no session is active. Should several rows be active, the one with the
// latest activity is taken.
CoreResult<std::optional<ChatSession>> SqliteStorage::get_active_chat_session() {
    return locked([&](sqlite::Database& db) -> CoreResult<std::optional<ChatSession>> {
        PELLORA_TRY(active, json_key(ChatSessionStatus::Active));
        return query_one<ChatSession>(
            db, "SELECT payload FROM chat_session WHERE status = ?1 ORDER BY last_activity_at DESC LIMIT 1", active);
    });
}

CoreResult<std::vector<ChatSession>> SqliteStorage::list_chat_sessions(std::optional<ChatSessionStatus> status) {
    return locked([&](sqlite::Database& db) {
        return query_filtered<ChatSession>(
            db, "SELECT payload FROM chat_session ORDER BY last_activity_at DESC",
            "SELECT payload FROM chat_session WHERE status = ?1 ORDER BY last_activity_at DESC", status);
    });
}

CoreResult<std::optional<ChatSession>> SqliteStorage::get_chat_session(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<ChatSession>(db, "SELECT payload FROM chat_session WHERE id = ?1", id);
    });
}

// Stores the turn and moves its session in one transaction, so the count cannot drift from a
// failed insert. A payload without a turn count starts from 0 and becomes 1. `seq` is stored as
// the caller gives it, and list_chat_turns orders by it.
CoreResult<void> SqliteStorage::insert_chat_turn(const ChatTurn& turn) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(role, json_key(turn.role));
        PELLORA_TRY(payload, encode(turn));
        // One text serves both the turn's row and the session's last activity, so the two are
        // spelled alike.
        const std::string created_at = time_text(turn.created_at);

        PELLORA_TRY(tx, sqlite::Transaction::begin(db));
        if (auto r = run(db,
                         "INSERT INTO chat_turn (id, session_id, seq, role, created_at, payload) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                         turn.id, turn.session_id, turn.seq, role, created_at, payload);
            !r)
            return r;
        // The turn's time moves the session even when it is earlier than the stored one; the session's
        // status is not looked at, and a missing session leaves the turn standing.
        if (auto r = run(db,
                         "UPDATE chat_session SET last_activity_at = ?2, payload = json_set(payload, "
                         "'$.last_activity_at', ?2, '$.turn_count', COALESCE(json_extract(payload, '$.turn_count'), "
                         "0) + 1) WHERE id = ?1",
                         turn.session_id, created_at);
            !r)
            return r;
        return tx.commit();
    });
}

// The session's count and last activity stay as they are, even when the turn's time changes. The
// session_id and seq columns are not written either, so a turn keeps its session and its place in
// the list whatever the new payload says.
CoreResult<void> SqliteStorage::update_chat_turn(const ChatTurn& turn) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(role, json_key(turn.role));
        PELLORA_TRY(payload, encode(turn));
        return execute_update(db, "chat_turn", turn.id,
                              "UPDATE chat_turn SET role = ?2, created_at = ?3, payload = ?4 WHERE id = ?1", turn.id,
                              role, time_text(turn.created_at), payload);
    });
}

// Turns follow `seq` and not their time, so a changed created_at does not reorder them. A session
// without turns, or an unknown id, gives an empty list rather than an error.
CoreResult<std::vector<ChatTurn>> SqliteStorage::list_chat_turns(std::string_view session_id) {
    return locked([&](sqlite::Database& db) {
        return query_all<ChatTurn>(db, "SELECT payload FROM chat_turn WHERE session_id = ?1 ORDER BY seq ASC",
                                   session_id);
    });
}

}  // namespace pellora::core
