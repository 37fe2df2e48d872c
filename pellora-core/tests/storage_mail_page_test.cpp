// Pages of mail events from the store: filters, the text search through the full-text index, counts
// and order over every stored mail, not only the newest.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;

constexpr size_t kMails = 1500;

class MailPages : public StoreTest {
protected:
    void SetUp() override {
        const Timestamp base = ts("2025-03-01T08:00:00Z");
        const MailDecision decisions[] = {MailDecision::Normal, MailDecision::Important, MailDecision::Ignored,
                                          MailDecision::Protected, MailDecision::Pending};
        ok(store->write_batch([&]() -> CoreResult<void> {
            for (size_t i = 0; i < kMails; ++i) {
                // Every tenth mail shares its receive time with the one before: the order then follows
                // the order of storing.
                const int64_t minutes = static_cast<int64_t>(i - (i % 10 == 9 ? 1 : 0));
                MailEvent e = mail("e" + std::to_string(i), i % 3 == 0 ? "mb2" : "mb1", std::to_string(i), std::nullopt,
                                   base.add_seconds(-minutes * 60).value(), "Budget review #" + std::to_string(i),
                                   i % 7 == 0 ? "Newsletter <digest@news.example.com>" : "alice@example.com");
                e.decision = decisions[i % 5];
                e.body_preview = i % 2 ? std::optional<std::string>("请确认预算表 preview " + std::to_string(i))
                                       : std::nullopt;
                e.body_text = "whole body " + std::to_string(i);
                e.body_html = "<p>html</p>";
                if (i % 11 == 0) e.ai_summary = "summary with 50%_off";
                if (i == 1400) e.subject = "Zebra QUOKKA expedition";
                if (i == 1401) e.subject = "Été rÉsumÉ #1401";
                if (auto r = store->insert_mail_event(e); !r) return r;
            }
            return {};
        }));
        all = ok(store->list_mail_events_without_bodies());
        ASSERT_EQ(all.size(), kMails);
    }

    // What the page must hold: the listing's order, filtered, then the offset and limit.
    MailEventPage expected(const MailEventPageQuery& q) const {
        const auto terms = mail_page_search_terms(q.search);
        MailEventPage page;
        for (const auto& e : all) {
            if (!mail_event_in_page_query(e, q, terms)) continue;
            if (page.total >= q.offset && page.events.size() < std::min<uint64_t>(q.limit, 500))
                page.events.push_back(e);
            ++page.total;
        }
        return page;
    }

    std::vector<MailEvent> all;
};

TEST_F(MailPages, EveryFilterAndSearchReachesEveryStoredMailWithItsCount) {
    using D = MailDecision;
    struct Case {
        std::string name;
        MailEventPageQuery query;
        uint64_t total;
    };
    const std::vector<Case> cases = {
        {"the first page", {.limit = 50}, kMails},
        {"a page past the newest thousand", {.offset = 1200, .limit = 100}, kMails},
        {"the last, short page", {.offset = 1480, .limit = 50}, kMails},
        {"past the end", {.offset = 5000, .limit = 50}, kMails},
        {"no rows asked for", {.limit = 0}, kMails},
        {"more than a page allows", {.limit = 5000}, kMails},
        {"one decision", {.decisions = std::vector{D::Ignored}, .offset = 250, .limit = 40}, kMails / 5},
        {"the inbox's decisions",
         {.decisions = std::vector{D::Protected, D::Important, D::Normal, D::Pending}, .offset = 1100, .limit = 100},
         kMails - kMails / 5},
        {"no decision at all", {.decisions = std::vector<D>{}, .limit = 10}, 0},
        {"one mailbox", {.mailbox_id = "mb2", .offset = 450, .limit = 100}, kMails / 3},
        {"a mailbox nobody has", {.mailbox_id = "nope", .limit = 10}, 0},
        // Three or more characters go through the trigram index; case is ignored.
        {"a word in the subject only an old mail has", {.search = "quokka", .limit = 10}, 1},
        {"a phrase of two words", {.search = " ZEBRA quokka ", .limit = 10}, 1},
        {"words that are apart", {.search = "zebra expedition", .limit = 10}, 0},
        {"a sender word, filtered by mailbox",
         {.mailbox_id = "mb1", .search = "digest@news", .offset = 30, .limit = 100},
         143},
        {"a CJK term in the preview", {.search = "确认预算", .offset = 600, .limit = 100}, kMails / 2},
        // The index folds case beyond ASCII as well; the LIKE test keeps the scan's matches only.
        {"letters beyond ASCII", {.search = "RÉSUMÉ", .limit = 10}, 1},
        {"letters beyond ASCII in another case", {.search = "été", .limit = 10}, 0},
        {"a term with a wildcard in the index's reach", {.search = "%_off", .offset = 10, .limit = 100}, 137},
        // Shorter terms are found by a scan; LIKE wildcards are taken literally.
        {"a two-character term", {.search = "#7", .limit = 100}, 111},  // #7, #7x and #7xx
        {"a percent sign and an underscore", {.search = "50%_off", .offset = 100, .limit = 100}, 137},
        {"a bare underscore", {.search = "_", .limit = 10}, 137},
        {"blank text is no filter", {.search = "  \t ", .offset = 1490, .limit = 50}, kMails},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MailEventPage page = ok(store->list_mail_event_page(c.query));
        const MailEventPage want = expected(c.query);
        EXPECT_EQ(page.total, want.total);
        EXPECT_EQ(ids(page.events), ids(want.events));
        EXPECT_EQ(page.total, c.total);
    }
    EXPECT_EQ(ids(ok(store->list_mail_event_page({.search = "quokka", .limit = 10})).events),
              std::vector<std::string>{"e1400"});
    // A NUL would end the full-text query's text: such a term is no error, it goes through the scan.
    EXPECT_TRUE(store->list_mail_event_page({.search = std::string("quo\0kka", 7), .limit = 10}));
}

TEST_F(MailPages, RowsComeWithoutBodiesAsTheListingGivesThemAndInItsOrder) {
    const MailEventPage page = ok(store->list_mail_event_page({.offset = 1000, .limit = 500}));
    ASSERT_EQ(page.events.size(), 500u);
    for (size_t i = 0; i < page.events.size(); ++i) EXPECT_EQ(page.events[i], all[1000 + i]) << i;
    EXPECT_FALSE(page.events[0].body_html.has_value());
    // Equal receive times keep the order of storing: e1009 was stored after e1008 at the same time.
    const auto at = [&](std::string_view id) {
        return std::ranges::find(page.events, id, &MailEvent::id) - page.events.begin();
    };
    EXPECT_EQ(at("e1009"), at("e1008") + 1);
}

TEST_F(MailPages, AVisitSeesEveryMailOnceWithoutBodies) {
    std::set<std::string> seen;
    size_t visits = 0;
    bool bodies = false;
    ok(store->visit_mail_events_without_bodies([&](const MailEvent& e) {
        ++visits;
        seen.insert(e.id);
        bodies = bodies || e.body_html.has_value();
    }));
    EXPECT_EQ(visits, kMails);
    EXPECT_EQ(seen.size(), kMails);
    EXPECT_FALSE(bodies);
}

}  // namespace
}  // namespace pellora::core
