/*
 * Follows a user's sentence through the assignment parser: rendered into a prompt with the
 * accounts and projects, sent as one chat request, and read back as a checked draft. Most request
 * tests go through CurlHttpClient to a local fake server, whose reply must be queued before the
 * call and whose record of the request is read after it. The last test uses a recording client to
 * see whether a request was made at all. The fixture fixes the clock, so a message rendered in a
 * test matches the one rendered during the call.
 */
#include "assignment_parser.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "adapter_test_support.hpp"
#include "fake_openai_server.hpp"

namespace pellora::core {
namespace {

using nlohmann::json;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;
using test_support::openai_usage;
using test_support::text_reply;
using namespace pellora::core::testing;

// Compared character for character, so blank lines and full-width punctuation count. The closing
// delimiter follows the last sentence directly, because the prompt must not end in a line break.
constexpr std::string_view kGoldenSystemPrompt =
    R"PROMPT(你是 Pellora 的嘱托解析器。你只输出一个 JSON object，不写 Markdown。

把用户自然语言嘱托解析为 AssignmentCandidateDraft。输出字段必须使用 snake_case：title, instruction, trigger, watch_scope, success_condition, on_unmet_actions, priority, linked_focus_id, linked_mailbox_id, rationale, source_utterance, parser_confidence。

枚举形状必须匹配：
- trigger: {"kind":"at","value":"RFC3339"} 或 {"kind":"before","value":{"deadline":"RFC3339","lead_time_seconds":整数}}
- watch_scope: {"kind":"keyword_match","value":[字符串]} / {"kind":"from_sender","value":"email"} / {"kind":"sender_domain","value":"example.com"} / {"kind":"focus_project","value":"focus_id"}
- success_condition: {"kind":"reply_received"} / {"kind":"manual_mark"} / {"kind":"deadline_passed"} / {"kind":"ai_judged_satisfied","value":{"user_description":"用户判定标准"}}
- on_unmet_actions: 至少一个，优先 {"kind":"notify_user","value":{"urgency":"today","message":null}}；明确要求起草跟进时可用 draft_follow_up。
- priority: top / normal / low。

不要编造不存在的邮箱 id 或焦点 id；不确定时用 null。无法可靠解析时仍输出候选，但 rationale 必须说明不确定点，parser_confidence 低于 0.6。)PROMPT";

class AssignmentParserTest : public ::testing::Test {
protected:
    // Must be declared before the guard, which takes it as its initialiser; members are built in
    // declaration order. The half second is there to show how a fraction is printed.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(ts("2024-05-01T08:30:15.5Z"));
    // Makes time::now() return the fixed instant for as long as the fixture lives, and each test
    // gets its own fixture.
    time::ScopedClock guard{clock};

    static MailboxAccount account(std::string id, std::string email, std::optional<std::string> name) {
        MailboxAccount a;
        a.id = std::move(id);
        a.email = std::move(email);
        a.display_name = std::move(name);
        return a;
    }

    // Listed against id order on purpose, since the rendered message must sort them. The second
    // has no display name, to show what is printed then.
    std::vector<MailboxAccount> accounts = {account("mailbox_b", "work@acme.com", "工作"),
                                            account("mailbox_a", "me@home.org", std::nullopt)};
    // Also out of id order, with a different status each. Paused and archived projects must appear
    // in the message as well. The lambda is called on the spot so that the statuses can be set
    // before the list is built.
    std::vector<FocusProject> projects = [] {
        auto p2 = project("focus_2", "供应商续约");
        p2.status = FocusStatus::Paused;
        auto p1 = project("focus_1", "Q2 预算");
        auto p3 = project("focus_3", "旧项目");
        p3.status = FocusStatus::Archived;
        return std::vector<FocusProject>{p2, p1, p3};
    }();

    // A draft the parser must pass through unchanged. It serves as the scripted answer and as the
    // expected result, so a change that breaks a parser rule here would fail tests that are not
    // about that rule. The lead time of 86400 seconds is one day before the deadline.
    static AssignmentCandidateDraft model_draft() {
        AssignmentCandidateDraft d;
        d.title = "催供应商回复";
        d.instruction = "周五前供应商不回就提醒我";
        d.trigger = AssignmentTrigger::Before{ts("2024-05-03T09:00:00Z"), 86400};
        d.watch_scope = WatchScope::FromSender{"vendor@supplier.com"};
        d.success_condition = SuccessCondition::ReplyReceived{};
        d.on_unmet_actions = {UnmetAction::NotifyUser{AskUrgency::Today, std::nullopt}};
        d.priority = AssignmentPriority::Normal;
        d.linked_focus_id = "focus_2";
        d.linked_mailbox_id = "mailbox_b";
        d.rationale = "用户明确给出截止";
        d.source_utterance = "周五前供应商不回就提醒我";
        d.parser_confidence = 0.8f;
        return d;
    }

