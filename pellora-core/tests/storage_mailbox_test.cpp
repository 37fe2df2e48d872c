// Mailbox accounts, the removal of a mailbox's local data, mail rules, rule candidates and rule hits.
#include <gtest/gtest.h>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;

// Builds small records with fixed times, sends them through the store, and compares both the
// records read back and the columns seen by plain SQL. The two views can differ: an update
// rewrites the stored record while a creation column keeps its value from insertion, and list
// order follows the column. For the removal, a fixture plants rows that name mail of mb beside
// rows that name only mail of other, so a test can tell too little deletion from too much. Writes
// that must fail are followed by a look at what was left behind.
MailboxAccount account(std::string id, std::string email, MailboxStatus status = MailboxStatus::Paused) {
    MailboxAccount a;
    a.id = std::move(id);
    a.email = std::move(email);
    a.status = status;
    a.created_at = ts("2025-01-01T00:00:00Z");
    a.updated_at = ts("2025-01-02T00:00:00Z");
    return a;
}

// The update time is a parameter because it breaks ties between rules of equal priority; the
// creation time is the same for all.
MailRule rule(std::string id, int32_t priority, std::string updated_at, bool enabled = true) {
    MailRule r;
    r.id = std::move(id);
    r.rule_type = RuleType::SenderDomain;
    r.pattern = "example.com";
    r.priority = priority;
    r.enabled = enabled;
    r.created_at = ts("2025-01-01T00:00:00Z");
    r.updated_at = ts(updated_at);
    return r;
}

// Takes a Timestamp rather than text, so a caller can pass a time computed to the nanosecond, such
// as one just before a cutoff.
RuleCandidate candidate(std::string id, RuleCandidateStatus status, Timestamp created_at) {
    RuleCandidate c;
    c.id = std::move(id);
    c.status = status;
    c.created_by_run_id = "run_1";
    c.created_at = created_at;
    return c;
}

TEST_F(StoreTest, MailboxAccountsUpsertListAndDelete) {
    ok(store->upsert_mailbox_account(account("m1", "alice@example.com")));
    ok(store->upsert_mailbox_account(account("m2", "Bob@example.com", MailboxStatus::Connected)));
    ok(store->upsert_mailbox_account(account("m3", "carol@example.com")));
    // Byte order: the upper-case B sorts before every lower-case letter.
    EXPECT_EQ(ids(store->list_mailbox_accounts()), (std::vector<std::string>{"m2", "m1", "m3"}));
    EXPECT_EQ(raw.rows("SELECT email, status, created_at, updated_at FROM mailbox_account WHERE id = 'm2'"),
              (Rows{{"Bob@example.com", "\"connected\"", "2025-01-01T00:00:00+00:00", "2025-01-02T00:00:00+00:00"}}));

    // An upsert with a known id replaces the account in place, so the count stays 3. The new
    // address zed also moves m1 from the middle of the list to its end.
    auto renamed = account("m1", "zed@example.com", MailboxStatus::Error);
    ok(store->upsert_mailbox_account(renamed));
    EXPECT_EQ(ok(store->get_mailbox_account("m1")), renamed);
    EXPECT_EQ(raw.count("mailbox_account"), 3);
    EXPECT_EQ(ids(store->list_mailbox_accounts()), (std::vector<std::string>{"m2", "m3", "m1"}));

    ok(store->delete_mailbox_account("m3"));
    ok(store->delete_mailbox_account("never"));
    EXPECT_EQ(ok(store->get_mailbox_account("m3")), std::nullopt);
    EXPECT_EQ(raw.count("mailbox_account"), 2);
}

