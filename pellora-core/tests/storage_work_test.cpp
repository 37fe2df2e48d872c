// Thread lines, decision items (with the pending-duplicate rule), outgoing messages and focus projects.
#include <gtest/gtest.h>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;
using Ids = std::vector<std::string>;

// Only the id, the state and updated_at vary, so a test can rebuild a stored line and compare it
// as a whole. The fixed created_at leaves updated_at as the one date that can order these rows.
ThreadLine line(std::string id, ThreadLineState state, std::string updated_at) {
    ThreadLine l;
    l.id = std::move(id);
    l.title = "Line";
    l.status_summary = "summary";
    l.member_event_ids = {"e1", "e2"};
    l.source_run_id = "run_1";
    l.state = state;
    l.created_at = ts("2025-01-01T00:00:00Z");
    l.updated_at = ts(updated_at);
    return l;
}

// Here the varying date is created_at, because that is what the decision lists are ordered by.
// resolved_at stays unset, so a test that resolves an item fills it in itself.
DecisionItem decision(std::string id, std::string event_id, DecisionStatus status, std::string created_at) {
    DecisionItem d;
    d.id = std::move(id);
    d.event_id = std::move(event_id);
    d.ask_text = "Approve?";
    d.evidence_excerpt = "please approve";
    d.source_run_id = "run_1";
    d.status = status;
    d.created_at = ts(created_at);
    return d;
}

// last_error is left at its default, and created_at is the same for each message unless a test
// changes it afterwards.
OutgoingMessage outgoing(std::string id, OutgoingStatus status, std::string updated_at) {
    OutgoingMessage m;
    m.id = std::move(id);
    m.mailbox_id = "mb";
    m.subject = "Re: hello";
    m.body_text = "text";
    m.recipients_to = {"bob@example.com"};
    m.status = status;
    m.created_at = ts("2025-01-01T00:00:00Z");
    m.updated_at = ts(updated_at);
    return m;
}

FocusProject focus(std::string id, FocusStatus status, FocusPriority priority, std::string updated_at) {
    FocusProject p;
    p.id = std::move(id);
    p.title = "Project";
    p.status = status;
    p.priority = priority;
    p.keywords = {"alpha"};
    p.created_at = ts("2025-01-01T00:00:00Z");
    p.updated_at = ts(updated_at);
    return p;
}

