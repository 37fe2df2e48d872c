/*
 * Talks to the account service over HTTP and turns its JSON replies into typed results or an
 * Error. Requests to the service start from base_url_ and go through send(), which refuses an
 * address that endpoint_allowed() rejects; the reply's envelope is then unwrapped. Device-code
 * sign-in runs start_device_code, then wait_device_authorized, which polls and ends in
 * store_tokens. Browser sign-in runs pkce_start, and the session it returns later calls
 * pkce_exchange. refresh() and me() work with tokens that an earlier sign-in stored. The picture
 * fetch takes its own path, without send() and without a token.
 */
#include "lib.hpp"

#include <cctype>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "pkce.hpp"

namespace tovarine {

using pellora::core::defaulted;
using pellora::core::field;
using pellora::core::HttpRequest;
using pellora::core::HttpResponse;
using pellora::core::JsonNode;
using pellora::core::JsonStatus;
using pellora::core::read_struct;

// Server is the one kind that shows its code, as in "server: -1 missing data". The waiting kinds
// and the expired code have fixed words because their factories leave message_ empty.
std::string Error::display() const {
    switch (kind_) {
        case Kind::Http: return fmt::format("http: {}", message_);
        case Kind::Server: return fmt::format("server: {} {}", code_, message_);
        case Kind::AuthorizationPending: return "authorization pending";
        case Kind::SlowDown: return "slow down";
        case Kind::DeviceCodeExpired: return "device code expired";
        case Kind::Keychain: return fmt::format("keyring: {}", message_);
    }
    // The switch names every Kind, but the language lets an enum hold other values too, so a
    // return is still needed after it.
    return message_;
}

JsonStatus json_read(const JsonNode& n, DeviceCodeStart& out) {
    return read_struct(n, "struct DeviceCodeStart",
                       {field("deviceCode", out.device_code), field("userCode", out.user_code),
                        field("verificationUri", out.verification_uri),
                        field("verificationUriComplete", out.verification_uri_complete),
                        field("expiresIn", out.expires_in), field("interval", out.interval)});
}

JsonStatus json_read(const JsonNode& n, TokenPair& out) {
    return read_struct(n, "struct TokenPair",
                       {field("accessToken", out.access_token), field("expiresIn", out.expires_in),
                        field("refreshToken", out.refresh_token), field("refreshExpiresIn", out.refresh_expires_in)});
}

JsonStatus json_read(const JsonNode& n, MeResponse& out) {
    return read_struct(n, "struct MeResponse",
                       {field("id", out.id), field("nickname", out.nickname), defaulted("avatarUrl", out.avatar_url),
                        defaulted("role", out.role), defaulted("adminLevel", out.admin_level)});
}

// Unlike in TokenPair, the two refresh members are plain values here, so "no refresh token"
// arrives as "" or 0. pkce_exchange turns those into empty optionals.
JsonStatus json_read(const JsonNode& n, TokenExchangeData& out) {
    return read_struct(n, "struct TokenExchangeData",
                       {field("accessToken", out.access_token), field("expiresIn", out.expires_in),
                        field("refreshToken", out.refresh_token), field("refreshExpiresIn", out.refresh_expires_in)});
}

// msg is optional here, unlike in Envelope, so pkce_exchange has to supply "" when it builds an
// error from it.
JsonStatus json_read(const JsonNode& n, TokenExchangeEnvelope& out) {
    return read_struct(n, "struct TokenExchangeEnvelope",
                       {field("code", out.code), field("msg", out.msg), field("data", out.data)});
}

bool endpoint_allowed(std::string_view url) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string text = lower(url);
    if (text.starts_with("https://")) return text.size() > 8;
    if (!text.starts_with("http://")) return false;
    std::string_view rest = std::string_view(text).substr(7);
    // The path, query and fragment go first, so that an '@' or ':' further along the URL is not
    // taken for part of the authority.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string_view host = rest;
    // A bracketed IPv6 host contains colons itself, so it is handled before the port is cut at the
    // first ':'. "[::1]:8080" becomes "[::1]".
    if (host.starts_with("[")) {
        host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
        return host == "[::1]";
    }
    host = host.substr(0, host.find(':'));
    if (host == "localhost") return true;
    if (!host.starts_with("127.")) return false;
    // A dotted quad of numbers only: "127.evil.example" is a name, not the loopback network.
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    // Short forms such as "127.1" have fewer dots and are refused.
    return dots == 3;
}

