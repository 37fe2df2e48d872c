// The account client against a fake account service: request shapes, envelope judging and the poll's
// waiting answers. Operations that read or write tokens are tested with the real keychain in the
// application's tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_account_server.hpp"
#include "lib.hpp"

namespace tovarine {
namespace {

using testing::Answer;
using testing::FakeAccountServer;

// Adjacent raw literals join into one envelope; the record that the client returns sits under
// `data`.
const char* kStartOk =
    R"({"code":0,"msg":"ok","data":{"deviceCode":"dc","userCode":"UC-1","verificationUri":"https://v",)"
    R"("verificationUriComplete":"https://v?c=UC-1","expiresIn":600,"interval":5}})";

TEST(AccountClientTest, StartDeviceCodeSendsItsRequestAndReadsTheRecord) {
    FakeAccountServer server;
    server.answer("/v1/auth/device/code", {{200, kStartOk}});
    AccountClient client(server.url(), "pellora", "pellora-desktop");
    auto started = client.start_device_code();
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->device_code, "dc");
    EXPECT_EQ(started->user_code, "UC-1");
    EXPECT_EQ(started->verification_uri_complete, "https://v?c=UC-1");
    EXPECT_EQ(started->expires_in, 600u);
    EXPECT_EQ(started->interval, 5u);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("X-Tovarine-Product"), "pellora");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // Compared as text, so the key order and the absence of spaces are fixed as well as the
    // values.
    EXPECT_EQ(requests[0].body, R"({"clientId":"pellora-desktop","scope":["identity"]})");
}

// Judges one reply per case, each with a fresh server. A non-empty `expected` is only a prefix of
// the error text, because the parser's own words follow "http: ".
TEST(AccountClientTest, EnvelopesAreJudgedByTheirCodeAndData) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string expected;  // empty: success
    };
    const std::string data =
        R"({"deviceCode":"d","userCode":"u","verificationUri":"v","verificationUriComplete":"w","expiresIn":1,"interval":0})";
    // The HTTP status does not decide: a 500 with code 0 and data succeeds. The code is judged
    // before the data, so code 7 fails as "server: 7 x" although its record is complete. An absent
    // `msg` reads as empty, while a null one makes the envelope unreadable, as do a fraction for
    // an integer and a repeated key.
    const std::vector<Case> cases = {
        {"success", 200, R"({"code":0,"data":)" + data + "}", ""},
        {"status 500 with a good envelope", 500, R"({"code":0,"msg":"","data":)" + data + "}", ""},
        {"null data", 200, R"({"code":0,"data":null})", "server: -1 missing data"},
        {"no data", 200, R"({"code":0})", "server: -1 missing data"},
        {"refusal", 200, R"({"code":7,"msg":"x","data":)" + data + "}", "server: 7 x"},
        {"refusal without msg", 200, R"({"code":7})", "server: 7 "},
        {"null msg", 200, R"({"code":0,"msg":null,"data":)" + data + "}", "http: "},
        {"not json", 502, "<html>bad gateway</html>", "http: "},
        {"fractional interval", 200,
         R"({"code":0,"data":{"deviceCode":"d","userCode":"u","verificationUri":"v","verificationUriComplete":"w","expiresIn":1,"interval":1.5}})",
         "http: "},
        {"duplicate key", 200, R"({"code":0,"code":0,"data":)" + data + "}", "http: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAccountServer server;
        server.answer("/v1/auth/device/code", {{c.status, c.body}});
        AccountClient client(server.url(), "pellora", "id");
        auto r = client.start_device_code();
        if (c.expected.empty()) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().display().starts_with(c.expected)) << r.error().display();
            // The prefix alone would leave the category to the wording, so the kind is checked
            // too.
            if (c.expected == "http: ") {
                EXPECT_EQ(r.error().kind(), Error::Kind::Http);
            }
        }
    }
}

TEST(AccountClientTest, PollReadsTheWaitingAnswersOnlyFromStatus400) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string expected;
    };
    // Three words under `error` with status 400 have results of their own. Other replies are read
    // as envelopes: `access_denied` has no `code` and ends in a decode error, as does `slow_down`
    // with status 200, while code 40001 becomes a server refusal even with status 400.
    const std::vector<Case> cases = {
        {"pending", 400, R"({"error":"authorization_pending"})", "authorization pending"},
        {"slow down", 400, R"({"error":"slow_down"})", "slow down"},
        {"expired", 400, R"({"error":"expired_token"})", "device code expired"},
        {"slow down with status 200 is an envelope", 200, R"({"error":"slow_down"})", "server: -1 decode: "},
        {"another word", 400, R"({"error":"access_denied"})", "server: -1 decode: "},
        {"refusal envelope", 400, R"({"code":40001,"msg":"denied"})", "server: 40001 denied"},
        {"tokens", 200, R"({"code":0,"data":{"accessToken":"a","expiresIn":60}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAccountServer server;
        server.answer("/v1/auth/device/token", {{c.status, c.body}});
        AccountClient client(server.url(), "pellora", "cid");
        auto r = client.poll_device_code("dev-1");
        if (c.expected.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->access_token, "a");
            // A reply without `refreshToken` must read as no token, not as an empty one.
            EXPECT_FALSE(r->refresh_token.has_value());
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().display().starts_with(c.expected)) << r.error().display();
        }
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // One poll sends exactly one request, whatever the answer; repeating is left to the wait
        // loop.
        EXPECT_EQ(requests[0].body, R"({"clientId":"cid","deviceCode":"dev-1"})");
    }
}

