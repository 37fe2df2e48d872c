// Mailbox sync through PelApp after the test dovecot rebuilt a mailbox under a new UIDVALIDITY: new mail
// under an old number is imported, mail that came back is still known.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <ranges>

#include <fmt/format.h>

#include "imap_test_support.hpp"
#include "mime_fixtures.hpp"
#include "peers.hpp"
#include "service/core/util.hpp"
#include "service_imap_support.hpp"
#include "service_test_support.hpp"
#include "text.hpp"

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
    // Only the new mail is fetched: the two that came back are known from their headers.
    EXPECT_EQ(second->fetched, 1u);
    EXPECT_EQ(second->imported, 1u);
    EXPECT_EQ(second->skipped, 0u);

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
    // The mail that came back took its new UID under the new UIDVALIDITY.
    for (const auto& [mid, uid] : std::vector<std::pair<std::string, std::string>>{{"<a1@x>", "3"}, {"<a2@x>", "2"}}) {
        SCOPED_TRACE(mid);
        auto back = event_with(*app, id, mid);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->uid_validity, account->uid_validity);
        EXPECT_EQ(back->message_uid, uid);
        EXPECT_EQ(app->storage()->find_mail_event(id, uid, std::nullopt).value()->id, back->id);
    }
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

// Mail n of a numbered series: a minute apart, every fourth without a Message-ID, the tenth with an
// attachment.
std::string series_mail(int n) {
    std::string headers = fmt::format("From: Sender {0} <s{0}@example.org>\nTo: me@example.org\nSubject: 第 {0} 封\n"
                                      "Date: Tue, 03 Mar 2026 {1:02}:{2:02}:00 +0000\n",
                                      n, n / 60, n % 60);
    if (n % 4 != 0) headers += fmt::format("Message-ID: <series{}@x>\n", n);
    if (n != 10) return testing::crlf(headers + "Content-Type: text/plain; charset=utf-8\n\n正文\n");
    return testing::crlf(testing::multipart(
        "mixed", "b", {testing::text_part("text/plain", "正文"),
                       testing::base64_part("Content-Type: application/pdf; name=\"r.pdf\"\n"
                                            "Content-Disposition: attachment\n",
                                            "JVBERi0xLjQK")},
        headers));
}

std::vector<std::string> series(int from, int to) {
    std::vector<std::string> out;
    for (int n = from; n <= to; ++n) out.push_back(series_mail(n));
    return out;
}

// The mailbox rebuilt while part of a backlog still waited: every mail that was stored or waiting ends
// stored once under its new UID (with a Message-ID or without), a returned mail's attachment can be read
// by its new UID, and the mail older than the first sync's window stays out.
TEST(ServiceMailboxSync, AMailboxRebuiltInTheMiddleOfABacklogLosesNothingAndStoresNothingTwice) {
    PELLORA_REQUIRE_IMAP();
    testing::TempDb db;
    auto app = testing::make_app({.db_path = db.path(), .credential_store = std::make_shared<core::InMemoryCredentialStore>()});
    ASSERT_TRUE(app);
    auto user = testing::new_imap_user();
    auto added = app->add_mailbox_account(testing::imap_user_draft(user));
    ASSERT_TRUE(added) << added.error().display();
    const std::string id = added->id;
    auto sync = [&] {
        auto r = app->sync_mailbox_account_with_progress(id, service::noop_progress());
        EXPECT_TRUE(r && r->ok) << (r ? r->message : r.error().display());
        return r ? *r : MailboxSyncDto{};
    };

    // The first sync takes mails 6..55 (1..5 were never the user's); 70 more arrive, one round takes 50.
    testing::seed(testing::imap_account(user), series(1, 55));
    EXPECT_EQ(sync().imported, 50u);
    testing::seed(testing::imap_account(user), series(56, 125));
    EXPECT_EQ(sync().imported, 50u);
    ASSERT_EQ(app->storage()->list_mail_events().value().size(), 100u);

    // Rebuilt: three mails ahead of the old ones, so that every old mail has another UID now, and two new.
    rebuild_inbox(user);
    auto rebuilt = series(200, 202);
    for (auto& m : series(1, 125)) rebuilt.push_back(std::move(m));
    rebuilt.push_back(series_mail(126));
    rebuilt.push_back(series_mail(127));
    testing::seed(testing::imap_account(user), rebuilt);
    auto changed = sync();
    EXPECT_NE(changed.message.find("UIDVALIDITY 已变化"), std::string::npos) << changed.message;
    while (sync().imported > 0) {
    }

    std::map<std::string, int> stored;  // subject -> events
    auto events = app->storage()->list_mail_events().value();
    const auto validity = app->storage()->get_mailbox_account(id).value()->uid_validity;
    for (const auto& e : events) {
        ++stored[e.subject];
        EXPECT_EQ(e.uid_validity, validity) << e.subject;
    }
    size_t twice = 0, never = 0, out_of_window = 0;
    for (int n : std::views::iota(1, 128)) {
        const int count = stored[fmt::format("第 {} 封", n)];
        twice += count > 1;
        if (n <= 5)
            out_of_window += count == 0;
        else
            never += count == 0;
    }
    std::printf("[figures] rebuilt mid-backlog: on server %zu, stored %zu, stored twice %zu, never stored %zu "
                "(of which older than the first window %zu)\n",
                rebuilt.size(), events.size(), twice, never + out_of_window, out_of_window);
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(never, 0u);
    EXPECT_EQ(out_of_window, 5u) << "older than the first sync's window";
    EXPECT_EQ(events.size(), 125u) << "the 100 stored, the 20 waiting, and 5 new";

    // Stored mail (7; 8 and 12 without a Message-ID) and mail that waited (120) have their new UIDs.
    auto event_of = [&](int n) {
        return std::ranges::find_if(events, [&](const auto& e) { return e.subject == fmt::format("第 {} 封", n); });
    };
    for (int n : {7, 8, 12, 120}) {
        SCOPED_TRACE(n);
        auto it = event_of(n);
        ASSERT_NE(it, events.end());
        EXPECT_EQ(it->message_uid, std::to_string(n + 3));
    }
    // A returned mail's attachment is read from the server by its new UID.
    auto with_attachment = event_of(10);
    ASSERT_NE(with_attachment, events.end());
    auto full = app->storage()->get_mail_event(with_attachment->id).value();
    ASSERT_TRUE(full);
    ASSERT_FALSE(full->body_attachments.empty());
    auto bytes = app->fetch_attachment_raw(full->id, full->body_attachments.front().part_path);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(bytes->data, "%PDF-1.4\n");
}

