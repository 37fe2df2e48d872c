// The mail event store: duplicate look-up, insert conflicts, updates, listing order, the row codec.
#include <gtest/gtest.h>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;

// Checks the mail event store from two sides: the tests write and read through the store's own
// calls, then look at the same database with plain SQL through raw. Three seeded events, two in
// mailbox mb and one in other, differ in uid, Message-ID and received time so that look-ups and
// orderings have one right answer. Failed writes are checked by their error text and by the rows
// that remain. The bulk insert is measured against a second database that is filled one event at a
// time.
class MailStore : public StoreTest {
protected:
    void SetUp() override {
        ok(store->insert_mail_event(mail("e1", "mb", "1", "<m1@x>", ts("2025-03-01T08:00:00Z"))));
        ok(store->insert_mail_event(mail("e2", "mb", "2", std::nullopt, ts("2025-03-01T09:00:00Z"))));
        ok(store->insert_mail_event(mail("e3", "other", "1", "<m3@x>", ts("2025-03-01T07:00:00Z"))));
    }
};

// A match needs the same mailbox and then either the same uid or the same Message-ID. Uid 1 exists
// in both mailboxes, so mb gives e1 and other gives e3. An absent Message-ID is no value to match
// on: uid 5 without one finds nothing, although e2 has none either.
TEST_F(MailStore, FindByUidOrMessageId) {
    struct Case {
        std::string name;
        std::string mailbox, uid;
        std::optional<std::string> message_id;
        std::optional<std::string> expected;
    };
    std::vector<Case> cases = {
        {"same uid", "mb", "1", std::nullopt, "e1"},
        {"new uid, same message id", "mb", "9", "<m1@x>", "e1"},
        {"same uid, other message id", "mb", "2", "<new@x>", "e2"},
        {"uid of another mailbox", "other", "1", std::nullopt, "e3"},
        {"message id of another mailbox", "mb", "7", "<m3@x>", std::nullopt},
        {"absent message id matches no event without one", "mb", "5", std::nullopt, std::nullopt},
        {"unknown mailbox", "none", "1", "<m1@x>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = ok(store->find_mail_event(c.mailbox, c.uid, c.message_id));
        // ASSERT leaves the test when only one side has a value, so c.expected is dereferenced
        // below only when both have one.
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(found->id, *c.expected);
        }
    }
}

