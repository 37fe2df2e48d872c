// Bodies and attachments on demand: reveal one mail's body, refetch the missing bodies of a mailbox (and
// once at start-up for every mailbox that keeps bodies), fetch one attachment, and the one-shot
// body-access grants that the chat tools check before they read a body.
#include <charconv>
#include <map>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "service/mail/service_support.hpp"
#include "service/core/pel_app.hpp"
#include "service/mail/imap_fetch.hpp"
#include "service/mail/steps.hpp"

namespace pellora::app {

using core::MailEvent;
using core::MailboxAccount;

namespace {

constexpr std::string_view kStartupMarker = "body-refetch-startup-once";

AppResult<MailEvent> load_event(core::CoreStorage& store, std::string_view id) {
    PELLORA_APP_TRY(event, store.get_mail_event(id));
    if (!event) return std::unexpected(AppError::not_found(fmt::format("mail event {}", id)));
    return std::move(*event);
}

AppResult<uint32_t> message_uid_number(std::string_view message_uid) {
    auto text = core::text::trim(message_uid);
    uint32_t uid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::unexpected(AppError::validation(fmt::format("邮件 UID 非法：{}", message_uid)));
    }
    return uid;
}

AppResult<uint32_t> event_uid(const MailEvent& event) { return message_uid_number(event.message_uid); }

std::optional<uint32_t> readable_uid(std::string_view message_uid) {
    auto uid = message_uid_number(message_uid);
    if (!uid) return std::nullopt;
    return *uid;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The lower-cased bare address: the text between the last "<" and the next ">", else the whole text.
std::string sender_identity(std::string_view from) {
    auto text = core::text::trim(from);
    if (auto open = text.rfind('<'); open != std::string_view::npos) {
        auto close = text.find('>', open + 1);
        if (close != std::string_view::npos) text = core::text::trim(text.substr(open + 1, close - open - 1));
    }
    return core::text::ascii_lowercase(text);
}

// An enabled allow rule with action ai_judge that names this sender. A rule the user switched off
// grants nothing.
bool ai_judge_rule_names_sender(const std::vector<core::MailRule>& rules, std::string_view identity) {
    for (const auto& rule : rules) {
        if (!rule.enabled || rule.rule_type != core::RuleType::Allow || rule.action != core::RuleAction::AiJudge) {
            continue;
        }
        auto predicate = rule.effective_predicate();
        if (predicate.sender && sender_identity(*predicate.sender) == identity) return true;
    }
    return false;
}

RefetchSummaryDto summary(const MailboxAccount& account, uint64_t scanned, uint64_t updated, uint64_t skipped, bool ok,
                          std::string message) {
    return {account.id, account.email, scanned, updated, skipped, ok, std::move(message)};
}

}  // namespace

AppResult<bool> PelApp::reveal_event_body(std::string_view event_id) {
    auto& store = *storage();
    PELLORA_APP_TRY(event, load_event(store, event_id));
    if (event.decision == core::MailDecision::Ignored || event.decision == core::MailDecision::Protected) {
        return std::unexpected(AppError::validation("该邮件已被拦截/保护，不支持读取正文"));
    }
    PELLORA_APP_TRY(account, mail_service::load_account(store, event.mailbox_id));
    PELLORA_APP_TRY(uid, event_uid(event));
    auto bodies = fetch_imap_bodies_by_uid(account, {uid}, {}, *credentials(), event.uid_validity);
    if (!bodies) return std::unexpected(AppError::validation(bodies.error()));
    if (auto it = bodies->find(event.message_uid); it != bodies->end()) {
        event.attach_body(it->second);
        PELLORA_APP_CHECK(store.update_mail_event(event));
        if (auto r = append_audit(store, "note", "按需授权读取正文", event.subject, event.id); !r) {
            return std::unexpected(r.error());
        }
    }
    return event.body_text && !core::text::is_blank(*event.body_text);
}

// Only the keys of the mail without a body are read up front, and each mail is read whole only when its
// body came back: the job's memory follows the number of such mail, not the size of the mailbox.
AppResult<RefetchSummaryDto> PelApp::refetch_mailbox_bodies(std::string_view mailbox_id) {
    auto& store = *storage();
    PELLORA_APP_TRY(account, mail_service::load_account(store, mailbox_id));
    PELLORA_APP_TRY(candidates, store.list_mail_events_lacking_bodies(account.id));
    const uint64_t n = candidates.size();
    if (account.body_cache_policy == core::BodyCachePolicy::StoreHeadersOnly) {
        return summary(account, n, 0, n, true, "该邮箱启用了高隐私模式，仅缓存邮件头");
    }
    if (candidates.empty()) return summary(account, 0, 0, 0, true, "没有需要补抓正文的邮件");

    // UIDs only mean something under the UIDVALIDITY they were read with: one request per value, and
    // the transport refuses a request whose value the server no longer has.
    std::map<std::optional<uint32_t>, std::vector<uint32_t>> by_validity;
    for (const auto& gap : candidates) {
        if (auto uid = readable_uid(gap.message_uid)) by_validity[gap.uid_validity].push_back(*uid);
    }
    std::map<std::optional<uint32_t>, std::unordered_map<std::string, core::MailBody>> bodies;
    for (const auto& [validity, uids] : by_validity) {
        auto fetched = fetch_imap_bodies_by_uid(account, uids, {}, *credentials(), validity);
        if (!fetched) {
            if (auto r = append_audit(store, "note", "正文补抓失败", fetched.error(), account.id); !r) {
                return std::unexpected(r.error());
            }
            return summary(account, n, 0, n, false, fetched.error());
        }
        bodies[validity] = std::move(*fetched);
    }

    uint64_t updated = 0;
    uint64_t skipped = 0;
    for (const auto& gap : candidates) {
        auto group = bodies.find(gap.uid_validity);
        if (group == bodies.end()) {
            ++skipped;
            continue;
        }
        auto it = group->second.find(gap.message_uid);
        if (it == group->second.end()) {
            ++skipped;
            continue;
        }
        PELLORA_APP_TRY(stored, store.get_mail_event(gap.id));
        // Removed meanwhile, or given a body by another path: nothing to attach.
        if (!stored || (stored)->body_text || (stored)->body_preview || !(stored)->body_images.empty()) {
            ++skipped;
            continue;
        }
        core::MailEvent& e = *stored;
        e.attach_body(it->second);
        PELLORA_APP_CHECK(store.update_mail_event(e));
        ++updated;
        // The body is stored: its copy is not needed any more.
        group->second.erase(it);
    }
    auto message = fmt::format("正文补抓完成：更新 {} 封，跳过 {} 封", updated, skipped);
    PELLORA_APP_CHECK(append_audit(store, "note", "正文补抓", message, account.id));
    return summary(account, updated + skipped, updated, skipped, true, std::move(message));
}

// The mark is the audit entry written on the first run, looked up by its own target: later entries,
// however many, never hide it.
AppResult<std::vector<RefetchSummaryDto>> PelApp::refetch_missing_bodies_once() {
    auto& store = *storage();
    auto marks = store.find_audit_logs_by_target(kStartupMarker);
    if (!marks) return std::unexpected(AppError(marks.error()));
    if (!marks->empty()) return std::vector<RefetchSummaryDto>{};
    if (auto r = append_audit(store, "note", "启动正文补抓", "queued", kStartupMarker); !r) {
        return std::unexpected(r.error());
    }
    PELLORA_APP_TRY(accounts, store.list_mailbox_accounts());
    std::vector<RefetchSummaryDto> results;
    for (const auto& account : accounts) {
        if (account.body_cache_policy != core::BodyCachePolicy::StoreFull) continue;
        PELLORA_APP_TRY(r, refetch_mailbox_bodies(account.id));
        results.push_back(std::move(r));
    }
    return results;
}

AppResult<FetchedAttachment> PelApp::fetch_attachment_raw(std::string_view event_id, std::string_view part_path) {
    auto& store = *storage();
    PELLORA_APP_TRY(event, load_event(store, event_id));
    const core::MailAttachment* descriptor = nullptr;
    for (const auto& a : event.body_attachments) {
        if (a.part_path == part_path) descriptor = &a;
    }
    if (!descriptor) return std::unexpected(AppError::not_found(fmt::format("attachment {}", part_path)));
    PELLORA_APP_TRY(account, mail_service::load_account(store, event.mailbox_id));
    PELLORA_APP_TRY(uid, event_uid(event));
    auto fetched = fetch_imap_attachment_by_uid(account, uid, part_path, *credentials(), event.uid_validity);
    if (!fetched) return std::unexpected(AppError::validation(fetched.error()));
    FetchedAttachment out;
    out.mime_type = fetched->mime_type.empty() ? descriptor->mime_type : fetched->mime_type;
    out.filename = fetched->filename ? fetched->filename : descriptor->filename;
    out.data = std::move(fetched->data);
    return out;
}

AppResult<AttachmentBytesDto> PelApp::fetch_attachment(std::string_view event_id, std::string_view part_path) {
    PELLORA_APP_TRY(raw, fetch_attachment_raw(event_id, part_path));
    return AttachmentBytesDto{raw.filename, raw.mime_type, base64(raw.data)};
}

AppResult<void> MailSteps::grant_body_access_once(PelApp& app, std::string_view session_id,
                                                  std::string_view scope, std::string_view target) {
    auto grant = fmt::format("{}:{}:{}", session_id, scope, sender_identity(target));
    app.body_access_grants_.write([&](std::set<std::string>& grants) { grants.insert(grant); });
    return PelApp::append_audit(*app.storage(), "note", "已允许本轮正文访问",
                                fmt::format("{}:{}", scope, target), session_id);
}

AppResult<bool> MailSteps::body_access_allowed_for_event(PelApp& app, std::string_view session_id,
                                                         const MailEvent& event) {
    const auto identity = sender_identity(event.sender);
    const auto by_event = fmt::format("{}:event:{}", session_id, sender_identity(event.id));
    const auto by_sender = fmt::format("{}:sender:{}", session_id, identity);
    return app.body_access_grants_.read([&](const std::set<std::string>& grants) -> AppResult<bool> {
        if (grants.contains(by_event) || grants.contains(by_sender)) return true;
        PELLORA_APP_TRY(rules, app.storage()->list_mail_rules());
        return ai_judge_rule_names_sender(rules, identity);
    });
}

}  // namespace pellora::app
