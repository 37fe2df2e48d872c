// Memory notes and candidates as the user and the agent manage them, and the reminder dispatch with its
// channel copies and retries.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/agent/labels_and_times.hpp"
#include "service/agent/steps.hpp"
#include "service/notify/steps.hpp"
#include "service_agent_support.hpp"

namespace pellora::app {
namespace {

using testing::AgentFixture;
using testing::audits_with_action;

// Adds nothing to the shared fixture; the separate name makes these tests a suite of their own.
// GoogleTest builds a new fixture object for each TEST_F, so no test may count on members set by
// another.
class ServiceAgentMemory : public AgentFixture {};

// Runs a table of drafts through add_memory_note, then reads the stored ones back to check what
// trimming and defaulting did to them.
TEST_F(ServiceAgentMemory, HandWrittenNotes) {
    struct Case {
        std::string name;
        MemoryDraftDto draft;
        std::string error;  // empty: stored
    };
    const std::vector<Case> cases = {
        {"blank title first", {"Todo", "   ", std::nullopt, std::nullopt}, "validation: 记忆内容不能为空"},
        {"kind is exact", {"Todo", "交报告", std::nullopt, std::nullopt}, "validation: 未知记忆类型：Todo"},
        {"agent kinds are not hand-written", {"preference", "喜欢简短", std::nullopt, std::nullopt},
         "validation: 未知记忆类型：preference"},
        {"trimmed kind", {" todo ", " 交报告 ", std::nullopt, std::string("明天")}, ""},
        {"offset due time", {"risk", "合同到期", std::string("  注意条款 "), std::string("2026-03-05T09:00:00+08:00")}, ""},
    };
    // Ids are collected from the accepted drafts alone, so ids[0] is the "trimmed kind" case and
    // ids[1] the "offset due time" case. A new accepted case placed before them would shift the
    // checks below.
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = app->add_memory_note(c.draft);
        // Success is folded into an empty string, so one comparison covers both outcomes and a
        // wrong message is printed in full.
        EXPECT_EQ(r ? std::string() : r.error().display(), c.error);
        if (r) ids.push_back(*r);
    }
    ASSERT_EQ(ids.size(), 2u);
    // The first value() unwraps the store's result, the second the optional inside it, which is
    // empty when no such item exists.
    auto todo = store().get_memory_item(ids[0]).value().value();
    EXPECT_EQ(todo.kind, core::MemoryKind::Todo);
    EXPECT_EQ(todo.title, "交报告");
    EXPECT_EQ(todo.summary, "手动记录");
    // A due text that is not a timestamp is no error: "明天" is kept word for word as the scope
    // value, and due_at below stays empty.
    EXPECT_EQ(todo.scope_value, "明天");
    EXPECT_FALSE(todo.due_at);
    // A hand-written note counts as approved from the start, with full confidence and the fixed
    // source "manual"; it does not pass through the candidate steps tested below.
    EXPECT_TRUE(todo.approved_by_user);
    EXPECT_EQ(todo.source_event_id, "manual");
    EXPECT_FLOAT_EQ(todo.confidence, 1.0f);
    auto risk = store().get_memory_item(ids[1]).value().value();
    EXPECT_EQ(risk.summary, "注意条款");
    // The offset is converted, 09:00 at +08:00 being 01:00 UTC, while scope_value keeps the text
    // as the user typed it.
    EXPECT_EQ(risk.due_at, Timestamp::parse_rfc3339("2026-03-05T01:00:00Z").value());
    EXPECT_EQ(risk.scope_value, "2026-03-05T09:00:00+08:00");
    auto added = audits_with_action(*app, "新增手动记忆");
    ASSERT_EQ(added.size(), 2u);
    // The entry is looked up by its target, the note's id, so the check does not depend on the
    // order in which audit entries are listed.
    auto todo_entry = std::ranges::find(added, ids[0], &AuditEntryDto::target);
    ASSERT_NE(todo_entry, added.end());
    EXPECT_EQ(todo_entry->emphasis, "交报告");

