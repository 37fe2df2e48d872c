/*
 * Drafts a reply to one mail with a single model call. compose_reply_with_model renders the input
 * into the user message, sends it with the fixed system prompt through exchange_chat, and turns
 * the parsed ModelComposeOutput into either a draft or a refusal. A missing language or recipient
 * is filled in from the input, while a draft without subject or body becomes an error.
 * validate_compose_output is not called on that path: it is a separate gate for whoever accepts
 * the result.
 */
#include "compose_reply.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "classifier.hpp"
#include "text.hpp"
#include "validation_error.hpp"

namespace pellora::core {

namespace {

// The keys in the two JSON shapes are the ones json_read reads, so a renamed key has to change in
// both places. The length limit is not checked by into_outcome or validate_compose_output; only
// this wording carries it.
constexpr std::string_view kComposeSystemPrompt =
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

// Each placeholder needs an entry of the same name in render_compose_reply_message.
constexpr std::string_view kComposeTemplate = R"PROMPT(<!--
回复起草的用户消息模板。使用前去掉本注释块。
占位符：language_preference、self_introduction、user_intent、source_from、source_to、source_cc、
source_received_at、source_subject、source_summary、decision_ask、body_access_note、source_body、retrieved_memory。
retrieved_memory 由调用方挑选（最多 5 条，按相关性排序），每条一行："{n}. {text}"。
-->
## 偏好

- 偏好语言：{{language_preference}}
- 用户自我介绍：{{self_introduction}}

## 用户的回应意图（自由文本）

{{user_intent}}

## 源邮件

- 发件人：{{source_from}}
- 收件人 To：{{source_to}}
- 抄送 Cc：{{source_cc}}
- 时间：{{source_received_at}}
- 主题：{{source_subject}}
- AI 摘要：{{source_summary}}
- 待回应 ask（来自 DecisionItem，若有）：{{decision_ask}}

## 源邮件正文

{{body_access_note}}

{{source_body}}

## 已批准记忆（最多 5 条，按相关性排序）

{{retrieved_memory}}

## 输出

严格按系统提示词的 JSON schema 输出，不要任何前后缀。
)PROMPT";

std::string join(std::span<const std::string> items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        // The separator depends on the text gathered so far, not on the index: "a" and "b" give
        // "a, b", while empty items at the front add no separator.
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

}  // namespace

// Only fills the struct. Trimming, required fields and fallbacks are left to into_outcome, so a
// refusal and a draft can share one shape.
JsonStatus json_read(const JsonNode& n, ModelComposeOutput& out) {
    return read_struct(
        n, "struct ModelComposeOutput",
        {defaulted("refused", out.refused), field("reason", out.reason), field("subject", out.subject),
         field("body", out.body), defaulted("recipients_to", out.recipients_to),
         defaulted("recipients_cc", out.recipients_cc), field("language", out.language)});
}

std::vector<std::string> normalize_recipients(std::span<const std::string> entries) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& entry : entries) {
        const std::string_view trimmed = text::trim(entry);
        // The at sign is the whole address test, so an entry with a display name around its
        // address passes unchanged and a bare name is dropped.
        if (trimmed.empty() || trimmed.find('@') == std::string_view::npos) continue;
        // The lowercased copy serves only as the key, so the first spelling and its position
        // survive. The key covers the whole entry: an address with a display name and the same
        // address without one count as two.
        if (!seen.insert(text::ascii_lowercase(trimmed)).second) continue;
        out.emplace_back(trimmed);
    }
    return out;
}