namespace {

template <class T>
std::expected<T, pellora::core::JsonError> decode(std::string_view body) {
    return pellora::core::from_json_text<T>(body);
}

std::string json_body(const nlohmann::json& object) { return object.dump(); }

}  // namespace

// The test of `http` is evaluated before the move, so a given client is handed on intact. The real
// clock and sleep are installed here, which keeps both hooks callable until set_wait_hooks
// replaces them.
AccountClient::AccountClient(std::string base_url, std::string product, std::string client_id,
                             std::shared_ptr<pellora::core::HttpClient> http)
    : base_url_(std::move(base_url)),
      product_(std::move(product)),
      client_id_(std::move(client_id)),
      http_(http ? std::move(http) : std::make_shared<pellora::core::CurlHttpClient>()) {
    hooks_.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
    hooks_.now = [] { return std::chrono::steady_clock::now(); };
}

// The common way out for requests to the service. The address check comes before anything is sent,
// and the timeout set here replaces whatever the caller put in. An HTTP error status is not a
// failure at this level: the response comes back as it is, and the caller judges status and body.
Result<HttpResponse> AccountClient::send(HttpRequest request) const {
    if (!endpoint_allowed(request.url))
        return std::unexpected(Error::http("the account service must be reached over https (http only on this machine)"));
    request.timeout = kTimeout;
    auto response = http_->send(request);
    if (!response) return std::unexpected(Error::http(response.error().message()));
    return std::move(*response);
}

Result<DeviceCodeStart> AccountClient::start_device_code() const {
    // nlohmann's object keeps its keys sorted, which is the order the service is sent.
    auto request = HttpRequest::post(base_url_ + "/v1/auth/device/code",
                                     json_body({{"clientId", client_id_}, {"scope", nlohmann::json::array({"identity"})}}),
                                     "application/json");
    request.headers.push_back({"X-Tovarine-Product", product_});
    auto response = send(std::move(request));
    if (!response) return std::unexpected(response.error());
    auto envelope = decode<Envelope<DeviceCodeStart>>(response->body);
    // A refusal from the service normally comes as an envelope with a non-zero code. This branch
    // is for a body that does not decode as one, whatever its HTTP status was.
    if (!envelope) return std::unexpected(Error::http("error decoding response body: " + envelope.error().display()));
    return std::move(*envelope).into_result();
}

// Asks once and does not sleep. A caller that loops must tell AuthorizationPending and SlowDown,
// which mean "ask again", from the other errors, which end the sign-in.
Result<TokenPair> AccountClient::poll_device_code(std::string_view device_code) const {
    auto request = HttpRequest::post(base_url_ + "/v1/auth/device/token",
                                     json_body({{"clientId", client_id_}, {"deviceCode", std::string(device_code)}}),
                                     "application/json");
    request.headers.push_back({"X-Tovarine-Product", product_});
    auto response = send(std::move(request));
    if (!response) return std::unexpected(response.error());
    if (response->status == 400) {
        // With exceptions switched off, a body that is not JSON gives a discarded value;
        // is_object() is then false and the code goes on to the envelope.
        auto value = nlohmann::json::parse(response->body, nullptr, false);
        if (value.is_object()) {
            auto it = value.find("error");
            // The type is checked before get_ref, which throws when the value is not a string. An
            // unknown word falls through to the envelope decoding below.
            if (it != value.end() && it->is_string()) {
                const auto& word = it->get_ref<const std::string&>();
                if (word == "authorization_pending") return std::unexpected(Error::authorization_pending());
                if (word == "slow_down") return std::unexpected(Error::slow_down());
                if (word == "expired_token") return std::unexpected(Error::device_code_expired());
            }
        }
    }
    auto envelope = decode<Envelope<TokenPair>>(response->body);
    if (!envelope) return std::unexpected(Error::server(-1, "decode: " + envelope.error().display()));
    return std::move(*envelope).into_result();
}

// Sleeps first, then asks, so the service gets a full interval before the first question. The
// deadline is looked at after an unsuccessful poll, which means at least one poll happens even
// with a deadline of zero.
Result<void> AccountClient::wait_device_authorized(std::string_view device_code, std::chrono::seconds interval,
                                                   std::chrono::seconds deadline) const {
    const auto start = hooks_.now();
    for (;;) {
        if (interval.count() > 0) hooks_.sleep(interval);
        auto polled = poll_device_code(device_code);
        if (polled) return store_tokens(*polled);
        switch (polled.error().kind()) {
            case Error::Kind::AuthorizationPending: break;
            // The longer interval stays for the rest of the wait: starting at 5 s, two such
            // answers make it 15 s.
            case Error::Kind::SlowDown: interval += std::chrono::seconds(5); break;
            // Everything else ends the wait, a failed connection included; there is no retry for
            // transport errors.
            default: return std::unexpected(polled.error());
        }
        if (hooks_.now() - start > deadline) return std::unexpected(Error::device_code_expired());
    }
}

