// The background tick over a real store on a moved clock: its summary, catch-up, the 50-wakeup limit,
// firing each kind of wakeup, the gap that supersedes a repeat, and the schedules the agent keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "faulty_storage.hpp"
#include "service/agent/labels_and_times.hpp"
#include "service/agent/steps.hpp"
#include "service/pipeline/steps.hpp"
#include "service_agent_support.hpp"
#include "storage/sqlite.hpp"

namespace pellora::app {
namespace {

using testing::AgentFixture;
using testing::audits_with_action;

// Fixture for ticks over a store that the helpers write to directly, so a test can plant wakeups
// and decisions in states of its choosing. Tests then either run a whole background_tick, which
// picks up what is due, or call an AgentSteps function directly to look at one step without the
// rest of the tick.
class ServiceAgentTick : public AgentFixture {
protected:
    // due_in is an offset in seconds: 0 is due at once and a negative value is overdue, which
    // tests use to fix the order of firing. The row is stored, and the returned copy does not
    // follow later changes to it; read it back with stored_wakeup to see what a tick did.
    core::AgentWakeup due_wakeup(core::WakeupKind kind, core::WakeupTargetKind target_kind, std::string target,
                                 uint32_t gap = 0, int64_t due_in = 0) {
        auto w = core::AgentWakeup::deterministic(kind, target_kind, target, later(due_in), "test", gap);
        // EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
        // void, and this helper returns a value.
        EXPECT_TRUE(store().upsert_agent_wakeup(w));
        return w;
    }
    // The source event is fixed to "event_deadline", which is the key tests later pass to
    // find_reminder_for_event. Two items planted in one test would therefore share that event.
    core::DecisionItem pending_item(std::string ask_text, int64_t deadline_in) {
        auto item = core::DecisionItem::pending("event_deadline", std::move(ask_text), "evidence",
                                                core::DecisionUrgency::Normal, later(deadline_in), "run_x");
        EXPECT_TRUE(store().insert_decision_item(item));
        return item;
    }
    // Lists pending wakeups alone, so one that has fired, been superseded or been cancelled drops
    // out of the result. Tests that need those pass std::nullopt as the status instead.
    std::vector<core::AgentWakeup> pending_for(core::WakeupTargetKind kind, const std::string& id) {
        return store().list_agent_wakeups_for_target(kind, id, core::WakeupStatus::Pending).value();
    }
};

TEST_F(ServiceAgentTick, IdleTickReportsZerosAndKeepsOneBackstopAhead) {
    auto summary = app->background_tick();
    ASSERT_TRUE(summary) << summary.error().display();
    // Compares the whole sentence, so a counter added, reordered or reworded in the summary fails
    // here, while other tests search for just the one counter they are about.
    EXPECT_EQ(*summary,
              "后台轮询完成：新增 0 封，AI 处理 0 封，维护询问 0 条，派生询问 0 条，询问气泡 0 条，唤醒 0 条，投递 0 条，"
              "候选 +0，规则建议 +0，过期记忆候选 0 条");
    auto backstops = pending_for(core::WakeupTargetKind::Global, "global");
    // The tick itself planted this sweep. It lies a day ahead, which is why the summary above
    // still reports zero wakeups fired.
    ASSERT_EQ(backstops.size(), 1u);
    EXPECT_EQ(backstops[0].kind, core::WakeupKind::BackstopSweep);
    EXPECT_EQ(backstops[0].wake_at, later(86400));
    EXPECT_EQ(backstops[0].min_gap_seconds, 86400u);

    advance(60);
    ASSERT_TRUE(app->background_tick());
    EXPECT_EQ(pending_for(core::WakeupTargetKind::Global, "global").size(), 1u) << "the next tick adds no second sweep";
    EXPECT_EQ(app->service_clock().last_tick_at, now());
}

TEST_F(ServiceAgentTick, SixtyDueWakeupsDrainFiftyThenTen) {
    // The lines named here are not in the store. A DeadlineCheck on a ThreadLine target fires all
    // the same, unlike the SilentReview of a missing line, which is cancelled in a later test.
    std::vector<std::string> ids;
    for (int i = 0; i < 60; ++i)
        ids.push_back(due_wakeup(core::WakeupKind::DeadlineCheck, core::WakeupTargetKind::ThreadLine,
                                 "line_" + std::to_string(i), 0, -600 + i)
                          .id);
    advance(1);
    // Due times run from -600 for i = 0 to -541 for i = 59. With 50 taken in order of due time, i
    // = 49 (due at -551) is the last to fire and i = 50 (due at -550) is the first left over.
    auto first = app->background_tick();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_NE(first->find("唤醒 50 条"), std::string::npos) << *first;
    // Oldest first: the ten latest are the ones left.
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(stored_wakeup(ids[i]).status, i < 50 ? core::WakeupStatus::Fired : core::WakeupStatus::Pending) << i;
    advance(60);
    // What the limit left behind needs no rescheduling: the rows stayed Pending and overdue, so
    // the next tick finds the remaining ten by the same query for due wakeups.
    auto second = app->background_tick();
    ASSERT_TRUE(second);
    EXPECT_NE(second->find("唤醒 10 条"), std::string::npos) << *second;
}

TEST_F(ServiceAgentTick, RepeatWithinTheGapIsSupersededAndCollapsedOnlyAfterAPause) {
    struct Case {
        std::string name;
        // The gap in every case is 21600 seconds, so 21599 falls one second short of it and 21600
        // is the first value at which the repeat may run.
        int64_t since_fired;  // seconds between the earlier firing and this one
        bool catch_up;
        core::WakeupStatus expected;
    };
    const std::vector<Case> cases = {
        {"one second inside the gap", 21599, false, core::WakeupStatus::Superseded},
        {"exactly the gap", 21600, false, core::WakeupStatus::Fired},
        {"inside the gap after a pause", 21599, true, core::WakeupStatus::Superseded},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A target per case keeps the firings apart, since an earlier firing on the same target
        // would otherwise count against the next case.
        const std::string target = "line_" + std::to_string(n++);
        auto earlier = due_wakeup(core::WakeupKind::DeadlineCheck, core::WakeupTargetKind::ThreadLine, target, 21600);
        // Stored as already fired at the current time, this row is the earlier firing the repeat
        // is measured against. It shares kind and target with the repeat.
        earlier.mark_fired(now());
        ASSERT_TRUE(store().upsert_agent_wakeup(earlier));
        auto repeat = due_wakeup(core::WakeupKind::DeadlineCheck, core::WakeupTargetKind::ThreadLine, target, 21600);
        const Timestamp firing = later(c.since_fired);
        // Called directly so that the firing time and the catch_up flag can be set freely, without
        // moving the clock or arranging a pause between ticks.
        auto fired = AgentSteps::fire_agent_wakeup(*app, repeat, firing, c.catch_up);
        ASSERT_TRUE(fired) << fired.error().display();
        // A true result leaves marking the wakeup as fired to the caller. On false the step has
        // already set the final status on the object passed in, so marking it here would overwrite
        // Superseded.
        if (*fired) repeat.mark_fired(firing);
        EXPECT_EQ(repeat.status, c.expected);
        const bool collapsed = c.catch_up && c.expected == core::WakeupStatus::Superseded;
        // Both kinds of superseded repeat have the same status. The last_error text is what tells
        // one collapsed after a pause from one that merely came too soon.
        EXPECT_EQ(repeat.last_error, collapsed ? std::optional<std::string>("catch_up_collapsed") : std::nullopt);
        // A collapsed repeat also carries a fired_at although its status is Superseded, so
        // fired_at alone does not prove that a wakeup ran. A plain superseded repeat has none.
        EXPECT_EQ(repeat.fired_at.has_value(), c.expected == core::WakeupStatus::Fired || collapsed);
    }
    auto merged = audits_with_action(*app, "Agent 唤醒 catch-up 合并");
    // Three cases but one entry: a repeat superseded in an ordinary tick leaves no merge audit.
    // The target is line_2 because the catch-up case is the third, counted from 0.
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].emphasis, "ThreadLine:line_2");
}

