// Mailbox accounts, their add and edit inputs, sync results and progress, body refetch and attachments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dto/codec.hpp"
#include "mailbox.hpp"

namespace pellora::app {

struct MailboxAccountDto {
    std::string id;
    std::string email;
    std::string provider;
    std::optional<std::string> display_name;
    std::optional<std::string> imap_host;
    std::optional<uint16_t> imap_port;
    std::string auth_type;
    std::optional<std::string> credential_ref;
    std::string status;
    std::optional<std::string> last_seen_uid;
    std::string body_cache_policy;
    Timestamp updated_at;
    std::optional<std::string> smtp_host;
    std::optional<uint16_t> smtp_port;
    std::string smtp_security;
    bool smtp_has_dedicated_credential = false;
    // Mail on the server that is not stored yet (a backlog, what a history pull left): the account is
    // not up to date while it is not 0.
    uint64_t unsynced_on_server = 0;
    // Older mail on the server that a history pull can bring; omitted when 0.
    uint64_t older_on_server = 0;
    // Why the last sync failed, in the user's words; omitted once a sync went well.
    std::optional<std::string> last_sync_error;

    friend bool operator==(const MailboxAccountDto&, const MailboxAccountDto&) = default;
};

// A new account as the form sends it. The texts are read leniently by the service (parse_provider and the
// others below); a password typed into `credential_ref` is moved into the keychain by the service.
struct MailboxDraftDto {
    std::string provider;
    std::string email;
    std::optional<std::string> display_name;
    std::optional<std::string> imap_host;
    std::optional<uint16_t> imap_port;
    std::string auth_type;
    std::optional<std::string> credential_ref;
    std::string body_cache_policy = "store_full";
    std::optional<std::string> smtp_host;
    std::optional<uint16_t> smtp_port;
    std::string smtp_security = "start_tls";
    std::optional<std::string> smtp_credential;

    friend bool operator==(const MailboxDraftDto&, const MailboxDraftDto&) = default;
};

// A change to an existing account: its id, then the draft's twelve fields.
struct MailboxUpdateDto {
    std::string id;
    std::string provider;
    std::string email;
    std::optional<std::string> display_name;
    std::optional<std::string> imap_host;
    std::optional<uint16_t> imap_port;
    std::string auth_type;
    std::optional<std::string> credential_ref;
    std::string body_cache_policy = "store_full";
    std::optional<std::string> smtp_host;
    std::optional<uint16_t> smtp_port;
    std::string smtp_security = "start_tls";
    std::optional<std::string> smtp_credential;

    friend bool operator==(const MailboxUpdateDto&, const MailboxUpdateDto&) = default;
};

struct MailboxSyncDto {
    std::string mailbox_id;
    std::string mailbox_email;
    bool ok = false;
    uint64_t fetched = 0;
    uint64_t imported = 0;
    uint64_t skipped = 0;
    std::string message;
    // The ids of the mails stored as new (not sent to the page: the background pass names them).
    std::vector<std::string> imported_event_ids;

    friend bool operator==(const MailboxSyncDto&, const MailboxSyncDto&) = default;
};

struct SyncProgressDto {
    std::string mailbox_id;
    std::string mailbox_email;
    std::string stage;
    std::string label;
    std::optional<std::string> detail;
    bool done = false;
    bool ok = true;

    // One report of a running sync of `account`; the label follows from the stage key.
    static SyncProgressDto make(const core::MailboxAccount& account, std::string stage,
                                std::optional<std::string> detail, bool done, bool ok);

    friend bool operator==(const SyncProgressDto&, const SyncProgressDto&) = default;
};

// The Chinese label of a sync stage key; "同步中" for any key outside the table (also "identifying").
std::string_view sync_stage_label(std::string_view stage);

struct RefetchSummaryDto {
    std::string mailbox_id;
    std::string mailbox_email;
    uint64_t scanned = 0;
    uint64_t updated = 0;
    uint64_t skipped = 0;
    bool ok = true;
    std::string message;

    friend bool operator==(const RefetchSummaryDto&, const RefetchSummaryDto&) = default;
};

struct AttachmentMetadataDto {
    std::string id;
    std::optional<std::string> filename;
    std::string mime_type;
    uint64_t size_bytes = 0;
    std::string part_path;

    static AttachmentMetadataDto from(const core::MailAttachment& a);

    friend bool operator==(const AttachmentMetadataDto&, const AttachmentMetadataDto&) = default;
};

struct AttachmentBytesDto {
    std::optional<std::string> filename;
    std::string mime_type;
    std::string data_base64;

    friend bool operator==(const AttachmentBytesDto&, const AttachmentBytesDto&) = default;
};

// The account as the interface shows it. A credential reference is shown as stored; any other stored value
// (a password kept before the keychain took it over) is not shown at all: `credentialRef` is then null.
MailboxAccountDto mailbox_to_dto(const core::MailboxAccount& account);

// Lenient readers of the mailbox inputs' texts: trimmed, ASCII case ignored, unknown texts fall back.
core::MailProvider parse_provider(std::string_view text);
core::MailAuthType parse_auth_type(std::string_view text);
core::BodyCachePolicy parse_body_cache_policy(std::string_view text);

void json_write(JsonWriter& w, const MailboxAccountDto& v);
void json_write(JsonWriter& w, const MailboxSyncDto& v);
void json_write(JsonWriter& w, const SyncProgressDto& v);
void json_write(JsonWriter& w, const RefetchSummaryDto& v);
void json_write(JsonWriter& w, const AttachmentMetadataDto& v);
void json_write(JsonWriter& w, const AttachmentBytesDto& v);
JsonStatus json_read(const JsonNode& n, MailboxDraftDto& out);
JsonStatus json_read(const JsonNode& n, MailboxUpdateDto& out);

}  // namespace pellora::app
