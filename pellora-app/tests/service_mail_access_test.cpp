// Body reveal, refetch, attachments and body grants, and the outbox with SMTP sending and the Sent copy,
// through PelApp against the test dovecot, aiosmtpd and the real keyring.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "imap_test_support.hpp"
#include "mime_fixtures.hpp"
#include "peers.hpp"
#include "rule.hpp"
#include "service/mail/steps.hpp"
#include "service_test_support.hpp"
#include "service/mail/compose.hpp"

namespace pellora::app {
namespace {

using testing::make_app;
using testing::Peers;

using testing::memory_app;

// Builds a plain UTF-8 mail whose body repeats the subject: for "二" the body reads "正文 二". The
// empty line after Content-Type ends the headers, and crlf gives the text the line ends of a mail.
std::string subject_echo_mail(const std::string& message_id, const std::string& subject) {
    return testing::crlf("From: Boss <boss@example.org>\nTo: me@example.org\nSubject: " + subject +
                         "\nMessage-ID: " + message_id +
                         "\nDate: Tue, 03 Mar 2026 10:00:00 +0800\nContent-Type: text/plain; charset=utf-8\n\n正文 " +
                         subject + "\n");
}

// Describes an account on the test dovecot with the password given as plain text. No SMTP fields
// are set, so such an account can only read.
MailboxDraftDto imap_draft(const testing::ImapUser& user, std::string policy) {
    MailboxDraftDto d;
    d.email = user.name;
    d.imap_host = "localhost";
    d.imap_port = Peers::get().imap_port();
    d.credential_ref = user.password;
    d.body_cache_policy = std::move(policy);
    return d;
}

// Returns copies of one mailbox's events, so later changes in the store do not show in them. A
// failed listing is recorded and gives an empty list, which the callers' size checks then catch.
std::vector<core::MailEvent> events_of(PelApp& app, const std::string& mailbox_id) {
    std::vector<core::MailEvent> out;
    auto all = app.storage()->list_mail_events();
    EXPECT_TRUE(all);
    if (!all) return out;
    for (auto& e : *all)
        if (e.mailbox_id == mailbox_id) out.push_back(std::move(e));
    return out;
}

// The same two mails go through every way of getting a body: a sync that keeps headers only, a
// refetch that declines, a reveal of one mail, and a refetch once the policy allows it. Each step
// relies on the state the previous one left.
TEST(ServiceBodyAccess, RevealRefetchAndAttachmentsFromTheServer) {
    PELLORA_REQUIRE_IMAP();
    auto app = memory_app();
    ASSERT_TRUE(app);
    auto user = testing::new_imap_user();
    auto added = app->add_mailbox_account(imap_draft(user, "headers_only"));
    ASSERT_TRUE(added);
    // The mails must be on the server before the sync, which is expected to import exactly these
    // two.
    testing::seed(testing::imap_account(user), {testing::rich_fixture("<rich@x>", "附件"), subject_echo_mail("<p@x>", "二")});
    auto synced = app->sync_mailbox_account_with_progress(added->id, {});
    ASSERT_TRUE(synced && synced->ok);
    EXPECT_EQ(synced->imported, 2u) << synced->message;
    auto events = events_of(*app, added->id);
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) EXPECT_FALSE(e.body_text.has_value());

    auto headers_only = app->refetch_mailbox_bodies(added->id);
    ASSERT_TRUE(headers_only);
    // Both mails lack a body, yet none is updated. The policy is reported as an ordinary summary
    // with an explanation, not as an error.
    EXPECT_EQ(*headers_only, (RefetchSummaryDto{added->id, added->email, 2, 0, 2, true,
                                                "该邮箱启用了高隐私模式，仅缓存邮件头"}));

    // The user reads one mail of the headers-only mailbox.
    const auto rich = std::find_if(events.begin(), events.end(), [](auto& e) { return e.message_id == "<rich@x>"; });
    // The iterator points into the copies made before the reveal. It serves for the id only; the
    // new body has to be read from the store again.
    ASSERT_NE(rich, events.end());
    auto revealed = app->reveal_event_body(rich->id);
    ASSERT_TRUE(revealed) << revealed.error().display();
    EXPECT_TRUE(*revealed);
    auto stored = app->storage()->get_mail_event(rich->id).value().value();
    // The reveal saves the body even though the mailbox caches headers only: reading one mail on
    // request overrides the policy for that mail.
    ASSERT_TRUE(stored.body_text);
    EXPECT_NE(stored.body_text->find("Hello"), std::string::npos);
    EXPECT_EQ(testing::audits_with_action(*app, "按需授权读取正文").size(), 1u);

