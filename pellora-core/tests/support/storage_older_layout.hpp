// A store file taken back to an older layout. The oldest (0): no values' ends, no derived columns of the
// mail table and nothing made of them (tallies, their indexes), no sender facts, neither of the two newest
// mail indexes, the full-text triggers of that release, no layout stamp. The mail, its bodies and its
// full-text rows stay as they were, so that a migration of it must end with the file a fresh store of the
// same mail has. For the upgrade tests and the upgrade benchmark.
#pragma once

#include <string>
#include <string_view>

#include "storage/sqlite_db.hpp"

namespace pellora::core::storage_test {

// The derived columns of the mail table, in the order they were added (dropped in the reverse one).
inline constexpr std::string_view kDerivedColumnNames[] = {
    "payload_whole",  "sender_text", "scan_text",   "sender_identity", "scan_hints",       "ai_done",
    "ai_touched",     "decision_reason", "rule_reason", "privacy_level", "fts_subject", "fts_sender",
    "fts_body_preview", "fts_ai_summary",
};

inline constexpr std::string_view kToOlderLayout =
    "DROP TRIGGER mail_event_tail_ai; DROP TRIGGER mail_event_tail_au; DROP TRIGGER mail_event_tail_ad; "
    "DROP TABLE mail_event_tail; "
    "DROP TRIGGER mail_tally_ai; DROP TRIGGER mail_tally_ad; DROP TRIGGER mail_tally_au; "
    "DROP TRIGGER mail_scan_tally_ai; DROP TRIGGER mail_scan_tally_ad; DROP TRIGGER mail_scan_tally_au; "
    "DROP TABLE mail_event_scan_tally; "
    "DROP TRIGGER mail_sender_count_au; DROP TRIGGER mail_rule_named_au; DROP TRIGGER mail_rule_named_ai; "
    "DROP TRIGGER mail_rule_named_ad; "
    "DROP INDEX idx_mail_event_sender_identity; DROP INDEX idx_mail_event_hinted_without_ai; "
    "DROP INDEX idx_mail_event_rule_source; "
    "DROP TABLE mail_event_tally; DROP TABLE mail_sender_count; DROP TABLE mail_rule_named_count; "
    "DROP TRIGGER mail_event_fts_ai; DROP TRIGGER mail_event_fts_au; DROP TRIGGER mail_event_fts_ad; "
    "DROP TRIGGER mail_sender_fact_ai; DROP TRIGGER mail_sender_fact_au; DROP TRIGGER mail_sender_fact_ad; "
    "DROP TABLE mail_sender_tally; DROP TABLE mail_sender_fact; DROP TABLE mail_sender_fact_lacking; "
    "DROP INDEX idx_mail_event_uid_number; DROP INDEX idx_mail_event_decision; ";

// That release's full-text triggers, which read each value out of the payload.
inline constexpr std::string_view kOlderFullTextTriggers =
    "CREATE TRIGGER mail_event_fts_ai AFTER INSERT ON mail_event BEGIN INSERT INTO mail_event_fts(rowid, "
    "event_id, subject, sender, body_preview, ai_summary) VALUES (new.rowid, new.id, "
    "coalesce(json_extract(new.payload, '$.subject'), ''), coalesce(json_extract(new.payload, '$.sender'), ''), "
    "coalesce(json_extract(new.payload, '$.body_preview'), ''), coalesce(json_extract(new.payload, "
    "'$.ai_summary'), '')); END; "
    "CREATE TRIGGER mail_event_fts_au AFTER UPDATE ON mail_event BEGIN DELETE FROM mail_event_fts WHERE rowid = "
    "old.rowid; INSERT INTO mail_event_fts(rowid, event_id, subject, sender, body_preview, ai_summary) VALUES "
    "(new.rowid, new.id, coalesce(json_extract(new.payload, '$.subject'), ''), coalesce(json_extract("
    "new.payload, '$.sender'), ''), coalesce(json_extract(new.payload, '$.body_preview'), ''), "
    "coalesce(json_extract(new.payload, '$.ai_summary'), '')); END; "
    "CREATE TRIGGER mail_event_fts_ad AFTER DELETE ON mail_event BEGIN DELETE FROM mail_event_fts WHERE rowid = "
    "old.rowid; END; "
    "PRAGMA user_version = 0;";

// The layout the previous release wrote (1): all of this one but the mail counted by the day it was taken in.
inline constexpr std::string_view kToPreviousLayout =
    "DROP TRIGGER mail_scan_tally_ai; DROP TRIGGER mail_scan_tally_ad; DROP TRIGGER mail_scan_tally_au; "
    "DROP TABLE mail_event_scan_tally; PRAGMA user_version = 1;";

// Takes the store file `db` (no store open on it) back to the oldest layout (0), or with `previous` to
// the previous release's (1); "" or what failed.
inline std::string to_older_layout(sqlite::Database& db, bool previous = false) {
    std::string sql;
    if (previous) {
        sql = kToPreviousLayout;
    } else {
        sql = kToOlderLayout;
        for (size_t i = std::size(kDerivedColumnNames); i-- > 0;)
            sql += "ALTER TABLE mail_event DROP COLUMN " + std::string(kDerivedColumnNames[i]) + "; ";
        sql += kOlderFullTextTriggers;
    }
    if (auto r = db.exec(sql); !r) return r.error().message();
    if (auto r = db.exec("VACUUM"); !r) return r.error().message();
    return {};
}

}  // namespace pellora::core::storage_test
