#include "pkce.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "text.hpp"

namespace tovarine {

namespace {

// Bounds the single read per connection. Parsing needs just the request line, so the headers
// behind it may be cut off without harm.
constexpr size_t kRequestBuffer = 8192;

std::string system_text(int err) { return std::strerror(err); }

// Returns -1 for anything but a hex digit, which lets url_decode keep a broken escape as plain
// text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Knows the statuses this file sends. A new one needs its own case here, or it goes out labelled
// "OK".
const char* reason_phrase(uint16_t status) {
    switch (status) {
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        default: return "OK";
    }
}

// send() may take just part of the bytes, so the rest is offered again until nothing is left; an
// interrupted call is repeated. MSG_NOSIGNAL matters when the browser has already closed the
// connection: without it the write would raise SIGPIPE, which ends the process by default.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Milliseconds left before the deadline for poll(); -1 without one.
int poll_timeout(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // The cap keeps the value well inside an int. With 150 s left, poll() gets 60,000 ms, and
    // wait_readable asks again for the remainder.
    return static_cast<int>(std::min<int64_t>(left.count(), 60'000));
}

// Waits until the descriptor is readable: 1 ready, 0 deadline passed, -1 failure (errno set).
int wait_readable(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        const int timeout = poll_timeout(deadline);
        // Less than a millisecond left is rounded down to 0 and counts as passed. Without a
        // deadline the timeout is -1 and poll() blocks for as long as it takes.
        if (deadline && timeout == 0) return 0;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout);
        // Going round the loop recomputes the timeout, so repeated signals do not stretch the wait
        // beyond the deadline. A poll() that merely ran out its 60 s slice also goes round.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // A hang-up or socket error counts as ready as well; the accept or recv that follows then
        // reports it.
        if (r > 0) return 1;
    }
}

// Accepts both "\r\n" and a bare "\n" as the line's end. Text without a newline is taken whole.
std::string_view request_line(std::string_view text) {
    auto lf = text.find('\n');
    if (lf == std::string_view::npos) return text;
    auto line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The words are views into `line`, so the text behind it must outlive them. Stopping at max_words
// leaves the rest unread: for "GET /cb?code=x HTTP/1.1" and 2, the version is not looked at.
std::vector<std::string_view> split_whitespace(std::string_view line, size_t max_words) {
    std::vector<std::string_view> out;
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (i < line.size() && out.size() < max_words) {
        while (i < line.size() && space(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !space(line[i])) ++i;
        // Trailing whitespace ends the scan with i == start; the test keeps that from adding an
        // empty word.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// The verdict on one request. With settles false the outcome is meaningless and accept_callback
// goes on to the next connection.
struct Judged {
    bool settles = false;
    CallbackOutcome outcome = CallbackTimeout{};
};

// Answers one request on the connection; settles when it was a callback.
Judged serve_request(int fd, std::string_view text, std::string_view expected_state) {
    const auto words = split_whitespace(request_line(text), 2);
    const std::string_view method = words.size() > 0 ? words[0] : std::string_view{};
    const std::string_view target = words.size() > 1 ? words[1] : std::string_view{};
    // Missing words are empty views, so an empty or garbled request line ends here or at the path
    // test without special handling.
    if (method != "GET") {
        (void)write_plain(fd, 405, "method not allowed");
        return {};
    }
    // A browser may ask for other things, such as /favicon.ico. These get a 404 and the wait goes
    // on.
    if (!target.starts_with("/cb")) {
        (void)write_plain(fd, 404, "not found");
        return {};
    }
    // Optionals keep "not in the query" apart from "present but empty".
    std::optional<std::string> code, state, error;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        std::string_view query = target.substr(q + 1);
        size_t start = 0;
        // For "code=a%20b&state=xy" the first '&' is at 10, so the first pair is "code=a%20b" with
        // the value "a b"; the next starts at 11 and is the last. When a name is repeated, the
        // later value wins. A trailing '&' yields one empty pair, which matches no name.
        while (start <= query.size()) {
            size_t amp = query.find('&', start);
            std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
            auto eq = pair.find('=');
            std::string_view name = pair.substr(0, eq);
            std::string value = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
            if (name == "code") code = std::move(value);
            else if (name == "state") state = std::move(value);
            else if (name == "error") error = std::move(value);
            if (amp == std::string_view::npos) break;
            start = amp + 1;
        }
    }
    // Every branch checks the state: a refusal from another page must not end this sign-in either.
    if (!state || *state != expected_state) {
        (void)write_plain(fd, 400, "state mismatch");
        return {true, CallbackFailure{"state mismatch"}};
    }
    // Tested before the code, so a callback carrying both counts as a denial.
    if (error) {
        (void)write_html(fd, denied_page(*error));
        return {true, CallbackResult{std::nullopt, std::move(error)}};
    }
    if (!code || code->empty()) {
        (void)write_plain(fd, 400, "missing code");
        return {true, CallbackFailure{"missing code"}};
    }
    (void)write_html(fd, success_page());
    return {true, CallbackResult{std::move(code), std::nullopt}};
}

}  // namespace

// Base64 with '-' and '_' in place of '+' and '/', and without '=' padding, so the result can
// stand in a URL as it is. The reserved size is exact: 32 bytes give (128 + 2) / 3 = 43
// characters.
std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    // The step through unsigned char keeps bytes from 0x80 up from being sign-extended, which
    // would spill ones into the neighbouring groups.
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte fills two characters, two leftover bytes fill three, with the missing low
    // bits as zeros. The single byte 0xFF gives "_w".
    if (bytes.size() - i == 1) {
        const uint32_t v = byte(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// `len` counts random bytes; the returned text is about a third longer.
std::string random_url_safe(size_t len) {
    std::string bytes(len, '\0');
    if (len > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(len)) != 1) {
        // Without a working random source no secret may be made at all.
        std::abort();
    }
    return base64url(bytes);
}

// Hashes the verifier's text exactly as pkce_exchange later sends it, not the random bytes behind
// it. The service repeats this calculation to match the exchange to the authorize request.
std::string code_challenge_s256(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Decodes form-style values: "a%2Bb+c" gives "a+b c". It does not fail on bad input; a '%' without
// two hex digits after it stays a '%', and the characters behind it are handled as usual.
std::string url_decode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // Ensures that both digits exist before they are read, so "%4" at the end is copied
        // literally.
        if (c == '%' && value.size() - i >= 3) {
            const int hi = hex_value(value[i + 1]);
            const int lo = hex_value(value[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
            out.push_back('%');
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string form_encode(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        // isalnum depends on the locale and may accept bytes above ASCII; the second test sends
        // those to the percent form.
        if (std::isalnum(c) != 0 && c < 0x80) out.push_back(static_cast<char>(c));
        else if (c == '*' || c == '-' || c == '.' || c == '_') out.push_back(static_cast<char>(c));
        else if (c == ' ') out.push_back('+');
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Fixed text with no inserted values. The script tries to close the window after 600 ms, which a
// browser may refuse, hence the line asking the user to close it.
std::string success_page() {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>授权成功</title><style>"
           "body{font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif;display:grid;"
           "place-items:center;min-height:100vh;margin:0;background:#f7faff;color:#0f172a}"
           "main{text-align:center;padding:24px}"
           "h1{margin:0 0 8px;font-size:26px;color:#1f8a4c}"
           "p{margin:6px 0;color:#475569;font-size:14px;line-height:1.5}"
           ".icon{font-size:48px;line-height:1;margin-bottom:12px;color:#1f8a4c}"
           "</style></head><body><main><div class=\"icon\">✓</div><h1>授权成功</h1>"
           "<p>可以关闭本页面，回到桌面应用继续。</p>"
           "<p style=\"font-size:12px;color:#94a3b8\">如果窗口未自动关闭，请手动关闭它。</p></main>"
           "<script>setTimeout(function(){try{window.close()}catch(e){}},600)</script></body></html>";
}

std::string denied_page(std::string_view error) {
    // The text comes from the callback's query. Without escaping, markup in it would become part
    // of the page.
    std::string escaped;
    for (char c : error) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped.push_back(c);
        }
    }
    // This text goes through fmt::format, so the CSS braces are doubled; the single {} takes the
    // escaped error.
    return fmt::format(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>授权被拒绝</title><style>"
        "body{{font-family:-apple-system,sans-serif;display:grid;place-items:center;min-height:100vh;margin:0;"
        "background:#fff7f7;color:#b91c1c}}main{{text-align:center}}h1{{margin:.2em 0;font-size:22px}}"
        "p{{color:#64748b}}</style></head><body><main><h1>授权被拒绝</h1><p>{}</p>"
        "<p>可以关闭本页并回到桌面应用重试。</p></main></body></html>",
        escaped);
}

// Content-Length counts bytes, not characters, and must match the body exactly. Each connection
// carries one reply, hence "Connection: close".
bool write_plain(int fd, uint16_t status, std::string_view body) {
    std::string buffer = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        status, reason_phrase(status), body.size());
    buffer.append(body);
    return write_all(fd, buffer);
}

// The status is fixed at 200, for the denied page as well.
bool write_html(int fd, std::string_view body) {
    const std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        body.size());
    if (!write_all(fd, head)) return false;
    return write_all(fd, body);
}

// Already listening when it returns, so a browser that connects before accept_callback runs waits
// in the backlog instead of being refused.
std::expected<LoopbackListener, Error> LoopbackListener::bind() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(Error::server(-1, "bind loopback: " + system_text(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        // Saved first, because close() may overwrite errno before the message is built.
        const int err = errno;
        ::close(fd);
        return std::unexpected(Error::server(-1, "bind loopback: " + system_text(err)));
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(Error::server(-1, "local_addr: " + system_text(err)));
    }
    return LoopbackListener(fd, ntohs(addr.sin_port));
}

// Closes its own socket before taking the other's and leaves -1 behind, so a descriptor has one
// owner and is closed once. Without the self-check, moving onto itself would close the socket it
// means to keep.
LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        port_ = other.port_;
        other.fd_ = -1;
    }
    return *this;
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
}

// Serves connections one after another until one settles the sign-in, the deadline passes or a
// socket call fails. The listener is borrowed and stays open afterwards.
CallbackOutcome accept_callback(const LoopbackListener& listener, std::string_view expected_state,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        const int ready = wait_readable(listener.fd(), deadline);
        if (ready == 0) return CallbackTimeout{};
        if (ready < 0) return CallbackFailure{system_text(errno)};
        const int conn = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            // These are passing conditions, for example a client that hung up between poll() and
            // accept4(), and do not end the wait.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return CallbackFailure{system_text(errno)};
        }
        // One read per connection, bounded by the same deadline.
        const int readable = wait_readable(conn, deadline);
        if (readable == 0) {
            ::close(conn);
            return CallbackTimeout{};
        }
        std::vector<char> buffer(kRequestBuffer, '\0');
        // Starting at -1 sends a failed wait_readable, which skips recv, into the same error
        // branch as a failed recv, with errno still set by poll().
        ssize_t n = -1;
        if (readable > 0) {
            do {
                n = ::recv(conn, buffer.data(), buffer.size(), 0);
            } while (n < 0 && errno == EINTR);
        }
        if (n < 0) {
            const int err = errno;
            ::close(conn);
            return CallbackFailure{system_text(err)};
        }
        // The peer closed without sending anything, as a browser may do with a connection opened
        // ahead of need; the next one is awaited.
        if (n == 0) {
            ::close(conn);
            continue;
        }
        const std::string text =
            pellora::core::text::to_valid_utf8(std::string_view(buffer.data(), static_cast<size_t>(n)));
        Judged judged = serve_request(conn, text, expected_state);
        ::close(conn);
        if (judged.settles) return std::move(judged.outcome);
    }
}

// Checks the base address just enough to find a scheme and a host, then adds the encoded query.
// The error is plain text, which pkce_start wraps into an Error.
std::expected<std::string, std::string> build_authorize_url(std::string_view base_url, std::string_view client_id,
                                                            std::string_view redirect_uri,
                                                            std::string_view challenge, std::string_view state,
                                                            const std::vector<std::string>& scopes) {
    std::string url = std::string(base_url) + "/authorize";
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0) return std::unexpected(std::string("relative URL without a base"));
    const auto host_start = scheme_end + 3;
    const auto host_end = url.find_first_of("/?#", host_start);
    if (host_end == host_start || host_start >= url.size()) return std::unexpected(std::string("empty host"));
    std::string fragment;
    // A fragment has to stay last in a URL, so it is cut off here and put back behind the query.
    if (auto hash = url.find('#'); hash != std::string::npos) {
        fragment = url.substr(hash);
        url.resize(hash);
    }
    // Scopes are joined by single spaces, which form_encode later writes as '+'.
    std::string scope_text;
    for (const auto& s : scopes) {
        if (!scope_text.empty()) scope_text += ' ';
        scope_text += s;
    }
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"response_type", "code"},       {"client_id", client_id}, {"redirect_uri", redirect_uri},
        {"code_challenge", challenge},   {"code_challenge_method", "S256"}, {"state", state},
        {"scope", scope_text},
    };
    std::string query;
    for (const auto& [name, value] : pairs) {
        if (!query.empty()) query += '&';
        query += form_encode(name);
        query += '=';
        query += form_encode(value);
    }
    // A base address that has its own query keeps it, and the new parameters follow after '&'.
    const auto q = url.find('?');
    if (q == std::string::npos) url += '?';
    else if (q + 1 != url.size()) url += '&';
    url += query;
    return url + fragment;
}