    const auto pdf = std::find_if(stored.body_attachments.begin(), stored.body_attachments.end(),
                                  [](auto& a) { return a.filename == "report.pdf"; });
    ASSERT_NE(pdf, stored.body_attachments.end());
    // The part path comes from the stored event and tells the server which part of the mail to
    // send, so the stored paths must match the mail's real structure.
    auto bytes = app->fetch_attachment(rich->id, pdf->part_path);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(bytes->data_base64, "JVBERi0xLjQK");
    EXPECT_EQ(bytes->mime_type, "application/pdf");
    EXPECT_EQ(bytes->filename, "report.pdf");
    // A path that matches none of the event's attachments is answered with "not found", never with
    // some other part.
    EXPECT_EQ(app->fetch_attachment(rich->id, "9.9").error().display(), "not found: attachment 9.9");

    // Switched to keep bodies: the other mail is refetched, once at start-up too.
    MailboxUpdateDto up;
    up.id = added->id;
    up.email = added->email;
    up.imap_host = "localhost";
    up.imap_port = Peers::get().imap_port();
    // The update carries no password, and the refetch below still logs in, so leaving the
    // credential out keeps the stored one.
    up.body_cache_policy = "store_full";
    ASSERT_TRUE(app->update_mailbox_account(up));
    auto once = app->refetch_missing_bodies_once();
    ASSERT_TRUE(once) << once.error().display();
    ASSERT_EQ(once->size(), 1u);
    // Only one of the two mails is left to fetch, because the reveal has already stored the body
    // of the other.
    EXPECT_EQ((*once)[0].updated, 1u);
    EXPECT_EQ((*once)[0].message, "正文补抓完成：更新 1 封，跳过 0 封");
    // The second start-up call returns no summaries at all, while the refetch by mailbox below
    // still runs and reports that nothing is missing.
    EXPECT_TRUE(app->refetch_missing_bodies_once().value().empty());
    EXPECT_EQ(app->refetch_mailbox_bodies(added->id)->message, "没有需要补抓正文的邮件");
}

// The start-up refetch runs once per store: a sync writes audit entries by the hundred, and however many
// come after its mark, the next start still finds the mark and refetches nothing.
class ServiceBodyRefetchOnce : public testing::ServiceAppTest {};

TEST_F(ServiceBodyRefetchOnce, TheMarkOutlivesAnyLaterAudit) {
    // The mark is itself an audit row, recognised by its target. Counting such rows shows both
    // that the first call left one and that the second added none.
    const auto marks = [&] { return store().find_audit_logs_by_target("body-refetch-startup-once").value().size(); };
    ASSERT_TRUE(app->refetch_missing_bodies_once());
    EXPECT_EQ(marks(), 1u);
    // These 700 rows bury the mark under newer ones. A search through only the latest few hundred
    // entries would miss it, and the refetch would run again.
    for (int i = 0; i < 700; ++i) {
        // Moving the test clock gives every row a later time than the mark, so the mark is clearly
        // the oldest of them.
        ASSERT_TRUE(clock->advance_seconds(1));
        ASSERT_TRUE(PelApp::append_audit(store(), "note", "抓取邮件", "later", fmt::format("event_{}", i)));
    }
    auto again = app->refetch_missing_bodies_once();
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(marks(), 1u);
}

// The account points at port 1 of the local host. Each expected error is the exact text of a check
// on the event, so a connection error in its place would fail the test.
TEST(ServiceBodyAccess, RefusalsBeforeAnyConnection) {
    auto app = memory_app();
    ASSERT_TRUE(app);
    MailboxDraftDto d;
    d.email = "nowhere@example.com";
    d.imap_host = "127.0.0.1";
    d.imap_port = 1;
    d.credential_ref = "pw";
    auto added = app->add_mailbox_account(d);
    ASSERT_TRUE(added);
    core::MailHeader header{added->id, "12", "<m@x>", "a@example.org", "s", core::time::now(), {}, {}, std::nullopt};
    auto event = core::MailEvent::from_header(header);
    event.decision = core::MailDecision::Protected;
    ASSERT_TRUE(app->storage()->insert_mail_event(event));
    auto bad_uid = event;
    // The copy needs its own id, UID and Message-ID to stand as a separate mail beside the first
    // one.
    bad_uid.id = core::time::new_id("event");
    bad_uid.message_uid = "x12";
    bad_uid.message_id = "<other@x>";
    // Put back to Normal so that the UID is the only thing left to refuse; as a copy it would
    // otherwise still be protected.
    bad_uid.decision = core::MailDecision::Normal;
    // The attachment has part path "2", the one asked for at the end of the test, so that request
    // fails over the UID and not over an unknown part.
    bad_uid.body_attachments = {{"att", "a.txt", "text/plain", 1, "2"}};
    ASSERT_TRUE(app->storage()->insert_mail_event(bad_uid));

    struct Case {
        std::string name;
        AppResult<bool> got;
        std::string error;
    };
    // The calls run while the list is being filled; the loop below only compares results that are
    // already there.
    std::vector<Case> cases;
    cases.push_back({"protected", app->reveal_event_body(event.id), "validation: 该邮件已被拦截/保护，不支持读取正文"});
    cases.push_back({"unknown", app->reveal_event_body("event_none"), "not found: mail event event_none"});
    cases.push_back({"bad uid", app->reveal_event_body(bad_uid.id), "validation: 邮件 UID 非法：x12"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.got);
        EXPECT_EQ(c.got.error().display(), c.error);
    }
    EXPECT_EQ(app->fetch_attachment(bad_uid.id, "2").error().display(), "validation: 邮件 UID 非法：x12");
}

// Access can come from a one-time grant, which belongs to one chat, or from a rule, which holds
// without any grant. chat_1 is used for the grants and chat_2 for the rule.
TEST(ServiceBodyAccess, GrantsAndRulesDecideTheChatToolsAccess) {
    auto app = memory_app();
    ASSERT_TRUE(app);
    core::MailHeader header{"mailbox_x", "1", "<g@x>", "Boss <boss@example.org>", "s", core::time::now(), {}, {},
                            std::nullopt};
    auto from_boss = core::MailEvent::from_header(header);
    header.message_uid = "2";
    header.sender = "other@example.org";
    auto from_other = core::MailEvent::from_header(header);

    ASSERT_TRUE(MailSteps::grant_body_access_once(*app, "chat_1", "sender", "Big Boss <BOSS@Example.org>"));
    ASSERT_TRUE(MailSteps::grant_body_access_once(*app, "chat_1", "event", from_other.id));
    EXPECT_TRUE(MailSteps::body_access_allowed_for_event(*app, "chat_1", from_boss).value());
    EXPECT_TRUE(MailSteps::body_access_allowed_for_event(*app, "chat_1", from_other).value());
    // Same mail, different chat: a grant given in chat_1 opens nothing in chat_2.
    EXPECT_FALSE(MailSteps::body_access_allowed_for_event(*app, "chat_2", from_boss).value());

    // A rule grants access only while it is switched on.
    core::RulePredicate predicate;
    predicate.sender = "Boss <boss@example.org>";
    auto rule = core::MailRule::with_predicate(core::RuleType::Allow, "", predicate, core::RuleAction::AiJudge, 0);
    rule.enabled = false;
    ASSERT_TRUE(app->storage()->save_mail_rule(rule));
    // chat_2 holds no grant, so the answer here and after the second save depends on the rule
    // alone.
    EXPECT_FALSE(MailSteps::body_access_allowed_for_event(*app, "chat_2", from_boss).value());
    rule.enabled = true;
    ASSERT_TRUE(app->storage()->save_mail_rule(rule));
    EXPECT_TRUE(MailSteps::body_access_allowed_for_event(*app, "chat_2", from_boss).value());
}

// ---- outbox

OutgoingDraftInputDto draft_input(std::string mailbox_id) {
    // The input is valid but untidy, so saving it shows what gets cleaned. Tests that need
    // something else change single fields of the returned value.
    OutgoingDraftInputDto in;
    in.mailbox_id = std::move(mailbox_id);
    in.subject = "  周报  ";
    in.body_text = "  本周进展\n\n";
    // "nobody" has no @ and is dropped on saving; the draft stays valid because the other address
    // remains.
    in.recipients_to = {" to@example.org ", "nobody"};
    in.recipients_cc = {"Cc@Example.org", "cc@example.org"};
    return in;
}

TEST(ServiceOutgoing, DraftsAreCheckedSavedAndEdited) {
    auto app = memory_app();
    ASSERT_TRUE(app);
    MailboxDraftDto d;
    d.email = "me@example.com";
    auto account = app->add_mailbox_account(d);
    ASSERT_TRUE(account);

    struct Case {
        std::string name;
        std::function<void(OutgoingDraftInputDto&)> change;
        std::string error;
    };
    // The first case breaks three rules at once and expects the subject's error, which fixes the
    // order of the checks. The single-file case declares one byte too many with no data at all, so
    // it is the declared size that counts.
    const std::vector<Case> cases = {
        {"blank subject wins", [](auto& in) { in.subject = " "; in.body_text = ""; in.recipients_to = {}; },
         "validation: 邮件主题不能为空"},
        {"blank body", [](auto& in) { in.body_text = " \n"; }, "validation: 邮件正文不能为空"},
        {"no To", [](auto& in) { in.recipients_to = {" ", ""}; }, "validation: 至少需要一个收件人"},
        {"attachment without name", [](auto& in) { in.attachments = {{"a", " ", "text/plain", 1, "QQ=="}}; },
         "validation: 附件文件名不能为空"},
        {"attachment too large",
         [](auto& in) { in.attachments = {{"a", "big.bin", "x", kMaxAttachmentBytes + 1, ""}}; },
         "validation: 附件「big.bin」超过 10MB 限制"},
        {"total too large",
         [](auto& in) {
             // No file here is over the 10MB limit. Two at exactly the limit make 20MB, and the
             // one byte of the third takes the total over.
             in.attachments = {{"a", "1", "x", kMaxAttachmentBytes, ""}, {"b", "2", "x", kMaxAttachmentBytes, ""},
                               {"c", "3", "x", 1, ""}};
         },
         "validation: 附件总大小不能超过 20MB"},
        {"unknown mailbox", [](auto& in) { in.mailbox_id = "mailbox_none"; }, "not found: mailbox mailbox_none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh input, so a change made for one case does not carry into
        // the next.
        auto in = draft_input(account->id);
        c.change(in);
        auto r = app->save_outgoing_draft(in);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
    }

    auto saved = app->save_outgoing_draft(draft_input(account->id));
    ASSERT_TRUE(saved) << saved.error().display();
    // The subject is trimmed on both sides, while the body loses only what trails: "  本周进展\\n\\n"
    // keeps its two leading spaces. The two Cc entries differ only in case and collapse into the
    // first spelling.
    EXPECT_EQ(saved->subject, "周报");
    EXPECT_EQ(saved->body_text, "  本周进展");
    EXPECT_EQ(saved->recipients_to, std::vector<std::string>{"to@example.org"});
    EXPECT_EQ(saved->recipients_cc, std::vector<std::string>{"Cc@Example.org"});
    EXPECT_EQ(saved->mailbox_email, "me@example.com");
    EXPECT_EQ(testing::audits_with_action(*app, "新建发件草稿").size(), 1u);

    // An edit naming another mailbox keeps the draft's own: that is where it would be sent from.
    MailboxDraftDto other;
    other.email = "other@example.com";
    auto second = app->add_mailbox_account(other);
    ASSERT_TRUE(second);
    auto edit = draft_input(second->id);
    // Carrying the id of a stored draft is what makes the save an edit. It is logged under a
    // different action than a new draft, as the two audit checks show.
    edit.id = saved->id;
    edit.subject = "周报（改）";
    edit.language = "zh-CN";
    auto edited = app->save_outgoing_draft(edit);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->mailbox_id, account->id);
    EXPECT_EQ(edited->mailbox_email, "me@example.com");
    EXPECT_EQ(testing::audits_with_action(*app, "保存发件草稿").size(), 1u);

    auto given_id = draft_input(account->id);
    // An id that no stored draft has is no error: the draft is created under it.
    given_id.id = "outgoing_given";
    EXPECT_EQ(app->save_outgoing_draft(given_id)->id, "outgoing_given");
    // Two rather than three: the first draft and the one with the given id. The edit replaced its
    // draft instead of adding another.
    EXPECT_EQ(app->list_outgoing_messages(std::nullopt)->size(), 2u);
    // The filter is trimmed and its case ignored. "archived" is not a status of a message, and
    // such an unknown filter lists everything instead of nothing.
    EXPECT_EQ(app->list_outgoing_messages(" ALL ")->size(), 2u);
    EXPECT_EQ(app->list_outgoing_messages(" sent ")->size(), 0u);
    EXPECT_EQ(app->list_outgoing_messages("archived")->size(), 2u);
    // Looking up a missing message gives an empty value, whereas deleting one is an error, so
    // callers have to treat the two differently.
    EXPECT_EQ(app->get_outgoing_message("outgoing_none").value(), std::nullopt);
    ASSERT_TRUE(app->delete_outgoing_message("outgoing_given"));
    EXPECT_EQ(app->delete_outgoing_message("outgoing_given").error().display(), "not found: outgoing outgoing_given");

    // Deleting the mailbox leaves its drafts in place. The address can then no longer be looked
    // up, and a fixed placeholder text is shown instead.
    ASSERT_TRUE(app->delete_mailbox_account(account->id));
    EXPECT_EQ(app->get_outgoing_message(saved->id).value()->mailbox_email, "未知邮箱");
}

// The SMTP peer's login is also a user of the test dovecot (scripts/peers/start-all), so that one
// account can both send and archive.
const std::string kSender = "sender@localhost";

// The two passwords are separate so that a test can make one server accept the login and the other
// refuse it. The port picked by which has to fit security: the tests pair "tls" with "tls" and
// "plain" with "none".
MailboxDraftDto sending_account(std::string imap_password, std::optional<std::string> smtp_password,
                                std::string which = "tls", std::string security = "tls") {
    MailboxDraftDto d;
    d.email = kSender;
    d.display_name = "发件人";
    d.imap_host = "localhost";
    d.imap_port = Peers::get().imap_port();
    d.credential_ref = std::move(imap_password);
    d.smtp_host = "localhost";
    d.smtp_port = Peers::get().smtp_port(which);
    d.smtp_security = std::move(security);
    d.smtp_credential = std::move(smtp_password);
    return d;
}

// Searches the raw mails kept by the SMTP peer. Only .eml files count; the .json files beside them
// hold the envelopes, which spooled_to reads.
bool spool_holds(std::string_view message_id) {
    for (const auto& e : std::filesystem::directory_iterator(Peers::get().smtp_spool())) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        if (e.path().extension() == ".eml" && ss.str().find(message_id) != std::string::npos) return true;
    }
    return false;
}

