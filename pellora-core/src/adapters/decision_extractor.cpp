/*
 * Asks a model whether a mail waits for a decision and accepts the answer only if it holds up
 * against the input. extract_decision_with_model renders the message, calls exchange_chat once and
 * passes the parsed ModelDecisionOutput to into_draft. That step checks ask, evidence, urgency and
 * deadline in turn and stops at the first failure; parse_deadline_source then ties the deadline to
 * the mail text or to a focus project. The result has three forms: an error, a success without a
 * draft when no decision is asked for, and a success with a draft.
 */
#include "decision_extractor.hpp"

#include <fmt/format.h>

#include <regex>
#include <utility>

#include "classifier.hpp"
#include "text.hpp"
#include "validation_error.hpp"

namespace pellora::core {

namespace {

// Rules 5, 7 and 8 are checked again by into_draft and parse_deadline_source, so wording and
// checks have to change together. The language and length of ask_text are not checked there and
// rest on this text alone.
constexpr std::string_view kDecisionSystemPrompt =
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

// Each placeholder needs an entry of the same name in render_decision_extraction_message.
constexpr std::string_view kDecisionTemplate = R"PROMPT(<!--
决断抽取的用户消息模板。使用前去掉本注释块。
占位符：sender、subject、received_at、ai_summary、sanitized_preview、body_text、focus_context、focus_hits。
-->
邮件头：
- 发件人：{{sender}}
- 主题：{{subject}}
- 接收时间：{{received_at}}

ClassifyImportance 阶段的中文摘要：
{{ai_summary}}

授权的清洗预览：
{{sanitized_preview}}

授权的正文：
{{body_text}}

当前焦点（用户显式输入，不是邮件事实）：
{{focus_context}}

本邮件焦点命中：
{{focus_hits}}
)PROMPT";

// The text without any Unicode white space, so line breaks and spacing the model changed do not matter.
std::string without_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        // decode_utf8 moves pos past one character, so start and pos bracket its bytes. Those
        // bytes are copied as they stand, which keeps multi-byte characters intact without
        // encoding them again.
        const size_t start = pos;
        const char32_t c = text::decode_utf8(s, pos);
        if (!text::is_whitespace(c)) out.append(s.substr(start, pos - start));
    }
    return out;
}

// Compares the excerpt with each source on its own, both stripped of white space: "reply by
// Friday" is found in a body that breaks the line after "reply", since both contain
// "replybyFriday". Letter case and punctuation must still match, and an excerpt pieced together
// from subject and body fails. An empty excerpt would match everything, so into_draft rejects it
// before calling this.
bool found_verbatim(std::string_view excerpt, const DecisionExtractionInput& input) {
    const std::string needle = without_whitespace(excerpt);
    auto in = [&](std::string_view source) {
        return without_whitespace(source).find(needle) != std::string::npos;
    };
    // The AI summary is the model's own words, not the mail's: it proves nothing.
    return in(input.subject) || in(input.sender) || (input.body_text && in(*input.body_text)) ||
           (input.sanitized_preview && in(*input.sanitized_preview));
}

// RFC 3339 proper: the shared reader also takes "UTC", offsets without a colon and blanks before the
// offset, which a model's deadline must not use.
bool has_rfc3339_shape(const std::string& s) {
    // Tests the form only: "2030-13-40T00:00:00Z" fits the pattern although no such day exists.
    // Real dates are the parser's business, so this check adds to parse_rfc3339 and cannot replace
    // it.
    static const std::regex shape(R"(\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2}))");
    return std::regex_match(s, shape);
}

// Trimmed; an empty text and "null" in any ASCII case count as absent.
std::optional<std::string_view> present(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = text::trim(*value);
    if (trimmed.empty() || text::ascii_iequals(trimmed, "null")) return std::nullopt;
    // The view points into the caller's string and is valid only as long as that string is.
    return trimmed;
}

}  // namespace

