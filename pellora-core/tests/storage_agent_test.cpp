// The agent's records: wakeups (due queries, per-target listing), asks, assignments and candidates.
#include <gtest/gtest.h>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;
using Ids = std::vector<std::string>;

// Kind, reason and creation time are the same for every wakeup built here, so the listings below
// can differ only by id, target, status and wake time. A wakeup built as Fired gets no fired_at;
// only mark_fired is used to record a firing.
AgentWakeup wakeup(std::string id, WakeupTargetKind target_kind, std::string target_id, WakeupStatus status,
                   Timestamp wake_at) {
    AgentWakeup w;
    w.id = std::move(id);
    w.kind = WakeupKind::DeadlineCheck;
    w.target_kind = target_kind;
    w.target_id = std::move(target_id);
    w.wake_at = wake_at;
    w.reason = "deadline";
    w.status = status;
    w.created_at = ts("2025-01-01T00:00:00Z");
    return w;
}

// The creation time is a parameter because the ask listing is ordered by it; question, kind and
// urgency stay fixed.
AgentAsk ask(std::string id, AskStatus status, std::string created_at) {
    AgentAsk a;
    a.id = std::move(id);
    a.kind = AskKind::Approval;
    a.urgency = AskUrgency::Today;
    a.question = "Approve the rule?";
    a.context_refs = {ContextRef{ContextKind::Event, "e1", std::nullopt}};
    a.status = status;
    a.created_at = ts(created_at);
    return a;
}

// All assignments share one created_at and differ in updated_at, so an expected order in the
// listings can come only from the last update, not from creation.
UserAssignment assignment(std::string id, AssignmentStatus status, std::string updated_at) {
    UserAssignment a;
    a.id = std::move(id);
    a.title = "Watch";
    a.instruction = "Watch the supplier";
    a.status = status;
    a.priority = AssignmentPriority::Top;
    a.created_at = ts("2025-01-01T00:00:00Z");
    a.updated_at = ts(updated_at);
    return a;
}

// Takes the creation time because candidates are listed by it. reviewed_at stays unset until a
// test fills it in.
AssignmentCandidate assignment_candidate(std::string id, AssignmentCandidateStatus status, std::string created_at) {
    AssignmentCandidate c;
    c.id = std::move(id);
    c.draft.title = "Watch";
    c.draft.instruction = "Watch the supplier";
    c.status = status;
    c.created_by_run_id = "run_1";
    c.created_at = ts(created_at);
    return c;
}

constexpr auto kDecision = WakeupTargetKind::DecisionItem;