TEST(ServiceOutgoing, SendsThroughSmtpAndArchivesIntoSent) {
    PELLORA_REQUIRE_KEYCHAIN();
    PELLORA_REQUIRE_IMAP();
    PELLORA_REQUIRE_SMTP();
    testing::TempDb db;
    auto app = make_app({.db_path = db.path()});
    ASSERT_TRUE(app);
    // No SMTP password is given, so the send has to make do with the account's one password, which
    // is right for both servers.
    auto account = app->add_mailbox_account(sending_account(Peers::get().smtp_password(), std::nullopt));
    ASSERT_TRUE(account) << account.error().display();
    auto draft = app->save_outgoing_draft(draft_input(account->id));
    ASSERT_TRUE(draft);

    auto sent = app->send_outgoing_message(draft->id);
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(sent->status, "sent");
    // Sending and archiving have separate statuses, and both are settled by the time the call
    // returns.
    EXPECT_EQ(sent->sent_archive_status, "archived") << sent->sent_archive_error.value_or("");
    EXPECT_TRUE(sent->sent_archive_mailbox.has_value());
    auto done = testing::audits_with_action(*app, "邮件发送成功");
    ASSERT_EQ(done.size(), 1u);
    // The audit row of a successful send carries the Message-ID, which ties the row to the mail
    // that reached the server.
    EXPECT_TRUE(spool_holds(done[0].emphasis)) << done[0].emphasis;
    // A sent message is final: sending it again, deleting it and editing it are refused, each with
    // its own text.
    EXPECT_EQ(app->send_outgoing_message(draft->id).error().display(),
              "validation: 该邮件已发送或正在发送中，不能重复发送");
    EXPECT_EQ(app->delete_outgoing_message(draft->id).error().display(),
              "validation: 已发送或正在发送中的邮件不能删除");
    auto edit = draft_input(account->id);
    edit.id = draft->id;
    EXPECT_EQ(app->save_outgoing_draft(edit).error().display(), "validation: 该邮件已发送或正在发送，不能再编辑");

    // Archived for real: the Sent folder read back through our own client holds the mail.
    auto read_back = app->storage()->get_outgoing_message(draft->id).value().value();
    core::MailboxAccount imap = testing::imap_account({kSender, Peers::get().smtp_password(), ""});
    // The store is empty, so the login has to work with the password carried in the account
    // itself.
    core::InMemoryCredentialStore none;
    auto opened = open_imap_session_unselected(imap, none);
    ASSERT_TRUE(opened) << opened.error();
    // Selects the folder that the send recorded and not a fixed name, so the record is checked
    // along with the mail.
    auto selected = opened->session->select(*read_back.sent_archive_mailbox);
    ASSERT_TRUE(selected) << selected.error();
    auto uids = opened->session->uid_search("ALL");
    ASSERT_TRUE(uids);
    // At least one, not exactly one: the sender's account is shared, so its folder may also hold
    // copies from other runs.
    EXPECT_GE(uids->size(), 1u);
    (void)opened->session->logout();
}

