/*
 * Drives CurlHttpClient through real sockets against a local fake server and checks both sides of
 * the exchange. A test scripts the server's reply first, then builds an HttpRequest, sends it, and
 * reads the result together with what the server recorded. An HTTP status such as 404 comes back
 * as a normal response; an error means that no usable response was obtained, and its kind is
 * Adapter. The server's request count tells a request refused before it left from one that went
 * out and failed.
 */
#include "http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fake_openai_server.hpp"
#include "test_tls.hpp"

namespace pellora::core {
namespace {

using test_support::FakeOpenAiServer;
using test_support::TestTlsIdentity;
using test_support::text_reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CurlHttpClient, PostSendsBearerContentTypeAndBodyAndReadsTheWholeReply) {
    FakeOpenAiServer server;
    // With libcurl's default buffer a body of 300000 bytes arrives over many write callbacks, so
    // comparing it whole shows that the pieces are joined in order and none is lost.
    const std::string big(300000, 'x');
    server.push(text_reply(201, big));
    CurlHttpClient client;

    auto request = HttpRequest::post(server.origin() + "/v1/things?x=1", R"({"a":1})", "application/json");
    request.bearer_token = "sk-secret";
    request.headers.push_back({"X-Device", "device-1"});
    auto response = client.send(request);

    // The fatal assertion must come before any use of response->, because reading the value of a
    // result that holds an error is undefined.
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, big);
    EXPECT_EQ(response->content_type, "text/plain");
    const auto seen = server.last_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/v1/things");
    // The target keeps the query string while the path drops it, so both are checked.
    EXPECT_EQ(seen.target, "/v1/things?x=1");
    EXPECT_EQ(seen.header("authorization"), "Bearer sk-secret");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    EXPECT_EQ(seen.header("x-device"), "device-1");
    // libcurl can add "Expect: 100-continue" to a POST by itself, which costs a wait when a server
    // does not answer it. No such header may show up here.
    EXPECT_EQ(seen.header("expect"), std::nullopt);
    EXPECT_EQ(seen.body, R"({"a":1})");
}

TEST(CurlHttpClient, GetAndErrorStatusesAreResponses) {
    FakeOpenAiServer server;
    server.push(text_reply(404, "nothing here"));
    CurlHttpClient client;
    auto response = client.send(HttpRequest::get(server.origin() + "/missing"));
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, "nothing here");
    const auto seen = server.last_request();
    EXPECT_EQ(seen.method, "GET");
    // Without a bearer_token the header is absent altogether, not sent with an empty value.
    EXPECT_EQ(seen.header("authorization"), std::nullopt);
    EXPECT_EQ(seen.body, "");
}

TEST(CurlHttpClient, ZeroTimeOutStillEndsTheRequest) {
    FakeOpenAiServer server;
    auto slow = text_reply(200, "late");
    // The delay is far longer than the test should take. If the request had no time limit, the 200
    // reply would arrive after 20 seconds and the assertion below would fail.
    slow.delay = std::chrono::seconds(20);
    server.push(slow);
    CurlHttpClient client;
    auto request = HttpRequest::get(server.origin() + "/slow");
    // libcurl reads a timeout of 0 as "no limit", so the client has to turn it into a real limit
    // before passing it on.
    request.timeout = std::chrono::milliseconds(0);
    auto response = client.send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), CoreErrorKind::Adapter);
    EXPECT_THAT(response.error().message(), StartsWith("HTTP request failed: Timeout was reached"));
}

TEST(CurlHttpClient, OneClientServesSeveralThreads) {
    FakeOpenAiServer server;
    server.set_fallback(text_reply(200, "pong"));
    CurlHttpClient client;
    constexpr int kThreads = 8;
    constexpr int kEach = 5;
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes t while earlier threads
        // still run. The rest is captured by reference, which holds because the threads are joined
        // before those locals go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto r = client.send(HttpRequest::post(server.origin() + "/ping", std::to_string(t), "text/plain"));
                // Threads only count successes. A fatal assertion in here would leave the lambda
                // and not the test, so the verdict is given after the joins.
                if (r && r->status == 200 && r->body == "pong") ++answered;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(answered.load(), kThreads * kEach);
    // 8 threads with 5 requests give 40. An equal count on the server also rules out hidden
    // retries.
    EXPECT_EQ(server.request_count(), static_cast<size_t>(kThreads * kEach));
}

// One request that must fail. Only the start of the message is compared, since the remainder of a
// transport error is libcurl's own wording.
struct RefusedCase {
    std::string name;
    HttpRequest request;
    std::string message_start;
};

