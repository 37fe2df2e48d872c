// Mailbox accounts, sync reports and attachments as the interface receives them.
#include <gtest/gtest.h>

#include "dto/mailboxes.hpp"
#include "dto/outgoing.hpp"
#include "dto_test_support.hpp"

namespace pellora::app {
namespace {

using core::MailboxAccount;

// Sets only what the tests need. The display name, IMAP and SMTP hosts and ports, and both
// credential references stay unset, so they exercise the null side of the output, while the cache
// policy and SMTP security keep whatever the record itself starts with.
MailboxAccount bare_account() {
    MailboxAccount a;
    a.id = "mailbox_1";
    a.email = "me@example.com";
    a.provider = core::MailProvider::Imap;
    a.auth_type = core::MailAuthType::OAuth;
    a.status = core::MailboxStatus::Paused;
    a.updated_at = ts("2026-03-01T08:00:00Z");
    return a;
}

// Starts from bare_account and overrides it, so the id, email and update time are the same in both
// records. A new account field should be given a non-default value here, or a writer that drops it
// could go unnoticed.
MailboxAccount full_account() {
    MailboxAccount a = bare_account();
    a.provider = core::MailProvider::Custom;
    a.display_name = "Me";
    a.imap_host = "imap.example.com";
    a.imap_port = 993;
    a.auth_type = core::MailAuthType::AppPassword;
    a.credential_ref = "keychain://pellora/imap/mailbox_1";
    a.status = core::MailboxStatus::Connected;
    a.last_seen_uid = "42";
    a.body_cache_policy = core::BodyCachePolicy::StoreHeadersOnly;
    a.smtp_host = "smtp.example.com";
    a.smtp_port = 465;
    a.smtp_security = core::SmtpSecurity::Tls;
    a.smtp_credential_ref = "keychain://pellora/smtp/mailbox_1";
    // The two leftover counts differ on purpose of the check: their sum, 7 + 20 = 27, cannot be
    // mistaken for either one alone in the unsyncedOnServer key.
    a.left_past_cursor = 7;
    a.left_by_pull = 20;
    return a;
}

// Compares the whole written text, so key names, key order, enum spellings and explicit nulls are
// all fixed. Renaming a key or moving it in the writer breaks this test even when the values stay
// right.
TEST(MailboxAccountDto, GoldenTexts) {
    const MailboxAccountDto bare = mailbox_to_dto(bare_account());
    // Fields that bare_account leaves alone show the defaults: store_full for the cache policy,
    // start_tls for SMTP security and 0 for the unsynced count. Empty optionals are written as
    // null, not left out.
    EXPECT_EQ(text_of(bare),
              R"({"id":"mailbox_1","email":"me@example.com","provider":"imap","displayName":null,"imapHost":null,)"
              R"("imapPort":null,"authType":"oauth","credentialRef":null,"status":"paused","lastSeenUid":null,)"
              R"("bodyCachePolicy":"store_full","updatedAt":"2026-03-01T08:00:00Z","smtpHost":null,"smtpPort":null,)"
              R"("smtpSecurity":"start_tls","smtpHasDedicatedCredential":false,"unsyncedOnServer":0})");
    // The count includes keys whose value is null, so a bare account has the same 17 keys as a
    // filled one.
    EXPECT_EQ(key_count(bare), 17u);

    // The IMAP reference is written out, but the SMTP one appears only as
    // smtpHasDedicatedCredential being true. The last key is the sum of both leftover counts, 27.
    EXPECT_EQ(text_of(mailbox_to_dto(full_account())),
              R"({"id":"mailbox_1","email":"me@example.com","provider":"custom","displayName":"Me",)"
              R"("imapHost":"imap.example.com","imapPort":993,"authType":"app_password",)"
              R"("credentialRef":"keychain://pellora/imap/mailbox_1","status":"connected","lastSeenUid":"42",)"
              R"("bodyCachePolicy":"store_headers_only","updatedAt":"2026-03-01T08:00:00Z",)"
              R"("smtpHost":"smtp.example.com","smtpPort":465,"smtpSecurity":"tls","smtpHasDedicatedCredential":true,)"
              R"("unsyncedOnServer":27})");
}

TEST(MailboxAccountDto, CredentialReachesTheInterfaceOnlyAsAReference) {
    struct Case {
        std::string name;
        std::string stored;
        std::optional<std::string> shown;
    };
    // Never a password, nor its mask: a form would send the mask back as the new password.
    const std::vector<Case> cases = {
        {"keychain reference", "keychain://pellora/imap/acc", "keychain://pellora/imap/acc"},
        {"plain password from before the keychain", "hunter2", std::nullopt},
        {"long plain password", "correct-horse-battery-staple", std::nullopt},
        {"looks like a reference but does not parse", "keychain://pw", std::nullopt},
        {"blank", "  ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a fresh bare account and changes nothing but the stored credential,
        // so a different outcome can come only from that text.
        MailboxAccount a = bare_account();
        a.credential_ref = c.stored;
        EXPECT_EQ(mailbox_to_dto(a).credential_ref, c.shown);
    }
}

// Feeds each text to all four readers, including the three it was not meant for. None of them can
// report an error: a text a reader does not know gives its fallback, which is Imap, AppPassword,
// StoreFull or StartTls.
TEST(MailboxLenientReaders, Tables) {
    struct Case {
        std::string input;
        core::MailProvider provider;
        core::MailAuthType auth;
        core::BodyCachePolicy policy;
        core::SmtpSecurity security;
    };
    using P = core::MailProvider;
    using A = core::MailAuthType;
    using B = core::BodyCachePolicy;
    using S = core::SmtpSecurity;
    // Case and surrounding blanks do not matter, and the last row shows that the wide ideographic
    // space U+3000 counts as a blank too. For " SSL " the security reader gives Tls while the
    // other three fall back. Rows such as "imap", "full" and "starttls" expect the same value as
    // the fallback, so they would still pass if the reader forgot those words.
    const std::vector<Case> cases = {
        {"", P::Imap, A::AppPassword, B::StoreFull, S::StartTls},
        {" Gmail ", P::Gmail, A::AppPassword, B::StoreFull, S::StartTls},
        {"OUTLOOK", P::Outlook, A::AppPassword, B::StoreFull, S::StartTls},
        {"custom", P::Custom, A::AppPassword, B::StoreFull, S::StartTls},
        {"imap", P::Imap, A::AppPassword, B::StoreFull, S::StartTls},
        {"OAuth", P::Imap, A::OAuth, B::StoreFull, S::StartTls},
        {"password", P::Imap, A::Password, B::StoreFull, S::StartTls},
        {"app password", P::Imap, A::AppPassword, B::StoreFull, S::StartTls},
        {"Headers", P::Imap, A::AppPassword, B::StoreHeadersOnly, S::StartTls},
        {"header", P::Imap, A::AppPassword, B::StoreHeadersOnly, S::StartTls},
        {"headers_only", P::Imap, A::AppPassword, B::StoreHeadersOnly, S::StartTls},
        {"store_headers_only", P::Imap, A::AppPassword, B::StoreHeadersOnly, S::StartTls},
        {"full", P::Imap, A::AppPassword, B::StoreFull, S::StartTls},
        {" SSL ", P::Imap, A::AppPassword, B::StoreFull, S::Tls},
        {"ssl_tls", P::Imap, A::AppPassword, B::StoreFull, S::Tls},
        {"ssltls", P::Imap, A::AppPassword, B::StoreFull, S::Tls},
        {"TLS", P::Imap, A::AppPassword, B::StoreFull, S::Tls},
        {"Plain", P::Imap, A::AppPassword, B::StoreFull, S::None},
        {"off", P::Imap, A::AppPassword, B::StoreFull, S::None},
        {"none", P::Imap, A::AppPassword, B::StoreFull, S::None},
        {"starttls", P::Imap, A::AppPassword, B::StoreFull, S::StartTls},
        {"\u3000gmail\u3000", P::Gmail, A::AppPassword, B::StoreFull, S::StartTls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(parse_provider(c.input), c.provider);
        EXPECT_EQ(parse_auth_type(c.input), c.auth);
        EXPECT_EQ(parse_body_cache_policy(c.input), c.policy);
        EXPECT_EQ(parse_smtp_security(c.input), c.security);
    }
}

// Stage names are matched exactly, unlike the lenient readers above: "completed" has its own
// label, but "Completed" gets the general 同步中. The stage "identifying" shows that same general
// label.
TEST(SyncProgressDto, StageLabels) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"queued", "排队中"},       {"connecting", "连接服务器"},   {"tls", "TLS 握手"},
        {"authenticating", "登录认证"}, {"identifying", "同步中"},     {"opening_inbox", "打开收件箱"},
        {"searching", "检索新邮件"},  {"fetching", "下载邮件"},      {"processing", "本地分析"},
        {"completed", "已完成"},     {"failed", "同步失败"},        {"Completed", "同步中"},
    };
    for (const auto& [stage, label] : cases) {
        SCOPED_TRACE(stage);
        EXPECT_EQ(sync_stage_label(stage), label);
    }
    // The caller passes the stage, and make works out the label from it and takes the mailbox id
    // and email from the account. The last two arguments are done and then ok; both are plain
    // booleans, so swapping them would still compile.
    const auto p = SyncProgressDto::make(bare_account(), "identifying", "网易 IMAP ID", false, true);
    EXPECT_EQ(text_of(p), R"({"mailboxId":"mailbox_1","mailboxEmail":"me@example.com","stage":"identifying",)"
                          R"("label":"同步中","detail":"网易 IMAP ID","done":false,"ok":true})");
    // A failed sync is finished but not ok, so done is true and ok is false. A missing detail is
    // written as null.
    const auto f = SyncProgressDto::make(bare_account(), "failed", std::nullopt, true, false);
    EXPECT_EQ(text_of(f), R"({"mailboxId":"mailbox_1","mailboxEmail":"me@example.com","stage":"failed",)"
                          R"("label":"同步失败","detail":null,"done":true,"ok":false})");
}

TEST(MailboxResultObjects, GoldenTexts) {
    // The eighth initializer fills a member that has no key in the expected text, so the report
    // can carry data that never reaches the interface. The counts agree with each other: 3 fetched
    // is 2 imported plus 1 skipped.
    MailboxSyncDto sync{"mailbox_1", "me@example.com", true, 3, 2, 1, "已同步 2 封新邮件", {}};
    EXPECT_EQ(text_of(sync), R"({"mailboxId":"mailbox_1","mailboxEmail":"me@example.com","ok":true,"fetched":3,)"
                             R"("imported":2,"skipped":1,"message":"已同步 2 封新邮件"})");
    RefetchSummaryDto refetch{"mailbox_1", "me@example.com", 4, 1, 3, true, "正文补抓完成：更新 1 封，跳过 3 封"};
    EXPECT_EQ(text_of(refetch), R"({"mailboxId":"mailbox_1","mailboxEmail":"me@example.com","scanned":4,)"
                                R"("updated":1,"skipped":3,"ok":true,"message":"正文补抓完成：更新 1 封，跳过 3 封"})");

    // An attachment without a name keeps its filename key with null, so the interface has to cope
    // with a nameless attachment.
    core::MailAttachment a{"attachment_1", std::nullopt, "application/pdf", 1024, "1.2"};
    EXPECT_EQ(text_of(AttachmentMetadataDto::from(a)),
              R"({"id":"attachment_1","filename":null,"mimeType":"application/pdf","sizeBytes":1024,"partPath":"1.2"})");
    a.filename = "报告.pdf";
    EXPECT_EQ(text_of(AttachmentMetadataDto::from(a)),
              R"({"id":"attachment_1","filename":"报告.pdf","mimeType":"application/pdf","sizeBytes":1024,"partPath":"1.2"})");

    // The payload is already base64 text when it is put into the object and is written unchanged.
    EXPECT_EQ(text_of(AttachmentBytesDto{std::nullopt, "text/plain", "aGk="}),
              R"({"filename":null,"mimeType":"text/plain","dataBase64":"aGk="})");
}

// Covers the object form and the array form of a command argument. In both, a failure text names
// the argument and the command before the reader's own message.
TEST(MailboxInputs, UpdateNamesItsRequiredKeys) {
    auto missing_id = read_arg<MailboxUpdateDto>("cmd_update_mailbox_account", "input",
                                                 payload(R"({"input":{"provider":"imap","email":"a@b","authType":"x"}})"));
    // The result holds either a value or an error, so the test must stop here if reading
    // succeeded; the next line asks for the error.
    ASSERT_FALSE(missing_id);
    EXPECT_EQ(missing_id.error(),
              "invalid args `input` for command `cmd_update_mailbox_account`: missing field `id`");
    // This draft has no id either, yet the error names authType: a new account is added without an
    // id, while an update needs one.
    auto missing_auth = read_arg<MailboxDraftDto>("cmd_add_mailbox_account", "draft",
                                                  payload(R"({"draft":{"provider":"imap","email":"a@b"}})"));
    ASSERT_FALSE(missing_auth);
    EXPECT_EQ(missing_auth.error(), "invalid args `draft` for command `cmd_add_mailbox_account`: missing field `authType`");
    // In the array form values are matched by position. Seven values end at the auth type, which
    // is too few, and the message states the full length of 13.
    auto short_array = read_arg<MailboxUpdateDto>(
        "cmd_update_mailbox_account", "input", payload(R"({"input":["id","imap","a@b",null,null,null,"password"]})"));
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error(),
              "invalid args `input` for command `cmd_update_mailbox_account`: invalid length 7, expected struct "
              "MailboxUpdateDto with 13 elements");
    // Nine values are enough, though the struct has 13 elements: the four left out at the end take
    // their defaults. A null still holds its place, so 143 stays in sixth position as the IMAP
    // port.
    auto ok = read_arg<MailboxUpdateDto>(
        "cmd_update_mailbox_account", "input",
        payload(R"({"input":["id","imap","a@b",null,"h",143,"password",null,"Headers"]})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->imap_port, 143);
    // Reading keeps the text as sent. Turning "Headers" into a policy is left to
    // parse_body_cache_policy.
    EXPECT_EQ(ok->body_cache_policy, "Headers");
    EXPECT_EQ(ok->smtp_security, "start_tls");
}

}  // namespace
}  // namespace pellora::app
