/*
 * Opens TCP connections, runs TLS over them and serves lines, exact byte counts and gathered
 * writes on top. The socket's time-outs have to be set before TlsConnector::connect: they bound
 * the handshake, and the TLS stream reads them once when it is built, then makes the descriptor
 * non-blocking and waits by poll. BufferedStream works over any ByteStream and, under a stall
 * limit, hands it a fresh deadline before each read or write. I/O failures travel as IoError
 * values, the user's words first and the technical detail behind kDetailMark.
 */
#include "service/mail/imap_fetch/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <fmt/format.h>

namespace pellora::app {
namespace {

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// A blocking socket whose SO_RCVTIMEO or SO_SNDTIMEO runs out reports EAGAIN, not ETIMEDOUT, so
// these codes all count as a time-out.
bool is_timeout_errno(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT; }

// What a socket's failure means to the user; the system's own words follow as the detail.
std::string_view errno_words(int err) {
    switch (err) {
        case ECONNREFUSED: return "连接被拒绝";
        case ECONNRESET: return "连接被对方重置";
        case ECONNABORTED: return "连接被中止";
        case EPIPE: return "连接已断开";
        case ETIMEDOUT: return "连接超时";
        case EHOSTUNREACH: return "无法到达服务器主机";
        case ENETUNREACH: return "网络不可达";
        case ENETDOWN: return "网络未连接";
        default: return "网络错误";
    }
}

IoError os_failure(int err) { return {with_detail(errno_words(err), errno_text(err)), is_timeout_errno(err)}; }

IoResult<void> set_timeout(int fd, int option, std::chrono::milliseconds t) {
    timeval tv{};
    // A zero timeval would switch the time-out off, so anything below 1 ms becomes 1 ms. 1500 ms
    // gives tv_sec 1 and tv_usec 500000.
    auto ms = std::max<int64_t>(t.count(), 1);
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(os_failure(errno));
    return {};
}

// One address, non-blocking connect bounded by `timeout`, then back to blocking mode.
IoResult<Socket> connect_one(const addrinfo& ai, std::chrono::milliseconds timeout) {
    // The Socket owns the descriptor from here on, so each early return below closes it.
    Socket s(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol));
    if (s.fd() < 0) return std::unexpected(os_failure(errno));
    int flags = fcntl(s.fd(), F_GETFL, 0);
    fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK);
    if (::connect(s.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect that is still under way;
        // other codes are final.
        if (errno != EINPROGRESS) return std::unexpected(os_failure(errno));
        pollfd p{s.fd(), POLLOUT, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(timeout.count(), 1)));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) return std::unexpected(IoError{"连接超时", true});
        if (rc < 0) return std::unexpected(os_failure(errno));
        int err = 0;
        socklen_t len = sizeof err;
        // Being writable only says that the attempt has ended. SO_ERROR says how: 0 is connected,
        // anything else is the errno of the failed connect.
        getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return std::unexpected(os_failure(err));
    }
    // Blocking again, because TlsConnector::connect calls SSL_connect once and relies on it to
    // wait inside that call.
    fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    // Small commands go out at once instead of waiting to be merged. The result is ignored: a
    // failure costs only speed.
    setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// Reads back what set_timeout stored. A zero timeval means that no time-out was set; 60 s stands
// in for it, so that the polls of the TLS stream stay bounded.
std::chrono::milliseconds socket_timeout(int fd, int option) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0 || (tv.tv_sec == 0 && tv.tv_usec == 0))
        return std::chrono::milliseconds(60'000);
    return std::chrono::milliseconds(int64_t{tv.tv_sec} * 1000 + tv.tv_usec / 1000);
}

