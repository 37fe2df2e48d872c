/*
 * Creates new outgoing messages from a draft input and turns messages and attachments into JSON
 * and back. The draft part of a message is expanded from PELLORA_OUTGOING_DRAFT_FIELDS in both
 * directions, so writer and reader share its keys and their order. The message's own functions put
 * the id before that part and the delivery fields after it.
 */
#include "outbox.hpp"

#include <algorithm>
#include <iterator>

namespace pellora::core {

OutgoingMessage OutgoingMessage::draft_from_input(OutgoingDraftInput input) {
    auto now = time::now();
    OutgoingMessage m;
    // An id that is present is used as it stands, even an empty one. It belongs to the derived
    // input, so the move of the OutgoingDraft base below does not carry it over.
    m.id = input.id ? std::move(*input.id) : time::new_id("outgoing");
    static_cast<OutgoingDraft&>(m) = std::move(static_cast<OutgoingDraft&>(input));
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

void write_draft_fields(JsonWriter& w, const OutgoingDraft& v) {
// The key is the member's name turned into text, so renaming a member also changes the stored
// form.
#define PELLORA_OUTGOING_DRAFT_WRITE(type, name, read) w.field(#name, v.name);
    PELLORA_OUTGOING_DRAFT_FIELDS(PELLORA_OUTGOING_DRAFT_WRITE)
#undef PELLORA_OUTGOING_DRAFT_WRITE
}

// The specs refer to the members of `out`, which must stay alive until they have been read into.
std::array<FieldSpec, kOutgoingDraftFieldCount> draft_field_specs(OutgoingDraft& out) {
#define PELLORA_OUTGOING_DRAFT_SPEC(type, name, read) read(#name, out.name),
    return {PELLORA_OUTGOING_DRAFT_FIELDS(PELLORA_OUTGOING_DRAFT_SPEC)};
#undef PELLORA_OUTGOING_DRAFT_SPEC
}

void json_write(JsonWriter& w, const OutgoingMessage& v) {
    w.begin_object();
    w.field("id", v.id);
    write_draft_fields(w, v);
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
    // A missing `defaulted` key leaves its member untouched, so these are reset first; otherwise a
    // reused `out` would keep old values. A new `defaulted` field needs its reset here too.
    out.recipients_cc.clear();
    out.recipients_bcc.clear();
    out.references.clear();
    out.attachments.clear();
    out.retry_count = 0;
    out.sent_archive_status = SentArchiveStatus::NotAttempted;
    const auto draft = draft_field_specs(out);
    const FieldSpec before[] = {field("id", out.id)};
    const FieldSpec after[] = {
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
    };
    // Sized by the three parts, now 1 + 14 + 10 = 25, so the copies below fill it exactly.
    std::array<FieldSpec, std::size(before) + kOutgoingDraftFieldCount + std::size(after)> fields;
    auto at = std::copy(std::begin(before), std::end(before), fields.begin());
    at = std::copy(draft.begin(), draft.end(), at);
    std::copy(std::begin(after), std::end(after), at);
    return read_struct(n, "struct OutgoingMessage", fields);
}

}  // namespace pellora::core
