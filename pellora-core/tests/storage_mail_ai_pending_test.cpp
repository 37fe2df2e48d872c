// The mail events still without an AI result: their listing, their count, the index behind both, and
// an older file that gets the index on opening.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "storage/sqlite_schema.hpp"
#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;

// The ids `list_mail_events` gives for the events without an AI result: what the new listing must equal.
std::vector<std::string> pending_by_full_listing(SqliteStorage& store) {
    auto all = ok(store.list_mail_events());
    std::erase_if(all, [](const MailEvent& e) { return e.ai_processed_at.has_value(); });
    return ids(all);
}

MailEvent judged(MailEvent e) {
    e.ai_processed_at = e.received_at;
    e.ai_summary = "done";
    return e;
}

// Inserted out of time order, two pairs received at the same instant, half of them already judged.
class PendingMail : public StoreTest {
protected:
    void SetUp() override {
        ok(store->insert_mail_event(mail("mid", "mb", "1", std::nullopt, ts("2025-03-01T08:00:00Z"))));
        ok(store->insert_mail_event(judged(mail("done-new", "mb", "2", std::nullopt, ts("2025-03-01T10:00:00Z")))));
        ok(store->insert_mail_event(mail("tie-b", "mb", "3", std::nullopt, ts("2025-03-01T09:00:00Z"))));
        ok(store->insert_mail_event(mail("tie-a", "mb", "4", std::nullopt, ts("2025-03-01T09:00:00Z"))));
        ok(store->insert_mail_event(judged(mail("done-tie", "mb", "5", std::nullopt, ts("2025-03-01T09:00:00Z")))));
        ok(store->insert_mail_event(mail("old", "other", "1", std::nullopt, ts("2025-02-01T08:00:00Z"))));
        ok(store->insert_mail_event(judged(mail("done-old", "mb", "6", std::nullopt, ts("2025-01-01T08:00:00Z")))));
    }

    MailEvent event(const std::string& id) { return ok(store->get_mail_event(id)).value(); }
};

