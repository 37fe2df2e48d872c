// Mail tallies: the counters the schema's triggers keep beside the mail table (see sqlite_schema.cpp),
// read without reading the mail.
#include <algorithm>

#include "storage/sqlite.hpp"
#include "storage/sqlite_codec.hpp"
#include "storage/sqlite_mail_bodies.hpp"
#include "storage/sqlite_ops.hpp"

namespace pellora::core {

using namespace sqlite_ops;

namespace {

// A text that is not an RFC 3339 time becomes a conversion error carrying the column's index. The
// caller returns that error at once, so one unreadable time fails the whole listing instead of
// dropping its row.
CoreResult<Timestamp> time_column(const sqlite::Statement& row, int index) {
    PELLORA_TRY(text, sqlite_codec::text_column(row, index));
    auto parsed = Timestamp::parse_rfc3339(text);
    if (!parsed) return std::unexpected(sqlite_codec::conversion_error(index, parsed.error()));
    return *parsed;
}

// The tallies a statement of (mailbox, day, decision, ai_touched, processed, ai_done, scan_hints, mails)
// gives, in the listing's order.
CoreResult<std::vector<MailDayTally>> read_day_tallies(sqlite::Statement& stmt) {
    // The three day listings below share this reader, so their SELECTs must keep the same eight
    // columns in the same positions. An error in a step or a column returns at once and drops the
    // rows read so far. No row at all gives an empty list.
    std::vector<MailDayTally> out;
    for (;;) {
        PELLORA_TRY(has_row, stmt.step());
        if (!has_row) break;
        PELLORA_TRY(mailbox, sqlite_codec::text_column(stmt, 0));
        PELLORA_TRY(day, sqlite_codec::text_column(stmt, 1));
        PELLORA_TRY(decision_text, sqlite_codec::text_column(stmt, 2));
        // The column holds the decision's JSON text, not a bare word, so it goes through the JSON
        // reader. A text that names no known decision is reported against column 2.
        auto decision = from_json_text<MailDecision>(decision_text);
        if (!decision) return std::unexpected(sqlite_codec::conversion_error(2, decision.error().display()));
        // One integer carries two flags: bit 0 sets the first and bit 1 the second. A value of 2
        // gives false and true, 3 gives both, 0 gives neither, and higher bits are ignored.
        const int64_t hints = stmt.column_int64(6);
        out.push_back({std::string(mailbox), std::string(day), *decision, stmt.column_int64(3) != 0,
                       stmt.column_int64(4) != 0, stmt.column_int64(5) != 0,
                       {(hints & 1) != 0, (hints & 2) != 0},
                       static_cast<uint64_t>(stmt.column_int64(7))});
    }
    // None of the statements has an ORDER BY, so this sort alone sets the order, the same for each
    // listing that comes through here.
    std::sort(out.begin(), out.end(), mail_tally::before);
    return out;
}

}  // namespace

// A counter row may stand at zero; the `mails > 0` condition keeps such rows out, so a tally
// returned here counts at least one mail.
CoreResult<std::vector<MailDayTally>> SqliteStorage::list_mail_day_tallies() {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MailDayTally>> {
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT mailbox_id, day, decision, ai_touched, processed, ai_done, scan_hints, mails "
                                  "FROM mail_event_tally WHERE mails > 0"));
        return read_day_tallies(stmt);
    });
}

// Days from `since_day` on come out one by one; the earlier ones are folded into rows that carry
// no day of their own. If D is `since_day` and a mailbox has 4 mails on D-2 and 3 on D-1 with the
// same decision and flags, those two become one row of 7, while D keeps its own row. The halves
// use >= and <, so a stored row is counted in one of them and not in both. When no earlier day has
// mail, the GROUP BY yields no folded row.
CoreResult<std::vector<MailDayTally>> SqliteStorage::list_mail_day_tallies_folded_before(std::string_view since_day) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MailDayTally>> {
        // The earlier days are summed by SQLite, so the rows that come out do not grow with the days stored.
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT mailbox_id, day, decision, ai_touched, processed, ai_done, scan_hints, mails "
                                  "FROM mail_event_tally WHERE mails > 0 AND day >= ?1 UNION ALL "
                                  "SELECT mailbox_id, '', decision, ai_touched, processed, ai_done, scan_hints, "
                                  "sum(mails) FROM mail_event_tally WHERE mails > 0 AND day < ?1 "
                                  "GROUP BY mailbox_id, decision, ai_touched, processed, ai_done, scan_hints",
                                  since_day));
        return read_day_tallies(stmt);
    });
}

// The scan tally is read without hints: the literal 0 fills their place, so `mails` stays at
// position 7 for read_day_tallies and both hint flags come out false. `since_day` itself is
// included.
CoreResult<std::vector<MailDayTally>> SqliteStorage::list_mail_scan_day_tallies_since(std::string_view since_day) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MailDayTally>> {
        // The days lead the key, so the days asked for are one range of it.
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT mailbox_id, day, decision, ai_touched, processed, ai_done, 0, mails "
                                  "FROM mail_event_scan_tally WHERE day >= ?1 AND mails > 0",
                                  since_day));
        return read_day_tallies(stmt);
    });
}