    // The model's answer travels as JSON text inside the chat reply, so the draft is turned into
    // text here and wrapped by the caller.
    static std::string answer(const AssignmentCandidateDraft& d) { return to_json_text(d).value(); }
};

TEST_F(AssignmentParserTest, GoldenUserMessage) {
    // The blanks and the line break around the sentence are gone. A missing display name leaves
    // its label in place with nothing after it, including the trailing space. The half second is
    // printed with three digits.
    EXPECT_EQ(
        render_assignment_parser_message("  周五前供应商不回就提醒我 \n", accounts, projects, time::now()),
        "当前时间：2024-05-01T08:30:15.500+00:00\n"
        "\n"
        "邮箱账户：\n"
        "- id: mailbox_a | email: me@home.org | display_name: \n"
        "- id: mailbox_b | email: work@acme.com | display_name: 工作\n"
        "\n"
        "焦点项目：\n"
        "- id: focus_1 | title: Q2 预算 | status: Active\n"
        "- id: focus_2 | title: 供应商续约 | status: Paused\n"
        "- id: focus_3 | title: 旧项目 | status: Archived\n"
        "\n"
        "用户嘱托：\n"
        "周五前供应商不回就提醒我");
    // Empty lists keep their headings and show a placeholder line. A time on a whole second is
    // printed without a fraction.
    EXPECT_EQ(
        render_assignment_parser_message("x", {}, {}, ts("2024-05-01T08:00:00Z")),
        "当前时间：2024-05-01T08:00:00+00:00\n\n邮箱账户：\n（无）\n\n焦点项目：\n（无）\n\n用户嘱托：\nx");
}

TEST_F(AssignmentParserTest, GoldenSystemPromptAndTemplate) {
    EXPECT_EQ(assignment_parser_system_prompt(), kGoldenSystemPrompt);
    EXPECT_FALSE(kGoldenSystemPrompt.ends_with("\n"));
    EXPECT_NE(kGoldenSystemPrompt.find(R"({"kind":"sender_domain","value":"example.com"})"),
              std::string_view::npos);
    EXPECT_EQ(assignment_parser_template(),
              "当前时间：{{now}}\n\n邮箱账户：\n{{mailbox_lines}}\n\n焦点项目：\n{{focus_lines}}"
              "\n\n用户嘱托：\n{{utterance}}");
}

TEST_F(AssignmentParserTest, SendsTheRequestAsSpecified) {
    FakeOpenAiServer server;
    server.push(chat_reply(answer(model_draft()), openai_usage(700, 0, 150)));
    CurlHttpClient client;
    auto endpoint = endpoint_at<AssignmentParseModelEndpoint>(server, kAssignmentParseTimeoutSeconds);
    // The added slash must not end up doubled: the path seen by the server is still
    // /v1/chat/completions.
    endpoint.base_url = server.base_url() + "/";
    // The blanks are kept in the model name that is sent, whereas those around the key are dropped
    // before it goes into the header.
    endpoint.model = " gpt-4o-mini ";
    endpoint.api_key = "  sk-asg  ";

    auto out =
        parse_assignment_with_model(client, endpoint, " 周五前供应商不回就提醒我 ", accounts, projects);

    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->draft, model_draft());
    EXPECT_EQ(out->usage, (UsageFields{700, 0, 0, 150}));
    const auto seen = server.last_request();
    EXPECT_EQ(seen.path, "/v1/chat/completions");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-asg");
    const json body = seen.json();
    // Counts the keys so that an extra one is noticed; the five are checked one by one below.
    EXPECT_EQ(body.size(), 5u);
    EXPECT_EQ(body["model"], " gpt-4o-mini ");
    EXPECT_EQ(body["max_tokens"], 900);
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["response_format"], (json{{"type", "json_object"}}));
    EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", kGoldenSystemPrompt}}));
    // The expected text is rendered from the trimmed sentence. The two messages can only be equal
    // because the fixed clock gives both the same current time.
    EXPECT_EQ(body["messages"][1],
              (json{{"role", "user"},
                    {"content", render_assignment_parser_message("周五前供应商不回就提醒我", accounts,
                                                                 projects, time::now())}}));
    EXPECT_EQ(kAssignmentCandidateSchemaId, "pellora.assignment_candidate.v1");
}

