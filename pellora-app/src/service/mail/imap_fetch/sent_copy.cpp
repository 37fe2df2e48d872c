// The IMAP side of Sent-folder archiving: find the Sent folder, APPEND the sent bytes with \Seen.
#include <fmt/format.h>

#include "service/mail/imap_fetch.hpp"
#include "text.hpp"

namespace pellora::app {
namespace {

namespace text = core::text;

constexpr std::string_view kCandidateNames[] = {"Sent", "Sent Messages", "Sent Items", "已发送", "已发送邮件",
                                                "INBOX.Sent"};

}  // namespace

std::optional<std::string> choose_sent_mailbox(const std::vector<ImapList>& folders, std::string_view preferred) {
    for (const auto& f : folders) {
        for (const auto& attr : f.attributes) {
            if (text::ascii_iequals(attr, "\\Sent")) return f.name;
        }
    }
    std::vector<std::string_view> candidates{preferred};
    candidates.insert(candidates.end(), std::begin(kCandidateNames), std::end(kCandidateNames));
    for (std::string_view candidate : candidates) {
        if (candidate.empty()) continue;
        for (const auto& f : folders) {
            if (text::ascii_iequals(f.name, candidate)) return f.name;
        }
    }
    return std::nullopt;
}

std::expected<std::string, std::string> resolve_sent_mailbox(ImapSession& session, std::string_view preferred) {
    auto folders = session.list(quote_imap_string(""), "*");
    if (!folders) return std::unexpected(fmt::format("列出 IMAP 文件夹失败：{}", folders.error()));
    if (auto chosen = choose_sent_mailbox(*folders, preferred)) return *chosen;
    return std::unexpected(
        "服务器上找不到可识别的 Sent 文件夹（已尝试 SPECIAL-USE \\Sent 与常见命名）；请在邮箱网页端确认「已发送」文件夹的名称");
}

std::expected<std::string, std::string> append_imap_message(const core::MailboxAccount& account,
                                                            std::string_view preferred, std::string_view message,
                                                            core::CredentialStore& credentials,
                                                            const ImapOptions& options) {
    if (message.empty()) return std::unexpected("待归档邮件内容为空");
    auto opened = open_imap_session_unselected(account, credentials, options);
    if (!opened) return std::unexpected(opened.error());
    ImapSession& session = *opened->session;
    auto folder = resolve_sent_mailbox(session, preferred);
    if (!folder) return std::unexpected(folder.error());
    if (auto r = session.append(*folder, "\\Seen", message); !r) {
        return std::unexpected(
            format_imap_session_error(fmt::format("写入 Sent 文件夹「{}」失败", *folder), account, r.error()));
    }
    (void)session.logout();
    return *folder;
}

}  // namespace pellora::app
