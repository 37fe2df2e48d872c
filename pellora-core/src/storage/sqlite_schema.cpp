#include "storage/sqlite_schema.hpp"

#include <algorithm>
#include <ranges>
#include <string>
#include <vector>

#include "storage/sqlite_mail_bodies.hpp"

namespace pellora::core::sqlite_schema {

namespace {

// Each full-text row carries its mail event's rowid, so the triggers and the backfill reach it by rowid
// instead of scanning the table for `event_id` (which is UNINDEXED), and start-up stays linear.
//
// JSON text with every escaped NUL written as `with`: SQLite's JSON functions end a string at a NUL, so
// that a text read as stored would lose all after one. Escaped backslashes are set aside meanwhile, so
// that a backslash written before "u0000" stays as it is (and the text stays valid JSON).
#define PELLORA_NUL_AS(json, with) \
    "replace(replace(replace(" json ", '\\\\', char(1)), '\\u0000', " with "), char(1), '\\\\')"
// A value is read from its JSON text with every escaped NUL made a blank first, so that the search finds
// whatever follows one. Each of the four is a derived column of the mail table (fts_subject and so on,
// see kDerivedColumns): SQLite works out a written row's derived columns once, with the payload it has
// parsed for the others, and the full-text and ends triggers read them from there.
#define PELLORA_FTS_TEXT_OF(payload, key) \
    "coalesce(json_extract(" PELLORA_NUL_AS(payload " -> '$." key "'", "' '") ", '$'), '')"
#define PELLORA_FTS_TEXT(key) PELLORA_FTS_TEXT_OF("payload", key)
#define PELLORA_FTS_VALUES(row) \
    row ".fts_subject, " row ".fts_sender, " row ".fts_body_preview, " row ".fts_ai_summary"

#define PELLORA_FTS_INSERT_NEW                                                                    \
    "INSERT INTO mail_event_fts(rowid, event_id, subject, sender, body_preview, ai_summary) "      \
    "VALUES (new.rowid, new.id, " PELLORA_FTS_VALUES("new") ");"

// Every change of the mail table also moves its version, so a reader can tell cheaply whether the
// table changed since it last looked.
#define PELLORA_BUMP_MAIL_VERSION " UPDATE mail_event_version SET version = version + 1 WHERE id = 1;"

#define PELLORA_TRIGGER_AI                                                                        \
    "mail_event_fts_ai AFTER INSERT ON mail_event BEGIN " PELLORA_FTS_INSERT_NEW                  \
    PELLORA_BUMP_MAIL_VERSION " END"
#define PELLORA_TRIGGER_AU                                                                        \
    "mail_event_fts_au AFTER UPDATE ON mail_event BEGIN "                                         \
    "DELETE FROM mail_event_fts WHERE rowid = old.rowid; " PELLORA_FTS_INSERT_NEW                 \
    PELLORA_BUMP_MAIL_VERSION " END"
#define PELLORA_TRIGGER_AD                                                                        \
    "mail_event_fts_ad AFTER DELETE ON mail_event BEGIN "                                         \
    "DELETE FROM mail_event_fts WHERE rowid = old.rowid;" PELLORA_BUMP_MAIL_VERSION " END"

// The sender facts follow the mail through triggers: a stored event lacks them until a reader stores
// them, a change of its sender, subject or body preview drops them and makes it lack them again, and a
// removed event takes them along. A stored fact is therefore always current.
#define PELLORA_LACKS_FACTS_NEW "INSERT OR IGNORE INTO mail_sender_fact_lacking(event_rowid) VALUES (new.rowid);"
#define PELLORA_SENDER_FACT_TABLE(name) \
    name " (event_rowid INTEGER PRIMARY KEY, identity TEXT NOT NULL, flagged INTEGER NOT NULL)"
// Compared as the stored JSON texts: json_extract would end both values at a NUL and miss a change after it.
#define PELLORA_FACT_FIELD_CHANGED(field) \
    "(old.payload -> '$." field "') IS NOT (new.payload -> '$." field "')"
#define PELLORA_SENDER_FACT_AU                                                                              \
    "CREATE TRIGGER IF NOT EXISTS mail_sender_fact_au AFTER UPDATE OF id, payload ON mail_event WHEN "       \
    "old.id IS NOT new.id OR "                                                                              \
    PELLORA_FACT_FIELD_CHANGED("sender") " OR " PELLORA_FACT_FIELD_CHANGED("subject") " OR "                 \
    PELLORA_FACT_FIELD_CHANGED("body_preview") " BEGIN DELETE FROM mail_sender_fact WHERE event_rowid = old.rowid; " \
    PELLORA_LACKS_FACTS_NEW " END"

// The test of backfill 2, word for word in the partial index that serves it: SQLite uses a partial index
// only for a WHERE clause that contains its condition as written.
#define PELLORA_LACKS_TIER_KEYS "json_type(payload, '$.ai_tier_used') IS NULL"

// A mail event without an AI result (the key missing or null), word for word in the partial index that
// holds these events and in the two queries that go through it.
#define PELLORA_LACKS_AI_RESULT "json_extract(payload, '$.ai_processed_at') IS NULL"

constexpr std::string_view kTierBackfill =
    "UPDATE mail_event SET payload = json_set(payload, '$.ai_tier_used', NULL, '$.ai_model_used', NULL, "
    "'$.ai_degraded_from_tier', NULL, '$.ai_degrade_reason', NULL) WHERE " PELLORA_LACKS_TIER_KEYS;
// Whether backfill 2 has a row to change, through the same partial index.
constexpr std::string_view kLacksTierKeys = "SELECT EXISTS (SELECT 1 FROM mail_event WHERE " PELLORA_LACKS_TIER_KEYS ")";

constexpr std::string_view kLackingAiResultOrder =
    "SELECT rowid FROM mail_event WHERE " PELLORA_LACKS_AI_RESULT " ORDER BY received_at DESC, rowid";
constexpr std::string_view kMailVersion = "SELECT version FROM mail_event_version WHERE id = 1";
constexpr std::string_view kLackingAiResultCount = "SELECT count(*) FROM mail_event WHERE " PELLORA_LACKS_AI_RESULT;

constexpr TriggerDef kTriggers[] = {
    {"mail_event_fts_ai", "CREATE TRIGGER IF NOT EXISTS " PELLORA_TRIGGER_AI},
    {"mail_event_fts_au", "CREATE TRIGGER IF NOT EXISTS " PELLORA_TRIGGER_AU},
    {"mail_event_fts_ad", "CREATE TRIGGER IF NOT EXISTS " PELLORA_TRIGGER_AD},
};

// A no-op inside a transaction: it is set before the schema's.
constexpr std::string_view kForeignKeys = "PRAGMA foreign_keys = ON";

// The mail table without its derived columns, as a rebuild makes it before adding them; the stored
// columns, in the order a rebuild of the table copies them.
#define PELLORA_MAIL_STORED_COLUMNS \
    "id, mailbox_id, message_uid, message_id, decision, received_at, processed_at, payload, bodies"
#define PELLORA_MAIL_COLUMN_DEFS                                                                             \
    "id TEXT PRIMARY KEY, mailbox_id TEXT NOT NULL, message_uid TEXT NOT NULL, message_id TEXT, "            \
    "decision TEXT NOT NULL, received_at TEXT NOT NULL, processed_at TEXT, payload TEXT NOT NULL, bodies TEXT"
#define PELLORA_MAIL_CONSTRAINTS "UNIQUE(mailbox_id, message_uid)"
#define PELLORA_MAIL_TABLE "mail_event (" PELLORA_MAIL_COLUMN_DEFS ", " PELLORA_MAIL_CONSTRAINTS ")"

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS mailbox_account (id TEXT PRIMARY KEY, email TEXT NOT NULL, status TEXT NOT NULL, "
    "payload TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);\n"

    "CREATE TABLE IF NOT EXISTS mail_rule (id TEXT PRIMARY KEY, rule_type TEXT NOT NULL, priority INTEGER NOT NULL, "
    "enabled INTEGER NOT NULL, payload TEXT NOT NULL, updated_at TEXT NOT NULL);\n"

    "CREATE TABLE IF NOT EXISTS rule_candidate (id TEXT PRIMARY KEY, status TEXT NOT NULL, payload TEXT NOT NULL, "
    "created_at TEXT NOT NULL, reviewed_at TEXT);\n"

    "CREATE TABLE IF NOT EXISTS rule_hit_event (id TEXT PRIMARY KEY, rule_id TEXT NOT NULL, event_id TEXT NOT NULL, "
    "hit_at TEXT NOT NULL, payload TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_rule_hit_event_rule_time ON rule_hit_event(rule_id, hit_at DESC);\n"

    "CREATE TABLE IF NOT EXISTS " PELLORA_MAIL_TABLE ";\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_mail_event_message_id ON mail_event(mailbox_id, message_id) "
    "WHERE message_id IS NOT NULL;\n"
    // Holds only the events that still lack the AI-tier keys (none, once backfilled), so that the
    // start-up backfill finds them without reading every payload. Its condition is the backfill's own.
    "CREATE INDEX IF NOT EXISTS idx_mail_event_lacking_tier_keys ON mail_event(id) "
    "WHERE " PELLORA_LACKS_TIER_KEYS ";\n"
    // Holds only the events without an AI result, newest first, so that the AI batch and its count read
    // those and not the whole table. Its condition must stand word for word in their WHERE clauses.
    "CREATE INDEX IF NOT EXISTS idx_mail_event_lacking_ai_result ON mail_event(received_at DESC) "
    "WHERE " PELLORA_LACKS_AI_RESULT ";\n"
    // The listing order, with the columns the page filters test, so that a page and its count find and
    // skip rows without reading their payloads.
    "CREATE INDEX IF NOT EXISTS idx_mail_event_received ON mail_event(received_at DESC, decision, mailbox_id);\n"
    // The mail of each decision and mailbox in the order stored, so that a page search counts its matches
    // inside (or outside) the filter without walking the whole listing. Keyed by one expression, which
    // only that count spells: a plain (decision, mailbox_id) index would draw the listings away from the
    // index of their order.
    "CREATE INDEX IF NOT EXISTS idx_mail_event_decision ON mail_event(json_array(decision, mailbox_id));\n"
    // Each mailbox's mail by its UID as a number, so that a sync round finds the stored UIDs above its cursor
    // (usually none) without reading every payload of the mailbox. The expression stands word for word in
    // that query.
    "CREATE INDEX IF NOT EXISTS idx_mail_event_uid_number ON mail_event(mailbox_id, CAST(message_uid AS INTEGER));\n"

    // The bodies of the mail events whose `bodies` column is the empty blob, keyed by the event's rowid
    // (see sqlite_mail_bodies.hpp): the texts as they are, the images as their JSON array, the HTML last
    // so that a read without it stops before its pages. Removed with their event.
    "CREATE TABLE IF NOT EXISTS mail_event_body (event_rowid INTEGER PRIMARY KEY, body_text TEXT, "
    "body_images TEXT, body_html TEXT);\n"
    "CREATE TRIGGER IF NOT EXISTS mail_event_body_ad AFTER DELETE ON mail_event BEGIN "
    "DELETE FROM mail_event_body WHERE event_rowid = old.rowid; END;\n"

    "CREATE TABLE IF NOT EXISTS mail_event_version (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "version INTEGER NOT NULL);\n"
    "INSERT OR IGNORE INTO mail_event_version (id, version) VALUES (1, 0);\n"

