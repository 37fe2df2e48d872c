// Mailbox accounts and mailbox sync through PelApp, against the test dovecot (and the real keyring where
// the password must stay out of the database).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <future>
#include <condition_variable>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "faulty_storage.hpp"
#include "service/core/util.hpp"
#include "storage/sqlite.hpp"
#include "service/agent/steps.hpp"
#include "service/mail/imap_fetch.hpp"
#include "service/mail/steps.hpp"
#include "rule.hpp"
#include "fake_openai_server.hpp"
#include "fake_imap.hpp"
#include "imap_test_support.hpp"
#include "mime_fixtures.hpp"
#include "peers.hpp"
#include "service_imap_support.hpp"
#include "dto/secrets.hpp"
#include "service/core/keychain.hpp"
#include "service_test_support.hpp"

namespace pellora::app {
namespace {

using testing::make_app;

// The arguments are pasted into the headers as they are, so a message id must bring its own angle
// brackets and a subject must stay on one line. The date is the same for each call, so two mails
// differ by id, subject and body alone.
std::string plain_mail(const std::string& message_id, const std::string& subject, const std::string& body = "正文内容") {
    return testing::crlf("From: Boss <boss@example.org>\nTo: me@example.org\nSubject: " + subject +
                         "\nMessage-ID: " + message_id +
                         "\nDate: Tue, 03 Mar 2026 10:00:00 +0800\nContent-Type: text/plain; charset=utf-8\n\n" + body +
                         "\n");
}

// The same routine notice from one sender, the n-th: three of them make a cold-start rule proposal.
std::string notice_mail(int n) {
    // The number also lands in the minutes of the date, after a fixed zero, so n must be a single
    // digit: 3 gives 10:03:00, while 10 would give 10:010:00, which is no valid time.
    return testing::crlf(fmt::format("From: Alerts <noreply@alerts.example>\nTo: me@example.org\nSubject: 通知 {0}\n"
                                     "Message-ID: <n{0}@x>\nDate: Tue, 03 Mar 2026 10:0{0}:00 +0800\n"
                                     "Content-Type: text/plain; charset=utf-8\n\n例行通知\n",
                                     n));
}

using testing::memory_app;

// Shortens the calls below: the body policy is store_full unless a test names another one.
MailboxDraftDto draft_for(const testing::ImapUser& user, std::string policy = "store_full") {
    return testing::imap_user_draft(user, std::move(policy));
}

// An app over a store that counts its calls, with one account on a new test mailbox that holds `mails`.
struct CountedMailbox {
    // The counting wrapper sits around an in-memory SQLite store and is handed to the app below,
    // so what the app writes and reads through its storage can be counted here. It must stay
    // declared before `app`, since members are initialised in that order and the app's initialiser
    // uses it.
    std::shared_ptr<core::testing::FaultyStorage> counted = std::make_shared<core::testing::FaultyStorage>(
        std::shared_ptr<core::CoreStorage>(core::SqliteStorage::open_in_memory().value()));
    std::shared_ptr<PelApp> app =
        make_app({.credential_store = std::make_shared<core::InMemoryCredentialStore>(), .storage = counted});
    std::string id;  // empty when the account could not be added

    // gtest's fatal assertions cannot be used in a constructor, so a failed set-up is left visible
    // instead: `app` stays null or `id` stays empty. A test must check both before it goes on, as
    // the ones below do with `box.app && !box.id.empty()`.
    explicit CountedMailbox(const std::vector<std::string>& mails) {
        if (!app) return;
        auto user = testing::new_imap_user();
        auto added = app->add_mailbox_account(draft_for(user));
        EXPECT_TRUE(added) << added.error().display();
        if (added) id = added->id;
        // The mail goes to the server's mailbox and not into the store, so a test's first sync
        // finds it as new.
        testing::seed(testing::imap_account(user), mails);
    }
};

// Records the progress reports of a sync in the order they come; keys[i] is the stage of
// reports[i]. The callback from fn() holds a pointer to this object, so the recorder must neither
// move nor go out of scope while a sync may still report.
struct Stages {
    std::vector<std::string> keys;
    std::vector<SyncProgressDto> reports;
    service::ProgressCallback fn() {
        return std::make_shared<const std::function<void(SyncProgressDto)>>([this](SyncProgressDto r) {
            // The stage is copied before the report is moved into the second list; the other way
            // round the key would be read from a moved-from object.
            keys.push_back(r.stage);
            reports.push_back(std::move(r));
        });
    }
};

// The lookup can fail in two ways, by a store error or by an account that is not there, and both
// are checked before the double dereference. A failure is recorded and a default account returned,
// so the caller's own comparisons still run.
core::MailboxAccount stored(PelApp& app, const std::string& id) {
    auto a = app.storage()->get_mailbox_account(id);
    EXPECT_TRUE(a && *a);
    return a && *a ? **a : core::MailboxAccount{};
}

// The store lists the mail of all accounts together, so the count filters by mailbox id; each
// comparison adds 0 or 1.
size_t event_count_of(PelApp& app, const std::string& mailbox_id) {
    auto events = app.storage()->list_mail_events();
    size_t n = 0;
    for (const auto& e : *events) n += e.mailbox_id == mailbox_id;
    return n;
}

// Follows one account through its life: added, kept apart from refused additions, edited, toggled
// and deleted. No sync runs here, so the test needs no mail server and the host names are just
// text.
TEST(ServiceMailboxAccounts, FormInputsAreReadAndChecked) {
    auto app = memory_app();
    ASSERT_TRUE(app);
    MailboxDraftDto first;
    first.email = "  Me@Example.com ";
    first.display_name = "工作邮箱";
    first.imap_host = "imap.example.com";
    first.credential_ref = "  secret pw  ";
    first.smtp_credential = "smtp pw";
    // The policy is read without regard to spaces or case and widened to its stored name: this
    // input comes back as store_headers_only.
    first.body_cache_policy = " Headers_Only ";
    first.auth_type = "";
    // Port 0 is accepted for SMTP and comes back as 0, unlike the IMAP port, for which the case
    // table below expects 0 to be refused.
    first.smtp_port = 0;
    auto added = app->add_mailbox_account(first);
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_EQ(added->email, "Me@Example.com");
    // What comes back is a reference built from the account id, not the password. Resolving it
    // gives the typed password without its outer spaces, which shows that trimming happened before
    // the secret was put away.
    EXPECT_EQ(added->credential_ref, "keychain://pellora/imap/" + added->id);
    EXPECT_EQ(app->resolve_credential(*added->credential_ref).value(), "secret pw");
    EXPECT_EQ(added->body_cache_policy, "store_headers_only");
    EXPECT_EQ(added->auth_type, "app_password");
    EXPECT_EQ(added->status, "paused");
    EXPECT_EQ(added->smtp_port, 0);
    EXPECT_TRUE(added->smtp_has_dedicated_credential);

    struct Case {
        std::string name;
        std::string email;
        std::optional<uint16_t> port;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"blank address", "   ", std::nullopt, "validation: 邮箱地址不能为空"},
        {"same address in other ASCII case",
         "me@EXAMPLE.com",
         std::nullopt,
         "validation: 该地址已被账户「工作邮箱」（imap.example.com）占用；同一邮箱只能保留一个账户，请先删除多余的那条再继续"},
        {"port 0", "other@example.com", 0, "validation: IMAP 端口必须大于 0"},
        {"non-ASCII case differs", "Ä@example.com", std::nullopt, ""},
    };
    // An accepted case leaves its account in the store for the rest of the loop, so a case added
    // later with the same address would be refused as a duplicate.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MailboxDraftDto d;
        d.email = c.email;
        d.imap_port = c.port;
        auto r = app->add_mailbox_account(d);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
        }
    }

    // Update: own address in another case is fine; a blank SMTP credential drops the dedicated password.
    MailboxUpdateDto up;
    // An update carries the whole form, and fields left unset do not all mean the same. The unset
    // IMAP host clears the stored one, the unset credential keeps the stored reference, and the
    // SMTP credential, set to an empty string, removes the dedicated password.
    up.id = added->id;
    up.email = "ME@example.com";
    up.smtp_credential = "";
    auto updated = app->update_mailbox_account(up);
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_FALSE(updated->smtp_has_dedicated_credential);
    EXPECT_EQ(updated->credential_ref, added->credential_ref);
    EXPECT_EQ(updated->imap_host, std::nullopt);
    // The flag in the reply could change while the secret stayed behind, so the credential store
    // itself is asked: the lookup succeeds and finds nothing.
    EXPECT_FALSE(app->credentials()->get({"pellora", core::CredentialCategory::Smtp, added->id}).value());

    // Toggling works on the status alone: it goes from paused to connected and back although no
    // server was reached.
    EXPECT_EQ(app->toggle_mailbox_account(added->id)->status, "connected");
    EXPECT_EQ(app->toggle_mailbox_account(added->id)->status, "paused");
    EXPECT_EQ(app->toggle_mailbox_account("mailbox_none").error().display(), "not found: mailbox mailbox_none");

    EXPECT_EQ(app->delete_mailbox_account(added->id).value(), 0u);
    // Deleting the account must take its secret along, or the password would stay in the
    // credential store under an id that no record refers to any more.
    EXPECT_FALSE(app->credentials()->get({"pellora", core::CredentialCategory::Imap, added->id}).value());
    EXPECT_EQ(testing::audits_with_action(*app, "删除邮箱账户并清除本地数据").size(), 1u);
}

