// The reads a background tick and a sync round act on: each gives exactly what filtering the full listing
// gives (the fallback every other store uses).
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include <limits>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;
using Ids = std::vector<std::string>;

AgentAsk ask(std::string id, AskStatus status, std::string created_at) {
    AgentAsk a;
    a.id = std::move(id);
    a.kind = AskKind::Approval;
    a.urgency = AskUrgency::Whenever;
    a.question = "Approve?";
    a.status = status;
    a.created_at = ts(created_at);
    return a;
}

RuleCandidate rule_candidate(std::string id, RuleCandidateStatus status, std::string created_at) {
    RuleCandidate c;
    c.id = std::move(id);
    c.status = status;
    c.created_by_run_id = "run_1";
    c.created_at = ts(created_at);
    return c;
}

MemoryCandidate memory_candidate(std::string id, MemoryCandidateStatus status, std::string created_at) {
    MemoryCandidate c;
    c.id = std::move(id);
    c.event_id = "e1";
    c.title = "t";
    c.summary = "s";
    c.status = status;
    c.created_by_run_id = "run_1";
    c.created_at = ts(created_at);
    return c;
}

ReminderTask reminder(std::string id, std::string event_id, ReminderChannel channel, ReminderStatus status,
                      std::string scheduled_at) {
    ReminderTask r;
    r.id = std::move(id);
    r.event_id = std::move(event_id);
    r.channel = channel;
    r.status = status;
    r.scheduled_at = ts(scheduled_at);
    r.title = "Reminder";
    r.body = "body";
    r.created_at = r.updated_at = ts("2025-01-01T00:00:00Z");
    return r;
}

class TickReads : public StoreTest {
protected:
    // Record n is created (or scheduled) on day n of February: newest first means highest n first.
    static std::string day(int n) { return fmt::format("2025-02-{:02}T08:00:00Z", n); }

    void SetUp() override {
        int n = 0;
        for (auto s : {AskStatus::Pending, AskStatus::BubbleShown, AskStatus::Answered, AskStatus::Dismissed,
                       AskStatus::Expired, AskStatus::Superseded, AskStatus::Pending, AskStatus::BubbleShown}) {
            ++n;
            ok(store->upsert_agent_ask(ask(fmt::format("ask{}", n), s, day(n))));
        }
        n = 0;
        for (auto s : {RuleCandidateStatus::Pending, RuleCandidateStatus::Approved, RuleCandidateStatus::Edited,
                       RuleCandidateStatus::Rejected, RuleCandidateStatus::Expired, RuleCandidateStatus::Pending}) {
            ++n;
            ok(store->insert_rule_candidate(rule_candidate(fmt::format("rc{}", n), s, day(n))));
        }
        n = 0;
        for (auto s : {MemoryCandidateStatus::Pending, MemoryCandidateStatus::Approved, MemoryCandidateStatus::Edited,
                       MemoryCandidateStatus::Rejected, MemoryCandidateStatus::Expired, MemoryCandidateStatus::Pending}) {
            ++n;
            ok(store->insert_memory_candidate(memory_candidate(fmt::format("mc{}", n), s, day(n))));
        }
        using C = ReminderChannel;
        using S = ReminderStatus;
        struct Seed {
            std::string event;
            C channel;
            S status;
        };
        const std::vector<Seed> seeds = {
            {"e1", C::Bubble, S::Pending},   {"e2", C::Bubble, S::Failed},     {"e3", C::Bubble, S::Sent},
            {"e4", C::Bubble, S::Dismissed}, {"e5", C::Bubble, S::Pending},    {"e5", C::System, S::Pending},
            {"e6", C::Bubble, S::Failed},    {"e6", C::LocalWebhook, S::Sent}, {"e7", C::System, S::Pending},
            {"e8", C::Bubble, S::Pending},   {"e8", C::System, S::Failed},     {"e9", C::LocalWebhook, S::Pending},
        };
        n = 0;
        for (const auto& s : seeds) {
            ++n;
            ok(store->insert_reminder_task(reminder(fmt::format("r{}", n), s.event, s.channel, s.status, day(n))));
        }
    }
};

