// The cloud sync cursors, and what clearing the store does to them.
#include <gtest/gtest.h>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;

// Checks the per-kind cursor rows of a store: how a write merges with the row already there, how
// an unreadable row is reported, and what a clear leaves. The fixture gives each of its tests a
// fresh file, with `store` writing and `raw` planting or reading rows in that same file. The last
// test has no fixture and compares two in-memory stores instead. Calls go through `ok`, which
// throws on a failure, so a failed setup write ends the test at once.
TEST_F(StoreTest, SyncCursorsKeepTheLastPushUnlessGiven) {
    // A kind never written reads as 0, though no row exists for it, as the empty listing shows.
    EXPECT_EQ(ok(store->get_sync_cursor("rule")), 0);
    EXPECT_TRUE(ok(store->list_sync_state()).empty());

    struct Step {
        std::string name;
        std::string kind;
        int64_t cursor;
        std::optional<int64_t> push;
        std::string updated_at;
        CloudSyncState expected;
    };
    // The order matters, as the steps share one store: the third expects push 1000 only because
    // the second stored it.
    std::vector<Step> steps = {
        {"new kind without a push", "rule", 500, std::nullopt, "2025-03-01T01:00:00Z",
         {"rule", 500, std::nullopt, ts("2025-03-01T01:00:00Z")}},
        {"push recorded", "rule", 700, 1000, "2025-03-01T02:00:00Z", {"rule", 700, 1000, ts("2025-03-01T02:00:00Z")}},
        {"absent push keeps the stored one", "rule", 900, std::nullopt, "2025-03-01T03:00:00.5Z",
         {"rule", 900, 1000, ts("2025-03-01T03:00:00.5Z")}},
        {"a smaller cursor is stored as given", "rule", 10, std::nullopt, "2025-03-01T04:00:00Z",
         {"rule", 10, 1000, ts("2025-03-01T04:00:00Z")}},
        {"negative values pass through", "settings", -5, -7, "2025-03-01T05:00:00Z",
         {"settings", -5, -7, ts("2025-03-01T05:00:00Z")}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        ok(store->set_sync_cursor(s.kind, s.cursor, s.push, ts(s.updated_at)));
        EXPECT_EQ(ok(store->get_sync_cursor(s.kind)), s.cursor);
        auto listed = ok(store->list_sync_state());
        auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& st) { return st.kind == s.kind; });
        // Must stop the test here, since the next line dereferences `it`.
        ASSERT_NE(it, listed.end());
        EXPECT_EQ(*it, s.expected);
    }
    // The "settings" step left this row alone, so it holds the fourth step's time, written with
    // "+00:00" in place of "Z".
    EXPECT_EQ(raw.value("SELECT updated_at FROM cloud_sync_state WHERE kind = 'rule'"), "2025-03-01T04:00:00+00:00");

    ok(store->set_sync_cursor("mail_event", 1, std::nullopt, clock->now()));
    std::vector<std::string> kinds;
    for (const auto& st : ok(store->list_sync_state())) kinds.push_back(st.kind);
    // "mail_event" was written last but is listed first: the listing goes by kind, not by time of
    // writing.
    EXPECT_EQ(kinds, (std::vector<std::string>{"mail_event", "rule", "settings"}));
}

TEST_F(StoreTest, UnreadableSyncTimeFailsTheListing) {
    // Goes in through the plain connection, as `set_sync_cursor` takes a parsed time and could not
    // store this text.
    raw.exec("INSERT INTO cloud_sync_state VALUES ('rule', 1, NULL, 'yesterday')");
    auto r = store->list_sync_state();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Storage);
    // Columns count from 0, so index 3 is the fourth value, 'yesterday'.
    EXPECT_TRUE(r.error().message().starts_with("Conversion error from type Text at index: 3, "))
        << r.error().message();
    // One bad time fails the whole listing, yet the cursor of that same row can still be read.
    EXPECT_EQ(ok(store->get_sync_cursor("rule")), 1);
}

// Clearing wipes the records the cloud sync pulled; the cursors go with them so that the next pull
// starts from the beginning and brings the records back.
TEST_F(StoreTest, ClearingResetsTheSyncCursors) {
    ok(store->set_sync_cursor("rule", 500, 1000, clock->now()));
    ok(store->insert_mail_event(mail("e1", "mb", "1", std::nullopt, clock->now())));
    ok(store->clear_all());
    EXPECT_EQ(ok(store->get_sync_cursor("rule")), 0);
    EXPECT_TRUE(ok(store->list_sync_state()).empty());
    EXPECT_TRUE(ok(store->list_mail_events()).empty());
    // The mail's default subject is "Subject", so a full-text row left behind would match here.
    EXPECT_TRUE(ok(store->search_mail_events_fts("subject", 5)).empty());
}

TEST(StoreInMemory, StoresInMemoryAreIndependentAndComplete) {
    auto a = ok(SqliteStorage::open_in_memory());
    auto b = ok(SqliteStorage::open_in_memory());
    ok(a->insert_mail_event(mail("e1", "mb", "1", std::nullopt, ts("2025-03-01T00:00:00Z"), "Invoice")));
    ok(a->set_sync_cursor("rule", 5, std::nullopt, ts("2025-03-01T00:00:00Z")));
    EXPECT_EQ(ids(a->search_mail_events_fts("invoice", 5)), (std::vector<std::string>{"e1"}));
    EXPECT_TRUE(ok(b->list_mail_events()).empty());
    EXPECT_EQ(ok(b->get_sync_cursor("rule")), 0);
    // Every operation family works on the fresh schema of the second store.
    ok(b->insert_mail_event(mail("e1", "mb", "1", std::nullopt, ts("2025-03-01T00:00:00Z"), "Invoice")));
    // Running the migrations again on a schema already in use must succeed and keep the stored
    // mail.
    ok(b->run_migrations());
    EXPECT_EQ(ids(b->list_mail_events()), (std::vector<std::string>{"e1"}));
}

}  // namespace
}  // namespace pellora::core
