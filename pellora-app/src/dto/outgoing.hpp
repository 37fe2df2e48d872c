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

// The draft's fields as the page names them, in the order of the page's array form:
// X(name, page key, read), where `read` is how the compose form's input takes the key (`field`:
// required; `defaulted`: may be left off). Each name is a field of the core draft and has its type
// (attachments in their page form).
#define PELLORA_OUTGOING_DRAFT_DTO_FIELDS(X)               \
    X(mailbox_id, "mailboxId", field)                      \
    X(source_event_id, "sourceEventId", defaulted)         \
    X(source_run_id, "sourceRunId", defaulted)             \
    X(source_assignment_id, "sourceAssignmentId", defaulted) \
    X(subject, "subject", field)                           \
    X(body_text, "bodyText", field)                        \
    X(body_html, "bodyHtml", defaulted)                    \
    X(recipients_to, "recipientsTo", field)                \
    X(recipients_cc, "recipientsCc", defaulted)            \
    X(recipients_bcc, "recipientsBcc", defaulted)          \
    X(in_reply_to, "inReplyTo", defaulted)                 \
    X(references, "references", defaulted)                 \
    X(language, "language", defaulted)                     \
    X(attachments, "attachments", defaulted)

template <class T>
struct DraftDtoType {
    using type = T;
};
template <>
struct DraftDtoType<std::vector<core::OutgoingAttachment>> {
    using type = std::vector<OutgoingAttachmentDto>;
};

struct OutgoingDraftDto {
#define PELLORA_OUTGOING_DRAFT_DTO_MEMBER(name, key, read) \
    typename DraftDtoType<decltype(core::OutgoingDraft::name)>::type name{};
    PELLORA_OUTGOING_DRAFT_DTO_FIELDS(PELLORA_OUTGOING_DRAFT_DTO_MEMBER)
#undef PELLORA_OUTGOING_DRAFT_DTO_MEMBER

    static OutgoingDraftDto from(const core::OutgoingDraft& d);
    core::OutgoingDraft to_draft() const;

    friend bool operator==(const OutgoingDraftDto&, const OutgoingDraftDto&) = default;
};

struct OutgoingMessageDto : OutgoingDraftDto {
    std::string id;
    std::string mailbox_email;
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
struct OutgoingDraftInputDto : OutgoingDraftDto {
    std::optional<std::string> id;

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
