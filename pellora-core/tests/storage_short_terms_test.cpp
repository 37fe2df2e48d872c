// Two-character terms are found through the trigram index's pieces and the values' ends instead of a
// scan: the inbox's page search and the mail search find exactly what the scan found, for terms of every
// length, Latin and CJK, mixed, in any case; the ends are made for an older file at its first open and
// kept in step by the triggers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "storage_test_support.hpp"
#include "text.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;
using Decisions = std::optional<std::vector<MailDecision>>;

// A page query with every field named.
MailEventPageQuery page_query(std::string search, uint64_t limit, Decisions decisions = std::nullopt,
                              std::optional<std::string> mailbox_id = std::nullopt, uint64_t offset = 0,
                              std::optional<std::string> after_id = std::nullopt) {
    MailEventPageQuery q;
    q.decisions = std::move(decisions);
    q.mailbox_id = std::move(mailbox_id);
    q.search = std::move(search);
    q.offset = offset;
    q.limit = limit;
    q.after_id = std::move(after_id);
    return q;
}

// Each value holds its pieces at its start, inside and at its very end (where no piece of three starts),
// or is two characters long, or one.
struct Text {
    std::string subject, sender;
    std::optional<std::string> preview, summary;
};
const std::vector<Text>& texts() {
    static const std::vector<Text> t = {
        {"Li", "x@y.example", std::nullopt, std::nullopt},                       // a whole value of two
        {"Meeting with Chen LI", "Chen Li <chen.li@client.example>", "see you", std::nullopt},
        {"Quarterly numbers", "ops@team.example", "call Li", "ends with zk"},   // ends only
        {"预算", "财务部 <finance@corp.example>", "请确认预算表", std::nullopt},  // CJK whole and inside
        {"年度预算", "a@b.example", "方案a预案", "预算调整"},                    // CJK at the end; mixed
        {"Plan a预", "q@r.example", "Q3 review", "report on q3"},
        {"Invoice #7", "billing@shop.example", "50%off today", "a_b and a%b"},
        {"Été", "é@accent.example", "RÉSUMÉ éa", "Éa"},                          // case beyond ASCII
        {"x", "y", "z", std::nullopt},                                           // one character each
        {"Weekly report", "Weekly Digest <digest@news.example>", "the draft report", "report"},
        {"re: li", "LI <li@x.example>", "quota", "alias"},
        {"表格", "张三 <z@x.example>", "预算表格已更新", "表"},
    };
    return t;
}

class ShortTerms : public StoreTest {
protected:
    void SetUp() override { add_all(0); }

    // Three copies of the texts over two mailboxes and every decision, each mail newer than the one
    // before.
    void add_all(size_t first) {
        const MailDecision decisions[] = {MailDecision::Normal, MailDecision::Ignored, MailDecision::Important,
                                          MailDecision::Protected, MailDecision::Pending};
        ok(store->write_batch([&]() -> CoreResult<void> {
            for (size_t copy = 0; copy < 3; ++copy)
                for (size_t i = 0; i < texts().size(); ++i) {
                    const size_t n = first + copy * texts().size() + i;
                    const Text& t = texts()[i];
                    MailEvent e = mail("e" + std::to_string(n), n % 3 == 0 ? "mb2" : "mb1", std::to_string(n),
                                       std::nullopt, ts("2025-01-01T00:00:00Z").add_seconds(int64_t(n) * 60).value(),
                                       t.subject, t.sender);
                    e.body_preview = t.preview;
                    e.ai_summary = t.summary;
                    e.decision = decisions[n % 5];
                    if (auto r = store->insert_mail_event(e); !r) return r;
                }
            return {};
        }));
    }

