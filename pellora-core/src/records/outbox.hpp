// Outgoing messages: drafts and sent mail on their way through SMTP delivery and the Sent-folder copy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "time.hpp"

namespace pellora::core {

// How a mailbox account's SMTP connection is secured.
enum class SmtpSecurity : uint8_t { Tls, StartTls, None };
PELLORA_JSON_ENUM(SmtpSecurity, "tls", "start_tls", "none")

enum class OutgoingStatus : uint8_t { Draft, Sending, Sent, Failed };
PELLORA_JSON_ENUM(OutgoingStatus, "draft", "sending", "sent", "failed")

enum class SentArchiveStatus : uint8_t { NotAttempted, Archived, Failed };
PELLORA_JSON_ENUM(SentArchiveStatus, "not_attempted", "archived", "failed")

struct OutgoingAttachment {
    std::string id;
    std::string filename;
    std::string content_type;
    uint64_t size_bytes = 0;
    std::string data_base64;

    friend bool operator==(const OutgoingAttachment&, const OutgoingAttachment&) = default;
};

// Every field a draft is written with, in the order of the stored form: X(type, name, read), where `read`
// is how the stored reader takes the key (`field`: required, or null when an optional one is missing;
// `defaulted`: a missing key keeps the default). A new draft field is one line here; the record, its
// reader, its writer and the copy from the input follow from it.
#define PELLORA_OUTGOING_DRAFT_FIELDS(X)                                \
    X(std::string, mailbox_id, field)                                  \
    X(std::optional<std::string>, source_event_id, field)              \
    X(std::optional<std::string>, source_run_id, field)                \
    X(std::optional<std::string>, source_assignment_id, field)         \
    X(std::string, subject, field)                                     \
    X(std::string, body_text, field)                                   \
    X(std::optional<std::string>, body_html, field)                    \
    X(std::vector<std::string>, recipients_to, field)                  \
    X(std::vector<std::string>, recipients_cc, defaulted)              \
    X(std::vector<std::string>, recipients_bcc, defaulted)             \
    X(std::optional<std::string>, in_reply_to, field)                  \
    X(std::vector<std::string>, references, defaulted)                 \
    X(std::optional<std::string>, language, field)                     \
    X(std::vector<OutgoingAttachment>, attachments, defaulted)

// What the user (or the reply writer) puts in a message; a message keeps it as it was written.
struct OutgoingDraft {
#define PELLORA_OUTGOING_DRAFT_MEMBER(type, name, read) type name{};
    PELLORA_OUTGOING_DRAFT_FIELDS(PELLORA_OUTGOING_DRAFT_MEMBER)
#undef PELLORA_OUTGOING_DRAFT_MEMBER

    friend bool operator==(const OutgoingDraft&, const OutgoingDraft&) = default;
};

// The input of a new draft: the draft, with an optional id.
struct OutgoingDraftInput : OutgoingDraft {
    std::optional<std::string> id;
};

// A message holds its draft; its own fields are the delivery's.
struct OutgoingMessage : OutgoingDraft {
    std::string id;
    OutgoingStatus status = OutgoingStatus::Draft;
    std::optional<std::string> last_error;
    uint32_t retry_count = 0;
    Timestamp created_at;
    Timestamp updated_at;
    std::optional<Timestamp> sent_at;
    SentArchiveStatus sent_archive_status = SentArchiveStatus::NotAttempted;
    std::optional<std::string> sent_archive_mailbox;
    std::optional<std::string> sent_archive_error;
    std::optional<Timestamp> sent_archived_at;

    // Checks nothing: vetting recipients, subject and sizes is the caller's task.
    static OutgoingMessage draft_from_input(OutgoingDraftInput input);

    friend bool operator==(const OutgoingMessage&, const OutgoingMessage&) = default;
};

void json_write(JsonWriter& w, const OutgoingAttachment& v);
JsonStatus json_read(const JsonNode& n, OutgoingAttachment& out);
// The draft's keys in its order, for the records that hold a draft.
void write_draft_fields(JsonWriter& w, const OutgoingDraft& v);
inline constexpr size_t kOutgoingDraftFieldCount = 0
#define PELLORA_OUTGOING_DRAFT_COUNT(type, name, read) +1
    PELLORA_OUTGOING_DRAFT_FIELDS(PELLORA_OUTGOING_DRAFT_COUNT)
#undef PELLORA_OUTGOING_DRAFT_COUNT
    ;
std::array<FieldSpec, kOutgoingDraftFieldCount> draft_field_specs(OutgoingDraft& out);
void json_write(JsonWriter& w, const OutgoingMessage& v);
JsonStatus json_read(const JsonNode& n, OutgoingMessage& out);

}  // namespace pellora::core
