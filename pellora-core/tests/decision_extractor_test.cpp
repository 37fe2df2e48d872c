/*
 * Checks the step that asks a model whether a mail waits for a decision and turns the JSON answer
 * into a draft. The mail, the current projects and their hits are rendered into a user message,
 * which goes out with a fixed system prompt. The answer is parsed into a ModelDecisionOutput, and
 * into_draft tests it against the same input, giving an error, no draft or a draft. The tests
 * follow that path: first the texts, then into_draft alone, then the complete call against a local
 * fake server. Most of them share the Fixture, whose dates and wording the expected results depend
 * on.
 */
#include "decision_extractor.hpp"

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

// Compared with the real prompt byte for byte, and used again as the expected system message of
// the request, so a change to the prompt needs the same change here. The raw string starts right
// after the parenthesis and ends after a line break: no leading newline, one trailing newline.
constexpr std::string_view kGoldenExtractorPrompt =
    R"PROMPT(你是 Pellora 的"决断抽取"模型，执行 ExtractDecisionItem 任务。你的唯一任务：判断这封邮件是否在显式或隐式地等待用户做出决定 / 回复 / 确认，并且若是，则抽出**唯一一条**归一化的 ask。

输出必须是恰好一个 JSON 对象，不要带 markdown 代码围栏，不要使用尾随逗号。结构如下（其中枚举值 `low` / `normal` / `urgent` 保持英文小写，不要翻译）：
{
  "is_decision_request": true | false,
  "ask_text": "中文，<60 字，归一化的 ask；多重 ask 请用「并」「以及」拼成一句",
  "urgency": "low" | "normal" | "urgent",
  "deadline": "RFC3339 时间戳或 null",
  "deadline_source": "mail_text" | "focus_project" | null,
  "deadline_focus_id": "当 deadline_source=focus_project 时填写对应 focus_id，否则 null",
  "evidence_excerpt": "从邮件原文逐字截取，<120 字符；不允许改写、翻译、缩略或拼接"
}

约束（违反任意一条都视为提取失败，请输出 `is_decision_request=false` 而不是编造）：

1. 仅当邮件**显式或隐式要求用户回复 / 批准 / 确认 / 选择 / 提供信息**时，才输出 `is_decision_request=true`。
2. 单纯通知、营销、自动化系统提醒、订阅推送、收据、登录验证码、活动报名链接、IT 公告等→ `is_decision_request=false`。
3. 当 `is_decision_request=false` 时，`ask_text` / `urgency` / `deadline` / `deadline_source` / `deadline_focus_id` / `evidence_excerpt` 全部设为空字符串或 null，但 JSON 结构必须完整。
4. `ask_text` 必须是简体中文。`evidence_excerpt` 保留原文语言（不翻译）。
5. `evidence_excerpt` 必须可在原文中通过子串匹配命中——本地会校验。若你找不到一段 < 120 字的连续子串能体现 ask，请输出 `is_decision_request=false`，而不是拼接 / 改写。
6. `deadline` 原则上仅当原文里有明确的截止时间（"周五前回复"、"5/20 之前"等）时填写，且 `deadline_source="mail_text"`；模糊措辞（"尽快"、"asap"）一律 null。
7. 如果原文没有明确截止，但这封邮件命中某个焦点，且该焦点有 `due_at`，你可以把该 `due_at` 作为参考截止；此时必须设置 `deadline_source="focus_project"` 并填写 `deadline_focus_id`。不得把焦点截止伪装成原文截止。
8. 只允许使用"本邮件焦点命中"里列出的 focus_id 作为 `deadline_focus_id`。
9. `urgency`：
   - `urgent` = 明确的近期截止（≤48h）或上级 / 客户高优级要求
   - `normal` = 一般工作请求、无截止或截止较远
   - `low` = 可选回复、低优先级反馈征集
)PROMPT";

