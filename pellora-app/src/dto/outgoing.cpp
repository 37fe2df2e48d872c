#include "dto/outgoing.hpp"

#include "text.hpp"

namespace pellora::app {

using core::read_struct;
using core::StructForms;

namespace {
constexpr std::string_view kUnknownMailbox = "未知邮箱";
}

OutgoingAttachmentDto OutgoingAttachmentDto::from(const core::OutgoingAttachment& a) {
    return {a.id, a.filename, a.content_type, a.size_bytes, a.data_base64};
}

OutgoingMessageDto OutgoingMessageDto::from_message(const core::OutgoingMessage& m,
                                                    std::optional<std::string> mailbox_email) {
    OutgoingMessageDto d;
    d.id = m.id;
    d.mailbox_id = m.mailbox_id;
    d.mailbox_email = mailbox_email ? std::move(*mailbox_email) : std::string(kUnknownMailbox);
    d.source_event_id = m.source_event_id;
    d.source_run_id = m.source_run_id;
    d.source_assignment_id = m.source_assignment_id;
    d.subject = m.subject;
    d.body_text = m.body_text;
    d.body_html = m.body_html;
    d.recipients_to = m.recipients_to;
    d.recipients_cc = m.recipients_cc;
    d.recipients_bcc = m.recipients_bcc;
    d.in_reply_to = m.in_reply_to;
    d.references = m.references;
    d.language = m.language;
    d.attachments.reserve(m.attachments.size());
    for (const auto& a : m.attachments) d.attachments.push_back(OutgoingAttachmentDto::from(a));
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
    r.id = id;
    r.mailbox_id = mailbox_id;
    r.source_event_id = source_event_id;
    r.source_run_id = source_run_id;
    r.source_assignment_id = source_assignment_id;
    r.subject = subject;
    r.body_text = body_text;
    r.body_html = body_html;
    r.recipients_to = recipients_to;
    r.recipients_cc = recipients_cc;
    r.recipients_bcc = recipients_bcc;
    r.in_reply_to = in_reply_to;
    r.references = references;
    r.language = language;
    r.attachments.reserve(attachments.size());
    for (const auto& a : attachments)
        r.attachments.push_back({a.id, a.filename, a.content_type, a.size_bytes, a.data_base64});
    return r;
}

std::optional<core::OutgoingStatus> parse_outgoing_status(std::string_view text) {
    const std::string key = core::text::ascii_lowercase(core::text::trim(text));
    if (key == "draft") return core::OutgoingStatus::Draft;
    if (key == "sending") return core::OutgoingStatus::Sending;
    if (key == "sent") return core::OutgoingStatus::Sent;
    if (key == "failed") return core::OutgoingStatus::Failed;
    return std::nullopt;
}

core::SmtpSecurity parse_smtp_security(std::string_view text) {
    const std::string key = core::text::ascii_lowercase(core::text::trim(text));
    if (key == "tls" || key == "ssl" || key == "ssltls" || key == "ssl_tls") return core::SmtpSecurity::Tls;
    if (key == "off" || key == "none" || key == "plain") return core::SmtpSecurity::None;
    return core::SmtpSecurity::StartTls;
}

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
    w.field("mailboxId", v.mailbox_id);
    w.field("mailboxEmail", v.mailbox_email);
    w.field("sourceEventId", v.source_event_id);
    w.field("sourceRunId", v.source_run_id);
    w.field("sourceAssignmentId", v.source_assignment_id);
    w.field("subject", v.subject);
    w.field("bodyText", v.body_text);
    w.field("bodyHtml", v.body_html);
    w.field("recipientsTo", v.recipients_to);
    w.field("recipientsCc", v.recipients_cc);
    w.field("recipientsBcc", v.recipients_bcc);
    w.field("inReplyTo", v.in_reply_to);
    w.field("references", v.references);
    w.field("language", v.language);
    w.field("attachments", v.attachments);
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
    return read_struct(n, "struct OutgoingDraftInputDto",
                       {
                           core::defaulted("id", out.id),
                           core::field("mailboxId", out.mailbox_id),
                           core::defaulted("sourceEventId", out.source_event_id),
                           core::defaulted("sourceRunId", out.source_run_id),
                           core::defaulted("sourceAssignmentId", out.source_assignment_id),
                           core::field("subject", out.subject),
                           core::field("bodyText", out.body_text),
                           core::defaulted("bodyHtml", out.body_html),
                           core::field("recipientsTo", out.recipients_to),
                           core::defaulted("recipientsCc", out.recipients_cc),
                           core::defaulted("recipientsBcc", out.recipients_bcc),
                           core::defaulted("inReplyTo", out.in_reply_to),
                           core::defaulted("references", out.references),
                           core::defaulted("language", out.language),
                           core::defaulted("attachments", out.attachments),
                       },
                       StructForms::ObjectOrArrayDefaultsOnly);
}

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
