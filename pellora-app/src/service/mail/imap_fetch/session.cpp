/*
 * Opens and authenticates IMAP sessions for a mailbox account, and holds idle ones for reuse. An
 * opening gathers host, port and password, connects over TCP and TLS, reads the greeting, logs in,
 * sends the client ID where it is wanted and, except in the unselected variant, selects INBOX.
 * Given a pool, it first asks for the account's idle session under a digest of the login data and
 * then only has to SELECT again; when there is none, or that SELECT fails, the full opening
 * follows. A session goes back through keep() under the kept_under key that the opening returned.
 * Callers and the pool's own thread share the idle map under one mutex.
 */
#include "service/mail/imap_fetch/session.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <vector>

#include "text.hpp"

namespace pellora::app {
namespace {

using core::MailAuthType;
using core::MailboxAccount;
namespace text = core::text;

constexpr std::string_view kKeychainPrefix = "keychain://";
constexpr std::string_view kSupportUrl = "https://www.tovarine.com/pellora/support";

// What steps 1 to 5 of every opening produce. The TLS context (with the system's trusted certificates
// read in) is made only for a new connection: a kept session needs none.
struct Prepared {
    std::string host;
    uint16_t port = kDefaultImapPort;
    std::string password;
};

// Settles everything that can fail without the mail server, so a misconfigured account costs no
// connection. The password comes last: the keychain is not asked when the account uses OAuth or
// has no host.
ImapResult<Prepared> prepare(const MailboxAccount& account, core::CredentialStore& credentials) {
    if (account.auth_type == MailAuthType::OAuth) {
        return std::unexpected("当前 IMAP 适配器暂不支持 OAuth，请使用应用专用密码或密码");
    }
    // The host is trimmed before the test, so one made of blanks counts as not configured.
    std::string host(text::trim(account.imap_host.value_or("")));
    if (host.empty()) return std::unexpected("未配置 IMAP 服务器");
    uint16_t port = account.imap_port.value_or(kDefaultImapPort);
    auto password = resolve_password(account, credentials);
    if (!password) return std::unexpected(password.error());
    return Prepared{std::move(host), port, std::move(*password)};
}

// Tells connect() whether another try makes sense. Leaving the second initializer out means not
// retryable.
struct ConnectFailure {
    std::string text;
    bool retryable = false;  // TCP and handshake failures; a time-out that cannot be set is not
};

// One connection try: TCP, socket time-outs, TLS handshake, buffered stream.
std::expected<std::unique_ptr<ImapSession>, ConnectFailure> connect_step(const Prepared& p, const TlsConnector& connector,
                                                                         const MailboxAccount& account,
                                                                         const ImapProgress& progress, int attempt,
                                                                         const ImapOptions& options) {
    report_progress(progress, account, "connecting", fmt::format("{}:{}", p.host, p.port));
    auto socket = connect_tcp_with_timeout(p.host, p.port, options.timeouts.connect);
    if (!socket)
        return std::unexpected(
            ConnectFailure{fmt::format("无法连接 {}:{}：{}", p.host, p.port, socket.error().text), true});
    // The time-outs are set before the handshake, so that its reads and writes are bounded too and
    // a server that accepts and then stays silent cannot hold the opening forever.
    if (auto r = socket->set_read_timeout(options.timeouts.read); !r) {
        return std::unexpected(ConnectFailure{fmt::format("配置 IMAP 读超时失败：{}", r.error().text)});
    }
    if (auto r = socket->set_write_timeout(options.timeouts.write); !r) {
        return std::unexpected(ConnectFailure{fmt::format("配置 IMAP 写超时失败：{}", r.error().text)});
    }
    report_progress(progress, account, "tls",
                    attempt == 1 ? p.host : fmt::format("{}（第 {} 次尝试）", p.host, attempt));
    // The socket moves into the TLS stream here; a retry therefore starts over with a new TCP
    // connection.
    auto stream = connector.connect(std::move(*socket), p.host);
    if (!stream) return std::unexpected(ConnectFailure{fmt::format("IMAP TLS 握手失败：{}", stream.error()), true});
    return std::unique_ptr<ImapSession>(std::make_unique<ImapClient>(std::move(*stream)));
}

// Makes up to `tries` attempts with no wait between them, sharing one TLS connector so the
// certificates are read in once. With tries = 2, a refused connection is tried again and the
// second failure's text is returned; a failure that is not retryable returns at once.
ImapResult<std::unique_ptr<ImapSession>> connect(const Prepared& p, const MailboxAccount& account,
                                                 const ImapProgress& progress, int tries, const ImapOptions& options) {
    auto connector = TlsConnector::create();
    if (!connector) return std::unexpected(fmt::format("初始化 TLS 失败：{}", connector.error()));
    std::string last;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        auto s = connect_step(p, *connector, account, progress, attempt, options);
        if (s) return std::move(*s);
        if (!s.error().retryable) return std::unexpected(s.error().text);
        last = s.error().text;
    }
    return std::unexpected(last);
}

// The order is fixed by the protocol: the server speaks first, and LOGIN is sent only after its
// greeting has been read. The client ID follows LOGIN and precedes any SELECT. Login failures go
// through format_imap_session_error, which may add a hint.
ImapResult<void> greet_and_login(ImapSession& session, const Prepared& p, const MailboxAccount& account,
                                 const ImapProgress& progress) {
    if (auto g = session.read_greeting(); !g) {
        return std::unexpected(fmt::format("读取 IMAP 服务器问候失败：{}", g.error()));
    }
    report_progress(progress, account, "authenticating");
    if (auto l = session.login(account.email, p.password); !l) {
        return std::unexpected(format_imap_session_error("IMAP 登录失败", account, l.error()));
    }
    return identify_imap_client_if_needed(session, account, progress);
}

// What a kept session was opened with, as a SHA-256 digest: the password is not kept in the clear.
std::string session_key(const Prepared& p, const MailboxAccount& account) {
    std::string text = fmt::format("{}\n{}\n{}\n", p.host, p.port, account.email);
    text += p.password;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
    // The joined text holds the password in the clear, so it is wiped as soon as the digest
    // exists.
    OPENSSL_cleanse(text.data(), text.size());
    std::string out;
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// SELECT "INBOX" of a kept session, with the commands asked ahead sent in the same write.
ImapResult<OpenedImapSession> reselect(std::unique_ptr<ImapSession> kept, std::string key,
                                       const AheadOfSelect* ahead) {
    if (!ahead || ahead->commands.empty()) {
        auto selected = kept->select("INBOX");
        if (!selected) return std::unexpected(selected.error());
        return OpenedImapSession{std::move(kept), *selected, std::move(key), {}};
    }
    // SELECT has to be the first command, since the ones behind it work on the mailbox it selects.
    // The tags come back in the same order.
    std::vector<std::string> commands{fmt::format("SELECT {}", quote_imap_string("INBOX"))};
    commands.insert(commands.end(), ahead->commands.begin(), ahead->commands.end());
    auto tags = kept->send_pipelined(commands);
    if (!tags) return std::unexpected(tags.error());
    ImapSelected selected;
    // Waits for the SELECT's completion only. Answers to the later commands may already arrive
    // here: SEARCH and FETCH go to the caller's handler, and the rest is read as the state of the
    // mailbox.
    auto done = kept->await_completion(tags->front(), [&](ImapUntagged&& u) {
        if (std::holds_alternative<ImapSearch>(u) || std::holds_alternative<ImapFetch>(u)) {
            if (ahead->on_untagged) ahead->on_untagged(std::move(u));
            return;
        }
        note_selected(u, selected);
    });
    if (!done) return std::unexpected(done.error());
    // The SELECT is finished, so its tag is dropped; with two commands asked ahead, three tags
    // shrink to the two whose completions the caller still has to read.
    tags->erase(tags->begin());
    return OpenedImapSession{std::move(kept), selected, std::move(key), std::move(*tags)};
}

// `round`: the stall limit the whole conversation runs under, from the start of the opening (a sync round).
ImapResult<OpenedImapSession> open_selected(const MailboxAccount& account, const ImapProgress& progress,
                                            core::CredentialStore& credentials, int tries,
                                            const ImapOptions& options, ImapSessionPool* pool = nullptr,
                                            std::optional<StallLimit> round = std::nullopt,
                                            const AheadOfSelect* ahead = nullptr) {
    auto p = prepare(account, credentials);
    if (!p) return std::unexpected(p.error());
    std::string key = pool ? session_key(*p, account) : std::string();
    if (pool && !key.empty()) {
        // take() has already removed the session from the pool, so if the reselect below fails it
        // is gone for good and the next sync does not meet it again.
        if (auto kept = pool->take(account.id, key)) {
            // keep() cleared the limit of the previous round, so this round's limit has to be set
            // before the first command.
            kept->set_stall_limit(round);
            report_progress(progress, account, "opening_inbox");
            // SELECT again: it brings the mail that arrived since, and UIDVALIDITY as it is now.
            if (auto reopened = reselect(std::move(kept), key, ahead)) return std::move(*reopened);
        }
    }
    auto session = connect(*p, account, progress, tries, options);
    if (!session) return std::unexpected(session.error());
    (*session)->set_stall_limit(round);
    if (auto r = greet_and_login(**session, *p, account, progress); !r) return std::unexpected(r.error());
    report_progress(progress, account, "opening_inbox");
    auto selected = (*session)->select("INBOX");
    if (!selected) return std::unexpected(format_imap_session_error("打开 INBOX 失败", account, selected.error()));
    return OpenedImapSession{std::move(*session), *selected, std::move(key), {}};
}

}  // namespace

ImapSessionPool::ImapSessionPool(std::chrono::milliseconds max_idle)
    : max_idle_(max_idle), reaper_([this](std::stop_token stop) { reap(stop); }) {}

// The thread uses the mutex, the condition and the map, so it is stopped and joined before any of
// them is destroyed.
ImapSessionPool::~ImapSessionPool() {
    reaper_.request_stop();
    wake_.notify_all();
    reaper_.join();
}

// Sleeps until the oldest session is due, closes what has expired, and starts again. With a limit
// of 120 s and sessions kept at 0 s and 50 s, it wakes at 120 s for the first and at 170 s for the
// second. The lock is held throughout, except while waiting and while logging out.
void ImapSessionPool::reap(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        std::optional<std::chrono::steady_clock::time_point> next;
        for (const auto& [id, idle] : idle_)
            if (!next || idle.since + max_idle_ < *next) next = idle.since + max_idle_;
        // The predicate stays false, so only the deadline or a stop request ends this wait. A
        // session kept meanwhile needs no earlier wake-up, because it expires after those already
        // waiting.
        if (next)
            wake_.wait_until(lock, stop, *next, [] { return false; });
        else
            wake_.wait(lock, stop, [this] { return !idle_.empty(); });
        if (stop.stop_requested()) break;
        std::vector<std::unique_ptr<ImapSession>> expired;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = idle_.begin(); it != idle_.end();) {
            // The bound is inclusive to match the deadline computed above: with a strict
            // comparison, a wake-up exactly on time would find nothing to close and go round
            // again.
            if (now - it->second.since >= max_idle_) {
                expired.push_back(std::move(it->second.session));
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
        // Happens when the session that set the deadline was taken or replaced during the wait.
        if (expired.empty()) continue;
        // Logged out outside the lock, each within a few seconds: a sync may take or keep meanwhile.
        lock.unlock();
        for (auto& session : expired) {
            // The short stall limit keeps one dead server from holding up the logout of the others
            // and the join in the destructor.
            StallLimit closing;
            closing.window = std::chrono::seconds(5);
            session->set_stall_limit(closing);
            (void)session->logout();
        }
        // Destroys the sessions while the lock is still free, as a close may wait on the socket.
        expired.clear();
        lock.lock();
    }
}

// Hands over the account's idle session, or null when there is none or it may not be reused. The
// entry leaves the map in both cases, so a second sync of the same account gets null and opens its
// own connection; the caller owns what it gets and must call keep() to have it reused.
std::unique_ptr<ImapSession> ImapSessionPool::take(const std::string& account_id, const std::string& key) {
    // Declared ahead of the locked block so that `stale` is destroyed after the mutex has been
    // released.
    std::unique_ptr<ImapSession> out, stale;
    {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(account_id);
        if (it == idle_.end()) return nullptr;
        // Taken or stale: either way no longer idle here. A stale one closes outside the lock.
        if (it->second.key == key && std::chrono::steady_clock::now() - it->second.since <= max_idle_ &&
            it->second.session->quiet())
            out = std::move(it->second.session);
        else
            stale = std::move(it->second.session);
        idle_.erase(it);
    }
    return out;
}

// Files the session as the account's only idle one, replacing any earlier one, and restarts its
// idle time. A null session or an empty key is not stored; the session then closes as the
// parameter goes away.
void ImapSessionPool::keep(const std::string& account_id, std::string key, std::unique_ptr<ImapSession> session) {
    if (!session || key.empty()) return;
    std::unique_ptr<ImapSession> replaced;
    std::vector<std::unique_ptr<ImapSession>> expired;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // Sessions of accounts that stopped syncing (deleted, paused) close here.
        for (auto it = idle_.begin(); it != idle_.end();) {
            // The account's own entry is passed over, since it is replaced below whatever its age.
            if (it->first != account_id && now - it->second.since > max_idle_) {
                expired.push_back(std::move(it->second.session));
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
        // For an account with no entry this creates an empty one, and `replaced` stays null.
        auto& slot = idle_[account_id];
        replaced = std::move(slot.session);
        // The limit belongs to the sync that just ended and must not count on while the session
        // lies idle.
        session->set_stall_limit(std::nullopt);
        slot = Idle{std::move(key), std::move(session), now};
    }
    // Needed when the map was empty, as the thread then waits without a deadline until something
    // is kept.
    wake_.notify_all();
    // Closed outside the lock: a close may wait on the socket.
}

void report_progress(const ImapProgress& progress, const MailboxAccount& account, std::string_view stage,
                     std::optional<std::string> detail) {
    if (progress) progress(account, stage, detail);
}

std::expected<std::string, std::string> resolve_password(const MailboxAccount& account,
                                                         core::CredentialStore& credentials) {
    // The text is copied into a local because `ref` is a view into it for the rest of the
    // function.
    const std::string stored = account.credential_ref.value_or("");
    std::string_view ref = text::trim(stored);
    if (ref.empty()) return std::unexpected("未配置凭据");
    // Text without the prefix is taken as the password itself, and the keychain is not touched.
    if (!ref.starts_with(kKeychainPrefix)) return std::string(ref);
    auto key = core::CredentialKey::from_ref(ref);
    if (!key) return std::unexpected(fmt::format("钥匙串凭据引用无效：{}", key.error().display()));
    auto secret = credentials.get(*key);
    // The keychain did not answer (its daemon is down or locked): the password is not missing, and the next
    // sync asks again.
    if (!secret) return std::unexpected(with_detail(kKeychainUnreachable, secret.error().display()));
    // Reached only when the keychain did answer: no entry and a blank secret are treated alike,
    // and the user is told to enter the password again.
    if (!*secret || text::is_blank(**secret)) {
        return std::unexpected("系统钥匙串中找不到该邮箱凭据，请在「邮箱账户」中编辑并重新填写密码");
    }
    // Unlike the plain text above, the secret is returned untrimmed, so blanks around it stay part
    // of the password.
    return std::move(**secret);
}

bool looks_like_netease(std::string_view value) {
    std::string lower = text::ascii_lowercase(value);
    for (std::string_view needle : {"163.com", "126.com", "yeah.net", "netease"}) {
        if (lower.find(needle) != std::string::npos) return true;
    }
    return false;
}

bool is_netease_account(const MailboxAccount& account) {
    return (account.imap_host && looks_like_netease(*account.imap_host)) || looks_like_netease(account.email);
}

// For other accounts this succeeds without sending or reporting anything, so it can be called
// after each login.
ImapResult<void> identify_imap_client_if_needed(ImapSession& session, const MailboxAccount& account,
                                                const ImapProgress& progress) {
    if (!is_netease_account(account)) return {};
    report_progress(progress, account, "identifying", "网易 IMAP ID");
    auto r = session.identify({{"name", "Pellora"},
                               {"version", "0.2.1"},
                               {"vendor", "Tovarine"},
                               {"support-url", std::string(kSupportUrl)}});
    if (!r) return std::unexpected(format_imap_session_error("发送 IMAP ID 失败", account, r.error()));
    return {};
}

// The phrase is looked for in a lowercased copy while the message quotes the server's trimmed
// words unchanged: "NO Unsafe Login" gets the hint and still appears as written. Which hint is
// used depends on the account, not on the server's reply.
std::string format_imap_session_error(std::string_view label, const MailboxAccount& account, std::string_view raw) {
    std::string_view trimmed = text::trim(raw);
    if (text::ascii_lowercase(trimmed).find("unsafe login") == std::string::npos) {
        return fmt::format("{}：{}", label, trimmed);
    }
    std::string_view hint =
        is_netease_account(account)
            ? "网易邮箱拒绝了 IMAP 登录，请确认已开启 IMAP/SMTP 并使用客户端授权码；Pellora已在选箱前发送 IMAP "
              "ID，如仍失败请检查授权码或账号安全限制"
            : "邮箱服务器拒绝了本次 IMAP 登录，请确认已开启 IMAP，并使用客户端授权码或应用专用密码";
    return fmt::format("{}：{}。服务器响应：{}", label, hint, trimmed);
}

// Uses no pool, so kept_under comes back empty and keep() would refuse the session.
ImapResult<OpenedImapSession> open_imap_session(const MailboxAccount& account, const ImapProgress& progress,
                                                core::CredentialStore& credentials, const ImapOptions& options) {
    return open_selected(account, progress, credentials, 1, options);
}

ImapResult<OpenedImapSession> open_imap_session_for_intake(const MailboxAccount& account,
                                                           const ImapProgress& progress,
                                                           core::CredentialStore& credentials,
                                                           const ImapOptions& options, ImapSessionPool* pool,
                                                           const AheadOfSelect* ahead) {
    return open_selected(account, progress, credentials, 2, options, pool, StallLimit::from(options.timeouts),
                         ahead);
}

// The empty progress function mutes the reports of the shared steps. `selected` and kept_under
// stay empty, so the caller has to SELECT before any command that needs a mailbox, and the session
// cannot be put in the pool.
ImapResult<OpenedImapSession> open_imap_session_unselected(const MailboxAccount& account,
                                                           core::CredentialStore& credentials,
                                                           const ImapOptions& options) {
    auto p = prepare(account, credentials);
    if (!p) return std::unexpected(p.error());
    auto session = connect(*p, account, {}, 1, options);
    if (!session) return std::unexpected(session.error());
    if (auto r = greet_and_login(**session, *p, account, {}); !r) return std::unexpected(r.error());
    return OpenedImapSession{std::move(*session), {}, {}, {}};
}

}  // namespace pellora::app