// Sends each bad host through both ways of saving, a new account and an edit of an existing one.
// Both must refuse it with the same message, and the account saved at the start must come out
// unchanged.
TEST(ServiceMailboxAccounts, ServerNamesWithControlCharactersAreRefusedWhenSaved) {
    auto app = memory_app();
    ASSERT_TRUE(app);
    MailboxDraftDto base;
    base.email = "me@example.com";
    base.imap_host = "imap.example.com";
    base.smtp_host = "smtp.example.com";
    auto added = app->add_mailbox_account(base);
    ASSERT_TRUE(added) << added.error().display();
    struct Case {
        std::string name;
        std::optional<std::string> imap_host, smtp_host;
        std::string error;
    };
    // The NUL case passes its length, 18: sixteen characters of host name, the NUL and the x.
    // Built from the literal alone, the string would end at the NUL and the host would look like a
    // good one.
    const std::vector<Case> cases = {
        {"line break in the IMAP host", "imap.example.com\r\nA1 LOGOUT", "smtp.example.com",
         "validation: IMAP 服务器不能包含控制字符（如换行）"},
        {"NUL in the IMAP host", std::string("imap.example.com\0x", 18), std::nullopt,
         "validation: IMAP 服务器不能包含控制字符（如换行）"},
        {"tab in the SMTP host", "imap.example.com", "smtp.\texample.com", "validation: SMTP 服务器不能包含控制字符（如换行）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MailboxDraftDto d;
        // The new account has an address of its own, so the refusal cannot come from the check for
        // duplicate addresses. The edit below keeps the account's own address for the same reason.
        d.email = "other@example.com";
        d.imap_host = c.imap_host;
        d.smtp_host = c.smtp_host;
        auto r = app->add_mailbox_account(d);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
        MailboxUpdateDto up;
        up.id = added->id;
        up.email = "me@example.com";
        up.imap_host = c.imap_host;
        up.smtp_host = c.smtp_host;
        auto u = app->update_mailbox_account(up);
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().display(), c.error);
    }
    // Three cases with two calls each make six refusals, and none may leave a trace: there is
    // still one account, with the hosts it was first saved with.
    auto accounts = app->storage()->list_mailbox_accounts();
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 1u);
    EXPECT_EQ((*accounts)[0].imap_host, "imap.example.com");
    EXPECT_EQ((*accounts)[0].smtp_host, "smtp.example.com");
}

