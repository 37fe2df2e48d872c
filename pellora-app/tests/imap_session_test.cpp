/*
 * Follows the opening of an IMAP session from the account's settings to the selected inbox. Some
 * tests stop before any connection, some use local ports that refuse or ignore it, and others talk
 * to a test mail server or to a scripted fake. Each opening takes an account, a progress callback
 * and a credential store; the tests compare the reported stages with the error text to show how
 * far the opening got and in what order. The intake variant repeats a failed connection or
 * handshake once, which shows up as repeated stages.
 */
#include "service/mail/imap_fetch/session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>

#include "fake_imap.hpp"
#include "imap_test_support.hpp"
#include "peers.hpp"

namespace pellora::app {
namespace {

using core::CredentialCategory;
using core::CredentialKey;
using core::MailboxAccount;
using testing::FakeImap;
using testing::fake_account;
using testing::Recorder;
using testing::Report;
using testing::Peers;
using testing::UnansweredPort;

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != haystack.npos; }

// Only reading fails, which separates a store that cannot be reached from one that has no entry.
class FailingCredentialStore final : public core::CredentialStore {
public:
    core::CoreResult<void> put(const CredentialKey&, std::string_view) override { return {}; }
    core::CoreResult<std::optional<std::string>> get(const CredentialKey&) override {
        return std::unexpected(core::CoreError::storage("keychain locked"));
    }
    core::CoreResult<void> remove(const CredentialKey&) override { return {}; }
};

// A short read time-out, so that a silent server ends the test quickly.
ImapOptions quick_options() {
    ImapOptions o;
    o.timeouts.read = std::chrono::milliseconds(400);
    o.timeouts.write = std::chrono::milliseconds(400);
    // A test that needs a shorter connect limit overrides this one field, as the silent port test
    // does with 150 ms.
    o.timeouts.connect = std::chrono::milliseconds(2000);
    return o;
}

TEST(ResolvePassword, EveryCredentialForm) {
    core::InMemoryCredentialStore store;
    CredentialKey key{"pellora", CredentialCategory::Imap, "a@example.org"};
    CredentialKey blank_key{"pellora", CredentialCategory::Imap, "blank@example.org"};
    ASSERT_TRUE(store.put(key, "  spaced secret  ").has_value());
    ASSERT_TRUE(store.put(blank_key, "   ").has_value());
    FailingCredentialStore failing;

    struct Case {
        std::string name;
        std::optional<std::string> ref;
        // Not owned; it points at one of the two stores above, which outlive the cases.
        core::CredentialStore* store;
        std::expected<std::string, std::string> expected;
    };
    // Expected both when the entry does not exist and when it holds only spaces, because the user
    // has to do the same thing in either case.
    const std::string missing = "系统钥匙串中找不到该邮箱凭据，请在「邮箱账户」中编辑并重新填写密码";
    const std::vector<Case> cases = {
        {"absent", std::nullopt, &store, std::unexpected("未配置凭据")},
        {"blank", "   ", &store, std::unexpected("未配置凭据")},
        {"password in the clear is trimmed", "  hunter2 ", &store, "hunter2"},
        {"prefix in other case is a password", "KEYCHAIN://x", &store, "KEYCHAIN://x"},
        {"stored secret keeps its spaces", *key.to_ref(), &store, "  spaced secret  "},
        {"nothing stored", "keychain://pellora/imap/none@example.org", &store, std::unexpected(missing)},
        {"blank secret stored", *blank_key.to_ref(), &store, std::unexpected(missing)},
        {"store failure", *key.to_ref(), &failing,
         std::unexpected(std::string(kKeychainUnreachable) + "\nstorage error: keychain locked")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = fake_account(1);
        a.credential_ref = c.ref;
        EXPECT_EQ(resolve_password(a, *c.store), c.expected);
    }
    // A reference with the right scheme but no category or account is an error; it must not fall
    // back to being used as a password. Only the start of the message is compared, as the rest
    // comes from the core validation.
    auto a = fake_account(1);
    a.credential_ref = "keychain://pellora";
    auto bad = resolve_password(a, store);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("钥匙串凭据引用无效：validation error: ")) << bad.error();
}

TEST(ImapSessionText, NetEaseTestAndSessionErrors) {
    // The same test takes host names and mail addresses and ignores case.
    EXPECT_TRUE(looks_like_netease("imap.163.com"));
    EXPECT_TRUE(looks_like_netease("Someone@126.COM"));
    EXPECT_TRUE(looks_like_netease("x@yeah.net"));
    EXPECT_TRUE(looks_like_netease("mail.NetEase.example"));
    EXPECT_FALSE(looks_like_netease("imap.example.org"));

    // The two accounts differ only in their address, so the address alone is enough to select the
    // special treatment.
    auto plain = fake_account(1);
    auto netease = fake_account(1, "someone@163.com");
    EXPECT_FALSE(is_netease_account(plain));
    EXPECT_TRUE(is_netease_account(netease));

    // An ordinary server message is trimmed and put after the step that failed. If it contains
    // "unsafe login" in any case, advice comes first and the server's words move to the end; which
    // advice depends on the kind of account.
    EXPECT_EQ(format_imap_session_error("IMAP 登录失败", plain, "  NO bad password \n"), "IMAP 登录失败：NO bad password");
    EXPECT_EQ(format_imap_session_error("打开 INBOX 失败", netease, " NO Unsafe Login "),
              "打开 INBOX 失败：网易邮箱拒绝了 IMAP 登录，请确认已开启 IMAP/SMTP 并使用客户端授权码；Pellora已在选箱前发送 "
              "IMAP ID，如仍失败请检查授权码或账号安全限制。服务器响应：NO Unsafe Login");
    EXPECT_EQ(format_imap_session_error("打开 INBOX 失败", plain, "NO UNSAFE LOGIN"),
              "打开 INBOX 失败：邮箱服务器拒绝了本次 IMAP 登录，请确认已开启 IMAP，并使用客户端授权码或应用专用密码。服务器响应："
              "NO UNSAFE LOGIN");
}

TEST(ImapSessionOpening, RefusalsBeforeAnyNetwork) {
    core::InMemoryCredentialStore store;
    struct Case {
        std::string name;
        MailboxAccount account;
        std::string expected;
    };
    auto oauth = fake_account(1);
    // This account lacks a host as well, so the expected message shows that the authentication
    // type is checked before the host.
    oauth.auth_type = core::MailAuthType::OAuth;
    oauth.imap_host = std::nullopt;
    auto blank_host = fake_account(1);
    blank_host.imap_host = "  ";
    blank_host.credential_ref = std::nullopt;  // the host is checked before the password
    auto no_cred = fake_account(1);
    no_cred.credential_ref = std::nullopt;
    const std::vector<Case> cases = {
        {"oauth", oauth, "当前 IMAP 适配器暂不支持 OAuth，请使用应用专用密码或密码"},
        {"blank host", blank_host, "未配置 IMAP 服务器"},
        {"no credential", no_cred, "未配置凭据"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        auto r = open_imap_session(c.account, rec.fn(), store);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
        // The first stage is reported on connecting, so an empty list shows that the refusal came
        // earlier.
        EXPECT_TRUE(rec.reports.empty());
    }
}

TEST(ImapSessionOpening, OpensDovecotInboxWithStagesAndUidValidity) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    core::InMemoryCredentialStore store;
    Recorder rec;
    auto opened = open_imap_session(account, rec.fn(), store);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_TRUE(opened->selected.uid_validity.has_value());
    const std::string host_port = fmt::format("localhost:{}", Peers::get().imap_port());
    // The whole list is compared, so an extra, missing or reordered stage fails the test.
    // Connecting names host and port, TLS the host alone, and the two later stages carry no
    // detail.
    EXPECT_EQ(rec.reports, (std::vector<Report>{{"connecting", host_port},
                                                {"tls", "localhost"},
                                                {"authenticating", std::nullopt},
                                                {"opening_inbox", std::nullopt}}));
    EXPECT_TRUE(opened->session->logout().has_value());
}

TEST(ImapSessionOpening, PasswordFromTheKeychain) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    core::InMemoryCredentialStore store;
    CredentialKey key{"pellora", CredentialCategory::Imap, user.name};
    ASSERT_TRUE(store.put(key, user.password).has_value());
    // Replaces the plain password with a reference, so the login can succeed only if the secret is
    // fetched from the store.
    account.credential_ref = *key.to_ref();
    // An empty callback is allowed: progress reports are optional.
    auto opened = open_imap_session(account, {}, store);
    EXPECT_TRUE(opened.has_value()) << opened.error();
}