    // Every search of the table of terms, by page (unfiltered, the inbox's decisions, one mailbox, a
    // short page after a mail) and by the mail search, against what the scan found.
    void expect_every_search_as_the_scan() {
        using D = MailDecision;
        const std::vector<std::string> terms = {
            // two characters: Latin in every case, CJK, mixed, digits, wildcards, beyond ASCII
            "li", "Li", "LI", "lI", "预算", "算表", "格", "a预", "q3", "Q3", "#7", "%o", "a_", "_b", "éa", "Éa", "RÉ",
            "om", "t>", "ly", "de", "zk",
            // three and more, and one
            "预算表", "report", "chen li", "RÉSUMÉ", "a预案", "50%off", "x", "表"};
        const std::vector<D> inbox = {D::Protected, D::Important, D::Normal, D::Pending};
        const std::vector<std::pair<std::string, MailEventPageQuery>> shapes = {
            {"everything", page_query("", 500)},
            {"the inbox", page_query("", 500, inbox)},
            {"one mailbox, one decision", page_query("", 500, std::vector{D::Normal}, "mb2")},
            {"one mailbox", page_query("", 3, std::nullopt, "mb1", 1)},
            {"after a mail", page_query("", 2, std::vector{D::Normal, D::Ignored}, std::nullopt, 0, "e20")},
        };
        // What the rule reads of the store, which the searches leave as it is.
        const auto listed = ok(store->list_mail_events_without_bodies());
        const auto for_search = mail_for_the_search_rule(*store);
        for (const auto& term : terms) {
            SCOPED_TRACE(term);
            for (const auto& [name, shape] : shapes) {
                SCOPED_TRACE(name);
                MailEventPageQuery q = shape;
                q.search = term;
                const MailEventPage page = ok(store->list_mail_event_page(q));
                const MailEventPage want = page_by_the_rule(listed, q);
                EXPECT_EQ(page.total, want.total);
                EXPECT_EQ(ids(page.events), ids(want.events));
            }
            if (text::char_count(term) == 2)
                for (uint64_t limit : {1, 2, 10}) {
                    SCOPED_TRACE(limit);
                    EXPECT_EQ(ids(store->search_mail_events_fts(term, limit)), search_by_the_rule(for_search, term, limit));
                }
        }
    }

    Rows ends() { return raw.rows("SELECT tail, event_rowid FROM mail_event_tail ORDER BY 1, 2"); }
    // The ends as the full-text rows say they are.
    Rows ends_of_full_text_rows() {
        return raw.rows(
            "SELECT DISTINCT lower(substr(v, -2)), r FROM (SELECT rowid AS r, subject AS v FROM mail_event_fts "
            "UNION ALL SELECT rowid, sender FROM mail_event_fts UNION ALL SELECT rowid, body_preview FROM "
            "mail_event_fts UNION ALL SELECT rowid, ai_summary FROM mail_event_fts) WHERE length(v) >= 2 ORDER BY 1, 2");
    }
};

TEST_F(ShortTerms, EverySearchFindsWhatTheScanFound) {
    expect_every_search_as_the_scan();
    // A term only the values' ends hold, in mail found by nothing else.
    EXPECT_EQ(ok(store->list_mail_event_page(page_query("ZK", 500))).total, 3u);
}

TEST_F(ShortTerms, ChangesAndRemovalsKeepTheEndsInStep) {
    EXPECT_EQ(ends(), ends_of_full_text_rows());
    for (const char* id : {"e1", "e4", "e15"}) {
        MailEvent e = *ok(store->get_mail_event(id));
        e.subject = "Now ends in zq";
        e.body_preview = std::nullopt;
        e.ai_summary = "预算";
        ok(store->update_mail_event(e));
    }
    MailEvent same = *ok(store->get_mail_event("e2"));
    same.decision = MailDecision::Important;  // the text stays: nothing to change
    ok(store->update_mail_event(same));
    raw.exec("DELETE FROM mail_event WHERE id IN ('e3', 'e20')");
    EXPECT_EQ(ends(), ends_of_full_text_rows());
    EXPECT_EQ(ok(store->list_mail_event_page(page_query("zq", 10))).total, 3u);
    expect_every_search_as_the_scan();
}