    // Keyed by the mail's rowid, as the mail lacking facts are: a new mail's fact goes at the end.
    "CREATE TABLE IF NOT EXISTS " PELLORA_SENDER_FACT_TABLE("mail_sender_fact") ";\n"
    "CREATE TABLE IF NOT EXISTS mail_sender_fact_lacking (event_rowid INTEGER PRIMARY KEY);\n"
    "CREATE TRIGGER IF NOT EXISTS mail_sender_fact_ai AFTER INSERT ON mail_event BEGIN " PELLORA_LACKS_FACTS_NEW
    " END;\n"
    PELLORA_SENDER_FACT_AU ";\n"
    "CREATE TRIGGER IF NOT EXISTS mail_sender_fact_ad AFTER DELETE ON mail_event BEGIN "
    "DELETE FROM mail_sender_fact WHERE event_rowid = old.rowid; "
    "DELETE FROM mail_sender_fact_lacking WHERE event_rowid = old.rowid; END;\n"

    "CREATE VIRTUAL TABLE IF NOT EXISTS mail_event_fts USING fts5(event_id UNINDEXED, subject, sender, "
    "body_preview, ai_summary, tokenize = 'trigram');\n"
    "CREATE TRIGGER IF NOT EXISTS " PELLORA_TRIGGER_AI ";\n"
    "CREATE TRIGGER IF NOT EXISTS " PELLORA_TRIGGER_AU ";\n"
    "CREATE TRIGGER IF NOT EXISTS " PELLORA_TRIGGER_AD ";\n"

    "CREATE TABLE IF NOT EXISTS reminder_task (id TEXT PRIMARY KEY, event_id TEXT NOT NULL, channel TEXT NOT NULL, "
    "status TEXT NOT NULL, scheduled_at TEXT NOT NULL, payload TEXT NOT NULL, UNIQUE(event_id, channel));\n"
    // The due reminders (pending or failed, by time), read after every sync round and tick, without the
    // delivered ones that pile up over the years.
    "CREATE INDEX IF NOT EXISTS idx_reminder_status_scheduled ON reminder_task(status, scheduled_at);\n"

    "CREATE TABLE IF NOT EXISTS memory_candidate (id TEXT PRIMARY KEY, event_id TEXT NOT NULL, status TEXT NOT NULL, "
    "payload TEXT NOT NULL, created_at TEXT NOT NULL);\n"

    "CREATE TABLE IF NOT EXISTS memory_item (id TEXT PRIMARY KEY, status TEXT NOT NULL, payload TEXT NOT NULL, "
    "updated_at TEXT NOT NULL);\n"

    "CREATE TABLE IF NOT EXISTS harness_run (id TEXT PRIMARY KEY, event_id TEXT NOT NULL, task_type TEXT NOT NULL, "
    "status TEXT NOT NULL, input_hash TEXT NOT NULL, payload TEXT NOT NULL, started_at TEXT, finished_at TEXT);\n"
    "CREATE INDEX IF NOT EXISTS idx_harness_idempotency ON harness_run(task_type, input_hash, status);\n"

    "CREATE TABLE IF NOT EXISTS audit_log (id TEXT PRIMARY KEY, action TEXT NOT NULL, target_type TEXT NOT NULL, "
    "target_id TEXT NOT NULL, created_at TEXT NOT NULL, payload TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_audit_created_at ON audit_log(created_at DESC);\n"
    // The records of one target (a run, a mail, a rule), newest first, without reading the whole log.
    "CREATE INDEX IF NOT EXISTS idx_audit_target ON audit_log(target_id, created_at DESC);\n"

    "CREATE TABLE IF NOT EXISTS notification_event (id TEXT PRIMARY KEY, reminder_id TEXT NOT NULL, "
    "event_id TEXT NOT NULL, channel TEXT NOT NULL, shown_at TEXT NOT NULL, responded_at TEXT, user_action TEXT, "
    "payload TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_notify_event ON notification_event(event_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_notify_shown ON notification_event(shown_at DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_notify_responded ON notification_event(responded_at);\n"

    "CREATE TABLE IF NOT EXISTS thread_line (id TEXT PRIMARY KEY, state TEXT NOT NULL, source_run_id TEXT NOT NULL, "
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, payload TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_thread_line_state ON thread_line(state, updated_at DESC);\n"

    "CREATE TABLE IF NOT EXISTS decision_item (id TEXT PRIMARY KEY, event_id TEXT NOT NULL, status TEXT NOT NULL, "
    "created_at TEXT NOT NULL, payload TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_decision_item_status ON decision_item(status, created_at DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_decision_item_event ON decision_item(event_id);\n"

    "CREATE TABLE IF NOT EXISTS outgoing_message (id TEXT PRIMARY KEY, mailbox_id TEXT NOT NULL, "
    "status TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, payload TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_outgoing_status_updated ON outgoing_message(status, updated_at DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_outgoing_mailbox ON outgoing_message(mailbox_id);\n"

    "CREATE TABLE IF NOT EXISTS focus_project (id TEXT PRIMARY KEY, status TEXT NOT NULL, priority TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, payload TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_focus_status_priority ON focus_project(status, priority, updated_at DESC);\n"

    "CREATE TABLE IF NOT EXISTS agent_wakeup (id TEXT PRIMARY KEY, target_kind TEXT NOT NULL, target_id TEXT NOT NULL, "
    "kind TEXT NOT NULL, wake_at TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, "
    "payload TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_wakeup_pending_wake ON agent_wakeup(status, wake_at) "
    "WHERE status = '\"pending\"';\n"
    "CREATE INDEX IF NOT EXISTS idx_wakeup_target ON agent_wakeup(target_kind, target_id, status);\n"

    "CREATE TABLE IF NOT EXISTS agent_ask (id TEXT PRIMARY KEY, kind TEXT NOT NULL, urgency TEXT NOT NULL, "
    "status TEXT NOT NULL, created_at TEXT NOT NULL, expires_at TEXT, payload TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_ask_pending ON agent_ask(status, urgency, created_at DESC) "
    "WHERE status IN ('\"pending\"', '\"bubble_shown\"');\n"
    "CREATE INDEX IF NOT EXISTS idx_ask_kind_created ON agent_ask(kind, created_at DESC);\n"

    "CREATE TABLE IF NOT EXISTS user_assignment (id TEXT PRIMARY KEY, status TEXT NOT NULL, priority TEXT NOT NULL, "
    "linked_focus_id TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, payload TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_assignment_active ON user_assignment(status, priority, updated_at DESC) "
    "WHERE status IN ('\"active\"', '\"triggered\"', '\"awaiting_user_response\"');\n"
    "CREATE INDEX IF NOT EXISTS idx_assignment_focus ON user_assignment(linked_focus_id);\n"

    "CREATE TABLE IF NOT EXISTS assignment_candidate (id TEXT PRIMARY KEY, status TEXT NOT NULL, "
    "created_at TEXT NOT NULL, reviewed_at TEXT, payload TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_assignment_candidate_status ON assignment_candidate(status, created_at DESC);\n"

    "CREATE TABLE IF NOT EXISTS chat_session (id TEXT PRIMARY KEY, status TEXT NOT NULL, started_at TEXT NOT NULL, "
    "last_activity_at TEXT NOT NULL, payload TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS idx_chat_session_active ON chat_session(status, last_activity_at DESC) "
    "WHERE status = '\"active\"';\n"

    "CREATE TABLE IF NOT EXISTS chat_turn (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, seq INTEGER NOT NULL, "
    "role TEXT NOT NULL, created_at TEXT NOT NULL, payload TEXT NOT NULL, UNIQUE(session_id, seq));\n"
    "CREATE INDEX IF NOT EXISTS idx_chat_turn_session_seq ON chat_turn(session_id, seq);\n"

