// IMAP intake: search the inbox for new UIDs, fetch them whole, parse each as it arrives.
#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <fmt/format.h>

#include "service/mail/imap_fetch.hpp"
#include "fingerprint.hpp"
#include "service/mail/imap_fetch/header_bounds.hpp"
#include "pel_core.hpp"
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

// A Date written with a 12-hour clock ("06:09:22 PM EDT", as some mailers write it) in the 24-hour form
// the date parser reads; it would take the hour as written and drop the "PM".
std::string with_24_hour_clock(std::string date) {
    const size_t colon = date.find(':');  // the time's first
    if (colon == std::string::npos) return date;
    size_t hour_start = colon;
    while (hour_start > 0 && std::isdigit(static_cast<unsigned char>(date[hour_start - 1]))) --hour_start;
    size_t mark = colon + 1;
    while (mark < date.size() && (std::isdigit(static_cast<unsigned char>(date[mark])) || date[mark] == ':')) ++mark;
    while (mark < date.size() && date[mark] == ' ') ++mark;
    const std::string meridiem = text::ascii_lowercase(std::string_view(date).substr(mark, 2));
    const bool word_ends = mark + 2 >= date.size() || !std::isalpha(static_cast<unsigned char>(date[mark + 2]));
    int hour = 0;
    auto [p, ec] = std::from_chars(date.data() + hour_start, date.data() + colon, hour);
    if ((meridiem != "am" && meridiem != "pm") || !word_ends || ec != std::errc{} || p != date.data() + colon ||
        hour < 1 || hour > 12)
        return date;
    date.erase(mark, 2);
    date.replace(hour_start, colon - hour_start, fmt::format("{:02}", hour % 12 + (meridiem == "pm" ? 12 : 0)));
    return date;
}