    // Archiving changes the status and leaves the item in the store, which is why it can still be
    // read by its id on the next line.
    ASSERT_TRUE(app->archive_memory_item(ids[0]));
    EXPECT_EQ(store().get_memory_item(ids[0]).value()->status, core::MemoryStatus::Archived);
    EXPECT_EQ(audits_with_action(*app, "归档记忆").at(0).emphasis, "交报告");
    EXPECT_EQ(app->archive_memory_item("memory_nope").error().display(), "core: not found: memory item memory_nope");
}

// Three candidates are stored; one is approved, one rejected and the third left alone, so the
// pending list must shrink to exactly that third one.
TEST_F(ServiceAgentMemory, CandidatesApprovedRejectedAndListed) {
    std::vector<core::MemoryCandidate> candidates;
    for (std::string title : {"赵六是法务", "每周一例会", "忽略促销"}) {
        auto c = core::MemoryCandidate::from_draft("event_x", "run_x", {core::MemoryKind::Contact, title, "s"});
        // The creation time is set from the fixture's clock, and the advance at the end of the
        // loop gives the three candidates distinct, rising times.
        c.created_at = now();
        ASSERT_TRUE(store().insert_memory_candidate(c));
        candidates.push_back(c);
        advance(1);
    }
    ASSERT_TRUE(app->approve_memory_candidate(candidates[0].id));
    ASSERT_TRUE(app->reject_memory_candidate(candidates[1].id));
    auto pending = app->list_pending_memory_candidates().value();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, candidates[2].id);
    EXPECT_EQ(audits_with_action(*app, "批准记忆候选").at(0).emphasis, "赵六是法务");
    auto rejected = audits_with_action(*app, "驳回记忆候选");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].target, candidates[1].id);
    EXPECT_EQ(app->approve_memory_candidate("candidate_nope").error().display(),
              "core: not found: memory candidate candidate_nope");
}

// The parsers for the model's words are more lenient than the check on hand-written kinds: they
// ignore case as well as outer blanks. Underscores still matter for some words:
// "focus_link_correction" is a kind, "focusLinkCorrection" is not, although "RuleHint" and
// "createTask" are taken without one.
TEST_F(ServiceAgentMemory, MemoryWordsFromTheModel) {
    struct Case {
        std::string text;
        std::optional<core::MemoryKind> kind;
        std::optional<core::ProposedMemoryAction> action;
    };
    using K = core::MemoryKind;
    using A = core::ProposedMemoryAction;
    const std::vector<Case> cases = {
        {" Todo ", K::Todo, std::nullopt},
        {"RuleHint", K::RuleHint, std::nullopt},
        {"focusLinkCorrection", std::nullopt, std::nullopt},
        {"focus_link_correction", K::FocusLinkCorrection, std::nullopt},
        {"createTask", std::nullopt, A::CreateTask},
        {"CREATE_RULE_HINT", std::nullopt, A::CreateRuleHint},
        {"Remember", std::nullopt, A::Remember},
    };
    // Both parsers see each word, so the table also proves that a kind is not taken for an action
    // or the other way round.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto kind = service::parse_memory_kind(c.text);
        // A failed parse becomes an empty optional, which lets the expected refusals sit in the
        // same table as the matches.
        EXPECT_EQ(kind ? std::optional<K>(*kind) : std::nullopt, c.kind);
        auto action = service::parse_memory_action(c.text);
        EXPECT_EQ(action ? std::optional<A>(*action) : std::nullopt, c.action);
    }
    // The message quotes the word after trimming and lowercasing, not as the model wrote it.
    EXPECT_EQ(service::parse_memory_kind(" FocusLinkCorrection").error().display(),
              "validation: 未知 memory kind: focuslinkcorrection");
    EXPECT_EQ(service::parse_memory_action("").error().display(), "validation: 未知 memory action: ");
}

