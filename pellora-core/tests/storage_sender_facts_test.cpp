// Sender facts beside the mail: which events lack them, how the triggers keep them in step with every
// write of the mail table, the tallies over them (kept beside them), and the first open of a file made
// before they existed.
#include <gtest/gtest.h>

#include <functional>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;

class SenderFacts : public StoreTest {
protected:
    void SetUp() override {
        for (int i = 1; i <= 3; ++i) {
            MailEvent e = mail("e" + std::to_string(i), "mb", std::to_string(i), std::nullopt,
                               ts("2025-03-01T08:00:00Z"), "Subject " + std::to_string(i),
                               i == 3 ? "bob@example.com" : "alice@example.com");
            e.body_html = "<p>body</p>";
            e.body_text = "body";
            e.body_preview = "preview";
            ok(store->insert_mail_event(e));
        }
    }

    std::vector<std::string> lacking() {
        auto listed = ok(store->list_mail_events_lacking_sender_facts(100));
        if (!listed) {
            ADD_FAILURE() << "the store keeps no facts";
            return {};
        }
        return ids(*listed);
    }
    void put_all() {
        std::vector<MailSenderFact> facts;
        const auto listed = ok(store->list_mail_events_lacking_sender_facts(100));
        for (const auto& e : listed.value()) facts.push_back({e.id, e.sender, e.subject.ends_with("2")});
        ok(store->put_mail_sender_facts(facts));
    }
    std::vector<MailSenderTally> all_tallies() { return ok(store->list_mail_sender_tallies(1)); }
    // The kept tallies are the facts summed, read both ways.
    void expect_tallies_are_the_facts() {
        std::vector<MailSenderTally> summed;
        for (const auto& r : raw.rows("SELECT identity, count(*), max(flagged) FROM mail_sender_fact "
                                      "GROUP BY identity ORDER BY identity"))
            summed.push_back({*r[0], std::stoull(*r[1]), *r[2] != "0"});
        EXPECT_EQ(ok(store->list_mail_sender_tallies(0)), summed);
        std::vector<std::string> identities;
        for (const auto& t : summed) identities.push_back(t.identity);
        identities.push_back("nobody@example.com");
        EXPECT_EQ(ok(store->tally_mail_senders(identities)), summed);
    }
};

// The tallies follow every write of the facts: a first put, a put that replaces an event's identity or
// flag, a change of the mail that drops its fact, a removed mailbox, a cleared store.
TEST_F(SenderFacts, TalliesAreTheFactsSummedAfterEveryWrite) {
    expect_tallies_are_the_facts();
    put_all();
    expect_tallies_are_the_facts();
    const std::vector<std::vector<MailSenderFact>> puts = {
        {{"e1", "bob@example.com", false}},
        {{"e1", "bob@example.com", true}, {"e3", "bob@example.com", true}},
        {{"e3", "bob@example.com", false}, {"e2", "alice@example.com", false}},
    };
    for (size_t i = 0; i < puts.size(); ++i) {
        SCOPED_TRACE(i);
        ok(store->put_mail_sender_facts(puts[i]));
        expect_tallies_are_the_facts();
    }
    EXPECT_EQ(all_tallies(),
              (std::vector<MailSenderTally>{{"alice@example.com", 1, false}, {"bob@example.com", 2, true}}));
    MailEvent e = *ok(store->get_mail_event("e1"));
    e.sender = "carol@example.com";
    ok(store->update_mail_event(e));
    expect_tallies_are_the_facts();
    EXPECT_EQ(all_tallies(),
              (std::vector<MailSenderTally>{{"alice@example.com", 1, false}, {"bob@example.com", 1, false}}));
    put_all();
    ok(store->delete_mailbox_local_data("mb"));
    expect_tallies_are_the_facts();
    EXPECT_TRUE(all_tallies().empty());
    ok(store->insert_mail_event(mail("e9", "mb", "9", std::nullopt, ts("2025-03-02T08:00:00Z"))));
    put_all();
    ok(store->clear_all());
    expect_tallies_are_the_facts();
    EXPECT_EQ(raw.count("mail_sender_tally"), 0);
}

// A file with facts from before the tallies: they are summed at its first open, and only then.
TEST_F(SenderFacts, OlderFileHasItsFactsSummedAtItsFirstOpen) {
    put_all();
    store.reset();
    for (const char* t : {"mail_sender_tally_ai", "mail_sender_tally_au", "mail_sender_tally_ad"})
        raw.exec(std::string("DROP TRIGGER ") + t);
    raw.exec("DROP TABLE mail_sender_tally");
    store = open_store(file);
    expect_tallies_are_the_facts();
    EXPECT_EQ(all_tallies(), (std::vector<MailSenderTally>{{"alice@example.com", 2, true}, {"bob@example.com", 1, false}}));
    store.reset();
    store = open_store(file);
    ok(store->put_mail_sender_facts(std::vector<MailSenderFact>{{"e3", "alice@example.com", false}}));
    expect_tallies_are_the_facts();
    EXPECT_EQ(all_tallies(), (std::vector<MailSenderTally>{{"alice@example.com", 3, true}}));
}