TEST(ServiceOutgoing, ArchiveFailureLeavesTheMailSent) {
    PELLORA_REQUIRE_KEYCHAIN();
    PELLORA_REQUIRE_SMTP();
    testing::TempDb db;
    auto app = make_app({.db_path = db.path()});
    ASSERT_TRUE(app);
    // SMTP has its own right password; the IMAP one is wrong, so the Sent copy cannot be stored.
    auto account = app->add_mailbox_account(sending_account("wrong-imap-pw", Peers::get().smtp_password()));
    ASSERT_TRUE(account);
    auto draft = app->save_outgoing_draft(draft_input(account->id));
    ASSERT_TRUE(draft);
    // The call succeeds although archiving fails. The mail is already out, and an error here would
    // invite the user to send it twice.
    auto sent = app->send_outgoing_message(draft->id);
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(sent->status, "sent");
    EXPECT_EQ(sent->sent_archive_status, "failed");
    // A folder name is recorded even though no login took place, so this field does not prove that
    // a copy exists; sent_archive_status decides that.
    EXPECT_EQ(sent->sent_archive_mailbox, "Sent");
    ASSERT_TRUE(sent->sent_archive_error);
    EXPECT_TRUE(sent->sent_archive_error->starts_with("validation: ")) << *sent->sent_archive_error;
    EXPECT_EQ(testing::audits_with_action(*app, "Sent 归档失败").size(), 1u);
}