core::Timestamp received_time(const ParsedMessage& parsed, const std::optional<core::Timestamp>& internal_date) {
    if (auto date = parsed_header(parsed, "Date")) {
        if (GDateTime* dt = g_mime_utils_header_decode_date(with_24_hour_clock(*date).c_str())) {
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

// The UIDs past the cursor, the lowest `limit` of them that are not stored, asked for in growing ranges
// rather than as the whole tail: a backlog of thousands costs a few short answers per round instead of all
// its UIDs every time. The last range reaches the highest UID there can be, so mail that came after SELECT
// is still found; it is closed ("lo:4294967295", not "lo:*"), since some servers answer any range that
// ends in "*" with nothing at all.
using UidSearch = std::function<ImapResult<std::vector<uint32_t>>(const std::string& criteria)>;

constexpr uint32_t kTopUid = UINT32_MAX;

std::string uid_range_criteria(uint64_t lo, uint64_t hi) { return fmt::format("UID {}:{}", lo, hi); }

struct PastCursor {
    std::vector<uint32_t> uids;  // every UID the ranges found, stored ones too
    // The last range was searched and, below UIDNEXT, asked once more closed at UIDNEXT − 1 where its answer
    // did not reach that far: nothing is there up to this UID but what was found.
    std::optional<uint32_t> searched_through;
    // The ranges stopped below UIDNEXT with the round full: how many UIDs lie above them, unsearched (the
    // mail still waiting there, at most).
    uint64_t unsearched = 0;
};

ImapResult<PastCursor> search_past_cursor(const UidSearch& search, uint32_t cursor, size_t limit,
                                          std::optional<uint32_t> uid_next, const std::set<uint32_t>& stored) {
    PastCursor out;
    if (cursor == kTopUid) return out;
    const uint64_t first = uint64_t{cursor} + 1;
    // Without UIDNEXT there is no telling how far the ranges would have to reach: the whole tail then.
    if (!uid_next || *uid_next == 0) {
        auto found = search(uid_range_criteria(first, kTopUid));
        if (!found) return std::unexpected(found.error());
        out.uids = std::move(*found);
        return out;
    }
    const uint64_t top = uint64_t{*uid_next} - 1;
    uint64_t lo = first;
    uint64_t width = limit;
    size_t unstored = 0;
    for (;;) {
        const bool last = lo + width - 1 >= top;
        const uint64_t hi = last ? uint64_t{kTopUid} : lo + width - 1;
        auto found = search(uid_range_criteria(lo, hi));
        if (!found) return std::unexpected(found.error());
        // A server answers a range above its highest UID with its highest message: only the range counts.
        std::optional<uint32_t> highest;
        for (uint32_t u : *found) {
            if (u < lo || u > hi) continue;
            out.uids.push_back(u);
            highest = std::max(highest.value_or(0), u);
            if (!stored.contains(u)) ++unstored;
        }
        if (last) {
            // UIDNEXT says mail may be there that the answer did not reach: asked again, up to UIDNEXT − 1.
            if (lo <= top && (!highest || *highest < top)) {
                auto again = search(uid_range_criteria(lo, top));
                if (!again) return std::unexpected(again.error());
                for (uint32_t u : *again)
                    if (u >= lo && u <= top) out.uids.push_back(u);
            }
            if (lo <= top) out.searched_through = static_cast<uint32_t>(top);
            break;
        }
        if (unstored >= limit) {
            out.unsearched = top - hi;
            break;
        }
        lo = hi + 1;
        width *= 4;
    }
    return out;
}

// The UIDs of a search criteria "UID a:b" or "UID a:*" (b then the highest UID there can be); none for any
// other.
std::optional<std::pair<uint32_t, uint32_t>> uid_range_of(std::string_view criteria) {
    constexpr std::string_view kPrefix = "UID ";
    if (!criteria.starts_with(kPrefix)) return std::nullopt;
    criteria.remove_prefix(kPrefix.size());
    const size_t colon = criteria.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view text) -> std::optional<uint32_t> {
        uint32_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
        return value;
    };
    const auto lo = number(criteria.substr(0, colon));
    const std::string_view upper = criteria.substr(colon + 1);
    const auto hi = upper == "*" ? std::optional<uint32_t>(UINT32_MAX) : number(upper);
    if (!lo || !hi || *lo > *hi) return std::nullopt;
    return std::pair{*lo, *hi};
}

std::string join_uids(const std::vector<uint32_t>& uids) {
    std::string out;
    for (uint32_t u : uids) {
        if (!out.empty()) out += ',';
        out += std::to_string(u);
    }
    return out;
}

// The UIDs above `above` that the store holds under the UIDVALIDITY; none without a lookup or a value.
ImapResult<std::set<uint32_t>> stored_uids(const StoredMailLookup& stored, std::optional<uint32_t> uid_validity,
                                           uint32_t above) {
    if (!stored.uids || !uid_validity) return std::set<uint32_t>{};
    auto uids = stored.uids(*uid_validity, above);
    if (!uids) return std::unexpected(fmt::format("读取已存邮件失败：{}", uids.error()));
    return std::set<uint32_t>(uids->begin(), uids->end());
}

// What one round asks the server for, and how far the cursor may go once it has it all.
struct IntakePlan {
    std::vector<uint32_t> uids;  // ascending
    std::optional<uint32_t> cursor_uid;
    uint64_t left_on_server = 0;
    std::optional<uint64_t> older_on_server;
};

// A server may list a UID twice or out of order: each once, ascending.
void sort_unique(std::vector<uint32_t>& uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
}

// Past the cursor: the lowest `kCursorLimit` UIDs not stored; the cursor may pass the stored ones above
// them too when the round takes all there is, and up to UIDNEXT − 1 when the searches found nothing more
// below it.
ImapResult<IntakePlan> plan_past_cursor(const UidSearch& search, uint32_t cursor,
                                        std::optional<uint32_t> uid_next, const std::set<uint32_t>& stored) {
    auto found = search_past_cursor(search, cursor, kCursorLimit, uid_next, stored);
    if (!found) return std::unexpected(found.error());
    std::vector<uint32_t> all = std::move(found->uids);
    std::erase_if(all, [&](uint32_t u) { return u <= cursor; });
    sort_unique(all);
    IntakePlan plan;
    for (uint32_t u : all) {
        if (stored.contains(u)) continue;
        if (plan.uids.size() == kCursorLimit) {
            ++plan.left_on_server;
            continue;
        }
        plan.uids.push_back(u);
    }
    if (plan.left_on_server > 0)
        plan.cursor_uid = plan.uids.back();
    else if (!all.empty())
        plan.cursor_uid = all.back();
    if (plan.left_on_server == 0 && found->searched_through &&
        *found->searched_through > plan.cursor_uid.value_or(cursor))
        plan.cursor_uid = found->searched_through;
    // A full round whose ranges stopped below UIDNEXT: what waits above them is counted by their UIDs (the
    // next round finds out how many of those are still there).
    plan.left_on_server += found->unsearched;
    return plan;
}

// "3.2 MB": one decimal, none for a whole number.
std::string megabytes(uint64_t bytes) {
    std::string out = fmt::format("{:.1f}", static_cast<double>(bytes) / (1024.0 * 1024.0));
    if (out.ends_with(".0")) out.resize(out.size() - 2);
    return out + " MB";
}

// What a large mail's download has come to, with the mail's UID when the answer's line names it.
std::string download_text(std::string_view line, uint64_t got, uint64_t total) {
    std::string which;
    if (size_t at = line.find("UID "); at != std::string_view::npos) {
        std::string_view rest = line.substr(at + 4);
        const size_t end = rest.find_first_not_of("0123456789");
        if (end != 0) which = fmt::format("（UID {}）", rest.substr(0, end));
    }
    return fmt::format("正在下载 1 封大邮件{} {} / {}", which, megabytes(got), megabytes(total));
}

// The first sync (the newest `kCursorLimit`, the stored ones among them dropped) or a since-date pull (the
// newest `kSinceLimit` of those not stored; the cursor stays where it is).
IntakePlan plan_newest(std::vector<uint32_t> all, bool since, const std::set<uint32_t>& stored) {
    sort_unique(all);
    IntakePlan plan;
    if (!since && !all.empty()) plan.cursor_uid = all.back();
    if (since) std::erase_if(all, [&](uint32_t u) { return stored.contains(u); });
    const size_t limit = since ? kSinceLimit : kCursorLimit;
    if (!since) plan.older_on_server = 0;
    if (all.size() > limit) {
        const auto older_end = all.end() - static_cast<std::ptrdiff_t>(limit);
        if (since)
            plan.left_on_server = all.size() - limit;
        else
            plan.older_on_server = static_cast<uint64_t>(
                std::count_if(all.begin(), older_end, [&](uint32_t u) { return !stored.contains(u); }));
        all.erase(all.begin(), older_end);
    }
    if (!since) std::erase_if(all, [&](uint32_t u) { return stored.contains(u); });
    plan.uids = std::move(all);
    return plan;
}

// The first sync or a since-date pull, from one search.
ImapResult<IntakePlan> plan_by_search(ImapSession& session, std::optional<std::chrono::year_month_day> since,
                                      const std::set<uint32_t>& stored) {
    auto found = session.uid_search(intake_search_criteria(since, 0));
    if (!found) return std::unexpected(found.error());
    return plan_newest(std::move(*found), since.has_value(), stored);
}

// One message of a rebuilt mailbox as the scan saw it: its headers and the size the server gave.
struct ScannedMail {
    uint32_t uid = 0;
    core::MailHeader header;
    std::optional<uint64_t> size;
};

// The headers of every message in the selected mailbox, by UID.
ImapResult<std::vector<ScannedMail>> scan_headers(ImapSession& session, const core::MailboxAccount& account) {
    std::vector<ScannedMail> out;
    auto fetched =
        session.uid_fetch("1:*", "(UID INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])", [&](ImapFetch&& f) {
            if (!f.uid || !f.body) return;
            auto parsed = ParsedMessage::parse(*f.body);
            if (!parsed) return;
            std::optional<core::Timestamp> internal_date;
            if (f.internal_date) internal_date = parse_imap_date_time(*f.internal_date);
            out.push_back({*f.uid, imap_message_from_parsed(account, *f.uid, *parsed, internal_date).header,
                           f.rfc822_size});
        });
    if (!fetched) return std::unexpected(fetched.error());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.uid < b.uid; });
    return out;
}