// One mail with a body, a preview, two projects (one hit, both with a due time) and one hit.
struct Fixture {
    std::vector<FocusProject> projects;
    std::vector<FocusHit> hits;
    DecisionExtractionInput input;

    Fixture() {
        // The three projects differ in what the deadline rules need: focus_1 has a due time and a
        // hit, focus_2 a due time but no hit, focus_3 a hit but no due time. Giving one of them
        // the missing piece would break the matching refusal row below.
        auto p1 = project("focus_1", "预算", "按期批完", ts("2024-05-10T10:00:00Z"));
        p1.priority = FocusPriority::Top;
        p1.waiting_on = WaitingOn::self();
        p1.keywords = {"预算"};
        auto p2 = project("focus_2", "招聘", std::nullopt, ts("2024-06-01T00:00:00Z"));
        auto p3 = project("focus_3", "无期限");
        projects = {p1, p2, p3};
        hits = {hit("focus_1", HitKind::Keyword, "预算"), hit("focus_3", HitKind::AiSemantic)};
        input.sender = "Boss <boss@acme.com>";
        input.subject = "Q2 预算审批";
        input.received_at = ts("2024-05-01T08:30:15.25Z");
        input.ai_summary = "老板请你确认预算";
        input.sanitized_preview = "请在周五前确认 Q2 预算。";
        // The ideographic space and the line breaks inside the sentence are deliberate test data:
        // an excerpt written with other blanks must still be found here.
        input.body_text = "您好，\n请在周五前确认\u3000Q2 预算，\n并回复 Approved 或 Rejected。";
        input.focus_projects = projects;
        input.focus_hits = hits;
    }
    // Deleting the copy constructor also suppresses the implicit move, so a Fixture is used where
    // it was built.
    Fixture(const Fixture&) = delete;
};

TEST(DecisionExtractionPrompt, GoldenUserMessage) {
    Fixture f;
    // Times are written in UTC as +00:00. A fraction is padded to three digits, .25 becoming .250,
    // and left out for whole seconds. The hit lines take their title from the project with the
    // same id, and absent values appear as 无.
    EXPECT_EQ(render_decision_extraction_message(f.input),
              "邮件头：\n"
              "- 发件人：Boss <boss@acme.com>\n"
              "- 主题：Q2 预算审批\n"
              "- 接收时间：2024-05-01T08:30:15.250+00:00\n"
              "\n"
              "ClassifyImportance 阶段的中文摘要：\n"
              "老板请你确认预算\n"
              "\n"
              "授权的清洗预览：\n"
              "请在周五前确认 Q2 预算。\n"
              "\n"
              "授权的正文：\n"
              "您好，\n请在周五前确认\u3000Q2 预算，\n并回复 Approved 或 Rejected。\n"
              "\n"
              "当前焦点（用户显式输入，不是邮件事实）：\n"
              "- id=focus_1 | 标题=预算 | priority=top | waiting_on=自己 | desired_outcome=按期批完 | "
              "due_at=2024-05-10T10:00:00+00:00 | keywords=预算\n"
              "- id=focus_2 | 标题=招聘 | priority=normal | waiting_on=无明确卡点 | desired_outcome=无 | "
              "due_at=2024-06-01T00:00:00+00:00 | keywords=无\n"
              "- id=focus_3 | 标题=无期限 | priority=normal | waiting_on=无明确卡点 | desired_outcome=无 | "
              "due_at=无 | "
              "keywords=无\n"
              "\n"
              "本邮件焦点命中：\n"
              "- focus_id=focus_1 | title=预算 | hit_kind=keyword | matched_term=预算\n"
              "- focus_id=focus_3 | title=无期限 | hit_kind=ai_semantic | matched_term=无\n");
}

