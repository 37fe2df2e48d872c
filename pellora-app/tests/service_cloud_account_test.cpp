// The account client and the cloud sync client with their tokens in the real keychain (gnome-keyring on
// the test session bus), against fake account and cloud servers on loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "fake_account_server.hpp"
#include "fake_openai_server.hpp"
#include "lib.hpp"
#include "peers.hpp"
#include "pkce.hpp"
#include "secret_store.hpp"
#include "service/cloud/sync.hpp"
#include "test_tls.hpp"

namespace pellora::app {
namespace {

using tovarine::AccountClient;
using tovarine::SecretStore;
using tovarine::testing::FakeAccountServer;

// A test starts from an empty token store and leaves one behind. The clients under test are not
// handed the fixture's store, they reach the same keychain entries on their own, so a value read
// back through the store shows what a client really wrote.
class CloudTokens : public ::testing::Test {
protected:
    void SetUp() override {
        PELLORA_REQUIRE_KEYCHAIN();
        // The process id in the service name keeps two runs of the binary from reading or clearing
        // each other's tokens. It has to be set before the clear below, which would otherwise act
        // on the entries of whatever service name was in force.
        tovarine::SecretStore::set_service_for_testing(fmt::format("tovarine-account-test-{}", ::getpid()));
        ASSERT_TRUE(store.clear());
    }
    // A failed clean-up is ignored here because the ASSERT in SetUp would catch it before the next
    // test in the same process.
    void TearDown() override { (void)store.clear(); }

    // An ASSERT inside a helper returns from the helper alone: after a failed save the test is
    // marked failed but its body still runs on.
    void keep(const std::string& access, const std::string& refresh) {
        ASSERT_TRUE(store.save_access(access));
        ASSERT_TRUE(store.save_refresh(refresh));
    }

    SecretStore store;
};

TEST_F(CloudTokens, RefreshReplacesTheTokensTheReplyCarries) {
    keep("at-old", "rt-old");
    FakeAccountServer server;
    // The first reply has no refreshToken, so the stored rt-old must survive it. The second brings
    // rt-3 with a null refreshExpiresIn, and the null must not make the reply undecodable.
    server.answer("/v1/auth/token/refresh", {{200, R"({"code":0,"data":{"accessToken":"at-new","expiresIn":60}})"},
                                             {200, R"({"code":0,"data":{"accessToken":"at-3","expiresIn":60,"refreshToken":"rt-3","refreshExpiresIn":null}})"}});
    AccountClient client(server.url(), "pellora", "cid");
    ASSERT_TRUE(client.refresh());
    EXPECT_EQ(store.load_access().value_or(""), "at-new");
    EXPECT_EQ(store.load_refresh().value_or(""), "rt-old");
    ASSERT_TRUE(client.refresh());
    EXPECT_EQ(store.load_refresh().value_or(""), "rt-3");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"refreshToken":"rt-old"})");
    EXPECT_FALSE(requests[0].has_header("X-Tovarine-Product"));
    // The second refresh sends rt-old again, because the first one replaced the access token and
    // left the refresh token as it was.
    EXPECT_EQ(requests[1].body, R"({"refreshToken":"rt-old"})");
}