TEST_F(ServiceAgentMemory, AggregatorWritesAnAuditEntryOnlyWhenItCreates) {
    // A run with nothing to aggregate succeeds with 0. It must leave no audit entry either, which
    // the count of exactly one entry after the second run confirms.
    EXPECT_EQ(AgentSteps::recompute_notify_signal_memory(*app).value(), 0u);
    // Six notifications from one sender, all dismissed, differ in their ids but share the sender,
    // so they add up to one scanned dimension and one new candidate.
    for (int i = 0; i < 6; ++i) {
        auto e = core::NotificationEvent::create("r" + std::to_string(i), "e" + std::to_string(i), "mbox",
                                                 "promo@shop.example", "bubble", std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt);
        e.user_action = core::NotificationUserAction::Dismissed;
        e.responded_at = now();
        ASSERT_TRUE(store().insert_notification_event(e));
    }
    auto created = AgentSteps::recompute_notify_signal_memory(*app);
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(*created, 1u);
    auto entries = audits_with_action(*app, "通知响应聚合");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].emphasis, "新增候选 1 个，扫描 1 维度");
    EXPECT_EQ(entries[0].target, "aggregator:notify_response_v1");
    EXPECT_TRUE(audits_with_action(*app, "通知响应聚合失败").empty());
}

// Groups the dispatch tests and gives them a lookup by event and channel. Both are needed, since a
// bubble reminder and its desktop copy share the event and keep separate states.
class ServiceAgentReminders : public AgentFixture {
protected:
    core::ReminderTask stored_reminder(std::string_view event, core::ReminderChannel channel) {
        auto r = store().find_reminder_for_event(event, channel);
        // ASSERT_TRUE cannot be used in a function that returns a value. A missing reminder is
        // therefore recorded as a failure here and a default task returned, so nothing empty is
        // dereferenced and the caller's checks go on.
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : core::ReminderTask{};
    }
};

TEST_F(ServiceAgentReminders, FailedDeliveriesAreRetriedAfter30_300And1800Seconds) {
    // The bubble window refuses every bubble, so the reminder fails each time it is due.
    publisher->refuse(true);
    auto task = core::ReminderTask::from_draft("event_r", core::ReminderDraft{core::ReminderChannel::Bubble, "t", "b", now()});
    ASSERT_TRUE(store().insert_reminder_task(task));
    const std::vector<int64_t> delays = {30, 300, 1800};
    for (size_t attempt = 0; attempt < delays.size(); ++attempt) {
        SCOPED_TRACE(attempt);
        // The returned count includes attempts that failed: the one due reminder counts as 1
        // although its bubble was refused.
        EXPECT_EQ(NotifySteps::dispatch_due_reminders(*app).value(), 1u);
        auto failed = stored_reminder("event_r", core::ReminderChannel::Bubble);
        EXPECT_EQ(failed.status, core::ReminderStatus::Failed);
        EXPECT_EQ(failed.last_error, "adapter error: bubble window not attached");
        EXPECT_EQ(failed.retry_count, attempt + 1);
        // After the first failure the next try is due 30 seconds on: at 29 seconds a dispatch
        // handles nothing, and one second later the loop's next round finds it due. The second
        // failure does the same with 300. After the third the clock jumps far beyond any of the
        // delays, so the 0 after the loop comes from the attempt limit and not from waiting.
        if (attempt + 1 < delays.size()) {
            EXPECT_EQ(failed.scheduled_at, later(delays[attempt]));
            advance(delays[attempt] - 1);
            EXPECT_EQ(NotifySteps::dispatch_due_reminders(*app).value(), 0u) << "not yet due";
            advance(1);
        } else {
            advance(100000);
        }
    }
    EXPECT_EQ(NotifySteps::dispatch_due_reminders(*app).value(), 0u) << "three attempts are the limit";
    EXPECT_EQ(audits_with_action(*app, "通知投递").size(), 3u);
}