PkceSession::PkceSession(LoopbackListener listener, AccountClient client, std::string verifier, std::string state,
                         std::string redirect_uri, std::string authorize_url)
    : listener_(std::move(listener)),
      client_(std::move(client)),
      verifier_(std::move(verifier)),
      state_(std::move(state)),
      redirect_uri_(std::move(redirect_uri)),
      authorize_url_(std::move(authorize_url)) {}

void PkceSession::end() {
    // Set before the shutdown, so that the wait it wakes finds the flag and reports kEndedText
    // rather than the socket's error.
    ended_ = true;
    // A listener shut down wakes its poll at once; the socket itself closes with the session.
    if (listener_.fd() >= 0) ::shutdown(listener_.fd(), SHUT_RDWR);
}

// Returns after the tokens are stored or at the first failure. A callback that arrives while the
// session is being ended is dropped, because ended_ is read again before the outcome is used.
Result<void> PkceSession::wait_and_exchange(std::chrono::seconds wait) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Adding a huge wait, such as seconds::max(), to the clock would overflow. In that case the
    // deadline stays empty, which means waiting without limit.
    if (wait <= std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - start))
        deadline = start + wait;
    auto outcome = ended_ ? CallbackOutcome{CallbackFailure{}} : accept_callback(listener_, state_, deadline);
    if (ended_) return std::unexpected(Error::server(-1, kEndedText));
    // A timeout shares the device-code sign-in's error kind, so callers handle both in one way.
    if (std::holds_alternative<CallbackTimeout>(outcome)) return std::unexpected(Error::device_code_expired());
    if (auto* failure = std::get_if<CallbackFailure>(&outcome))
        return std::unexpected(Error::server(-1, std::move(failure->text)));
    auto& result = std::get<CallbackResult>(outcome);
    if (result.error) return std::unexpected(Error::server(-1, "authorize denied: " + *result.error));
    // The code is present here: serve_request fills either the error or a non-empty code, and the
    // error was dealt with above.
    auto pair = client_.pkce_exchange(*result.code, verifier_, redirect_uri_);
    if (!pair) return std::unexpected(pair.error());
    return client_.store_tokens(*pair);
}

}  // namespace tovarine
