// Mail events. The full-text rows follow every write through the table's triggers.
#include "storage/sqlite.hpp"
#include "storage/sqlite_mail_bodies.hpp"
#include "storage/sqlite_ops.hpp"
#include "storage/sqlite_schema.hpp"
#include "text.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellora::core {

using namespace sqlite_ops;

namespace {

// Through the connection's view of new events and their bodies (see the schema).
constexpr std::string_view kInsertMailEventColumns =
    "INSERT INTO mail_event_incoming (id, mailbox_id, message_uid, message_id, decision, received_at, processed_at, "
    "payload, bodies, body_text, body_images, body_html) VALUES ";
constexpr int kMailEventColumns = 12;

std::string insert_mail_events_sql(size_t rows) {
    return multi_row_insert_sql(kInsertMailEventColumns, kMailEventColumns, rows);
}

void bind_text(sqlite::Statement& stmt, int index, const std::optional<std::string_view>& text) {
    if (text)
        stmt.bind(index, *text);
    else
        stmt.bind_null(index);
}

// The event's `bodies` column: the empty blob when its bodies have a row of their own, else null.
void bind_bodies_place(sqlite::Statement& stmt, int index, const mail_bodies::Laid& laid) {
    if (laid.apart)
        stmt.bind_empty_blob(index);
    else
        stmt.bind_null(index);
}

// A bodies' row's text, images and HTML, from `index` on.
void bind_body_row(sqlite::Statement& stmt, int index, const mail_bodies::BodyRow& body) {
    bind_text(stmt, index, body.text);
    stmt.bind(index + 1, body.images);
    bind_text(stmt, index + 2, body.html);
}

// Binds one event's columns and its bodies, laid out as `laid`, after the `index` values bound before it.
CoreResult<void> bind_mail_event_row(sqlite::Statement& stmt, int& index, const MailEvent& event,
                                     const mail_bodies::Laid& laid) {
    PELLORA_TRY(decision, json_key(event.decision));
    const int at = index;
    stmt.bind(at + 1, event.id)
        .bind(at + 2, event.mailbox_id)
        .bind(at + 3, event.message_uid)
        .bind(at + 4, event.message_id)
        .bind(at + 5, decision)
        .bind(at + 6, time_text(event.received_at))
        .bind(at + 7, time_text(event.processed_at))
        .bind(at + 8, laid.payload);
    bind_bodies_place(stmt, at + 9, laid);
    static const mail_bodies::BodyRow kNoBodies;
    bind_body_row(stmt, at + 10, laid.bodies ? *laid.bodies : kNoBodies);
    index += kMailEventColumns;
    return {};
}

// Writes an event's bodies' row at its rowid, over whatever row sits there.
CoreResult<void> write_body_row(sqlite::Database& db, int64_t rowid, const mail_bodies::BodyRow& body) {
    PELLORA_TRY(stmt, prepare(db,
                              "INSERT INTO mail_event_body (event_rowid, body_text, body_images, body_html) "
                              "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(event_rowid) DO UPDATE SET body_text = "
                              "excluded.body_text, body_images = excluded.body_images, body_html = excluded.body_html",
                              rowid));
    bind_body_row(stmt, 2, body);
    return stmt.run();
}

// One statement's events, each with its bodies.
CoreResult<void> insert_chunk(sqlite::Database& db, std::span<const MailEvent> chunk) {
    std::vector<mail_bodies::Laid> laid;
    laid.reserve(chunk.size());
    for (const MailEvent& event : chunk) {
        PELLORA_TRY(one, mail_bodies::lay_out(event));
        laid.push_back(std::move(one));
    }
    PELLORA_TRY(stmt, prepare(db, insert_mail_events_sql(chunk.size())));
    int index = 0;
    for (size_t i = 0; i < chunk.size(); ++i)
        if (auto r = bind_mail_event_row(stmt, index, chunk[i], laid[i]); !r) return r;
    return stmt.run();
}

}  // namespace

// One statement: no transaction of its own.
CoreResult<void> SqliteStorage::insert_mail_event(const MailEvent& event) {
    return locked([&](sqlite::Database& db) { return insert_chunk(db, std::span(&event, 1)); });
}

