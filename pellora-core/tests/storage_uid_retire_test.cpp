// Retiring the UIDs of a mailbox's events stored under an earlier UIDVALIDITY.
#include <gtest/gtest.h>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;

MailEvent under(MailEvent e, std::optional<uint32_t> uid_validity) {
    e.uid_validity = uid_validity;
    return e;
}

// Mailbox "mb" is now under UIDVALIDITY 8: e1 and e2 came under 7, e3 before any was known, e4 under 8.
class RetireUids : public StoreTest {
protected:
    void SetUp() override {
        ok(store->insert_mail_event(under(mail("e1", "mb", "1", "<m1@x>", ts("2025-03-01T08:00:00Z"), "Quarterly budget"), 7)));
        ok(store->insert_mail_event(under(mail("e2", "mb", "2", std::nullopt, ts("2025-03-01T09:00:00Z")), 7)));
        ok(store->insert_mail_event(under(mail("e3", "mb", "3", std::nullopt, ts("2025-03-01T10:00:00Z")), std::nullopt)));
        ok(store->insert_mail_event(under(mail("e4", "mb", "4", "<m4@x>", ts("2025-03-01T11:00:00Z")), 8)));
        ok(store->insert_mail_event(under(mail("e5", "other", "1", std::nullopt, ts("2025-03-01T07:00:00Z")), 7)));
    }
};

TEST_F(RetireUids, StaleUidsNoLongerMatchButMessageIdsDo) {
    EXPECT_EQ(ok(store->retire_stale_mail_uids("mb", 8)), 3u);
    EXPECT_EQ(ok(store->retire_stale_mail_uids("mb", 8)), 0u);

    struct Case {
        std::string name;
        std::string mailbox, uid;
        std::optional<std::string> message_id;
        std::optional<std::string> expected;
    };
    std::vector<Case> cases = {
        {"retired uid", "mb", "1", std::nullopt, std::nullopt},
        {"retired uid, no validity known", "mb", "3", std::nullopt, std::nullopt},
        {"uid under the current validity", "mb", "4", std::nullopt, "e4"},
        {"retired event by message id", "mb", "9", "<m1@x>", "e1"},
        {"the retired text itself", "mb", "retired:e2", std::nullopt, std::nullopt},
        {"other mailbox keeps its uid", "other", "1", std::nullopt, "e5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = ok(store->find_mail_event(c.mailbox, c.uid, c.message_id));
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(found->id, *c.expected);
        }
    }
}

TEST_F(RetireUids, RetiredEventsKeepTheirDataAndFreeTheirUid) {
    ok(store->retire_stale_mail_uids("mb", 8));
    EXPECT_EQ(raw.value("SELECT message_uid FROM mail_event WHERE id = 'e1'"), "retired:e1");
    EXPECT_EQ(raw.value("SELECT message_uid FROM mail_event WHERE id = 'e4'"), "4");
    EXPECT_EQ(raw.value("SELECT message_uid FROM mail_event WHERE id = 'e5'"), "1");

    // A new message under the old number goes in beside the stale event.
    ok(store->insert_mail_event(under(mail("e6", "mb", "1", "<new@x>", ts("2025-03-02T08:00:00Z")), 8)));
    EXPECT_EQ(ok(store->find_mail_event("mb", "1", std::nullopt))->id, "e6");

    auto stale = ok(store->get_mail_event("e1"));
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->message_uid, "1");
    EXPECT_EQ(stale->uid_validity, 7u);
    EXPECT_EQ(stale->message_id, "<m1@x>");
    EXPECT_EQ(stale->subject, "Quarterly budget");

    // Later updates of the stale event do not give the number back, and search still finds it.
    stale->processed_at = ts("2025-03-02T09:00:00Z");
    ok(store->update_mail_event(*stale));
    EXPECT_EQ(raw.value("SELECT message_uid FROM mail_event WHERE id = 'e1'"), "retired:e1");
    EXPECT_EQ(raw.count("mail_event_fts"), raw.count("mail_event"));
    EXPECT_EQ(ids(store->search_mail_events_fts("Quarterly", 10)), std::vector<std::string>{"e1"});
    EXPECT_EQ(ok(store->list_mail_events()).size(), 6u);
}

