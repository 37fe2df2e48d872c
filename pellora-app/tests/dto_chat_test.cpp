// PelChat sessions, turns and the three chat requests.
#include <gtest/gtest.h>

#include "dto/chats.hpp"
#include "dto_test_support.hpp"

namespace pellora::app {
namespace {

using core::ChatContent;

// Checks what the chat interface receives and what it may send. Sessions and turns built by
// session and turn are converted with from and compared with fixed JSON, then combined into one
// reply. The three request types go the other way, through read_request, which turns a read into
// "ok" or the full error text so that one table can cover them all. The last checks look at the
// values actually read, because "ok" alone says nothing about defaults.
core::ChatSession session() {
    core::ChatSession s;
    s.id = "chat_1";
    s.started_at = s.last_activity_at = ts("2026-03-01T08:00:00Z");
    return s;
}

TEST(ChatSessionDto, GoldenTexts) {
    EXPECT_EQ(text_of(ChatSessionDto::from(session())),
              R"({"id":"chat_1","status":"active","startedAt":"2026-03-01T08:00:00Z",)"
              R"("lastActivityAt":"2026-03-01T08:00:00Z","archivedAt":null,"title":null,"turnCount":0})");
    core::ChatSession s = session();
    s.status = core::ChatSessionStatus::Archived;
    s.archived_at = ts("2026-03-02T08:00:00Z");
    s.title = "报价";
    s.turn_count = 12;
    // The cost estimate is set but has no key in the expected text, so it stays on the core side.
    s.total_cost_estimate = core::HarnessRunCost{};
    EXPECT_EQ(text_of(ChatSessionDto::from(s)),
              R"({"id":"chat_1","status":"archived","startedAt":"2026-03-01T08:00:00Z",)"
              R"("lastActivityAt":"2026-03-01T08:00:00Z","archivedAt":"2026-03-02T08:00:00Z","title":"报价","turnCount":12})");
}

// The id is derived from seq, so turn 2 becomes "turn_2". The run id and the cost stay unset and
// print as null unless a test assigns them afterwards.
core::ChatTurn turn(uint32_t seq, core::ChatRole role, ChatContent content) {
    core::ChatTurn t;
    t.id = "turn_" + std::to_string(seq);
    t.session_id = "chat_1";
    t.seq = seq;
    t.role = role;
    t.content = std::move(content);
    t.created_at = ts("2026-03-01T08:00:00Z");
    return t;
}

// The turn's own keys are camelCase, but its content keeps the stored form with snake_case keys,
// so a tool call shows run_id inside the content and originRunId outside it. Changing one naming
// style must not touch the other.
TEST(ChatTurnDto, ContentKeepsTheTranscriptForm) {
    const auto user = ChatTurnDto::from(turn(1, core::ChatRole::User, ChatContent{ChatContent::UserText{"你好"}}));
    EXPECT_EQ(text_of(user), R"({"id":"turn_1","sessionId":"chat_1","seq":1,"role":"user",)"
                             R"("content":{"kind":"user_text","value":{"text":"你好"}},"originRunId":null,"cost":null,)"
                             R"("createdAt":"2026-03-01T08:00:00Z"})");

    // Tool arguments print with their keys in ascending order, whatever order the planner used.
    core::ChatTurn call = turn(2, core::ChatRole::ToolCall,
                               ChatContent{ChatContent::ToolCall{core::ToolName::SearchEmails,
                                                                 nlohmann::json::parse(R"({"query":"报价","limit":5})"),
                                                                 "run_1"}});
    // This is separate from the run id inside the tool call: each is printed from its own field,
    // so both are set.
    call.origin_run_id = "run_1";
    call.cost = core::ChatTurnCost{"gpt-x", 1200};
    EXPECT_EQ(text_of(ChatTurnDto::from(call)),
              R"({"id":"turn_2","sessionId":"chat_1","seq":2,"role":"tool_call",)"
              R"("content":{"kind":"tool_call","value":{"tool":"search_emails","args":{"limit":5,"query":"报价"},)"
              R"("run_id":"run_1"}},"originRunId":"run_1","cost":{"model":"gpt-x","totalTokens":1200},)"
              R"("createdAt":"2026-03-01T08:00:00Z"})");

    // The reply combines objects that were already converted, and the turns keep the order of this
    // list.
    ChatMessageResponseDto reply{ChatSessionDto::from(session()), {user, ChatTurnDto::from(call)}};
    const std::string text = text_of(reply);
    // Only the start of each part is checked here, because the full session and turn texts are
    // pinned above.
    EXPECT_TRUE(text.starts_with(R"({"session":{"id":"chat_1",)")) << text;
    EXPECT_NE(text.find(R"("turns":[{"id":"turn_1",)"), std::string::npos);
    EXPECT_EQ(key_count(reply.turns[0]), 8u);
}

// The tag argument only tells the compiler which request type to read; its value is not used.
// Returning a string gives the three types a common result that fits in one table.
std::string read_request(std::string_view command, std::string_view json, auto tag) {
    using T = decltype(tag);
    auto r = read_arg<T>(command, "request", payload(json));
    return r ? std::string("ok") : r.error();
}

TEST(ChatRequests, ReaderCases) {
    constexpr std::string_view kSend = "cmd_send_chat_message";
    constexpr std::string_view kConfirm = "cmd_respond_chat_confirmation";
    constexpr std::string_view kAction = "cmd_run_chat_suggested_action";
    // Builds the lead-in that read_arg puts before a reason, so each row states just its command
    // and the part that varies.
    const auto wrap = [](std::string_view command, std::string reason) {
        return "invalid args `request` for command `" + std::string(command) + "`: " + reason;
    };
    struct Case {
        std::string name;
        // Computed while the table is being built, so the requests are read before the loop starts
        // and the loop only compares strings.
        std::string outcome;
        std::string expected;
    };
    // Array requests are read by position, and sessionId comes before text: ["hi"] therefore fills
    // the session and fails with length 1 for want of a text. The action request takes two
    // elements because its args and label may be absent. When several fields are missing, the
    // first in declaration order is named, so sessionId is reported ahead of turnId. The unknown
    // tool message lists the tool names in order, so adding, renaming or moving a tool changes
    // that expected text.
    const std::vector<Case> cases = {
        {"no arguments", read_request(kSend, "{}", ChatMessageRequestDto{}),
         wrap(kSend, "command cmd_send_chat_message missing required key request")},
        {"only text", read_request(kSend, R"({"request":{"text":"hi"}})", ChatMessageRequestDto{}), "ok"},
        {"text with null session", read_request(kSend, R"({"request":{"text":"hi","sessionId":null}})", ChatMessageRequestDto{}),
         "ok"},
        {"array of one string", read_request(kSend, R"({"request":["hi"]})", ChatMessageRequestDto{}),
         wrap(kSend, "invalid length 1, expected struct ChatMessageRequestDto with 2 elements")},
        {"array of three", read_request(kSend, R"({"request":[null,"hi",1]})", ChatMessageRequestDto{}),
         wrap(kSend, "invalid length 3, expected fewer elements in array")},
        {"a number", read_request(kSend, R"({"request":5})", ChatMessageRequestDto{}),
         wrap(kSend, "invalid type: integer `5`, expected struct ChatMessageRequestDto")},
        {"text as a number", read_request(kSend, R"({"request":{"text":5}})", ChatMessageRequestDto{}),
         wrap(kSend, "invalid type: integer `5`, expected a string")},
        {"without text", read_request(kSend, R"({"request":{"sessionId":"chat_1"}})", ChatMessageRequestDto{}),
         wrap(kSend, "missing field `text`")},
        {"turn_id in snake case", read_request(kConfirm, R"({"request":{"sessionId":"s","turn_id":"t","accept":true}})",
                                               ChatConfirmationRequestDto{}),
         wrap(kConfirm, "missing field `turnId`")},
        {"without accept", read_request(kConfirm, R"({"request":{"sessionId":"s","turnId":"t"}})", ChatConfirmationRequestDto{}),
         wrap(kConfirm, "missing field `accept`")},
        {"without session", read_request(kConfirm, R"({"request":{"turnId":"t","accept":true}})", ChatConfirmationRequestDto{}),
         wrap(kConfirm, "missing field `sessionId`")},
        {"accept as 1", read_request(kConfirm, R"({"request":{"sessionId":"s","turnId":"t","accept":1}})",
                                     ChatConfirmationRequestDto{}),
         wrap(kConfirm, "invalid type: integer `1`, expected a boolean")},
        {"two fields missing", read_request(kConfirm, R"({"request":{"accept":true}})", ChatConfirmationRequestDto{}),
         wrap(kConfirm, "missing field `sessionId`")},
        {"action with session and tool", read_request(kAction, R"({"request":{"sessionId":"s","tool":"draft_reply"}})",
                                                      ChatSuggestedActionRequestDto{}),
         "ok"},
        {"action positional two", read_request(kAction, R"({"request":["s","draft_reply"]})", ChatSuggestedActionRequestDto{}),
         "ok"},
        {"unknown tool", read_request(kAction, R"({"request":{"sessionId":"s","tool":"send_email"}})",
                                      ChatSuggestedActionRequestDto{}),
         wrap(kAction,
              "unknown variant `send_email`, expected one of `list_thread_lines`, `get_thread_detail`, "
              "`list_decision_items`, `list_focus_projects`, `list_assignments`, `search_emails`, "
              "`get_mail_event_detail`, `get_audit_trail`, `summarize_recent_inbox`, `trigger_synthesize_threads`, "
              "`trigger_review_assignment`, `trigger_extract_decision`, `create_assignment`, `edit_assignment`, "
              "`create_focus_project`, `edit_focus_project`, `propose_rule`, `propose_memory_item`, `draft_reply`, "
              "`draft_fresh_email`, `update_user_preference`, `cancel_assignment`, `dismiss_decision_item`, "
              "`archive_focus_project`, `delete_memory_item`, `dismiss_agent_ask`, `list_memory_items`, "
              "`retrieve_memory`, `request_body_access`, `propose_actions`")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.outcome, c.expected);
    }

    // Leaves out args and label to see what absence becomes: args turns into a JSON null and label
    // into an empty optional, so code using args has to handle null.
    auto action = read_arg<ChatSuggestedActionRequestDto>(
        kAction, "request", payload(R"({"request":{"sessionId":"s","tool":"draft_reply"}})"));
    ASSERT_TRUE(action);
    EXPECT_TRUE(action->args.is_null());
    EXPECT_FALSE(action->label);
    auto with_args = read_arg<ChatSuggestedActionRequestDto>(
        kAction, "request",
        payload(R"({"request":{"sessionId":"s","tool":"draft_reply","args":{"b":1,"a":[true]},"label":"起草"}})"));
    ASSERT_TRUE(with_args);
    // The arguments are kept as free JSON with their nested values intact. Writing them out sorts
    // the keys, so "b" before "a" in the request comes back as "a" before "b".
    EXPECT_EQ(core::write_value_text(with_args->args), R"({"a":[true],"b":1})");
    EXPECT_EQ(with_args->label, "起草");
}

}  // namespace
}  // namespace pellora::app
