/*
 * Checks the reply drafting step from prompt text to parsed answer. The first tests compare the
 * rendered user message and the system prompt with full expected texts. The next feed hand-built
 * model output through into_outcome and validate_compose_output, with no server involved. The last
 * group runs compose_reply_with_model against a local fake server: a reply is queued, the call is
 * made, then the recorded request or the returned outcome is compared. Fixture supplies the source
 * mail, and draft, as_draft and refusal build the expected outcomes.
 */
#include "compose_reply.hpp"

#include <gtest/gtest.h>

#include <functional>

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

// Expected system prompt, compared character by character, so a change to the shipped prompt has
// to be repeated here. The raw literal keeps quotes, backslashes and line breaks as written: the
// \" around Re: stays two characters. The line break after the last brace belongs to the text as
// well.
constexpr std::string_view kGoldenReplyPrompt =
    R"PROMPT(你是 Pellora 的"邮件回复起草助手"，执行 ComposeReply 任务。你的唯一任务：基于源邮件 + 用户意图 + 已批准记忆，起草一封纯文本邮件草稿。

硬规则（违反任意一条 = 输出 `{"refused": true, "reason": "<原因>"}` 而不是编造）：

1. **不替用户做决定。** 用户没说同意/拒绝/接受/放弃时，你的草稿要保持"中性确认 + 礼貌追问下一步"，不要替用户表态。
2. **不编造事实。** 不出现源邮件 / 记忆中不存在的人名、价格、日期、链接、附件、文件名。如需追问，明确写 "请确认 X"，不要写 "X 是 Y"。
3. **语言。** 严格按 `language_preference` 输出（zh-CN / en / ja / ...）；若源邮件 ≠ 偏好语言，按偏好语言写正文，但收件人称呼可保留对方原语言的姓名格式。
4. **正文长度。** 200 字（zh-CN）/ 150 words（en）以内；超出请压缩。
5. **不写自己的话。** 不要在草稿里写 "（AI 生成，请审阅）" "供参考" 这类元说明；用户会自己审阅。
6. **签名。** 默认不写签名行（用户邮箱客户端会自带）。除非 `language_preference` 是 en 且无显式 user signature，可写一个 "Best," 占位行。
7. **收件人。** `recipients_to` 默认 = 源邮件 From。除非用户在意图里显式要求改人，否则不要换。`recipients_cc` 默认 = 源邮件 Cc 的子集（去掉用户自己的地址），不要主动新增。

输出必须是恰好一个 JSON 对象，不要带 markdown 代码围栏。两种结构二选一：

成功：
{
  "refused": false,
  "subject": "回复主题（zh-CN 建议以「Re: 」起头，en 建议 \"Re: ...\"，对话连续性更好）",
  "body": "邮件正文（纯文本，可有换行）",
  "recipients_to": ["alice@example.com", ...],
  "recipients_cc": ["bob@example.com", ...],
  "language": "zh-CN"
}

拒绝（仅当违反上面任一硬规则、源邮件信息量不足以起草、或用户意图自相矛盾时）：
{
  "refused": true,
  "reason": "<≤120 字，中文，说明拒绝理由 + 用户该补什么信息>"
}
)PROMPT";

// A complete input with each optional part filled in. The vectors are members declared ahead of
// input, so they are built before it and destroyed after it.
struct Fixture {
    std::vector<std::string> to = {"me@acme.com", "team@acme.com"};
    std::vector<std::string> cc = {"boss@acme.com"};
    std::vector<std::string> memory = {"  老板偏好简短回复 ", "预算由财务组对接"};
    ComposeReplyInput input;

    Fixture() {
        input.language_preference = "zh-CN";
        input.self_introduction = "我是产品经理小王";
        input.user_intent = "同意预算，但要求下周再确认细节";
        input.source_from = "Alice <alice@acme.com>";
        input.source_to = to;
        input.source_cc = cc;
        input.source_received_at = ts("2024-05-01T08:30:15.123456Z");
        input.source_subject = "Q2 预算";
        input.source_summary = "Alice 请你确认预算";
        input.decision_ask = "确认 Q2 预算";
        input.body_access_note = "已获授权阅读正文。";
        input.source_body = "请确认 Q2 预算。\n谢谢";
        // The first entry has blanks around it on purpose: the expected message lists it trimmed.
        input.retrieved_memory = memory;
    }
    // Keeps input together with the vectors of the same object; a test takes a fresh Fixture
    // instead of a copy.
    Fixture(const Fixture&) = delete;
};