TEST_F(ServiceAgentTick, CatchUpNeedsMoreThanTwiceTheInterval) {
    // Default poll of 60 seconds: a catch-up needs a gap of more than 120 seconds.
    struct Case {
        std::string name;
        int64_t gap_seconds;
        bool collapsed;
    };
    const std::vector<Case> cases = {{"exactly twice", 120, false}, {"one second more", 121, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the time of the last tick, so the gap seen by the next one is exactly gap_seconds.
        // It must come before the wakeups are planted, or it would consume the repeat itself.
        ASSERT_TRUE(app->background_tick());
        const std::string target = "line_cu" + std::to_string(n++);
        auto earlier = due_wakeup(core::WakeupKind::DeadlineCheck, core::WakeupTargetKind::ThreadLine, target, 21600);
        earlier.mark_fired(now());
        ASSERT_TRUE(store().upsert_agent_wakeup(earlier));
        auto repeat = due_wakeup(core::WakeupKind::DeadlineCheck, core::WakeupTargetKind::ThreadLine, target, 21600);
        // Either step is far inside the 21600-second gap, so the repeat is superseded in both
        // cases. Just the collapse mark differs, and that isolates the catch-up decision at 120
        // against 121 seconds.
        advance(c.gap_seconds);
        ASSERT_TRUE(app->background_tick());
        auto stored = stored_wakeup(repeat.id);
        EXPECT_EQ(stored.status, core::WakeupStatus::Superseded);
        EXPECT_EQ(stored.last_error.has_value(), c.collapsed);
    }
}

TEST_F(ServiceAgentTick, DeadlineChecksDeliverTheT24AndTheT1Reminder) {
    auto item = pending_item("请确认预算", 4 * 86400);
    // A deadline four days off leaves all three checks ahead: T-72h falls at +86400 seconds, T-24h
    // at +259200 and T-1h at +342000.
    ASSERT_TRUE(PipelineSteps::ensure_decision_item_wakeups(*app, item));
    auto checks = pending_for(core::WakeupTargetKind::DecisionItem, item.id);
    ASSERT_EQ(checks.size(), 3u);

    // Past T-72h, then T-24h, then T-1h: one tick each.
    for (int64_t to : {86400 + 60, 2 * 86400, 23 * 3600}) {
        // The steps add up to +86460, +259260 and +342060, so each tick lands 60 seconds after one
        // check and well before the next. A larger step would let two checks fall due in the same
        // tick.
        advance(to);
        auto summary = app->background_tick();
        ASSERT_TRUE(summary) << summary.error().display();
    }
    // The checks share one bubble reminder for the event. Finding it Sent after the last tick
    // means it was both renewed and delivered, and the number of bubbles below shows it went out
    // three times.
    auto reminder = store().find_reminder_for_event("event_deadline", core::ReminderChannel::Bubble).value();
    ASSERT_TRUE(reminder);
    EXPECT_EQ(reminder->status, core::ReminderStatus::Sent);
    EXPECT_EQ(reminder->title, "决断事项临近");
    EXPECT_EQ(reminder->body, "请确认预算");
    const auto bubbles = publisher->bubbles();
    ASSERT_EQ(bubbles.size(), 3u) << "each later check renews the reminder instead of failing on the store";
    EXPECT_EQ(bubbles[2].auto_dismiss_ms, 12000u);
    // Listed with no status filter so that a check that was superseded or failed would show up.
    // The ticks lie more than 120 seconds apart, and still no check was collapsed.
    const auto all = store().list_agent_wakeups_for_target(core::WakeupTargetKind::DecisionItem, item.id, std::nullopt).value();
    for (const auto& w : all)
        EXPECT_EQ(w.status, core::WakeupStatus::Fired) << w.reason;
}

// With the desktop and the webhook on, each deadline check reaches those channels as well: the copies are
// renewed with the bubble reminder, and each renewal is delivered once.
TEST_F(ServiceAgentTick, RenewedDeadlineRemindersReachEveryChannelThatIsOnOnce) {
    change_settings([](SettingsUpdateDto& f) {
        f.webhook_kind = "dingtalk";
        f.webhook_url = "https://oapi.dingtalk.com/robot/send?access_token=t";
        f.webhook_enabled = true;
    });
    // toggle_channel flips the current state and returns the new one. The assertion also guards
    // the starting point: were the desktop already on, this call would turn it off and the test
    // would stop here.
    ASSERT_TRUE(app->toggle_channel("desktop").value());
    auto item = pending_item("请确认预算", 4 * 86400);
    ASSERT_TRUE(PipelineSteps::ensure_decision_item_wakeups(*app, item));

    // The fourth step passes no further check. It is there to catch a second delivery: a copy
    // wrongly left open by the third tick would go out again 60 seconds later and push the counts
    // past three.
    for (int64_t to : {86400 + 60, 2 * 86400, 23 * 3600, 60}) {
        advance(to);
        auto summary = app->background_tick();
        ASSERT_TRUE(summary) << summary.error().display();
    }
    EXPECT_EQ(publisher->bubbles().size(), 3u);
    for (auto channel : {core::ReminderChannel::Bubble, core::ReminderChannel::System,
                         core::ReminderChannel::LocalWebhook}) {
        SCOPED_TRACE(core::enum_text(channel));
        auto task = store().find_reminder_for_event("event_deadline", channel).value();
        ASSERT_TRUE(task);
        EXPECT_EQ(task->status, core::ReminderStatus::Sent);
        // The audit entries hang on the reminder's id, so three Notify entries on one id mean that
        // a channel's single task was renewed in place and delivered once for each check.
        const auto logs = store().find_audit_logs_by_target(task->id).value();
        EXPECT_EQ(std::ranges::count(logs, core::AuditAction::Notify, &core::AuditLog::action), 3);
    }
}

TEST_F(ServiceAgentTick, ClosedOrMissingTargetsCancelTheirWakeups) {
    auto resolved = pending_item("已处理", 86400 * 5);
    // Resolved after it was inserted, as a decision closed while its wakeup was still waiting
    // would be. The wakeup is planted later, in the loop.
    resolved.resolve();
    ASSERT_TRUE(store().update_decision_item(resolved));
    auto paused = core::FocusProject::active("季度目标", core::WaitingOn::nothing(), std::nullopt,
                                             later(86400 * 3), core::FocusPriority::Normal, {}, std::nullopt);
    // The factory yields an active project, so the pause is set by hand before storing.
    paused.status = core::FocusStatus::Paused;
    ASSERT_TRUE(store().upsert_focus_project(paused));
    struct Case {
        std::string name;
        core::WakeupKind kind;
        core::WakeupTargetKind target_kind;
        std::string target;
    };
    const std::vector<Case> cases = {
        {"resolved decision", core::WakeupKind::DeadlineCheck, core::WakeupTargetKind::DecisionItem, resolved.id},
        {"paused focus", core::WakeupKind::FocusReview, core::WakeupTargetKind::FocusProject, paused.id},
        {"missing thread line", core::WakeupKind::SilentReview, core::WakeupTargetKind::ThreadLine, "thread_gone"},
        {"missing assignment", core::WakeupKind::AssignmentCheck, core::WakeupTargetKind::Assignment, "assignment_gone"},
    };
    // For each target the step returns false, so the caller must not mark the wakeup as fired, and
    // it sets Cancelled on the object itself. The absent fired_at keeps a cancelled check apart
    // from one that ran.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = due_wakeup(c.kind, c.target_kind, c.target);
        auto fired = AgentSteps::fire_agent_wakeup(*app, w, now(), false);
        ASSERT_TRUE(fired) << fired.error().display();
        EXPECT_FALSE(*fired);
        EXPECT_EQ(w.status, core::WakeupStatus::Cancelled);
        EXPECT_FALSE(w.fired_at);
    }
    // The target is looked at before any review starts, so a cancelled wakeup leaves no run record
    // behind, not even a failed one.
    EXPECT_TRUE(store().list_harness_runs(std::nullopt).value().empty()) << "no review ran";
}

