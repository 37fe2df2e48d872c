/*
 * Turns a free-text instruction into a validated assignment draft through a single chat exchange.
 * The renderer sorts accounts and projects by id, writes each as one line and fills the template;
 * the parse function sends that text with the fixed system prompt. The reply has its source
 * sentence and confidence repaired first and is validated afterwards, so the rules judge the very
 * draft the caller receives. Errors from the exchange or the validation are passed back unchanged,
 * and no state is kept between calls.
 */
#include "assignment_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "classifier.hpp"
#include "text.hpp"
#include "time.hpp"

namespace pellora::core {

namespace {

// Passed on as it stands, not through render_template, so its braces are literal JSON. The field
// names and kind/value shapes are the contract for the reply: a change here must go together with
// the code that reads AssignmentCandidateDraft.
constexpr std::string_view kSystemPrompt =
    R"PROMPT(你是 Pellora 的嘱托解析器。你只输出一个 JSON object，不写 Markdown。

把用户自然语言嘱托解析为 AssignmentCandidateDraft。输出字段必须使用 snake_case：title, instruction, trigger, watch_scope, success_condition, on_unmet_actions, priority, linked_focus_id, linked_mailbox_id, rationale, source_utterance, parser_confidence。

枚举形状必须匹配：
- trigger: {"kind":"at","value":"RFC3339"} 或 {"kind":"before","value":{"deadline":"RFC3339","lead_time_seconds":整数}}
- watch_scope: {"kind":"keyword_match","value":[字符串]} / {"kind":"from_sender","value":"email"} / {"kind":"sender_domain","value":"example.com"} / {"kind":"focus_project","value":"focus_id"}
- success_condition: {"kind":"reply_received"} / {"kind":"manual_mark"} / {"kind":"deadline_passed"} / {"kind":"ai_judged_satisfied","value":{"user_description":"用户判定标准"}}
- on_unmet_actions: 至少一个，优先 {"kind":"notify_user","value":{"urgency":"today","message":null}}；明确要求起草跟进时可用 draft_follow_up。
- priority: top / normal / low。

不要编造不存在的邮箱 id 或焦点 id；不确定时用 null。无法可靠解析时仍输出候选，但 rationale 必须说明不确定点，parser_confidence 低于 0.6。)PROMPT";

// The names in double braces must match the keys that render_assignment_parser_message supplies.
constexpr std::string_view kTemplate = R"PROMPT(当前时间：{{now}}

邮箱账户：
{{mailbox_lines}}

焦点项目：
{{focus_lines}}

用户嘱托：
{{utterance}})PROMPT";

// Pointers into `items`, stably ordered by id as bytes.
template <class T>
std::vector<const T*> by_id(std::span<const T> items) {
    // Holds addresses of the caller's elements, so the result is usable only while the storage
    // behind the span lives.
    std::vector<const T*> sorted;
    sorted.reserve(items.size());
    for (const auto& item : items) sorted.push_back(&item);
    // Ids compare as text, not as numbers: "a10" comes before "a2". Entries with equal ids keep
    // the order they came in.
    std::stable_sort(sorted.begin(), sorted.end(), [](const T* a, const T* b) { return a->id < b->id; });
    return sorted;
}

}  // namespace

std::string_view assignment_parser_system_prompt() {
    return kSystemPrompt;
}

std::string_view assignment_parser_template() {
    return kTemplate;
}

std::string render_assignment_parser_message(std::string_view utterance,
                                             std::span<const MailboxAccount> accounts,
                                             std::span<const FocusProject> focus_projects,
                                             const Timestamp& now) {
    std::string mailboxes;
    for (const MailboxAccount* a : by_id(accounts)) {
        // The break goes before every line but the first, so the block has no trailing newline and
        // stays empty when there are no accounts.
        if (!mailboxes.empty()) mailboxes += '\n';
        mailboxes += fmt::format("- id: {} | email: {} | display_name: {}", a->id, a->email,
                                 a->display_name.value_or(""));
    }
    // An explicit "none" marker stands in for an empty list, so the heading in the template is not
    // followed by nothing.
    if (mailboxes.empty()) mailboxes = "（无）";
    std::string focus;
    for (const FocusProject* p : by_id(focus_projects)) {
        if (!focus.empty()) focus += '\n';
        focus += fmt::format("- id: {} | title: {} | status: {}", p->id, p->title, display_name(p->status));
    }
    if (focus.empty()) focus = "（无）";
    const std::string now_text = now.to_rfc3339_offset();
    return render_template(kTemplate, {{"now", now_text},
                                       {"mailbox_lines", mailboxes},
                                       {"focus_lines", focus},
                                       {"utterance", text::trim(utterance)}});
}

CoreResult<AssignmentParseOutput> parse_assignment_with_model(HttpClient& client,
                                                              const AssignmentParseModelEndpoint& endpoint,
                                                              std::string_view utterance,
                                                              std::span<const MailboxAccount> accounts,
                                                              std::span<const FocusProject> focus_projects) {
    const std::string message =
        render_assignment_parser_message(utterance, accounts, focus_projects, time::now());
    auto answer = exchange_chat<AssignmentCandidateDraft>(client, endpoint, chat_callers::kAssignmentParser,
                                                          kSystemPrompt, message);
    if (!answer) return std::unexpected(std::move(answer.error()));

    AssignmentCandidateDraft draft = std::move(answer->output);
    // Filled in before validation. A source sentence the model did supply is kept, even if it
    // differs from the utterance.
    if (text::is_blank(draft.source_utterance)) draft.source_utterance = std::string(text::trim(utterance));
    // The model's confidence is advisory; only its range is enforced.
    draft.parser_confidence = std::clamp(draft.parser_confidence, 0.0f, 1.0f);
    // Runs last, on the repaired draft: a confidence of 1.4 has already become 1.0 here.
    if (auto valid = assignment::validate_assignment_candidate_draft(draft); !valid)
        return std::unexpected(std::move(valid.error()));
    return AssignmentParseOutput{std::move(draft), answer->usage};
}

}  // namespace pellora::core
