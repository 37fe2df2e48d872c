// The keychain store against a real gnome-keyring on a private session bus, credential references,
// and construction in real mode, with the keychain and with no Secret Service at all.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "dto/mailboxes.hpp"
#include "peers.hpp"
#include "service/mail/imap_fetch/session.hpp"
#include "service/core/keychain.hpp"
#include "service/core/util.hpp"
#include "service_test_support.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using testing::make_app;
using testing::RefusingCredentialStore;

// Keys of this run only: entries outlive a test in the keyring of the whole run.
std::string unique_account(std::string_view what) { return fmt::format("{}-{}", what, core::time::new_id("t")); }

// One key is taken through its whole life here: absent, stored, replaced and removed. Removing an
// entry that does not exist succeeds, so cleanup code needs no lookup first.
TEST(ServiceKeychain, RealKeyringStoresSecretsByteForByte) {
    PELLORA_REQUIRE_KEYCHAIN();
    KeychainCredentialStore store;
    const core::CredentialKey key{"pellora", core::CredentialCategory::Imap, unique_account("mailbox")};
    EXPECT_EQ(store.get(key).value(), std::nullopt);
    EXPECT_TRUE(store.remove(key));

    // All three secrets go under the same key, so from the second pass on put has to replace an
    // entry. Outer blanks, multi-byte characters and a single character must all come back
    // unchanged: trimming belongs to the app, not to the store.
    for (const std::string& secret : {std::string("  pass word \t"), std::string("密码🙂"), std::string("x")}) {
        SCOPED_TRACE(secret);
        ASSERT_TRUE(store.put(key, secret)) << store.put(key, secret).error().display();
        EXPECT_EQ(store.get(key).value(), secret);
    }
    // Another category of the same account is another entry.
    const core::CredentialKey smtp{"pellora", core::CredentialCategory::Smtp, key.account};
    // The Imap entry still holds "x" at this point, so an empty answer for Smtp shows that the
    // category takes part in the lookup and not just the account.
    EXPECT_EQ(store.get(smtp).value(), std::nullopt);
    EXPECT_TRUE(store.remove(key));
    EXPECT_EQ(store.get(key).value(), std::nullopt);

    // The entry's user joins the category's name and the account with a slash, here "app_settings"
    // and "default". Changing this mapping would leave entries already in a keyring out of reach.
    auto entry = KeychainCredentialStore::entry({"pellora", core::CredentialCategory::AppSettings, "default"});
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->service, "pellora");
    EXPECT_EQ(entry->user, "app_settings/default");
    // An empty account is an error, unlike a missing entry, which is a success holding nullopt.
    // Callers can therefore tell a malformed key from an absent secret.
    auto bad = store.get({"pellora", core::CredentialCategory::Imap, ""});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("keychain entry error: "));
}

