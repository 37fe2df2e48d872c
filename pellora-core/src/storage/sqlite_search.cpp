// The mail search: a full-text pass over the trigram index for terms of three or more characters, then
// a LIKE pass for every term, ranked by text score. The LIKE pass and the inbox's page search find a
// term's rows through the index where it can tell them (two-character terms through the pieces that
// start with them and the values' ends) and by a scan only where it cannot.
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "storage/sqlite.hpp"
#include "storage/sqlite_mail_bodies.hpp"
#include "storage/sqlite_ops.hpp"
#include "text.hpp"

namespace pellora::core {

using namespace sqlite_ops;

namespace {

constexpr uint64_t kMinLimit = 1;
constexpr uint64_t kMaxLimit = 50;
constexpr uint64_t kFullTextCandidatesPerResult = 4;
constexpr uint64_t kLikeCandidatesPerResult = 8;
constexpr size_t kMinFullTextChars = 3;
constexpr int64_t kFullTextBonus = 5;

// Ranks inside the full-text table before joining, and by rowid (a full-text row sits at its mail
// event's rowid), so that neither the full-text content nor the payload of a match that is not kept is
// read: a common term matches a large share of all mail. The weights start with the unindexed event_id,
// which never contributes.
// `held` is empty, or " AND (...)": the test a hit must pass as well (see full_text_held).
std::string full_text_sql(std::string_view held) {
    return fmt::format(
        "SELECT " PELLORA_MAIL_WHOLE " FROM (SELECT rowid AS r, bm25(mail_event_fts, 0.0, 10.0, 5.0, 1.0, 3.0) AS "
        "score FROM mail_event_fts WHERE mail_event_fts MATCH ?1{} ORDER BY score LIMIT ?2) f "
        "JOIN mail_event m ON m.rowid = f.r " PELLORA_MAIL_BODY_JOIN " ORDER BY f.score",
        held);
}

// The LIKE pass: the newest rows first (a full-text row carries its mail event's rowid), so that a
// common short term brings recent mail rather than whatever the scan meets first.
constexpr std::string_view kLikeScanSql =
    "SELECT " PELLORA_MAIL_WHOLE " FROM mail_event_fts f JOIN mail_event m ON m.id = f.event_id "
    PELLORA_MAIL_BODY_JOIN " WHERE f.subject LIKE ?1 ESCAPE '\\' OR f.sender LIKE ?1 ESCAPE '\\' OR f.body_preview LIKE ?1 ESCAPE '\\' "
    "OR f.ai_summary LIKE ?1 ESCAPE '\\' ORDER BY f.rowid DESC LIMIT ?2";

// The same rows for a term of three or more characters: the trigram index finds every row that holds
// the term in some column (?2, the term as a phrase), and the LIKE test keeps those the scan would keep,
// so the matches are exactly the scan's. One look-up in the index serves all four columns, and the
// newest rows come first from it, so a common term stops at the limit as the scan does.
constexpr std::string_view kLikeMatchedSql =
    "SELECT " PELLORA_MAIL_WHOLE " FROM (SELECT rowid AS r FROM mail_event_fts WHERE mail_event_fts MATCH ?2 AND "
    "(subject LIKE ?1 ESCAPE '\\' OR sender LIKE ?1 ESCAPE '\\' OR body_preview LIKE ?1 ESCAPE '\\' "
    "OR ai_summary LIKE ?1 ESCAPE '\\') ORDER BY rowid DESC LIMIT ?3) f "
    "JOIN mail_event m ON m.rowid = f.r " PELLORA_MAIL_BODY_JOIN " ORDER BY f.r DESC";

// A term as a full-text phrase: wrapped in double quotes, inner quotes doubled.
std::string phrase(std::string_view term) {
    std::string out = "\"";
    for (char c : term) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Whether the trigram index can look a term up: three or more characters, and no NUL, which ends a
// full-text query's text early (the scan takes such a term as it always did).
bool indexable(std::string_view term) {
    return text::char_count(term) >= kMinFullTextChars && term.find('\0') == std::string_view::npos;
}

// "t1" OR "t2" ... over the terms the index can look up.
std::string match_text(const std::vector<std::string>& terms) {
    std::string out;
    for (const auto& term : terms) {
        if (!indexable(term)) continue;
        if (!out.empty()) out += " OR ";
        out += phrase(term);
    }
    return out;
}

// %term% with the LIKE wildcards and the escape character taken literally.
std::string like_pattern(std::string_view term) {
    std::string out = "%";
    for (char c : term) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

// Whether the trigram index folds a term's characters as LIKE does (ASCII case ignored, nothing else
// folded): true when no character of the term has a case beyond ASCII. Latin, Greek or Cyrillic letters
// beyond ASCII go through the LIKE test; CJK, kana, Hangul, digits and ASCII do not.
bool folds_as_the_rule(std::string_view term) {
    for (size_t pos = 0; pos < term.size();) {
        const char32_t c = text::decode_utf8(term, pos);
        if (c < 0x80) continue;
        const bool caseless = (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
                              (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3400 && c <= 0x4DBF) ||
                              (c >= 0x20000 && c <= 0x3FFFF);
        if (!caseless) return false;
    }
    return true;
}

// The ASCII letters that the index's case folding also makes of a character beyond ASCII: U+212A
// (Kelvin sign) folds to k and U+017F (long s) to s, and no other character folds to ASCII. A stored
// value holding one of those two matches a term with k or s in the index but not by LIKE.
bool folded_to_from_beyond_ascii(std::string_view term) {
    return term.find_first_of("kKsS") != std::string_view::npos;
}

// Whether the trigram index alone decides a match the way LIKE does: the term is folded as the rule
// folds it, and no stored character beyond ASCII folds to one of its letters.
bool index_decides(std::string_view term) { return folds_as_the_rule(term) && !folded_to_from_beyond_ascii(term); }

// The full-text pass's hits are the rows whose full-text values hold one of its terms by the rule (ASCII
// case ignored, as the LIKE pass tests them). Where the index alone does not decide some term, each hit is
// tested with LIKE against all of them, bound from ?3 on in list order: " AND (...)", or "" when the index
// decides every term.
std::string full_text_held(const std::vector<std::string>& terms) {
    std::string out;
    bool decided = true;
    int param = 3;
    for (const auto& term : terms) {
        if (!indexable(term)) continue;
        decided = decided && index_decides(term);
        out += out.empty() ? " AND (" : " OR ";
        out += fmt::format("subject LIKE ?{0} ESCAPE '\\' OR sender LIKE ?{0} ESCAPE '\\' OR body_preview LIKE ?{0} "
                           "ESCAPE '\\' OR ai_summary LIKE ?{0} ESCAPE '\\'",
                           param++);
    }
    return decided ? std::string() : out + ")";
}

// ---- Two-character terms
//
// The trigram index holds every piece of three characters of each value (case folded), so a value holds
// a two-character term exactly where a piece starts with it, or in its last two characters, which start
// no piece: `mail_event_tail` holds those ends (ASCII lower-cased). The pieces that start with the term
// are read from the index's own term list (`temp.mail_event_fts_pieces`, which the migration makes for
// the connection, outside the file), and their rows are one full-text query; where the index alone does
// not decide the term (see index_decides), that query tests each row with LIKE as well. A row found only
// by its ends is tested with LIKE, so that an end row the triggers did not keep in step can add nothing.
// A term whose case the index folds beyond ASCII, or with a NUL, is left to the scan.

// The pieces after the term itself up to the term followed by the highest character: those that start
// with it (the list is in byte order).
constexpr std::string_view kPiecesSql =
    "SELECT term FROM temp.mail_event_fts_pieces WHERE term > ?1 AND term <= ?1 || char(1114111)";
constexpr std::string_view kPieceRowsSql =
    "SELECT rowid FROM mail_event_fts WHERE mail_event_fts MATCH ?1 ORDER BY rowid DESC LIMIT ?2";
constexpr std::string_view kPieceRowsTestedSql =
    "SELECT rowid FROM mail_event_fts WHERE mail_event_fts MATCH ?1 AND (subject LIKE ?3 ESCAPE '\\' OR "
    "sender LIKE ?3 ESCAPE '\\' OR body_preview LIKE ?3 ESCAPE '\\' OR ai_summary LIKE ?3 ESCAPE '\\') "
    "ORDER BY rowid DESC LIMIT ?2";
constexpr std::string_view kEndRowsSql =
    "SELECT event_rowid FROM mail_event_tail WHERE tail = ?1 ORDER BY event_rowid DESC";
constexpr std::string_view kRowHoldsSql =
    "SELECT 1 FROM mail_event_fts WHERE rowid = ?1 AND (subject LIKE ?2 ESCAPE '\\' OR sender LIKE ?2 "
    "ESCAPE '\\' OR body_preview LIKE ?2 ESCAPE '\\' OR ai_summary LIKE ?2 ESCAPE '\\')";

bool pair_indexable(std::string_view term) {
    return text::char_count(term) == 2 && term.find('\0') == std::string_view::npos && folds_as_the_rule(term);
}

// The rowids of the full-text rows whose values hold the two-character term (already ASCII lower-cased;
// see pair_indexable) as LIKE finds it, newest (highest) first: all of them, or the `newest` highest.
CoreResult<std::vector<int64_t>> pair_matches(sqlite::Database& db, const std::string& term,
                                              std::optional<uint64_t> newest) {
    std::string match;
    {
        PELLORA_TRY(pieces, prepare(db, kPiecesSql, term));
        for (;;) {
            PELLORA_TRY(has_row, pieces.step());
            if (!has_row) break;
            if (!match.empty()) match += " OR ";
            match += phrase(pieces.column_text(0));
        }
    }
    const std::string like = like_pattern(term);
    std::vector<int64_t> out;
    if (!match.empty()) {
        const Count most{newest.value_or(UINT64_MAX)};
        PELLORA_TRY(rows, index_decides(term) ? prepare(db, kPieceRowsSql, match, most)
                                              : prepare(db, kPieceRowsTestedSql, match, most, like));
        for (;;) {
            PELLORA_TRY(has_row, rows.step());
            if (!has_row) break;
            out.push_back(rows.column_int64(0));
        }
    }
    // An end lower than the last of a full list of the newest can no longer take a place in it.
    const bool full = newest && out.size() >= *newest;
    const int64_t floor = full ? out.back() : INT64_MIN;
    const size_t found = out.size();
    PELLORA_TRY(ends, prepare(db, kEndRowsSql, term));
    PELLORA_TRY(holds, db.prepare(kRowHoldsSql));
    for (;;) {
        PELLORA_TRY(has_row, ends.step());
        if (!has_row) break;
        const int64_t rowid = ends.column_int64(0);
        if (rowid < floor) break;
        if (std::binary_search(out.begin(), out.begin() + static_cast<ptrdiff_t>(found), rowid, std::greater<>()))
            continue;
        holds.reset();
        holds.bind(1, rowid).bind(2, like);
        PELLORA_TRY(held, holds.step());
        if (held) out.push_back(rowid);
    }
    if (out.size() > found) {
        std::ranges::sort(out, std::greater<>());
        if (newest && out.size() > *newest) out.resize(*newest);
    }
    return out;
}

CoreResult<void> append_events(sqlite::Database& db, std::span<const int64_t> rowids, std::vector<MailEvent>& out) {
    PELLORA_TRY(row, db.prepare("SELECT " PELLORA_MAIL_WHOLE " FROM mail_event m " PELLORA_MAIL_BODY_JOIN
                                " WHERE m.rowid = ?1"));
    for (const int64_t rowid : rowids) {
        row.reset();
        row.bind(1, rowid);
        PELLORA_TRY(events, collect_rows<MailEvent>(row));
        for (auto& e : events) out.push_back(std::move(e));
    }
    return {};
}

// The LIKE pass's candidates for one term: the newest `limit` rows whose values hold it.
CoreResult<std::vector<MailEvent>> like_candidates(sqlite::Database& db, std::optional<sqlite::Statement>& scan,
                                                   std::optional<sqlite::Statement>& matched, const std::string& term,
                                                   uint64_t limit) {
    if (pair_indexable(term)) {
        PELLORA_TRY(rowids, pair_matches(db, term, limit));
        std::vector<MailEvent> out;
        if (auto r = append_events(db, rowids, out); !r) return std::unexpected(r.error());
        return out;
    }
    const bool indexed = indexable(term);
    std::optional<sqlite::Statement>& slot = indexed ? matched : scan;
    if (!slot) {
        PELLORA_TRY(stmt, db.prepare(indexed ? kLikeMatchedSql : kLikeScanSql));
        slot.emplace(std::move(stmt));
    }
    sqlite::Statement& like = *slot;
    like.reset();
    if (indexed)
        like.bind(1, like_pattern(term)).bind(2, phrase(term)).bind_count(3, limit);
    else
        like.bind(1, like_pattern(term)).bind_count(2, limit);
    return collect_rows<MailEvent>(like);
}

}  // namespace

CoreResult<std::vector<MailEvent>> SqliteStorage::search_mail_events_fts(std::string_view query, uint64_t limit) {
    limit = std::clamp(limit, kMinLimit, kMaxLimit);
    const auto terms = expanded_mail_search_terms(query);
    if (terms.empty()) return std::vector<MailEvent>();

    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MailEvent>> {
        MailScoreMap best;

        if (const std::string match = match_text(terms); !match.empty()) {
            const std::string held = full_text_held(terms);
            PELLORA_TRY(stmt, prepare(db, full_text_sql(held), match, Count{kFullTextCandidatesPerResult * limit}));
            if (!held.empty()) {
                int param = 3;
                for (const auto& term : terms)
                    if (indexable(term)) stmt.bind(param++, like_pattern(term));
            }
            PELLORA_TRY(hits, collect_rows<MailEvent>(stmt));
            for (auto& event : hits) {
                const auto score = mail_event_text_score(event, terms);
                upsert_scored_event(best, std::move(event), score ? *score + kFullTextBonus : kFullTextBonus + 1);
            }
        }

        const uint64_t like_limit = kLikeCandidatesPerResult * limit;
        std::optional<sqlite::Statement> scan, matched;
        for (const auto& term : terms) {
            PELLORA_TRY(hits, like_candidates(db, scan, matched, term, like_limit));
            for (auto& event : hits)
                if (const auto score = mail_event_text_score(event, terms))
                    upsert_scored_event(best, std::move(event), *score);
        }

        std::vector<ScoredMailEvent> ranked;
        ranked.reserve(best.size());
        for (auto& [id, entry] : best) ranked.push_back(std::move(entry));
        std::sort(ranked.begin(), ranked.end(), [](const ScoredMailEvent& a, const ScoredMailEvent& b) {
            if (a.score != b.score) return a.score > b.score;
            return b.event.received_at < a.event.received_at;
        });
        std::vector<MailEvent> out;
        for (size_t i = 0; i < ranked.size() && i < limit; ++i) out.push_back(std::move(ranked[i].event));
        return out;
    });
}

namespace {

constexpr uint64_t kMaxPageLimit = 500;
// Up to this share of the filtered mail, the text's matches are looked up one by one and sorted; beyond
// it, the listing index is walked once and each row tested against them.
constexpr uint64_t kLookUpShare = 16;

// A page query's mailbox and decisions as the WHERE clause over `mail_event` and the values bound to
// it, in order. Only fixed fragments go into the text; the mailbox and decisions are bound.
struct PageFilter {
    std::string where;
    std::vector<std::string> values;
};

CoreResult<PageFilter> page_filter(const MailEventPageQuery& query) {
    PageFilter f;
    std::vector<std::string> clauses;
    const auto param = [&](std::string value) {
        f.values.push_back(std::move(value));
        return fmt::format("?{}", f.values.size());
    };
    if (query.decisions) {
        std::string list;
        for (MailDecision d : *query.decisions) {
            PELLORA_TRY(key, json_key(d));
            if (!list.empty()) list += ", ";
            list += param(std::string(key));
        }
        clauses.push_back(list.empty() ? "0" : "decision IN (" + list + ")");
    }
    if (query.mailbox_id) clauses.push_back("mailbox_id = " + param(*query.mailbox_id));
    for (const auto& c : clauses) f.where += (f.where.empty() ? " WHERE " : " AND ") + c;
    return f;
}

CoreResult<sqlite::Statement> prepare_bound(sqlite::Database& db, const std::string& sql,
                                            const std::vector<std::string>& values) {
    PELLORA_TRY(stmt, prepare(db, sql));
    for (size_t i = 0; i < values.size(); ++i) stmt.bind(static_cast<int>(i) + 1, values[i]);
    return stmt;
}

// The rowids of the mail whose text holds `term` (already ASCII lower-cased) as one phrase in the
// subject, sender, preview or summary, ascending. A term the trigram index can look up is found
// through it (and the LIKE test narrows its candidates only where the index folds more than the
// rule), one of two characters through its pieces and the values' ends; any other by a scan. Wildcards
// are literal.
CoreResult<std::vector<int64_t>> text_matches(sqlite::Database& db, const std::string& term) {
    const std::string like = like_pattern(term);
    constexpr std::string_view kColumns =
        "(subject LIKE ?1 ESCAPE '\\' OR sender LIKE ?1 ESCAPE '\\' OR body_preview LIKE ?1 ESCAPE '\\' "
        "OR ai_summary LIKE ?1 ESCAPE '\\')";
    if (pair_indexable(term)) {
        PELLORA_TRY(rowids, pair_matches(db, term, std::nullopt));
        std::ranges::reverse(rowids);
        return rowids;
    }
    std::optional<sqlite::Statement> stmt;
    if (indexable(term) && index_decides(term)) {
        PELLORA_TRY(s, prepare(db, "SELECT rowid FROM mail_event_fts WHERE mail_event_fts MATCH ?1 ORDER BY rowid",
                               phrase(term)));
        stmt.emplace(std::move(s));
    } else if (indexable(term)) {
        PELLORA_TRY(s, prepare(db,
                               fmt::format("SELECT rowid FROM mail_event_fts WHERE mail_event_fts MATCH ?2 AND {} "
                                           "ORDER BY rowid",
                                           kColumns),
                               like, phrase(term)));
        stmt.emplace(std::move(s));
    } else {
        PELLORA_TRY(s, prepare(db, fmt::format("SELECT rowid FROM mail_event_fts WHERE {} ORDER BY rowid", kColumns),
                               like));
        stmt.emplace(std::move(s));
    }
    std::vector<int64_t> out;
    for (;;) {
        PELLORA_TRY(has_row, stmt->step());
        if (!has_row) return out;
        out.push_back(stmt->column_int64(0));
    }
}

// The rule-source index, over (rule_reason, privacy_level): a row's rule source is made of these two.
#define PELLORA_RULE_SOURCE_INDEX "mail_event INDEXED BY idx_mail_event_rule_source"
// The decision index, over one key made of the decision and the mailbox (a key no other query spells, so
// that the listings keep the index of their order): each group's rowids in order.
#define PELLORA_DECISION_INDEX "mail_event INDEXED BY idx_mail_event_decision"
#define PELLORA_DECISION_GROUP "json_array(decision, mailbox_id)"
// Up to this many distinct reasons are found one seek each; beyond it (free-text reasons, as the AI
// writes them, may each be their own) one walk of the whole index costs less.
constexpr size_t kSeekedRuleSources = 256;

std::optional<std::string> optional_text(const sqlite::Statement& stmt, int column) {
    if (stmt.column_type(column) == sqlite::ColumnType::Null) return std::nullopt;
    return std::string(stmt.column_text(column));
}

bool blank_reason(const std::optional<std::string>& reason) { return !reason || text::trim(*reason).empty(); }

// Whether the rule source of a mail with this reason and privacy level holds the terms. A blank reason
// with a level no mail can be read with matches nothing.
bool rule_source_holds(const std::optional<std::string>& reason, const std::optional<std::string>& level,
                       std::span<const std::string> terms) {
    std::optional<PrivacyLevel> parsed = level ? enum_from_text<PrivacyLevel>(*level) : std::nullopt;
    if (!parsed) {
        if (blank_reason(reason)) return false;
        parsed = PrivacyLevel::S3MailHeader;  // not read for a reason that is not blank
    }
    const auto source = mail_rule_source(reason ? std::optional<std::string_view>(*reason) : std::nullopt, *parsed);
    return rule_source_in_page_search(source, terms);
}

CoreResult<void> append_rowids(sqlite::Statement& stmt, std::vector<int64_t>& out) {
    for (;;) {
        PELLORA_TRY(has_row, stmt.step());
        if (!has_row) return {};
        out.push_back(stmt.column_int64(0));
    }
}

// The rowids of the mail whose rule source holds the terms, ascending. The distinct reasons are few: each
// is found by one seek in the rule-source index and tested once (a blank reason once per privacy level
// under it), and the rows of those that hold the text are read from the same index.
CoreResult<std::vector<int64_t>> rule_source_matches(sqlite::Database& db, std::span<const std::string> terms) {
    constexpr std::string_view kPair = "SELECT rule_reason, privacy_level FROM " PELLORA_RULE_SOURCE_INDEX;
    PELLORA_TRY(first, prepare(db, fmt::format("{} ORDER BY rule_reason, privacy_level LIMIT 1", kPair)));
    PELLORA_TRY(after_reason, prepare(db, fmt::format("{} WHERE rule_reason > ?1 ORDER BY rule_reason, "
                                                      "privacy_level LIMIT 1",
                                                      kPair)));
    PELLORA_TRY(after_null, prepare(db, fmt::format("{} WHERE rule_reason IS NOT NULL ORDER BY rule_reason, "
                                                    "privacy_level LIMIT 1",
                                                    kPair)));
    // A missing level sorts first and "" is no level: after either, every real level is greater than "".
    PELLORA_TRY(after_level, prepare(db, "SELECT privacy_level FROM " PELLORA_RULE_SOURCE_INDEX " WHERE "
                                         "rule_reason IS ?1 AND privacy_level > ?2 ORDER BY privacy_level LIMIT 1"));
    PELLORA_TRY(of_reason, prepare(db, "SELECT rowid FROM " PELLORA_RULE_SOURCE_INDEX " WHERE rule_reason = ?1"));
    PELLORA_TRY(of_pair, prepare(db, "SELECT rowid FROM " PELLORA_RULE_SOURCE_INDEX " WHERE rule_reason IS ?1 "
                                     "AND privacy_level = ?2"));

    std::vector<int64_t> out;
    bool walk = false;
    sqlite::Statement* next = &first;
    for (size_t seeks = 0;; ++seeks) {
        if (seeks > kSeekedRuleSources) {
            walk = true;
            break;
        }
        PELLORA_TRY(found, next->step());
        if (!found) break;
        std::optional<std::string> reason = optional_text(*next, 0);
        std::optional<std::string> level = optional_text(*next, 1);
        if (!blank_reason(reason)) {
            if (rule_source_holds(reason, level, terms)) {
                of_reason.reset();
                of_reason.bind(1, *reason);
                if (auto r = append_rowids(of_reason, out); !r) return std::unexpected(r.error());
            }
        } else {
            for (;; ++seeks) {
                if (level && rule_source_holds(reason, level, terms)) {
                    of_pair.reset();
                    of_pair.bind(1, reason).bind(2, *level);
                    if (auto r = append_rowids(of_pair, out); !r) return std::unexpected(r.error());
                }
                after_level.reset();
                after_level.bind(1, reason).bind(2, level.value_or(""));
                PELLORA_TRY(more, after_level.step());
                if (!more) break;
                level = optional_text(after_level, 0);
            }
        }
        if (reason) {
            after_reason.reset();
            after_reason.bind(1, *reason);
            next = &after_reason;
        } else {
            after_null.reset();
            next = &after_null;
        }
    }

    if (walk) {
        out.clear();
        PELLORA_TRY(all, prepare(db, "SELECT rule_reason, privacy_level, rowid FROM " PELLORA_RULE_SOURCE_INDEX
                                     " ORDER BY rule_reason, privacy_level"));
        std::optional<std::string> reason, level;
        bool started = false, holds = false;
        for (;;) {
            PELLORA_TRY(has_row, all.step());
            if (!has_row) break;
            std::optional<std::string> r = optional_text(all, 0), l = optional_text(all, 1);
            if (!started || r != reason || (blank_reason(r) && l != level)) {
                started = true;
                reason = std::move(r);
                level = std::move(l);
                holds = rule_source_holds(reason, level, terms);
            }
            if (holds) out.push_back(all.column_int64(2));
        }
    }
    std::ranges::sort(out);
    return out;
}

// How many of the text's matches (ascending rowids) pass the page's decision and mailbox filter, without
// reading the mail: the mail falls into groups by decision and mailbox (few), each a run of rowids in the
// decision index. The side of the filter with fewer mail (the tallies give both sizes) has its groups'
// rowids looked up among the matches: those inside give the count, those outside the rest of it.
CoreResult<uint64_t> matches_in_filter(sqlite::Database& db, std::span<const int64_t> matches,
                                       const MailEventPageQuery& query, uint64_t filtered) {
    if (!query.decisions && !query.mailbox_id) return matches.size();
    PELLORA_TRY(all, query_int(db, "SELECT coalesce(sum(mails), 0) FROM mail_event_tally"));
    const uint64_t stored = static_cast<uint64_t>(std::max<int64_t>(all.value_or(0), 0));
    const bool inside = filtered <= stored - std::min(stored, filtered);
    std::vector<std::string> decisions;
    if (query.decisions)
        for (MailDecision d : *query.decisions) {
            PELLORA_TRY(key, json_key(d));
            decisions.emplace_back(key);
        }
    const auto passes = [&](std::string_view decision, std::string_view mailbox) {
        return (!query.decisions || std::ranges::find(decisions, decision) != decisions.end()) &&
               (!query.mailbox_id || *query.mailbox_id == mailbox);
    };
    // One seek per group, in the order of its key; the group's own columns are read from its first row.
    constexpr std::string_view kGroup =
        "SELECT " PELLORA_DECISION_GROUP ", decision, mailbox_id FROM " PELLORA_DECISION_INDEX;
    PELLORA_TRY(first, prepare(db, fmt::format("{} ORDER BY 1 LIMIT 1", kGroup)));
    PELLORA_TRY(next, prepare(db, fmt::format("{} WHERE " PELLORA_DECISION_GROUP " > ?1 ORDER BY 1 LIMIT 1", kGroup)));
    PELLORA_TRY(rows, prepare(db, "SELECT rowid FROM " PELLORA_DECISION_INDEX " WHERE " PELLORA_DECISION_GROUP " = ?1"));
    uint64_t hits = 0;
    sqlite::Statement* group = &first;
    for (;;) {
        PELLORA_TRY(found, group->step());
        if (!found) break;
        const std::string key(group->column_text(0));
        if (passes(group->column_text(1), group->column_text(2)) == inside) {
            rows.reset();
            rows.bind(1, key);
            for (;;) {
                PELLORA_TRY(has_row, rows.step());
                if (!has_row) break;
                if (std::ranges::binary_search(matches, rows.column_int64(0))) ++hits;
            }
        }
        next.reset();
        next.bind(1, key);
        group = &next;
    }
    return inside ? hits : matches.size() - std::min<uint64_t>(hits, matches.size());
}

// Where a page starts in the listing order: after the row with this receive time and rowid.
struct PageKey {
    std::string received_at;
    int64_t rowid = 0;
};

// Whether a row at (received_at, rowid) comes after `key` in the listing order (newest received first,
// equal times in the order stored).
bool after_key(std::string_view received_at, int64_t rowid, const PageKey& key) {
    return received_at < key.received_at || (received_at == key.received_at && rowid > key.rowid);
}

CoreResult<std::optional<PageKey>> page_key(sqlite::Database& db, const std::optional<std::string>& after_id) {
    if (!after_id) return std::optional<PageKey>();
    PELLORA_TRY(stmt, prepare(db, "SELECT received_at, rowid FROM mail_event WHERE id = ?1", *after_id));
    PELLORA_TRY(found, stmt.step());
    if (!found) return std::optional<PageKey>();
    return std::optional<PageKey>(PageKey{std::string(stmt.column_text(0)), stmt.column_int64(1)});
}

CoreResult<void> read_rows(sqlite::Database& db, std::span<const int64_t> rowids, MailEventPage& page) {
    PELLORA_TRY(row, prepare(db, "SELECT payload, typeof(bodies) = 'null' FROM mail_event WHERE rowid = ?1"));
    std::string scratch;
    for (const int64_t rowid : rowids) {
        row.reset();
        row.bind(1, rowid);
        PELLORA_TRY(has_row, row.step());
        if (!has_row) continue;
        PELLORA_TRY(e, mail_bodies::decode_listed(row, scratch));
        page.events.push_back(std::move(e));
    }
    return {};
}

}  // namespace

CoreResult<void> SqliteStorage::visit_mail_events_without_bodies(
    const std::function<void(const MailEvent&)>& visit) {
    return locked([&](sqlite::Database& db) -> CoreResult<void> {
        PELLORA_TRY(scan, prepare(db, "SELECT payload, typeof(bodies) = 'null' FROM mail_event"));
        std::string scratch;
        for (;;) {
            PELLORA_TRY(has_row, scan.step());
            if (!has_row) return {};
            PELLORA_TRY(e, mail_bodies::decode_listed(scan, scratch));
            visit(e);
        }
    });
}

// The rows come in the order of `list_mail_events` through the index on the receive time, which also
// holds the decision and the mailbox, so the count and the skipped rows never read a payload. A page
// that names the row before it (`after_id`) starts there through the index instead of skipping rows.
//
// With a text filter, the matching rowids are read from the full-text index first, with those whose rule
// source holds the text from the rule-source index (a common term's
// matches cost about a tenth of a microsecond each there, where testing a row against the index costs
// tens); the filtered listing is then either walked once through the index with each row looked up among
// them, or, for few matches, the matches are looked up and sorted.
CoreResult<MailEventPage> SqliteStorage::list_mail_event_page(const MailEventPageQuery& query) {
    PELLORA_TRY(filter, page_filter(query));
    const uint64_t limit = std::min(query.limit, kMaxPageLimit);
    const auto terms = mail_page_search_terms(query.search);
    return locked([&](sqlite::Database& db) -> CoreResult<MailEventPage> {
        MailEventPage page;
        PELLORA_TRY(key, page_key(db, query.after_id));
        // The decision and the mailbox are what the day tallies are keyed by: the filtered count is read
        // from them instead of the whole index.
        PELLORA_TRY(count, prepare_bound(db, "SELECT coalesce(sum(mails), 0) FROM mail_event_tally" + filter.where,
                                         filter.values));
        PELLORA_TRY(counted, count.step());
        const uint64_t filtered = counted ? static_cast<uint64_t>(std::max<int64_t>(count.column_int64(0), 0)) : 0;
        const size_t n = filter.values.size();

        if (terms.empty()) {
            page.total = filtered;
            if (limit == 0 || (!key && query.offset >= page.total)) return page;
            const std::string from_key =
                key ? fmt::format("{} received_at <= ?{} AND (received_at < ?{} OR rowid > ?{})",
                                  filter.where.empty() ? " WHERE" : " AND", n + 1, n + 1, n + 2)
                    : std::string();
            // Through the receive-time index, which also holds the decision and the mailbox: the walk stops
            // after the page. Left to itself SQLite scans and sorts the whole table once a decision is named.
            PELLORA_TRY(rows, prepare_bound(db,
                                            fmt::format("SELECT payload, typeof(bodies) = 'null' FROM mail_event "
                                                        "INDEXED BY idx_mail_event_received{}{} "
                                                        "ORDER BY received_at DESC, rowid LIMIT ?{} OFFSET ?{}",
                                                        filter.where, from_key, n + 3, n + 4),
                                            filter.values));
            if (key) rows.bind(static_cast<int>(n) + 1, key->received_at).bind(static_cast<int>(n) + 2, key->rowid);
            rows.bind_count(static_cast<int>(n) + 3, limit).bind_count(static_cast<int>(n) + 4, key ? 0 : query.offset);
            std::string scratch;
            for (;;) {
                PELLORA_TRY(has_row, rows.step());
                if (!has_row) break;
                PELLORA_TRY(e, mail_bodies::decode_listed(rows, scratch));
                page.events.push_back(std::move(e));
            }
            return page;
        }

        // One term: the trimmed text as one phrase; every mail of a mailbox whose address holds it passes.
        PELLORA_TRY(matches, text_matches(db, terms.front()));
        PELLORA_TRY(sourced, rule_source_matches(db, terms));
        if (!sourced.empty()) {
            std::vector<int64_t> both;
            both.reserve(matches.size() + sourced.size());
            std::ranges::set_union(matches, sourced, std::back_inserter(both));
            matches = std::move(both);
        }
        PELLORA_TRY(accounts, query_all<MailboxAccount>(db, "SELECT payload FROM mailbox_account"));
        const std::vector<std::string> mailboxes = mailboxes_in_page_search(accounts, terms);
        const auto matched = [&](int64_t rowid, std::string_view mailbox) {
            return std::ranges::binary_search(matches, rowid) || std::ranges::find(mailboxes, mailbox) != mailboxes.end();
        };
        std::vector<int64_t> kept;
        uint64_t skipped = 0;
        const auto offer = [&](std::string_view received_at, int64_t rowid) {
            ++page.total;
            if (kept.size() >= limit) return;
            if (key ? !after_key(received_at, rowid, *key) : skipped++ < query.offset) return;
            kept.push_back(rowid);
        };
        if (mailboxes.empty() && matches.size() * kLookUpShare <= filtered) {
            PELLORA_TRY(look, prepare_bound(db,
                                            fmt::format("SELECT received_at FROM mail_event{} {} rowid = ?{}",
                                                        filter.where, filter.where.empty() ? "WHERE" : "AND", n + 1),
                                            filter.values));
            std::vector<std::pair<std::string, int64_t>> found;
            for (const int64_t rowid : matches) {
                look.reset();
                for (size_t i = 0; i < n; ++i) look.bind(static_cast<int>(i) + 1, filter.values[i]);
                look.bind(static_cast<int>(n) + 1, rowid);
                PELLORA_TRY(has_row, look.step());
                if (has_row) found.emplace_back(std::string(look.column_text(0)), rowid);
            }
            std::ranges::sort(found, [](const auto& a, const auto& b) {
                return a.first != b.first ? a.first > b.first : a.second < b.second;
            });
            for (const auto& [received_at, rowid] : found) offer(received_at, rowid);
        } else if (!matches.empty() || !mailboxes.empty()) {
            // Unless whole mailboxes pass by their address, the filtered matches are counted apart: the walk
            // stops once the page is full, and a page after a row starts at that row's receive time. The
            // index holds equal receive times in no useful order, so each run of them is put in the order
            // stored here rather than by a sort of the whole walk.
            std::optional<uint64_t> counted_apart;
            if (mailboxes.empty()) {
                PELLORA_TRY(in_filter, matches_in_filter(db, matches, query, filtered));
                counted_apart = in_filter;
            }
            const bool whole = counted_apart.has_value();
            const std::string from_key =
                whole && key ? fmt::format("{} received_at <= ?{}", filter.where.empty() ? " WHERE" : " AND", n + 1)
                             : std::string();
            PELLORA_TRY(walk, prepare_bound(db,
                                            fmt::format("SELECT received_at, rowid, mailbox_id FROM mail_event "
                                                        "INDEXED BY idx_mail_event_received{}{} ORDER BY received_at DESC",
                                                        filter.where, from_key),
                                            filter.values));
            if (!from_key.empty()) walk.bind(static_cast<int>(n) + 1, key->received_at);
            std::string at;
            std::vector<int64_t> run;
            const auto flush = [&] {
                std::ranges::sort(run);
                for (const int64_t rowid : run) offer(at, rowid);
                run.clear();
            };
            for (;;) {
                PELLORA_TRY(has_row, walk.step());
                if (!has_row) break;
                if (walk.column_text(0) != at) {
                    flush();
                    if (whole && kept.size() >= limit) break;
                    at = walk.column_text(0);
                }
                const int64_t rowid = walk.column_int64(1);
                if (matched(rowid, walk.column_text(2))) run.push_back(rowid);
            }
            flush();
            if (counted_apart) page.total = *counted_apart;
        }
        if (auto r = read_rows(db, kept, page); !r) return std::unexpected(r.error());
        return page;
    });
}

// A row without a body has neither text nor preview in its payload, where a listing reads them: the
// bodies (for inline images) are looked at only for those rows. Almost every row has a preview,
// and its text holds the member `"body_preview":"` (a quote inside a value is escaped, so no value can
// hold it): such a row is passed over by that test alone, without parsing its payload.
CoreResult<std::vector<MailBodyGap>> SqliteStorage::list_mail_events_lacking_bodies(std::string_view mailbox_id) {
    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MailBodyGap>> {
        PELLORA_TRY(scan, prepare(db,
                                  "SELECT id, message_uid, json_extract(payload, '$.uid_validity') FROM mail_event m "
                                  "WHERE mailbox_id = ?1 AND instr(payload, '\"body_preview\":\"') = 0 AND "
                                  "json_extract(payload, '$.body_text') IS NULL AND "
                                  "json_extract(payload, '$.body_preview') IS NULL AND CASE typeof(bodies) "
                                  "WHEN 'blob' THEN NOT EXISTS (SELECT 1 FROM mail_event_body b WHERE "
                                  "b.event_rowid = m.rowid AND b.body_images IS NOT NULL) ELSE "
                                  "coalesce(json_array_length(coalesce(bodies, payload), '$.body_images'), 0) = 0 END "
                                  "ORDER BY rowid",
                                  mailbox_id));
        std::vector<MailBodyGap> out;
        for (;;) {
            PELLORA_TRY(has_row, scan.step());
            if (!has_row) return out;
            MailBodyGap gap{std::string(scan.column_text(0)), std::string(scan.column_text(1)), std::nullopt};
            if (scan.column_type(2) == sqlite::ColumnType::Integer) {
                const int64_t v = scan.column_int64(2);
                if (v >= 0 && v <= UINT32_MAX) gap.uid_validity = static_cast<uint32_t>(v);
            }
            out.push_back(std::move(gap));
        }
    });
}

}  // namespace pellora::core