TEST_F(StoreTest, ThreadLinesListUpdateAndArchive) {
    // The three active lines go in as 01:00, 03:00, 02:00, so the expected order a2, a3, a1 can
    // come neither from insertion order nor from the ids.
    ok(store->insert_thread_line(line("a1", ThreadLineState::Active, "2025-03-01T01:00:00Z")));
    ok(store->insert_thread_line(line("a2", ThreadLineState::Active, "2025-03-01T03:00:00Z")));
    ok(store->insert_thread_line(line("a3", ThreadLineState::Active, "2025-03-01T02:00:00Z")));
    ok(store->insert_thread_line(line("none", ThreadLineState::NoThreadLine, "2025-03-01T04:00:00Z")));
    ok(store->insert_thread_line(line("failed", ThreadLineState::ExtractionFailed, "2025-03-01T00:00:00Z")));
    // The refused line reuses a1 with another state and a later date. The empty "archived" case
    // and a1's last place among the active lines below show that nothing of it reached the stored
    // row.
    expect_error(store->insert_thread_line(line("a1", ThreadLineState::Archived, "2025-03-09T00:00:00Z")),
                 CoreErrorKind::Storage, "storage error: UNIQUE constraint failed: thread_line.id");

    struct Case {
        std::string name;
        std::optional<ThreadLineState> state;
        Ids expected;
    };
    // std::nullopt means no filter, so lines without a thread line or with a failed extraction are
    // listed too. Newest updated_at comes first: 04:00, 03:00, 02:00, 01:00, 00:00.
    std::vector<Case> before = {
        {"all", std::nullopt, {"none", "a2", "a3", "a1", "failed"}},
        {"active", ThreadLineState::Active, {"a2", "a3", "a1"}},
        {"archived", ThreadLineState::Archived, {}},
    };
    for (const auto& c : before) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(store->list_thread_lines(c.state)), c.expected);
    }

    // Archiving stamps updated_at from the store's clock, so the clock must be set before the call
    // for the date to be predictable.
    clock->set(ts("2025-03-10T00:00:00Z"));
    // The result counts the rows that changed: a1, a2 and a3. The lines in the other two states
    // are not touched.
    EXPECT_EQ(ok(store->archive_active_thread_lines()), 3u);
    EXPECT_TRUE(ok(store->list_thread_lines(ThreadLineState::Active)).empty());
    auto archived = ok(store->get_thread_line("a1")).value();
    // Comparing the whole value shows that archiving changes the state and updated_at and leaves
    // the title, members, run and created_at as inserted.
    auto expected = line("a1", ThreadLineState::Archived, "2025-03-10T00:00:00Z");
    EXPECT_EQ(archived, expected);
    // The columns are read past the store to pin the stored text: a state keeps its double quotes,
    // and a date ends in +00:00 rather than Z.
    EXPECT_EQ(raw.rows("SELECT state, source_run_id, created_at, updated_at FROM thread_line WHERE id = 'a1'"),
              (Rows{{"\"archived\"", "run_1", "2025-01-01T00:00:00+00:00", "2025-03-10T00:00:00+00:00"}}));
    EXPECT_EQ(ok(store->get_thread_line("none")).value().state, ThreadLineState::NoThreadLine);
    EXPECT_EQ(ok(store->archive_active_thread_lines()), 0u);

    // The update carries a new run and a new created_at. Both columns keep their inserted values,
    // run_1 and 2025-01-01, while state and updated_at follow the update. The line read back still
    // equals the updated value in full, so a reader of the raw columns and a caller of
    // get_thread_line see different values for those two fields.
    auto changed = line("none", ThreadLineState::Active, "2025-03-11T00:00:00Z");
    changed.source_run_id = "run_2";
    changed.created_at = ts("2030-01-01T00:00:00Z");
    ok(store->update_thread_line(changed));
    EXPECT_EQ(raw.rows("SELECT state, source_run_id, created_at, updated_at FROM thread_line WHERE id = 'none'"),
              (Rows{{"\"active\"", "run_1", "2025-01-01T00:00:00+00:00", "2025-03-11T00:00:00+00:00"}}));
    EXPECT_EQ(ok(store->get_thread_line("none")), changed);

    // An update never creates a row: the unknown id is reported as not found, it is still absent
    // afterwards, and the count stays at the five lines inserted above.
    expect_error(store->update_thread_line(line("ghost", ThreadLineState::Active, "2025-03-01T00:00:00Z")),
                 CoreErrorKind::NotFound, "not found: thread line ghost");
    EXPECT_EQ(ok(store->get_thread_line("ghost")), std::nullopt);
    EXPECT_EQ(raw.count("thread_line"), 5);
}

