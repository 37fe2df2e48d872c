// The inbox's page search and the mail search find exactly what the matching rule finds, over random mail
// whose texts mix CJK, Latin of both cases, the LIKE wildcards and escape, quotes, ß, é and the two signs
// the full-text index folds to ASCII letters (U+212A Kelvin sign to k, U+017F long s to s), after inserts,
// changes, removals and a reopening of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;

// The characters random texts and terms are made of.
const std::vector<std::string>& pieces() {
    static const std::vector<std::string> p = {
        "预", "算", "表", "k", "K", "s", "S", "ss", "a", "A", "e", "%", "_", "\\", "'", "\"", " ", "ß", "é", "É",
        "\u212A", "\u017F", "\u212Ae", "s\u017F"};
    return p;
}

class RandomSearch : public StoreTest {
protected:
    std::string random_text(size_t most) {
        std::string out;
        for (size_t n = rng() % (most + 1); n > 0; --n) out += pieces()[rng() % pieces().size()];
        return out;
    }
    std::string random_term() {
        std::string out;
        while (out.empty() || text::trim(out).empty()) out = random_text(3);
        return out;
    }
    void give_texts(MailEvent& e) {
        e.subject = random_text(6);
        e.sender = random_text(4) + "@x.org";
        e.body_preview = rng() % 4 ? std::optional(random_text(8)) : std::nullopt;
        e.ai_summary = rng() % 3 ? std::optional(random_text(5)) : std::nullopt;
    }

    void insert(int count) {
        for (int i = 0; i < count; ++i, ++stored) {
            MailEvent e = mail("r" + std::to_string(stored), "mb", std::to_string(stored), std::nullopt,
                               ts("2025-01-01T00:00:00Z").add_seconds(stored * 60).value());
            give_texts(e);
            ok(store->insert_mail_event(e));
        }
    }
    void change(int count) {
        for (int i = 0; i < count; ++i) {
            auto e = ok(store->get_mail_event("r" + std::to_string(rng() % stored)));
            if (!e) continue;
            give_texts(*e);
            ok(store->update_mail_event(*e));
        }
    }
    void remove(int count) {
        for (int i = 0; i < count; ++i)
            raw.exec("DELETE FROM mail_event WHERE id = 'r" + std::to_string(rng() % stored) + "'");
    }

    // Random terms, each searched by page and by the mail search, against the rule.
    void expect_searches_as_the_rule(const char* when) {
        SCOPED_TRACE(when);
        int differing = 0;
        // What the rule reads of the store, which the searches leave as it is.
        const auto listed = ok(store->list_mail_events_without_bodies());
        const auto for_search = mail_for_the_search_rule(*store);
        for (int i = 0; i < 120; ++i) {
            const std::string term = random_term();
            MailEventPageQuery q;
            q.search = term;
            q.limit = 500;
            const auto page = ok(store->list_mail_event_page(q));
            const auto want = page_by_the_rule(listed, q);
            const bool same_page = ids(page.events) == ids(want.events) && page.total == want.total;
            // At the highest limit, every mail holding a term is a candidate of both passes (there are
            // fewer than either takes), so that bm25's order cannot decide which ones come back.
            const bool same_search = ids(store->search_mail_events_fts(term, 50)) == search_by_the_rule(for_search, term, 50);
            if (!same_page || !same_search) {
                if (++differing <= 5)
                    ADD_FAILURE() << "\"" << term << "\": page " << page.total << " against " << want.total
                                  << (same_search ? "" : "; the mail search differs");
            }
        }
        EXPECT_EQ(differing, 0);
    }

    std::mt19937_64 rng{20250301};
    int64_t stored = 0;
};

TEST_F(RandomSearch, FindsWhatTheRuleFindsThroughInsertsChangesRemovalsAndAReopening) {
    insert(160);
    expect_searches_as_the_rule("after the inserts");
    change(60);
    remove(30);
    insert(20);
    expect_searches_as_the_rule("after changes and removals");
    store.reset();
    store = open_store(file);
    expect_searches_as_the_rule("after reopening");
}

}  // namespace
}  // namespace pellora::core
