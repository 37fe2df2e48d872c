// The mail tallies the store keeps as counters: after every kind of write they equal what reading
// every mail gives (the base class's way, which is also the rule the counters follow), and a file made
// before them gets them filled at its first open.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;

// Checks that a store's counters for mail agree with a slow reading of the same mail. The fixture
// fills a store with seven varied mails, and expect_tallies_match asks each question twice, once
// of the store and once of the CoreStorage implementation it derives from. The tests then change
// mail, rules and mailboxes, fail a batch, put NUL characters into texts, or close the store and
// rework its SQLite schema through a second handle, and compare again after each change. A few
// fixed numbers stand beside the comparisons, so that two equally wrong answers don't pass
// unnoticed.
MailRule rule(std::string id) {
    MailRule r = MailRule::with_predicate(RuleType::Allow, "x", {}, RuleAction::AiJudge, 0);
    r.id = std::move(id);
    return r;
}

// GoogleTest builds a new fixture object and runs SetUp for each TEST_F, so the tests start from
// the same seven mails and may change them freely. Several expected values below are worked out
// from these seeds; a change to one of them has to be carried through there.
class MailTallies : public StoreTest {
protected:
    void SetUp() override {
        // rule_a is there before the mail, so its count grows as mail is inserted. rule_b is left
        // out although e03 and e04 name it; a later step saves it to see mail counted that was
        // stored before its rule.
        ok(store->save_mail_rule(rule("rule_a")));
        struct Seed {
            std::string id, mailbox, received, subject, sender;
            std::optional<std::string> preview;
            MailDecision decision;
            PrivacyLevel level;
            bool processed, ai_done;
            std::optional<std::string> reason;
        };
        // The senders cover the forms an identity is made from: an address in brackets, a bare one
        // with blanks around it (U+3000 too), empty brackets, two pairs of brackets and a bracket
        // never closed. The times hold a tie (e01 and e05), a fraction of a second (e02) and the
        // same calendar day a year apart (e01 and e04).
        const std::vector<Seed> seeds = {
            {"e01", "mb1", "2025-03-01T08:00:00Z", "Invoice March", "Alice <Alice@Example.COM>", "pay it",
             MailDecision::Normal, PrivacyLevel::S3MailHeader, true, false, "no allow rule matched"},
            {"e02", "mb1", "2025-03-01T07:59:59.5Z", "hello", "  bob@example.com\u3000", "due Friday",
             MailDecision::Important, PrivacyLevel::S4MailBody, true, true, "matched rule rule_a"},
            {"e03", "mb2", "2025-02-28T23:59:59Z", "verification", "Team <>", "code 1234",
             MailDecision::Ignored, PrivacyLevel::S3MailHeader, true, false, "blocked by rule rule_b"},
            {"e04", "mb2", "2024-03-01T08:00:00Z", "周报 截止", "财务 <finance@corp.example", std::nullopt,
             MailDecision::Protected, PrivacyLevel::S5Attachment, true, false, "protected by rule rule_a, rule_b"},
            {"e05", "mb1", "2025-03-01T08:00:00Z", "plain", "a <x> b <alice@example.com>", "nothing here",
             MailDecision::Pending, PrivacyLevel::S3MailHeader, false, false, std::nullopt},
            {"e06", "mb1", "2025-02-01T00:00:00Z", "OTP", "ALICE@example.com", "", MailDecision::Normal,
             PrivacyLevel::S3MailHeader, true, false, "model said rule_a"},
            // A keyword across the space between subject and preview.
            {"e07", "mb3", "2025-03-01T01:00:00Z", "verification", "carol <carol@example.com>", "code",
             MailDecision::Normal, PrivacyLevel::S3MailHeader, true, true, "x"},
        };
        for (size_t i = 0; i < seeds.size(); ++i) {
            const Seed& s = seeds[i];
            MailEvent e = mail(s.id, s.mailbox, std::to_string(i + 1), std::nullopt, ts(s.received), s.subject, s.sender);
            e.body_preview = s.preview;
            // With a body in every seed, a listing that should carry bodies can be told from one
            // that drops them.
            e.body_html = "<p>body</p>";
            e.decision = s.decision;
            e.privacy_level = s.level;
            // Taken in on two days, neither always the day received.
            e.created_at = ts(i % 2 == 0 ? "2025-03-02T10:00:00Z" : "2025-02-28T23:00:00Z");
            // Times are set just for the seeds that ask for them, so e05 stays unprocessed, and
            // e02 and e07 alone count as done by the AI.
            if (s.processed) e.processed_at = ts("2025-03-01T09:00:00Z");
            if (s.ai_done) e.ai_processed_at = ts("2025-03-01T09:00:01Z");
            e.decision_reason = s.reason;
            ok(store->insert_mail_event(e));
        }
    }

