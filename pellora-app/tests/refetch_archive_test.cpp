/*
 * Checks fetching mail again by UID and filing sent mail, at the level of both results and IMAP
 * commands. FakeImap serves scripted folders and replies and records the commands it receives, so
 * tests can assert batching, order and what was not sent. The dovecot tests instead seed a new
 * user's mailbox and compare the bytes that come back or lie on disk. Choosing the Sent folder is
 * tested alone as a table of folder lists, then again through ImapSentArchiver, which has to name
 * the chosen folder in its APPEND.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "fake_imap.hpp"
#include "imap_test_support.hpp"
#include "mime_fixtures.hpp"
#include "peers.hpp"
#include "service/mail/compose.hpp"
#include "service/mail/imap_fetch.hpp"

namespace pellora::app {
namespace {

using core::MailboxAccount;
using testing::crlf;
using testing::FakeImap;
using testing::fake_account;
using testing::seed;

// The number appears in sender, subject and body, so a body that is returned under the wrong UID
// is noticed.
std::string numbered_message(int n) {
    return crlf(fmt::format("From: s{0}@example.org\nSubject: message {0}\n\nbody {0}\n", n));
}

// Drops the tag before the first space and keeps the commands whose remainder begins with verb.
// For example "a3 UID FETCH 70 (UID)" with verb "UID FETCH" yields "UID FETCH 70 (UID)". The match
// is case-sensitive, and a command without a space is skipped.
std::vector<std::string> ending_with(const std::vector<std::string>& commands, std::string_view verb) {
    std::vector<std::string> out;
    for (const auto& c : commands) {
        auto space = c.find(' ');
        if (space != std::string::npos && std::string_view(c).substr(space + 1).starts_with(verb)) {
            out.push_back(c.substr(space + 1));
        }
    }
    return out;
}

// Seven UIDs make batches of 3, 3 and 1. Progress is reported ahead of each batch with the number
// already requested, hence 0, 3 and 6 of 7 and no 7/7.
TEST(ImapRefetch, BatchesOfThreeWithPausesAndProgress) {
    PELLORA_REQUIRE_IMAP();
    nlohmann::json messages = nlohmann::json::object();
    // UIDs are ten times the message number, so confusing a UID with a position in the mailbox
    // would not go unnoticed: UID 40 has to return "body 4".
    for (int i = 1; i <= 7; ++i) messages[std::to_string(i * 10)] = numbered_message(i);
    FakeImap server(nlohmann::json{{"messages", messages}});
    core::InMemoryCredentialStore store;
    std::vector<std::chrono::milliseconds> pauses;
    ImapOptions options;
    // Records each pause instead of waiting, which keeps the test fast and makes the durations
    // checkable.
    options.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
    std::vector<std::string> details;
    ImapProgress progress = [&](const MailboxAccount&, std::string_view stage, const std::optional<std::string>& d) {
        if (stage == "fetching") details.push_back(d.value_or(""));
    };
    auto bodies = fetch_imap_bodies_by_uid(fake_account(server.port()), {10, 20, 30, 40, 50, 60, 70}, progress, store,
                                           std::nullopt, options);
    ASSERT_TRUE(bodies.has_value()) << bodies.error();
    EXPECT_EQ(bodies->size(), 7u);
    EXPECT_EQ(bodies->at("40").text, "body 4");
    EXPECT_EQ(details, (std::vector<std::string>{"补抓正文 0/7", "补抓正文 3/7", "补抓正文 6/7"}));
    // Pauses fall between batches only: three batches give two, with none after the last. The
    // parentheses matter, as they select the constructor for two equal elements.
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(1000))));
    EXPECT_EQ(ending_with(server.commands(), "UID FETCH"),
              (std::vector<std::string>{"UID FETCH 10,20,30 (UID BODY.PEEK[])", "UID FETCH 40,50,60 (UID BODY.PEEK[])",
                                        "UID FETCH 70 (UID BODY.PEEK[])"}));
    // One LOGOUT for all three batches, not one per batch.
    EXPECT_EQ(ending_with(server.commands(), "LOGOUT").size(), 1u);
}

// A UID the server does not have is left out of the result without an error, and a repeated UID
// yields one entry. Callers therefore have to look for each UID they asked for.
TEST(ImapRefetch, MissingAndRepeatedUidsAndNoConnectionForNone) {
    PELLORA_REQUIRE_IMAP();
    FakeImap server(nlohmann::json{{"messages", {{"5", numbered_message(5)}}}});
    core::InMemoryCredentialStore store;
    auto account = fake_account(server.port());
    auto bodies = fetch_imap_bodies_by_uid(account, {5, 5, 99}, {}, store);
    ASSERT_TRUE(bodies.has_value()) << bodies.error();
    EXPECT_EQ(bodies->size(), 1u);
    EXPECT_TRUE(bodies->contains("5"));

    // The fake server's command list keeps growing, so the count taken here shows whether the
    // empty request sent anything at all.
    size_t before = server.commands().size();
    auto none = fetch_imap_bodies_by_uid(account, {}, {}, store);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(server.commands().size(), before);
}

// The user is new and the mailbox empty, so the three seeded messages get UIDs 1, 2 and 3 in
// order. The numbers used below rest on that.
TEST(ImapRefetch, BodiesAndAttachmentsFromDovecot) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    const std::string invitation = crlf("From: a@example.org\nSubject: Invitation\nContent-Type: text/calendar; "
                                        "method=REQUEST; name=\"invite.ics\"\n\nBEGIN:VCALENDAR\nEND:VCALENDAR\n");
    seed(account, {testing::rich_fixture("<r@x>"), numbered_message(2), invitation});
    core::InMemoryCredentialStore store;

    // Asked for in descending order; the result is looked up by UID, so the order of the request
    // does not matter.
    auto bodies = fetch_imap_bodies_by_uid(account, {2, 1}, {}, store);
    ASSERT_TRUE(bodies.has_value()) << bodies.error();
    ASSERT_EQ(bodies->size(), 2u);
    EXPECT_EQ(bodies->at("1").attachments.size(), 2u);  // the inline note joins the body

    struct Case {
        std::string name, path;
        std::expected<FetchedAttachment, std::string> expected;
    };
    // A path picks a part by one index per level: "2.1" enters part 2 and takes its part 1. Paths
    // that are malformed or lead nowhere all give the same error text. The binary data is built
    // with an explicit length of 4, since its first byte is NUL and a plain C string would end
    // there.
    const std::vector<Case> cases = {
        {"top-level pdf, name from the content type", "1", FetchedAttachment{"application/pdf", "%PDF-1.4\n", "report.pdf"}},
        {"nested, name from the disposition", "2.1",
         FetchedAttachment{"application/octet-stream", std::string("\0\1\2\3", 4), "data.bin"}},
        {"index past the end", "5", std::unexpected("附件部件不存在或邮件结构已变")},
        {"below a leaf", "1.0", std::unexpected("附件部件不存在或邮件结构已变")},
        {"empty path", "", std::unexpected("附件部件不存在或邮件结构已变")},
        {"not a number", "1.x", std::unexpected("附件部件不存在或邮件结构已变")},
        {"plus sign allowed", "+1", FetchedAttachment{"application/pdf", "%PDF-1.4\n", "report.pdf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = fetch_imap_attachment_by_uid(account, 1, c.path, store);
        // Each case expects either a part or an error text, and the stored alternative decides
        // which is checked.
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->mime_type, c.expected->mime_type);
            EXPECT_EQ(got->data, c.expected->data);
            EXPECT_EQ(got->filename, c.expected->filename);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.expected.error());
        }
    }
    // A message that is a single invitation lists it at the empty path, which then names its only part.
    auto invite = fetch_imap_attachment_by_uid(account, 3, "", store);
    ASSERT_TRUE(invite.has_value()) << invite.error();
    EXPECT_EQ(invite->mime_type, "text/calendar");
    EXPECT_EQ(invite->filename, "invite.ics");
    EXPECT_EQ(invite->data, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    // Unlike the body fetch, which leaves an unknown UID out, the attachment fetch reports it as
    // an error that names the UID.
    auto gone = fetch_imap_attachment_by_uid(account, 77, "1", store);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), "未取到 UID 77 的邮件正文");
}

// UIDs mean the same messages only while the folder's UIDVALIDITY is unchanged. With 8 expected
// and 9 on the server, both fetches have to refuse, or they could return another message's
// content.
TEST(ImapRefetch, AStaleUidValidityIsRefused) {
    PELLORA_REQUIRE_IMAP();
    FakeImap server(nlohmann::json{{"messages", {{"5", numbered_message(5)}}}, {"uidvalidity", 9}});
    core::InMemoryCredentialStore store;
    auto account = fake_account(server.port());
    auto bodies = fetch_imap_bodies_by_uid(account, {5}, {}, store, 8);
    ASSERT_FALSE(bodies.has_value());
    EXPECT_EQ(bodies.error(), uid_validity_changed_text(8, 9));
    auto attachment = fetch_imap_attachment_by_uid(account, 5, "1", store, 8);
    ASSERT_FALSE(attachment.has_value());
    EXPECT_EQ(attachment.error(), uid_validity_changed_text(8, 9));
    // Has to stand before the next check, which sends a UID FETCH of its own. Being empty, it
    // shows that the refusal came before any message was requested.
    EXPECT_TRUE(ending_with(server.commands(), "UID FETCH").empty());
    EXPECT_TRUE(fetch_imap_bodies_by_uid(account, {5}, {}, store, 9).has_value());
}

// The message has a single part, so "0.0" leads nowhere and the lookup fails after the download.
// The session still has to end with exactly one LOGOUT.
TEST(ImapRefetch, AttachmentDownloadLogsOutAfterAFailure) {
    PELLORA_REQUIRE_IMAP();
    FakeImap server(nlohmann::json{{"messages", {{"5", numbered_message(5)}}}});
    core::InMemoryCredentialStore store;
    auto r = fetch_imap_attachment_by_uid(fake_account(server.port()), 5, "0.0", store);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "附件部件不存在或邮件结构已变");
    EXPECT_EQ(ending_with(server.commands(), "LOGOUT").size(), 1u);
}

TEST(SentFolder, ChooseSentMailbox) {
    // Takes the name before the delimiter so that most cases can leave the delimiter out; ImapList
    // itself holds them the other way round.
    auto folder = [](std::vector<std::string> attrs, std::string name, std::string delimiter = "/") {
        return ImapList{std::move(attrs), std::move(delimiter), std::move(name)};
    };
    struct Case {
        std::string name;
        std::vector<ImapList> folders;
        std::optional<std::string> expected;
        std::optional<std::string> personal_prefix = std::nullopt;
    };
    // The cases fix the order of precedence: a special-use flag in any letter case, then the
    // preferred name "Sent", then the list of common names. A prefix counts only with the folder's
    // own delimiter, so "INBOX.Sent Items" listed with "/" is not taken for a Sent folder under
    // INBOX.
    const std::vector<Case> cases = {
        {"special use wins over names", {folder({}, "Sent"), folder({"\\HasNoChildren", "\\sent"}, "Gesendet")}, "Gesendet"},
        {"first of two special-use folders", {folder({"\\Sent"}, "A"), folder({"\\Sent"}, "B")}, "A"},
        {"name in other case, server's spelling kept", {folder({}, "INBOX"), folder({}, "SENT ITEMS")}, "SENT ITEMS"},
        {"preferred name before the list", {folder({}, "Sent Items"), folder({}, "sent")}, "sent"},
        {"chinese name", {folder({}, "已发送")}, "已发送"},
        {"nothing usable", {folder({}, "INBOX"), folder({"\\Drafts"}, "Drafts")}, std::nullopt},
        // Names as the wire carries them (modified UTF-7), and under INBOX with the folder's delimiter.
        {"chinese name on the wire", {folder({}, "INBOX"), folder({}, "&XfJT0ZABkK5O9g-")}, "&XfJT0ZABkK5O9g-"},
        {"under INBOX with a dot", {folder({}, "INBOX", "."), folder({}, "INBOX.Sent Items", ".")}, "INBOX.Sent Items"},
        {"chinese under INBOX", {folder({}, "INBOX", "."), folder({}, "INBOX.&XfJT0ZAB-", ".")}, "INBOX.&XfJT0ZAB-"},
        {"chinese under INBOX with a slash", {folder({}, "INBOX/&XfJT0ZAB-")}, "INBOX/&XfJT0ZAB-"},
        {"another delimiter is another name", {folder({}, "INBOX.Sent Items", "/")}, std::nullopt},
        {"under the personal namespace", {folder({}, "Mail/Sent Messages")}, "Mail/Sent Messages", "Mail/"},
        {"a name that is no modified UTF-7 is compared as it is", {folder({}, "已发送")}, "已发送"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is the name exactly as the server listed it, in spelling and encoding,
        // because later commands have to repeat it.
        EXPECT_EQ(choose_sent_mailbox(c.folders, "Sent", c.personal_prefix), c.expected);
    }
}

// Binary mode keeps the line ends as stored. A file that cannot be opened reads as an empty
// string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(SentFolder, ArchivedCopyIsByteIdenticalAndSeenInDovecot) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    SmtpEndpoint e;
    e.from_email = user.name + "@localhost";
    core::OutgoingMessage m;
    m.id = "outgoing_archive";
    m.subject = "归档";
    // A line with a lone dot would be doubled on the way through SMTP. The archive has to hold the
    // built bytes, without such doubling.
    m.body_text = "正文\n.\n行首的点";
    m.recipients_to = {"to@example.org"};
    auto built = build_message(e, m);
    ASSERT_TRUE(built.has_value()) << built.error();

    core::InMemoryCredentialStore store;
    ImapSentArchiver archiver;
    auto folder = archiver.append_sent(account, store, built->raw);
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(*folder, "Sent");
    // dovecot keeps the folder as maildir ".Sent"; the file holds exactly the bytes and the S flag.
    std::vector<std::filesystem::path> files;
    // The copy may lie in either folder, and one that does not exist is skipped because
    // directory_iterator would throw on it.
    for (const char* sub : {"/.Sent/cur", "/.Sent/new"}) {
        if (!std::filesystem::exists(user.maildir + sub)) continue;
        for (const auto& f : std::filesystem::directory_iterator(user.maildir + sub)) files.push_back(f.path());
    }
    ASSERT_EQ(files.size(), 1u);
    // Compares with == inside EXPECT_TRUE, so a mismatch prints the short note and not two whole
    // messages.
    EXPECT_TRUE(read_file(files[0]) == built->raw) << "the archived copy differs from the sent bytes";
    EXPECT_NE(files[0].filename().string().find(":2,S"), std::string::npos) << files[0];
    // And as the server hands it out again.
    auto opened = open_imap_session_unselected(account, store);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(opened->session->select("Sent").has_value());
    std::optional<std::string> served;
    // The range covers the whole folder, and the file count above has shown that it holds one
    // message, so the callback's last body is the archived one.
    ASSERT_TRUE(opened->session->uid_fetch("1:*", "(UID BODY.PEEK[])", [&](ImapFetch&& f) { served = f.body; }).has_value());
    EXPECT_TRUE(served == built->raw);

    NoopSentArchiver noop;
    EXPECT_EQ(noop.append_sent(account, store, "x"), "(test-sent)");
}

// Covers refusals and also the fallbacks by which a folder is still found. Each block has its own
// server, so recorded commands do not mix.
TEST(SentFolder, ArchiveFailures) {
    PELLORA_REQUIRE_IMAP();
    core::InMemoryCredentialStore store;
    ImapSentArchiver archiver;
    // No fake server runs for this account. The refusals below therefore have to come before a
    // connection is attempted, or the error would be a different one.
    auto oauth = fake_account(1);
    oauth.auth_type = core::MailAuthType::OAuth;
    EXPECT_EQ(archiver.append_sent(oauth, store, "x").error(),
              "IMAP Sent 归档失败：当前 IMAP 适配器暂不支持 OAuth，请使用应用专用密码或密码");
    // The account is still OAuth, yet the empty message is what gets reported, so the content is
    // checked before the sign-in method.
    EXPECT_EQ(archiver.append_sent(oauth, store, "").error(), "IMAP Sent 归档失败：待归档邮件内容为空");

    {
        FakeImap server(nlohmann::json{{"folders", nlohmann::json::array({nlohmann::json::array({"", "INBOX"}),
                                                                          nlohmann::json::array({"\\Drafts", "Drafts"})})}});
        auto r = archiver.append_sent(fake_account(server.port()), store, "x");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "IMAP Sent 归档失败：服务器上找不到可识别的 Sent 文件夹（已尝试 SPECIAL-USE \\Sent 与常见命名）；"
                             "请在邮箱网页端确认「已发送」文件夹的名称");
        auto cmds = server.commands();
        ASSERT_GE(cmds.size(), 2u);
        EXPECT_TRUE(cmds[1].ends_with(" LIST \"\" *")) << cmds[1];
        // Without a recognised folder nothing may be written, not even to a guessed name. No
        // SELECT is expected either, since APPEND names its target itself.
        EXPECT_TRUE(ending_with(cmds, "APPEND").empty());
        EXPECT_TRUE(ending_with(cmds, "SELECT").empty());
    }
    {
        // A NetEase account: ID after LOGIN and before LIST; the listed spelling is what APPEND names.
        FakeImap server(nlohmann::json{{"folders", nlohmann::json::array({nlohmann::json::array({"", "INBOX"}),
                                                                          nlohmann::json::array({"", "SENT ITEMS"})})}});
        auto r = archiver.append_sent(fake_account(server.port(), "me@163.com"), store, "raw bytes");
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, "SENT ITEMS");
        auto cmds = server.commands();
        ASSERT_GE(cmds.size(), 5u);
        EXPECT_NE(cmds[1].find(" ID ("), std::string::npos);
        EXPECT_TRUE(cmds[2].ends_with(" LIST \"\" *"));
        // The number in braces is the literal's length in bytes: "raw bytes" has 9.
        EXPECT_TRUE(cmds[3].ends_with(" APPEND \"SENT ITEMS\" (\\Seen) {9}")) << cmds[3];
        EXPECT_EQ(server.appended(), "raw bytes");
    }
    {
        // Courier and Cyrus: folders under "INBOX." without \\Sent, a Chinese name, the namespace asked for
        // only once LIST alone found nothing.
        FakeImap server(nlohmann::json{
            {"folders", nlohmann::json::array({nlohmann::json::array({"", "INBOX", "."}),
                                               nlohmann::json::array({"", "INBOX.&XfJT0ZAB-", "."})})}});
        auto r = archiver.append_sent(fake_account(server.port()), store, "raw bytes");
        ASSERT_TRUE(r.has_value()) << r.error();
        // The caller gets the readable name, while the APPEND checked next carries the encoded
        // form the server listed.
        EXPECT_EQ(*r, "INBOX.已发送");
        EXPECT_EQ(ending_with(server.commands(), "APPEND \"INBOX.&XfJT0ZAB-\" (\\Seen) {9}").size(), 1u);
        EXPECT_TRUE(ending_with(server.commands(), "NAMESPACE").empty());
    }
    {
        // "Mail/Sent Items" matches no known name by itself. The scripted NAMESPACE reply gives
        // the personal prefix "Mail/", and what follows it, "Sent Items", is a common name.
        FakeImap server(nlohmann::json{
            {"folders", nlohmann::json::array({nlohmann::json::array({"", "Mail/Sent Items"})})},
            {"responses", {{"NAMESPACE", {R"(* NAMESPACE (("Mail/" "/")) NIL NIL)", "{tag} OK done"}}}}});
        auto r = archiver.append_sent(fake_account(server.port()), store, "raw bytes");
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(*r, "Mail/Sent Items");
        EXPECT_EQ(ending_with(server.commands(), "NAMESPACE").size(), 1u);
    }
    {
        // The folder is found by its flag and only the APPEND is refused. The error has to keep
        // the server's own text, response code included, and name the folder.
        FakeImap server(nlohmann::json{{"folders", nlohmann::json::array({nlohmann::json::array({"\\Sent", "Sent"})})},
                                       {"responses", {{"APPEND", {"{tag} NO [OVERQUOTA] Quota exceeded"}}}}});
        auto r = archiver.append_sent(fake_account(server.port()), store, "x");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "IMAP Sent 归档失败：写入 Sent 文件夹「Sent」失败：服务器拒绝（NO）：[OVERQUOTA] Quota exceeded");
    }
}

}  // namespace
}  // namespace pellora::app
