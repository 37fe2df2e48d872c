// Mail that must not end out of reach, through the service with a file store: an inbox empty at its first
// sync, history pulls from earlier and earlier dates, a server that says BYE in the middle of a fetch, and
// a keychain daemon restarted between two syncs. Each case prints its figures (on the server, stored,
// stored twice, never stored).
#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "fake_imap.hpp"
#include "imap_test_support.hpp"
#include "mime_fixtures.hpp"
#include "peers.hpp"
#include "dto/mailboxes.hpp"
#include "service/core/keychain.hpp"
#include "service/core/util.hpp"
#include "service_imap_support.hpp"
#include "service_test_support.hpp"

namespace pellora::app {
namespace {

std::string numbered_mail(int n) {
    return testing::crlf(fmt::format("From: Sender <s@example.org>\nTo: me@example.org\nSubject: 邮件 {0}\n"
                                     "Message-ID: <reach{0}@x>\nDate: Tue, 03 Mar 2026 08:00:00 +0000\n\n正文 {0}\n",
                                     n));
}

struct Figures {
    size_t on_server = 0, stored = 0, twice = 0, never = 0;
};

// Of mails 1..count by subject: how many events each has.
Figures figures_of(PelApp& app, const std::string& mailbox_id, int count) {
    std::map<std::string, size_t> events;
    const auto stored = app.storage()->list_mail_events().value();
    for (const auto& e : stored)
        if (e.mailbox_id == mailbox_id) ++events[e.subject];
    Figures f;
    f.on_server = static_cast<size_t>(count);
    for (int n = 1; n <= count; ++n) {
        const size_t k = events[fmt::format("邮件 {}", n)];
        f.stored += k > 0;
        f.twice += k > 1;
        f.never += k == 0;
    }
    return f;
}

void print_figures(std::string_view what, const Figures& f) {
    std::printf("[figures] %.*s: on server %zu, stored %zu, stored twice %zu, never stored %zu\n",
                static_cast<int>(what.size()), what.data(), f.on_server, f.stored, f.twice, f.never);
}

struct FileApp {
    testing::TempDb db;
    std::shared_ptr<PelApp> app;
    explicit FileApp(std::shared_ptr<core::CredentialStore> credentials = std::make_shared<core::InMemoryCredentialStore>())
        : app(testing::make_app({.db_path = db.path(), .credential_store = std::move(credentials)})) {}
    MailboxSyncDto sync(const std::string& id) {
        auto r = app->sync_mailbox_account_with_progress(id, service::noop_progress());
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : MailboxSyncDto{};
    }
};

// What the account's card reads: not up to date while this is not 0.
uint64_t unsynced_of(PelApp& app, const std::string& id) {
    return mailbox_to_dto(*app.storage()->get_mailbox_account(id).value()).unsynced_on_server;
}

std::string cursor_of(PelApp& app, const std::string& id) {
    return app.storage()->get_mailbox_account(id).value()->last_seen_uid.value_or("(none)");
}

TEST(ServiceIntakeReach, MailAfterAnEmptyFirstSyncAllArrives) {
    PELLORA_REQUIRE_IMAP();
    FileApp f;
    ASSERT_TRUE(f.app);
    auto user = testing::new_imap_user();
    auto added = f.app->add_mailbox_account(testing::imap_user_draft(user));
    ASSERT_TRUE(added) << added.error().display();
    auto empty = f.sync(added->id);
    EXPECT_TRUE(empty.ok) << empty.message;
    EXPECT_EQ(empty.imported, 0u);
    EXPECT_EQ(cursor_of(*f.app, added->id), "0") << "the cursor starts below UIDNEXT";

    std::vector<std::string> mails;
    for (int n = 1; n <= 60; ++n) mails.push_back(numbered_mail(n));
    testing::seed(testing::imap_account(user), mails);
    auto backlog = f.sync(added->id);
    EXPECT_EQ(backlog.imported, 50u);
    EXPECT_EQ(backlog.message, "已同步 50 封新邮件；服务器上还有约 10 封邮件等待同步，下次同步继续");
    EXPECT_GT(unsynced_of(*f.app, added->id), 0u) << "not up to date";
    EXPECT_EQ(f.sync(added->id).imported, 10u);
    EXPECT_EQ(unsynced_of(*f.app, added->id), 0u);
    EXPECT_EQ(f.sync(added->id).imported, 0u);
    const auto figures = figures_of(*f.app, added->id, 60);
    print_figures("empty first sync, then 60 mails", figures);
    EXPECT_EQ(figures.stored, 60u);
    EXPECT_EQ(figures.twice, 0u);
    EXPECT_EQ(cursor_of(*f.app, added->id), "60");
}

// Removes mails from the server for good, through our own client: UID STORE \Deleted, then EXPUNGE.
void expunge(const core::MailboxAccount& account, int from, int to) {
    core::InMemoryCredentialStore store;
    auto opened = open_imap_session(account, {}, store);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto& session = *opened->session;
    ASSERT_TRUE(session.run_command(fmt::format("UID STORE {}:{} +FLAGS.SILENT (\\Deleted)", from, to), {}));
    ASSERT_TRUE(session.run_command("EXPUNGE", {}));
    (void)session.logout();
}

// Rounds of one account on its kept session, as the background sync runs them: a few new mails, none, a
// burst beyond one round, and new mail behind a gap that expunged mail left. Each round brings exactly
// what came past the cursor, up to the cap, every mail once.
TEST(ServiceIntakeReach, RoundsOnAKeptSessionBringEveryNewMailOnce) {
    PELLORA_REQUIRE_IMAP();
    FileApp f;
    ASSERT_TRUE(f.app);
    auto user = testing::new_imap_user();
    const auto account = testing::imap_account(user);
    auto added = f.app->add_mailbox_account(testing::imap_user_draft(user));
    ASSERT_TRUE(added) << added.error().display();
    int delivered = 0;
    auto deliver = [&](int count) {
        std::vector<std::string> mails;
        for (int i = 0; i < count; ++i) mails.push_back(numbered_mail(++delivered));
        testing::seed(account, mails);
    };
    struct Round {
        std::string what;
        int deliver, expunge;  // new mails; of them, the first so many expunged before the round
        uint64_t imported;
        std::string cursor;
        bool up_to_date;
    };
    const std::vector<Round> rounds = {
        {"first sync", 2, 0, 2, "2", true},
        {"a few new", 3, 0, 3, "5", true},
        {"nothing new", 0, 0, 0, "5", true},
        {"a burst beyond one round", 70, 0, 50, "55", false},
        {"the rest of the burst", 0, 0, 20, "75", true},
        {"new mail behind expunged mail", 30, 10, 20, "105", true},
        {"nothing new again", 0, 0, 0, "105", true},
    };
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.what);
        const int first = delivered + 1;
        deliver(r.deliver);
        if (r.expunge > 0) expunge(account, first, first + r.expunge - 1);
        auto result = f.sync(added->id);
        EXPECT_TRUE(result.ok) << result.message;
        EXPECT_EQ(result.imported, r.imported) << result.message;
        EXPECT_EQ(cursor_of(*f.app, added->id), r.cursor);
        EXPECT_EQ(unsynced_of(*f.app, added->id) == 0, r.up_to_date);
    }
    const auto figures = figures_of(*f.app, added->id, delivered);
    print_figures("rounds on a kept session", figures);
    EXPECT_EQ(figures.stored, 95u);
    EXPECT_EQ(figures.twice, 0u);
    EXPECT_EQ(figures.never, 10u) << "only the expunged ones";
}