CoreResult<std::vector<MailSenderCount>> SqliteStorage::top_mail_senders(uint64_t limit) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MailSenderCount>> {
        // SQLite picks the senders, so its ORDER BY decides who is within the limit. A limit of 0
        // gives an empty list. Count binds the unsigned limit clamped, since SQLite takes a
        // negative LIMIT as no limit.
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT identity, mails, last_seen FROM mail_sender_count WHERE mails > 0 "
                                  "ORDER BY mails DESC, last_seen DESC, identity LIMIT ?1",
                                  Count{limit}));
        // The limit is already applied to these rows: the sort after the loop only rearranges the
        // chosen senders and brings in no other.
        std::vector<MailSenderCount> out;
        for (;;) {
            PELLORA_TRY(has_row, stmt.step());
            if (!has_row) break;
            PELLORA_TRY(identity, sqlite_codec::text_column(stmt, 0));
            PELLORA_TRY(last_seen, time_column(stmt, 2));
            out.push_back({std::string(identity), static_cast<uint64_t>(stmt.column_int64(1)), last_seen});
        }
        // Equal receive times written with other fraction digits sort alike as times.
        std::stable_sort(out.begin(), out.end(), mail_tally::sender_before);
        return out;
    });
}

// Gives the ids of mails that have a scan hint, have not been done by the AI and come from a
// sender with at least `min_sender_mails` mails: with 3, a sender counted 3 times passes and one
// counted twice does not. The join is an inner one, so a mail whose sender has no counter row is
// left out even when the minimum is 0.
CoreResult<std::vector<std::string>> SqliteStorage::list_hinted_mail_without_ai(uint64_t min_sender_mails,
                                                                                  uint64_t limit) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<std::string>> {
        // Walks the partial index in id order and stops at the limit.
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT m.id FROM mail_event m INDEXED BY idx_mail_event_hinted_without_ai "
                                  "JOIN mail_sender_count s ON s.identity = m.sender_identity "
                                  "WHERE m.scan_hints <> 0 AND m.ai_done = 0 AND s.mails >= ?1 ORDER BY m.id LIMIT ?2",
                                  Count{min_sender_mails}, Count{limit}));
        std::vector<std::string> out;
        for (;;) {
            PELLORA_TRY(has_row, stmt.step());
            if (!has_row) break;
            PELLORA_TRY(id, sqlite_codec::text_column(stmt, 0));
            out.emplace_back(id);
        }
        return out;
    });
}

// The query starts from the rules, so a rule without a counter row still gets an entry, with 0,
// and a counter whose rule is not in `mail_rule` does not show up.
CoreResult<std::unordered_map<std::string, uint64_t>> SqliteStorage::count_mail_naming_rules() {
    return locked([&](sqlite::Database& db) -> CoreResult<std::unordered_map<std::string, uint64_t>> {
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT r.id, coalesce(c.mails, 0) FROM mail_rule r "
                                  "LEFT JOIN mail_rule_named_count c ON c.rule_id = r.id"));
        std::unordered_map<std::string, uint64_t> out;
        for (;;) {
            PELLORA_TRY(has_row, stmt.step());
            if (!has_row) break;
            PELLORA_TRY(id, sqlite_codec::text_column(stmt, 0));
            // Raised to 0 before the cast, because a counter of -1 would otherwise turn into
            // 18446744073709551615.
            out.try_emplace(std::string(id), static_cast<uint64_t>(std::max<int64_t>(stmt.column_int64(1), 0)));
        }
        return out;
    });
}

// Mail received exactly at `since` is included. The newest comes first, and equal receive times
// follow the rowid, which keeps the order the same from call to call.
CoreResult<std::vector<MailEvent>> SqliteStorage::list_mail_events_received_since(const Timestamp& since) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MailEvent>> {
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT payload, typeof(bodies) = 'null' FROM mail_event WHERE received_at >= ?1 "
                                  "ORDER BY received_at DESC, rowid",
                                  time_text(since)));
        std::vector<MailEvent> out;
        // One working buffer is handed to decode_listed for each row in turn, rather than a new
        // one per event.
        std::string scratch;
        for (;;) {
            PELLORA_TRY(has_row, stmt.step());
            if (!has_row) break;
            PELLORA_TRY(e, mail_bodies::decode_listed(stmt, scratch));
            out.push_back(std::move(e));
        }
        return out;
    });
}

// The result follows the order of `ids`, not of time. An unknown id is skipped, so the result can
// be shorter than `ids` and positions need not match; an id given twice yields its event twice.
CoreResult<std::vector<MailEvent>> SqliteStorage::list_mail_events_by_id_without_bodies(
    std::span<const std::string> ids) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MailEvent>> {
        PELLORA_TRY(stmt, prepare(db, "SELECT payload, typeof(bodies) = 'null' FROM mail_event WHERE id = ?1"));
        std::vector<MailEvent> out;
        std::string scratch;
        for (const auto& id : ids) {
            // The statement is prepared once and reused. SQLite rejects a bind on a statement that
            // has been stepped and not reset, so the reset has to come before the bind.
            stmt.reset();
            stmt.bind(1, id);
            PELLORA_TRY(has_row, stmt.step());
            if (!has_row) continue;
            PELLORA_TRY(e, mail_bodies::decode_listed(stmt, scratch));
            out.push_back(std::move(e));
        }
        return out;
    });
}

}  // namespace pellora::core