TEST_F(CloudTokens, WithoutStoredTokensNothingIsSent) {
    FakeAccountServer server;
    AccountClient client(server.url(), "pellora", "cid");
    auto me = client.me();
    ASSERT_FALSE(me);
    // A missing token is an error raised before the network. The account client reports it as a
    // keyring error, while the sync client further down words the same situation as a missing
    // access token.
    EXPECT_TRUE(me.error().display().starts_with("keyring: ")) << me.error().display();
    auto refreshed = client.refresh();
    ASSERT_FALSE(refreshed);
    EXPECT_TRUE(refreshed.error().display().starts_with("keyring: "));
    CloudSync sync(server.url(), "dev-1");
    auto pulled = sync.pull_page(SyncKind::Rule, 0, 500);
    ASSERT_FALSE(pulled);
    EXPECT_TRUE(pulled.error().display().starts_with("missing access token: ")) << pulled.error().display();
    // Checked once at the end, so it covers the profile call, the refresh and the sync pull
    // together.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(CloudTokens, ProfileUsesTheStoredAccessTokenAndSignOutForgetsBoth) {
    keep("at-1", "rt-1");
    FakeAccountServer server;
    // Both replies come with HTTP status 200. The second is a refusal through its code field, so
    // the client has to look at the code in the body as well as at the status.
    server.answer("/v1/me", {{200, R"({"code":0,"msg":"","data":{"id":"u1","nickname":"小王"}})"},
                             {200, R"({"code":40101,"msg":"token expired"})"}});
    AccountClient client(server.url(), "pellora", "cid");
    auto me = client.me();
    ASSERT_TRUE(me) << me.error().display();
    EXPECT_EQ(me->nickname, "小王");
    // The reply leaves out these two fields. They come back as empty strings and do not turn the
    // profile into a decode error.
    EXPECT_EQ(me->avatar_url, "");
    EXPECT_EQ(me->admin_level, "");
    auto refused = client.me();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "server: 40101 token expired");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer at-1");
    EXPECT_EQ(requests[0].header("X-Tovarine-Product"), "pellora");

    ASSERT_TRUE(client.sign_out());
    EXPECT_FALSE(store.load_access());
    EXPECT_FALSE(store.load_refresh());
    EXPECT_TRUE(client.me().error().display().starts_with("keyring: "));
    // Still the two profile requests from before: neither the sign-out nor the profile call after
    // it reached this server.
    EXPECT_EQ(server.requests().size(), 2u);
}