TEST_F(ServiceAgentTick, FailingWakeupIsRecordedAndTheNextOneStillFires) {
    // The store accepts an ask text of blanks. The error arises later, when the check builds its
    // notification and finds no body, which gives a failure inside the firing rather than in the
    // store.
    auto blank = pending_item("   ", 86400 * 10);
    auto failing = due_wakeup(core::WakeupKind::DeadlineCheck, core::WakeupTargetKind::DecisionItem, blank.id, 0, -5);
    // Due four seconds after the failing one, so it comes later in the same batch. It fires just
    // if the loop goes on after an error.
    auto after = due_wakeup(core::WakeupKind::DeadlineCheck, core::WakeupTargetKind::ThreadLine, "line_next", 0, -1);
    auto summary = app->background_tick();
    ASSERT_TRUE(summary) << summary.error().display();
    auto stored = stored_wakeup(failing.id);
    EXPECT_EQ(stored.status, core::WakeupStatus::FiredWithError);
    // The time is recorded on failure too, and FiredWithError replaces Pending, so the next tick
    // does not pick the same wakeup up again as due.
    EXPECT_EQ(stored.fired_at, now());
    EXPECT_EQ(stored.last_error, "core: validation error: review outcome notification requires title and body");
    auto failed = audits_with_action(*app, "Agent 唤醒失败");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].target, failing.id);
    EXPECT_EQ(stored_wakeup(after.id).status, core::WakeupStatus::Fired);
    auto runs = store().list_harness_runs(core::HarnessRunStatus::Failed).value();
    // The failed check is on record three ways: the wakeup's own last_error, an audit entry
    // pointing at the wakeup's id, and this run with a short error code in place of the full
    // message.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].error_code, "validation_error");
}

TEST_F(ServiceAgentTick, SilentThreadNudgeBubblesInTheSameTick) {
    auto line = core::ThreadLine::active("供应商合同", "等待回复", core::ThreadUrgency::Watch, {"e1", "e2"}, "run_t");
    ASSERT_TRUE(store().insert_thread_line(line));
    auto w = due_wakeup(core::WakeupKind::SilentReview, core::WakeupTargetKind::ThreadLine, line.id, 86400);
    // One tick covers the whole path: the due review creates an ask, and the bubble step that
    // follows shows it. The ask is therefore already BubbleShown when the tick returns, not
    // waiting for the next one.
    auto summary = app->background_tick();
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_NE(summary->find("询问气泡 1 条"), std::string::npos) << *summary;
    auto all = asks();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, core::AskKind::Nudge);
    EXPECT_EQ(all[0].question, "主线「供应商合同」已经 7 天没有新进展，要不要看一下？");
    // The origin ties the ask to the wakeup that raised it.
    EXPECT_EQ(all[0].origin, core::AskOrigin(core::AskOrigin::Wakeup{w.id}));
    EXPECT_EQ(all[0].status, core::AskStatus::BubbleShown);
    const auto bubbles = publisher->bubbles();
    ASSERT_EQ(bubbles.size(), 1u);
    EXPECT_EQ(bubbles[0].subject, "Agent 提醒");
    EXPECT_EQ(bubbles[0].auto_dismiss_ms, 600000u);
    ASSERT_EQ(bubbles[0].actions.size(), 1u);
    EXPECT_EQ(bubbles[0].actions[0].key, "navigate");

    // Fired again (as after a lost store write): the review is found done and nothing is asked twice.
    auto again = w;
    // The local copy is still Pending because the tick worked on the stored row. Its gap is 86400
    // and the stored row has just fired, yet the result is true: a wakeup is not held back by its
    // own earlier firing.
    auto fired = AgentSteps::fire_agent_wakeup(*app, again, now(), false);
    ASSERT_TRUE(fired);
    EXPECT_TRUE(*fired);
    EXPECT_EQ(asks().size(), 1u);
}

