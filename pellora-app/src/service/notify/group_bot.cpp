/*
 * Posts a reminder as JSON to a group bot and turns whatever comes back into an outcome. A
 * dispatch first checks the URL, then signs it if the bot is DingTalk and has a secret, posts the
 * body and judges the reply by HTTP status and by the code inside the JSON. Failure texts from the
 * client or the bot pass through the masking helper last, with both the stored and the signed URL
 * at hand. The URL rule and the kind parser stand apart from the dispatcher and can be called
 * without it.
 */
#include "service/notify/group_bot.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service/core/settings.hpp"
#include "text.hpp"
#include "text_replace.hpp"
#include "time.hpp"

namespace pellora::app {

namespace {

namespace text = core::text;

// The settings screen's rule for a secret shown to the user, so a masked URL looks the same everywhere.
std::string masked(std::string_view secret) {
    // Lengths are counted in characters, not bytes, so a multi-byte character is not cut. Up to 8
    // characters become stars only, at least 4 of them: 2 characters give 4 stars, 6 give 6.
    const std::string_view s = text::trim(secret);
    if (s.empty()) return "未配置";
    const size_t n = text::char_count(s);
    if (n <= 8) return std::string(n < 5 ? 4 : n, '*');
    const size_t tail = text::char_offset(s, n - 4);
    return fmt::format("{}{}{}", text::take_chars(s, 3), std::string(24, '*'), s.substr(tail));
}

// A query value shorter than this is no token, and masking it would eat ordinary words of the text.
constexpr size_t kMinMaskedQueryValue = 4;

// Removes the URL (whole, its query, and each value in the query, where the token sits bare) and the
// secret from a text that a client library or a bot produced, so that no error text or history row can
// carry them.
std::string scrubbed(std::string_view message, const core::WebhookTarget& target, std::string_view sent_url) {
    // Both URLs are listed because the signed one adds a timestamp and signature; without signing
    // they are equal.
    std::vector<std::string> secrets{std::string(sent_url), target.url};
    if (const size_t q = target.url.find('?'); q != std::string::npos && q + 1 < target.url.size()) {
        const std::string_view query = std::string_view(target.url).substr(q + 1);
        secrets.emplace_back(query);
        // For "a=1&token=abcd" the first pair ends at 3 and its one-character value is skipped;
        // the second starts at 4, ends at 14 and adds "abcd". The start then becomes 15, past the
        // size, and the loop ends. A pair without "=" adds nothing.
        for (size_t at = 0; at <= query.size();) {
            const size_t end = std::min(query.find('&', at), query.size());
            const std::string_view pair = query.substr(at, end - at);
            const size_t eq = pair.find('=');
            if (eq != std::string_view::npos && pair.size() - eq - 1 >= kMinMaskedQueryValue)
                secrets.emplace_back(pair.substr(eq + 1));
            at = end + 1;
        }
    }
    if (target.secret && !text::is_blank(*target.secret)) secrets.emplace_back(text::trim(*target.secret));
    std::vector<std::string> shown;
    shown.reserve(secrets.size());
    for (const auto& s : secrets) shown.push_back(masked(s));
    // Built after both lists are complete, so growth of either cannot move a string that an entry
    // refers to.
    std::vector<text::Replacement> forms;
    for (size_t i = 0; i < secrets.size(); ++i) forms.push_back({secrets[i], shown[i]});
    return text::replace_all(message, forms);
}

std::string base64(const unsigned char* data, size_t size) {
    // Base64 turns each started group of 3 bytes into 4 characters: a 32-byte digest gives 4 * 11
    // = 44. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((size + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Encodes byte by byte. Base64 output needs this in a query: "+" becomes %2B, "/" becomes %2F and
// "=" becomes %3D.
std::string percent_encoded(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string host_of(std::string_view url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    // An IPv6 literal contains colons, so it is cut at its bracket and keeps both: "[::1]:80"
    // gives "[::1]". With no closing bracket the result is empty.
    if (rest.starts_with('[')) return text::ascii_lowercase(rest.substr(0, rest.find(']') + 1));
    return text::ascii_lowercase(rest.substr(0, rest.find(':')));
}

bool is_loopback_webhook_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // The prefix alone is not enough: "127.0.0.1.example.com" is a name and fails on its first
    // letter. "127.1" fails too, having one dot instead of three.
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

}  // namespace

std::string webhook_message_body(core::WebhookKind kind, const core::WebhookDraft& draft) {
    // nlohmann::json keeps object keys sorted, which is the order the bots' signatures and our tests expect.
    nlohmann::json body;
    body["msgtype"] = "markdown";
    // The WeCom body has no place for the title or the mentions, so both are used for DingTalk
    // only.
    if (kind == core::WebhookKind::WeComBot) {
        body["markdown"] = {{"content", draft.markdown}};
    } else {
        body["markdown"] = {{"title", draft.title}, {"text", draft.markdown}};
        body["at"] = {{"atMobiles", draft.mention_mobiles}, {"isAtAll", false}};
    }
    // The replace handler substitutes invalid UTF-8; with the default one, dump would throw on
    // such text.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dingtalk_signed_url(std::string_view url, std::string_view secret, int64_t timestamp_ms) {
    const std::string key(text::trim(secret));
    // The trimmed secret is both the HMAC key and the second line of the signed text. The
    // timestamp signed here must be the one put in the URL, or the signature does not match.
    const std::string to_sign = fmt::format("{}\n{}", timestamp_ms, key);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), digest.data(), &digest_size);
    const std::string sign = percent_encoded(base64(digest.data(), digest_size));
    const char* separator = url.find('?') == std::string_view::npos ? "?" : "&";
    return fmt::format("{}{}timestamp={}&sign={}", url, separator, timestamp_ms, sign);
}

core::NotificationOutcome read_webhook_reply(long status, std::string_view reply) {
    // The raw reply becomes the message here; dispatch masks it before returning.
    if (status < 200 || status > 299) return core::NotificationOutcome::failed(fmt::format("http_{}", status), std::string(reply));

    // Parsing without exceptions: text that is not JSON yields a discarded value, which is no
    // object and so counts as delivered below.
    auto json = nlohmann::json::parse(reply, nullptr, false);
    // A reply that is JSON but for bytes that are not UTF-8 inside a string is still judged by its code.
    if (json.is_discarded() && !text::is_valid_utf8(reply))
        json = nlohmann::json::parse(text::to_valid_utf8(reply), nullptr, false);
    if (json.is_object()) {
        auto code = json.find("errcode");
        // "errcode" takes precedence, and "code" is read only when it is absent.
        if (code == json.end()) code = json.find("code");
        // The parser stores non-negative integers as unsigned and negative ones as signed, and
        // is_number_integer is true for both, hence the two branches. An errcode of 310000 is
        // refused through the first as "provider_310000", -1 through the second; 0 passes both.
        const bool refused = code != json.end() &&
                             ((code->is_number_unsigned() &&
                               code->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
                               code->get<uint64_t>() != 0) ||
                              (code->is_number_integer() && !code->is_number_unsigned() && code->get<int64_t>() != 0));
        if (refused) {
            auto message = json.find("errmsg");
            if (message == json.end()) message = json.find("message");
            const std::string text = message != json.end() && message->is_string()
                                         ? message->get<std::string>()
                                         : std::string("webhook provider returned an error");
            const int64_t number = code->is_number_unsigned() ? static_cast<int64_t>(code->get<uint64_t>())
                                                              : code->get<int64_t>();
            return core::NotificationOutcome::failed(fmt::format("provider_{}", number), text);
        }
    }
    // Not JSON, no code, a zero code or one that is not an integer: the bot took the message.
    return core::NotificationOutcome::delivered(core::time::new_id("webhook"));
}

AppResult<core::WebhookKind> parse_webhook_kind(std::string_view text) {
    // The parameter hides the namespace alias of the same name, but a name before "::" is looked
    // up among namespaces and types only, so the calls still resolve.
    const std::string folded = text::ascii_lowercase(text::trim(text));
    for (std::string_view name : {"wecom", "wecombot", "wecom_bot", "企微", "企业微信"})
        if (folded == name) return core::WebhookKind::WeComBot;
    for (std::string_view name : {"dingtalk", "ding_talk", "ding-talk", "钉钉"})
        if (folded == name) return core::WebhookKind::DingTalk;
    return std::unexpected(AppError::validation("不支持的 Webhook 类型"));
}

bool is_allowed_webhook_url(std::string_view url) {
    const std::string lower = text::ascii_lowercase(url.substr(0, 8));
    if (lower.starts_with("https://")) return true;
    return lower.starts_with("http://") && is_loopback_webhook_host(host_of(url));
}

core::CoreResult<std::shared_ptr<GroupBotWebhookDispatcher>> GroupBotWebhookDispatcher::create() {
    // Comes before the first handle, because curl_easy_init would otherwise run libcurl's global
    // set-up implicitly.
    core::init_http_globally();
    // The client builds one handle per request; one made now proves that the library is usable at all.
    CURL* probe = curl_easy_init();
    if (!probe)
        return std::unexpected(core::CoreError::adapter("webhook client init failed: curl_easy_init returned no handle"));
    curl_easy_cleanup(probe);
    return std::make_shared<GroupBotWebhookDispatcher>(std::make_shared<core::CurlHttpClient>());
}

GroupBotWebhookDispatcher::GroupBotWebhookDispatcher(std::shared_ptr<core::HttpClient> client,
                                                     std::chrono::milliseconds timeout)
    : client_(std::move(client)), timeout_(timeout) {}

core::CoreResult<core::NotificationOutcome> GroupBotWebhookDispatcher::dispatch(const core::WebhookTarget& target,
                                                                                const core::WebhookDraft& draft) {
    // Checked before anything is signed or sent. Signing only appends query parameters to this
    // URL.
    if (!is_allowed_webhook_url(target.url))
        return core::NotificationOutcome::failed(
            "webhook_insecure_url", "webhook URL must use https (plain http only to a loopback address)");

    std::string url = target.url;
    // Signed anew on each call with the current time. A blank secret means an unsigned post, and a
    // secret on a WeCom target is not used for signing.
    if (target.kind == core::WebhookKind::DingTalk && target.secret && !text::is_blank(*target.secret))
        url = dingtalk_signed_url(target.url, *target.secret, core::time::now().unix_millis());

    auto request = core::HttpRequest::post(url, webhook_message_body(target.kind, draft), "application/json");
    request.timeout = timeout_;
    auto response = client_->send(request);
    // No HTTP reply arrived at all. The client's text may quote the URL it tried, so it is masked
    // as well.
    if (!response)
        return core::NotificationOutcome::failed("webhook_network_error",
                                                 scrubbed(response.error().message(), target, url));

    auto outcome = read_webhook_reply(response->status, response->body);
    // Only the message is rewritten; the failure code stays as the reply reader set it.
    if (auto* failed = std::get_if<core::NotificationOutcome::Failed>(&outcome.value))
        failed->message = scrubbed(failed->message, target, url);
    return outcome;
}

}  // namespace pellora::app