// Rows in every table that the removal looks at, for two mails of "mb" and one of "other".
class MailboxLocalData : public StoreTest {
protected:
    // The planted rows go in by plain SQL, past the store's own encoding, so times can be a bare
    // 't' and payloads hold just the references that matter. That is enough because the removal
    // matches on event ids and does not need payloads that decode to whole records.
    void SetUp() override {
        ok(store->insert_mail_event(mail("e1", "mb", "1", std::nullopt, ts("2025-03-01T08:00:00Z"))));
        ok(store->insert_mail_event(mail("e2", "mb", "2", std::nullopt, ts("2025-03-01T09:00:00Z"))));
        ok(store->insert_mail_event(mail("o1", "other", "1", std::nullopt, ts("2025-03-01T10:00:00Z"))));
        ok(store->upsert_mailbox_account(account("mb", "mb@example.com")));
        auto row = [&](const std::string& sql) { raw.exec(sql); };
        row("INSERT INTO reminder_task VALUES ('rem_mb', 'e1', '\"bubble\"', '\"pending\"', 't', '{}')");
        row("INSERT INTO reminder_task VALUES ('rem_other', 'o1', '\"bubble\"', '\"pending\"', 't', '{}')");
        row("INSERT INTO memory_candidate VALUES ('mc_mb', 'e2', '\"pending\"', '{}', 't')");
        row("INSERT INTO memory_candidate VALUES ('mc_other', 'o1', '\"pending\"', '{}', 't')");
        row("INSERT INTO memory_item VALUES ('mi_single', '\"active\"', '{\"source_event_id\":\"e1\"}', 't')");
        // The main source is o1, but the list also names e2. One source from the removed mailbox
        // is enough for the item to go, even though mail of other backs it as well.
        row("INSERT INTO memory_item VALUES ('mi_mixed', '\"active\"', "
            "'{\"source_event_id\":\"o1\",\"source_event_ids\":[\"o1\",\"e2\"]}', 't')");
        row("INSERT INTO memory_item VALUES ('mi_other', '\"active\"', "
            "'{\"source_event_id\":\"o1\",\"source_event_ids\":[\"o1\"]}', 't')");
        // A null source refers to no mail, so this item must survive.
        row("INSERT INTO memory_item VALUES ('mi_none', '\"active\"', '{\"source_event_id\":null}', 't')");
        row("INSERT INTO harness_run VALUES ('run_mb', 'e1', '\"classify_importance\"', '\"succeeded\"', 'h', '{}', "
            "NULL, NULL)");
        row("INSERT INTO harness_run VALUES ('run_other', 'o1', '\"classify_importance\"', '\"succeeded\"', 'h', "
            "'{}', NULL, NULL)");
        row("INSERT INTO rule_hit_event VALUES ('hit_mb', 'r', 'e2', 't', '{}')");
        row("INSERT INTO rule_hit_event VALUES ('hit_other', 'r', 'o1', 't', '{}')");
        row("INSERT INTO decision_item VALUES ('dec_mb', 'e1', '\"pending\"', 't', '{}')");
        row("INSERT INTO decision_item VALUES ('dec_other', 'o1', '\"pending\"', 't', '{}')");
        // One removed member takes the whole line away; it is not shortened to o1.
        row("INSERT INTO thread_line VALUES ('line_mixed', '\"active\"', 'run', 't', 't', "
            "'{\"member_event_ids\":[\"o1\",\"e1\"]}')");
        row("INSERT INTO thread_line VALUES ('line_other', '\"active\"', 'run', 't', 't', "
            "'{\"member_event_ids\":[\"o1\"]}')");
        // The kind says sender, yet the id is that of a removed mail: the removal goes by the id
        // and pays no attention to this kind.
        row("INSERT INTO agent_ask VALUES ('ask_sender_kind', '\"nudge\"', '\"now\"', '\"pending\"', 't', NULL, "
            "'{\"context_refs\":[{\"kind\":\"sender\",\"id\":\"e2\"}]}')");
        row("INSERT INTO agent_ask VALUES ('ask_other', '\"nudge\"', '\"now\"', '\"pending\"', 't', NULL, "
            "'{\"context_refs\":[{\"kind\":\"event\",\"id\":\"o1\"}]}')");
        // Never touched, whatever they name.
        row("INSERT INTO outgoing_message VALUES ('out_mb', 'mb', '\"draft\"', 't', 't', '{}')");
        row("INSERT INTO notification_event VALUES ('note_mb', 'rem_mb', 'e1', 'bubble', 't', NULL, NULL, '{}')");
        row("INSERT INTO audit_log VALUES ('audit_mb', '\"fetch\"', '\"event\"', 'e1', 't', '{}')");
        row("INSERT INTO agent_wakeup VALUES ('wake_mb', '\"decision_item\"', 'dec_mb', '\"deadline_check\"', 't', "
            "'\"pending\"', 't', '{}')");
        row("INSERT INTO chat_session VALUES ('chat_1', '\"active\"', 't', 't', '{}')");
        row("INSERT INTO cloud_sync_state VALUES ('mail_event', 5, NULL, 't')");
    }