// Runs against the real keyring and a database on disk, in three steps: save the passwords, search
// the files for them, then open the database again and delete the account.
TEST(ServiceMailboxAccounts, PasswordGoesToTheKeyringNeverIntoTheDatabase) {
    PELLORA_REQUIRE_KEYCHAIN();
    testing::TempDb db;
    // A fresh value for each run, so that a match in the files cannot be chance and an entry found
    // in the keyring must come from this run.
    const std::string password = fmt::format("pw-{}", core::time::new_id("k"));
    std::string id;
    {
        // The app lives in this inner block, so it is gone before its files are read. No
        // credential store is passed, which is what makes it use the system keyring; the lookup at
        // the end of the block confirms it.
        auto app = make_app({.db_path = db.path()});
        ASSERT_TRUE(app);
        MailboxDraftDto d;
        d.email = fmt::format("{}@example.com", core::time::new_id("u"));
        d.credential_ref = password;
        // The SMTP password begins with the IMAP one, so the single search below would find either
        // of them.
        d.smtp_credential = password + "-smtp";
        auto added = app->add_mailbox_account(d);
        ASSERT_TRUE(added) << added.error().display();
        id = added->id;
        EXPECT_EQ(KeychainCredentialStore().get({"pellora", core::CredentialCategory::Imap, id}).value(), password);
    }
    // The whole directory is searched, not just the database file, because SQLite can keep pages
    // in a journal or write-ahead log next to it. The files are read as binary, since the text may
    // sit between arbitrary bytes.
    for (const auto& f : std::filesystem::directory_iterator(db.path().parent_path())) {
        std::ifstream in(f.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(bytes.str().find(password), std::string::npos) << f.path();
    }
    // A second app on the same file has to find the account in its record before it can delete it.
    // Both secrets must then be gone from the keyring, which also keeps the test from leaving
    // entries behind on the machine.
    auto app = make_app({.db_path = db.path()});
    ASSERT_TRUE(app);
    EXPECT_EQ(app->delete_mailbox_account(id).value(), 0u);
    EXPECT_EQ(KeychainCredentialStore().get({"pellora", core::CredentialCategory::Imap, id}).value(), std::nullopt);
    EXPECT_EQ(KeychainCredentialStore().get({"pellora", core::CredentialCategory::Smtp, id}).value(), std::nullopt);
}

// An account that still holds its password in its record, as a keychain that refused the move at start
// leaves it: the interface sees neither the password nor its mask, an edit that leaves the password field
// untouched (or sends back the mask an older interface showed) keeps the password, and the next sync
// still logs in with it.
TEST(ServiceMailboxAccounts, AnEditNeverTakesAMaskForTheStoredPassword) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    testing::TempDb db;
    // The account goes into the database with its plain password before the app is made. The app
    // then finds it at start, tries to move it to the keychain, is refused by the store set up
    // below, and leaves the record as it was.
    auto seeded = testing::account("mailbox_plain", user.name, user.password);
    seeded.imap_host = "localhost";
    seeded.imap_port = testing::Peers::get().imap_port();
    ASSERT_NO_FATAL_FAILURE(testing::seed_accounts(db.path(), {seeded}));
    auto keychain = std::make_shared<testing::RefusingCredentialStore>();
    keychain->refuse_put(core::CredentialCategory::Imap);
    auto app = make_app({.db_path = db.path(), .credential_store = keychain});
    ASSERT_TRUE(app);
    // The rest of the test rests on this: had the password been moved after all, the edits below
    // would be tested against a reference instead of a plain password.
    ASSERT_EQ(stored(*app, seeded.id).credential_ref, user.password);
    testing::seed(testing::imap_account(user), {plain_mail("<m1@x>", "掩码")});

    int n = 0;
    // Three ways a form can say that the password was not touched: no value, blanks, and the mask
    // made from the stored password.
    const std::vector<std::optional<std::string>> untouched = {std::nullopt, "  ", mask_secret(user.password)};
    for (const auto& typed : untouched) {
        SCOPED_TRACE(typed.value_or("null"));
        MailboxUpdateDto up;
        up.id = seeded.id;
        up.email = user.name;
        // The name changes with each pass, so each edit has something to save and cannot pass by
        // doing nothing.
        up.display_name = fmt::format("改名 {}", n++);
        up.imap_host = "localhost";
        up.imap_port = testing::Peers::get().imap_port();
        up.auth_type = "password";
        up.credential_ref = typed;
        auto updated = app->update_mailbox_account(up);
        ASSERT_TRUE(updated) << updated.error().display();
        // The reply and the record are compared on purpose: the interface gets no credential at
        // all while the record still holds the real password.
        EXPECT_EQ(updated->credential_ref, std::nullopt);
        EXPECT_EQ(stored(*app, seeded.id).credential_ref, user.password);
        auto synced = app->sync_mailbox_account_with_progress(seeded.id, service::noop_progress());
        ASSERT_TRUE(synced);
        EXPECT_TRUE(synced->ok) << synced->message;
    }
    // One mail was seeded and three syncs ran, so a count of 1 also shows that the edits did not
    // reset the cursor or import the mail twice.
    EXPECT_EQ(event_count_of(*app, seeded.id), 1u);
}

TEST(ServiceMailboxSync, ImportsNewMailAndMovesTheCursor) {
    PELLORA_REQUIRE_IMAP();
    auto app = memory_app();
    ASSERT_TRUE(app);
    auto user = testing::new_imap_user();
    auto added = app->add_mailbox_account(draft_for(user));
    ASSERT_TRUE(added) << added.error().display();
    testing::seed(testing::imap_account(user),
                  {plain_mail("<a1@x>", "第一封"), plain_mail("<a2@x>", "第二封"), plain_mail("<a3@x>", "第三封")});

    Stages stages;
    auto first = app->sync_mailbox_account_with_progress(added->id, stages.fn());
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_TRUE(first->ok) << first->message;
    EXPECT_EQ(first->fetched, 3u);
    EXPECT_EQ(first->imported, 3u);
    EXPECT_EQ(first->skipped, 0u);
    EXPECT_EQ(first->message, "已同步 3 封新邮件");
    // Pins the first and last stage and that processing comes up somewhere, but not the full list,
    // so a further stage in between would not break the test.
    ASSERT_GE(stages.keys.size(), 4u);
    EXPECT_EQ(stages.keys.front(), "queued");
    EXPECT_EQ(stages.keys.back(), "completed");
    EXPECT_NE(std::find(stages.keys.begin(), stages.keys.end(), "processing"), stages.keys.end());
    EXPECT_EQ(stages.reports.back().detail, "已同步 3 封新邮件");
    auto account = stored(*app, added->id);
    // The cursor is the highest UID handled, kept as text. A new mailbox numbers its mail from 1,
    // so three mails give "3" and the one seeded later gives "4".
    EXPECT_EQ(account.last_seen_uid, "3");
    // UIDs mean something only together with the mailbox's UIDVALIDITY, so the cursor has to be
    // saved along with it.
    EXPECT_TRUE(account.uid_validity.has_value());
    // A new account, paused only until then, is connected by its first successful sync.
    EXPECT_EQ(account.status, core::MailboxStatus::Connected);
    EXPECT_EQ(event_count_of(*app, added->id), 3u);

    testing::seed(testing::imap_account(user), {plain_mail("<a4@x>", "第四封")});
    auto second = app->sync_mailbox_account_with_progress(added->id, service::noop_progress());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->fetched, 1u);
    EXPECT_EQ(second->imported, 1u);
    EXPECT_EQ(stored(*app, added->id).last_seen_uid, "4");

    // A since-date sync over mail that is all stored asks for none of it again, and the cursor does not
    // move back.
    auto since = app->sync_mailbox_account_since(added->id, std::chrono::year_month_day{std::chrono::year{2000} / 1 / 1},
                                                 service::noop_progress());
    // The year 2000 lies before the date of the four mails, so the date leaves none of them out;
    // that nothing is fetched comes from their being stored already.
    ASSERT_TRUE(since);
    EXPECT_EQ(since->fetched, 0u);
    EXPECT_EQ(since->imported, 0u);
    EXPECT_EQ(since->message, "已同步 0 封新邮件");
    EXPECT_EQ(stored(*app, added->id).last_seen_uid, "4");
}

// The logins dovecot recorded for the user.
size_t logins_of(const testing::ImapUser& user) {
    // Counts in the server's own log rather than in the app, so a login cannot be missed because
    // the app did not report it. The name is matched with its angle brackets, which keeps one user
    // from matching another whose name begins the same way.
    std::ifstream log(testing::Peers::get().imap_dir() + "/dovecot.log");
    const std::string needle = fmt::format("Login: user=<{}>", user.name);
    size_t n = 0;
    for (std::string line; std::getline(log, line);) n += line.find(needle) != std::string::npos;
    return n;
}

