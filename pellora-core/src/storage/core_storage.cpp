// The text rules of the store's searches: search terms, mail scores and memory matching.
#include "storage/core_storage.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "text.hpp"

namespace pellora::core {

namespace {

// Question phrases typed around what is really asked for. Longer phrases first: "什么时候" must go
// before "什么" breaks it up.
constexpr std::string_view kStopPhrases[] = {
    "什么时候", "最近", "哪些", "哪个", "什么", "请问", "帮我", "一下", "有没有", "了吗", "吗", "呢", "的", "？", "?",
};

// Words that name the question rather than its subject.
constexpr std::string_view kStopWords[] = {"事情", "邮件", "一下", "最近", "哪些"};

// Lengths in characters, not bytes. A single character is too common to search for, and a
// two-character term is already its own only pair, so splitting starts at three.
constexpr size_t kMinTermChars = 2;
constexpr size_t kMinSplitChars = 3;

// Goes on behind the inserted text, so a `with` that contains `what` is not replaced again. `what`
// must not be empty, since an empty text is found at every position and the loop would not end.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

// decode_utf8 moves `pos` past each character it reads, which is what ends the loop. The result
// can be indexed and cut by character, while a Chinese character takes three bytes or more in
// UTF-8.
std::u32string utf32_chars(std::string_view s) {
    std::u32string out;
    for (size_t pos = 0; pos < s.size();) out.push_back(text::decode_utf8(s, pos));
    return out;
}

std::string utf8_text(std::u32string_view chars) {
    std::string out;
    for (char32_t c : chars) text::append_utf8(out, c);
    return out;
}

bool is_stop_word(std::string_view term) {
    return std::find(std::begin(kStopWords), std::end(kStopWords), term) != std::end(kStopWords);
}

bool contains(const std::vector<std::string>& list, std::string_view term) {
    return std::find(list.begin(), list.end(), term) != list.end();
}

// Ideographs only. Kana, hangul and Latin letters lie outside these ranges, so a term that mixes
// them with ideographs is not split into pairs.
bool is_cjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool contains_text(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// Covers ASCII punctuation and its full-width and Chinese counterparts. Hyphen, underscore and "@"
// are not separators, so "follow-up" stays one term.
bool is_search_separator(char32_t c) {
    if (text::is_whitespace(c)) return true;
    switch (c) {
        case U'!': case U'"': case U'\'': case U'(': case U')': case U',': case U'.': case U'/': case U':':
        case U';': case U'?': case U'[': case U'\\': case U']': case U'|':
        case 0x00B7:
        case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
        case 0x3001: case 0x3002: case 0x300A: case 0x300B: case 0x3010: case 0x3011:
        case 0x2018: case 0x2019: case 0x201C: case 0x201D:
            return true;
        default:
            return false;
    }
}

// "帮我查一下合同的付款" loses "帮我", "一下" and "的" to spaces, leaving "查", "合同" and "付款"; "查" is too short,
// so the terms are "合同" and "付款". Terms come out in lower case, in the order typed and without
// repeats. A query made only of stop phrases gives an empty list.
std::vector<std::string> lexical_search_terms(std::string_view query) {
    std::string stripped(query);
    // A space takes the place of each phrase, so the words on either side of it stay apart instead
    // of running together into one term.
    for (auto phrase : kStopPhrases) replace_all(stripped, phrase, " ");
    const std::u32string chars = utf32_chars(text::to_lowercase(stripped));

    std::vector<std::string> terms;
    // Trims symbols that are not separators from both ends, so "#2024" becomes "2024", but leaves
    // those inside a term alone. The length is checked after trimming, because a piece may shrink
    // to nothing.
    auto take_piece = [&](std::u32string_view piece) {
        while (!piece.empty() && !text::is_alphanumeric(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && !text::is_alphanumeric(piece.back())) piece.remove_suffix(1);
        if (piece.size() < kMinTermChars) return;
        std::string term = utf8_text(piece);
        if (is_stop_word(term) || contains(terms, term)) return;
        terms.push_back(std::move(term));
    };
    size_t start = 0;
    // Runs one step past the last character so that the end of the text closes the final piece as
    // a separator would.
    for (size_t i = 0; i <= chars.size(); ++i) {
        if (i < chars.size() && !is_search_separator(chars[i])) continue;
        if (i > start) take_piece(std::u32string_view(chars).substr(start, i - start));
        start = i + 1;
    }
    return terms;
}

// Text in Chinese has no spaces between words, so a long run seldom occurs whole in a mail. "发票邮件"
// therefore also gives "发票" and "票邮"; the pair "邮件" is a stop word and is dropped. The lexical
// terms stay in front, followed by the pairs.
std::vector<std::string> expanded_mail_search_terms(std::string_view query) {
    std::vector<std::string> terms = lexical_search_terms(query);
    // Fixed before the loop because pairs are appended to the same vector, and only the original
    // terms are to be split.
    const size_t lexical = terms.size();
    for (size_t t = 0; t < lexical; ++t) {
        const std::u32string chars = utf32_chars(terms[t]);
        if (chars.size() < kMinSplitChars || !std::all_of(chars.begin(), chars.end(), is_cjk)) continue;
        for (size_t i = 0; i + 1 < chars.size(); ++i) {
            std::string pair = utf8_text(std::u32string_view(chars).substr(i, 2));
            if (!is_stop_word(pair) && !contains(terms, pair)) terms.push_back(std::move(pair));
        }
    }
    return terms;
}

// Each term counts at most once per field, however often it occurs there. A term found in subject
// and preview gives 100 + 10 = 110, and a second one found only in the sender raises that to 160.
// Only the event's texts are lowered here, so the terms have to arrive in lower case, as
// lexical_search_terms gives them.
std::optional<int64_t> mail_event_text_score(const MailEvent& event, std::span<const std::string> terms) {
    const std::string subject = text::to_lowercase(event.subject);
    const std::string sender = text::to_lowercase(event.sender);
    const std::string summary = text::to_lowercase(event.ai_summary.value_or(""));
    const std::string preview = text::to_lowercase(event.body_preview.value_or(""));
    int64_t score = 0;
    for (const auto& term : terms) {
        if (contains_text(subject, term)) score += 100;
        if (contains_text(sender, term)) score += 50;
        if (contains_text(summary, term)) score += 35;
        if (contains_text(preview, term)) score += 10;
    }
    // No match is an empty result, so a score that is present is at least 10.
    if (score <= 0) return std::nullopt;
    return score;
}

// Keeps one entry per event id, the one with the highest score. On equal scores the entry already
// there stays.
void upsert_scored_event(MailScoreMap& best, MailEvent event, int64_t score) {
    auto it = best.find(event.id);
    if (it == best.end()) {
        // Copied out first, since the event, id included, is moved into the value in the same call
        // that takes the key.
        std::string id = event.id;
        best.emplace(std::move(id), ScoredMailEvent{score, std::move(event)});
    } else if (it->second.score < score) {
        it->second = ScoredMailEvent{score, std::move(event)};
    }
}

// The scope is tried first, as a whole value against mailbox, sender and domain; after that title,
// summary and scope are searched for the domain or a keyword. One hit is enough. Case is ignored
// for ASCII letters only.
bool memory_matches_query(const MemoryItem& item, const MemoryQuery& query) {
    if (item.status != MemoryStatus::Active) return false;
    const std::string scope = text::ascii_lowercase(item.scope_value.value_or(""));
    if (scope == text::ascii_lowercase(query.mailbox_id)) return true;
    // An item without a scope compares as empty text, so without the check for an empty sender it
    // would match every query that names none.
    if (!query.sender.empty() && scope == text::ascii_lowercase(query.sender)) return true;
    const bool has_domain = query.domain && !query.domain->empty();
    const std::string domain = has_domain ? text::ascii_lowercase(*query.domain) : std::string();
    if (has_domain && scope == domain) return true;
    // The scope is in lower case already and is appended as it is.
    const std::string haystack = text::ascii_lowercase(item.title + " " + item.summary + " ") + scope;
    if (has_domain && contains_text(haystack, domain)) return true;
    return std::any_of(query.keywords.begin(), query.keywords.end(), [&](const std::string& keyword) {
        return contains_text(haystack, text::ascii_lowercase(keyword));
    });
}

// Stricter than memory_matches_query: every term has to occur, though one may be in the title and
// another in the summary. Terms are expected in lower case.
bool memory_item_text_matches(const MemoryItem& item, std::span<const std::string> terms) {
    // all_of holds for an empty list, so without this check a search without terms would return
    // every active item.
    if (terms.empty() || item.status != MemoryStatus::Active) return false;
    // The spaces keep a term from matching across the end of one text and the start of the next.
    const std::string haystack =
        text::to_lowercase(item.title + " " + item.summary + " " + item.scope_value.value_or(""));
    return std::all_of(terms.begin(), terms.end(),
                       [&](const std::string& term) { return contains_text(haystack, term); });
}

namespace {

// What a read without bodies leaves out of an event: its HTML, its images and its text where a preview
// stands for it.
CoreResult<std::vector<MailEvent>> without_bodies(CoreResult<std::vector<MailEvent>> events) {
    if (!events) return events;
    for (auto& e : *events) {
        e.body_html.reset();
        e.body_images.clear();
        if (e.body_preview) e.body_text.reset();
    }
    return events;
}

}  // namespace

// A store without a cheaper way reads the whole events and drops the bodies.
CoreResult<std::vector<MailEvent>> CoreStorage::list_mail_events_without_bodies() {
    return without_bodies(list_mail_events());
}

// A store without a cheaper way reads every event and keeps those without an AI result.
CoreResult<std::vector<MailEvent>> CoreStorage::list_mail_events_without_ai_result() {
    auto events = list_mail_events();
    if (!events) return events;
    std::erase_if(*events, [](const MailEvent& e) { return e.ai_processed_at.has_value(); });
    return events;
}

CoreResult<std::vector<MailEvent>> CoreStorage::list_mail_events_without_ai_result_without_bodies() {
    return without_bodies(list_mail_events_without_ai_result());
}

CoreResult<std::optional<MailEvent>> CoreStorage::get_mail_event_without_html(std::string_view id) {
    auto event = get_mail_event(id);
    // Two layers to pass: the read may have failed, or it may have found no such event. Either
    // result is returned unchanged.
    if (event && *event) (*event)->body_html.reset();
    return event;
}

// `max_bytes` applies to text and HTML separately, so the two together may reach twice that.
// Images are removed whatever their size, and that does not set bodies_cut.
MailEventCut cut_bodies(MailEvent event, uint64_t max_bytes) {
    MailEventCut out;
    for (std::optional<std::string>* body : {&event.body_text, &event.body_html}) {
        // An absent body and one that just fits are left alone, so bodies_cut tells that text was
        // really lost.
        if (!*body || (*body)->size() <= max_bytes) continue;
        (*body)->resize(text::take_bytes(**body, max_bytes).size());
        out.bodies_cut = true;
    }
    event.body_images.clear();
    out.event = std::move(event);
    return out;
}

// A store without a cheaper way reads the whole event and cuts its bodies.
CoreResult<std::optional<MailEventCut>> CoreStorage::get_mail_event_with_bodies_cut(std::string_view id,
                                                                                    uint64_t max_bytes) {
    auto event = get_mail_event(id);
    if (!event) return std::unexpected(event.error());
    if (!*event) return std::optional<MailEventCut>{};
    return std::optional(cut_bodies(std::move(**event), max_bytes));
}

// A store without a cheaper way reads the stored bodies and writes them back beside the new values.
CoreResult<void> CoreStorage::update_mail_event_keeping_bodies(const MailEvent& event) {
    auto stored = get_mail_event(event.id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(CoreError::not_found("mail event " + event.id));
    MailEvent written = event;
    // Mirrors what without_bodies removes, so an event read without bodies can be changed and
    // written back without erasing what is stored.
    written.body_html = std::move((*stored)->body_html);
    written.body_images = std::move((*stored)->body_images);
    // A read without bodies drops the text only where a preview stands for it. With a preview the
    // stored text is kept; without one the caller's text is the full one and is written.
    if (written.body_preview) written.body_text = std::move((*stored)->body_text);
    return update_mail_event(written);
}

// One batch for the whole span. The first insert that fails ends the loop, and its error is what
// write_batch receives; the events after it are not tried.
CoreResult<void> CoreStorage::insert_mail_events(std::span<const MailEvent> events) {
    return write_batch([&]() -> CoreResult<void> {
        for (const auto& event : events)
            if (auto r = insert_mail_event(event); !r) return r;
        return {};
    });
}

// A store without sender facts says so, and has nothing to do with facts it is given (those of mail just
// stored); the tallies are never asked of it then.
CoreResult<std::optional<std::vector<MailEvent>>> CoreStorage::list_mail_events_lacking_sender_facts(uint64_t) {
    return std::optional<std::vector<MailEvent>>{};
}
CoreResult<void> CoreStorage::put_mail_sender_facts(std::span<const MailSenderFact>) { return {}; }
CoreResult<std::vector<MailSenderTally>> CoreStorage::tally_mail_senders(std::span<const std::string>) {
    return std::unexpected(CoreError::storage("this store keeps no sender facts"));
}
CoreResult<std::vector<MailSenderTally>> CoreStorage::list_mail_sender_tallies(uint64_t) {
    return std::unexpected(CoreError::storage("this store keeps no sender facts"));
}

// Counts by building the whole list, so the number costs as much as the listing.
CoreResult<uint64_t> CoreStorage::count_mail_events_without_ai_result() {
    auto events = list_mail_events_without_ai_result();
    if (!events) return std::unexpected(events.error());
    return static_cast<uint64_t>(events->size());
}

// No version is a valid answer and not an error, so callers have to cope with having none.
CoreResult<std::optional<uint64_t>> CoreStorage::mail_events_version() { return std::optional<uint64_t>{}; }

// The search is one phrase here, not split into words as lexical_search_terms does: " Invoice
// March " gives the single term "invoice march". A blank search gives no terms, which the page
// query takes as no text filter.
std::vector<std::string> mail_page_search_terms(std::string_view search) {
    const std::string_view trimmed = text::trim(search);
    if (trimmed.empty()) return {};
    return {text::ascii_lowercase(trimmed)};
}

std::vector<std::string> mailboxes_in_page_search(std::span<const MailboxAccount> accounts,
                                                  std::span<const std::string> terms) {
    std::vector<std::string> out;
    // With no terms all_of would hold for every address and return all the mailboxes.
    if (terms.empty()) return out;
    for (const auto& a : accounts) {
        const std::string address = text::ascii_lowercase(a.email);
        if (std::all_of(terms.begin(), terms.end(), [&](const std::string& t) { return contains_text(address, t); }))
            out.push_back(a.id);
    }
    return out;
}

bool rule_source_in_page_search(std::string_view rule_source, std::span<const std::string> terms) {
    if (terms.empty()) return false;
    const std::string source = text::ascii_lowercase(rule_source);
    return std::all_of(terms.begin(), terms.end(), [&](const std::string& t) { return contains_text(source, t); });
}

// Decision and mailbox are hard filters. After them the search text may match in three ways:
// through the mailbox address, through the rule source, or through the event's own texts.
// `mailboxes` has to come from mailboxes_in_page_search with the same terms, or mail would be
// matched by a different search.
bool mail_event_in_page_query(const MailEvent& event, const MailEventPageQuery& query,
                              std::span<const std::string> terms, std::span<const std::string> mailboxes) {
    // An absent list lets every decision through, while a present but empty one rejects every
    // event.
    if (query.decisions && std::find(query.decisions->begin(), query.decisions->end(), event.decision) ==
                               query.decisions->end())
        return false;
    if (query.mailbox_id && event.mailbox_id != *query.mailbox_id) return false;
    if (terms.empty()) return true;
    if (std::find(mailboxes.begin(), mailboxes.end(), event.mailbox_id) != mailboxes.end()) return true;
    if (rule_source_in_page_search(mail_rule_source(event), terms)) return true;
    const std::string fields[] = {text::ascii_lowercase(event.subject), text::ascii_lowercase(event.sender),
                                  text::ascii_lowercase(event.body_preview.value_or("")),
                                  text::ascii_lowercase(event.ai_summary.value_or(""))};
    // Each term may be found in a different field. Address and rule source are not part of this
    // mix: they have to hold all the terms by themselves.
    return std::all_of(terms.begin(), terms.end(), [&](const std::string& term) {
        return std::any_of(std::begin(fields), std::end(fields),
                           [&](const std::string& field) { return contains_text(field, term); });
    });
}

// A store without a cheaper way lists them all first.
CoreResult<void> CoreStorage::visit_mail_events_without_bodies(const std::function<void(const MailEvent&)>& visit) {
    auto events = list_mail_events_without_bodies();
    if (!events) return std::unexpected(events.error());
    // The listing is complete before the first call, so a failed read visits nothing. `visit` has
    // no way to stop the walk.
    for (const auto& e : *events) visit(e);
    return {};
}

// A store without a cheaper way reads every event with its bodies.
CoreResult<std::vector<MailBodyGap>> CoreStorage::list_mail_events_lacking_bodies(std::string_view mailbox_id) {
    auto events = list_mail_events();
    if (!events) return std::unexpected(events.error());
    std::vector<MailBodyGap> out;
    // An event is a gap only when text, preview and images are all missing; HTML is not looked at,
    // so an event with HTML alone is listed. The uid travels with its uid_validity because an IMAP
    // uid identifies a message only together with that value.
    for (const auto& e : *events)
        if (e.mailbox_id == mailbox_id && !e.body_text && !e.body_preview && e.body_images.empty())
            out.push_back({e.id, e.message_uid, e.uid_validity});
    return out;
}

// A store without a cheaper way reads every event and keeps the page.
CoreResult<MailEventPage> CoreStorage::list_mail_event_page(const MailEventPageQuery& query) {
    auto events = list_mail_events_without_bodies();
    if (!events) return std::unexpected(events.error());
    const auto terms = mail_page_search_terms(query.search);
    std::vector<std::string> mailboxes;
    // The accounts are needed only to match addresses, so a page without search text does not read
    // them and cannot fail on them.
    if (!terms.empty()) {
        auto accounts = list_mailbox_accounts();
        if (!accounts) return std::unexpected(accounts.error());
        mailboxes = mailboxes_in_page_search(*accounts, terms);
    }
    auto after = events->end();
    // An id that is not in the listing leaves `after` at the end, and the page then falls back to
    // the offset.
    if (query.after_id) after = std::ranges::find(*events, *query.after_id, &MailEvent::id);
    const bool keyed = after != events->end();
    MailEventPage page;
    uint64_t skipped = 0;
    for (auto it = events->begin(); it != events->end(); ++it) {
        if (!mail_event_in_page_query(*it, query, terms, mailboxes)) continue;
        // Counted before limit and offset apply, so the total covers every match and not just this
        // page.
        ++page.total;
        // Goes on instead of leaving the loop, because the remaining matches still have to be
        // counted. A limit of zero gives the total alone.
        if (page.events.size() >= query.limit) continue;
        // With offset 2, limit 2 and five matches, the first two are skipped, the third and fourth
        // returned and the fifth only counted. With a key the offset is ignored and everything up
        // to and including the named event is passed over; that event need not match the query
        // itself.
        if (keyed ? it <= after : skipped++ < query.offset) continue;
        // Moving out is fine here: each event is tested before it is moved, and `after` is
        // compared by position, not by content.
        page.events.push_back(std::move(*it));
    }
    return page;
}

// ---- What a tick acts on, by filtering the full listings (see core_storage.hpp).

CoreResult<std::vector<AgentAsk>> CoreStorage::list_open_agent_asks() {
    auto asks = list_agent_asks(std::nullopt);
    if (!asks) return asks;
    // An ask whose bubble has been shown still counts as open.
    std::erase_if(*asks, [](const AgentAsk& a) {
        return a.status != AskStatus::Pending && a.status != AskStatus::BubbleShown;
    });
    return asks;
}

CoreResult<std::vector<RuleCandidate>> CoreStorage::list_rule_candidates_with_status(RuleCandidateStatus status) {
    auto all = list_rule_candidates();
    if (!all) return all;
    std::erase_if(*all, [&](const RuleCandidate& c) { return c.status != status; });
    return all;
}

// Candidates of every status count, rejected and expired ones included. The set merges equal
// senders and returns them sorted; spellings that differ in case stay separate.
CoreResult<std::vector<std::string>> CoreStorage::list_rule_candidate_senders() {
    auto all = list_rule_candidates();
    if (!all) return std::unexpected(all.error());
    std::set<std::string> senders;
    for (const auto& c : *all)
        if (c.draft.predicate.sender) senders.insert(*c.draft.predicate.sender);
    return std::vector<std::string>(senders.begin(), senders.end());
}

// System producers are told from agent runs by their marker alone: the one fixed name, or any text
// with a colon, such as "sweep:7". A run id must therefore never contain a colon.
bool is_system_rule_candidate(const RuleCandidate& candidate) {
    return candidate.created_by_run_id == "first_scan_sender_cluster" ||
           candidate.created_by_run_id.find(':') != std::string::npos;
}

namespace {

// Sorts newest first and cuts out one page. `total` is the size of the whole list given, so
// callers have to filter before they call. When `after` is present it replaces the offset.
template <class Page, class Candidate>
Page candidate_page_of(std::vector<Candidate> all, uint64_t offset, uint64_t limit,
                       const std::optional<Candidate>& after = std::nullopt) {
    // Equal times are settled by id, which gives every candidate a fixed place. Without that,
    // candidates created at the same moment could change places between pages.
    const auto newer = [](const Candidate& a, const Candidate& b) {
        return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
    };
    std::sort(all.begin(), all.end(), newer);
    Page page;
    page.total = all.size();
    // Finds the first candidate that sorts behind `after`. For times 10:05, 10:03 and 10:01 with
    // `after` at 10:03, the page starts at index 2. `after` need not be in the list, as only its
    // time and id are compared.
    if (after)
        offset = static_cast<uint64_t>(
            std::ranges::partition_point(all, [&](const Candidate& c) { return !newer(*after, c); }) - all.begin());
    // Start and length are each held to the list, so an offset beyond the end gives an empty page
    // and a huge limit cannot overflow the sum.
    const uint64_t start = std::min<uint64_t>(offset, all.size());
    const uint64_t end = start + std::min<uint64_t>(limit, all.size() - start);
    page.candidates.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(start)),
                           std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
    return page;
}

// The stored candidate `id` names, through `get`; none without an id.
template <class Candidate, class Get>
CoreResult<std::optional<Candidate>> candidate_named(const std::optional<std::string>& id, Get get) {
    // No id is a success without a candidate, so the page is then placed by its offset.
    if (!id) return std::optional<Candidate>();
    return get(*id);
}

}  // namespace

CoreResult<RuleCandidatePage> CoreStorage::list_rule_candidate_page(RuleCandidateStatus status,
                                                                    CandidateOrigin origin, uint64_t offset,
                                                                    uint64_t limit,
                                                                    const std::optional<std::string>& after_id) {
    auto all = list_rule_candidates_with_status(status);
    if (!all) return std::unexpected(all.error());
    if (origin != CandidateOrigin::Any)
        std::erase_if(*all, [&](const RuleCandidate& c) {
            // Removes a candidate when its origin differs from the one asked for: system ones if
            // agent runs are wanted, and the other way round.
            return is_system_rule_candidate(c) != (origin == CandidateOrigin::System);
        });
    // Looked up in the store and not in the filtered list, so a candidate that was reviewed since
    // the last page still marks the place to go on from.
    auto after = candidate_named<RuleCandidate>(after_id, [&](std::string_view id) { return get_rule_candidate(id); });
    if (!after) return std::unexpected(after.error());
    return candidate_page_of<RuleCandidatePage>(std::move(*all), offset, limit, *after);
}

CoreResult<AssignmentCandidatePage> CoreStorage::list_assignment_candidate_page(
    AssignmentCandidateStatus status, uint64_t offset, uint64_t limit, const std::optional<std::string>& after_id) {
    // The status filter is applied by this listing, so the page's total counts candidates of that
    // status only.
    auto all = list_assignment_candidates(status);
    if (!all) return std::unexpected(all.error());
    auto after = candidate_named<AssignmentCandidate>(after_id,
                                                      [&](std::string_view id) { return get_assignment_candidate(id); });
    if (!after) return std::unexpected(after.error());
    return candidate_page_of<AssignmentCandidatePage>(std::move(*all), offset, limit, *after);
}

CoreResult<std::vector<MemoryCandidate>> CoreStorage::list_memory_candidates_with_status(
    MemoryCandidateStatus status) {
    auto all = list_memory_candidates();
    if (!all) return all;
    std::erase_if(*all, [&](const MemoryCandidate& c) { return c.status != status; });
    return all;
}

// Finds bubble reminders whose mail has no reminder yet on `channel`. They must be pending or
// failed and below the retry limit, so a limit of zero gives none. Asking for the bubble channel
// itself gives an empty list, since each bubble reminder then covers its own event.
CoreResult<std::vector<ReminderTask>> CoreStorage::list_bubble_reminders_missing_on(ReminderChannel channel,
                                                                                    uint32_t retry_limit) {
    auto all = list_reminder_tasks();
    if (!all) return all;
    // Any reminder on the channel covers its event, whatever its status, so a failed one there
    // also keeps the event out. Collected in a pass of its own because the covering reminder may
    // come later in the list.
    std::set<std::string> covered;
    for (const auto& t : *all)
        if (t.channel == channel) covered.insert(t.event_id);
    std::erase_if(*all, [&](const ReminderTask& t) {
        return t.channel != ReminderChannel::Bubble ||
               (t.status != ReminderStatus::Pending && t.status != ReminderStatus::Failed) ||
               t.retry_count >= retry_limit || covered.contains(t.event_id);
    });
    return all;
}

// ---- end of what a tick acts on

}  // namespace pellora::core

// ---------------------------------------------------------------------------------------------------
// Mail tallies

namespace pellora::core {

namespace {

// Only the text has been lowered, so the keywords have to be in lower case already.
bool contains_keyword(std::string_view lowered, std::span<const std::string_view> keywords) {
    return std::any_of(keywords.begin(), keywords.end(),
                       [&](std::string_view k) { return lowered.find(k) != std::string_view::npos; });
}

// Zero padding makes text order the same as date order, as in "2024-03-05" before "2024-11-02";
// the sorting of the tallies depends on it.
std::string utc_day(const Timestamp& t) {
    const CivilTime c = t.civil();
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

}  // namespace

// Takes what stands in the last pair of angle brackets, so different display names for one address
// count as one sender: "News <News-Desk>" gives "news-desk". Where the brackets are empty or never
// closed, the whole trimmed text in lower case is the identity.
std::string mail_sender_identity(std::string_view sender) {
    const std::string_view text = text::trim(sender);
    if (const auto open = text.rfind('<'); open != std::string_view::npos) {
        if (const auto close = text.find('>', open + 1); close != std::string_view::npos) {
            const std::string_view inner = text::trim(text.substr(open + 1, close - open - 1));
            if (!inner.empty()) return text::ascii_lowercase(inner);
        }
    }
    return text::ascii_lowercase(text);
}

// Looks at subject and preview only, so a keyword further down in the body gives no hint. The
// space between them keeps a keyword from matching across the join.
MailScanHints mail_scan_hints(const MailEvent& event) {
    std::string text = event.subject;
    text += ' ';
    if (event.body_preview) text += *event.body_preview;
    text = text::ascii_lowercase(text);
    return {contains_keyword(text, kMailDeadlineKeywords), contains_keyword(text, kMailBillOrCodeKeywords)};
}

namespace mail_tally {

// The order both ways of working out the tallies give them in.
bool before(const MailDayTally& a, const MailDayTally& b) {
    // The key holds views into the two tallies, so comparing copies no strings. The decision is
    // ordered by its text, not its enum value. The count is left out, as tallies_by gives each key
    // just once.
    const auto key = [](const MailDayTally& t) {
        return std::tuple(std::string_view(t.mailbox_id), std::string_view(t.day), enum_text(t.decision), t.ai_touched,
                          t.processed, t.ai_done, t.hints.bill, t.hints.deadline);
    };
    return key(a) < key(b);
}

// The sender with more mails comes first, then the one seen last. Identity settles the remaining
// ties, so a list cut to a limit is the same each time.
bool sender_before(const MailSenderCount& a, const MailSenderCount& b) {
    if (a.mails != b.mails) return a.mails > b.mails;
    if (a.last_seen != b.last_seen) return a.last_seen > b.last_seen;
    return a.identity < b.identity;
}

}  // namespace mail_tally

namespace {

// The tallies of `events`, each under the UTC date of the time `day_of` gives, with or without its hints.
template <class DayOf>
std::vector<MailDayTally> tallies_by(std::span<const MailEvent> events, DayOf day_of, bool with_hints) {
    std::map<std::tuple<std::string, std::string, MailDecision, bool, bool, bool, bool, bool>, uint64_t> counts;
    for (const MailEvent& e : events) {
        // AI counts as having touched a mail when a result is recorded, or when its privacy level
        // is mail body or attachment even without one.
        const bool touched = e.privacy_level == PrivacyLevel::S4MailBody ||
                             e.privacy_level == PrivacyLevel::S5Attachment || e.ai_processed_at.has_value();
        const MailScanHints hints = with_hints ? mail_scan_hints(e) : MailScanHints{};
        // A key seen for the first time starts from zero, so no separate insert is needed.
        ++counts[{e.mailbox_id, utc_day(day_of(e)), e.decision, touched, e.processed_at.has_value(),
                  e.ai_processed_at.has_value(), hints.deadline, hints.bill}];
    }
    std::vector<MailDayTally> out;
    out.reserve(counts.size());
    for (const auto& [k, n] : counts) {
        // The names follow the order of the key above. Five flags in a row share one type, so a
        // swap would compile and count under the wrong heading.
        const auto& [mailbox, day, decision, touched, processed, ai_done, deadline, bill] = k;
        out.push_back({mailbox, day, decision, touched, processed, ai_done, {deadline, bill}, n});
    }
    // The map has ordered its keys by enum value and with the deadline hint before the bill hint,
    // which differs from the order of `before`.
    std::sort(out.begin(), out.end(), mail_tally::before);
    return out;
}

}  // namespace

// Grouped by the day the mail was received. Hints are part of the key: of three otherwise equal
// mails, one with a deadline keyword, two tallies result, with counts 1 and 2.
std::vector<MailDayTally> mail_day_tallies_of(std::span<const MailEvent> events) {
    return tallies_by(events, [](const MailEvent& e) { return e.received_at; }, true);
}

// Grouped by the day the event was created, not received. Hints are not worked out, so mails that
// differ only in them share one tally.
std::vector<MailDayTally> mail_scan_day_tallies_of(std::span<const MailEvent> events) {
    return tallies_by(events, [](const MailEvent& e) { return e.created_at; }, false);
}

namespace {

std::map<std::string, MailSenderCount> count_senders(std::span<const MailEvent> events) {
    std::map<std::string, MailSenderCount> senders;
    for (const MailEvent& e : events) {
        std::string identity = mail_sender_identity(e.sender);
        // A new sender starts at zero mails and the next line counts this one, so first and later
        // mails take the same path.
        auto [it, fresh] = senders.try_emplace(identity, MailSenderCount{identity, 0, e.received_at});
        ++it->second.mails;
        // The events may come in any order, so the latest time is kept, not the last one read.
        it->second.last_seen = std::max(it->second.last_seen, e.received_at);
    }
    return senders;
}

}  // namespace

std::vector<MailSenderCount> top_mail_senders_of(std::span<const MailEvent> events, uint64_t limit) {
    std::vector<MailSenderCount> out;
    for (auto& [identity, count] : count_senders(events)) out.push_back(std::move(count));
    std::sort(out.begin(), out.end(), mail_tally::sender_before);
    // Cut only after sorting, or the limit would keep the first senders in identity order instead
    // of the busiest.
    if (out.size() > limit) out.resize(limit);
    return out;
}

// Lists mail that shows a hint and has no AI result, from senders with enough mail. All of a
// sender's events count towards `min_sender_mails`, not just the hinted ones: a sender with five
// mails and one hint passes a minimum of five.
std::vector<std::string> hinted_mail_without_ai_of(std::span<const MailEvent> events, uint64_t min_sender_mails,
                                                   uint64_t limit) {
    const auto senders = count_senders(events);
    std::vector<std::string> out;
    for (const MailEvent& e : events) {
        const MailScanHints hints = mail_scan_hints(e);
        if ((!hints.deadline && !hints.bill) || e.ai_processed_at) continue;
        // `at` finds every sender, because the counts were made from these same events with the
        // same identity function.
        if (senders.at(mail_sender_identity(e.sender)).mails >= min_sender_mails) out.push_back(e.id);
    }
    // Sorted by id, so the limit keeps the smallest ids and not the newest mails.
    std::sort(out.begin(), out.end());
    if (out.size() > limit) out.resize(limit);
    return out;
}

// A store without counters reads every mail.
CoreResult<std::vector<MailDayTally>> CoreStorage::list_mail_day_tallies() {
    auto events = list_mail_events_without_bodies();
    if (!events) return std::unexpected(events.error());
    return mail_day_tallies_of(*events);
}

CoreResult<std::vector<MailSenderCount>> CoreStorage::top_mail_senders(uint64_t limit) {
    auto events = list_mail_events_without_bodies();
    if (!events) return std::unexpected(events.error());
    return top_mail_senders_of(*events, limit);
}

CoreResult<std::vector<std::string>> CoreStorage::list_hinted_mail_without_ai(uint64_t min_sender_mails,
                                                                                uint64_t limit) {
    // Bodies are not needed, as the hints read only subject and preview and a read without bodies
    // keeps both.
    auto events = list_mail_events_without_bodies();
    if (!events) return std::unexpected(events.error());
    return hinted_mail_without_ai_of(*events, min_sender_mails, limit);
}

CoreResult<std::unordered_map<std::string, uint64_t>> CoreStorage::count_mail_naming_rules() {
    auto rules = list_mail_rules();
    if (!rules) return std::unexpected(rules.error());
    std::unordered_map<std::string, uint64_t> out;
    // Every rule starts at zero, so one that no mail names still appears in the result.
    for (const auto& r : *rules) out.try_emplace(r.id, 0);
    auto visited = visit_mail_events_without_bodies([&](const MailEvent& e) {
        if (!e.decision_reason) return;
        // Ids are searched for inside the reason text. A mail naming two rules counts for both,
        // while a rule named twice in one reason counts once. The work grows with rules times
        // mails.
        for (auto& [id, n] : out)
            if (e.decision_reason->find(id) != std::string::npos) ++n;
    });
    if (!visited) return std::unexpected(visited.error());
    return out;
}

CoreResult<std::vector<MailEvent>> CoreStorage::list_mail_events_received_since(const Timestamp& since) {
    auto events = list_mail_events_without_bodies();
    if (!events) return events;
    // Mail received exactly at `since` is kept.
    std::erase_if(*events, [&](const MailEvent& e) { return e.received_at < since; });
    return events;
}

}  // namespace pellora::core

namespace pellora::core {

// Follows the order of `ids`, and an id given twice returns its event twice. Unknown ids are
// skipped, but a single failed read fails the whole call.
CoreResult<std::vector<MailEvent>> CoreStorage::list_mail_events_by_id_without_bodies(std::span<const std::string> ids) {
    std::vector<MailEvent> out;
    for (const auto& id : ids) {
        auto e = get_mail_event(id);
        if (!e) return std::unexpected(e.error());
        if (!*e) continue;
        (*e)->body_html.reset();
        (*e)->body_images.clear();
        if ((*e)->body_preview) (*e)->body_text.reset();
        out.push_back(std::move(**e));
    }
    return out;
}

CoreResult<std::vector<MailEvent>> CoreStorage::list_mail_events_by_id(std::span<const std::string> ids) {
    // The views point into `ids`, which outlives this call. Repeated ids fall together here, so
    // the result has the listing's order and not that of `ids`.
    const std::set<std::string_view> wanted(ids.begin(), ids.end());
    auto events = list_mail_events();
    if (!events) return std::unexpected(events.error());
    std::erase_if(*events, [&](const MailEvent& e) { return !wanted.contains(e.id); });
    return events;
}

CoreResult<std::optional<ReminderTask>> CoreStorage::find_reminder_task(std::string_view id) {
    auto reminders = list_reminder_tasks();
    if (!reminders) return std::unexpected(reminders.error());
    auto it = std::ranges::find(*reminders, id, &ReminderTask::id);
    // A missing reminder is an empty success, so callers can tell it from a failed read.
    if (it == reminders->end()) return std::optional<ReminderTask>{};
    return std::optional<ReminderTask>(std::move(*it));
}

}  // namespace pellora::core