    "CREATE TABLE IF NOT EXISTS cloud_sync_state (kind TEXT PRIMARY KEY, pull_cursor_ms INTEGER NOT NULL DEFAULT 0, "
    "last_push_ms INTEGER, updated_at TEXT NOT NULL);\n";

// ---------------------------------------------------------------------------------------------------
// The agent's tables that grow with time, read by the snapshot and the first tick without the rows that
// pile up: the newest outgoing messages, the open and recent asks, the pending and recently fired
// wakeups, the pending and recently rejected memory candidates; and the rule candidates' senders. The
// times kept only in a payload are indexed by their whole second (the first 19 characters, alike in the
// payload's and the columns' spelling), a bound that lets no later row out; the reads compare the exact
// times afterwards. A file made before them gets them at its next open. The indexed expressions are in
// the header, for the reads.
constexpr std::string_view kAgentReadIndexes =
    "CREATE INDEX IF NOT EXISTS idx_outgoing_updated ON outgoing_message(updated_at DESC, id);\n"
    "CREATE INDEX IF NOT EXISTS idx_ask_shown_second ON agent_ask(" PELLORA_ASK_SHOWN_SECOND ");\n"
    "CREATE INDEX IF NOT EXISTS idx_wakeup_fired_second ON agent_wakeup(" PELLORA_WAKEUP_FIRED_SECOND ");\n"
    "CREATE INDEX IF NOT EXISTS idx_memory_candidate_status ON memory_candidate(status, created_at DESC, id);\n"
    "CREATE INDEX IF NOT EXISTS idx_memory_candidate_reviewed_second ON memory_candidate(status, "
    PELLORA_CANDIDATE_REVIEWED_SECOND ");\n"
    // The senders the rule candidates name, which every sync round's follow-up reads.
    "CREATE INDEX IF NOT EXISTS idx_rule_candidate_sender ON rule_candidate(" PELLORA_CANDIDATE_SENDER ");\n";

// The failed reminders by retry count, then time: a dispatch reads those it may still retry without the
// ones whose retries are used up, which stay failed for good.
constexpr std::string_view kReminderRetryIndexes =
    "CREATE INDEX IF NOT EXISTS idx_reminder_failed_retries ON reminder_task(" PELLORA_REMINDER_RETRIES
    ", scheduled_at) WHERE " PELLORA_REMINDER_FAILED ";\n";

// How many notifications each sender got, by the user's reaction ('' while there is none), and how many
// memory candidates there are of each status and kind: counters kept beside their tables by triggers, so
// that the overview's all-time figures do not read every notification and candidate. They count what the
// payloads hold, as the decoders read them. A file made before them is counted once at its next open.
#define PELLORA_PAYLOAD_TEXT(row, key) "coalesce(json_extract(" row ".payload, '$." key "'), '')"
#define PELLORA_COUNTER_KEYED(a, ka, b, kb, row) \
    a " = " PELLORA_PAYLOAD_TEXT(row, ka) " AND " b " = " PELLORA_PAYLOAD_TEXT(row, kb)
#define PELLORA_COUNTER_CHANGED(ka, kb) \
    PELLORA_PAYLOAD_TEXT("old", ka) " IS NOT " PELLORA_PAYLOAD_TEXT("new", ka) " OR " PELLORA_PAYLOAD_TEXT("old", kb) \
    " IS NOT " PELLORA_PAYLOAD_TEXT("new", kb)
// The triggers of one counter table `t` (key columns a and b, taken from payload keys ka and kb; count n)
// on the record table `rec`.
#define PELLORA_COUNTER_TRIGGERS(t, n, a, ka, b, kb, rec)                                                    \
    "CREATE TRIGGER IF NOT EXISTS " t "_ai AFTER INSERT ON " rec " BEGIN "                                  \
    PELLORA_COUNTER_ADD(t, n, ka, kb, "new") "END;\n"                                                        \
    "CREATE TRIGGER IF NOT EXISTS " t "_ad AFTER DELETE ON " rec " BEGIN "                                  \
    PELLORA_COUNTER_REMOVE(t, n, a, ka, b, kb, "old") "END;\n"                                               \
    "CREATE TRIGGER IF NOT EXISTS " t "_au AFTER UPDATE OF payload ON " rec " WHEN "                        \
    PELLORA_COUNTER_CHANGED(ka, kb) " BEGIN " PELLORA_COUNTER_REMOVE(t, n, a, ka, b, kb, "old")              \
    PELLORA_COUNTER_ADD(t, n, ka, kb, "new") "END;\n"
#define PELLORA_COUNTER_ADD(t, n, ka, kb, row)                                                              \
    "INSERT INTO " t " VALUES (" PELLORA_PAYLOAD_TEXT(row, ka) ", " PELLORA_PAYLOAD_TEXT(row, kb) ", 1) "    \
    "ON CONFLICT DO UPDATE SET " n " = " n " + 1; "
#define PELLORA_COUNTER_REMOVE(t, n, a, ka, b, kb, row)                                                     \
    "UPDATE " t " SET " n " = " n " - 1 WHERE " PELLORA_COUNTER_KEYED(a, ka, b, kb, row) "; "                 \
    "DELETE FROM " t " WHERE " PELLORA_COUNTER_KEYED(a, ka, b, kb, row) " AND " n " <= 0; "
#define PELLORA_COUNTER_BACKFILL(t, a, ka, b, kb, rec)                                                      \
    "INSERT INTO " t " SELECT " a ", " b ", count(*) FROM (SELECT " PELLORA_PAYLOAD_TEXT("r", ka) " AS " a  \
    ", " PELLORA_PAYLOAD_TEXT("r", kb) " AS " b " FROM " rec " r) GROUP BY " a ", " b

constexpr std::string_view kNotificationCountSchema =
    "CREATE TABLE IF NOT EXISTS notification_response_count (sender TEXT NOT NULL, action TEXT NOT NULL, "
    "shown INTEGER NOT NULL, PRIMARY KEY (sender, action)) WITHOUT ROWID;\n"
    PELLORA_COUNTER_TRIGGERS("notification_response_count", "shown", "sender", "sender", "action", "user_action",
                             "notification_event");
constexpr std::string_view kNotificationCountBackfill = PELLORA_COUNTER_BACKFILL(
    "notification_response_count", "sender", "sender", "action", "user_action", "notification_event");

constexpr std::string_view kCandidateCountSchema =
    "CREATE TABLE IF NOT EXISTS memory_candidate_count (status TEXT NOT NULL, kind TEXT NOT NULL, "
    "candidates INTEGER NOT NULL, PRIMARY KEY (status, kind)) WITHOUT ROWID;\n"
    PELLORA_COUNTER_TRIGGERS("memory_candidate_count", "candidates", "status", "status", "kind", "kind",
                             "memory_candidate");
constexpr std::string_view kCandidateCountBackfill =
    PELLORA_COUNTER_BACKFILL("memory_candidate_count", "status", "status", "kind", "kind", "memory_candidate");

// How many reminders there are of each status, by the status column the reminder's writes keep.
constexpr std::string_view kReminderCountSchema =
    "CREATE TABLE IF NOT EXISTS reminder_status_count (status TEXT PRIMARY KEY, reminders INTEGER NOT NULL) "
    "WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS idx_reminder_scheduled ON reminder_task(scheduled_at DESC);\n"
    "CREATE TRIGGER IF NOT EXISTS reminder_status_count_ai AFTER INSERT ON reminder_task BEGIN "
    "INSERT INTO reminder_status_count VALUES (new.status, 1) ON CONFLICT DO UPDATE SET reminders = reminders + 1; "
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS reminder_status_count_ad AFTER DELETE ON reminder_task BEGIN "
    "UPDATE reminder_status_count SET reminders = reminders - 1 WHERE status = old.status; "
    "DELETE FROM reminder_status_count WHERE status = old.status AND reminders <= 0; END;\n"
    "CREATE TRIGGER IF NOT EXISTS reminder_status_count_au AFTER UPDATE OF status ON reminder_task WHEN "
    "old.status IS NOT new.status BEGIN "
    "UPDATE reminder_status_count SET reminders = reminders - 1 WHERE status = old.status; "
    "DELETE FROM reminder_status_count WHERE status = old.status AND reminders <= 0; "
    "INSERT INTO reminder_status_count VALUES (new.status, 1) ON CONFLICT DO UPDATE SET reminders = reminders + 1; "
    "END;\n";
constexpr std::string_view kReminderCountBackfill =
    "INSERT INTO reminder_status_count SELECT status, count(*) FROM reminder_task GROUP BY status";

// The last two characters of each of a mail's searchable values, ASCII lower-cased as LIKE compares
// them. The trigram index holds every piece of three characters of the same values: a value holds a
// two-character term where a piece starts with it, or at its very end, where no piece starts; those
// ends are kept here, by triggers beside the full-text ones, so that a two-character term is found
// through the index and these ends instead of a scan (see the mail search). A row here only names a
// candidate: the search tests the text of the ones the index did not find.
#define PELLORA_TAIL_VALUES(row)                                                                         \
    "SELECT " row ".fts_subject AS v UNION ALL SELECT " row ".fts_sender UNION ALL SELECT "               \
    row ".fts_body_preview UNION ALL SELECT " row ".fts_ai_summary"
// The old values are read out of the old payload by the trigger itself, when it runs: a trigger that
// names a derived column of the old row has SQLite work it out before every update, whether the trigger
// then runs or not.
#define PELLORA_OLD_TAIL_VALUES                                                                          \
    "SELECT " PELLORA_FTS_TEXT_OF("old.payload", "subject") " AS v UNION ALL SELECT "                     \
    PELLORA_FTS_TEXT_OF("old.payload", "sender") " UNION ALL SELECT "                                     \
    PELLORA_FTS_TEXT_OF("old.payload", "body_preview") " UNION ALL SELECT "                               \
    PELLORA_FTS_TEXT_OF("old.payload", "ai_summary")
#define PELLORA_TAILS_ADD(row)                                                                           \
    "INSERT OR IGNORE INTO mail_event_tail SELECT lower(substr(v, -2)), " row ".rowid FROM ("             \
    PELLORA_TAIL_VALUES(row) ") WHERE length(v) >= 2; "
#define PELLORA_TAILS_REMOVE                                                                             \
    "DELETE FROM mail_event_tail WHERE event_rowid = old.rowid AND tail IN (SELECT lower(substr(v, -2)) " \
    "FROM (" PELLORA_OLD_TAIL_VALUES ")); "

#define PELLORA_TAIL_AI "mail_event_tail_ai AFTER INSERT ON mail_event BEGIN " PELLORA_TAILS_ADD("new") "END"
#define PELLORA_TAIL_AU                                                                                  \
    "mail_event_tail_au AFTER UPDATE ON mail_event WHEN old.rowid IS NOT new.rowid OR "                  \
    PELLORA_FACT_FIELD_CHANGED("subject") " OR " PELLORA_FACT_FIELD_CHANGED("sender") " OR "             \
    PELLORA_FACT_FIELD_CHANGED("body_preview") " OR " PELLORA_FACT_FIELD_CHANGED("ai_summary") " BEGIN " \
    PELLORA_TAILS_REMOVE PELLORA_TAILS_ADD("new") "END"
#define PELLORA_TAIL_AD "mail_event_tail_ad AFTER DELETE ON mail_event BEGIN " PELLORA_TAILS_REMOVE "END"

constexpr std::string_view kTailSchema =
    "CREATE TABLE IF NOT EXISTS mail_event_tail (tail TEXT NOT NULL, event_rowid INTEGER NOT NULL, "
    "PRIMARY KEY (tail, event_rowid)) WITHOUT ROWID;\n"
    "CREATE TRIGGER IF NOT EXISTS " PELLORA_TAIL_AI ";\n"
    "CREATE TRIGGER IF NOT EXISTS " PELLORA_TAIL_AU ";\n"
    "CREATE TRIGGER IF NOT EXISTS " PELLORA_TAIL_AD ";\n";

// The same triggers, for a file whose triggers were written another way (they keep the same ends: the
// rows need no refill when one is replaced).
constexpr TriggerDef kTailTriggers[] = {
    {"mail_event_tail_ai", "CREATE TRIGGER IF NOT EXISTS " PELLORA_TAIL_AI},
    {"mail_event_tail_au", "CREATE TRIGGER IF NOT EXISTS " PELLORA_TAIL_AU},
    {"mail_event_tail_ad", "CREATE TRIGGER IF NOT EXISTS " PELLORA_TAIL_AD},
};

// The ends of every mail, read from its full-text row (which holds the same values), in key order. The
// full-text rows are read once, each row's four values taken from it in turn.
constexpr std::string_view kTailFill =
    "DELETE FROM mail_event_tail; "
    "INSERT OR IGNORE INTO mail_event_tail SELECT lower(substr(v, -2)), r FROM (SELECT f.rowid AS r, "
    "CASE k.column1 WHEN 0 THEN f.subject WHEN 1 THEN f.sender WHEN 2 THEN f.body_preview ELSE f.ai_summary END "
    "AS v FROM mail_event_fts f CROSS JOIN (VALUES (0), (1), (2), (3)) k) WHERE length(v) >= 2 ORDER BY 1, 2";

// Where new mail events are inserted: one row of this connection's view (in its temporary schema, not of
// the file) is an event and its bodies, and its trigger writes the event and then its bodies' row at the
// rowid the event took (none when it has no body). One statement writes both, so a failure of either
// leaves neither, without a savepoint of its own (which would make the full-text index write out its
// pending rows at every mail).
constexpr std::string_view kMailIntake =
    "CREATE TEMP VIEW IF NOT EXISTS mail_event_incoming AS SELECT NULL AS id, NULL AS mailbox_id, "
    "NULL AS message_uid, NULL AS message_id, NULL AS decision, NULL AS received_at, NULL AS processed_at, "
    "NULL AS payload, NULL AS bodies, NULL AS body_text, NULL AS body_images, NULL AS body_html;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS mail_event_incoming_ii INSTEAD OF INSERT ON mail_event_incoming BEGIN "
    "INSERT INTO mail_event (id, mailbox_id, message_uid, message_id, decision, received_at, processed_at, payload, "
    "bodies) VALUES (new.id, new.mailbox_id, new.message_uid, new.message_id, new.decision, new.received_at, "
    "new.processed_at, new.payload, new.bodies); "
    // last_insert_rowid() is the event's: the rows its own triggers insert count only while they run.
    "INSERT INTO mail_event_body (event_rowid, body_text, body_images, body_html) SELECT last_insert_rowid(), "
    "new.body_text, new.body_images, new.body_html WHERE new.body_text IS NOT NULL OR new.body_images IS NOT NULL "
    "OR new.body_html IS NOT NULL; END;\n";

constexpr std::string_view kClearOrder[] = {
    "mail_sender_fact_lacking", "mail_sender_fact",
    "mail_event_fts",   "mail_event_tail",  "outgoing_message", "chat_turn",        "chat_session",   "user_assignment",
    "assignment_candidate", "agent_ask",    "agent_wakeup",     "focus_project",  "notification_event",
    "decision_item",    "thread_line",      "audit_log",        "harness_run",    "rule_hit_event",
    "rule_candidate",   "memory_item",      "memory_candidate", "reminder_task",  "mail_event_body", "mail_event",
    "mail_rule",        "mailbox_account",  "mail_event_tally", "mail_sender_count", "mail_rule_named_count",
    "rule_hit_count",   "harness_run_total", "mail_sender_tally", "notification_response_count",
    "memory_candidate_count", "reminder_status_count", "mail_event_scan_tally",
};

// A trigger of `triggers` that exists under its name but with another body is replaced (a full-text
// trigger of a file written before the triggers went by rowid would keep scanning the full-text table on
// every mail update). True when any was replaced.
CoreResult<bool> upgrade_triggers(sqlite::Database& db, std::span<const TriggerDef> triggers) {
    bool replaced = false;
    for (const auto& trigger : triggers) {
        auto stmt = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1");
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, trigger.name);
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) continue;  // the batch has just created it
        // SQLite keeps the creating text without its IF NOT EXISTS.
        constexpr std::string_view kGuarded = "CREATE TRIGGER IF NOT EXISTS ";
        std::string expected = "CREATE TRIGGER " + std::string(trigger.create_sql.substr(kGuarded.size()));
        if (stmt->column_text(0) == expected) continue;
        auto tx = sqlite::Transaction::begin(db);
        if (!tx) return std::unexpected(tx.error());
        if (auto r = db.exec("DROP TRIGGER " + std::string(trigger.name)); !r) return std::unexpected(r.error());
        if (auto r = db.exec(trigger.create_sql); !r) return std::unexpected(r.error());
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
        replaced = true;
    }
    return replaced;
}