// An end kept for a mail whose text no longer ends so (a file a foreign writer changed) finds nothing.
TEST_F(ShortTerms, AStaleEndAddsNothing) {
    raw.exec("INSERT INTO mail_event_tail SELECT 'zz', rowid FROM mail_event WHERE id = 'e5'");
    EXPECT_EQ(ok(store->list_mail_event_page(page_query("zz", 10))).total, 0u);
    EXPECT_TRUE(ok(store->search_mail_events_fts("zz", 5)).empty());
}

TEST_F(ShortTerms, AnOlderFileGetsTheEndsAtItsFirstOpenOnce) {
    const Rows before = ends();
    ASSERT_FALSE(before.empty());
    store.reset();
    raw.exec("DROP TRIGGER mail_event_tail_ai; DROP TRIGGER mail_event_tail_au; DROP TRIGGER mail_event_tail_ad; "
             "DROP TABLE mail_event_tail; DROP INDEX idx_mail_event_decision");
    store = open_store(file);
    EXPECT_EQ(ends(), before);
    expect_every_search_as_the_scan();
    // Opening again changes nothing; new mail gets its ends from the triggers.
    store.reset();
    store = open_store(file);
    EXPECT_EQ(ends(), before);
    add_all(100);
    EXPECT_EQ(ends(), ends_of_full_text_rows());
    expect_every_search_as_the_scan();
}

// Ends triggers written another way (as the first ones were, reading each value out of the payload
// themselves) are made anew at the next open, and keep the same ends for every later change.
TEST_F(ShortTerms, OlderEndsTriggersAreMadeAnew) {
    const Rows current = raw.rows("SELECT name, sql FROM sqlite_master WHERE name LIKE 'mail_event_tail_a_' ORDER BY 1");
    ASSERT_EQ(current.size(), 3u);
    store.reset();
    for (const auto& trigger : current) {
        std::string older = *trigger[1];
        for (const std::string row : {"new.", "old."})
            for (const std::string key : {"subject", "sender", "body_preview", "ai_summary"}) {
                const std::string column = row + "fts_" + key;
                for (size_t at; (at = older.find(column)) != std::string::npos;)
                    older.replace(at, column.size(), "coalesce(" + row + "payload ->> '$." + key + "', '')");
            }
        raw.exec("DROP TRIGGER " + *trigger[0] + "; " + older);
    }
    ASSERT_NE(raw.rows("SELECT name, sql FROM sqlite_master WHERE name LIKE 'mail_event_tail_a_' ORDER BY 1"), current);
    store = open_store(file);
    EXPECT_EQ(raw.rows("SELECT name, sql FROM sqlite_master WHERE name LIKE 'mail_event_tail_a_' ORDER BY 1"), current);
    add_all(100);
    for (const char* id : {"e1", "e100"}) {
        MailEvent e = *ok(store->get_mail_event(id));
        e.subject = "Now ends in zq";
        ok(store->update_mail_event(e));
    }
    raw.exec("DELETE FROM mail_event WHERE id = 'e3'");
    EXPECT_EQ(ends(), ends_of_full_text_rows());
    expect_every_search_as_the_scan();
}

TEST_F(ShortTerms, FullTextRowsBroughtInLineBringTheEndsAlong) {
    store.reset();
    // A full-text row lost and an end left for a mail that is gone.
    raw.exec("DELETE FROM mail_event_fts WHERE rowid = (SELECT rowid FROM mail_event WHERE id = 'e7')");
    raw.exec("INSERT INTO mail_event_tail VALUES ('qq', 9999)");
    store = open_store(file);
    EXPECT_EQ(ends(), ends_of_full_text_rows());
    expect_every_search_as_the_scan();
}

}  // namespace
}  // namespace pellora::core