CoreResult<void> SqliteStorage::insert_mail_events(std::span<const MailEvent> events) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(tx, sqlite::Transaction::begin(db));
        for (size_t first = 0; first < events.size(); first += kRowsPerInsert)
            if (auto r = insert_chunk(db, events.subspan(first, std::min(kRowsPerInsert, events.size() - first))); !r)
                return r;
        return tx.commit();
    });
}

// The event's row and its bodies' row change together; an event without bodies keeps no bodies' row.
CoreResult<void> SqliteStorage::update_mail_event(const MailEvent& event) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(decision, json_key(event.decision));
        PELLORA_TRY(laid, mail_bodies::lay_out(event));
        PELLORA_TRY(tx, sqlite::Transaction::begin(db));
        PELLORA_TRY(stmt, prepare(db,
                                  "UPDATE mail_event SET decision = ?2, processed_at = ?3, payload = ?4, bodies = ?5 "
                                  "WHERE id = ?1 RETURNING rowid",
                                  event.id, decision, time_text(event.processed_at), laid.payload));
        bind_bodies_place(stmt, 5, laid);
        PELLORA_TRY(has_row, stmt.step());
        if (!has_row) return std::unexpected(CoreError::not_found("mail event " + event.id));
        const int64_t rowid = stmt.column_int64(0);
        if (auto r = stmt.run(); !r) return r;
        if (laid.bodies) {
            if (auto r = write_body_row(db, rowid, *laid.bodies); !r) return r;
        } else if (auto r = run(db, "DELETE FROM mail_event_body WHERE event_rowid = ?1", rowid); !r) {
            return r;
        }
        return tx.commit();
    });
}

// A retired UID matches nothing, whatever UID is asked for.
CoreResult<std::optional<MailEvent>> SqliteStorage::find_mail_event(std::string_view mailbox_id,
                                                                    std::string_view message_uid,
                                                                    const std::optional<std::string>& message_id) {
    return locked([&](sqlite::Database& db) {
        return query_one<MailEvent>(db,
                                    "SELECT " PELLORA_MAIL_WHOLE " FROM mail_event m " PELLORA_MAIL_BODY_JOIN
                                    " WHERE m.mailbox_id = ?1 AND ((m.message_uid = ?2 AND m.message_uid NOT LIKE "
                                    "'retired:%') OR m.message_id = ?3) LIMIT 1",
                                    mailbox_id, message_uid, message_id);
    });
}

// A retired event's `message_uid` column becomes "retired:" and the event's id: unique as the id is, and
// never equal to an IMAP UID (digits only), so it leaves UNIQUE(mailbox_id, message_uid) and the duplicate
// look-up by UID for good. The payload is not touched: it keeps the UID and UIDVALIDITY the mail came with.
CoreResult<uint64_t> SqliteStorage::retire_stale_mail_uids(std::string_view mailbox_id, uint32_t uid_validity) {
    return locked([&](sqlite::Database& db) -> CoreResult<uint64_t> {
        PELLORA_TRY(changed, execute(db,
                                     "UPDATE mail_event SET message_uid = 'retired:' || id WHERE mailbox_id = ?1 "
                                     "AND message_uid NOT LIKE 'retired:%' "
                                     "AND json_extract(payload, '$.uid_validity') IS NOT ?2",
                                     mailbox_id, uid_validity));
        return static_cast<uint64_t>(changed);
    });
}

// Through the index of each mailbox's UIDs as numbers, from the cursor up; the payload says the UIDVALIDITY.
CoreResult<std::vector<uint32_t>> SqliteStorage::list_stored_mail_uids(std::string_view mailbox_id,
                                                                       uint32_t uid_validity, uint32_t above) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<uint32_t>> {
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT CAST(message_uid AS INTEGER) AS uid FROM mail_event WHERE mailbox_id = ?1 "
                                  "AND CAST(message_uid AS INTEGER) > ?3 AND message_uid NOT LIKE 'retired:%' "
                                  "AND message_uid GLOB '[0-9]*' AND json_extract(payload, '$.uid_validity') = ?2 "
                                  "ORDER BY uid",
                                  mailbox_id, uid_validity, above));
        std::vector<uint32_t> out;
        for (;;) {
            PELLORA_TRY(has_row, stmt.step());
            if (!has_row) break;
            const int64_t uid = stmt.column_int64(0);
            if (uid > 0 && uid <= UINT32_MAX) out.push_back(static_cast<uint32_t>(uid));
        }
        return out;
    });
}