// Whether `table` has a column of this name, generated ones included. The statement is finished on return,
// so the caller may drop or alter the table next.
CoreResult<bool> has_column(sqlite::Database& db, std::string_view table, std::string_view column) {
    auto stmt = db.prepare("SELECT count(*) FROM pragma_table_xinfo(?1) WHERE name = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, table).bind(2, column);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row && stmt->column_int64(0) != 0;
}

// The bodies column of a mail table made before it existed, and the partial index of the rows stored
// whole (bodies null): none once split, so that start-up finds the ones left without reading the others.
CoreResult<void> ensure_bodies_column(sqlite::Database& db) {
    auto has = has_column(db, "mail_event", "bodies");
    if (!has) return std::unexpected(has.error());
    if (!*has) {
        if (auto r = db.exec("ALTER TABLE mail_event ADD COLUMN bodies TEXT"); !r) return r;
    }
    return db.exec("CREATE INDEX IF NOT EXISTS idx_mail_event_stored_whole ON mail_event(id) WHERE bodies IS NULL");
}

// Backfill 4: the mail events stored whole are taken apart into payload and bodies, as every write now
// stores them. An event without any body member (none written by this store) is left as it is. The rowids
// are read first, so that the index is not walked while its rows change.
CoreResult<void> split_whole_events(sqlite::Database& db) {
    std::vector<int64_t> rowids;
    {
        auto order = db.prepare("SELECT rowid FROM mail_event WHERE bodies IS NULL");
        if (!order) return std::unexpected(order.error());
        for (;;) {
            auto row = order->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            rowids.push_back(order->column_int64(0));
        }
    }
    if (rowids.empty()) return {};
    auto read = db.prepare("SELECT payload FROM mail_event WHERE rowid = ?1");
    if (!read) return std::unexpected(read.error());
    auto write = db.prepare("UPDATE mail_event SET payload = ?2, bodies = ?3 WHERE rowid = ?1");
    if (!write) return std::unexpected(write.error());
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    for (int64_t rowid : rowids) {
        read->reset();
        read->bind(1, rowid);
        auto row = read->step();
        if (!row) return std::unexpected(row.error());
        if (!*row || read->column_type(0) != sqlite::ColumnType::Text) continue;
        auto columns = mail_bodies::split(std::string(read->column_text(0)));
        if (!columns.bodies || *columns.bodies == "{}") continue;
        write->reset();
        write->bind(1, rowid);
        write->bind(2, columns.payload);
        write->bind(3, *columns.bodies);
        if (auto r = write->run(); !r) return r;
    }
    return tx->commit();
}

CoreResult<bool> has_table(sqlite::Database& db, std::string_view name) {
    auto stmt = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, name);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row && stmt->column_int64(0) != 0;
}

// Sender facts were once keyed by the mail's id and indexed by identity as well (nothing reads that index:
// the sender tallies answer by identity). Both put each new fact at a random place in a tree as big as the
// mailbox. An older file's facts move to the rowid key (those of mail no longer stored are dropped), the
// index goes with the old table, and the tallies are summed again from the facts when the tally table is
// made anew. The triggers on the mail table that name the old key go first: the schema makes them again
// with the new one.
CoreResult<void> rekey_sender_facts(sqlite::Database& db) {
    auto old_key = has_column(db, "mail_sender_fact", "event_id");
    if (!old_key) return std::unexpected(old_key.error());
    if (!*old_key) return {};
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = db.exec("DROP TRIGGER IF EXISTS mail_sender_fact_au; DROP TRIGGER IF EXISTS mail_sender_fact_ad; "
                         "CREATE TABLE " PELLORA_SENDER_FACT_TABLE("mail_sender_fact_rekeyed") "; "
                         "INSERT INTO mail_sender_fact_rekeyed SELECT m.rowid, f.identity, f.flagged "
                         "FROM mail_sender_fact f JOIN mail_event m ON m.id = f.event_id; "
                         "DROP TABLE mail_sender_fact; DROP TABLE IF EXISTS mail_sender_tally; "
                         "ALTER TABLE mail_sender_fact_rekeyed RENAME TO mail_sender_fact;");
        !r)
        return r;
    return tx->commit();
}

// Whether some mail event lacks its full-text row, or some full-text row lacks its event. Compares the two
// row counts, each read from a narrow b-tree (an index of the mail table, the full-text table's row-size
// table), so no payload or text is read. The triggers keep both sides in step; they drift apart only
// through a file written by older statements, a clearing cut short between its two deletes, or a
// foreign writer.
// A full-text table made elsewhere without its row-size table cannot be counted cheaply; it is always
// brought in line, as every start did before.
CoreResult<bool> full_text_out_of_step(sqlite::Database& db) {
    auto stmt =
        db.prepare("SELECT (SELECT count(*) FROM mail_event) <> (SELECT count(*) FROM mail_event_fts_docsize)");
    if (!stmt) return true;
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row && stmt->column_int64(0) != 0;
}


// ---------------------------------------------------------------------------------------------------
// Mail tallies: counters the store keeps beside the mail table, so that the figures over the whole
// mailbox (per-day counts by decision, the senders' counts, each rule's named mail) are read without
// reading the mail. Triggers keep them in step with every insert, change and removal; a file made
// before them gets them, filled from its mail, in one transaction at start.

// The white space `text::trim` removes, as SQL characters.
#define PELLORA_WS "char(9,10,11,12,13,32,133,160,5760,8192,8193,8194,8195,8196,8197,8198,8199,8200,8201,8202,8232,8233,8239,8287,12288)"
// The payload with every NUL of its texts written as a lone surrogate, which no stored text holds (the store
// writes valid UTF-8), so that a subject, sender or preview is read whole. A payload without a NUL is read
// as it stands.
#define PELLORA_PAYLOAD_WHOLE \
    "(CASE WHEN instr(payload, '\\u0000') > 0 THEN " PELLORA_NUL_AS("payload", "'\\ud800'") " ELSE payload END)"
// The lone surrogate as read back, and the NUL it stands for.
#define PELLORA_NUL_STAND_IN "CAST(X'EDA080' AS TEXT)"
// The trimmed sender, read from the whole payload.
#define PELLORA_SENDER_TRIMMED "trim(coalesce(json_extract(payload_whole, '$.sender'), ''), " PELLORA_WS ")"
// In the definitions below, the derived column `sender_text` that holds it: SQLite computes each derived
// column of a written row once, so what several others are made of is read, not worked out again.
#define PELLORA_SENDER_T "sender_text"
// The 1-based place of the last '<' in the trimmed sender, 0 without one.
#define PELLORA_SENDER_LT "length(rtrim(" PELLORA_SENDER_T ", replace(" PELLORA_SENDER_T ", '<', '')))"
#define PELLORA_SENDER_AFTER "substr(" PELLORA_SENDER_T ", " PELLORA_SENDER_LT " + 1)"
#define PELLORA_SENDER_CLOSE "instr(" PELLORA_SENDER_AFTER ", '>')"
#define PELLORA_SENDER_INNER "trim(substr(" PELLORA_SENDER_AFTER ", 1, " PELLORA_SENDER_CLOSE " - 1), " PELLORA_WS ")"
// `mail_sender_identity`: the address inside the last <...> when it is not blank, else the whole trimmed
// sender; ASCII letters lowered (SQLite's lower() folds ASCII only, as the C++ rule does).
// A NUL stays in it as in the C++ rule.
#define PELLORA_SENDER_IDENTITY                                                                         \
    "replace(CASE WHEN " PELLORA_SENDER_LT " > 0 AND " PELLORA_SENDER_CLOSE " > 0 AND " PELLORA_SENDER_INNER \
    " <> '' THEN lower(" PELLORA_SENDER_INNER ") ELSE lower(" PELLORA_SENDER_T ") END, " PELLORA_NUL_STAND_IN \
    ", char(0))"

// `mail_scan_hints`: the subject, a space and the preview, ASCII lowered, searched for each keyword.
// It is the derived column `scan_text`, which each keyword's test reads.
#define PELLORA_SCAN_TEXT \
    "lower(coalesce(json_extract(payload_whole, '$.subject'), '') || ' ' || "           \
    "coalesce(json_extract(payload_whole, '$.body_preview'), ''))"