TEST(ImapSessionOpening, WrongPasswordIsALoginFailureWithoutThePassword) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    account.credential_ref = "wrong-password-123";
    core::InMemoryCredentialStore store;
    auto r = open_imap_session(account, {}, store);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("IMAP 登录失败：")) << r.error();
    // The server's own code must stay readable after the password has been masked.
    EXPECT_TRUE(contains(r.error(), "AUTHENTICATIONFAILED")) << r.error();
    EXPECT_FALSE(contains(r.error(), "wrong-password-123"));
}

TEST(ImapSessionOpening, CertificateForAnotherHostFailsTheHandshakeTwiceInIntake) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    // The spaces around the host must be gone from both the connection and the reports, as the
    // expected stages below show.
    account.imap_host = " 127.0.0.1 ";  // the certificate names localhost only
    core::InMemoryCredentialStore store;
    Recorder rec;
    auto r = open_imap_session_for_intake(account, rec.fn(), store);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("IMAP TLS 握手失败：")) << r.error();
    const std::string host_port = fmt::format("127.0.0.1:{}", Peers::get().imap_port());
    // The second round starts again from connecting, not from the handshake, and only its TLS
    // stage carries the note about the second try.
    EXPECT_EQ(rec.reports, (std::vector<Report>{{"connecting", host_port},
                                                {"tls", "127.0.0.1"},
                                                {"connecting", host_port},
                                                {"tls", "127.0.0.1（第 2 次尝试）"}}));

    // The plain variant makes a single attempt: one connecting and one TLS report, two in all.
    Recorder once;
    auto single = open_imap_session(account, once.fn(), store);
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(once.reports.size(), 2u);
}

