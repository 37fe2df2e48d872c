// Outgoing messages: drafts and sent mail on their way through SMTP delivery and the Sent-folder copy.
#pragma once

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

// The input of a new draft: the first fifteen fields of a message, with an optional id.
struct OutgoingDraftInput {
    std::optional<std::string> id;
    std::string mailbox_id;
    std::optional<std::string> source_event_id;
    std::optional<std::string> source_run_id;
    std::optional<std::string> source_assignment_id;
    std::string subject;
    std::string body_text;
    std::optional<std::string> body_html;
    std::vector<std::string> recipients_to;
    std::vector<std::string> recipients_cc;
    std::vector<std::string> recipients_bcc;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
    std::optional<std::string> language;
    std::vector<OutgoingAttachment> attachments;
};

struct OutgoingMessage {
    std::string id;
    std::string mailbox_id;
    std::optional<std::string> source_event_id;
    std::optional<std::string> source_run_id;
    std::optional<std::string> source_assignment_id;
    std::string subject;
    std::string body_text;
    std::optional<std::string> body_html;
    std::vector<std::string> recipients_to;
    std::vector<std::string> recipients_cc;
    std::vector<std::string> recipients_bcc;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
    std::optional<std::string> language;
    std::vector<OutgoingAttachment> attachments;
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
void json_write(JsonWriter& w, const OutgoingMessage& v);
JsonStatus json_read(const JsonNode& n, OutgoingMessage& out);

}  // namespace pellora::core
