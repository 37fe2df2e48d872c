// Whole PelChat conversations through PelApp: session rules, shortcuts, the planner loop and its
// endings, deduplication, confirmations and suggested actions, and what reaches the model.
#include <algorithm>
#include <thread>

#include "service/mail/steps.hpp"
#include "service/pipeline/steps.hpp"
#include "service_chat_support.hpp"
#include "service/chat/tool_args.hpp"

namespace pellora::app {
namespace {

using core::ChatContent;
using core::ChatRole;
using nlohmann::json;
using testing::ChatFixture;
using testing::content_as;
using testing::text_step;
using testing::tool_step;

// Adds nothing to ChatFixture and only names the suite. The tests script the planner's replies in
// the order the loop will ask for them, send a message, then check the returned turns, the store
// or the requests the planner received. A reply has to be queued before the message that consumes
// it.
class ChatConversation : public ChatFixture {};

TEST_F(ChatConversation, SessionRulesForOneMessage) {
    // A fallback reply serves however many planner calls are made, so this test need not match
    // replies to messages.
    planner.set_fallback(text_step("好的"));
    // A trimmed message opens the session, titled by its first 24 characters without a mark.
    const std::string thirty = "  一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十  ";
    auto first = must_send(thirty);
    ASSERT_EQ(first.turns.size(), 2u);
    EXPECT_EQ(content_as<ChatContent::UserText>(first.turns[0]).text, core::text::trim(thirty));
    // Counted in characters, not bytes: of the thirty numerals the title keeps two full runs of
    // ten and then 一二三四. A cut by bytes would stop much earlier, as each numeral takes three bytes
    // in UTF-8.
    EXPECT_EQ(first.session.title, std::string(core::text::take_chars(core::text::trim(thirty), 24)));
    // Only the turns after the user's were pushed.
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].role, ChatRole::Assistant);

