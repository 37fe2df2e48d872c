// The browser sign-in: PKCE (S256) with a redirect to a loopback listener, and the small HTTP/1.1
// callback server behind that listener. The server is our own socket code so that its replies are
// exactly the bytes written here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib.hpp"

namespace tovarine {

// `len` bytes from the secure random source as base64url without padding.
std::string random_url_safe(size_t len);
// base64url without padding.
std::string base64url(std::string_view bytes);
// base64url of the SHA-256 digest of the verifier's bytes.
std::string code_challenge_s256(std::string_view verifier);
// Percent escapes with two hex digits become their byte, "+" a space; anything else stays.
std::string url_decode(std::string_view value);
// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+".
std::string form_encode(std::string_view value);

std::string success_page();
// The refusal page with the error value HTML-escaped.
std::string denied_page(std::string_view error);

// A TCP listener on 127.0.0.1 at a port the system picks. Closed with the object.
class LoopbackListener {
public:
    static std::expected<LoopbackListener, Error> bind();
    LoopbackListener(LoopbackListener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
    LoopbackListener& operator=(LoopbackListener&& other) noexcept;
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener();

    int fd() const { return fd_; }
    uint16_t port() const { return port_; }

private:
    LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    uint16_t port_ = 0;
};

// What a judged callback carries: exactly one of the two.
struct CallbackResult {
    std::optional<std::string> code;
    std::optional<std::string> error;
};
struct CallbackTimeout {};
struct CallbackFailure {
    std::string text;
};
using CallbackOutcome = std::variant<CallbackResult, CallbackFailure, CallbackTimeout>;

// Both write every byte or fail; callers ignore the outcome.
bool write_plain(int fd, uint16_t status, std::string_view body);
bool write_html(int fd, std::string_view body);

// Serves one connection at a time until one request to /cb is judged, the listener fails, or the
// deadline passes (none: no limit). Other methods and paths are answered and forgotten.
CallbackOutcome accept_callback(const LoopbackListener& listener, std::string_view expected_state,
                                std::optional<std::chrono::steady_clock::time_point> deadline);

// One pending browser sign-in: it owns its listener, a copy of the account client and the secrets of
// the exchange, so the wait needs nothing else.
class PkceSession {
public:
    PkceSession(LoopbackListener listener, AccountClient client, std::string verifier, std::string state,
                std::string redirect_uri, std::string authorize_url);

    const std::string& authorize_url() const { return authorize_url_; }
    const std::string& redirect_uri() const { return redirect_uri_; }
    const std::string& state() const { return state_; }
    uint16_t port() const { return listener_.port(); }

    // Waits for the browser's redirect for at most `wait`, exchanges the code and stores the tokens.
    Result<void> wait_and_exchange(std::chrono::seconds wait);
    // Ends a wait of another thread (now or when it starts) with kEndedText; no callback is taken after.
    void end();
    static constexpr const char* kEndedText = "这次登录已结束：已开始新的登录";

private:
    LoopbackListener listener_;
    std::atomic<bool> ended_{false};
    AccountClient client_;
    std::string verifier_;
    std::string state_;
    std::string redirect_uri_;
    std::string authorize_url_;
};

// The address of the account service's authorize page; a base that is no absolute URL is refused with
// the parser's text.
std::expected<std::string, std::string> build_authorize_url(std::string_view base_url, std::string_view client_id,
                                                            std::string_view redirect_uri,
                                                            std::string_view challenge, std::string_view state,
                                                            const std::vector<std::string>& scopes);

}  // namespace tovarine
