// The outbox: drafts saved, read, listed and deleted, and sent through the mailbox's SMTP server with a
// copy archived into its Sent folder.
//
// Sending claims a message by moving it from draft or failed to sending under one lock that every
// claim of this process takes, so two sends of one message never both reach the SMTP server.
//
// A send whose end nobody saw (the connection lost after the data, or the program gone while sending)
// may have reached the recipients. It is kept as "可能已发出" until the user asks a second time, and a
// Sent folder that already holds its Message-ID settles it as sent. Every send of one message carries
// the same Message-ID, so a receiving program that sees two shows one.
#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "service/mail/service_support.hpp"
#include "service/core/pel_app.hpp"
#include "service/mail/compose.hpp"
#include "service/mail/steps.hpp"

namespace pellora::app {

using core::OutgoingMessage;
using core::OutgoingStatus;

namespace {

constexpr std::string_view kLockedForEdit = "该邮件已发送或正在发送，不能再编辑";
constexpr std::string_view kLockedForDelete = "已发送或正在发送中的邮件不能删除";
constexpr std::string_view kLockedForSend = "该邮件已发送或正在发送中，不能重复发送";
constexpr std::string_view kArchiveFolderOnFailure = "Sent";
// The connection was lost after the whole message went out, or the program ended while sending: the
// server may have the mail. A retry is refused once with kConfirmResend (the user checks with the
// recipients first); the next one sends.
constexpr std::string_view kMaybeSent = "可能已发出";
constexpr std::string_view kInterruptedSend =
    "可能已发出：发送过程中程序已退出，服务器可能已收下邮件；请先确认收件人是否已收到后再重试";
constexpr std::string_view kConfirmResend =
    "该邮件可能已发出（服务器收下邮件后、确认前连接断开）：请先确认收件人是否已收到；确需重发请再次发送";
constexpr std::string_view kResendConfirmed = "可能已发出，已提醒确认；再次发送将重发";

std::mutex& send_claim_lock() {
    static std::mutex m;
    return m;
}

bool in_flight(OutgoingStatus status) { return status == OutgoingStatus::Sending || status == OutgoingStatus::Sent; }

bool maybe_sent(const OutgoingMessage& m) {
    return m.status == OutgoingStatus::Failed && m.last_error && m.last_error->starts_with(kMaybeSent);
}

// Trimmed entries with an "@", repeats that differ only in ASCII case dropped (first spelling kept).
std::vector<std::string> clean_addresses(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    std::vector<std::string> seen;
    for (const auto& raw : list) {
        std::string entry(core::text::trim(raw));
        if (entry.find('@') == std::string::npos) continue;
        auto folded = core::text::ascii_lowercase(entry);
        if (std::find(seen.begin(), seen.end(), folded) != seen.end()) continue;
        seen.push_back(std::move(folded));
        out.push_back(std::move(entry));
    }
    return out;
}

AppResult<void> validate_draft(const OutgoingDraftInputDto& input) {
    if (core::text::is_blank(input.subject)) return std::unexpected(AppError::validation("邮件主题不能为空"));
    if (core::text::is_blank(input.body_text)) return std::unexpected(AppError::validation("邮件正文不能为空"));
    const bool has_to = std::any_of(input.recipients_to.begin(), input.recipients_to.end(),
                                    [](const std::string& a) { return !core::text::is_blank(a); });
    if (!has_to) return std::unexpected(AppError::validation("至少需要一个收件人"));
    uint64_t total = 0;
    for (const auto& a : input.attachments) {
        if (core::text::is_blank(a.filename)) return std::unexpected(AppError::validation("附件文件名不能为空"));
        if (a.size_bytes > kMaxAttachmentBytes) {
            return std::unexpected(AppError::validation(fmt::format("附件「{}」超过 10MB 限制", a.filename)));
        }
        total = a.size_bytes > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                                            : total + a.size_bytes;
    }
    if (total > kMaxTotalAttachmentBytes) return std::unexpected(AppError::validation("附件总大小不能超过 20MB"));
    return {};
}

std::vector<core::OutgoingAttachment> attachments_of(const OutgoingDraftInputDto& input) {
    std::vector<core::OutgoingAttachment> out;
    for (const auto& a : input.attachments) out.push_back({a.id, a.filename, a.content_type, a.size_bytes, a.data_base64});
    return out;
}

std::string body_without_trailing_space(std::string_view body) { return std::string(core::text::trim_end(body)); }

AppResult<std::optional<std::string>> address_of(core::CoreStorage& store, std::string_view mailbox_id) {
    PELLORA_APP_TRY(account, store.get_mailbox_account(mailbox_id));
    if (!account) return std::optional<std::string>{};
    return std::optional<std::string>((account)->email);
}

AppResult<OutgoingMessage> load_message(core::CoreStorage& store, std::string_view id) {
    PELLORA_APP_TRY(found, store.get_outgoing_message(id));
    if (!found) return std::unexpected(AppError::not_found(fmt::format("outgoing {}", id)));
    return std::move(*found);
}

uint16_t default_smtp_port(core::SmtpSecurity security) {
    switch (security) {
        case core::SmtpSecurity::Tls: return 465;
        case core::SmtpSecurity::StartTls: return 587;
        case core::SmtpSecurity::None: return 25;
    }
    return 587;
}

uint32_t saturating_increment(uint32_t n) { return n == std::numeric_limits<uint32_t>::max() ? n : n + 1; }

}  // namespace

namespace {

// A draft as saving makes it, not stored yet: the message, whether it edits a stored one, and the address
// of its mailbox.
struct DraftToSave {
    OutgoingMessage message;
    bool edited = false;
    std::optional<std::string> sender;
};

// Checks the input and builds the message it saves (an edit over the stored draft it names); reads only.
AppResult<DraftToSave> draft_to_save(core::CoreStorage& store, const OutgoingDraftInputDto& input) {
    PELLORA_APP_CHECK(validate_draft(input));
    PELLORA_APP_TRY(named_account, mail_service::load_account(store, input.mailbox_id));

    std::optional<OutgoingMessage> existing;
    const bool has_id = input.id && !input.id->empty();
    if (has_id) {
        PELLORA_APP_TRY(found, store.get_outgoing_message(*input.id));
        existing = std::move(found);
        if (existing && in_flight(existing->status)) {
            return std::unexpected(AppError::validation(std::string(kLockedForEdit)));
        }
    }

    DraftToSave out;
    out.edited = existing.has_value();
    OutgoingMessage& message = out.message;
    if (existing) {
        // An edit keeps the draft's own mailbox: that is the one it will be sent from.
        message = std::move(*existing);
        message.subject = std::string(core::text::trim(input.subject));
        message.body_text = body_without_trailing_space(input.body_text);
        message.body_html = mail_service::non_empty(input.body_html);
        message.recipients_to = clean_addresses(input.recipients_to);
        message.recipients_cc = clean_addresses(input.recipients_cc);
        message.recipients_bcc = clean_addresses(input.recipients_bcc);
        message.in_reply_to = input.in_reply_to;
        message.references = input.references;
        message.attachments = attachments_of(input);
        message.source_assignment_id = input.source_assignment_id;
        if (input.language) message.language = input.language;
        // Saving does not clear a "maybe sent" mark: the editor saves before every send, and the mark
        // is what makes that send ask first.
        if (!maybe_sent(message)) {
            message.status = OutgoingStatus::Draft;
            message.last_error.reset();
        }
        message.sent_archive_status = core::SentArchiveStatus::NotAttempted;
        message.sent_archive_mailbox.reset();
        message.sent_archive_error.reset();
        message.sent_archived_at.reset();
        message.updated_at = core::time::now();
    } else {
        auto record = input.to_record();
        record.id = has_id ? input.id : std::nullopt;
        record.subject = std::string(core::text::trim(input.subject));
        record.body_text = body_without_trailing_space(input.body_text);
        record.body_html = mail_service::non_empty(input.body_html);
        record.recipients_to = clean_addresses(input.recipients_to);
        record.recipients_cc = clean_addresses(input.recipients_cc);
        record.recipients_bcc = clean_addresses(input.recipients_bcc);
        record.attachments = attachments_of(input);
        message = OutgoingMessage::draft_from_input(std::move(record));
    }
    out.sender = named_account.email;
    if (message.mailbox_id != named_account.id) {
        PELLORA_APP_TRY(real, address_of(store, message.mailbox_id));
        out.sender = std::move(real);
    }
    return out;
}

// Stores the draft and its audit entry. An edit takes the send claim lock, so that its status check and
// its write are one step against a send claiming the message; a new draft takes none, as no send can
// claim a message before it is stored.
AppResult<OutgoingMessageDto> store_draft(core::CoreStorage& store, const DraftToSave& draft) {
    const auto& message = draft.message;
    if (draft.edited) {
        std::lock_guard claim(send_claim_lock());
        PELLORA_APP_TRY(again, store.get_outgoing_message(message.id));
        if (again && in_flight((again)->status)) {
            return std::unexpected(AppError::validation(std::string(kLockedForEdit)));
        }
        PELLORA_APP_CHECK(store.upsert_outgoing_message(message));
    } else {
        PELLORA_APP_CHECK(store.upsert_outgoing_message(message));
    }
    if (auto r = PelApp::append_audit(store, "note", draft.edited ? "保存发件草稿" : "新建发件草稿", message.subject,
                                      message.id);
        !r) {
        return std::unexpected(r.error());
    }
    return OutgoingMessageDto::from_message(message, draft.sender);
}

}  // namespace

AppResult<OutgoingMessageDto> PelApp::save_outgoing_draft(const OutgoingDraftInputDto& input) {
    auto& store = *storage();
    PELLORA_APP_TRY(draft, draft_to_save(store, input));
    return store_draft(store, draft);
}

AppResult<OutgoingMessageDto> MailSteps::save_new_outgoing_draft(PelApp& app, const OutgoingDraftInputDto& input) {
    OutgoingDraftInputDto fresh = input;
    fresh.id.reset();
    return app.save_outgoing_draft(fresh);
}

AppResult<std::optional<OutgoingMessageDto>> PelApp::get_outgoing_message(std::string_view id) {
    auto& store = *storage();
    PELLORA_APP_TRY(found, store.get_outgoing_message(id));
    if (!found) return std::optional<OutgoingMessageDto>{};
    PELLORA_APP_TRY(address, address_of(store, (found)->mailbox_id));
    return std::optional<OutgoingMessageDto>(OutgoingMessageDto::from_message(*found, std::move(address)));
}

AppResult<std::vector<OutgoingMessageDto>> PelApp::list_outgoing_messages(const std::optional<std::string>& filter) {
    auto& store = *storage();
    std::optional<OutgoingStatus> status;
    if (filter) {
        auto word = core::text::trim(*filter);
        if (!word.empty() && core::text::ascii_lowercase(word) != "all") status = parse_outgoing_status(word);
    }
    PELLORA_APP_TRY(messages, store.list_outgoing_messages(status));
    PELLORA_APP_TRY(accounts, store.list_mailbox_accounts());
    std::vector<OutgoingMessageDto> out;
    out.reserve(messages.size());
    for (const auto& m : messages) {
        std::optional<std::string> address;
        for (const auto& a : accounts) {
            if (a.id == m.mailbox_id) address = a.email;
        }
        out.push_back(OutgoingMessageDto::from_message(m, std::move(address)));
    }
    return out;
}

AppResult<void> PelApp::delete_outgoing_message(std::string_view id) {
    auto& store = *storage();
    std::string subject;
    {
        std::lock_guard claim(send_claim_lock());
        PELLORA_APP_TRY(message, load_message(store, id));
        if (in_flight(message.status))
            return std::unexpected(AppError::validation(std::string(kLockedForDelete)));
        PELLORA_APP_CHECK(store.delete_outgoing_message(id));
        subject = message.subject;
    }
    return append_audit(store, "note", "删除发件草稿", subject, id);
}

AppResult<OutgoingMessageDto> PelApp::send_outgoing_message(std::string_view id) {
    auto& store = *storage();
    PELLORA_APP_TRY(loaded, load_message(store, id));
    if (in_flight(loaded.status)) return std::unexpected(AppError::validation(std::string(kLockedForSend)));
    PELLORA_APP_TRY(account, mail_service::load_account(store, loaded.mailbox_id));
    if (mail_service::blank(account.smtp_host)) {
        return std::unexpected(AppError::validation("该邮箱尚未配置 SMTP 服务器，请到邮箱账户里填写"));
    }
    if (account.smtp_port && *account.smtp_port == 0) {
        return std::unexpected(AppError::validation("SMTP 端口必须大于 0"));
    }
    const uint16_t port = account.smtp_port.value_or(default_smtp_port(account.smtp_security));
    const auto& ref = account.smtp_credential_ref ? account.smtp_credential_ref : account.credential_ref;
    if (!ref) return std::unexpected(AppError::validation("未找到 SMTP 凭据：请在邮箱账户中配置 IMAP / SMTP 密码"));
    PELLORA_APP_TRY(secret, resolve_credential(*ref));

    SmtpEndpoint endpoint;
    endpoint.host = std::string(core::text::trim(*account.smtp_host));
    endpoint.username = account.email;
    endpoint.password = std::move(secret);
    endpoint.from_email = account.email;
    endpoint.from_name = account.display_name;
    endpoint.timeout_secs = 30;
    endpoint.port = port;
    endpoint.security = account.smtp_security;

    if (maybe_sent(loaded)) {
        PELLORA_APP_TRY(settled, MailSteps::settle_from_sent_folder(*this, account, loaded));
        if (settled) return OutgoingMessageDto::from_message(*settled, account.email);
    }

    // Claim: re-read and move to sending in one step, so a second send sees sending and stops.
    OutgoingMessage message;
    {
        std::lock_guard claim(send_claim_lock());
        auto fresh = load_message(store, id);
        if (!fresh) return std::unexpected(fresh.error());
        if (in_flight(fresh->status)) return std::unexpected(AppError::validation(std::string(kLockedForSend)));
        if (maybe_sent(*fresh) && !fresh->last_error->starts_with(kResendConfirmed)) {
            fresh->last_error = fmt::format("{}｜{}", kResendConfirmed, *fresh->last_error);
            fresh->updated_at = core::time::now();
            PELLORA_APP_CHECK(store.upsert_outgoing_message(*fresh));
            return std::unexpected(AppError::validation(std::string(kConfirmResend)));
        }
        message = std::move(*fresh);
        message.status = OutgoingStatus::Sending;
        message.last_error.reset();
        message.updated_at = core::time::now();
        PELLORA_APP_CHECK(store.upsert_outgoing_message(message));
    }
    if (auto r = append_audit(store, "note", "发送邮件",
                              fmt::format("to={}, cc={}, source={}", message.recipients_to.size(),
                                          message.recipients_cc.size(), message.source_event_id.value_or("(none)")),
                              message.id);
        !r) {
        return std::unexpected(r.error());
    }

    auto sent = smtp_sender_->send_telling(endpoint, message);
    if (!sent) {
        const auto error = AppError::validation(sent.error().text);
        const auto& after_data = sent.error().after_data;
        message.status = OutgoingStatus::Failed;
        message.last_error =
            after_data ? fmt::format("{}：服务器收下邮件后、确认前连接断开（服务器最后回复：{}）；{}", kMaybeSent,
                                     after_data->empty() ? "无" : *after_data, error.display())
                       : error.display();
        message.retry_count = saturating_increment(message.retry_count);
        message.updated_at = core::time::now();
        PELLORA_APP_CHECK(store.upsert_outgoing_message(message));
        if (auto r = append_audit(store, "block", after_data ? "邮件可能已发出" : "邮件发送失败", *message.last_error,
                                  message.id);
            !r) {
            return std::unexpected(r.error());
        }
        return std::unexpected(after_data ? AppError::validation(*message.last_error) : error);
    }

    const auto now = core::time::now();
    message.status = OutgoingStatus::Sent;
    message.sent_at = now;
    message.updated_at = now;
    // Stored as sent before the copy to the Sent folder, which may take long or never end: a restart
    // then finds it sent, not "interrupted", and nobody sends it twice.
    PELLORA_APP_CHECK(store.upsert_outgoing_message(message));
    auto archived = sent_archiver_->append_sent(account, *credentials(), sent->raw_message);
    AppResult<void> archive_audit;
    if (archived) {
        message.sent_archive_status = core::SentArchiveStatus::Archived;
        message.sent_archive_mailbox = *archived;
        message.sent_archive_error.reset();
        message.sent_archived_at = core::time::now();
        archive_audit = append_audit(store, "allow", "Sent 归档成功", *archived, message.id);
    } else {
        const auto error = AppError::validation(archived.error()).display();
        message.sent_archive_status = core::SentArchiveStatus::Failed;
        message.sent_archive_mailbox = std::string(kArchiveFolderOnFailure);
        message.sent_archive_error = error;
        message.sent_archived_at.reset();
        archive_audit = append_audit(store, "block", "Sent 归档失败", error, message.id);
    }
    // The mail has gone out: it is stored as sent before an audit failure is reported.
    PELLORA_APP_CHECK(store.upsert_outgoing_message(message));
    if (!archive_audit) return std::unexpected(archive_audit.error());
    if (auto r = append_audit(store, "allow", "邮件发送成功", sent->message_id, message.id); !r) {
        return std::unexpected(r.error());
    }
    return OutgoingMessageDto::from_message(message, account.email);
}

AppResult<std::optional<OutgoingMessage>> MailSteps::settle_from_sent_folder(PelApp& app,
                                                                             const core::MailboxAccount& account,
                                                                             const OutgoingMessage& loaded) {
    auto& store = *app.storage();
    const std::string message_id = outgoing_message_id(account.email, loaded);
    // A folder that cannot be read settles nothing: the confirmation still stands between the user and
    // a second delivery.
    auto found = app.sent_archiver_->find_sent(account, *app.credentials(), message_id);
    if (!found || !*found) return std::optional<OutgoingMessage>{};
    OutgoingMessage message;
    {
        std::lock_guard claim(send_claim_lock());
        PELLORA_APP_TRY(fresh, load_message(store, loaded.id));
        if (!maybe_sent(fresh)) return std::optional<OutgoingMessage>{};
        message = std::move(fresh);
        const auto now = core::time::now();
        message.status = OutgoingStatus::Sent;
        message.last_error.reset();
        message.sent_at = message.sent_at.value_or(now);
        message.sent_archive_status = core::SentArchiveStatus::Archived;
        message.sent_archive_mailbox = **found;
        message.sent_archive_error.reset();
        message.sent_archived_at = now;
        message.updated_at = now;
        PELLORA_APP_CHECK(store.upsert_outgoing_message(message));
    }
    PELLORA_APP_CHECK(PelApp::append_audit(store, "allow", "邮件已在 Sent 中，视为已发送",
                                           fmt::format("{} · {}", message_id, **found), message.id));
    return std::optional<OutgoingMessage>(std::move(message));
}

AppResult<uint64_t> MailSteps::release_interrupted_sends(PelApp& app) {
    auto& store = *app.storage();
    PELLORA_APP_TRY(stuck, store.list_outgoing_messages(OutgoingStatus::Sending));
    uint64_t released = 0;
    for (auto& message : stuck) {
        {
            std::lock_guard claim(send_claim_lock());
            message.status = OutgoingStatus::Failed;
            message.last_error = std::string(kInterruptedSend);
            message.retry_count = saturating_increment(message.retry_count);
            message.updated_at = core::time::now();
            PELLORA_APP_CHECK(store.upsert_outgoing_message(message));
        }
        ++released;
        if (auto r = PelApp::append_audit(store, "block", "发送中断", kInterruptedSend, message.id); !r) {
            return std::unexpected(r.error());
        }
    }
    return released;
}

}  // namespace pellora::app
