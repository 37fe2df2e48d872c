// Mail events. The full-text rows follow every write through the table's triggers.
#include "storage/sqlite.hpp"
#include "storage/sqlite_ops.hpp"

namespace pellora::core {

using namespace sqlite_ops;

CoreResult<void> SqliteStorage::insert_mail_event(const MailEvent& event) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(decision, json_key(event.decision));
        PELLORA_TRY(payload, encode(event));
        return run(db,
                   "INSERT INTO mail_event (id, mailbox_id, message_uid, message_id, decision, received_at, "
                   "processed_at, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   event.id, event.mailbox_id, event.message_uid, event.message_id, decision,
                   time_text(event.received_at), time_text(event.processed_at), payload);
    });
}

CoreResult<void> SqliteStorage::update_mail_event(const MailEvent& event) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(decision, json_key(event.decision));
        PELLORA_TRY(payload, encode(event));
        return execute_update(db, "mail event", event.id,
                              "UPDATE mail_event SET decision = ?2, processed_at = ?3, payload = ?4 WHERE id = ?1",
                              event.id, decision, time_text(event.processed_at), payload);
    });
}

// A retired UID matches nothing, whatever UID is asked for.
CoreResult<std::optional<MailEvent>> SqliteStorage::find_mail_event(std::string_view mailbox_id,
                                                                    std::string_view message_uid,
                                                                    const std::optional<std::string>& message_id) {
    return locked([&](sqlite::Database& db) {
        return query_one<MailEvent>(db,
                                    "SELECT payload FROM mail_event WHERE mailbox_id = ?1 AND ((message_uid = ?2 "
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
        return query_one<MailEvent>(db, "SELECT payload FROM mail_event WHERE id = ?1", id);
    });
}

// Sorts only the keys and then reads each payload by rowid: sorting whole rows would push every
// payload (2-20 KB each) through SQLite's sorter and its temporary files. Same rows, same order.
CoreResult<std::vector<MailEvent>> SqliteStorage::list_mail_events() {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MailEvent>> {
        PELLORA_TRY(order, prepare(db, "SELECT rowid FROM mail_event ORDER BY received_at DESC"));
        std::vector<int64_t> rowids;
        for (;;) {
            PELLORA_TRY(has_row, order.step());
            if (!has_row) break;
            rowids.push_back(order.column_int64(0));
        }
        PELLORA_TRY(read, prepare(db, "SELECT payload FROM mail_event WHERE rowid = ?1"));
        std::vector<MailEvent> events;
        events.reserve(rowids.size());
        for (int64_t rowid : rowids) {
            read.reset();
            read.bind(1, rowid);
            PELLORA_TRY(event, first_row<MailEvent>(read));
            if (event) events.push_back(std::move(*event));
        }
        return events;
    });
}

}  // namespace pellora::core