TEST(ServiceOutgoing, FailedSendsAreRecordedAndRetried) {
    PELLORA_REQUIRE_SMTP();
    auto app = memory_app();
    ASSERT_TRUE(app);
    auto account = app->add_mailbox_account(sending_account("x", Peers::get().smtp_password(), "plain", "none"));
    ASSERT_TRUE(account);
    auto in = draft_input(account->id);
    // The SMTP peer refuses this recipient, so the send fails at a point where the mail has
    // clearly not been accepted.
    in.recipients_to = {"reject550@example.org"};
    auto draft = app->save_outgoing_draft(in);
    ASSERT_TRUE(draft);
    // retry_count goes up with every failure, the first included: 1 after the first pass and 2
    // after the second. The second pass also shows that a failed message may be sent again
    // directly.
    for (uint32_t attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto r = app->send_outgoing_message(draft->id);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().display().starts_with("validation: SMTP 发送失败：")) << r.error().display();
        auto m = app->get_outgoing_message(draft->id).value().value();
        EXPECT_EQ(m.status, "failed");
        EXPECT_EQ(m.retry_count, attempt);
        EXPECT_EQ(m.last_error, r.error().display());
    }
    EXPECT_EQ(testing::audits_with_action(*app, "邮件发送失败").size(), 2u);

    // Without an SMTP server the send is refused before it begins. The message therefore stays a
    // draft instead of becoming failed.
    MailboxDraftDto no_smtp;
    no_smtp.email = "nosmtp@example.com";
    auto bare = app->add_mailbox_account(no_smtp);
    auto bare_draft = app->save_outgoing_draft(draft_input(bare->id));
    EXPECT_EQ(app->send_outgoing_message(bare_draft->id).error().display(),
              "validation: 该邮箱尚未配置 SMTP 服务器，请到邮箱账户里填写");
    EXPECT_EQ(app->get_outgoing_message(bare_draft->id).value()->status, "draft");
}