TEST_F(AssignmentParserTest, CannedAnswers) {
    auto v = [](std::string m) { return CoreError::validation(std::move(m)); };
    // Applies one change to a fresh copy of the valid draft. Many cases use it twice, once for
    // what the model says and once for what the parser must make of it.
    auto changed = [](std::function<void(AssignmentCandidateDraft&)> change) {
        auto d = model_draft();
        change(d);
        return d;
    };
    struct Case {
        std::string name;
        test_support::ScriptedReply reply;
        Expected<AssignmentCandidateDraft> expected;
    };
    // Some flaws are repaired: a blank source sentence is replaced by the trimmed user's sentence,
    // and a confidence of 1.7 becomes 1 and -0.2 becomes 0. An overlong title is refused, not cut;
    // the limit is in characters, so 81 of these count as 81 although they take 243 bytes in
    // UTF-8. A reply with status 200 that cannot be used is a validation error, while an HTTP
    // failure is an adapter error that carries the body text.
    const std::vector<Case> cases = {
        {"blank source sentence gets the user's",
         chat_reply(answer(changed([](auto& d) { d.source_utterance = "  "; }))),
         changed([](auto& d) { d.source_utterance = "周五前提醒我"; })},
        {"confidence above 1", chat_reply(answer(changed([](auto& d) { d.parser_confidence = 1.7f; }))),
         changed([](auto& d) { d.parser_confidence = 1.0f; })},
        {"confidence below 0", chat_reply(answer(changed([](auto& d) { d.parser_confidence = -0.2f; }))),
         changed([](auto& d) { d.parser_confidence = 0.0f; })},
        {"an 81-character title is not shortened",
         chat_reply(answer(changed([](auto& d) { d.title = repeat("催", 81); }))),
         v("assignment title must be 1..=80 chars")},
        {"a record that is no draft", chat_reply(R"({"title":"x"})"),
         v("invalid assignment parser output: missing field `instruction` at line 1 column 1")},
        {"no JSON", chat_reply("好的"), v("assignment parser output did not include JSON")},
        {"empty choices", test_support::json_reply(json{{"choices", json::array()}}),
         v("assignment parser returned no choices")},
        {"reply not JSON", text_reply(200, "<html>"),
         v("invalid assignment parser response JSON: expected value at line 1 column 1")},
        {"HTTP error", text_reply(429, "slow down"),
         CoreError::adapter("assignment parser API returned HTTP 429: slow down")},
    };
    CurlHttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server per case, so a queued reply cannot be picked up by the next one.
        FakeOpenAiServer server;
        server.push(c.reply);
        auto out = parse_assignment_with_model(client, endpoint_at<AssignmentParseModelEndpoint>(server),
                                               " 周五前提醒我 ", accounts, projects);
        // A successful result also holds the usage counts, which these cases do not look at.
        // Reducing it to the draft gives both sides the same kind of value to compare.
        CoreResult<AssignmentCandidateDraft> draft =
            out ? CoreResult<AssignmentCandidateDraft>(out->draft) : std::unexpected(out.error());
        expect_result(draft, c.expected);
    }
}

TEST_F(AssignmentParserTest, ZeroTimeOutIsOneSecondAndChecksComeFirst) {
    RecordingClient client;
    auto endpoint = unreachable_endpoint<AssignmentParseModelEndpoint>();
    // libcurl takes a time-out of zero as no limit at all, so the parser has to raise it to one
    // second before the request is handed over.
    endpoint.timeout_seconds = 0;
    // The recording client answers with a 500 of its own, so this error also shows that the
    // request got that far.
    expect_error(parse_assignment_with_model(client, endpoint, "x", {}, {}),
                 CoreError::adapter("assignment parser API returned HTTP 500: down"));
    ASSERT_TRUE(client.seen.has_value());
    EXPECT_EQ(client.seen->timeout, std::chrono::seconds(1));

    // Shared by the three refusals below and expected to stay untouched until the final check,
    // which proves that no request was attempted for them.
    RecordingClient unused;
    // The provider is trimmed and lower-cased before it is looked up, and the error shows that
    // form. From here each step repairs the previous field and spoils the next.
    endpoint.provider = " Ollama ";
    expect_error(parse_assignment_with_model(unused, endpoint, "x", {}, {}),
                 CoreError::adapter("assignment parser provider is not supported yet: ollama"));
    endpoint.provider = "custom";
    // A key made only of blanks counts as missing.
    endpoint.api_key = " ";
    expect_error(parse_assignment_with_model(unused, endpoint, "x", {}, {}),
                 CoreError::validation("assignment parser API key is required"));
    endpoint.api_key = "k";
    endpoint.model = "";
    expect_error(parse_assignment_with_model(unused, endpoint, "x", {}, {}),
                 CoreError::validation("assignment parser model is required"));
    EXPECT_FALSE(unused.seen.has_value());
}

}  // namespace
}  // namespace pellora::core
