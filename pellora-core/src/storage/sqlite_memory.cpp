// Memory candidates and items, and the two memory searches (which read the whole item list and match
// in memory, after the lock is released).
#include <algorithm>

#include "storage/sqlite.hpp"
#include "storage/sqlite_ops.hpp"

namespace pellora::core {

using namespace sqlite_ops;

namespace {

// This order also settles ties in both searches, since newest_use_first sorts stably on top of it.
constexpr std::string_view kListItems = "SELECT payload FROM memory_item ORDER BY updated_at DESC";
constexpr std::string_view kListCandidates = "SELECT payload FROM memory_candidate ORDER BY created_at DESC, id";

// Works on the open database, so it is called from inside `locked`. The status goes both into its
// column, which SQL filters on, and into the payload, which is what gets read back; writing them
// in one statement keeps the two in step. The `event_id` and `created_at` columns stay as
// inserted. An unknown id ends in a not-found error.
CoreResult<void> update_candidate_on(sqlite::Database& db, const MemoryCandidate& candidate) {
    PELLORA_TRY(status, json_key(candidate.status));
    PELLORA_TRY(payload, encode(candidate));
    return execute_update(db, "memory candidate", candidate.id,
                          "UPDATE memory_candidate SET status = ?2, payload = ?3 WHERE id = ?1", candidate.id, status,
                          payload);
}

// Like update_candidate_on, but the `updated_at` column is rewritten too, because the item listing
// is ordered by it.
CoreResult<void> update_item_on(sqlite::Database& db, const MemoryItem& item) {
    PELLORA_TRY(status, json_key(item.status));
    PELLORA_TRY(payload, encode(item));
    return execute_update(db, "memory item", item.id,
                          "UPDATE memory_item SET status = ?2, payload = ?3, updated_at = ?4 WHERE id = ?1", item.id,
                          status, payload, time_text(item.updated_at));
}

// Most recently used first; an item never used counts by its last update. Stable, so equal keys keep
// the listing's order (newest update first).
std::vector<MemoryItem> newest_use_first(std::vector<MemoryItem> items, uint64_t limit) {
    // An item last used at 10:00 and updated at 12:00 counts as 10:00, so a never used one updated
    // at 11:00 comes before it.
    auto key = [](const MemoryItem& item) { return item.last_used_at.value_or(item.updated_at); };
    std::stable_sort(items.begin(), items.end(),
                     [&](const MemoryItem& a, const MemoryItem& b) { return key(b) < key(a); });
    // Trimming comes after the sort, so what is cut is the least recently used. A limit of 0
    // counts as 1: three items with limit 0 leave one, with limit 5 all three. The smaller of the
    // two sizes is taken, so resize never adds blank items, and an empty list stays empty.
    items.resize(std::min<uint64_t>(items.size(), std::max<uint64_t>(limit, 1)));
    return items;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Candidates

CoreResult<void> SqliteStorage::insert_memory_candidate(const MemoryCandidate& candidate) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(status, json_key(candidate.status));
        PELLORA_TRY(payload, encode(candidate));
        // The columns beside the payload serve the SQL conditions and the ordering; the reads in
        // this file select the payload alone.
        return run(db,
                   "INSERT INTO memory_candidate (id, event_id, status, payload, created_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   candidate.id, candidate.event_id, status, payload, time_text(candidate.created_at));
    });
}

CoreResult<void> SqliteStorage::update_memory_candidate(const MemoryCandidate& candidate) {
    return locked([&](sqlite::Database& db) { return update_candidate_on(db, candidate); });
}

CoreResult<std::optional<MemoryCandidate>> SqliteStorage::get_memory_candidate(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<MemoryCandidate>(db, "SELECT payload FROM memory_candidate WHERE id = ?1", id);
    });
}

CoreResult<std::vector<MemoryCandidate>> SqliteStorage::list_memory_candidates() {
    return locked([&](sqlite::Database& db) { return query_all<MemoryCandidate>(db, kListCandidates); });
}