TEST_F(ServiceAgentTick, BackstopDerivesTheMissingSchedulesOnce) {
    auto item = pending_item("续约", 2 * 3600);  // only T-1h lies ahead
    auto line = core::ThreadLine::active("年度审计", "进行中", core::ThreadUrgency::Calm, {"e1", "e2"}, "run_b");
    // Set by hand to ten days back. The silent review belongs seven days after the last update, so
    // it comes out at -10 + 7 = -3 days, already overdue.
    line.updated_at = testing::at(kStart - 10 * 86400);
    ASSERT_TRUE(store().insert_thread_line(line));
    auto project = core::FocusProject::active("发布", core::WaitingOn::nothing(), std::nullopt,
                                              later(3 * 86400), core::FocusPriority::Top, {}, std::nullopt);
    ASSERT_TRUE(store().upsert_focus_project(project));

    // Called without a tick, so the overdue silent review stays Pending and its time can be
    // checked. A full tick could go on to fire it.
    auto derived = AgentSteps::backstop_agent_wakeups(*app);
    ASSERT_TRUE(derived) << derived.error().display();
    EXPECT_EQ(*derived, 3u);
    auto deadline = pending_for(core::WakeupTargetKind::DecisionItem, item.id);
    ASSERT_EQ(deadline.size(), 1u);
    EXPECT_EQ(deadline[0].reason, "deadline T-1h");
    auto silent = pending_for(core::WakeupTargetKind::ThreadLine, line.id);
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(silent[0].wake_at, testing::at(kStart - 3 * 86400)) << "due in the past, fired by the next tick";
    auto focus = pending_for(core::WakeupTargetKind::FocusProject, project.id);
    ASSERT_EQ(focus.size(), 1u);
    // The project is due in three days and its review is set one day before that, hence two days
    // from now.
    EXPECT_EQ(focus[0].wake_at, later(2 * 86400));
    EXPECT_EQ(audits_with_action(*app, "Agent 唤醒 backstop 补齐").at(0).emphasis, "补齐 3 条");

    // A second pass finds all three schedules pending and adds none. It also writes no audit
    // entry, so a sweep with nothing to do leaves no trace in the log.
    EXPECT_EQ(AgentSteps::backstop_agent_wakeups(*app).value(), 0u);
    EXPECT_EQ(audits_with_action(*app, "Agent 唤醒 backstop 补齐").size(), 1u);
}

TEST_F(ServiceAgentTick, EnsureAndCancelWakeups) {
    auto w = core::AgentWakeup::deterministic(core::WakeupKind::FocusReview, core::WakeupTargetKind::FocusProject,
                                              "focus_a", later(3600), "r", 0);
    EXPECT_EQ(AgentSteps::ensure_wakeups(*app, {w}).value(), 1u);
    auto same = core::AgentWakeup::deterministic(core::WakeupKind::FocusReview, core::WakeupTargetKind::FocusProject,
                                                 "focus_a", later(3600), "other reason", 60);
    // The reason and the gap differ, but kind, target and time match the pending wakeup, so
    // nothing is added. One second's difference in time, as in the next case, is enough to make it
    // a new wakeup.
    EXPECT_EQ(AgentSteps::ensure_wakeups(*app, {same}).value(), 0u);
    auto second_later = core::AgentWakeup::deterministic(core::WakeupKind::FocusReview,
                                                         core::WakeupTargetKind::FocusProject, "focus_a", later(3601), "r", 0);
    EXPECT_EQ(AgentSteps::ensure_wakeups(*app, {second_later}).value(), 1u);

    auto fired = w;
    // A copy keeps w's id, and upserting it unchanged would overwrite w instead of adding a second
    // row. The new id gives a fired wakeup next to the two pending ones.
    fired.id = core::time::new_id("wakeup");
    fired.mark_fired(now());
    ASSERT_TRUE(store().upsert_agent_wakeup(fired));
    EXPECT_EQ(
        AgentSteps::cancel_agent_wakeups_for_target(*app, core::WakeupTargetKind::FocusProject, "focus_a")
            .value(),
        2u);
    // Two were cancelled, w and the one a second later. A wakeup that has already fired keeps its
    // status, so cancelling a target does not rewrite its history.
    EXPECT_EQ(stored_wakeup(fired.id).status, core::WakeupStatus::Fired);
    EXPECT_FALSE(stored_wakeup(w.id).fired_at);
}

TEST_F(ServiceAgentTick, AssignmentChecksNeverWaitLongerThanTheirGap) {
    struct Case {
        std::string name;
        core::AssignmentTrigger trigger;
        int64_t wake_in;
        uint32_t gap;
    };
    // The gap is the smaller of the wait and six hours: an hourly check gets 3600, and one three
    // days (259200 seconds) off gets 21600. A fixed six-hour gap would supersede an hourly check
    // that ran an hour after the last.
    const std::vector<Case> cases = {
        {"hourly", {core::AssignmentTrigger::RecurringUntil{3600, later(30 * 86400)}}, 3600, 3600},
        {"in three days", {core::AssignmentTrigger::At{later(3 * 86400)}}, 3 * 86400, 21600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = core::UserAssignment::active("每小时看一次", "看进度", c.trigger,
                                              core::WatchScope{core::WatchScope::FromSender{"a@example.com"}},
                                              core::SuccessCondition{core::SuccessCondition::ManualMark{}}, {},
                                              core::AssignmentPriority::Normal)
                     .value();
        ASSERT_EQ(AgentSteps::ensure_assignment_wakeup(*app, a, now()).value(), 1u);
        auto checks = pending_for(core::WakeupTargetKind::Assignment, a.id);
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0].wake_at, later(c.wake_in));
        EXPECT_EQ(checks[0].min_gap_seconds, c.gap);
        EXPECT_EQ(checks[0].reason, "assignment trigger");
    }
}

