// The account's start stamp of a sync is written while the intake talks to the server: a stamp that
// fails must still end the sync with its error and leave the round's mail on the server for the next one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "faulty_storage.hpp"
#include "imap_test_support.hpp"
#include "peers.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "service_test_support.hpp"

namespace pellora::app {
namespace {

std::string mail(int n) {
    return testing::crlf(fmt::format("From: a@example.org\nTo: r@example.org\nSubject: s{0}\nMessage-ID: <stamp{0}@x>\n\nb\n", n));
}

size_t stored_mail(core::CoreStorage& store) { return store.list_mail_events().value().size(); }

class ServiceSyncStartStamp : public ::testing::Test {
protected:
    std::shared_ptr<core::testing::FaultyStorage> faulty = testing::faulty_memory_store();
    std::shared_ptr<PelApp> app;
    core::MailboxAccount account;

    void SetUp() override {
        PELLORA_REQUIRE_IMAP();
        app = testing::app_over(faulty);
        ASSERT_TRUE(app);
        account = testing::imap_account(testing::new_imap_user());
        ASSERT_TRUE(faulty->inner().upsert_mailbox_account(account));
    }

    AppResult<MailboxSyncDto> sync() {
        return app->sync_mailbox_account_with_progress(account.id, service::noop_progress());
    }
    core::MailboxAccount stored_account() { return faulty->inner().get_mailbox_account(account.id).value().value(); }
};

// First sync (no cursor yet, a new session) and a later one on the session kept from it (whose first
// commands go out with its SELECT): either way a failed stamp stores nothing of the round and moves no
// cursor, and the next sync brings all of it.
TEST_F(ServiceSyncStartStamp, AFailedStampEndsTheSyncAndTheNextOneBringsTheRound) {
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept session" : "first sync");
        const int first = kept ? 3 : 1;
        testing::seed(account, {mail(first), mail(first + 1)});
        const auto before = stored_account();
        const size_t mails_before = stored_mail(faulty->inner());

        faulty->fail("upsert_mailbox_account", 0, core::CoreError::storage("disk full"), 1);
        auto failed = sync();
        ASSERT_FALSE(failed) << "a failed start stamp is the sync's failure";
        EXPECT_NE(failed.error().display().find("disk full"), std::string::npos) << failed.error().display();
        EXPECT_EQ(stored_mail(faulty->inner()), mails_before);
        EXPECT_EQ(stored_account().last_seen_uid, before.last_seen_uid);
        EXPECT_EQ(stored_account().updated_at, before.updated_at);

        faulty->heal();
        auto done = sync();
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_TRUE(done->ok) << done->message;
        EXPECT_EQ(done->imported, 2u);
        EXPECT_EQ(stored_mail(faulty->inner()), mails_before + 2);
        EXPECT_EQ(stored_account().last_seen_uid, std::to_string(first + 1));
        EXPECT_GT(stored_account().updated_at, before.updated_at);
    }
}

// Mail stored above the cursor (a pull by date brought it) is still known to the round that reads the
// stored UIDs before the stamp goes in: it is not fetched again, and the next new mail is.
TEST_F(ServiceSyncStartStamp, MailStoredAboveTheCursorIsNotFetchedAgain) {
    testing::seed(account, {mail(1), mail(2), mail(3)});
    auto pulled = app->sync_mailbox_account_since(account.id, std::chrono::year_month_day{std::chrono::year{2000} / 1 / 1},
                                                  service::noop_progress());
    ASSERT_TRUE(pulled) << pulled.error().display();
    ASSERT_EQ(stored_mail(faulty->inner()), 3u);
    auto reset = stored_account();
    reset.last_seen_uid = "1";
    ASSERT_TRUE(faulty->inner().upsert_mailbox_account(reset));

    testing::seed(account, {mail(4)});
    auto round = sync();
    ASSERT_TRUE(round) << round.error().display();
    EXPECT_EQ(round->imported, 1u);
    EXPECT_EQ(round->skipped, 0u) << "the mail stored above the cursor was not asked for";
    EXPECT_EQ(stored_mail(faulty->inner()), 4u);
    EXPECT_EQ(stored_account().last_seen_uid, "4");
}

}  // namespace
}  // namespace pellora::app
