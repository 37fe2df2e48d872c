// IMAP intake: search the inbox for new UIDs, fetch them whole, parse each as it arrives.
#include <gmime/gmime.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <fmt/format.h>

#include "service/mail/imap_fetch.hpp"
#include "text.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

namespace text = core::text;

uint32_t uid_key(const std::string& uid_text) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), v);
    if (ec != std::errc{} || p != uid_text.data() + uid_text.size()) return 0;
    return v;
}

// The items of a whole message with the time the server received it, for a mail without a usable Date.
constexpr std::string_view kIntakeItems = "(UID INTERNALDATE BODY.PEEK[])";

core::Timestamp received_time(const ParsedMessage& parsed, const std::optional<core::Timestamp>& internal_date) {
    if (auto date = parsed_header(parsed, "Date")) {
        if (GDateTime* dt = g_mime_utils_header_decode_date(date->c_str())) {
            int64_t seconds = g_date_time_to_unix(dt);
            g_date_time_unref(dt);
            if (auto t = core::Timestamp::from_unix(seconds)) return *t;
        }
    }
    if (internal_date) return *internal_date;
    return core::time::now();
}

std::optional<uint32_t> digits(std::string_view s) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string> address_lists(const ParsedMessage& parsed, std::string_view name) {
    std::vector<std::string> out;
    for (auto& a : parsed.addresses(name)) out.push_back(std::move(a.display));
    return out;
}

// The sender as the From header gives it, except the old comment form "addr (Name)", which becomes
// "Name <addr>" so that everything reading the sender finds its address and domain.
std::string sender_text(const ParsedMessage& parsed) {
    auto from = parsed_header(parsed, "From");
    if (!from) return "未知发件人";
    auto mailboxes = parsed.addresses("From");
    // Several mailboxes (in one header or more): the first is the sender.
    if (mailboxes.size() > 1) return mailboxes.front().display;
    if (mailboxes.size() != 1 || from->ends_with('>')) return *from;
    const auto& m = mailboxes.front();
    if (*from == m.address || !from->starts_with(m.address)) return *from;
    return m.display;
}

// The UIDs past the cursor, the lowest `limit` of them, asked for in growing ranges rather than as the
// whole tail: a backlog of thousands costs a few short answers per round instead of all its UIDs every
// time. The last range is open ("lo:*"), so mail that came after SELECT is still found.
ImapResult<std::vector<uint32_t>> search_past_cursor(ImapSession& session, uint32_t cursor, size_t limit,
                                                     std::optional<uint32_t> uid_next) {
    std::vector<uint32_t> out;
    if (cursor == UINT32_MAX) return out;
    // Without UIDNEXT there is no telling how far the ranges would have to reach: the whole tail then.
    if (!uid_next || *uid_next == 0) return session.uid_search(fmt::format("UID {}:*", uint64_t{cursor} + 1));
    const uint64_t top = uint64_t{*uid_next} - 1;
    uint64_t lo = uint64_t{cursor} + 1;
    uint64_t width = limit;
    while (out.size() < limit) {
        const bool last = lo + width - 1 >= top;
        const uint64_t hi = last ? uint64_t{UINT32_MAX} : lo + width - 1;
        auto found = session.uid_search(last ? fmt::format("UID {}:*", lo) : fmt::format("UID {}:{}", lo, hi));
        if (!found) return std::unexpected(found.error());
        // A server answers a range above its highest UID with its highest message: only the range counts.
        for (uint32_t u : *found)
            if (u >= lo && u <= hi) out.push_back(u);
        if (last) break;
        lo = hi + 1;
        width *= 4;
    }
    return out;
}

std::string join_uids(const std::vector<uint32_t>& uids) {
    std::string out;
    for (uint32_t u : uids) {
        if (!out.empty()) out += ',';
        out += std::to_string(u);
    }
    return out;
}

}  // namespace

uint32_t parse_uid_cursor(const std::optional<std::string>& last_seen_uid) {
    if (!last_seen_uid) return 0;
    std::string_view s = *last_seen_uid;
    if (s.starts_with('+')) s.remove_prefix(1);
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return 0;
    return v;
}

std::string intake_search_criteria(std::optional<std::chrono::year_month_day> since, uint32_t cursor) {
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (since) {
        unsigned month = static_cast<unsigned>(since->month());
        return fmt::format("SINCE {:02}-{}-{:04}", static_cast<unsigned>(since->day()),
                           kMonths[std::clamp(month, 1u, 12u) - 1], static_cast<int>(since->year()));
    }
    if (cursor > 0) return fmt::format("UID {}:*", cursor == UINT32_MAX ? cursor : cursor + 1);
    return "ALL";
}