// Messages in the spool whose envelope names the recipient.
size_t spooled_to(std::string_view recipient) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(Peers::get().smtp_spool())) {
        // The envelope is in the .json file beside each mail. Counting those files alone keeps an
        // address in the mail's own headers from being counted as well.
        if (e.path().extension() != ".json") continue;
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        // The comparison adds 0 or 1, so a message counts once however often its envelope names
        // the recipient.
        n += ss.str().find(recipient) != std::string::npos;
    }
    return n;
}

// Three sends of one draft are followed: the first ends in doubt, the second only warns, and the
// third delivers again. The count in the spool tells a real delivery from a mere answer.
TEST(ServiceOutgoing, AMailTakenButNeverAcknowledgedIsMaybeSentAndItsRetryAsksFirst) {
    PELLORA_REQUIRE_SMTP();
    auto app = memory_app();
    ASSERT_TRUE(app);
    auto account = app->add_mailbox_account(sending_account("x", Peers::get().smtp_password(), "plain", "none"));
    ASSERT_TRUE(account);
    auto in = draft_input(account->id);
    // For this recipient the peer keeps the mail but drops the connection before confirming it.
    in.recipients_to = {"drop250@example.org"};
    auto draft = app->save_outgoing_draft(in);
    ASSERT_TRUE(draft);
    // The spool keeps mails from earlier sends, so the checks below compare against this count and
    // not against zero.
    const size_t before = spooled_to("drop250@example.org");

    auto r = app->send_outgoing_message(draft->id);
    ASSERT_FALSE(r);
    EXPECT_EQ(spooled_to("drop250@example.org"), before + 1) << "the server has the mail";
    EXPECT_TRUE(r.error().display().starts_with("validation: 可能已发出：")) << r.error().display();
    // In SMTP, 354 is the go-ahead to send the message text. As the last reply it means that the
    // text may have gone out in full with no verdict received.
    EXPECT_NE(r.error().display().find("服务器最后回复：354"), std::string::npos) << r.error().display();
    auto m = app->get_outgoing_message(draft->id).value().value();
    // There is no separate status for a doubtful send. It is stored as failed, and the beginning
    // of last_error sets it apart, so that wording must stay in step with whatever recognises it.
    EXPECT_EQ(m.status, "failed");
    ASSERT_TRUE(m.last_error);
    EXPECT_TRUE(m.last_error->starts_with("可能已发出：")) << *m.last_error;
    EXPECT_EQ(testing::audits_with_action(*app, "邮件可能已发出").size(), 1u);

    // The first retry only asks; nothing reaches the server.
    auto asked = app->send_outgoing_message(draft->id);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().display(), "validation: 该邮件可能已发出（服务器收下邮件后、确认前连接断开）：请先确认收件人"
                                       "是否已收到；确需重发请再次发送");
    EXPECT_EQ(spooled_to("drop250@example.org"), before + 1);
    // The warning comes before an attempt is logged, so the count is still that of the first send.
    EXPECT_EQ(testing::audits_with_action(*app, "发送邮件").size(), 1u);
    // Asked once, the next one sends.
    (void)app->send_outgoing_message(draft->id);
    EXPECT_EQ(testing::audits_with_action(*app, "发送邮件").size(), 2u);
    // The result above is ignored because the peer drops the connection again; what matters is
    // that a second copy arrived.
    EXPECT_EQ(spooled_to("drop250@example.org"), before + 2);

    // A refusal is a plain failure that a retry sends again at once.
    in.recipients_to = {"reject550@example.org"};
    auto refused = app->save_outgoing_draft(in);
    ASSERT_TRUE(refused);
    auto first = app->send_outgoing_message(refused->id);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().display().starts_with("validation: SMTP 发送失败：")) << first.error().display();
}

