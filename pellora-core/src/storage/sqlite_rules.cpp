// Mailbox accounts, the removal of a mailbox's local data, mail rules, rule candidates and rule hits.
#include "storage/sqlite.hpp"
#include "storage/sqlite_schema.hpp"
#include "storage/sqlite_ops.hpp"

namespace pellora::core {

using namespace sqlite_ops;

namespace {

// Takes a database that `locked` has already handed out, so that the expiry loop can write each
// candidate inside its own locked call instead of going through update_rule_candidate. The status
// column and the payload must come from the same candidate: the expiry selects by the column,
// while every read here decodes the payload.
CoreResult<void> update_rule_candidate_on(sqlite::Database& db, const RuleCandidate& candidate) {
    PELLORA_TRY(status, json_key(candidate.status));
    PELLORA_TRY(payload, encode(candidate));
    // created_at is not among the columns set: a candidate keeps the place in the listing it got
    // at its insertion, whatever its payload says now.
    return execute_update(db, "rule candidate", candidate.id,
                          "UPDATE rule_candidate SET status = ?2, payload = ?3, reviewed_at = ?4 WHERE id = ?1",
                          candidate.id, status, payload, time_text(candidate.reviewed_at));
}

constexpr std::string_view kListRuleCandidates = "SELECT payload FROM rule_candidate ORDER BY created_at DESC";

// What refers to one mailbox's mail events, in the order the removal visits it. Each statement takes the
// mailbox id as ?1 and covers all of its events at once: one pass per table instead of one per event,
// which would read every memory item, thread line and ask once for every mail of the mailbox.
constexpr std::string_view kMailboxEventsSubquery = "(SELECT id FROM mail_event WHERE mailbox_id = ?1)";
// All of these find their rows through mail_event, so they work only while the mailbox's events
// are still stored. A memory item can name its source in a single field or in a list, hence the
// two statements for that table. Where a list is tested, one match is enough: a thread line with
// members m1 and m2 goes whole even when only m1 belongs to this mailbox.
const std::string kDependentDeletes[] = {
    fmt::format("DELETE FROM reminder_task WHERE event_id IN {}", kMailboxEventsSubquery),
    fmt::format("DELETE FROM memory_candidate WHERE event_id IN {}", kMailboxEventsSubquery),
    fmt::format("DELETE FROM memory_item WHERE json_extract(payload, '$.source_event_id') IN {}",
                kMailboxEventsSubquery),
    fmt::format("DELETE FROM memory_item WHERE EXISTS (SELECT 1 FROM json_each(payload, '$.source_event_ids') "
                "WHERE value IN {})",
                kMailboxEventsSubquery),
    fmt::format("DELETE FROM harness_run WHERE event_id IN {}", kMailboxEventsSubquery),
    fmt::format("DELETE FROM rule_hit_event WHERE event_id IN {}", kMailboxEventsSubquery),
    fmt::format("DELETE FROM decision_item WHERE event_id IN {}", kMailboxEventsSubquery),
    fmt::format("DELETE FROM thread_line WHERE EXISTS (SELECT 1 FROM json_each(payload, '$.member_event_ids') "
                "WHERE value IN {})",
                kMailboxEventsSubquery),
    fmt::format("DELETE FROM agent_ask WHERE EXISTS (SELECT 1 FROM json_each(payload, '$.context_refs') "
                "WHERE json_extract(value, '$.id') IN {})",
                kMailboxEventsSubquery),
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Mailbox accounts

CoreResult<void> SqliteStorage::upsert_mailbox_account(const MailboxAccount& account) {
    // A row with the same id is replaced as a whole, not merged, so created_at becomes whatever
    // the given account holds; to keep the first one, the caller has to pass it along.
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(status, json_key(account.status));
        PELLORA_TRY(payload, encode(account));
        return run(db,
                   "INSERT OR REPLACE INTO mailbox_account (id, email, status, payload, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   account.id, account.email, status, payload, time_text(account.created_at),
                   time_text(account.updated_at));
    });
}

CoreResult<std::optional<MailboxAccount>> SqliteStorage::get_mailbox_account(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<MailboxAccount>(db, "SELECT payload FROM mailbox_account WHERE id = ?1", id);
    });
}

