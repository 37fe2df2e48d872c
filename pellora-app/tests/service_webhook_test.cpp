// The group-bot dispatcher against a loopback bot: the bodies each bot expects, DingTalk's signature
// checked by an HMAC computed here from SHA-256 alone, and every kind of reply.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_openai_server.hpp"
#include "service/core/settings.hpp"
#include "service/notify/group_bot.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using core::NotificationOutcome;
using core::WebhookKind;
using test_support::FakeOpenAiServer;
using test_support::ScriptedReply;

// Returns the 32 raw digest bytes, not hex text. The HMAC and base64 steps below work on raw
// bytes, so a hex form would give a different signature.
std::string sha256(std::string_view data) {
    std::array<unsigned char, 32> out{};
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(out.data()), n);
}

// RFC 2104 spelled out, so the dispatcher's use of the library is checked against the definition.
std::string hmac_sha256(std::string key, std::string_view message) {
    // Keys longer than the 64-byte block are replaced by their digest, then zero bytes fill up to
    // 64. A key of 70 bytes becomes 32 digest bytes and 32 zeros; one of exactly 64 is used as it
    // is.
    if (key.size() > 64) key = sha256(key);
    key.resize(64, '\0');
    std::string inner(64, '\0'), outer(64, '\0');
    for (size_t i = 0; i < 64; ++i) {
        inner[i] = static_cast<char>(key[i] ^ 0x36);
        outer[i] = static_cast<char>(key[i] ^ 0x5c);
    }
    // The inner digest is joined to the outer pad as raw bytes and hashed again. Swapping the two
    // pads would still give 32 bytes, but not an HMAC.
    return sha256(outer + sha256(inner + std::string(message)));
}

// Each group of three bytes becomes four characters, with '=' for missing bytes. A 32-byte digest
// makes eleven groups, the last with two bytes, so the result has 44 characters and ends in a
// single '='.
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast through uint8_t matters: where char is signed, a byte of 0x80 or above would be
        // sign-extended and spoil the upper bits.
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// Returns the value still percent-encoded, or an empty string when the name is absent. The search
// is for the plain text "name=", so the name must not also end an earlier parameter's name.
std::string query_value(const std::string& target, const std::string& name) {
    const size_t at = target.find(name + "=");
    if (at == std::string::npos) return {};
    const size_t start = at + name.size() + 1;
    // For the last parameter find gives npos; the length is then huge and substr cuts it at the
    // end of the string.
    return target.substr(start, target.find('&', start) - start);
}

// Decodes %XX only and leaves '+' alone, unlike form decoding, which would turn it into a space.
// So "%2B" becomes '+', and an unescaped '+' stays visible as such.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            // Skips the two hex digits; the loop's own step then passes the percent sign.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Dereferences the conversion result without a check, so it is meant for times within the valid
// range.
core::Timestamp at_millis(int64_t ms) { return *core::Timestamp::from_unix_millis(ms); }

// Used by every send that names no other draft. The bodies below show what each bot takes from it:
// DingTalk gets title, text and mobiles, WeCom only the text.
const core::WebhookDraft kDraft{"周报提醒", "### 周报提醒\n\n请今天提交", {"13800000000", "13900000000"}};

// Each test has its own loopback bot and a real HTTP client. The usual order is to queue a reply
// with push, send, then inspect the last request or the outcome.
class ServiceWebhookTest : public ::testing::Test {
protected:
    FakeOpenAiServer bot;
    GroupBotWebhookDispatcher dispatcher{std::make_shared<core::CurlHttpClient>()};

    // The bot's origin is plain HTTP on loopback, which the dispatcher's URL check allows; that is
    // what lets these tests run without TLS.
    core::WebhookTarget target(WebhookKind kind, std::string path_and_query,
                               std::optional<std::string> secret = std::nullopt) {
        return {bot.origin() + path_and_query, std::move(secret), kind, {}};
    }
    // Separates two levels of result: the dispatch itself must return a value, and delivered or
    // failed is read from that value. If there is no value, the test is marked failed and a failed
    // outcome is returned, so the caller need not unwrap anything.
    NotificationOutcome send(const core::WebhookTarget& t, const core::WebhookDraft& d = kDraft) {
        auto outcome = dispatcher.dispatch(t, d);
        EXPECT_TRUE(outcome.has_value());
        return outcome ? *outcome : NotificationOutcome::failed("test", "no outcome");
    }
};