// What a stored mail and a server mail must share to be the same mail: the Message-ID, or without one
// the headers of `mail_fingerprint`.
std::string rebuild_key(const std::optional<std::string>& message_id, const core::MailHeader& header) {
    return message_id ? "id\n" + *message_id : "headers\n" + mail_fingerprint(header);
}

// The stored mail and the server mail of one key. Sizes tell apart what they can; where they cannot (two
// candidates of one size either way) the digests of the whole messages decide, read from the server for
// those mails only; where the store kept no digest (mail stored before it did) the UIDs' order does, as
// a rebuild keeps the order of the mail. A server mail no stored mail is confirmed for is new mail.
struct RebuildGroup {
    std::vector<const core::MailEvent*> stored;  // by old UID
    std::vector<const ScannedMail*> server;      // by new UID
};

bool sizes_agree(const core::MailEvent& e, const ScannedMail& m) {
    return !e.raw_size || !m.size || *e.raw_size == *m.size;
}

// A group where some mail has more than one counterpart of its size, and every stored mail of it has a
// digest to be told apart by.
bool needs_digests(const RebuildGroup& g) {
    auto count_server = [&](const core::MailEvent& e) {
        return std::ranges::count_if(g.server, [&](const ScannedMail* m) { return sizes_agree(e, *m); });
    };
    auto count_stored = [&](const ScannedMail& m) {
        return std::ranges::count_if(g.stored, [&](const core::MailEvent* e) { return sizes_agree(*e, m); });
    };
    const bool tied = std::ranges::any_of(g.stored, [&](const auto* e) { return count_server(*e) > 1; }) ||
                      std::ranges::any_of(g.server, [&](const auto* m) { return count_stored(*m) > 1; });
    return tied && std::ranges::all_of(g.stored, [](const auto* e) { return e->raw_digest.has_value(); });
}