JsonStatus json_read(const JsonNode& n, ModelDecisionOutput& out) {
    return read_struct(
        n, "struct ModelDecisionOutput",
        {defaulted("is_decision_request", out.is_decision_request), field("ask_text", out.ask_text),
         field("urgency", out.urgency), field("deadline", out.deadline),
         field("deadline_source", out.deadline_source), field("deadline_focus_id", out.deadline_focus_id),
         field("evidence_excerpt", out.evidence_excerpt)});
}

// Keeps deadline and source paired: both absent or both set, anything else is an error. A source
// of mail_text needs no further proof here, while focus_project must name a known project that
// this mail hit and whose due_at equals the deadline. A focus id given alongside another source,
// or without a deadline, is ignored.
CoreResult<std::optional<DecisionDeadlineSource>> parse_deadline_source(
    const std::optional<Timestamp>& deadline, const std::optional<std::string>& deadline_source,
    const std::optional<std::string>& deadline_focus_id, const DecisionExtractionInput& input) {
    const auto source = present(deadline_source);
    const auto focus_id = present(deadline_focus_id);
    if (!deadline) {
        if (source)
            return std::unexpected(invalid("decision extractor returned deadline_source without deadline"));
        // A success holding an empty optional, not an error: a decision without a deadline is
        // normal.
        return std::nullopt;
    }
    if (!source)
        return std::unexpected(
            invalid("decision extractor deadline_source is required when deadline is set"));

    const std::string word = text::ascii_lowercase(*source);
    if (word == "mail_text") return DecisionDeadlineSource::MailText;
    if (word == "focus_project") {
        if (!focus_id)
            return std::unexpected(
                invalid("decision extractor deadline_focus_id is required for focus_project deadline"));
        const FocusProject* project = nullptr;
        for (const auto& p : input.focus_projects)
            if (p.id == *focus_id) {
                project = &p;
                break;
            }
        if (!project)
            return std::unexpected(invalid("decision extractor referenced unknown focus_project deadline"));
        // A known project is not enough. The mail itself must have hit it, otherwise the model
        // could borrow the due date of an unrelated focus.
        bool hit = false;
        for (const auto& h : input.focus_hits) hit = hit || h.focus_id == *focus_id;
        if (!hit)
            return std::unexpected(
                invalid("decision extractor used focus_project deadline without a focus hit"));
        if (!project->due_at)
            return std::unexpected(invalid("decision extractor referenced focus_project without due_at"));
        // Compared as instants, so the model may write another offset: 17:00:00+08:00 equals a
        // due_at of 09:00:00Z on the same day. Fractions of a second do not count.
        if (deadline->unix_seconds() != project->due_at->unix_seconds())
            return std::unexpected(
                invalid("decision extractor focus_project deadline must equal the focus due_at"));
        return DecisionDeadlineSource::FocusProject;
    }
    if (word == "user_provided")
        return std::unexpected(invalid("decision extractor cannot emit user_provided deadline_source"));
    return std::unexpected(
        invalid(fmt::format("decision extractor returned unknown deadline_source: {}", word)));
}