CoreResult<std::vector<MailboxAccount>> SqliteStorage::list_mailbox_accounts() {
    return locked([&](sqlite::Database& db) {
        // Plain byte order, as the column has no collation of its own: "Zoe@..." comes before
        // "adam@...", since 'Z' is 90 and 'a' is 97.
        return query_all<MailboxAccount>(db, "SELECT payload FROM mailbox_account ORDER BY email ASC");
    });
}

// Removes the account's row only. Its mail and what refers to that mail stay until
// delete_mailbox_local_data is called with the same id.
CoreResult<void> SqliteStorage::delete_mailbox_account(std::string_view id) {
    return locked([&](sqlite::Database& db) { return run(db, "DELETE FROM mailbox_account WHERE id = ?1", id); });
}

// Returns how many mail events the mailbox had, not how many rows went in all the tables together.
// The account row and the mailbox's outgoing messages are left in place.
CoreResult<uint64_t> SqliteStorage::delete_mailbox_local_data(std::string_view mailbox_id) {
    return locked([&](sqlite::Database& db) -> CoreResult<uint64_t> {
        // One transaction around the count and every delete: an early return leaves it
        // uncommitted, so the mail never loses only some of what refers to it.
        PELLORA_TRY(tx, sqlite::Transaction::begin(db));
        // Counted before anything is deleted, since afterwards the answer would be 0.
        PELLORA_TRY(count, query_int(db, "SELECT count(*) FROM mail_event WHERE mailbox_id = ?1", mailbox_id));
        const int64_t events = count.value_or(0);
        // Without events the subquery is empty and no statement could match, yet several would
        // still open every payload of their table to find that out.
        if (events > 0) {
            for (const auto& sql : kDependentDeletes)
                if (auto r = run(db, sql, mailbox_id); !r) return std::unexpected(r.error());
            // Must come after the dependents: with these rows gone first, the subquery would
            // select nothing and the dependents would all stay. The table's own delete triggers
            // clear the bodies, full-text rows and sender facts.
            if (auto r = run(db, "DELETE FROM mail_event WHERE mailbox_id = ?1", mailbox_id); !r)
                return std::unexpected(r.error());
        }
        if (auto r = tx.commit(); !r) return std::unexpected(r.error());
        return static_cast<uint64_t>(events);
    });
}

// ---------------------------------------------------------------------------------------------------
// Mail rules

CoreResult<void> SqliteStorage::save_mail_rule(const MailRule& rule) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(rule_type, json_key(rule.rule_type));
        PELLORA_TRY(payload, encode(rule));
        // The priority and updated_at columns exist beside the payload because list_mail_rules
        // sorts by them; a rule changed in its payload alone would keep its old place.
        return run(db,
                   "INSERT OR REPLACE INTO mail_rule (id, rule_type, priority, enabled, payload, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   rule.id, rule_type, rule.priority, rule.enabled, payload, time_text(rule.updated_at));
    });
}

CoreResult<std::optional<MailRule>> SqliteStorage::get_mail_rule(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<MailRule>(db, "SELECT payload FROM mail_rule WHERE id = ?1", id);
    });
}

CoreResult<std::vector<MailRule>> SqliteStorage::list_mail_rules() {
    return locked([&](sqlite::Database& db) {
        // Highest priority first, and among equals the one saved with the latest updated_at: 10
        // comes before 5 whatever their times.
        return query_all<MailRule>(db, "SELECT payload FROM mail_rule ORDER BY priority DESC, updated_at DESC");
    });
}

// The hits recorded for the rule stay in rule_hit_event; a delete trigger drops only its count of
// named mail.
CoreResult<void> SqliteStorage::delete_mail_rule(std::string_view id) {
    return locked([&](sqlite::Database& db) { return run(db, "DELETE FROM mail_rule WHERE id = ?1", id); });
}

// ---------------------------------------------------------------------------------------------------
// Rule candidates and hits

CoreResult<void> SqliteStorage::insert_rule_candidate(const RuleCandidate& candidate) {
    // A plain INSERT, unlike the rule's save: an id already stored is an error, so a candidate
    // that has been reviewed cannot be overwritten as new. Changes go through
    // update_rule_candidate.
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(status, json_key(candidate.status));
        PELLORA_TRY(payload, encode(candidate));
        return run(db,
                   "INSERT INTO rule_candidate (id, status, payload, created_at, reviewed_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   candidate.id, status, payload, time_text(candidate.created_at), time_text(candidate.reviewed_at));
    });
}

