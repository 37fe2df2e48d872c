// What the snapshot and the first tick read of the agent's tables, through their indexes without the
// rows that pile up (see core_storage.hpp and kAgentReadIndexes in sqlite_schema.cpp).
#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "storage/sqlite.hpp"
#include "storage/sqlite_ops.hpp"
#include "storage/sqlite_schema.hpp"

namespace pellora::core {

using namespace sqlite_ops;

namespace {

// The whole second of `t` as the agent's indexes hold it: no time at or after `t` sorts before it.
std::string agent_read_second(const Timestamp& t) { return time_text(t).substr(0, 19); }

// `more` added to `rows` without the ids already there, then all in `order`.
template <class T, class Order>
void merge_rows(std::vector<T>& rows, std::vector<T> more, Order order) {
    // The ids of `rows` go in first, so when both lists hold an id the copy in `rows` stays and
    // the one from `more` is dropped. With rows {a, b} and more {b, c} the result holds a, b and
    // c. A repeat inside `more` is dropped the same way.
    std::unordered_set<std::string> seen;
    for (const auto& r : rows) seen.insert(r.id);
    for (auto& r : more)
        if (seen.insert(r.id).second) rows.push_back(std::move(r));
    // The callers' queries carry no ORDER BY, so the order of the result comes from here alone.
    // std::sort is not stable: rows that `order` treats as equal may come out either way round.
    std::sort(rows.begin(), rows.end(), order);
}

// The reaction or kind text a counter holds, as its decoder would read it from the payload.
template <class E>
CoreResult<E> counted_enum(std::string_view text, std::string_view table) {
    // A text that names no value fails the whole count instead of being skipped, so a caller never
    // gets totals that silently leave a row out.
    if (auto e = enum_from_text<E>(text)) return *e;
    return std::unexpected(CoreError::storage(fmt::format("{} holds an unknown value {}", table, text)));
}

}  // namespace

CoreResult<std::vector<NotificationResponseCount>> SqliteStorage::count_notification_responses() {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<NotificationResponseCount>> {
        // The counts the notification triggers keep, in their key's order ('' for no reaction first).
        PELLORA_TRY(stmt, prepare(db, "SELECT sender, action, shown FROM notification_response_count "
                                      "WHERE shown > 0 ORDER BY sender, action"));
        std::vector<NotificationResponseCount> out;
        while (true) {
            PELLORA_TRY(row, stmt.step());
            if (!row) break;
            // The sender is copied into a string of its own, because the column's text belongs to
            // the current row and does not outlive the next step.
            NotificationResponseCount c{std::string(stmt.column_text(0)), std::nullopt,
                                        static_cast<uint64_t>(stmt.column_int64(2))};
            // Empty text means shown without a reaction and leaves `action` unset. Anything else
            // has to decode, or the call ends with an error.
            if (const std::string_view action = stmt.column_text(1); !action.empty()) {
                PELLORA_TRY(a, counted_enum<NotificationUserAction>(action, "notification_response_count"));
                c.action = a;
            }
            out.push_back(std::move(c));
        }
        // The query orders the actions by their text, while this orders them by enum value, which
        // can differ. An unset optional compares below every value, so the entry without a
        // reaction stays first for its sender.
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
            return std::tie(a.sender, a.action) < std::tie(b.sender, b.action);
        });
        return out;
    });
}

CoreResult<std::vector<MemoryCandidateCount>> SqliteStorage::count_memory_candidates() {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MemoryCandidateCount>> {
        // A pair whose counter stands at zero is left out, so a missing pair means no candidates.
        // The rows are sorted below, by the enum values, which the stored texts cannot do.
        PELLORA_TRY(stmt, prepare(db, "SELECT status, kind, candidates FROM memory_candidate_count WHERE candidates > 0"));
        std::vector<MemoryCandidateCount> out;
        while (true) {
            PELLORA_TRY(row, stmt.step());
            if (!row) break;
            PELLORA_TRY(status, counted_enum<MemoryCandidateStatus>(stmt.column_text(0), "memory_candidate_count"));
            PELLORA_TRY(kind, counted_enum<MemoryKind>(stmt.column_text(1), "memory_candidate_count"));
            out.push_back({status, kind, static_cast<uint64_t>(stmt.column_int64(2))});
        }
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return std::tie(a.status, a.kind) < std::tie(b.status, b.kind); });
        return out;
    });
}

