/*
 * Exercises the chat planner along the path of one turn: a context becomes two opening messages,
 * the conversation goes out over HTTP, the reply is parsed into a step, the step is validated, and
 * a tool outcome is turned back into a message. The HTTP tests run a curl client against a local
 * fake server, which must have its reply pushed before the planner is called and which records the
 * request for later checks. The parsing, validation and truncation tests call their functions
 * directly with built values. Larger tests are tables whose rows carry an input and the expected
 * value or error; error texts are spelled out in full, so rewording one in the planner needs the
 * same edit here.
 */
#include "chat_planner.hpp"

#include <gtest/gtest.h>

#include "adapter_test_support.hpp"
#include "fake_openai_server.hpp"

namespace pellora::core {
namespace {

using nlohmann::json;
using test_support::FakeOpenAiServer;
using test_support::json_reply;
using test_support::openai_usage;
using test_support::text_reply;
using namespace pellora::core::testing;

// Builds a chat completion with exactly one choice. With no usage given, the key is left out of
// the body altogether instead of being sent as null.
test_support::ScriptedReply planner_reply(const json& message, std::optional<json> usage = std::nullopt) {
    // json::array makes the outer list an array, while the inner list of key and value pairs
    // becomes the object for choice 0.
    json body = {{"choices", json::array({{{"index", 0}, {"message", message}}})}};
    if (usage) body["usage"] = *usage;
    return json_reply(body);
}

// The smallest conversation these tests need: one system and one user message. The Chinese text
// also sends non-ASCII characters through the request.
std::vector<json> conversation() {
    return {json{{"role", "system"}, {"content", "s"}}, json{{"role", "user"}, {"content", "列出主线"}}};
}

// ---------------------------------------------------------------------------------------------------
// Opening messages

constexpr std::string_view kGoldenPlannerPrompt = R"PROMPT(你是PelChat PelChat，Pellora 内部的对话助手。

你通过 provider 原生工具调用协议工作：需要查询或改变状态时调用已注册工具；给用户看的回答直接写在 assistant content 中。不要把工具调用包装成 JSON 文本，不要在正文里伪造工具结果。

把建议变成按钮：当你在回答里建议用户做某件能映射到工具的事（登记待办 create_assignment、拟规则 propose_rule、起草回复 draft_reply、记一条记忆 propose_memory_item、取消/忽略某项等），不要只在正文里问“要不要……？”，而要调用 propose_actions 把这些选项作为可点按钮挂到本轮回答上。规则：

- propose_actions 只产出按钮、不执行任何动作；真正执行发生在用户点击时（破坏性动作届时仍走确认门控）。
- 每个建议项填 `label`（简短中文动作短语，如“登记报销催办为待办”）、`tool`（已注册工具名）、`args`（尽量补全该工具所需参数；create_assignment / propose_rule 可只给 `utterance`）。一次最多 4 个，按相关度排序。
- 不要为纯查询（检索/列表/查看详情）造按钮；不要把正文已经说清的同一动作既用文字追问又落到按钮。
- 调用 propose_actions 后，正文只需简短说明你建议的方向，把“要不要执行”交给按钮，别再用文字重复罗列每个动作。

硬约束：

- 所有改变状态的动作必须通过工具调用，不能在文字里声称已经完成。
- 只能使用本次请求 tools 中列出的工具名；没有工具就说明缺什么能力。
- 参数不完整、对象不明确、邮箱地址或目标 id 不确定时，直接向用户提问。
- 破坏性或设置类工具由系统根据工具 metadata 做确认门控；你只负责在确有必要时调用对应工具，不要在正文里替用户确认。
- 查询结果只使用工具返回的摘要/元数据；如果确实必须阅读正文才能回答，先调用 `request_body_access` 说明 scope、target 和原因，等用户授权后再继续。
- 用户要求发送邮件时只能起草，不能发送。
- search_emails 返回 events:[] 后，禁止用完全相同 args 重试；只能拆词、去掉次要词或换检索词改写 1 次。改写后仍为空时，明确说没找到，并建议查看主线或待处理决断。
- context.preloaded_memory_titles / context.preloaded_recent_important 只用于决定下一步工具或反问；不要把预注入信息包装成“已查到”的工具结果。)PROMPT";

TEST(InitialChatPlanMessages, SystemPromptAndPrettyContext) {
    ChatPlanContext context;
    context.session_id = "chat_1";
    // The quotes and the newline are there to be escaped: inside the context text they must come
    // out as \" and \n, while the Chinese characters stay unescaped.
    context.user_text = "帮我看看\"预算\"\n";
    context.active_focus_titles = {"Q2 OKR"};
    context.pending_ask_count = 2;
    // The values are positional: subject, then summary, then time. The absent summary must appear
    // as an explicit null, not as a dropped key.
    context.preloaded_recent_important = {{"预算审批", std::nullopt, "2024-05-01 08:00"}};

    const auto messages = initial_chat_plan_messages(context);

    ASSERT_EQ(messages.size(), 2u);
    // The extra parentheses around the json value are needed because the preprocessor would
    // otherwise split the macro arguments at the commas inside the braces.
    EXPECT_EQ(messages[0], (json{{"role", "system"}, {"content", kGoldenPlannerPrompt}}));
    EXPECT_EQ(chat_planner_system_prompt(), kGoldenPlannerPrompt);
    // These two checks guard the golden text itself. A line break slipped in before the closing
    // delimiter of the raw string would become part of the prompt, and the second one catches
    // that.
    EXPECT_TRUE(kGoldenPlannerPrompt.starts_with("你是PelChat PelChat，"));
    EXPECT_FALSE(kGoldenPlannerPrompt.ends_with("\n"));
    EXPECT_EQ(messages[1]["role"], "user");
    // The user message is text holding indented JSON, not a nested object, so the comparison is
    // exact to the space. Keys come in alphabetical order at each level, empty lists print as [],
    // and fields left at their defaults are still present.
    EXPECT_EQ(messages[1]["content"],
              "{\n"
              "  \"context\": {\n"
              "    \"active_assignment_titles\": [],\n"
              "    \"active_focus_titles\": [\n"
              "      \"Q2 OKR\"\n"
              "    ],\n"
              "    \"pending_ask_count\": 2,\n"
              "    \"preloaded_memory_titles\": [],\n"
              "    \"preloaded_recent_important\": [\n"
              "      {\n"
              "        \"ai_summary\": null,\n"
              "        \"received_at\": \"2024-05-01 08:00\",\n"
              "        \"subject\": \"预算审批\"\n"
              "      }\n"
              "    ],\n"
              "    \"recent_turns\": [],\n"
              "    \"session_id\": \"chat_1\",\n"
              "    \"user_text\": \"帮我看看\\\"预算\\\"\\n\"\n"
              "  }\n"
              "}");
}

TEST(InitialChatPlanMessages, TurnsInTheirRecordForm) {
    ChatPlanContext context;
    auto turn = ChatTurn::create("chat_1", 1, ChatRole::User, ChatContent{ChatContent::UserText{"你好"}});
    context.recent_turns = {turn};
    const auto messages = initial_chat_plan_messages(context);
    // The content is a string that holds JSON, so it has to be parsed a second time before its
    // fields can be reached.
    const json parsed = json::parse(messages[1]["content"].get<std::string>());
    // The expected value comes from the turn's own serializer. This ties the context to the record
    // form without fixing that form here, so a change to the record format does not break this
    // test.
    EXPECT_EQ(parsed["context"]["recent_turns"][0], to_json_value(turn).value());
    EXPECT_EQ(parsed["context"]["pending_ask_count"], 0);
    // Eight keys are present even though only the recent turns were set, so a newly added context
    // field must raise this count.
    EXPECT_EQ(parsed["context"].size(), 8u);
}

// ---------------------------------------------------------------------------------------------------
// The request

TEST(PlanChatTurnWithModel, SendsConversationAndToolsAsSpecified) {
    FakeOpenAiServer server;
    server.push(planner_reply({{"role", "assistant"}, {"content", "  好的  "}}, openai_usage(500, 100, 40)));
    CurlHttpClient client;
    auto endpoint = endpoint_at<ChatPlannerModelEndpoint>(server, kChatPlannerTimeoutSeconds);
    // Padding and mixed case are put on the endpoint fields on purpose, and the checks below show
    // which of them are cleaned. The provider is still accepted, the base URL loses its spaces and
    // trailing slashes, and the key is trimmed before it reaches the header.
    endpoint.provider = " OpenAI ";
    endpoint.base_url = "  " + server.base_url() + "//  ";
    endpoint.model = " gpt-4o ";
    endpoint.api_key = " sk-plan ";
    const auto messages = conversation();

    auto out = plan_chat_turn_with_model(client, endpoint, messages);

    // This must be an ASSERT: the lines below dereference the result, which is undefined behaviour
    // when it holds an error.
    ASSERT_TRUE(out.has_value()) << out.error().display();
    // The step carries the trimmed text, while raw_message keeps the model's message exactly as it
    // arrived, spaces included.
    EXPECT_EQ(out->step.content, "好的");
    EXPECT_TRUE(out->step.tool_calls.empty());
    EXPECT_EQ(out->step.raw_message, (json{{"role", "assistant"}, {"content", "  好的  "}}));
    // The first figure is a difference: 500 less 100 gives 400. The 100 and the 40 are carried
    // over as they are, and the third field stays 0.
    EXPECT_EQ(out->usage, (UsageFields{400, 100, 0, 40}));

    const auto seen = server.last_request();
    EXPECT_EQ(seen.path, "/v1/chat/completions");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-plan");
    const json body = seen.json();
    // With five keys counted and five checked by name below, an extra request parameter fails here
    // even if nothing else looks for it.
    EXPECT_EQ(body.size(), 5u);
    // Unlike the provider, URL and key, the model name is sent with its surrounding spaces intact.
    EXPECT_EQ(body["model"], " gpt-4o ");
    EXPECT_EQ(body["max_tokens"], 2048);
    EXPECT_EQ(body["tool_choice"], "auto");
    EXPECT_EQ(body["messages"], json(messages));
    EXPECT_EQ(body["tools"], json(planner_tool_definitions().value()));
    EXPECT_FALSE(body.contains("temperature"));
    EXPECT_FALSE(body.contains("response_format"));
    // Fixes the serialized bytes, not just the parsed content. Keys are sorted, so max_tokens
    // leads the body and content comes before role inside a message.
    EXPECT_TRUE(seen.body.starts_with(R"({"max_tokens":2048,"messages":[{"content":"s","role":"system"},)"));
}

TEST(PlanChatTurnWithModel, BaseAlreadyEndingInThePath) {
    FakeOpenAiServer server;
    server.push(planner_reply({{"role", "assistant"}, {"content", "ok"}}));
    CurlHttpClient client;
    auto endpoint = endpoint_at<ChatPlannerModelEndpoint>(server);
    // When the base already ends in the completions path, only the spaces and the trailing slashes
    // go; the path is not appended a second time.
    endpoint.base_url = " " + server.origin() + "/gateway/chat/completions/// ";
    ASSERT_TRUE(plan_chat_turn_with_model(client, endpoint, conversation()).has_value());
    EXPECT_EQ(server.last_request().path, "/gateway/chat/completions");
}

TEST(PlanChatTurnWithModel, ChecksBeforeAnyRequest) {
    // Each row starts from a working endpoint and spoils one thing, so the error can only come
    // from that one change.
    struct Case {
        std::string name;
        std::function<void(ChatPlannerModelEndpoint&)> change;
        bool empty_conversation;
        CoreError error;
    };
    // The provider is trimmed and lower-cased before it is compared and quoted, which is why "
    // Local " shows up as local. It is also the one adapter error here; the other rows are
    // validation errors. Whitespace alone counts as missing for the key and the model, including a
    // lone newline.
    const std::vector<Case> cases = {
        {"other provider", [](auto& e) { e.provider = " Local "; }, false,
         CoreError::adapter("chat planner provider does not support native tool calling yet: local")},
        {"blank key", [](auto& e) { e.api_key = " "; }, false,
         CoreError::validation("chat planner API key is required")},
        {"blank model", [](auto& e) { e.model = "\n"; }, false,
         CoreError::validation("chat planner model is required")},
        {"empty conversation", [](auto&) {}, true,
         CoreError::validation("chat planner messages are required")},
    };
    FakeOpenAiServer server;
    CurlHttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto endpoint = endpoint_at<ChatPlannerModelEndpoint>(server);
        c.change(endpoint);
        const auto messages = c.empty_conversation ? std::vector<json>{} : conversation();
        expect_error(plan_chat_turn_with_model(client, endpoint, messages), c.error);
    }
    // Counted after the loop, so it covers every row: these checks must reject the call before
    // anything is sent.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(PlanChatTurnWithModel, CannedReplies) {
    // Longer than the 512 characters that an HTTP error may quote, so the expected error holds the
    // first 512 and then three dots.
    const std::string body600 = repeat("e", 600);
    auto v = [](std::string m) { return CoreError::validation(std::move(m)); };
    // Shaped as a provider sends a call: the content is null and the arguments are a string
    // containing JSON. The id and the name are padded to show that both are trimmed.
    const json call_message = {
        {"role", "assistant"},
        {"content", nullptr},
        {"tool_calls",
         json::array({{{"id", " call_1 "},
                       {"type", "function"},
                       {"function",
                        {{"name", " search_emails "}, {"arguments", R"({"query":"预算","limit":5})"}}}}})}};
    // The expected step has no content, the bare id, the name resolved to its enum value and the
    // arguments parsed into an object. Only raw_message still has the padded originals.
    AssistantStep call_step;
    call_step.tool_calls = {{"call_1", ToolName::SearchEmails, json{{"query", "预算"}, {"limit", 5}}}};
    call_step.raw_message = call_message;
    AssistantStep first_step;
    first_step.content = "first";
    first_step.raw_message = {{"role", "assistant"}, {"content", "first"}};