// Pins the whole message, blank lines included. Address lists are joined with a comma and a space,
// memory entries are trimmed and numbered from 1, and the time keeps its six fractional digits
// while the Z of the input comes out as +00:00.
TEST(ComposeReplyPrompt, GoldenUserMessage) {
    Fixture f;
    EXPECT_EQ(render_compose_reply_message(f.input),
              "## 偏好\n"
              "\n"
              "- 偏好语言：zh-CN\n"
              "- 用户自我介绍：我是产品经理小王\n"
              "\n"
              "## 用户的回应意图（自由文本）\n"
              "\n"
              "同意预算，但要求下周再确认细节\n"
              "\n"
              "## 源邮件\n"
              "\n"
              "- 发件人：Alice <alice@acme.com>\n"
              "- 收件人 To：me@acme.com, team@acme.com\n"
              "- 抄送 Cc：boss@acme.com\n"
              "- 时间：2024-05-01T08:30:15.123456+00:00\n"
              "- 主题：Q2 预算\n"
              "- AI 摘要：Alice 请你确认预算\n"
              "- 待回应 ask（来自 DecisionItem，若有）：确认 Q2 预算\n"
              "\n"
              "## 源邮件正文\n"
              "\n"
              "已获授权阅读正文。\n"
              "\n"
              "请确认 Q2 预算。\n谢谢\n"
              "\n"
              "## 已批准记忆（最多 5 条，按相关性排序）\n"
              "\n"
              "1. 老板偏好简短回复\n"
              "2. 预算由财务组对接\n"
              "\n"
              "## 输出\n"
              "\n"
              "严格按系统提示词的 JSON schema 输出，不要任何前后缀。\n");
}

// Leaves the optional parts unset to pin the placeholder each one gets: no introduction, To, Cc,
// summary, ask or memory gives （无）, and no body gives （无授权正文） below the access note. A time in
// whole seconds is written without a fraction, 08:00:00+00:00.
TEST(ComposeReplyPrompt, Fallbacks) {
    ComposeReplyInput input;
    input.language_preference = "en";
    input.source_from = "a@b.com";
    input.source_received_at = ts("2024-05-01T08:00:00Z");
    input.source_subject = "Hi";
    input.body_access_note = "未授权正文。";
    input.user_intent = "";  // present but empty: inserted empty
    EXPECT_EQ(render_compose_reply_message(input),
              "## 偏好\n\n- 偏好语言：en\n- 用户自我介绍：（无）\n\n## 用户的回应意图（自由文本）\n\n\n\n## "
              "源邮件\n\n"
              "- 发件人：a@b.com\n- 收件人 To：（无）\n- 抄送 Cc：（无）\n- "
              "时间：2024-05-01T08:00:00+00:00\n- 主题：Hi\n"
              "- AI 摘要：（无）\n- 待回应 ask（来自 DecisionItem，若有）：（无）\n\n## "
              "源邮件正文\n\n未授权正文。\n\n"
              "（无授权正文）\n\n## 已批准记忆（最多 5 条，按相关性排序）\n\n（无）\n\n## 输出\n\n"
              "严格按系统提示词的 JSON schema 输出，不要任何前后缀。\n");
    // With the intent unset rather than present, a placeholder line takes its place, so the two
    // states must stay distinct in the input.
    input.user_intent.reset();
    EXPECT_NE(render_compose_reply_message(input).find("（自由文本）\n\n（无显式意图）\n"),
              std::string::npos);
}

// The template opens with an HTML comment that the prompt text does not have, so the prompt sent
// to the model is not the raw template.
TEST(ComposeReplyPrompt, GoldenSystemPrompt) {
    EXPECT_EQ(compose_reply_system_prompt(), kGoldenReplyPrompt);
    EXPECT_TRUE(compose_reply_template().starts_with("<!--"));
}

// ---------------------------------------------------------------------------------------------------
// Outcomes

ComposeDraft draft(std::vector<std::string> to, std::vector<std::string> cc = {},
                   std::string language = "zh-CN", std::string body = "好的，收到。") {
    // The defaults equal what base() in the next test yields after trimming, so an expected value
    // there names just the fields its case changes.
    return ComposeDraft{"Re: Q2 预算", std::move(body), std::move(to), std::move(cc), std::move(language)};
}

ComposeOutcome as_draft(ComposeDraft d) {
    return {ComposeOutcome::Draft{std::move(d)}};
}
ComposeOutcome refusal(std::string reason) {
    return {ComposeOutcome::Refused{std::move(reason)}};
}