// Reminders scheduled at the same time come in rowid order here, but in id order in
// list_reminder_task_page, so the last row of this list is no dependable `after` key for that
// method.
CoreResult<std::vector<ReminderTask>> SqliteStorage::list_newest_reminder_tasks(uint64_t limit) {
    return locked([&](sqlite::Database& db) {
        // Through idx_reminder_scheduled, in its order.
        return query_all<ReminderTask>(db, "SELECT payload FROM reminder_task ORDER BY scheduled_at DESC, rowid LIMIT ?1",
                                       Count{limit});
    });
}

// Pages continue from a key, the time and id of the last row already seen, rather than from an
// offset, so reminders added ahead of that row do not shift the next page.
CoreResult<std::vector<ReminderTask>> SqliteStorage::list_reminder_task_page(std::optional<ReminderStatus> status,
                                                                            const std::optional<ReminderPageKey>& after,
                                                                            uint64_t limit) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<ReminderTask>> {
        // Left unset, it switches its condition off through `?1 IS NULL`, so one statement serves
        // both the filtered and the unfiltered list.
        std::optional<std::string> status_key;
        if (status) {
            PELLORA_TRY(key, json_key(*status));
            status_key = std::move(key);
        }
        // Both are set together or not at all, as the statement tests only the time for NULL.
        // After the key (10:00, b) the next page may hold 10:00 c and then 09:00 a, but not 10:00
        // a: the time runs downwards while ids within one time run upwards.
        std::optional<std::string> after_at, after_id;
        if (after) {
            after_at = time_text(after->scheduled_at);
            after_id = after->id;
        }
        // Through idx_reminder_scheduled, or idx_reminder_status_scheduled for one status; the column's
        // spelling sorts as the times do.
        return query_all<ReminderTask>(
            db,
            "SELECT payload FROM reminder_task WHERE (?1 IS NULL OR status = ?1) AND (?2 IS NULL OR "
            "scheduled_at < ?2 OR (scheduled_at = ?2 AND id > ?3)) ORDER BY scheduled_at DESC, id LIMIT ?4",
            status_key, after_at, after_id, Count{limit});
    });
}

// The bound is inclusive and compares the full text of the time, so no second filter is needed as
// it is for the reads by whole second below.
CoreResult<std::vector<ReminderTask>> SqliteStorage::list_reminder_tasks_scheduled_since(const Timestamp& since) {
    return locked([&](sqlite::Database& db) {
        // Through idx_reminder_scheduled; the column's spelling sorts as the times do.
        return query_all<ReminderTask>(
            db, "SELECT payload FROM reminder_task WHERE scheduled_at >= ?1 ORDER BY scheduled_at DESC, rowid",
            time_text(since));
    });
}

// Statuses without reminders are absent from the map, so a caller has to take a missing key as
// zero.
CoreResult<std::map<ReminderStatus, uint64_t>> SqliteStorage::count_reminder_tasks_by_status() {
    return locked([&](sqlite::Database& db) -> CoreResult<std::map<ReminderStatus, uint64_t>> {
        // The counts the reminder triggers keep.
        std::map<ReminderStatus, uint64_t> out;
        // The index is cast straight to a status, which relies on the enum's values running from 0
        // without gaps and on one text per value.
        for (size_t i = 0; i < json_enum_texts(ReminderStatus{}).size(); ++i) {
            const auto status = static_cast<ReminderStatus>(i);
            PELLORA_TRY(key, json_key(status));
            PELLORA_TRY(n, query_int(db, "SELECT reminders FROM reminder_status_count WHERE status = ?1", key));
            // A status without a counter row gives an empty `n`, which counts as 0 here, so `*n`
            // is read only when it holds a positive number.
            if (n.value_or(0) > 0) out.emplace(status, static_cast<uint64_t>(*n));
        }
        return out;
    });
}