TEST(ServiceMailboxSync, SyncsInARowShareOneLoginUntilTheServerOrTheAccountEndsIt) {
    PELLORA_REQUIRE_IMAP();
    auto app = memory_app();
    ASSERT_TRUE(app);
    auto user = testing::new_imap_user();
    auto added = app->add_mailbox_account(draft_for(user));
    ASSERT_TRUE(added) << added.error().display();
    int next = 0;
    // The logins the sync of one new mail made (the seeding logs in on its own, before it).
    auto sync_one_new_mail = [&](const std::string& step) -> size_t {
        SCOPED_TRACE(step);
        // The counter goes into both the message id and the subject, so each call seeds a mail
        // that has not been seen and the sync must import exactly one.
        ++next;
        testing::seed(testing::imap_account(user), {plain_mail(fmt::format("<k{}@x>", next), fmt::format("第 {} 封", next))});
        const size_t before = logins_of(user);
        auto synced = app->sync_mailbox_account_with_progress(added->id, service::noop_progress());
        EXPECT_TRUE(synced && synced->ok) << (synced ? synced->message : synced.error().display());
        EXPECT_EQ(synced ? synced->imported : 0, 1u);
        return logins_of(user) - before;
    };

    // The first sync has to log in; the next two import a mail each without a login, so they must
    // have used the session the first one left open.
    EXPECT_EQ(sync_one_new_mail("first"), 1u);
    EXPECT_EQ(sync_one_new_mail("second"), 0u);
    EXPECT_EQ(sync_one_new_mail("third"), 0u);
    EXPECT_EQ(event_count_of(*app, added->id), 3u);

    // The server ends the kept session (as at an autologout or a restart): the next sync logs in anew.
    const auto& peers = testing::Peers::get();
    // The exit status is checked because the next step depends on it: if the command failed, the
    // session could still be open and a login count of 0 would say nothing about reconnecting.
    ASSERT_EQ(std::system(fmt::format("doveadm -c '{}/dovecot.conf' kick '{}' >/dev/null 2>&1", peers.imap_dir(),
                                      user.name)
                              .c_str()),
              0);
    // The helper also expects the sync to succeed and import its mail, so the dead session must be
    // replaced within the same sync and not reported as a failure first.
    EXPECT_EQ(sync_one_new_mail("after the server closed it"), 1u);

    // A password edited meanwhile is the one used: the session kept under the old one is not.
    MailboxUpdateDto up;
    up.id = added->id;
    up.email = user.name;
    up.imap_host = "localhost";
    up.imap_port = peers.imap_port();
    up.auth_type = "password";
    // A wrong password tells the two cases apart: a sync over the kept session would still
    // succeed, while one that logs in again must be refused.
    up.credential_ref = "not-the-password";
    ASSERT_TRUE(app->update_mailbox_account(up));
    testing::seed(testing::imap_account(user), {plain_mail("<k-late@x>", "改密码之后")});
    auto refused = app->sync_mailbox_account_with_progress(added->id, service::noop_progress());
    ASSERT_TRUE(refused) << refused.error().display();
    EXPECT_FALSE(refused->ok);
    // Three mails came in before the kick and one after it. The fifth, seeded after the password
    // was changed, must not be there.
    EXPECT_EQ(event_count_of(*app, added->id), 4u);
}

// A round writes each new mail once (stored with its decision, never written again a moment later), and its
// mail, audit entries, cursor and the cold-start candidates with their asks commit in one batch; only the
// stamp of the attempt at its start is written before it.
TEST(ServiceMailboxSync, ARoundWritesEachMailOnceAndCommitsItWithItsProposals) {
    PELLORA_REQUIRE_IMAP();
    // Three notices from one sender are enough for a proposal and the single mail from the other
    // sender is not, so this round should give four mails and one candidate.
    CountedMailbox box({notice_mail(1), notice_mail(2), notice_mail(3), plain_mail("<b1@x>", "周报")});
    ASSERT_TRUE(box.app && !box.id.empty());
    auto& app = box.app;
    auto& counted = box.counted;

    // Holds two numbers for each operation: its calls so far, and those made with no batch open.
    // Setting up the box has already written to the store, adding the account for one, so the
    // checks below compare differences and not totals.
    std::map<std::string, std::pair<size_t, size_t>> before;
    for (const std::string op : {"write_batch", "insert_mail_event", "update_mail_event", "append_audit_log",
                                 "insert_rule_candidate", "upsert_agent_ask", "put_mail_sender_facts",
                                 "upsert_mailbox_account"})
        before[op] = {counted->calls(op), counted->calls_outside_batches(op)};
    auto synced = app->sync_mailbox_account_with_progress(box.id, service::noop_progress());
    ASSERT_TRUE(synced && synced->ok) << (synced ? synced->message : synced.error().display());
    EXPECT_EQ(synced->imported, 4u);

    auto candidates = app->storage()->list_rule_candidates().value();
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].draft.predicate.sender, "noreply@alerts.example");
    EXPECT_EQ(app->storage()->list_agent_asks(std::nullopt).value().size(), 1u);
    const auto events = app->storage()->list_mail_events().value();
    // Together with the expected 0 calls to update_mail_event, this shows that the decision was
    // already in the mail when it was inserted.
    for (const auto& e : events) EXPECT_NE(e.decision, core::MailDecision::Pending);

    struct Expected {
        std::string op;
        std::optional<size_t> calls;  // none where any number will do
        size_t outside;               // calls made with no batch open
    };
    // A write_batch counted outside a batch is an outermost one, that is, one commit. The account
    // is written twice, by the time stamp at the start and by the cursor at the end, and neither
    // write may fall outside a batch.
    const std::vector<Expected> expected = {
        // The attempt's start (its time stamp, read and written as one) and the round: one commit each.
        {"write_batch", std::nullopt, 2},
        {"insert_mail_event", 4, 0},
        {"update_mail_event", 0, 0},
        {"append_audit_log", std::nullopt, 0},
        {"insert_rule_candidate", 1, 0},
        {"upsert_agent_ask", 1, 0},
        {"put_mail_sender_facts", std::nullopt, 0},
        {"upsert_mailbox_account", 2, 0},
    };
    for (const auto& want : expected) {
        SCOPED_TRACE(want.op);
        if (want.calls) {
            EXPECT_EQ(counted->calls(want.op) - before[want.op].first, *want.calls);
        }
        EXPECT_EQ(counted->calls_outside_batches(want.op) - before[want.op].second, want.outside);
    }
}

