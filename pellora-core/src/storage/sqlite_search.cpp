// The mail search: a full-text pass over the trigram index for terms of three or more characters, then
// a LIKE pass for every term (the only way two-character terms are found), ranked by text score.
#include <algorithm>

#include "storage/sqlite.hpp"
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

// Ranks inside the full-text table before joining, so that only the kept candidates' payloads are read;
// a common term would otherwise pull every matching mail's payload through the sort. The weights
// start with the unindexed event_id, which never contributes.
constexpr std::string_view kFullTextSql =
    "SELECT m.payload FROM (SELECT event_id, bm25(mail_event_fts, 0.0, 10.0, 5.0, 1.0, 3.0) AS score "
    "FROM mail_event_fts WHERE mail_event_fts MATCH ?1 ORDER BY score LIMIT ?2) f "
    "JOIN mail_event m ON m.id = f.event_id ORDER BY f.score";

// Newest rows first (a full-text row carries its mail event's rowid), so that a common short term
// brings recent mail rather than whatever the scan meets first.
constexpr std::string_view kLikeSql =
    "SELECT m.payload FROM mail_event_fts f JOIN mail_event m ON m.id = f.event_id "
    "WHERE f.subject LIKE ?1 ESCAPE '\\' OR f.sender LIKE ?1 ESCAPE '\\' OR f.body_preview LIKE ?1 ESCAPE '\\' "
    "OR f.ai_summary LIKE ?1 ESCAPE '\\' ORDER BY f.rowid DESC LIMIT ?2";

// "t1" OR "t2" ...: every term a quoted phrase, inner quotes doubled.
std::string match_text(const std::vector<std::string>& terms) {
    std::string out;
    for (const auto& term : terms) {
        if (text::char_count(term) < kMinFullTextChars) continue;
        if (!out.empty()) out += " OR ";
        out += '"';
        for (char c : term) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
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

        PELLORA_TRY(like, db.prepare(kLikeSql));
        for (const auto& term : terms) {
            like.reset();
            like.bind(1, like_pattern(term)).bind_count(2, kLikeCandidatesPerResult * limit);
            PELLORA_TRY(hits, collect_rows<MailEvent>(like));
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

}  // namespace pellora::core
