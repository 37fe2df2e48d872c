// Bodies and attachments of stored mail, fetched again by UID.
#include <charconv>
#include <fmt/format.h>
#include <thread>

#include "service/mail/imap_fetch.hpp"
#include "service/mail/imap_fetch/attachment_name.hpp"
#include "service/mail/imap_fetch/thread_headers.hpp"

namespace pellora::app {
namespace {

// The waiting is done by options.sleep when one is set, else by the calling thread itself, which
// then blocks for the whole batch_pause.
void pause(const ImapOptions& options) {
    if (options.sleep) {
        options.sleep(options.batch_pause);
    } else {
        std::this_thread::sleep_for(options.batch_pause);
    }
}

// Returns the error text only when both values are known and differ: expected 5 against actual 7
// gives the text, while 5 against 5, or an unknown on either side, gives nullopt and lets the
// fetch go ahead. Call it before the first UID FETCH, since under a new UIDVALIDITY an old UID may
// name a different mail.
std::optional<std::string> stale_uid_validity(const OpenedImapSession& opened, std::optional<uint32_t> expected) {
    auto actual = opened.selected.uid_validity;
    if (expected && actual && *expected != *actual) return uid_validity_changed_text(*expected, *actual);
    return std::nullopt;
}

// Reads one piece of a part path as a decimal index. One leading '+' is dropped, so "2" and "+2"
// both give 2. An empty piece, a lone "+", a sign after the '+', trailing characters ("2a") and a
// number too large for size_t all give nullopt.
std::optional<size_t> path_index(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    size_t v = 0;
    // from_chars stops at the first character that is no digit and still reports success, so the
    // end pointer has to be compared as well: "2a" parses as 2 with p left on the 'a'.
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (piece.empty() || ec != std::errc{} || p != piece.data() + piece.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string uid_validity_changed_text(uint32_t expected, uint32_t actual) {
    return fmt::format("邮箱的 UIDVALIDITY 已从 {} 变为 {}，旧的邮件 UID 已不再对应原来的邮件，已拒绝按旧 UID 读取",
                       expected, actual);
}

// The empty path names the top-level part when that is a leaf (a message that is a single invitation lists
// it so); a multipart has no bytes of its own to give.
GMimeObject* part_at_path(GMimeObject* root, std::string_view part_path) {
    // Splitting an empty path would give one empty piece, which is no index, so this case is
    // decided before the walk.
    if (part_path.empty()) return subparts(root).empty() ? root : nullptr;
    GMimeObject* current = root;
    size_t start = 0;
    // Each round goes down one level by a zero-based child index. "1.0" takes the second child of
    // the root, then the first child of that. "1." leaves an empty last piece and gives nullptr,
    // as does an index past the last child.
    for (;;) {
        size_t dot = part_path.find('.', start);
        // Without a further dot the length is npos, which makes substr run to the end of the path.
        std::string_view piece = part_path.substr(start, dot == std::string_view::npos ? dot : dot - start);
        auto index = path_index(piece);
        auto children = subparts(current);
        if (!index || *index >= children.size()) return nullptr;
        current = children[*index];
        if (dot == std::string_view::npos) return current;
        start = dot + 1;
    }
}

// All or nothing: a failed batch or one mail that does not parse discards the bodies gathered so
// far and returns the error. A UID the server sends no body for is no error; it is simply absent
// from the map, so callers must compare the keys with what they asked for.
std::expected<std::unordered_map<std::string, core::MailBody>, std::string> fetch_imap_bodies_by_uid(
    const core::MailboxAccount& account, const std::vector<uint32_t>& uids, const ImapProgress& progress,
    core::CredentialStore& credentials, std::optional<uint32_t> expected_uid_validity, const ImapOptions& options) {
    std::unordered_map<std::string, core::MailBody> bodies;
    // Nothing asked for means no connection and no login.
    if (uids.empty()) return bodies;
    auto opened = open_imap_session(account, progress, credentials, options);
    if (!opened) return std::unexpected(opened.error());
    if (auto stale = stale_uid_validity(*opened, expected_uid_validity)) return std::unexpected(*stale);
    ImapSession& session = *opened->session;

    for (size_t start = 0; start < uids.size(); start += kRefetchBatch) {
        // The count is of bodies already stored, so the first report reads 0 of the total, and it
        // falls behind the UIDs asked for when some bring no body.
        report_progress(progress, account, "fetching", fmt::format("补抓正文 {}/{}", bodies.size(), uids.size()));
        std::string set;
        // The min cuts the last batch short: with n UIDs left over, fewer than kRefetchBatch, the
        // set holds just those n, joined by commas as in "4,9,17".
        for (size_t i = start; i < std::min(uids.size(), start + kRefetchBatch); ++i) {
            if (!set.empty()) set += ',';
            set += std::to_string(uids[i]);
        }
        std::optional<std::string> parse_error;
        auto fetched = session.uid_fetch(set, kWholeMessageItems, [&](ImapFetch&& f) {
            // The handler returns nothing and so cannot stop the fetch. The first parse error is
            // remembered, later responses are passed over, and the error is returned once the
            // command has completed.
            if (!f.uid || !f.body || parse_error) return;
            auto parsed = ParsedMessage::parse(*f.body);
            if (!parsed) {
                parse_error = fmt::format("解析邮件 {} 失败：{}", *f.uid, parsed.error());
                return;
            }
            // The key is the UID in decimal text. A second response for the same UID overwrites
            // the first.
            bodies[std::to_string(*f.uid)] = body_from_parsed(parsed->root());
        });
        // The command's own failure is looked at before parse_error and wins when both occurred.
        if (!fetched) return std::unexpected(fmt::format("补抓正文失败：{}", fetched.error()));
        if (parse_error) return std::unexpected(*parse_error);
        // Pauses only between batches: after the last one the condition is false, so a fetch that
        // fits in one batch does not wait.
        if (start + kRefetchBatch < uids.size()) pause(options);
    }
    (void)session.logout();
    return bodies;
}

namespace {

// One message fetched by UID and parsed, handed to `use` before the session closes. The failure texts
// name what was fetched ("拉取{fetched}失败：…") and what the answer lacked ("未取到 UID … 的{missing}").
template <class T, class Use>
std::expected<T, std::string> with_message_by_uid(const core::MailboxAccount& account, uint32_t uid,
                                                  std::string_view items, std::string_view fetched_name,
                                                  std::string_view missing_name,
                                                  core::CredentialStore& credentials,
                                                  std::optional<uint32_t> expected_uid_validity,
                                                  const ImapOptions& options, Use use) {
    auto opened = open_imap_session(account, {}, credentials, options);
    if (!opened) return std::unexpected(opened.error());
    ImapSession& session = *opened->session;
    // The work runs in a lambda called on the spot, so that its early returns, the stale
    // UIDVALIDITY among them, still pass through the logout below.
    auto result = [&]() -> std::expected<T, std::string> {
        if (auto stale = stale_uid_validity(*opened, expected_uid_validity)) return std::unexpected(*stale);
        std::optional<std::string> raw;
        auto fetched = session.uid_fetch(std::to_string(uid), items, [&](ImapFetch&& f) {
            // Keeps the first body and ignores further ones; a response without a body leaves raw
            // empty, which is reported below as a missing message.
            if (!raw && f.body) raw = std::move(f.body);
        });
        if (!fetched) return std::unexpected(fmt::format("拉取{}失败：{}", fetched_name, fetched.error()));
        if (!raw) return std::unexpected(fmt::format("未取到 UID {} 的{}", uid, missing_name));
        auto parsed = ParsedMessage::parse(*raw);
        // Only the parsed form is needed from here, so the raw bytes are released before `use`
        // builds its result.
        raw.reset();
        if (!parsed) return std::unexpected(fmt::format("解析邮件 {} 失败：{}", uid, parsed.error()));
        // The parsed message ends with this lambda, so what `use` returns must own its data and
        // not point into the message.
        return use(*parsed);
    }();
    (void)session.logout();
    return result;
}

}  // namespace

// Fetches the whole message and picks the part locally by its path, so the path must follow the
// numbering of part_at_path: zero-based, with the empty path for a message that is itself a single
// leaf. A path that leads nowhere is an error, not an empty attachment.
std::expected<FetchedAttachment, std::string> fetch_imap_attachment_by_uid(
    const core::MailboxAccount& account, uint32_t uid, std::string_view part_path, core::CredentialStore& credentials,
    std::optional<uint32_t> expected_uid_validity, const ImapOptions& options) {
    return with_message_by_uid<FetchedAttachment>(
        account, uid, kWholeMessageItems, "附件", "邮件正文", credentials, expected_uid_validity, options,
        [&](const ParsedMessage& parsed) -> std::expected<FetchedAttachment, std::string> {
            GMimeObject* part = part_at_path(parsed.root(), part_path);
            if (!part) return std::unexpected("附件部件不存在或邮件结构已变");
            auto bytes = part_bytes(part);
            if (!bytes) return std::unexpected("读取附件字节失败：无法解码该部件的内容");
            return FetchedAttachment{part_media_type(part), std::move(*bytes), attachment_name(part, part_path)};
        });
}

// Asks for the header section alone, so no body is transferred, and PEEK leaves the mail's \Seen
// flag as it was. The reply still goes through the same message parser as a full mail.
std::expected<ThreadHeaders, std::string> fetch_imap_thread_headers_by_uid(
    const core::MailboxAccount& account, uint32_t uid, core::CredentialStore& credentials,
    std::optional<uint32_t> expected_uid_validity, const ImapOptions& options) {
    return with_message_by_uid<ThreadHeaders>(
        account, uid, "(UID BODY.PEEK[HEADER])", "邮件头", "邮件头", credentials, expected_uid_validity, options,
        [](const ParsedMessage& parsed) -> std::expected<ThreadHeaders, std::string> {
            return ThreadHeaders{parsed_header(parsed, "Message-ID"), parsed_header(parsed, "In-Reply-To"),
                                 parsed_header(parsed, "References")};
        });
}

}  // namespace pellora::app
