// Memory candidates and items, the two memory searches and their matching rules.
#include <gtest/gtest.h>

#include <limits>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;
using Ids = std::vector<std::string>;

// Tests memory records on two levels. The matching functions are called directly, without a
// database, to pin which items they accept; the store tests then add what a search puts around
// that: order by last use, the limit, and failure when a stored item cannot be decoded. The query
// search accepts an item when any one rule fits and folds only ASCII letters, while the free-text
// search needs every term and folds letters beyond ASCII too. Both consider active items only.
MemoryItem item(std::string id, std::string title, std::string summary, std::optional<std::string> scope_value,
                MemoryStatus status = MemoryStatus::Active, std::string updated_at = "2025-03-01T00:00:00Z",
                std::optional<std::string> last_used_at = std::nullopt) {
    MemoryItem m;
    m.id = std::move(id);
    m.title = std::move(title);
    m.summary = std::move(summary);
    m.scope = MemoryScope::Sender;
    m.scope_value = std::move(scope_value);
    m.status = status;
    m.source_event_id = "e1";
    m.source_run_id = "run_1";
    m.created_at = ts("2025-01-01T00:00:00Z");
    m.updated_at = ts(updated_at);
    if (last_used_at) m.last_used_at = ts(*last_used_at);
    return m;
}

MemoryCandidate memory_candidate(std::string id, MemoryCandidateStatus status, Timestamp created_at) {
    MemoryCandidate c;
    c.id = std::move(id);
    c.event_id = "e1";
    c.title = "t";
    c.summary = "s";
    c.status = status;
    c.created_by_run_id = "run_1";
    c.created_at = created_at;
    return c;
}

MemoryQuery query(std::string mailbox_id, std::string sender, std::vector<std::string> keywords,
                  std::optional<std::string> domain, size_t limit = 8) {
    return MemoryQuery{std::move(mailbox_id), std::move(sender), std::move(keywords), std::move(domain), limit};
}

