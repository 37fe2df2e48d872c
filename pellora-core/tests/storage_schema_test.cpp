// Schema, start-up migration, clearing, opening and the connection lock of the store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <stdexcept>

#include "storage/sqlite.hpp"
#include "storage/sqlite_mail_bodies.hpp"
#include "storage/sqlite_schema.hpp"
#include "storage_test_support.hpp"

namespace pellora::core {

namespace {

using storage_test::RawDb;
using storage_test::Rows;
using storage_test::TempDir;

// Column lists as `PRAGMA table_info` shows them: name, type, NOT NULL, primary key, default.
std::string describe_columns(RawDb& raw, const std::string& table) {
    std::string out;
    // table_info gives cid, name, type, notnull, dflt_value and pk in that order. The pk value is
    // the column's place in the key, counted from 1, and 0 outside it, so each column of a
    // composite key gets its own PK. dflt_value is SQL NULL when there is no default. For
    // cloud_sync_state the second column becomes pull_cursor_ms INTEGER NOT NULL DEFAULT 0.
    for (const auto& c : raw.rows("PRAGMA table_info(" + table + ")")) {
        if (!out.empty()) out += ", ";
        out += *c[1] + " " + *c[2];
        if (*c[3] == "1") out += " NOT NULL";
        if (*c[5] != "0") out += " PK";
        if (c[4]) out += " DEFAULT " + *c[4];
    }
    return out;
}

const std::map<std::string, std::string>& expected_tables() {
    // The texts must match describe_columns letter for letter, column order included. bodies
    // stands last in mail_event because a column added to an existing table goes to the end, and a
    // migrated older file is held to the same text as a new one. The map keeps the tables in name
    // order, which gives dump a fixed order. A new table needs an entry here and a higher count in
    // the test of a new file; mail_event_fts and mail_event_version are handled apart from this
    // list.
    static const std::map<std::string, std::string> tables = {
        {"mailbox_account",
         "id TEXT PK, email TEXT NOT NULL, status TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL, "
         "updated_at TEXT NOT NULL"},
        {"mail_rule",
         "id TEXT PK, rule_type TEXT NOT NULL, priority INTEGER NOT NULL, enabled INTEGER NOT NULL, "
         "payload TEXT NOT NULL, updated_at TEXT NOT NULL"},
        {"rule_candidate",
         "id TEXT PK, status TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL, reviewed_at TEXT"},
        {"rule_hit_event",
         "id TEXT PK, rule_id TEXT NOT NULL, event_id TEXT NOT NULL, hit_at TEXT NOT NULL, payload TEXT NOT NULL"},
        {"mail_event",
         "id TEXT PK, mailbox_id TEXT NOT NULL, message_uid TEXT NOT NULL, message_id TEXT, decision TEXT NOT NULL, "
         "received_at TEXT NOT NULL, processed_at TEXT, payload TEXT NOT NULL, bodies TEXT"},
        {"reminder_task",
         "id TEXT PK, event_id TEXT NOT NULL, channel TEXT NOT NULL, status TEXT NOT NULL, "
         "scheduled_at TEXT NOT NULL, payload TEXT NOT NULL"},
        {"memory_candidate",
         "id TEXT PK, event_id TEXT NOT NULL, status TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL"},
        {"memory_item", "id TEXT PK, status TEXT NOT NULL, payload TEXT NOT NULL, updated_at TEXT NOT NULL"},
        {"harness_run",
         "id TEXT PK, event_id TEXT NOT NULL, task_type TEXT NOT NULL, status TEXT NOT NULL, "
         "input_hash TEXT NOT NULL, payload TEXT NOT NULL, started_at TEXT, finished_at TEXT"},
        {"audit_log",
         "id TEXT PK, action TEXT NOT NULL, target_type TEXT NOT NULL, target_id TEXT NOT NULL, "
         "created_at TEXT NOT NULL, payload TEXT NOT NULL"},
        {"notification_event",
         "id TEXT PK, reminder_id TEXT NOT NULL, event_id TEXT NOT NULL, channel TEXT NOT NULL, "
         "shown_at TEXT NOT NULL, responded_at TEXT, user_action TEXT, payload TEXT NOT NULL"},
        {"thread_line",
         "id TEXT PK, state TEXT NOT NULL, source_run_id TEXT NOT NULL, created_at TEXT NOT NULL, "
         "updated_at TEXT NOT NULL, payload TEXT NOT NULL"},
        {"decision_item",
         "id TEXT PK, event_id TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, payload TEXT NOT NULL"},
        {"outgoing_message",
         "id TEXT PK, mailbox_id TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, "
         "updated_at TEXT NOT NULL, payload TEXT NOT NULL"},
        {"focus_project",
         "id TEXT PK, status TEXT NOT NULL, priority TEXT NOT NULL, updated_at TEXT NOT NULL, payload TEXT NOT NULL"},
        {"agent_wakeup",
         "id TEXT PK, target_kind TEXT NOT NULL, target_id TEXT NOT NULL, kind TEXT NOT NULL, wake_at TEXT NOT NULL, "
         "status TEXT NOT NULL, created_at TEXT NOT NULL, payload TEXT NOT NULL"},
        {"agent_ask",
         "id TEXT PK, kind TEXT NOT NULL, urgency TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, "
         "expires_at TEXT, payload TEXT NOT NULL"},
        {"user_assignment",
         "id TEXT PK, status TEXT NOT NULL, priority TEXT NOT NULL, linked_focus_id TEXT, created_at TEXT NOT NULL, "
         "updated_at TEXT NOT NULL, payload TEXT NOT NULL"},
        {"assignment_candidate",
         "id TEXT PK, status TEXT NOT NULL, created_at TEXT NOT NULL, reviewed_at TEXT, payload TEXT NOT NULL"},
        {"chat_session",
         "id TEXT PK, status TEXT NOT NULL, started_at TEXT NOT NULL, last_activity_at TEXT NOT NULL, "
         "payload TEXT NOT NULL"},
        {"chat_turn",
         "id TEXT PK, session_id TEXT NOT NULL, seq INTEGER NOT NULL, role TEXT NOT NULL, created_at TEXT NOT NULL, "
         "payload TEXT NOT NULL"},
        {"cloud_sync_state",
         "kind TEXT PK, pull_cursor_ms INTEGER NOT NULL DEFAULT 0, last_push_ms INTEGER, updated_at TEXT NOT NULL"},
        {"mail_sender_fact", "event_rowid INTEGER PK, identity TEXT NOT NULL, flagged INTEGER NOT NULL"},
        {"mail_sender_fact_lacking", "event_rowid INTEGER PK"},
        {"mail_event_tally",
         "mailbox_id TEXT NOT NULL PK, day TEXT NOT NULL PK, decision TEXT NOT NULL PK, ai_touched INTEGER NOT NULL PK, "
         "processed INTEGER NOT NULL PK, ai_done INTEGER NOT NULL PK, scan_hints INTEGER NOT NULL PK, "
         "mails INTEGER NOT NULL"},
        {"mail_sender_count", "identity TEXT NOT NULL PK, mails INTEGER NOT NULL, last_seen TEXT NOT NULL"},
        {"mail_rule_named_count", "rule_id TEXT NOT NULL PK, mails INTEGER NOT NULL"},
        {"rule_hit_count", "rule_id TEXT NOT NULL PK, hits INTEGER NOT NULL"},
        {"harness_run_total",
         "tier TEXT NOT NULL PK, runs INTEGER NOT NULL, succeeded INTEGER NOT NULL, failed INTEGER NOT NULL, "
         "estimated INTEGER NOT NULL, degraded INTEGER NOT NULL, escalated INTEGER NOT NULL, "
         "uncached_in INTEGER NOT NULL, cache_read INTEGER NOT NULL, cache_write INTEGER NOT NULL, "
         "output INTEGER NOT NULL, cost_micros INTEGER NOT NULL, savings INTEGER NOT NULL, "
         "oversized INTEGER NOT NULL"},
        {"mail_sender_tally", "identity TEXT NOT NULL PK, mails INTEGER NOT NULL, flagged INTEGER NOT NULL"},
        {"notification_response_count", "sender TEXT NOT NULL PK, action TEXT NOT NULL PK, shown INTEGER NOT NULL"},
        {"memory_candidate_count", "status TEXT NOT NULL PK, kind TEXT NOT NULL PK, candidates INTEGER NOT NULL"},
        {"reminder_status_count", "status TEXT NOT NULL PK, reminders INTEGER NOT NULL"},
        {"mail_event_scan_tally",
         "mailbox_id TEXT NOT NULL PK, day TEXT NOT NULL PK, decision TEXT NOT NULL PK, ai_touched INTEGER NOT NULL PK, "
         "processed INTEGER NOT NULL PK, ai_done INTEGER NOT NULL PK, mails INTEGER NOT NULL"},
        {"mail_event_tail", "tail TEXT NOT NULL PK, event_rowid INTEGER NOT NULL PK"},
        {"mail_event_body", "event_rowid INTEGER PK, body_text TEXT, body_images TEXT, body_html TEXT"},
    };
    return tables;
}

// One index made by a CREATE INDEX statement. columns is written as describe_index_columns builds
// it, with its placeholder for an indexed expression. partial has to be the very end of the stored
// statement, because it is compared with ends_with.
struct IndexCase {
    std::string name;
    std::string table;
    std::string columns;  // "col" or "col DESC", comma separated
    bool unique;
    std::string partial;  // the WHERE clause, or empty
};

const std::vector<IndexCase>& expected_indexes() {
    // Indexes that SQLite makes itself for primary and unique keys are not listed. The status
    // values inside the partial clauses carry JSON quotes, as the status columns store them.
    // SQLite uses a partial index only when a query's WHERE clause implies the index's own, so a
    // query that leaves the quotes out or names another status cannot be served by it.
    static const std::vector<IndexCase> indexes = {
        {"idx_rule_hit_event_rule_time", "rule_hit_event", "rule_id, hit_at DESC", false, ""},
        {"idx_rule_hit_event_time", "rule_hit_event", "hit_at", false, ""},
        {"idx_mail_event_message_id", "mail_event", "mailbox_id, message_id", true, "WHERE message_id IS NOT NULL"},
        {"idx_mail_event_lacking_tier_keys", "mail_event", "id", false,
         "WHERE json_type(payload, '$.ai_tier_used') IS NULL"},
        {"idx_mail_event_lacking_ai_result", "mail_event", "received_at DESC", false,
         "WHERE json_extract(payload, '$.ai_processed_at') IS NULL"},
        {"idx_mail_event_received", "mail_event", "received_at DESC, decision, mailbox_id", false, ""},
        {"idx_mail_event_decision", "mail_event", "<expr>", false, ""},
        {"idx_mail_event_uid_number", "mail_event", "mailbox_id, <expr>", false, ""},
        {"idx_mail_event_stored_whole", "mail_event", "id", false, "WHERE bodies IS NULL"},
        {"idx_harness_idempotency", "harness_run", "task_type, input_hash, status", false, ""},
        {"idx_harness_run_started", "harness_run", "started_at DESC", false, ""},
        {"idx_harness_run_task_started", "harness_run", "task_type, started_at DESC", false, ""},
        {"idx_harness_run_event", "harness_run", "event_id, started_at DESC", false, ""},
        {"idx_audit_created_at", "audit_log", "created_at DESC", false, ""},
        {"idx_audit_target", "audit_log", "target_id, created_at DESC", false, ""},
        {"idx_notify_event", "notification_event", "event_id", false, ""},
        {"idx_notify_shown", "notification_event", "shown_at DESC", false, ""},
        {"idx_notify_responded", "notification_event", "responded_at", false, ""},
        {"idx_thread_line_state", "thread_line", "state, updated_at DESC", false, ""},
        {"idx_decision_item_status", "decision_item", "status, created_at DESC", false, ""},
        {"idx_decision_item_event", "decision_item", "event_id", false, ""},
        {"idx_outgoing_status_updated", "outgoing_message", "status, updated_at DESC", false, ""},
        {"idx_outgoing_mailbox", "outgoing_message", "mailbox_id", false, ""},
        {"idx_focus_status_priority", "focus_project", "status, priority, updated_at DESC", false, ""},
        {"idx_wakeup_pending_wake", "agent_wakeup", "status, wake_at", false, "WHERE status = '\"pending\"'"},
        {"idx_wakeup_target", "agent_wakeup", "target_kind, target_id, status", false, ""},
        {"idx_ask_pending", "agent_ask", "status, urgency, created_at DESC", false,
         "WHERE status IN ('\"pending\"', '\"bubble_shown\"')"},
        {"idx_ask_kind_created", "agent_ask", "kind, created_at DESC", false, ""},
        {"idx_assignment_active", "user_assignment", "status, priority, updated_at DESC", false,
         "WHERE status IN ('\"active\"', '\"triggered\"', '\"awaiting_user_response\"')"},
        {"idx_assignment_focus", "user_assignment", "linked_focus_id", false, ""},
        {"idx_assignment_candidate_status", "assignment_candidate", "status, created_at DESC", false, ""},
        {"idx_chat_session_active", "chat_session", "status, last_activity_at DESC", false,
         "WHERE status = '\"active\"'"},
        {"idx_chat_turn_session_seq", "chat_turn", "session_id, seq", false, ""},
        {"idx_reminder_status_scheduled", "reminder_task", "status, scheduled_at", false, ""},
        {"idx_mail_sender_count_top", "mail_sender_count", "mails DESC, last_seen DESC, identity", false, ""},
        {"idx_mail_event_sender_identity", "mail_event", "sender_identity, received_at", false, ""},
        {"idx_mail_event_hinted_without_ai", "mail_event", "id", false, "WHERE scan_hints <> 0 AND ai_done = 0"},
        {"idx_mail_event_rule_source", "mail_event", "rule_reason, privacy_level", false, ""},
        {"idx_outgoing_updated", "outgoing_message", "updated_at DESC, id", false, ""},
        {"idx_ask_shown_second", "agent_ask", "<expr>", false, ""},
        {"idx_wakeup_fired_second", "agent_wakeup", "<expr>", false, ""},
        {"idx_memory_candidate_status", "memory_candidate", "status, created_at DESC, id", false, ""},
        {"idx_memory_candidate_reviewed_second", "memory_candidate", "status, <expr>", false, ""},
        {"idx_reminder_scheduled", "reminder_task", "scheduled_at DESC", false, ""},
        {"idx_reminder_failed_retries", "reminder_task", "<expr>, scheduled_at", false,
         "WHERE status = '\"failed\"'"},
        {"idx_rule_candidate_sender", "rule_candidate", "<expr>", false, ""},
    };
    return indexes;
}

std::string describe_index_columns(RawDb& raw, const std::string& index) {
    std::string out;
    // index_xinfo is used because, unlike index_info, it reports the sort direction and tells key
    // columns from the ones SQLite appends. Its fields are seqno, cid, name, desc, coll and key,
    // so c[2] is the name, c[3] the descending flag and c[5] the key flag.
    for (const auto& c : raw.rows("PRAGMA index_xinfo(" + index + ")")) {
        if (*c[5] != "1") continue;  // key columns only, not the trailing rowid
        if (!out.empty()) out += ", ";
        out += c[2].value_or("<expr>");  // an indexed expression has no column name
        if (*c[3] == "1") out += " DESC";
    }
    return out;
}

// Everything a migration could touch: the schema and the content of every table.
std::string dump(RawDb& raw) {
    // Callers compare two dumps as plain text, so the reading order is fixed: schema entries by
    // type and name, tables in the map's order, rows by their first column. The sql of an index
    // SQLite made itself is NULL and is written as empty text. mail_event_version is not in
    // expected_tables, so its definition is part of the dump but its counter is not.
    std::string out;
    for (const auto& r : raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"))
        out += *r[0] + " " + *r[1] + " " + r[2].value_or("") + "\n";
    for (const auto& [table, columns] : expected_tables())
        for (const auto& r : raw.rows("SELECT * FROM " + table + " ORDER BY 1")) {
            out += table;
            for (const auto& c : r) out += "|" + c.value_or("NULL");
            out += "\n";
        }
    // The full-text table is read with its rowid, because a rebuilt row may have the same text and
    // still sit at another number.
    for (const auto& r : raw.rows("SELECT rowid, * FROM mail_event_fts ORDER BY rowid")) {
        out += "fts";
        for (const auto& c : r) out += "|" + c.value_or("NULL");
        out += "\n";
    }
    return out;
}

// The plan SQLite makes for a statement, one step per line.
std::string query_plan(RawDb& raw, const std::string& sql) {
    std::string plan;
    for (const auto& r : raw.rows("EXPLAIN QUERY PLAN " + sql)) plan += r.back().value_or("") + "\n";
    return plan;
}

// Opening also runs the migrations, so the returned store has the current schema. A failed open is
// thrown, since gtest's fatal ASSERT macros can only be used in functions returning void; the
// exception fails the test with the store's own message.
std::unique_ptr<SqliteStorage> open_store(const std::filesystem::path& file) {
    auto store = SqliteStorage::open(file);
    if (!store) throw std::runtime_error(store.error().display());
    return std::move(*store);
}

// A mail event row as an older writer left it: the payload is given, the columns are filled plainly.
void insert_raw_event(RawDb& raw, const std::string& id, const std::string& payload) {
    // id and payload are pasted into the statement unescaped, so neither may contain a single
    // quote. The bodies column is not named, which lets the same insert work on files that do not
    // have it yet. message_id is NULL and the uid comes from the id, so rows with different ids do
    // not meet on a unique key. They do share one received_at.
    raw.exec("INSERT INTO mail_event (id, mailbox_id, message_uid, message_id, decision, received_at, processed_at, "
             "payload) VALUES ('" + id + "', 'mb', 'uid-" + id + "', NULL, '\"pending\"', "
             "'2025-03-01T08:30:00+00:00', NULL, '" + payload + "')");
}

// The full-text rows as (rowid matches the event's rowid, event id, subject, sender, preview, summary).
Rows fts_rows(RawDb& raw) {
    // The LEFT JOIN keeps full-text rows whose event is gone: m.rowid is then NULL, the comparison
    // is not true and the row reads stray. An event with two rows gives two lines, of which at
    // most one can be aligned, so orphans, duplicates and misplaced rows show up in a comparison.
    return raw.rows("SELECT CASE WHEN f.rowid = m.rowid THEN 'aligned' ELSE 'stray' END, f.event_id, f.subject, "
                    "f.sender, f.body_preview, f.ai_summary FROM mail_event_fts f "
                    "LEFT JOIN mail_event m ON m.id = f.event_id ORDER BY f.event_id, f.rowid");
}

// The test compares the file with the lists above in both directions: the names and counts catch
// anything extra, the per-entry checks catch anything missing or different. It reads through a
// second connection, so it sees what the store has committed.
TEST(StorageSchema, NewFileHasExactlyTheSchema) {
    TempDir dir;
    auto file = dir.path() / "pellora.sqlite3";
    auto store = open_store(file);
    RawDb raw(file);

    // The two patterns drop SQLite's own tables and the shadow tables that fts5 keeps beside
    // mail_event_fts. The virtual table itself stays in, because the underscore before the percent
    // sign needs one more character than its name has.
    std::vector<std::string> tables;
    for (const auto& r : raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                  "'sqlite_%' AND name NOT LIKE 'mail_event_fts_%' ORDER BY name"))
        tables.push_back(*r[0]);
    std::vector<std::string> expected_names;
    for (const auto& [name, columns] : expected_tables()) expected_names.push_back(name);
    expected_names.push_back("mail_event_fts");
    expected_names.push_back("mail_event_version");
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(tables, expected_names);
    EXPECT_EQ(expected_tables().size(), 36u);
    // The mail table's version: one row, starting at 0.
    EXPECT_EQ(describe_columns(raw, "mail_event_version"), "id INTEGER PK, version INTEGER NOT NULL");
    EXPECT_EQ(raw.value("SELECT group_concat(id || ':' || version) FROM mail_event_version"), "1:0");

    for (const auto& [table, columns] : expected_tables()) {
        SCOPED_TRACE(table);
        EXPECT_EQ(describe_columns(raw, table), columns);
    }
    // For the virtual table the whole statement is compared, because table_info would not show the
    // tokenizer or that event_id is UNINDEXED.
    EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name = 'mail_event_fts'"),
              "CREATE VIRTUAL TABLE mail_event_fts USING fts5(event_id UNINDEXED, subject, sender, body_preview, "
              "ai_summary, tokenize = 'trigram')");

