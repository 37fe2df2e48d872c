// The sending side of mail: one outgoing message validated, built as MIME, delivered over SMTP, and a
// copy of exactly the delivered bytes stored in the mailbox's Sent folder.
//
// Failures are the user-facing Chinese texts; the service reports them as its validation error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credential.hpp"
#include "mailbox.hpp"
#include "outbox.hpp"
#include "service/mail/imap_fetch/session.hpp"

namespace pellora::app {

// Connection and login settings of the sending mailbox, filled by the service for each send.
struct SmtpEndpoint {
    std::string host;
    std::string username;
    std::string password;
    std::string from_email;
    std::optional<std::string> from_name;
    uint64_t timeout_secs = 30;
    uint16_t port = 465;
    core::SmtpSecurity security = core::SmtpSecurity::Tls;
};

struct SendOutcome {
    std::string message_id;   // as written, angle brackets included
    std::string raw_message;  // the complete message as delivered
};

// A failed send. When the connection was lost after the whole message went out (the final dot sent, no
// reply to it), the server may have taken the mail: `after_data` holds the server's last reply then.
struct SendFailure {
    std::string text;
    std::optional<std::string> after_data;
};

class SmtpSender {
public:
    virtual ~SmtpSender() = default;
    virtual std::expected<SendOutcome, std::string> send(const SmtpEndpoint& endpoint,
                                                         const core::OutgoingMessage& message) = 0;
    // The same, telling a loss after the data from a refusal; a sender that cannot tell never does.
    virtual std::expected<SendOutcome, SendFailure> send_telling(const SmtpEndpoint& endpoint,
                                                                 const core::OutgoingMessage& message) {
        auto sent = send(endpoint, message);
        if (!sent) return std::unexpected(SendFailure{std::move(sent.error()), std::nullopt});
        return std::move(*sent);
    }
};

// libcurl's SMTP over OpenSSL. Stateless: every call has its own connection.
class SmtpMailSender final : public SmtpSender {
public:
    std::expected<SendOutcome, std::string> send(const SmtpEndpoint& endpoint,
                                                 const core::OutgoingMessage& message) override;
    std::expected<SendOutcome, SendFailure> send_telling(const SmtpEndpoint& endpoint,
                                                         const core::OutgoingMessage& message) override;
};

class SentArchiver {
public:
    virtual ~SentArchiver() = default;
    // The folder name used, or "IMAP Sent 归档失败：{}".
    virtual std::expected<std::string, std::string> append_sent(const core::MailboxAccount& account,
                                                                core::CredentialStore& credentials,
                                                                std::string_view raw_message) = 0;
    // The Sent folder's name when it holds a mail with this Message-ID (angle brackets included), none
    // when it holds none; an archiver that cannot look finds none.
    virtual std::expected<std::optional<std::string>, std::string> find_sent(const core::MailboxAccount&,
                                                                             core::CredentialStore&,
                                                                             std::string_view /*message_id*/) {
        return std::optional<std::string>{};
    }
};

class ImapSentArchiver final : public SentArchiver {
public:
    explicit ImapSentArchiver(ImapOptions options = {}) : options_(std::move(options)) {}
    std::expected<std::string, std::string> append_sent(const core::MailboxAccount& account,
                                                        core::CredentialStore& credentials,
                                                        std::string_view raw_message) override;
    std::expected<std::optional<std::string>, std::string> find_sent(const core::MailboxAccount& account,
                                                                     core::CredentialStore& credentials,
                                                                     std::string_view message_id) override;

private:
    ImapOptions options_;
};

// Stores nothing; reports the folder "(test-sent)".
class NoopSentArchiver final : public SentArchiver {
public:
    std::expected<std::string, std::string> append_sent(const core::MailboxAccount&, core::CredentialStore&,
                                                        std::string_view) override {
        return std::string("(test-sent)");
    }
};

// Limits on the declared attachment sizes, tested before anything is decoded.
inline constexpr uint64_t kMaxAttachmentBytes = 10'485'760;
inline constexpr uint64_t kMaxTotalAttachmentBytes = 20'971'520;
// The server's words in a failure text are cut to this many characters.
inline constexpr size_t kMaxServerTextChars = 480;
// Used in Message-ID when the sender address has no domain; names no real host.
inline constexpr std::string_view kLocalMessageIdDomain = "pellora.invalid";

struct ParsedMailbox {
    std::optional<std::string> name;
    std::string address;  // addr-spec, as used in the envelope
};

// One mailbox from a display name and an address text; role labels "发件人", "收件人", "抄送", "密送".
std::expected<ParsedMailbox, std::string> make_mailbox(const std::optional<std::string>& display_name,
                                                       std::string_view address, std::string_view role);

// "Name <addr>" or a bare address; the name unquoted, absent when empty.
std::expected<ParsedMailbox, std::string> parse_mailbox(std::string_view text);

// Trimmed, every leading "<" and trailing ">" removed.
std::string strip_angle(std::string_view text);

// A message ready for the transport.
struct BuiltMessage {
    std::string message_id;
    std::string raw;
    std::string envelope_from;
    std::vector<std::string> envelope_to;  // To, Cc and Bcc addresses; Bcc appears nowhere else
};

// The Message-ID a message goes out with, angle brackets included: made of its own id and the sender's
// domain, so every send of one message carries the same.
std::string outgoing_message_id(std::string_view from_email, const core::OutgoingMessage& message);

// Validation and MIME building: every step of a send before the network.
std::expected<BuiltMessage, std::string> build_message(const SmtpEndpoint& endpoint,
                                                       const core::OutgoingMessage& message);

// Strict standard base64 (canonical padding, no white space).
std::expected<std::string, std::string> decode_base64_strict(std::string_view text);

// At most 480 characters of a transport error, "..." when cut.
std::string cut_server_text(std::string_view text);

// Loopback names and addresses: where a clear-text login may go.
bool is_loopback_host(std::string_view host);

}  // namespace pellora::app
