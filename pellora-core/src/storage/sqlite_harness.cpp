// AI task runs (with the idempotency look-up of the AI layer) and the append-only audit log.
#include "storage/sqlite.hpp"
#include "storage/sqlite_ops.hpp"

#include <algorithm>
#include <span>
#include <utility>

namespace pellora::core {

using namespace sqlite_ops;

CoreResult<void> SqliteStorage::insert_harness_run(const HarnessRun& run_record) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(task_type, json_key(run_record.task_type));
        PELLORA_TRY(status, json_key(run_record.status));
        PELLORA_TRY(payload, encode(run_record));
        return run(db,
                   "INSERT INTO harness_run (id, event_id, task_type, status, input_hash, payload, started_at, "
                   "finished_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   run_record.id, run_record.event_id, task_type, status, run_record.input_hash, payload,
                   time_text(run_record.started_at), time_text(run_record.finished_at));
    });
}

CoreResult<void> SqliteStorage::update_harness_run(const HarnessRun& run_record) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(status, json_key(run_record.status));
        PELLORA_TRY(payload, encode(run_record));
        return execute_update(db, "harness run", run_record.id,
                              "UPDATE harness_run SET status = ?2, payload = ?3, started_at = ?4, finished_at = ?5 "
                              "WHERE id = ?1",
                              run_record.id, status, payload, time_text(run_record.started_at),
                              time_text(run_record.finished_at));
    });
}

CoreResult<std::optional<HarnessRun>> SqliteStorage::find_succeeded_harness_run(HarnessTaskType task_type,
                                                                                std::string_view input_hash) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::optional<HarnessRun>> {
        PELLORA_TRY(task, json_key(task_type));
        PELLORA_TRY(succeeded, json_key(HarnessRunStatus::Succeeded));
        return query_one<HarnessRun>(db,
                                     "SELECT payload FROM harness_run WHERE task_type = ?1 AND input_hash = ?2 AND "
                                     "status = ?3 ORDER BY finished_at DESC LIMIT 1",
                                     task, input_hash, succeeded);
    });
}

CoreResult<std::vector<HarnessRun>> SqliteStorage::list_harness_runs(std::optional<HarnessRunStatus> status) {
    return locked([&](sqlite::Database& db) {
        // Through idx_harness_run_started, whose equal starts sit by rowid.
        return query_filtered<HarnessRun>(db, "SELECT payload FROM harness_run ORDER BY started_at DESC, rowid",
                                          "SELECT payload FROM harness_run WHERE status = ?1 "
                                          "ORDER BY started_at DESC, rowid",
                                          status);
    });
}

CoreResult<void> SqliteStorage::set_harness_run_output(std::string_view run_id, std::optional<std::string> output) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        // Beside the run's own keys in its payload, which its reader skips: no column of its own, and the
        // next rewrite of the run (none follows an answer but this one's clearing) drops it.
        if (!output)
            return execute_update(db, "harness run", run_id,
                                  "UPDATE harness_run SET payload = json_remove(payload, '$.output') WHERE id = ?1",
                                  run_id);
        return execute_update(db, "harness run", run_id,
                              "UPDATE harness_run SET payload = json_set(payload, '$.output', ?2) WHERE id = ?1",
                              run_id, *output);
    });
}

CoreResult<std::optional<std::string>> SqliteStorage::get_harness_run_output(std::string_view run_id) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::optional<std::string>> {
        PELLORA_TRY(stmt, prepare(db, "SELECT json_extract(payload, '$.output') FROM harness_run WHERE id = ?1", run_id));
        PELLORA_TRY(has_row, stmt.step());
        if (!has_row || stmt.column_type(0) == sqlite::ColumnType::Null) return std::optional<std::string>();
        return std::optional<std::string>(std::string(stmt.column_text(0)));
    });
}

CoreResult<std::vector<HarnessRun>> SqliteStorage::list_harness_runs_for_event(std::string_view event_id) {
    return locked([&](sqlite::Database& db) {
        return query_all<HarnessRun>(
            db, "SELECT payload FROM harness_run WHERE event_id = ?1 ORDER BY started_at DESC, rowid", event_id);
    });
}

CoreResult<std::vector<HarnessRun>> SqliteStorage::list_harness_runs_for_input(HarnessTaskType task_type,
                                                                               std::string_view input_hash,
                                                                               HarnessRunStatus status) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<HarnessRun>> {
        PELLORA_TRY(task, json_key(task_type));
        PELLORA_TRY(state, json_key(status));
        // The few runs of one input put in order, not every run of the kind read in start order.
        return query_all<HarnessRun>(db,
                                     "SELECT payload FROM harness_run INDEXED BY idx_harness_idempotency WHERE "
                                     "task_type = ?1 AND input_hash = ?2 AND status = ?3 ORDER BY started_at DESC, rowid",
                                     task, input_hash, state);
    });
}