    // Table-level unique keys beyond the primary keys.
    auto unique_keys = [&](const std::string& table) {
        std::vector<std::string> out;
        // Field 3 of index_list is the origin: u for a UNIQUE constraint, pk for a primary key, c
        // for a CREATE INDEX. The unique index idx_mail_event_message_id has origin c, so
        // mail_event reports a single key here.
        for (const auto& r : raw.rows("PRAGMA index_list(" + table + ")"))
            if (*r[3] == "u") out.push_back(describe_index_columns(raw, *r[1]));
        return out;
    };
    EXPECT_EQ(unique_keys("mail_event"), std::vector<std::string>{"mailbox_id, message_uid"});
    EXPECT_EQ(unique_keys("reminder_task"), std::vector<std::string>{"event_id, channel"});
    EXPECT_EQ(unique_keys("chat_turn"), std::vector<std::string>{"session_id, seq"});

    auto triggers = raw.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
    // Compared by position with the result sorted by name, so a new trigger has to go in at its
    // sorted place. The table is checked as well because the name does not give it away: the
    // mail_sender_tally triggers sit on mail_sender_fact, and the mail_rule_named ones are divided
    // between mail_rule and mail_event. Dropping a table takes along the triggers attached to it,
    // not the ones that merely mention it.
    const std::vector<std::pair<std::string, std::string>> expected_triggers = {
        {"harness_run_total_ad", "harness_run"}, {"harness_run_total_ai", "harness_run"},
        {"harness_run_total_au", "harness_run"},
        {"mail_event_body_ad", "mail_event"},
        {"mail_event_fts_ad", "mail_event"},    {"mail_event_fts_ai", "mail_event"},
        {"mail_event_fts_au", "mail_event"},    {"mail_event_tail_ad", "mail_event"},
        {"mail_event_tail_ai", "mail_event"},   {"mail_event_tail_au", "mail_event"},
        {"mail_rule_named_ad", "mail_rule"},
        {"mail_rule_named_ai", "mail_rule"},    {"mail_rule_named_au", "mail_event"},
        {"mail_scan_tally_ad", "mail_event"},   {"mail_scan_tally_ai", "mail_event"},
        {"mail_scan_tally_au", "mail_event"},
        {"mail_sender_count_au", "mail_event"}, {"mail_sender_fact_ad", "mail_event"},
        {"mail_sender_fact_ai", "mail_event"},  {"mail_sender_fact_au", "mail_event"},
        {"mail_sender_tally_ad", "mail_sender_fact"}, {"mail_sender_tally_ai", "mail_sender_fact"},
        {"mail_sender_tally_au", "mail_sender_fact"},
        {"mail_tally_ad", "mail_event"},        {"mail_tally_ai", "mail_event"},
        {"mail_tally_au", "mail_event"},
        {"memory_candidate_count_ad", "memory_candidate"}, {"memory_candidate_count_ai", "memory_candidate"},
        {"memory_candidate_count_au", "memory_candidate"},
        {"notification_response_count_ad", "notification_event"},
        {"notification_response_count_ai", "notification_event"},
        {"notification_response_count_au", "notification_event"},
        {"reminder_status_count_ad", "reminder_task"}, {"reminder_status_count_ai", "reminder_task"},
        {"reminder_status_count_au", "reminder_task"}, {"rule_hit_count_ad", "rule_hit_event"},
        {"rule_hit_count_ai", "rule_hit_event"}, {"rule_hit_count_au", "rule_hit_event"},
    };
    ASSERT_EQ(triggers.size(), expected_triggers.size());
    for (size_t i = 0; i < triggers.size(); ++i) {
        EXPECT_EQ(*triggers[i][0], expected_triggers[i].first);
        EXPECT_EQ(*triggers[i][1], expected_triggers[i].second);
    }

