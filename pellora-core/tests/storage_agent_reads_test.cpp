// The agent tables' reads for the snapshot and the first tick: each gives exactly what its default works
// out from the full listing (open and recent asks, newest outgoing messages, pending and fired wakeups,
// pending and recently rejected memory candidates, reminders by mail, newest and recent, the notification,
// candidate and reminder counts), with times
// inside one second on either side of the bound, after every kind of write and in a file from before them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;

// Quarter seconds from 09:59:59 on, so that the records fall on both sides of a bound inside its second.
Timestamp at(int n) { return *ts("2025-02-20T09:59:59Z").add_nanos(int64_t{n} * 250'000'000); }

class AgentReads : public StoreTest {
protected:
    void SetUp() override {
        for (int n = 0; n < 4; ++n)
            ok(store->insert_mail_event(mail(fmt::format("e{}", n), fmt::format("mb{}", n % 2), std::to_string(n + 1),
                                             std::nullopt, ts("2025-02-01T00:00:00Z"))));
        for (int n = 0; n < 12; ++n) {
            add_ask(n);
            add_notification(n);
            add_wakeup(n);
            add_candidate(n);
            add_reminder(n);
        }
        // Stored out of order; pairs changed at the same instant.
        for (int n : {3, 0, 7, 1, 9, 4, 2, 8, 6, 5}) {
            OutgoingMessage m;
            m.id = fmt::format("out_{}", n);
            m.mailbox_id = "mb0";
            m.subject = "Re";
            m.created_at = at(0);
            m.updated_at = at(n / 2);
            ok(store->upsert_outgoing_message(m));
        }
    }

    // Ask n: its reference time at(n) is its creation, its bubble or its answer in turn; the others far
    // back, where several asks share their creation time.
    void add_ask(int n) {
        const AskStatus statuses[] = {AskStatus::Pending,  AskStatus::BubbleShown, AskStatus::Answered,
                                      AskStatus::Dismissed, AskStatus::Expired,     AskStatus::Superseded};
        AgentAsk a;
        a.id = fmt::format("ask_{:02}", n);
        a.question = "Reply?";
        a.status = statuses[n % 6];
        a.context_refs.push_back({ContextKind::Event, fmt::format("e{}", n % 4), std::nullopt});
        a.created_at = n % 3 == 0 ? at(n) : ts("2025-01-01T00:00:00Z");
        if (n % 3 >= 1) a.bubble_shown_at = n % 3 == 1 ? at(n) : ts("2025-01-02T00:00:00Z");
        if (n % 3 == 2) a.answered_at = at(n);
        ok(store->upsert_agent_ask(a));
    }
    void add_notification(int n) {
        const std::optional<NotificationUserAction> reactions[] = {
            std::nullopt, NotificationUserAction::Opened, NotificationUserAction::Dismissed,
            NotificationUserAction::Snoozed, NotificationUserAction::Timeout};
        NotificationEvent e;
        e.id = fmt::format("notify_{:02}", n);
        e.reminder_id = "reminder";
        e.event_id = fmt::format("e{}", n % 4);
        e.sender = fmt::format("s{}@x.org", n % 3);
        e.channel = "bubble";
        e.user_action = reactions[n % 5];
        e.shown_at = at(n);
        e.created_at = at(n);
        ok(store->insert_notification_event(e));
    }
    // Wakeup n: pending, fired, fired with an error, superseded or cancelled; fired at at(n) on even n.
    void add_wakeup(int n) {
        const WakeupStatus statuses[] = {WakeupStatus::Pending, WakeupStatus::Fired, WakeupStatus::FiredWithError,
                                         WakeupStatus::Superseded, WakeupStatus::Cancelled};
        AgentWakeup w;
        w.id = fmt::format("wakeup_{:02}", n);
        w.target_id = "item";
        w.status = statuses[n % 5];
        w.wake_at = at(n / 2);
        w.created_at = at(0);
        if (w.status != WakeupStatus::Pending && n % 2 == 0) w.fired_at = at(n);
        ok(store->upsert_agent_wakeup(w));
    }
    // Candidate n: status n % 5, one of three kinds; reviewed at at(n) on even n, else created then.
    void add_candidate(int n) {
        const MemoryKind kinds[] = {MemoryKind::Todo, MemoryKind::Contact, MemoryKind::Preference};
        MemoryCandidate c;
        c.id = fmt::format("candidate_{:02}", n);
        c.event_id = fmt::format("e{}", n % 4);
        c.kind = kinds[n % 3];
        c.title = "Candidate";
        c.status = static_cast<MemoryCandidateStatus>(n % 5);
        c.created_by_run_id = "aggregator:notify_response_v1";
        c.created_at = n % 2 == 0 ? ts("2025-01-01T00:00:00Z") : at(n);
        if (n % 2 == 0 && c.status != MemoryCandidateStatus::Pending) c.reviewed_at = at(n);
        ok(store->insert_memory_candidate(c));
    }

