// The IMAP side of Sent-folder archiving: find the Sent folder, APPEND the sent bytes with \Seen, and
// look a Message-ID up there.
#include <fmt/format.h>

#include "service/mail/imap_fetch.hpp"
#include "text.hpp"

namespace pellora::app {
namespace {

namespace text = core::text;

constexpr std::string_view kCandidateNames[] = {"Sent", "Sent Messages", "Sent Items", "已发送", "已发送邮件"};

// A listed folder's name as the user reads it: wire names are modified UTF-7.
std::string readable_name(const ImapList& folder) {
    return decode_imap_mailbox_name(folder.name).value_or(folder.name);
}

// The personal namespace's prefix ("INBOX."), when the server answers NAMESPACE.
std::optional<std::string> personal_namespace(ImapSession& session) {
    std::optional<std::string> prefix;
    auto r = session.run_command("NAMESPACE", [&](ImapUntagged&& u) {
        if (auto* ns = std::get_if<ImapNamespace>(&u); ns && ns->personal_prefix && !ns->personal_prefix->empty())
            prefix = decode_imap_mailbox_name(*ns->personal_prefix).value_or(*ns->personal_prefix);
    });
    if (!r || r->status != ImapStatus::Ok) return std::nullopt;
    return prefix;
}

}  // namespace

std::optional<std::string> choose_sent_mailbox(const std::vector<ImapList>& folders, std::string_view preferred,
                                               const std::optional<std::string>& personal_prefix) {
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
            const std::string name = readable_name(f);
            // The name itself, or under the personal namespace, or under INBOX with the folder's delimiter.
            std::vector<std::string> forms{std::string(candidate)};
            if (personal_prefix) forms.push_back(*personal_prefix + std::string(candidate));
            if (f.delimiter && !f.delimiter->empty()) forms.push_back("INBOX" + *f.delimiter + std::string(candidate));
            for (const auto& form : forms)
                if (text::ascii_iequals(name, form)) return f.name;
        }
    }
    return std::nullopt;
}

std::expected<std::string, std::string> resolve_sent_mailbox(ImapSession& session, std::string_view preferred) {
    auto folders = session.list(quote_imap_string(""), "*");
    if (!folders) return std::unexpected(fmt::format("列出 IMAP 文件夹失败：{}", folders.error()));
    if (auto chosen = choose_sent_mailbox(*folders, preferred)) return *chosen;
    // Only then the namespace: most servers are done by now, and one without NAMESPACE just says BAD.
    if (auto prefix = personal_namespace(session))
        if (auto chosen = choose_sent_mailbox(*folders, preferred, prefix)) return *chosen;
    return std::unexpected(
        "服务器上找不到可识别的 Sent 文件夹（已尝试 SPECIAL-USE \\Sent 与常见命名）；请在邮箱网页端确认「已发送」文件夹的名称");
}

namespace {

// A session opened on the account with its Sent folder found: the folder's name for commands (decoded
// and encoded again; a name that does not decode goes as listed) and as the user reads it.
struct SentFolder {
    OpenedImapSession opened;
    std::string command_name;
    std::string folder;
};

std::expected<SentFolder, std::string> open_sent_folder(const core::MailboxAccount& account,
                                                        std::string_view preferred,
                                                        core::CredentialStore& credentials,
                                                        const ImapOptions& options) {
    auto opened = open_imap_session_unselected(account, credentials, options);
    if (!opened) return std::unexpected(opened.error());
    auto wire = resolve_sent_mailbox(*opened->session, preferred);
    if (!wire) return std::unexpected(wire.error());
    const auto decoded = decode_imap_mailbox_name(*wire);
    return SentFolder{std::move(*opened), decoded ? encode_imap_mailbox_name(*decoded) : *wire,
                      decoded.value_or(*wire)};
}

}  // namespace

std::expected<std::string, std::string> append_imap_message(const core::MailboxAccount& account,
                                                            std::string_view preferred, std::string_view message,
                                                            core::CredentialStore& credentials,
                                                            const ImapOptions& options) {
    if (message.empty()) return std::unexpected("待归档邮件内容为空");
    auto sent = open_sent_folder(account, preferred, credentials, options);
    if (!sent) return std::unexpected(sent.error());
    ImapSession& session = *sent->opened.session;
    if (auto r = session.append(sent->command_name, "\\Seen", message); !r) {
        return std::unexpected(
            format_imap_session_error(fmt::format("写入 Sent 文件夹「{}」失败", sent->folder), account, r.error()));
    }
    (void)session.logout();
    return sent->folder;
}

std::expected<std::optional<std::string>, std::string> find_imap_message(const core::MailboxAccount& account,
                                                                         std::string_view preferred,
                                                                         std::string_view message_id,
                                                                         core::CredentialStore& credentials,
                                                                         const ImapOptions& options) {
    auto sent = open_sent_folder(account, preferred, credentials, options);
    if (!sent) return std::unexpected(sent.error());
    ImapSession& session = *sent->opened.session;
    if (auto r = session.select(sent->command_name); !r) return std::unexpected(r.error());
    auto found = session.uid_search(fmt::format("HEADER Message-ID {}", quote_imap_string(message_id)));
    if (!found) return std::unexpected(found.error());
    (void)session.logout();
    if (found->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(sent->folder);
}

}  // namespace pellora::app