namespace {

// OR FAIL: a statement that fails keeps the rows it wrote before the failing one, so SQLite keeps no
// statement journal to undo them (for a round's entries, the originals of a few hundred index pages
// copied to a temporary file). Nothing is left half written all the same: a single row is all or
// nothing anyway, and the held rows of a batch are written on the batch's own transaction, which a
// failure here fails and rolls back whole (see write_held_audit).
constexpr std::string_view kInsertAuditColumns =
    "INSERT OR FAIL INTO audit_log (id, action, target_type, target_id, created_at, payload) VALUES ";
constexpr int kAuditColumns = 6;

}  // namespace

CoreResult<void> SqliteStorage::insert_audit_rows(sqlite::Database& db, std::span<const HeldAuditRow> rows) {
    for (size_t first = 0; first < rows.size(); first += kRowsPerInsert) {
        const auto chunk = rows.subspan(first, std::min(kRowsPerInsert, rows.size() - first));
        PELLORA_TRY(stmt, prepare(db, multi_row_insert_sql(kInsertAuditColumns, kAuditColumns, chunk.size())));
        int at = 0;
        for (const HeldAuditRow& row : chunk) {
            stmt.bind(at + 1, row.id)
                .bind(at + 2, row.action)
                .bind(at + 3, row.target_type)
                .bind(at + 4, row.target_id)
                .bind(at + 5, row.created_at)
                .bind(at + 6, row.payload);
            at += kAuditColumns;
        }
        if (auto r = stmt.run(); !r) return r;
    }
    return {};
}

CoreResult<void> SqliteStorage::write_held_audit() {
    if (held_audit_.empty()) return {};
    std::vector<HeldAuditRow> rows = std::exchange(held_audit_, {});
    if (poisoned_) return std::unexpected(CoreError::storage("sqlite connection lock poisoned"));
    if (auto r = batch_usable(); !r) return r;
    // Straight on the batch's transaction, in no savepoint of its own: a failure here fails the batch.
    auto written = insert_audit_rows(db_, rows);
    if (!written) audit_unwritten_ = written.error();
    return written;
}

CoreResult<void> SqliteStorage::settle_held_audit() {
    std::unique_lock lock(mutex_);
    return write_held_audit();
}

CoreResult<void> SqliteStorage::append_audit_log(const AuditLog& entry) {
    PELLORA_TRY(action, json_key(entry.action));
    PELLORA_TRY(target_type, json_key(entry.target_type));
    PELLORA_TRY(payload, encode(entry));
    HeldAuditRow row{entry.id, std::move(action), std::move(target_type), entry.target_id,
                     time_text(entry.created_at), std::move(payload)};
    std::unique_lock lock(mutex_);
    if (batch_depth_ > 0 && !poisoned_) {
        if (auto r = batch_usable(); !r) return r;
        held_audit_.push_back(std::move(row));
        return {};
    }
    return locked([&](sqlite::Database& db) { return insert_audit_rows(db, std::span(&row, 1)); });
}

CoreResult<std::vector<AuditLog>> SqliteStorage::list_audit_logs(uint64_t limit) {
    if (auto r = settle_held_audit(); !r) return std::unexpected(r.error());
    return locked([&](sqlite::Database& db) {
        return query_all<AuditLog>(db, "SELECT payload FROM audit_log ORDER BY created_at DESC LIMIT ?1",
                                   Count{limit});
    });
}

CoreResult<std::vector<AuditLog>> SqliteStorage::find_audit_logs_by_target(std::string_view target_id) {
    if (auto r = settle_held_audit(); !r) return std::unexpected(r.error());
    return locked([&](sqlite::Database& db) {
        return query_all<AuditLog>(db, "SELECT payload FROM audit_log WHERE target_id = ?1 ORDER BY created_at DESC",
                                   target_id);
    });
}

CoreResult<AuditLogPage> SqliteStorage::list_audit_log_page(const Timestamp& from, const Timestamp& to,
                                                           uint64_t offset, uint64_t limit) {
    if (auto r = settle_held_audit(); !r) return std::unexpected(r.error());
    return locked([&](sqlite::Database& db) -> CoreResult<AuditLogPage> {
        // The stored stamps are all of one form (UTC, "+00:00", no trailing zero digits), whose text order
        // is their time order: the span is a range of idx_audit_created_at.
        const std::string lo = time_text(from);
        const std::string hi = time_text(to);
        AuditLogPage page;
        PELLORA_TRY(total, query_int(db, "SELECT COUNT(*) FROM audit_log WHERE created_at >= ?1 AND created_at < ?2",
                                     lo, hi));
        page.total = static_cast<uint64_t>(total.value_or(0));
        PELLORA_TRY(entries, query_all<AuditLog>(db,
                                                 "SELECT payload FROM audit_log WHERE created_at >= ?1 AND "
                                                 "created_at < ?2 ORDER BY created_at DESC, id LIMIT ?3 OFFSET ?4",
                                                 lo, hi, Count{limit}, Count{offset}));
        page.entries = std::move(entries);
        return page;
    });
}

}  // namespace pellora::core