#define PELLORA_HAS(k) "instr(scan_text, '" k "') > 0"
#define PELLORA_SCAN_HINTS                                                                              \
    "(CASE WHEN " PELLORA_HAS("截止") " OR " PELLORA_HAS("到期") " OR " PELLORA_HAS("deadline") " OR "   \
    PELLORA_HAS("due") " OR " PELLORA_HAS("expires") " OR " PELLORA_HAS("before") " OR "                 \
    PELLORA_HAS("最后期限") " THEN 1 ELSE 0 END) + (CASE WHEN " PELLORA_HAS("账单") " OR "                \
    PELLORA_HAS("对账单") " OR " PELLORA_HAS("发票") " OR " PELLORA_HAS("invoice") " OR "                 \
    PELLORA_HAS("receipt") " OR " PELLORA_HAS("验证码") " OR " PELLORA_HAS("校验码") " OR "               \
    PELLORA_HAS("otp") " OR " PELLORA_HAS("verification code") " OR " PELLORA_HAS("code")               \
    " THEN 2 ELSE 0 END)"

// The derived columns of a mail event, computed from its row (never stored), as ALTER TABLE adds them, in
// this order: a column is made only of the stored ones and of those before it. The first three are what
// several others are made of: SQLite computes every derived column of a row it writes, each once, so that
// the payload is searched for a NUL and parsed once a write instead of for each text the others read.
struct DerivedColumn {
    std::string_view name;
    std::string_view definition;
};
constexpr DerivedColumn kDerivedColumns[] = {
    {"payload_whole", "TEXT GENERATED ALWAYS AS (" PELLORA_PAYLOAD_WHOLE ") VIRTUAL"},
    {"sender_text", "TEXT GENERATED ALWAYS AS (" PELLORA_SENDER_TRIMMED ") VIRTUAL"},
    {"scan_text", "TEXT GENERATED ALWAYS AS (" PELLORA_SCAN_TEXT ") VIRTUAL"},
    {"sender_identity", "TEXT GENERATED ALWAYS AS (" PELLORA_SENDER_IDENTITY ") VIRTUAL"},
    {"scan_hints", "INTEGER GENERATED ALWAYS AS (" PELLORA_SCAN_HINTS ") VIRTUAL"},
    {"ai_done", "INTEGER GENERATED ALWAYS AS (json_extract(payload, '$.ai_processed_at') IS NOT NULL) VIRTUAL"},
    {"ai_touched",
     "INTEGER GENERATED ALWAYS AS (coalesce(json_extract(payload, '$.privacy_level'), '') IN ('s4_mail_body', "
     "'s5_attachment') "
     "OR json_extract(payload, '$.ai_processed_at') IS NOT NULL) VIRTUAL"},
    {"decision_reason", "TEXT GENERATED ALWAYS AS (json_extract(payload, '$.decision_reason')) VIRTUAL"},
    // What a mail's rule source is made of, read as the whole payload reads (a written NUL included),
    // for the index every insert writes.
    {"rule_reason",
     "TEXT GENERATED ALWAYS AS (replace(json_extract(payload_whole, '$.decision_reason'), "
     PELLORA_NUL_STAND_IN ", char(0))) VIRTUAL"},
    {"privacy_level", "TEXT GENERATED ALWAYS AS (json_extract(payload_whole, '$.privacy_level')) VIRTUAL"},
    // The searchable values, as the full-text and ends triggers store them.
    {"fts_subject", "TEXT GENERATED ALWAYS AS (" PELLORA_FTS_TEXT("subject") ") VIRTUAL"},
    {"fts_sender", "TEXT GENERATED ALWAYS AS (" PELLORA_FTS_TEXT("sender") ") VIRTUAL"},
    {"fts_body_preview", "TEXT GENERATED ALWAYS AS (" PELLORA_FTS_TEXT("body_preview") ") VIRTUAL"},
    {"fts_ai_summary", "TEXT GENERATED ALWAYS AS (" PELLORA_FTS_TEXT("ai_summary") ") VIRTUAL"},
};

#define PELLORA_TALLY_KEY(row)                                                                        \
    row ".mailbox_id, substr(" row ".received_at, 1, 10), " row ".decision, " row ".ai_touched, ("      \
    row ".processed_at IS NOT NULL), " row ".ai_done, " row ".scan_hints"
#define PELLORA_TALLY_MATCH(row)                                                                      \
    "mailbox_id = " row ".mailbox_id AND day = substr(" row ".received_at, 1, 10) AND decision = "      \
    row ".decision AND ai_touched = " row ".ai_touched AND processed = (" row ".processed_at IS NOT NULL) " \
    "AND ai_done = " row ".ai_done AND scan_hints = " row ".scan_hints"
#define PELLORA_TALLY_ADD(row)                                                                        \
    "INSERT INTO mail_event_tally VALUES (" PELLORA_TALLY_KEY(row) ", 1) ON CONFLICT DO UPDATE SET "  \
    "mails = mails + 1; "
#define PELLORA_TALLY_REMOVE(row)                                                                     \
    "UPDATE mail_event_tally SET mails = mails - 1 WHERE " PELLORA_TALLY_MATCH(row) "; "              \
    "DELETE FROM mail_event_tally WHERE " PELLORA_TALLY_MATCH(row) " AND mails <= 0; "
#define PELLORA_SENDER_ADD(row)                                                                       \
    "INSERT INTO mail_sender_count VALUES (" row ".sender_identity, 1, " row ".received_at) ON CONFLICT " \
    "DO UPDATE SET mails = mails + 1, last_seen = max(last_seen, excluded.last_seen); "
// After the row is gone (or changed), the sender's newest remaining mail, found through its index.
#define PELLORA_SENDER_REMOVE(row)                                                                    \
    "UPDATE mail_sender_count SET mails = mails - 1, last_seen = coalesce((SELECT max(received_at) FROM " \
    "mail_event WHERE sender_identity = " row ".sender_identity), last_seen) WHERE identity = "        \
    row ".sender_identity; DELETE FROM mail_sender_count WHERE identity = " row ".sender_identity AND " \
    "mails <= 0; "
#define PELLORA_NAMED_ADD(row)                                                                        \
    "UPDATE mail_rule_named_count SET mails = mails + 1 WHERE instr(" row ".decision_reason, rule_id) > 0; "
#define PELLORA_NAMED_REMOVE(row)                                                                     \
    "UPDATE mail_rule_named_count SET mails = mails - 1 WHERE instr(" row ".decision_reason, rule_id) > 0; "

constexpr std::string_view kTallySchema =
    "CREATE TABLE IF NOT EXISTS mail_event_tally (mailbox_id TEXT NOT NULL, day TEXT NOT NULL, "
    "decision TEXT NOT NULL, ai_touched INTEGER NOT NULL, processed INTEGER NOT NULL, ai_done INTEGER NOT NULL, "
    "scan_hints INTEGER NOT NULL, mails INTEGER NOT NULL, PRIMARY KEY (mailbox_id, day, decision, ai_touched, "
    "processed, ai_done, scan_hints)) WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS mail_sender_count (identity TEXT PRIMARY KEY, mails INTEGER NOT NULL, "
    "last_seen TEXT NOT NULL) WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS idx_mail_sender_count_top ON mail_sender_count(mails DESC, last_seen DESC, identity);\n"
    "CREATE TABLE IF NOT EXISTS mail_rule_named_count (rule_id TEXT PRIMARY KEY, mails INTEGER NOT NULL) "
    "WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS idx_mail_event_sender_identity ON mail_event(sender_identity, received_at);\n"
    // What a mail's rule source is made of: the inbox search tests each distinct pair once (there are
    // few) and takes the rows of those that hold the text from here.
    "CREATE INDEX IF NOT EXISTS idx_mail_event_rule_source ON mail_event(rule_reason, privacy_level);\n"
    // The mail the first-scan summary may list as missed: a hint in its text and no AI result yet.
    "CREATE INDEX IF NOT EXISTS idx_mail_event_hinted_without_ai ON mail_event(id) "
    "WHERE scan_hints <> 0 AND ai_done = 0;\n"
    "CREATE TRIGGER IF NOT EXISTS mail_tally_ai AFTER INSERT ON mail_event BEGIN " PELLORA_TALLY_ADD("new")
    PELLORA_SENDER_ADD("new") PELLORA_NAMED_ADD("new") "END;\n"
    "CREATE TRIGGER IF NOT EXISTS mail_tally_ad AFTER DELETE ON mail_event BEGIN " PELLORA_TALLY_REMOVE("old")
    PELLORA_SENDER_REMOVE("old") PELLORA_NAMED_REMOVE("old") "END;\n"
    // A change moves a counter only when what the counter is keyed by changed, tested on the stored
    // fields (cheaper than the derived columns).
    "CREATE TRIGGER IF NOT EXISTS mail_tally_au AFTER UPDATE ON mail_event WHEN old.mailbox_id IS NOT "
    "new.mailbox_id OR old.received_at IS NOT new.received_at OR old.decision IS NOT new.decision OR "
    "(old.processed_at IS NULL) <> (new.processed_at IS NULL) OR old.ai_touched IS NOT new.ai_touched OR "
    "old.ai_done IS NOT new.ai_done OR " PELLORA_FACT_FIELD_CHANGED("subject") " OR "
    PELLORA_FACT_FIELD_CHANGED("body_preview") " BEGIN " PELLORA_TALLY_REMOVE("old") PELLORA_TALLY_ADD("new")
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS mail_sender_count_au AFTER UPDATE ON mail_event WHEN "
    PELLORA_FACT_FIELD_CHANGED("sender") " OR old.received_at IS NOT new.received_at BEGIN "
    PELLORA_SENDER_REMOVE("old") PELLORA_SENDER_ADD("new") "END;\n"
    "CREATE TRIGGER IF NOT EXISTS mail_rule_named_au AFTER UPDATE ON mail_event WHEN old.decision_reason IS "
    "NOT new.decision_reason BEGIN " PELLORA_NAMED_REMOVE("old") PELLORA_NAMED_ADD("new") "END;\n"
    // A rule's named mail is counted once when the rule is first stored; a later save (INSERT OR REPLACE,
    // which fires no delete trigger) keeps the count the mail triggers have kept since.
    "CREATE TRIGGER IF NOT EXISTS mail_rule_named_ai AFTER INSERT ON mail_rule BEGIN "
    "INSERT INTO mail_rule_named_count SELECT new.id, (SELECT count(*) FROM mail_event WHERE "
    "instr(decision_reason, new.id) > 0) WHERE NOT EXISTS (SELECT 1 FROM mail_rule_named_count WHERE "
    "rule_id = new.id); END;\n"
    "CREATE TRIGGER IF NOT EXISTS mail_rule_named_ad AFTER DELETE ON mail_rule BEGIN "
    "DELETE FROM mail_rule_named_count WHERE rule_id = old.id; END;\n";

