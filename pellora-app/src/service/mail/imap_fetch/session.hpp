// Opening an IMAP conversation for a mailbox account: password, TCP, TLS, greeting, LOGIN, the client
// identification NetEase servers want, and SELECT of the inbox. Every failure is one Chinese text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credential.hpp"
#include "mailbox.hpp"
#include "service/mail/imap_fetch/imap_client.hpp"
#include "service/mail/imap_fetch/net.hpp"

namespace pellora::app {

// One progress report of an opening, a search or a fetch: the account, the stage key ("connecting",
// "tls", "authenticating", "identifying", "opening_inbox", "searching", "fetching", "downloading") and its
// detail.
// The service turns each into its progress object; an empty function ignores every report.
using ImapProgress =
    std::function<void(const core::MailboxAccount&, std::string_view stage, const std::optional<std::string>& detail)>;

void report_progress(const ImapProgress& progress, const core::MailboxAccount& account, std::string_view stage,
                     std::optional<std::string> detail = std::nullopt);

// The waits of one conversation. Production uses the defaults; tests shorten them.
struct ImapOptions {
    NetTimeouts timeouts;
    // Between two body batches of a refetch.
    std::chrono::milliseconds batch_pause{1000};
    // How a pause is taken; tests record the pauses instead of sleeping.
    std::function<void(std::chrono::milliseconds)> sleep;
    // A mail at least this large is reported as it downloads ("downloading").
    uint64_t large_mail_bytes = 1 << 20;
};

// The default port of implicit-TLS IMAP.
inline constexpr uint16_t kDefaultImapPort = 993;

// A keychain that cannot be read now, as the user is told (the keychain's own words follow as the detail).
inline constexpr std::string_view kKeychainUnreachable = "系统钥匙串暂时无法访问，将自动重试";

// The password to log in with: the secret behind a "keychain://" reference, or the reference text itself
// (trimmed) for a password not yet moved to the keychain.
std::expected<std::string, std::string> resolve_password(const core::MailboxAccount& account,
                                                         core::CredentialStore& credentials);

// True for the mail domains of NetEase (163, 126, Yeah) and the word "netease", ASCII case ignored.
bool looks_like_netease(std::string_view text);
// The host passes the test, or else the address does.
bool is_netease_account(const core::MailboxAccount& account);

// Sends ID (name, version, vendor, support-url) to NetEase accounts only, after LOGIN and before SELECT.
ImapResult<void> identify_imap_client_if_needed(ImapSession& session, const core::MailboxAccount& account,
                                                const ImapProgress& progress);

// "{label}：{raw}", or with the hint for an "unsafe login" rejection.
std::string format_imap_session_error(std::string_view label, const core::MailboxAccount& account,
                                      std::string_view raw);

struct OpenedImapSession {
    std::unique_ptr<ImapSession> session;
    ImapSelected selected;  // of "INBOX"; empty when nothing was selected
    // What the session was opened with (a digest of host, port, address and password), set by the
    // intake's opening: the key under which the session may be kept for the account's next sync.
    std::string kept_under;
    // The tags of the commands sent behind the SELECT (`AheadOfSelect`), in order; empty when none were
    // sent. Their completions are the caller's to read.
    std::vector<std::string> ahead_tags;
};

// Commands an intake sends right behind the SELECT of a kept session, in the same write, so that their
// answers take no round trip of their own; a new connection selects alone. Untagged SEARCH and FETCH
// responses that come before the SELECT has completed go to `on_untagged` (a server may answer pipelined
// commands side by side).
struct AheadOfSelect {
    std::vector<std::string> commands;
    ImapUntaggedHandler on_untagged;
};

// The intake connections kept logged in between two syncs of an account, so that a sync a moment after
// the last one does not pay a TCP and TLS handshake and a login again. One idle session per account, handed
// out to one sync at a time; a session idle for longer than `max_idle`, or kept under another key (the
// account's host, port, address or password changed), or one the server spoke on or closed meanwhile (a
// BYE of an autologout), is closed instead of being used.
// A thread of the pool's own logs out every session once it has been idle for `max_idle`, so that an
// account that stopped syncing does not hold its connection for the life of the process.
class ImapSessionPool {
public:
    explicit ImapSessionPool(std::chrono::milliseconds max_idle = std::chrono::seconds(120));
    ~ImapSessionPool();
    ImapSessionPool(const ImapSessionPool&) = delete;
    ImapSessionPool& operator=(const ImapSessionPool&) = delete;

    std::unique_ptr<ImapSession> take(const std::string& account_id, const std::string& key);
    void keep(const std::string& account_id, std::string key, std::unique_ptr<ImapSession> session);

private:
    struct Idle {
        std::string key;
        std::unique_ptr<ImapSession> session;
        std::chrono::steady_clock::time_point since;
    };
    void reap(std::stop_token stop);

    std::chrono::milliseconds max_idle_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::map<std::string, Idle> idle_;
    std::jthread reaper_;  // last: it starts once everything above exists
};

// The whole opening with one connection try; "INBOX" selected.
ImapResult<OpenedImapSession> open_imap_session(const core::MailboxAccount& account, const ImapProgress& progress,
                                                core::CredentialStore& credentials, const ImapOptions& options = {});

// The same with up to two connection tries, as intake opens. With a pool, a session kept from the account's
// last sync under the same key selects "INBOX" again instead; when that fails (the server closed it
// meanwhile) a new session is opened.
// `ahead`: commands sent behind the SELECT when a kept session is taken up.
ImapResult<OpenedImapSession> open_imap_session_for_intake(const core::MailboxAccount& account,
                                                           const ImapProgress& progress,
                                                           core::CredentialStore& credentials,
                                                           const ImapOptions& options = {},
                                                           ImapSessionPool* pool = nullptr,
                                                           const AheadOfSelect* ahead = nullptr);

// Logged in and identified, nothing selected, no progress: the opening of the Sent archive.
ImapResult<OpenedImapSession> open_imap_session_unselected(const core::MailboxAccount& account,
                                                           core::CredentialStore& credentials,
                                                           const ImapOptions& options = {});

}  // namespace pellora::app
