/*
 * Carries outgoing mail between the stored record and the page, in both directions. The draft's
 * fields are listed once, in the header's macro, and the functions that handle a whole draft
 * expand that list with their own X to copy, write or read it. page_form and record_form convert
 * field by field, so only attachments need real work. A message adds its id, status and archive
 * fields to the shared draft part; input from the compose form passes through json_read and then
 * to_record. The two text parsers map unknown words to a fallback instead of failing.
 */
#include "dto/outgoing.hpp"

#include "text.hpp"

namespace pellora::app {

using core::read_struct;
using core::StructForms;

namespace {
// Shown when the message's account is gone, so the page has a readable text beside the mailbox id.
constexpr std::string_view kUnknownMailbox = "未知邮箱";
}

OutgoingAttachmentDto OutgoingAttachmentDto::from(const core::OutgoingAttachment& a) {
    // The values go by position, and several neighbours are strings, so a swapped pair would still
    // compile.
    return {a.id, a.filename, a.content_type, a.size_bytes, a.data_base64};
}

namespace {
// Attachments change form between the record and the page; every other draft field is copied as it is.
template <class T>
const T& page_form(const T& v) {
    // Hands back a reference, so the assignment in the macro makes the only copy.
    return v;
}
// For a vector of attachments this plain function is preferred to the equally good template above;
// that is how the macro picks the conversion without naming the field.
std::vector<OutgoingAttachmentDto> page_form(const std::vector<core::OutgoingAttachment>& attachments) {
    std::vector<OutgoingAttachmentDto> out;
    out.reserve(attachments.size());
    for (const auto& a : attachments) out.push_back(OutgoingAttachmentDto::from(a));
    return out;
}
template <class T>
const T& record_form(const T& v) {
    return v;
}
std::vector<core::OutgoingAttachment> record_form(const std::vector<OutgoingAttachmentDto>& attachments) {
    std::vector<core::OutgoingAttachment> out;
    out.reserve(attachments.size());
    // Mirrors OutgoingAttachmentDto::from, so these five fields survive a round trip unchanged; a
    // field added in one place is needed in both.
    for (const auto& a : attachments) out.push_back({a.id, a.filename, a.content_type, a.size_bytes, a.data_base64});
    return out;
}

// The account's address is written right after its id.
void write_draft_fields(JsonWriter& w, const OutgoingDraftDto& v, std::string_view mailbox_email) {
// Only the expansion for mailboxId passes the key test, which puts mailboxEmail second without
// making it a draft field. It therefore stays out of the input reader, which expands the same
// list.
#define PELLORA_OUTGOING_DRAFT_DTO_WRITE(name, key, read) \
    w.field(key, v.name);                                \
    if (std::string_view(key) == "mailboxId") w.field("mailboxEmail", mailbox_email);
    PELLORA_OUTGOING_DRAFT_DTO_FIELDS(PELLORA_OUTGOING_DRAFT_DTO_WRITE)
#undef PELLORA_OUTGOING_DRAFT_DTO_WRITE
}
}  // namespace

// Also accepts a full message, from which it takes just the fields in the list.
OutgoingDraftDto OutgoingDraftDto::from(const core::OutgoingDraft& d) {
    OutgoingDraftDto out;
#define PELLORA_OUTGOING_DRAFT_DTO_FROM(name, key, read) out.name = page_form(d.name);
    PELLORA_OUTGOING_DRAFT_DTO_FIELDS(PELLORA_OUTGOING_DRAFT_DTO_FROM)
#undef PELLORA_OUTGOING_DRAFT_DTO_FROM
    return out;
}

// Undoes from. A field of the core draft that is absent from the list would keep its default here
// without an error.
core::OutgoingDraft OutgoingDraftDto::to_draft() const {
    core::OutgoingDraft out;
#define PELLORA_OUTGOING_DRAFT_DTO_TO(name, key, read) out.name = record_form(name);
    PELLORA_OUTGOING_DRAFT_DTO_FIELDS(PELLORA_OUTGOING_DRAFT_DTO_TO)
#undef PELLORA_OUTGOING_DRAFT_DTO_TO
    return out;
}

OutgoingMessageDto OutgoingMessageDto::from_message(const core::OutgoingMessage& m,
                                                    std::optional<std::string> mailbox_email) {
    OutgoingMessageDto d;
    // Assigning through the base reference fills the draft part alone; the message's own fields
    // follow below.
    static_cast<OutgoingDraftDto&>(d) = OutgoingDraftDto::from(m);
    d.id = m.id;
    // The optional was taken by value, so its string can be moved out. An address that is present
    // but empty is kept as it is.
    d.mailbox_email = mailbox_email ? std::move(*mailbox_email) : std::string(kUnknownMailbox);
    d.status = std::string(core::enum_text(m.status));
    d.last_error = m.last_error;
    d.retry_count = m.retry_count;
    d.created_at = m.created_at;
    d.updated_at = m.updated_at;
    d.sent_at = m.sent_at;
    d.sent_archive_status = std::string(core::enum_text(m.sent_archive_status));
    d.sent_archive_mailbox = m.sent_archive_mailbox;
    d.sent_archive_error = m.sent_archive_error;
    d.sent_archived_at = m.sent_archived_at;
    return d;
}

core::OutgoingDraftInput OutgoingDraftInputDto::to_record() const {
    core::OutgoingDraftInput r;
    // Fills the shared part as from_message does; id lies outside the field list and has to be
    // copied by hand.
    static_cast<core::OutgoingDraft&>(r) = to_draft();
    r.id = id;
    return r;
}

// An unknown word and an empty text both give nullopt, so a misspelt filter behaves like no
// filter: " Sent " gives Sent, "snt" gives nullopt.
std::optional<core::OutgoingStatus> parse_outgoing_status(std::string_view text) {
    const std::string key = core::text::ascii_lowercase(core::text::trim(text));
    if (key == "draft") return core::OutgoingStatus::Draft;
    if (key == "sending") return core::OutgoingStatus::Sending;
    if (key == "sent") return core::OutgoingStatus::Sent;
    if (key == "failed") return core::OutgoingStatus::Failed;
    return std::nullopt;
}

// Only the three listed words select None; a misspelling such as "non", or an empty text, gives
// StartTls.
core::SmtpSecurity parse_smtp_security(std::string_view text) {
    const std::string key = core::text::ascii_lowercase(core::text::trim(text));
    if (key == "tls" || key == "ssl" || key == "ssltls" || key == "ssl_tls") return core::SmtpSecurity::Tls;
    if (key == "off" || key == "none" || key == "plain") return core::SmtpSecurity::None;
    return core::SmtpSecurity::StartTls;
}

// The keys match those json_read takes for an attachment, so the page can send one back as it
// received it.
void json_write(JsonWriter& w, const OutgoingAttachmentDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("filename", v.filename);
    w.field("contentType", v.content_type);
    w.field("sizeBytes", v.size_bytes);
    w.field("dataBase64", v.data_base64);
    w.end_object();
}

void json_write(JsonWriter& w, const OutgoingMessageDto& v) {
    w.begin_object();
    w.field("id", v.id);
    // v is passed as its draft base, which has no address, hence the separate argument.
    write_draft_fields(w, v, v.mailbox_email);
    w.field("status", v.status);
    w.field("lastError", v.last_error);
    w.field("retryCount", v.retry_count);
    w.field("createdAt", v.created_at);
    w.field("updatedAt", v.updated_at);
    w.field("sentAt", v.sent_at);
    w.field("sentArchiveStatus", v.sent_archive_status);
    w.field("sentArchiveMailbox", v.sent_archive_mailbox);
    w.field("sentArchiveError", v.sent_archive_error);
    w.field("sentArchivedAt", v.sent_archived_at);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, OutgoingAttachmentDto& out) {
    return read_struct(n, "struct OutgoingAttachmentDto",
                       {
                           core::field("id", out.id),
                           core::field("filename", out.filename),
                           core::field("contentType", out.content_type),
                           core::field("sizeBytes", out.size_bytes),
                           core::field("dataBase64", out.data_base64),
                       },
                       StructForms::ObjectOrArrayDefaultsOnly);
}

// Every field but the four required ones has a default, also in the array form: a short array fails at
// the first required position it lacks.
JsonStatus json_read(const JsonNode& n, OutgoingDraftInputDto& out) {
    using core::defaulted;
    using core::field;
    // id stands before the shared list, so in the array form it is position 0 and mailboxId
    // position 1; an array holding only an id fails at mailboxId. The list's read column turns
    // into a call of field or defaulted, which is why both names are brought into scope above.
    const core::FieldSpec fields[] = {
        defaulted("id", out.id),
#define PELLORA_OUTGOING_DRAFT_DTO_SPEC(name, key, read) read(key, out.name),
        PELLORA_OUTGOING_DRAFT_DTO_FIELDS(PELLORA_OUTGOING_DRAFT_DTO_SPEC)
#undef PELLORA_OUTGOING_DRAFT_DTO_SPEC
    };
    return read_struct(n, "struct OutgoingDraftInputDto", fields, StructForms::ObjectOrArrayDefaultsOnly);
}

// Only eventId is required; a request with nothing else is complete.
JsonStatus json_read(const JsonNode& n, GenerateReplyRequestDto& out) {
    return read_struct(n, "struct GenerateReplyRequestDto",
                       {
                           core::field("eventId", out.event_id),
                           core::defaulted("instructions", out.instructions),
                           core::defaulted("language", out.language),
                       },
                       StructForms::ObjectOrArrayDefaultsOnly);
}

}  // namespace pellora::app