// The digests of the whole messages under `uids`, read from the server.
ImapResult<std::unordered_map<uint32_t, std::string>> server_digests(ImapSession& session,
                                                                     const std::vector<uint32_t>& uids) {
    std::unordered_map<uint32_t, std::string> out;
    if (uids.empty()) return out;
    auto fetched = session.uid_fetch(join_uids(uids), "(UID BODY.PEEK[])", [&](ImapFetch&& f) {
        if (f.uid && f.body) out[*f.uid] = core::sha256_hex(*f.body);
    });
    if (!fetched) return std::unexpected(fetched.error());
    return out;
}

// Pairs each server mail of the group with the first stored mail not yet taken that it is confirmed to be,
// in UID order; with `digests`, only a stored mail of the same digest is.
void match_group(const RebuildGroup& g, const std::unordered_map<uint32_t, std::string>* digests,
                 std::vector<ImapRenumbered>& renumbered, std::set<uint32_t>& matched) {
    std::vector<bool> taken(g.stored.size(), false);
    for (const ScannedMail* m : g.server) {
        std::optional<std::string> digest;
        if (digests) {
            auto it = digests->find(m->uid);
            if (it == digests->end()) continue;  // not read: fetched as new, never guessed
            digest = it->second;
        }
        for (size_t i = 0; i < g.stored.size(); ++i) {
            const core::MailEvent& e = *g.stored[i];
            if (taken[i] || !sizes_agree(e, *m) || (digest && e.raw_digest != digest)) continue;
            taken[i] = true;
            renumbered.push_back({e.id, m->uid});
            matched.insert(m->uid);
            break;
        }
    }
}

// The stored mail found again on the server: each stored mail under at most one new UID, each server
// mail for at most one stored mail. The UIDs of the server mail taken.
ImapResult<std::set<uint32_t>> match_rebuilt(ImapSession& session, const std::vector<core::MailEvent>& events,
                                             const std::vector<ScannedMail>& scanned,
                                             std::vector<ImapRenumbered>& renumbered) {
    std::map<std::string, RebuildGroup> groups;
    for (const auto& e : events) groups[rebuild_key(e.message_id, core::header_from_event(e))].stored.push_back(&e);
    for (const auto& m : scanned)
        if (auto it = groups.find(rebuild_key(m.header.message_id, m.header)); it != groups.end())
            it->second.server.push_back(&m);
    std::vector<uint32_t> to_digest;
    for (auto& [key, g] : groups) {
        std::ranges::stable_sort(g.stored, {}, [](const core::MailEvent* e) { return uid_key(e->message_uid); });
        if (needs_digests(g))
            for (const ScannedMail* m : g.server) to_digest.push_back(m->uid);
    }
    std::sort(to_digest.begin(), to_digest.end());
    auto digests = server_digests(session, to_digest);
    if (!digests) return std::unexpected(digests.error());
    std::set<uint32_t> matched;
    for (const auto& [key, g] : groups)
        match_group(g, needs_digests(g) ? &*digests : nullptr, renumbered, matched);
    return matched;
}

// After a UIDVALIDITY change: the stored mail found again under its new UID (`match_rebuilt`), and the
// round's plan. What is not stored, from the oldest stored mail's time on, is read oldest first; what is
// older than all stored mail was never in the window and stays out. With nothing stored at all it is a
// first sync.
ImapResult<IntakePlan> plan_after_rebuild(ImapSession& session, const core::MailboxAccount& account,
                                          uint32_t uid_validity, uint32_t exists, const StoredMailLookup& lookup,
                                          const std::set<uint32_t>& stored, std::vector<ImapRenumbered>& renumbered) {
    auto events = lookup.events();
    if (!events) return std::unexpected(fmt::format("读取已存邮件失败：{}", events.error()));
    std::erase_if(*events, [&](const core::MailEvent& e) { return e.uid_validity == uid_validity; });
    // An empty mailbox has nothing to scan (and some servers refuse "1:*" there).
    auto scanned = exists == 0 ? ImapResult<std::vector<ScannedMail>>{} : scan_headers(session, account);
    if (!scanned) return std::unexpected(scanned.error());
    if (events->empty()) {
        std::vector<uint32_t> all;
        for (const auto& m : *scanned) all.push_back(m.uid);
        return plan_newest(std::move(all), false, stored);
    }
    auto matched = match_rebuilt(session, *events, *scanned, renumbered);
    if (!matched) return std::unexpected(matched.error());
    core::Timestamp oldest = events->front().received_at;
    for (const auto& e : *events) oldest = std::min(oldest, e.received_at);
    IntakePlan plan;
    plan.older_on_server = 0;
    for (const auto& m : *scanned) {
        if (matched->contains(m.uid) || stored.contains(m.uid)) continue;
        if (m.header.received_at < oldest) {
            ++*plan.older_on_server;
            continue;
        }
        if (plan.uids.size() < kCursorLimit)
            plan.uids.push_back(m.uid);
        else
            ++plan.left_on_server;
    }
    if (plan.left_on_server > 0)
        plan.cursor_uid = plan.uids.back();
    else if (!scanned->empty())
        plan.cursor_uid = scanned->back().uid;
    return plan;
}