// Runs the wait loop on a fake clock. From an interval of 2 it sleeps 2 and is told to slow down,
// sleeps 7 and is told again, then sleeps 12, and another 12 since a pending answer leaves the
// interval alone. The fake clock has then moved 33 seconds of 3600, so the expired answer ends the
// wait and not the deadline.
TEST(AccountClientTest, WaitStopsAtOnceOnAnExpiredCodeWithoutSleepingPastIt) {
    FakeAccountServer server;
    server.answer("/v1/auth/device/token", {{400, R"({"error":"slow_down"})"},
                                            {400, R"({"error":"slow_down"})"},
                                            {400, R"({"error":"authorization_pending"})"},
                                            {400, R"({"error":"expired_token"})"}});
    AccountClient client(server.url(), "pellora", "cid");
    std::vector<int64_t> sleeps;
    auto now = std::chrono::steady_clock::now();
    // Sleeping only moves `now` forward, so the loop sees time pass without real delay. The hooks
    // hold references to these locals, which must outlive the wait.
    client.set_wait_hooks({[&](std::chrono::seconds s) {
                               sleeps.push_back(s.count());
                               now += s;
                           },
                           [&] { return now; }});
    auto r = client.wait_device_authorized("dc", std::chrono::seconds(2), std::chrono::seconds(3600));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "device code expired");
    // Each slow down adds five seconds for every later poll.
    EXPECT_EQ(sleeps, (std::vector<int64_t>{2, 7, 12, 12}));
    EXPECT_EQ(server.requests().size(), 4u);
}

// With a lifetime of zero the loop still sleeps one interval and polls once before it gives up,
// with the same text as an expired code. The fake server repeats its only answer, so nothing but
// the deadline can end this wait.
TEST(AccountClientTest, WaitPastItsDeadlineEndsAfterOnePoll) {
    FakeAccountServer server;
    server.answer("/v1/auth/device/token", {{400, R"({"error":"authorization_pending"})"}});
    AccountClient client(server.url(), "pellora", "cid");
    auto now = std::chrono::steady_clock::now();
    int sleeps = 0;
    client.set_wait_hooks({[&](std::chrono::seconds s) {
                               ++sleeps;
                               now += s;
                           },
                           [&] { return now; }});
    auto r = client.wait_device_authorized("dc", std::chrono::seconds(5), std::chrono::seconds(0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "device code expired");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(sleeps, 1);
}

TEST(AccountClientTest, ABaseUrlIsUsedUnchangedAndPlainHttpOnlyReachesThisMachine) {
    FakeAccountServer server;
    // The path has two slashes because the base ends in one and the client adds its path, which
    // starts with another, without merging them.
    server.answer("//v1/auth/device/code", {{200, kStartOk}});
    AccountClient slash(server.url() + "/", "pellora", "id");
    EXPECT_TRUE(slash.start_device_code());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "//v1/auth/device/code");

    // Plain http to a host that is not loopback ends in an error of kind Http, the kind also used
    // for unreadable replies.
    AccountClient remote("http://accounts.example.com", "pellora", "id");
    auto r = remote.start_device_code();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Http);
}

// The scheme is matched without regard to case, and https needs a host. Plain http passes only for
// loopback hosts, with or without a port or path. The whole host must match:
// `127.0.0.1.evil.example` starts like a loopback address but is an ordinary name.
TEST(AccountClientTest, EndpointRule) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://account.tovarine.com", true}, {"HTTPS://x.example", true},  {"http://127.0.0.1:8080", true},
        {"http://localhost/x", true},           {"http://[::1]:9/", true},     {"http://example.com", false},
        {"http://127.evil.example", false},     {"http://127.0.0.1.evil.example", false},
        {"ftp://127.0.0.1", false},             {"https://", false},
    };
    for (const auto& [url, allowed] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(endpoint_allowed(url), allowed);
    }
}

}  // namespace
}  // namespace tovarine