// Each case alters one thing in a valid model answer and states the resulting outcome or error.
// The table covers trimming, the refusal path, required fields, recipient clean-up and the
// language fallback.
TEST(ModelComposeOutput, IntoOutcome) {
    // Valid answer with blanks around the subject and after the body. The language is left unset,
    // so the first case proves that it is taken from the input's preference, zh-CN.
    auto base = [] {
        ModelComposeOutput o;
        o.subject = " Re: Q2 预算 ";
        o.body = "好的，收到。 \n\t";
        o.recipients_to = {"alice@acme.com"};
        return o;
    };
    using Change = std::function<void(ModelComposeOutput&)>;
    auto v = [](std::string m) { return CoreError::validation(std::move(m)); };
    struct Case {
        std::string name;
        Change change;
        std::function<void(ComposeReplyInput&)> input_change;
        Expected<ComposeOutcome> expected;
    };
    // A true refused flag wins over a complete draft beside it, and a blank reason is replaced by
    // a fixed text. The body is trimmed at its end alone: a leading line break survives, a
    // trailing one goes.
    const std::vector<Case> cases = {
        {"draft with the preferred language", [](auto&) {}, nullptr, as_draft(draft({"alice@acme.com"}))},
        {"refusal with a reason",
         [](auto& o) {
             o.refused = true;
             o.reason = "  缺少预算金额 ";
         },
         nullptr, refusal("缺少预算金额")},
        {"refusal without reason",
         [](auto& o) {
             o.refused = true;
             o.reason = " ";
         },
         nullptr, refusal("模型未给出拒绝原因")},
        {"refusal beside a full draft", [](auto& o) { o.refused = true; }, nullptr,
         refusal("模型未给出拒绝原因")},
        {"no subject", [](auto& o) { o.subject = "  "; }, nullptr, v("compose reply subject is required")},
        {"body of blanks only", [](auto& o) { o.body = " \n \n"; }, nullptr,
         v("compose reply body is required")},
        {"leading line break kept", [](auto& o) { o.body = "\n好的，收到。\n"; }, nullptr,
         as_draft(draft({"alice@acme.com"}, {}, "zh-CN", "\n好的，收到。"))},
        {"no usable recipient falls back to the sender",
         [](auto& o) {
             // None of these three holds a usable address, so the list becomes empty and the
             // source mail's From is used, with its display name.
             o.recipients_to = {"Alice", " ", "alice at acme"};
         },
         nullptr, as_draft(draft({"Alice <alice@acme.com>"}))},
        {"sender without address", [](auto& o) { o.recipients_to = {}; },
         [](auto& in) { in.source_from = "Alice"; }, v("compose reply recipients_to is required")},
        {"repeats dropped, first form kept, Cc on its own",
         [](auto& o) {
             // The second entry equals the first apart from letter case and is dropped; the first
             // spelling stays, without its blanks. The third counts as an address although it
             // carries a name.
             o.recipients_to = {" Alice@Acme.com ", "alice@acme.com", "Bob <bob@acme.com>"};
             // Cc is reduced separately from To: alice stays although she is in To as well, ME@
             // repeats me@, and nobody has no address. Four entries become two.
             o.recipients_cc = {"alice@acme.com", "me@acme.com", "ME@acme.com", "nobody"};
             o.language = "  en ";
         },
         nullptr,
         as_draft(draft({"Alice@Acme.com", "Bob <bob@acme.com>"}, {"alice@acme.com", "me@acme.com"}, "en"))},
        {"language of spaces", [](auto& o) { o.language = "   "; }, nullptr,
         as_draft(draft({"alice@acme.com"}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Cases that leave the input alone hold nullptr, which makes an empty function that must
        // not be called.
        if (c.input_change) c.input_change(f.input);
        auto out = base();
        c.change(out);
        // into_outcome is called on an rvalue and may use up the output, so base() builds a new
        // one for each case.
        expect_result(std::move(out).into_outcome(f.input), c.expected);
    }
}

// These outcomes are built directly, bypassing into_outcome, to show that the validator itself
// refuses blank fields, a missing recipient and a refusal without a reason.
TEST(ValidateComposeOutput, Checks) {
    struct Case {
        std::string name;
        ComposeOutcome outcome;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"draft", as_draft(draft({"a@b.com"})), std::nullopt},
        {"refusal", refusal("缺信息"), std::nullopt},
        {"refusal without reason", refusal(" "), "compose reply refused without reason"},
        {"blank subject", as_draft(ComposeDraft{" ", "b", {"a@b.com"}, {}, "en"}),
         "compose reply subject is required"},
        {"blank body", as_draft(ComposeDraft{"s", "\n", {"a@b.com"}, {}, "en"}),
         "compose reply body is required"},
        {"no recipient", as_draft(ComposeDraft{"s", "b", {}, {}, "en"}),
         "compose reply recipients_to is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = validate_compose_output(ComposeReplyOutput{c.outcome, std::nullopt});
        if (c.error) {
            expect_error(r, CoreError::validation(*c.error));
        } else {
            EXPECT_TRUE(r.has_value()) << r.error().display();
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Against the fake model server

TEST(ComposeReplyWithModel, SendsTheRequestAsSpecified) {
    // The reply must be queued before the call, since the client blocks on the answer.
    FakeOpenAiServer server;
    server.push(chat_reply(
        R"({"refused":false,"subject":"Re: Q2 预算","body":"好的，收到。","recipients_to":["alice@acme.com"],)"
        R"("recipients_cc":[],"language":"zh-CN"})",
        openai_usage(1200, 200, 90)));
    CurlHttpClient client;
    auto endpoint = endpoint_at<ComposeReplyEndpoint>(server, kComposeReplyTimeoutSeconds);
    // The blanks are deliberate: the name is expected in the request exactly as configured.
    endpoint.model = " gpt-4o ";
    Fixture f;

    auto out = compose_reply_with_model(client, endpoint, f.input);

    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->outcome, as_draft(draft({"alice@acme.com"})));
    // The reported 1200 input tokens include the 200 cached ones, so they are split into 1000 and
    // 200; the 90 output tokens come last.
    EXPECT_EQ(out->usage, (UsageFields{1000, 200, 0, 90}));
    EXPECT_TRUE(validate_compose_output(*out).has_value());
    const json body = server.last_request().json();
    // Five fields are checked one by one below, so an extra field in the request fails here.
    EXPECT_EQ(body.size(), 5u);
    EXPECT_EQ(body["model"], " gpt-4o ");
    EXPECT_EQ(body["max_tokens"], 1200);
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["response_format"], (json{{"type", "json_object"}}));
    EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", kGoldenReplyPrompt}}));
    EXPECT_EQ(body["messages"][1],
              (json{{"role", "user"}, {"content", render_compose_reply_message(f.input)}}));
    EXPECT_EQ(kComposeReplySchemaId, "pellora.compose_reply.v1");
}

// Runs raw server replies through the whole call. An absent recipient list falls back to the
// sender, while an explicit null is a type error. Its column is the start of null: 15 characters
// for the subject, 11 for the body and 16 for the key and colon come before it, which makes 43. A
// fenced object is still read.
TEST(ComposeReplyWithModel, CannedAnswers) {
    auto c = [](std::string m) { return CoreError::classification(std::move(m)); };
    struct Case {
        std::string name;
        test_support::ScriptedReply reply;
        Expected<ComposeOutcome> expected;
    };
    const std::vector<Case> cases = {
        {"refused absent, recipients absent",
         chat_reply(R"({"subject":"Re: Q2 预算","body":"好的，收到。"})"),
         as_draft(draft({"Alice <alice@acme.com>"}))},
        {"refusal", chat_reply(R"({"refused":true,"reason":"请补充金额"})"), refusal("请补充金额")},
        {"recipients as null", chat_reply(R"({"subject":"s","body":"b","recipients_to":null})"),
         c("invalid compose reply output: invalid type: null, expected a sequence at line 1 column 43")},
        {"fenced", chat_reply("```json\n{\"refused\":true}\n```"), refusal("模型未给出拒绝原因")},
        {"unclosed object", chat_reply("{\"refused\":"),
         c("compose reply output did not include complete JSON")},
        {"server error", text_reply(502, "bad gateway"),
         CoreError::adapter("compose reply API returned HTTP 502: bad gateway")},
    };
    CurlHttpClient client;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        FakeOpenAiServer server;
        server.push(cs.reply);
        Fixture f;
        auto out = compose_reply_with_model(client, endpoint_at<ComposeReplyEndpoint>(server), f.input);
        // Drops the usage so that the result can be compared with the outcome or error in the
        // table.
        CoreResult<ComposeOutcome> outcome =
            out ? CoreResult<ComposeOutcome>(out->outcome) : std::unexpected(out.error());
        expect_result(outcome, cs.expected);
    }
}

// The endpoint cannot be reached, so getting these exact errors shows that the configuration is
// checked before a request is attempted. Each step starts from a fresh endpoint, which keeps an
// earlier bad field from causing the next error.
TEST(ComposeReplyWithModel, EndpointChecks) {
    CurlHttpClient client;
    Fixture f;
    auto endpoint = unreachable_endpoint<ComposeReplyEndpoint>();
    endpoint.provider = "azure";
    expect_error(compose_reply_with_model(client, endpoint, f.input),
                 CoreError::adapter("compose reply provider is not supported yet: azure"));
    endpoint = unreachable_endpoint<ComposeReplyEndpoint>();
    endpoint.api_key = "";
    expect_error(compose_reply_with_model(client, endpoint, f.input),
                 CoreError::validation("compose reply API key is required"));
    endpoint = unreachable_endpoint<ComposeReplyEndpoint>();
    endpoint.model = " ";
    expect_error(compose_reply_with_model(client, endpoint, f.input),
                 CoreError::validation("compose reply model is required"));
}

}  // namespace
}  // namespace pellora::core