// The planned UIDs' FETCH answers, each parsed as it comes. A fetch that breaks off keeps what came
// whole; with nothing whole it is the intake's failure.
class PlannedFetch {
public:
    PlannedFetch(const core::MailboxAccount& account, ImapIntake& result)
        : account_(account), result_(result) {}

    // The UIDs whose answers are taken (an answer for any other is passed over), ascending.
    void want(uint32_t lo, uint32_t hi) {
        lo_ = lo;
        hi_ = hi;
        uids_ = nullptr;
    }
    void want(const std::vector<uint32_t>& uids) { uids_ = &uids; }
    // Nothing taken so far counts.
    void forget() {
        arrived_.clear();
        without_body_.clear();
        result_.messages.clear();
        result_.failures.clear();
    }

    void take(ImapFetch&& f) {
        if (f.uid && !f.body) without_body_.insert(*f.uid);
        if (!f.uid || !f.body) return;
        if (!wanted(*f.uid) || !arrived_.insert(*f.uid).second) return;
        auto parsed = ParsedMessage::parse(*f.body);
        const uint64_t raw_size = f.body->size();
        std::string raw_digest = core::sha256_hex(*f.body);
        f.body.reset();  // the raw bytes are not needed past the parse
        if (!parsed) {
            result_.failures.push_back({*f.uid, fmt::format("解析邮件 {} 失败：{}", *f.uid, parsed.error())});
            return;
        }
        std::optional<core::Timestamp> internal_date;
        if (f.internal_date) internal_date = parse_imap_date_time(*f.internal_date);
        auto message = imap_message_from_parsed(account_, *f.uid, *parsed, internal_date);
        message.header.raw_size = raw_size;
        message.header.raw_digest = std::move(raw_digest);
        result_.messages.push_back(std::move(message));
    }

    // Once the fetch of `uids` has ended (`fetched`): what came for other UIDs is dropped, and what did
    // not come is noted.
    ImapResult<void> finish(const std::vector<uint32_t>& uids, const ImapResult<void>& fetched) {
        auto planned = [&](uint32_t u) { return std::binary_search(uids.begin(), uids.end(), u); };
        std::erase_if(arrived_, [&](uint32_t u) { return !planned(u); });
        std::erase_if(result_.messages,
                      [&](const auto& m) { return !planned(uid_key(m.header.message_uid)); });
        std::erase_if(result_.failures, [&](const auto& f) { return !planned(f.uid); });
        for (auto& m : result_.messages) m.header.uid_validity = result_.uid_validity;
        if (!fetched) {
            const std::string text = fmt::format("从 {} 拉取邮件失败：{}",
                                                 text::trim(account_.imap_host.value_or("")), fetched.error());
            if (arrived_.empty()) return std::unexpected(text);
            // The cursor stops below the first UID that did not come; those asked for again next time.
            result_.interrupted = text;
            for (uint32_t u : uids) {
                if (arrived_.contains(u)) continue;
                if (result_.cursor_uid && *result_.cursor_uid >= u) result_.cursor_uid = u - 1;
                ++result_.left_on_server;
            }
        } else {
            // A UID asked for that did not come back whole is asked for again next time: the cursor stops
            // below it.
            for (uint32_t u : uids) {
                if (arrived_.contains(u)) continue;
                result_.missing.push_back({u, without_body_.contains(u) ? std::string(kAnsweredWithoutBody)
                                                                        : std::string(kNotAnswered)});
            }
        }
        std::stable_sort(result_.messages.begin(), result_.messages.end(), [](const auto& a, const auto& b) {
            return uid_key(a.header.message_uid) < uid_key(b.header.message_uid);
        });
        return {};
    }

private:
    bool wanted(uint32_t uid) const {
        return uids_ ? std::binary_search(uids_->begin(), uids_->end(), uid) : uid >= lo_ && uid <= hi_;
    }