// An unmet check that reschedules itself an hour on: each rescheduled check runs when it falls due, also
// though the check before it ran only an hour earlier, until the limit hands the assignment to the user.
TEST_F(ServiceAgentTick, RescheduledAssignmentChecksRunWhenTheyFallDue) {
    UserAssignmentInputDto in;
    in.title = "盯报价";
    in.instruction = "看供应商回没回";
    in.trigger = core::AssignmentTrigger::At{later(3600)};
    in.watch_scope = core::WatchScope::FromSender{"vendor@supply.example"};
    in.success_condition = core::SuccessCondition::ManualMark{};
    // Reschedule by 3600 seconds, at most three times.
    in.on_unmet_actions = {core::UnmetAction::Reschedule{3600, 3}};
    auto saved = app->save_user_assignment(in);
    ASSERT_TRUE(saved) << saved.error().display();

    // Two days, one tick an hour.
    for (int hour = 0; hour < 48; ++hour) {
        advance(3600);
        auto summary = app->background_tick();
        ASSERT_TRUE(summary) << summary.error().display();
    }
    const auto a = store().get_user_assignment(saved->id).value().value();
    size_t rescheduled = 0;
    // starts_with gives a bool that adds 0 or 1, so this counts the history notes that open with
    // the postponement prefix, whatever follows it.
    for (const auto& h : a.history) rescheduled += h.note.starts_with("自动延期");
    EXPECT_EQ(rescheduled, 3u);
    EXPECT_EQ(a.status, core::AssignmentStatus::AwaitingUserResponse);
    EXPECT_TRUE(pending_for(core::WakeupTargetKind::Assignment, a.id).empty());
    const auto all =
        store().list_agent_wakeups_for_target(core::WakeupTargetKind::Assignment, a.id, std::nullopt).value();
    // The first check plus three rescheduled ones. All are Fired although each tick came 3600
    // seconds after the last, which makes it a catch-up tick: a check whose gap has passed is not
    // collapsed.
    EXPECT_EQ(all.size(), 4u);
    for (const auto& w : all) EXPECT_EQ(w.status, core::WakeupStatus::Fired) << w.reason;
    EXPECT_TRUE(std::ranges::any_of(asks(), [](const core::AgentAsk& ask) {
        return ask.question == "「盯报价」已自动延期 3 次，建议你直接看一下";
    }));
}

// The clock a day ahead for one tick, then set right: the check it rescheduled ten minutes on runs ten
// minutes after the clock came back, not a day later, and the check it ran "tomorrow" does not hold it back.
TEST_F(ServiceAgentTick, ARescheduleMadeByAClockThatRanAheadComesBackWithTheClock) {
    UserAssignmentInputDto in;
    in.title = "盯报价";
    in.instruction = "看供应商回没回";
    in.trigger = core::AssignmentTrigger::At{later(300)};
    in.watch_scope = core::WatchScope::FromSender{"vendor@supply.example"};
    in.success_condition = core::SuccessCondition::ManualMark{};
    in.on_unmet_actions = {core::UnmetAction::Reschedule{600, 5}};
    auto saved = app->save_user_assignment(in);
    ASSERT_TRUE(saved) << saved.error().display();
    // Reads the assignment from the store on each call, because the saved copy does not see what
    // later ticks add to the history.
    auto reschedules = [&] {
        size_t n = 0;
        const auto a = store().get_user_assignment(saved->id).value().value();
        for (const auto& h : a.history) n += h.note.starts_with("自动延期");
        return n;
    };
    const Timestamp right = now();
    // The check due at +300 seconds is overdue by this clock, so it runs and sets the next one 600
    // seconds on, at +87000. With the clock set right again, that would be a day away.
    clock->set(right.add_seconds(86400).value());
    auto first = app->background_tick();
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(reschedules(), 1u);

    // Time now runs backwards for the app, from +86400 to +60. This tick must notice that and move
    // the pending check, keeping its ten-minute wait but counting it from the corrected time.
    clock->set(right.add_seconds(60).value());
    ASSERT_TRUE(app->background_tick());
    auto pending = pending_for(core::WakeupTargetKind::Assignment, saved->id);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].wake_at, later(600));
    EXPECT_EQ(audits_with_action(*app, "Agent 唤醒随时钟回拨重排").size(), 1u);

    // The earlier check carries a firing time of +86400, which is still in the future here.
    // Measured naively, the repeat would seem to come before the gap had passed and be superseded.
    advance(600);
    ASSERT_TRUE(app->background_tick());
    EXPECT_EQ(reschedules(), 2u) << "the rescheduled check ran, ten minutes after the clock came back";
    const auto all =
        store().list_agent_wakeups_for_target(core::WakeupTargetKind::Assignment, saved->id, std::nullopt).value();
    for (const auto& w : all) EXPECT_NE(w.status, core::WakeupStatus::Superseded) << w.reason;
}

TEST_F(ServiceAgentTick, OldMemoryCandidatesExpireWithOneAuditEntry) {
    auto old = core::MemoryCandidate::from_draft("e_old", "run_m", {core::MemoryKind::Contact, "老客户", "s"});
    // One day past the 30-day limit. The age is set on the object before inserting, since a fresh
    // candidate would be dated as new.
    old.created_at = testing::at(kStart - 31 * 86400);
    ASSERT_TRUE(store().insert_memory_candidate(old));
    auto summary = app->background_tick();
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_NE(summary->find("过期记忆候选 1 条"), std::string::npos) << *summary;
    auto entries = audits_with_action(*app, "记忆候选超期归档");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].emphasis, "1 条候选超过 30 天未处理");
    // The target is a fixed label, not a candidate's id, because the entry speaks for the whole
    // expiry pass and gives a count.
    EXPECT_EQ(entries[0].target, "memory-candidate-ttl");
}