// Drops the mail straight into the maildir with the time the server received it (dovecot reads it from
// the file's mtime), as mail that came long ago. The maildir must exist: dovecot makes it at a first login.
void deliver_at(const testing::ImapUser& user, int n, std::chrono::system_clock::time_point when) {
    const std::string path = fmt::format("{}/new/{}.M{}P1.pellora", user.maildir, 1700000000 + n, n);
    std::ofstream(path, std::ios::binary) << numbered_mail(n);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// A first login, at which dovecot makes the user's maildir.
void make_maildir(const testing::ImapUser& user) {
    core::InMemoryCredentialStore credentials;
    auto opened = open_imap_session(testing::imap_account(user), {}, credentials);
    ASSERT_TRUE(opened) << opened.error();
    (void)opened->session->logout();
}

// Pulls from a date and then from an earlier one on a box of 560 mails: every pull takes the newest mail it
// has not stored, so an earlier date reaches earlier mail, and a pull that leaves mail says so.
TEST(ServiceIntakeReach, HistoryPullsFromEarlierDatesReachEarlierMail) {
    PELLORA_REQUIRE_IMAP();
    FileApp f;
    ASSERT_TRUE(f.app);
    auto user = testing::new_imap_user();
    const auto now = std::chrono::system_clock::now();
    using days = std::chrono::days;
    ASSERT_NO_FATAL_FAILURE(make_maildir(user));
    for (int n = 1; n <= 560; ++n) deliver_at(user, n, now - (n <= 40 ? days(90) : days(5)));
    auto added = f.app->add_mailbox_account(testing::imap_user_draft(user));
    ASSERT_TRUE(added) << added.error().display();
    auto pull = [&](int days_back) {
        const auto since = std::chrono::year_month_day{std::chrono::floor<days>(now - days(days_back))};
        auto r = f.app->sync_mailbox_account_since(added->id, since, service::noop_progress());
        EXPECT_TRUE(r && r->ok) << (r ? r->message : r.error().display());
        return r ? *r : MailboxSyncDto{};
    };
    auto first = pull(30);
    EXPECT_EQ(first.imported, 500u);
    EXPECT_EQ(first.message, "已同步 500 封新邮件；服务器上还有 20 封邮件未同步，再次拉取可继续");
    EXPECT_EQ(unsynced_of(*f.app, added->id), 20u) << "not up to date";
    auto again = pull(30);
    EXPECT_EQ(again.imported, 20u) << "the same date again takes what the first pull left";
    auto earlier = pull(120);
    EXPECT_EQ(earlier.imported, 40u) << "an earlier date reaches the older mail";
    EXPECT_EQ(earlier.message, "已同步 40 封新邮件");
    EXPECT_EQ(pull(120).imported, 0u);
    EXPECT_EQ(unsynced_of(*f.app, added->id), 0u);
    // The next ordinary sync asks for nothing again and sets the cursor.
    auto after = f.sync(added->id);
    EXPECT_EQ(after.fetched, 0u);
    EXPECT_EQ(cursor_of(*f.app, added->id), "560");
    const auto figures = figures_of(*f.app, added->id, 560);
    print_figures("history pulls from 30 and then 120 days back", figures);
    EXPECT_EQ(figures.stored, 560u);
    EXPECT_EQ(figures.twice, 0u);
}

// A first sync of a box of 500 takes the newest 50 and says how many older mails remain; a backlog round
// says how many wait; a history pull brings the older mail and takes it from the count.
TEST(ServiceIntakeReach, TheCardSaysWhatRemainsOnTheServer) {
    PELLORA_REQUIRE_IMAP();
    FileApp f;
    ASSERT_TRUE(f.app);
    auto user = testing::new_imap_user();
    const auto now = std::chrono::system_clock::now();
    ASSERT_NO_FATAL_FAILURE(make_maildir(user));
    for (int n = 1; n <= 500; ++n) deliver_at(user, n, now - std::chrono::days(5));
    auto added = f.app->add_mailbox_account(testing::imap_user_draft(user));
    ASSERT_TRUE(added) << added.error().display();
    auto card = [&] { return mailbox_to_dto(*f.app->storage()->get_mailbox_account(added->id).value()); };

    auto first = f.sync(added->id);
    EXPECT_EQ(first.imported, 50u);
    EXPECT_EQ(first.message, "已同步 50 封新邮件；服务器上还有 450 封较早的邮件，可用「历史邮件」拉取");
    EXPECT_EQ(card().older_on_server, 450u);
    EXPECT_EQ(card().unsynced_on_server, 0u);

    std::vector<std::string> mails;
    for (int n = 501; n <= 570; ++n) mails.push_back(numbered_mail(n));
    testing::seed(testing::imap_account(user), mails);
    auto backlog = f.sync(added->id);
    EXPECT_EQ(backlog.imported, 50u);
    EXPECT_EQ(backlog.message, "已同步 50 封新邮件；服务器上还有约 20 封邮件等待同步，下次同步继续");
    EXPECT_EQ(card().unsynced_on_server, 20u);
    EXPECT_EQ(card().older_on_server, 450u) << "a round past the cursor leaves the older count as it was";
    EXPECT_EQ(f.sync(added->id).imported, 20u);
    EXPECT_EQ(card().unsynced_on_server, 0u);

    const auto since = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(now - std::chrono::days(30))};
    auto pull = f.app->sync_mailbox_account_since(added->id, since, service::noop_progress());
    ASSERT_TRUE(pull && pull->ok) << (pull ? pull->message : pull.error().display());
    EXPECT_EQ(pull->imported, 450u);
    EXPECT_EQ(card().older_on_server, 0u);
    const auto figures = figures_of(*f.app, added->id, 570);
    print_figures("first sync of 500, a backlog of 70, a history pull", figures);
    EXPECT_EQ(figures.stored, 570u);
    EXPECT_EQ(figures.twice, 0u);
}

