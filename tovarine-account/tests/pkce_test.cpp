// The browser sign-in: random texts, decoding, the authorize address, the code exchange, and
// the callback server driven over raw sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>

#include "fake_account_server.hpp"
#include "pkce.hpp"

namespace tovarine {
namespace {

using testing::FakeAccountServer;

// Connects to the listener, sends `request` (nothing when empty) and reads the whole reply.
std::string talk(uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // Returned as text and not as a test failure, since one test expects a closed port.
        return "connect failed";
    }
    // Connects and leaves without a byte, which gives the server a client that sends no request.
    if (request.empty()) {
        ::close(fd);
        return {};
    }
    ::send(fd, request.data(), request.size(), 0);
    std::string reply;
    char buf[4096];
    // Reads until the peer closes or an error occurs, so it relies on the server closing the
    // connection after its reply.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return reply;
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Builds the complete expected reply with the length taken from `body`. Tests compare it byte for
// byte, so the order of the headers counts as well.
std::string plain(int status, const char* reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(PkceTest, RandomTextsHaveTheirLengthsAndDiffer) {
    // Unpadded base64 needs one character for every six bits, rounded up: 32 bytes are 256 bits
    // and give 43, 16 bytes give 22, and 1 byte gives 2.
    EXPECT_EQ(random_url_safe(32).size(), 43u);
    EXPECT_EQ(random_url_safe(16).size(), 22u);
    EXPECT_EQ(random_url_safe(1).size(), 2u);
    EXPECT_NE(random_url_safe(16), random_url_safe(16));
    EXPECT_EQ(random_url_safe(32).find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // RFC 7636, appendix B.
    EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PkceTest, UrlDecode) {
    // Decoding is a single pass: `%2B` becomes a plus that is not turned into a space afterwards.
    // Incomplete or non-hex escapes stay as they are, including a lone percent sign at the end.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%41", "A"}, {"%2B", "+"}, {"+", " "}, {"%zz", "%zz"}, {"x%4", "x%4"}, {"%", "%"},
        {"a%2Bb+c", "a+b c"}, {"%2f%2F", "//"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(url_decode(in), out);
    }
}

TEST(PkceTest, AuthorizeAddressCarriesThePairsFormEncoded) {
    // The slash at the end of the base is kept, hence `//authorize`, and the redirect address is
    // escaped so that its colons and slashes stay inside one value.
    auto url = build_authorize_url("https://acc.example/", "pellora-desktop", "http://127.0.0.1:5555/cb", "CH",
                                   "ST", {"identity"});
    ASSERT_TRUE(url);
    EXPECT_EQ(*url,
              "https://acc.example//authorize?response_type=code&client_id=pellora-desktop"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcb&code_challenge=CH&code_challenge_method=S256"
              "&state=ST&scope=identity");
    // The path is appended to the base as text, so here it follows the query. As the base already
    // has a question mark, the pairs start with `&`. Scopes are joined by a space, which the form
    // encoding writes as a plus: `a` and `b` become `a+b`.
    auto with_query = build_authorize_url("https://acc.example/x?tenant=a", "c", "r", "h", "s", {"a", "b"});
    ASSERT_TRUE(with_query);
    EXPECT_EQ(*with_query, "https://acc.example/x?tenant=a/authorize&response_type=code&client_id=c&redirect_uri=r"
                           "&code_challenge=h&code_challenge_method=S256&state=s&scope=a+b");
    EXPECT_FALSE(build_authorize_url("not a url", "c", "r", "h", "s", {"identity"}));
}

// Both sessions are alive at the same time and each holds its listener, so the system cannot give
// them the same port.
TEST(PkceTest, TwoSignInsHaveTheirOwnPortsStatesAndVerifiers) {
    AccountClient client("https://acc.example", "pellora", "cid");
    auto a = client.pkce_start({"identity"});
    auto b = client.pkce_start({"identity"});
    ASSERT_TRUE(a && b);
    EXPECT_NE((*a)->port(), (*b)->port());
    EXPECT_NE((*a)->state(), (*b)->state());
    EXPECT_EQ((*a)->redirect_uri(), "http://127.0.0.1:" + std::to_string((*a)->port()) + "/cb");
    EXPECT_TRUE((*a)->authorize_url().starts_with("https://acc.example/authorize?response_type=code&client_id=cid"));
    EXPECT_NE((*a)->authorize_url().find("&state=" + (*a)->state() + "&scope=identity"), std::string::npos);

    // The rule for plain http applies when the sign-in starts, so no session comes back for such a
    // base.
    auto plain = AccountClient("http://acc.example", "pellora", "cid").pkce_start({"identity"});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind(), Error::Kind::Http);
}

// The replies are in the order of the requests; a request that was empty has an empty reply.
struct Served {
    std::vector<std::string> replies;
    CallbackOutcome outcome;
};

// Runs the server with the state "S" and sends the requests one after another.
Served serve(const std::vector<std::string>& requests) {
    auto listener = LoopbackListener::bind();
    EXPECT_TRUE(listener);
    // The server runs on its own thread because `talk` blocks until it is answered. The limit of
    // 20 seconds keeps a server that never judges a callback from hanging the test.
    auto future = std::async(std::launch::async, [&] {
        return accept_callback(*listener, "S", std::chrono::steady_clock::now() + std::chrono::seconds(20));
    });
    Served out;
    // One at a time: a reply is read to its end before the next request goes out, so the order
    // seen by the server is certain.
    for (const auto& r : requests) out.replies.push_back(talk(listener->port(), r));
    // Blocks until the server returns, so the list should end with a request that is judged;
    // otherwise this waits for the deadline.
    out.outcome = future.get();
    return out;
}

// Sends one callback per case and checks both sides: the bytes the browser gets and the outcome
// the waiting code gets. A refused callback also ends the wait, with the text of its 400 reply as
// the failure.
TEST(CallbackServerTest, JudgesTheCallbackAndAnswersExactBytes) {
    struct Case {
        const char* name;
        std::string target;
        std::string reply_prefix;  // the whole reply for plain answers
        std::optional<std::string> code;
        std::optional<std::string> error;
        std::optional<std::string> failure;
    };
    // The path may continue after `/cb/`, and values are decoded: `a%2Bb+c` gives `a+b c`. Names
    // are matched as sent, so neither `Code` nor `%63ode` counts as `code`. Of repeated codes the
    // last is taken, and an empty code is treated like a missing one. An `error` without a value
    // is still a refusal, with empty text.
    const std::vector<Case> cases = {
        {"code", "/cb?code=A1&state=S", "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", "A1", {}, {}},
        {"decoded code", "/cb/extra?code=a%2Bb+c&state=S", "HTTP/1.1 200 OK", "a+b c", {}, {}},
        {"last code wins", "/cb?code=a&code=b&state=S", "HTTP/1.1 200 OK", "b", {}, {}},
        {"empty code", "/cb?code=&state=S", plain(400, "Bad Request", "missing code"), {}, {}, "missing code"},
        {"no code", "/cb?state=S&Code=x&%63ode=y", plain(400, "Bad Request", "missing code"), {}, {}, "missing code"},
        {"no state", "/cb?code=A1", plain(400, "Bad Request", "state mismatch"), {}, {}, "state mismatch"},
        {"state in other case", "/cb?code=A1&state=s", plain(400, "Bad Request", "state mismatch"), {}, {},
         "state mismatch"},
        {"refusal", "/cb?error=access_denied&state=S", "HTTP/1.1 200 OK", {}, "access_denied", {}},
        {"refusal without value", "/cb?error&state=S", "HTTP/1.1 200 OK", {}, "", {}},
        // A refusal must carry this sign-in's state like a success does.
        {"refusal with a wrong state", "/cb?error=access_denied&state=X", plain(400, "Bad Request", "state mismatch"),
         {}, {}, "state mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto served = serve({get(c.target)});
        ASSERT_EQ(served.replies.size(), 1u);
        EXPECT_TRUE(served.replies[0].starts_with(c.reply_prefix)) << served.replies[0];
        if (c.failure) {
            auto* f = std::get_if<CallbackFailure>(&served.outcome);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->text, *c.failure);
        } else {
            auto* r = std::get_if<CallbackResult>(&served.outcome);
            ASSERT_NE(r, nullptr);
            // Both fields are compared, so a success must leave `error` unset and a refusal must
            // leave `code` unset.
            EXPECT_EQ(r->code, c.code);
            EXPECT_EQ(r->error, c.error);
        }
    }
}

// Sends four requests that must not end the wait, then one that does. The method is case
// sensitive, so `get` is refused with 405 even on a valid callback; the code `x` it carries must
// not be taken. The empty entry is a client that hangs up silently. The final request ends its
// lines with a bare newline and is still accepted.
TEST(CallbackServerTest, OtherRequestsAreAnsweredAndTheServerKeepsWaiting) {
    auto served = serve({"POST /cb HTTP/1.1\r\n\r\n", "get /cb?code=x&state=S HTTP/1.1\r\n\r\n",
                         get("/favicon.ico"), "", "GET /cb?code=Z&state=S HTTP/1.1\n\n"});
    ASSERT_EQ(served.replies.size(), 5u);
    EXPECT_EQ(served.replies[0], plain(405, "Method Not Allowed", "method not allowed"));
    EXPECT_EQ(served.replies[1], plain(405, "Method Not Allowed", "method not allowed"));
    EXPECT_EQ(served.replies[2], plain(404, "Not Found", "not found"));
    const std::string page = success_page();
    EXPECT_EQ(served.replies[4], "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                     std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    auto* r = std::get_if<CallbackResult>(&served.outcome);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code, "Z");
}

TEST(CallbackServerTest, TheDeadlineEndsAWaitAlsoWhileAClientSendsNothing) {
    auto listener = LoopbackListener::bind();
    ASSERT_TRUE(listener);
    // A deadline already in the past gives a timeout with no client at all. The listener stays
    // open after it and is used again below.
    EXPECT_TRUE(std::holds_alternative<CallbackTimeout>(
        accept_callback(*listener, "S", std::chrono::steady_clock::now() - std::chrono::seconds(1))));

    // A silent connection holds the server until the deadline.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listener->port());
    // Succeeds before anything accepts, because the kernel completes connections to a listening
    // socket and queues them. The next call therefore finds this silent client waiting, and its
    // limit of 50 milliseconds has to cover reading as well as accepting.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_TRUE(std::holds_alternative<CallbackTimeout>(
        accept_callback(*listener, "S", std::chrono::steady_clock::now() + std::chrono::milliseconds(50))));
    ::close(fd);
}

TEST(CallbackServerTest, TheRefusalPageEscapesTheErrorValue) {
    const std::string page = denied_page("<b>\"x\"&'y'</b>");
    // The ampersand of an inserted entity must not be escaped again: `<` gives `&lt;` and not
    // `&amp;lt;`.
    EXPECT_NE(page.find("&lt;b&gt;&quot;x&quot;&amp;&#39;y&#39;&lt;/b&gt;"), std::string::npos);
    // Holds only while the page's own markup has no plain `<b>` tag.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
}

TEST(CallbackServerTest, AnsweredSignInsTakeNoSecondRequest) {
    // After the callback is judged the wait ends and the session closes its listener.
    auto client = AccountClient("http://127.0.0.1:1", "pellora", "cid");
    // The base is a loopback address, so plain http is allowed. The refusal below is reported
    // without a code exchange, so no account service has to run there.
    auto session = client.pkce_start({"identity"});
    ASSERT_TRUE(session);
    const uint16_t port = (*session)->port();
    auto waited = std::async(std::launch::async, [&] { return (*session)->wait_and_exchange(std::chrono::seconds(60)); });
    // The session's own state is sent back; with any other the reply would be a 400 and not the
    // refusal page.
    EXPECT_TRUE(talk(port, get("/cb?error=access_denied&state=" + (*session)->state())).starts_with("HTTP/1.1 200 OK"));
    // Waits for the other thread, which uses the session until its call returns; only then may the
    // session be destroyed.
    auto r = waited.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "server: -1 authorize denied: access_denied");
    // The arrow reaches the pointer inside the result, so this destroys the session and with it
    // the listener. The connection attempt that follows must then fail.
    session->reset();
    EXPECT_EQ(talk(port, get("/cb")), "connect failed");
}

// Exchanges a code once per case against a fresh server and checks the judged reply and the
// request.
TEST(PkceExchangeTest, RepliesAreJudged) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string expected;  // empty: success
    };
    const std::string data = R"({"accessToken":"a","expiresIn":60,"refreshToken":"","refreshExpiresIn":0})";
    // With status 200 the envelope's code is judged first, so code 3 fails although tokens are
    // present. With status 400, `invalid_grant` gives its `message` if there is one and the bare
    // word otherwise. A 400 that is not JSON and a 502 fall back to the HTTP status, which then
    // also serves as the error code.
    const std::vector<Case> cases = {
        {"success", 200, R"({"code":0,"data":)" + data + "}", ""},
        {"refusal with data", 200, R"({"code":3,"msg":"no","data":)" + data + "}", "server: 3 no"},
        {"no data", 200, R"({"code":7})", "server: 7 "},
        {"unreadable", 200, "nope", "server: -1 decode token exchange: "},
        {"invalid grant", 400, R"({"error":"invalid_grant"})", "server: -1 invalid_grant"},
        {"invalid grant with message", 400, R"({"error":"invalid_grant","message":"code used"})",
         "server: -1 code used"},
        {"not json", 400, "<html>", "server: 400 token exchange http 400 Bad Request"},
        {"bad gateway", 502, "{}", "server: 502 token exchange http 502 Bad Gateway"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAccountServer server;
        server.answer("/v1/auth/token/exchange", {{c.status, c.body}});
        AccountClient client(server.url(), "pellora", "cid");
        auto r = client.pkce_exchange("the-code", "the-verifier", "http://127.0.0.1:9/cb");
        if (c.expected.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->access_token, "a");
            // The reply holds an empty refresh token and a lifetime of 0; both must read as
            // absent.
            EXPECT_FALSE(r->refresh_token.has_value());
            EXPECT_FALSE(r->refresh_expires_in.has_value());
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().display().starts_with(c.expected)) << r.error().display();
            // An expected text that ends in a space is only a prefix, since parser text may follow
            // it. For the others, the equal size together with the matching prefix makes the
            // comparison exact.
            if (c.expected.back() != ' ') {
                EXPECT_EQ(r.error().display().size(), c.expected.size());
            }
        }
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("X-Tovarine-Product"), "pellora");
        // The keys here use underscores and stand in alphabetical order, unlike the camel case of
        // the device code requests.
        EXPECT_EQ(requests[0].body,
                  R"({"client_id":"cid","code":"the-code","code_verifier":"the-verifier",)"
                  R"("grant_type":"authorization_code","redirect_uri":"http://127.0.0.1:9/cb"})");
    }
}

}  // namespace
}  // namespace tovarine
