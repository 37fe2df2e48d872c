// The chat commands through the router over a real service: argument errors, replies, and the
// "chat_turn" events that a conversation pushes before its reply.
#include <gtest/gtest.h>

#include "memory.hpp"
#include "shell_test_support.hpp"
#include "time.hpp"

namespace pellora::desktop {
namespace {

using nlohmann::json;
using testing::RouterFixture;

// Adds a view of the pushed turns to the router fixture, so a test can set what the page was sent
// during a command against what the command replied.
class ChatCommands : public RouterFixture {
protected:
    std::vector<json> chat_events() {
        // Held for the whole walk, so a push from another thread cannot grow the vector under the
        // loop. Payloads are parsed, which makes later comparisons go by value and not by the
        // order of keys in the text.
        std::lock_guard lock(events.mutex);
        std::vector<json> out;
        for (const auto& [name, payload] : events.emitted)
            if (name == "chat_turn") out.push_back(json::parse(payload));
        return out;
    }
};

// Without a session the reads reply null or an empty array, not an error. Listing the turns of an
// unknown session is also empty, while sending a message to one fails with "not found".
TEST_F(ChatCommands, ReadsWithoutASession) {
    EXPECT_EQ(ok("cmd_active_chat_session"), json(nullptr));
    EXPECT_EQ(ok("cmd_archive_active_chat_session"), json(nullptr));
    EXPECT_EQ(ok("cmd_list_chat_sessions"), json::array());
    EXPECT_EQ(ok("cmd_list_chat_turns", {{"sessionId", "chat_none"}}), json::array());
}

TEST_F(ChatCommands, ArgumentAndServiceFailures) {
    struct Case {
        std::string name;
        std::string command;
        json args;
        std::string expected;  // the start of the reply text
    };
    const std::vector<Case> cases = {
        {"turns without session id", "cmd_list_chat_turns", json::object(),
         "invalid args `sessionId` for command `cmd_list_chat_turns`"},
        {"message without text",
         "cmd_send_chat_message",
         {{"request", {{"sessionId", nullptr}}}},
         "invalid args `request` for command `cmd_send_chat_message`: missing field `text`"},
        {"blank message",
         "cmd_send_chat_message",
         {{"request", {{"text", "  "}}}},
         "validation: 消息不能为空"},
        {"unknown session",
         "cmd_send_chat_message",
         {{"request", {{"sessionId", "chat_x"}, {"text", "hi"}}}},
         "not found: chat session chat_x"},
        {"unknown tool",
         "cmd_run_chat_suggested_action",
         {{"request", {{"sessionId", "chat_x"}, {"tool", "open_the_door"}}}},
         "invalid args `request` for command `cmd_run_chat_suggested_action`"},
        {"confirmation without accept",
         "cmd_respond_chat_confirmation",
         {{"request", {{"sessionId", "chat_x"}, {"turnId", "turn_x"}}}},
         "invalid args `request` for command `cmd_respond_chat_confirmation`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = failure(c.command, c.args);
        // Only the start is compared, because some argument errors go on with details after the
        // part given in the table.
        EXPECT_TRUE(text.starts_with(c.expected)) << text;
    }
    // Holds for the whole table: neither a bad argument nor a refusal by the service pushed a
    // turn.
    EXPECT_TRUE(chat_events().empty());
}

TEST_F(ChatCommands, ConversationPushesEveryTurnBeforeItsReply) {
    auto memory = core::MemoryItem{};
    memory.id = "memory_1";
    memory.title = "周报";
    memory.created_at = memory.updated_at = core::time::now();
    ASSERT_TRUE(state->app->storage()->insert_memory_item(memory));

    // No session id is sent, so the message opens a session, and the later calls use the id from
    // its reply.
    auto reply = ok("cmd_send_chat_message", {{"request", {{"text", "/memories"}}}});
    const auto sid = reply["session"]["id"].get<std::string>();
    ASSERT_EQ(reply["turns"].size(), 4u);
    auto pushed = chat_events();
    ASSERT_EQ(pushed.size(), 3u);
    // The reply has four turns and three were pushed: pushed[0] is turns[1], and so on up to
    // pushed[2] and turns[3]. The first turn reaches the page only in the reply.
    for (size_t i = 0; i < pushed.size(); ++i) EXPECT_EQ(pushed[i], reply["turns"][i + 1]);
    EXPECT_EQ(pushed[0]["role"], "tool_call");
    EXPECT_EQ(ok("cmd_active_chat_session")["id"], sid);

    // A suggested action without args runs with null args; a held call answers later.
    auto held = ok(
        "cmd_run_chat_suggested_action",
        {{"request", {{"sessionId", sid}, {"tool", "delete_memory_item"}, {"args", {{"id", "memory_1"}}}}}});
    // A reference into `held`, which has to stay alive and unchanged while the turn id is used
    // below.
    const auto& confirm = held["turns"].back();
    EXPECT_EQ(confirm["role"], "confirmation");
    auto refused = failure("cmd_run_chat_suggested_action",
                           {{"request", {{"sessionId", sid}, {"tool", "cancel_assignment"}}}});
    EXPECT_EQ(refused, "validation: 缺少参数 id");

    auto accepted = ok("cmd_respond_chat_confirmation",
                       {{"request", {{"sessionId", sid}, {"turnId", confirm["id"]}, {"accept", true}}}});
    EXPECT_EQ(accepted["turns"].size(), 9u);
    // A confirmation can be answered once. The same answer sent again is refused, so a repeated
    // click does not run the deletion twice.
    EXPECT_EQ(failure("cmd_respond_chat_confirmation",
                      {{"request", {{"sessionId", sid}, {"turnId", confirm["id"]}, {"accept", true}}}}),
              "validation: 这条确认已经处理过");
    // Three of the seven pushes came from the first message, as checked above, and the other four
    // from the calls after it. The conversation has nine turns by now, so pushes alone do not
    // carry all of it.
    EXPECT_EQ(chat_events().size(), 3u + 1u + 3u);
    EXPECT_EQ(ok("cmd_list_chat_turns", {{"sessionId", sid}}), accepted["turns"]);

    EXPECT_EQ(ok("cmd_archive_active_chat_session")["status"], "archived");
    // Archiving ends the active session but does not drop it from the list.
    EXPECT_EQ(ok("cmd_list_chat_sessions").size(), 1u);
}

}  // namespace
}  // namespace pellora::desktop