    struct Case {
        std::string name;
        test_support::ScriptedReply reply;
        Expected<AssistantStep> expected;
    };
    // Three failures are told apart: a bad HTTP status is an adapter error, a body that is not
    // JSON is a validation error about the JSON, and valid JSON of the wrong shape is a validation
    // error about the chat response. For a missing field, the column is where the object lacking
    // it opens. In {"choices":[{"index":0}]} twelve characters come before the choice, so its
    // brace is column 13; a missing choices key points at column 1.
    const std::vector<Case> cases = {
        {"a tool call", planner_reply(call_message), call_step},
        {"only the first of two choices",
         json_reply(
             {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", "first"}}}},
                                       {{"message", {{"role", "assistant"}, {"content", "second"}}}}})}}),
         first_step},
        {"no choices", json_reply({{"choices", json::array()}}), v("chat planner response has no choices")},
        {"blank content and no calls", planner_reply({{"role", "assistant"}, {"content", "  "}}),
         v("chat planner response has neither content nor tool_calls")},
        {"HTTP error with a long body", text_reply(500, body600),
         CoreError::adapter("chat planner API returned HTTP 500: " + repeat("e", 512) + "...")},
        {"body not JSON", text_reply(200, "oops"),
         v("invalid chat planner response JSON: expected value at line 1 column 1")},
        {"no choices key", json_reply({{"id", "x"}}),
         v("invalid chat planner chat response: missing field `choices` at line 1 column 1")},
        {"choice without message", json_reply({{"choices", json::array({{{"index", 0}}})}}),
         v("invalid chat planner chat response: missing field `message` at line 1 column 13")},
    };
    CurlHttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row keeps its queued reply and recorded requests apart from the
        // next row's, while the client is reused across them.
        FakeOpenAiServer server;
        server.push(c.reply);
        auto out =
            plan_chat_turn_with_model(client, endpoint_at<ChatPlannerModelEndpoint>(server), conversation());
        // Drops the usage so that a row only has to state the step. The success branch names its
        // type because the two branches of the conditional would otherwise have no common type.
        CoreResult<AssistantStep> step =
            out ? CoreResult<AssistantStep>(out->step) : std::unexpected(out.error());
        expect_result(step, c.expected);
    }
}