TEST_F(RetireUids, AMailboxWithNothingStaleIsLeftAlone) {
    EXPECT_EQ(ok(store->retire_stale_mail_uids("other", 7)), 0u);
    EXPECT_EQ(ok(store->retire_stale_mail_uids("none", 8)), 0u);
    EXPECT_EQ(ok(store->find_mail_event("other", "1", std::nullopt))->id, "e5");
    EXPECT_EQ(ok(store->find_mail_event("mb", "2", std::nullopt))->id, "e2");
}

// Renumbered after a rebuild: the UID column and the payload's UID and UIDVALIDITY move together, onto a
// number a retired event held; the stored UIDs under the new UIDVALIDITY follow.
TEST_F(RetireUids, AnEventFoundAgainTakesItsNewUid) {
    EXPECT_EQ(ok(store->list_stored_mail_uids("mb", 8, 0)), std::vector<uint32_t>{4});
    EXPECT_EQ(ok(store->list_stored_mail_uids("mb", 7, 0)), (std::vector<uint32_t>{1, 2}));
    ok(store->retire_stale_mail_uids("mb", 8));
    EXPECT_TRUE(ok(store->list_stored_mail_uids("mb", 7, 0)).empty()) << "retired UIDs are no stored ones";
    ok(store->renumber_mail_event("e2", "1", 8));
    ok(store->renumber_mail_event("e1", "12", 8));
    auto e2 = ok(store->get_mail_event("e2"));
    ASSERT_TRUE(e2);
    EXPECT_EQ(e2->message_uid, "1");
    EXPECT_EQ(e2->uid_validity, 8u);
    EXPECT_EQ(ok(store->find_mail_event("mb", "1", std::nullopt))->id, "e2");
    EXPECT_EQ(ok(store->list_stored_mail_uids("mb", 8, 0)), (std::vector<uint32_t>{1, 4, 12}));
    EXPECT_EQ(ok(store->list_stored_mail_uids("mb", 8, 4)), std::vector<uint32_t>{12});
    EXPECT_EQ(ok(store->list_stored_mail_uids("other", 7, 0)), std::vector<uint32_t>{1});
    // Every event of the mailbox, retired ones too.
    EXPECT_EQ(ids(store->list_mailbox_mail_events("mb")), (std::vector<std::string>{"e1", "e2", "e3", "e4"}));
    EXPECT_FALSE(store->renumber_mail_event("missing", "5", 8));
}

// The stored UIDs above a cursor compare as numbers (10 is above 9, though "10" sorts before "9"), come
// from the one mailbox and UIDVALIDITY asked for, in ascending order.
TEST(StoredUidsAbove, NumbersAboveTheCursor) {
    TempDir dir;
    auto store = open_store(dir.path() / "pellora.sqlite3");
    int n = 0;
    const auto at = ts("2025-03-01T08:00:00Z");
    for (const char* uid : {"2", "9", "10", "11", "100", "retired:x"})
        ok(store->insert_mail_event(under(mail(fmt::format("a{}", ++n), "mb", uid, std::nullopt, at), 7)));
    ok(store->insert_mail_event(under(mail("b1", "mb", "12", std::nullopt, at), 6)));
    ok(store->insert_mail_event(under(mail("c1", "other", "50", std::nullopt, at), 7)));
    struct Case {
        uint32_t above;
        std::vector<uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {0, {2, 9, 10, 11, 100}}, {2, {9, 10, 11, 100}}, {9, {10, 11, 100}}, {10, {11, 100}}, {99, {100}}, {100, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.above);
        EXPECT_EQ(ok(store->list_stored_mail_uids("mb", 7, c.above)), c.expected);
    }
    EXPECT_EQ(ok(store->list_stored_mail_uids("mb", 6, 0)), std::vector<uint32_t>{12});
}

}  // namespace
}  // namespace pellora::core
