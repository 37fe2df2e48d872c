// Sockets, TLS and the buffered byte stream that the mail protocols run on.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pellora::app {

using SteadyTime = std::chrono::steady_clock::time_point;
// Where a stall limit reads the time; an empty one reads the steady clock. Tests move their own.
using StallTimeSource = std::function<SteadyTime()>;

// Every limit a conversation waits under. The defaults are the production values; tests shorten them.
struct NetTimeouts {
    std::chrono::milliseconds connect{20'000};  // per resolved address
    std::chrono::milliseconds read{60'000};     // per single read on the socket
    std::chrono::milliseconds write{60'000};    // per single write on the socket
    // A conversation that no longer moves: fewer than `stall_bytes` arrived from the server within `stall`.
    // It bounds a server that stops sending, or drips a byte now and then.
    std::chrono::milliseconds stall{120'000};
    size_t stall_bytes = 4 * 1024;
    // A server that sends a little just often enough for the limit above (4 KiB every 119 s) would hold
    // a round for ever: over the longer `crawl` window it must send `crawl_bytes` too, on average 1 KiB/s
    // over 10 minutes. A 100 kbit/s link sends 7.5 MB in that time, so a slow link is never cut, however
    // large the mail.
    std::chrono::milliseconds crawl{600'000};
    size_t crawl_bytes = 600 * 1024;
    StallTimeSource clock;
};

// The error text of a conversation that stopped moving.
inline constexpr std::string_view kTooSlowText = "服务器响应过慢";

// How much a conversation must move: at least `min_bytes` from the server within every `window`, and
// `crawl_min_bytes` within every `crawl_window` (none when that is 0).
struct StallLimit {
    std::chrono::milliseconds window{0};
    uint64_t min_bytes = 1;
    std::chrono::milliseconds crawl_window{0};
    uint64_t crawl_min_bytes = 0;
    StallTimeSource clock;

    static StallLimit from(const NetTimeouts& t) { return {t.stall, t.stall_bytes, t.crawl, t.crawl_bytes, t.clock}; }
};

// The moving end of a conversation under a stall limit: `window` after the last time `min_bytes` had come
// since the mark before, or `crawl_window` after the last time `crawl_min_bytes` had, whichever is sooner.
// Only what the server sends counts: the client's own writes are no sign that the server is there.
class StallClock {
public:
    explicit StallClock(StallLimit limit) : StallClock(limit, now_of(limit)) {}
    StallClock(StallLimit limit, SteadyTime now) : limit_(std::move(limit)), mark_(now), crawl_mark_(now) {}
    SteadyTime end() const {
        const SteadyTime near = mark_ + limit_.window;
        if (limit_.crawl_window.count() <= 0) return near;
        return std::min(near, crawl_mark_ + limit_.crawl_window);
    }
    SteadyTime now() const { return now_of(limit_); }
    void moved(uint64_t bytes) { moved(bytes, now()); }
    void moved(uint64_t bytes, SteadyTime now) {
        since_mark_ += bytes;
        if (since_mark_ >= limit_.min_bytes) {
            mark_ = now;
            since_mark_ = 0;
        }
        since_crawl_mark_ += bytes;
        if (since_crawl_mark_ >= limit_.crawl_min_bytes) {
            crawl_mark_ = now;
            since_crawl_mark_ = 0;
        }
    }

private:
    static SteadyTime now_of(const StallLimit& limit) {
        return limit.clock ? limit.clock() : std::chrono::steady_clock::now();
    }

    StallLimit limit_;
    SteadyTime mark_;
    SteadyTime crawl_mark_;
    uint64_t since_mark_ = 0;
    uint64_t since_crawl_mark_ = 0;
};

// A failure text is the user's words, and then, behind `kDetailMark`, what the system or the TLS library
// said: the audit keeps that, the user reads the words.
inline constexpr std::string_view kDetailMark = "\n";
std::string with_detail(std::string_view words, std::string_view detail);
// The text up to the detail.
std::string_view failure_words(std::string_view text);
// The words with the detail in brackets behind them, as the audit keeps a failure.
std::string failure_for_audit(std::string_view text);

// The end of a conversation that the server closed.
inline constexpr std::string_view kClosedByPeer = "连接已被对方关闭";

// An I/O failure in words; `timed_out` lets callers tell a silent peer from a broken one.
struct IoError {
    std::string text;
    bool timed_out = false;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// An owned, connected TCP socket (blocking).
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int fd() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

    IoResult<void> set_read_timeout(std::chrono::milliseconds t);
    IoResult<void> set_write_timeout(std::chrono::milliseconds t);

private:
    int fd_ = -1;
};

// Tries each address of the host in the resolver's order, each for at most `timeout`; the first that
// answers wins. With no address at all the text is "未解析到任何地址".
IoResult<Socket> connect_tcp_with_timeout(std::string_view host, uint16_t port, std::chrono::milliseconds timeout);

// Something bytes are read from and written to: a TLS stream, a plain socket, or a script in tests.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // At least one byte, or an error; end of stream is an error with the text "连接已被对方关闭".
    virtual IoResult<size_t> read_some(char* buffer, size_t size) = 0;
    virtual IoResult<void> write_all(std::string_view bytes) = 0;
    // Nothing has arrived and the peer has not closed: what an idle conversation looks like before it is
    // taken up again. A stream that cannot tell says yes.
    virtual bool quiet() const { return true; }
    // No read or write waits past this point; one that would fails with kTooSlowText. A stream that
    // cannot bound its waits ignores it (its caller checks between reads).
    virtual void set_deadline(std::optional<std::chrono::steady_clock::time_point>) {}
};

// Client-side TLS settings: the system's trust roots (OpenSSL's default verify paths, so SSL_CERT_FILE and
// SSL_CERT_DIR are honoured), peer verification, host-name verification, SNI, TLS 1.2 at least.
class TlsConnector {
public:
    static std::expected<TlsConnector, std::string> create();
    TlsConnector(TlsConnector&&) noexcept;
    TlsConnector& operator=(TlsConnector&&) noexcept;
    ~TlsConnector();

    // The handshake over `socket` with `host` as the name to verify and to send as SNI (no SNI for an
    // address literal). The socket's time-outs apply to the handshake as well.
    std::expected<std::unique_ptr<ByteStream>, std::string> connect(Socket socket, std::string_view host) const;

private:
    struct Ctx;
    explicit TlsConnector(std::unique_ptr<Ctx> ctx);
    std::unique_ptr<Ctx> ctx_;
};

// The last OpenSSL errors of this thread as one text (the queue is emptied).
std::string openssl_error_text();

// Buffered reading of lines and exact byte counts, and buffered writing, over a byte stream.
class BufferedStream {
public:
    static constexpr size_t kBufferSize = 8192;
    explicit BufferedStream(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

    // One line without its CR LF (a lone LF ends a line too). Fails past `max_length` bytes so that a peer
    // cannot make us hold an endless line.
    IoResult<std::string> read_line(size_t max_length = 64u << 20);
    // Exactly `count` bytes appended to `out`.
    IoResult<void> read_exact(size_t count, std::string& out);
    void write(std::string_view bytes);
    IoResult<void> flush();
    // Nothing buffered either way and the stream quiet.
    bool quiet() const { return in_pos_ >= in_.size() && out_.empty() && stream_->quiet(); }
    // Every read and write that follows fails with kTooSlowText once the conversation stops moving
    // (none: the socket's time-outs alone).
    void set_stall_limit(std::optional<StallLimit> limit);

private:
    IoResult<void> fill();
    IoResult<size_t> read_some(char* buffer, size_t size);
    std::optional<StallClock> stall_;

    std::unique_ptr<ByteStream> stream_;
    std::string in_;
    size_t in_pos_ = 0;
    std::string out_;
};

}  // namespace pellora::app