// The test keeps its own pointer to the store it hands to the app. It can plant entries and
// inspect what the app wrote without going through the code under test.
TEST(ServiceKeychain, ResolvesAndSecuresCredentials) {
    auto store = std::make_shared<RefusingCredentialStore>();
    auto app = make_app({.credential_store = store});
    ASSERT_TRUE(app);
    store->store(core::CredentialCategory::Imap, "stored-pw", "mailbox_1");
    store->store(core::CredentialCategory::Imap, "   ", "mailbox_blank");

    // A case with a secret expects success and leaves error_prefix unused; a case with nullopt
    // expects an error that starts with error_prefix.
    struct Case {
        std::string name;
        std::string input;
        std::optional<std::string> secret;
        std::string error_prefix;
    };
    // Blank input resolves to an empty secret, but a reference to a blank stored entry is refused
    // like a missing one. Plain text loses only its outer blanks: "  plain pw  " becomes "plain
    // pw".
    const std::vector<Case> cases = {
        {"blank", "   ", "", ""},
        {"plain password", "  plain pw  ", "plain pw", ""},
        {"reference", "keychain://pellora/imap/mailbox_1", "stored-pw", ""},
        {"missing entry", "keychain://pellora/imap/mailbox_gone", std::nullopt,
         "validation: 钥匙串中找不到该凭据，请在邮箱账户中重新填写密码"},
        {"blank entry", "keychain://pellora/imap/mailbox_blank", std::nullopt,
         "validation: 钥匙串中找不到该凭据，请在邮箱账户中重新填写密码"},
        {"other service", "keychain://other/imap/mailbox_1", std::nullopt, "validation: 钥匙串凭据引用无效："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = app->resolve_credential(c.input);
        // This asks whether a secret is expected, not whether it is non-empty. The blank case
        // holds "", which is a present value, and so takes the success branch.
        if (c.secret) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, *c.secret);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().display().starts_with(c.error_prefix)) << r.error().display();
        }
    }

    // IMAP: blank keeps, a reference is kept without a write, a password is stored trimmed.
    EXPECT_EQ(app->secure_mailbox_credential_ref("mailbox_2", "  ", "keychain://pellora/imap/old").value(),
              "keychain://pellora/imap/old");
    EXPECT_EQ(store->secret(core::CredentialCategory::Imap, "mailbox_2"), std::nullopt);
    EXPECT_EQ(app->secure_mailbox_credential_ref("mailbox_2", " keychain://pellora/imap/x ", "").value(),
              "keychain://pellora/imap/x");
    EXPECT_EQ(store->secret(core::CredentialCategory::Imap, "mailbox_2"), std::nullopt);
    // The reference handed back is built from the category and the mailbox id, and the password
    // itself goes to the store under that same pair.
    EXPECT_EQ(app->secure_mailbox_credential_ref("mailbox_2", " new pw ", "").value(),
              "keychain://pellora/imap/mailbox_2");
    EXPECT_EQ(store->secret(core::CredentialCategory::Imap, "mailbox_2"), "new pw");

    // SMTP: absent keeps, blank clears (even with nothing stored), a password is stored trimmed.
    const std::optional<std::string> existing = "keychain://pellora/smtp/mailbox_2";
    EXPECT_EQ(app->secure_smtp_credential_ref("mailbox_2", std::nullopt, existing).value(), existing);
    // No existing reference is passed in, yet the result equals the one above: it is derived from
    // "smtp" and "mailbox_2", so saving a new password leaves the reference the same.
    EXPECT_EQ(app->secure_smtp_credential_ref("mailbox_2", " smtp pw ", std::nullopt).value(), existing);
    EXPECT_EQ(store->secret(core::CredentialCategory::Smtp, "mailbox_2"), "smtp pw");
    // Clearing has two halves: the caller gets no reference, and the stored secret is removed as
    // well, so no orphan stays behind in the store.
    EXPECT_EQ(app->secure_smtp_credential_ref("mailbox_2", "", existing).value(), std::nullopt);
    EXPECT_EQ(store->secret(core::CredentialCategory::Smtp, "mailbox_2"), std::nullopt);
    EXPECT_EQ(app->secure_smtp_credential_ref("mailbox_3", " ", std::nullopt).value(), std::nullopt);
    EXPECT_EQ(app->secure_smtp_credential_ref("mailbox_3", "keychain://pellora/smtp/y", std::nullopt).value(),
              "keychain://pellora/smtp/y");
    EXPECT_EQ(store->secret(core::CredentialCategory::Smtp, "mailbox_3"), std::nullopt);

    // With writes refused, the call must fail. Returning a reference anyway would leave the
    // account pointing at a secret that was never stored.
    store->refuse_put(core::CredentialCategory::Imap);
    auto refused = app->secure_mailbox_credential_ref("mailbox_4", "pw", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::error_code_for_app(refused.error()), "adapter_error");
}

TEST(ServiceKeychain, RealModeConstructionUsesTheKeyring) {
    PELLORA_REQUIRE_KEYCHAIN();
    testing::TempDb db;
    const std::string id = unique_account("mailbox");
    // The plain password has to be in the database before the app is built, because construction
    // is what moves it to the keyring and puts a reference in its place.
    testing::seed_accounts(db.path(), {testing::account(id, "real@example.com", " real pw ")});
    auto app = make_app({.db_path = db.path()});
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->real_mode());
    // The result wraps an optional account, hence the two dereferences below: the first opens the
    // result, the second the optional.
    auto stored = app->storage()->get_mailbox_account(id);
    EXPECT_EQ((**stored).credential_ref, "keychain://pellora/imap/" + id);
    EXPECT_EQ(app->resolve_credential(*(**stored).credential_ref).value(), "real pw");
    // This clears the entry out of the shared keyring. It proves little by itself, since removing
    // an absent entry succeeds too.
    EXPECT_TRUE(KeychainCredentialStore().remove({"pellora", core::CredentialCategory::Imap, id}));
}