// A BYE after three of five messages: the three are stored and the cursor passes them; the next round
// brings the other two.
TEST(ServiceIntakeReach, ByeInTheMiddleOfAFetchKeepsWhatCame) {
    PELLORA_REQUIRE_IMAP();
    nlohmann::json messages = nlohmann::json::object();
    for (int n = 1; n <= 5; ++n) messages[std::to_string(n)] = numbered_mail(n);
    testing::FakeImap server(nlohmann::json{{"messages", messages}, {"bye_after", 3}, {"uidnext", 6}});
    FileApp f;
    ASSERT_TRUE(f.app);
    auto account = testing::fake_account(server.port());
    ASSERT_TRUE(f.app->storage()->upsert_mailbox_account(account));
    auto first = f.sync(account.id);
    EXPECT_TRUE(first.ok) << first.message;
    EXPECT_EQ(first.imported, 3u);
    EXPECT_NE(first.message.find("已收到的邮件已保存，其余下次同步继续"), std::string::npos) << first.message;
    EXPECT_EQ(cursor_of(*f.app, account.id), "3");
    auto second = f.sync(account.id);
    EXPECT_EQ(second.imported, 2u) << second.message;
    const auto figures = figures_of(*f.app, account.id, 5);
    print_figures("BYE after three of five", figures);
    EXPECT_EQ(figures.stored, 5u);
    EXPECT_EQ(figures.twice, 0u);
}