// A renumbered event may take a UID that a retired one held: retired UIDs name nothing any more. Run after
// `retire_stale_mail_uids`, so that no live event still holds the number.
CoreResult<void> SqliteStorage::renumber_mail_event(std::string_view id, std::string_view message_uid,
                                                    uint32_t uid_validity) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        return execute_update(db, "mail event", id,
                              "UPDATE mail_event SET message_uid = ?2, payload = json_set(payload, '$.message_uid', "
                              "?2, '$.uid_validity', ?3) WHERE id = ?1",
                              id, message_uid, uid_validity);
    });
}

// Only the payload is written, so SQLite never has the bodies as a value of their own. A row that keeps its
// bodies in its payload (stored before the split) is written as the store without a cheaper way writes it.
CoreResult<void> SqliteStorage::update_mail_event_keeping_bodies(const MailEvent& event) {
    PELLORA_TRY(split_row, locked([&](sqlite::Database& db) -> CoreResult<bool> {
        // typeof() reads only the row's header.
        PELLORA_TRY(stored_whole, query_int(db, "SELECT typeof(bodies) = 'null' FROM mail_event WHERE id = ?1", event.id));
        if (!stored_whole) return std::unexpected(CoreError::not_found("mail event " + event.id));
        if (*stored_whole != 0) return false;
        PELLORA_TRY(decision, json_key(event.decision));
        PELLORA_TRY(whole, encode(event));
        const auto columns = mail_bodies::split(std::move(whole));
        if (!columns.bodies) return std::unexpected(CoreError::validation("the mail event is not an object"));
        auto updated = execute_update(db, "mail event", event.id,
                                      "UPDATE mail_event SET decision = ?2, processed_at = ?3, payload = ?4 WHERE id = ?1",
                                      event.id, decision, time_text(event.processed_at), columns.payload);
        if (!updated) return std::unexpected(updated.error());
        return true;
    }));
    if (split_row) return {};
    return CoreStorage::update_mail_event_keeping_bodies(event);
}

// The HTML of bodies in their own row is never selected (it comes last there, so none of its pages
// load); SQLite takes it out of bodies kept in the event's row before the text reaches the decoder.
CoreResult<std::optional<MailEvent>> SqliteStorage::get_mail_event_without_html(std::string_view id) {
    auto read = locked([&](sqlite::Database& db) {
        return query_one<MailEvent>(db,
                                    "SELECT m.payload, CASE WHEN typeof(m.bodies) = 'text' THEN "
                                    "json_remove(m.bodies, '$.body_html') ELSE m.bodies END, b.body_text, "
                                    "b.body_images, NULL FROM mail_event m " PELLORA_MAIL_BODY_JOIN " WHERE m.id = ?1",
                                    id);
    });
    // A row stored whole has the HTML in its payload.
    if (read && *read) (*read)->body_html.reset();
    return read;
}

namespace {

// The first `max_bytes` bytes of one text of an event's bodies' row, cut as text::take_bytes cuts; `cut`
// set when the text is longer. Reads one byte past the bound (where a character may go on), never the rest.
CoreResult<std::string> read_body_start(sqlite::Database& db, const char* column, int64_t rowid, uint64_t max_bytes,
                                        bool& cut) {
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db.handle(), "main", "mail_event_body", column, rowid, 0, &blob) != SQLITE_OK) {
        CoreError error = db.last_error();
        sqlite3_blob_close(blob);
        return std::unexpected(std::move(error));
    }
    const auto size = static_cast<uint64_t>(sqlite3_blob_bytes(blob));
    std::string out(max_bytes >= size ? size : max_bytes + 1, '\0');
    const int rc = sqlite3_blob_read(blob, out.data(), static_cast<int>(out.size()), 0);
    std::optional<CoreError> error;
    if (rc != SQLITE_OK) error = db.last_error();
    sqlite3_blob_close(blob);
    if (error) return std::unexpected(std::move(*error));
    if (size > max_bytes) {
        cut = true;
        out.resize(text::take_bytes(out, max_bytes).size());
    }
    return out;
}

}  // namespace