TEST(DecisionExtractionPrompt, Fallbacks) {
    // ai_summary, body_text and focus_projects stay unset, so each shows its own fallback text,
    // while the empty subject and preview are inserted as they are. An empty preview therefore
    // leaves two line breaks after its heading line's own.
    DecisionExtractionInput input;
    input.sender = "a@b.com";
    input.subject = "";
    input.received_at = ts("2024-05-01T08:00:00Z");
    input.sanitized_preview = "";  // present but empty: inserted empty
    // This hit names a project that is not in the input, so the title falls back to 未知焦点 and the
    // hit line is still written.
    const std::vector<FocusHit> hits = {hit("focus_x")};
    input.focus_hits = hits;
    EXPECT_EQ(render_decision_extraction_message(input),
              "邮件头：\n"
              "- 发件人：a@b.com\n"
              "- 主题：\n"
              "- 接收时间：2024-05-01T08:00:00+00:00\n"
              "\n"
              "ClassifyImportance 阶段的中文摘要：\n"
              "（无）\n"
              "\n"
              "授权的清洗预览：\n"
              "\n"
              "\n"
              "授权的正文：\n"
              "（无授权正文）\n"
              "\n"
              "当前焦点（用户显式输入，不是邮件事实）：\n"
              "（无当前焦点）\n"
              "\n"
              "本邮件焦点命中：\n"
              "- focus_id=focus_x | title=未知焦点 | hit_kind=keyword | matched_term=无\n");

    // With no hits at all the section keeps its heading and gets a fallback line of its own.
    input.focus_hits = {};
    const std::string message = render_decision_extraction_message(input);
    EXPECT_TRUE(message.ends_with("本邮件焦点命中：\n（本邮件未命中当前焦点）\n")) << message;
}

TEST(DecisionExtractionPrompt, GoldenSystemPrompt) {
    EXPECT_EQ(decision_extraction_system_prompt(), kGoldenExtractorPrompt);
    // The template opens with an HTML comment, whereas the prompt checked above starts with its
    // first sentence, so the header must not reach the model.
    EXPECT_TRUE(decision_extraction_template().starts_with("<!--"));
}

// ---------------------------------------------------------------------------------------------------
// Validation

ModelDecisionOutput yes(std::string ask = "请确认 Q2 预算", std::string excerpt = "请在周五前确认 Q2 预算") {
    // An answer that passes with the Fixture: the default excerpt occurs in its preview, and in
    // its body once blanks are ignored. Urgency and the deadline fields stay unset, so a test can
    // spoil or fill in just the part it is about.
    ModelDecisionOutput out;
    out.is_decision_request = true;
    out.ask_text = std::move(ask);
    out.evidence_excerpt = std::move(excerpt);
    return out;
}