TEST_F(StoreTest, PendingDecisionItemRule) {
    struct Step {
        std::string name;
        DecisionItem item;
        std::optional<std::string> error;  // display text of a refusal
    };
    // The steps share one store and must run in this order. While d1 is pending, event e1 refuses
    // any further item, whatever the status of the new one. The last step passes that rule, since
    // e3 has no item, and only then fails on the reused id, hence a storage error instead of a
    // duplicate record.
    std::vector<Step> steps = {
        {"first pending item", decision("d1", "e1", DecisionStatus::Pending, "2025-03-01T01:00:00Z"), std::nullopt},
        {"second pending item for the event",
         decision("d2", "e1", DecisionStatus::Pending, "2025-03-01T02:00:00Z"),
         "duplicate record: pending decision item for event e1 already exists"},
        {"a resolved item is refused too", decision("d3", "e1", DecisionStatus::Resolved, "2025-03-01T02:00:00Z"),
         "duplicate record: pending decision item for event e1 already exists"},
        {"another event", decision("d4", "e2", DecisionStatus::Pending, "2025-03-01T03:00:00Z"), std::nullopt},
        {"an existing id for a new event", decision("d1", "e3", DecisionStatus::Pending, "2025-03-01T03:00:00Z"),
         "storage error: UNIQUE constraint failed: decision_item.id"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        auto r = store->insert_decision_item(s.item);
        if (s.error) {
            // This must be an ASSERT: the next line reads the error, which exists only when the
            // insert was refused.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), *s.error);
        } else {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on a success.
            EXPECT_TRUE(r) << r.error().display();
        }
    }
    // Of the five steps only d1 and d4 left a row, and the later created_at comes first.
    EXPECT_EQ(ids(store->list_decision_items(std::nullopt)), (Ids{"d4", "d1"}));

    // Once the pending item is resolved the event takes a new one.
    auto resolved = decision("d1", "e1", DecisionStatus::Resolved, "2025-03-01T01:00:00Z");
    resolved.resolved_at = ts("2025-03-02T00:00:00Z");
    resolved.event_id = "moved";  // the column keeps its inserted value
    ok(store->update_decision_item(resolved));
    // Status follows the update, while event_id stays e1. The pending rule for e1 therefore has
    // only a resolved item to look at when d5 is inserted next.
    EXPECT_EQ(raw.rows("SELECT event_id, status, created_at FROM decision_item WHERE id = 'd1'"),
              (Rows{{"e1", "\"resolved\"", "2025-03-01T01:00:00+00:00"}}));
    ok(store->insert_decision_item(decision("d5", "e1", DecisionStatus::Pending, "2025-03-03T00:00:00Z")));
    // The item read back carries the event id "moved" and resolved_at, although the event_id
    // column still says e1.
    EXPECT_EQ(ok(store->get_decision_item("d1")), resolved);

    expect_error(store->update_decision_item(decision("ghost", "e1", DecisionStatus::Resolved, "2025-03-01T00:00:00Z")),
                 CoreErrorKind::NotFound, "not found: decision item ghost");
    EXPECT_EQ(ok(store->get_decision_item("ghost")), std::nullopt);

    struct Case {
        std::string name;
        std::optional<DecisionStatus> status;
        Ids expected;
    };
    // Order follows created_at, not the time of resolving: d1 was resolved on 2 March, yet it
    // stays behind d4, created on 1 March at 03:00.
    std::vector<Case> cases = {
        {"all newest first", std::nullopt, {"d5", "d4", "d1"}},
        {"pending", DecisionStatus::Pending, {"d5", "d4"}},
        {"resolved", DecisionStatus::Resolved, {"d1"}},
        {"dismissed", DecisionStatus::Dismissed, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(store->list_decision_items(c.status)), c.expected);
    }
}

// Items that are dismissed or resolved do not block their event, so e1 can hold two of them. The
// item of 02:00 wins over that of 01:00, and the still newer one of 03:00 is passed over because
// it belongs to e2.
TEST_F(StoreTest, DecisionItemForEventIsTheNewestWhateverItsStatus) {
    ok(store->insert_decision_item(decision("dismissed", "e1", DecisionStatus::Dismissed, "2025-03-01T01:00:00Z")));
    ok(store->insert_decision_item(decision("resolved", "e1", DecisionStatus::Resolved, "2025-03-01T02:00:00Z")));
    ok(store->insert_decision_item(decision("other", "e2", DecisionStatus::Pending, "2025-03-01T03:00:00Z")));
    EXPECT_EQ(ok(store->find_decision_item_for_event("e1")).value().id, "resolved");
    EXPECT_EQ(ok(store->find_decision_item_for_event("none")), std::nullopt);
}

TEST_F(StoreTest, OutgoingMessagesUpsertFilterAndDelete) {
    ok(store->upsert_outgoing_message(outgoing("draft", OutgoingStatus::Draft, "2025-03-01T01:00:00Z")));
    ok(store->upsert_outgoing_message(outgoing("sent_old", OutgoingStatus::Sent, "2025-03-01T02:00:00Z")));
    ok(store->upsert_outgoing_message(outgoing("sent_new", OutgoingStatus::Sent, "2025-03-01T03:00:00Z")));
    // The same id is written again with a new status, date and error. An upsert replaces
    // created_at as well, unlike update_thread_line, and the row count stays at three.
    auto second = outgoing("draft", OutgoingStatus::Failed, "2025-03-01T04:00:00Z");
    second.created_at = ts("2025-02-01T00:00:00Z");
    second.last_error = "smtp down";
    ok(store->upsert_outgoing_message(second));
    EXPECT_EQ(raw.count("outgoing_message"), 3);
    EXPECT_EQ(ok(store->get_outgoing_message("draft")), second);
    EXPECT_EQ(raw.rows("SELECT mailbox_id, status, created_at FROM outgoing_message WHERE id = 'draft'"),
              (Rows{{"mb", "\"failed\"", "2025-02-01T00:00:00+00:00"}}));

    struct Case {
        std::string name;
        std::optional<OutgoingStatus> status;
        Ids expected;
    };
    // The rewritten message now leads the full list with 04:00 and has left the draft filter,
    // since its status is Failed.
    std::vector<Case> cases = {
        {"all", std::nullopt, {"draft", "sent_new", "sent_old"}},
        {"sent", OutgoingStatus::Sent, {"sent_new", "sent_old"}},
        {"draft", OutgoingStatus::Draft, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(store->list_outgoing_messages(c.status)), c.expected);
    }
    ok(store->delete_outgoing_message("sent_old"));
    // Deleting an unknown id succeeds and removes nothing, so callers need not check first. Two
    // rows remain: "draft" and "sent_new".
    ok(store->delete_outgoing_message("never"));
    EXPECT_EQ(ok(store->get_outgoing_message("sent_old")), std::nullopt);
    EXPECT_EQ(raw.count("outgoing_message"), 2);
}

TEST_F(StoreTest, FocusProjectsUpsertAndFilter) {
    ok(store->upsert_focus_project(focus("active_normal", FocusStatus::Active, FocusPriority::Normal,
                                         "2025-03-01T01:00:00Z")));
    ok(store->upsert_focus_project(focus("active_top", FocusStatus::Active, FocusPriority::Top, "2025-03-01T02:00:00Z")));
    ok(store->upsert_focus_project(focus("paused", FocusStatus::Paused, FocusPriority::Top, "2025-03-01T03:00:00Z")));
    ok(store->upsert_focus_project(
        focus("archived", FocusStatus::Archived, FocusPriority::Normal, "2025-03-01T04:00:00Z")));
    EXPECT_EQ(raw.rows("SELECT status, priority, updated_at FROM focus_project WHERE id = 'active_normal'"),
              (Rows{{"\"active\"", "\"normal\"", "2025-03-01T01:00:00+00:00"}}));

    struct Case {
        std::string name;
        std::optional<FocusStatus> status;
        Ids expected;
    };
    // Priority plays no part in the order: "archived" has normal priority but comes before the top
    // project "paused", because 04:00 is later than 03:00.
    std::vector<Case> cases = {
        {"all", std::nullopt, {"archived", "paused", "active_top", "active_normal"}},
        {"active", FocusStatus::Active, {"active_top", "active_normal"}},
        {"paused", FocusStatus::Paused, {"paused"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(store->list_focus_projects(c.status)), c.expected);
    }
    // Writing an existing id moves the project from paused to active and lowers its priority in
    // place, so the count stays at four.
    auto changed = focus("paused", FocusStatus::Active, FocusPriority::Normal, "2025-03-05T00:00:00Z");
    ok(store->upsert_focus_project(changed));
    EXPECT_EQ(ok(store->get_focus_project("paused")), changed);
    EXPECT_EQ(ok(store->get_focus_project("none")), std::nullopt);
    EXPECT_EQ(raw.count("focus_project"), 4);
}

}  // namespace
}  // namespace pellora::core