std::optional<core::Timestamp> parse_imap_date_time(std::string_view text) {
    static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    std::string_view s = text::trim(text);
    // date-day-fixed "-" date-month "-" date-year SP time SP zone
    size_t dash = s.find('-');
    if (dash == std::string_view::npos || dash > 2) return std::nullopt;
    std::string_view rest = s.substr(dash + 1);
    if (rest.size() != 23 || rest[3] != '-' || rest[8] != ' ' || rest[11] != ':' || rest[14] != ':' || rest[17] != ' ' ||
        (rest[18] != '+' && rest[18] != '-'))
        return std::nullopt;
    core::CivilTime c;
    auto day = digits(s.substr(0, dash));
    auto year = digits(rest.substr(4, 4));
    auto hour = digits(rest.substr(9, 2));
    auto minute = digits(rest.substr(12, 2));
    auto second = digits(rest.substr(15, 2));
    auto zone = digits(rest.substr(19, 4));
    if (!day || *day > 31 || !year || !hour || !minute || !second || !zone) return std::nullopt;
    std::string month = text::ascii_lowercase(rest.substr(0, 3));
    auto m = std::ranges::find(kMonths, month);
    if (m == std::end(kMonths)) return std::nullopt;
    c.year = static_cast<int32_t>(*year);
    c.month = static_cast<uint32_t>(m - std::begin(kMonths)) + 1;
    c.day = *day;
    c.hour = *hour;
    c.minute = *minute;
    c.second = *second;
    if (c.hour > 23 || c.minute > 59 || c.second > 60 || *zone % 100 > 59) return std::nullopt;
    auto local = core::Timestamp::from_civil(c);
    if (!local) return std::nullopt;
    int64_t offset = static_cast<int64_t>(*zone / 100 * 3600 + *zone % 100 * 60);
    auto utc = core::Timestamp::from_unix(local->unix_seconds() - (rest[18] == '-' ? -offset : offset));
    if (!utc) return std::nullopt;
    return *utc;
}