    // A blank session id is the active session; the next seq follows the stored ones.
    auto second = send("再问一次", std::string("   "));
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->session.id, first.session.id);
    EXPECT_EQ(second->turns.size(), 4u);
    // Turns count from 1 across the whole session: the first message took 1 and 2, so this user
    // turn is 3 and sits at index 2.
    EXPECT_EQ(second->turns[2].seq, 3u);

    struct Case {
        std::string name;
        std::optional<std::string> session;
        std::string text;
        std::string error;
    };
    auto archived = app->archive_active_chat_session();
    // Two separate facts: the outer result says the call succeeded, the inner bool says there was
    // an active session to archive. The end of this test shows the success that carries false.
    ASSERT_TRUE(archived && *archived);
    // The session has to be archived before these run, since the last case needs an archived id.
    // That case names the session outright, because a missing or blank id would mean the active
    // one.
    const std::vector<Case> cases = {
        {"blank text", std::nullopt, " \t ", "validation: 消息不能为空"},
        {"unknown session", std::string("chat_missing"), "hi", "not found: chat session chat_missing"},
        {"archived session", first.session.id, "hi", "validation: 归档对话不能继续追加消息"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = send(c.text, c.session);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
    }
    auto turns = app->list_chat_turns(first.session.id);
    ASSERT_TRUE(turns);
    // Still the two exchanges from before: no refused message left a user turn behind.
    EXPECT_EQ(turns->size(), 4u);
    // With the old one archived, the next message opens a new session.
    auto fresh = must_send("新话题");
    EXPECT_NE(fresh.session.id, first.session.id);
    EXPECT_EQ(fresh.turns.size(), 2u);
    auto none = app->archive_active_chat_session();
    ASSERT_TRUE(none && *none);
    // With nothing active, archiving again is not an error; it succeeds and reports false.
    auto again = app->archive_active_chat_session();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST_F(ChatConversation, ShortcutsRunTheirToolWithoutThePlanner) {
    store_memory("memory_a", "周报", 100);
    struct Case {
        std::string text;
        std::vector<ChatRole> roles;  // after the user's turn
        core::ToolName tool;
    };
    // These also cover the parsing: a doubled slash is accepted, and words after a shortcut that
    // takes none are ignored. The last case names a tool that needs consent, so it stops at a
    // confirmation instead of running.
    const std::vector<Case> cases = {
        {"/threads",
         {ChatRole::ToolCall, ChatRole::ToolResult, ChatRole::Assistant},
         core::ToolName::ListThreadLines},
        {"//memories ignored words",
         {ChatRole::ToolCall, ChatRole::ToolResult, ChatRole::Assistant},
         core::ToolName::ListMemoryItems},
        {"/recall 周",
         {ChatRole::ToolCall, ChatRole::ToolResult, ChatRole::Assistant},
         core::ToolName::RetrieveMemory},
        {"/dismiss-ask ask_1", {ChatRole::Confirmation}, core::ToolName::DismissAgentAsk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto before = app->active_chat_session();
        // The seq of the first turn after the user's. With no session yet the user's turn is 1, so
        // this is 2. After /threads has stored four turns, the next user turn is 5 and this is 6.
        const uint32_t from = before && *before ? (*before)->turn_count + 2 : 2;
        auto r = must_send(c.text);
        EXPECT_EQ(roles(r, from), c.roles);
        // Seqs start at 1 and indexes at 0, hence the shift by one.
        const auto& first = r.turns[from - 1];
        if (first.role == ChatRole::ToolCall) {
            EXPECT_EQ(content_as<ChatContent::ToolCall>(first).tool, c.tool);
        }
        if (first.role == ChatRole::Confirmation) {
            // The held call keeps the tool and its argument, and the id from the typed text also
            // appears in the question put to the user.
            const auto& held = content_as<ChatContent::Confirmation>(first);
            EXPECT_EQ(held.pending_tool_call.tool, c.tool);
            EXPECT_EQ(held.action_description, "确认关闭询问 ask_1？");
        }
    }
    // Must be checked before the /search message below, which is meant to raise the count to one.
    EXPECT_EQ(planner.request_count(), 0u);
    // A shortcut whose required rest is missing goes to the planner.
    planner.push(text_step("要搜什么？"));
    // The rest is only spaces, so it counts as missing and the text is handled like an ordinary
    // message.
    auto r = must_send("/search   ");
    EXPECT_EQ(planner.request_count(), 1u);
    EXPECT_EQ(r.turns.back().role, ChatRole::Assistant);
}

TEST_F(ChatConversation, PlannerAnswersAtOnceWithItsCost) {
    planner.push(text_step("你好，我是 PelChat。"));
    auto r = must_send("你好");
    ASSERT_EQ(r.turns.size(), 2u);
    const auto& answer = r.turns[1];
    EXPECT_EQ(content_as<ChatContent::AssistantText>(answer).text, "你好，我是 PelChat。");
    // An assertion rather than an expectation, because the lines below dereference the optional
    // cost.
    ASSERT_TRUE(answer.cost);
    EXPECT_EQ(answer.cost->model, "planner-model");
    EXPECT_EQ(answer.cost->total_tokens, 120u);
    // The request carried the context: the user's text and the tool catalogue.
    const auto body = planner.last_request().json();
    // Pins the size of the catalogue sent to the planner, so offering one more tool or one fewer
    // means changing this number.
    EXPECT_EQ(body["tools"].size(), 30u);
    // Searching the dump works because nlohmann's dump leaves non-ASCII text unescaped by default.
    EXPECT_NE(body.dump().find("你好"), std::string::npos);
}

TEST_F(ChatConversation, ToolStepsFeedTheNextPlannerCall) {
    store_mail("event_1", "Q2 预算审批");
    // One planner reply asks for two calls. Each becomes its own ToolCall and ToolResult pair, in
    // the order asked, before the planner is called again.
    planner.push(
        tool_step({{"list_thread_lines", json::object()}, {"search_emails", {{"query", "预算审批"}}}}));
    planner.push(text_step("找到了一封预算邮件。"));
    auto r = must_send("预算的事怎么样了");
    EXPECT_EQ(roles(r, 2),
              (std::vector<ChatRole>{ChatRole::ToolCall, ChatRole::ToolResult, ChatRole::ToolCall,
                                     ChatRole::ToolResult, ChatRole::Assistant}));
    const auto& final_text = content_as<ChatContent::AssistantText>(r.turns.back());
    // Both runs are cited, including the thread listing that contributes no card.
    EXPECT_EQ(final_text.cites_run_ids.size(), 2u);
    // Only the mail card is carried to the final answer.
    ASSERT_EQ(final_text.attachments.size(), 1u);
    const auto& card = std::get<core::ChatAttachment::RichCard>(final_text.attachments[0].value);
    EXPECT_EQ(card.target_id, "event_1");
    // The second request holds the assistant message and both tool messages in order.
    const auto messages = planner.requests().at(1).json()["messages"];
    // Stops the test here on a short list, as the subtractions below would otherwise index outside
    // it.
    ASSERT_GE(messages.size(), 5u);
    EXPECT_EQ(messages[messages.size() - 2]["tool_call_id"], "call_1");
    EXPECT_EQ(messages[messages.size() - 1]["tool_call_id"], "call_2");
    // Two calls, two results and the answer; the user's own turn is not pushed.
    EXPECT_EQ(pushed.size(), 5u);
}

TEST_F(ChatConversation, EndingsOfThePlannerLoop) {
    struct Case {
        std::string name;
        std::vector<test_support::ScriptedReply> replies;
        std::vector<ChatRole> roles;
        std::string last_text;
    };
    std::vector<test_support::ScriptedReply> five;
    // The argument n differs each time, so these are five distinct calls and not repeats that
    // would be answered from an earlier run.
    for (int i = 0; i < 5; ++i) five.push_back(tool_step({{"list_focus_projects", {{"n", i}}}}));
    // The cases differ in what survives. A missing argument stops the whole step, so the valid
    // call after it does not run either. A call needing consent lets the earlier call finish and
    // then holds. Two searches without a match end in a fixed hint, with no third reply scripted.
    // Failures of the model give a System turn followed by an explanation.
    const std::vector<Case> cases = {
        {"five calls that all ask for tools",
         five,
         {ChatRole::ToolCall, ChatRole::ToolResult, ChatRole::ToolCall, ChatRole::ToolResult,
          ChatRole::ToolCall, ChatRole::ToolResult, ChatRole::ToolCall, ChatRole::ToolResult,
          ChatRole::ToolCall, ChatRole::ToolResult, ChatRole::System},
         "已达到单轮工具调用上限（5 次）仍未完成，请重试或缩小请求范围。"},
        {"missing argument ends at once",
         {tool_step({{"get_thread_detail", {{"id", "  "}}}, {"list_thread_lines", json::object()}})},
         {ChatRole::Assistant},
         "我还缺少必要信息：validation: 缺少参数 id"},
        {"tool that needs confirmation",
         {tool_step({{"list_thread_lines", json::object()}, {"dismiss_agent_ask", {{"id", "ask_9"}}}})},
         {ChatRole::ToolCall, ChatRole::ToolResult, ChatRole::Confirmation},
         ""},
        {"two empty searches",
         {tool_step({{"search_emails", {{"query", "不存在的东西"}}}}),
          tool_step({{"search_emails", {{"query", "也不存在的"}}}})},
         {ChatRole::ToolCall, ChatRole::ToolResult, ChatRole::ToolCall, ChatRole::ToolResult,
          ChatRole::Assistant},
         "没找到匹配邮件。可以先从近期主线或待处理决断里缩小范围。"},
        {"model failure",
         {test_support::text_reply(500, "upstream down")},
         {ChatRole::System, ChatRole::Assistant},
         "连接高级模型时出了问题，可能是网络波动或接口地址不可用。请稍后重试；若多次失败，请到设置里核对高级"
         "模型的接口地址。"},
        {"key refused by the model's service",
         {test_support::text_reply(401, R"({"error":{"message":"Incorrect API key provided"}})")},
         {ChatRole::System, ChatRole::Assistant},
         "高级模型的接口拒绝了当前的 API Key（HTTP 401）。请到设置 → 模型里核对或更换高级模型的 API Key，然后再发一次。"},
        {"unreadable planner output",
         {test_support::json_reply({{"choices", json::array()}})},
         {ChatRole::System, ChatRole::Assistant},
         "高级模型这次没有按要求返回结果，可能是当前模型不太稳定。请再试一次；若反复出现，建议到设置里换用能"
         "力更强的高级模型。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case, so the user's turn is always seq 1 and the roles can be
        // read from 2. Only the outer result is checked, because in the first round there is
        // nothing to archive.
        ASSERT_TRUE(app->archive_active_chat_session());
        for (const auto& reply : c.replies) planner.push(reply);
        auto r = must_send("帮我看看 " + c.name);
        EXPECT_EQ(roles(r, 2), c.roles);
        const auto& last = r.turns.back();
        // The last turn may be an answer, a System notice or a confirmation. A confirmation
        // matches neither branch, which is why its case leaves the expected text empty.
        if (const auto* a = std::get_if<ChatContent::AssistantText>(&last.content.value)) {
            EXPECT_EQ(a->text, c.last_text);
        }
        if (const auto* s = std::get_if<ChatContent::System>(&last.content.value)) {
            EXPECT_EQ(s->text, c.last_text);
        }
    }
}

TEST_F(ChatConversation, PlannerSettingsProblemsAreShownAsSuch) {
    struct Case {
        std::string name;
        std::string provider;
        std::optional<std::string> key;
        std::string title;
        std::string in_explanation;
    };
    // All three share one title, so the explanation is what tells them apart. The third has a key
    // and fails because its provider lacks native tool calling.
    const std::vector<Case> cases = {
        {"local provider", "local", "sk", "对话规划失败：高级模型尚未配置", "API Key"},
        {"blank api key", "openai_compatible", std::string(), "对话规划失败：高级模型尚未配置", "API Key"},
        {"no native tool calling", "anthropic", "sk", "对话规划失败：高级模型尚未配置",
         "does not support native tool calling"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_planner(c.provider, c.key);
        ASSERT_TRUE(app->archive_active_chat_session());
        auto r = must_send("你好 " + c.name);
        // The checks below index these turns directly: 0 is the user's, 1 the title and 2 the
        // explanation.
        ASSERT_EQ(roles(r, 2), (std::vector<ChatRole>{ChatRole::System, ChatRole::Assistant}));
        const auto& title = content_as<ChatContent::System>(r.turns[1]);
        EXPECT_EQ(title.kind, core::SystemMessageKind::PlanFailed);
        EXPECT_EQ(title.text, c.title);
        EXPECT_NE(content_as<ChatContent::AssistantText>(r.turns[2]).text.find(c.in_explanation),
                  std::string::npos);
    }
    // The settings are judged before anything is sent, so even the cases that have a key cause no
    // request.
    EXPECT_EQ(planner.request_count(), 0u);
}

TEST_F(ChatConversation, RepeatedCallInOneMessageRunsOnce) {
    store_mail("event_1", "Q2 预算审批");
    planner.push(tool_step({{"search_emails", {{"query", "预算审批"}}}}));
    // The same query with spaces around it. It must count as the same call, so arguments are
    // compared after trimming.
    planner.push(tool_step({{"search_emails", {{"query", "  预算审批 "}}}}));
    planner.push(text_step("完成"));
    auto r = must_send("查预算");
    const auto& first = content_as<ChatContent::ToolCall>(r.turns[1]);
    const auto& second = content_as<ChatContent::ToolCall>(r.turns[3]);
    // The repeat still gets its own call and result turns, so the conversation stays complete, but
    // they point at the first run and carry its outcome.
    EXPECT_EQ(first.run_id, second.run_id);
    EXPECT_EQ(content_as<ChatContent::ToolResult>(r.turns[2]).outcome,
              content_as<ChatContent::ToolResult>(r.turns[4]).outcome);
    // The repeat is logged under the run it was answered from, so the first run's id finds it.
    auto dedup = store().find_audit_logs_by_target(first.run_id);
    ASSERT_TRUE(dedup);
    int entries = 0;
    for (const auto& e : *dedup)
        if (e.metadata.value("event", "") == "dedup_chat_tool_call") ++entries;
    // One and not two: the first call really ran, and only the second was answered from it.
    EXPECT_EQ(entries, 1);

    // The next message moves the boundary: the same call runs again.
    planner.push(tool_step({{"search_emails", {{"query", "预算审批"}}}}));
    planner.push(text_step("又查了一次"));
    auto next = must_send("再查一次");
    // The response holds the whole session and ends in call, result, answer, so the call is third
    // from the end. Here that is index 7 of 10: six turns from the first message, then four.
    const auto& third = content_as<ChatContent::ToolCall>(next.turns[next.turns.size() - 3]);
    EXPECT_NE(third.run_id, first.run_id);
}

TEST_F(ChatConversation, MoreThanEightCallsInOneStepAreCut) {
    std::vector<std::pair<std::string, json>> calls;
    // Different arguments again, so that the limit does the cutting and not deduplication.
    for (int i = 0; i < 10; ++i) calls.push_back({"list_focus_projects", {{"i", i}}});
    planner.push(tool_step(calls));
    planner.push(text_step("好了"));
    auto r = must_send("列焦点");
    int executed = 0;
    for (const auto& t : r.turns) executed += t.role == ChatRole::ToolCall;
    EXPECT_EQ(executed, 8);
    // The notice comes after the executed calls and just before the answer, which makes it second
    // from the end.
    const auto& note = content_as<ChatContent::System>(r.turns[r.turns.size() - 2]);
    EXPECT_EQ(note.kind, core::SystemMessageKind::ToolLimitReached);
    EXPECT_NE(note.text.find("其余 2 个已忽略"), std::string::npos);
    // Every call of the step is answered in the next request, the dropped ones with their reason.
    const auto messages = planner.requests().at(1).json()["messages"];
    // Chat services with this message format refuse a request in which a tool call has no tool
    // message. The two dropped calls therefore need one as well: 8 executed + 2 dropped = 10.
    int tool_messages = 0;
    for (const auto& m : messages) tool_messages += m.value("role", "") == "tool";
    EXPECT_EQ(tool_messages, 10);
}

TEST_F(ChatConversation, ConfirmationAcceptedDeclinedAndAnsweredTwice) {
    store_memory("memory_x", "旧记忆", 100);
    store_memory("memory_y", "另一条", 100);
    planner.push(tool_step({{"delete_memory_item", {{"id", "memory_x"}}}}));
    auto held = must_send("删掉旧记忆");
    // A reference into held.turns, used again far below, so held must stay alive and unchanged
    // until then.
    const auto& confirm = held.turns.back();
    ASSERT_EQ(confirm.role, ChatRole::Confirmation);
    EXPECT_EQ(content_as<ChatContent::Confirmation>(confirm).action_description, "确认删除记忆 memory_x？");
    // Holding the call must not delete anything yet. The star unwraps the result, and what is
    // tested is whether an item was found.
    ASSERT_TRUE(*store().get_memory_item("memory_x"));

    // Empties the record so that the count below covers the acceptance alone.
    pushed.clear();
    auto accepted =
        app->respond_chat_confirmation_with_progress({held.session.id, confirm.id, true}, recorder());
    ASSERT_TRUE(accepted) << accepted.error().display();
    // The accepted call runs as ordinary turns after the confirmation. No planner reply is queued
    // for this, and the closing text is a fixed sentence.
    EXPECT_EQ(roles(*accepted, confirm.seq + 1),
              (std::vector<ChatRole>{ChatRole::ToolCall, ChatRole::ToolResult, ChatRole::Assistant}));
    EXPECT_EQ(content_as<ChatContent::AssistantText>(accepted->turns.back()).text, "已删除这条记忆。");
    // The decision is written into the existing confirmation turn, found at its old place, and not
    // added as a new one.
    const auto& decided = content_as<ChatContent::Confirmation>(accepted->turns[confirm.seq - 1]);
    EXPECT_EQ(decided.decision, core::ConfirmationDecision::Accepted);
    EXPECT_TRUE(decided.decided_at);
    EXPECT_FALSE(*store().get_memory_item("memory_x"));
    // Call, result and answer; the updated confirmation is not pushed again.
    EXPECT_EQ(pushed.size(), 3u);

    struct Case {
        std::string name;
        std::string turn_id;
        std::string error;
    };
    // A turn that exists but has another role gets a different error from a turn id that is
    // unknown. All three send an acceptance, and none may run the deletion again.
    const std::vector<Case> cases = {
        {"answered twice", confirm.id, "validation: 这条确认已经处理过"},
        {"not a confirmation", held.turns[0].id, "validation: 该对话轮不是确认提示"},
        {"unknown turn", "turn_other", "not found: chat turn turn_other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = app->respond_chat_confirmation_with_progress({held.session.id, c.turn_id, true}, recorder());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
    }

    // Declined: a short answer, and nothing runs.
    planner.push(tool_step({{"delete_memory_item", {{"id", "memory_y"}}}}));
    auto second = must_send("删另一条");
    // Declining goes through the same entry point with false as its last field.
    auto declined = app->respond_chat_confirmation_with_progress(
        {second.session.id, second.turns.back().id, false}, recorder());
    ASSERT_TRUE(declined);
    EXPECT_EQ(content_as<ChatContent::AssistantText>(declined->turns.back()).text, "好，已取消这次操作。");
    EXPECT_TRUE(*store().get_memory_item("memory_y"));

    // Superseded by a new message: rejected, and no longer answerable.
    planner.push(tool_step({{"delete_memory_item", {{"id", "memory_y"}}}}));
    auto third = must_send("还是删了吧");
    // Copied, because the id is needed after later messages have returned their own turn lists.
    const auto open_id = third.turns.back().id;
    planner.push(text_step("好的"));
    auto later = must_send("算了，先不删");
    for (const auto& t : later.turns)
        if (t.id == open_id) {
            EXPECT_EQ(content_as<ChatContent::Confirmation>(t).decision,
                      core::ConfirmationDecision::Rejected);
        }
    // An acceptance that arrives late must fail like a second answer, or the user could trigger a
    // deletion they had already moved on from.
    auto late = app->respond_chat_confirmation_with_progress({later.session.id, open_id, true}, recorder());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "validation: 这条确认已经处理过");
    // The item outlasts the declined call, the superseded one and the late acceptance.
    EXPECT_TRUE(*store().get_memory_item("memory_y"));
}

TEST_F(ChatConversation, TwoAnswersAtOnceRunTheHeldCallOnce) {
    store_memory("memory_x", "旧记忆", 100);
    planner.push(tool_step({{"delete_memory_item", {{"id", "memory_x"}}}}));
    auto held = must_send("删掉旧记忆");
    const ChatConfirmationRequestDto request{held.session.id, held.turns.back().id, true};
    // The result type needs a value before the threads assign to it. Starting both as errors with
    // their own text means a call that never wrote its result fails the message check below.
    AppResult<ChatMessageResponseDto> a = std::unexpected(AppError::validation("unset"));
    AppResult<ChatMessageResponseDto> b = a;
    // Both threads pass an empty progress callback, since the shared recorder would otherwise be
    // written from two threads at once.
    std::thread t1([&] { a = app->respond_chat_confirmation_with_progress(request, {}); });
    std::thread t2([&] { b = app->respond_chat_confirmation_with_progress(request, {}); });
    t1.join();
    t2.join();
    // Exactly one succeeds. Which one is up to scheduling, so the loser is picked afterwards.
    EXPECT_NE(a.has_value(), b.has_value());
    const auto& failed = a ? b : a;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "validation: 这条确认已经处理过");
    // Read back from the app, because the winner's response alone could not show a second call
    // stored by the loser.
    auto turns = app->list_chat_turns(held.session.id);
    ASSERT_TRUE(turns);
    int calls = 0;
    for (const auto& t : *turns) calls += t.role == ChatRole::ToolCall;
    EXPECT_EQ(calls, 1);
    // The audit trail shows the deletion itself happened once, not merely that one call turn was
    // stored.
    EXPECT_EQ(testing::audits_with_action(*app, "删除记忆").size(), 1u);
}

TEST_F(ChatConversation, SuggestedActions) {
    // A suggested action needs an existing session, so one message opens it first.
    planner.push(text_step("你好"));
    auto start = must_send("你好");
    const auto sid = start.session.id;
    struct Case {
        std::string name;
        ChatSuggestedActionRequestDto request;
        std::string error;  // empty: succeeds
        std::vector<ChatRole> roles;
        std::string label;
    };
    // Order matters: the held case comes before the one that runs at once, so that the later one
    // supersedes its confirmation. The labels also test trimming: spaces around a label are
    // removed, and a label of spaces gives the default text.
    const std::vector<Case> cases = {
        {"query tool refused",
         {sid, core::ToolName::ListThreadLines, json::object(), "看主线"},
         "validation: 该工具不能作为建议动作执行",
         {},
         ""},
        {"missing argument refused",
         {sid, core::ToolName::CancelAssignment, json::object(), "取消"},
         "validation: 缺少参数 id",
         {},
         ""},
        {"unknown session",
         {"chat_none", core::ToolName::CancelAssignment, json{{"id", "a"}}, std::nullopt},
         "not found: chat session chat_none",
         {},
         ""},
        {"held for confirmation",
         {sid, core::ToolName::DismissAgentAsk, json{{"id", "ask_1"}}, std::string(" 关闭询问 ")},
         "",
         {ChatRole::User, ChatRole::Confirmation},
         "关闭询问"},
        {"runs at once, default label",
         {sid, core::ToolName::ProposeRule, json{{"utterance", "老板的邮件都重要"}}, "  "},
         "",
         {ChatRole::User, ChatRole::ToolCall, ChatRole::ToolResult, ChatRole::Assistant},
         "执行推荐操作"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = app->list_chat_turns(sid);
        ASSERT_TRUE(before);
        pushed.clear();
        auto r = app->run_chat_suggested_action_with_progress(c.request, recorder());
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
            // A refusal comes before the label turn is stored, so the session does not grow.
            EXPECT_EQ(app->list_chat_turns(sid)->size(), before->size());
            continue;
        }
        ASSERT_TRUE(r) << r.error().display();
        // The first new seq: with 2 turns stored, the label turn is 3 and sits at index 2.
        const auto from = static_cast<uint32_t>(before->size() + 1);
        EXPECT_EQ(roles(*r, from), c.roles);
        EXPECT_EQ(content_as<ChatContent::UserText>(r->turns[from - 1]).text, c.label);
        // The label turn is not pushed; what follows is.
        EXPECT_EQ(pushed.size(), c.roles.size() - 1);
    }
    // The earlier confirmation was superseded by the later suggestion.
    auto turns = app->list_chat_turns(sid);
    for (const auto& t : *turns)
        if (t.role == ChatRole::Confirmation) {
            EXPECT_EQ(content_as<ChatContent::Confirmation>(t).decision,
                      core::ConfirmationDecision::Rejected);
        }
    ASSERT_TRUE(app->archive_active_chat_session());
    // The arguments are valid here, so the archived session is the only reason left to refuse.
    auto archived = app->run_chat_suggested_action_with_progress(
        {sid, core::ToolName::CancelAssignment, json{{"id", "a"}}, {}}, recorder());
    ASSERT_FALSE(archived);
    EXPECT_EQ(archived.error().display(), "validation: 归档对话不能执行建议动作");
}

TEST_F(ChatConversation, WithheldMailNeverReachesTheModel) {
    // A protected mail and a mail of a mailbox that keeps headers only: neither preview nor body may
    // reach the planner, even after the user grants body access.
    auto headers_only = testing::account("mbx_private", "me@private.example", std::nullopt);
    // This second mailbox withholds mail by policy, while the protected mail below is withheld by
    // its own decision. The two rules are tested side by side.
    headers_only.body_cache_policy = core::BodyCachePolicy::StoreHeadersOnly;
    ASSERT_TRUE(store().upsert_mailbox_account(headers_only));
    store_mail("event_prot", "合同审批 保密", "mbx", core::MailDecision::Protected);
    store_mail("event_priv", "合同审批 私人", "mbx_private");
    store_mail("event_open", "合同审批 普通");
    planner.push(tool_step({{"search_emails", {{"query", "合同审批"}}}}));
    // The same three details are asked for before and after the grant, so both states are covered
    // for each mail.
    planner.push(tool_step({{"get_mail_event_detail", {{"id", "event_prot"}}},
                            {"get_mail_event_detail", {{"id", "event_priv"}}},
                            {"get_mail_event_detail", {{"id", "event_open"}}}}));
    planner.push(text_step("好的"));
    auto r = must_send("合同的邮件");
    // The grant is tied to this session and to a sender, so the next message has to continue in
    // the same session.
    ASSERT_TRUE(MailSteps::grant_body_access_once(*app, r.session.id, "sender", "boss@corp.example"));
    planner.push(tool_step({{"get_mail_event_detail", {{"id", "event_prot"}}},
                            {"get_mail_event_detail", {{"id", "event_priv"}}},
                            {"get_mail_event_detail", {{"id", "event_open"}}}}));
    planner.push(text_step("好的"));
    must_send("现在能看正文了吗");

    std::string all;
    // Searches the full bodies of all requests, so a leak through search results, details or
    // repeated history would show up wherever it sat.
    for (const auto& req : planner.requests()) all += req.body;
    for (std::string withheld :
         {"PREVIEW-event_prot", "BODY-event_prot", "PREVIEW-event_priv", "BODY-event_priv"}) {
        SCOPED_TRACE(withheld);
        EXPECT_EQ(all.find(withheld), std::string::npos);
    }
    // The counterpart to the checks above: the open mail's markers do arrive, so the absence of
    // the others is not simply because no mail text was sent.
    EXPECT_NE(all.find("PREVIEW-event_open"), std::string::npos);
    EXPECT_NE(all.find("BODY-event_open"), std::string::npos);
}

TEST_F(ChatConversation, SuggestionsAndBodyAccessEndings) {
    store_mail("event_1", "Q2 预算审批");
    json actions = json::array();
    // Six entries with one label and one tool, differing only in id, followed by a seventh with
    // another tool. The seventh lies beyond the cut and must not appear.
    for (int i = 0; i < 6; ++i)
        actions.push_back({{"label", "取消嘱托"}, {"tool", "cancel_assignment"}, {"args", {{"id", i}}}});
    actions.push_back({{"label", "删掉"}, {"tool", "delete_memory_item"}});
    planner.push(
        tool_step({{"search_emails", {{"query", "预算审批"}}}, {"propose_actions", {{"actions", actions}}}}));
    planner.push(text_step("这是建议。"));
    auto r = must_send("给点建议");
    const auto& answer = content_as<ChatContent::AssistantText>(r.turns.back());
    // The first four entries were taken; the same tool and label show once; the mail card follows.
    ASSERT_EQ(answer.attachments.size(), 2u);
    const auto& suggestion = std::get<core::ChatAttachment::SuggestedAction>(answer.attachments[0].value);
    EXPECT_EQ(suggestion.label, "取消嘱托");
    // Of the four entries taken, ids 0 to 3, the duplicates collapse into the first one, so id 0
    // is what remains.
    EXPECT_EQ(suggestion.suggested_tool_call.args, (json{{"id", 0}}));
    EXPECT_EQ(std::get<core::ChatAttachment::RichCard>(answer.attachments[1].value).target_id, "event_1");

    // Asking for body access ends the answer: the listing after it in the same step does not run,
    // and no further planner reply is queued.
    planner.push(tool_step(
        {{"request_body_access", {{"scope", "event"}, {"target", "event_1"}, {"reason", "需要看附件说明"}}},
         {"list_thread_lines", json::object()}}));
    auto asked = must_send("帮我读一下正文");
    const auto& notice = content_as<ChatContent::System>(asked.turns.back());
    EXPECT_EQ(notice.kind, core::SystemMessageKind::NeedsBodyAccess);
    auto asks = store().list_agent_asks(std::nullopt);
    ASSERT_TRUE(asks);
    ASSERT_EQ(asks->size(), 1u);
    EXPECT_EQ(notice.text, "已向你请求正文访问授权（" + asks->front().id + "）。授权后我再继续。");
    // With n turns in all, the last three have seqs n-2 to n. The listing's call would show up
    // here if it had run.
    EXPECT_EQ(roles(asked, asked.turns.size() - 2),
              (std::vector<ChatRole>{ChatRole::ToolCall, ChatRole::ToolResult, ChatRole::System}));
}

TEST_F(ChatConversation, ArgumentsTooDeepToStoreAreRefusedBeforeAnyTurn) {
    planner.push(text_step("你好"));
    const auto sid = must_send("你好").session.id;
    // Wraps a string in the given number of arrays, so depth 2 gives [["x"]]. The id is valid,
    // which leaves the nesting as the reason for a refusal. json::array is used because it always
    // wraps, while braces around a single json value may just copy it.
    auto nested = [](int depth) {
        json v = "x";
        for (int i = 0; i < depth; ++i) v = json::array({v});
        return json{{"id", "asg_1"}, {"x", v}};
    };
    int deepest = 0;
    while (validate_chat_tool_args(core::ToolName::CancelAssignment, nested(deepest + 1))) ++deepest;
    // The loop above finds the limit by trying, so no exact figure is fixed here. This check makes
    // sure it stopped at a generous depth and not at once for some other reason.
    ASSERT_GT(deepest, 100);

    // The deepest accepted call is held, stored and read back whole.
    auto held = app->run_chat_suggested_action_with_progress(
        {sid, core::ToolName::CancelAssignment, nested(deepest), std::nullopt}, recorder());
    ASSERT_TRUE(held) << held.error().display();
    auto turns = app->list_chat_turns(sid);
    ASSERT_TRUE(turns) << turns.error().display();
    // Validation and storage must agree on the limit: whatever is accepted has to survive being
    // written and parsed again.
    EXPECT_EQ(content_as<ChatContent::Confirmation>(turns->back()).pending_tool_call.args, nested(deepest));

    // One level more is refused and nothing is written.
    auto refused = app->run_chat_suggested_action_with_progress(
        {sid, core::ToolName::CancelAssignment, nested(deepest + 1), std::nullopt}, recorder());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "validation: 工具参数嵌套层级过深，无法保存");
    // Compared with the count taken after the accepted call, so not even the label turn was added.
    EXPECT_EQ(app->list_chat_turns(sid)->size(), turns->size());
}

// The tick's replay of a thread rescan lands in the session while the planner is still answering there:
// the replay's turn and every turn of the answer are stored, one after another without a gap.
TEST_F(ChatConversation, AReplayDuringARunningAnswerKeepsEveryTurn) {
    planner.push(tool_step({{"list_thread_lines", json::object()}}));
    // The answer's second planner call is still on its way when the replay lands.
    auto last = text_step("主线都看过了。");
    // Without the delay the answer could finish before the replay's thread gets to write, and the
    // overlap under test would not happen.
    last.delay = std::chrono::milliseconds(300);
    planner.push(last);

    std::thread replay;
    AppResult<void> replayed;
    // Starts the replay at the first ToolCall turn, when the answer is certainly under way. The
    // joinable check keeps a later call turn from starting a second thread.
    auto progress = [&](const ChatTurnDto& turn) {
        if (turn.role != ChatRole::ToolCall || replay.joinable()) return;
        // The session id is copied into the thread, because the turn is only borrowed for the
        // callback and the thread runs on after it. The result is captured by reference and may be
        // read only after the join.
        replay = std::thread([this, &replayed, sid = turn.session_id] {
            replayed = PipelineSteps::replay_thread_rescan_to_session(
                *app, sid, "wakeup_1", ThreadRefreshSummaryDto{0, 2, 2, 0, 0, {}});
        });
    };
    auto answered = app->send_chat_message_with_progress({std::nullopt, "刷新一下主线"}, progress);
    // Joining a thread that was never started throws, so this reports the real cause first.
    ASSERT_TRUE(replay.joinable()) << "the answer ran no tool";
    // Joined before the remaining assertions: one that fails returns from the test, and destroying
    // a thread that is still joinable would terminate the process.
    replay.join();
    ASSERT_TRUE(answered) << answered.error().display();
    ASSERT_TRUE(replayed) << replayed.error().display();

    const auto turns = store().list_chat_turns(answered->session.id).value();
    // User, call, result and answer make four; the replay's turn is the fifth.
    ASSERT_EQ(turns.size(), 5u);
    std::vector<ChatRole> roles;
    int replays = 0;
    for (size_t i = 0; i < turns.size(); ++i) {
        SCOPED_TRACE(i);
        // Two writers choose seqs in the same session. A clash would show here as a repeated
        // number, a lost turn or a gap.
        EXPECT_EQ(turns[i].seq, i + 1);
        roles.push_back(turns[i].role);
        if (const auto* text = std::get_if<ChatContent::AssistantText>(&turns[i].content.value))
            if (text->text.starts_with("你刚才让我刷新主线时还有邮件在 AI 处理中")) ++replays;
    }
    EXPECT_EQ(replays, 1);
    // The planner's answer and the replay are both Assistant turns, so the replay is recognised by
    // how its text begins.
    EXPECT_EQ(std::count(roles.begin(), roles.end(), ChatRole::Assistant), 2);
    // This place is fixed, because the replay cannot start until the answer has produced a tool
    // call.
    EXPECT_EQ(roles.front(), ChatRole::User);
    // The answer's own text is stored, wherever the replay landed.
    bool answer_stored = false;
    // Looks through all turns and not just the last, since either of the two Assistant turns may
    // come last.
    for (const auto& t : turns)
        if (const auto* text = std::get_if<ChatContent::AssistantText>(&t.content.value))
            answer_stored = answer_stored || text->text == "主线都看过了。";
    EXPECT_TRUE(answer_stored);
}

}  // namespace
}  // namespace pellora::app