CoreResult<ComposeOutcome> ModelComposeOutput::into_outcome(const ComposeReplyInput& input) && {
    // A refusal returns before any draft field is looked at. A missing or blank reason gets a
    // stock text, because validate_compose_output rejects a refusal whose reason is blank.
    if (refused) {
        const std::string_view why = reason ? text::trim(*reason) : std::string_view();
        return ComposeOutcome{
            ComposeOutcome::Refused{why.empty() ? std::string("模型未给出拒绝原因") : std::string(why)}};
    }

    ComposeDraft draft;
    draft.subject = subject ? std::string(text::trim(*subject)) : std::string();
    if (draft.subject.empty()) return std::unexpected(invalid("compose reply subject is required"));
    // Only the end is trimmed, so leading line breaks or indentation stay. A body of nothing but
    // white space becomes empty and fails the next check.
    draft.body = body ? std::string(text::trim_end(*body)) : std::string();
    if (draft.body.empty()) return std::unexpected(invalid("compose reply body is required"));
    draft.recipients_to = normalize_recipients(recipients_to);
    // Without a usable recipient from the model, the reply goes to the source sender, run through
    // the same filter. A sender without an at sign leaves the list empty, and the check below
    // fails the draft.
    if (draft.recipients_to.empty()) {
        const std::string sender(input.source_from);
        draft.recipients_to = normalize_recipients(std::span<const std::string>(&sender, 1));
    }
    if (draft.recipients_to.empty())
        return std::unexpected(invalid("compose reply recipients_to is required"));
    // Cc has no fallback, since a draft with an empty cc list is valid.
    draft.recipients_cc = normalize_recipients(recipients_cc);
    const std::string_view tag = language ? text::trim(*language) : std::string_view();
    draft.language = tag.empty() ? std::string(input.language_preference) : std::string(tag);
    return ComposeOutcome{ComposeOutcome::Draft{std::move(draft)}};
}

CoreResult<void> validate_compose_output(const ComposeReplyOutput& output) {
    if (const auto* refusal = std::get_if<ComposeOutcome::Refused>(&output.outcome.value)) {
        if (text::is_blank(refusal->reason))
            return std::unexpected(invalid("compose reply refused without reason"));
        return {};
    }
    const ComposeDraft& draft = std::get<ComposeOutcome::Draft>(output.outcome.value).draft;
    if (text::is_blank(draft.subject)) return std::unexpected(invalid("compose reply subject is required"));
    if (text::is_blank(draft.body)) return std::unexpected(invalid("compose reply body is required"));
    if (draft.recipients_to.empty())
        return std::unexpected(invalid("compose reply recipients_to is required"));
    return {};
}

std::string_view compose_reply_system_prompt() {
    return kComposeSystemPrompt;
}

std::string_view compose_reply_template() {
    return kComposeTemplate;
}

std::string render_compose_reply_message(const ComposeReplyInput& input) {
    const std::string to = input.source_to.empty() ? std::string("（无）") : join(input.source_to, ", ");
    const std::string cc = input.source_cc.empty() ? std::string("（无）") : join(input.source_cc, ", ");
    const std::string received_at = input.source_received_at.to_rfc3339_offset();
    std::string memory;
    // Numbering starts at 1, one entry per line: " A " and "B" become "1. A" and "2. B". A blank
    // entry still takes its number.
    for (size_t i = 0; i < input.retrieved_memory.size(); ++i) {
        if (i > 0) memory += '\n';
        memory += fmt::format("{}. {}", i + 1, text::trim(input.retrieved_memory[i]));
    }
    if (input.retrieved_memory.empty()) memory = "（无）";
    return render_template(strip_md_comments(kComposeTemplate),
                           {{"language_preference", input.language_preference},
                            {"self_introduction", input.self_introduction.value_or("（无）")},
                            {"user_intent", input.user_intent.value_or("（无显式意图）")},
                            {"source_from", input.source_from},
                            {"source_to", to},
                            {"source_cc", cc},
                            {"source_received_at", received_at},
                            {"source_subject", input.source_subject},
                            {"source_summary", input.source_summary.value_or("（无）")},
                            {"decision_ask", input.decision_ask.value_or("（无）")},
                            {"body_access_note", input.body_access_note},
                            {"source_body", input.source_body.value_or("（无授权正文）")},
                            {"retrieved_memory", memory}});
}

CoreResult<ComposeReplyOutput> compose_reply_with_model(HttpClient& client,
                                                        const ComposeReplyEndpoint& endpoint,
                                                        const ComposeReplyInput& input) {
    const std::string message = render_compose_reply_message(input);
    auto answer = exchange_chat<ModelComposeOutput>(client, endpoint, chat_callers::kComposeReply,
                                                    kComposeSystemPrompt, message);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Only output is given up here; usage is a separate member and is still read below. A refusal
    // comes back as a successful result, not as an error.
    auto outcome = std::move(answer->output).into_outcome(input);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return ComposeReplyOutput{std::move(*outcome), answer->usage};
}

}  // namespace pellora::core
