/*
 * Builds the prompt for one chat call, reads the model's JSON answer into a ModelRuleCandidate and
 * turns that into a RuleCandidateDraft. Control runs from render_rule_parse_prompt through
 * exchange_chat, which fills the candidate by way of json_read, to into_draft, which consumes it.
 * Reading and interpreting are kept apart: json_read settles keys and types and leaves result and
 * action as plain text, and into_draft maps those words to enums and fills the gaps. A failure at
 * either stage goes back to the caller as an error with no draft. The file keeps no mutable state
 * between calls.
 */
#include "rule_parser.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "classifier.hpp"
#include "text.hpp"

namespace pellora::core {

namespace {

// The keys named here have to agree with those json_read looks up for ModelRuleCandidate, and the
// result and action words with rule_result_from and rule_action_from. The reader accepts more than
// the prompt asks for: "when", "then" and "source_utterance" are understood but not requested. The
// text is sent as it stands, so an edit here changes what the model is told.
constexpr std::string_view kRuleParserSystemPrompt =
    R"(你是Pellora的规则解析器。把用户的自然语言规则转换成一条确定性的本地邮件规则候选。只允许使用用户的输入和请求中给出的邮箱列表，不要推断未出现的事实。

输出必须是恰好一个 JSON 对象，不要带 markdown。所有自然语言字段（rationale 等）一律使用简体中文。结构如下（其中枚举值保持英文小写，请勿翻译）：
{
  "predicate": {
    "sender": "字符串或 null",
    "sender_domain": "字符串或 null",
    "subject_contains": ["关键词"],
    "mailbox_id": "字符串或 null"
  },
  "result": "allow|block|protect",
  "action": "skip|notify_only|ai_judge|create_task",
  "priority": 100,
  "rationale": "向用户解释这条规则的简短中文说明",
  "parser_confidence": 0.0
}

约束：
- sender 是发件人地址的子串匹配（大小写不敏感）。
- sender_domain 是规范化后的域名，不带 @ 也不带通配符前缀。
- subject_contains 是主题关键词的 AND 列表。
- mailbox_id 必须严格从给定邮箱列表中复制；用户没指明邮箱时留 null。
- 用户表述含糊时，仍输出最可能的部分谓词，并把 parser_confidence 设为 0.5 以下，rationale 中写清原因。
- 永远不要输出时间窗、附件谓词、OR、NOT 或其他不支持的字段。
)";

// The two placeholder names must match the keys passed in render_rule_parse_prompt. The leading
// comment block is removed before filling, so it never reaches the model.
constexpr std::string_view kRuleParseTemplate = R"(<!--
规则解析的用户消息模板。使用前去掉本注释块。
占位符：mailbox_lines、utterance。
-->

邮箱列表：
{{mailbox_lines}}

用户输入：
{{utterance}}
)";

// "predicate" and its alias "when" fill one slot; the second of them is a repeated key.
struct PredicateSlot {
    // Not owned: it points into the candidate being read and is used only while that read_struct
    // call runs.
    RulePredicate* target;
    bool seen = false;
};

// The context must be a PredicateSlot, since the cast from void* is unchecked. The flag is set
// before the value is read, and a repeat is reported as "predicate" even when the key in the
// answer was "when".
JsonStatus read_predicate_slot(const JsonNode& n, void* context) {
    auto* slot = static_cast<PredicateSlot*>(context);
    if (slot->seen) return std::unexpected(json_errors::duplicate_field(n, "predicate"));
    slot->seen = true;
    return json_read(n, *slot->target);
}

// Matches exactly, so the caller folds case and outer white space first.
std::optional<RuleResult> rule_result_from(std::string_view text) {
    if (text == "allow") return RuleResult::Allow;
    if (text == "block") return RuleResult::Block;
    if (text == "protect") return RuleResult::Protect;
    return std::nullopt;
}

// Returns text, not a RuleAction, so that a default passes through the same folding and lookup as
// a word from the model. Each string returned here must therefore be one that rule_action_from
// knows.
std::string_view default_action_text(RuleResult result) {
    switch (result) {
        case RuleResult::Block: return "skip";
        case RuleResult::Protect: return "notify_only";
        case RuleResult::Allow: break;
    }
    return "ai_judge";
}

// Result words are accepted as actions too and map to the same action as that result's default:
// "block" gives Skip, "protect" gives NotifyOnly and "allow" gives AiJudge.
std::optional<RuleAction> rule_action_from(std::string_view text) {
    if (text == "skip" || text == "block") return RuleAction::Skip;
    if (text == "notify_only" || text == "notify" || text == "protect") return RuleAction::NotifyOnly;
    if (text == "ai_judge" || text == "ai" || text == "allow") return RuleAction::AiJudge;
    if (text == "create_task" || text == "task") return RuleAction::CreateTask;
    return std::nullopt;
}

// The parameter shares its name with the namespace, which is fine: lookup before "::" ignores
// variables.
std::string folded(std::string_view text) { return text::ascii_lowercase(text::trim(text)); }

}  // namespace

JsonStatus json_read(const JsonNode& n, ModelRuleThen& out) {
    return read_struct(n, "struct ModelRuleThen", {field("result", out.result), field("action", out.action)});
}