std::optional<std::string> parsed_header(const ParsedMessage& parsed, std::string_view name) {
    auto v = parsed.header(name);
    if (!v) return std::nullopt;
    std::string_view t = text::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::vector<std::string> split_address_list(std::string_view value) {
    std::vector<std::string> out;
    std::string piece;
    bool in_quotes = false;
    bool in_angle = false;
    auto finish = [&] {
        std::string_view t = text::trim(piece);
        if (!t.empty()) out.emplace_back(t);
        piece.clear();
    };
    for (char c : value) {
        if (c == '"' && !in_angle) {
            in_quotes = !in_quotes;
            piece.push_back(c);
        } else if (c == '<' && !in_quotes) {
            in_angle = true;
            piece.push_back(c);
        } else if (c == '>' && !in_quotes) {
            in_angle = false;
            piece.push_back(c);
        } else if (c == ',' && !in_quotes && !in_angle) {
            finish();
            in_quotes = false;
            in_angle = false;
        } else {
            piece.push_back(c);
        }
    }
    finish();
    return out;
}

ImapFetchedMessage imap_message_from_parsed(const core::MailboxAccount& account, uint32_t uid,
                                            const ParsedMessage& parsed, std::optional<core::Timestamp> internal_date) {
    ImapFetchedMessage m;
    m.header.mailbox_id = account.id;
    m.header.message_uid = std::to_string(uid);
    m.header.message_id = parsed_header(parsed, "Message-ID");
    m.header.sender = sender_text(parsed);
    m.header.subject = parsed_header(parsed, "Subject").value_or("(无主题)");
    m.header.received_at = received_time(parsed, internal_date);
    m.header.recipients_to = address_lists(parsed, "To");
    m.header.recipients_cc = address_lists(parsed, "Cc");
    m.body = body_from_parsed(parsed.root());
    return m;
}

void advance_uid_cursor(core::MailboxAccount& account, const ImapIntake& intake,
                        const std::set<uint32_t>& given_up) {
    uint32_t stored = intake.uid_validity_changed ? 0 : parse_uid_cursor(account.last_seen_uid);
    uint32_t taken = intake.cursor_uid.value_or(0);
    for (const auto& m : intake.missing) {
        if (given_up.contains(m.uid)) continue;
        taken = std::min(taken, m.uid - 1);
        break;
    }
    uint32_t cursor = std::max(stored, taken);
    if (cursor > 0) {
        account.last_seen_uid = std::to_string(cursor);
    } else if (intake.uid_validity_changed) {
        account.last_seen_uid.reset();
    }
    if (intake.uid_validity) account.uid_validity = intake.uid_validity;
}

StaticBodyFetcher StaticBodyFetcher::from_intake(const std::vector<ImapFetchedMessage>& messages) {
    std::unordered_map<std::string, core::MailBody> bodies;
    for (const auto& m : messages) bodies[m.header.message_uid] = m.body;
    return StaticBodyFetcher(std::move(bodies));
}

core::CoreResult<std::optional<core::MailBody>> StaticBodyFetcher::fetch(const core::MailHeader& header) {
    auto it = bodies_.find(header.message_uid);
    if (it == bodies_.end()) return std::optional<core::MailBody>();
    return std::optional<core::MailBody>(it->second);
}

std::expected<ImapIntake, std::string> fetch_imap_messages(const core::MailboxAccount& account,
                                                           std::optional<std::chrono::year_month_day> since,
                                                           const ImapProgress& progress,
                                                           core::CredentialStore& credentials,
                                                           const ImapOptions& options, ImapSessionPool* pool) {
    uint32_t cursor = since ? 0 : parse_uid_cursor(account.last_seen_uid);
    auto opened = open_imap_session_for_intake(account, progress, credentials, options, pool);
    if (!opened) return std::unexpected(opened.error());
    ImapSession& session = *opened->session;
    // A session that did all it was asked is kept for the next sync when there is a pool; a failed one
    // is dropped with its connection.
    auto done = [&] {
        if (pool)
            pool->keep(account.id, std::move(opened->kept_under), std::move(opened->session));
        else
            (void)session.logout();
    };

    ImapIntake result;
    result.uid_validity = opened->selected.uid_validity;
    if (account.uid_validity && result.uid_validity && *account.uid_validity != *result.uid_validity) {
        result.uid_validity_changed = true;
        cursor = 0;
    }

    report_progress(progress, account, "searching");
    std::vector<uint32_t> uids;
    if (!since && cursor > 0) {
        auto found = search_past_cursor(session, cursor, kCursorLimit, opened->selected.uid_next);
        if (!found) return std::unexpected(fmt::format("搜索新邮件失败：{}", found.error()));
        uids = std::move(*found);
    } else {
        auto found = session.uid_search(intake_search_criteria(since, cursor));
        if (!found) return std::unexpected(fmt::format("搜索新邮件失败：{}", found.error()));
        uids = std::move(*found);
    }
    if (!since) std::erase_if(uids, [&](uint32_t u) { return u <= cursor; });
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    size_t limit = since ? kSinceLimit : kCursorLimit;
    if (uids.size() > limit) {
        if (!since && cursor > 0) {
            // Oldest first past the cursor, so that nothing is skipped: the rest comes next time.
            uids.resize(limit);
        } else {
            uids.erase(uids.begin(), uids.end() - static_cast<std::ptrdiff_t>(limit));
        }
    }
    if (uids.empty()) {
        done();
        report_progress(progress, account, "fetching", "无新邮件");
        return result;
    }
    report_progress(progress, account, "fetching", fmt::format("共 {} 封", uids.size()));
    result.cursor_uid = uids.back();

    std::set<uint32_t> arrived;
    std::set<uint32_t> without_body;
    auto fetched = session.uid_fetch(join_uids(uids), kIntakeItems, [&](ImapFetch&& f) {
        if (f.uid && !f.body) without_body.insert(*f.uid);
        if (!f.uid || !f.body) return;
        if (!std::binary_search(uids.begin(), uids.end(), *f.uid) || !arrived.insert(*f.uid).second) return;
        auto parsed = ParsedMessage::parse(*f.body);
        f.body.reset();  // the raw bytes are not needed past the parse
        if (!parsed) {
            result.failures.push_back({*f.uid, fmt::format("解析邮件 {} 失败：{}", *f.uid, parsed.error())});
            return;
        }
        std::optional<core::Timestamp> internal_date;
        if (f.internal_date) internal_date = parse_imap_date_time(*f.internal_date);
        result.messages.push_back(imap_message_from_parsed(account, *f.uid, *parsed, internal_date));
        result.messages.back().header.uid_validity = result.uid_validity;
    });
    if (!fetched) return std::unexpected(fmt::format("拉取邮件失败：{}", fetched.error()));
    // A UID asked for that did not come back whole is asked for again next time: the cursor stops below it.
    for (uint32_t u : uids) {
        if (arrived.contains(u)) continue;
        result.missing.push_back({u, without_body.contains(u) ? std::string(kAnsweredWithoutBody)
                                                              : std::string(kNotAnswered)});
    }
    done();
    std::stable_sort(result.messages.begin(), result.messages.end(), [](const auto& a, const auto& b) {
        return uid_key(a.header.message_uid) < uid_key(b.header.message_uid);
    });
    return result;
}

}  // namespace pellora::app