// Every sync the service starts proposes rules for a round's new senders in that round's batch, so the
// round's mail, cursor, candidate and its ask commit once whichever entry started it: the desktop's three
// and the tick's rounds (which run on threads of their own).
TEST(ServiceMailboxSync, EverySyncEntryCommitsItsRoundWithItsProposals) {
    PELLORA_REQUIRE_IMAP();
    using Sync = std::function<AppResult<uint64_t>(PelApp&, const std::string&)>;
    // Adds up the imported mails over the accounts, so the entries that sync a whole list give the
    // same kind of result as those that sync one account.
    auto imported = [](const AppResult<std::vector<MailboxSyncDto>>& all) -> AppResult<uint64_t> {
        if (!all) return std::unexpected(all.error());
        uint64_t n = 0;
        for (const auto& r : *all) n += r.imported;
        return n;
    };
    // The last two entries ignore the id: they sync whatever accounts the store has, and each box
    // holds just one, so 3 is the right count for them too.
    const std::vector<std::pair<std::string, Sync>> entries = {
        {"one account",
         [](PelApp& app, const std::string& id) -> AppResult<uint64_t> {
             PELLORA_APP_TRY(r, app.sync_mailbox_account_with_progress(id, service::noop_progress()));
             return r.imported;
         }},
        {"one account since a date",
         [](PelApp& app, const std::string& id) -> AppResult<uint64_t> {
             const std::chrono::year_month_day since{std::chrono::year{2000} / 1 / 1};
             PELLORA_APP_TRY(r, app.sync_mailbox_account_since(id, since, service::noop_progress()));
             return r.imported;
         }},
        {"every account",
         [&](PelApp& app, const std::string&) { return imported(app.sync_all_mailboxes_with_progress(service::noop_progress())); }},
        {"the tick's rounds",
         [&](PelApp& app, const std::string&) {
             // This entry takes its follow-up as an argument, so the test passes the one that
             // makes the proposals; the three entries above are called on the app without one.
             auto tick = MailSteps::sync_all_mailboxes_for_tick(app, AgentSteps::sync_follow_up(app));
             if (!tick) return AppResult<uint64_t>(std::unexpected(tick.error()));
             return imported(tick->results);
         }},
    };
    for (const auto& [name, sync] : entries) {
        SCOPED_TRACE(name);
        // A new box for each entry gives each of them an empty store and three unseen notices.
        // With a shared one, the first sync would take the mail and the later ones would have
        // nothing to propose.
        CountedMailbox box({notice_mail(1), notice_mail(2), notice_mail(3)});
        ASSERT_TRUE(box.app && !box.id.empty());
        auto& app = box.app;
        auto& counted = box.counted;
        const size_t commits = counted->calls_outside_batches("write_batch");

        auto synced = sync(*app, box.id);
        ASSERT_TRUE(synced) << synced.error().display();
        EXPECT_EQ(*synced, 3u);
        EXPECT_EQ(app->storage()->list_rule_candidates().value().size(), 1u);
        EXPECT_EQ(app->storage()->list_agent_asks(std::nullopt).value().size(), 1u);
        // The attempt's start and the round, the proposals inside the round.
        EXPECT_EQ(counted->calls_outside_batches("write_batch") - commits, 2u);
        // These two are compared with 0 directly, without a baseline: the box is new, and no step
        // before the sync has made a candidate or an ask.
        EXPECT_EQ(counted->calls_outside_batches("insert_rule_candidate"), 0u);
        EXPECT_EQ(counted->calls_outside_batches("upsert_agent_ask"), 0u);
    }
}

// What a caller adds to a round runs once per round that imported mail, inside the round's batch and with
// the caller's lock held (taken before the batch, released after it); a round that imported nothing
// leaves it out.
TEST(ServiceMailboxSync, ARoundRunsItsCallersFollowUpInItsBatchUnderItsLock) {
    PELLORA_REQUIRE_IMAP();
    CountedMailbox box({plain_mail("<f1@x>", "第一封")});
    ASSERT_TRUE(box.app && !box.id.empty());
    auto& counted = box.counted;

    // The thread that holds a recursive mutex can lock it again, so trying it from the same thread
    // would succeed even while it is held. That is why the probe below tries it on a thread of its
    // own.
    std::recursive_mutex lock;
    auto free_elsewhere = [&] {
        // Forces a new thread, waits for its answer and gives the lock back if it got it, so the
        // probe leaves the lock as it found it.
        return std::async(std::launch::async, [&] {
                   const bool got = lock.try_lock();
                   if (got) lock.unlock();
                   return got;
               }).get();
    };
    size_t runs = 0;
    bool in_batch = false;
    bool held = false;
    std::vector<std::string> given;
    const SyncRoundFollowUp follow_up{.lock = &lock, .run = [&](std::span<const core::ProcessedMail> fresh) {
        ++runs;
        for (const auto& processed : fresh) given.push_back(processed.event.id);
        // Finds out whether a batch is open by making a harmless read through the counting store:
        // if the number of calls outside batches does not go up, the read fell inside one.
        const size_t outside = counted->calls_outside_batches("list_rule_candidates");
        (void)counted->list_rule_candidates();
        in_batch = counted->calls_outside_batches("list_rule_candidates") == outside;
        held = !free_elsewhere();
    }, .each_new_mail = {}};
    auto sync = [&] {
        return MailSteps::sync_mailbox_account(*box.app, box.id, std::nullopt, service::noop_progress(), follow_up);
    };

    auto first = sync();
    ASSERT_TRUE(first && first->ok) << (first ? first->message : first.error().display());
    EXPECT_EQ(first->imported, 1u);
    EXPECT_EQ(runs, 1u);
    // Compares the ids in order, so the follow-up must get the same mails as the result reports,
    // in the same sequence.
    EXPECT_EQ(given, first->imported_event_ids) << "the follow-up is given the round's new mail";
    EXPECT_TRUE(in_batch);
    EXPECT_TRUE(held);
    EXPECT_TRUE(free_elsewhere()) << "the round still holds the lock after its batch";

    // The mailbox has not changed, so this round finds nothing new. The count staying at 1 shows
    // that the follow-up was left out, not run with an empty list.
    auto second = sync();
    ASSERT_TRUE(second && second->ok) << (second ? second->message : second.error().display());
    EXPECT_EQ(second->imported, 0u);
    EXPECT_EQ(runs, 1u) << "a round with no new mail runs no follow-up";
}

TEST(ServiceMailboxSync, MissingSettingsAndUnreachableServersAreResults) {
    auto app = memory_app();
    ASSERT_TRUE(app);
    MailboxDraftDto bare;
    bare.email = "bare@example.com";
    auto none = app->add_mailbox_account(bare);
    ASSERT_TRUE(none);
    // Both accounts are set to connected first so that the effect on the status can be seen.
    // Missing settings leave it connected, while a server that cannot be reached turns it into an
    // error.
    ASSERT_TRUE(app->toggle_mailbox_account(none->id));  // connected
    Stages stages;
    auto r = app->sync_mailbox_account_with_progress(none->id, stages.fn());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->message, "未配置 IMAP 服务器和凭据，无法同步");
    // The list is compared whole: with no host to call, the sync goes from queued straight to
    // failed and reports nothing in between.
    EXPECT_EQ(stages.keys, (std::vector<std::string>{"queued", "failed"}));
    EXPECT_EQ(stored(*app, none->id).status, core::MailboxStatus::Connected);
    EXPECT_EQ(testing::audits_with_action(*app, "邮箱同步失败").size(), 1u);

    MailboxDraftDto closed = bare;
    closed.email = "closed@example.com";
    closed.imap_host = "127.0.0.1";
    closed.imap_port = 1;  // nothing listens there
    closed.credential_ref = "pw";
    auto unreachable = app->add_mailbox_account(closed);
    ASSERT_TRUE(unreachable);
    ASSERT_TRUE(app->toggle_mailbox_account(unreachable->id));
    auto failed = app->sync_mailbox_account_with_progress(unreachable->id, service::noop_progress());
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(stored(*app, unreachable->id).status, core::MailboxStatus::Error);

    // An unknown id is the one case here that comes back as an error. The two failures above are
    // results with ok set to false, because there was an account to report on.
    EXPECT_EQ(app->sync_mailbox_account_with_progress("mailbox_gone", service::noop_progress()).error().display(),
              "not found: mailbox mailbox_gone");
}