TEST(ModelDecisionOutput, IntoDraftRulesAndTheirTexts) {
    using Change = std::function<void(ModelDecisionOutput&)>;
    struct Case {
        std::string name;
        Change change;
        std::optional<std::string> error;  // nullopt: a draft
    };
    // Normalisation differs by field. Urgency is trimmed and lower-cased, so ` High ` is reported
    // as `high`, but an empty urgency is an unknown value and not an absent one. The deadline is
    // taken as written: `NULL` and a leading space both fail to parse. Those two rows set no
    // source and still get the parse error, so the deadline is parsed before its source is
    // required.
    const std::vector<Case> cases = {
        {"plain ask", [](auto&) {}, std::nullopt},
        {"blank ask", [](auto& o) { o.ask_text = " \u3000"; },
         "decision extractor returned is_decision_request=true but ask_text is empty"},
        {"no ask", [](auto& o) { o.ask_text.reset(); },
         "decision extractor returned is_decision_request=true but ask_text is empty"},
        {"no excerpt", [](auto& o) { o.evidence_excerpt.reset(); },
         "decision extractor evidence_excerpt is required"},
        {"241-character excerpt", [](auto& o) { o.evidence_excerpt = repeat("长", 241); },
         "decision extractor evidence_excerpt exceeds 240 chars"},
        {"excerpt not in the mail", [](auto& o) { o.evidence_excerpt = "请马上付款"; },
         "decision extractor evidence_excerpt did not match the source mail (verbatim required)"},
        {"empty urgency", [](auto& o) { o.urgency = ""; }, "decision extractor returned unknown urgency: "},
        {"unknown urgency", [](auto& o) { o.urgency = " High "; },
         "decision extractor returned unknown urgency: high"},
        {"upper-case deadline word", [](auto& o) { o.deadline = "NULL"; },
         "decision extractor deadline is not RFC3339: input contains invalid characters"},
        {"deadline after a space", [](auto& o) { o.deadline = " 2024-05-03T18:00:00Z"; },
         "decision extractor deadline is not RFC3339: input contains invalid characters"},
        {"deadline with a blank before the offset",
         [](auto& o) {
             // The source is filled in so that the blank before the offset is the only thing wrong
             // in this row.
             o.deadline = "2024-05-03T18:00:00 Z";
             o.deadline_source = "mail_text";
         },
         "decision extractor deadline is not RFC3339: input contains invalid characters"},
        {"source without deadline", [](auto& o) { o.deadline_source = "mail_text"; },
         "decision extractor returned deadline_source without deadline"},
        {"deadline without source", [](auto& o) { o.deadline = "2024-05-03T18:00:00Z"; },
         "decision extractor deadline_source is required when deadline is set"},
        {"source written as null",
         [](auto& o) {
             o.deadline = "2024-05-03T18:00:00Z";
             // Once trimmed and lower-cased, the word null counts as no source, so the error is
             // about a missing source and not an unknown one.
             o.deadline_source = " Null ";
         },
         "decision extractor deadline_source is required when deadline is set"},
        {"focus deadline without focus id",
         [](auto& o) {
             o.deadline = "2024-05-10T10:00:00Z";
             o.deadline_source = "focus_project";
             // The text "null" counts as a missing id; looked up as a real id, it would give the
             // unknown project error of the next row.
             o.deadline_focus_id = "null";
         },
         "decision extractor deadline_focus_id is required for focus_project deadline"},
        {"focus deadline of an unknown project",
         [](auto& o) {
             o.deadline = "2024-05-10T10:00:00Z";
             o.deadline_source = "focus_project";
             // focus_9 is neither a project nor a hit, and the unknown project error is the one
             // expected, so the project is looked up before the hits are.
             o.deadline_focus_id = "focus_9";
         },
         "decision extractor referenced unknown focus_project deadline"},
        {"focus deadline of a project the mail did not hit",
         [](auto& o) {
             // Exactly the due time of focus_2, which leaves the missing hit as the only reason to
             // refuse.
             o.deadline = "2024-06-01T00:00:00Z";
             o.deadline_source = "focus_project";
             o.deadline_focus_id = "focus_2";
         },
         "decision extractor used focus_project deadline without a focus hit"},
        {"focus deadline of a project without due time",
         [](auto& o) {
             o.deadline = "2024-06-01T00:00:00Z";
             o.deadline_source = "focus_project";
             // The blanks around the id must be trimmed, or this row would end in the unknown
             // project error instead of the one about due_at.
             o.deadline_focus_id = " focus_3 ";
         },
         "decision extractor referenced focus_project without due_at"},
        {"focus deadline one second off",
         [](auto& o) {
             // One second after the due time of focus_1 is already refused, whereas the
             // DraftValues test has a deadline 0.4 seconds after it accepted: the two are compared
             // to the second.
             o.deadline = "2024-05-10T10:00:01Z";
             o.deadline_source = "focus_project";
             o.deadline_focus_id = "focus_1";
         },
         "decision extractor focus_project deadline must equal the focus due_at"},
        {"user-provided source",
         [](auto& o) {
             o.deadline = "2024-05-03T18:00:00Z";
             // A source that is recognised but not open to the model, hence a message of its own
             // rather than the one for unknown sources.
             o.deadline_source = "user_provided";
         },
         "decision extractor cannot emit user_provided deadline_source"},
        {"unknown source",
         [](auto& o) {
             o.deadline = "2024-05-03T18:00:00Z";
             o.deadline_source = " Calendar ";
         },
         "decision extractor returned unknown deadline_source: calendar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Input and answer are built anew for each row, as the row changes the answer and
        // into_draft consumes it.
        Fixture f;
        auto out = yes();
        c.change(out);
        auto draft = std::move(out).into_draft(f.input);
        if (c.error) {
            expect_error(draft, CoreError::validation(*c.error));
        } else {
            ASSERT_TRUE(draft.has_value()) << draft.error().display();
            // The result has two layers: the outer one tells success from error, the inner one a
            // draft from no decision request.
            EXPECT_TRUE(draft->has_value());
        }
    }
}

TEST(ModelDecisionOutput, DraftValues) {
    Fixture f;
    auto out = yes("  请确认 Q2 预算 ", "  请在周五前确认 Q2 预算  ");
    out.urgency = " URGENT ";
    out.deadline = "2024-05-10T18:00:00.400+08:00";  // the focus due time, another offset and a fraction
    out.deadline_source = "Focus_Project";
    out.deadline_focus_id = "focus_1";
    auto draft = std::move(out).into_draft(f.input);
    ASSERT_TRUE(draft.has_value()) << draft.error().display();
    ASSERT_TRUE(draft->has_value());
    DecisionExtractionDraft expected;
    expected.ask_text = "请确认 Q2 预算";
    // 18:00:00.4 at +08:00 is 10:00:00.4 UTC. The draft keeps the fraction the model gave and is
    // not replaced by the project's due time of 10:00:00.
    expected.deadline = ts("2024-05-10T10:00:00.4Z");
    expected.deadline_source = DecisionDeadlineSource::FocusProject;
    expected.urgency = DecisionUrgency::Urgent;
    expected.evidence_excerpt = "请在周五前确认 Q2 预算";
    // The hits are not part of the model's answer; they are carried over from the input.
    expected.focus_hits = f.hits;
    EXPECT_EQ(**draft, expected);

    auto mail_deadline = yes();
    mail_deadline.deadline = "2024-05-03T18:00:00+08:00";
    mail_deadline.deadline_source = "Mail_Text";
    // An absent urgency becomes Normal, unlike an empty one, which is an error.
    mail_deadline.urgency = std::nullopt;
    auto second = std::move(mail_deadline).into_draft(f.input);
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ((*second)->deadline, ts("2024-05-03T10:00:00Z"));
    EXPECT_EQ((*second)->deadline_source, DecisionDeadlineSource::MailText);
    EXPECT_EQ((*second)->urgency, DecisionUrgency::Normal);

    // 240 characters (Chinese characters count one each) is the longest excerpt.
    const std::string body = repeat("长", 240);
    // The body is made equal to the excerpt so that the verbatim test passes and only the length
    // counts. In UTF-8 these 240 characters take 720 bytes, so a limit counted in bytes would
    // refuse them.
    f.input.body_text = body;
    EXPECT_EQ(yes("确认", body).into_draft(f.input).value()->evidence_excerpt, body);

    // Both spellings mean no deadline, and as no source is set either, the answer is accepted with
    // both fields empty.
    for (std::string none : {"", "null"}) {
        SCOPED_TRACE(none);
        auto no_deadline = yes();
        no_deadline.deadline = none;
        auto third = std::move(no_deadline).into_draft(f.input);
        ASSERT_TRUE(third.has_value()) << third.error().display();
        EXPECT_FALSE((*third)->deadline.has_value());
        EXPECT_FALSE((*third)->deadline_source.has_value());
    }
}

TEST(ModelDecisionOutput, VerbatimTest) {
    struct Case {
        std::string name;
        std::string excerpt;
        bool matches;
    };
    // Blanks are ignored on both sides, letter case is not. The first excerpt and the body both
    // shrink to a text containing 请在周五前确认Q2预算，并回复Approved, so they match. `Q2 预算。` occurs only in
    // the preview, because the body has a comma at that place. The AI summary is no evidence,
    // since it is not the text of the mail.
    const std::vector<Case> cases = {
        {"body with other line breaks and spaces", "请在周五前确认 Q2预算，并回复\nApproved", true},
        {"full-width space dropped", "确认Q2 预算", true},
        {"subject", "Q2预算审批", true},
        {"sender", "boss@acme.com", true},
        {"preview", "Q2 预算。", true},
        {"other letter case", "approved", false},
        {"only in the AI summary", "老板请你确认预算", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto draft = yes("请确认", c.excerpt).into_draft(f.input);
        EXPECT_EQ(draft.has_value(), c.matches) << (draft ? "" : draft.error().display());
    }
    Fixture f;
    // Without body and preview only subject and sender are left to search, and neither contains
    // the excerpt.
    f.input.body_text.reset();
    f.input.sanitized_preview.reset();
    EXPECT_FALSE(yes("请确认", "Approved").into_draft(f.input).has_value());
}

TEST(ModelDecisionOutput, NoDecisionRequestLooksAtNothingElse) {
    Fixture f;
    // The flag is left unset, which counts as no request. Each of the three values below would be
    // an error in a real request, so success shows that into_draft stops at the flag.
    ModelDecisionOutput out;
    out.urgency = "whenever";
    out.deadline = "tomorrow";
    out.deadline_source = "user_provided";
    auto draft = std::move(out).into_draft(f.input);
    ASSERT_TRUE(draft.has_value()) << draft.error().display();
    EXPECT_FALSE(draft->has_value());
}

// ---------------------------------------------------------------------------------------------------
// Against the fake model server

TEST(ExtractDecisionWithModel, SendsTheRequestAsSpecified) {
    FakeOpenAiServer server;
    // The reply is queued before the call, since the server answers from what was pushed.
    server.push(chat_reply(
        R"({"is_decision_request":true,"ask_text":"确认 Q2 预算","urgency":"normal","deadline":null,)"
        R"("deadline_source":null,"deadline_focus_id":null,"evidence_excerpt":"请在周五前确认 Q2 预算"})",
        openai_usage(800, 0, 60)));
    CurlHttpClient client;
    auto endpoint = endpoint_at<RuleParseModelEndpoint>(server, kDecisionExtractionTimeoutSeconds);
    // The provider is accepted despite blanks and capitals, while the model name, also padded,
    // must arrive in the request body exactly as configured.
    endpoint.provider = " OPENAI ";
    endpoint.model = " gpt-4o-mini ";
    Fixture f;

    auto out = extract_decision_with_model(client, endpoint, f.input);

    ASSERT_TRUE(out.has_value()) << out.error().display();
    ASSERT_TRUE(out->draft.has_value());
    EXPECT_EQ(out->draft->ask_text, "确认 Q2 预算");
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces. The 800 and the 60 of the scripted reply end up in the first and last of the four
    // fields.
    EXPECT_EQ(out->usage, (UsageFields{800, 0, 0, 60}));
    const json body = server.last_request().json();
    // Exactly the five members checked below; a further request option would fail here.
    EXPECT_EQ(body.size(), 5u);
    EXPECT_EQ(body["model"], " gpt-4o-mini ");
    EXPECT_EQ(body["max_tokens"], 500);
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["response_format"], (json{{"type", "json_object"}}));
    EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", kGoldenExtractorPrompt}}));
    // Rendering the message again is enough here, as its exact text is fixed by the golden test.
    EXPECT_EQ(body["messages"][1],
              (json{{"role", "user"}, {"content", render_decision_extraction_message(f.input)}}));
    // Pins the identifier, so changing it takes a deliberate edit here as well.
    EXPECT_EQ(kDecisionSchemaId, "pellora.decision.v1");
}

TEST(ExtractDecisionWithModel, CannedAnswers) {
    // The error kind tells the stage that failed: classification for content that cannot be read
    // as the expected JSON, validation for a readable answer that breaks a rule, adapter for an
    // HTTP failure.
    auto v = [](std::string m) { return CoreError::validation(std::move(m)); };
    auto c = [](std::string m) { return CoreError::classification(std::move(m)); };
    struct Case {
        std::string name;
        test_support::ScriptedReply reply;
        std::optional<CoreError> error;  // nullopt: the call succeeds
        bool draft = false;
    };
    // The first two rows carry an urgency or deadline that would be refused in a real request;
    // they succeed without a draft because the flag is false or absent. In the type errors the
    // column counts from 1 and points at the start of the wrong value: `{"is_decision_request":`
    // takes 23 characters, so the string after it starts at column 24.
    const std::vector<Case> cases = {
        {"no decision request", chat_reply(R"({"is_decision_request":false,"ask_text":"","urgency":"?"})"),
         std::nullopt},
        {"flag absent", chat_reply(R"({"ask_text":"x","deadline":"soon"})"), std::nullopt},
        {"a draft",
         chat_reply(
             R"({"is_decision_request":true,"ask_text":"确认","evidence_excerpt":"Approved 或 Rejected"})"),
         std::nullopt, true},
        {"flag as a string", chat_reply(R"({"is_decision_request":"true"})"),
         c("invalid decision extractor output: invalid type: string \"true\", expected a boolean at line 1 "
           "column 24")},
        {"a number for a text", chat_reply(R"({"is_decision_request":true,"ask_text":1})"),
         c("invalid decision extractor output: invalid type: integer `1`, expected a string at line 1 column "
           "40")},
        {"rule broken", chat_reply(R"({"is_decision_request":true,"ask_text":"确认"})"),
         v("decision extractor evidence_excerpt is required")},
        {"content of another shape", chat_reply(json(42)),
         c("unsupported decision extractor content shape: 42")},
        {"HTTP error", text_reply(401, "bad key"),
         CoreError::adapter("decision extractor API returned HTTP 401: bad key")},
    };
    CurlHttpClient client;
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // Each row gets its own server, so a reply left unread by one row cannot answer the next;
        // the client is shared.
        FakeOpenAiServer server;
        server.push(cs.reply);
        Fixture f;
        auto out = extract_decision_with_model(client, endpoint_at<RuleParseModelEndpoint>(server), f.input);
        if (cs.error) {
            expect_error(out, *cs.error);
        } else {
            ASSERT_TRUE(out.has_value()) << out.error().display();
            EXPECT_EQ(out->draft.has_value(), cs.draft);
        }
    }
}

TEST(ExtractDecisionWithModel, EndpointChecks) {
    CurlHttpClient client;
    Fixture f;
    // No server is started in this test. The expected errors are about the settings, so these must
    // be checked before a connection is tried.
    auto endpoint = unreachable_endpoint<RuleParseModelEndpoint>();
    // An empty provider is reported as unsupported, with the adapter kind, whereas a blank key or
    // model is a validation error.
    endpoint.provider = "";
    expect_error(extract_decision_with_model(client, endpoint, f.input),
                 CoreError::adapter("decision extractor provider is not supported yet: "));
    // The endpoint is built afresh before each change, so only one setting is wrong at a time.
    endpoint = unreachable_endpoint<RuleParseModelEndpoint>();
    endpoint.api_key = " ";
    expect_error(extract_decision_with_model(client, endpoint, f.input),
                 CoreError::validation("decision extractor API key is required"));
    endpoint = unreachable_endpoint<RuleParseModelEndpoint>();
    // A name made only of blanks counts as missing, although blanks around a real name are let
    // through.
    endpoint.model = " ";
    expect_error(extract_decision_with_model(client, endpoint, f.input),
                 CoreError::validation("decision extractor model is required"));
}

}  // namespace
}  // namespace pellora::core
