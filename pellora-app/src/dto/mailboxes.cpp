/*
 * Converts mailbox accounts, sync progress and attachment details into structs for the interface,
 * writes these and the sync, refetch and attachment-content results as JSON, and reads the forms
 * that add or change an account. Enums go out as text. They come back as plain strings: the
 * readers store the text unchanged, and the separate parse functions later map it to an enum, with
 * a fallback in place of an error. Stage keys of a running sync get their display label from a
 * fixed table.
 */
#include "dto/mailboxes.hpp"

#include <utility>

#include "dto/secrets.hpp"
#include "text.hpp"

namespace pellora::app {

using core::read_struct;
using core::StructForms;

namespace {

std::string_view provider_text(core::MailProvider p) { return core::enum_text(p); }

// The respelling also keeps the value stable on its way back: `parse_auth_type` matches "oauth",
// while "o_auth" would end in its fallback and turn the account into an app-password one.
std::string_view auth_type_text(core::MailAuthType a) {
    // The record writes OAuth as "o_auth"; the interface knows it as "oauth".
    return a == core::MailAuthType::OAuth ? std::string_view("oauth") : core::enum_text(a);
}

}  // namespace

MailboxAccountDto mailbox_to_dto(const core::MailboxAccount& a) {
    MailboxAccountDto d;
    d.id = a.id;
    d.email = a.email;
    d.provider = std::string(provider_text(a.provider));
    d.display_name = a.display_name;
    d.imap_host = a.imap_host;
    d.imap_port = a.imap_port;
    d.auth_type = std::string(auth_type_text(a.auth_type));
    // Stored text passes through the filter before it leaves, never directly. With no stored
    // reference the field simply stays unset.
    if (a.credential_ref) d.credential_ref = shown_credential_ref(*a.credential_ref);
    d.status = std::string(core::enum_text(a.status));
    d.last_seen_uid = a.last_seen_uid;
    d.body_cache_policy = std::string(core::enum_text(a.body_cache_policy));
    d.updated_at = a.updated_at;
    d.smtp_host = a.smtp_host;
    d.smtp_port = a.smtp_port;
    d.smtp_security = std::string(core::enum_text(a.smtp_security));
    // Only the fact that a separate SMTP credential exists is passed on; its reference is not
    // copied into the struct.
    d.smtp_has_dedicated_credential = a.smtp_credential_ref.has_value();
    // Two separate backlogs become one figure: 40 left past the cursor and 10 left by a pull are
    // reported as 50. Older mail is kept out of this sum and has its own field.
    d.unsynced_on_server = a.left_past_cursor + a.left_by_pull;
    d.older_on_server = a.older_on_server;
    d.last_sync_error = a.last_sync_error;
    return d;
}

// Never fails: whatever is not one of the three names becomes Imap, including a typo such as
// "gmial". A caller that must reject unknown providers has to check the text itself.
core::MailProvider parse_provider(std::string_view text) {
    const std::string key = lenient_key(text);
    if (key == "gmail") return core::MailProvider::Gmail;
    if (key == "outlook") return core::MailProvider::Outlook;
    if (key == "custom") return core::MailProvider::Custom;
    return core::MailProvider::Imap;
}

// "app_password" has no branch of its own and is reached through the fallback, together with all
// unknown texts.
core::MailAuthType parse_auth_type(std::string_view text) {
    const std::string key = lenient_key(text);
    if (key == "oauth") return core::MailAuthType::OAuth;
    if (key == "password") return core::MailAuthType::Password;
    return core::MailAuthType::AppPassword;
}

core::BodyCachePolicy parse_body_cache_policy(std::string_view text) {
    const std::string key = lenient_key(text);
    // Several spellings mean headers only. Anything else, such as "header-only" with a hyphen,
    // selects storing the full mail, so a new spelling has to be added here to take effect.
    if (key == "header" || key == "headers" || key == "headers_only" || key == "store_headers_only")
        return core::BodyCachePolicy::StoreHeadersOnly;
    return core::BodyCachePolicy::StoreFull;
}

// Keys are compared exactly, with case: "tls" finds its label, "TLS" gets the general one. The
// labels are string literals, so the returned view stays valid after the call.
std::string_view sync_stage_label(std::string_view stage) {
    static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
        {"queued", "排队中"},         {"connecting", "连接服务器"}, {"tls", "TLS 握手"},
        {"authenticating", "登录认证"}, {"opening_inbox", "打开收件箱"}, {"searching", "检索新邮件"},
        {"fetching", "下载邮件"},      {"processing", "本地分析"},    {"completed", "已完成"},
        {"failed", "同步失败"},
    };
    for (const auto& [key, label] : kLabels)
        if (key == stage) return label;
    return "同步中";
}

SyncProgressDto SyncProgressDto::make(const core::MailboxAccount& account, std::string stage,
                                      std::optional<std::string> detail, bool done, bool ok) {
    SyncProgressDto d;
    d.mailbox_id = account.id;
    d.mailbox_email = account.email;
    // The label must be looked up before the next line moves `stage` away. In the reverse order
    // the lookup would read a moved-from string and could miss the table. For "fetching" this
    // gives "下载邮件".
    d.label = std::string(sync_stage_label(stage));
    d.stage = std::move(stage);
    d.detail = std::move(detail);
    d.done = done;
    d.ok = ok;
    return d;
}

AttachmentMetadataDto AttachmentMetadataDto::from(const core::MailAttachment& a) {
    // Filled by position, in the order of the struct's declaration. File name, type and part path
    // are all texts, so a wrong order might go unnoticed by the compiler.
    return {a.id, a.filename, a.mime_type, a.size_bytes, a.part_path};
}

