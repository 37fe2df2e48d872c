// Mailbox sync through PelApp after the test dovecot rebuilt a mailbox under a new UIDVALIDITY: new mail
// under an old number is imported, mail that came back is still known.
#include <gtest/gtest.h>

#include <filesystem>

#include "imap_test_support.hpp"
#include "mime_fixtures.hpp"
#include "peers.hpp"
#include "service/core/util.hpp"
#include "service_imap_support.hpp"
#include "service_test_support.hpp"

namespace pellora::app {
namespace {

std::string plain_mail(const std::string& message_id, const std::string& subject) {
    return testing::crlf("From: Boss <boss@example.org>\nTo: me@example.org\nSubject: " + subject +
                         "\nMessage-ID: " + message_id +
                         "\nDate: Tue, 03 Mar 2026 10:00:00 +0800\nContent-Type: text/plain; charset=utf-8\n\n正文\n");
}

// Empties the user's INBOX together with its UID list and indexes, as a server does when it rebuilds a
// mailbox: UIDs start again at 1 under a new UIDVALIDITY. The user's UIDVALIDITY counter
// (dovecot-uidvalidity*) stays, so the new value differs from the old one.
void rebuild_inbox(const testing::ImapUser& user) {
    namespace fs = std::filesystem;
    for (const auto& entry : fs::directory_iterator(user.maildir)) {
        const std::string name = entry.path().filename().string();
        if (name == "cur" || name == "new" || name == "tmp") {
            for (const auto& f : fs::directory_iterator(entry.path())) fs::remove_all(f.path());
        } else if (name.starts_with("dovecot-uidlist") || name.starts_with("dovecot.index")) {
            fs::remove_all(entry.path());
        }
    }
}

std::optional<core::MailEvent> event_with(PelApp& app, const std::string& mailbox_id, const std::string& message_id) {
    auto events = app.storage()->list_mail_events();
    if (!events) return std::nullopt;
    for (auto& e : *events) {
        if (e.mailbox_id == mailbox_id && e.message_id == message_id) return e;
    }
    return std::nullopt;
}

TEST(ServiceMailboxSync, NewMailUnderAnOldUidIsImportedAfterUidValidityChanges) {
    PELLORA_REQUIRE_IMAP();
    auto app = testing::make_app({.credential_store = std::make_shared<core::InMemoryCredentialStore>()});
    ASSERT_TRUE(app);
    auto user = testing::new_imap_user();
    auto added = app->add_mailbox_account(testing::imap_user_draft(user));
    ASSERT_TRUE(added) << added.error().display();
    const std::string id = added->id;

    testing::seed(testing::imap_account(user), {plain_mail("<a1@x>", "旧邮件一"), plain_mail("<a2@x>", "旧邮件二")});
    auto first = app->sync_mailbox_account_with_progress(id, service::noop_progress());
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(first->imported, 2u) << first->message;
    const auto old_validity = app->storage()->get_mailbox_account(id).value()->uid_validity;
    ASSERT_TRUE(old_validity);

    // After the rebuild: UID 1 is new mail, UID 2 is <a2@x> again under its old number, UID 3 is <a1@x>
    // under a new one.
    rebuild_inbox(user);
    testing::seed(testing::imap_account(user),
                  {plain_mail("<b1@x>", "新邮件"), plain_mail("<a2@x>", "旧邮件二"), plain_mail("<a1@x>", "旧邮件一")});
    auto second = app->sync_mailbox_account_with_progress(id, service::noop_progress());
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_TRUE(second->ok) << second->message;
    EXPECT_EQ(second->message, "已同步 1 封新邮件；邮箱 UIDVALIDITY 已变化，已按新的编号重新同步");
    EXPECT_EQ(second->fetched, 3u);
    EXPECT_EQ(second->imported, 1u);
    EXPECT_EQ(second->skipped, 2u);

    auto account = app->storage()->get_mailbox_account(id).value();
    ASSERT_TRUE(account);
    ASSERT_TRUE(account->uid_validity);
    EXPECT_NE(*account->uid_validity, *old_validity);
    EXPECT_EQ(account->last_seen_uid, "3");

    auto fresh = event_with(*app, id, "<b1@x>");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->message_uid, "1");
    EXPECT_EQ(fresh->uid_validity, account->uid_validity);
    EXPECT_EQ(fresh->subject, "新邮件");
    // The stale events stay, with the UID and UIDVALIDITY they came with.
    for (const std::string mid : {"<a1@x>", "<a2@x>"}) {
        SCOPED_TRACE(mid);
        auto stale = event_with(*app, id, mid);
        ASSERT_TRUE(stale);
        EXPECT_EQ(stale->uid_validity, old_validity);
    }
    EXPECT_EQ(event_with(*app, id, "<a1@x>")->message_uid, "1");
    EXPECT_EQ(app->storage()->list_mail_events().value().size(), 3u);
    // The new mail now owns UID 1 of the mailbox.
    auto by_uid = app->storage()->find_mail_event(id, "1", std::nullopt).value();
    ASSERT_TRUE(by_uid);
    EXPECT_EQ(by_uid->id, fresh->id);

    // Under the new UIDVALIDITY nothing more is retired: the next new mail is one import, the rest stays.
    testing::seed(testing::imap_account(user), {plain_mail("<b4@x>", "第四封")});
    auto third = app->sync_mailbox_account_with_progress(id, service::noop_progress());
    ASSERT_TRUE(third);
    EXPECT_EQ(third->message, "已同步 1 封新邮件");
    EXPECT_EQ(third->imported, 1u);
    EXPECT_EQ(app->storage()->find_mail_event(id, "1", std::nullopt).value()->id, fresh->id);
}

}  // namespace
}  // namespace pellora::app