TEST(ImapSessionOpening, UntrustedAuthorityIsRefused) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    core::InMemoryCredentialStore store;
    // Trust only an unrelated root: the test authority is then unknown, as it is to any real machine.
    std::string saved = std::getenv("SSL_CERT_FILE") ? std::getenv("SSL_CERT_FILE") : "";
    // The variable belongs to the whole process and would affect later tests. It is set back
    // before the first ASSERT, because a failing ASSERT leaves the test at once.
    setenv("SSL_CERT_FILE", "/dev/null", 1);
    auto r = open_imap_session(account, {}, store);
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("IMAP TLS 握手失败：证书校验失败")) << r.error();
}

TEST(ImapSessionOpening, RefusedPortIsAConnectFailure) {
    core::InMemoryCredentialStore store;
    auto account = fake_account(1);  // nothing listens on port 1
    account.imap_host = "127.0.0.1";
    Recorder rec;
    auto r = open_imap_session_for_intake(account, rec.fn(), store, quick_options());
    ASSERT_FALSE(r.has_value());
    // The error has two layers: the words shown to the user, and a technical cause that the audit
    // form adds in brackets. Error 111 is "connection refused" on Linux.
    EXPECT_EQ(failure_words(r.error()), "无法连接 127.0.0.1:1：连接被拒绝") << r.error();
    EXPECT_EQ(failure_for_audit(r.error()), "无法连接 127.0.0.1:1：连接被拒绝（Connection refused (os error 111)）");
    // Two equal entries: the attempt note belongs to the TLS stage, which is not reached here.
    EXPECT_EQ(rec.reports, (std::vector<Report>{{"connecting", "127.0.0.1:1"}, {"connecting", "127.0.0.1:1"}}));

    // The .invalid domain is reserved and does not resolve, so this reaches the lookup failure
    // without depending on a real name.
    account.imap_host = "no-such-host.invalid";
    auto unresolved = open_imap_session(account, {}, store, quick_options());
    ASSERT_FALSE(unresolved.has_value());
    // The line break separates the user's words from the resolver's detail, which differs between
    // systems and is left unchecked.
    EXPECT_TRUE(unresolved.error().starts_with("无法连接 no-such-host.invalid:1：无法解析服务器地址\n"))
        << unresolved.error();
}