// Of bodies in their own row only the start of each text is read, in the same read transaction as the
// event's row; an event that keeps its bodies in its own row or payload is read whole and cut.
CoreResult<std::optional<MailEventCut>> SqliteStorage::get_mail_event_with_bodies_cut(std::string_view id,
                                                                                      uint64_t max_bytes) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::optional<MailEventCut>> {
        PELLORA_TRY(tx, sqlite::Transaction::begin(db));
        PELLORA_TRY(row, prepare(db,
                                 "SELECT m.payload, m.bodies, NULL, NULL, NULL, m.rowid, typeof(b.body_text), "
                                 "typeof(b.body_html) FROM mail_event m " PELLORA_MAIL_BODY_JOIN " WHERE m.id = ?1",
                                 id));
        PELLORA_TRY(has_row, row.step());
        if (!has_row) return std::optional<MailEventCut>{};
        PELLORA_TRY(event, mail_bodies::decode_whole(row));
        bool cut = false;
        if (row.column_type(1) == sqlite::ColumnType::Blob) {
            const int64_t rowid = row.column_int64(5);
            const auto read = [&](int type_column, const char* column, std::optional<std::string>& body) -> CoreResult<void> {
                if (row.column_text(type_column) == "null") return {};
                PELLORA_TRY(start, read_body_start(db, column, rowid, max_bytes, cut));
                body = std::move(start);
                return {};
            };
            if (auto r = read(6, "body_text", event.body_text); !r) return std::unexpected(r.error());
            if (auto r = read(7, "body_html", event.body_html); !r) return std::unexpected(r.error());
        }
        if (auto r = row.run(); !r) return std::unexpected(r.error());
        // A text the payload holds (no preview stands for it) is cut here, as are bodies read whole.
        MailEventCut out = cut_bodies(std::move(event), max_bytes);
        out.bodies_cut = out.bodies_cut || cut;
        if (auto r = tx.commit(); !r) return std::unexpected(r.error());
        return std::optional(std::move(out));
    });
}

CoreResult<std::optional<MailEvent>> SqliteStorage::get_mail_event(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<MailEvent>(
            db, "SELECT " PELLORA_MAIL_WHOLE " FROM mail_event m " PELLORA_MAIL_BODY_JOIN " WHERE m.id = ?1", id);
    });
}

namespace {

// The events whose rowids `order_sql` (with `values` bound) lists (one column), in its order: the first
// `whole` of them with their bodies, the rest without. Sorting only the keys and then reading each row by
// rowid keeps the payloads and bodies out of SQLite's sorter and its temporary files.
constexpr uint64_t kAllWhole = std::numeric_limits<uint64_t>::max();

// The bytes of one stored value, read from its row's header alone (none of its pages load); none when
// the value is null or its row missing.
std::optional<uint64_t> stored_value_bytes(sqlite::Database& db, const char* table, const char* column, int64_t rowid) {
    sqlite3_blob* blob = nullptr;
    const int rc = sqlite3_blob_open(db.handle(), "main", table, column, rowid, 0, &blob);
    std::optional<uint64_t> bytes;
    if (rc == SQLITE_OK) bytes = static_cast<uint64_t>(sqlite3_blob_bytes(blob));
    sqlite3_blob_close(blob);
    return bytes;
}

// The bytes of an event's bodies as stored, from the rows' headers alone: those of its bodies' row, or of
// its bodies column when it keeps them in its own row; none when it keeps them in its payload (null) or
// cannot be opened.
std::optional<uint64_t> stored_bodies_bytes(sqlite::Database& db, int64_t rowid) {
    const auto in_row = stored_value_bytes(db, "mail_event", "bodies", rowid);
    // A blob of no bytes: the bodies are in their own row (a JSON object takes at least two).
    if (!in_row || *in_row > 0) return in_row;
    uint64_t bytes = 0;
    for (const char* column : {"body_text", "body_images", "body_html"})
        bytes += stored_value_bytes(db, "mail_event_body", column, rowid).value_or(0);
    return bytes;
}

// `max_body_bytes` as `list_newest_mail_events` takes it.
template <class... V>
CoreResult<std::vector<MailEvent>> events_by_rowid_order(sqlite::Database& db, uint64_t whole,
                                                         std::optional<uint64_t> max_body_bytes,
                                                         std::string_view order_sql, const V&... values) {
    PELLORA_TRY(order, prepare(db, order_sql, values...));
    std::vector<int64_t> rowids;
    for (;;) {
        PELLORA_TRY(has_row, order.step());
        if (!has_row) break;
        rowids.push_back(order.column_int64(0));
    }
    PELLORA_TRY(read_whole, prepare(db, "SELECT " PELLORA_MAIL_WHOLE " FROM mail_event m " PELLORA_MAIL_BODY_JOIN
                                        " WHERE m.rowid = ?1"));
    PELLORA_TRY(read_listed, prepare(db, "SELECT payload, typeof(bodies) = 'null' FROM mail_event WHERE rowid = ?1"));
    std::vector<MailEvent> events;
    events.reserve(rowids.size());
    std::string scratch;
    for (size_t i = 0; i < rowids.size(); ++i) {
        bool with_bodies = i < whole;
        if (with_bodies && max_body_bytes) {
            const auto bytes = stored_bodies_bytes(db, rowids[i]);
            with_bodies = !bytes || *bytes <= *max_body_bytes;
        }
        sqlite::Statement& read = with_bodies ? read_whole : read_listed;
        read.reset();
        read.bind(1, rowids[i]);
        PELLORA_TRY(has_row, read.step());
        if (!has_row) continue;
        PELLORA_TRY(event, with_bodies ? mail_bodies::decode_whole(read) : mail_bodies::decode_listed(read, scratch));
        events.push_back(std::move(event));
    }
    return events;
}

// Newest first; events received at the same instant in the order they were stored.
constexpr std::string_view kNewestFirst = "SELECT rowid FROM mail_event ORDER BY received_at DESC, rowid";

}  // namespace