// The profile picture reaches the page as a data: URL fetched over verified https, or not at all.
TEST(CloudAvatar, OnlyAnHttpsPictureWithinTheCapComesBackAsADataUrl) {
    using test_support::text_reply;
    // The certificate is made for localhost and also serves as its own trust anchor further down,
    // where its file is passed to the client as an extra CA.
    const auto identity = test_support::TestTlsIdentity::for_localhost();
    test_support::FakeOpenAiServer tls(identity);
    test_support::FakeOpenAiServer plain;
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "abc";
    // The length is given because the bytes contain NULs. Without it the string would stop after
    // RIFF and \x04, at 5 bytes in place of 16.
    const std::string webp = std::string("RIFF\x04\x00\x00\x00WEBPVP8 ", 16);
    struct Case {
        const char* name;
        std::optional<test_support::ScriptedReply> reply;  // none: nothing may be asked
        std::string url;                                    // empty: the TLS server's /a.png
        std::string expected;
    };
    // A picture needs a good status, an image type and bytes that match: PNG bytes sent as
    // text/html are refused, and so is HTML sent as image/png. The type in the result is
    // normalised, so "Image/JPEG; q=1" becomes image/jpeg. For the cap, the PNG is 11 bytes long:
    // adding kAvatarMaxBytes more goes 11 over, and adding kAvatarMaxBytes - 11 lands exactly on
    // the cap, which is still accepted. The "no address" case uses a blank because an empty url
    // selects the TLS server's picture.
    const std::vector<Case> cases = {
        {"png", text_reply(200, png, "image/png"), "", "data:image/png;base64,iVBORw0KGgphYmM="},
        {"jpeg with parameters, type in capitals", text_reply(200, "\xff\xd8\xff\xe0jpeg", "Image/JPEG; q=1"), "",
         "data:image/jpeg;base64,/9j/4GpwZWc="},
        {"webp", text_reply(200, webp, "image/webp"), "", "data:image/webp;base64,UklGRgQAAABXRUJQVlA4IA=="},
        {"a page, not a picture", text_reply(200, png, "text/html"), "", ""},
        {"declared a picture, is a page", text_reply(200, "<html><script>x</script></html>", "image/png"), "", ""},
        {"svg", text_reply(200, "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"), "", ""},
        {"no content type", text_reply(200, png, ""), "", ""},
        {"not found", text_reply(404, png, "image/png"), "", ""},
        {"past the cap", text_reply(200, png + std::string(AccountClient::kAvatarMaxBytes, 'x'), "image/png"), "", ""},
        {"just within the cap", text_reply(200, png + std::string(AccountClient::kAvatarMaxBytes - png.size(), 'x'), "image/png"),
         "", "data:image/png;base64,"},
        {"plain http", std::nullopt, plain.origin() + "/a.png", ""},
        {"no address", std::nullopt, " ", ""},
        {"another scheme", std::nullopt, "file:///etc/passwd", ""},
    };
    // The account address is under .invalid, a reserved name that does not resolve, so a picture
    // can only come from the url passed in. The extra CA file lets the local certificate pass
    // verification without turning verification off.
    AccountClient client("https://account.invalid", "pellora", "cid",
                         std::make_shared<core::CurlHttpClient>(core::CurlHttpClientOptions{.extra_ca_file = identity.certificate_file()}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both servers are counted together, so a request that goes to the wrong one is noticed
        // too.
        const size_t asked = tls.request_count() + plain.request_count();
        if (c.reply) tls.push(*c.reply);
        const auto got = client.avatar_data_url(c.url.empty() ? tls.origin() + "/a.png" : c.url);
        // For the picture exactly at the cap the table holds just the prefix. The length check
        // stands in for the rest: base64 turns 3 bytes into 4 characters, so a complete picture
        // gives a URL longer than the cap.
        if (c.expected == "data:image/png;base64,") {
            EXPECT_TRUE(got.starts_with(c.expected));
            EXPECT_GT(got.size(), AccountClient::kAvatarMaxBytes);
        } else {
            EXPECT_EQ(got, c.expected);
        }
        // A case with a reply costs exactly one request, even when the picture is refused
        // afterwards. A case without one must be turned down from the url alone.
        EXPECT_EQ(tls.request_count() + plain.request_count(), asked + (c.reply ? 1 : 0));
    }
    // The picture's host never sees the account's token.
    EXPECT_FALSE(tls.last_request().header("Authorization"));

    // Verification stays on: a certificate the client does not trust gives no picture.
    tls.push(text_reply(200, png, "image/png"));
    // Built without the extra CA. A good PNG is already queued, so the empty result is not down to
    // a missing picture.
    AccountClient untrusting("https://account.invalid", "pellora", "cid");
    EXPECT_EQ(untrusting.avatar_data_url(tls.origin() + "/a.png"), "");
}

TEST_F(CloudTokens, DeviceCodeSignInStoresTheTokensAtTheEnd) {
    FakeAccountServer server;
    // The 400 with authorization_pending means the user has not confirmed yet. It has to lead to
    // another poll and not to an error, which is why two requests are expected at the end.
    server.answer("/v1/auth/device/token",
                  {{400, R"({"error":"authorization_pending"})"},
                   {200, R"({"code":0,"data":{"accessToken":"at-d","expiresIn":60,"refreshToken":"rt-d"}})"}});
    AccountClient client(server.url(), "pellora", "cid");
    ASSERT_TRUE(client.wait_device_authorized("dc", std::chrono::seconds(0), std::chrono::seconds(60)));
    EXPECT_EQ(store.load_access().value_or(""), "at-d");
    EXPECT_EQ(store.load_refresh().value_or(""), "rt-d");
    EXPECT_EQ(server.requests().size(), 2u);
}

// Plays the browser: follows the redirect to the loopback listener with the given query.
std::string browser_redirect(const std::string& redirect_uri, const std::string& query) {
    const auto port = static_cast<uint16_t>(std::stoi(redirect_uri.substr(17, redirect_uri.rfind('/') - 17)));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // An empty reply makes the caller's check for a 200 status line fail.
        return {};
    }
    // The query goes out as given, without escaping, so callers must pass text that is already fit
    // for a URL.
    const std::string request = "GET /cb?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), 0);
    std::string reply;
    char buf[4096];
    // Reads until recv returns 0 or an error, so it depends on the listener closing the connection
    // once it has answered.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return reply;
}