TEST_F(MailStore, InsertConflictsAreStorageErrorsAndWriteNothing) {
    struct Case {
        std::string name;
        MailEvent event;
        std::string display;
    };
    // Each event breaks exactly one constraint, so the message must name a known one: uid 8 and
    // uid 9 are free in mb, and the first event has no Message-ID. The subject Dup marks all three
    // for the search for leftovers below.
    std::vector<Case> cases = {
        {"same mailbox and uid", mail("e4", "mb", "1", std::nullopt, ts("2025-03-02T00:00:00Z"), "Dup"),
         "storage error: UNIQUE constraint failed: mail_event.mailbox_id, mail_event.message_uid"},
        {"same mailbox and message id", mail("e5", "mb", "8", "<m1@x>", ts("2025-03-02T00:00:00Z"), "Dup"),
         "storage error: UNIQUE constraint failed: mail_event.mailbox_id, mail_event.message_id"},
        {"same id", mail("e1", "mb", "9", std::nullopt, ts("2025-03-02T00:00:00Z"), "Dup"),
         "storage error: UNIQUE constraint failed: mail_event.id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(store->insert_mail_event(c.event), CoreErrorKind::Storage, c.display);
    }
    // Newest received first: 09:00, 08:00, 07:00. The rejected events are dated a day later and
    // would lead the list had one been stored.
    EXPECT_EQ(ids(store->list_mail_events()), (std::vector<std::string>{"e2", "e1", "e3"}));
    EXPECT_EQ(raw.count("mail_event_fts"), 3);
    EXPECT_EQ(raw.value("SELECT count(*) FROM mail_event_fts WHERE subject = 'Dup'"), "0");

    // Mail without a Message-ID never conflicts on it.
    ok(store->insert_mail_event(mail("e6", "mb", "6", std::nullopt, ts("2025-03-02T00:00:00Z"))));
}

// What the store keeps of its mail, row by row: the events, their full-text rows, and what the triggers
// keep beside them.
Rows mail_tables(RawDb& db) {
    Rows out;
    // Rowids are part of the reading, so two databases compare equal only when their events also
    // sit under the same numbers.
    for (const char* sql :
         {"SELECT rowid, id, mailbox_id, message_uid, message_id, decision, received_at, processed_at, payload, "
          "bodies FROM mail_event ORDER BY rowid",
          "SELECT rowid, event_id, subject, sender, body_preview, ai_summary FROM mail_event_fts ORDER BY rowid",
          "SELECT * FROM mail_event_tally", "SELECT * FROM mail_sender_count", "SELECT * FROM mail_rule_named_count",
          "SELECT * FROM mail_sender_fact_lacking", "SELECT * FROM mail_event_version",
          "SELECT * FROM mail_event_body ORDER BY event_rowid"}) {
        auto rows = db.rows(sql);
        // The statement's text goes in as a row of one cell before its results, so that rows of
        // neighbouring tables cannot be mistaken for each other when two readings are compared.
        out.push_back({std::string(sql)});
        out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
}

TEST_F(MailStore, ManyAtOnceStoreWhatOneByOneStoresOrNothing) {
    // More than one statement's worth, with and without Message-IDs, bodies, senders and hint words.
    std::vector<MailEvent> events;
    // The remainders mix the variants in one run. Uids become 10, 11 and so on up to 1149 and
    // never meet the seeded 1 and 2. The received offset is i * 37 modulo 500, so event 13 lies at
    // 481 seconds and event 14 at 18: arrival order and insert order differ, yet no two offsets
    // are equal, as 37 and 500 share no factor.
    for (int i = 0; i < 150; ++i) {
        const std::string n = std::to_string(i);
        auto e = mail("n" + n, i % 7 == 0 ? "other" : "mb", "1" + n,
                      i % 3 == 0 ? std::nullopt : std::optional<std::string>("<n" + n + "@x>"),
                      ok(ts("2025-03-02T00:00:00Z").add_seconds(i * 37 % 500)),
                      i % 4 == 0 ? "Invoice " + n : "第 " + n + " 封", "Person " + std::to_string(i % 9) + " <p" +
                                                                             std::to_string(i % 9) + "@x.example>");
        if (i % 2 == 0) e.body_preview = "预览 due " + n;
        if (i % 5 != 0) e.body_text = "正文 " + n;
        if (i % 6 == 0) e.body_html = "<p>" + n + "</p>";
        if (i % 3 == 1) {
            e.decision = MailDecision::Important;
            e.decision_reason = "rule_a";
            e.processed_at = ts("2025-03-02T01:00:00Z");
        }
        events.push_back(std::move(e));
    }
    // Both databases get this rule after the seeded events and before the 150, so that the
    // triggers meet the same state in both. A third of the events carry its id as their decision
    // reason.
    const std::string rule = "INSERT INTO mail_rule VALUES ('rule_a', '\"allow\"', 1, 1, '{}', 't')";
    raw.exec(rule);

    auto one_by_one = open_store(dir.path() / "one-by-one.sqlite3");
    RawDb other{dir.path() / "one-by-one.sqlite3"};
    ok(one_by_one->insert_mail_event(mail("e1", "mb", "1", "<m1@x>", ts("2025-03-01T08:00:00Z"))));
    ok(one_by_one->insert_mail_event(mail("e2", "mb", "2", std::nullopt, ts("2025-03-01T09:00:00Z"))));
    ok(one_by_one->insert_mail_event(mail("e3", "other", "1", "<m3@x>", ts("2025-03-01T07:00:00Z"))));
    other.exec(rule);
    for (const auto& e : events) ok(one_by_one->insert_mail_event(e));

    // A conflict anywhere, in the first statement's rows or past them, stores none of them, also inside
    // a batch, which goes on.
    for (size_t at : {size_t{0}, size_t{40}, size_t{149}}) {
        SCOPED_TRACE(at);
        // Taken anew in every round, because storing and deleting the event kept moves the counter
        // in mail_event_version.
        const auto before = mail_tables(raw);
        auto clashing = events;
        clashing[at].id = "e1";
        expect_error(store->insert_mail_events(clashing), CoreErrorKind::Storage,
                     "storage error: UNIQUE constraint failed: mail_event.id");
        EXPECT_TRUE(mail_tables(raw) == before);
        // The second clash is of another kind: the event gets its own id back but takes uid 2 of
        // mb, which e2 holds.
        clashing[at] = mail(events[at].id, "mb", "2", std::nullopt, ts("2025-03-02T00:00:00Z"));
        // The failed bulk insert is only looked at, not returned. The callback returns the result
        // of the second insert, so the batch commits with kept as its one new row: three seeded
        // events and this one make 4.
        ok(store->write_batch([&]() -> CoreResult<void> {
            EXPECT_FALSE(store->insert_mail_events(clashing));
            return store->insert_mail_event(mail("kept", "mb", "k", std::nullopt, ts("2025-03-02T00:00:00Z")));
        }));
        EXPECT_EQ(raw.count("mail_event"), 4);
        // Without this removal the next round would clash on the id kept, and the final comparison
        // would find an extra event.
        raw.exec("DELETE FROM mail_event WHERE id = 'kept'");
    }
    // Each round stored and removed one event.
    raw.exec("UPDATE mail_event_version SET version = version - 6");

    ok(store->insert_mail_events(events));
    EXPECT_TRUE(mail_tables(raw) == mail_tables(other));
    // Only 153 events exist, so a limit of 200 cuts nothing off and the whole result lists are
    // compared, order included.
    EXPECT_EQ(ids(store->search_mail_events_fts("Invoice", 200)), ids(one_by_one->search_mail_events_fts("Invoice", 200)));
    ok(store->insert_mail_events({}));
    EXPECT_EQ(raw.count("mail_event"), 153);
}

TEST_F(MailStore, ColumnsHoldTheCodecForms) {
    auto event = mail("e7", "mb", "7", std::nullopt, ts("2025-03-01T08:30:00.120Z"));
    event.decision = MailDecision::Important;
    event.processed_at = ts("2025-03-01T08:31:00Z");
    event.body_text = "Body";
    event.body_html = "<p>Body</p>";
    ok(store->insert_mail_event(event));
    auto row = raw.rows("SELECT mailbox_id, message_uid, message_id, decision, received_at, processed_at, "
                        "payload, bodies FROM mail_event WHERE id = 'e7'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], "mb");
    EXPECT_EQ(row[0][1], "7");
    EXPECT_EQ(row[0][2], std::nullopt);
    // Enum columns hold JSON text, quotes included, so plain SQL on them has to compare with the
    // quoted form.
    EXPECT_EQ(row[0][3], "\"important\"");
    EXPECT_EQ(row[0][4], "2025-03-01T08:30:00.120+00:00");
    EXPECT_EQ(row[0][5], "2025-03-01T08:31:00+00:00");
    // The payload is the event's JSON form without its bodies; without a preview the text stays in it.
    EXPECT_EQ(row[0][6], raw.value("SELECT json_remove('" + to_json_text(event).value() +
                                   "', '$.body_images', '$.body_html')"));
    // The bodies sit in their own row, the texts as they are; the event's column says so by an empty blob.
    EXPECT_EQ(raw.value("SELECT typeof(bodies) || length(bodies) FROM mail_event WHERE id = 'e7'"), "blob0");
    EXPECT_EQ(raw.rows("SELECT b.body_text, b.body_images, b.body_html FROM mail_event_body b JOIN mail_event m "
                       "ON m.rowid = b.event_rowid WHERE m.id = 'e7'"),
              (Rows{{std::nullopt, std::nullopt, "<p>Body</p>"}}));
    // The read puts payload and body row together again, so the event comes back whole, body_html
    // included.
    EXPECT_EQ(ok(store->get_mail_event("e7")), event);
}

TEST_F(MailStore, TimeColumnsWriteTheFewestFractionDigits) {
    struct Case {
        std::string name;
        Timestamp at;
        std::string column;
    };
    const auto base = ts("2025-03-01T08:30:00Z");
    // Fractions come in groups of three digits: none, 3, 6 or 9. So 120 ms is written .120, not
    // .12, and one microsecond .000001.
    std::vector<Case> cases = {
        {"whole second", base, "2025-03-01T08:30:00+00:00"},
        {"120 ms", ok(base.add_millis(120)), "2025-03-01T08:30:00.120+00:00"},
        {"1 us", ok(base.add_nanos(1000)), "2025-03-01T08:30:00.000001+00:00"},
        {"1 ns", ok(base.add_nanos(1)), "2025-03-01T08:30:00.000000001+00:00"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = "t" + std::to_string(n++);
        ok(store->insert_mail_event(mail(id, "times", id, std::nullopt, c.at)));
        EXPECT_EQ(raw.value("SELECT received_at FROM mail_event WHERE id = '" + id + "'"), c.column);
    }
}

TEST_F(MailStore, UpdateRewritesDecisionProcessedTimeAndPayloadOnly) {
    auto changed = ok(store->get_mail_event("e3")).value();
    changed.decision = MailDecision::Normal;
    changed.processed_at = ts("2025-03-05T00:00:00Z");
    changed.subject = "Renamed";
    changed.received_at = ts("2030-01-01T00:00:00Z");  // a later record may say anything here
    changed.mailbox_id = "moved";
    ok(store->update_mail_event(changed));

    EXPECT_EQ(raw.rows("SELECT mailbox_id, decision, received_at, processed_at FROM mail_event WHERE id = 'e3'"),
              (Rows{{"other", "\"normal\"", "2025-03-01T07:00:00+00:00", "2025-03-05T00:00:00+00:00"}}));
    // The record read back has the moved mailbox and the 2030 time although the columns kept
    // theirs: a read returns what the payload says, while the columns serve look-up and order.
    EXPECT_EQ(ok(store->get_mail_event("e3")), changed);
    // Still ordered by the time written at insertion.
    EXPECT_EQ(ids(store->list_mail_events()), (std::vector<std::string>{"e2", "e1", "e3"}));
    EXPECT_EQ(raw.value("SELECT subject FROM mail_event_fts WHERE event_id = 'e3'"), "Renamed");
    EXPECT_EQ(raw.count("mail_event_fts"), 3);

    // An update never inserts: an unknown id gives NotFound and leaves both row counts at 3.
    auto missing = mail("e9", "mb", "9", std::nullopt, ts("2025-03-01T00:00:00Z"), "Ghost");
    expect_error(store->update_mail_event(missing), CoreErrorKind::NotFound, "not found: mail event e9");
    EXPECT_EQ(raw.count("mail_event"), 3);
    EXPECT_EQ(raw.count("mail_event_fts"), 3);
}

TEST_F(MailStore, ReadsOfAnEmptyOrMissingRow) {
    EXPECT_EQ(ok(store->get_mail_event("nope")), std::nullopt);
    auto empty = open_store(dir.path() / "empty.sqlite3");
    EXPECT_TRUE(ok(empty->list_mail_events()).empty());
    EXPECT_EQ(ok(empty->find_mail_event("mb", "1", std::string("<m1@x>"))), std::nullopt);
}

TEST_F(MailStore, UndecodablePayloadFailsEveryReadThatReachesIt) {
    // This payload is valid JSON, so the triggers accept it, but it lacks required fields. The row
    // is still found by its columns, and the read then fails at decoding.
    raw.exec("UPDATE mail_event SET payload = '{\"id\":\"e2\"}' WHERE id = 'e2'");
    const std::string message =
        "storage error: Conversion error from type Text at index: 0, missing field `mailbox_id` at line 1 column 1";
    expect_error(store->list_mail_events(), CoreErrorKind::Storage, message);
    expect_error(store->get_mail_event("e2"), CoreErrorKind::Storage, message);
    expect_error(store->find_mail_event("mb", "2", std::nullopt), CoreErrorKind::Storage, message);
    EXPECT_EQ(ok(store->get_mail_event("e1")).value().id, "e1");

    // Text that is no JSON at all, or a blob, cannot even reach mail_event (its full-text triggers parse
    // the payload); a rule row can hold either.
    raw.exec("INSERT INTO mail_rule VALUES ('r0', '\"allow\"', 1, 1, 'not json', 't')");
    auto r = store->get_mail_rule("r0");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Conversion error from type Text at index: 0, "))
        << r.error().message();
    raw.exec("INSERT INTO mail_rule VALUES ('r1', '\"allow\"', 1, 1, x'7b7d', 't')");
    expect_error(store->get_mail_rule("r1"), CoreErrorKind::Storage,
                 "storage error: Invalid column type Blob at index: 0, name: payload");
}

}  // namespace
}  // namespace pellora::core