// The stored tokens are touched in the last step alone, so a failed request, an undecodable reply
// or a refusal leaves the old pair in place.
Result<void> AccountClient::refresh() const {
    auto refresh_token = tokens_.load_refresh();
    if (!refresh_token) return std::unexpected(Error::keychain(refresh_token.error()));
    auto request = HttpRequest::post(base_url_ + "/v1/auth/token/refresh",
                                     json_body({{"refreshToken", *refresh_token}}), "application/json");
    auto response = send(std::move(request));
    if (!response) return std::unexpected(response.error());
    auto envelope = decode<Envelope<TokenPair>>(response->body);
    if (!envelope) return std::unexpected(Error::http("error decoding response body: " + envelope.error().display()));
    auto pair = std::move(*envelope).into_result();
    if (!pair) return std::unexpected(pair.error());
    return store_tokens(*pair);
}

// Does not call refresh() by itself: when the service refuses the stored access token, the caller
// gets that error and decides whether to refresh and ask again.
Result<MeResponse> AccountClient::me() const {
    auto access = tokens_.load_access();
    if (!access) return std::unexpected(Error::keychain(access.error()));
    auto request = HttpRequest::get(base_url_ + "/v1/me");
    request.bearer_token = *access;
    request.headers.push_back({"X-Tovarine-Product", product_});
    auto response = send(std::move(request));
    if (!response) return std::unexpected(response.error());
    auto envelope = decode<Envelope<MeResponse>>(response->body);
    if (!envelope) return std::unexpected(Error::http("error decoding response body: " + envelope.error().display()));
    return std::move(*envelope).into_result();
}