TEST_F(SenderFacts, StoredMailLacksFactsUntilTheyArePutAndListsWithoutBodies) {
    auto listed = *ok(store->list_mail_events_lacking_sender_facts(2));
    ASSERT_EQ(ids(listed), (std::vector<std::string>{"e1", "e2"}));
    EXPECT_FALSE(listed[0].body_html);
    EXPECT_EQ(listed[0].body_preview, "preview");
    EXPECT_EQ(listed[0].sender, "alice@example.com");

    ok(store->put_mail_sender_facts(std::vector<MailSenderFact>{{"e1", "alice@example.com", false},
                                                                {"gone", "nobody@example.com", true}}));
    EXPECT_EQ(lacking(), (std::vector<std::string>{"e2", "e3"}));
    put_all();
    EXPECT_TRUE(lacking().empty());
    EXPECT_EQ(all_tallies(), (std::vector<MailSenderTally>{{"alice@example.com", 2, true}, {"bob@example.com", 1, false}}));
    EXPECT_EQ(ok(store->list_mail_sender_tallies(2)), (std::vector<MailSenderTally>{{"alice@example.com", 2, true}}));
    const std::vector<std::string> asked = {"bob@example.com", "nobody@example.com", "bob@example.com"};
    EXPECT_EQ(ok(store->tally_mail_senders(asked)), (std::vector<MailSenderTally>{{"bob@example.com", 1, false}}));
}

// Only a change of what the facts are made of brings an event back; its stale fact is gone at once.
TEST_F(SenderFacts, WritesOfTheMailTableKeepTheFactsInStep) {
    struct Case {
        std::string name;
        std::function<void(MailEvent&)> change;
        bool lacks_again;
    };
    const std::vector<Case> cases = {
        {"decision and AI result", [](MailEvent& e) { e.decision = MailDecision::Important; e.ai_summary = "s"; }, false},
        {"bodies", [](MailEvent& e) { e.body_html = "<p>other</p>"; }, false},
        {"subject", [](MailEvent& e) { e.subject = "Invoice"; }, true},
        {"subject behind a NUL", [](MailEvent& e) { e.subject = std::string("Invoice\0 due", 12); }, true},
        {"body preview", [](MailEvent& e) { e.body_preview = "due Friday"; }, true},
        // Last: alice has one mail fewer from here on.
        {"sender", [](MailEvent& e) { e.sender = "carol@example.com"; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_all();
        MailEvent e = *ok(store->get_mail_event("e1"));
        c.change(e);
        ok(store->update_mail_event(e));
        EXPECT_EQ(lacking(), c.lacks_again ? std::vector<std::string>{"e1"} : std::vector<std::string>{});
        EXPECT_EQ(ok(store->tally_mail_senders(std::vector<std::string>{"alice@example.com"}))[0].mails,
                  c.lacks_again ? 1u : 2u);
    }
    put_all();
    ok(store->retire_stale_mail_uids("mb", 7));
    EXPECT_TRUE(lacking().empty());

    ok(store->delete_mailbox_local_data("mb"));
    EXPECT_TRUE(all_tallies().empty());
    ok(store->insert_mail_event(mail("e9", "mb", "9", std::nullopt, ts("2025-03-02T08:00:00Z"))));
    EXPECT_EQ(lacking(), std::vector<std::string>{"e9"});
    ok(store->clear_all());
    EXPECT_TRUE(lacking().empty());
    EXPECT_EQ(raw.count("mail_sender_fact") + raw.count("mail_sender_fact_lacking"), 0);
}

// A file from before the facts: its mail lacks them all at the first open, and only then.
TEST_F(SenderFacts, OlderFileLacksFactsForAllItsMailOnce) {
    put_all();
    store.reset();
    raw.exec("DROP TABLE mail_sender_fact");
    raw.exec("DROP TABLE mail_sender_fact_lacking");
    for (const char* t : {"mail_sender_fact_ai", "mail_sender_fact_au", "mail_sender_fact_ad"})
        raw.exec(std::string("DROP TRIGGER ") + t);
    store = open_store(file);
    EXPECT_EQ(lacking(), (std::vector<std::string>{"e1", "e2", "e3"}));
    put_all();
    store.reset();
    store = open_store(file);
    EXPECT_TRUE(lacking().empty());
    EXPECT_EQ(all_tallies().size(), 2u);
}

}  // namespace
}  // namespace pellora::core
