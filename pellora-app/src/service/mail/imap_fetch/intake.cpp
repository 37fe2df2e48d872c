// IMAP intake: search the inbox for new UIDs, fetch them whole, parse each as it arrives.
#include <gmime/gmime.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>
#include <unordered_map>
#include <fmt/format.h>

#include "service/mail/imap_fetch.hpp"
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
// its UIDs every time. The last range is open ("lo:*"), so mail that came after SELECT is still found.
// Every UID the ranges found, stored ones too, ascending.
using UidSearch = std::function<ImapResult<std::vector<uint32_t>>(const std::string& criteria)>;

ImapResult<std::vector<uint32_t>> search_past_cursor(const UidSearch& search, uint32_t cursor, size_t limit,
                                                     std::optional<uint32_t> uid_next,
                                                     const std::set<uint32_t>& stored) {
    std::vector<uint32_t> out;
    if (cursor == UINT32_MAX) return out;
    // Without UIDNEXT there is no telling how far the ranges would have to reach: the whole tail then.
    if (!uid_next || *uid_next == 0) return search(fmt::format("UID {}:*", uint64_t{cursor} + 1));
    const uint64_t top = uint64_t{*uid_next} - 1;
    uint64_t lo = uint64_t{cursor} + 1;
    uint64_t width = limit;
    size_t unstored = 0;
    while (unstored < limit) {
        const bool last = lo + width - 1 >= top;
        const uint64_t hi = last ? uint64_t{UINT32_MAX} : lo + width - 1;
        auto found = search(last ? fmt::format("UID {}:*", lo) : fmt::format("UID {}:{}", lo, hi));
        if (!found) return std::unexpected(found.error());
        // A server answers a range above its highest UID with its highest message: only the range counts.
        for (uint32_t u : *found) {
            if (u < lo || u > hi) continue;
            out.push_back(u);
            if (!stored.contains(u)) ++unstored;
        }
        if (last) break;
        lo = hi + 1;
        width *= 4;
    }
    return out;
}

// The UIDs of a search criteria "UID a:b" or "UID a:*" (b then the highest UID); none for any other.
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
};

// A server may list a UID twice or out of order: each once, ascending.
void sort_unique(std::vector<uint32_t>& uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
}

// Past the cursor: the lowest `kCursorLimit` UIDs not stored; the cursor may pass the stored ones above
// them too when the round takes all there is.
ImapResult<IntakePlan> plan_past_cursor(const UidSearch& search, uint32_t cursor,
                                        std::optional<uint32_t> uid_next, const std::set<uint32_t>& stored) {
    auto found = search_past_cursor(search, cursor, kCursorLimit, uid_next, stored);
    if (!found) return std::unexpected(found.error());
    std::vector<uint32_t> all = std::move(*found);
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
    // A full round whose ranges stopped below UIDNEXT: more may wait above them (how many, the next round
    // finds out).
    if (plan.left_on_server == 0 && plan.uids.size() == kCursorLimit && uid_next && plan.cursor_uid &&
        uint64_t{*plan.cursor_uid} + 1 < *uid_next)
        plan.left_on_server = 1;
    return plan;
}