// The background pass and "同步全部" skip only the accounts the user paused. A new account, paused until
// its first sync, is synced by both and connected by that sync; an explicit sync of an account the user
// paused fetches its mail but leaves it paused.
TEST(ServiceMailboxSync, SyncAllSkipsOnlyAccountsTheUserPaused) {
    PELLORA_REQUIRE_IMAP();
    auto app = memory_app();
    ASSERT_TRUE(app);
    auto live_user = testing::new_imap_user();
    auto fresh_user = testing::new_imap_user();
    auto paused_user = testing::new_imap_user();
    auto live = app->add_mailbox_account(draft_for(live_user));
    auto fresh = app->add_mailbox_account(draft_for(fresh_user));
    auto paused = app->add_mailbox_account(draft_for(paused_user));
    ASSERT_TRUE(live && fresh && paused);
    ASSERT_EQ(fresh->status, "paused");
    ASSERT_EQ(app->toggle_mailbox_account(live->id)->status, "connected");
    // Connecting the account and pausing it again makes this a pause by the user. Its status then
    // reads the same as that of the new account, "paused", so the two passes must tell them apart
    // by something other than the status.
    ASSERT_EQ(app->toggle_mailbox_account(paused->id)->status, "connected");
    ASSERT_EQ(app->toggle_mailbox_account(paused->id)->status, "paused");
    for (const auto* u : {&live_user, &fresh_user, &paused_user})
        testing::seed(testing::imap_account(*u), {plain_mail("<" + u->name + "-1@x>", "第一封")});

    auto tick = app->background_tick();
    ASSERT_TRUE(tick) << tick.error().display();
    EXPECT_EQ(event_count_of(*app, live->id), 1u);
    EXPECT_EQ(event_count_of(*app, fresh->id), 1u);
    EXPECT_EQ(event_count_of(*app, paused->id), 0u);
    EXPECT_EQ(stored(*app, fresh->id).status, core::MailboxStatus::Connected);
    EXPECT_EQ(stored(*app, paused->id).status, core::MailboxStatus::Paused);

    for (const auto* u : {&live_user, &fresh_user, &paused_user})
        testing::seed(testing::imap_account(*u), {plain_mail("<" + u->name + "-2@x>", "第二封")});
    Stages stages;
    auto all = app->sync_all_mailboxes_with_progress(stages.fn());
    ASSERT_TRUE(all) << all.error().display();
    std::vector<std::string> synced;
    for (const auto& r : *all) synced.push_back(r.mailbox_id);
    // Both lists are sorted, since the rule is about which accounts are synced and not about their
    // order.
    std::ranges::sort(synced);
    std::vector<std::string> expected{live->id, fresh->id};
    std::ranges::sort(expected);
    EXPECT_EQ(synced, expected);
    EXPECT_EQ(event_count_of(*app, fresh->id), 2u);
    EXPECT_EQ(event_count_of(*app, paused->id), 0u);
    EXPECT_NE(std::find(stages.keys.begin(), stages.keys.end(), "skipped"), stages.keys.end());
    EXPECT_EQ(stored(*app, paused->id).status, core::MailboxStatus::Paused);
    EXPECT_EQ(stored(*app, live->id).status, core::MailboxStatus::Connected);

    // Neither pass touched this mailbox, so the mails of both seedings are still waiting and the
    // explicit sync brings in two at once.
    auto own = app->sync_mailbox_account_with_progress(paused->id, service::noop_progress());
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->ok) << own->message;
    EXPECT_EQ(event_count_of(*app, paused->id), 2u);
    EXPECT_EQ(stored(*app, paused->id).status, core::MailboxStatus::Paused);
}

TEST(ServiceMailboxSync, EditsAndDeletionsDuringASyncWin) {
    PELLORA_REQUIRE_IMAP();
    auto app = memory_app();
    ASSERT_TRUE(app);
    auto user = testing::new_imap_user();
    auto added = app->add_mailbox_account(draft_for(user));
    ASSERT_TRUE(added);
    testing::seed(testing::imap_account(user), {plain_mail("<e1@x>", "edit")});

    // The user saves the form while the sync is between fetch and cursor save.
    auto edit = std::make_shared<const std::function<void(SyncProgressDto)>>([&](SyncProgressDto r) {
        // Runs in the middle of the sync that reports to it, and acts at one stage so that the
        // edit lands after the fetch. It sends no credential, which leaves the stored password in
        // place for the next sync.
        if (r.stage != "processing") return;
        MailboxUpdateDto up;
        up.id = added->id;
        up.email = added->email;
        up.display_name = "改过的名字";
        up.imap_host = "localhost";
        up.imap_port = testing::Peers::get().imap_port();
        up.body_cache_policy = "store_full";
        ASSERT_TRUE(app->update_mailbox_account(up));
    });
    auto r = app->sync_mailbox_account_with_progress(added->id, edit);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok);
    // Both writers must survive: the name comes from the edit and the cursor from the sync that
    // was already under way. A sync that saved the account as it had read it would bring the old
    // name back.
    auto after = stored(*app, added->id);
    EXPECT_EQ(after.display_name, "改过的名字");
    EXPECT_EQ(after.last_seen_uid, "1");

    testing::seed(testing::imap_account(user), {plain_mail("<e2@x>", "delete")});
    auto remove = std::make_shared<const std::function<void(SyncProgressDto)>>([&](SyncProgressDto r) {
        if (r.stage == "processing") {
            ASSERT_TRUE(app->delete_mailbox_account(added->id));
        }
    });
    // The account disappears halfway through, so the sync ends as a result that is not ok. Nothing
    // may be left: the account is not written back, and neither this round's mail nor the one
    // imported earlier remains.
    auto gone = app->sync_mailbox_account_with_progress(added->id, remove);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->ok);
    EXPECT_FALSE(app->storage()->get_mailbox_account(added->id).value().has_value());
    EXPECT_EQ(event_count_of(*app, added->id), 0u);
}