// Marks the pending candidates created strictly before `cutoff` as expired and returns how many;
// one created exactly at `cutoff` stays pending.
CoreResult<uint64_t> SqliteStorage::expire_pending_candidates_before(const Timestamp& cutoff) {
    return locked([&](sqlite::Database& db) -> CoreResult<uint64_t> {
        // Only the pending ones can expire: the reviewed ones are not read.
        PELLORA_TRY(pending, json_key(MemoryCandidateStatus::Pending));
        // All the rows are collected before the first update, so no SELECT is still walking the
        // table while its rows change status.
        PELLORA_TRY(candidates,
                    query_all<MemoryCandidate>(db, "SELECT payload FROM memory_candidate WHERE status = ?1 ORDER BY created_at DESC",
                                  pending));
        uint64_t expired = 0;
        for (auto& candidate : candidates) {
            // The status column only narrows the read; the decoded payload is checked again, and
            // the age is compared as a time here rather than in SQL.
            if (candidate.status != MemoryCandidateStatus::Pending || !(candidate.created_at < cutoff)) continue;
            candidate.status = MemoryCandidateStatus::Expired;
            candidate.reviewed_at = time::now();
            // The first update that fails ends the loop, and the caller gets that error instead of
            // a count.
            if (auto r = update_candidate_on(db, candidate); !r) return std::unexpected(r.error());
            ++expired;
        }
        return expired;
    });
}

// ---------------------------------------------------------------------------------------------------
// Items

CoreResult<void> SqliteStorage::insert_memory_item(const MemoryItem& item) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(status, json_key(item.status));
        PELLORA_TRY(payload, encode(item));
        return run(db, "INSERT INTO memory_item (id, status, payload, updated_at) VALUES (?1, ?2, ?3, ?4)", item.id,
                   status, payload, time_text(item.updated_at));
    });
}

// The item is stored as given: `updated_at` is not moved forward here, so the caller sets it.
CoreResult<void> SqliteStorage::update_memory_item(const MemoryItem& item) {
    return locked([&](sqlite::Database& db) { return update_item_on(db, item); });
}

CoreResult<std::optional<MemoryItem>> SqliteStorage::get_memory_item(std::string_view id) {
    return locked([&](sqlite::Database& db) {
        return query_one<MemoryItem>(db, "SELECT payload FROM memory_item WHERE id = ?1", id);
    });
}

// The number of deleted rows is not looked at, so an unknown id counts as success.
CoreResult<void> SqliteStorage::delete_memory_item(std::string_view id) {
    return locked([&](sqlite::Database& db) { return run(db, "DELETE FROM memory_item WHERE id = ?1", id); });
}

CoreResult<std::vector<MemoryItem>> SqliteStorage::list_memory_items() {
    return locked([&](sqlite::Database& db) { return query_all<MemoryItem>(db, kListItems); });
}

// Despite the name no full-text index is asked: the query is cut into terms and each item's text
// is matched against them here. Items that do not match are removed before the limit applies, so
// the limit counts matches only.
CoreResult<std::vector<MemoryItem>> SqliteStorage::search_memory_items_fts(std::string_view query, uint64_t limit) {
    const auto terms = lexical_search_terms(query);
    // list_memory_items takes the lock itself, which is why the search is not wrapped in `locked`.
    auto items = list_memory_items();
    if (!items) return std::unexpected(items.error());
    std::erase_if(*items, [&](const MemoryItem& item) { return !memory_item_text_matches(item, terms); });
    return newest_use_first(std::move(*items), limit);
}

CoreResult<std::vector<MemoryItem>> SqliteStorage::search_memory_items(const MemoryQuery& query) {
    auto items = list_memory_items();
    if (!items) return std::unexpected(items.error());
    std::erase_if(*items, [&](const MemoryItem& item) { return !memory_matches_query(item, query); });
    return newest_use_first(std::move(*items), query.limit);
}

// Reads, changes and writes the item within one `locked` call, since both times live inside the
// payload and it has to be encoded anew. An unknown id is a not-found error.
CoreResult<void> SqliteStorage::touch_memory_last_used(std::string_view id, const Timestamp& used_at) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(item, query_one<MemoryItem>(db, "SELECT payload FROM memory_item WHERE id = ?1", id));
        if (!item) return std::unexpected(CoreError::not_found(fmt::format("memory item {}", id)));
        item->last_used_at = used_at;
        // Moving `updated_at` as well brings a used item to the front of list_memory_items, which
        // orders by that column and not by the last use.
        item->updated_at = used_at;
        return update_item_on(db, *item);
    });
}

}  // namespace pellora::core