// Filling the tallies of a file made before them from its mail and rules.
constexpr std::string_view kTallyBackfill =
    "INSERT INTO mail_event_tally SELECT " PELLORA_TALLY_KEY("m") ", count(*) FROM mail_event m "
    "GROUP BY 1, 2, 3, 4, 5, 6, 7;\n"
    "INSERT INTO mail_sender_count SELECT sender_identity, count(*), max(received_at) FROM mail_event "
    "GROUP BY sender_identity;\n"
    "INSERT INTO mail_rule_named_count SELECT r.id, (SELECT count(*) FROM mail_event m WHERE "
    "instr(m.decision_reason, r.id) > 0) FROM mail_rule r;\n";

// The mail by the UTC date it was stored (taken in and scanned), beside the tallies by the date received:
// a history pull takes in today mail sent months ago, and the day's and month's figures count what the
// program did in them. Keyed as the tallies above, without the scan hints.
#define PELLORA_SCAN_DAY(row) "substr(coalesce(json_extract(" row ".payload, '$.created_at'), " row ".received_at), 1, 10)"
#define PELLORA_SCAN_TALLY_KEY(row)                                                                   \
    row ".mailbox_id, " PELLORA_SCAN_DAY(row) ", " row ".decision, " row ".ai_touched, ("                \
    row ".processed_at IS NOT NULL), " row ".ai_done"
#define PELLORA_SCAN_TALLY_MATCH(row)                                                                 \
    "mailbox_id = " row ".mailbox_id AND day = " PELLORA_SCAN_DAY(row) " AND decision = " row ".decision " \
    "AND ai_touched = " row ".ai_touched AND processed = (" row ".processed_at IS NOT NULL) AND ai_done = " \
    row ".ai_done"
#define PELLORA_SCAN_TALLY_ADD(row)                                                                   \
    "INSERT INTO mail_event_scan_tally VALUES (" PELLORA_SCAN_TALLY_KEY(row) ", 1) ON CONFLICT DO UPDATE " \
    "SET mails = mails + 1; "
#define PELLORA_SCAN_TALLY_REMOVE(row)                                                                \
    "UPDATE mail_event_scan_tally SET mails = mails - 1 WHERE " PELLORA_SCAN_TALLY_MATCH(row) "; "     \
    "DELETE FROM mail_event_scan_tally WHERE " PELLORA_SCAN_TALLY_MATCH(row) " AND mails <= 0; "
constexpr std::string_view kScanTallySchema =
    "CREATE TABLE IF NOT EXISTS mail_event_scan_tally (mailbox_id TEXT NOT NULL, day TEXT NOT NULL, "
    "decision TEXT NOT NULL, ai_touched INTEGER NOT NULL, processed INTEGER NOT NULL, ai_done INTEGER NOT NULL, "
    "mails INTEGER NOT NULL, PRIMARY KEY (day, mailbox_id, decision, ai_touched, processed, ai_done)) "
    "WITHOUT ROWID;\n"
    "CREATE TRIGGER IF NOT EXISTS mail_scan_tally_ai AFTER INSERT ON mail_event BEGIN "
    PELLORA_SCAN_TALLY_ADD("new") "END;\n"
    "CREATE TRIGGER IF NOT EXISTS mail_scan_tally_ad AFTER DELETE ON mail_event BEGIN "
    PELLORA_SCAN_TALLY_REMOVE("old") "END;\n"
    // Moved only when what it is keyed by changed; the stored time first, which is cheaper to compare.
    "CREATE TRIGGER IF NOT EXISTS mail_scan_tally_au AFTER UPDATE ON mail_event WHEN old.mailbox_id IS NOT "
    "new.mailbox_id OR old.decision IS NOT new.decision OR (old.processed_at IS NULL) <> (new.processed_at IS "
    "NULL) OR old.ai_touched IS NOT new.ai_touched OR old.ai_done IS NOT new.ai_done OR " PELLORA_SCAN_DAY("old")
    " IS NOT " PELLORA_SCAN_DAY("new") " BEGIN " PELLORA_SCAN_TALLY_REMOVE("old") PELLORA_SCAN_TALLY_ADD("new")
    "END;\n";
// Each mail added to its counter as it is read, as the insert trigger adds it: the counters are few, so
// this costs a look-up in a small tree a mail, where a GROUP BY would sort every mail's key first.
constexpr std::string_view kScanTallyBackfill =
    "INSERT INTO mail_event_scan_tally SELECT " PELLORA_SCAN_TALLY_KEY("m") ", 1 FROM mail_event m WHERE true "
    "ON CONFLICT DO UPDATE SET mails = mails + 1;\n";

// Every rule's recorded hits, kept beside the hit table, and the hits by time for the recent ones.
constexpr std::string_view kRuleHitCountSchema =
    "CREATE TABLE IF NOT EXISTS rule_hit_count (rule_id TEXT PRIMARY KEY, hits INTEGER NOT NULL) WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS idx_rule_hit_event_time ON rule_hit_event(hit_at);\n"
    "CREATE TRIGGER IF NOT EXISTS rule_hit_count_ai AFTER INSERT ON rule_hit_event BEGIN "
    "INSERT INTO rule_hit_count VALUES (new.rule_id, 1) ON CONFLICT DO UPDATE SET hits = hits + 1; END;\n"
    "CREATE TRIGGER IF NOT EXISTS rule_hit_count_ad AFTER DELETE ON rule_hit_event BEGIN "
    "UPDATE rule_hit_count SET hits = hits - 1 WHERE rule_id = old.rule_id; "
    "DELETE FROM rule_hit_count WHERE rule_id = old.rule_id AND hits <= 0; END;\n"
    "CREATE TRIGGER IF NOT EXISTS rule_hit_count_au AFTER UPDATE OF rule_id ON rule_hit_event WHEN "
    "old.rule_id IS NOT new.rule_id BEGIN "
    "UPDATE rule_hit_count SET hits = hits - 1 WHERE rule_id = old.rule_id; "
    "DELETE FROM rule_hit_count WHERE rule_id = old.rule_id AND hits <= 0; "
    "INSERT INTO rule_hit_count VALUES (new.rule_id, 1) ON CONFLICT DO UPDATE SET hits = hits + 1; END;\n";

// Every stored AI run's figures by tier, kept beside the run table, and the runs by start time for the
// recent ones. A run adds what its decoder reads from its payload: no cost record counts as the local
// cost (the fast tier, no tokens, usage estimated). A run with a count or price outside 0..2^31-1, or not
// an integer, marks its tier `oversized`; the reader then works the figures out from the runs themselves,
// so the sums here never need to saturate. A sum that overflowed anyway is no longer an integer, which
// the reader also sees.
#define PELLORA_RUN_COST(row, key, fallback) "coalesce(json_extract(" row ".payload, '$.cost." key "'), " fallback ")"
#define PELLORA_RUN_FIGURES(row)                                                                          \
    "SELECT " PELLORA_RUN_COST(row, "tier_used", "'fast'") " AS tier, " row ".status AS st, "              \
    PELLORA_RUN_COST(row, "input_tokens_uncached", "0") " AS u, "                                          \
    PELLORA_RUN_COST(row, "input_tokens_cache_read", "0") " AS cr, "                                       \
    PELLORA_RUN_COST(row, "input_tokens_cache_write", "0") " AS cw, "                                      \
    PELLORA_RUN_COST(row, "output_tokens", "0") " AS o, " PELLORA_RUN_COST(row, "price_micros", "0")      \
    " AS price, " PELLORA_RUN_COST(row, "usage_source", "'estimated'") " = 'estimated' AS est, "           \
    "json_extract(" row ".payload, '$.cost.degraded_from_tier') IS NOT NULL AS deg, "                     \
    "json_extract(" row ".payload, '$.cost.escalated_from_run_id') IS NOT NULL AS esc"
#define PELLORA_RUN_OUT_OF_RANGE(x) "typeof(" x ") <> 'integer' OR " x " NOT BETWEEN 0 AND 2147483647"
// An oversized run adds only to `oversized`, so that the sums stay exact integers.
#define PELLORA_RUN_IN_RANGE(x) "CASE WHEN over THEN 0 ELSE " x " END"
#define PELLORA_RUN_TOTAL_ROW(sign)                                                                       \
    "SELECT tier, " sign " AS runs, " sign " * (st = '\"succeeded\"') AS succeeded, "                     \
    sign " * (st = '\"failed\"') AS failed, " sign " * est AS estimated, " sign " * deg AS degraded, "     \
    sign " * esc AS escalated, " sign " * " PELLORA_RUN_IN_RANGE("u") " AS uncached_in, "                \
    sign " * " PELLORA_RUN_IN_RANGE("cr") " AS cache_read, " sign " * " PELLORA_RUN_IN_RANGE("cw")        \
    " AS cache_write, " sign " * " PELLORA_RUN_IN_RANGE("o") " AS output, "                              \
    sign " * " PELLORA_RUN_IN_RANGE("price") " AS cost_micros, " sign " * "                              \
    PELLORA_RUN_IN_RANGE("(CASE WHEN cr > 0 THEN cr * (price / max(u, 1) - price / max(u, 1) / 4) ELSE 0 END)") \
    " AS savings, " sign " * over AS oversized FROM (SELECT *, " PELLORA_RUN_OUT_OF_RANGE("u") " OR "     \
    PELLORA_RUN_OUT_OF_RANGE("cr") " OR " PELLORA_RUN_OUT_OF_RANGE("cw") " OR "                            \
    PELLORA_RUN_OUT_OF_RANGE("o") " OR " PELLORA_RUN_OUT_OF_RANGE("price") " AS over FROM "
#define PELLORA_RUN_TOTAL_MOVE(row, sign)                                                                 \
    "INSERT INTO harness_run_total " PELLORA_RUN_TOTAL_ROW(sign) "(" PELLORA_RUN_FIGURES(row)             \
    ")) WHERE true ON CONFLICT(tier) DO UPDATE SET runs = runs + excluded.runs, "                           \
    "succeeded = succeeded + excluded.succeeded, failed = failed + excluded.failed, "                      \
    "estimated = estimated + excluded.estimated, degraded = degraded + excluded.degraded, "                \
    "escalated = escalated + excluded.escalated, uncached_in = uncached_in + excluded.uncached_in, "       \
    "cache_read = cache_read + excluded.cache_read, cache_write = cache_write + excluded.cache_write, "    \
    "output = output + excluded.output, cost_micros = cost_micros + excluded.cost_micros, "                \
    "savings = savings + excluded.savings, oversized = oversized + excluded.oversized; "