TEST_F(ServiceAgentTick, SenderPatternsAndTheirIgnoreCount) {
    struct Case {
        std::string sender;
        std::string pattern;
    };
    const std::vector<Case> cases = {
        {"Billing Team <Billing@Example.COM>", "example.com"},
        {"  Weekly Digest Bot  ", "weekly digest bot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender);
        // An address in angle brackets is reduced to its domain, so every mailbox there shares one
        // pattern. A sender without an address keeps its whole name, trimmed. Both come out in
        // lower case, so spelling variants meet.
        EXPECT_EQ(service::sender_pattern_target(c.sender), c.pattern);
    }

    struct Shown {
        int64_t days_ago;
        std::optional<core::NotificationUserAction> action;
    };
    using A = core::NotificationUserAction;
    const std::vector<Shown> shown = {{1, A::Dismissed}, {2, A::Timeout}, {3, A::Opened}, {4, std::nullopt},
                                      {30, A::Dismissed}, {31, A::Dismissed}};
    for (const auto& s : shown) {
        auto e = core::NotificationEvent::create("r", "e", "m", "ops@example.com", "bubble", std::nullopt,
                                                 std::nullopt, std::nullopt, std::nullopt);
        e.shown_at = testing::at(kStart - s.days_ago * 86400);
        e.user_action = s.action;
        ASSERT_TRUE(store().insert_notification_event(e));
    }
    EXPECT_EQ(AgentSteps::sender_pattern_ignore_count(store(), "example.com", now()).value(), 3u)
        << "dismissed, timeout and the one exactly 30 days old";
}


// The tick reads only what it may act on: the open asks, the pending candidates and the reminders still
// to be copied, never the whole tables of asks, candidates and reminders that grow over the years, nor the
// mail. What it does with them is what reading everything did.
class ServiceAgentTickReads : public ::testing::Test {
protected:
    // Members are built in the order they are declared and destroyed in reverse. The clock must
    // come before the ScopedClock that takes it, and the app comes last so that it goes first,
    // while the clock and the store still exist.
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>(testing::at(1772352000));
    core::time::ScopedClock scoped{clock};
    // Wraps a real in-memory SQLite store and counts calls by operation name. It can also be told
    // to fail an operation, which the derived fixture uses.
    std::shared_ptr<core::testing::FaultyStorage> counted = std::make_shared<core::testing::FaultyStorage>(
        std::shared_ptr<core::CoreStorage>(core::SqliteStorage::open_in_memory().value()));
    std::shared_ptr<PelApp> app;

    void SetUp() override {
        PelAppOptions options;
        options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
        options.storage = counted;
        app = testing::make_app(std::move(options));
        ASSERT_TRUE(app);
    }
    // Goes around the counting wrapper, so the test's own reads and writes do not show up in the
    // numbers it checks.
    core::CoreStorage& store() { return counted->inner(); }
    // The whole-table listings a tick must not make. (The ask bubbles read the pending asks by status,
    // one listing per tick; the notify-signal memory pass still reads every memory candidate.)
    size_t whole_reads() {
        size_t n = 0;
        for (const char* op : {"list_reminder_tasks", "list_mail_events", "list_mail_events_without_bodies"})
            n += counted->calls(op);
        return n;
    }
    bool has_approval(const std::string& candidate_id) {
        // Lists asks of every status, so a false result means no approval was raised at all, not
        // merely that none is open.
        const auto asks = store().list_agent_asks(std::nullopt).value();
        return std::ranges::any_of(asks, [&](const core::AgentAsk& a) {
            return a.kind == core::AskKind::Approval && a.origin == core::AskOrigin(core::AskOrigin::Candidate{candidate_id});
        });
    }
};

TEST_F(ServiceAgentTickReads, ATickActsOnWhatIsOpenWithoutReadingWholeTables) {
    ASSERT_TRUE(app->toggle_channel("desktop").value());
    // History: answered asks and delivered reminders.
    for (int i = 0; i < 30; ++i) {
        auto ask = core::AgentAsk::create(core::AskKind::Nudge, core::AskUrgency::Whenever, fmt::format("old {}", i), {},
                                          {}, core::AskOrigin::Manual{}, std::nullopt)
                       .value();
        ask.status = core::AskStatus::Answered;
        ASSERT_TRUE(store().upsert_agent_ask(ask));
        auto sent = core::ReminderTask::from_draft(fmt::format("e_sent{}", i), core::ReminderDraft::bubble_now("t", "b"));
        sent.status = core::ReminderStatus::Sent;
        ASSERT_TRUE(store().insert_reminder_task(sent));
    }
    // Open work: an ask past its expiry, candidates of every status, a reminder without its desktop copy.
    auto due = core::AgentAsk::create(core::AskKind::Nudge, core::AskUrgency::Whenever, "due", {}, {},
                                      core::AskOrigin::Manual{}, clock->now().sub_seconds(60).value())
                   .value();
    ASSERT_TRUE(store().upsert_agent_ask(due));
    core::RuleCandidateDraft draft;
    draft.source_utterance = "来自 boss 的邮件重要";
    draft.predicate.sender = "boss@corp.example";
    // Both candidates come from the same draft and differ in status alone, so an approval for one
    // and not the other can be due to nothing but the status.
    auto pending_rule = core::RuleCandidate::from_draft("run_1", draft);
    auto rejected_rule = core::RuleCandidate::from_draft("run_1", draft);
    rejected_rule.status = core::RuleCandidateStatus::Rejected;
    ASSERT_TRUE(store().insert_rule_candidate(pending_rule));
    ASSERT_TRUE(store().insert_rule_candidate(rejected_rule));
    ASSERT_TRUE(store().insert_reminder_task(
        core::ReminderTask::from_draft("e_waiting", core::ReminderDraft::bubble_now("请确认", "预算"))));

    // Baselines are taken after the setup, so listings made while building the app or switching
    // the desktop on are not charged to the ticks.
    const size_t before = whole_reads();
    const size_t ask_listings = counted->calls("list_agent_asks");
    auto summary = app->background_tick();
    ASSERT_TRUE(summary) << summary.error().display();
    // A second tick without moving the clock, to cover the repeat as well: the listing counts
    // below are for both ticks together.
    auto again = app->background_tick();
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(whole_reads(), before);
    // Only the bubbles' listing of pending asks, once per tick.
    EXPECT_EQ(counted->calls("list_agent_asks") - ask_listings, 2u);
    EXPECT_GT(counted->calls("list_open_agent_asks"), 0u);

    EXPECT_EQ(store().get_agent_ask(due.id).value()->status, core::AskStatus::Expired);
    EXPECT_TRUE(has_approval(pending_rule.id));
    EXPECT_FALSE(has_approval(rejected_rule.id));
    // The desktop copy is made for the waiting reminder and not for one already sent. Otherwise
    // switching the desktop on would bring up 30 old reminders again.
    EXPECT_TRUE(store().find_reminder_for_event("e_waiting", core::ReminderChannel::System).value());
    EXPECT_FALSE(store().find_reminder_for_event("e_sent0", core::ReminderChannel::System).value());
}

// The two passes that only look at what is stored, the notification responses and the approval asks
// for pending candidates, are not made again while nothing was written since one that found nothing to
// do. What a tick does is what making them every time did: a write, and a row leaving the 30-day window,
// are seen at the next tick.
class ServiceAgentTickSettled : public ServiceAgentTickReads {
protected:
    static constexpr int64_t kHour = 3600, kDay = 86400;
    // The listings only those two passes make in a tick.
    size_t pass_reads() {
        // This counts listings, not passes. A tick that makes both passes adds three, as the last
        // test of this fixture checks, and a tick that skips both adds none.
        return counted->calls("list_notification_events_since") +
               counted->calls("list_assignment_candidates");
    }
    void shown(const std::string& sender, int64_t seconds_ago, core::NotificationUserAction action,
               int n = 1) {
        for (int i = 0; i < n; ++i) {
            auto e = core::NotificationEvent::create("r", fmt::format("e_{}_{}", seconds_ago, i), "m", sender,
                                                     "bubble", std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt);
            // The id is built from sender, age, action and index so that several calls in one test
            // do not collide. Two calls alike in the first three would produce the same ids.
            e.id = fmt::format("n_{}_{}_{}_{}", sender, seconds_ago, static_cast<int>(action), i);
            e.shown_at = clock->now().sub_seconds(seconds_ago).value();
            e.user_action = action;
            e.responded_at = e.shown_at;
            // Written through the inner store, past the app. The app can learn of these rows just
            // from the store itself, which is what the tests of a write between two ticks depend
            // on.
            ASSERT_TRUE(store().insert_notification_event(e));
        }
    }
    // Finds candidates by the aggregator's run id and a title ending in the sender, in any status.
    // A rejected one still counts, so a renewed proposal shows as a second entry.
    std::vector<core::MemoryCandidate> proposed_for(const std::string& sender) {
        std::vector<core::MemoryCandidate> out;
        auto all = store().list_memory_candidates().value();
        for (auto& c : all)
            if (c.created_by_run_id == "aggregator:notify_response_v1" && c.title.ends_with(sender))
                out.push_back(std::move(c));
        return out;
    }
    std::optional<core::AgentAsk> approval_for(const std::string& candidate_id) {
        auto all = store().list_agent_asks(std::nullopt).value();
        for (auto& a : all)
            if (a.kind == core::AskKind::Approval &&
                a.origin == core::AskOrigin(core::AskOrigin::Candidate{candidate_id}))
                return std::move(a);
        return std::nullopt;
    }
    // Ticks a minute apart until one makes neither pass; false if none of `limit` does.
    bool settle(int limit = 5) {
        // Each round moves the clock a minute, so settling can use up to five minutes of test
        // time. The windows below leave at least an hour of room, so that drift does not carry a
        // row over the edge.
        for (int i = 0; i < limit; ++i) {
            const size_t before = pass_reads();
            EXPECT_TRUE(clock->advance_seconds(60));
            // ADD_FAILURE records the error and carries on, since a function returning bool cannot
            // use ASSERT.
            if (auto r = app->background_tick(); !r) ADD_FAILURE() << r.error().display();
            if (pass_reads() == before) return true;
        }
        return false;
    }
    // An ASSERT that fails here returns from this helper, not from the test that called it.
    void tick(int64_t seconds = 60) {
        ASSERT_TRUE(clock->advance_seconds(seconds));
        auto r = app->background_tick();
        ASSERT_TRUE(r) << r.error().display();
    }
};

TEST_F(ServiceAgentTickSettled, WritesAndTheMovingWindowAreSeenAtTheNextTick) {
    using A = core::NotificationUserAction;
    // a@: ignored five times, but opened once an hour before the window's edge; b@: ignored five times,
    // held back by a rejection three hours before the edge. The moves below stay clear of the daily sweep.
    shown("a@example.com", 30 * kDay - kHour, A::Opened);
    shown("a@example.com", kDay, A::Dismissed, 5);
    shown("b@example.com", 5 * kDay, A::Timeout, 5);
    auto rejected =
        core::MemoryCandidate::from_draft("e_b", "aggregator:notify_response_v1",
                                          {core::MemoryKind::RuleHint, "建议屏蔽 / 降权：b@example.com", "s",
                                           core::ProposedMemoryAction::CreateRuleHint, 0.6f});
    rejected.status = core::MemoryCandidateStatus::Rejected;
    // The rejection is 30 days less 3 hours old. After the first two-hour step it is 30 days less
    // 1 hour and still holds the proposal back; after the second it is 30 days plus 1 hour and no
    // longer does.
    rejected.reviewed_at = clock->now().sub_seconds(30 * kDay - 3 * kHour).value();
    ASSERT_TRUE(store().insert_memory_candidate(rejected));

    // Settled first, so that the passes are being skipped when time moves on. Without this the
    // next tick would read the rows anyway and prove nothing about noticing the window.
    ASSERT_TRUE(settle());
    EXPECT_TRUE(proposed_for("a@example.com").empty());
    EXPECT_EQ(proposed_for("b@example.com").size(), 1u) << "only the rejected one";
    EXPECT_TRUE(settle(1)) << "a settled tick reads neither pass's rows again";

    // Two hours on, nothing written: the opened notification has left the window.
    tick(2 * kHour);
    // The opened notification was 30 days less 1 hour old and is now an hour past the window. The
    // five dismissed ones, a day old, are all that is left for this sender, so a rule hint is
    // proposed.
    auto a = proposed_for("a@example.com");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].kind, core::MemoryKind::RuleHint);
    auto ask = approval_for(a[0].id);
    ASSERT_TRUE(ask) << "its approval ask in the same tick";
    EXPECT_EQ(ask->status, core::AskStatus::Pending);
    EXPECT_EQ(proposed_for("b@example.com").size(), 1u);

    // Rejected on its screen: the ask is closed by the next tick, and nothing is proposed again.
    ASSERT_TRUE(settle());
    ASSERT_TRUE(app->reject_memory_candidate(a[0].id));
    tick();
    EXPECT_EQ(store().get_agent_ask(ask->id).value()->status, core::AskStatus::Superseded);
    // The one entry is the rejected candidate itself. The five dismissed notifications are still
    // in the window, so it is the fresh rejection that keeps a second proposal away.
    EXPECT_EQ(proposed_for("a@example.com").size(), 1u);

    // Two more hours, nothing written: b@'s rejection has left the window, its notifications have not.
    ASSERT_TRUE(settle());
    tick(2 * kHour);
    // The rejected candidate and a new one. The notifications, five days old, had been enough all
    // along and were waiting for the rejection to age out.
    EXPECT_EQ(proposed_for("b@example.com").size(), 2u);

    // A new sender's notifications, written between two ticks.
    ASSERT_TRUE(settle());
    shown("c@example.com", 0, A::Opened, 5);
    tick();
    auto c = proposed_for("c@example.com");
    ASSERT_EQ(c.size(), 1u);
    // Five opened notifications lead to a preference, where five ignored ones led to a rule hint.
    EXPECT_EQ(c[0].kind, core::MemoryKind::Preference);
    EXPECT_TRUE(approval_for(c[0].id));
}