TEST(MemoryMatching, QueryRulesUseAsciiFolding) {
    struct Case {
        std::string name;
        MemoryItem item;
        MemoryQuery query;
        bool expected;
    };
    const auto q = query("mb", "alice@example.com", {"budget"}, "example.com");
    // A missing scope value compares like an empty one: it equals an empty mailbox id, but an
    // empty sender is skipped and so does not match. An empty domain is skipped too, whereas an
    // empty keyword is contained in every text and matches any active item. The archived row would
    // fit by scope and by keyword, which shows that status decides before the rules do.
    std::vector<Case> cases = {
        {"scope is the sender in mixed case", item("m", "x", "y", "Alice@Example.COM"), q, true},
        {"done item never matches", item("m", "x", "y", "alice@example.com", MemoryStatus::Done), q, false},
        {"archived item never matches", item("m", "x", "budget", "mb", MemoryStatus::Archived), q, false},
        {"scope is the mailbox, no keyword needed", item("m", "x", "y", "MB"),
         query("mb", "z@z.org", {}, std::nullopt), true},
        {"empty mailbox id matches items without scope", item("m", "x", "y", std::nullopt),
         query("", "z@z.org", {}, std::nullopt), true},
        {"empty sender does not match an empty scope", item("m", "x", "y", std::nullopt),
         query("mb", "", {}, std::nullopt), false},
        {"scope is the domain", item("m", "x", "y", "EXAMPLE.com"), query("mb", "z@z.org", {}, "example.com"), true},
        {"another sender of the same domain", item("m", "x", "y", "bob@acme.com"),
         query("mb", "carol@acme.com", {}, "acme.com"), true},
        {"domain in the title", item("m", "Acme.com contract", "y", std::nullopt),
         query("mb", "z@z.org", {}, "acme.com"), true},
        {"empty domain is ignored", item("m", "x", "y", "other"), query("mb", "z@z.org", {}, ""), false},
        {"keyword in the summary", item("m", "x", "Q3 BUDGET review", std::nullopt), q, true},
        {"empty keyword matches everything active", item("m", "x", "y", "other"),
         query("mb", "z@z.org", {""}, std::nullopt), true},
        {"non-ASCII letters are not folded", item("m", "x", "Ärger mit der Lieferung", std::nullopt),
         query("mb", "z@z.org", {"ärger"}, std::nullopt), false},
        {"no rule applies", item("m", "x", "y", "other"), q, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(memory_matches_query(c.item, c.query), c.expected);
    }
}

TEST(MemoryMatching, TextRulesUseFullFoldingAndNeedEveryTerm) {
    const auto m = item("m", "Ärger", "Lieferung aus Berlin", "bob@acme.com");
    struct Case {
        std::string name;
        std::vector<std::string> terms;
        bool expected;
    };
    // Terms are looked for in title, summary and scope value, and may be spread over them: ärger
    // is in the title and berlin in the summary. An empty term list matches nothing, unlike an
    // empty keyword in a query.
    std::vector<Case> cases = {
        {"no terms", {}, false},
        {"both terms", {"ärger", "berlin"}, true},
        {"scope value is searched", {"acme"}, true},
        {"one term missing", {"ärger", "munich"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(memory_item_text_matches(m, c.terms), c.expected);
    }
    auto archived = m;
    archived.status = MemoryStatus::Archived;
    EXPECT_FALSE(memory_item_text_matches(archived, std::vector<std::string>{"berlin"}));
}

TEST_F(StoreTest, MemorySearchesOrderByLastUse) {
    // Listing order is newest update first; the searches then sort by last use, stably.
    ok(store->insert_memory_item(item("used_month_ago", "Budget", "a", std::nullopt, MemoryStatus::Active,
                                      "2025-03-01T00:00:00Z", "2025-02-01T00:00:00Z")));
    // Has no last use, so its update time of 28 February stands in for one and makes it the first
    // hit.
    ok(store->insert_memory_item(
        item("updated_yesterday", "Budget", "b", std::nullopt, MemoryStatus::Active, "2025-02-28T00:00:00Z")));
    ok(store->insert_memory_item(
        item("tie_newer_update", "Budget", "c", std::nullopt, MemoryStatus::Active, "2025-02-20T00:00:00.5Z")));
    // Its last use equals the update time of the item before it, 20 February and half a second.
    // With equal keys the listing order decides, and there the later update comes first.
    ok(store->insert_memory_item(item("tie_older_update", "Budget", "d", std::nullopt, MemoryStatus::Active,
                                      "2025-02-10T00:00:00Z", "2025-02-20T00:00:00.5Z")));
    // Leads the listing by its update time yet is absent from both searches.
    ok(store->insert_memory_item(
        item("archived", "Budget", "e", std::nullopt, MemoryStatus::Archived, "2025-03-02T00:00:00Z")));
    EXPECT_EQ(ids(store->list_memory_items()),
              (Ids{"archived", "used_month_ago", "updated_yesterday", "tie_newer_update", "tie_older_update"}));

    // The item used_month_ago has the newest update of the active ones but a last use of 1
    // February, so it moves from first to last.
    const Ids expected = {"updated_yesterday", "tie_newer_update", "tie_older_update", "used_month_ago"};
    EXPECT_EQ(ids(store->search_memory_items(query("mb", "z@z.org", {"budget"}, std::nullopt))), expected);
    EXPECT_EQ(ids(store->search_memory_items_fts("budget", 10)), expected);

    struct Case {
        std::string name;
        uint64_t limit;
        size_t size;
    };
    // The limit is raised to at least 1, so 0 gives one hit instead of none or all; 99 is more
    // than the four active items and gives all four.
    for (const auto& c : std::vector<Case>{{"limit 0 counts as 1", 0, 1}, {"limit 2", 2, 2}, {"large", 99, 4}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ok(store->search_memory_items(query("mb", "z@z.org", {"budget"}, std::nullopt, c.limit))).size(),
                  c.size);
        EXPECT_EQ(ok(store->search_memory_items_fts("budget", c.limit)).size(), c.size);
    }
}

TEST_F(StoreTest, MemoryFreeTextSearch) {
    ok(store->insert_memory_item(item("umlaut", "Ärger", "mit der Lieferung", std::nullopt)));
    ok(store->insert_memory_item(item("whole", "合同续签", "下周", std::nullopt)));
    ok(store->insert_memory_item(item("pair", "合同", "审批", std::nullopt)));
    ok(store->insert_memory_item(item("done", "合同续签", "旧", std::nullopt, MemoryStatus::Done)));
    struct Case {
        std::string query;
        Ids expected;
    };
    // The second query shows that folding applies to the query as well as to the item. 合同续签 must
    // occur whole: pair has only its first half 合同 and is not found, and done has it all but is
    // not active. For "ärger berlin" one term is missing, so nothing is returned.
    std::vector<Case> cases = {
        {"ärger", {"umlaut"}},
        {"ÄRGER Lieferung", {"umlaut"}},
        {"ärger berlin", {}},
        {"合同续签", {"whole"}},  // no character pairs here, unlike the mail search
        {"最近的事情", {}},
        {"a b", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(ids(store->search_memory_items_fts(c.query, 10)), c.expected);
    }
    // The exact search folds only ASCII.
    EXPECT_TRUE(ok(store->search_memory_items(query("mb", "z@z.org", {"ärger"}, std::nullopt))).empty());
}

TEST_F(StoreTest, MemoryItemWritesAndTouch) {
    auto m = item("m1", "Budget", "s", std::nullopt);
    ok(store->insert_memory_item(m));
    expect_error(store->insert_memory_item(item("m1", "Other", "s", std::nullopt)), CoreErrorKind::Storage,
                 "storage error: UNIQUE constraint failed: memory_item.id");
    EXPECT_EQ(ok(store->get_memory_item("m1")), m);

    const auto used = ts("2025-03-05T10:00:00.123456789Z");
    // Touching sets the update time together with the last use, in the record and in the
    // updated_at column. All nine fraction digits survive.
    ok(store->touch_memory_last_used("m1", used));
    auto touched = ok(store->get_memory_item("m1")).value();
    EXPECT_EQ(touched.last_used_at, used);
    EXPECT_EQ(touched.updated_at, used);
    EXPECT_EQ(raw.value("SELECT updated_at FROM memory_item WHERE id = 'm1'"), "2025-03-05T10:00:00.123456789+00:00");
    expect_error(store->touch_memory_last_used("nope", used), CoreErrorKind::NotFound, "not found: memory item nope");
    EXPECT_EQ(raw.count("memory_item"), 1);

    m.status = MemoryStatus::Archived;
    m.updated_at = ts("2025-03-06T00:00:00Z");
    ok(store->update_memory_item(m));
    EXPECT_EQ(raw.rows("SELECT status, updated_at FROM memory_item"),
              (Rows{{"\"archived\"", "2025-03-06T00:00:00+00:00"}}));
    expect_error(store->update_memory_item(item("nope", "x", "y", std::nullopt)), CoreErrorKind::NotFound,
                 "not found: memory item nope");

    ok(store->insert_memory_candidate(memory_candidate("c1", MemoryCandidateStatus::Pending, ts("2025-03-01T00:00:00Z"))));
    // Deleting an item leaves candidates alone, though this one names the same source event e1.
    // The unknown id after it is no error.
    ok(store->delete_memory_item("m1"));
    ok(store->delete_memory_item("never"));
    EXPECT_EQ(ok(store->get_memory_item("m1")), std::nullopt);
    EXPECT_EQ(raw.count("memory_candidate"), 1);
}

TEST_F(StoreTest, MemoryCandidatesInsertUpdateAndExpire) {
    const auto cutoff = ts("2025-02-01T00:00:00Z");
    struct Case {
        std::string id;
        MemoryCandidateStatus status;
        Timestamp created_at;
        MemoryCandidateStatus expected;
    };
    // Same boundary as for rule candidates: strictly before the cutoff expires, equal to it does
    // not. Among the old ones just the pending are changed, which gives the 2 below.
    std::vector<Case> cases = {
        {"pending_old", MemoryCandidateStatus::Pending, ts("2025-01-01T00:00:00Z"), MemoryCandidateStatus::Expired},
        {"pending_1ns_before", MemoryCandidateStatus::Pending, ok(cutoff.add_nanos(-1)),
         MemoryCandidateStatus::Expired},
        {"pending_at_cutoff", MemoryCandidateStatus::Pending, cutoff, MemoryCandidateStatus::Pending},
        {"approved_old", MemoryCandidateStatus::Approved, ts("2025-01-01T00:00:00Z"), MemoryCandidateStatus::Approved},
        {"edited_old", MemoryCandidateStatus::Edited, ts("2025-01-01T00:00:00Z"), MemoryCandidateStatus::Edited},
        {"rejected_old", MemoryCandidateStatus::Rejected, ts("2025-01-01T00:00:00Z"), MemoryCandidateStatus::Rejected},
        {"expired_old", MemoryCandidateStatus::Expired, ts("2025-01-01T00:00:00Z"), MemoryCandidateStatus::Expired},
    };
    EXPECT_EQ(ok(store->expire_pending_candidates_before(cutoff)), 0u);
    for (const auto& c : cases) ok(store->insert_memory_candidate(memory_candidate(c.id, c.status, c.created_at)));
    // Newest creation comes first, and the candidate at the cutoff is the latest of the seven.
    EXPECT_EQ(ids(store->list_memory_candidates()).front(), "pending_at_cutoff");

    EXPECT_EQ(ok(store->expire_pending_candidates_before(cutoff)), 2u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto stored = ok(store->get_memory_candidate(c.id)).value();
        EXPECT_EQ(stored.status, c.expected);
        // A changed status identifies the candidates this call expired; expired_old starts and
        // ends as expired, so it is expected to have no review time.
        const bool expired_now = c.status != c.expected;
        EXPECT_EQ(stored.reviewed_at, expired_now ? std::optional<Timestamp>(clock->now()) : std::nullopt);
        EXPECT_EQ(raw.value("SELECT status FROM memory_candidate WHERE id = '" + c.id + "'"),
                  "\"" + std::string(enum_text(c.expected)) + "\"");
    }

    auto dup = memory_candidate("pending_old", MemoryCandidateStatus::Approved, ts("2025-04-01T00:00:00Z"));
    expect_error(store->insert_memory_candidate(dup), CoreErrorKind::Storage,
                 "storage error: UNIQUE constraint failed: memory_candidate.id");

    // Of the columns read back here only status follows the update. The event id and creation time
    // keep what was inserted, whatever the new record says.
    auto moved = memory_candidate("approved_old", MemoryCandidateStatus::Rejected, ts("2030-01-01T00:00:00Z"));
    moved.event_id = "elsewhere";
    ok(store->update_memory_candidate(moved));
    EXPECT_EQ(raw.rows("SELECT event_id, status, created_at FROM memory_candidate WHERE id = 'approved_old'"),
              (Rows{{"e1", "\"rejected\"", "2025-01-01T00:00:00+00:00"}}));
    expect_error(store->update_memory_candidate(memory_candidate("nope", MemoryCandidateStatus::Pending, cutoff)),
                 CoreErrorKind::NotFound, "not found: memory candidate nope");
}

TEST_F(StoreTest, ARecordThatCannotBeWrittenIsAValidationErrorAndWritesNothing) {
    auto c = memory_candidate("c1", MemoryCandidateStatus::Pending, ts("2025-03-01T00:00:00Z"));
    // JSON has no form for NaN or infinity, so a record with one cannot be encoded. The error is
    // Validation rather than Storage, and no row appears.
    c.confidence = std::numeric_limits<float>::quiet_NaN();
    auto r = store->insert_memory_candidate(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Validation);
    EXPECT_EQ(raw.count("memory_candidate"), 0);
    auto m = item("m1", "t", "s", std::nullopt);
    ok(store->insert_memory_item(m));
    // For an update the same refusal must leave the old record whole, so the confidence read back
    // is still 0.
    m.confidence = std::numeric_limits<float>::infinity();
    EXPECT_EQ(store->update_memory_item(m).error().kind(), CoreErrorKind::Validation);
    EXPECT_EQ(ok(store->get_memory_item("m1")).value().confidence, 0.0f);
}

TEST_F(StoreTest, OneDamagedItemFailsBothSearches) {
    ok(store->insert_memory_item(item("m1", "Budget", "s", std::nullopt)));
    // The payload is valid JSON but lacks the item's fields. One such active row makes both
    // searches fail although m1 would match; neither skips it and returns the rest. Reading m1 by
    // id does not touch the damaged row and still works.
    raw.exec("INSERT INTO memory_item VALUES ('bad', '\"active\"', '{}', 't')");
    EXPECT_FALSE(store->search_memory_items(query("mb", "z@z.org", {"budget"}, std::nullopt)));
    EXPECT_FALSE(store->search_memory_items_fts("budget", 5));
    EXPECT_EQ(ok(store->get_memory_item("m1")).value().id, "m1");
}

}  // namespace
}  // namespace pellora::core