    auto named = raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
    // Automatic indexes have no sql and are filtered out. The count has to equal the length of
    // expected_indexes; it is what reveals an index nobody listed, since the loop below only walks
    // the expected ones.
    EXPECT_EQ(named.size(), 46u);
    for (const auto& c : expected_indexes()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raw.value("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = '" + c.name + "'"),
                  c.table);
        EXPECT_EQ(describe_index_columns(raw, c.name), c.columns);
        auto list = raw.rows("SELECT \"unique\", partial FROM pragma_index_list('" + c.table + "') WHERE name = '" +
                             c.name + "'");
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(*list[0][0], c.unique ? "1" : "0");
        EXPECT_EQ(*list[0][1], c.partial.empty() ? "0" : "1");
        std::string sql = raw.value("SELECT sql FROM sqlite_master WHERE name = '" + c.name + "'");
        if (!c.partial.empty()) {
            EXPECT_TRUE(sql.ends_with(c.partial)) << sql;
        }
    }

    EXPECT_EQ(raw.value("PRAGMA user_version"), PELLORA_STORE_LAYOUT);
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE type = 'view'"), "0");
    for (const auto& [table, columns] : expected_tables()) {
        SCOPED_TRACE(table);
        EXPECT_EQ(raw.count(table), 0);
        // Without foreign keys, SQLite lets rows go from these tables in whatever order, so
        // clearing them needs no parent and child sequence.
        EXPECT_TRUE(raw.rows("PRAGMA foreign_key_list(" + table + ")").empty());
    }
}

// Covers both ways to migrate a current file: run_migrations on an open store, then a fresh open.
// The dump taken after the rows were inserted has to survive both unchanged.
TEST(StorageSchema, ReopeningAndMigratingAgainChangesNothing) {
    TempDir dir;
    auto file = dir.path() / "pellora.sqlite3";
    std::string before;
    {
        auto store = open_store(file);
        RawDb raw(file);
        // The rows are chosen so that no backfill has work. The account has its body_cache_policy
        // key, with null as its value, and both mails have ai_tier_used; a null value counts as
        // present. Neither mail has body fields to split off.
        raw.exec("INSERT INTO mailbox_account VALUES ('mb', 'a@x.org', '\"paused\"', "
                 "'{\"id\":\"mb\",\"body_cache_policy\":null}', '2025-01-01T00:00:00+00:00', "
                 "'2025-01-01T00:00:00+00:00')");
        insert_raw_event(raw, "e1", R"({"id":"e1","subject":"合同续签","sender":"a@x.org","ai_tier_used":null})");
        insert_raw_event(raw, "e2", R"({"id":"e2","subject":"Invoice","sender":"b@y.org","ai_tier_used":"fast"})");
        raw.exec("INSERT INTO cloud_sync_state VALUES ('rule', 5, NULL, '2025-01-01T00:00:00+00:00')");
        before = dump(raw);
        ASSERT_TRUE(store->run_migrations());
        EXPECT_EQ(dump(raw), before);
    }
    auto store = open_store(file);
    RawDb raw(file);
    EXPECT_EQ(dump(raw), before);
    ASSERT_TRUE(store->run_migrations());
    EXPECT_EQ(dump(raw), before);
}

