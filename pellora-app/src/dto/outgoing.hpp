// The outbox at the command boundary: outgoing messages, the compose screen's draft input, reply requests,
// and the lenient readers of the outbox filter and the SMTP security text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dto/codec.hpp"
#include "outbox.hpp"

namespace pellora::app {

// Output and input: as input every key is required.
struct OutgoingAttachmentDto {
    std::string id;
    std::string filename;
    std::string content_type;
    uint64_t size_bytes = 0;
    std::string data_base64;

    static OutgoingAttachmentDto from(const core::OutgoingAttachment& a);

    friend bool operator==(const OutgoingAttachmentDto&, const OutgoingAttachmentDto&) = default;
};

struct OutgoingMessageDto {
    std::string id;
    std::string mailbox_id;
    std::string mailbox_email;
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
    std::vector<OutgoingAttachmentDto> attachments;
    std::string status;
    std::optional<std::string> last_error;
    uint32_t retry_count = 0;
    Timestamp created_at;
    Timestamp updated_at;
    std::optional<Timestamp> sent_at;
    std::string sent_archive_status;
    std::optional<std::string> sent_archive_mailbox;
    std::optional<std::string> sent_archive_error;
    std::optional<Timestamp> sent_archived_at;

    // `mailbox_email`: the address of the message's account, none when that account no longer exists.
    static OutgoingMessageDto from_message(const core::OutgoingMessage& m, std::optional<std::string> mailbox_email);

    friend bool operator==(const OutgoingMessageDto&, const OutgoingMessageDto&) = default;
};

// Values are taken as sent; the service validates them.
struct OutgoingDraftInputDto {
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
    std::vector<OutgoingAttachmentDto> attachments;

    core::OutgoingDraftInput to_record() const;

    friend bool operator==(const OutgoingDraftInputDto&, const OutgoingDraftInputDto&) = default;
};

struct GenerateReplyRequestDto {
    std::string event_id;
    std::optional<std::string> instructions;
    std::optional<std::string> language;

    friend bool operator==(const GenerateReplyRequestDto&, const GenerateReplyRequestDto&) = default;
};

// The outbox filter: one of the four status names (trimmed, ASCII case ignored), else no filter.
std::optional<core::OutgoingStatus> parse_outgoing_status(std::string_view text);
// "tls", "ssl", "ssltls", "ssl_tls" give implicit TLS; "off", "none", "plain" no TLS; anything else STARTTLS.
core::SmtpSecurity parse_smtp_security(std::string_view text);

void json_write(JsonWriter& w, const OutgoingAttachmentDto& v);
void json_write(JsonWriter& w, const OutgoingMessageDto& v);
JsonStatus json_read(const JsonNode& n, OutgoingAttachmentDto& out);
JsonStatus json_read(const JsonNode& n, OutgoingDraftInputDto& out);
JsonStatus json_read(const JsonNode& n, GenerateReplyRequestDto& out);

}  // namespace pellora::app