TEST_F(CloudTokens, BrowserSignInExchangesTheCodeWithTheVerifierAndStoresTheTokens) {
    FakeAccountServer server;
    // An empty refreshToken with a zero lifetime counts as no token at all, so rt-kept stored
    // below must still be there after the exchange.
    server.answer("/v1/auth/token/exchange",
                  {{200, R"({"code":0,"data":{"accessToken":"at-p","expiresIn":60,"refreshToken":"","refreshExpiresIn":0}})"}});
    keep("at-old", "rt-kept");
    AccountClient client(server.url(), "pellora", "cid");
    auto session = client.pkce_start({"identity"});
    ASSERT_TRUE(session);
    // The wait blocks until the redirect arrives, so it runs on its own thread while this one
    // plays the browser. The future is declared after session and is destroyed first. Its
    // destructor joins the thread, so the captured reference stays valid even when an ASSERT
    // leaves the test early.
    auto waited = std::async(std::launch::async, [&] { return (*session)->wait_and_exchange(std::chrono::seconds(60)); });
    // The state has to be the session's own, as it ties the redirect to this sign-in.
    const std::string reply = browser_redirect((*session)->redirect_uri(), "code=C-9&state=" + (*session)->state());
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK"));
    auto r = waited.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(store.load_access().value_or(""), "at-p");
    EXPECT_EQ(store.load_refresh().value_or(""), "rt-kept");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["code"], "C-9");
    EXPECT_EQ(body["redirect_uri"], (*session)->redirect_uri());
    // The verifier sent is the one whose challenge went to the authorize page.
    const std::string challenge = tovarine::code_challenge_s256(body["code_verifier"].get<std::string>());
    // The trailing & makes the whole value match, where a longer challenge with the same beginning
    // would otherwise pass.
    EXPECT_NE((*session)->authorize_url().find("code_challenge=" + challenge + "&"), std::string::npos);
}

TEST_F(CloudTokens, SyncClientRequestsCarryTokenDeviceAndTheirShapes) {
    keep("at-s", "rt-s");
    FakeAccountServer server;
    // The reply has a nonzero code, a kind other than the one asked for and a negative cursor. The
    // page is still returned, with the cursor -4 unchanged.
    server.answer("/base/v1/pellora/sync/pull",
                  {{200, R"({"code":3,"msg":"","data":{"kind":"memory","items":[{"a":1}],"next_cursor":-4}})"}});
    server.answer("/base/v1/pellora/sync/push", {{200, R"({"code":0,"msg":"ok","data":{"accepted":2}})"}});
    // The unknown field "extra" must not make the device reply undecodable.
    server.answer("/base/v1/pellora/devices",
                  {{200, R"({"code":0,"msg":"ok","data":{"user_id":"u","device_id":"dev-1","name":"n","platform":"linux","app_version":"1","extra":true}})"}});
    // The trailing slashes are dropped and the path prefix is kept: the requests arrive under
    // /base/v1, not /base////v1.
    CloudSync sync(server.url() + "/base///", "dev-1");

    auto page = sync.pull_page(SyncKind::MailEvent, -5, 500);
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(page->next_cursor, -4);
    ASSERT_EQ(page->items.size(), 1u);
    auto accepted = sync.push(SyncKind::Rule, {nlohmann::json{{"b", 1}, {"a", 2}}, nlohmann::json{{"c", 3}}});
    ASSERT_TRUE(accepted);
    EXPECT_EQ(*accepted, 2u);
    auto device = sync.register_device("Pellora桌面端", "linux", "0.2.2-rc1");
    ASSERT_TRUE(device) << device.error().display();
    EXPECT_EQ(device->user_id, "u");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("Authorization"), "Bearer at-s");
        EXPECT_EQ(r.header("X-Pellora-Device-Id"), "dev-1");
        EXPECT_FALSE(r.has_header("X-Tovarine-Product"));
    }
    // Comparing the whole multimap also catches a parameter that is sent twice or was not
    // expected. The negative since goes out as it is.
    EXPECT_EQ(requests[0].params, (std::multimap<std::string, std::string>{{"kind", "mail_event"}, {"since", "-5"}, {"limit", "500"}}));
    // Inside an item the keys come out sorted, since nlohmann::json keeps objects in key order: b,
    // a is sent as a, b. The envelope has kind before items, which is not alphabetical, so its
    // order is fixed separately.
    EXPECT_EQ(requests[1].body, R"({"kind":"rule","items":[{"a":2,"b":1},{"c":3}]})");
    EXPECT_EQ(requests[2].body,
              R"({"device_id":"dev-1","name":"Pellora桌面端","platform":"linux","app_version":"0.2.2-rc1"})");
}

