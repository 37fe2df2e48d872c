// The mail search: terms, scores, both passes and the ranking.
#include <gtest/gtest.h>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;
using Terms = std::vector<std::string>;

// Terms come out lower-cased, split at separators, without stop phrases, one-character pieces or
// repeats. The expanded list holds those same terms first, then the overlapping two-character
// pairs of purely CJK terms of three or more characters, so 续签约 adds 续签 and 签约 while 合同abc adds
// nothing.
TEST(SearchTerms, WorkedExamplesAndEdges) {
    struct Case {
        std::string name;
        std::string query;
        Terms lexical;
        Terms expanded;
    };
    // In the pair cases a pair is left out if it is a stop word or already listed. 最近邮件邮件 loses 最近
    // and keeps 邮件邮件, whose pairs are 邮件, 件邮 and 邮件; 邮件 is a stop word, so only 件邮 is added.
    std::vector<Case> cases = {
        {"chinese question", "请问最近有没有关于合同续签的邮件？", {"关于合同续签"},
         {"关于合同续签", "关于", "于合", "合同", "同续", "续签"}},
        {"one-character piece dropped", "帮我查一下项目进度", {"项目进度"}, {"项目进度", "项目", "目进", "进度"}},
        {"latin with punctuation", "Invoice #2024, Q3?", {"invoice", "2024", "q3"}, {"invoice", "2024", "q3"}},
        {"only stop phrases and words", "最近的事情", {}, {}},
        {"empty", "", {}, {}},
        {"separators only", " ，。！？ 【】 ", {}, {}},
        {"single characters", "a b 我 c", {}, {}},
        {"two cjk characters are not split", "合同", {"合同"}, {"合同"}},
        {"three give two pairs", "续签约", {"续签约"}, {"续签约", "续签", "签约"}},
        {"mixed script is not split", "合同abc", {"合同abc"}, {"合同abc"}},
        {"longest phrase removed first", "什么时候开会", {"开会"}, {"开会"}},
        {"repeats and case", "Mail mail MAIL", {"mail"}, {"mail"}},
        {"wildcards stay inside", "a_b 50%off 100%", {"a_b", "50%off", "100"}, {"a_b", "50%off", "100"}},
        {"hyphen is no separator", "follow-up", {"follow-up"}, {"follow-up"}},
        {"pairs that are stop words are skipped", "最近邮件邮件", {"邮件邮件"}, {"邮件邮件", "件邮"}},
        {"pair skipped when already a term", "合同 合同续签", {"合同", "合同续签"}, {"合同", "合同续签", "同续", "续签"}},
        {"full-width and quotes", "“报价单”（草稿）", {"报价单", "草稿"}, {"报价单", "草稿", "报价", "价单"}},
        {"unicode lower case", "ÄRGER", {"ärger"}, {"ärger"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Vector equality makes the order of the terms part of what is checked, not just their
        // presence.
        EXPECT_EQ(lexical_search_terms(c.query), c.lexical);
        EXPECT_EQ(expanded_mail_search_terms(c.query), c.expanded);
    }
}

TEST(SearchTerms, Separators) {
    for (char32_t c : {U' ', U'\t', char32_t(0x3000), char32_t(0x00A0), U'!', U'"', U'\'', U'(', U')', U',', U'.',
                       U'/', U':', U';', U'?', U'[', U'\\', U']', U'|', char32_t(0x00B7), char32_t(0xFF01),
                       char32_t(0xFF08), char32_t(0xFF09), char32_t(0xFF0C), char32_t(0xFF1A), char32_t(0xFF1B),
                       char32_t(0xFF1F), char32_t(0x3001), char32_t(0x3002), char32_t(0x300A), char32_t(0x300B),
                       char32_t(0x3010), char32_t(0x3011), char32_t(0x2018), char32_t(0x2019), char32_t(0x201C),
                       char32_t(0x201D)})
        EXPECT_TRUE(is_search_separator(c)) << std::hex << static_cast<uint32_t>(c);
    // Some of these still vanish at the edge of a term: the worked examples turn #2024 into 2024
    // and 100% into 100, yet keep 50%off whole. That trimming is separate from splitting, so
    // making % or # a separator would break 50%off apart.
    for (char32_t c : {U'-', U'_', U'#', U'&', U'%', U'+', U'=', U'a', char32_t(0x5408)})
        EXPECT_FALSE(is_search_separator(c)) << std::hex << static_cast<uint32_t>(c);
}

// Each term adds 100 for the subject, 50 for the sender, 35 for the summary and 10 for the
// preview, and the sums of all terms add up. With q3 and acme, q3 is in subject and summary (135)
// and acme in the sender (50), giving 185. A mail holding no term scores nullopt, not 0.
TEST(SearchTerms, TextScoreAndBestScore) {
    auto e = mail("e", "mb", "1", std::nullopt, ts("2025-03-01T00:00:00Z"), "Invoice for Q3", "billing@acme.com");
    e.ai_summary = "Q3 invoice";
    e.body_preview = "please pay the invoice";
    struct Case {
        std::string name;
        Terms terms;
        std::optional<int64_t> expected;
    };
    std::vector<Case> cases = {
        {"subject, summary and preview", {"invoice"}, 100 + 35 + 10},
        {"subject and sender", {"q3", "acme"}, 100 + 35 + 50},
        {"preview only", {"pay"}, 10},
        {"nothing", {"absent"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mail_event_text_score(e, c.terms), c.expected);
    }

    // The map is keyed by event id and keeps the event together with its score, so only a strictly
    // higher score replaces both.
    MailScoreMap best;
    upsert_scored_event(best, e, 10);
    auto changed = e;
    changed.subject = "changed";
    upsert_scored_event(best, changed, 10);  // equal score: the first stays
    EXPECT_EQ(best.at("e").event.subject, "Invoice for Q3");
    upsert_scored_event(best, changed, 11);
    EXPECT_EQ(best.at("e").event.subject, "changed");
    upsert_scored_event(best, e, 5);
    EXPECT_EQ(best.at("e").score, 11);
}

class MailSearch : public StoreTest {
protected:
    // Serves as id, uid text and minute offset at once, so ids such as e0 and e1 also tell the age
    // order within one test.
    int next_ = 0;
    // Each event newer than the one before, so insertion order is time order.
    MailEvent add(std::string subject, std::optional<std::string> preview = std::nullopt,
                  std::string sender = "someone@example.com") {
        const int n = next_++;
        auto e = mail("e" + std::to_string(n), "mb", std::to_string(n), std::nullopt,
                      ok(ts("2025-01-01T00:00:00Z").add_seconds(n * 60)), std::move(subject), std::move(sender));
        e.body_preview = std::move(preview);
        ok(store->insert_mail_event(e));
        return e;
    }
    std::vector<std::string> search(std::string_view query, uint64_t limit = 10) {
        return ids(store->search_mail_events_fts(query, limit));
    }
};

// Pairs let a mail match part of a longer term. For 合同续签 the terms are 合同续签, 合同, 同续 and 续签: the
// first subject holds all four (400), the second only 合同 (100), and the third has 续签 in its
// preview (10).
TEST_F(MailSearch, RankingOfBothPasses) {
    auto a = add("关于合同续签的通知");
    auto b = add("合同审批");
    auto c = add("Weekly", "续签 reminder");
    add("无关");
    EXPECT_EQ(search("请问最近有没有关于合同续签的邮件？"), (Terms{a.id, b.id, c.id}));
    EXPECT_EQ(search("合同续签"), (Terms{a.id, b.id, c.id}));
    EXPECT_EQ(search("合同"), (Terms{b.id, a.id}));  // equal scores: newest first
    EXPECT_TRUE(search("最近的事情").empty());
}

TEST_F(MailSearch, FullTextHitKeepsItsBonusOverALikeOnlyHit) {
    auto full_text = add("invoice");
    auto like_only = add("q3 budget");  // newer, same text score
    // Each subject holds one term, 100 apiece, so without the bonus the newer mail would win the
    // tie and come first.
    EXPECT_EQ(search("invoice q3"), (Terms{full_text.id, like_only.id}));
    EXPECT_EQ(search("q3"), (Terms{like_only.id}));
}

TEST_F(MailSearch, ScoreZeroRulesOfThePasses) {
    auto stale_fts = add("Plain one");
    auto stale_like = add("Plain two");
    // Full-text rows that say more than the mail: a full-text hit without text score still counts (6),
    // a LIKE hit without text score is dropped.
    raw.exec("UPDATE mail_event_fts SET subject = 'voucher' WHERE event_id = '" + stale_fts.id + "'");
    // Two characters keep this term out of the full-text pass, so only LIKE can bring the row up.
    raw.exec("UPDATE mail_event_fts SET subject = 'zq' WHERE event_id = '" + stale_like.id + "'");
    EXPECT_EQ(search("voucher"), (Terms{stale_fts.id}));
    EXPECT_TRUE(search("zq").empty());
}

// The index folds the Kelvin sign to k, the long s to s and É to é; the rule ignores ASCII case alone.
// A mail the index finds only through such a fold is no hit of either pass.
TEST_F(MailSearch, AFullTextHitHoldsItsTermAsTheRuleReads) {
    add("\u212Aabel report");
    add("me\u017Fsage board");
    add("ÉTÉ plans");
    auto plain = add("Kabel message été");
    const struct {
        const char* name;
        const char* query;
    } cases[] = {{"the Kelvin sign", "kabel"}, {"the long s", "message"}, {"É", "été"}, {"all three", "kabel été message"}};
    // The lower-case é in the plain mail matches as written, and its K differs from the query in
    // ASCII case only, so it alone is expected for every query.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(search(c.query), (Terms{plain.id}));
    }
}

// Unescaped, _ would match the x of axb and % the x of 50xoff, so each pair of mails differs only
// where a wildcard would hide it.
TEST_F(MailSearch, LikeWildcardsAreLiteral) {
    auto underscore = add("a_b report");
    add("axb report");
    auto percent = add("50%off sale");
    add("50xoff sale");
    EXPECT_EQ(search("a_b"), (Terms{underscore.id}));
    EXPECT_EQ(search("50%off"), (Terms{percent.id}));
}

TEST_F(MailSearch, Bm25PicksTheFullTextCandidates) {
    // One old mail with the term in its subject, then many newer ones with it only in the preview: with
    // limit 1 the LIKE pass sees only the 8 newest, the full-text pass ranks the subject hit first.
    auto subject_hit = add("invoice overdue");
    // Twenty newer mails push the subject hit well outside the LIKE pass's eight, so only the
    // full-text pass can bring it in; its subject score of 100 then beats their 10.
    for (int i = 0; i < 20; ++i) add("Newsletter", "see the invoice attached");
    EXPECT_EQ(search("invoice", 1), (Terms{subject_hit.id}));
}

TEST_F(MailSearch, ShortTermsBringTheNewestMail) {
    std::vector<MailEvent> events;
    // Every mail scores the same for q3, the number in the subject playing no part, so time alone
    // decides the order.
    for (int i = 0; i < 30; ++i) events.push_back(add("Q3 update " + std::to_string(i)));
    // Two-character terms go through LIKE only: the 16 newest candidates, of which the 2 newest win.
    EXPECT_EQ(search("q3", 2), (Terms{events[29].id, events[28].id}));
}

TEST_F(MailSearch, ATermWithANulIsFoundByTheScanAlone) {
    // A NUL would end the full-text query's text early and fail the whole search.
    auto e = add("quokka");
    // The explicit length keeps the bytes after the NUL. The empty result also shows that the term
    // isn't cut to quo, which quokka contains.
    EXPECT_TRUE(search(std::string("quo\0kka", 7)).empty());
    // Length 11 takes in the literal's own terminator, so the second piece has a NUL at both ends;
    // quokka must still be found beside it.
    EXPECT_EQ(search(std::string("quokka \0zz", 11)), (Terms{e.id}));
}

TEST_F(MailSearch, LimitsAreClamped) {
    // More mails than the cap of 50, so that the clamp and not the supply bounds the results.
    for (int i = 0; i < 60; ++i) add("report " + std::to_string(i));
    EXPECT_EQ(search("report", 0).size(), 1u);
    EXPECT_EQ(search("report", 80).size(), 50u);
    // The largest value must meet the same cap instead of wrapping in arithmetic done on the
    // limit.
    EXPECT_EQ(search("report", UINT64_MAX).size(), 50u);
    EXPECT_EQ(search("report", 7).size(), 7u);
}

TEST_F(MailSearch, QueriesWithoutTermsTakeNoLock) {
    add("report");
    // Throwing under the lock leaves it poisoned, so any later use of the connection fails. The
    // mail has to be added before this.
    ASSERT_FALSE(SqliteStorageTestAccess::throw_while_locked(*store));
    for (auto q : {"", "   ", "最近的事情", "a b c", "？？"}) {
        SCOPED_TRACE(q);
        EXPECT_TRUE(ok(store->search_mail_events_fts(q, 5)).empty());
    }
    // The control: a query with a real term does reach the lock and reports the error, which gives
    // the empty successes above their meaning.
    expect_error(store->search_mail_events_fts("report", 5), CoreErrorKind::Storage,
                 "storage error: sqlite connection lock poisoned");
}

TEST_F(MailSearch, FindsSenderSummaryAndQuotes) {
    auto by_sender = add("Hello", std::nullopt, "boss@contoso.com");
    auto e = mail("sum", "mb", "sum", std::nullopt, ts("2024-01-01T00:00:00Z"), "Misc");
    e.ai_summary = "contract \"renewal\" needed";
    ok(store->insert_mail_event(e));
    EXPECT_EQ(search("contoso"), (Terms{by_sender.id}));
    EXPECT_EQ(search("renewal"), (Terms{"sum"}));
    // Quotes are separators, so this query reduces to renewal and doesn't depend on the quotes
    // stored in the summary.
    EXPECT_EQ(search("\"renewal\""), (Terms{"sum"}));
}

}  // namespace
}  // namespace pellora::core