TEST_F(ServiceAgentTickSettled, WithoutTheStoresMarkEveryTickMakesBothPasses) {
    shown("a@example.com", kDay, core::NotificationUserAction::Dismissed, 2);
    ASSERT_TRUE(settle());
    // From here the app cannot ask the store whether anything was written, so it may not assume
    // that nothing was. It falls back to making both passes on every tick, although they had
    // settled.
    counted->fail("content_mark");
    for (int i = 0; i < 3; ++i) {
        const size_t before = pass_reads();
        tick();
        EXPECT_EQ(pass_reads() - before, 3u) << "the window once, the pending assignments twice";
    }
    // A pass that fails is made again at the next tick.
    counted->heal();
    counted->fail("list_notification_events_since", 0, core::CoreError::storage("injected failure"), 1);
    tick();
    // Counted from after the failed tick, with nothing written in between. The listing is made
    // again because a pass that failed has not established that there is nothing to do.
    const size_t before = counted->calls("list_notification_events_since");
    tick();
    EXPECT_EQ(counted->calls("list_notification_events_since") - before, 1u);
}

// One failure stops only itself: a step of the tick, one account of "同步全部".
class ServiceTickStepFailures : public ::testing::Test {
protected:
    std::shared_ptr<core::testing::FaultyStorage> faulty = testing::faulty_memory_store();
    std::shared_ptr<PelApp> app;