// Open asks are returned whatever their age, all others only when their latest known time is at or
// after `since`. The index narrows by whole second, then the decoded records are checked against
// the exact time.
CoreResult<std::vector<AgentAsk>> SqliteStorage::list_agent_asks_open_or_since(const Timestamp& since) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<AgentAsk>> {
        // The open ones through idx_ask_pending, the recent ones through idx_ask_shown_second.
        PELLORA_TRY(asks, query_all<AgentAsk>(
                              db, "SELECT payload FROM agent_ask WHERE status IN ('\"pending\"', '\"bubble_shown\"')"));
        // The bound must be cut to the second like the indexed text: "10:00:05" sorts before
        // "10:00:05.500+00:00", so with the full time an ask from that same second would be
        // missed.
        PELLORA_TRY(recent, query_all<AgentAsk>(db,
                                                "SELECT payload FROM agent_ask WHERE " PELLORA_ASK_SHOWN_SECOND " >= ?1",
                                                agent_read_second(since)));
        // Drops what the whole-second bound let through too early: with `since` at 10:00:05.500,
        // an ask answered at 10:00:05.200 passes the query and goes here. The answer time counts
        // first, then the time the bubble was shown, then creation. An open ask dropped here is
        // still in `asks`.
        std::erase_if(recent, [&](const AgentAsk& a) {
            return a.answered_at.value_or(a.bubble_shown_at.value_or(a.created_at)) < since;
        });
        // An ask that is both open and recent was read by both queries, and the merge keeps one
        // copy.
        merge_rows(asks, std::move(recent), agent_ask_newer);
        return asks;
    });
}

CoreResult<std::vector<OutgoingMessage>> SqliteStorage::list_newest_outgoing_messages(uint64_t limit) {
    return locked([&](sqlite::Database& db) {
        // Through idx_outgoing_updated, in its order.
        return query_all<OutgoingMessage>(db, "SELECT payload FROM outgoing_message ORDER BY updated_at DESC, id LIMIT ?1",
                                          Count{limit});
    });
}

CoreResult<std::vector<AgentWakeup>> SqliteStorage::list_agent_wakeups_pending_or_fired_since(const Timestamp& since) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<AgentWakeup>> {
        // The pending ones through idx_wakeup_pending_wake, the recently fired through idx_wakeup_fired_second.
        PELLORA_TRY(wakeups,
                    query_all<AgentWakeup>(db, "SELECT payload FROM agent_wakeup WHERE status = '\"pending\"'"));
        PELLORA_TRY(fired, query_all<AgentWakeup>(
                               db, "SELECT payload FROM agent_wakeup WHERE " PELLORA_WAKEUP_FIRED_SECOND " >= ?1",
                               agent_read_second(since)));
        // The missing time is tested first, so the dereference is reached only with a value.
        // Unlike asks, a wakeup has no other time to fall back on and is dropped.
        std::erase_if(fired, [&](const AgentWakeup& w) { return !w.fired_at || *w.fired_at < since; });
        merge_rows(wakeups, std::move(fired), agent_wakeup_sooner);
        return wakeups;
    });
}

CoreResult<std::vector<MemoryCandidate>> SqliteStorage::list_memory_candidates_pending_or_rejected_since(
    const Timestamp& since) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MemoryCandidate>> {
        // The pending ones through idx_memory_candidate_status, the recently rejected through
        // idx_memory_candidate_reviewed_second.
        PELLORA_TRY(candidates,
                    query_all<MemoryCandidate>(db, "SELECT payload FROM memory_candidate WHERE status = '\"pending\"'"));
        PELLORA_TRY(rejected, query_all<MemoryCandidate>(db,
                                                         "SELECT payload FROM memory_candidate WHERE status = "
                                                         "'\"rejected\"' AND " PELLORA_CANDIDATE_REVIEWED_SECOND " >= ?1",
                                                         agent_read_second(since)));
        // The status is checked again on the decoded record, since the query saw only the column.
        // A rejected candidate without a review time is dated by its creation.
        std::erase_if(rejected, [&](const MemoryCandidate& c) {
            return c.status != MemoryCandidateStatus::Rejected || c.reviewed_at.value_or(c.created_at) < since;
        });
        merge_rows(candidates, std::move(rejected), memory_candidate_newer);
        return candidates;
    });
}

}  // namespace pellora::core