// An older file keyed its sender facts by the mail's id and indexed them by identity as well.
TEST(StorageSchema, OlderSenderFactsMoveToTheRowidKeyWithTheirTallies) {
    // The setup first makes a current file, then turns its sender-fact tables back by hand to the
    // layout keyed by event_id. The inner block closes the store before that, so the statements
    // run on a file no store has open.
    TempDir dir;
    auto file = dir.path() / "pellora.sqlite3";
    {
        {
            auto store = open_store(file);
            RawDb raw(file);
            for (const char* id : {"e1", "e2", "e3"})
                insert_raw_event(raw, id, std::string(R"({"id":")") + id + R"(","subject":"Hi","sender":"a@x.org"})");
        }
        RawDb raw(file);
        // The insert trigger put all three mails into the lacking table. e1 and e2 are taken out
        // because they get facts below; e3 stays and must still be waiting after the migration.
        raw.exec("DELETE FROM mail_sender_fact_lacking WHERE event_rowid IN (SELECT rowid FROM mail_event "
                 "WHERE id IN ('e1', 'e2'))");
        // These two triggers belong to mail_event and would outlive the drop of mail_sender_fact.
        // The mail_sender_tally triggers are attached to that table and go with it, which leaves
        // the name mail_sender_tally_ai free for the trigger created below.
        raw.exec("DROP TRIGGER mail_sender_fact_au");
        raw.exec("DROP TRIGGER mail_sender_fact_ad");
        raw.exec("DROP TABLE mail_sender_fact");
        raw.exec("CREATE TABLE mail_sender_fact (event_id TEXT PRIMARY KEY, identity TEXT NOT NULL, "
                 "flagged INTEGER NOT NULL) WITHOUT ROWID");
        raw.exec("CREATE INDEX idx_mail_sender_fact_identity ON mail_sender_fact(identity, flagged)");
        raw.exec("CREATE TRIGGER mail_sender_fact_au AFTER UPDATE OF id, payload ON mail_event BEGIN DELETE FROM "
                 "mail_sender_fact WHERE event_id = old.id; INSERT OR IGNORE INTO mail_sender_fact_lacking(event_rowid) "
                 "VALUES (new.rowid); END");
        raw.exec("CREATE TRIGGER mail_sender_fact_ad AFTER DELETE ON mail_event BEGIN DELETE FROM mail_sender_fact "
                 "WHERE event_id = old.id; DELETE FROM mail_sender_fact_lacking WHERE event_rowid = old.rowid; END");
        // This trigger has the current name but a body without effect. A CREATE TRIGGER IF NOT
        // EXISTS would leave it in place, so the migration has to replace it for the tallies at
        // the end of the test to move.
        raw.exec("CREATE TRIGGER mail_sender_tally_ai AFTER INSERT ON mail_sender_fact BEGIN SELECT 1; END");
        // Facts of two stored mails and of one no longer stored; tallies that no longer add up.
        raw.exec("INSERT INTO mail_sender_fact VALUES ('e1', 'a@x.org', 1), ('e2', 'a@x.org', 0), "
                 "('gone', 'b@x.org', 0)");
        raw.exec("DELETE FROM mail_sender_tally");
        raw.exec("INSERT INTO mail_sender_tally VALUES ('a@x.org', 7, 7), ('b@x.org', 1, 0)");
    }
    auto store = open_store(file);
    RawDb raw(file);
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'idx_mail_sender_fact_identity'"), "0");
    // The facts are carried over with their values: only e1 is flagged, as inserted. The tally is
    // then recounted from them, 2 mails and 1 flagged in place of 7 and 7, and the second sender
    // vanishes because its only fact belonged to a mail that isn't stored.
    EXPECT_EQ(raw.rows("SELECT m.id, f.identity, f.flagged FROM mail_sender_fact f "
                       "JOIN mail_event m ON m.rowid = f.event_rowid ORDER BY m.id"),
              (Rows{{"e1", "a@x.org", "1"}, {"e2", "a@x.org", "0"}}));
    EXPECT_EQ(raw.rows("SELECT identity, mails, flagged FROM mail_sender_tally"), (Rows{{"a@x.org", "2", "1"}}));
    EXPECT_EQ(raw.rows("SELECT m.id FROM mail_sender_fact_lacking l JOIN mail_event m ON m.rowid = l.event_rowid"),
              (Rows{{"e3"}}));

    // Opening again changes nothing more.
    const std::string before = dump(raw);
    store.reset();
    store = open_store(file);
    EXPECT_EQ(dump(raw), before);

    // The mail table's triggers and the tallies' triggers follow the new key.
    storage_test::ok(store->put_mail_sender_facts(std::vector<MailSenderFact>{{"e3", "a@x.org", true}}));
    raw.exec("DELETE FROM mail_event WHERE id = 'e1'");
    raw.exec(R"(UPDATE mail_event SET payload = '{"id":"e2","subject":"Changed","sender":"a@x.org"}' WHERE id = 'e2')");
    // Worked through from 2 mails and 1 flagged: the fact for e3 makes it 3 and 2, deleting the
    // flagged e1 gives 2 and 1, and the new payload of e2 drops its fact, which leaves 1 and 1. e2
    // then waits in the lacking table, while e3 has left it.
    EXPECT_EQ(raw.rows("SELECT identity, mails, flagged FROM mail_sender_tally"), (Rows{{"a@x.org", "1", "1"}}));
    EXPECT_EQ(raw.rows("SELECT m.id FROM mail_sender_fact_lacking l JOIN mail_event m ON m.rowid = l.event_rowid"),
              (Rows{{"e2"}}));
}

// The file starts with two plain tables and no full-text table, so the open has to create the rest
// of the schema and also bring the stored rows up to date. In both tables the key a backfill looks
// for is tried missing, present as null, and set.
TEST(StorageSchema, OlderFileReceivesTheThreeBackfills) {
    TempDir dir;
    auto file = dir.path() / "pellora.sqlite3";
    {
        // The two tables as a writer before the full-text table and the newer payload keys left them.
        RawDb raw(file);
        raw.exec("CREATE TABLE mailbox_account (id TEXT PRIMARY KEY, email TEXT NOT NULL, status TEXT NOT NULL, "
                 "payload TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
        raw.exec("CREATE TABLE mail_event (id TEXT PRIMARY KEY, mailbox_id TEXT NOT NULL, message_uid TEXT NOT "
                 "NULL, message_id TEXT, decision TEXT NOT NULL, received_at TEXT NOT NULL, processed_at TEXT, "
                 "payload TEXT NOT NULL, UNIQUE(mailbox_id, message_uid))");
        for (auto [id, payload] : std::vector<std::pair<std::string, std::string>>{
                 {"missing", R"({"id":"missing","email":"a@x.org"})"},
                 {"null", R"({"id":"null","email":"b@x.org","body_cache_policy":null})"},
                 {"set", R"({"id":"set","email":"c@x.org","body_cache_policy":"store_headers_only"})"},
             })
            raw.exec("INSERT INTO mailbox_account VALUES ('" + id + "', 'x', '\"paused\"', '" + payload +
                     "', 't', 't')");
        // old carries a model but no ai_tier_used key, which marks it for the tier backfill.
        // nulltier has the key with null and must be passed over, so its model m2 survives.
        insert_raw_event(raw, "old", R"({"id":"old","subject":"Old","sender":"s@x.org","ai_model_used":"m1"})");
        insert_raw_event(raw, "nulltier",
                         R"({"id":"nulltier","subject":"N","sender":"t@x.org","ai_tier_used":null,"ai_model_used":"m2"})");
        insert_raw_event(raw, "tiered",
                         R"({"id":"tiered","subject":"T","sender":"u@x.org","body_preview":"p","ai_summary":"sum",)"
                         R"("ai_tier_used":"fast","ai_model_used":"m3","ai_degraded_from_tier":"capable"})");
    }
    auto store = open_store(file);
    RawDb raw(file);

    struct Case {
        std::string name;
        std::string sql;
        std::string expected;
    };
    // json_type gives SQL NULL for an absent key but the text null for a JSON null, and that
    // difference decides which mails are touched. For old, ai_model_used keeps its place in the
    // object and goes from m1 to null, while the keys it lacked are added at the end. Payloads are
    // compared as text, so key order counts.
    std::vector<Case> cases = {
        {"policy added when missing", "SELECT payload FROM mailbox_account WHERE id = 'missing'",
         R"({"id":"missing","email":"a@x.org","body_cache_policy":"store_full"})"},
        {"null policy kept", "SELECT payload FROM mailbox_account WHERE id = 'null'",
         R"({"id":"null","email":"b@x.org","body_cache_policy":null})"},
        {"set policy kept", "SELECT payload FROM mailbox_account WHERE id = 'set'",
         R"({"id":"set","email":"c@x.org","body_cache_policy":"store_headers_only"})"},
        {"tier keys added as null, model replaced", "SELECT payload FROM mail_event WHERE id = 'old'",
         R"({"id":"old","subject":"Old","sender":"s@x.org","ai_model_used":null,"ai_tier_used":null,)"
         R"("ai_degraded_from_tier":null,"ai_degrade_reason":null})"},
        {"null tier untouched", "SELECT payload FROM mail_event WHERE id = 'nulltier'",
         R"({"id":"nulltier","subject":"N","sender":"t@x.org","ai_tier_used":null,"ai_model_used":"m2"})"},
        {"set tier untouched", "SELECT json_extract(payload, '$.ai_degraded_from_tier') FROM mail_event "
                               "WHERE id = 'tiered'",
         "capable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raw.value(c.sql), c.expected);
    }

    // The full-text rows are made from the payloads, since the file had none. Fields the payload
    // lacks become empty text, not NULL; only tiered has a preview and a summary.
    Rows expected_fts = {
        {"aligned", "nulltier", "N", "t@x.org", "", ""},
        {"aligned", "old", "Old", "s@x.org", "", ""},
        {"aligned", "tiered", "T", "u@x.org", "p", "sum"},
    };
    EXPECT_EQ(fts_rows(raw), expected_fts);

    // A second start finds nothing left to do.
    std::string after = dump(raw);
    ASSERT_TRUE(store->run_migrations());
    EXPECT_EQ(dump(raw), after);
}

// A file from before the bodies had their own column: the column is added and every stored event's bodies
// move into it, so that the events read back exactly as they were stored.
TEST(StorageSchema, OlderFileHasTheBodiesOfItsEventsSetApart) {
    TempDir dir;
    auto file = dir.path() / "pellora.sqlite3";
    // This mail has a preview and fills the text, html and image fields. The next one has a text
    // and nothing else of these, and the split below leaves its text in a different place.
    MailEvent with_preview = storage_test::mail("e1", "mb", "1", std::nullopt, storage_test::ts("2025-03-01T08:00:00Z"));
    with_preview.body_preview = "预览";
    with_preview.body_text = "正文";
    with_preview.body_html = "<p>正文</p>";
    with_preview.body_images.push_back({"img1", "a.png", "image/png", "iVBORw0KGgo="});
    MailEvent text_only = storage_test::mail("e2", "mb", "2", std::nullopt, storage_test::ts("2025-03-01T09:00:00Z"));
    text_only.body_text = "only text";
    {
        RawDb raw(file);
        raw.exec("CREATE TABLE mail_event (id TEXT PRIMARY KEY, mailbox_id TEXT NOT NULL, message_uid TEXT NOT "
                 "NULL, message_id TEXT, decision TEXT NOT NULL, received_at TEXT NOT NULL, processed_at TEXT, "
                 "payload TEXT NOT NULL, UNIQUE(mailbox_id, message_uid))");
        for (const auto* e : {&with_preview, &text_only})
            insert_raw_event(raw, e->id, to_json_text(*e).value());
        insert_raw_event(raw, "bare", R"({"id":"bare","subject":"B","sender":"s@x.org"})");
    }
    auto store = open_store(file);
    RawDb raw(file);
    EXPECT_EQ(describe_columns(raw, "mail_event"), expected_tables().at("mail_event"));

    // e1 has its text, images and html moved to the bodies column. e2 keeps body_text in the
    // payload and moves only the empty image list and the null html; the separate check on its
    // payload below confirms it. bare has no body fields, so its bodies column stays NULL,
    // although the tier backfill still adds its keys.
    Rows expected_columns = {
        {"bare", R"({"id":"bare","subject":"B","sender":"s@x.org")"
                 R"(,"ai_tier_used":null,"ai_model_used":null,"ai_degraded_from_tier":null,"ai_degrade_reason":null})",
         std::nullopt},
        {"e1", "1", R"({"body_text":"正文","body_images":[{"id":"img1","filename":"a.png","mime_type":"image/png",)"
                    R"("data_base64":"iVBORw0KGgo="}],"body_html":"<p>正文</p>"})"},
        {"e2", "1", R"({"body_images":[],"body_html":null})"},
    };
    // For e1 and e2 the CASE does not return the payload but whether both keys are gone from it, 1
    // for true. json_type is used because it tells an absent key from one holding null.
    Rows columns = raw.rows("SELECT id, CASE WHEN id = 'bare' THEN payload ELSE "
                            "json_type(payload, '$.body_html') IS NULL AND json_type(payload, '$.body_images') IS NULL "
                            "END, bodies FROM mail_event ORDER BY id");
    EXPECT_EQ(columns, expected_columns);
    EXPECT_EQ(raw.value("SELECT json_extract(payload, '$.body_text') FROM mail_event WHERE id = 'e2'"), "only text");
    EXPECT_EQ(storage_test::ok(store->get_mail_event("e1")), with_preview);
    EXPECT_EQ(storage_test::ok(store->get_mail_event("e2")), text_only);
    EXPECT_EQ(raw.value("SELECT count(*) FROM mail_event_fts WHERE body_preview = '预览'"), "1");

    // A second start finds nothing left to do.
    std::string after = dump(raw);
    ASSERT_TRUE(store->run_migrations());
    EXPECT_EQ(dump(raw), after);

    // The bodies stay in the event's row until the event is written whole, then move to their own row.
    EXPECT_EQ(raw.count("mail_event_body"), 0);
    MailEvent decided = with_preview;
    decided.decision = MailDecision::Important;
    // This update leaves the bodies column as the migration wrote it, a JSON text, and changes the
    // rest of the event.
    ASSERT_TRUE(store->update_mail_event_keeping_bodies(decided));
    EXPECT_EQ(raw.value("SELECT typeof(bodies) FROM mail_event WHERE id = 'e1'"), "text");
    EXPECT_EQ(storage_test::ok(store->get_mail_event("e1")), decided);
    ASSERT_TRUE(store->update_mail_event(with_preview));
    // typeof and length joined together give blob0: after a whole write the column holds an empty
    // blob, neither NULL nor text, and the content lies in mail_event_body. Only e1 was written
    // whole, so that table has one row.
    EXPECT_EQ(raw.value("SELECT typeof(bodies) || length(bodies) FROM mail_event WHERE id = 'e1'"), "blob0");
    EXPECT_EQ(raw.count("mail_event_body"), 1);
    EXPECT_EQ(storage_test::ok(store->get_mail_event("e1")), with_preview);
}

// A stored text with bytes after its closing brace is refused when read whole; taking it apart for the
// bodies column (at start-up, or for a listing of a row stored whole) must not make it readable.
TEST(StorageSchema, TheBodiesSplitRefusesBytesAfterTheObject) {
    MailEvent event = storage_test::mail("tail", "mb", "1", std::nullopt, storage_test::ts("2025-03-01T08:00:00Z"));
    event.body_text = "正文";
    event.body_html = "<p>正文</p>";
    const std::string whole = to_json_text(event).value();
    std::string scratch;
    MailEvent read;
    // White space behind the object is legal JSON, so both the split and the read accept it. This
    // also shows that the object itself is good and that the refusals below come from the tail
    // alone.
    ASSERT_TRUE(mail_bodies::split(whole + " \n").bodies) << "white space after the object is fine";
    ASSERT_TRUE(mail_bodies::read_payload(whole + " \n", true, scratch, read));
    for (const std::string tail : {" x", "}", ",{}", "{}"}) {
        SCOPED_TRACE(tail);
        // A refused split hands the text back unchanged, tail included, with no bodies. The stored
        // bytes stay as they were, so the whole read still meets the extra bytes and fails. A
        // split that kept only the object would turn an unreadable row into a readable one.
        const auto columns = mail_bodies::split(whole + tail);
        EXPECT_FALSE(columns.bodies);
        EXPECT_EQ(columns.payload, whole + tail);
        EXPECT_FALSE(mail_bodies::read_payload(whole + tail, true, scratch, read));
    }
    EXPECT_FALSE(mail_bodies::split("{}x").bodies);
}

// A file whose full-text triggers found rows by `event_id` and whose full-text rows were numbered on
// their own: the triggers are replaced and every event ends with exactly one row at its own rowid.
TEST(StorageSchema, ScanningTriggersAndStrayRowsAreBroughtInLine) {
    TempDir dir;
    auto file = dir.path() / "pellora.sqlite3";
    {
        // The old shape is built without a store: the mail table lacks the bodies column, and the
        // three triggers are spelled out here because they must differ from the ones the schema
        // supplies.
        RawDb raw(file);
        raw.exec("CREATE TABLE mail_event (id TEXT PRIMARY KEY, mailbox_id TEXT NOT NULL, message_uid TEXT NOT "
                 "NULL, message_id TEXT, decision TEXT NOT NULL, received_at TEXT NOT NULL, processed_at TEXT, "
                 "payload TEXT NOT NULL, UNIQUE(mailbox_id, message_uid))");
        raw.exec("CREATE VIRTUAL TABLE mail_event_fts USING fts5(event_id UNINDEXED, subject, sender, "
                 "body_preview, ai_summary, tokenize = 'trigram')");
        const std::string values = "coalesce(json_extract(new.payload, '$.subject'), ''), "
                                   "coalesce(json_extract(new.payload, '$.sender'), ''), "
                                   "coalesce(json_extract(new.payload, '$.body_preview'), ''), "
                                   "coalesce(json_extract(new.payload, '$.ai_summary'), '')";
        // No rowid is given, so fts5 hands out the next number itself. That is what lets the rows
        // drift away from the events' own rowids.
        raw.exec("CREATE TRIGGER mail_event_fts_ai AFTER INSERT ON mail_event BEGIN INSERT INTO "
                 "mail_event_fts(event_id, subject, sender, body_preview, ai_summary) VALUES (new.id, " + values +
                 "); END");
        raw.exec("CREATE TRIGGER mail_event_fts_au AFTER UPDATE ON mail_event BEGIN DELETE FROM mail_event_fts "
                 "WHERE event_id = old.id; INSERT INTO mail_event_fts(event_id, subject, sender, body_preview, "
                 "ai_summary) VALUES (new.id, " + values + "); END");
        raw.exec("CREATE TRIGGER mail_event_fts_ad AFTER DELETE ON mail_event BEGIN DELETE FROM mail_event_fts "
                 "WHERE event_id = old.id; END");
        // Rows numbered 1.. by the full-text table while the events sit elsewhere; one orphan, one event
        // without a row, one event with two.
        raw.exec("INSERT INTO mail_event_fts(rowid, event_id, subject, sender, body_preview, ai_summary) "
                 "VALUES (1, 'ghost', 'Ghost', '', '', '')");
        // The ghost row takes number 1, so the inserts go out of step: a, b and c are events 1, 2
        // and 3 but get full-text rows 2, 3 and 4. Then c loses its row and a gains a second one.
        for (auto id : {"a", "b", "c"})
            insert_raw_event(raw, id, std::string(R"({"id":")") + id + R"(","subject":"S-)" + id +
                                          R"(","sender":"x@y.org","ai_tier_used":null})");
        raw.exec("DELETE FROM mail_event_fts WHERE event_id = 'c'");
        raw.exec("INSERT INTO mail_event_fts(event_id, subject, sender, body_preview, ai_summary) "
                 "VALUES ('a', 'S-a', 'x@y.org', '', '')");
        // Guards the setup: if the three events were already aligned, the realignment would not be
        // tested.
        ASSERT_NE(raw.value("SELECT count(*) FROM mail_event_fts f JOIN mail_event m ON m.rowid = f.rowid "
                            "AND m.id = f.event_id"),
                  "3");
    }
    auto store = open_store(file);
    RawDb raw(file);
    Rows expected = {
        {"aligned", "a", "S-a", "x@y.org", "", ""},
        {"aligned", "b", "S-b", "x@y.org", "", ""},
        {"aligned", "c", "S-c", "x@y.org", "", ""},
    };
    EXPECT_EQ(fts_rows(raw), expected);
    for (const auto& t : sqlite_schema::fts_triggers()) {
        SCOPED_TRACE(t.name);
        // SQLite stores a trigger's text without IF NOT EXISTS. The short prefix is therefore cut
        // off and the longer one put in its place before the text is compared with the statement
        // of the schema.
        EXPECT_EQ("CREATE TRIGGER IF NOT EXISTS " +
                      raw.value("SELECT sql FROM sqlite_master WHERE name = '" + std::string(t.name) + "'")
                          .substr(std::string_view("CREATE TRIGGER ").size()),
                  t.create_sql);
    }

    // The replaced triggers keep one row per event through an update and a delete.
    raw.exec("UPDATE mail_event SET payload = '{\"id\":\"b\",\"subject\":\"Changed\",\"sender\":\"x@y.org\"}' "
             "WHERE id = 'b'");
    raw.exec("DELETE FROM mail_event WHERE id = 'c'");
    expected = {
        {"aligned", "a", "S-a", "x@y.org", "", ""},
        {"aligned", "b", "Changed", "x@y.org", "", ""},
    };
    EXPECT_EQ(fts_rows(raw), expected);
}

// Triggers of the older statements are replaced and the full-text rows realigned even when the row
// counts agree, so that the count check alone is not what brings such a file in line.
TEST(StorageSchema, OlderTriggersWithMisplacedRowsAreRealignedAtEqualCounts) {
    TempDir dir;
    auto file = dir.path() / "pellora.sqlite3";
    {
        RawDb raw(file);
        raw.exec("CREATE TABLE mail_event (id TEXT PRIMARY KEY, mailbox_id TEXT NOT NULL, message_uid TEXT NOT "
                 "NULL, message_id TEXT, decision TEXT NOT NULL, received_at TEXT NOT NULL, processed_at TEXT, "
                 "payload TEXT NOT NULL, UNIQUE(mailbox_id, message_uid))");
        raw.exec("CREATE VIRTUAL TABLE mail_event_fts USING fts5(event_id UNINDEXED, subject, sender, "
                 "body_preview, ai_summary, tokenize = 'trigram')");
        raw.exec("CREATE TRIGGER mail_event_fts_ad AFTER DELETE ON mail_event BEGIN DELETE FROM mail_event_fts "
                 "WHERE event_id = old.id; END");
        for (auto id : {"a", "b"}) {
            insert_raw_event(raw, id, std::string(R"({"id":")") + id + R"(","subject":"S-)" + id +
                                          R"(","sender":"x@y.org","ai_tier_used":null})");
            // The events sit at rowids 1 and 2, their full-text rows at 10 and 11. Both tables
            // hold two rows, so a comparison of counts finds no difference. The rows are written
            // by hand because this file has no insert trigger.
            raw.exec(std::string("INSERT INTO mail_event_fts(rowid, event_id, subject, sender, body_preview, "
                                 "ai_summary) VALUES (") +
                     (id[0] == 'a' ? "10" : "11") + ", '" + id + "', 'S-" + id + "', 'x@y.org', '', '')");
        }
    }
    auto store = open_store(file);
    RawDb raw(file);
    EXPECT_EQ(fts_rows(raw), (Rows{{"aligned", "a", "S-a", "x@y.org", "", ""},
                                   {"aligned", "b", "S-b", "x@y.org", "", ""}}));
}

// A clearing cut short between its two deletes leaves mail without full-text rows; the next start finds
// the counts apart and rebuilds them.
TEST(StorageSchema, FullTextRowsComeBackAfterAClearingCutShort) {
    TempDir dir;
    auto file = dir.path() / "pellora.sqlite3";
    {
        auto store = open_store(file);
        RawDb raw(file);
        insert_raw_event(raw, "e1", R"({"id":"e1","subject":"One","sender":"a@x.org","ai_tier_used":null})");
        insert_raw_event(raw, "e2", R"({"id":"e2","subject":"Two","sender":"b@x.org","ai_tier_used":null})");
        // The mail stays and the full-text table is empty, 2 rows against 0. The delete is made
        // directly on the virtual table, so no trigger of mail_event runs and the mail's other
        // derived rows are untouched.
        raw.exec("DELETE FROM mail_event_fts");
    }
    auto store = open_store(file);
    RawDb raw(file);
    EXPECT_EQ(fts_rows(raw), (Rows{{"aligned", "e1", "One", "a@x.org", "", ""},
                                   {"aligned", "e2", "Two", "b@x.org", "", ""}}));
}

// Backfill 2 reaches its rows through the partial index, which holds only events still lacking the keys.
TEST(StorageSchema, TierBackfillFindsItsRowsThroughItsIndex) {
    TempDir dir;
    auto file = dir.path() / "pellora.sqlite3";
    auto store = open_store(file);
    RawDb raw(file);
    // The plan is made for the statement the schema itself supplies, so a change to its WHERE
    // clause that no longer fits the partial index shows up here.
    const std::string plan = query_plan(raw, std::string(sqlite_schema::tier_backfill()));
    EXPECT_NE(plan.find("USING INDEX idx_mail_event_lacking_tier_keys"), std::string::npos) << plan;

    // INDEXED BY makes the statement fail when the index cannot serve it, so the number is a count
    // of the index's entries and not the result of a table scan.
    const std::string in_index = "SELECT count(*) FROM mail_event INDEXED BY idx_mail_event_lacking_tier_keys "
                                 "WHERE json_type(payload, '$.ai_tier_used') IS NULL";
    ASSERT_TRUE(store->insert_mail_event(storage_test::mail("e1", "mb", "1", std::nullopt,
                                                            storage_test::ts("2025-03-01T08:00:00Z"))));
    insert_raw_event(raw, "old", R"({"id":"old","subject":"Old","sender":"s@x.org"})");
    EXPECT_EQ(raw.value(in_index), "1");  // only the older writer's event
    ASSERT_TRUE(store->run_migrations());
    // Once the key is written, even as null, the row no longer meets the index's condition and
    // leaves the index, so a further migration has no rows to visit there.
    EXPECT_EQ(raw.value(in_index), "0");
    EXPECT_EQ(raw.value("SELECT json_type(payload, '$.ai_tier_used') FROM mail_event WHERE id = 'old'"), "null");
}

// The engine migrates again right after the open; that finds the file unchanged and leaves it alone. A
// change since the open, made by another connection or by the store's own, is still migrated.
TEST(StorageSchema, MigratingAgainTakesEveryChangeSinceTheOpen) {
    // This mail has no ai_tier_used key, so the tier backfill must touch it. After the migration
    // the check reads the text null from json_type, which stands for a key that exists with a null
    // value.
    constexpr std::string_view kLacking = "INSERT INTO mail_event (id, mailbox_id, message_uid, decision, received_at, "
                                          "payload) VALUES ('old', 'mb', 'u-old', '\"pending\"', "
                                          "'2025-03-01T08:30:00+00:00', '{\"id\":\"old\",\"subject\":\"Old\"}')";
    const std::string tier = "SELECT json_type(payload, '$.ai_tier_used') FROM mail_event WHERE id = 'old'";
    struct Case {
        std::string name;
        std::function<void(SqliteStorage&, RawDb&)> change;
        std::function<void(RawDb&)> check;
    };
    // Runs SQL on the connection the store itself uses. The outer result tells whether the call
    // went through; the inner text is empty on success and otherwise SQLite's message. The ASSERT
    // macros leave only this lambda, not the test around it.
    const auto on_store = [](SqliteStorage& store, std::string_view sql) {
        auto done = SqliteStorageTestAccess::read_on_connection(
            store, [&](sqlite::Database& db) { return db.exec(sql) ? std::string() : db.last_error().message(); });
        ASSERT_TRUE(done);
        ASSERT_EQ(*done, "");
    };
    // The changes are a row written from outside, a row written on the store's own connection, and
    // a schema change that writes no mail at all. A test for change that watches only other
    // connections, or only counts written rows, would miss one of them.
    const std::vector<Case> cases = {
        {"another connection's mail without the tier keys", [&](SqliteStorage&, RawDb& raw) { raw.exec(std::string(kLacking)); },
         [&](RawDb& raw) { EXPECT_EQ(raw.value(tier), "null"); }},
        {"the store's own connection's mail without the tier keys",
         [&](SqliteStorage& store, RawDb&) { on_store(store, kLacking); },
         [&](RawDb& raw) { EXPECT_EQ(raw.value(tier), "null"); }},
        {"an index dropped on the store's own connection",
         [&](SqliteStorage& store, RawDb&) { on_store(store, "DROP INDEX idx_mail_event_lacking_tier_keys"); },
         [](RawDb& raw) {
             EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'idx_mail_event_lacking_tier_keys'"), "1");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = dir.path() / "pellora.sqlite3";
        auto store = open_store(file);
        RawDb raw(file);
        const std::string opened = dump(raw);
        // The first migration finds the file as the open left it and changes nothing. Having found
        // that once must not keep the second one from looking again, which is why the change is
        // made between the two calls.
        ASSERT_TRUE(store->run_migrations());
        EXPECT_EQ(dump(raw), opened);
        c.change(*store, raw);
        ASSERT_TRUE(store->run_migrations());
        c.check(raw);
    }
}

// The records of one target are found through their own index, not by reading the whole log.
TEST(StorageSchema, AuditRecordsOfATargetComeThroughTheirIndex) {
    TempDir dir;
    auto file = dir.path() / "pellora.sqlite3";
    auto store = open_store(file);
    RawDb raw(file);
    // Two things are checked: the rows are found by target_id, and the second index column,
    // created_at DESC, already gives the wanted order. A TEMP B-TREE step in the plan would mean
    // the rows are sorted afterwards.
    const std::string plan =
        query_plan(raw, "SELECT payload FROM audit_log WHERE target_id = 'run_1' ORDER BY created_at DESC");
    EXPECT_NE(plan.find("USING INDEX idx_audit_target"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// The reads made after every sync round and tick, and by every snapshot, go through indexes of their
// own, not the whole table.
TEST(StorageSchema, PerRoundReadsComeThroughTheirIndexes) {
    TempDir dir;
    auto file = dir.path() / "pellora.sqlite3";
    auto store = open_store(file);
    RawDb raw(file);
    // index is a piece of the plan text. Where it goes on into the brackets it also fixes which
    // columns narrow the search, not just which index is named.
    struct Case {
        std::string sql;
        std::string index;
    };
    // The wording of a statement counts. An index on an expression serves only a query that spells
    // the same expression, and the PELLORA_ macros put that spelling into the text by joining
    // string literals. Partial indexes likewise need their condition in the WHERE clause: the
    // second agent_ask query repeats the full status list beside the single status so that
    // idx_ask_pending can be used.
    const std::vector<Case> cases = {
        {"SELECT payload FROM reminder_task WHERE scheduled_at <= '2025' AND status IN ('\"pending\"', "
         "'\"failed\"') ORDER BY scheduled_at ASC",
         "USING INDEX idx_reminder_status_scheduled"},
        {"SELECT identity, mails, flagged > 0 FROM mail_sender_tally WHERE identity = 'a@x' AND mails > 0",
         "USING PRIMARY KEY (identity=?)"},
        {"SELECT payload FROM harness_run WHERE started_at >= '2025' ORDER BY started_at DESC, rowid",
         "USING INDEX idx_harness_run_started (started_at>?)"},
        {"SELECT payload FROM harness_run WHERE started_at IS NULL ORDER BY rowid",
         "USING INDEX idx_harness_run_started (started_at=?)"},
        {"SELECT payload FROM harness_run WHERE started_at IS NOT NULL ORDER BY started_at DESC, rowid LIMIT 20",
         "USING INDEX idx_harness_run_started"},
        {"SELECT payload FROM harness_run WHERE task_type = '\"classify_importance\"' AND started_at IS NOT NULL "
         "ORDER BY started_at DESC, rowid LIMIT 1",
         "USING INDEX idx_harness_run_task_started (task_type=?"},
        {"SELECT payload FROM harness_run ORDER BY started_at DESC, rowid", "USING INDEX idx_harness_run_started"},
        {"SELECT payload FROM harness_run WHERE event_id = 'e1' ORDER BY started_at DESC, rowid",
         "USING INDEX idx_harness_run_event (event_id=?)"},
        {"SELECT payload FROM harness_run INDEXED BY idx_harness_idempotency WHERE task_type = "
         "'\"synthesize_thread_line\"' AND input_hash = 'h' AND "
         "status = '\"failed\"' ORDER BY started_at DESC, rowid",
         "USING INDEX idx_harness_idempotency (task_type=? AND input_hash=? AND status=?)"},
        {"SELECT payload FROM thread_line WHERE state = '\"active\"' ORDER BY updated_at DESC, id LIMIT 300",
         "USING INDEX idx_thread_line_state"},
        {"SELECT COUNT(*) FROM thread_line WHERE state = '\"active\"'", "USING COVERING INDEX idx_thread_line_state"},
        {"SELECT payload FROM rule_hit_event WHERE hit_at >= '2025' ORDER BY hit_at DESC",
         "USING INDEX idx_rule_hit_event_time"},
        {"SELECT payload FROM decision_item WHERE status = '\"resolved\"' AND created_at >= '2025'",
         "USING INDEX idx_decision_item_status"},
        // The agent's tables: open and recent asks, newest messages, pending and fired wakeups, pending and
        // recently rejected memory candidates.
        {"SELECT payload FROM agent_ask WHERE status IN ('\"pending\"', '\"bubble_shown\"')",
         "USING INDEX idx_ask_pending"},
        {"SELECT payload FROM agent_ask WHERE status IN ('\"pending\"', '\"bubble_shown\"') AND status = "
         "'\"pending\"' ORDER BY created_at DESC, id",
         "USING INDEX idx_ask_pending"},
        {"SELECT payload FROM agent_ask WHERE " PELLORA_ASK_SHOWN_SECOND " >= '2025-01-01T00:00:00'",
         "USING INDEX idx_ask_shown_second"},
        {"SELECT payload FROM outgoing_message ORDER BY updated_at DESC, id LIMIT 40",
         "USING INDEX idx_outgoing_updated"},
        {"SELECT payload FROM reminder_task ORDER BY scheduled_at DESC, rowid LIMIT 50",
         "USING INDEX idx_reminder_scheduled"},
        {"SELECT payload FROM reminder_task WHERE scheduled_at >= '2025' ORDER BY scheduled_at DESC, rowid",
         "USING INDEX idx_reminder_scheduled (scheduled_at>?)"},
        {"SELECT payload FROM reminder_task WHERE event_id IN (SELECT value FROM json_each('[\"e1\",\"e2\"]')) "
         "ORDER BY scheduled_at DESC, rowid",
         "USING INDEX sqlite_autoindex_reminder_task_2 (event_id=?)"},
        {"SELECT rowid FROM mail_event WHERE id IN (SELECT value FROM json_each('[\"e1\",\"e2\"]')) "
         "ORDER BY received_at DESC, rowid",
         "USING INDEX sqlite_autoindex_mail_event_1 (id=?)"},
        {"SELECT payload FROM agent_wakeup WHERE status = '\"pending\"'", "USING INDEX idx_wakeup_pending_wake"},
        {"SELECT payload FROM agent_wakeup WHERE " PELLORA_WAKEUP_FIRED_SECOND " >= '2025-01-01T00:00:00'",
         "USING INDEX idx_wakeup_fired_second"},
        {"SELECT payload FROM memory_candidate WHERE status = '\"pending\"' ORDER BY created_at DESC, id",
         "USING INDEX idx_memory_candidate_status"},
        {"SELECT payload FROM memory_candidate WHERE status = '\"rejected\"' AND " PELLORA_CANDIDATE_REVIEWED_SECOND
         " >= '2025-01-01T00:00:00'",
         "USING INDEX idx_memory_candidate_reviewed_second (status=? AND <expr>>?)"},
        // The failed reminders a dispatch may still retry, without those whose retries are used up.
        {"SELECT payload FROM reminder_task INDEXED BY idx_reminder_failed_retries WHERE " PELLORA_REMINDER_FAILED
         " AND " PELLORA_REMINDER_RETRIES
         " < 3 AND scheduled_at <= '2025'",
         "USING INDEX idx_reminder_failed_retries (<expr><?)"},
        // The snapshot's newest mail: their keys from the receive-time index alone.
        {"SELECT rowid FROM mail_event ORDER BY received_at DESC, rowid LIMIT 1000",
         "USING COVERING INDEX idx_mail_event_received"},
        // A sync round's stored UIDs above its cursor: from the cursor up, not every mail of the mailbox.
        {"SELECT CAST(message_uid AS INTEGER) AS uid FROM mail_event WHERE mailbox_id = 'mb' "
         "AND CAST(message_uid AS INTEGER) > 9 AND message_uid NOT LIKE 'retired:%' "
         "AND message_uid GLOB '[0-9]*' AND json_extract(payload, '$.uid_validity') = 7 ORDER BY uid",
         "USING INDEX idx_mail_event_uid_number (mailbox_id=? AND <expr>>?)"},
        // The senders the rule candidates name, each once, through their index.
        {"SELECT DISTINCT " PELLORA_CANDIDATE_SENDER " AS sender FROM rule_candidate WHERE " PELLORA_CANDIDATE_SENDER
         " IS NOT NULL",
         "USING INDEX idx_rule_candidate_sender"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const std::string plan = query_plan(raw, c.sql);
        EXPECT_NE(plan.find(c.index), std::string::npos) << plan;
        // The runs come in their index's order, not sorted afterwards (the few of one input aside).
        if (c.sql.find("FROM harness_run") != std::string::npos && c.sql.find("input_hash") == std::string::npos) {
            // Index entries with equal started_at lie in rowid order, so the index alone satisfies
            // ORDER BY started_at DESC, rowid. The query by input_hash is left out because
            // idx_harness_idempotency does not contain started_at and its rows have to be sorted.
            EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
        }
        if (c.sql.find("FROM outgoing_message") != std::string::npos || c.sql.find("FROM rule_candidate") != std::string::npos ||
            (c.sql.find("ORDER BY scheduled_at DESC, rowid") != std::string::npos &&
             c.sql.find("json_each") == std::string::npos)) {
            // The json_each reminder query is exempt: it gathers rows event by event, so they must
            // be sorted by time afterwards. For the rule candidates, the missing temporary tree
            // also shows that DISTINCT is answered from the index order.
            EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
        }
    }
}

TEST(StorageSchema, TriggersKeepOneFullTextRowPerEvent) {
    TempDir dir;
    auto file = dir.path() / "pellora.sqlite3";
    auto store = open_store(file);
    RawDb raw(file);
    // e1 has no ai_summary key and e2 has it as null; both become empty text in the full-text row.
    insert_raw_event(raw, "e1", R"({"id":"e1","subject":"Hello","sender":"a@x.org","body_preview":"pv"})");
    insert_raw_event(raw, "e2", R"({"id":"e2","subject":"Second","sender":"b@x.org","ai_summary":null})");
    EXPECT_EQ(fts_rows(raw), (Rows{{"aligned", "e1", "Hello", "a@x.org", "pv", ""},
                                   {"aligned", "e2", "Second", "b@x.org", "", ""}}));

    // The new payload has no body_preview, and the full-text preview becomes empty: the row is
    // made again from the new payload, not merged with the old one. The second update leaves the
    // payload alone and must not add another row for e2.
    raw.exec("UPDATE mail_event SET payload = '{\"id\":\"e1\",\"subject\":\"Again\",\"sender\":\"a@x.org\","
             "\"ai_summary\":\"short\"}' WHERE id = 'e1'");
    raw.exec("UPDATE mail_event SET decision = '\"normal\"' WHERE id = 'e2'");
    EXPECT_EQ(fts_rows(raw), (Rows{{"aligned", "e1", "Again", "a@x.org", "", "short"},
                                   {"aligned", "e2", "Second", "b@x.org", "", ""}}));

    raw.exec("DELETE FROM mail_event WHERE id = 'e1'");
    EXPECT_EQ(fts_rows(raw), (Rows{{"aligned", "e2", "Second", "b@x.org", "", ""}}));
    // A new event may take the freed rowid; the delete trigger left nothing there to collide with.
    insert_raw_event(raw, "e3", R"({"id":"e3","subject":"Third","sender":"c@x.org"})");
    EXPECT_EQ(raw.count("mail_event_fts"), 2);
}

TEST(StorageSchema, MailEventUniqueKeys) {
    TempDir dir;
    auto file = dir.path() / "pellora.sqlite3";
    auto store = open_store(file);
    RawDb raw(file);
    // Opens its own connection per call and returns SQLite's plain result, so the messages carry
    // no prefix from the store. message_id is pasted in as SQL, which is why callers pass either
    // NULL or a text with its own quotes.
    auto insert = [&](std::string id, std::string mailbox, std::string uid, std::string message_id) {
        auto db = sqlite::Database::open(file.string(), 5000);
        return db->exec("INSERT INTO mail_event VALUES ('" + id + "', '" + mailbox + "', '" + uid + "', " +
                        message_id + ", '\"pending\"', 't', NULL, '{}', NULL)");
    };
    ASSERT_TRUE(insert("e1", "mb", "1", "'<m1>'"));
    struct Case {
        std::string name;
        std::string id, mailbox, uid, message_id;
        std::string error;  // empty: accepted
    };
    // Each refused row clashes with e1 in one key only: the reused id, for example, comes with the
    // unused uid 9. Both the uid and the message id are unique within a mailbox, not across them,
    // and mails without a message id do not clash because the partial index leaves NULL out.
    // Accepted rows stay in the table, so an added case needs a fresh uid.
    std::vector<Case> cases = {
        {"same uid", "e2", "mb", "1", "NULL", "UNIQUE constraint failed: mail_event.mailbox_id, mail_event.message_uid"},
        {"same message id", "e3", "mb", "2", "'<m1>'",
         "UNIQUE constraint failed: mail_event.mailbox_id, mail_event.message_id"},
        {"same id", "e1", "mb", "9", "NULL", "UNIQUE constraint failed: mail_event.id"},
        {"same uid other mailbox", "e4", "other", "1", "'<m1>'", ""},
        {"no message id", "e5", "mb", "5", "NULL", ""},
        {"no message id again", "e6", "mb", "6", "NULL", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = insert(c.id, c.mailbox, c.uid, c.message_id);
        if (c.error.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(StorageSchema, ClearAllEmptiesEveryTableAndTheSyncCursors) {
    TempDir dir;
    auto file = dir.path() / "pellora.sqlite3";
    auto store = open_store(file);
    RawDb raw(file);
    for (const auto& [table, columns] : expected_tables()) {
        // One row per table with every column filled with its own name.
        std::string values;
        // INTEGER columns get 1, payload gets an empty JSON object and the others their own name
        // as text. mail_rule thus receives 'id', 'rule_type', 1, 1, '{}' and 'updated_at'. The
        // payload must be valid JSON because triggers and indexes extract fields from it, and
        // malformed JSON would fail the insert.
        for (const auto& c : raw.rows("PRAGMA table_info(" + table + ")")) {
            if (!values.empty()) values += ", ";
            values += *c[2] == "INTEGER" ? "1" : *c[1] == "payload" ? "'{}'" : "'" + *c[1] + "'";
        }
        // OR REPLACE: the mail row's trigger has already filled the table of events lacking sender facts.
        raw.exec("INSERT OR REPLACE INTO " + table + " VALUES (" + values + ")");
    }
    ASSERT_EQ(raw.count("mail_event_fts"), 1);
    // The stored schema text is read before and after, so a clearing that dropped tables and lost
    // a trigger or an index when making them again would be noticed.
    const std::string master = "SELECT type, name, sql FROM sqlite_master ORDER BY type, name";
    auto schema_before = raw.rows(master);

    ASSERT_TRUE(store->clear_all());
    for (const auto& [table, columns] : expected_tables()) {
        SCOPED_TRACE(table);
        // The tally tables must be empty too, although triggers change them while rows are
        // deleted; a leftover row with a count of 0 would fail as well.
        EXPECT_EQ(raw.count(table), 0);
    }
    EXPECT_EQ(raw.count("mail_event_fts"), 0);
    EXPECT_EQ(raw.rows(master), schema_before);
    // The store stays usable.
    insert_raw_event(raw, "e1", R"({"id":"e1","subject":"After","sender":"a@x.org"})");
    EXPECT_EQ(raw.count("mail_event_fts"), 1);
}

// The store holds every mail body: under the usual umask 022 the file and its rollback journal are still
// readable by the user alone, and a store an older version left world-readable is tightened on opening.
TEST(StorageSchema, StoreAndJournalAreTheUsersAlone) {
    // The umask belongs to the whole process. The initialiser of old sets 022 and keeps the former
    // value, and the destructor puts it back even when a fatal check leaves the test early.
    struct UmaskGuard {
        mode_t old = ::umask(022);
        ~UmaskGuard() { ::umask(old); }
    } umask_guard;
    // The mask 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file
    // type that st_mode also holds. The lambda returns a value, so it has to use EXPECT and not
    // ASSERT.
    auto mode_of = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    TempDir dir;
    const auto file = dir.path() / "pellora.sqlite3";
    {
        auto store = open_store(file);
        EXPECT_EQ(mode_of(file), 0600u);
        // A writer's journal takes the file's mode.
        RawDb raw(file);
        // The journal exists only while a transaction is writing. BEGIN IMMEDIATE takes the write
        // lock, the CREATE TABLE makes SQLite start the journal, and the mode is read before
        // ROLLBACK, which removes both the journal and the probe table. SQLite gives a journal the
        // mode of its database file, so restricting the file covers both.
        raw.exec("BEGIN IMMEDIATE");
        raw.exec("CREATE TABLE probe (x)");
        const auto journal = std::filesystem::path(file.string() + "-journal");
        ASSERT_TRUE(std::filesystem::exists(journal));
        EXPECT_EQ(mode_of(journal), 0600u);
        raw.exec("ROLLBACK");
    }
    const auto older = dir.path() / "older.sqlite3";
    { RawDb raw(older); raw.exec("CREATE TABLE t (x)"); }
    // Confirms the starting point: a plain connection leaves the file readable by others, so the
    // 0600 after the open is the store's doing.
    ASSERT_EQ(mode_of(older), 0644u);
    auto store = open_store(older);
    EXPECT_EQ(mode_of(older), 0600u);
}

TEST(StorageSchema, OpeningFailures) {
    TempDir dir;
    // SQLite makes a missing file but not a missing directory, so this open fails. The message has
    // the path added to SQLite's own text, while the kind only says that the store failed.
    auto missing = dir.path() / "no-such-dir" / "pellora.sqlite3";
    auto r = SqliteStorage::open(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Storage);
    EXPECT_EQ(r.error().message(), "unable to open database file: " + missing.string());

    // The length 8 is given because a constructor from a plain C string would stop at the NUL.
    // Positions count from 0: b, a and d are 0 to 2, the NUL is 3. Read as a C string, such a path
    // would end at bad and name a different file, so it is refused.
    auto nul = SqliteStorage::open(std::filesystem::path(std::string("bad\0name", 8)));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind(), CoreErrorKind::Storage);
    EXPECT_EQ(nul.error().message(), "path contains a NUL byte at position 3");

    // An existing table without a column that an index of the batch names: the migration fails.
    auto file = dir.path() / "broken.sqlite3";
    {
        RawDb raw(file);
        // The table already exists, so a CREATE TABLE IF NOT EXISTS passes over it and the
        // mismatch only appears when an index asks for hit_at.
        raw.exec("CREATE TABLE rule_hit_event (id TEXT PRIMARY KEY, rule_id TEXT NOT NULL)");
    }
    auto broken = SqliteStorage::open(file);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), CoreErrorKind::Storage);
    EXPECT_EQ(broken.error().message(), "no such column: hit_at");
    // The schema goes in whole or not at all.
    RawDb raw(file);
    // This connection was opened after the failed open returned, so it sees what was left in the
    // file. Whatever the batch had created before the failing statement has been taken back with
    // it.
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'mail_rule'"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'mail_event'"), "0");
}

// The connection is opened without SQLite's own mutex; the store's lock alone must keep callers apart.
TEST(StorageSchema, ConcurrentCallersShareOneConnection) {
    // An in-memory database belongs to the connection that made it, so the threads cannot have one
    // each and their calls go through the same handle.
    auto store = SqliteStorage::open_in_memory();
    ASSERT_TRUE(store);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::vector<std::thread> threads;
    // The threads only count failures and leave the checks to the main thread; the counter is
    // atomic because they may raise it at the same time.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Thread and index together make the id, and the id serves as the uid too, so no
                // insert clashes with a unique key. The times differ as well, because i stays
                // below the step of 1000 between threads: thread 1, index 3 gives 1700001003.
                const std::string id = "e" + std::to_string(t) + "_" + std::to_string(i);
                auto at = Timestamp::from_unix(1700000000 + t * 1000 + i);
                if (!(*store)->insert_mail_event(storage_test::mail(id, "mb", id, std::nullopt, *at))) ++failures;
                if (!(*store)->list_mail_events()) ++failures;
                if (!(*store)->search_mail_events_fts("subject", 3)) ++failures;
            }
        });
    // The threads hold references to the locals of this test, so they must have ended before the
    // counter is read and before the store goes away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 threads with 50 inserts each make 200 mails; a smaller number would mean an insert was
    // lost although it reported success.
    EXPECT_EQ((*store)->list_mail_events()->size(), static_cast<size_t>(kThreads * kPerThread));
}

// An exception thrown while the lock is held comes back to that caller as an ordinary Storage
// error with the exception's text. From then on the lock counts as poisoned, and the later calls
// tried here, a migration, a clearing and a listing, return an error of their own instead of
// touching the connection.
TEST(StorageSchema, PoisonedLockFailsEveryLaterOperation) {
    auto store = SqliteStorage::open_in_memory();
    ASSERT_TRUE(store);
    auto first = SqliteStorageTestAccess::throw_while_locked(**store);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), CoreErrorKind::Storage);
    EXPECT_EQ(first.error().message(), "boom");
    // Both calls run while the list is built, before the first check. The listing is done apart
    // because its result has another type.
    for (auto r : {(*store)->run_migrations(), (*store)->clear_all()}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "storage error: sqlite connection lock poisoned");
    }
    auto read = (*store)->list_mail_events();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "storage error: sqlite connection lock poisoned");
}

}  // namespace
}  // namespace pellora::core