    void expect_tallies_match() {
        // A call qualified with CoreStorage:: skips virtual dispatch, so the right-hand side runs
        // the base implementation on the very same data while the left-hand side runs the store's
        // own. A new counter needs such a pair here to be covered by all the tests.
        CoreStorage& base = *store;
        EXPECT_EQ(ok(store->list_mail_day_tallies()), ok(base.CoreStorage::list_mail_day_tallies()));
        // The seeds were taken in on 2025-02-28 and 2025-03-02. The dated bounds lie between those
        // days, on the later one and after both.
        for (const char* since : {"", "2025-03-01", "2025-03-02", "2025-03-03"})
            EXPECT_EQ(ok(store->list_mail_scan_day_tallies_since(since)),
                      ok(base.CoreStorage::list_mail_scan_day_tallies_since(since)));
        EXPECT_EQ(ok(store->top_mail_senders(100)), ok(base.CoreStorage::top_mail_senders(100)));
        EXPECT_EQ(ok(store->top_mail_senders(2)), ok(base.CoreStorage::top_mail_senders(2)));
        for (uint64_t min : {1, 2, 3})
            EXPECT_EQ(ok(store->list_hinted_mail_without_ai(min, 100)),
                      ok(base.CoreStorage::list_hinted_mail_without_ai(min, 100)));
        // Here too the limit makes the order count: both ways must agree on which mail comes
        // first, not just on the set.
        EXPECT_EQ(ok(store->list_hinted_mail_without_ai(1, 1)), ok(base.CoreStorage::list_hinted_mail_without_ai(1, 1)));
        EXPECT_EQ(ok(store->count_mail_naming_rules()), ok(base.CoreStorage::count_mail_naming_rules()));
        // An id that isn't stored and an order that isn't by time: both ways have to treat them
        // alike.
        const std::vector<std::string> asked = {"e07", "gone", "e01", "e02"};
        EXPECT_EQ(ok(store->list_mail_events_by_id_without_bodies(asked)),
                  ok(base.CoreStorage::list_mail_events_by_id_without_bodies(asked)));
        // Whole, in the listing's order, each once.
        const std::vector<std::string> members = {"e05", "gone", "e07", "e01", "e05"};
        EXPECT_EQ(ok(store->list_mail_events_by_id(members)), ok(base.CoreStorage::list_mail_events_by_id(members)));
        // The page counts come from the tallies.
        for (const auto& query : {MailEventPageQuery{.limit = 1},
                                  MailEventPageQuery{.decisions = std::vector{MailDecision::Normal, MailDecision::Ignored},
                                                     .mailbox_id = "mb1", .limit = 1}}) {
            // Only the totals are compared. In the seeds e01 and e06 fit the second query, being
            // Normal mail in mb1, so more mail matches than the limit of 1 lets onto the page.
            EXPECT_EQ(ok(store->list_mail_event_page(query)).total, ok(base.CoreStorage::list_mail_event_page(query)).total);
        }
        // The bound is exactly the time e02 was received, half a second before 08:00:00, so a
        // comparison that drops the fraction or treats the bound itself differently shows up.
        EXPECT_EQ(ids(ok(store->list_mail_events_received_since(ts("2025-03-01T07:59:59.5Z")))),
                  ids(ok(base.CoreStorage::list_mail_events_received_since(ts("2025-03-01T07:59:59.5Z")))));
    }
};

