// The store's schema and its start-up migration, as constant statement texts.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "error.hpp"
#include "storage/sqlite_db.hpp"

namespace pellora::core::sqlite_schema {

// One full-text trigger: its name and the statement that creates it when it is missing.
struct TriggerDef {
    std::string_view name;
    // "CREATE TRIGGER IF NOT EXISTS <name> ..." as the schema batch runs it.
    std::string_view create_sql;
};

// The whole second (first 19 characters) of the times the agent's reads index beside their tables (see
// kAgentReadIndexes): an ask's answer, else bubble, else creation time; a wakeup's firing; a memory
// candidate's review, else creation. A read must spell its condition with the same text for SQLite to
// use the index.
#define PELLORA_ASK_SHOWN_SECOND                                                                  \
    "substr(coalesce(json_extract(payload, '$.answered_at'), json_extract(payload, '$.bubble_shown_at'), " \
    "created_at), 1, 19)"
#define PELLORA_WAKEUP_FIRED_SECOND "substr(json_extract(payload, '$.fired_at'), 1, 19)"
#define PELLORA_CANDIDATE_REVIEWED_SECOND "substr(coalesce(json_extract(payload, '$.reviewed_at'), created_at), 1, 19)"

// A reminder's retry count as idx_reminder_failed_retries holds it, and that index's condition (see
// kReminderRetryIndexes); a read spells both with the same text for SQLite to use the index.
#define PELLORA_REMINDER_RETRIES "json_extract(payload, '$.retry_count')"
#define PELLORA_REMINDER_FAILED "status = '\"failed\"'"

// The sender a rule candidate's draft names, as idx_rule_candidate_sender holds it; the read of the
// candidates' senders spells it with the same text, so that it reads the index and no payload.
#define PELLORA_CANDIDATE_SENDER "json_extract(payload, '$.draft.predicate.sender')"

// Backfill 2, the one statement that fills in the AI-tier keys of older mail events.
std::string_view tier_backfill();
// The rowids of the mail events without an AI result, newest first, and their count; both go through
// the partial index that holds only those events.
std::string_view lacking_ai_result_order();
std::string_view lacking_ai_result_count();
// The mail table\'s version: moved by every insert, update and delete of a mail event.
std::string_view mail_version();
// The three full-text triggers (insert, update, delete), as the batch creates them.
std::span<const TriggerDef> fts_triggers();

// The 21 record tables in the order `clear_all` empties them (the full-text table first).
std::span<const std::string_view> clear_order();

// The layout a file has once every step of the migration ran on it, kept as its user_version: an older
// file has a lower one (0, which SQLite starts a file with, before the layout was kept; 1, before the
// mail was counted by the day it was taken in).
#define PELLORA_STORE_LAYOUT "2"

// Told after each step of the migration has committed: how many steps are done, of how many.
using MigrationProgress = std::function<void(size_t done, size_t total)>;

// How many steps the migration has.
size_t migration_steps();

// Creates what is missing, brings the full-text triggers and rows in line with the mail table, and runs
// the payload backfills, in steps that each commit on their own: a migration cut short goes on at the
// next from where it stopped. Safe to repeat; on an up-to-date file it changes nothing.
CoreResult<void> migrate(sqlite::Database& db, const MigrationProgress& progress = {});

}  // namespace pellora::core::sqlite_schema