TEST_F(TickReads, EachGivesWhatFilteringTheFullListingGives) {
    CoreStorage& base = *store;
    EXPECT_EQ(ids(store->list_open_agent_asks()), ids(base.CoreStorage::list_open_agent_asks()));
    EXPECT_EQ(ids(store->list_open_agent_asks()), (Ids{"ask8", "ask7", "ask2", "ask1"}));

    for (auto s : {RuleCandidateStatus::Pending, RuleCandidateStatus::Approved, RuleCandidateStatus::Edited,
                   RuleCandidateStatus::Rejected, RuleCandidateStatus::Expired}) {
        SCOPED_TRACE(static_cast<int>(s));
        EXPECT_EQ(ids(store->list_rule_candidates_with_status(s)),
                  ids(base.CoreStorage::list_rule_candidates_with_status(s)));
    }
    EXPECT_EQ(ids(store->list_rule_candidates_with_status(RuleCandidateStatus::Pending)), (Ids{"rc6", "rc1"}));
    for (auto s : {MemoryCandidateStatus::Pending, MemoryCandidateStatus::Approved, MemoryCandidateStatus::Edited,
                   MemoryCandidateStatus::Rejected, MemoryCandidateStatus::Expired}) {
        SCOPED_TRACE(static_cast<int>(s));
        EXPECT_EQ(ids(store->list_memory_candidates_with_status(s)),
                  ids(base.CoreStorage::list_memory_candidates_with_status(s)));
    }
    EXPECT_EQ(ids(store->list_memory_candidates_with_status(MemoryCandidateStatus::Pending)), (Ids{"mc6", "mc1"}));

    struct Case {
        ReminderChannel channel;
        Ids expected;
    };
    const std::vector<Case> cases = {
        // e5 and e8 have their desktop copy (e8's failed: it is retried, not copied); e3 and e4 are done.
        {ReminderChannel::System, {"r7", "r2", "r1"}},
        // e6's webhook copy was sent already: it is not copied again; e9's webhook reminder has no bubble.
        {ReminderChannel::LocalWebhook, {"r10", "r5", "r2", "r1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.channel));
        EXPECT_EQ(ids(store->list_bubble_reminders_missing_on(c.channel, 3)),
                  ids(base.CoreStorage::list_bubble_reminders_missing_on(c.channel, 3)));
        EXPECT_EQ(ids(store->list_bubble_reminders_missing_on(c.channel, 3)), c.expected);
    }
}

// The reminders a dispatch may still try: every due time and retry limit gives what filtering the full
// read gives, also with equal and sub-second times, after retries, a renewal and a removal, and in a file
// from before the index.
TEST_F(TickReads, RemindersToTryLeaveTheFailedOnesWithTheirRetriesUsedUp) {
    using C = ReminderChannel;
    using S = ReminderStatus;
    struct Seed {
        std::string id;
        C channel;
        S status;
        uint32_t retries;
        std::string scheduled_at;
    };
    // Beside the fixture's reminders (retry count 0, one a day): failed ones on either side of the limit
    // of 3, some sharing a time with them or with each other, a pending one that has used its retries, and
    // two inside one second.
    const std::vector<Seed> seeds = {
        {"f0", C::Bubble, S::Failed, 0, day(3)},        {"f2", C::Bubble, S::Failed, 2, day(3)},
        {"f3", C::Bubble, S::Failed, 3, day(4)},        {"f9", C::Bubble, S::Failed, 9, day(1)},
        {"p3", C::Bubble, S::Pending, 3, day(2)},       {"fl", C::System, S::Failed, 1, day(20)},
        {"fa", C::Bubble, S::Failed, 1, "2025-02-05T08:00:00.5Z"}, {"fb", C::LocalWebhook, S::Failed, 2,
                                                                    "2025-02-05T08:00:00.25Z"},
        {"s3", C::Bubble, S::Sent, 3, day(2)},
    };
    int n = 0;
    for (const auto& seed : seeds) {
        ReminderTask t = reminder(seed.id, fmt::format("m{}", n++), seed.channel, seed.status, seed.scheduled_at);
        t.retry_count = seed.retries;
        ok(store->insert_reminder_task(t));
    }
    const auto expect_reads_match = [&] {
        CoreStorage& base = *store;
        for (const char* now : {"2025-01-31T00:00:00Z", "2025-02-03T08:00:00Z", "2025-02-05T08:00:00.25Z",
                                "2025-02-05T08:00:00.4Z", "2025-02-05T08:00:00.5Z", "2025-03-31T00:00:00Z"})
            for (uint32_t limit : {0u, 1u, 3u, 4u, std::numeric_limits<uint32_t>::max()}) {
                SCOPED_TRACE(fmt::format("{}, limit {}", now, limit));
                EXPECT_EQ(ids(store->list_due_reminders_to_try(ts(now), limit)),
                          ids(base.CoreStorage::list_due_reminders_to_try(ts(now), limit)));
            }
        for (auto channel : {C::System, C::LocalWebhook})
            for (uint32_t limit : {0u, 3u, 10u}) {
                SCOPED_TRACE(fmt::format("channel {}, limit {}", static_cast<int>(channel), limit));
                EXPECT_EQ(ids(store->list_bubble_reminders_missing_on(channel, limit)),
                          ids(base.CoreStorage::list_bubble_reminders_missing_on(channel, limit)));
            }
    };
    expect_reads_match();
    // Earliest first, equal times in the order stored; f3, f9 and p3 have used their three retries.
    EXPECT_EQ(ids(store->list_due_reminders_to_try(ts("2025-02-05T08:00:00.4Z"), 3)),
              (Ids{"r1", "r2", "f0", "f2", "r5", "fb"}));
    EXPECT_EQ(ids(store->list_due_reminders_to_try(ts("2025-02-05T08:00:00.4Z"), 10)),
              (Ids{"r1", "f9", "r2", "p3", "f0", "f2", "f3", "r5", "fb"}));
    // A failed bubble reminder that was given up is not copied into a channel switched on later.
    EXPECT_EQ(ids(store->list_bubble_reminders_missing_on(C::System, 3)), (Ids{"r7", "fa", "f0", "f2", "r2", "r1"}));

    // One more retry uses up f2's; f3 is renewed; f0 goes.
    auto f2 = ok(store->find_reminder_task("f2")).value();
    f2.retry_count = 3;
    f2.scheduled_at = ts(day(6));
    ok(store->update_reminder_task(f2));
    auto f3 = ok(store->find_reminder_task("f3")).value();
    f3.status = S::Pending;
    f3.retry_count = 0;
    ok(store->update_reminder_task(f3));
    ok(store->delete_reminder_task("f0"));
    expect_reads_match();
    EXPECT_EQ(ids(store->list_due_reminders_to_try(ts("2025-02-05T08:00:00.4Z"), 3)),
              (Ids{"r1", "r2", "f3", "r5", "fb"}));

    // A file from before the index gets it at its next open, over the reminders it holds.
    store.reset();
    raw.exec("DROP INDEX idx_reminder_failed_retries");
    store = open_store(file);
    expect_reads_match();
}

// The mark a pass compares to leave its work undone while nothing changed: it stays over reads, moves
// with a write of this connection and with another connection's commit, is not given inside a write
// batch, and a batch undone does not bring back the mark from before it.
TEST(ContentMark, MovesWithEveryWriteAndIsNotGivenInsideABatch) {
    TempDir dir;
    const auto file = dir.path() / "pellora.sqlite3";
    auto store = open_store(file);
    const StoreMark first = ok(store->content_mark());
    (void)ok(store->list_memory_candidates());
    EXPECT_EQ(ok(store->content_mark()), first) << "a read";

    ok(store->insert_memory_candidate(
        memory_candidate("c1", MemoryCandidateStatus::Pending, "2026-03-01T08:00:00Z")));
    const StoreMark ours = ok(store->content_mark());
    EXPECT_NE(ours, first);

    ok(open_store(file)->insert_memory_candidate(
        memory_candidate("c2", MemoryCandidateStatus::Pending, "2026-03-01T08:00:00Z")));
    const StoreMark theirs = ok(store->content_mark());
    EXPECT_NE(theirs, ours) << "another connection's commit";

    // Refused inside a batch, which goes on and commits.
    ok(store->write_batch([&]() -> CoreResult<void> {
        EXPECT_FALSE(store->content_mark()) << "inside the batch";
        return store->insert_memory_candidate(
            memory_candidate("c3", MemoryCandidateStatus::Pending, "2026-03-01T08:00:00Z"));
    }));
    EXPECT_EQ(ok(store->list_memory_candidates()).size(), 3u);
    const StoreMark committed = ok(store->content_mark());
    EXPECT_NE(committed, theirs);

    auto undone = store->write_batch([&]() -> CoreResult<void> {
        ok(store->insert_memory_candidate(
            memory_candidate("c4", MemoryCandidateStatus::Pending, "2026-03-01T08:00:00Z")));
        return std::unexpected(CoreError::storage("undo"));
    });
    EXPECT_FALSE(undone);
    EXPECT_EQ(ok(store->list_memory_candidates()).size(), 3u);
    EXPECT_NE(ok(store->content_mark()), committed) << "the undone batch's rows still count";
}

TEST(RuleCandidateSenders, AreWhatTheFullListingNames) {
    TempDir dir;
    auto store = open_store(dir.path() / "pellora.sqlite3");
    CoreStorage& base = *store;
    const auto both = [&] {
        auto cheap = ok(store->list_rule_candidate_senders());
        std::ranges::sort(cheap);
        EXPECT_EQ(cheap, ok(base.CoreStorage::list_rule_candidate_senders()));
        return cheap;
    };
    EXPECT_TRUE(both().empty());

    // Senders as users and the first scan write them, the same text twice, none, an empty one, and
    // every status.
    struct Case {
        std::string id;
        std::optional<std::string> sender;
        RuleCandidateStatus status;
    };
    const std::vector<Case> cases = {
        {"rc1", "noreply7@service.example", RuleCandidateStatus::Pending},
        {"rc2", "\"Shop 3\" <Newsletter3@Shop.example>", RuleCandidateStatus::Approved},
        {"rc3", "noreply7@service.example", RuleCandidateStatus::Rejected},
        {"rc4", std::nullopt, RuleCandidateStatus::Pending},
        {"rc5", "", RuleCandidateStatus::Expired},
        {"rc6", "张三 <zhang@例子.example>", RuleCandidateStatus::Edited},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto candidate = rule_candidate(c.id, c.status, fmt::format("2025-03-0{}T00:00:00Z", ++n));
        candidate.draft.predicate.sender = c.sender;
        if (!c.sender) candidate.draft.predicate.subject_contains = {"invoice"};
        ok(store->insert_rule_candidate(candidate));
    }
    EXPECT_EQ(both(), (Ids{"", "\"Shop 3\" <Newsletter3@Shop.example>", "noreply7@service.example",
                           "张三 <zhang@例子.example>"}));

    // A candidate approved with another sender names that one only.
    auto edited = ok(store->get_rule_candidate("rc6")).value();
    edited.draft.predicate.sender = "li@example.org";
    ok(store->update_rule_candidate(edited));
    auto dropped = ok(store->get_rule_candidate("rc5")).value();
    dropped.draft.predicate.sender.reset();
    dropped.draft.predicate.subject_contains = {"x"};
    ok(store->update_rule_candidate(dropped));
    EXPECT_EQ(both(), (Ids{"\"Shop 3\" <Newsletter3@Shop.example>", "li@example.org", "noreply7@service.example"}));
}

// The candidate screens' pages: every status, origin and window gives what paging the full listing gives,
// newest first with equal times by id, and the total counts the whole group.
TEST_F(TickReads, CandidatePagesAreWindowsOfTheGroupWithItsCount) {
    // Beside the fixture's candidates (made by "run_1": the user's): the first scan's and a thread's
    // proposals, two of them sharing a time with each other and one with rc6.
    const std::vector<std::pair<std::string, std::string>> system = {
        {"sa", "first_scan_sender_cluster"}, {"sb", "thread_line:t1"}, {"sc", "first_scan_sender_cluster"},
        {"sd", "first_scan_sender_cluster"}};
    for (size_t i = 0; i < system.size(); ++i) {
        RuleCandidate c = rule_candidate(system[i].first, RuleCandidateStatus::Pending, day(i < 2 ? 6 : int(i) + 7));
        c.created_by_run_id = system[i].second;
        ok(store->insert_rule_candidate(c));
    }
    RuleCandidate blank = rule_candidate("su", RuleCandidateStatus::Pending, day(12));
    blank.created_by_run_id = "";
    ok(store->insert_rule_candidate(blank));
    for (int n = 1; n <= 5; ++n)
        ok(store->insert_assignment_candidate([&] {
            AssignmentCandidate c;
            c.id = fmt::format("ac{}", n);
            c.draft.title = "Watch";
            c.draft.instruction = "Watch the supplier";
            c.status = n == 3 ? AssignmentCandidateStatus::Rejected : AssignmentCandidateStatus::Pending;
            c.created_by_run_id = "run_1";
            c.created_at = ts(day(n == 5 ? 4 : n));
            return c;
        }()));

    using O = CandidateOrigin;
    struct Case {
        const char* name;
        RuleCandidateStatus status;
        O origin;
        uint64_t offset;
        uint64_t limit;
        Ids expected;
        uint64_t total;
    };
    const std::vector<Case> cases = {
        {"every pending one", RuleCandidateStatus::Pending, O::Any, 0, 50, {"su", "sd", "sc", "rc6", "sa", "sb", "rc1"}, 7},
        {"the system's", RuleCandidateStatus::Pending, O::System, 0, 50, {"sd", "sc", "sa", "sb"}, 4},
        {"the system's second page", RuleCandidateStatus::Pending, O::System, 2, 2, {"sa", "sb"}, 4},
        {"the user's, a blank marker included", RuleCandidateStatus::Pending, O::User, 0, 50, {"su", "rc6", "rc1"}, 3},
        {"past the end", RuleCandidateStatus::Pending, O::System, 9, 2, {}, 4},
        {"an empty page", RuleCandidateStatus::Pending, O::Any, 1, 0, {}, 7},
        {"another status", RuleCandidateStatus::Rejected, O::Any, 0, 50, {"rc4"}, 1},
        {"none of that origin", RuleCandidateStatus::Approved, O::System, 0, 50, {}, 0},
    };
    CoreStorage& base = *store;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = ok(store->list_rule_candidate_page(c.status, c.origin, c.offset, c.limit));
        auto paged = ok(base.CoreStorage::list_rule_candidate_page(c.status, c.origin, c.offset, c.limit));
        EXPECT_EQ(ids(page.candidates), c.expected);
        EXPECT_EQ(page.total, c.total);
        EXPECT_EQ(ids(paged.candidates), c.expected);
        EXPECT_EQ(paged.total, c.total);
    }
    // By key: right after the candidate named, also when it was reviewed since (by offset the page would
    // start one late); a key that names no candidate leaves the offset to serve.
    {
        auto sb = ok(store->get_rule_candidate("sc")).value();
        sb.status = RuleCandidateStatus::Approved;
        ASSERT_TRUE(store->update_rule_candidate(sb));
        struct Keyed {
            const char* name;
            std::optional<std::string> after;
            uint64_t offset;
            Ids expected;
        };
        for (const Keyed& k : std::vector<Keyed>{{"after one reviewed since", "sc", 2, {"sa", "sb"}},
                                                 {"after the last", "sb", 0, {}},
                                                 {"a key of no candidate", "gone", 1, {"sa", "sb"}}}) {
            SCOPED_TRACE(k.name);
            auto page = ok(store->list_rule_candidate_page(RuleCandidateStatus::Pending, O::System, k.offset, 50, k.after));
            auto paged = ok(base.CoreStorage::list_rule_candidate_page(RuleCandidateStatus::Pending, O::System, k.offset, 50,
                                                                       k.after));
            EXPECT_EQ(ids(page.candidates), k.expected);
            EXPECT_EQ(ids(paged.candidates), k.expected);
            EXPECT_EQ(page.total, 3u);
        }
        sb.status = RuleCandidateStatus::Pending;
        ASSERT_TRUE(store->update_rule_candidate(sb));
    }
    // Every system candidate is one the screen counts as the system's.
    for (const auto& c : ok(store->list_rule_candidate_page(RuleCandidateStatus::Pending, O::System, 0, 50)).candidates)
        EXPECT_TRUE(is_system_rule_candidate(c)) << c.id;

    auto first = ok(store->list_assignment_candidate_page(AssignmentCandidateStatus::Pending, 0, 2));
    EXPECT_EQ(ids(first.candidates), (Ids{"ac4", "ac5"}));
    EXPECT_EQ(first.total, 4u);
    auto rest = ok(store->list_assignment_candidate_page(AssignmentCandidateStatus::Pending, 2, 2));
    EXPECT_EQ(ids(rest.candidates), (Ids{"ac2", "ac1"}));
    EXPECT_EQ(ids(ok(base.CoreStorage::list_assignment_candidate_page(AssignmentCandidateStatus::Pending, 2, 2)).candidates),
              (Ids{"ac2", "ac1"}));
    // ac5 reviewed after the first page: the next one by key still starts at ac2.
    auto ac5 = ok(store->get_assignment_candidate("ac5")).value();
    ac5.status = AssignmentCandidateStatus::Approved;
    ASSERT_TRUE(store->update_assignment_candidate(ac5));
    EXPECT_EQ(ids(ok(store->list_assignment_candidate_page(AssignmentCandidateStatus::Pending, 2, 2, "ac5")).candidates),
              (Ids{"ac2", "ac1"}));
    EXPECT_EQ(ids(ok(base.CoreStorage::list_assignment_candidate_page(AssignmentCandidateStatus::Pending, 2, 2, "ac5")).candidates),
              (Ids{"ac2", "ac1"}));
    ac5.status = AssignmentCandidateStatus::Pending;
    ASSERT_TRUE(store->update_assignment_candidate(ac5));
    auto rejected = ok(store->list_assignment_candidate_page(AssignmentCandidateStatus::Rejected, 0, 50));
    EXPECT_EQ(ids(rejected.candidates), (Ids{"ac3"}));
    EXPECT_EQ(rejected.total, 1u);
}

}  // namespace
}  // namespace pellora::core