TEST(ImapSessionOpening, SilentPortTimesOutUnderTheInjectedConnectLimit) {
    // Not every machine can provide such a port; the test is then skipped with the reason instead
    // of failing.
    if (auto why = UnansweredPort::unavailable(); !why.empty()) GTEST_SKIP() << why;
    UnansweredPort silent;
    core::InMemoryCredentialStore store;
    auto account = fake_account(silent.port());
    account.imap_host = "127.0.0.1";
    auto options = quick_options();
    options.timeouts.connect = std::chrono::milliseconds(150);
    Recorder rec;
    auto r = open_imap_session_for_intake(account, rec.fn(), store, options);
    ASSERT_FALSE(r.has_value());
    // Compared in full: a time-out has no technical line after the words, unlike the refused
    // connection above.
    EXPECT_EQ(r.error(), fmt::format("无法连接 127.0.0.1:{}：连接超时", silent.port()));
    // A time-out is worth the second try, and neither try gets as far as TLS.
    const std::string host_port = fmt::format("127.0.0.1:{}", silent.port());
    EXPECT_EQ(rec.reports, (std::vector<Report>{{"connecting", host_port}, {"connecting", host_port}}));
}

TEST(ImapSessionFake, NetEaseSelectRejectionCarriesTheHintAndIdWasSentFirst) {
    PELLORA_REQUIRE_IMAP();
    // The fake answers SELECT with this line and puts the command's own tag in place of {tag}, so
    // the client takes it as the completion of its request.
    nlohmann::json script = {{"responses", {{"SELECT", {"{tag} NO [UNAVAILABLE] Unsafe Login. Please contact us"}}}}};
    core::InMemoryCredentialStore store;
    {
        FakeImap server(script);
        Recorder rec;
        auto r = open_imap_session(fake_account(server.port(), "someone@163.com"), rec.fn(), store);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with("打开 INBOX 失败：网易邮箱拒绝了 IMAP 登录")) << r.error();
        EXPECT_TRUE(contains(r.error(), "。服务器响应：服务器拒绝（NO）：[UNAVAILABLE] Unsafe Login. Please contact us"))
            << r.error();
        auto cmds = server.commands();
        // Exactly LOGIN, ID and SELECT, in that order. The count is fatal because the next lines
        // index into the list.
        ASSERT_EQ(cmds.size(), 3u);
        EXPECT_TRUE(cmds[0].ends_with(" LOGIN \"someone@163.com\" \"fake-imap-pw\""));
        EXPECT_TRUE(cmds[1].ends_with(" ID (\"name\" \"Pellora\" \"version\" \"0.2.1\" \"vendor\" \"Tovarine\" "
                                      "\"support-url\" \"https://www.tovarine.com/pellora/support\")"))
            << cmds[1];
        EXPECT_TRUE(cmds[2].ends_with(" SELECT \"INBOX\""));
        // The identifying stage sits between authenticating and opening the inbox, which makes
        // five stages instead of four and puts it at index 3.
        ASSERT_EQ(rec.reports.size(), 5u);
        EXPECT_EQ(rec.reports[3], (Report{"identifying", "网易 IMAP ID"}));
        EXPECT_EQ(server.server_names(), "localhost\n");
    }
    {
        // The same refusal for an ordinary address: the general advice appears, and only LOGIN and
        // SELECT are sent.
        FakeImap server(script);
        Recorder rec;
        auto r = open_imap_session(fake_account(server.port()), rec.fn(), store);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with("打开 INBOX 失败：邮箱服务器拒绝了本次 IMAP 登录")) << r.error();
        EXPECT_EQ(server.commands().size(), 2u);  // no ID for other accounts
        for (const auto& report : rec.reports) EXPECT_NE(report.stage, "identifying");
    }
}