CoreResult<std::optional<DecisionExtractionDraft>> ModelDecisionOutput::into_draft(
    const DecisionExtractionInput& input) && {
    // The other fields are not even looked at, so leftovers in them cannot turn a plain "no" into
    // an error.
    if (!is_decision_request) return std::nullopt;

    const std::string_view ask = ask_text ? text::trim(*ask_text) : std::string_view();
    if (ask.empty())
        return std::unexpected(
            invalid("decision extractor returned is_decision_request=true but ask_text is empty"));
    const std::string_view excerpt = evidence_excerpt ? text::trim(*evidence_excerpt) : std::string_view();
    if (excerpt.empty()) return std::unexpected(invalid("decision extractor evidence_excerpt is required"));
    // Looser than the prompt, which asks for fewer than 120 characters: an excerpt of 150 is still
    // accepted, as is one of exactly 240.
    if (text::char_count(excerpt) > 240)
        return std::unexpected(invalid("decision extractor evidence_excerpt exceeds 240 chars"));
    if (!found_verbatim(excerpt, input))
        return std::unexpected(
            invalid("decision extractor evidence_excerpt did not match the source mail (verbatim required)"));

    // Normal stands only when the model gave no urgency at all. A word that is present but unknown
    // is an error and does not fall back.
    DecisionUrgency level = DecisionUrgency::Normal;
    if (urgency) {
        const std::string word = text::ascii_lowercase(text::trim(*urgency));
        auto parsed = enum_from_text<DecisionUrgency>(word);
        if (!parsed)
            return std::unexpected(
                invalid(fmt::format("decision extractor returned unknown urgency: {}", word)));
        level = *parsed;
    }

    std::optional<Timestamp> due;
    // Unlike the source and the focus id, the deadline is not trimmed. Only an empty text and
    // exactly "null" count as absent; " null" goes on to the parser and ends as an error.
    if (deadline && !deadline->empty() && *deadline != "null") {
        auto parsed = Timestamp::parse_rfc3339(*deadline);
        // Runs only on what the parser accepted, so the parser's own message wins when it fails.
        // An offset written as +0800 is turned down here.
        if (parsed && !has_rfc3339_shape(*deadline))
            parsed = std::unexpected(std::string("input contains invalid characters"));
        if (!parsed)
            return std::unexpected(
                invalid(fmt::format("decision extractor deadline is not RFC3339: {}", parsed.error())));
        due = *parsed;
    }

    // Needs the parsed deadline, not the raw text, because "null" has to count as no deadline
    // before the pairing is checked.
    auto source = parse_deadline_source(due, deadline_source, deadline_focus_id, input);
    if (!source) return std::unexpected(std::move(source.error()));

    DecisionExtractionDraft draft;
    draft.ask_text = std::string(ask);
    draft.deadline = due;
    draft.deadline_source = *source;
    draft.urgency = level;
    draft.evidence_excerpt = std::string(excerpt);
    // The hits come from the input, all of them, whichever focus the model named.
    draft.focus_hits.assign(input.focus_hits.begin(), input.focus_hits.end());
    return draft;
}

std::string_view decision_extraction_system_prompt() {
    return kDecisionSystemPrompt;
}

std::string_view decision_extraction_template() {
    return kDecisionTemplate;
}

std::string render_decision_extraction_message(const DecisionExtractionInput& input) {
    const std::string received_at = input.received_at.to_rfc3339_offset();
    const std::string focus = input.focus_projects.empty() ? std::string("（无当前焦点）")
                                                           : focus_context_lines(input.focus_projects);
    // The projects are passed along with the hits, since a hit refers to its project by focus_id.
    const std::string hits = input.focus_hits.empty()
                                 ? std::string("（本邮件未命中当前焦点）")
                                 : focus_hit_lines(input.focus_hits, input.focus_projects);
    return render_template(strip_md_comments(kDecisionTemplate),
                           {{"sender", input.sender},
                            {"subject", input.subject},
                            {"received_at", received_at},
                            {"ai_summary", input.ai_summary.value_or("（无）")},
                            {"sanitized_preview", input.sanitized_preview.value_or("（无）")},
                            {"body_text", input.body_text.value_or("（无授权正文）")},
                            {"focus_context", focus},
                            {"focus_hits", hits}});
}

CoreResult<DecisionExtractionOutput> extract_decision_with_model(HttpClient& client,
                                                                 const RuleParseModelEndpoint& endpoint,
                                                                 const DecisionExtractionInput& input) {
    const std::string message = render_decision_extraction_message(input);
    auto answer = exchange_chat<ModelDecisionOutput>(client, endpoint, chat_callers::kDecisionExtractor,
                                                     kDecisionSystemPrompt, message);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // An empty optional passes the error check below and reaches the caller as "no decision asked
    // for", together with the usage of the call.
    auto draft = std::move(answer->output).into_draft(input);
    if (!draft) return std::unexpected(std::move(draft.error()));
    return DecisionExtractionOutput{std::move(*draft), answer->usage};
}

}  // namespace pellora::core