namespace pellora::app {
namespace {

// A message whose answer a crash cut off (the user's turn stored, nothing after it) gets a notice in its
// session at the next start, once; an answered session gets none.
TEST(ChatCutOff, TheNextStartTellsEachSessionWhoseLastMessageWasNeverAnswered) {
    // Declared outside the block below so that the database file outlives the first app. The test
    // builds its apps itself, without the fixture, because it has to start one several times on
    // the same data.
    testing::TempDb db;
    auto keychain = std::make_shared<core::InMemoryCredentialStore>();
    std::string cut, answered;
    {
        auto app = testing::make_app({.db_path = db.path(), .credential_store = keychain});
        ASSERT_TRUE(app);
        auto& store = *app->storage();
        // Written straight to the store, not sent as a message, since sending would also produce
        // an answer. One user turn and nothing after it is what a crash leaves.
        auto a = core::ChatSession::active("被中断");
        ASSERT_TRUE(store.upsert_chat_session(a));
        ASSERT_TRUE(store.insert_chat_turn(
            core::ChatTurn::create(a.id, 1, ChatRole::User, ChatContent::UserText{"/assignment 每周五提醒我交周报"})));
        auto b = core::ChatSession::active("已回答");
        // Archived before it is stored, which leaves the interrupted session as the only active
        // one of the two.
        b.archive();
        ASSERT_TRUE(store.upsert_chat_session(b));
        ASSERT_TRUE(store.insert_chat_turn(core::ChatTurn::create(b.id, 1, ChatRole::User, ChatContent::UserText{"你好"})));
        ASSERT_TRUE(store.insert_chat_turn(
            core::ChatTurn::create(b.id, 2, ChatRole::Assistant, ChatContent::AssistantText{"你好！", {}, {}})));
        // The ids are copied out because both sessions, and the app itself, go away at the end of
        // this block.
        cut = a.id;
        answered = b.id;
    }
    // The first start adds the notice and the second must not add another. The count of 2 has to
    // hold in both rounds: the user's turn and one notice, which then counts as its answer.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        auto app = testing::make_app({.db_path = db.path(), .credential_store = keychain});
        ASSERT_TRUE(app);
        auto turns = app->list_chat_turns(cut).value();
        ASSERT_EQ(turns.size(), 2u);
        EXPECT_EQ(turns[1].seq, 2u);
        // Read from the store as well, to show that the notice is saved in the database and not
        // just added to what the app returns.
        const auto stored = app->storage()->list_chat_turns(cut);
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->size(), 2u);
        const auto* notice = std::get_if<ChatContent::AssistantText>(&(*stored)[1].content.value);
        ASSERT_NE(notice, nullptr);
        EXPECT_NE(notice->text.find("回答被中断"), std::string::npos) << notice->text;
        // Its last turn is from the assistant, so the session keeps its two turns through both
        // starts.
        EXPECT_EQ(app->list_chat_turns(answered).value().size(), 2u);
    }
}

}  // namespace
}  // namespace pellora::app