JsonStatus json_read(const JsonNode& n, ModelRuleCandidate& out) {
    // Clears whatever the caller's object held, so an earlier read cannot show through where the
    // answer leaves a key out. The slot is built afterwards and points at the fresh predicate.
    out = ModelRuleCandidate{};
    PredicateSlot slot{&out.predicate};
    // Both specs carry the address of the same slot, which is how a second predicate is noticed
    // whichever of the two names comes first.
    const FieldSpec predicate{"predicate", FieldPresence::Defaulted, &slot, &read_predicate_slot};
    const FieldSpec when{"when", FieldPresence::Defaulted, &slot, &read_predicate_slot};
    return read_struct(n, "struct ModelRuleCandidate",
                       {
                           predicate,
                           when,
                           field("then", out.then),
                           field("result", out.result),
                           field("action", out.action),
                           defaulted("priority", out.priority),
                           defaulted("rationale", out.rationale),
                           field("source_utterance", out.source_utterance),
                           defaulted("parser_confidence", out.parser_confidence),
                       },
                       StructForms::ObjectOnly);
}

// Callable only on an rvalue, because source_utterance is moved out. For example, {"then":
// {"result": " Block "}} has no top-level result, so the nested one is taken and folded to
// "block"; with no action given, the default "skip" follows and the draft gets Block and Skip.
CoreResult<RuleCandidateDraft> ModelRuleCandidate::into_draft(std::string_view utterance) && {
    std::string result_text = "allow";
    // The fallback tests presence, not content: an empty top-level string still wins over "then"
    // and ends in the unknown-result error.
    if (result)
        result_text = *result;
    else if (then && then->result)
        result_text = *then->result;
    result_text = folded(result_text);
    const auto rule_result = rule_result_from(result_text);
    if (!rule_result) return std::unexpected(CoreError::rule(fmt::format("unknown rule result: {}", result_text)));

    // Needs the parsed result, so it must stay after the check above. Action is looked up
    // independently of where the result came from, so a top-level result can be paired with an
    // action from "then".
    std::string action_text(default_action_text(*rule_result));
    if (action)
        action_text = *action;
    else if (then && then->action)
        action_text = *then->action;
    action_text = folded(action_text);
    const auto rule_action = rule_action_from(action_text);
    if (!rule_action) return std::unexpected(CoreError::rule(fmt::format("unknown rule action: {}", action_text)));

    RuleCandidateDraft draft;
    draft.predicate = predicate.normalized();
    draft.result = *rule_result;
    draft.action = *rule_action;
    draft.priority = priority;
    // A view into rationale, copied into the draft on the next line.
    const std::string_view reason = text::trim(rationale);
    draft.rationale = reason.empty() ? std::string(kDefaultRuleRationale) : std::string(reason);
    // A sentence the model gives back is kept as it came, even empty.
    draft.source_utterance = source_utterance ? std::move(*source_utterance) : std::string(text::trim(utterance));
    // Out-of-range values are pulled in, not rejected: 1.7 becomes 1.0 and -0.2 becomes 0.0.
    draft.parser_confidence = std::clamp(parser_confidence, 0.0f, 1.0f);
    return draft;
}

std::string rule_parse_mailbox_lines(std::span<const MailboxAccount> accounts) {
    if (accounts.empty()) return "（无）";
    // Sorts pointers so that neither the accounts are copied nor the caller's order disturbed.
    // Accounts with equal ids keep their input order.
    std::vector<const MailboxAccount*> sorted;
    sorted.reserve(accounts.size());
    for (const auto& account : accounts) sorted.push_back(&account);
    // std::string compares its bytes as unsigned values, so this is byte order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const MailboxAccount* a, const MailboxAccount* b) { return a->id < b->id; });
    std::string lines;
    for (const MailboxAccount* account : sorted) {
        // The separator goes before each line but the first, so the list has no trailing line
        // feed. An account without a display name still gets the label, with nothing after it.
        if (!lines.empty()) lines += '\n';
        lines += fmt::format("- id: {} | email: {} | display_name: {}", account->id, account->email,
                             account->display_name.value_or(""));
    }
    return lines;
}

std::string render_rule_parse_prompt(std::span<const MailboxAccount> accounts, std::string_view utterance) {
    const std::string mailbox_lines = rule_parse_mailbox_lines(accounts);
    return render_template(strip_md_comments(kRuleParseTemplate),
                           {{"mailbox_lines", mailbox_lines}, {"utterance", text::trim(utterance)}});
}

std::string_view rule_parser_system_prompt() { return kRuleParserSystemPrompt; }
std::string_view rule_parse_template() { return kRuleParseTemplate; }

// Takes the client from the caller, so the transport can be substituted. The utterance is used
// twice: in the prompt, and in into_draft as the fallback for source_utterance.
CoreResult<RuleParseModelOutput> parse_rule_with_model(HttpClient& client, const RuleParseModelEndpoint& endpoint,
                                                       std::string_view utterance,
                                                       std::span<const MailboxAccount> accounts) {
    const std::string user_message = render_rule_parse_prompt(accounts, utterance);
    auto answer = exchange_chat<ModelRuleCandidate>(client, endpoint, chat_callers::kRuleParser,
                                                    kRuleParserSystemPrompt, user_message);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Only the output member is moved from, so answer->usage can still be read below. When the
    // draft fails, the error alone is returned and the token counts are dropped.
    auto draft = std::move(answer->output).into_draft(utterance);
    if (!draft) return std::unexpected(std::move(draft.error()));
    return RuleParseModelOutput{answer->usage, std::move(*draft)};
}

CoreResult<RuleParseModelOutput> parse_rule_with_model(const RuleParseModelEndpoint& endpoint,
                                                       std::string_view utterance,
                                                       std::span<const MailboxAccount> accounts) {
    // Lives until the forwarded call has returned, which is as long as the reference to it is
    // needed.
    CurlHttpClient client;
    return parse_rule_with_model(client, endpoint, utterance, accounts);
}

}  // namespace pellora::core