TEST_F(ServiceAgentReminders, SwitchingTheDesktopOnCopiesOnlyWaitingBubbleReminders) {
    auto delivered = core::ReminderTask::from_draft("event_old", core::ReminderDraft::bubble_now("旧提醒", "b"));
    ASSERT_TRUE(store().insert_reminder_task(delivered));
    ASSERT_EQ(NotifySteps::dispatch_due_reminders(*app).value(), 1u);
    ASSERT_EQ(stored_reminder("event_old", core::ReminderChannel::Bubble).status, core::ReminderStatus::Sent);

    // A bubble reminder given up after its three attempts long ago.
    auto given_up = core::ReminderTask::from_draft("event_given_up", core::ReminderDraft::bubble_now("旧失败", "b"));
    // The given-up state is written directly instead of being reached through three refusals. The
    // due time a day back makes the reminder overdue, so its being due cannot explain why it is
    // left alone.
    given_up.status = core::ReminderStatus::Failed;
    given_up.retry_count = 3;
    given_up.scheduled_at = later(-86400);
    ASSERT_TRUE(store().insert_reminder_task(given_up));

    // toggle_channel returns the new state, so true also shows that the desktop was off until now.
    ASSERT_TRUE(app->toggle_channel("desktop").value());
    auto waiting = core::ReminderTask::from_draft("event_new", core::ReminderDraft::bubble_now("新提醒", "b"));
    ASSERT_TRUE(store().insert_reminder_task(waiting));
    EXPECT_EQ(NotifySteps::dispatch_due_reminders(*app).value(), 2u)
        << "the new bubble reminder and its desktop copy";
    EXPECT_EQ(stored_reminder("event_new", core::ReminderChannel::System).status, core::ReminderStatus::Sent);
    EXPECT_FALSE(store().find_reminder_for_event("event_old", core::ReminderChannel::System).value())
        << "a reminder sent before the switch is not replayed";
    EXPECT_FALSE(store().find_reminder_for_event("event_given_up", core::ReminderChannel::System).value())
        << "nor one given up";
    // One bubble for the old reminder and one for the new; the desktop copy does not go through
    // the bubble window.
    EXPECT_EQ(publisher->bubbles().size(), 2u);
    EXPECT_EQ(publisher->bubbles().back().auto_dismiss_ms, 12000u);
}