constexpr std::string_view kHarnessRunTotalSchema =
    "CREATE TABLE IF NOT EXISTS harness_run_total (tier TEXT PRIMARY KEY, runs INTEGER NOT NULL, "
    "succeeded INTEGER NOT NULL, failed INTEGER NOT NULL, estimated INTEGER NOT NULL, degraded INTEGER NOT NULL, "
    "escalated INTEGER NOT NULL, uncached_in INTEGER NOT NULL, cache_read INTEGER NOT NULL, "
    "cache_write INTEGER NOT NULL, output INTEGER NOT NULL, cost_micros INTEGER NOT NULL, "
    "savings INTEGER NOT NULL, oversized INTEGER NOT NULL) WITHOUT ROWID;\n"
    // The recent runs of the periods and the newest ones (equal starts by rowid, the never started last),
    // and the newest of one kind.
    "CREATE INDEX IF NOT EXISTS idx_harness_run_started ON harness_run(started_at DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_harness_run_task_started ON harness_run(task_type, started_at DESC);\n"
    // The runs of one mail (its drawer, its bubble).
    "CREATE INDEX IF NOT EXISTS idx_harness_run_event ON harness_run(event_id, started_at DESC);\n"
    "CREATE TRIGGER IF NOT EXISTS harness_run_total_ai AFTER INSERT ON harness_run BEGIN "
    PELLORA_RUN_TOTAL_MOVE("new", "1") "END;\n"
    "CREATE TRIGGER IF NOT EXISTS harness_run_total_ad AFTER DELETE ON harness_run BEGIN "
    PELLORA_RUN_TOTAL_MOVE("old", "-1") "END;\n"
    "CREATE TRIGGER IF NOT EXISTS harness_run_total_au AFTER UPDATE OF status, payload ON harness_run BEGIN "
    PELLORA_RUN_TOTAL_MOVE("old", "-1") PELLORA_RUN_TOTAL_MOVE("new", "1") "END;\n";

constexpr std::string_view kHarnessRunTotalBackfill =
    "INSERT INTO harness_run_total SELECT tier, sum(runs), sum(succeeded), sum(failed), sum(estimated), "
    "sum(degraded), sum(escalated), sum(uncached_in), sum(cache_read), sum(cache_write), sum(output), "
    "sum(cost_micros), sum(savings), sum(oversized) FROM (" PELLORA_RUN_TOTAL_ROW("1") "("
    PELLORA_RUN_FIGURES("r") " FROM harness_run r))) GROUP BY tier";

// A table kept by triggers: `schema` creates what is missing; in a file made before `table` existed (or
// when `refill` says its source was just rebuilt), `backfill` fills it from the rows there already, in the
// same transaction.
CoreResult<void> ensure_trigger_counters(sqlite::Database& db, std::string_view table, std::string_view schema,
                                 std::string_view backfill, bool refill = false) {
    auto had = has_table(db, table);
    if (!had) return std::unexpected(had.error());
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = db.exec(schema); !r) return r;
    if (!*had || refill)
        if (auto r = db.exec(backfill); !r) return r;
    return tx->commit();
}

// Every sender identity's facts summed: how many, and how many flagged. Kept by the fact table's triggers
// (a fact is only ever inserted, updated in place or deleted; see put_mail_sender_facts).
constexpr std::string_view kSenderTallySchema =
    "CREATE TABLE IF NOT EXISTS mail_sender_tally (identity TEXT PRIMARY KEY, mails INTEGER NOT NULL, "
    "flagged INTEGER NOT NULL) WITHOUT ROWID;\n"
    "CREATE TRIGGER IF NOT EXISTS mail_sender_tally_ai AFTER INSERT ON mail_sender_fact BEGIN "
    "INSERT INTO mail_sender_tally VALUES (new.identity, 1, new.flagged <> 0) ON CONFLICT DO UPDATE SET "
    "mails = mails + 1, flagged = flagged + excluded.flagged; END;\n"
    "CREATE TRIGGER IF NOT EXISTS mail_sender_tally_ad AFTER DELETE ON mail_sender_fact BEGIN "
    "UPDATE mail_sender_tally SET mails = mails - 1, flagged = flagged - (old.flagged <> 0) "
    "WHERE identity = old.identity; DELETE FROM mail_sender_tally WHERE identity = old.identity AND mails <= 0; "
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS mail_sender_tally_au AFTER UPDATE OF identity, flagged ON mail_sender_fact BEGIN "
    "UPDATE mail_sender_tally SET mails = mails - 1, flagged = flagged - (old.flagged <> 0) "
    "WHERE identity = old.identity; DELETE FROM mail_sender_tally WHERE identity = old.identity AND mails <= 0; "
    "INSERT INTO mail_sender_tally VALUES (new.identity, 1, new.flagged <> 0) ON CONFLICT DO UPDATE SET "
    "mails = mails + 1, flagged = flagged + excluded.flagged; END;\n";

constexpr std::string_view kSenderTallyBackfill =
    "INSERT INTO mail_sender_tally SELECT identity, count(*), sum(flagged <> 0) FROM mail_sender_fact "
    "GROUP BY identity";

constexpr std::string_view kRuleHitCountBackfill =
    "INSERT INTO rule_hit_count SELECT rule_id, count(*) FROM rule_hit_event GROUP BY rule_id";

// The derived columns an older file computes by an earlier definition (SQLite keeps the text each column
// was added with in the table's creating statement), and those made of one of them, which must go first
// for it to be dropped. In the order of `kDerivedColumns`.
CoreResult<std::vector<std::string_view>> outdated_derived_columns(sqlite::Database& db) {
    auto stmt = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'mail_event'");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    std::vector<std::string_view> out;
    if (!*row) return out;
    const std::string sql(stmt->column_text(0));
    const auto made_of_outdated = [&](std::string_view definition) {
        return std::ranges::any_of(
            out, [&](std::string_view name) { return definition.find(name) != std::string_view::npos; });
    };
    for (const auto& column : kDerivedColumns) {
        const std::string written = std::string(column.name) + " " + std::string(column.definition);
        if (sql.find(written) != std::string::npos && !made_of_outdated(column.definition)) continue;
        auto has = has_column(db, "mail_event", column.name);
        if (!has) return std::unexpected(has.error());
        if (*has) out.push_back(column.name);
    }
    return out;
}

// The sender facts' change trigger of an older file, which compared the texts as json_extract reads them,
// is made anew.
CoreResult<void> ensure_sender_fact_trigger(sqlite::Database& db) {
    constexpr std::string_view kCreate = PELLORA_SENDER_FACT_AU;
    constexpr std::string_view kGuarded = "CREATE TRIGGER IF NOT EXISTS ";
    {
        auto stmt = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'mail_sender_fact_au'");
        if (!stmt) return std::unexpected(stmt.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (*row && stmt->column_text(0) == "CREATE TRIGGER " + std::string(kCreate.substr(kGuarded.size()))) return {};
    }
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = db.exec("DROP TRIGGER IF EXISTS mail_sender_fact_au"); !r) return r;
    if (auto r = db.exec(kCreate); !r) return r;
    return tx->commit();
}

// The triggers and indexes that read the derived columns, or compare the texts they are computed from:
// made anew with the columns, the tallies counted again.
constexpr std::string_view kDerivedColumnUsers =
    "DROP TRIGGER IF EXISTS mail_tally_ai; DROP TRIGGER IF EXISTS mail_tally_ad; DROP TRIGGER IF EXISTS mail_tally_au; "
    "DROP TRIGGER IF EXISTS mail_sender_count_au; DROP TRIGGER IF EXISTS mail_rule_named_au; "
    "DROP INDEX IF EXISTS idx_mail_event_sender_identity; "
    "DROP INDEX IF EXISTS idx_mail_event_hinted_without_ai; DROP INDEX IF EXISTS idx_mail_event_rule_source; "
    // Counted afresh by its own step below.
    "DROP TRIGGER IF EXISTS mail_scan_tally_ai; DROP TRIGGER IF EXISTS mail_scan_tally_ad; "
    "DROP TRIGGER IF EXISTS mail_scan_tally_au; DROP TABLE IF EXISTS mail_event_scan_tally;";
constexpr std::string_view kTallyRecount =
    "DELETE FROM mail_event_tally; DELETE FROM mail_sender_count; DELETE FROM mail_rule_named_count;";

// A name as an SQL identifier, whatever it holds.
std::string sql_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

// What stands on the mail table besides its own constraints, as SQLite keeps each one's creating text.
struct MailTableObject {
    bool trigger = false;
    std::string name;
    std::string sql;
};

CoreResult<std::vector<MailTableObject>> mail_table_objects(sqlite::Database& db) {
    auto stmt = db.prepare("SELECT type = 'trigger', name, sql FROM sqlite_master WHERE tbl_name = 'mail_event' "
                           "AND type IN ('index', 'trigger') AND sql IS NOT NULL ORDER BY rowid");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<MailTableObject> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        out.push_back({stmt->column_int64(0) != 0, std::string(stmt->column_text(1)), std::string(stmt->column_text(2))});
    }
}

// Where the searchable values begin in kDerivedColumns: every column from there on is one, and none before.
constexpr size_t kFirstSearchableColumn = [] {
    size_t first = std::size(kDerivedColumns);
    while (first > 0 && kDerivedColumns[first - 1].name.starts_with("fts_")) --first;
    return first;
}();
static_assert(std::ranges::none_of(std::span(kDerivedColumns).first(kFirstSearchableColumn),
                                   [](const DerivedColumn& column) { return column.name.starts_with("fts_"); }),
              "the searchable values are the last derived columns");

CoreResult<void> add_derived_columns(sqlite::Database& db, std::span<const DerivedColumn> columns) {
    for (const auto& column : columns)
        if (auto r = db.exec("ALTER TABLE mail_event ADD COLUMN " + std::string(column.name) + " " +
                             std::string(column.definition));
            !r)
            return r;
    return {};
}

// The mail table made anew with this release's columns, its rows copied over at their rowids (which the
// full-text rows, bodies, ends and sender facts are keyed by). SQLite works out a derived column at every
// reference when it reads one, but once per row when it writes one: an index or tally over the derived
// columns of an existing table costs many times what the same rows cost going in. So the indexes and the
// tally triggers stand on the new table before the rows go in (and of the derived columns only those
// they read, as a written row has every derived column worked out), and the other triggers are made again
// after, so that they do not fire for rows that already have what they write. The triggers `replaced`
// names are made from their definitions instead of their stored text.
CoreResult<void> rebuild_mail_table(sqlite::Database& db, bool had_tallies, std::span<const TriggerDef> replaced) {
    if (auto r = db.exec(kDerivedColumnUsers); !r) return r;
    auto objects = mail_table_objects(db);
    if (!objects) return std::unexpected(objects.error());
    for (const auto& object : *objects)
        if (auto r = db.exec(std::string(object.trigger ? "DROP TRIGGER " : "DROP INDEX ") + sql_identifier(object.name)); !r)
            return r;
    // The legacy rename leaves every other reference to the name as it is: the triggers of other tables,
    // and this connection's intake trigger, go on naming the new table.
    if (auto r = db.exec("PRAGMA legacy_alter_table = ON"); !r) return r;
    auto renamed = db.exec("ALTER TABLE mail_event RENAME TO mail_event_former");
    if (auto r = db.exec("PRAGMA legacy_alter_table = OFF"); !r) return r;
    if (!renamed) return renamed;
    // Made without the derived columns, which ALTER TABLE adds so that the table's stored text ends as a
    // fresh store's (see fresh_mail_table); the searchable values (the last columns) only once the rows
    // are in, when no index kept from the older table reads them.
    if (auto r = db.exec("CREATE TABLE " PELLORA_MAIL_TABLE); !r) return r;
    const bool index_reads_searchable = std::ranges::any_of(*objects, [](const MailTableObject& object) {
        return !object.trigger && object.sql.find("fts_") != std::string::npos;
    });
    const size_t first_deferred = index_reads_searchable ? std::size(kDerivedColumns) : kFirstSearchableColumn;
    const auto deferred = std::span(kDerivedColumns).subspan(first_deferred);
    if (auto r = add_derived_columns(db, std::span(kDerivedColumns).first(first_deferred)); !r) return r;
    for (const auto& object : *objects)
        if (!object.trigger)
            if (auto r = db.exec(object.sql); !r) return r;
    if (auto r = db.exec(kTallySchema); !r) return r;
    if (had_tallies)
        if (auto r = db.exec(kTallyRecount); !r) return r;
    // Each rule's named mail, counted by the insert trigger from nought.
    if (auto r = db.exec("INSERT INTO mail_rule_named_count SELECT id, 0 FROM mail_rule"); !r) return r;
    if (auto r = db.exec("INSERT INTO mail_event (rowid, " PELLORA_MAIL_STORED_COLUMNS ") SELECT rowid, "
                         PELLORA_MAIL_STORED_COLUMNS " FROM mail_event_former ORDER BY rowid");
        !r)
        return r;
    if (auto r = add_derived_columns(db, deferred); !r) return r;
    if (auto r = db.exec("DROP TABLE mail_event_former"); !r) return r;
    for (const auto& object : *objects) {
        if (!object.trigger) continue;
        const auto current = std::ranges::find(replaced, object.name, &TriggerDef::name);
        if (auto r = db.exec(current != replaced.end() ? current->create_sql : std::string_view(object.sql)); !r)
            return r;
    }
    return {};
}