// The first sync (the newest `kCursorLimit`, the stored ones among them dropped) or a since-date pull (the
// newest `kSinceLimit` of those not stored; the cursor stays where it is).
IntakePlan plan_newest(std::vector<uint32_t> all, bool since, const std::set<uint32_t>& stored) {
    sort_unique(all);
    IntakePlan plan;
    if (!since && !all.empty()) plan.cursor_uid = all.back();
    if (since) std::erase_if(all, [&](uint32_t u) { return stored.contains(u); });
    const size_t limit = since ? kSinceLimit : kCursorLimit;
    if (all.size() > limit) {
        if (since) plan.left_on_server = all.size() - limit;
        all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(limit));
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

// The headers of every message in the selected mailbox, by UID.
ImapResult<std::vector<std::pair<uint32_t, core::MailHeader>>> scan_headers(ImapSession& session,
                                                                           const core::MailboxAccount& account) {
    std::vector<std::pair<uint32_t, core::MailHeader>> out;
    auto fetched = session.uid_fetch("1:*", "(UID INTERNALDATE BODY.PEEK[HEADER])", [&](ImapFetch&& f) {
        if (!f.uid || !f.body) return;
        auto parsed = ParsedMessage::parse(*f.body);
        if (!parsed) return;
        std::optional<core::Timestamp> internal_date;
        if (f.internal_date) internal_date = parse_imap_date_time(*f.internal_date);
        out.emplace_back(*f.uid, imap_message_from_parsed(account, *f.uid, *parsed, internal_date).header);
    });
    if (!fetched) return std::unexpected(fetched.error());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// After a UIDVALIDITY change: the stored mail found again under its new UID (by Message-ID, else by its
// headers, each stored mail once), and the round's plan. What is not stored, from the oldest stored mail's
// time on, is read oldest first; what is older than all stored mail was never in the window and stays out.
// With nothing stored at all it is a first sync.
ImapResult<IntakePlan> plan_after_rebuild(ImapSession& session, const core::MailboxAccount& account,
                                          uint32_t uid_validity, uint32_t exists, const StoredMailLookup& lookup,
                                          const std::set<uint32_t>& stored, std::vector<ImapRenumbered>& renumbered) {
    auto events = lookup.events();
    if (!events) return std::unexpected(fmt::format("读取已存邮件失败：{}", events.error()));
    std::erase_if(*events, [&](const core::MailEvent& e) { return e.uid_validity == uid_validity; });
    // An empty mailbox has nothing to scan (and some servers refuse "1:*" there).
    auto scanned = exists == 0 ? ImapResult<std::vector<std::pair<uint32_t, core::MailHeader>>>{}
                               : scan_headers(session, account);
    if (!scanned) return std::unexpected(scanned.error());
    if (events->empty()) {
        std::vector<uint32_t> all;
        for (const auto& [uid, header] : *scanned) all.push_back(uid);
        return plan_newest(std::move(all), false, stored);
    }
    std::unordered_map<std::string, std::string> by_message_id;
    std::unordered_multimap<std::string, std::string> by_fingerprint;
    core::Timestamp oldest = events->front().received_at;
    for (const auto& e : *events) {
        oldest = std::min(oldest, e.received_at);
        if (e.message_id)
            by_message_id.emplace(*e.message_id, e.id);
        else
            by_fingerprint.emplace(mail_fingerprint(core::header_from_event(e)), e.id);
    }
    IntakePlan plan;
    for (const auto& [uid, header] : *scanned) {
        std::optional<std::string> found;
        if (header.message_id) {
            if (auto it = by_message_id.find(*header.message_id); it != by_message_id.end()) {
                found = it->second;
                by_message_id.erase(it);
            }
        } else if (auto it = by_fingerprint.find(mail_fingerprint(header)); it != by_fingerprint.end()) {
            found = it->second;
            by_fingerprint.erase(it);
        }
        if (found) {
            renumbered.push_back({*found, uid});
        } else if (!stored.contains(uid) && !(header.received_at < oldest)) {
            if (plan.uids.size() < kCursorLimit)
                plan.uids.push_back(uid);
            else
                ++plan.left_on_server;
        }
    }
    if (plan.left_on_server > 0)
        plan.cursor_uid = plan.uids.back();
    else if (!scanned->empty())
        plan.cursor_uid = scanned->back().first;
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
        f.body.reset();  // the raw bytes are not needed past the parse
        if (!parsed) {
            result_.failures.push_back({*f.uid, fmt::format("解析邮件 {} 失败：{}", *f.uid, parsed.error())});
            return;
        }
        std::optional<core::Timestamp> internal_date;
        if (f.internal_date) internal_date = parse_imap_date_time(*f.internal_date);
        result_.messages.push_back(imap_message_from_parsed(account_, *f.uid, *parsed, internal_date));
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
            const std::string text = fmt::format("拉取邮件失败：{}", fetched.error());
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
// on the server: the search such a round sends first (the open range past the cursor) and the fetch of
// the `kCursorLimit` UIDs after the cursor. The round takes each answer only where it holds what it would
// have asked for (a search of a range inside the open one; of the fetch's answers those of planned UIDs,
// the planned UIDs above its range asked for after it) and reads past the others, so what it brings is
// what it would have brought asking one command after the other.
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
        search_ = fmt::format("UID {}:*", lo_);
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
        // A backlog's first ranges: the caller keeps only the UIDs inside each range it asks for.
        if (pending() && answer_ && *answer_)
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
    // Headers enter the record within their bounds (header_bounds.hpp): nothing after this sees more.
    m.header.sender = bounded_sender(sender_text(parsed), parsed.addresses("From"));
    m.header.subject = bounded_header_text(parsed_header(parsed, "Subject").value_or("(无主题)"));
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
    // A session that did all it was asked is kept for the next sync when there is a pool; a failed one
    // is dropped with its connection.
    auto done = [&] {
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