// Four threads send the same draft at once. Exactly one may take it; the others must be turned
// away before they reach the SMTP server.
TEST(ServiceOutgoing, TwoSendsOfOneMessageReachSmtpOnce) {
    PELLORA_REQUIRE_SMTP();
    auto app = memory_app();
    ASSERT_TRUE(app);
    auto account = app->add_mailbox_account(sending_account("x", Peers::get().smtp_password(), "plain", "none"));
    ASSERT_TRUE(account);
    auto draft = app->save_outgoing_draft(draft_input(account->id));
    ASSERT_TRUE(draft);
    // The list has its full size before any thread starts, so each thread writes to a slot of its
    // own and no lock is needed. The placeholder error shows up if a slot is never written.
    std::vector<AppResult<OutgoingMessageDto>> results(4, std::unexpected(AppError::validation("not run")));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value, since the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] { results[i] = app->send_outgoing_message(draft->id); });
    }
    for (auto& t : threads) t.join();
    size_t ok = 0;
    for (const auto& r : results) {
        if (r) {
            ++ok;
        } else {
            // The losers get the same text whether the winner is still sending or has finished, so
            // the check does not depend on timing.
            EXPECT_EQ(r.error().display(), "validation: 该邮件已发送或正在发送中，不能重复发送");
        }
    }
    EXPECT_EQ(ok, 1u);
    // One logged attempt and one logged success show that the losers were stopped before an
    // attempt was recorded, not after.
    EXPECT_EQ(testing::audits_with_action(*app, "发送邮件").size(), 1u);
    EXPECT_EQ(testing::audits_with_action(*app, "邮件发送成功").size(), 1u);
}