namespace {

// The picture's type by its first bytes; empty for anything but the four raster formats.
std::string_view sniffed_image_type(std::string_view bytes) {
    using namespace std::string_view_literals;
    // The sv suffix makes views of the literals' full length, and the returned views point at
    // literals too, so they stay valid after the picture's bytes are gone.
    if (bytes.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (bytes.starts_with("\xff\xd8\xff"sv)) return "image/jpeg";
    if (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv)) return "image/gif";
    // Bytes 4 to 7 of a RIFF file hold a length and are skipped. The size test comes first because
    // substr(8) throws on a shorter text.
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF"sv && bytes.substr(8, 4) == "WEBP"sv) return "image/webp";
    return {};
}

// "Image/PNG; charset=x" reads "image/png".
std::string media_type(std::string_view content_type) {
    content_type = content_type.substr(0, content_type.find(';'));
    std::string out;
    for (char ch : content_type)
        if (ch != ' ' && ch != '\t') out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

std::string base64(std::string_view bytes) {
    // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

// Every failure gives an empty string, so the caller cannot tell a refused address from a failed
// download. It calls http_ directly instead of send(), because the rule here is stricter and no
// Error is wanted.
std::string AccountClient::avatar_data_url(std::string_view url) const {
    if (!is_https(url)) return {};
    auto request = HttpRequest::get(std::string(url));
    request.timeout = kTimeout;
    request.max_response_bytes = kAvatarMaxBytes;
    auto response = http_->send(request);
    if (!response || response->status < 200 || response->status > 299) return {};
    const auto type = sniffed_image_type(response->body);
    // The declared and the sniffed type must agree. An HTML page labelled image/png fails the
    // first test, a PNG labelled text/html the second.
    if (type.empty() || media_type(response->content_type) != type) return {};
    return fmt::format("data:{};base64,{}", type, base64(response->body));
}

// Clears the local store only; no request goes to the service.
Result<void> AccountClient::sign_out() const {
    if (auto cleared = tokens_.clear(); !cleared) return std::unexpected(Error::keychain(cleared.error()));
    return {};
}

// A pair without a refresh token leaves the previously stored one untouched.
Result<void> AccountClient::store_tokens(const TokenPair& pair) const {
    auto access = tokens_.save_access(pair.access_token);
    // Starts out as success, so a pair without a refresh token reports no error for it. When both
    // writes fail, the access token's error is the one returned.
    std::expected<void, std::string> refresh;
    if (pair.refresh_token) refresh = tokens_.save_refresh(*pair.refresh_token);
    if (!access) return std::unexpected(Error::keychain(access.error()));
    if (!refresh) return std::unexpected(Error::keychain(refresh.error()));
    return {};
}

// The order matters: the listener must be bound first, because its port is part of redirect_uri,
// which goes into the authorize address and later, unchanged, into the exchange.
Result<std::shared_ptr<PkceSession>> AccountClient::pkce_start(const std::vector<std::string>& scopes) const {
    // The authorize page gets the code challenge and the state: not over plain http to another host.
    if (!endpoint_allowed(base_url_))
        return std::unexpected(Error::http("the account service must be reached over https (http only on this machine)"));
    auto listener = LoopbackListener::bind();
    if (!listener) return std::unexpected(listener.error());
    const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/cb", listener->port());
    // The lengths are in random bytes, not characters: 32 bytes become 43 characters of verifier,
    // 16 bytes become 22 of state.
    std::string verifier = random_url_safe(32);
    std::string state = random_url_safe(16);
    auto authorize = build_authorize_url(base_url_, client_id_, redirect_uri, code_challenge_s256(verifier), state,
                                         scopes);
    if (!authorize) return std::unexpected(Error::server(-1, "parse authorize url: " + authorize.error()));
    // The session receives its own copy of this client, so it can finish the sign-in without
    // referring back to this object.
    return std::make_shared<PkceSession>(std::move(*listener), *this, std::move(verifier), std::move(state),
                                         redirect_uri, std::move(*authorize));
}

namespace {

// Gives words for the final error of pkce_exchange. A status outside the list yields an empty
// text, and the number alone then tells what happened.
const char* standard_reason(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        default: return "";
    }
}

}  // namespace

// Trades the callback's code for tokens but does not store them; the caller passes the pair to
// store_tokens. redirect_uri must be the one used in the authorize address.
Result<TokenPair> AccountClient::pkce_exchange(std::string_view code, std::string_view code_verifier,
                                               std::string_view redirect_uri) const {
    auto request = HttpRequest::post(base_url_ + "/v1/auth/token/exchange",
                                     json_body({{"client_id", client_id_},
                                                {"code", std::string(code)},
                                                {"code_verifier", std::string(code_verifier)},
                                                {"grant_type", "authorization_code"},
                                                {"redirect_uri", std::string(redirect_uri)}}),
                                     "application/json");
    request.headers.push_back({"X-Tovarine-Product", product_});
    auto response = send(std::move(request));
    if (!response) return std::unexpected(response.error());
    if (response->status >= 200 && response->status <= 299) {
        auto envelope = decode<TokenExchangeEnvelope>(response->body);
        if (!envelope) return std::unexpected(Error::server(-1, "decode token exchange: " + envelope.error().display()));
        // Judged like every other reply of the service: a non-zero code is a refusal even with data.
        if (envelope->code != 0 || !envelope->data)
            return std::unexpected(Error::server(envelope->code, envelope->msg.value_or("")));
        TokenPair pair;
        pair.access_token = std::move(envelope->data->access_token);
        pair.expires_in = envelope->data->expires_in;
        // "" and 0 mean "not given". Without this test store_tokens would overwrite a good stored
        // refresh token with an empty one.
        if (!envelope->data->refresh_token.empty()) pair.refresh_token = std::move(envelope->data->refresh_token);
        if (envelope->data->refresh_expires_in != 0) pair.refresh_expires_in = envelope->data->refresh_expires_in;
        return pair;
    }
    // Outside 2xx the body may be anything. Just the error word "invalid_grant" is picked out,
    // with the service's message if it is a string; other bodies end in the status text below.
    auto value = nlohmann::json::parse(response->body, nullptr, false);
    if (value.is_object()) {
        auto it = value.find("error");
        if (it != value.end() && it->is_string() && it->get_ref<const std::string&>() == "invalid_grant") {
            auto message = value.find("message");
            if (message != value.end() && message->is_string())
                return std::unexpected(Error::server(-1, message->get<std::string>()));
            return std::unexpected(Error::server(-1, "invalid_grant"));
        }
    }
    // Here the HTTP status serves as the error's code, where the local failures above use -1.
    const auto status = static_cast<int32_t>(response->status);
    return std::unexpected(
        Error::server(status, fmt::format("token exchange http {} {}", status, standard_reason(response->status))));
}

}  // namespace tovarine
