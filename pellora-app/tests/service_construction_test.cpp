// PelApp construction: the two modes, the demo purge, settings from the first account, the password
// migration, the tick interval and the unprocessed-mail count.
#include <gtest/gtest.h>

#include "event.hpp"
#include "service_test_support.hpp"

namespace pellora::app {
namespace {

using testing::account;
using testing::make_app;
using testing::RefusingCredentialStore;
using testing::TempDb;

// The purge takes all or nothing: accounts go only when the whole store is demo data. One real
// account beside the two demo ids keeps all 3.
TEST(ServiceConstruction, DemoOnlyStoresStartEmpty) {
    struct Case {
        std::string name;
        std::vector<core::MailboxAccount> accounts;
        size_t left;
    };
    // An account counts as demo by its id or by a keychain reference that names a demo entry. A
    // plain password with "demo" in it is the user's own and must not cost them the account, hence
    // 1 left in that case.
    const std::vector<Case> cases = {
        {"empty store", {}, 0},
        {"both demo ids", {account("mailbox-personal", "a@x.com", {}), account("mailbox-demo", "b@x.com", {})}, 0},
        {"demo ids and a real account",
         {account("mailbox-personal", "a@x.com", {}), account("mailbox-demo", "b@x.com", {}),
          account("mailbox_real", "c@x.com", {})},
         3},
        {"reference naming a demo account", {account("mailbox_1", "a@x.com", "keychain://pellora/imap/demo-1")}, 0},
        {"plain password containing demo", {account("mailbox_1", "a@x.com", "my-demo-password")}, 1},
        {"no credential, other id", {account("mailbox_1", "a@x.com", {})}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDb db;
        // Seeded before make_app because the purge runs during construction.
        testing::seed_accounts(db.path(), c.accounts);
        auto store = std::make_shared<RefusingCredentialStore>();
        auto app = make_app({.db_path = db.path(), .credential_store = store});
        ASSERT_TRUE(app);
        EXPECT_EQ(app->storage()->list_mailbox_accounts()->size(), c.left);
    }
}

TEST(ServiceConstruction, ModesAndStartValues) {
    struct Case {
        std::string name;
        bool with_path;
        bool with_store;
        bool with_bubble;
        bool real;
    };
    // A bubble publisher alone doesn't switch the app to real mode; the path and credential store
    // together do.
    const std::vector<Case> cases = {
        {"nothing given", false, false, false, false},
        {"bubble publisher only", false, false, true, false},
        {"path and credential store", true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDb db;
        PelAppOptions options;
        if (c.with_path) options.db_path = db.path();
        // Kept in a local because options is moved into make_app, and the pointer is compared
        // afterwards.
        auto given = std::make_shared<RefusingCredentialStore>();
        if (c.with_store) options.credential_store = given;
        if (c.with_bubble) options.bubble_publisher = std::make_shared<core::NoopBubblePublisher>();
        auto app = make_app(std::move(options));
        ASSERT_TRUE(app);
        EXPECT_EQ(app->real_mode(), c.real);
        // The version reported when the options name none. It has to be changed here along with
        // that default.
        EXPECT_EQ(app->version(), "0.2.1");
        if (c.with_store) {
            // Compares addresses: the app must use the very store it was given, not one of its
            // own.
            EXPECT_EQ(app->credentials().get(), given.get());
        }
        EXPECT_EQ(app->user_settings(), UserSettings::defaults());
        EXPECT_EQ(app->webhook_settings(), WebhookRuntimeSettings::defaults());
        EXPECT_FALSE(app->service_clock().cloud_on);
        EXPECT_FALSE(app->service_clock().last_tick_at);
        EXPECT_EQ(app->channel_list().size(), 9u);
        EXPECT_TRUE(app->list_audit().empty());
        EXPECT_EQ(PelApp::count_unprocessed_mail_events(*app->storage()).value(), 0u);
    }
    // A version given in the options is reported unchanged, suffix included.
    auto versioned = make_app({.version = "0.2.2-rc1"});
    ASSERT_TRUE(versioned);
    EXPECT_EQ(versioned->version(), "0.2.2-rc1");
}

TEST(ServiceConstruction, SettingsComeFromTheFirstAccountByAddress) {
    TempDb db;
    auto second = account("mailbox_b", "zed@example.com", {});
    second.imap_host = "imap.zed.example";
    second.imap_port = 1993;
    auto first = account("mailbox_a", "amy@example.com", {});
    first.imap_host = "imap.amy.example";
    first.body_cache_policy = core::BodyCachePolicy::StoreHeadersOnly;
    // Seeded with zed first, so taking the first account inserted would give the wrong settings.
    testing::seed_accounts(db.path(), {second, first});
    auto app = make_app({.db_path = db.path(), .credential_store = std::make_shared<RefusingCredentialStore>()});
    ASSERT_TRUE(app);
    const UserSettings s = app->user_settings();
    EXPECT_EQ(s.email, "amy@example.com");
    EXPECT_EQ(s.imap_host, "imap.amy.example");
    // Zed's port is 1993, so 993 shows that the settings aren't mixed from the two accounts.
    EXPECT_EQ(s.imap_port, 993);
    EXPECT_EQ(s.body_cache_policy, core::BodyCachePolicy::StoreHeadersOnly);
    // The test sets no interval on either account; 60 is what the app starts with.
    EXPECT_EQ(s.poll_seconds, 60u);
}

// Covers the four states a stored credential can be in: a plain password, blanks only, nothing,
// and a keychain reference already in place. Only the first is moved.
TEST(ServiceConstruction, PlainPasswordsMoveIntoTheKeychainOnce) {
    TempDb db;
    testing::seed_accounts(db.path(), {account("mailbox_plain", "p@example.com", "  s3cret pw  "),
                                       account("mailbox_blank", "b@example.com", "   "),
                                       account("mailbox_none", "n@example.com", {}),
                                       account("mailbox_ref", "r@example.com", "keychain://pellora/imap/mailbox_ref")});
    // Declared outside the block so that the second start finds the secrets the first one stored.
    // The block ends the first app before the database is opened again.
    auto store = std::make_shared<RefusingCredentialStore>();
    {
        auto app = make_app({.db_path = db.path(), .credential_store = store});
        ASSERT_TRUE(app);
        // The outer spaces are trimmed and the inner one is kept.
        EXPECT_EQ(store->secret(core::CredentialCategory::Imap, "mailbox_plain"), "s3cret pw");
        auto stored = app->storage()->get_mailbox_account("mailbox_plain");
        ASSERT_TRUE(stored && *stored);
        // The row now holds a reference built from the account id in place of the password.
        EXPECT_EQ((*stored)->credential_ref, "keychain://pellora/imap/mailbox_plain");
        auto blank = app->storage()->get_mailbox_account("mailbox_blank");
        // A blank credential is not a password, so it stays exactly as it was.
        EXPECT_EQ((**blank).credential_ref, "   ");
        const auto moved = testing::audits_with_action(*app, "迁移邮箱凭据到钥匙串");
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(moved[0].emphasis, "p@example.com");
        EXPECT_EQ(moved[0].target, "mailbox_plain");
        // One row in the whole audit, so the three accounts left alone wrote nothing, not even a
        // failure.
        EXPECT_EQ(app->list_audit().size(), 1u);
    }
    auto again = make_app({.db_path = db.path(), .credential_store = store});
    ASSERT_TRUE(again);
    // The second start finds a reference where the password was, so it has nothing to move and
    // adds no row.
    EXPECT_EQ(again->list_audit().size(), 1u);
}

TEST(ServiceConstruction, RefusedMigrationKeepsThePasswordOutOfTheAudit) {
    TempDb db;
    testing::seed_accounts(db.path(), {account("mailbox_plain", "p@example.com", "hunter2-secret")});
    auto store = std::make_shared<RefusingCredentialStore>();
    // Makes the keychain write fail during construction, which must still yield a working app.
    store->refuse_put(core::CredentialCategory::Imap);
    auto app = make_app({.db_path = db.path(), .credential_store = store});
    ASSERT_TRUE(app);
    auto stored = app->storage()->get_mailbox_account("mailbox_plain");
    // The password stays in the database, since after the refused write that is its only copy.
    // Clearing it first would lose it.
    EXPECT_EQ((**stored).credential_ref, "hunter2-secret");
    const auto failed = testing::audits_with_action(*app, "邮箱凭据迁移失败");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].target, "mailbox_plain");
    // Looks through all rows, not just the failure's, and for the start of the password, so that a
    // shortened copy is found too.
    for (const auto& row : app->list_audit()) {
        EXPECT_EQ(row.emphasis.find("hunter2"), std::string::npos);
        EXPECT_EQ(row.target.find("hunter2"), std::string::npos);
    }
    // The next start tries again and succeeds once the keychain takes it.
    auto healthy = std::make_shared<RefusingCredentialStore>();
    // The first app is still open on the same database file here.
    auto retried = make_app({.db_path = db.path(), .credential_store = healthy});
    ASSERT_TRUE(retried);
    EXPECT_EQ(healthy->secret(core::CredentialCategory::Imap, "mailbox_plain"), "hunter2-secret");
}

// The floor applies to the interval the app ticks by, not to the setting: a stored 5 gives
// poll_seconds() of 10 while settings() still shows 5.
TEST(ServiceConstruction, PollSecondsNeverBelowTen) {
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {{0, 10}, {5, 10}, {10, 10}, {11, 11}, {600, 600}};
    // Shared by all the cases; each one replaces the settings saved by the case before.
    auto store = std::make_shared<RefusingCredentialStore>();
    for (const auto& [setting, expected] : cases) {
        SCOPED_TRACE(setting);
        UserSettings s;
        s.poll_seconds = setting;
        AppSettingsBlob blob;
        blob.user = s;
        blob.ai.provider = "local_heuristic";
        // Saved before make_app, as the app reads its settings from the credential store while it
        // is built.
        store->store(core::CredentialCategory::AppSettings, write_app_settings_blob(blob).value());
        auto app = make_app({.credential_store = store});
        ASSERT_TRUE(app);
        EXPECT_EQ(app->poll_seconds(), expected);
        EXPECT_EQ(app->settings().poll_seconds, setting);
    }
}

TEST(ServiceConstruction, CountsMailNotYetProcessedByAi) {
    auto app = make_app({});
    ASSERT_TRUE(app);
    auto& storage = *app->storage();
    for (int i = 0; i < 3; ++i) {
        core::MailHeader header;
        header.mailbox_id = "mailbox_1";
        // Uids 1 to 3 keep the three mails apart within the one mailbox.
        header.message_uid = std::to_string(i + 1);
        header.subject = "s";
        header.sender = "a@example.com";
        auto event = core::MailEvent::from_header(header);
        // Only the first mail is marked as read by the AI, which leaves 2 of the 3 to count.
        if (i == 0) event.ai_processed_at = core::time::now();
        ASSERT_TRUE(storage.insert_mail_event(event));
    }
    EXPECT_EQ(PelApp::count_unprocessed_mail_events(storage).value(), 2u);
}

}  // namespace
}  // namespace pellora::app