    const core::MailboxAccount& account_;
    ImapIntake& result_;
    const std::vector<uint32_t>* uids_ = nullptr;
    uint32_t lo_ = 1, hi_ = 0;
    std::set<uint32_t> arrived_;
    std::set<uint32_t> without_body_;
};

// Asks the session for `uids` whole, each answer taken by `planned`.
ImapResult<void> ask_for(ImapSession& session, PlannedFetch& planned, const std::vector<uint32_t>& uids) {
    return session.uid_fetch(join_uids(uids), kIntakeItems, [&](ImapFetch&& f) { planned.take(std::move(f)); });
}

ImapResult<void> fetch_planned(ImapSession& session, PlannedFetch& planned,
                               const std::vector<uint32_t>& uids) {
    planned.want(uids);
    return planned.finish(uids, ask_for(session, planned, uids));
}

// What an intake asks a kept session right behind its SELECT when the account's last round left nothing
// on the server: the search such a round sends first (past the cursor up to the highest UID there can be)
// and the fetch of the `kCursorLimit` UIDs after the cursor. The round takes each answer only where it
// holds what it would have asked for (a search of a range inside that one; of the fetch's answers those
// of planned UIDs, the planned UIDs above its range asked for after it) and reads past the others, so
// what it brings is what it would have brought asking one command after the other.
class RoundAhead {
public:
    RoundAhead(const core::MailboxAccount& account, std::optional<std::chrono::year_month_day> since,
               const ImapSessionPool* pool, const StoredMailLookup& stored, PlannedFetch& planned)
        : planned_(planned) {
        const bool has_cursor = account.last_seen_uid && (parse_uid_cursor(account.last_seen_uid) > 0 ||
                                                          *account.last_seen_uid == "0");
        if (since || !pool || !has_cursor || account.left_past_cursor != 0 || !account.uid_validity) return;
        const uint32_t cursor = parse_uid_cursor(account.last_seen_uid);
        if (cursor > UINT32_MAX - kCursorLimit) return;
        // Stored mail inside the range (after a pull by date) would be downloaded again for nothing.
        auto known = stored_uids(stored, account.uid_validity, cursor);
        if (!known) return;
        known_ = StoredAbove{*account.uid_validity, cursor, std::move(*known)};
        if (!known_->uids.empty() && *known_->uids.begin() <= cursor + kCursorLimit) return;
        lo_ = cursor + 1;
        hi_ = cursor + static_cast<uint32_t>(kCursorLimit);
        search_ = uid_range_criteria(lo_, kTopUid);
        sent_.commands = {fmt::format("UID SEARCH {}", search_),
                          fmt::format("UID FETCH {}:{} {}", lo_, hi_, kIntakeItems)};
        sent_.on_untagged = [this](ImapUntagged&& u) { route(std::move(u)); };
        planned_.want(lo_, hi_);
    }
    RoundAhead(const RoundAhead&) = delete;
    RoundAhead& operator=(const RoundAhead&) = delete;

    const AheadOfSelect* commands() const { return sent_.commands.empty() ? nullptr : &sent_; }
    // The tags the opening sent them under; none: they were not sent (a new connection).
    void sent_under(std::vector<std::string> tags) {
        tags_ = std::move(tags);
        if (tags_.size() != 2) {
            tags_.clear();
            planned_.forget();
        }
    }
    bool pending() const { return !tags_.empty(); }

    // The stored UIDs above `cursor` under `uid_validity` when this read them to decide what to ask.
    std::optional<std::set<uint32_t>> stored_above(std::optional<uint32_t> uid_validity, uint32_t cursor) const {
        if (!known_ || uid_validity != known_->uid_validity || cursor != known_->cursor) return std::nullopt;
        return known_->uids;
    }

    // A search of the round: the answer asked ahead when it was asked for the same criteria, or its part
    // inside a narrower range past the cursor; otherwise what was asked ahead is read past first, then the
    // session is asked.
    ImapResult<std::vector<uint32_t>> search(ImapSession& session, const std::string& criteria) {
        if (pending() && !answer_) {
            auto done = session.await_completion(tags_[0], sent_.on_untagged);
            if (done)
                answer_.emplace(std::move(found_));
            else
                answer_.emplace(std::unexpected(done.error()));
            if (criteria == search_) return *answer_;
        }
        // A backlog's first ranges: the caller keeps only the UIDs inside each range it asks for. An answer
        // with nothing in it answers only what it was asked: a server may answer the range up to the top
        // with nothing although mail is there, and the round then asks again below UIDNEXT.
        if (pending() && answer_ && *answer_ && !(*answer_)->empty())
            if (auto range = uid_range_of(criteria); range && range->first >= lo_) {
                std::vector<uint32_t> inside;
                for (uint32_t u : **answer_)
                    if (u >= range->first && u <= range->second) inside.push_back(u);
                return inside;
            }
        if (auto r = read_past(session); !r) return std::unexpected(r.error());
        return session.uid_search(criteria);
    }