// After the handshake the socket is non-blocking and every wait is a poll: a socket time-out bounds one
// receive only, and a peer that sends a byte now and then would keep a blocking SSL_read (which waits for
// a whole TLS record) going for hours. The socket's time-outs still bound each wait for the peer.
class TlsByteStream final : public ByteStream {
public:
    TlsByteStream(Socket socket, SSL* ssl)
        : socket_(std::move(socket)),
          ssl_(ssl),
          read_wait_(socket_timeout(socket_.fd(), SO_RCVTIMEO)),
          write_wait_(socket_timeout(socket_.fd(), SO_SNDTIMEO)) {
        int flags = fcntl(socket_.fd(), F_GETFL, 0);
        if (flags >= 0) fcntl(socket_.fd(), F_SETFL, flags | O_NONBLOCK);
    }
    ~TlsByteStream() override {
        // A close_notify is polite, but not on a connection that already failed (OpenSSL forbids it there);
        // the socket is non-blocking, so it never waits.
        if (!broken_) SSL_shutdown(ssl_);
        // Freeing the SSL leaves the descriptor open, since SSL_set_fd does not hand it over;
        // socket_ closes it afterwards.
        SSL_free(ssl_);
    }

    IoResult<size_t> read_some(char* buffer, size_t size) override {
        for (;;) {
            // SSL_get_error looks at this thread's error queue, so an error left there by an
            // earlier call would be taken for this one's. errno is cleared because failure() reads
            // 0 as "the system reported nothing".
            ERR_clear_error();
            errno = 0;
            int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)));
            if (n > 0) return static_cast<size_t>(n);
            if (auto waited = wait_for(n, "读取"); !waited) return std::unexpected(waited.error());
        }
    }

    IoResult<void> write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            ERR_clear_error();
            errno = 0;
            // When OpenSSL wants the socket, the write has to be repeated with the same data and
            // length. That holds here because `bytes` is shortened only after a success.
            int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)));
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (auto waited = wait_for(n, "写入"); !waited) return std::unexpected(waited.error());
        }
        return {};
    }

    void set_deadline(std::optional<std::chrono::steady_clock::time_point> at) override { deadline_ = at; }

    bool quiet() const override {
        // Decrypted bytes may be waiting inside OpenSSL while the socket itself shows nothing, so
        // both are asked. The poll does not wait, and a close by the peer also makes the socket
        // readable, hence not quiet.
        if (broken_ || SSL_pending(ssl_) > 0) return false;
        pollfd p{socket_.fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

private:
    // After an SSL call that wants the socket: waits until it is ready, within the socket's time-out and
    // the deadline. Any other outcome is the failure of the call.
    IoResult<void> wait_for(int rc, std::string_view what) {
        int e = SSL_get_error(ssl_, rc);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return std::unexpected(failure(rc, what));
        // The wait follows what TLS wants, not which call was made: an SSL_read may need to send
        // first, and then the write time-out applies.
        auto wait = e == SSL_ERROR_WANT_READ ? read_wait_ : write_wait_;
        bool deadline_first = false;
        if (deadline_) {
            // Rounded up, because 0.4 ms cut to 0 would end the wait before the deadline. With a
            // 60 s read time-out and 5 s left, the wait is 5 s and running out gives kTooSlowText.
            // A deadline already past still gets one poll of 0 ms, so a socket that is ready goes
            // on.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
            if (left <= wait) {
                wait = std::max(left, std::chrono::milliseconds(0));
                deadline_first = true;
            }
        }
        pollfd p{socket_.fd(), static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        int ready;
        // The end is fixed before the loop, so a signal that interrupts poll does not start the
        // wait afresh.
        const auto until = std::chrono::steady_clock::now() + wait;
        do {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        } while (ready < 0 && errno == EINTR);
        if (ready > 0) return {};
        broken_ = true;
        if (ready < 0) return std::unexpected(os_failure(errno));
        if (deadline_first) return std::unexpected(IoError{std::string(kTooSlowText), true});
        return std::unexpected(IoError{fmt::format("{}超时", what), true});
    }

    IoError failure(int rc, std::string_view what) {
        // Taken before any other call can overwrite errno.
        int saved = errno;
        broken_ = true;
        int e = SSL_get_error(ssl_, rc);
        if (e == SSL_ERROR_ZERO_RETURN) return {std::string(kClosedByPeer)};
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || is_timeout_errno(saved)) {
            return {fmt::format("{}超时", what), true};
        }
        // A peer that closes without a close_notify is OpenSSL's "unexpected eof": the same end of the
        // conversation as a polite close, for the user.
        const unsigned long first = ERR_peek_error();
        // The reason has to be peeked at before openssl_error_text, which empties the queue.
        const bool eof = ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
        std::string ssl_text = openssl_error_text();
        // A bare close can also show as SSL_ERROR_SYSCALL with an empty queue and errno still 0,
        // which is why the callers zero errno before each SSL call.
        if (eof || (e == SSL_ERROR_SYSCALL && ssl_text.empty() && saved == 0))
            return {with_detail(kClosedByPeer, ssl_text)};
        if (e == SSL_ERROR_SYSCALL && ssl_text.empty()) return os_failure(saved);
        return {with_detail(fmt::format("TLS {}失败", what), ssl_text)};
    }

    // Has to stay declared ahead of the two waits: their initialisers read the time-outs through
    // this member.
    Socket socket_;
    SSL* ssl_;
    std::chrono::milliseconds read_wait_;
    std::chrono::milliseconds write_wait_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    // Set by any failed call or wait and never cleared. From then on quiet() says no and the
    // destructor sends no close_notify.
    bool broken_ = false;
};

bool is_address_literal(std::string_view host) {
    std::string h(host);
    in6_addr a6{};
    in_addr a4{};
    return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check a self-assignment would close the descriptor and keep its number, which
    // the destructor would then close a second time.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

IoResult<void> Socket::set_read_timeout(std::chrono::milliseconds t) { return set_timeout(fd_, SO_RCVTIMEO, t); }
IoResult<void> Socket::set_write_timeout(std::chrono::milliseconds t) { return set_timeout(fd_, SO_SNDTIMEO, t); }

IoResult<Socket> connect_tcp_with_timeout(std::string_view host, uint16_t port, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    std::string host_text(host);
    std::string port_text = std::to_string(port);
    int rc = getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM only says that the reason is in errno; the other codes have their own text.
        std::string text = rc == EAI_SYSTEM ? errno_text(errno) : gai_strerror(rc);
        return std::unexpected(IoError{with_detail("无法解析服务器地址", text)});
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);
    std::optional<IoError> last;
    // Each address gets the whole time-out: three that never answer, at 20 s each, take 60 s. Only
    // the last failure is reported.
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        auto s = connect_one(*ai, timeout);
        if (s) return s;
        last = s.error();
    }
    if (!last) return std::unexpected(IoError{"未解析到任何地址"});
    return std::unexpected(*last);
}

