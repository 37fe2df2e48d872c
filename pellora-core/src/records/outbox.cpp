#include "outbox.hpp"

namespace pellora::core {

OutgoingMessage OutgoingMessage::draft_from_input(OutgoingDraftInput input) {
    auto now = time::now();
    OutgoingMessage m;
    m.id = input.id ? std::move(*input.id) : time::new_id("outgoing");
    m.mailbox_id = std::move(input.mailbox_id);
    m.source_event_id = std::move(input.source_event_id);
    m.source_run_id = std::move(input.source_run_id);
    m.source_assignment_id = std::move(input.source_assignment_id);
    m.subject = std::move(input.subject);
    m.body_text = std::move(input.body_text);
    m.body_html = std::move(input.body_html);
    m.recipients_to = std::move(input.recipients_to);
    m.recipients_cc = std::move(input.recipients_cc);
    m.recipients_bcc = std::move(input.recipients_bcc);
    m.in_reply_to = std::move(input.in_reply_to);
    m.references = std::move(input.references);
    m.language = std::move(input.language);
    m.attachments = std::move(input.attachments);
    m.status = OutgoingStatus::Draft;
    m.retry_count = 0;
    m.sent_archive_status = SentArchiveStatus::NotAttempted;
    m.created_at = now;
    m.updated_at = now;
    return m;
}

void json_write(JsonWriter& w, const OutgoingAttachment& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("filename", v.filename);
    w.field("content_type", v.content_type);
    w.field("size_bytes", v.size_bytes);
    w.field("data_base64", v.data_base64);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, OutgoingAttachment& out) {
    return read_struct(n, "struct OutgoingAttachment",
                       {
                           field("id", out.id),
                           field("filename", out.filename),
                           field("content_type", out.content_type),
                           field("size_bytes", out.size_bytes),
                           field("data_base64", out.data_base64),
                       });
}

void json_write(JsonWriter& w, const OutgoingMessage& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("mailbox_id", v.mailbox_id);
    w.field("source_event_id", v.source_event_id);
    w.field("source_run_id", v.source_run_id);
    w.field("source_assignment_id", v.source_assignment_id);
    w.field("subject", v.subject);
    w.field("body_text", v.body_text);
    w.field("body_html", v.body_html);
    w.field("recipients_to", v.recipients_to);
    w.field("recipients_cc", v.recipients_cc);
    w.field("recipients_bcc", v.recipients_bcc);
    w.field("in_reply_to", v.in_reply_to);
    w.field("references", v.references);
    w.field("language", v.language);
    w.field("attachments", v.attachments);
    w.field("status", v.status);
    w.field("last_error", v.last_error);
    w.field("retry_count", v.retry_count);
    w.field("created_at", v.created_at);
    w.field("updated_at", v.updated_at);
    w.field("sent_at", v.sent_at);
    w.field("sent_archive_status", v.sent_archive_status);
    w.field("sent_archive_mailbox", v.sent_archive_mailbox);
    w.field("sent_archive_error", v.sent_archive_error);
    w.field("sent_archived_at", v.sent_archived_at);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, OutgoingMessage& out) {
    out.recipients_cc.clear();
    out.recipients_bcc.clear();
    out.references.clear();
    out.attachments.clear();
    out.retry_count = 0;
    out.sent_archive_status = SentArchiveStatus::NotAttempted;
    return read_struct(n, "struct OutgoingMessage",
                       {
                           field("id", out.id),
                           field("mailbox_id", out.mailbox_id),
                           field("source_event_id", out.source_event_id),
                           field("source_run_id", out.source_run_id),
                           field("source_assignment_id", out.source_assignment_id),
                           field("subject", out.subject),
                           field("body_text", out.body_text),
                           field("body_html", out.body_html),
                           field("recipients_to", out.recipients_to),
                           defaulted("recipients_cc", out.recipients_cc),
                           defaulted("recipients_bcc", out.recipients_bcc),
                           field("in_reply_to", out.in_reply_to),
                           defaulted("references", out.references),
                           field("language", out.language),
                           defaulted("attachments", out.attachments),
                           field("status", out.status),
                           field("last_error", out.last_error),
                           defaulted("retry_count", out.retry_count),
                           field("created_at", out.created_at),
                           field("updated_at", out.updated_at),
                           field("sent_at", out.sent_at),
                           defaulted("sent_archive_status", out.sent_archive_status),
                           field("sent_archive_mailbox", out.sent_archive_mailbox),
                           field("sent_archive_error", out.sent_archive_error),
                           field("sent_archived_at", out.sent_archived_at),
                       });
}

}  // namespace pellora::core
