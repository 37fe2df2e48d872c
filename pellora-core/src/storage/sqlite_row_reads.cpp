// Reads of what belongs to a few given mails, each through the mail's own key, for the views that show
// those mails only (a decision row, a page of rows, a thread line's members).
#include <nlohmann/json.hpp>

#include "storage/sqlite.hpp"
#include "storage/sqlite_codec.hpp"
#include "storage/sqlite_mail_bodies.hpp"
#include "storage/sqlite_ops.hpp"

namespace pellora::core {

using namespace sqlite_ops;

namespace {

// The ids as one JSON array, bound as a single parameter and opened with json_each.
std::string json_id_list(std::span<const std::string> ids) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& id : ids) list.push_back(id);
    return list.dump();
}

}  // namespace

CoreResult<std::vector<MailEvent>> SqliteStorage::list_mail_events_by_id(std::span<const std::string> ids) {
    if (ids.empty()) return std::vector<MailEvent>{};
    const std::string list = json_id_list(ids);
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MailEvent>> {
        // The full listing's order (received_at descending, then as stored); rows read by rowid after it,
        // so the bodies stay out of the sorter.
        PELLORA_TRY(order, prepare(db,
                                   "SELECT rowid FROM mail_event WHERE id IN (SELECT value FROM json_each(?1)) "
                                   "ORDER BY received_at DESC, rowid",
                                   list));
        std::vector<int64_t> rowids;
        for (;;) {
            PELLORA_TRY(has_row, order.step());
            if (!has_row) break;
            rowids.push_back(order.column_int64(0));
        }
        PELLORA_TRY(read, prepare(db, "SELECT payload, bodies FROM mail_event WHERE rowid = ?1"));
        std::vector<MailEvent> events;
        events.reserve(rowids.size());
        for (int64_t rowid : rowids) {
            read.reset();
            read.bind(1, rowid);
            PELLORA_TRY(has_row, read.step());
            if (!has_row) continue;
            PELLORA_TRY(event, mail_bodies::decode_whole(read));
            events.push_back(std::move(event));
        }
        return events;
    });
}

// In the listing's order: latest scheduled first, equal times as stored.
CoreResult<std::vector<ReminderTask>> SqliteStorage::list_reminder_tasks_for_events(
    std::span<const std::string> event_ids) {
    if (event_ids.empty()) return std::vector<ReminderTask>{};
    const std::string list = json_id_list(event_ids);
    return locked([&](sqlite::Database& db) {
        return query_all<ReminderTask>(db,
                                       "SELECT payload FROM reminder_task WHERE event_id IN "
                                       "(SELECT value FROM json_each(?1)) ORDER BY scheduled_at DESC, rowid",
                                       list);
    });
}

CoreResult<std::optional<ReminderTask>> SqliteStorage::find_reminder_task(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<ReminderTask>(db, "SELECT payload FROM reminder_task WHERE id = ?1", id);
    });
}

}  // namespace pellora::core