// The derived columns and what is made of them. A file whose mail table lacks a derived column, or has
// one by an earlier definition, gets the table made anew; one that has them all gets what is missing.
CoreResult<void> ensure_mail_tallies(sqlite::Database& db) {
    auto had = has_table(db, "mail_event_tally");
    if (!had) return std::unexpected(had.error());
    auto outdated = outdated_derived_columns(db);
    if (!outdated) return std::unexpected(outdated.error());
    bool complete = outdated->empty();
    for (const auto& column : kDerivedColumns) {
        if (!complete) break;
        auto has = has_column(db, "mail_event", column.name);
        if (!has) return std::unexpected(has.error());
        complete = *has;
    }
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    if (!complete) {
        // The full-text and ends triggers read the searchable values: made by their definitions when
        // those values are.
        const bool searchable =
            std::ranges::any_of(*outdated, [](std::string_view name) { return name.starts_with("fts_"); });
        std::vector<TriggerDef> replaced;
        if (searchable)
            for (const auto& set : {std::span<const TriggerDef>(kTriggers), std::span<const TriggerDef>(kTailTriggers)})
                replaced.insert(replaced.end(), set.begin(), set.end());
        if (auto r = rebuild_mail_table(db, *had, replaced); !r) return r;
    } else {
        if (auto r = db.exec(kTallySchema); !r) return r;
        if (!*had)
            if (auto r = db.exec(kTallyBackfill); !r) return r;
    }
    return tx->commit();
}
}  // namespace

std::string_view tier_backfill() { return kTierBackfill; }
std::string_view lacking_ai_result_order() { return kLackingAiResultOrder; }
std::string_view lacking_ai_result_count() { return kLackingAiResultCount; }
std::string_view mail_version() { return kMailVersion; }
std::span<const TriggerDef> fts_triggers() { return kTriggers; }
std::span<const std::string_view> clear_order() { return kClearOrder; }

namespace {

// The mail table as a fresh store makes it: in one statement, with the derived columns after the stored
// ones and before the constraint. That is the text SQLite keeps for the table once ALTER TABLE has added
// the derived columns one by one (it puts an added column after the last column), so a fresh file and an
// upgraded one hold the same table; adding them to an empty table would cost a reading of the whole
// schema for each column, nearly half of what making a store cost.
std::string fresh_mail_table() {
    std::string sql = "CREATE TABLE mail_event (" PELLORA_MAIL_COLUMN_DEFS;
    for (const auto& column : kDerivedColumns)
        sql.append(", ").append(column.name).append(" ").append(column.definition);
    return sql + ", " PELLORA_MAIL_CONSTRAINTS ")";
}

// Each step below commits on its own, so that a process killed in the migration of an older file keeps
// the steps done and the next start goes on from the first step not done. A step finds what is left to
// do from the file itself, never from anything read in an earlier step.

// The schema, and the sender facts every mail of a file made before them lacks: in one transaction,
// so that the table that tells whether the facts were backfilled never exists without the backfill.
CoreResult<void> step_schema(sqlite::Database& db) {
    if (auto r = db.exec(kForeignKeys); !r) return r;
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    auto had_facts = has_table(db, "mail_sender_fact_lacking");
    if (!had_facts) return std::unexpected(had_facts.error());
    if (auto r = rekey_sender_facts(db); !r) return r;
    auto had_mail = has_table(db, "mail_event");
    if (!had_mail) return std::unexpected(had_mail.error());
    if (!*had_mail)
        if (auto r = db.exec(fresh_mail_table()); !r) return r;
    if (auto r = db.exec(kSchema); !r) return r;
    // Backfill 5.
    if (!*had_facts) {
        if (auto r = db.exec("INSERT OR IGNORE INTO mail_sender_fact_lacking(event_rowid) SELECT rowid FROM mail_event");
            !r)
            return r;
    }
    if (auto r = tx->commit(); !r) return r;
    // The full-text index's term list, for the search of two-character terms: a table of this connection
    // (in its temporary schema), not of the file; and the connection's view new mail goes in through.
    if (auto r = db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.mail_event_fts_pieces USING "
                         "fts5vocab(main, 'mail_event_fts', 'row')");
        !r)
        return r;
    return db.exec(kMailIntake);
}

// The full-text rows and the values' ends brought in line with the mail table, in one transaction: what
// tells that they must be (older triggers, or row counts apart) is gone only once they are.
CoreResult<void> step_full_text(sqlite::Database& db) {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    auto replaced = upgrade_triggers(db, kTriggers);
    if (!replaced) return std::unexpected(replaced.error());
    bool realign = *replaced;
    if (!realign) {
        auto drift = full_text_out_of_step(db);
        if (!drift) return std::unexpected(drift.error());
        realign = *drift;
    }
    // Full-text rows that do not sit at their mail event's rowid (written before rows were keyed by rowid,
    // or left behind by a foreign writer) are dropped, and backfill 3 makes every mail event's row that is
    // missing, so that every mail event ends with exactly one full-text row at its own rowid. One pass over
    // the full-text rows with a rowid look-up each, and one set look-up per event: run only when the
    // triggers were just replaced or the row counts differ.
    if (realign) {
        if (auto r = db.exec("DELETE FROM mail_event_fts WHERE rowid IN (SELECT f.rowid FROM mail_event_fts f "
                             "LEFT JOIN mail_event m ON m.rowid = f.rowid WHERE m.id IS NULL OR m.id <> f.event_id)");
            !r)
            return r;
        if (auto r = db.exec("INSERT INTO mail_event_fts(rowid, event_id, subject, sender, body_preview, ai_summary) "
                             "SELECT m.rowid, m.id, " PELLORA_FTS_VALUES("m") " FROM mail_event m "
                             "WHERE m.rowid NOT IN (SELECT rowid FROM mail_event_fts)");
            !r)
            return r;
    }
    // The ends of the values, filled once in a file made before them, and again once the full-text rows
    // were just brought in line.
    if (auto r = ensure_trigger_counters(db, "mail_event_tail", kTailSchema, kTailFill, realign); !r) return r;
    auto tails = upgrade_triggers(db, kTailTriggers);
    if (!tails) return std::unexpected(tails.error());
    return tx->commit();
}

CoreResult<void> step_policy_backfill(sqlite::Database& db) {
    // Backfill 1: the body-cache policy of accounts stored before it existed.
    return db.exec("UPDATE mailbox_account SET payload = json_set(payload, '$.body_cache_policy', "
                   "'store_full') WHERE json_type(payload, '$.body_cache_policy') IS NULL");
}

CoreResult<void> step_tier_backfill(sqlite::Database& db) {
    // Backfill 2: the AI-tier keys of mail events stored before they existed, found through their partial
    // index. The update trigger rewrites each touched event's full-text row. Once backfilled there is
    // nothing to change: a look into the index spares compiling the update and every trigger it fires,
    // a large share of what an open of an up-to-date file costs.
    {
        auto lacking = db.prepare(kLacksTierKeys);
        if (!lacking) return std::unexpected(lacking.error());
        auto row = lacking->step();
        if (!row) return std::unexpected(row.error());
        if (!*row || lacking->column_int64(0) == 0) return {};
    }
    return db.exec(kTierBackfill);
}

using Step = CoreResult<void> (*)(sqlite::Database&);

constexpr std::string_view kLayoutStamp = "PRAGMA user_version = " PELLORA_STORE_LAYOUT;

constexpr Step kSteps[] = {
    step_schema,
    [](sqlite::Database& db) { return db.exec(kAgentReadIndexes); },
    [](sqlite::Database& db) { return db.exec(kReminderRetryIndexes); },
    ensure_bodies_column,
    ensure_mail_tallies,
    ensure_sender_fact_trigger,
    [](sqlite::Database& db) { return ensure_trigger_counters(db, "rule_hit_count", kRuleHitCountSchema, kRuleHitCountBackfill); },
    [](sqlite::Database& db) {
        return ensure_trigger_counters(db, "harness_run_total", kHarnessRunTotalSchema, kHarnessRunTotalBackfill);
    },
    [](sqlite::Database& db) { return ensure_trigger_counters(db, "mail_sender_tally", kSenderTallySchema, kSenderTallyBackfill); },
    [](sqlite::Database& db) {
        return ensure_trigger_counters(db, "mail_event_scan_tally", kScanTallySchema, kScanTallyBackfill);
    },
    [](sqlite::Database& db) {
        return ensure_trigger_counters(db, "notification_response_count", kNotificationCountSchema, kNotificationCountBackfill);
    },
    [](sqlite::Database& db) {
        return ensure_trigger_counters(db, "memory_candidate_count", kCandidateCountSchema, kCandidateCountBackfill);
    },
    [](sqlite::Database& db) {
        return ensure_trigger_counters(db, "reminder_status_count", kReminderCountSchema, kReminderCountBackfill);
    },
    step_full_text,
    step_policy_backfill,
    step_tier_backfill,
    split_whole_events,
    // Last: a file that says this layout has had every step above.
    [](sqlite::Database& db) { return db.exec(kLayoutStamp); },
};

}  // namespace

size_t migration_steps() { return std::size(kSteps); }

CoreResult<void> migrate(sqlite::Database& db, const MigrationProgress& progress) {
    for (size_t done = 0; done < std::size(kSteps); ++done) {
        if (auto r = kSteps[done](db); !r) return r;
        if (progress) progress(done + 1, std::size(kSteps));
    }
    return {};
}

}  // namespace pellora::core::sqlite_schema