TEST(ImapSessionFake, AnEchoedLoginShowsNoFormOfThePassword) {
    PELLORA_REQUIRE_IMAP();
    // {line} makes the fake repeat the full command as received, so the reply holds the password
    // in its escaped wire form.
    FakeImap server(nlohmann::json{{"responses", {{"LOGIN", {"{tag} BAD you sent: {line}"}}}}});
    auto account = fake_account(server.port());
    // Contains a quote and a backslash, the two characters that quoting changes, so masking the
    // typed form alone would miss the echo.
    account.credential_ref = "quo\"te\\back-slash";
    core::InMemoryCredentialStore store;
    auto r = open_imap_session(account, {}, store);
    ASSERT_FALSE(r.has_value());
    // The mask is six asterisks for a password of 17 characters, so it does not give away the
    // length. The rest of the echoed command stays readable.
    EXPECT_TRUE(contains(r.error(), "you sent: A0001 LOGIN \"x@example.org\" \"******\"")) << r.error();
    // The pieces come from both sides of the escaped characters, so a partly masked password is
    // caught too.
    for (std::string_view piece : {"quo", "back-slash", "te\\"}) EXPECT_FALSE(contains(r.error(), piece)) << r.error();
}

TEST(ImapSessionFake, IdAnswers) {
    PELLORA_REQUIRE_IMAP();
    struct Case {
        std::string name;
        std::vector<std::string> answer;
        bool ok;
    };
    // ID is not optional for these accounts: a NO, or an answer that cannot be parsed, ends the
    // opening even though the login succeeded. A NIL answer is enough, as its content is not
    // needed.
    const std::vector<Case> cases = {
        {"lower case NIL", {"* id NIL", "{tag} OK done"}, true},
        {"list", {"* ID (\"name\" \"Coremail\" \"vendor\" \"x\")", "{tag} OK done"}, true},
        {"the word alone is not an ID answer", {"* ID", "{tag} OK done"}, false},
        {"NO", {"{tag} NO not now"}, false},
    };
    core::InMemoryCredentialStore store;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeImap server(nlohmann::json{{"responses", {{"ID", c.answer}}}});
        // The address makes the client send ID; with an ordinary one the scripted answers would
        // not be used.
        auto r = open_imap_session(fake_account(server.port(), "a@126.com"), {}, store, quick_options());
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
        if (!r) {
            EXPECT_TRUE(r.error().starts_with("发送 IMAP ID 失败：")) << r.error();
        }
    }
}

TEST(ImapSessionFake, ServerBelowTls12IsRefusedAtTheHandshake) {
    PELLORA_REQUIRE_IMAP();
    struct Case {
        std::string name;
        std::string max_tls;
        bool ok;
    };
    // The last case is the control: the same server and certificate work at 1.2, so the two
    // failures above it come from the version limit.
    const std::vector<Case> cases = {
        {"TLS 1.0 at most", "1", false},
        {"TLS 1.1 at most", "1.1", false},
        {"TLS 1.2 at most", "1.2", true},
    };
    core::InMemoryCredentialStore store;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeImap server(nlohmann::json{{"max_tls", c.max_tls}});
        Recorder rec;
        auto r = open_imap_session(fake_account(server.port()), rec.fn(), store, quick_options());
        if (c.ok) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_TRUE(r->session->logout().has_value());
            // The checks below are for refused handshakes only.
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with("IMAP TLS 握手失败：")) << r.error();
        // The client offers nothing below 1.2, so the server finds no common version and says so with a
        // protocol_version alert: the version, not the certificate or the ciphers, fails the handshake.
        EXPECT_TRUE(contains(r.error(), "alert protocol version")) << r.error();
        // Fatal, because back() on an empty list is undefined.
        ASSERT_FALSE(rec.reports.empty());
        // TLS as the last stage, together with an empty command list, shows that the login was
        // never sent to such a server.
        EXPECT_EQ(rec.reports.back(), (Report{"tls", "localhost"}));
        EXPECT_TRUE(server.commands().empty());
    }
}

TEST(ImapSessionFake, SilentServerTimesOutReadingTheGreeting) {
    PELLORA_REQUIRE_IMAP();
    // A null greeting keeps the server silent after the handshake. The client must hear from the
    // server before it sends the login, so it waits here until the 400 ms read limit ends the
    // attempt.
    FakeImap server(nlohmann::json{{"greeting", nullptr}});
    core::InMemoryCredentialStore store;
    auto r = open_imap_session(fake_account(server.port()), {}, store, quick_options());
    ASSERT_FALSE(r.has_value());
    // The message names the step that was waiting, which tells this case apart from a connect
    // time-out.
    EXPECT_EQ(r.error(), "读取 IMAP 服务器问候失败：读取超时");
}

}  // namespace
}  // namespace pellora::app
