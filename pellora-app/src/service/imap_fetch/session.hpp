// Opening an IMAP conversation for a mailbox account: password, TCP, TLS, greeting, LOGIN, the client
// identification NetEase servers want, and SELECT of the inbox. Every failure is one Chinese text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "credential.hpp"
#include "mailbox.hpp"
#include "service/imap_fetch/imap_client.hpp"
#include "service/imap_fetch/net.hpp"

namespace pellora::app {

// One progress report of an opening, a search or a fetch: the account, the stage key ("connecting",
// "tls", "authenticating", "identifying", "opening_inbox", "searching", "fetching") and its detail.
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
};

// The default port of implicit-TLS IMAP.
inline constexpr uint16_t kDefaultImapPort = 993;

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
};

// The whole opening with one connection try; "INBOX" selected.
ImapResult<OpenedImapSession> open_imap_session(const core::MailboxAccount& account, const ImapProgress& progress,
                                                core::CredentialStore& credentials, const ImapOptions& options = {});

// The same with up to two connection tries, as intake opens.
ImapResult<OpenedImapSession> open_imap_session_for_intake(const core::MailboxAccount& account,
                                                           const ImapProgress& progress,
                                                           core::CredentialStore& credentials,
                                                           const ImapOptions& options = {});

// Logged in and identified, nothing selected, no progress: the opening of the Sent archive.
ImapResult<OpenedImapSession> open_imap_session_unselected(const core::MailboxAccount& account,
                                                           core::CredentialStore& credentials,
                                                           const ImapOptions& options = {});

}  // namespace pellora::app