std::string with_detail(std::string_view words, std::string_view detail) {
    if (detail.empty()) return std::string(words);
    return fmt::format("{}{}{}", words, kDetailMark, detail);
}

// Without a mark, find gives npos and substr the whole text. The result points into `text` and
// must not outlive it.
std::string_view failure_words(std::string_view text) { return text.substr(0, text.find(kDetailMark)); }

std::string failure_for_audit(std::string_view text) {
    const size_t mark = text.find(kDetailMark);
    if (mark == std::string_view::npos) return std::string(text);
    // "A", the mark and "B" become "A（B）", which keeps the failure on one line when neither part
    // has a line break.
    return fmt::format("{}（{}）", text.substr(0, mark), text.substr(mark + kDetailMark.size()));
}

std::string openssl_error_text() {
    std::string out;
    // Oldest error first, joined by "; ". An empty result means that OpenSSL had nothing to say,
    // and callers branch on that.
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

struct TlsConnector::Ctx {
    SSL_CTX* ctx = nullptr;
    ~Ctx() {
        if (ctx) SSL_CTX_free(ctx);
    }
};

TlsConnector::TlsConnector(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
// Defined here and not in the header because unique_ptr needs the complete Ctx to delete it.
TlsConnector::TlsConnector(TlsConnector&&) noexcept = default;
TlsConnector& TlsConnector::operator=(TlsConnector&&) noexcept = default;
TlsConnector::~TlsConnector() = default;

std::expected<TlsConnector, std::string> TlsConnector::create() {
    ERR_clear_error();
    auto ctx = std::make_unique<Ctx>();
    ctx->ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx->ctx) return std::unexpected(openssl_error_text());
    if (SSL_CTX_set_min_proto_version(ctx->ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(ctx->ctx) != 1) {
        return std::unexpected(openssl_error_text());
    }
    // This makes the handshake fail on a bad certificate chain. The name to check is set for each
    // connection in connect().
    SSL_CTX_set_verify(ctx->ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx->ctx, SSL_MODE_AUTO_RETRY);
    return TlsConnector(std::move(ctx));
}

std::expected<std::unique_ptr<ByteStream>, std::string> TlsConnector::connect(Socket socket,
                                                                              std::string_view host) const {
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx_->ctx);
    if (!ssl) return std::unexpected(openssl_error_text());
    std::string h(host);
    bool ok = true;
    if (is_address_literal(h)) {
        // SNI carries host names only, so an address is just compared with the addresses in the
        // certificate.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), h.c_str()) == 1;
    } else {
        // The first call only sends the name; the second makes OpenSSL check the certificate
        // against it. Without the second, a valid certificate for another host would pass.
        ok = SSL_set_tlsext_host_name(ssl, h.c_str()) == 1 && SSL_set1_host(ssl, h.c_str()) == 1;
    }
    if (!ok || SSL_set_fd(ssl, socket.fd()) != 1) {
        std::string text = openssl_error_text();
        SSL_free(ssl);
        return std::unexpected(text);
    }
    errno = 0;
    int rc = SSL_connect(ssl);
    if (rc != 1) {
        int saved = errno;
        int e = SSL_get_error(ssl, rc);
        long verify = SSL_get_verify_result(ssl);
        std::string text;
        // Looked at first, because a rejected certificate also leaves a general handshake error in
        // the queue, and the verify result names the actual cause. The queue is then emptied and
        // its text dropped.
        if (verify != X509_V_OK) {
            text = fmt::format("证书校验失败：{}", X509_verify_cert_error_string(verify));
            openssl_error_text();
        } else if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || is_timeout_errno(saved)) {
            text = "TLS 握手超时";
        } else {
            text = openssl_error_text();
            if (text.empty()) text = saved != 0 ? os_failure(saved).text : "连接在握手时被对方关闭";
        }
        SSL_free(ssl);
        return std::unexpected(text);
    }
    return std::make_unique<TlsByteStream>(std::move(socket), ssl);
}