// Covers the due query's bound, status filter, order and limit, then checks that firing a wakeup
// takes it out of the result.
TEST_F(StoreTest, DueWakeupsEarliestFirstWithinTheLimit) {
    const auto now = ts("2025-03-01T12:00:00Z");
    // 37 and 60 share no factor, so (i * 37) % 60 takes each value from 0 to 59 once: 0, 37, 14
    // and so on. The same number goes into the id and the seconds, so due100 is the earliest and
    // id order equals time order, while insertion order does not.
    for (int i = 0; i < 60; ++i)  // due, in shuffled insertion order
        ok(store->upsert_agent_wakeup(wakeup("due" + std::to_string(100 + (i * 37) % 60), kDecision, "d",
                                             WakeupStatus::Pending, ok(now.add_seconds(-3600 + ((i * 37) % 60))))));
    // The bound is inclusive: a wakeup exactly at now is due, one a second later is not. The fired
    // and cancelled ones lie an hour before the earliest due one, so without the status filter
    // they would head the list.
    ok(store->upsert_agent_wakeup(wakeup("at_now", kDecision, "d", WakeupStatus::Pending, now)));
    ok(store->upsert_agent_wakeup(wakeup("in_1s", kDecision, "d", WakeupStatus::Pending, ok(now.add_seconds(1)))));
    ok(store->upsert_agent_wakeup(wakeup("fired", kDecision, "d", WakeupStatus::Fired, ok(now.add_seconds(-7200)))));
    ok(store->upsert_agent_wakeup(
        wakeup("cancelled", kDecision, "d", WakeupStatus::Cancelled, ok(now.add_seconds(-7200)))));

    auto due = ids(store->list_due_agent_wakeups(now, 50));
    // 61 wakeups are due, so the limit of 50 cuts the list after due149 and must drop the latest
    // ones.
    Ids expected;
    for (int i = 0; i < 50; ++i) expected.push_back("due" + std::to_string(100 + i));
    EXPECT_EQ(due, expected);

    struct Case {
        std::string name;
        uint64_t limit;
        size_t size;
        std::string last;
    };
    // The 60 shuffled wakeups and at_now make 61. UINT64_MAX does not fit SQLite's signed 64-bit
    // integer, yet it must still give the full list rather than an error or an empty one.
    std::vector<Case> cases = {
        {"all due, the one at now last", 100, 61, "at_now"},
        {"beyond the signed range", UINT64_MAX, 61, "at_now"},
        {"limit 1", 1, 1, "due100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto listed = ids(store->list_due_agent_wakeups(now, c.limit));
        // An assertion that ends the test, since back() on an empty list would be undefined. For
        // the same reason limit 0 is checked outside the table.
        ASSERT_EQ(listed.size(), c.size);
        EXPECT_EQ(listed.back(), c.last);
    }
    EXPECT_TRUE(ok(store->list_due_agent_wakeups(now, 0)).empty());

    // Saved again as fired, a wakeup is no longer due.
    auto fired = ok(store->get_agent_wakeup("due100")).value();
    // Changes only the local copy; the store sees the firing with the upsert after it.
    fired.mark_fired(now);
    ok(store->upsert_agent_wakeup(fired));
    EXPECT_EQ(ids(store->list_due_agent_wakeups(now, 1)), (Ids{"due101"}));
    // Ordered by wake time: "fired" was set for two hours before now, due100 for one hour before.
    EXPECT_EQ(ids(store->list_agent_wakeups(WakeupStatus::Fired)), (Ids{"fired", "due100"}));
    // 60 due wakeups plus the four named ones: saving due100 again replaced its row instead of
    // adding one.
    EXPECT_EQ(raw.count("agent_wakeup"), 64);
}

// A target is its kind and id together, so wakeups sharing only one of the two must stay out of
// each other's lists.
TEST_F(StoreTest, WakeupsOfOneTarget) {
    // Takes a single digit, which follows the 1 in the text: t(5) is 15:00.
    const auto t = [](int h) { return ts("2025-03-01T1" + std::to_string(h) + ":00:00Z"); };
    ok(store->upsert_agent_wakeup(wakeup("w_late", kDecision, "d1", WakeupStatus::Pending, t(5))));
    ok(store->upsert_agent_wakeup(wakeup("w_early", kDecision, "d1", WakeupStatus::Fired, t(1))));
    ok(store->upsert_agent_wakeup(wakeup("w_other_kind", WakeupTargetKind::ThreadLine, "d1", WakeupStatus::Pending, t(2))));
    ok(store->upsert_agent_wakeup(wakeup("w_other_id", kDecision, "d2", WakeupStatus::Pending, t(3))));
    // Read past the store's own decoding to pin the stored form: enums as JSON strings with their
    // quotes, times with a +00:00 offset instead of Z.
    EXPECT_EQ(raw.rows("SELECT target_kind, target_id, kind, wake_at, status FROM agent_wakeup WHERE id = 'w_late'"),
              (Rows{{"\"decision_item\"", "d1", "\"deadline_check\"", "2025-03-01T15:00:00+00:00", "\"pending\""}}));

    struct Case {
        std::string name;
        WakeupTargetKind kind;
        std::string target;
        std::optional<WakeupStatus> status;
        Ids expected;
    };
    // w_late was inserted before w_early, so the expected order shows sorting by wake time, 11:00
    // before 15:00.
    std::vector<Case> cases = {
        {"every status", kDecision, "d1", std::nullopt, {"w_early", "w_late"}},
        {"pending only", kDecision, "d1", WakeupStatus::Pending, {"w_late"}},
        {"other kind, same id", WakeupTargetKind::ThreadLine, "d1", std::nullopt, {"w_other_kind"}},
        {"unknown target", kDecision, "none", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(store->list_agent_wakeups_for_target(c.kind, c.target, c.status)), c.expected);
    }

    // Saving under the same id with a new target must also move the wakeup in the per-target
    // lookup; otherwise d1 would still list it.
    auto moved = wakeup("w_late", kDecision, "d3", WakeupStatus::Pending, t(5));
    ok(store->upsert_agent_wakeup(moved));
    EXPECT_EQ(ids(store->list_agent_wakeups_for_target(kDecision, "d3", std::nullopt)), (Ids{"w_late"}));
    EXPECT_EQ(ids(store->list_agent_wakeups_for_target(kDecision, "d1", std::nullopt)), (Ids{"w_early"}));
    EXPECT_EQ(ok(store->get_agent_wakeup("w_late")), moved);
    EXPECT_EQ(ids(store->list_agent_wakeups(std::nullopt)), (Ids{"w_early", "w_other_kind", "w_other_id", "w_late"}));
    // An unknown id is a successful read with no value, not an error.
    EXPECT_EQ(ok(store->get_agent_wakeup("none")), std::nullopt);
}

TEST_F(StoreTest, AgentAsksUpsertAndFilter) {
    auto first = ask("a1", AskStatus::Pending, "2025-03-01T01:00:00Z");
    ok(store->upsert_agent_ask(first));
    EXPECT_EQ(raw.rows("SELECT kind, urgency, status, created_at, expires_at FROM agent_ask"),
              (Rows{{"\"approval\"", "\"today\"", "\"pending\"", "2025-03-01T01:00:00+00:00", std::nullopt}}));
    // Same id, but a new status, creation time and expiry: the upsert must overwrite all three
    // columns, created_at included.
    auto second = ask("a1", AskStatus::BubbleShown, "2025-03-01T05:00:00Z");
    second.expires_at = ts("2025-03-02T00:00:00Z");
    ok(store->upsert_agent_ask(second));
    EXPECT_EQ(raw.rows("SELECT status, created_at, expires_at FROM agent_ask"),
              (Rows{{"\"bubble_shown\"", "2025-03-01T05:00:00+00:00", "2025-03-02T00:00:00+00:00"}}));
    EXPECT_EQ(ok(store->get_agent_ask("a1")), second);

    ok(store->upsert_agent_ask(ask("a2", AskStatus::Answered, "2025-03-01T03:00:00Z")));
    ok(store->upsert_agent_ask(ask("a3", AskStatus::Pending, "2025-03-01T04:00:00Z")));
    struct Case {
        std::string name;
        std::optional<AskStatus> status;
        Ids expected;
    };
    // a1 comes first because of its second save at 05:00; had the 01:00 of the first save stayed,
    // the order would be a3, a2, a1.
    std::vector<Case> cases = {
        {"all newest first", std::nullopt, {"a1", "a3", "a2"}},
        {"pending", AskStatus::Pending, {"a3"}},
        {"bubble shown", AskStatus::BubbleShown, {"a1"}},
        {"expired", AskStatus::Expired, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(store->list_agent_asks(c.status)), c.expected);
    }
    EXPECT_EQ(ok(store->get_agent_ask("none")), std::nullopt);
}

TEST_F(StoreTest, UserAssignmentsUpsertAndFilter) {
    ok(store->upsert_user_assignment(assignment("u1", AssignmentStatus::Active, "2025-03-01T01:00:00Z")));
    auto linked = assignment("u2", AssignmentStatus::Completed, "2025-03-01T02:00:00Z");
    linked.linked_focus_id = "focus_1";
    ok(store->upsert_user_assignment(linked));
    ok(store->upsert_user_assignment(assignment("u3", AssignmentStatus::Active, "2025-03-01T03:00:00Z")));
    // An absent focus link is stored as SQL NULL, which the raw rows show as nullopt.
    EXPECT_EQ(raw.rows("SELECT status, priority, linked_focus_id FROM user_assignment ORDER BY id"),
              (Rows{{"\"active\"", "\"top\"", std::nullopt},
                    {"\"completed\"", "\"top\"", "focus_1"},
                    {"\"active\"", "\"top\"", std::nullopt}}));
    EXPECT_EQ(ids(store->list_user_assignments(std::nullopt)), (Ids{"u3", "u2", "u1"}));
    EXPECT_EQ(ids(store->list_user_assignments(AssignmentStatus::Active)), (Ids{"u3", "u1"}));
    EXPECT_EQ(ok(store->get_user_assignment("u2")), linked);

    // Replaces u1 with a dismissed version, so it leaves the active list while the table keeps
    // three rows.
    auto done = assignment("u1", AssignmentStatus::Dismissed, "2025-03-05T00:00:00Z");
    ok(store->upsert_user_assignment(done));
    EXPECT_EQ(ids(store->list_user_assignments(AssignmentStatus::Active)), (Ids{"u3"}));
    EXPECT_EQ(raw.count("user_assignment"), 3);
    EXPECT_EQ(ok(store->get_user_assignment("none")), std::nullopt);
}

// Unlike the upserts above, candidates have separate insert and update calls: inserting an
// existing id fails, and updating an unknown one reports NotFound and does not create it.
TEST_F(StoreTest, AssignmentCandidatesInsertUpdateAndFilter) {
    auto first = assignment_candidate("c1", AssignmentCandidateStatus::Pending, "2025-03-01T01:00:00Z");
    ok(store->insert_assignment_candidate(first));
    EXPECT_EQ(raw.value("SELECT reviewed_at FROM assignment_candidate WHERE id = 'c1'"), "NULL");
    expect_error(store->insert_assignment_candidate(first), CoreErrorKind::Storage,
                 "storage error: UNIQUE constraint failed: assignment_candidate.id");

    auto approved = first;
    approved.status = AssignmentCandidateStatus::Approved;
    approved.reviewed_at = ts("2025-03-02T00:00:00Z");
    // A creation time far from the inserted one shows that the update leaves the created_at column
    // alone: it still reads 01:00 on 1 March 2025, while the record read back equals the one
    // passed in.
    approved.created_at = ts("2030-01-01T00:00:00Z");
    ok(store->update_assignment_candidate(approved));
    EXPECT_EQ(raw.rows("SELECT status, created_at, reviewed_at FROM assignment_candidate WHERE id = 'c1'"),
              (Rows{{"\"approved\"", "2025-03-01T01:00:00+00:00", "2025-03-02T00:00:00+00:00"}}));
    EXPECT_EQ(ok(store->get_assignment_candidate("c1")), approved);
    expect_error(store->update_assignment_candidate(
                     assignment_candidate("ghost", AssignmentCandidateStatus::Rejected, "2025-03-01T00:00:00Z")),
                 CoreErrorKind::NotFound, "not found: assignment_candidate ghost");

    ok(store->insert_assignment_candidate(
        assignment_candidate("c2", AssignmentCandidateStatus::Pending, "2025-03-01T02:00:00Z")));
    ok(store->insert_assignment_candidate(
        assignment_candidate("c3", AssignmentCandidateStatus::Expired, "2025-03-01T03:00:00Z")));
    // c1 is last because the order follows the created_at column; with the 2030 time it would be
    // first.
    EXPECT_EQ(ids(store->list_assignment_candidates(std::nullopt)), (Ids{"c3", "c2", "c1"}));
    EXPECT_EQ(ids(store->list_assignment_candidates(AssignmentCandidateStatus::Pending)), (Ids{"c2"}));
    EXPECT_EQ(ok(store->get_assignment_candidate("none")), std::nullopt);
}

}  // namespace
}  // namespace pellora::core
