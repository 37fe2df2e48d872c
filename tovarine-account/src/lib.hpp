// The client of the Tovarine account service: device-code sign-in, token refresh, the profile query and
// the browser sign-in's code exchange. Replies come wrapped in {code, msg, data}; every failure is one
// `Error` whose display text is what the cloud-account commands answer. Tokens never appear in an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.hpp"
#include "json.hpp"
#include "secret_store.hpp"

namespace tovarine {

class Error {
public:
    enum class Kind { Http, Server, AuthorizationPending, SlowDown, DeviceCodeExpired, Keychain };

    static Error http(std::string description) { return {Kind::Http, 0, std::move(description)}; }
    static Error server(int32_t code, std::string message) { return {Kind::Server, code, std::move(message)}; }
    static Error authorization_pending() { return {Kind::AuthorizationPending, 0, {}}; }
    static Error slow_down() { return {Kind::SlowDown, 0, {}}; }
    static Error device_code_expired() { return {Kind::DeviceCodeExpired, 0, {}}; }
    static Error keychain(std::string description) { return {Kind::Keychain, 0, std::move(description)}; }

    Kind kind() const { return kind_; }
    // The service's code for `Server` (-1 for local failures); 0 otherwise.
    int32_t code() const { return code_; }
    const std::string& message() const { return message_; }
    // "http: ...", "server: {code} {message}", "authorization pending", "slow down",
    // "device code expired", "keyring: ...".
    std::string display() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(Kind kind, int32_t code, std::string message) : kind_(kind), code_(code), message_(std::move(message)) {}
    Kind kind_;
    int32_t code_;
    std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

struct DeviceCodeStart {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;
    uint64_t expires_in = 0;
    uint64_t interval = 0;
};

struct TokenPair {
    std::string access_token;
    uint64_t expires_in = 0;
    std::optional<std::string> refresh_token;
    std::optional<uint64_t> refresh_expires_in;
};

struct MeResponse {
    std::string id;
    std::string nickname;
    std::string avatar_url;
    std::string role;
    std::string admin_level;
};

struct TokenExchangeData {
    std::string access_token;
    uint64_t expires_in = 0;
    std::string refresh_token;
    uint64_t refresh_expires_in = 0;
};

struct TokenExchangeEnvelope {
    int32_t code = 0;
    std::optional<std::string> msg;
    std::optional<TokenExchangeData> data;
};

// The account service's reply wrapper.
template <class T>
struct Envelope {
    int32_t code = 0;
    std::string msg;
    std::optional<T> data;

    // A non-zero code is the service's refusal; a success without data is "missing data".
    Result<T> into_result() && {
        if (code != 0) return std::unexpected(Error::server(code, std::move(msg)));
        if (!data) return std::unexpected(Error::server(-1, "missing data"));
        return std::move(*data);
    }
};

pellora::core::JsonStatus json_read(const pellora::core::JsonNode& n, DeviceCodeStart& out);
pellora::core::JsonStatus json_read(const pellora::core::JsonNode& n, TokenPair& out);
pellora::core::JsonStatus json_read(const pellora::core::JsonNode& n, MeResponse& out);
pellora::core::JsonStatus json_read(const pellora::core::JsonNode& n, TokenExchangeData& out);
pellora::core::JsonStatus json_read(const pellora::core::JsonNode& n, TokenExchangeEnvelope& out);

template <class T>
pellora::core::JsonStatus json_read(const pellora::core::JsonNode& n, Envelope<T>& out) {
    using pellora::core::defaulted;
    using pellora::core::field;
    return pellora::core::read_struct(n, "struct Envelope",
                                      {field("code", out.code), defaulted("msg", out.msg), field("data", out.data)});
}

// True for an https URL, or an http URL whose host is this machine (localhost, 127.0.0.0/8, [::1]):
// tokens and codes never travel in the clear to another host.
bool endpoint_allowed(std::string_view url);

class PkceSession;

// How the device-code wait sleeps and reads its monotonic clock; tests replace both.
struct WaitHooks {
    std::function<void(std::chrono::seconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
};

class AccountClient {
public:
    static constexpr std::chrono::seconds kTimeout{10};

    // Keeps the three texts; touches neither the network nor the keychain. A null client means libcurl.
    AccountClient(std::string base_url, std::string product, std::string client_id,
                  std::shared_ptr<pellora::core::HttpClient> http = nullptr);

    const std::string& base_url() const { return base_url_; }
    const std::string& product() const { return product_; }
    const std::string& client_id() const { return client_id_; }

    Result<DeviceCodeStart> start_device_code() const;
    // One question to the service; the three waiting answers come back as their error kinds.
    Result<TokenPair> poll_device_code(std::string_view device_code) const;
    // Polls every interval (5 s longer after each "slow down") until approved, refused or past the
    // deadline; stores the tokens at the end.
    Result<void> wait_device_authorized(std::string_view device_code, std::chrono::seconds interval,
                                        std::chrono::seconds deadline) const;
    // Exchanges the stored refresh token for new tokens and stores them.
    Result<void> refresh() const;
    // The signed-in account's profile, with the stored access token.
    Result<MeResponse> me() const;
    // The profile picture at `url` as a data: URL, which the page shows under its own content policy
    // (pictures from the page itself and data: only). Empty when the address is not https, the reply is
    // not a 2xx PNG, JPEG, GIF or WebP picture (declared and by its first bytes alike), is larger than
    // kAvatarMaxBytes or cannot be fetched. No token goes along: the picture may live on any host.
    std::string avatar_data_url(std::string_view url) const;
    static constexpr size_t kAvatarMaxBytes = size_t{1} << 20;
    // Sign-out: both stored tokens are deleted; a keychain failure is reported.
    Result<void> sign_out() const;

    // The browser sign-in: binds the loopback listener and builds the authorize address.
    Result<std::shared_ptr<PkceSession>> pkce_start(const std::vector<std::string>& scopes) const;
    Result<TokenPair> pkce_exchange(std::string_view code, std::string_view code_verifier,
                                    std::string_view redirect_uri) const;

    // Access token first, then the refresh token when the pair has one; a failed write is reported after
    // the other write was tried.
    Result<void> store_tokens(const TokenPair& pair) const;

    void set_wait_hooks(WaitHooks hooks) { hooks_ = std::move(hooks); }

private:
    Result<pellora::core::HttpResponse> send(pellora::core::HttpRequest request) const;

    std::string base_url_;
    std::string product_;
    std::string client_id_;
    SecretStore tokens_;
    std::shared_ptr<pellora::core::HttpClient> http_;
    WaitHooks hooks_;
};

// The one account client of the application, shared by every cloud-account command.
class TovarineAccount {
public:
    explicit TovarineAccount(AccountClient client) : client_(std::move(client)) {}
    const AccountClient& client() const { return client_; }
    AccountClient& client() { return client_; }
    // The browser sign-in with the scope "identity".
    Result<std::shared_ptr<PkceSession>> pkce_start() const { return client_.pkce_start({"identity"}); }

private:
    AccountClient client_;
};

}  // namespace tovarine