    void SetUp() override {
        app = testing::app_over(faulty);
        ASSERT_TRUE(app);
    }
    // Sums two listings because the reminder step may use either. The test asks whether it ran, so
    // growth in the sum is enough.
    size_t reminder_reads() { return faulty->calls("list_due_reminders") + faulty->calls("list_due_reminders_to_try"); }
};

// Each case breaks one store operation that a different step depends on. The tick as a whole must
// still succeed, and the failure shows up in the audit log rather than in the returned result.
TEST_F(ServiceTickStepFailures, AFailingTickStepIsAuditedAndTheLaterStepsStillRun) {
    struct Case {
        const char* op;
        const char* step;
    };
    const std::vector<Case> cases = {
        {"list_mailbox_accounts", "同步邮箱"},
        {"expire_pending_candidates_before", "记忆候选超期"},
        {"list_due_agent_wakeups", "到期唤醒"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        // Lifts the fault of the case before, so that just one operation fails at a time. The
        // store and the audit log are shared by all cases.
        faulty->heal();
        faulty->fail(c.op, 0, core::CoreError::storage("disk full"));
        const size_t reminders_before = reminder_reads();
        auto text = app->background_tick();
        ASSERT_TRUE(text) << text.error().display();
        EXPECT_TRUE(text->starts_with("后台轮询完成：")) << *text;
        EXPECT_GT(reminder_reads(), reminders_before) << "the reminders did not go out";
        // The backstop of the step after the wakeups is there.
        auto backstops = faulty->inner().list_agent_wakeups(std::nullopt).value();
        EXPECT_TRUE(std::ranges::any_of(backstops, [](const core::AgentWakeup& w) {
            return w.kind == core::WakeupKind::BackstopSweep;
        }));
        const auto audits = testing::audits_with_action(*app, "后台轮询步骤失败");
        // Entries from earlier cases are still in the log, so the check looks at the last one for
        // the step broken here.
        ASSERT_FALSE(audits.empty());
        EXPECT_TRUE(audits.back().emphasis.starts_with(std::string(c.step) + "：")) << audits.back().emphasis;
        EXPECT_EQ(audits.back().target, "background_tick");
    }
}

// A step that fails the same way on every tick is audited once; the entry that closes it, when the step
// works again, says how often it came back.
TEST_F(ServiceTickStepFailures, AStepThatFailsOnEveryTickIsAuditedOnceWithItsCount) {
    faulty->fail("list_due_agent_wakeups", 0, core::CoreError::storage("disk full"));
    // The first failure writes the entry. The other three ticks add none and are counted instead,
    // which gives the 3 in the closing text.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(app->background_tick());
    auto audits = testing::audits_with_action(*app, "后台轮询步骤失败");
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_TRUE(audits[0].emphasis.starts_with("到期唤醒：")) << audits[0].emphasis;
    faulty->heal();
    ASSERT_TRUE(app->background_tick());
    // The first good tick writes the closing entry. The second one makes sure that it is written
    // once and not on every tick that succeeds.
    ASSERT_TRUE(app->background_tick());
    audits = testing::audits_with_action(*app, "后台轮询步骤失败");
    ASSERT_EQ(audits.size(), 2u);
    EXPECT_EQ(audits[1].emphasis, audits[0].emphasis + "（此后又重复 3 次）");
}

}  // namespace
}  // namespace pellora::app