// Reminders of a channel that is off are neither sent nor failed: they wait, and when the channel comes
// on only those still within half an hour of their due time go out; older ones close as expired, so the
// switch never floods the user. An expired one can still be retried by hand.
TEST_F(ServiceAgentReminders, RemindersOfAnOffChannelWaitAndOnlyCurrentOnesGoOutWhenItComesOn) {
    using core::ReminderChannel;
    using core::ReminderStatus;
    const std::string off(core::kReminderChannelOff), expired(core::kReminderExpiredChannelOff);
    ASSERT_FALSE(app->toggle_channel("bubble").value());
    // due_in is in seconds from the fixture's present, negative for overdue. The event name
    // doubles as the title.
    auto remind = [&](const std::string& event, ReminderChannel channel, int64_t due_in) {
        auto t = core::ReminderTask::from_draft(event, core::ReminderDraft{channel, event, "b", later(due_in)});
        EXPECT_TRUE(store().insert_reminder_task(t));
    };
    remind("hours_ago", ReminderChannel::System, -3 * 3600);
    remind("ten_min_ago", ReminderChannel::System, -600);
    remind("now", ReminderChannel::System, 0);
    remind("in_ten_min", ReminderChannel::System, 600);
    remind("bubble_hours_ago", ReminderChannel::Bubble, -2 * 3600);
    remind("bubble_two_min_ago", ReminderChannel::Bubble, -120);

    // Both channels off: nothing goes out and nothing counts as handled or failed.
    EXPECT_EQ(NotifySteps::dispatch_due_reminders(*app).value(), 0u);
    EXPECT_TRUE(audits_with_action(*app, "通知投递").empty());
    struct Expect {
        std::string event;
        ReminderChannel channel;
        ReminderStatus status;
        std::optional<std::string> note;
        std::string shown;
        bool can_retry;
    };
    auto check = [&](const std::vector<Expect>& expected) {
        for (const auto& e : expected) {
            SCOPED_TRACE(e.event);
            const auto task = stored_reminder(e.event, e.channel);
            EXPECT_EQ(task.status, e.status);
            EXPECT_EQ(task.last_error, e.note);
            // Waiting or expiring uses up no attempt, so a reminder still has all its retries when
            // its channel comes on.
            EXPECT_EQ(task.retry_count, 0u);
            const auto row = NotifyHistoryDto::from(task);
            EXPECT_EQ(row.status, e.shown);
            EXPECT_EQ(row.can_retry, e.can_retry);
        }
    };
    // The half-hour window is 1800 seconds. Reminders 3 and 2 hours late are closed, those 600,
    // 120 and 0 seconds late wait with the "off" note, and the one due in ten minutes is not
    // touched yet, so it has no note.
    check({
        {"hours_ago", ReminderChannel::System, ReminderStatus::Dismissed, expired, expired, true},
        {"ten_min_ago", ReminderChannel::System, ReminderStatus::Pending, off, off, false},
        {"now", ReminderChannel::System, ReminderStatus::Pending, off, off, false},
        {"in_ten_min", ReminderChannel::System, ReminderStatus::Pending, std::nullopt, "待投递", false},
        {"bubble_hours_ago", ReminderChannel::Bubble, ReminderStatus::Dismissed, expired, expired, true},
        {"bubble_two_min_ago", ReminderChannel::Bubble, ReminderStatus::Pending, off, off, false},
    });

    // 25 minutes later the desktop comes on: "ten_min_ago" has passed its window, the others go out, and
    // of the bubble reminders only the one still current is copied to the desktop.
    advance(25 * 60);
    ASSERT_TRUE(app->toggle_channel("desktop").value());
    const size_t before = publisher->bubbles().size();
    EXPECT_EQ(NotifySteps::dispatch_due_reminders(*app).value(), 3u);
    EXPECT_EQ(publisher->bubbles().size(), before) << "the bubble stays off";
    // Sending clears the "off" note. The bubble original of the copied reminder stays pending,
    // because each channel's reminder keeps its own state.
    check({
        {"hours_ago", ReminderChannel::System, ReminderStatus::Dismissed, expired, expired, true},
        {"ten_min_ago", ReminderChannel::System, ReminderStatus::Dismissed, expired, expired, true},
        {"now", ReminderChannel::System, ReminderStatus::Sent, std::nullopt, "已送达", false},
        {"in_ten_min", ReminderChannel::System, ReminderStatus::Sent, std::nullopt, "已送达", false},
        {"bubble_two_min_ago", ReminderChannel::System, ReminderStatus::Sent, std::nullopt, "已送达", false},
        {"bubble_two_min_ago", ReminderChannel::Bubble, ReminderStatus::Pending, off, off, false},
    });
    EXPECT_FALSE(store().find_reminder_for_event("bubble_hours_ago", ReminderChannel::System).value());
    EXPECT_EQ(NotifySteps::dispatch_due_reminders(*app).value(), 0u) << "nothing more comes out later";

    // One missed while its channel was off may be sent by hand.
    auto hours_ago = stored_reminder("hours_ago", ReminderChannel::System);
    // A retry by hand ignores the window: this reminder is by now almost three and a half hours
    // late and is still sent.
    EXPECT_EQ(app->retry_notification(hours_ago.id).value(), "已重试 1 条投递");
    EXPECT_EQ(stored_reminder("hours_ago", ReminderChannel::System).status, ReminderStatus::Sent);
}