    // Reminder n: on mail e(n % 4) (each channel once per mail; a later one on a mail of its own), status
    // n % 4, scheduled at at(n / 2).
    void add_reminder(int n) {
        ReminderTask t;
        t.id = fmt::format("reminder_{:02}", n);
        t.event_id = n < 12 ? fmt::format("e{}", n % 4) : fmt::format("late{}", n);
        t.channel = static_cast<ReminderChannel>((n / 4) % 3);
        t.status = static_cast<ReminderStatus>(n % 4);
        t.scheduled_at = at(n / 2);
        t.title = "Reminder";
        t.created_at = at(0);
        t.updated_at = at(0);
        ok(store->insert_reminder_task(t));
    }

    void expect_reads_match() {
        CoreStorage& base = *store;
        // Bounds before every record, on whole seconds, inside a second, and past every record.
        for (const char* since : {"2025-01-01T00:00:00Z", "2025-02-20T10:00:00Z", "2025-02-20T10:00:00.25Z",
                                  "2025-02-20T10:00:00.5Z", "2025-02-20T09:59:59.75Z", "2025-02-20T10:00:01.75Z",
                                  "2025-03-02T00:00:00Z"}) {
            SCOPED_TRACE(since);
            EXPECT_EQ(ok(store->list_agent_asks_open_or_since(ts(since))),
                      ok(base.CoreStorage::list_agent_asks_open_or_since(ts(since))));
            EXPECT_EQ(ok(store->list_agent_wakeups_pending_or_fired_since(ts(since))),
                      ok(base.CoreStorage::list_agent_wakeups_pending_or_fired_since(ts(since))));
            EXPECT_EQ(ok(store->list_memory_candidates_pending_or_rejected_since(ts(since))),
                      ok(base.CoreStorage::list_memory_candidates_pending_or_rejected_since(ts(since))));
            EXPECT_EQ(ok(store->list_reminder_tasks_scheduled_since(ts(since))),
                      ok(base.CoreStorage::list_reminder_tasks_scheduled_since(ts(since))));
        }
        for (const std::vector<std::string>& events :
             {std::vector<std::string>{}, {"e1"}, {"e3", "e0", "e3"}, {"e0", "e1", "e2", "e3", "e9"}}) {
            SCOPED_TRACE(fmt::format("reminders of {} mails", events.size()));
            EXPECT_EQ(ok(store->list_reminder_tasks_for_events(events)),
                      ok(base.CoreStorage::list_reminder_tasks_for_events(events)));
        }
        for (uint64_t limit : {0u, 1u, 3u, 100u}) {
            SCOPED_TRACE(fmt::format("limit {}", limit));
            EXPECT_EQ(ok(store->list_newest_outgoing_messages(limit)),
                      ok(base.CoreStorage::list_newest_outgoing_messages(limit)));
            EXPECT_EQ(ok(store->list_newest_reminder_tasks(limit)), ok(base.CoreStorage::list_newest_reminder_tasks(limit)));
        }
        // The delivery list's pages: of all or one status, from the top or after a key inside a run of
        // equal times, a key of a task that is gone, and a key past every task.
        for (std::optional<ReminderStatus> status : {std::optional<ReminderStatus>{}, std::optional(ReminderStatus::Sent),
                                                     std::optional(ReminderStatus::Failed)}) {
            for (const std::optional<ReminderPageKey>& after :
                 {std::optional<ReminderPageKey>{}, std::optional(ReminderPageKey{at(5), "reminder_10"}),
                  std::optional(ReminderPageKey{at(5), "reminder_gone"}),
                  std::optional(ReminderPageKey{ts("2025-01-01T00:00:00Z"), ""})}) {
                for (uint64_t limit : {1u, 4u, 100u}) {
                    SCOPED_TRACE(fmt::format("page of {} after {}, limit {}", status ? enum_text(*status) : "all",
                                             after ? after->id : "none", limit));
                    EXPECT_EQ(ids(store->list_reminder_task_page(status, after, limit)),
                              ids(base.CoreStorage::list_reminder_task_page(status, after, limit)));
                }
            }
        }
        EXPECT_EQ(ok(store->count_notification_responses()), ok(base.CoreStorage::count_notification_responses()));
        EXPECT_EQ(ok(store->count_memory_candidates()), ok(base.CoreStorage::count_memory_candidates()));
        EXPECT_EQ(ok(store->count_reminder_tasks_by_status()), ok(base.CoreStorage::count_reminder_tasks_by_status()));
    }
};

