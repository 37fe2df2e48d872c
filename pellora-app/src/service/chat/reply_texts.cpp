/*
 * Turns tool results, pending calls and planner errors into what the user sees in the chat:
 * attachments, one-line summaries, confirmation questions and failure texts. The functions keep no
 * state and touch no storage; each one works from its arguments alone. Results are read leniently
 * through small JSON helpers, so a missing or mistyped field leads to a zero, a default text or a
 * left-out card instead of an error. The planner loop uses the attachments, confirmation and
 * failure functions, and the two fallback actions for a fruitless search serve both that loop and
 * the attachments built here.
 */
#include "service/chat/reply_texts.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "service/chat/tool_args.hpp"
#include "text.hpp"

namespace pellora::app {

using core::ChatAttachment;
using core::RichCardKind;
using core::ToolName;
using nlohmann::json;

namespace {

// A missing key and a value that is not an array both count as 0, so the summary then reads as if
// nothing was found.
size_t array_size(const json& result, std::string_view key) {
    const json* m = json_member(result, key);
    return m && m->is_array() ? m->size() : 0;
}

// Accepts a null object, so callers can pass a looked-up member without testing it. JSON integers
// may be held as signed or unsigned, hence the two tests; a negative number, a fraction or a text
// gives 0.
uint64_t count_field(const json* object, std::string_view key) {
    if (!object) return 0;
    const json* m = json_member(*object, key);
    if (m && m->is_number_unsigned()) return m->get<uint64_t>();
    if (m && m->is_number_integer() && m->get<int64_t>() >= 0)
        return static_cast<uint64_t>(m->get<int64_t>());
    return 0;
}

std::optional<std::string> text_member(const json& v, std::string_view key) {
    const json* m = json_member(v, key);
    if (m && m->is_string()) return m->get<std::string>();
    return std::nullopt;
}


ChatAttachment suggestion(std::string label, ToolName tool, json args) {
    return ChatAttachment::SuggestedAction{std::move(label), core::ToolCallSpec{tool, std::move(args)}};
}

// Adds one card for each item that has a string id; items without one are skipped, since the card
// would have no target.
void record_cards(std::vector<ChatAttachment>& out, const json& result, std::string_view key,
                  RichCardKind kind) {
    const json* items = json_member(result, key);
    if (!items || !items->is_array()) return;
    for (const auto& item : *items) {
        auto id = text_member(item, "id");
        if (!id) continue;
        // The id stands in as the snippet until a better text is found.
        std::string snippet = *id;
        for (std::string_view k : {"title", "ask_text", "askText", "subject"}) {
            const json* m = json_member(item, k);
            if (!m) continue;
            if (m->is_string()) snippet = m->get<std::string>();
            // The first key present decides, even when its value is not a string. An item with id
            // "t1", title 5 and subject "Plan" therefore shows "t1", not "Plan".
            break;
        }
        out.push_back(ChatAttachment::RichCard{kind, *id, std::move(snippet)});
    }
}

// Builds each snippet from the fields that are present, in a fixed order. A mail with subject
// "Lunch" and preview "See you" but no sender or summary gives "Lunch · See you". Mails without a
// string id get no card.
void mail_cards(std::vector<ChatAttachment>& out, const json& result) {
    const json* events = json_member(result, "events");
    if (!events || !events->is_array()) return;
    for (const auto& item : *events) {
        auto id = text_member(item, "id");
        if (!id) continue;
        std::string snippet;
        bool first = true;
        for (std::string_view k : {"subject", "sender", "summary", "preview"}) {
            auto t = text_member(item, k);
            if (!t) continue;
            if (!first) snippet += " · ";
            snippet += *t;
            first = false;
        }
        out.push_back(ChatAttachment::RichCard{RichCardKind::EmailSummary, *id, std::move(snippet)});
    }
}

// Adds a link to the draft and then a preview of it, or nothing at all when the draft has no
// string id, since both need it.
void draft_attachments(std::vector<ChatAttachment>& out, const json& result) {
    const json* draft = json_member(result, "draft");
    if (!draft || !draft->is_object()) return;
    auto id = text_member(*draft, "id");
    if (!id) return;
    out.push_back(ChatAttachment::DeepLink{fmt::format("/compose/{}", *id), "打开草稿"});
    ChatAttachment::DraftPreview preview;
    preview.draft_id = *id;
    preview.subject = text_member(*draft, "subject").value_or("未命名草稿");
    // Both spellings of the key are accepted and the first one present is used. If bodyText is
    // there but is not a string, body_text is not tried and the preview stays without text.
    for (std::string_view k : {"bodyText", "body_text"}) {
        const json* m = json_member(*draft, k);
        if (!m) continue;
        // The preview holds at most the first 280 characters; the link above leads to the draft
        // itself.
        if (m->is_string()) preview.body_text = truncate_chars(m->get<std::string>(), 280);
        break;
    }
    for (std::string_view k : {"recipientsTo", "recipients_to"}) {
        const json* m = json_member(*draft, k);
        if (!m) continue;
        if (m->is_array())
            for (const auto& r : *m)
                if (r.is_string()) preview.recipients_to.push_back(r.get<std::string>());
        break;
    }
    out.push_back(std::move(preview));
}


}  // namespace

std::string truncate_chars(std::string_view text, size_t max) {
    // The core:: prefix is essential: without it the call would find this function again and
    // recurse without end.
    return core::truncate_chars(text, max);
}

std::string chat_title_from(std::string_view text) {
    // Trimming comes before the cut, so leading spaces do not use up any of the 24 characters. A
    // message of only spaces trims to nothing and gets the default title.
    auto title = core::text::take_chars(core::text::trim(text), 24);
    if (title.empty()) return "PelChat对话";
    return std::string(title);
}


// Picks the attachments by tool, because each tool puts its list under a different key. The result
// must come from a successful call of that same tool; a tool with no case here gets an empty list.
std::vector<ChatAttachment> chat_tool_attachments(ToolName tool, const json& result) {
    std::vector<ChatAttachment> out;
    switch (tool) {
        case ToolName::ListThreadLines:
        case ToolName::TriggerSynthesizeThreads:
            record_cards(out, result, "threads", RichCardKind::ThreadLine);
            break;
        case ToolName::ListDecisionItems:
            record_cards(out, result, "decisions", RichCardKind::DecisionItem);
            break;
        case ToolName::ListFocusProjects:
            record_cards(out, result, "focusProjects", RichCardKind::FocusProject);
            break;
        case ToolName::ListAssignments:
            record_cards(out, result, "assignments", RichCardKind::Assignment);
            break;
        case ToolName::ListMemoryItems:
        case ToolName::RetrieveMemory:
            record_cards(out, result, "items", RichCardKind::MemoryItem);
            break;
        case ToolName::SearchEmails: {
            const json* events = json_member(result, "events");
            // A search without hits offers other things to look at instead of cards. Returning
            // here also guarantees that element 0 exists for the reply suggestion below.
            if (!events || !events->is_array() || events->empty()) return search_miss_suggested_actions();
            mail_cards(out, result);
            // The reply is offered for the first mail only, and not at all when that mail lacks a
            // string id, even if later mails have one.
            if (auto id = text_member((*events)[0], "id"))
                out.push_back(suggestion("起草回复", ToolName::DraftReply, json{{"eventId", *id}}));
            break;
        }
        case ToolName::SummarizeRecentInbox:
            mail_cards(out, result);
            break;
        case ToolName::CreateAssignment: {
            const json* candidate = json_member(result, "candidate");
            // The link appears only when the result holds a candidate with an id, which its label
            // shows.
            if (candidate)
                if (auto id = text_member(*candidate, "id"))
                    out.push_back(ChatAttachment::DeepLink{"/sentinel#assignments",
                                                           fmt::format("查看嘱托候选 {}", *id)});
            break;
        }
        case ToolName::DraftReply:
        case ToolName::DraftFreshEmail:
            draft_attachments(out, result);
            break;
        case ToolName::RequestBodyAccess:
            if (auto id = text_member(result, "askId"))
                out.push_back(ChatAttachment::DeepLink{"/sentinel#agent-asks",
                                                       fmt::format("查看正文授权请求 {}", *id)});
            break;
        default:
            break;
    }
    return out;
}

// Both actions take empty arguments, so they can be offered without knowing anything of the search
// that failed.
std::vector<ChatAttachment> search_miss_suggested_actions() {
    return {suggestion("查看活跃主线", ToolName::ListThreadLines, json::object()),
            suggestion("查看待处理决断", ToolName::ListDecisionItems, json::object())};
}

// Errors are handled first for every tool, so the cases below can rely on a Success value;
// std::get would throw on anything else.
std::string chat_tool_summary(ToolName tool, const core::ToolOutcome& outcome) {
    if (const auto* e = std::get_if<core::ToolOutcome::Error>(&outcome.value))
        return fmt::format("工具执行失败：{}", e->message);
    const json& r = std::get<core::ToolOutcome::Success>(outcome.value).value;
    switch (tool) {
        case ToolName::ListThreadLines:
            return fmt::format("找到 {} 条活跃主线。", array_size(r, "threads"));
        case ToolName::GetThreadDetail:
            return "已读取这条主线的详情。";
        case ToolName::ListDecisionItems:
            return fmt::format("找到 {} 项待处理决断。", array_size(r, "decisions"));
        case ToolName::ListFocusProjects:
            return fmt::format("找到 {} 个焦点项。", array_size(r, "focusProjects"));
        case ToolName::ListAssignments:
            return fmt::format("找到 {} 条嘱托。", array_size(r, "assignments"));
        case ToolName::SearchEmails:
            return fmt::format("搜索到 {} 封匹配邮件。", array_size(r, "events"));
        case ToolName::GetMailEventDetail: {
            const json* event = json_member(r, "event");
            // Three outcomes: no bodyAccess text gives the plain summary line, "granted" says the
            // body was read too, and any other value says the body still needs approval.
            auto access = event && event->is_object() ? text_member(*event, "bodyAccess") : std::nullopt;
            if (!access) return "已读取这封邮件的摘要信息。";
            if (*access == "granted") return "已读取这封邮件的正文与摘要信息。";
            return "已读取这封邮件的摘要信息；正文仍需授权。";
        }
        case ToolName::GetAuditTrail:
            return "已读取相关审计记录。";
        case ToolName::SummarizeRecentInbox:
            return text_member(r, "summary").value_or("已整理近期邮箱摘要。");
        // Missing counts are shown as 0: a summary with succeededCount 3 and archivedCount 1 but
        // no failedCount reads 3, 1 and 0.
        case ToolName::TriggerSynthesizeThreads: {
            const json* summary = json_member(r, "summary");
            auto text =
                fmt::format("主线刷新完成：新增/更新 {} 条，归档 {} 条，失败 {} 条。",
                            count_field(summary, "succeededCount"), count_field(summary, "archivedCount"),
                            count_field(summary, "failedCount"));
            const uint64_t pending = count_field(&r, "pendingCount");
            const json* scheduled = json_member(r, "followupScheduled");
            // The promise to come back is made only when mails are pending and the result says a
            // follow-up is scheduled; pending mails alone do not add the sentence.
            if (pending > 0 && scheduled && scheduled->is_boolean() && scheduled->get<bool>())
                text += fmt::format("还有 {} 封邮件在 AI 处理中，处理完我会回到这条对话补充。", pending);
            return text;
        }
        case ToolName::TriggerReviewAssignment:
            return "已检查这条嘱托。";
        case ToolName::TriggerExtractDecision:
            return "已触发这封邮件的决断提取。";
        case ToolName::CreateAssignment:
            return "已提交嘱托候选，等待你确认创建。";
        case ToolName::CreateFocusProject:
        case ToolName::EditFocusProject:
            return "焦点项已更新。";
        case ToolName::ProposeRule:
            return "已提交规则候选，等待你确认。";
        case ToolName::ProposeMemoryItem:
            return "已提交记忆候选，等待你确认。";
        case ToolName::DraftReply:
        case ToolName::DraftFreshEmail:
            return "已生成一封草稿，等待你审核后手动发送。";
        case ToolName::UpdateUserPreference:
            return "偏好设置已更新。";
        case ToolName::CancelAssignment:
            return "已取消这条嘱托。";
        case ToolName::DismissDecisionItem:
            return "已忽略这项决断。";
        case ToolName::ArchiveFocusProject:
            return "已归档焦点项。";
        case ToolName::DeleteMemoryItem:
            return "已删除这条记忆。";
        case ToolName::DismissAgentAsk:
            return "已关闭这条 Agent 询问。";
        case ToolName::ListMemoryItems:
        case ToolName::RetrieveMemory:
            return fmt::format("找到 {} 条记忆。", array_size(r, "items"));
        case ToolName::RequestBodyAccess:
            if (auto id = text_member(r, "askId")) return fmt::format("已发起正文访问授权请求：{}。", *id);
            return "已发起正文访问授权请求。";
        // Tools without a line of their own get a neutral one, so a newly added tool still
        // produces a summary.
        default:
            return "工具执行完成。";
    }
}

// Only writes the question; the call itself is held by the turn that shows it. An argument that is
// absent leaves a gap in the sentence instead of failing, and tools not listed get a general
// question.
std::string chat_confirmation_prompt(ToolName tool, const json& args) {
    auto arg = [&](std::string_view key) { return json_optional_str(args, key).value_or(""); };
    switch (tool) {
        case ToolName::UpdateUserPreference:
            return fmt::format("确认更新偏好字段 {}？", arg("field"));
        case ToolName::CancelAssignment:
            return fmt::format("确认取消嘱托 {}？", arg("id"));
        case ToolName::DismissDecisionItem:
            return fmt::format("确认忽略决断 {}？", arg("id"));
        case ToolName::ArchiveFocusProject:
            return fmt::format("确认归档焦点 {}？", arg("id"));
        case ToolName::DeleteMemoryItem:
            return fmt::format("确认删除记忆 {}？", arg("id"));
        case ToolName::DismissAgentAsk:
            return fmt::format("确认关闭询问 {}？", arg("id"));
        default:
            return "确认执行这次操作？";
    }
}

// Sorts the error by searching its lowercased text, and the first match wins, so the order of the
// tests is part of the result. It returns the title first and the explanation second, as the
// planner loop unpacks them.
std::pair<std::string, std::string> chat_plan_failure_copy(const AppError& error) {
    const std::string display = error.display();
    const std::string lower = core::text::ascii_lowercase(display);
    // A provider without native tool calling is a model choice in the AI settings, not a broken link.
    if (lower.find("does not support native tool calling") != std::string::npos) {
        return {"对话规划失败：高级模型尚未配置",
                fmt::format("当前高级模型不支持原生工具调用（{}）。请到设置 → "
                            "模型里换用支持工具调用的高级模型，然后再发一次。",
                            display)};
    }
    // The model's service refused the key it was given: the key is there, and wrong or withdrawn.
    for (std::string_view status : {"http 401", "http 403"}) {
        if (lower.find(status) != std::string::npos) {
            return {"对话规划失败：高级模型拒绝了 API Key",
                    fmt::format("高级模型的接口拒绝了当前的 API Key（HTTP {}）。请到设置 → 模型里核对或更换高级模型的 "
                                "API Key，然后再发一次。",
                                status.substr(5))};
        }
    }
    // These phrases must be lowercase, because they are compared with the lowercased text. They
    // include wording that run_chat_plan_turn uses for a local provider and for a missing key.
    for (std::string_view phrase :
         {"api key", "model is required", "requires a configured", "not supported"}) {
        if (lower.find(phrase) != std::string::npos) {
            return {"对话规划失败：高级模型尚未配置",
                    "PelChat需要高级模型来完成这一步，但它还没配置好。请到设置 → "
                    "模型里填好高级模型的接口地址、模型名与 "
                    "API Key，然后再发一次。"};
        }
    }
    // Tests the kind instead of the text, and only once the phrases have failed, so an Adapter
    // error that mentions a key is still reported as a configuration matter. An error without a
    // source skips this test.
    if (error.source() && error.source()->kind() == core::CoreErrorKind::Adapter) {
        return {"对话规划失败：连接高级模型失败",
                "连接高级模型时出了问题，可能是网络波动或接口地址不可用。请稍后重试；若多次失败，请到设置里核"
                "对高级模型的接口地址。"};
    }
    // Whatever matched nothing above ends here, including an output that failed validation with
    // none of those phrases in its message.
    return {"对话规划失败：高级模型返回格式异常",
            "高级模型这次没有按要求返回结果，可能是当前模型不太稳定。请再试一次；若反复出现，建议到设置里换用"
            "能力更强的高级模型。"};
}

}  // namespace pellora::app