// A mail whose headers another shares: without a Message-ID (generated mail: same sender, subject,
// date and To), or with the one Message-ID a broken sender gave both. The bodies are of one length, so
// that only the bytes tell them apart.
std::string twin_mail(const std::string& body, const std::optional<std::string>& message_id = std::nullopt) {
    std::string headers = "From: Robot <robot@example.org>\nTo: me@example.org\nSubject: 每日报告\n"
                          "Date: Tue, 03 Mar 2026 09:00:00 +0000\n";
    if (message_id) headers += "Message-ID: " + *message_id + "\n";
    return testing::crlf(headers + "Content-Type: text/plain; charset=utf-8\n\n" + body + "\n");
}

// Rebuilt with the twins in the other order: each stored mail takes the UID of its own bytes, so that its
// row and the server's mail under its UID are the same mail; the twin of a shared Message-ID stays out as
// it did before, and new mail is new.
TEST(ServiceMailboxSync, TwinMailsAcrossARebuildKeepTheirOwnRows) {
    PELLORA_REQUIRE_IMAP();
    auto app = testing::make_app({.credential_store = std::make_shared<core::InMemoryCredentialStore>()});
    ASSERT_TRUE(app);
    auto user = testing::new_imap_user();
    const auto account = testing::imap_account(user);
    auto added = app->add_mailbox_account(testing::imap_user_draft(user));
    ASSERT_TRUE(added) << added.error().display();
    const std::string id = added->id;
    const std::map<std::string, std::string> mails = {
        {"twin A", twin_mail("报告正文 A")},
        {"twin B", twin_mail("报告正文 B")},
        {"shared id A", twin_mail("共享编号 A", "<shared@x>")},
        {"shared id B", twin_mail("共享编号 B", "<shared@x>")},
        {"new", testing::crlf("From: Boss <boss@example.org>\nTo: me@example.org\nSubject: 新邮件\n"
                              "Message-ID: <new@x>\nDate: Wed, 04 Mar 2026 10:00:00 +0000\n\n正文\n")},
    };
    testing::seed(account, {mails.at("twin A"), mails.at("twin B"), mails.at("shared id A"), mails.at("shared id B")});
    auto first = app->sync_mailbox_account_with_progress(id, service::noop_progress());
    ASSERT_TRUE(first && first->ok) << (first ? first->message : first.error().display());
    ASSERT_EQ(first->imported, 3u) << "the second mail of a shared Message-ID is taken for the first";

    rebuild_inbox(user);
    testing::seed(account, {mails.at("shared id B"), mails.at("shared id A"), mails.at("twin B"), mails.at("twin A"),
                            mails.at("new")});
    auto second = app->sync_mailbox_account_with_progress(id, service::noop_progress());
    ASSERT_TRUE(second && second->ok) << (second ? second->message : second.error().display());
    EXPECT_EQ(second->imported, 1u) << second->message;

    // Each row's body is its own, and so is the server's mail under the row's UID.
    core::InMemoryCredentialStore credentials;
    std::map<std::string, int> rows;  // body -> rows
    auto events = app->storage()->list_mail_events().value();
    for (const auto& listed : events) {
        auto e = app->storage()->get_mail_event(listed.id).value();
        ASSERT_TRUE(e && e->body_text);
        const std::string body(core::text::trim(*e->body_text));
        SCOPED_TRACE(body);
        ++rows[body];
        const uint32_t uid = static_cast<uint32_t>(std::stoul(e->message_uid));
        auto on_server = fetch_imap_bodies_by_uid(account, {uid}, {}, credentials, e->uid_validity);
        ASSERT_TRUE(on_server) << on_server.error();
        ASSERT_TRUE(on_server->contains(e->message_uid));
        EXPECT_EQ(core::text::trim(on_server->at(e->message_uid).text.value_or("")), body);
    }
    size_t twice = 0, never = 0;
    for (const std::string body : {"报告正文 A", "报告正文 B", "共享编号 A", "共享编号 B", "正文"}) {
        twice += rows[body] > 1;
        never += rows[body] == 0;
    }
    std::printf("[figures] twins across a rebuild: on server %zu, stored %zu, stored twice %zu, never stored %zu "
                "(the second of a shared Message-ID)\n",
                mails.size(), events.size(), twice, never);
    EXPECT_EQ(events.size(), 4u);
    EXPECT_EQ(twice, 0u);
    EXPECT_EQ(never, 1u);
    EXPECT_EQ(rows["共享编号 B"], 0) << "never stored, before the rebuild or after";
}

}  // namespace
}  // namespace pellora::app
