// The mail search: a full-text pass over the trigram index for terms of three or more characters, then
// a LIKE pass for every term (the only way two-character terms are found), ranked by text score.
#include <algorithm>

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
constexpr std::string_view kFullTextSql =
    "SELECT m.payload, m.bodies FROM (SELECT rowid AS r, bm25(mail_event_fts, 0.0, 10.0, 5.0, 1.0, 3.0) AS score "
    "FROM mail_event_fts WHERE mail_event_fts MATCH ?1 ORDER BY score LIMIT ?2) f "
    "JOIN mail_event m ON m.rowid = f.r ORDER BY f.score";

// The LIKE pass: the newest rows first (a full-text row carries its mail event's rowid), so that a
// common short term brings recent mail rather than whatever the scan meets first.
constexpr std::string_view kLikeScanSql =
    "SELECT m.payload, m.bodies FROM mail_event_fts f JOIN mail_event m ON m.id = f.event_id "
    "WHERE f.subject LIKE ?1 ESCAPE '\\' OR f.sender LIKE ?1 ESCAPE '\\' OR f.body_preview LIKE ?1 ESCAPE '\\' "
    "OR f.ai_summary LIKE ?1 ESCAPE '\\' ORDER BY f.rowid DESC LIMIT ?2";

// The same rows for a term of three or more characters: the trigram index finds every row that holds
// the term in some column (?2, the term as a phrase), and the LIKE test keeps those the scan would keep,
// so the matches are exactly the scan's. One look-up in the index serves all four columns, and the
// newest rows come first from it, so a common term stops at the limit as the scan does.
constexpr std::string_view kLikeMatchedSql =
    "SELECT m.payload, m.bodies FROM (SELECT rowid AS r FROM mail_event_fts WHERE mail_event_fts MATCH ?2 AND "
    "(subject LIKE ?1 ESCAPE '\\' OR sender LIKE ?1 ESCAPE '\\' OR body_preview LIKE ?1 ESCAPE '\\' "
    "OR ai_summary LIKE ?1 ESCAPE '\\') ORDER BY rowid DESC LIMIT ?3) f "
    "JOIN mail_event m ON m.rowid = f.r ORDER BY f.r DESC";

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

}  // namespace

CoreResult<std::vector<MailEvent>> SqliteStorage::search_mail_events_fts(std::string_view query, uint64_t limit) {
    limit = std::clamp(limit, kMinLimit, kMaxLimit);
    const auto terms = expanded_mail_search_terms(query);
    if (terms.empty()) return std::vector<MailEvent>();

    return locked([&](sqlite::Database& db) -> CoreResult<std::vector<MailEvent>> {
        MailScoreMap best;

        if (const std::string match = match_text(terms); !match.empty()) {
            PELLORA_TRY(stmt, prepare(db, kFullTextSql, match, Count{kFullTextCandidatesPerResult * limit}));
            PELLORA_TRY(hits, collect_rows<MailEvent>(stmt));
            for (auto& event : hits) {
                const auto score = mail_event_text_score(event, terms);
                upsert_scored_event(best, std::move(event), score ? *score + kFullTextBonus : kFullTextBonus + 1);
            }
        }

        const uint64_t like_limit = kLikeCandidatesPerResult * limit;
        PELLORA_TRY(scan, db.prepare(kLikeScanSql));
        std::optional<sqlite::Statement> matched;
        for (const auto& term : terms) {
            sqlite::Statement* like = &scan;
            if (indexable(term)) {
                if (!matched) {
                    PELLORA_TRY(m, db.prepare(kLikeMatchedSql));
                    matched.emplace(std::move(m));
                }
                like = &*matched;
                like->reset();
                like->bind(1, like_pattern(term)).bind(2, phrase(term)).bind_count(3, like_limit);
            } else {
                like->reset();
                like->bind(1, like_pattern(term)).bind_count(2, like_limit);
            }
            PELLORA_TRY(hits, collect_rows<MailEvent>(*like));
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

// A page query as the WHERE clause over `mail_event` and the values bound to it, in order. Only fixed
// fragments go into the text; the mailbox, decisions and terms are bound.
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
    for (const auto& term : mail_page_search_terms(query.search)) {
        // A term the trigram index can look up is found through it, and the LIKE test narrows its
        // candidates to the scan's matches; a shorter one by a scan. Wildcards are literal.
        const std::string p = param(like_pattern(term));
        const std::string columns = fmt::format(
            "subject LIKE {0} ESCAPE '\\' OR sender LIKE {0} ESCAPE '\\' OR body_preview LIKE {0} ESCAPE '\\' "
            "OR ai_summary LIKE {0} ESCAPE '\\'",
            p);
        if (indexable(term))
            clauses.push_back(fmt::format("rowid IN (SELECT rowid FROM mail_event_fts WHERE mail_event_fts MATCH {} "
                                          "AND ({}))",
                                          param(phrase(term)), columns));
        else
            clauses.push_back(fmt::format("rowid IN (SELECT rowid FROM mail_event_fts WHERE {})", columns));
    }
    for (const auto& c : clauses) f.where += (f.where.empty() ? " WHERE " : " AND ") + c;
    return f;
}

CoreResult<sqlite::Statement> prepare_bound(sqlite::Database& db, const std::string& sql,
                                            const std::vector<std::string>& values) {
    PELLORA_TRY(stmt, prepare(db, sql));
    for (size_t i = 0; i < values.size(); ++i) stmt.bind(static_cast<int>(i) + 1, values[i]);
    return stmt;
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
// holds the decision and the mailbox, so the count and the skipped rows never read a payload.
CoreResult<MailEventPage> SqliteStorage::list_mail_event_page(const MailEventPageQuery& query) {
    PELLORA_TRY(filter, page_filter(query));
    const uint64_t limit = std::min(query.limit, kMaxPageLimit);
    return locked([&](sqlite::Database& db) -> CoreResult<MailEventPage> {
        MailEventPage page;
        // Without a text filter the clauses test only the decision and the mailbox, which the day tallies
        // are keyed by: the count is read from them instead of the whole index.
        const bool tallied = mail_page_search_terms(query.search).empty();
        PELLORA_TRY(count, prepare_bound(db,
                                         tallied ? "SELECT coalesce(sum(mails), 0) FROM mail_event_tally" + filter.where
                                                 : "SELECT count(*) FROM mail_event" + filter.where,
                                         filter.values));
        PELLORA_TRY(counted, count.step());
        page.total = counted ? static_cast<uint64_t>(std::max<int64_t>(count.column_int64(0), 0)) : 0;
        if (limit == 0 || query.offset >= page.total) return page;

        const size_t n = filter.values.size();
        PELLORA_TRY(rows, prepare_bound(db,
                                        fmt::format("SELECT payload, typeof(bodies) = 'null' FROM mail_event{} "
                                                    "ORDER BY received_at DESC, rowid LIMIT ?{} OFFSET ?{}",
                                                    filter.where, n + 1, n + 2),
                                        filter.values));
        rows.bind_count(static_cast<int>(n) + 1, limit).bind_count(static_cast<int>(n) + 2, query.offset);
        std::string scratch;
        for (;;) {
            PELLORA_TRY(has_row, rows.step());
            if (!has_row) break;
            PELLORA_TRY(e, mail_bodies::decode_listed(rows, scratch));
            page.events.push_back(std::move(e));
        }
        return page;
    });
}

}  // namespace pellora::core