// Runs in a fresh process: the session bus connection of a process is made once and kept.
void construct_without_secret_service() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pellora-no-bus", 1);
    testing::TempDb db;
    testing::seed_accounts(db.path(), {testing::account("mailbox_1", "me@example.com", "plain-pw")});
    auto app = make_app({.db_path = db.path()});
    // The parent sees only how this process ends, so each check has an exit code of its own: 2 to
    // 7 name the check that failed, and 0 means that all of them held.
    if (!app) std::exit(2);
    // Listed oldest first. Every keychain read that fails during construction leaves its own audit
    // row and the next step still runs, so both the set and the order of steps are pinned here.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"邮箱凭据迁移失败", "mailbox_1"},     {"读取 AI 钥匙串失败", "ai_fast"},
        {"读取 AI 钥匙串失败", "ai_capable"},  {"读取 AI 钥匙串失败", "ai_vision"},
        {"读取 Webhook 钥匙串失败", "webhook_url"}, {"读取 Webhook 钥匙串失败", "webhook_secret"},
        {"读取 Webhook 设置失败", "webhook_config"}, {"读取应用设置失败", "app_settings"},
    };
    auto rows = app->list_audit();
    if (rows.size() != expected.size()) std::exit(3);
    for (size_t i = 0; i < expected.size(); ++i) {
        // The audit list is newest first, so it is read from the back: with eight rows, i = 0
        // takes rows[7] and i = 7 takes rows[0].
        const auto& row = rows[rows.size() - 1 - i];
        if (row.action != expected[i].first || row.target != expected[i].second) std::exit(4);
        // The row about the failed migration must not carry the password it could not move.
        if (row.emphasis.find("plain-pw") != std::string::npos) std::exit(5);
    }
    UserSettings expected_settings;
    expected_settings.email = "me@example.com";
    if (app->user_settings() != expected_settings) std::exit(6);
    auto account = app->storage()->get_mailbox_account("mailbox_1");
    // A failed migration leaves the plain credential where it was. Dropping it would lose the
    // password, as the keychain never took it.
    if (!account || !*account || (**account).credential_ref != "plain-pw") std::exit(7);
    std::exit(0);
}

TEST(ServiceKeychain, ConstructionGoesOnWithoutAnySecretService) {
    // The threadsafe style runs the test binary anew for the child instead of continuing from a
    // bare fork, so a bus connection made by an earlier test is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(construct_without_secret_service(), ::testing::ExitedWithCode(0), "");
}

// Runs in a fresh process: a keychain that cannot be reached (no Secret Service on the bus) reads as such
// on the account's card and in the sync's result, never as a password to type again; the audit keeps the
// keychain's own words.
void sync_with_the_keychain_down() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pellora-no-bus", 1);
    testing::TempDb db;
    // The credential is already a reference, so the sync has to ask the keychain for the password
    // and cannot fall back on text in the database.
    auto a = testing::account("mailbox_1", "me@example.com", "keychain://pellora/imap/mailbox_1");
    a.imap_host = "localhost";
    a.imap_port = 1;
    testing::seed_accounts(db.path(), {a});
    auto app = make_app({.db_path = db.path(), .credential_store = std::make_shared<KeychainCredentialStore>()});
    if (!app) std::exit(2);
    auto r = app->sync_mailbox_account_with_progress("mailbox_1", service::noop_progress());
    // A failed sync is still a value: r holds a result whose ok is false, and an error in r itself
    // would be a different failure.
    if (!r || r->ok) std::exit(3);
    if (r->message != kKeychainUnreachable) std::exit(4);
    auto account = app->storage()->get_mailbox_account("mailbox_1").value();
    // The text is checked in both places it passes through: the stored account, and the DTO made
    // from it on the next line.
    if (!account || account->last_sync_error != kKeychainUnreachable) std::exit(5);
    if (mailbox_to_dto(*account).last_sync_error != kKeychainUnreachable) std::exit(6);
    const auto audits = testing::audits_with_action(*app, "邮箱同步失败");
    if (audits.empty() || audits.back().emphasis.find("keychain") == std::string::npos) std::exit(7);
    std::exit(0);
}

TEST(ServiceKeychain, AKeychainThatCannotBeReachedIsNoMissingPassword) {
    // googletest restores its flags after each test, so the style has to be set again here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(sync_with_the_keychain_down(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pellora::app