TEST(CurlHttpClient, RefusesUnsafeOrUnreachableRequests) {
    FakeOpenAiServer server;
    auto crlf_token = HttpRequest::get(server.origin() + "/x");
    // Written out as it stands, this value would end the Authorization line and start a second
    // header, so it must be refused before anything is sent.
    crlf_token.bearer_token = "sk-1\r\nX-Injected: yes";
    auto crlf_header = HttpRequest::get(server.origin() + "/x");
    // A lone line feed is enough to be refused; no carriage return is needed.
    crlf_header.headers.push_back({"X-A", "1\nX-Injected: yes"});
    const std::vector<RefusedCase> cases = {
        {"file URL", HttpRequest::get("file:///etc/hostname"), "HTTP request failed: "},
        {"other protocol", HttpRequest::get("ftp://127.0.0.1/"), "HTTP request failed: "},
        {"empty URL", HttpRequest::get(""), "HTTP request failed: "},
        {"bare path", HttpRequest::post("/chat/completions", "{}", "application/json"), "HTTP request failed: "},
        {"line break in the bearer token", crlf_token, "HTTP request holds a line break"},
        {"line break in a header", crlf_header, "HTTP request holds a line break"},
    };
    CurlHttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = client.send(c.request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CoreErrorKind::Adapter);
        EXPECT_THAT(r.error().message(), StartsWith(c.message_start));
    }
    // Both line-break cases point at the running server, so zero requests proves that they were
    // stopped on the client's side.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(CurlHttpClient, KeysTravelOverPlainHttpOnlyToThisMachine) {
    FakeOpenAiServer server;
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string name, url;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"remote name", "http://example.org/v1/chat/completions", true},
        {"scheme in capitals", "HTTP://example.org/v1", true},
        {"private address", "http://10.0.0.5:8080/v1", true},
        {"loopback-looking name", "http://127.0.0.1.example.org/v1", true},
        {"user part before the host", "http://127.0.0.1@example.org/v1", true},
        {"loopback address", "http://127.0.0.1:" + port + "/v1", false},
        {"localhost", "http://localhost:" + port + "/v1", false},
        {"localhost in capitals", "http://LocalHost:" + port + "/v1", false},
    };
    CurlHttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A reply is queued in refused cases too and stays unused there. The replies are
        // identical, so a leftover one serves a later case equally well.
        server.push(text_reply(200, "ok"));
        auto request = HttpRequest::get(c.url);
        request.bearer_token = "sk-secret";
        auto r = client.send(request);
        if (c.refused) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), CoreErrorKind::Adapter);
            EXPECT_THAT(r.error().message(), HasSubstr("use an https:// URL"));
            // Error messages can end up in logs, so the key itself must not be quoted in them.
            EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("sk-secret")));
        } else {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->status, 200);
        }
    }
    // Only the three loopback cases may reach the server.
    EXPECT_EQ(server.request_count(), 3u);

    // Without a key a plain-http server elsewhere on the network is reached as before.
    auto keyless = client.send(HttpRequest::get("http://pellora-test.invalid/v1"));
    ASSERT_FALSE(keyless);
    EXPECT_THAT(keyless.error().message(), ::testing::Not(HasSubstr("https://")));
}

TEST(CurlHttpClient, ConnectionRefusedIsAnAdapterError) {
    std::string origin;
    {
        // The inner block destroys the server and keeps its origin, which leaves an address where
        // nothing listens any more.
        FakeOpenAiServer server;
        origin = server.origin();
    }
    CurlHttpClient client;
    auto r = client.send(HttpRequest::get(origin + "/gone"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Adapter);
    EXPECT_THAT(r.error().message(), StartsWith("HTTP request failed: "));
}

TEST(CurlHttpClient, ReplyBeyondTheLimitFails) {
    FakeOpenAiServer server;
    server.push(text_reply(200, std::string(5000, 'y')));
    CurlHttpClient client;
    auto request = HttpRequest::get(server.origin() + "/big");
    request.max_response_bytes = 4096;
    auto r = client.send(request);
    ASSERT_FALSE(r);
    // The 5000-byte body exceeds the 4096 allowed, so the send fails despite status 200, and no
    // shortened body is returned.
    EXPECT_EQ(r.error(), CoreError::adapter("HTTP response body is larger than 4096 bytes"));
}

// Verification stays on: a server is trusted only through a CA the caller names, and only for the host
// name in its certificate.
TEST(CurlHttpClient, TlsVerifiesPeerAndHost) {
    const auto identity = TestTlsIdentity::for_localhost();
    FakeOpenAiServer server(identity);
    server.set_fallback(text_reply(200, "secure"));
    const std::string path = "/v1/chat/completions";

    // The server's own certificate file serves as the extra CA, so the chain check can succeed for
    // this client.
    CurlHttpClient trusting({.extra_ca_file = identity.certificate_file()});
    auto ok = trusting.send(HttpRequest::get(server.origin() + path));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->body, "secure");

    CurlHttpClient system_roots_only;
    auto untrusted = system_roots_only.send(HttpRequest::get(server.origin() + path));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind(), CoreErrorKind::Adapter);
    EXPECT_THAT(untrusted.error().message(), HasSubstr("certificate"));

    // The certificate names "localhost", not the address.
    auto wrong_host = trusting.send(HttpRequest::get("https://127.0.0.1:" + std::to_string(server.port()) + path));
    ASSERT_FALSE(wrong_host);
    EXPECT_EQ(wrong_host.error().kind(), CoreErrorKind::Adapter);
    EXPECT_THAT(wrong_host.error().message(), HasSubstr("127.0.0.1"));
    // The two failed handshakes never got as far as an HTTP request, so only the first call is
    // counted.
    EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace pellora::core