TEST(ServiceOutgoing, ASendInterruptedByACrashIsReleasedAsFailed) {
    testing::TempDb db;
    std::string id;
    {
        // This app lives only inside the block, so it is destroyed before the second one opens the
        // same database file, as with a restart.
        auto app = make_app({.db_path = db.path(), .credential_store = std::make_shared<core::InMemoryCredentialStore>()});
        ASSERT_TRUE(app);
        MailboxDraftDto d;
        d.email = "me@example.com";
        auto account = app->add_mailbox_account(d);
        auto draft = app->save_outgoing_draft(draft_input(account->id));
        ASSERT_TRUE(draft);
        id = draft->id;
        // What a process killed during the SMTP call leaves behind.
        auto m = app->storage()->get_outgoing_message(id).value().value();
        // The status is written straight to the store, as a send that runs to its end would
        // replace it with its outcome.
        m.status = core::OutgoingStatus::Sending;
        ASSERT_TRUE(app->storage()->upsert_outgoing_message(m));
    }
    // The next start releases it while the service is built.
    auto app = make_app({.db_path = db.path(), .credential_store = std::make_shared<core::InMemoryCredentialStore>()});
    ASSERT_TRUE(app);
    auto m = app->get_outgoing_message(id).value().value();
    EXPECT_EQ(m.status, "failed");
    ASSERT_TRUE(m.last_error);
    EXPECT_NE(m.last_error->find("程序已退出"), std::string::npos);
    // Construction has already released the message, so a further call finds nothing in the
    // sending state and changes nothing.
    EXPECT_EQ(MailSteps::release_interrupted_sends(*app).value(), 0u);
    // Failed again: the user may edit, delete or retry it.
    EXPECT_TRUE(app->delete_outgoing_message(id));
}

}  // namespace
}  // namespace pellora::app