// ---------------------------------------------------------------------------------------------------
// Reading the assistant message

json call_with(json function, std::optional<json> type = json("function"), json id = " call_7 ") {
    // A null id is kept as a present null, whereas an absent type removes the key, so the two
    // kinds of missing field can be tested separately. The message has no content key, and the
    // default id is padded to exercise trimming.
    json call = {{"id", id}, {"function", std::move(function)}};
    if (type) call["type"] = *type;
    return {{"role", "assistant"}, {"tool_calls", json::array({call})}};
}

TEST(ParseAssistantStep, ToolCallArguments) {
    struct Case {
        std::string name;
        json message;
        std::variant<json, std::string> expected;  // the call's args, or the error text
    };
    const json fn = {{"name", "list_thread_lines"}};
    // Works on a copy of the bare function object, so rows stay independent and the row with
    // absent arguments can still use the original.
    auto with_args = [&](json args) {
        json f = fn;
        f["arguments"] = std::move(args);
        return call_with(f);
    };
    // Arguments may be an object or a string holding one; null, absent, empty and blank all mean
    // an empty object. The error depends on where the wrong kind turns up: the string "5" parses
    // first and then fails as tool args, while a bare 5 is refused before any parsing. The cut-off
    // text {"limit": has nine characters, so its error names column 10, one past the end. Error
    // texts are wrapped in std::string because a bare literal converts equally well to both
    // alternatives of the variant.
    const std::vector<Case> cases = {
        {"arguments as a string", with_args(R"( {"limit": 3} )"), json{{"limit", 3}}},
        {"arguments as an object", with_args(json{{"limit", 3}, {"x", {{"y", nullptr}}}}),
         json{{"limit", 3}, {"x", {{"y", nullptr}}}}},
        {"empty string", with_args(""), json::object()},
        {"blank string", with_args(" \n "), json::object()},
        {"null", with_args(nullptr), json::object()},
        {"absent", call_with(fn), json::object()},
        {"a string holding an array", with_args("[1,2]"), std::string("tool args must be a JSON object")},
        {"a string holding a number", with_args("5"), std::string("tool args must be a JSON object")},
        {"invalid JSON", with_args("{\"limit\":"),
         std::string("chat planner tool_call arguments are invalid JSON: EOF while parsing a value at line 1 "
                     "column 10")},
        {"a number", with_args(5),
         std::string("chat planner tool_call arguments must be a JSON object string")},
        {"an array", with_args(json::array()),
         std::string("chat planner tool_call arguments must be a JSON object string")},
        {"a boolean", with_args(true),
         std::string("chat planner tool_call arguments must be a JSON object string")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto step = parse_assistant_step(c.message);
        // The alternative held by the variant decides the branch: a string means failure is
        // expected, json means success with those arguments.
        if (const auto* error = std::get_if<std::string>(&c.expected)) {
            expect_error(step, CoreError::validation(*error));
        } else {
            ASSERT_TRUE(step.has_value()) << step.error().display();
            ASSERT_EQ(step->tool_calls.size(), 1u);
            EXPECT_EQ(step->tool_calls[0].args, std::get<json>(c.expected));
            EXPECT_EQ(step->tool_calls[0].id, "call_7");
            EXPECT_EQ(step->tool_calls[0].tool, ToolName::ListThreadLines);
            EXPECT_FALSE(step->content.has_value());
            // Parsing leaves the source message alone, so the padded id is still in raw_message
            // although the call's own id was trimmed.
            EXPECT_EQ(step->raw_message, c.message);
        }
    }
}

TEST(ParseAssistantStep, MessageAndCallRules) {
    const json fn = {{"name", "search_emails"}};
    // Starts from a valid role and merges the given fields over it, so a row fails for its own
    // fields and not for a missing role.
    auto msg = [](json fields) {
        json m = {{"role", "assistant"}};
        m.update(fields);
        return m;
    };
    struct Case {
        std::string name;
        json message;
        std::optional<std::string> error;
    };
    // Some odd shapes are tolerated and others are reported as the nearest missing part. A
    // tool_calls value that is not an array counts as no calls, so that row ends in the error for
    // an empty message. A call's type is rejected only when it is a string other than function;
    // absent or numeric types pass. A call that is not an object is reported as missing its id,
    // and a function that is not an object as missing its name. Role and tool names are
    // case-sensitive, and an unknown name is quoted after trimming.
    const std::vector<Case> cases = {
        {"not an object", json::array(), "chat planner message missing role"},
        {"null message", nullptr, "chat planner message missing role"},
        {"no role", {{"content", "hi"}}, "chat planner message missing role"},
        {"role not a text", {{"role", 1}, {"content", "hi"}}, "chat planner message missing role"},
        {"capitalised role",
         {{"role", "Assistant"}, {"content", "hi"}},
         "chat planner first choice role must be assistant, got Assistant"},
        {"content not a text", msg({{"content", json::array({"hi"})}}),
         "chat planner message content must be string or null"},
        {"nothing at all", msg(json::object()), "chat planner response has neither content nor tool_calls"},
        {"tool_calls not an array is no calls", msg({{"tool_calls", {{"id", "x"}}}}),
         "chat planner response has neither content nor tool_calls"},
        {"text only", msg({{"content", "hi"}}), std::nullopt},
        {"no type", call_with(fn, std::nullopt), std::nullopt},
        {"type of another JSON kind", call_with(fn, json(3)), std::nullopt},
        {"other type", call_with(fn, json("retrieval")),
         "chat planner tool_call has unsupported type: retrieval"},
        {"missing id", call_with(fn, json("function"), nullptr), "chat planner tool_call missing id"},
        {"blank id", call_with(fn, json("function"), " "), "chat planner tool_call missing id"},
        {"call not an object", msg({{"tool_calls", json::array({"call"})}}),
         "chat planner tool_call missing id"},
        {"no function", msg({{"tool_calls", json::array({{{"id", "c"}}})}}),
         "chat planner tool_call missing function"},
        {"function not an object", call_with("search_emails"),
         "chat planner tool_call missing function.name"},
        {"blank name", call_with({{"name", "  "}}), "chat planner tool_call missing function.name"},
        {"name in other case", call_with({{"name", "Search_Emails"}}),
         "AI tried to call unregistered PelChat tool: Search_Emails"},
        {"unknown name, trimmed", call_with({{"name", " send_email "}}),
         "AI tried to call unregistered PelChat tool: send_email"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto step = parse_assistant_step(c.message);
        if (c.error) {
            expect_error(step, CoreError::validation(*c.error));
        } else {
            EXPECT_TRUE(step.has_value()) << step.error().display();
        }
    }
}

TEST(ParseAssistantStep, ReasoningAndTextBesideCalls) {
    json message = call_with({{"name", "list_thread_lines"}});
    // Text next to a call is kept and trimmed; having calls does not discard it.
    message["content"] = "  我先看一下主线  ";
    message["reasoning_content"] = nullptr;
    auto step = parse_assistant_step(message);
    ASSERT_TRUE(step.has_value()) << step.error().display();
    EXPECT_EQ(step->content, "我先看一下主线");
    ASSERT_TRUE(step->reasoning_blob.has_value());  // a present null stays present
    EXPECT_TRUE(step->reasoning_blob->is_null());

    // The same message is altered and parsed again, while step still holds the first result. A
    // structured value passes through as it is, and only removing the key leaves the blob unset.
    message["reasoning_content"] = {{"steps", json::array({1, 2})}};
    EXPECT_EQ(parse_assistant_step(message)->reasoning_blob, (json{{"steps", json::array({1, 2})}}));
    message.erase("reasoning_content");
    EXPECT_FALSE(parse_assistant_step(message)->reasoning_blob.has_value());

    // Serializes the first step, from before the edits above, so the blob is null. The step's own
    // fields follow a fixed, non-alphabetical order, whereas raw_message has sorted keys and still
    // shows the untrimmed text and id.
    EXPECT_EQ(
        to_json_text(*step).value(),
        R"({"reasoning_blob":null,"content":"我先看一下主线","tool_calls":[{"id":"call_7","tool":"list_thread_lines","args":{}}],)"
        R"("raw_message":{"content":"  我先看一下主线  ","reasoning_content":null,"role":"assistant",)"
        R"("tool_calls":[{"function":{"name":"list_thread_lines"},"id":" call_7 ","type":"function"}]}})");
}

TEST(ValidateChatPlanOutput, SecondGate) {
    // Fills the typed output directly, without the parser, so it can hold states that parsing
    // refuses, such as a blank call id or array arguments.
    auto output = [](std::optional<std::string> content, std::vector<ChatPlannerToolCall> calls) {
        ChatPlanModelOutput out;
        out.step.content = std::move(content);
        out.step.tool_calls = std::move(calls);
        return out;
    };
    struct Case {
        std::string name;
        ChatPlanModelOutput output;
        std::optional<std::string> error;
    };
    // Calls excuse missing or blank text, but text does not excuse a bad call: the row with a
    // blank id fails although its content is fine. Without calls, absent text and blank text give
    // different errors.
    const std::vector<Case> cases = {
        {"text", output("hi", {}), std::nullopt},
        {"calls without text", output(std::nullopt, {{"c1", ToolName::ListThreadLines, json::object()}}),
         std::nullopt},
        {"calls with blank text", output(" ", {{"c1", ToolName::ListThreadLines, json::object()}}),
         std::nullopt},
        {"blank call id", output("hi", {{" ", ToolName::ListThreadLines, json::object()}}),
         "tool call id is empty"},
        {"args not an object", output(std::nullopt, {{"c1", ToolName::ListThreadLines, json::array()}}),
         "tool args must be a JSON object"},
        {"nothing", output(std::nullopt, {}), "assistant step has neither content nor tool calls"},
        {"blank text", output(" \n", {}), "assistant text is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = validate_chat_plan_output(c.output);
        if (c.error) {
            expect_error(r, CoreError::validation(*c.error));
        } else {
            EXPECT_TRUE(r.has_value()) << r.error().display();
        }
    }
}

TEST(ToolResultMessage, OutcomeBeforeToolAndTheIdAsGiven) {
    // The id is passed padded and must come back padded. This function does not trim, unlike the
    // parsing of a model's call.
    const auto success = tool_result_message(" call_1 ", ToolName::ListThreadLines,
                                             ToolOutcome::Success{json{{"items", json::array({"主线"})}}});
    // The content is compact JSON inside a string, so key order and spacing matter to the
    // comparison. The outcome is wrapped as a kind and a value, with the payload untouched under
    // value.
    EXPECT_EQ(
        success,
        (json{{"role", "tool"},
              {"tool_call_id", " call_1 "},
              {"content",
               R"({"outcome":{"kind":"success","value":{"items":["主线"]}},"tool":"list_thread_lines"})"}}));
    const auto error =
        tool_result_message("call_2", ToolName::DeleteMemoryItem, ToolOutcome::Error{"not_found", "没有"});
    // An error uses the same wrapper, but its value is an object with the code and the message.
    EXPECT_EQ(
        error["content"],
        R"({"outcome":{"kind":"error","value":{"code":"not_found","message":"没有"}},"tool":"delete_memory_item"})");
}

// The limit counts characters, not bytes: this character takes three bytes in UTF-8, so 512 of
// them are 1536 bytes and still pass uncut. At 513 the text is cut to 512 and the dots are added
// on top, giving 515 characters.
TEST(ChatPlannerTruncate, FiveHundredTwelveCharacters) {
    EXPECT_EQ(chat_planner::truncate_chars(repeat("字", 512)), repeat("字", 512));
    EXPECT_EQ(chat_planner::truncate_chars(repeat("字", 513)), repeat("字", 512) + "...");
}

}  // namespace
}  // namespace pellora::core