IoResult<void> BufferedStream::fill() {
    // Drops consumed bytes. Unread ones are moved to the front only once more than 8192 lie
    // consumed before them, so that not every fill pays for a move. With in_pos_ 9000 and size
    // 9100, the last 100 bytes move and in_pos_ becomes 0.
    if (in_pos_ > 0 && in_pos_ == in_.size()) {
        in_.clear();
        in_pos_ = 0;
    } else if (in_pos_ > kBufferSize) {
        in_.erase(0, in_pos_);
        in_pos_ = 0;
    }
    size_t old = in_.size();
    in_.resize(old + kBufferSize);
    auto n = read_some(in_.data() + old, kBufferSize);
    if (!n) {
        // Takes the unfilled space away again, or its zero bytes would later be read as data.
        in_.resize(old);
        return std::unexpected(n.error());
    }
    in_.resize(old + *n);
    return {};
}

IoResult<std::string> BufferedStream::read_line(size_t max_length) {
    size_t scanned = in_pos_;
    for (;;) {
        size_t lf = in_.find('\n', scanned);
        if (lf != std::string::npos) {
            size_t end = lf;
            // For "OK\r\n" at position 0, lf is 3 and end becomes 2, so "OK" is returned and
            // in_pos_ is 4. The bound on `end` keeps an empty line from looking at a byte already
            // consumed.
            if (end > in_pos_ && in_[end - 1] == '\r') --end;
            std::string line = in_.substr(in_pos_, end - in_pos_);
            in_pos_ = lf + 1;
            return line;
        }
        // Checked only when no LF is buffered, so a line can exceed the limit by part of a fill
        // and still be returned. On failure in_pos_ has not moved, and the partial line stays
        // buffered.
        if (in_.size() - in_pos_ > max_length) return std::unexpected(IoError{"服务器发送的行过长"});
        size_t scanned_rel = in_.size() - in_pos_;
        auto r = fill();
        if (!r) return std::unexpected(r.error());
        // fill() may have moved the unread bytes to the front; go on behind what was already searched.
        scanned = in_pos_ + scanned_rel;
    }
}