TEST_F(MailTallies, CountersGiveWhatReadingTheMailGives) {
    expect_tallies_match();
    // Equal times (e01, e05) in the order stored, and with their bodies.
    const auto whole = ok(store->list_mail_events_by_id(std::vector<std::string>{"e07", "e05", "e01"}));
    // The ids were asked for as e07, e05, e01 but come back newest first: the two mails of 08:00,
    // then e07 of 01:00.
    EXPECT_EQ(ids(whole), (std::vector<std::string>{"e01", "e05", "e07"}));
    EXPECT_EQ(whole[0].body_html, std::optional<std::string>("<p>body</p>"));
    EXPECT_TRUE(ok(store->list_mail_events_by_id(std::vector<std::string>{})).empty());
    // Spot checks of the rules themselves.
    EXPECT_EQ(mail_sender_identity("Alice <Alice@Example.COM>"), "alice@example.com");
    // Empty brackets hold no address, so the whole sender in lower case becomes the identity.
    EXPECT_EQ(mail_sender_identity("Team <>"), "team <>");
    // The last pair of brackets counts: the x in the first pair is passed over.
    EXPECT_EQ(mail_sender_identity("a <x> b <alice@example.com>"), "alice@example.com");
    // Without a closing bracket the text isn't taken apart, and the whole of it is the identity.
    EXPECT_EQ(mail_sender_identity("财务 <finance@corp.example"), "财务 <finance@corp.example");
    const auto top = ok(store->top_mail_senders(1));
    // ASSERT ends the test here if the list is empty, before top[0] is read.
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].identity, "alice@example.com");
    // e01, e05 and e06, written in three different ways, fall under one identity.
    EXPECT_EQ(top[0].mails, 3u);
    // e02, e04 and e06 have rule_a somewhere in their reason, e06 without the usual wording.
    // rule_b is missing from the map because no such rule is saved yet.
    EXPECT_EQ(ok(store->count_mail_naming_rules()), (std::unordered_map<std::string, uint64_t>{{"rule_a", 3}}));
}