    // The fetch of the plan, from the answer asked ahead for the planned UIDs it covers; planned UIDs above
    // its range (past a gap of expunged mail) are asked for after it.
    ImapResult<void> fetch(ImapSession& session, const std::vector<uint32_t>& uids) {
        if (pending() && answer_ && !uids.empty() && uids.front() >= lo_ && uids.front() <= hi_) {
            planned_.want(uids);
            auto done = session.await_completion(tags_[1], sent_.on_untagged);
            tags_.clear();
            if (!done) return planned_.finish(uids, std::unexpected(done.error()));
            const auto above = std::upper_bound(uids.begin(), uids.end(), hi_);
            if (above == uids.end()) return planned_.finish(uids, {});
            return planned_.finish(uids, ask_for(session, planned_, std::vector<uint32_t>(above, uids.end())));
        }
        if (auto r = read_past(session); !r) return planned_.finish(uids, std::unexpected(r.error()));
        return fetch_planned(session, planned_, uids);
    }

    // Reads the answers asked ahead to their completions and sets them aside, so that the session is ready
    // for the round's own commands (or to be kept).
    ImapResult<void> read_past(ImapSession& session) {
        if (!pending()) return {};
        taking_ = false;
        planned_.forget();
        const auto tags = std::move(tags_);
        tags_.clear();
        for (size_t i = answer_ ? 1 : 0; i < tags.size(); ++i)
            if (auto done = session.await_completion(tags[i], sent_.on_untagged); !done && i == 1)
                return std::unexpected(done.error());
        return {};
    }

private:
    void route(ImapUntagged&& u) {
        if (auto* s = std::get_if<ImapSearch>(&u)) {
            if (taking_ && !answer_) found_.insert(found_.end(), s->ids.begin(), s->ids.end());
        } else if (auto* f = std::get_if<ImapFetch>(&u)) {
            if (taking_) planned_.take(std::move(*f));
        }
    }

    struct StoredAbove {
        uint32_t uid_validity;
        uint32_t cursor;
        std::set<uint32_t> uids;
    };

    PlannedFetch& planned_;
    std::optional<StoredAbove> known_;
    AheadOfSelect sent_;
    std::string search_;
    uint32_t lo_ = 0, hi_ = 0;
    std::vector<std::string> tags_;  // the search's, the fetch's
    std::vector<uint32_t> found_;
    std::optional<ImapResult<std::vector<uint32_t>>> answer_;
    bool taking_ = true;  // false once what was asked ahead is only read past
};

}  // namespace

std::string mail_fingerprint(const core::MailHeader& header) {
    std::string out = fmt::format("{}\n{}\n{}", header.sender, header.subject, header.received_at.unix_seconds());
    for (const auto* list : {&header.recipients_to, &header.recipients_cc}) {
        out += '\n';
        for (const auto& a : *list) out += a + ',';
    }
    return out;
}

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
    if (cursor > 0) return uid_range_criteria(cursor == kTopUid ? cursor : uint64_t{cursor} + 1, kTopUid);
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