CoreResult<void> SqliteStorage::update_rule_candidate(const RuleCandidate& candidate) {
    return locked([&](sqlite::Database& db) { return update_rule_candidate_on(db, candidate); });
}

CoreResult<std::optional<RuleCandidate>> SqliteStorage::get_rule_candidate(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<RuleCandidate>(db, "SELECT payload FROM rule_candidate WHERE id = ?1", id);
    });
}

CoreResult<std::vector<RuleCandidate>> SqliteStorage::list_rule_candidates() {
    return locked([&](sqlite::Database& db) { return query_all<RuleCandidate>(db, kListRuleCandidates); });
}

// Only the one value of each candidate, read from the index that holds it, not every candidate decoded;
// each once. (An ORDER BY would have SQLite read every payload again.)
CoreResult<std::vector<std::string>> SqliteStorage::list_rule_candidate_senders() {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<std::string>> {
        // The macro is also what idx_rule_candidate_sender is built on. SQLite uses an index on an
        // expression only when the query spells it alike, so the expression must not be written
        // out differently here.
        PELLORA_TRY(stmt, prepare(db,
                                  "SELECT DISTINCT " PELLORA_CANDIDATE_SENDER " AS sender FROM rule_candidate "
                                  "WHERE " PELLORA_CANDIDATE_SENDER " IS NOT NULL"));
        std::vector<std::string> out;
        for (;;) {
            PELLORA_TRY(has_row, stmt.step());
            if (!has_row) return out;
            // Copied at once, because SQLite keeps a column's text only until the next step.
            out.emplace_back(stmt.column_text(0));
        }
    });
}

// The cutoff itself is excluded: with a cutoff of 10:00:00, a candidate created at 09:59:59
// expires and one created at 10:00:00 stays pending. Returns how many were changed.
CoreResult<uint64_t> SqliteStorage::expire_pending_rule_candidates_before(const Timestamp& cutoff) {
    return locked([&](sqlite::Database& db) -> CoreResult<uint64_t> {
        // Only the pending ones can expire: the reviewed ones are not read.
        PELLORA_TRY(pending, json_key(RuleCandidateStatus::Pending));
        // Read into a vector in full before the first update, so that no query is still walking
        // the rows whose status changes below.
        PELLORA_TRY(candidates,
                    query_all<RuleCandidate>(db, "SELECT payload FROM rule_candidate WHERE status = ?1 ORDER BY created_at DESC",
                                  pending));
        uint64_t expired = 0;
        for (auto& candidate : candidates) {
            // The status is tested again on the decoded candidate, as the query went by the column
            // and not by the payload.
            if (candidate.status != RuleCandidateStatus::Pending || !(candidate.created_at < cutoff)) continue;
            candidate.status = RuleCandidateStatus::Expired;
            // An expired candidate gets a review time too, although nobody decided on it.
            candidate.reviewed_at = time::now();
            if (auto r = update_rule_candidate_on(db, candidate); !r) return std::unexpected(r.error());
            ++expired;
        }
        return expired;
    });
}

// An insert trigger raises the rule's count in rule_hit_count within the same statement. A
// repeated id fails on the primary key, so the same hit is not counted twice.
CoreResult<void> SqliteStorage::insert_rule_hit_event(const RuleHitEvent& hit) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(payload, encode(hit));
        return run(db,
                   "INSERT INTO rule_hit_event (id, rule_id, event_id, hit_at, payload) VALUES (?1, ?2, ?3, ?4, ?5)",
                   hit.id, hit.rule_id, hit.event_id, time_text(hit.hit_at), payload);
    });
}

CoreResult<std::vector<RuleHitEvent>> SqliteStorage::list_rule_hit_events() {
    return locked([&](sqlite::Database& db) {
        // Decodes every hit ever stored; hits with equal times come in no promised order.
        return query_all<RuleHitEvent>(db, "SELECT payload FROM rule_hit_event ORDER BY hit_at DESC");
    });
}

}  // namespace pellora::core