TEST(ServiceMailboxSync, ConcurrentSyncsOfOneMailboxImportEachMailOnce) {
    PELLORA_REQUIRE_IMAP();
    auto app = memory_app();
    ASSERT_TRUE(app);
    auto user = testing::new_imap_user();
    auto added = app->add_mailbox_account(draft_for(user));
    ASSERT_TRUE(added);
    std::vector<std::string> mails;
    for (int i = 0; i < 6; ++i) mails.push_back(plain_mail(fmt::format("<c{}@x>", i), fmt::format("并发 {}", i)));
    testing::seed(testing::imap_account(user), mails);

    // Each slot starts as an error, so a thread that did not finish its work would fail the check
    // below. The vector has its full size from the start and each thread writes its own slot, so
    // no lock is needed.
    std::vector<AppResult<MailboxSyncDto>> results(3, std::unexpected(AppError::validation("not run")));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop changes it while threads are already
        // running. The empty argument is a sync with no progress callback.
        threads.emplace_back([&, i] { results[i] = app->sync_mailbox_account_with_progress(added->id, {}); });
    }
    for (auto& t : threads) t.join();
    uint64_t imported = 0;
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(r->ok) << r->message;
        imported += r->imported;
    }
    // How the six mails are shared among the three syncs depends on timing, so the sum is checked
    // and not the single results.
    EXPECT_EQ(imported, 6u);
    EXPECT_EQ(event_count_of(*app, added->id), 6u);
    // A sync that finds a mail already taken by another must not record that as a processing
    // failure.
    EXPECT_TRUE(testing::audits_with_action(*app, "邮件同步处理失败").empty());
    EXPECT_EQ(stored(*app, added->id).last_seen_uid, "6");
}

// One account's failure stops only that account in "同步全部".
class ServiceSyncAllFailures : public ::testing::Test {
protected:
    std::shared_ptr<core::testing::FaultyStorage> faulty = testing::faulty_memory_store();
    std::shared_ptr<PelApp> app;

    void SetUp() override {
        app = testing::app_over(faulty);
        ASSERT_TRUE(app);
    }
};

TEST_F(ServiceSyncAllFailures, OneAccountsStoreFailureDoesNotStopTheOthersInSyncAll) {
    PELLORA_REQUIRE_IMAP();
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        auto user = testing::new_imap_user();
        auto account = testing::imap_account(user);
        testing::seed(account, {testing::crlf(fmt::format(
                                   "From: a@example.org\nTo: r@example.org\nSubject: s{0}\nMessage-ID: <one{0}@x>\n\nb\n", i))});
        // Goes to the store beneath the faulty wrapper, so setting up the accounts does not pass
        // through the layer where the failure is planted.
        ASSERT_TRUE(faulty->inner().upsert_mailbox_account(account));
        ids.push_back(account.id);
    }
    // The first account's first write fails; the second account's sync must still run.
    faulty->fail("get_mailbox_account", 0, core::CoreError::storage("disk full"), 1);
    auto results = app->sync_all_mailboxes_with_progress(service::noop_progress());
    ASSERT_TRUE(results) << results.error().display();
    // The failed account still has its entry in the results, so a caller sees two outcomes and can
    // tell which account went wrong.
    ASSERT_EQ(results->size(), 2u);
    EXPECT_FALSE((*results)[0].ok);
    EXPECT_EQ((*results)[0].message, "磁盘空间已满，本地数据没能写入；请清理磁盘空间后重试。")
        << "the page reads the cause in Chinese";
    EXPECT_TRUE((*results)[1].ok) << (*results)[1].message;
    EXPECT_EQ((*results)[1].imported, 1u);
    const auto audited = testing::audits_with_action(*app, "邮箱同步失败");
    ASSERT_EQ(audited.size(), 1u);
    EXPECT_NE(audited[0].emphasis.find("disk full"), std::string::npos) << "the log keeps the engine's words";
}

// A keychain whose writes wait while the test holds them, to stop an account edit between its read and
// its write.
class HeldKeychain final : public core::CredentialStore {
public:
    // Counts the writer and wakes the test before it waits, all under the mutex, so the signal
    // cannot be lost. The wait gives the mutex up, which lets release() get in; the secret is
    // stored only after that.
    core::CoreResult<void> put(const core::CredentialKey& key, std::string_view secret) override {
        std::unique_lock lock(mutex_);
        if (holding_) {
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !holding_; });
        }
        return inner_.put(key, secret);
    }
    // Reads do not wait. A sync must be able to get the password while an edit is stopped in
    // put(), or the two would hold each other up in the test below.
    core::CoreResult<std::optional<std::string>> get(const core::CredentialKey& key) override { return inner_.get(key); }
    core::CoreResult<void> remove(const core::CredentialKey& key) override { return inner_.remove(key); }
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    // The count of waiting writers does not go down again, so this returns at once if the writer
    // got there first. It also means that one object can announce just one stop.
    void wait_for_writer() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ > 0; });
    }
    // Waiting writers and the waiting test share one condition variable, so all are woken and each
    // checks its own condition.
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    int waiting_ = 0;
    core::InMemoryCredentialStore inner_;
};

TEST(ServiceMailboxEditRace, AnEditSavedWhileASyncCommitsKeepsTheSyncsCursorAndStatus) {
    PELLORA_REQUIRE_IMAP();
    auto keychain = std::make_shared<HeldKeychain>();
    auto app = testing::make_app({.credential_store = keychain});
    ASSERT_TRUE(app);
    auto user = testing::new_imap_user();
    auto added = app->add_mailbox_account(testing::imap_user_draft(user));
    ASSERT_TRUE(added) << added.error().display();
    testing::seed(testing::imap_account(user), {testing::crlf("From: a@example.org\nSubject: one\nMessage-ID: <e1@x>\n\nb\n"),
                                                testing::crlf("From: a@example.org\nSubject: two\nMessage-ID: <e2@x>\n\nb\n")});

    // The edit reads the account (no cursor yet) and then waits on the keychain with the password typed
    // again; a sync commits meanwhile.
    MailboxUpdateDto edit;
    edit.id = added->id;
    edit.provider = "imap";
    edit.email = user.name;
    edit.display_name = "新名字";
    edit.imap_host = "localhost";
    edit.imap_port = testing::Peers::get().imap_port();
    edit.auth_type = "password";
    // Typing the password again is what sends the edit to the keychain's put(), where it can be
    // stopped; the other fields would not take it there.
    edit.credential_ref = user.password;
    // Only now, because adding the account above stored a password too and would have waited for a
    // release that no other thread was going to make.
    keychain->hold();
    auto saved = std::async(std::launch::async, [&] { return app->update_mailbox_account(edit); });
    // Makes the order certain: the sync does not start until the edit has come as far as the
    // keychain, past its read of the account.
    keychain->wait_for_writer();
    auto synced = app->sync_mailbox_account_with_progress(added->id, service::noop_progress());
    // Released before the first assertion. A failed one leaves the function, and the future's
    // destructor then waits for the edit, which would hang if it were still held.
    keychain->release();
    ASSERT_TRUE(synced) << synced.error().display();
    ASSERT_TRUE(synced->ok) << synced->message;
    auto result = saved.get();
    ASSERT_TRUE(result) << result.error().display();

    const auto account = app->storage()->get_mailbox_account(added->id).value().value();
    EXPECT_EQ(account.display_name, "新名字");
    EXPECT_EQ(account.last_seen_uid, "2") << "the edit wrote back the cursor it had read";
    EXPECT_TRUE(account.uid_validity.has_value());
    // The account was paused when the edit read it and the sync connected it, so writing back the
    // status from that read would show up here as paused.
    EXPECT_EQ(account.status, core::MailboxStatus::Connected);
    // The next sync finds nothing new, instead of fetching the round again.
    auto again = app->sync_mailbox_account_with_progress(added->id, service::noop_progress());
    ASSERT_TRUE(again && again->ok);
    EXPECT_EQ(again->fetched, 0u);
}