void json_write(JsonWriter& w, const MailboxAccountDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("email", v.email);
    w.field("provider", v.provider);
    w.field("displayName", v.display_name);
    w.field("imapHost", v.imap_host);
    w.field("imapPort", v.imap_port);
    w.field("authType", v.auth_type);
    w.field("credentialRef", v.credential_ref);
    w.field("status", v.status);
    w.field("lastSeenUid", v.last_seen_uid);
    w.field("bodyCachePolicy", v.body_cache_policy);
    w.field("updatedAt", v.updated_at);
    w.field("smtpHost", v.smtp_host);
    w.field("smtpPort", v.smtp_port);
    w.field("smtpSecurity", v.smtp_security);
    w.field("smtpHasDedicatedCredential", v.smtp_has_dedicated_credential);
    // Written even when it is 0, so the interface can tell an account without a backlog from the
    // key alone.
    w.field("unsyncedOnServer", v.unsynced_on_server);
    // A plain number, not an optional: the test leaves the key out when the count is 0. The next
    // line tests whether an error is set, so a set but empty text would still be written.
    if (v.older_on_server) w.field("olderOnServer", v.older_on_server);
    if (v.last_sync_error) w.field("lastSyncError", v.last_sync_error);
    w.end_object();
}

void json_write(JsonWriter& w, const MailboxSyncDto& v) {
    w.begin_object();
    w.field("mailboxId", v.mailbox_id);
    w.field("mailboxEmail", v.mailbox_email);
    w.field("ok", v.ok);
    w.field("fetched", v.fetched);
    w.field("imported", v.imported);
    w.field("skipped", v.skipped);
    w.field("message", v.message);
    w.end_object();
}

// Sends the stage key along with its label, so the interface can act on the fixed key and show the
// text.
void json_write(JsonWriter& w, const SyncProgressDto& v) {
    w.begin_object();
    w.field("mailboxId", v.mailbox_id);
    w.field("mailboxEmail", v.mailbox_email);
    w.field("stage", v.stage);
    w.field("label", v.label);
    w.field("detail", v.detail);
    w.field("done", v.done);
    w.field("ok", v.ok);
    w.end_object();
}

void json_write(JsonWriter& w, const RefetchSummaryDto& v) {
    w.begin_object();
    w.field("mailboxId", v.mailbox_id);
    w.field("mailboxEmail", v.mailbox_email);
    w.field("scanned", v.scanned);
    w.field("updated", v.updated);
    w.field("skipped", v.skipped);
    w.field("ok", v.ok);
    w.field("message", v.message);
    w.end_object();
}

void json_write(JsonWriter& w, const AttachmentMetadataDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("filename", v.filename);
    w.field("mimeType", v.mime_type);
    w.field("sizeBytes", v.size_bytes);
    w.field("partPath", v.part_path);
    w.end_object();
}

void json_write(JsonWriter& w, const AttachmentBytesDto& v) {
    w.begin_object();
    w.field("filename", v.filename);
    w.field("mimeType", v.mime_type);
    // The content is Base64 text already when it gets here; whoever fills the struct does the
    // encoding.
    w.field("dataBase64", v.data_base64);
    w.end_object();
}

// In the array form the fields up to `credentialRef` must all be given (null for none); only the trailing
// fields from `bodyCachePolicy` on may be left off.
JsonStatus json_read(const JsonNode& n, MailboxDraftDto& out) {
    // Provider, authentication type, cache policy and SMTP security are read as plain strings, so
    // an unknown word does not fail here. It is settled only when the text is parsed.
    return read_struct(n, "struct MailboxDraftDto",
                       {
                           core::field("provider", out.provider),
                           core::field("email", out.email),
                           core::field("displayName", out.display_name),
                           core::field("imapHost", out.imap_host),
                           core::field("imapPort", out.imap_port),
                           core::field("authType", out.auth_type),
                           core::field("credentialRef", out.credential_ref),
                           core::defaulted("bodyCachePolicy", out.body_cache_policy),
                           core::defaulted("smtpHost", out.smtp_host),
                           core::defaulted("smtpPort", out.smtp_port),
                           core::defaulted("smtpSecurity", out.smtp_security),
                           core::defaulted("smtpCredential", out.smtp_credential),
                       },
                       StructForms::ObjectOrArrayDefaultsOnly);
}

// Follows the draft's order with the id in front, which moves every array position by one: the
// provider is first in a draft and second here. The shortest array therefore has eight values,
// from the id to `credentialRef`, against seven for a draft. A field added to one list normally
// belongs in the other at the matching place.
JsonStatus json_read(const JsonNode& n, MailboxUpdateDto& out) {
    return read_struct(n, "struct MailboxUpdateDto",
                       {
                           core::field("id", out.id),
                           core::field("provider", out.provider),
                           core::field("email", out.email),
                           core::field("displayName", out.display_name),
                           core::field("imapHost", out.imap_host),
                           core::field("imapPort", out.imap_port),
                           core::field("authType", out.auth_type),
                           core::field("credentialRef", out.credential_ref),
                           core::defaulted("bodyCachePolicy", out.body_cache_policy),
                           core::defaulted("smtpHost", out.smtp_host),
                           core::defaulted("smtpPort", out.smtp_port),
                           core::defaulted("smtpSecurity", out.smtp_security),
                           core::defaulted("smtpCredential", out.smtp_credential),
                       },
                       StructForms::ObjectOrArrayDefaultsOnly);
}

}  // namespace pellora::app