CoreResult<std::vector<MailEvent>> SqliteStorage::list_mail_events() {
    return locked([&](sqlite::Database& db) {
        return events_by_rowid_order(db, kAllWhole, std::nullopt, kNewestFirst);
    });
}

// The keys come from idx_mail_event_received alone, then each row by its rowid: the read never touches the
// id index (random keys, spread over the whole file), the newest mail, stored as it arrived, mostly sits
// together in the table, and only the rows asked whole load their bodies.
CoreResult<std::vector<MailEvent>> SqliteStorage::list_newest_mail_events(uint64_t limit, uint64_t with_bodies,
                                                                        std::optional<uint64_t> max_body_bytes) {
    return locked([&](sqlite::Database& db) {
        return events_by_rowid_order(db, with_bodies, max_body_bytes, std::string(kNewestFirst) + " LIMIT ?1",
                                     Count{limit});
    });
}

CoreResult<std::vector<MailEvent>> SqliteStorage::list_mailbox_mail_events(std::string_view mailbox_id) {
    return locked([&](sqlite::Database& db) {
        return events_by_rowid_order(db, 0, std::nullopt, "SELECT rowid FROM mail_event WHERE mailbox_id = ?1 ORDER BY rowid",
                                     mailbox_id);
    });
}

// As the full listing orders them.
CoreResult<std::vector<MailEvent>> SqliteStorage::list_mail_events_by_id(std::span<const std::string> ids) {
    if (ids.empty()) return std::vector<MailEvent>{};
    const std::string list = json_text_list(ids);
    return locked([&](sqlite::Database& db) {
        return events_by_rowid_order(db, kAllWhole, std::nullopt,
                                     "SELECT rowid FROM mail_event WHERE id IN (SELECT value FROM json_each(?1)) "
                                     "ORDER BY received_at DESC, rowid",
                                     list);
    });
}

// Both go through the partial index that holds only these events.
CoreResult<std::vector<MailEvent>> SqliteStorage::list_mail_events_without_ai_result() {
    return locked([&](sqlite::Database& db) {
        return events_by_rowid_order(db, kAllWhole, std::nullopt, sqlite_schema::lacking_ai_result_order());
    });
}

CoreResult<std::vector<MailEvent>> SqliteStorage::list_mail_events_without_ai_result_without_bodies() {
    return locked([&](sqlite::Database& db) {
        return events_by_rowid_order(db, 0, std::nullopt, sqlite_schema::lacking_ai_result_order());
    });
}