// A sync against a server that lists a UID and does not hand it over: asked for again, the cursor held
// below it, and after three such syncs given up with its reason in the audit and the summary.
TEST(ServiceMailboxSyncMissing, AUidThatDoesNotArriveIsAskedForAgainAndThenGivenUpInTheOpen) {
    PELLORA_REQUIRE_IMAP();
    // The server has UIDs 1 to 3 and holds back the body of 2, so the gap lies in the middle with
    // a mail that does arrive above it.
    testing::FakeImap server(nlohmann::json{
        {"messages",
         {{"1", testing::crlf("From: a@example.org\nSubject: m1\nMessage-ID: <f1@x>\n\nb\n")},
          {"2", testing::crlf("From: a@example.org\nSubject: m2\nMessage-ID: <f2@x>\n\nb\n")},
          {"3", testing::crlf("From: a@example.org\nSubject: m3\nMessage-ID: <f3@x>\n\nb\n")}}},
        {"withhold", {2}}});
    auto app = testing::memory_app();
    ASSERT_TRUE(app);
    auto account = testing::fake_account(server.port());
    ASSERT_TRUE(app->storage()->upsert_mailbox_account(account));
    auto cursor = [&] { return app->storage()->get_mailbox_account(account.id).value().value().last_seen_uid; };

    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        auto r = app->sync_mailbox_account_with_progress(account.id, service::noop_progress());
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_TRUE(r->ok) << r->message;
        // The first round stores UIDs 1 and 3 and keeps the cursor at 1, below the gap. The second
        // finds nothing more. The third gives UID 2 up, and the cursor goes straight to 3, since
        // that mail is already stored.
        EXPECT_EQ(r->imported, round == 1 ? 2u : 0u);
        if (round < 3) {
            EXPECT_EQ(cursor(), "1");
            EXPECT_NE(r->message.find("下次同步重试"), std::string::npos) << r->message;
        } else {
            EXPECT_EQ(cursor(), "3");
            EXPECT_NE(r->message.find("已跳过"), std::string::npos) << r->message;
        }
    }
    // The second and third syncs asked for UID 2 again, and not for UID 3, which is stored.
    size_t asked_again = 0;
    // Commands begin with a tag that changes, so the end is compared. The full text after FETCH
    // makes it match a request for UID 2 alone, which the later two rounds send; a request for
    // several UIDs would not count.
    for (const auto& cmd : server.commands()) asked_again += cmd.ends_with(" UID FETCH 2 (UID INTERNALDATE BODY.PEEK[])");
    EXPECT_EQ(asked_again, 2u);
    const auto given_up = testing::audits_with_action(*app, "邮件同步处理失败");
    // One entry for three rounds: the two that still meant to try again leave no failure in the
    // audit. Its target is the UID that was given up.
    ASSERT_EQ(given_up.size(), 1u);
    EXPECT_EQ(given_up[0].target, "2");
    EXPECT_NE(given_up[0].emphasis.find(std::string(kNotAnswered)), std::string::npos) << given_up[0].emphasis;
}

// A model that fails during a sync: the mail is stored, pending, and counted as imported with the failure
// in the summary, so that the thread rescan follows and the AI batch takes it up.
TEST(ServiceMailboxSyncCounts, MailStoredBeforeItsModelStepFailedCountsAsImported) {
    PELLORA_REQUIRE_IMAP();
    // Both servers are declared before the app, so they are destroyed after it and are still there
    // for whatever it calls while it shuts down.
    test_support::FakeOpenAiServer capable;
    test_support::FakeOpenAiServer fast;
    // Down for the first two mails of the round (a third failure in a row would open its circuit).
    capable.push(test_support::text_reply(500, "model down"));
    // The pushed replies are used up first and the fallback answers from then on. Two mails of the
    // round therefore fail and the third is judged important.
    capable.push(test_support::text_reply(500, "model down"));
    capable.set_fallback(test_support::chat_reply(R"({"importance":"important","score":0.8,"reason":"需要确认"})"));
    fast.set_fallback(test_support::chat_reply(R"({"is_decision_request":false})"));
    auto app = testing::memory_app();
    ASSERT_TRUE(app);
    testing::use_fake_model_servers(*app, capable.base_url(), fast.base_url());
    // This rule sends the mail of the domain to the model; without it the triage might settle the
    // mails itself and the planted failures would not be met.
    ASSERT_TRUE(app->storage()->save_mail_rule(core::MailRule::with_predicate(
        core::RuleType::SenderDomain, "example.org", {}, core::RuleAction::AiJudge, 10)));
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    std::vector<std::string> mails;
    for (int i = 1; i <= 3; ++i)
        mails.push_back(testing::crlf(fmt::format("From: a@example.org\nSubject: c{0}\nMessage-ID: <c{0}@x>\n\nb\n", i)));
    testing::seed(account, mails);
    ASSERT_TRUE(app->storage()->upsert_mailbox_account(account));

    auto r = app->sync_mailbox_account_with_progress(account.id, service::noop_progress());
    ASSERT_TRUE(r) << r.error().display();
    // The failed mails count as imported and not as skipped, because they are in the store. The
    // summary names them apart, as 2 of the 3.
    EXPECT_EQ(r->imported, 3u);
    EXPECT_EQ(r->skipped, 0u);
    EXPECT_TRUE(r->message.starts_with("已同步 3 封新邮件")) << r->message;
    EXPECT_NE(r->message.find("2 封 AI 处理失败"), std::string::npos) << r->message;
    EXPECT_EQ(testing::audits_with_action(*app, "邮件同步处理失败").size(), 2u);
    size_t pending = 0;
    const auto listed_e = app->storage()->list_mail_events().value();
    for (const auto& e : listed_e) pending += e.decision == core::MailDecision::Pending;
    EXPECT_EQ(pending, 2u);

    // The model answers again: the batch decides the two.
    std::string last_error;
    // Keeps the last error the batch reports, so that a wrong count below is printed with its
    // cause.
    auto done = app->process_unprocessed_with_ai_with_progress([&](const AiProgressDto& p) {
        if (p.error) last_error = *p.error;
    });
    ASSERT_TRUE(done) << done.error().display();
    // The batch takes up the two pending mails and leaves the third, which was decided during the
    // sync. The loop below then finds all three important and marked as processed by the model.
    EXPECT_EQ(*done, 2u) << last_error;
    const auto decided = app->storage()->list_mail_events().value();
    for (const auto& e : decided) {
        SCOPED_TRACE(e.subject);
        EXPECT_EQ(e.decision, core::MailDecision::Important);
        EXPECT_TRUE(e.ai_processed_at.has_value());
    }
}

}  // namespace
}  // namespace pellora::app