TEST_F(AgentReads, EachReadIsTheFullListingFilteredAfterEveryWrite) {
    expect_reads_match();
    // At 10:00:00.5: the open asks and those referenced from then on, newest created first, ties by id.
    EXPECT_EQ(ids(store->list_agent_asks_open_or_since(ts("2025-02-20T10:00:00.5Z"))),
              (std::vector<std::string>{"ask_09", "ask_06", "ask_00", "ask_01", "ask_07", "ask_08", "ask_10",
                                        "ask_11"}));
    EXPECT_EQ(ids(store->list_newest_outgoing_messages(3)), (std::vector<std::string>{"out_8", "out_9", "out_6"}));
    EXPECT_EQ(ids(store->list_agent_wakeups_pending_or_fired_since(ts("2025-02-20T10:00:00.5Z"))),
              (std::vector<std::string>{"wakeup_00", "wakeup_05", "wakeup_06", "wakeup_08", "wakeup_10"}));
    EXPECT_EQ(ids(store->list_memory_candidates_pending_or_rejected_since(ts("2025-02-20T10:00:00.5Z"))),
              (std::vector<std::string>{"candidate_05", "candidate_00", "candidate_08", "candidate_10"}));
    EXPECT_EQ(ok(store->count_notification_responses()).size(), 12u);
    EXPECT_EQ(ids(store->list_newest_reminder_tasks(3)),
              (std::vector<std::string>{"reminder_10", "reminder_11", "reminder_08"}));
    EXPECT_EQ(ok(store->count_reminder_tasks_by_status()),
              (std::map<ReminderStatus, uint64_t>{{ReminderStatus::Pending, 3},
                                                  {ReminderStatus::Sent, 3},
                                                  {ReminderStatus::Failed, 3},
                                                  {ReminderStatus::Dismissed, 3}}));

    // Changes of what the reads and counts are keyed by: an answer, a firing, a review, a reaction and a
    // new sender, another kind.
    auto ask = ok(store->get_agent_ask("ask_00")).value();
    ask.status = AskStatus::Answered;
    ask.answered_at = at(1);
    ok(store->upsert_agent_ask(ask));
    auto wakeup = ok(store->get_agent_wakeup("wakeup_05")).value();
    wakeup.mark_fired(at(11));
    ok(store->upsert_agent_wakeup(wakeup));
    auto candidate = ok(store->get_memory_candidate("candidate_05")).value();
    candidate.mark_reviewed(MemoryCandidateStatus::Rejected);
    candidate.kind = MemoryKind::Risk;
    ok(store->update_memory_candidate(candidate));
    auto reminder = ok(store->list_reminder_tasks_for_events(std::vector<std::string>{"e0"})).front();
    reminder.status = ReminderStatus::Sent;
    reminder.scheduled_at = at(11);
    ok(store->update_reminder_task(reminder));
    ok(store->delete_reminder_task("reminder_01"));
    for (const char* id : {"notify_00", "notify_01"}) {
        auto e = ok(store->get_notification_event(id)).value();
        e.user_action = NotificationUserAction::Opened;
        if (e.id == "notify_01") e.sender = "new@x.org";
        ok(store->update_notification_event(e));
    }
    expect_reads_match();
    EXPECT_EQ(ok(store->count_notification_responses()).front(),
              (NotificationResponseCount{"new@x.org", NotificationUserAction::Opened, 1}));

    // A failed batch leaves everything as it was.
    EXPECT_FALSE(store->write_batch([&]() -> CoreResult<void> {
        add_notification(20);
        add_candidate(20);
        add_reminder(20);
        return std::unexpected(CoreError::storage("stop"));
    }));
    expect_reads_match();
    add_notification(21);
    add_candidate(21);
    add_reminder(21);
    expect_reads_match();
    // Removing a mailbox removes its mail's candidates and asks.
    ok(store->delete_mailbox_local_data("mb1"));
    expect_reads_match();
    EXPECT_EQ(ok(store->count_memory_candidates()).size(), 6u);  // the even candidates, each its own key
    ok(store->clear_all());
    EXPECT_TRUE(ok(store->count_notification_responses()).empty());
    EXPECT_TRUE(ok(store->count_memory_candidates()).empty());
    EXPECT_TRUE(ok(store->count_reminder_tasks_by_status()).empty());
    expect_reads_match();
}

// A file from before the counts and indexes: they are made, and the counts filled, at its first open.
TEST_F(AgentReads, OlderFileIsCountedAtItsFirstOpen) {
    const auto before = ok(store->count_notification_responses());
    const auto candidates_before = ok(store->count_memory_candidates());
    const auto reminders_before = ok(store->count_reminder_tasks_by_status());
    store.reset();
    for (const char* t : {"notification_response_count", "memory_candidate_count", "reminder_status_count"}) {
        for (const char* suffix : {"_ai", "_ad", "_au"}) raw.exec(fmt::format("DROP TRIGGER {}{}", t, suffix));
        raw.exec(fmt::format("DROP TABLE {}", t));
    }
    for (const char* index : {"idx_outgoing_updated", "idx_ask_shown_second", "idx_wakeup_fired_second",
                              "idx_memory_candidate_status", "idx_memory_candidate_reviewed_second",
                              "idx_reminder_scheduled"})
        raw.exec(fmt::format("DROP INDEX {}", index));
    store = open_store(file);
    expect_reads_match();
    EXPECT_EQ(ok(store->count_notification_responses()), before);
    EXPECT_EQ(ok(store->count_memory_candidates()), candidates_before);
    EXPECT_EQ(ok(store->count_reminder_tasks_by_status()), reminders_before);
    // Counted once: a second open and a write count on from there.
    store.reset();
    store = open_store(file);
    add_candidate(30);
    expect_reads_match();
    EXPECT_EQ(raw.value("SELECT sum(candidates) FROM memory_candidate_count"), "13");
}

}  // namespace
}  // namespace pellora::core
