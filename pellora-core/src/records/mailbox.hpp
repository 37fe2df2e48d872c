// Mailbox accounts, fetched headers and bodies, and the text rules for previews and sender domains.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "outbox.hpp"
#include "time.hpp"

namespace pellora::core {

// Declared with the mail event (event.hpp, included at the end of this header). The value 0 of each is
// its first value: BodyCachePolicy::StoreFull and HarnessAccessLevel::Metadata.
enum class BodyCachePolicy : uint8_t;
enum class HarnessAccessLevel : uint8_t;

enum class MailProvider : uint8_t { Imap, Gmail, Outlook, Custom };
PELLORA_JSON_ENUM(MailProvider, "imap", "gmail", "outlook", "custom")
// "Imap", "Gmail", "Outlook", "Custom".
std::string_view display_name(MailProvider provider);

enum class MailAuthType : uint8_t { Password, AppPassword, OAuth };
PELLORA_JSON_ENUM(MailAuthType, "password", "app_password", "o_auth")

enum class MailboxStatus : uint8_t { Connected, Error, Paused };
PELLORA_JSON_ENUM(MailboxStatus, "connected", "error", "paused")
// "Connected", "Error", "Paused".
std::string_view display_name(MailboxStatus status);

// One IMAP mailbox with the SMTP settings used to send from it. Passwords are held as credential references.
struct MailboxAccount {
    std::string id;
    MailProvider provider = MailProvider::Imap;
    std::string email;
    std::optional<std::string> display_name;
    std::optional<std::string> imap_host;
    std::optional<uint16_t> imap_port;
    MailAuthType auth_type = MailAuthType::Password;
    std::optional<std::string> credential_ref;
    MailboxStatus status = MailboxStatus::Paused;
    std::optional<std::string> last_seen_uid;
    BodyCachePolicy body_cache_policy{};  // store_full
    std::optional<std::string> smtp_host;
    std::optional<uint16_t> smtp_port;
    SmtpSecurity smtp_security = SmtpSecurity::StartTls;
    std::optional<std::string> smtp_credential_ref;
    Timestamp created_at;
    Timestamp updated_at;
    // UIDVALIDITY of INBOX when `last_seen_uid` was written: a cursor is only meaningful under the same
    // value. Absent for accounts never synced (and for those stored before it was kept); the key is then
    // left out of the JSON form.
    std::optional<uint32_t> uid_validity;
    // Mail the last sync found on the server and did not store (a backlog past the cursor, mail asked for
    // again), and what the last history pull left: while either is not 0 the account is not up to date.
    // Left out of the JSON form when 0.
    uint64_t left_past_cursor = 0;
    uint64_t left_by_pull = 0;
    // Mail on the server older than the first sync reached (or a rebuilt mailbox's window), not stored:
    // what a history pull can still bring. Left out of the JSON form when 0.
    uint64_t older_on_server = 0;
    // Why the last sync failed, in the user's words; absent once a sync went well. Left out of the JSON
    // form when absent.
    std::optional<std::string> last_sync_error;

    // A paused account without server settings; the caller fills those in before storing it.
    static MailboxAccount create(MailProvider provider, std::string email, std::optional<std::string> display_name,
                                 MailAuthType auth_type, std::optional<std::string> credential_ref);

    friend bool operator==(const MailboxAccount&, const MailboxAccount&) = default;
};

// A fetched header as the mail transport hands it over. No JSON form.
struct MailHeader {
    std::string mailbox_id;
    std::string message_uid;
    std::optional<std::string> message_id;
    std::string sender;
    std::string subject;
    Timestamp received_at;
    std::vector<std::string> recipients_to;
    std::vector<std::string> recipients_cc;
    // UIDVALIDITY of the mailbox the UID belongs to, when the server reported one.
    std::optional<uint32_t> uid_validity;
    // The message as the server handed it over: its size in bytes and the SHA-256 of those bytes (hex).
    // They tell a mail from another with the same headers when the mailbox is rebuilt.
    std::optional<uint64_t> raw_size{};
    std::optional<std::string> raw_digest{};
    // How many recipients the header names when the list above holds only the first of them.
    std::optional<uint64_t> recipients_to_total{};
    std::optional<uint64_t> recipients_cc_total{};

    friend bool operator==(const MailHeader&, const MailHeader&) = default;
};

struct MailImage {
    std::string id;
    std::optional<std::string> filename;
    std::string mime_type;
    std::string data_base64;

    friend bool operator==(const MailImage&, const MailImage&) = default;
};

// Descriptor of one attachment: what is needed to fetch its bytes later, not the bytes.
struct MailAttachment {
    std::string id;
    std::optional<std::string> filename;
    std::string mime_type;
    uint64_t size_bytes = 0;
    std::string part_path;

    friend bool operator==(const MailAttachment&, const MailAttachment&) = default;
};

// What one AI step may see of a body.
struct MailBodyView {
    std::vector<MailImage> images;
    std::optional<std::string> text;
    std::optional<std::string> preview;

    friend bool operator==(const MailBodyView&, const MailBodyView&) = default;
};

// A fetched body. No JSON form; never stored as such.
struct MailBody {
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::optional<std::string> preview;
    std::vector<MailImage> images;
    std::vector<MailAttachment> attachments;
    // How many attachments the mail has: more than `attachments` lists when the list was cut.
    size_t attachments_total = 0;

    // Images from "attachment" up, text from "body" up, preview from "sanitized_summary" up; never the
    // HTML or the attachment descriptors.
    MailBodyView to_view(HarnessAccessLevel level) const;

    friend bool operator==(const MailBody&, const MailBody&) = default;
};

// At most 240 characters, with "..." when cut.
std::string preview_text(std::string_view text);
// Runs of white space become one space; no white space at the ends.
std::string collapse_preview_whitespace(std::string_view text);
// How many of the ten CSS and template markers occur in the text (ASCII case ignored).
uint32_t css_noise_score(std::string_view text);
// The preview to keep for a body, skipping a leading style sheet; `fallback` (the subject) when the body
// yields nothing clean. Linear in the length of the text.
std::optional<std::string> clean_body_preview(std::string_view text, std::string_view fallback);
// The lowercase domain of the sender's address, absent when there is none.
std::optional<std::string> sender_domain(std::string_view sender);

// The stored body of a mail event, as far as an access level allows. Shared between threads.
class MailBodyAccessor {
public:
    virtual ~MailBodyAccessor() = default;
    // Nothing when no stored mail event has that id.
    virtual CoreResult<std::optional<MailBodyView>> view(std::string_view event_id, HarnessAccessLevel level) = 0;
};

void json_write(JsonWriter& w, const MailboxAccount& v);
JsonStatus json_read(const JsonNode& n, MailboxAccount& out);
void json_write(JsonWriter& w, const MailImage& v);
JsonStatus json_read(const JsonNode& n, MailImage& out);
void json_write(JsonWriter& w, const MailAttachment& v);
JsonStatus json_read(const JsonNode& n, MailAttachment& out);

}  // namespace pellora::core

#include "event.hpp"