TEST_F(CloudTokens, SyncClientRepliesAreJudged) {
    keep("at-s", "rt-s");
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string expected;  // display prefix; empty: success
    };
    // A reply without a usable data.accepted is a decode error even when the status is a success,
    // as with the empty 204. 4294967296 is one more than a uint32_t can hold and must be refused,
    // not wrapped to 0. In the 401 case the server repeats the token, and the error text shows
    // ****** in its place. A listed error beside a valid count still passes as success.
    const std::vector<Case> cases = {
        {"no content", 204, "", "decode: "},
        {"server error", 500, R"({"code":500,"msg":"boom"})", R"(server 500: {"code":500,"msg":"boom"})"},
        {"refused token is not echoed", 401, "bad token at-s", "server 401: bad token ******"},
        {"null data", 200, R"({"code":0,"msg":"","data":null})", "decode: "},
        {"no data", 200, R"({"code":0,"msg":""})", "decode: "},
        {"no msg", 200, R"({"code":0,"data":{"accepted":1}})", "decode: "},
        {"negative accepted", 200, R"({"code":0,"msg":"","data":{"accepted":-1}})", "decode: "},
        {"too many accepted", 200, R"({"code":0,"msg":"","data":{"accepted":4294967296}})", "decode: "},
        {"errors listed", 200, R"({"code":0,"msg":"","data":{"accepted":1,"errors":["x"]}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so that a leftover answer cannot serve the next one.
        FakeAccountServer server;
        server.answer("/v1/pellora/sync/push", {{c.status, c.body}});
        CloudSync sync(server.url(), "dev-1");
        // An empty list of items is still sent, which is what lets the scripted reply decide the
        // result.
        auto r = sync.push_items(SyncKind::Memory, {});
        if (c.expected.empty()) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().display().starts_with(c.expected)) << r.error().display();
        }
    }
    FakeAccountServer server;
    // The data lacks next_cursor, so the page cannot be decoded.
    server.answer("/v1/pellora/sync/pull", {{200, R"({"code":0,"msg":"","data":{"kind":"rule","items":[]}})"}});
    CloudSync sync(server.url(), "dev-1");
    auto pulled = sync.pull(SyncKind::Rule, 0, 500);
    ASSERT_FALSE(pulled);
    // pull puts "transport: " in front of the client's own error text. pull_page, used below and
    // in the earlier tests, returns that text without the prefix.
    EXPECT_TRUE(pulled.error().display().starts_with("transport: decode: ")) << pulled.error().display();

    CloudSync remote("http://cloud.example.com", "dev-1");
    auto refused = remote.pull_page(SyncKind::Rule, 0, 500);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("http: "));
}

}  // namespace
}  // namespace pellora::app