// 200 reminders due at once on channels switched on after they fell due: each channel gets three of them
// and one summary of the rest, those kept show as such in the delivery list (and may be sent by hand), and
// the dispatch names every reminder it changed, so the list is read again.
TEST_F(ServiceAgentReminders, ChannelsSwitchedOnUnderTwoHundredDueRemindersSendThreeAndOneSummary) {
    using core::ReminderChannel;
    using core::ReminderStatus;
    ASSERT_FALSE(app->toggle_channel("bubble").value());
    for (int i = 0; i < 200; ++i) {
        const std::string event = "event_storm_" + std::to_string(i);
        // Due times are spread over the last 199 seconds. Even after the minute added below the
        // oldest is 259 seconds late, well inside the half-hour window, so none expires and the
        // numbers depend on the limit of three alone.
        auto t = core::ReminderTask::from_draft(event, core::ReminderDraft{ReminderChannel::Bubble, event, "b", later(-i)});
        ASSERT_TRUE(store().insert_reminder_task(t));
    }
    std::vector<std::string> named;
    EXPECT_EQ(NotifySteps::dispatch_due_reminders(*app, &named).value(), 0u);
    EXPECT_EQ(named.size(), 200u) << "each one set waiting is named";

    advance(60);
    ASSERT_TRUE(app->toggle_channel("desktop").value());
    // Cleared between dispatches so that each size checked belongs to a single call.
    named.clear();
    EXPECT_EQ(NotifySteps::dispatch_due_reminders(*app, &named).value(), 4u) << "three and the summary";
    EXPECT_EQ(named.size(), 201u) << "the four sent and the 197 kept";
    // Reads the store anew at each call and counts the desktop side alone; the 200 bubble
    // originals are still waiting and would blur the totals.
    const auto desktop = [&](ReminderStatus status) {
        const auto all = store().list_reminder_tasks().value();
        return std::ranges::count_if(all, [&](const core::ReminderTask& t) {
            return t.channel == ReminderChannel::System && t.status == status;
        });
    };
    EXPECT_EQ(desktop(ReminderStatus::Sent), 4);
    EXPECT_EQ(desktop(ReminderStatus::Dismissed), 197);
    // The least overdue of the 200 is among those kept back. Its desktop copy is closed as
    // dismissed, with the summary note as its shown status.
    const auto kept = stored_reminder("event_storm_0", ReminderChannel::System);
    const auto row = NotifyHistoryDto::from(kept);
    EXPECT_EQ(row.status, std::string(core::kReminderHeldInSummary));
    EXPECT_TRUE(row.can_retry);
    const auto history = notify_history(store().list_reminder_tasks().value());
    EXPECT_TRUE(std::ranges::any_of(history, [](const NotifyHistoryDto& h) { return h.subject == "另有 197 条提醒未逐条弹出"; }));

    // A dispatch nobody asks about (a sync's) changes the bubbles: the background pass's next one names
    // them, though it delivers nothing itself.
    ASSERT_TRUE(app->toggle_channel("bubble").value());
    const size_t before = publisher->bubbles().size();
    // No list is passed here, so the names of the 201 bubble reminders changed (three sent, the
    // summary and 197 kept) are held over until a later call supplies one.
    EXPECT_EQ(NotifySteps::dispatch_due_reminders(*app).value(), 4u);
    EXPECT_EQ(publisher->bubbles().size(), before + 4);
    advance(3600);
    named.clear();
    EXPECT_EQ(NotifySteps::dispatch_due_reminders(*app, &named).value(), 0u) << "the kept ones never come out by themselves";
    // These are the names held over from the call without a list. Handing them out also uses them
    // up, as the empty list of the following dispatch shows.
    EXPECT_EQ(named.size(), 201u);
    named.clear();
    EXPECT_EQ(NotifySteps::dispatch_due_reminders(*app, &named).value(), 0u);
    EXPECT_TRUE(named.empty()) << "named once";

    EXPECT_EQ(app->retry_notification(kept.id).value(), "已重试 1 条投递");
    EXPECT_EQ(stored_reminder("event_storm_0", ReminderChannel::System).status, ReminderStatus::Sent);
}

}  // namespace
}  // namespace pellora::app