TEST_F(PendingMail, ListingAndCountFollowEveryWrite) {
    struct Case {
        std::string name;
        std::function<void()> write;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases = {
        {"as stored: newest first, a tie in storing order", [] {}, {"tie-b", "tie-a", "mid", "old"}},
        {"a judged mail leaves", [&] { ok(store->update_mail_event(judged(event("tie-b")))); },
         {"tie-a", "mid", "old"}},
        {"a mail sent back to unjudged returns in its place",
         [&] {
             auto e = event("done-new");
             e.ai_processed_at.reset();
             ok(store->update_mail_event(e));
         },
         {"done-new", "tie-a", "mid", "old"}},
        {"a new unjudged mail joins by its time",
         [&] { ok(store->insert_mail_event(mail("new", "mb", "7", std::nullopt, ts("2025-03-01T08:30:00Z")))); },
         {"done-new", "tie-a", "new", "mid", "old"}},
        {"a new judged mail stays out",
         [&] { ok(store->insert_mail_event(judged(mail("j", "mb", "8", std::nullopt, ts("2025-03-02T08:00:00Z"))))); },
         {"done-new", "tie-a", "new", "mid", "old"}},
        {"a mailbox's local data goes with it", [&] { ok(store->delete_mailbox_local_data("other")); },
         {"done-new", "tie-a", "new", "mid"}},
        {"clearing the store leaves none", [&] { ok(store->clear_all()); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.write();
        auto listed = ok(store->list_mail_events_without_ai_result());
        EXPECT_EQ(ids(listed), c.expected);
        EXPECT_EQ(ids(listed), pending_by_full_listing(*store));
        EXPECT_EQ(ok(store->count_mail_events_without_ai_result()), c.expected.size());
        for (const auto& e : listed) EXPECT_EQ(e, event(e.id)) << "the whole event, body and all";
    }
}

// The mail table's version moves with every insert, update and removal of a mail event, and with
// nothing else, so a reader that remembers it knows when the mail changed.
TEST_F(PendingMail, TheMailVersionMovesWithEveryMailWriteOnly) {
    struct Case {
        std::string name;
        std::function<void()> write;
        bool moves;
    };
    std::vector<Case> cases = {
        {"a new mail", [&] { ok(store->insert_mail_event(mail("v1", "mb", "9", std::nullopt, ts("2025-03-03T08:00:00Z")))); },
         true},
        {"a changed mail", [&] { ok(store->update_mail_event(judged(event("mid")))); }, true},
        {"a rule", [&] { ok(store->save_mail_rule(MailRule::with_predicate(RuleType::Block, "x@example.com", {},
                                                                             RuleAction::Skip, 10))); },
         false},
        {"a mailbox's local data removed", [&] { ok(store->delete_mailbox_local_data("other")); }, true},
        {"nothing", [] {}, false},
        {"clearing the store", [&] { ok(store->clear_all()); }, true},
    };
    auto before = ok(store->mail_events_version());
    ASSERT_TRUE(before.has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.write();
        auto after = ok(store->mail_events_version());
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(*after != *before, c.moves);
        before = after;
    }
}

// The payloads of judged mail are never decoded: one that could not be still leaves both answers intact.
TEST_F(PendingMail, JudgedMailIsNotRead) {
    raw.exec("UPDATE mail_event SET payload = '{\"id\":\"done-tie\",\"ai_processed_at\":\"2025-03-01T09:00:00Z\"}' "
             "WHERE id = 'done-tie'");
    ASSERT_FALSE(store->list_mail_events()) << "the full listing does reach it";
    EXPECT_EQ(ids(store->list_mail_events_without_ai_result()),
              (std::vector<std::string>{"tie-b", "tie-a", "mid", "old"}));
    EXPECT_EQ(ok(store->count_mail_events_without_ai_result()), 4u);

    // An unjudged one that cannot be decoded fails the listing with the codec's own error.
    raw.exec("UPDATE mail_event SET payload = '{\"id\":\"mid\"}' WHERE id = 'mid'");
    expect_error(store->list_mail_events_without_ai_result(), CoreErrorKind::Storage,
                 "storage error: Conversion error from type Text at index: 0, missing field `mailbox_id` at line 1 "
                 "column 1");
    EXPECT_EQ(ok(store->count_mail_events_without_ai_result()), 4u);
}

TEST_F(PendingMail, BothQueriesGoThroughTheIndexAlone) {
    for (auto sql : {sqlite_schema::lacking_ai_result_order(), sqlite_schema::lacking_ai_result_count()}) {
        SCOPED_TRACE(std::string(sql));
        std::string plan;
        for (const auto& r : raw.rows("EXPLAIN QUERY PLAN " + std::string(sql))) plan += *r[3] + "\n";
        EXPECT_NE(plan.find("idx_mail_event_lacking_ai_result"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << "the index gives the order: " << plan;
    }
    EXPECT_EQ(raw.value("SELECT count(*) FROM mail_event INDEXED BY idx_mail_event_lacking_ai_result "
                        "WHERE json_extract(payload, '$.ai_processed_at') IS NULL"),
              "4");
}

// A file from before the index, its events as an older writer left them: the AI time missing, null or
// set. Opening builds the index, and both answers count the missing and the null alike.
TEST(PendingMailMigration, OlderFileGetsTheIndexOnOpening) {
    TempDir dir;
    auto file = dir.path() / "pellora.sqlite3";
    {
        auto store = open_store(file);
        ok(store->insert_mail_event(mail("missing", "mb", "1", std::nullopt, ts("2025-03-01T08:00:00Z"))));
        ok(store->insert_mail_event(mail("null", "mb", "2", std::nullopt, ts("2025-03-01T09:00:00Z"))));
        ok(store->insert_mail_event(judged(mail("set", "mb", "3", std::nullopt, ts("2025-03-01T10:00:00Z")))));
    }
    {
        RawDb raw(file);
        raw.exec("DROP INDEX idx_mail_event_lacking_ai_result");
        raw.exec("UPDATE mail_event SET payload = json_remove(payload, '$.ai_processed_at') WHERE id = 'missing'");
        EXPECT_EQ(raw.value("SELECT json_type(payload, '$.ai_processed_at') FROM mail_event WHERE id = 'missing'"),
                  "NULL");
        EXPECT_EQ(raw.value("SELECT json_type(payload, '$.ai_processed_at') FROM mail_event WHERE id = 'null'"),
                  "null");
    }
    auto store = open_store(file);
    RawDb raw(file);
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'idx_mail_event_lacking_ai_result'"), "1");
    EXPECT_EQ(ids(store->list_mail_events_without_ai_result()), (std::vector<std::string>{"null", "missing"}));
    EXPECT_EQ(ok(store->count_mail_events_without_ai_result()), 2u);
    EXPECT_EQ(ids(store->list_mail_events_without_ai_result()), pending_by_full_listing(*store));
}

}  // namespace
}  // namespace pellora::core