IoResult<void> BufferedStream::read_exact(size_t count, std::string& out) {
    size_t available = in_.size() - in_pos_;
    size_t take = std::min(available, count);
    // Buffered bytes came before anything the stream still holds, so they go first. The direct
    // reads below start only once the buffer is used up.
    out.append(in_, in_pos_, take);
    in_pos_ += take;
    count -= take;
    if (count == 0) return {};
    out.reserve(out.size() + count);
    // Large literals go straight into `out`, past the line buffer.
    while (count > 0) {
        size_t old = out.size();
        size_t chunk = std::min<size_t>(count, 1 << 20);
        out.resize(old + chunk);
        auto n = read_some(out.data() + old, chunk);
        if (!n) {
            // After a failure `out` keeps the bytes that did arrive, without filler behind them.
            out.resize(old);
            return std::unexpected(n.error());
        }
        out.resize(old + *n);
        count -= *n;
    }
    return {};
}

void BufferedStream::set_stall_limit(std::optional<StallLimit> limit) {
    stall_.reset();
    if (limit) stall_.emplace(*limit);
    // The stall clock may run on its own time source, so only the time left is carried over to the
    // steady clock. Without a limit the deadline is cleared, or the old one would go on failing
    // later calls.
    if (stall_)
        stream_->set_deadline(std::chrono::steady_clock::now() + (stall_->end() - stall_->now()));
    else
        stream_->set_deadline(std::nullopt);
}

IoResult<size_t> BufferedStream::read_some(char* buffer, size_t size) {
    if (stall_) {
        const auto at = stall_->end();
        const auto now = stall_->now();
        // Checked here as well, since a stream may ignore deadlines altogether.
        if (now >= at) return std::unexpected(IoError{std::string(kTooSlowText), true});
        // The stream waits by the steady clock: the time left, from there.
        stream_->set_deadline(std::chrono::steady_clock::now() + (at - now));
    }
    auto n = stream_->read_some(buffer, size);
    // Only received bytes push the end back. With min_bytes 4096, a first read of 3000 bytes
    // leaves the mark alone; a second brings the count to 6000, moves the mark to now and restarts
    // the count at 0.
    if (n && stall_) stall_->moved(*n);
    return n;
}

// Nothing is sent before flush(), and until then quiet() says no.
void BufferedStream::write(std::string_view bytes) { out_.append(bytes); }

IoResult<void> BufferedStream::flush() {
    std::string_view rest = out_;
    while (!rest.empty()) {
        // Writes do not move the stall clock, so all chunks of one flush share the same end.
        if (stall_) stream_->set_deadline(std::chrono::steady_clock::now() + (stall_->end() - stall_->now()));
        auto chunk = rest.substr(0, kBufferSize);
        auto r = stream_->write_all(chunk);
        if (!r) {
            // Part of the data may already be out, so the rest is dropped and a later flush cannot
            // send the tail of a broken command.
            out_.clear();
            return r;
        }
        rest.remove_prefix(chunk.size());
    }
    out_.clear();
    return {};
}

}  // namespace pellora::app