    // Sorting by id makes the answer independent of insert order, so expected lists are written in
    // id order. The dereference relies on no row having a null id.
    std::vector<std::string> remaining(const std::string& table) {
        std::vector<std::string> out;
        for (const auto& r : raw.rows("SELECT id FROM " + table + " ORDER BY id")) out.push_back(*r[0]);
        return out;
    }
};

TEST_F(MailboxLocalData, RemovesTheMailboxsEventsAndWhatRefersToThem) {
    // The result counts the removed mail events, e1 and e2, not the rows that went with them in
    // other tables.
    EXPECT_EQ(ok(store->delete_mailbox_local_data("mb")), 2u);

    struct Case {
        std::string table;
        std::vector<std::string> left;
    };
    // From outgoing_message on, rows stay even where they name the mailbox or things just deleted:
    // wake_mb still points at dec_mb, and note_mb at rem_mb. The account stays too, since the call
    // removes a mailbox's mail data and not the mailbox.
    std::vector<Case> cases = {
        {"mail_event", {"o1"}},
        {"reminder_task", {"rem_other"}},
        {"memory_candidate", {"mc_other"}},
        {"memory_item", {"mi_none", "mi_other"}},
        {"harness_run", {"run_other"}},
        {"rule_hit_event", {"hit_other"}},
        {"decision_item", {"dec_other"}},
        {"thread_line", {"line_other"}},
        {"agent_ask", {"ask_other"}},
        {"outgoing_message", {"out_mb"}},
        {"notification_event", {"note_mb"}},
        {"audit_log", {"audit_mb"}},
        {"agent_wakeup", {"wake_mb"}},
        {"chat_session", {"chat_1"}},
        {"mailbox_account", {"mb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        EXPECT_EQ(remaining(c.table), c.left);
    }
    EXPECT_EQ(raw.rows("SELECT event_id FROM mail_event_fts"), (Rows{{"o1"}}));
    EXPECT_EQ(raw.count("cloud_sync_state"), 1);

    // Nothing left to remove.
    EXPECT_EQ(ok(store->delete_mailbox_local_data("mb")), 0u);
}

TEST_F(MailboxLocalData, AFailingStepLeavesEveryTableAsItWas) {
    // A thread line that SQLite cannot read as JSON stops the removal at its eighth statement.
    raw.exec("INSERT INTO thread_line VALUES ('line_broken', '\"active\"', 'run', 't', 't', 'not json')");
    // Before and after are flattened to strings of table:id pairs, such as mail_event:e1
    // mail_event:e2, so a single comparison covers nine tables. The damaged line is part of both.
    std::string before;
    for (auto t : {"mail_event", "reminder_task", "memory_candidate", "memory_item", "harness_run",
                   "rule_hit_event", "decision_item", "thread_line", "agent_ask"})
        for (const auto& id : remaining(t)) before += std::string(t) + ":" + id + " ";

    // By the time the damaged line is reached, earlier statements have already deleted rows. The
    // comparison below holds only if all of them run in one transaction that is rolled back.
    auto r = store->delete_mailbox_local_data("mb");
    expect_error(r, CoreErrorKind::Storage, "storage error: malformed JSON");

    std::string after;
    for (auto t : {"mail_event", "reminder_task", "memory_candidate", "memory_item", "harness_run",
                   "rule_hit_event", "decision_item", "thread_line", "agent_ask"})
        for (const auto& id : remaining(t)) after += std::string(t) + ":" + id + " ";
    EXPECT_EQ(after, before);
    EXPECT_EQ(raw.count("mail_event_fts"), 3);

    // A mailbox without mail runs no per-event statement, so the damaged row does not matter there.
    EXPECT_EQ(ok(store->delete_mailbox_local_data("empty")), 0u);
    // The store is usable after the rollback.
    ok(store->insert_mail_event(mail("e3", "mb", "3", std::nullopt, ts("2025-03-01T11:00:00Z"))));
}

// Higher priority comes first, and among equals the latest update: both rules of priority 10
// precede low, and high_new beats high_old by a day. The rule negative was updated last of all and
// still ends the list. Being disabled does not hide high_new.
TEST_F(StoreTest, MailRulesOrderAndColumns) {
    ok(store->save_mail_rule(rule("low", 1, "2025-03-03T00:00:00Z")));
    ok(store->save_mail_rule(rule("high_old", 10, "2025-03-01T00:00:00Z")));
    ok(store->save_mail_rule(rule("high_new", 10, "2025-03-02T00:00:00Z", false)));
    ok(store->save_mail_rule(rule("negative", -5, "2025-03-04T00:00:00Z")));
    EXPECT_EQ(ids(store->list_mail_rules()), (std::vector<std::string>{"high_new", "high_old", "low", "negative"}));
    EXPECT_EQ(raw.rows("SELECT rule_type, priority, enabled, updated_at FROM mail_rule WHERE id = 'high_new'"),
              (Rows{{"\"sender_domain\"", "10", "0", "2025-03-02T00:00:00+00:00"}}));

    // Saving under a known id replaces the rule. Priority 20 now beats 10, so low moves to the
    // front while the count stays 4.
    auto replaced = rule("low", 20, "2025-03-05T00:00:00Z");
    ok(store->save_mail_rule(replaced));
    EXPECT_EQ(ok(store->get_mail_rule("low")), replaced);
    EXPECT_EQ(ids(store->list_mail_rules()).front(), "low");
    EXPECT_EQ(raw.count("mail_rule"), 4);

    ok(store->delete_mail_rule("negative"));
    ok(store->delete_mail_rule("never"));
    EXPECT_EQ(ok(store->get_mail_rule("negative")), std::nullopt);
}

TEST_F(StoreTest, RuleCandidatesAndHits) {
    auto first = candidate("c1", RuleCandidateStatus::Pending, ts("2025-03-01T00:00:00Z"));
    ok(store->insert_rule_candidate(first));
    ok(store->insert_rule_candidate(candidate("c2", RuleCandidateStatus::Pending, ts("2025-03-02T00:00:00Z"))));
    EXPECT_EQ(raw.rows("SELECT status, created_at, reviewed_at FROM rule_candidate WHERE id = 'c1'"),
              (Rows{{"\"pending\"", "2025-03-01T00:00:00+00:00", std::nullopt}}));

    // Insert, unlike the saving of a rule, refuses a known id, and the stored candidate keeps its
    // pending state.
    auto dup = candidate("c1", RuleCandidateStatus::Approved, ts("2025-04-01T00:00:00Z"));
    expect_error(store->insert_rule_candidate(dup), CoreErrorKind::Storage,
                 "storage error: UNIQUE constraint failed: rule_candidate.id");
    EXPECT_EQ(ok(store->get_rule_candidate("c1")), first);

    auto reviewed = first;
    reviewed.status = RuleCandidateStatus::Approved;
    reviewed.reviewed_at = ts("2025-03-10T00:00:00Z");
    reviewed.created_at = ts("2030-01-01T00:00:00Z");  // the column keeps its inserted value
    ok(store->update_rule_candidate(reviewed));
    EXPECT_EQ(raw.rows("SELECT status, created_at, reviewed_at FROM rule_candidate WHERE id = 'c1'"),
              (Rows{{"\"approved\"", "2025-03-01T00:00:00+00:00", "2025-03-10T00:00:00+00:00"}}));
    EXPECT_EQ(ok(store->get_rule_candidate("c1")), reviewed);
    // The record now says 2030 for c1, but the list sorts by the created_at column, which still
    // says 1 March. So c2 of 2 March comes first.
    EXPECT_EQ(ids(store->list_rule_candidates()), (std::vector<std::string>{"c2", "c1"}));

    // Update does not create: the unknown id is reported, and the look-up after it finds nothing.
    expect_error(store->update_rule_candidate(candidate("c9", RuleCandidateStatus::Pending, ts("2025-03-01T00:00:00Z"))),
                 CoreErrorKind::NotFound, "not found: rule candidate c9");
    EXPECT_EQ(ok(store->get_rule_candidate("c9")), std::nullopt);

    RuleHitEvent hit{"h1", "r1", "e1", ts("2025-03-01T00:00:00Z")};
    ok(store->insert_rule_hit_event(hit));
    ok(store->insert_rule_hit_event(RuleHitEvent{"h2", "r1", "e2", ts("2025-03-02T00:00:00Z")}));
    // The id alone must be unique; this hit differs from h1 in rule, event and time and is still
    // refused.
    expect_error(store->insert_rule_hit_event(RuleHitEvent{"h1", "r2", "e3", ts("2025-03-03T00:00:00Z")}),
                 CoreErrorKind::Storage, "storage error: UNIQUE constraint failed: rule_hit_event.id");
    EXPECT_EQ(ids(store->list_rule_hit_events()), (std::vector<std::string>{"h2", "h1"}));
    EXPECT_EQ(ok(store->list_rule_hit_events()).back(), hit);
}

TEST_F(StoreTest, ExpireOnlyPendingRuleCandidatesCreatedBeforeTheCutoff) {
    const auto cutoff = ts("2025-02-01T00:00:00Z");
    struct Case {
        std::string id;
        RuleCandidateStatus status;
        Timestamp created_at;
        RuleCandidateStatus expected;
    };
    // The cutoff is exclusive. One nanosecond before it is 2025-01-31T23:59:59.999999999, which
    // expires, while a candidate created exactly at the cutoff stays pending. Old candidates in
    // the other statuses are left as they are.
    std::vector<Case> cases = {
        {"pending_old", RuleCandidateStatus::Pending, ts("2025-01-01T00:00:00Z"), RuleCandidateStatus::Expired},
        {"pending_1ns_before", RuleCandidateStatus::Pending, ok(cutoff.add_nanos(-1)), RuleCandidateStatus::Expired},
        {"pending_at_cutoff", RuleCandidateStatus::Pending, cutoff, RuleCandidateStatus::Pending},
        {"pending_new", RuleCandidateStatus::Pending, ts("2025-03-01T00:00:00Z"), RuleCandidateStatus::Pending},
        {"approved_old", RuleCandidateStatus::Approved, ts("2025-01-01T00:00:00Z"), RuleCandidateStatus::Approved},
        {"edited_old", RuleCandidateStatus::Edited, ts("2025-01-01T00:00:00Z"), RuleCandidateStatus::Edited},
        {"rejected_old", RuleCandidateStatus::Rejected, ts("2025-01-01T00:00:00Z"), RuleCandidateStatus::Rejected},
        {"expired_old", RuleCandidateStatus::Expired, ts("2025-01-01T00:00:00Z"), RuleCandidateStatus::Expired},
    };
    for (const auto& c : cases) ok(store->insert_rule_candidate(candidate(c.id, c.status, c.created_at)));

    EXPECT_EQ(ok(store->expire_pending_rule_candidates_before(cutoff)), 2u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto stored = ok(store->get_rule_candidate(c.id)).value();
        EXPECT_EQ(stored.status, c.expected);
        // Separates the two candidates expired by this call from expired_old, whose status was the
        // same beforehand and which must not gain a review time.
        const bool expired_now = c.status == RuleCandidateStatus::Pending && c.expected == RuleCandidateStatus::Expired;
        // The review time is the store's clock, not the cutoff, and it is written to the record
        // and to the column alike.
        EXPECT_EQ(stored.reviewed_at, expired_now ? std::optional<Timestamp>(clock->now()) : std::nullopt);
        EXPECT_EQ(raw.value("SELECT reviewed_at FROM rule_candidate WHERE id = '" + c.id + "'"),
                  expired_now ? "2025-03-01T08:30:00+00:00" : "NULL");
    }
    // A repeated call finds no pending candidate before the cutoff and reports 0.
    EXPECT_EQ(ok(store->expire_pending_rule_candidates_before(cutoff)), 0u);
}

}  // namespace
}  // namespace pellora::core
