// Sender facts: what a reader that groups mail by sender keeps of each event, and the events that lack
// them. The schema's triggers keep both in step with the mail table (see sqlite_schema.cpp).
#include <algorithm>

#include "storage/sqlite.hpp"
#include "storage/sqlite_codec.hpp"
#include "storage/sqlite_mail_bodies.hpp"
#include "storage/sqlite_ops.hpp"

namespace pellora::core {

using namespace sqlite_ops;

CoreResult<std::optional<std::vector<MailEvent>>> SqliteStorage::list_mail_events_lacking_sender_facts(
    uint64_t limit) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::optional<std::vector<MailEvent>>> {
        // typeof() reads only the row's header, not its bodies.
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT m.id, m.payload, typeof(m.bodies) = 'null' FROM mail_sender_fact_lacking l "
                                  "JOIN mail_event m ON m.rowid = l.event_rowid ORDER BY l.event_rowid LIMIT ?1",
                                  Count{limit}));
        std::vector<MailEvent> events;
        std::string scratch;
        for (;;) {
            PELLORA_TRY(has_row, stmt.step());
            if (!has_row) break;
            PELLORA_TRY(id, sqlite_codec::text_column(stmt, 0));
            PELLORA_TRY(payload, sqlite_codec::text_column(stmt, 1));
            MailEvent event;
            if (auto read = mail_bodies::read_payload(payload, stmt.column_int64(2) != 0, scratch, event); !read)
                return std::unexpected(read.error());
            // The row's own id, which the facts are stored under, whatever the payload says.
            event.id = std::string(id);
            events.push_back(std::move(event));
        }
        return std::optional<std::vector<MailEvent>>(std::move(events));
    });
}

CoreResult<void> SqliteStorage::put_mail_sender_facts(std::span<const MailSenderFact> facts) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(tx, sqlite::Transaction::begin(db));
        // An update in place, not a replace: the tallies' triggers see the fact it replaces.
        PELLORA_TRY(put, prepare(db,
                                 "INSERT INTO mail_sender_fact (event_rowid, identity, flagged) "
                                 "SELECT rowid, ?2, ?3 FROM mail_event WHERE id = ?1 "
                                 "ON CONFLICT(event_rowid) DO UPDATE SET identity = excluded.identity, "
                                 "flagged = excluded.flagged"));
        PELLORA_TRY(done, prepare(db,
                                  "DELETE FROM mail_sender_fact_lacking WHERE event_rowid = "
                                  "(SELECT rowid FROM mail_event WHERE id = ?1)"));
        for (const auto& fact : facts) {
            put.reset();
            put.bind(1, fact.event_id).bind(2, fact.identity).bind(3, fact.flagged);
            if (auto r = put.run(); !r) return r;
            done.reset();
            done.bind(1, fact.event_id);
            if (auto r = done.run(); !r) return r;
        }
        return tx.commit();
    });
}

namespace {

CoreResult<std::vector<MailSenderTally>> collect_tallies(sqlite::Statement& stmt) {
    std::vector<MailSenderTally> out;
    for (;;) {
        PELLORA_TRY(has_row, stmt.step());
        if (!has_row) break;
        PELLORA_TRY(identity, sqlite_codec::text_column(stmt, 0));
        out.push_back({std::string(identity), static_cast<uint64_t>(stmt.column_int64(1)), stmt.column_int64(2) != 0});
    }
    return out;
}

}  // namespace

CoreResult<std::vector<MailSenderTally>> SqliteStorage::tally_mail_senders(std::span<const std::string> identities) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MailSenderTally>> {
        std::vector<std::string> sorted(identities.begin(), identities.end());
        std::ranges::sort(sorted);
        const auto [last, end] = std::ranges::unique(sorted);
        sorted.erase(last, end);
        // One row per identity of the tallies the fact triggers keep.
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT identity, mails, flagged > 0 FROM mail_sender_tally WHERE identity = ?1 "
                                  "AND mails > 0"));
        std::vector<MailSenderTally> out;
        for (const auto& identity : sorted) {
            stmt.reset();
            stmt.bind(1, identity);
            PELLORA_TRY(one, collect_tallies(stmt));
            for (auto& t : one) out.push_back(std::move(t));
        }
        return out;
    });
}

CoreResult<std::vector<MailSenderTally>> SqliteStorage::list_mail_sender_tallies(uint64_t min_mails) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MailSenderTally>> {
        // The tallies the fact triggers keep, one row per identity, not the facts of every mail.
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT identity, mails, flagged > 0 FROM mail_sender_tally WHERE mails > 0 AND "
                                  "mails >= ?1 ORDER BY identity",
                                  Count{min_mails}));
        return collect_tallies(stmt);
    });
}

}  // namespace pellora::core