// Every kind of write keeps the counters equal to the mail, one after the other.
TEST_F(MailTallies, EveryWriteKeepsTheCountersInStep) {
    // Reads the mail, edits the copy and writes the whole mail back, so the store itself has to
    // find out which counters the change touches. The id must be of a stored mail, as the result
    // is dereferenced at once.
    const auto change = [&](const std::string& id, const std::function<void(MailEvent&)>& edit) {
        auto e = *ok(store->get_mail_event(id));
        edit(e);
        ok(store->update_mail_event(e));
    };
    struct Step {
        std::string name;
        std::function<void()> run;
    };
    // The steps build on one another, so their order matters. e03 and e04 are edited before their
    // mailbox mb2 is removed, and rule_b is saved twice in a row to show that a second save
    // doesn't count its mail again.
    const std::vector<Step> steps = {
        {"decision and processing", [&] { change("e05", [](MailEvent& e) { e.mark_decision(MailDecision::Ignored, "blocked by rule rule_a", PrivacyLevel::S3MailHeader); }); }},
        {"AI result", [&] { change("e01", [](MailEvent& e) { e.ai_processed_at = ts("2025-03-02T00:00:00Z"); }); }},
        {"bodies only", [&] { change("e02", [](MailEvent& e) { e.body_html = "<p>other</p>"; }); }},
        {"subject loses its hint", [&] { change("e01", [](MailEvent& e) { e.subject = "hi"; e.body_preview = "x"; }); }},
        {"sender", [&] { change("e06", [](MailEvent& e) { e.sender = "Dan <dan@example.com>"; }); }},
        {"a sender's newest mail goes to another sender", [&] {
             for (const char* id : {"e01", "e05"}) change(id, [](MailEvent& e) { e.sender = "Eve <eve@example.com>"; });
         }},
        {"privacy level", [&] { change("e03", [](MailEvent& e) { e.privacy_level = PrivacyLevel::S4MailBody; }); }},
        {"stored time", [&] { change("e04", [](MailEvent& e) { e.created_at = ts("2025-03-05T00:00:00Z"); }); }},
        {"a new rule counts the mail that names it", [&] { ok(store->save_mail_rule(rule("rule_b"))); }},
        {"saving a rule again", [&] { ok(store->save_mail_rule(rule("rule_b"))); }},
        {"a rule id that names every reason", [&] { ok(store->save_mail_rule(rule("rule"))); }},
        {"a removed rule", [&] { ok(store->delete_mail_rule("rule_a")); }},
        {"a removed mailbox", [&] { ok(store->delete_mailbox_local_data("mb2")); }},
        {"mail stored after", [&] {
             MailEvent e = mail("e08", "mb1", "8", std::nullopt, ts("2025-03-01T08:10:00Z"), "bill 账单", "alice@example.com");
             e.decision_reason = "matched rule rule_b";
             ok(store->insert_mail_event(e));
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        // Comparing after each step, under its trace name, ties a drift to the write that caused
        // it rather than to the end of the run.
        expect_tallies_match();
    }
    // After clearing, a comparison of the two ways could pass with leftovers in both, so emptiness
    // is checked directly.
    ok(store->clear_all());
    EXPECT_TRUE(ok(store->list_mail_day_tallies()).empty());
    EXPECT_TRUE(ok(store->top_mail_senders(10)).empty());
}

// A write batch that fails leaves the counters as they were.
TEST_F(MailTallies, AFailedBatchUndoesItsCounts) {
    const auto before = ok(store->list_mail_day_tallies());
    // The insert itself succeeds, so there is a write to undo when the callback then returns an
    // error.
    auto r = store->write_batch([&]() -> CoreResult<void> {
        ok(store->insert_mail_event(mail("e09", "mb1", "9", std::nullopt, ts("2025-03-01T08:00:00Z"))));
        return std::unexpected(CoreError::storage("stop"));
    });
    EXPECT_FALSE(r);
    // The comparison with the mail isn't enough by itself: if the batch had left both e09 and its
    // count behind, the two ways would still agree. The copy taken beforehand rules that out.
    EXPECT_EQ(ok(store->list_mail_day_tallies()), before);
    expect_tallies_match();
}

// A NUL inside a subject, a sender or a preview ends no text early: the counters read the whole of it, as
// reading the mail does, and a change behind the NUL moves them.
TEST_F(MailTallies, ANulCutsNoText) {
    using namespace std::string_literals;
    // Stores a mail that is processed and Normal but has no AI time, so its hints alone decide
    // whether it is listed as hinted mail without AI.
    const auto put = [&](std::string id, std::string subject, std::string sender, std::string preview) {
        MailEvent e = mail(id, "mb1", id, std::nullopt, ts("2025-03-01T10:00:00Z"), std::move(subject), std::move(sender));
        e.body_preview = std::move(preview);
        e.decision = MailDecision::Normal;
        e.processed_at = ts("2025-03-01T10:00:01Z");
        ok(store->insert_mail_event(e));
    };
    // The s suffix keeps the whole literal, while a conversion from a plain char pointer would
    // stop at the first NUL. The words and addresses that matter here stand behind it.
    put("n1", "hello\0 invoice due soon"s, "Bob\0 Smith <Bob@Example.com>"s, "see below");
    put("n2", "plain", "carol@example.com\0tail"s, "nothing\0 deadline friday"s);
    put("n3", "notes", "bob@example.com", "text with a written \\u0000 and a real\0 code"s);
    expect_tallies_match();
    const auto senders = ok(store->top_mail_senders(100));
    const auto find = [&](const std::string& identity) {
        return std::ranges::find(senders, identity, &MailSenderCount::identity);
    };
    ASSERT_NE(find("bob@example.com"), senders.end());
    EXPECT_EQ(find("bob@example.com")->mails, 3u);  // e02 as well
    EXPECT_NE(find("carol@example.com\0tail"s), senders.end());
    // n1 and n3 get in through words behind their NUL; up to there n1's subject is just "hello".
    // n2 doesn't reach the minimum of 2.
    EXPECT_EQ(ok(store->list_hinted_mail_without_ai(2, 100)), (std::vector<std::string>{"e01", "e06", "n1", "n3"}));

    const auto change = [&](const std::string& id, const std::function<void(MailEvent&)>& edit) {
        auto e = *ok(store->get_mail_event(id));
        edit(e);
        ok(store->update_mail_event(e));
    };
    // Old and new text are equal up to the NUL in this change and the two after it. A check for
    // changes that stopped there would see no difference and leave the counters stale. In n3 even
    // the length stays the same, "code" becoming "word".
    change("n1", [](MailEvent& e) { e.subject = "hello\0 nothing"s; });
    expect_tallies_match();
    change("n2", [](MailEvent& e) { e.sender = "carol@example.com\0other"s; });
    expect_tallies_match();
    change("n3", [](MailEvent& e) { e.body_preview = "text with a written \\u0000 and a real\0 word"s; });
    expect_tallies_match();
}

// A file whose derived columns were made by an earlier definition gets the current ones at its first open,
// with the triggers that read them, and is counted again.
TEST_F(MailTallies, OlderDerivedColumnsAreMadeAnewAtTheFirstOpen) {
    using namespace std::string_literals;
    MailEvent e = mail("n1", "mb1", "n1", std::nullopt, ts("2025-03-01T10:00:00Z"), "hello\0 invoice due"s,
                       "Bob\0 <bob@example.com>"s);
    ok(store->insert_mail_event(e));
    // The store is closed before its schema is reworked through the raw handle, and the open
    // further down is then a first open of the altered file.
    store.reset();
    // Triggers and indexes go first: SQLite refuses to drop a column that an index or a trigger
    // still uses.
    for (const char* t : {"mail_tally_ai", "mail_tally_ad", "mail_tally_au", "mail_sender_count_au",
                          "mail_rule_named_au", "mail_sender_fact_au"})
        raw.exec(std::string("DROP TRIGGER ") + t);
    for (const char* i : {"idx_mail_event_sender_identity", "idx_mail_event_hinted_without_ai"})
        raw.exec(std::string("DROP INDEX ") + i);
    for (const char* c : {"sender_identity", "scan_hints"})
        raw.exec(std::string("ALTER TABLE mail_event DROP COLUMN ") + c);
    raw.exec("ALTER TABLE mail_event ADD COLUMN sender_identity TEXT GENERATED ALWAYS AS "
             "(lower(json_extract(payload, '$.sender'))) VIRTUAL");
    // Gives 0 or 1 for a single word, and instr minds the case, so "Invoice March" in e01 gives 0.
    raw.exec("ALTER TABLE mail_event ADD COLUMN scan_hints INTEGER GENERATED ALWAYS AS "
             "(instr(json_extract(payload, '$.subject'), 'invoice') > 0) VIRTUAL");
    // The older trigger looks at the sender alone. Its text doesn't contain body_preview, which is
    // how the check after the open tells it from the current one.
    raw.exec("CREATE TRIGGER mail_sender_fact_au AFTER UPDATE OF payload ON mail_event WHEN "
             "json_extract(old.payload, '$.sender') IS NOT json_extract(new.payload, '$.sender') BEGIN "
             "DELETE FROM mail_sender_fact WHERE event_rowid = old.rowid; END");
    // The counters are made wrong on purpose: senders grouped by the older identities and each
    // tally one too high. Replacing the columns without counting again would leave these numbers
    // and fail the comparison.
    raw.exec("DELETE FROM mail_sender_count; INSERT INTO mail_sender_count SELECT sender_identity, count(*), "
             "max(received_at) FROM mail_event GROUP BY sender_identity; UPDATE mail_event_tally SET mails = mails + 1");
    store = open_store(file);
    expect_tallies_match();
    const auto trigger = raw.rows("SELECT sql FROM sqlite_master WHERE name = 'mail_sender_fact_au'");
    ASSERT_EQ(trigger.size(), 1u);
    EXPECT_NE(trigger[0][0]->find("body_preview"), std::string::npos);
    // The triggers made anew follow the next write.
    auto n1 = *ok(store->get_mail_event("n1"));
    n1.sender = "Bob\0 <carol@example.com>"s;
    ok(store->update_mail_event(n1));
    expect_tallies_match();
    store.reset();
    store = open_store(file);
    expect_tallies_match();
}

// The derived columns are partly made of one another. A file whose columns predate that (each made of the
// payload alone), or whose shared column was made by an earlier definition while those made of it were
// not, gets every derived value as a new file computes it, and its counters, at its first open.
TEST_F(MailTallies, DerivedColumnsMadeOfOthersAreMadeAnewWithThem) {
    using namespace std::string_literals;
    MailEvent n1 = mail("n1", "mb1", "n1", std::nullopt, ts("2025-03-01T10:00:00Z"), "hello\0 invoice due"s,
                        "Bob\0 <Bob@example.com>"s);
    n1.decision_reason = "matched rule rule_a\0 x"s;
    ok(store->insert_mail_event(n1));
    // hex shows every byte of a text, so a value cut at its NUL can't pass for the whole one. The
    // order by id lets the rows be compared one to one.
    constexpr std::string_view kValues =
        "SELECT id, hex(sender_identity), scan_hints, ai_done, ai_touched, hex(decision_reason), hex(rule_reason), "
        "privacy_level, hex(fts_subject), hex(fts_sender), fts_body_preview, fts_ai_summary FROM mail_event ORDER BY id";
    // Taken before the schema is touched. The cases change derived columns and never the payload,
    // so these rows stay the right answer for all of them.
    const Rows fresh = raw.rows(std::string(kValues));
    // The definition a new file gives a column, as the table's statement spells it.
    const std::string table = raw.value("SELECT sql FROM sqlite_master WHERE name = 'mail_event'");
    // Cuts a definition from the column's name up to and including ") VIRTUAL", which is 9
    // characters long. It needs the first place where the name is followed by a blank to be the
    // definition itself.
    const auto definition = [&](const std::string& column) {
        const size_t from = table.find(column + " ");
        return table.substr(from, table.find(") VIRTUAL", from) + 9 - from);
    };
    const std::string scan_hints = definition("scan_hints");
    // There is no IF EXISTS, so a second case using this also depends on the open before it having
    // made these triggers and indexes again.
    const std::string drop_users =
        "DROP TRIGGER mail_tally_ai; DROP TRIGGER mail_tally_ad; DROP TRIGGER mail_tally_au; "
        "DROP TRIGGER mail_sender_count_au; DROP TRIGGER mail_rule_named_au; "
        "DROP INDEX idx_mail_event_sender_identity; DROP INDEX idx_mail_event_hinted_without_ai; "
        "DROP INDEX idx_mail_event_rule_source; ";
    // Drops in the order given. SQLite refuses to drop a column that another generated column
    // reads, so a column has to be listed before those it is made of, as scan_hints is before
    // scan_text.
    const auto drop = [](std::initializer_list<const char*> columns) {
        std::string sql;
        for (const char* c : columns) sql += std::string("ALTER TABLE mail_event DROP COLUMN ") + c + "; ";
        return sql;
    };
    const auto add = [](const std::string& column) { return "ALTER TABLE mail_event ADD COLUMN " + column + "; "; };
    // The full-text and ends triggers, which read the searchable values.
    std::string drop_searching, make_searching;
    // In LIKE an underscore stands for any one character, so each pattern catches the insert,
    // delete and update triggers together. Their statements are kept so that they can be put back
    // word for word around an older column.
    for (const auto& t : raw.rows("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND (name LIKE "
                                  "'mail_event_fts_a_' OR name LIKE 'mail_event_tail_a_')")) {
        drop_searching += "DROP TRIGGER " + *t[0] + "; ";
        make_searching += *t[1] + "; ";
    }
    struct Older {
        std::string name, sql;
    };
    // In the second case scan_hints goes back with its current text and only scan_text is older;
    // in the third the triggers are current and fts_subject is older. Looking at the text of the
    // dependent column or trigger alone would find nothing to renew.
    const std::vector<Older> cases = {
        {"each column made of the payload alone",
         drop_users +
             drop({"sender_identity", "scan_hints", "rule_reason", "privacy_level", "scan_text", "sender_text",
                   "payload_whole"}) +
             add("sender_identity TEXT GENERATED ALWAYS AS (lower(json_extract(payload, '$.sender'))) VIRTUAL") +
             add("scan_hints INTEGER GENERATED ALWAYS AS (instr(json_extract(payload, '$.subject'), 'due') > 0) "
                 "VIRTUAL") +
             add("rule_reason TEXT GENERATED ALWAYS AS (json_extract(payload, '$.decision_reason')) VIRTUAL") +
             add("privacy_level TEXT GENERATED ALWAYS AS (json_extract(payload, '$.privacy_level')) VIRTUAL")},
        {"a shared column by an earlier definition",
         drop_users + drop({"scan_hints", "scan_text"}) +
             add("scan_text TEXT GENERATED ALWAYS AS (lower(json_extract(payload, '$.subject'))) VIRTUAL") +
             add(scan_hints)},
        {"a searchable value by an earlier definition",
         drop_searching + drop({"fts_subject"}) +
             add("fts_subject TEXT GENERATED ALWAYS AS (json_extract(payload, '$.subject')) VIRTUAL") +
             make_searching},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.reset();
        raw.exec(c.sql);
        // Makes every tally one too high, so the comparison below passes only if the open counted
        // again.
        raw.exec("UPDATE mail_event_tally SET mails = mails + 1");
        store = open_store(file);
        EXPECT_EQ(raw.rows(std::string(kValues)), fresh);
        expect_tallies_match();
    }
    // The triggers made anew store a new mail's text, a NUL made a blank.
    MailEvent n2 = mail("n2", "mb1", "n2", std::nullopt, ts("2025-03-01T11:00:00Z"), "late\0 report"s, "carol");
    // The rows compared so far are worked out on reading. This insert shows what the triggers
    // write into the search tables.
    ok(store->insert_mail_event(n2));
    // Two blanks are expected between the words: one made from the NUL and the one that already
    // followed it.
    EXPECT_EQ(raw.value("SELECT f.subject || '|' || f.sender FROM mail_event_fts f JOIN mail_event m ON m.rowid = "
                        "f.rowid WHERE m.id = 'n2'"),
              "late  report|carol");
    // The tails are the last two letters of the sender "carol" and of the subject ending in
    // "report". The inner ORDER BY puts ol before rt.
    EXPECT_EQ(raw.value("SELECT group_concat(tail, ',') FROM (SELECT tail FROM mail_event_tail WHERE event_rowid = "
                        "(SELECT rowid FROM mail_event WHERE id = 'n2') ORDER BY 1)"),
              "ol,rt");
}

// A file from before the counters: its mail and rules are counted at the first open, and only then.
TEST_F(MailTallies, OlderFileIsCountedAtItsFirstOpen) {
    store.reset();
    for (const char* t : {"mail_tally_ai", "mail_tally_ad", "mail_tally_au", "mail_sender_count_au",
                          "mail_rule_named_au", "mail_rule_named_ai", "mail_rule_named_ad", "mail_scan_tally_ai",
                          "mail_scan_tally_ad", "mail_scan_tally_au"})
        raw.exec(std::string("DROP TRIGGER ") + t);
    for (const char* i :
         {"idx_mail_event_sender_identity", "idx_mail_event_hinted_without_ai", "idx_mail_event_rule_source"})
        raw.exec(std::string("DROP INDEX ") + i);
    // The counter tables are dropped rather than emptied, so the open has to create them as well
    // as fill them from the mail and rules already in the file.
    for (const char* t : {"mail_event_tally", "mail_sender_count", "mail_rule_named_count", "mail_event_scan_tally"})
        raw.exec(std::string("DROP TABLE ") + t);
    for (const char* c : {"sender_identity", "scan_hints", "ai_done", "ai_touched", "decision_reason", "rule_reason",
                          "privacy_level"})
        raw.exec(std::string("ALTER TABLE mail_event DROP COLUMN ") + c);
    store = open_store(file);
    expect_tallies_match();
    EXPECT_EQ(ok(store->count_mail_naming_rules()), (std::unordered_map<std::string, uint64_t>{{"rule_a", 3}}));
    // Counts added a second time would show here: rule_a, for one, would stand at 6 against the 3
    // found by reading.
    store.reset();
    store = open_store(file);
    expect_tallies_match();
}

}  // namespace
}  // namespace pellora::core