CoreResult<uint64_t> SqliteStorage::count_mail_events_without_ai_result() {
    return locked([&](sqlite::Database& db) -> CoreResult<uint64_t> {
        PELLORA_TRY(count, query_int(db, sqlite_schema::lacking_ai_result_count()));
        return static_cast<uint64_t>(count.value_or(0));
    });
}

CoreResult<std::optional<uint64_t>> SqliteStorage::mail_events_version() {
    return locked([&](sqlite::Database& db) -> CoreResult<std::optional<uint64_t>> {
        PELLORA_TRY(version, query_int(db, sqlite_schema::mail_version()));
        if (!version) return std::optional<uint64_t>{};
        return std::optional<uint64_t>(static_cast<uint64_t>(*version));
    });
}

// One pass over the table in its own order (no look-up per row), the listing every snapshot starts
// from. The rows are read in batches; each full batch is decoded on a thread of its own while the next
// one is read, so decoding costs little more than reading. The events are then put newest first.
CoreResult<std::vector<MailEvent>> SqliteStorage::list_mail_events_without_bodies() {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MailEvent>> {
        struct Row {
            int64_t rowid = 0;
            std::string received_at;
            std::string payload;
            bool stored_whole = false;
        };
        struct Batch {
            std::vector<Row> rows;
            std::vector<MailEvent> events;
            std::vector<std::pair<size_t, CoreError>> failures;  // by row
        };
        constexpr size_t kBatch = 1024;
        const size_t in_flight = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 5) - 1;
        const auto decode = [](Batch& batch) {
            batch.events.resize(batch.rows.size());
            std::string scratch;
            for (size_t i = 0; i < batch.rows.size(); ++i) {
                const Row& r = batch.rows[i];
                if (auto read = mail_bodies::read_payload(r.payload, r.stored_whole, scratch, batch.events[i]); !read)
                    batch.failures.emplace_back(i, std::move(read.error()));
            }
        };
        // Declared before the running decodes, so that a return on a read error waits for them first.
        std::vector<std::unique_ptr<Batch>> batches;
        std::deque<std::future<void>> running;
        const auto hand_off = [&](std::unique_ptr<Batch> batch) {
            Batch& ref = *batch;
            batches.push_back(std::move(batch));
            if (running.size() >= in_flight) {
                running.front().get();
                running.pop_front();
            }
            running.push_back(std::async(std::launch::async, decode, std::ref(ref)));
        };

        auto current = std::make_unique<Batch>();
        // typeof() reads only the row's header; `bodies IS NULL` would load every body to test it.
        PELLORA_TRY(scan, prepare(db, "SELECT rowid, received_at, payload, typeof(bodies) = 'null' FROM mail_event"));
        for (;;) {
            PELLORA_TRY(has_row, scan.step());
            if (!has_row) break;
            PELLORA_TRY(received_at, sqlite_codec::text_column(scan, 1));
            PELLORA_TRY(payload, sqlite_codec::text_column(scan, 2));
            current->rows.push_back({scan.column_int64(0), std::string(received_at), std::string(payload),
                                     scan.column_int64(3) != 0});
            if (current->rows.size() == kBatch) {
                hand_off(std::move(current));
                current = std::make_unique<Batch>();
            }
        }
        decode(*current);
        batches.push_back(std::move(current));
        while (!running.empty()) {
            running.front().get();
            running.pop_front();
        }

        // As kNewestFirst orders them: received_at descending (as text), then rowid.
        struct Place {
            Batch* batch;
            size_t index;
            const Row& row() const { return batch->rows[index]; }
        };
        std::vector<Place> order;
        bool failed = false;
        for (const auto& batch : batches) {
            for (size_t i = 0; i < batch->rows.size(); ++i) order.push_back({batch.get(), i});
            failed = failed || !batch->failures.empty();
        }
        std::sort(order.begin(), order.end(), [](const Place& a, const Place& b) {
            if (a.row().received_at != b.row().received_at) return a.row().received_at > b.row().received_at;
            return a.row().rowid < b.row().rowid;
        });
        if (failed) {
            // The first failing row in that order.
            for (const Place& p : order)
                for (const auto& [index, error] : p.batch->failures)
                    if (index == p.index) return std::unexpected(error);
        }
        std::vector<MailEvent> events;
        events.reserve(order.size());
        for (const Place& p : order) events.push_back(std::move(p.batch->events[p.index]));
        return events;
    });
}

}  // namespace pellora::core
