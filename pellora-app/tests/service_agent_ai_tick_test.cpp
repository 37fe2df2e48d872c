// A tick with AI on against fake model servers: the mail waiting for its judgement is processed in the
// tick, its decision's deadline checks are scheduled, and a later tick delivers the deadline reminder.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_openai_server.hpp"
#include "dto/ai_runtime.hpp"
#include "rule.hpp"
#include "service_agent_support.hpp"
#include "service/agent/tick_changes.hpp"

namespace pellora::app {
namespace {

using test_support::chat_reply;
using test_support::FakeOpenAiServer;

// Sets up a tick that needs two model answers: one server rates the mail as important, the other
// returns a decision request with a deadline, and both addresses are wired into the app before the
// test body runs. The test puts one pending mail into the store, runs a tick that judges it, moves
// the test clock to near the deadline and runs a second tick. State passes between the two ticks
// through the store, so each result is read back from there or from the fake publisher.
class ServiceAgentAiTick : public testing::AgentFixture {
protected:
    FakeOpenAiServer capable;
    FakeOpenAiServer fast;

    void SetUp() override {
        AgentFixture::SetUp();
        capable.set_fallback(chat_reply(R"({"importance":"important","score":0.8,"reason":"需要确认"})"));
        // The deadline is fixed as text here, 3 days and 1 hour after the starting clock, so a
        // later advance brings it nearer instead of moving it along.
        nlohmann::json decision = {{"is_decision_request", true},
                                   {"ask_text", "确认 Q2 预算"},
                                   {"urgency", "normal"},
                                   {"deadline", later(3 * 86400 + 3600).to_rfc3339()},
                                   {"deadline_source", "mail_text"},
                                   {"deadline_focus_id", nullptr},
                                   {"evidence_excerpt", "请在周五前确认 Q2 预算"}};
        fast.set_fallback(chat_reply(decision.dump()));
        testing::use_fake_model_servers(*app, capable.base_url(), fast.base_url());
    }
};

TEST_F(ServiceAgentAiTick, TheTickJudgesWaitingMailAndLaterRemindsOfItsDeadline) {
    auto rule = core::MailRule::with_predicate(core::RuleType::Allow, "boss@corp.example", {}, core::RuleAction::AiJudge, 10);
    ASSERT_TRUE(store().save_mail_rule(rule));
    core::MailEvent e;
    e.id = "event_budget";
    e.mailbox_id = "mbx";
    e.message_uid = "1";
    e.sender = "Boss <boss@corp.example>";
    e.subject = "Q2 预算";
    e.received_at = e.created_at = e.updated_at = now();
    // The mail goes into the store as Pending without a fetch, which is why the summary below
    // counts 0 new mails and 1 processed by AI.
    e.decision = core::MailDecision::Pending;
    e.body_preview = "请在周五前确认 Q2 预算";
    e.body_text = "请在周五前确认 Q2 预算。";
    ASSERT_TRUE(store().insert_mail_event(e));

    // The window hears the tick's pass as it hears a command's: from its queue to its end.
    std::mutex heard_mutex;
    std::vector<std::string> heard;
    app->set_background_ai_progress([&](const AiProgressDto& p) {
        std::lock_guard lock(heard_mutex);
        heard.push_back(fmt::format("{} {}/{}{}", p.stage, p.processed, p.total, p.done ? " done" : ""));
    });
    auto first = app->background_tick_changes();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(heard, (std::vector<std::string>{"queued 0/1", "processing 0/1", "succeeded 1/1", "completed 1/1 done"}));
    // The callback holds references to the local mutex and vector, so it is taken off once its
    // lines are checked; the second tick then adds nothing to them.
    app->set_background_ai_progress(nullptr);
    EXPECT_EQ(first->summary().rfind("后台轮询完成：新增 0 封，AI 处理 1 封，", 0), 0u) << first->summary();
    EXPECT_EQ(first->event_ids, std::vector<std::string>{"event_budget"});
    auto item = store().find_decision_item_for_event("event_budget").value();
    ASSERT_TRUE(item);
    auto checks = store().list_agent_wakeups_for_target(core::WakeupTargetKind::DecisionItem, item->id,
                                                        core::WakeupStatus::Pending).value();
    ASSERT_EQ(checks.size(), 3u);

    // The deadline was 262800 s ahead and the clock moves 176430 s, which leaves 86370 s: 30 s
    // less than a day, so the check at T-24h is due.
    advance(2 * 86400 + 3600 + 30);  // past T-24h
    auto second = app->background_tick_changes();
    ASSERT_TRUE(second) << second.error().display();
    // The mail was judged in the first tick and is not judged again, so the reminder comes from
    // the stored decision alone.
    EXPECT_NE(second->summary().find("AI 处理 0 封"), std::string::npos) << second->summary();
    auto reminder = store().find_reminder_for_event("event_budget", core::ReminderChannel::Bubble).value();
    ASSERT_TRUE(reminder);
    EXPECT_NE(std::ranges::find(second->reminder_ids, reminder->id), second->reminder_ids.end());
    // The deadline check that renewed it fired as a wakeup, whose writes its ids do not list.
    EXPECT_GT(second->fired_wakeups, 0u);
    EXPECT_FALSE(second->named_by_ids());
    EXPECT_EQ(reminder->status, core::ReminderStatus::Sent);
    EXPECT_EQ(reminder->body, "确认 Q2 预算");
    ASSERT_FALSE(publisher->bubbles().empty());
    EXPECT_EQ(publisher->bubbles().back().event_id, "event_budget");
}

}  // namespace
}  // namespace pellora::app