// The subject decoded from no more of its raw value than its bound can show, cut to that bound.
static std::string subject_text(const ParsedMessage& parsed) {
    auto subject = parsed.header_prefix("Subject", kMaxHeaderRawBytes);
    std::string_view t = subject ? text::trim(subject->text) : std::string_view();
    if (t.empty()) return "(无主题)";
    return bounded_header_text(std::string(t), subject->cut);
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
    // Headers enter the record within their bounds (header_bounds.hpp): nothing after this sees more.
    m.header.sender = bounded_sender(sender_text(parsed), parsed.addresses("From"));
    m.header.subject = subject_text(parsed);
    m.header.received_at = received_time(parsed, internal_date);
    auto to = bounded_recipients(parsed.addresses("To"));
    auto cc = bounded_recipients(parsed.addresses("Cc"));
    m.header.recipients_to = std::move(to.listed);
    m.header.recipients_to_total = to.total;
    m.header.recipients_cc = std::move(cc.listed);
    m.header.recipients_cc_total = cc.total;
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
    } else if (intake.empty_start) {
        account.last_seen_uid = "0";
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

StaticBodyFetcher StaticBodyFetcher::taking_bodies(std::vector<ImapFetchedMessage>& messages) {
    std::unordered_map<std::string, core::MailBody> bodies;
    for (auto& m : messages) bodies[m.header.message_uid] = std::move(m.body);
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
                                                           const ImapOptions& options, ImapSessionPool* pool,
                                                           const StoredMailLookup& stored) {
    ImapIntake result;
    PlannedFetch planned(account, result);
    RoundAhead ahead(account, since, pool, stored, planned);
    auto opened =
        open_imap_session_for_intake(account, progress, credentials, options, pool, ahead.commands());
    if (!opened) return std::unexpected(opened.error());
    ImapSession& session = *opened->session;
    ahead.sent_under(std::move(opened->ahead_tags));
    // A large mail is reported as it comes, so that a slow download shows as one.
    session.set_literal_progress(
        [&](std::string_view line, uint64_t got, uint64_t total) {
            report_progress(progress, account, "downloading", download_text(line, got, total));
        },
        options.large_mail_bytes);
    // A session that did all it was asked is kept for the next sync when there is a pool; a failed one
    // is dropped with its connection.
    auto done = [&] {
        session.set_literal_progress({}, 0);
        if (pool)
            pool->keep(account.id, std::move(opened->kept_under), std::move(opened->session));
        else
            (void)session.logout();
    };

    result.uid_validity = opened->selected.uid_validity;
    result.uid_validity_changed =
        account.uid_validity && result.uid_validity && *account.uid_validity != *result.uid_validity;
    // No usable cursor yet (or one under another UIDVALIDITY): a first sync. "0" is the cursor of an inbox
    // that was empty at its first sync.
    const bool has_cursor = account.last_seen_uid && !result.uid_validity_changed &&
                            (parse_uid_cursor(account.last_seen_uid) > 0 || *account.last_seen_uid == "0");
    const uint32_t cursor = has_cursor && !since ? parse_uid_cursor(account.last_seen_uid) : 0;

    report_progress(progress, account, "searching");
    // Read once: before the opening when that decided what to ask ahead, unless the SELECT said otherwise.
    auto held = ahead.stored_above(result.uid_validity, cursor);
    auto known = held ? ImapResult<std::set<uint32_t>>(std::move(*held))
                      : stored_uids(stored, result.uid_validity, cursor);
    if (!known) return std::unexpected(known.error());
    // What was asked ahead was asked of the mailbox under the account's UIDVALIDITY, from its cursor.
    const bool ahead_holds =
        ahead.pending() && !since && has_cursor && result.uid_validity == account.uid_validity;
    if (!ahead_holds)
        if (auto r = ahead.read_past(session); !r)
            return std::unexpected(fmt::format("搜索新邮件失败：{}", r.error()));
    ImapResult<IntakePlan> plan = IntakePlan{};
    if (!since && has_cursor) {
        plan = plan_past_cursor([&](const std::string& criteria) { return ahead.search(session, criteria); },
                                cursor, opened->selected.uid_next, *known);
    } else if (result.uid_validity_changed && stored.events && result.uid_validity) {
        plan = plan_after_rebuild(session, account, *result.uid_validity, opened->selected.exists, stored, *known,
                                  result.renumbered);
        // A pull right after the rebuild still renumbers what it finds again, and does not fetch it.
        if (plan && since) {
            for (const auto& r : result.renumbered) known->insert(r.uid);
            plan = plan_by_search(session, since, *known);
        }
    } else {
        plan = plan_by_search(session, since, *known);
    }
    if (!plan) return std::unexpected(fmt::format("搜索新邮件失败：{}", plan.error()));
    result.cursor_uid = plan->cursor_uid;
    result.left_on_server = plan->left_on_server;
    result.older_on_server = plan->older_on_server;
    // An empty inbox at the first sync: everything that comes after is new mail.
    if (!since && !has_cursor && !result.uid_validity_changed && !result.cursor_uid) {
        result.empty_start = true;
        const uint32_t next = opened->selected.uid_next.value_or(1);
        result.cursor_uid = next > 0 ? next - 1 : 0;
    }
    const auto& uids = plan->uids;
    if (uids.empty()) {
        // Kept only once nothing asked ahead is still to be answered.
        if (ahead.read_past(session)) done();
        report_progress(progress, account, "fetching", "无新邮件");
        return result;
    }
    report_progress(progress, account, "fetching", fmt::format("共 {} 封", uids.size()));
    if (auto fetched = ahead.fetch(session, uids); !fetched) return std::unexpected(fetched.error());
    if (!result.interrupted) done();
    return result;
}

}  // namespace pellora::app
