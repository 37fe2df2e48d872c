// Mail events. The full-text rows follow every write through the table's triggers.
#include "storage/sqlite.hpp"
#include "parallel.hpp"
#include "storage/sqlite_mail_bodies.hpp"
#include "storage/sqlite_ops.hpp"
#include "storage/sqlite_schema.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace pellora::core {

using namespace sqlite_ops;

CoreResult<void> SqliteStorage::insert_mail_event(const MailEvent& event) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(decision, json_key(event.decision));
        PELLORA_TRY(whole, encode(event));
        const auto columns = mail_bodies::split(std::move(whole));
        return run(db,
                   "INSERT INTO mail_event (id, mailbox_id, message_uid, message_id, decision, received_at, "
                   "processed_at, payload, bodies) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                   event.id, event.mailbox_id, event.message_uid, event.message_id, decision,
                   time_text(event.received_at), time_text(event.processed_at), columns.payload, columns.bodies);
    });
}

CoreResult<void> SqliteStorage::update_mail_event(const MailEvent& event) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(decision, json_key(event.decision));
        PELLORA_TRY(whole, encode(event));
        const auto columns = mail_bodies::split(std::move(whole));
        return execute_update(
            db, "mail event", event.id,
            "UPDATE mail_event SET decision = ?2, processed_at = ?3, payload = ?4, bodies = ?5 WHERE id = ?1",
            event.id, decision, time_text(event.processed_at), columns.payload, columns.bodies);
    });
}

// A retired UID matches nothing, whatever UID is asked for.
CoreResult<std::optional<MailEvent>> SqliteStorage::find_mail_event(std::string_view mailbox_id,
                                                                    std::string_view message_uid,
                                                                    const std::optional<std::string>& message_id) {
    return locked([&](sqlite::Database& db) {
        return query_one<MailEvent>(db,
                                    "SELECT payload, bodies FROM mail_event WHERE mailbox_id = ?1 AND ((message_uid = ?2 "
                                    "AND message_uid NOT LIKE 'retired:%') OR message_id = ?3) LIMIT 1",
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

CoreResult<std::optional<MailEvent>> SqliteStorage::get_mail_event(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<MailEvent>(db, "SELECT payload, bodies FROM mail_event WHERE id = ?1", id);
    });
}

namespace {

// The events whose rowids `order_sql` lists (one column), in its order, each read by `read_sql` (its
// rowid as ?1) and decoded by `decode` from that statement. Sorting only the keys and then reading each
// row by rowid keeps the payloads and bodies out of SQLite's sorter and its temporary files.
template <class Decode>
CoreResult<std::vector<MailEvent>> events_by_rowid_order(sqlite::Database& db, std::string_view order_sql,
                                                         std::string_view read_sql, Decode decode) {
    PELLORA_TRY(order, prepare(db, order_sql));
    std::vector<int64_t> rowids;
    for (;;) {
        PELLORA_TRY(has_row, order.step());
        if (!has_row) break;
        rowids.push_back(order.column_int64(0));
    }
    PELLORA_TRY(read, prepare(db, read_sql));
    std::vector<MailEvent> events;
    events.reserve(rowids.size());
    for (int64_t rowid : rowids) {
        read.reset();
        read.bind(1, rowid);
        PELLORA_TRY(has_row, read.step());
        if (!has_row) continue;
        PELLORA_TRY(event, decode(read));
        events.push_back(std::move(event));
    }
    return events;
}

// Newest first; events received at the same instant in the order they were stored.
constexpr std::string_view kNewestFirst = "SELECT rowid FROM mail_event ORDER BY received_at DESC, rowid";
constexpr std::string_view kWholeByRowid = "SELECT payload, bodies FROM mail_event WHERE rowid = ?1";

}  // namespace

CoreResult<std::vector<MailEvent>> SqliteStorage::list_mail_events() {
    return locked([&](sqlite::Database& db) {
        return events_by_rowid_order(db, kNewestFirst, kWholeByRowid, mail_bodies::decode_whole);
    });
}

// Both go through the partial index that holds only these events.
CoreResult<std::vector<MailEvent>> SqliteStorage::list_mail_events_without_ai_result() {
    return locked([&](sqlite::Database& db) {
        return events_by_rowid_order(db, sqlite_schema::lacking_ai_result_order(), kWholeByRowid,
                                     mail_bodies::decode_whole);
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

// One pass over the table in its own order (no look-up per row), put newest first here, and the
// payloads decoded on several threads: the listing every snapshot starts from.
CoreResult<std::vector<MailEvent>> SqliteStorage::list_mail_events_without_bodies() {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MailEvent>> {
        struct Row {
            int64_t rowid = 0;
            std::string received_at;
            std::string payload;
            bool stored_whole = false;
        };
        std::vector<Row> rows;
        // typeof() reads only the row's header; `bodies IS NULL` would load every body to test it.
        PELLORA_TRY(scan, prepare(db, "SELECT rowid, received_at, payload, typeof(bodies) = 'null' FROM mail_event"));
        for (;;) {
            PELLORA_TRY(has_row, scan.step());
            if (!has_row) break;
            PELLORA_TRY(received_at, sqlite_codec::text_column(scan, 1));
            PELLORA_TRY(payload, sqlite_codec::text_column(scan, 2));
            rows.push_back({scan.column_int64(0), std::string(received_at), std::string(payload),
                            scan.column_int64(3) != 0});
        }
        // As kNewestFirst orders them: received_at descending (as text), then rowid.
        std::vector<const Row*> order;
        order.reserve(rows.size());
        for (const auto& r : rows) order.push_back(&r);
        std::sort(order.begin(), order.end(), [](const Row* a, const Row* b) {
            if (a->received_at != b->received_at) return a->received_at > b->received_at;
            return a->rowid < b->rowid;
        });

        std::vector<MailEvent> events(order.size());
        // The first failure of each slice, by row; the listing reports the first of all.
        std::vector<std::optional<std::pair<size_t, CoreError>>> failures(4);
        in_slices(order.size(), 1024, failures.size(), [&](size_t slice, size_t begin, size_t end) {
            std::string scratch;
            for (size_t i = begin; i < end; ++i) {
                const Row& r = *order[i];
                if (auto read = mail_bodies::read_payload(r.payload, r.stored_whole, scratch, events[i]); !read) {
                    failures[slice].emplace(i, std::move(read.error()));
                    return;
                }
            }
        });
        for (auto& failure : failures)
            if (failure) return std::unexpected(std::move(failure->second));
        return events;
    });
}

}  // namespace pellora::core
