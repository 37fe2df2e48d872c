// The agent commands through the router over a real service: bubble reactions and the focus commands
// with their window and event effects, asks, and memory notes and candidates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/core_storage.hpp"
#include "agent_ask.hpp"
#include "memory.hpp"
#include "notification.hpp"
#include "shell_test_support.hpp"
#include "time.hpp"

namespace pellora::desktop {
namespace {

using nlohmann::json;
using testing::RouterFixture;

// The helpers put a bubble or an ask in place without going through the router, so the effects a
// test then checks come from the command it sends.
class AgentCommands : public RouterFixture {
protected:
    core::CoreStorage& store() { return *state->app->storage(); }
    // Returns the new bubble's id. The check is EXPECT because GoogleTest's fatal ASSERT macros
    // need a function that returns void.
    std::string reminder_bubble() {
        auto e = core::NotificationEvent::create("reminder_1", "event_1", "m", "a@example.com", "bubble",
                                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_TRUE(store().insert_notification_event(e));
        return e.id;
    }
    // The options decide which answer is accepted later: with a "yes" option an answer must name
    // it, with an empty list "ack" is the answer.
    core::AgentAsk stored_ask(std::vector<core::AskOption> options) {
        auto ask = core::AgentAsk::create(core::AskKind::Clarification, core::AskUrgency::Today, "今天处理吗？", {},
                                          std::move(options), core::AskOrigin::HarnessRun{core::time::new_id("run")},
                                          std::nullopt)
                       .value();
        EXPECT_TRUE(state->app->save_new_agent_ask(ask));
        return ask;
    }
};

// Runs both focus commands through the same checks, since they differ only in the argument key,
// the event name and the payload key.
TEST_F(AgentCommands, FocusCommandsRecordTheOpeningThenShowAndTell) {
    struct Case {
        std::string command;
        std::string key;
        std::string event;
        std::string payload_key;
    };
    const std::vector<Case> cases = {
        {"cmd_bubble_focus_event", "eventId", "bubble_focus_event", "event_id"},
        {"cmd_bubble_open_ask", "askId", "bubble_focus_ask", "ask_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Both cases share one fixture, so what the first case recorded has to be cleared or the
        // exact comparisons below would fail in the second.
        windows.calls.clear();
        events.emitted.clear();
        blink->switches.clear();
        const std::string bubble = reminder_bubble();
        // No record called target_1 is stored, yet the command succeeds: the target id is passed
        // on to the page without being looked up.
        EXPECT_TRUE(ok(c.command, {{"bubbleId", bubble}, {c.key, "target_1"}}).is_null());
        EXPECT_EQ(windows.calls, std::vector<std::string>{"show_main"});
        // One switch, to false: opening a bubble stops the tray's blinking.
        EXPECT_EQ(blink->switches, std::vector<bool>{false});
        ASSERT_EQ(events.emitted.size(), 1u);
        EXPECT_EQ(events.emitted[0].first, c.event);
        // The argument arrives in camel case and the event carries it in snake case: eventId
        // becomes event_id.
        EXPECT_EQ(json::parse(events.emitted[0].second), (json{{c.payload_key, "target_1"}}));
        EXPECT_EQ(store().get_notification_event(bubble).value()->user_action, core::NotificationUserAction::Opened);

        // An unknown bubble: the error, and the window and the page are left alone.
        windows.calls.clear();
        // Emptied again so that the emptiness checks below speak of the failing call alone.
        events.emitted.clear();
        EXPECT_EQ(failure(c.command, {{"bubbleId", "notify_nope"}, {c.key, "x"}}),
                  "not found: notification event notify_nope");
        EXPECT_TRUE(windows.calls.empty());
        EXPECT_TRUE(events.emitted.empty());
    }
}

TEST_F(AgentCommands, BubbleActionAnswersNullOrTheServiceError) {
    const std::string bubble = reminder_bubble();
    EXPECT_TRUE(ok("cmd_bubble_action", {{"bubbleId", bubble}, {"action", "snooze"}}).is_null());
    EXPECT_EQ(store().get_notification_event(bubble).value()->user_action, core::NotificationUserAction::Snoozed);
    // An action outside the known set is refused, and the message repeats it.
    EXPECT_EQ(failure("cmd_bubble_action", {{"bubbleId", bubble}, {"action", "explode"}}),
              "validation: 未知气泡动作：explode");
    // Without the argument the error must at least name it; the rest of the wording is left open.
    EXPECT_NE(failure("cmd_bubble_action", {{"bubbleId", bubble}}).find("action"), std::string::npos);
}

// Two asks are needed because an answer closes one for good: the first has an option to pick, the
// second has none.
TEST_F(AgentCommands, AsksAreListedAnsweredAndDismissed) {
    auto with_options = stored_ask({{"yes", "是", core::SideEffect::None{}}});
    auto bare = stored_ask({});
    auto listed = ok("cmd_list_agent_asks");
    ASSERT_TRUE(listed.is_array());
    EXPECT_EQ(listed.size(), 2u);

    struct Case {
        std::string name;
        json args;
        std::string error;  // empty: answered
    };
    // The order matters. The two refused cases run first and must leave the ask open, the null
    // note then answers it, and the next case meets an ask already answered.
    const std::vector<Case> cases = {
        {"capital B", {{"id", with_options.id}, {"optionKey", "yes"}, {"answeredVia", "Bubble"}},
         "validation: unknown answer channel Bubble"},
        {"ack with options", {{"id", with_options.id}, {"optionKey", "ack"}, {"answeredVia", "sentinel_list"}},
         "validation: 该回应选项不存在"},
        {"null note", {{"id", with_options.id}, {"optionKey", "yes"}, {"note", nullptr}, {"answeredVia", "sentinel"}}, ""},
        {"answered twice", {{"id", with_options.id}, {"optionKey", "yes"}, {"answeredVia", "sentinel"}},
         "这条记录已经处理过了。"},
        {"ack without options", {{"id", bare.id}, {"optionKey", "ack"}, {"answeredVia", "chat"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.empty()) {
            auto reply = ok("cmd_answer_agent_ask", c.args);
            EXPECT_EQ(reply["status"], "answered");
        } else {
            EXPECT_EQ(failure("cmd_answer_agent_ask", c.args), c.error);
        }
    }
    // The first value() opens the storage result, the second the optional record inside it.
    auto answered = state->app->storage()->get_agent_ask(with_options.id).value().value();
    // The channel was sent as "sentinel" and is stored as SentinelList. A null note is stored as
    // no note.
    EXPECT_EQ(answered.answered_with->answered_via, core::AnswerChannel::SentinelList);
    EXPECT_FALSE(answered.answered_with->note);

    // A fresh ask, since both earlier ones are answered by now.
    auto third = stored_ask({});
    EXPECT_EQ(ok("cmd_dismiss_agent_ask", {{"id", third.id}})["status"], "dismissed");
    EXPECT_EQ(failure("cmd_dismiss_agent_ask", {{"id", "ask_nope"}}), "not found: agent ask ask_nope");
}

TEST_F(AgentCommands, MemoryNotesAndCandidates) {
    auto id = ok("cmd_add_memory_note", {{"draft", {{"kind", "todo"}, {"title", "寄合同"}, {"due", "tomorrow"}}}});
    ASSERT_TRUE(id.is_string());
    // The due text is kept as it was given, in the scope value, and not turned into a date.
    EXPECT_EQ(store().get_memory_item(id.get<std::string>()).value()->scope_value, "tomorrow");
    EXPECT_EQ(failure("cmd_add_memory_note", {{"draft", {{"kind", "Todo"}, {"title", "x"}}}}),
              "validation: 未知记忆类型：Todo");
    EXPECT_TRUE(ok("cmd_archive_memory_item", {{"id", id}}).is_null());

    // Inserted straight into the store, so the listing and the rejection can be tested without an
    // AI run.
    auto c = core::MemoryCandidate::from_draft("event_c", "run_c", {core::MemoryKind::Contact, "钱七", "s"});
    ASSERT_TRUE(store().insert_memory_candidate(c));
    auto pending = ok("cmd_list_pending_memory_candidates");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["id"], c.id);
    EXPECT_TRUE(ok("cmd_reject_memory_candidate", {{"candidateId", c.id}}).is_null());
    // A rejected candidate leaves the pending list at once.
    EXPECT_TRUE(ok("cmd_list_pending_memory_candidates").empty());
    // An unknown candidate answers with a sentence for the user, not the "not found:" form the
    // asks use.
    EXPECT_EQ(failure("cmd_approve_memory_candidate", {{"candidateId", "candidate_nope"}}),
              "找不到要操作的记录，它可能已被删除。");
}

}  // namespace
}  // namespace pellora::desktop
