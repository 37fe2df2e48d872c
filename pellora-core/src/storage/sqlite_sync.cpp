// The cloud sync's cursors: one row per resource kind, no payload.
#include "storage/sqlite.hpp"
#include "storage/sqlite_ops.hpp"

namespace pellora::core {

using namespace sqlite_ops;

// Keeps one row per kind in cloud_sync_state, holding a pull cursor, an optional last push time
// and the time of the update. Writing inserts or updates that row in a single statement. Reading a
// cursor gives 0 for a kind with no row, the same as for a stored 0, while listing returns the
// rows in order of kind.
CoreResult<int64_t> SqliteStorage::get_sync_cursor(std::string_view kind) {
    return locked([&](sqlite::Database& db) -> CoreResult<int64_t> {
        PELLORA_TRY(cursor, query_int(db, "SELECT pull_cursor_ms FROM cloud_sync_state WHERE kind = ?1", kind));
        return cursor.value_or(0);
    });
}

CoreResult<void> SqliteStorage::set_sync_cursor(std::string_view kind, int64_t pull_cursor_ms,
                                                std::optional<int64_t> last_push_ms, const Timestamp& updated_at) {
    return locked([&](sqlite::Database& db) {
        // The cursor and update time are overwritten without comparison, so a cursor can also move
        // back. An empty `last_push_ms` keeps the stored one: after a push at 500, a call that
        // passes none leaves 500 in place.
        return run(db,
                   "INSERT INTO cloud_sync_state (kind, pull_cursor_ms, last_push_ms, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(kind) DO UPDATE SET "
                   "pull_cursor_ms = excluded.pull_cursor_ms, "
                   "last_push_ms = COALESCE(excluded.last_push_ms, cloud_sync_state.last_push_ms), "
                   "updated_at = excluded.updated_at",
                   kind, pull_cursor_ms, last_push_ms, time_text(updated_at));
    });
}

CoreResult<std::vector<CloudSyncState>> SqliteStorage::list_sync_state() {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<CloudSyncState>> {
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT kind, pull_cursor_ms, last_push_ms, updated_at FROM cloud_sync_state "
                                  "ORDER BY kind ASC"));
        std::vector<CloudSyncState> out;
        for (;;) {
            PELLORA_TRY(has_row, stmt.step());
            if (!has_row) return out;
            CloudSyncState state;
            PELLORA_TRY(kind, sqlite_codec::text_column(stmt, 0));
            state.kind = std::string(kind);
            state.pull_cursor_ms = stmt.column_int64(1);
            // A null stays an empty optional, which keeps "no push recorded" apart from a push at
            // 0.
            if (stmt.column_type(2) != sqlite::ColumnType::Null) state.last_push_ms = stmt.column_int64(2);
            PELLORA_TRY(updated_text, sqlite_codec::text_column(stmt, 3));
            auto updated = Timestamp::parse_rfc3339(updated_text);
            // One unreadable time fails the whole list, with an error that carries column index 3.
            if (!updated) return std::unexpected(sqlite_codec::conversion_error(3, updated.error()));
            state.updated_at = *updated;
            out.push_back(std::move(state));
        }
    });
}

}  // namespace pellora::core