// A keychain of this test's own, on its own session bus, stopped and started again between two syncs:
// the sync after it is back finds the password again without a restart of the program.
TEST(ServiceIntakeReach, ASyncAfterTheKeychainRestartedWorks) {
    PELLORA_REQUIRE_IMAP();
    PELLORA_REQUIRE_PEER(testing::Peers::get().keychain_missing());
    char tmpl[] = "/tmp/pellora-keyring.XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string scripts = testing::Peers::get().scripts_dir();
    FILE* started = popen(fmt::format("'{}/keyring-start' '{}'", scripts, dir).c_str(), "r");
    ASSERT_NE(started, nullptr);
    char line[512] = {};
    const bool read = fgets(line, sizeof line, started) != nullptr;
    ASSERT_EQ(pclose(started), 0) << line;
    ASSERT_TRUE(read);
    std::string address(line);
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
    struct Stop {
        std::string scripts, dir;
        ~Stop() {
            (void)testing::run(fmt::format("'{}/keyring-stop' '{}'", scripts, dir));
            // The stopping keyring may still be removing its own files: a file gone meanwhile is no error.
            std::error_code gone;
            std::filesystem::remove_all(dir, gone);
        }
    } stop{scripts, dir};
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    FileApp f(std::make_shared<KeychainCredentialStore>());
    ASSERT_TRUE(f.app);
    auto user = testing::new_imap_user();
    testing::seed(testing::imap_account(user), {numbered_mail(1)});
    auto added = f.app->add_mailbox_account(testing::imap_user_draft(user));
    ASSERT_TRUE(added) << added.error().display();
    const auto ref = f.app->storage()->get_mailbox_account(added->id).value()->credential_ref;
    ASSERT_TRUE(ref && ref->starts_with("keychain://")) << ref.value_or("(none)");
    auto first = f.sync(added->id);
    ASSERT_TRUE(first.ok) << first.message;
    EXPECT_EQ(first.imported, 1u);

    // While the daemon is down a sync fails. The daemon comes back, and the password is put in again from
    // outside (a test daemon restarted after a client called it while it was down does not load its login
    // keyring again: the session collection holds the password then).
    ASSERT_EQ(testing::run(fmt::format("'{}/keyring-restart' '{}' stop", scripts, dir)), 0);
    auto down = f.sync(added->id);
    EXPECT_FALSE(down.ok) << down.message;
    ASSERT_EQ(testing::run(fmt::format("'{}/keyring-restart' '{}' start", scripts, dir)), 0);
    auto key = core::CredentialKey::from_ref(*ref);
    ASSERT_TRUE(key);
    auto entry = KeychainCredentialStore::entry(*key);
    ASSERT_TRUE(entry);
    ASSERT_EQ(testing::run(fmt::format("printf '%s' '{}' | secret-tool store --collection=session --label=pellora xdg:schema "
                                       "org.pellora.Credential service '{}' username '{}'",
                                       user.password, entry->service, entry->user)),
              0);
    testing::seed(testing::imap_account(user), {numbered_mail(2)});
    auto second = f.sync(added->id);
    EXPECT_TRUE(second.ok) << second.message;
    EXPECT_EQ(second.imported, 1u);
}

}  // namespace
}  // namespace pellora::app