TEST_F(ServiceWebhookTest, WeComGetsMarkdownContentAtTheUrlAsGiven) {
    bot.push(test_support::json_reply({{"errcode", 0}, {"errmsg", "ok"}}));
    // A secret is passed although this kind does not sign, so the unchanged request target below
    // proves it was left out.
    const auto outcome = send(target(WebhookKind::WeComBot, "/cgi-bin/webhook/send?key=abc", "ignored-secret"));
    ASSERT_TRUE(outcome.is_delivered());
    EXPECT_TRUE(std::get<NotificationOutcome::Delivered>(outcome.value).delivery_id.starts_with("webhook_"));

    const auto request = bot.last_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/cgi-bin/webhook/send?key=abc");
    EXPECT_EQ(request.header("Content-Type").value_or(""), "application/json");
    // The comparison is byte for byte. Keys appear in alphabetical order, as nlohmann::json writes
    // them by default, and the \n inside the raw literal is the two-character JSON escape, not a
    // line break.
    EXPECT_EQ(request.body, R"({"markdown":{"content":"### 周报提醒\n\n请今天提交"},"msgtype":"markdown"})");
}

TEST_F(ServiceWebhookTest, DingTalkBodyWithoutSecretIsUnsigned) {
    struct Case {
        std::string name;
        std::optional<std::string> secret;
        std::vector<std::string> mobiles;
        std::string at;
    };
    // A secret of spaces counts as none, so both rows expect the URL without timestamp or sign.
    // With no mobiles, atMobiles is still sent as an empty array.
    const std::vector<Case> cases = {
        {"no secret, two mobiles", std::nullopt, {"13800000000", "13900000000"},
         R"({"atMobiles":["13800000000","13900000000"],"isAtAll":false})"},
        {"blank secret, no mobiles", "   ", {}, R"({"atMobiles":[],"isAtAll":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bot.push(test_support::json_reply({{"errcode", 0}}));
        // Works on a copy, since kDraft is constant and shared by the other tests.
        auto draft = kDraft;
        draft.mention_mobiles = c.mobiles;
        ASSERT_TRUE(send(target(WebhookKind::DingTalk, "/robot/send?access_token=t", c.secret), draft).is_delivered());
        const auto request = bot.last_request();
        EXPECT_EQ(request.target, "/robot/send?access_token=t");
        EXPECT_EQ(request.body, R"({"at":)" + c.at +
                                    R"(,"markdown":{"text":"### 周报提醒\n\n请今天提交","title":"周报提醒"},"msgtype":"markdown"})");
    }
}

TEST_F(ServiceWebhookTest, DingTalkSignatureMatchesAnIndependentHmac) {
    // A secret longer than a SHA-256 block is hashed first; pick a time whose signature needs every escape.
    const std::string secret(70, 'k');
    // Any starting time would do: the loop steps one millisecond at a time until the signature
    // contains both '+' and '/'. Since the inputs are fixed, it stops at the same time on each
    // run.
    int64_t ms = 1767225600000;
    while (true) {
        // The signed message is the timestamp in milliseconds, a line feed and the secret, and the
        // secret is also the key.
        const auto b64 = base64(hmac_sha256(secret, std::to_string(ms) + "\n" + secret));
        if (b64.find('+') != std::string::npos && b64.find('/') != std::string::npos) break;
        ++ms;
    }
    // Installed only once the time is found, and kept for the rest of the test, so the dispatcher
    // signs with exactly the millisecond the search chose.
    core::time::ScopedClock clock(std::make_shared<core::FakeClock>(at_millis(ms)));

    struct Case {
        std::string name;
        std::string path;
        std::string prefix;
    };
    // The signature parameters join an existing query with '&' and start a new one with '?'.
    const std::vector<Case> cases = {
        {"query present", "/robot/send?access_token=t", "/robot/send?access_token=t&timestamp="},
        {"no query", "/robot/send", "/robot/send?timestamp="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bot.push(test_support::json_reply({{"errcode", 0}}));
        // Spaces and a tab surround the secret here, while the expected signature uses the bare
        // one. It matches only if the dispatcher trims before signing.
        ASSERT_TRUE(send(target(WebhookKind::DingTalk, c.path, "  " + secret + "\t")).is_delivered());
        const auto sent = bot.last_request().target;
        EXPECT_TRUE(sent.starts_with(c.prefix)) << sent;
        EXPECT_EQ(query_value(sent, "timestamp"), std::to_string(ms));
        const std::string sign = query_value(sent, "sign");
        // A '+' left unescaped in a query is commonly read as a space, which would break the
        // signature at the receiver. The search above guarantees that there is one to escape.
        EXPECT_NE(sign.find("%2B"), std::string::npos);
        EXPECT_NE(sign.find("%2F"), std::string::npos);
        // The base64 of 32 bytes ends in one '=', escaped as %3D.
        EXPECT_TRUE(sign.ends_with("%3D"));
        EXPECT_EQ(percent_decoded(sign).size(), 44u);
        // Compared after decoding, so this checks the signature value while the lines above check
        // its escaping.
        EXPECT_EQ(percent_decoded(sign), base64(hmac_sha256(secret, std::to_string(ms) + "\n" + secret)));
    }
}

// A 200 status is not enough for success, because the bots report errors in the body. The status
// is judged first, giving http_ codes, and then an integer code in a JSON body, giving provider_
// codes.
TEST_F(ServiceWebhookTest, RepliesAreJudgedByStatusAndCode) {
    struct Case {
        std::string name;
        ScriptedReply reply;
        std::optional<std::pair<std::string, std::string>> failure;  // none: delivered
    };
    // An errcode that is present settles the matter even when it is not a usable integer: a
    // string, a fraction or a number too large for int64 counts as delivered. Only when it is
    // absent is code read. The text works alike: message is used when errmsg is absent, but an
    // errmsg of the wrong type leads to the generic text.
    const std::vector<Case> cases = {
        {"errcode 0", test_support::json_reply({{"errcode", 0}, {"errmsg", "ok"}}), std::nullopt},
        {"errcode with errmsg", test_support::json_reply({{"errcode", 310000}, {"errmsg", "sign not match"}}),
         std::pair{"provider_310000", "sign not match"}},
        {"errcode without text", test_support::json_reply({{"errcode", -1}}),
         std::pair{"provider_-1", "webhook provider returned an error"}},
        {"message when errmsg absent", test_support::json_reply({{"errcode", 7}, {"message", "m"}}),
         std::pair{"provider_7", "m"}},
        {"errmsg not a string", test_support::json_reply({{"errcode", 7}, {"errmsg", 1}, {"message", "m"}}),
         std::pair{"provider_7", "webhook provider returned an error"}},
        {"code read only without errcode", test_support::json_reply({{"code", 40035}, {"errmsg", "bad"}}),
         std::pair{"provider_40035", "bad"}},
        {"errcode 0 hides code", test_support::json_reply({{"errcode", 0}, {"code", 5}}), std::nullopt},
        {"errcode a string", test_support::json_reply({{"errcode", "93000"}}), std::nullopt},
        {"errcode a float", test_support::json_reply({{"errcode", 1.5}}), std::nullopt},
        {"errcode beyond int64", test_support::text_reply(200, R"({"errcode":18446744073709551615})"), std::nullopt},
        {"not JSON", test_support::text_reply(200, "ok"), std::nullopt},
        {"errmsg with a byte that is not UTF-8",
         test_support::text_reply(200, "{\"errcode\":40001,\"errmsg\":\"\xff\"}"),
         std::pair{"provider_40001", "\xEF\xBF\xBD"}},
        {"a bad byte outside any string", test_support::text_reply(200, "{\"errcode\":40001}\xff"), std::nullopt},
        {"502", test_support::text_reply(502, "Bad Gateway"), std::pair{"http_502", "Bad Gateway"}},
        {"404 empty", test_support::text_reply(404, ""), std::pair{"http_404", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Queued before the send, because the dispatch waits for this reply.
        bot.push(c.reply);
        const auto outcome = send(target(WebhookKind::DingTalk, "/robot/send?access_token=t"));
        if (!c.failure) {
            EXPECT_TRUE(outcome.is_delivered()) << outcome.failure_message().value_or("");
        } else {
            // Compares code and text together, so {"errcode":7,"message":"m"} must give exactly
            // provider_7 with "m".
            EXPECT_EQ(outcome, NotificationOutcome::failed(c.failure->first, c.failure->second));
        }
    }
}

TEST_F(ServiceWebhookTest, TimeOutAndRefusedConnectionAreNetworkErrors) {
    // The one-second limit is well below the five-second delay of the reply, so the client gives
    // up first and the test does not wait for the full default timeout.
    GroupBotWebhookDispatcher quick{std::make_shared<core::CurlHttpClient>(), std::chrono::seconds(1)};
    ScriptedReply slow = test_support::json_reply({{"errcode", 0}});
    slow.delay = std::chrono::seconds(5);
    bot.push(slow);
    auto outcome = quick.dispatch(target(WebhookKind::WeComBot, "/send?key=k"), kDraft);
    // A network failure is still a returned outcome and not a dispatch error, so the value must be
    // present and hold Failed.
    ASSERT_TRUE(outcome.has_value());
    const auto* failed = std::get_if<NotificationOutcome::Failed>(&outcome->value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->code, "webhook_network_error");
    EXPECT_NE(failed->message.find("timed out"), std::string::npos) << failed->message;

    // Port 1 on loopback has no listener.
    outcome = quick.dispatch({"http://127.0.0.1:1/send?key=k", std::nullopt, WebhookKind::WeComBot, {}}, kDraft);
    ASSERT_TRUE(outcome.has_value());
    // Must be fetched again: the assignment above replaced the outcome, and the earlier pointer
    // referred into the old one.
    failed = std::get_if<NotificationOutcome::Failed>(&outcome->value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->code, "webhook_network_error");
}

TEST_F(ServiceWebhookTest, TokenAndSecretNeverReachTheOutcome) {
    const std::string token = "tok_0123456789abcdefTOKEN";
    const std::string secret = "SECabcdefghijklmnopqrstuvwxyz";
    const auto t = target(WebhookKind::DingTalk, "/robot/send?access_token=" + token, secret);
    // The reply repeats the full URL and the secret, as a proxy's error page might. The body of a
    // failed request becomes the failure message, so masking has to happen on that path.
    bot.push(test_support::text_reply(502, "upstream said: " + t.url + " secret " + secret));
    const auto outcome = send(t);
    const std::string message = outcome.failure_message().value_or("");
    // The message keeps its code and the harmless words around the masked parts, so masking does
    // not simply drop the whole reply.
    EXPECT_TRUE(message.starts_with("http_502: upstream said: ")) << message;
    EXPECT_EQ(message.find(token), std::string::npos) << message;
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
}

// A bot that echoes the bare token (no "key=" before it), in an error body or in a 200 reply's errmsg:
// the token goes from the message like the URL and the secret. Both kinds name it in their query.
TEST_F(ServiceWebhookTest, BareTokenEchoedByTheBotIsMasked) {
    const std::string token = "TOKENabc0123456789xyz";
    struct Case {
        std::string name;
        WebhookKind kind;
        std::string path;
        ScriptedReply reply;
    };
    // The first body holds the token twice, next to a comma and inside brackets, so each
    // occurrence must be masked. The second URL puts another parameter before key, so the token
    // has to be found by its name and not its position.
    const std::vector<Case> cases = {
        {"500 body", WebhookKind::WeComBot, "/cgi-bin/webhook/send?key=" + token,
         test_support::text_reply(500, "invalid key " + token + ", hint: [" + token + "]")},
        {"200 errmsg", WebhookKind::WeComBot, "/cgi-bin/webhook/send?debug=1&key=" + token,
         test_support::json_reply({{"errcode", 93000}, {"errmsg", "invalid webhook url, key " + token}})},
        {"DingTalk access token", WebhookKind::DingTalk, "/robot/send?access_token=" + token,
         test_support::json_reply({{"errcode", 300001}, {"errmsg", "token is not exist: " + token}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bot.push(c.reply);
        const auto outcome = send(target(c.kind, c.path));
        const std::string message = outcome.failure_message().value_or("");
        // Without this, an empty message would satisfy the two checks that the token is absent.
        ASSERT_FALSE(message.empty());
        EXPECT_EQ(message.find(token), std::string::npos) << message;
        // A longer visible start than the mask allows would pass the whole-token check above, so
        // the beginning is looked for separately.
        EXPECT_EQ(message.find("TOKENabc"), std::string::npos) << message;
        // The first three and last four characters stay readable, which lets a user tell which
        // token was meant.
        EXPECT_NE(message.find("TOK************************9xyz"), std::string::npos) << message;
    }
}

// A long reply made of the one-character secret, repeated: masked whole, in one pass.
TEST_F(ServiceWebhookTest, ReplyRepeatingAShortSecretIsMaskedWhole) {
    // 2u << 20 is 2,097,152 characters, each of them a match for the secret "s". A scan that
    // started over after each replacement would take far too long at this size.
    bot.push(test_support::text_reply(500, std::string(2u << 20, 's')));
    const auto outcome = send(target(WebhookKind::DingTalk, "/robot/send?access_token=tok_0123456789", "s"));
    const std::string message = outcome.failure_message().value_or("");
    EXPECT_TRUE(message.starts_with("http_500: ****")) << message.substr(0, 40);
    // The prefix "http_500: " is ten characters long, so the search starts at the reply text and
    // finds any character left unmasked.
    EXPECT_EQ(message.find('s', 10), std::string::npos);
}

// HTTPS is accepted for any host, plain HTTP only for loopback, and other schemes are refused even
// there.
TEST_F(ServiceWebhookTest, PlainHttpOnlyToLoopback) {
    struct Case {
        std::string url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://oapi.dingtalk.com/robot/send?access_token=x", true},
        {"HTTPS://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=x", true},
        {"http://127.0.0.1:8080/send", true},
        {"http://localhost/send", true},
        {"http://[::1]:9/send", true},
        {"http://oapi.dingtalk.com/robot/send?access_token=x", false},
        {"http://127.0.0.1.evil.example/send", false},
        {"http://127.0.0.1@evil.example/send", false},
        {"ftp://127.0.0.1/send", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_allowed_webhook_url(c.url), c.allowed);
    }
    // Taken before the send, so the last check can show that the refused URL caused no request to
    // the loopback bot.
    const size_t before = bot.request_count();
    const auto outcome = send({"http://example.invalid/robot/send?access_token=secret-token", std::nullopt,
                               WebhookKind::DingTalk, {}});
    EXPECT_EQ(std::get<NotificationOutcome::Failed>(outcome.value).code, "webhook_insecure_url");
    // The refusal must not quote the URL's token. The dereference relies on a failed outcome,
    // which the line above has already established.
    EXPECT_EQ(outcome.failure_message()->find("secret-token"), std::string::npos);
    EXPECT_EQ(bot.request_count(), before);
}

TEST(ServiceWebhookKind, NamesOfBothBots) {
    struct Case {
        std::string text;
        std::optional<WebhookKind> kind;  // none: refused
    };
    // Names are trimmed and matched without regard to case, but only listed spellings count:
    // ding-talk is accepted with a hyphen, while wecom_bot takes an underscore or nothing, and
    // wecom-bot is refused.
    const std::vector<Case> cases = {
        {"  DingTalk \t", WebhookKind::DingTalk}, {"ding-talk", WebhookKind::DingTalk},
        {"钉钉", WebhookKind::DingTalk},          {"WECOM_BOT", WebhookKind::WeComBot},
        {"wecombot", WebhookKind::WeComBot},      {" 企业微信 ", WebhookKind::WeComBot},
        {"企微", WebhookKind::WeComBot},          {"wecom-bot", std::nullopt},
        {"", std::nullopt},                       {"slack", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto kind = parse_webhook_kind(c.text);
        if (c.kind) {
            // Fatal, because the next line dereferences the result; the refused branch guards its
            // error() call in the same way.
            ASSERT_TRUE(kind);
            EXPECT_EQ(*kind, *c.kind);
        } else {
            ASSERT_FALSE(kind);
            EXPECT_EQ(kind.error(), AppError::validation("不支持的 Webhook 类型"));
        }
    }
}

}  // namespace
}  // namespace pellora::app
