#include "service/chat/tool_args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "chat_completion.hpp"
#include "json.hpp"
#include "text.hpp"

namespace pellora::app {

using core::ChatAttachment;
using core::RichCardKind;
using core::ToolName;
using nlohmann::json;

namespace {

std::string_view tool_text(ToolName tool) {
    return core::chat_tool_descriptor(tool).name;
}

std::optional<ToolName> tool_from_text(std::string_view name) {
    for (const auto& row : core::chat_tool_catalogue())
        if (row.name == name) return row.tool;
    return std::nullopt;
}

AppError missing(std::string_view key) {
    return AppError::validation(fmt::format("缺少参数 {}", key));
}

bool has_key(const json& args, std::string_view key) {
    return args.is_object() && args.contains(std::string(key));
}

const json* member(const json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(std::string(key));
    return it == v.end() ? nullptr : &*it;
}

size_t array_size(const json& result, std::string_view key) {
    const json* m = member(result, key);
    return m && m->is_array() ? m->size() : 0;
}

uint64_t count_field(const json* object, std::string_view key) {
    if (!object) return 0;
    const json* m = member(*object, key);
    if (m && m->is_number_unsigned()) return m->get<uint64_t>();
    if (m && m->is_number_integer() && m->get<int64_t>() >= 0)
        return static_cast<uint64_t>(m->get<int64_t>());
    return 0;
}

std::optional<std::string> text_member(const json& v, std::string_view key) {
    const json* m = member(v, key);
    if (m && m->is_string()) return m->get<std::string>();
    return std::nullopt;
}

// The deepest wrapping a call's arguments get in the transcript: a held call inside a confirmation turn.
bool storable_in_turn(ToolName tool, const json& args) {
    core::ChatContent::Confirmation held;
    held.action_description = "x";
    held.pending_tool_call = {tool, args};
    held.decision = core::ConfirmationDecision::Pending;
    auto turn = core::ChatTurn::create("chat_probe", 1, core::ChatRole::Confirmation, std::move(held));
    auto text = core::to_json_text(turn);
    if (!text) return false;
    return core::JsonDocument::parse(*text).has_value();
}

// JSON equality that keeps integers and floating-point numbers apart.
bool same_json(const json& a, const json& b) {
    const bool a_int = a.is_number_integer();
    const bool b_int = b.is_number_integer();
    if (a.is_number() && b.is_number()) {
        if (a_int != b_int) return false;
        return a == b;
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_json(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

ChatAttachment suggestion(std::string label, ToolName tool, json args) {
    return ChatAttachment::SuggestedAction{std::move(label), core::ToolCallSpec{tool, std::move(args)}};
}

void record_cards(std::vector<ChatAttachment>& out, const json& result, std::string_view key,
                  RichCardKind kind) {
    const json* items = member(result, key);
    if (!items || !items->is_array()) return;
    for (const auto& item : *items) {
        auto id = text_member(item, "id");
        if (!id) continue;
        std::string snippet = *id;
        for (std::string_view k : {"title", "ask_text", "askText", "subject"}) {
            const json* m = member(item, k);
            if (!m) continue;
            if (m->is_string()) snippet = m->get<std::string>();
            break;
        }
        out.push_back(ChatAttachment::RichCard{kind, *id, std::move(snippet)});
    }
}

void mail_cards(std::vector<ChatAttachment>& out, const json& result) {
    const json* events = member(result, "events");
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

void draft_attachments(std::vector<ChatAttachment>& out, const json& result) {
    const json* draft = member(result, "draft");
    if (!draft || !draft->is_object()) return;
    auto id = text_member(*draft, "id");
    if (!id) return;
    out.push_back(ChatAttachment::DeepLink{fmt::format("/compose/{}", *id), "打开草稿"});
    ChatAttachment::DraftPreview preview;
    preview.draft_id = *id;
    preview.subject = text_member(*draft, "subject").value_or("未命名草稿");
    for (std::string_view k : {"bodyText", "body_text"}) {
        const json* m = member(*draft, k);
        if (!m) continue;
        if (m->is_string()) preview.body_text = truncate_chars(m->get<std::string>(), 280);
        break;
    }
    for (std::string_view k : {"recipientsTo", "recipients_to"}) {
        const json* m = member(*draft, k);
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
    return core::truncate_chars(text, max);
}

std::string chat_title_from(std::string_view text) {
    auto title = core::text::take_chars(core::text::trim(text), 24);
    if (title.empty()) return "PelChat对话";
    return std::string(title);
}

std::optional<std::pair<ToolName, json>> parse_explicit_chat_tool(std::string_view message) {
    auto text = core::text::trim(message);
    if (text.empty() || text.front() != '/') return std::nullopt;
    std::string_view first = text;
    std::string_view rest;
    for (size_t pos = 0; pos < text.size();) {
        const size_t at = pos;
        if (core::text::is_whitespace(core::text::decode_utf8(text, pos))) {
            first = text.substr(0, at);
            rest = core::text::trim(text.substr(pos));
            break;
        }
    }
    while (!first.empty() && first.front() == '/') first.remove_prefix(1);

    struct Word {
        std::string_view word;
        ToolName tool;
        std::string_view key;  // empty: no arguments, the rest is ignored
    };
    static constexpr Word kWords[] = {
        {"focus", ToolName::ListFocusProjects, ""},
        {"memory", ToolName::ListMemoryItems, ""},
        {"memories", ToolName::ListMemoryItems, ""},
        {"recall", ToolName::RetrieveMemory, "query"},
        {"search", ToolName::SearchEmails, "query"},
        {"assignment", ToolName::CreateAssignment, "utterance"},
        {"assignments", ToolName::ListAssignments, ""},
        {"dismiss-ask", ToolName::DismissAgentAsk, "id"},
        {"review-assignment", ToolName::TriggerReviewAssignment, "id"},
        {"threads", ToolName::ListThreadLines, ""},
        {"refresh", ToolName::TriggerSynthesizeThreads, ""},
        {"summary", ToolName::SummarizeRecentInbox, ""},
        {"decisions", ToolName::ListDecisionItems, ""},
    };
    for (const auto& w : kWords) {
        if (w.word != first) continue;
        if (w.key.empty()) return std::pair{w.tool, json::object()};
        if (rest.empty()) return std::nullopt;
        return std::pair{w.tool, json{{std::string(w.key), std::string(rest)}}};
    }
    return std::nullopt;
}

AppResult<const core::ChatToolDescriptor*> chat_tool_descriptor(uint8_t tool_id) {
    const auto* row = core::chat_tool_descriptor(static_cast<uint32_t>(tool_id));
    if (!row) return std::unexpected(AppError::validation("未注册的PelChat工具"));
    return row;
}

std::optional<std::string> json_optional_str(const json& args, std::string_view key) {
    const json* m = member(args, key);
    if (!m || !m->is_string()) return std::nullopt;
    auto t = core::text::trim(m->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

AppResult<std::string> require_json_str(const json& args, std::string_view key) {
    auto t = json_optional_str(args, key);
    if (!t) return std::unexpected(missing(key));
    return std::move(*t);
}

std::optional<std::string> json_first_str(const json& args, std::initializer_list<std::string_view> keys) {
    for (auto k : keys)
        if (auto t = json_optional_str(args, k)) return t;
    return std::nullopt;
}

std::optional<uint64_t> json_optional_u64(const json& args) {
    const json* m = member(args, "limit");
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<uint64_t>();
    if (m->is_number_integer() && m->get<int64_t>() >= 0) return static_cast<uint64_t>(m->get<int64_t>());
    return std::nullopt;
}

uint64_t json_limit(const json& args, uint64_t fallback, uint64_t cap) {
    auto n = json_optional_u64(args);
    if (!n) return fallback;
    return std::clamp<uint64_t>(*n, 1, cap);
}

std::optional<double> json_optional_f64(const json& args) {
    const json* m = member(args, "confidence");
    if (!m || !m->is_number()) return std::nullopt;
    return m->get<double>();
}

AppResult<std::vector<std::string>> json_string_array(const json& args) {
    const json* m = member(args, "to");
    if (!m || !m->is_array()) return std::unexpected(missing("to"));
    std::vector<std::string> out;
    for (const auto& e : *m) {
        if (!e.is_string() || core::text::is_blank(e.get_ref<const std::string&>()))
            return std::unexpected(AppError::validation("to 必须是字符串数组"));
        out.emplace_back(core::text::trim(e.get_ref<const std::string&>()));
    }
    return out;
}

std::vector<std::string> json_optional_string_array(const json& args, std::string_view key) {
    std::vector<std::string> out;
    const json* m = member(args, key);
    if (!m || !m->is_array()) return out;
    for (const auto& e : *m) {
        if (!e.is_string()) continue;
        auto t = core::text::trim(e.get_ref<const std::string&>());
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

AppResult<void> validate_chat_tool_args(ToolName tool, const json& args) {
    auto need = [&](std::initializer_list<std::string_view> keys) -> AppResult<void> {
        for (auto k : keys)
            if (auto r = require_json_str(args, k); !r) return std::unexpected(r.error());
        return {};
    };
    auto one_of = [&](std::initializer_list<std::string_view> keys,
                      std::string_view name) -> AppResult<void> {
        if (json_first_str(args, keys)) return {};
        return std::unexpected(missing(name));
    };
    auto checked = [&]() -> AppResult<void> {
        switch (tool) {
            case ToolName::ListThreadLines:
            case ToolName::ListDecisionItems:
            case ToolName::ListFocusProjects:
            case ToolName::ListAssignments:
            case ToolName::SummarizeRecentInbox:
            case ToolName::TriggerSynthesizeThreads:
            case ToolName::ListMemoryItems:
                return {};
            case ToolName::SearchEmails:
            case ToolName::RetrieveMemory:
                return need({"query"});
            case ToolName::CreateFocusProject:
                return need({"title"});
            case ToolName::ProposeRule:
                return need({"utterance"});
            case ToolName::TriggerExtractDecision:
            case ToolName::DraftReply:
                return one_of({"eventId", "event_id", "id"}, "eventId");
            case ToolName::CreateAssignment:
                if (json_optional_str(args, "utterance") || has_key(args, "input")) return {};
                return need({"title", "instruction"});
            case ToolName::ProposeMemoryItem:
                return need({"title", "summary"});
            case ToolName::DraftFreshEmail: {
                if (auto r = one_of({"mailboxId", "mailbox_id"}, "mailboxId"); !r) return r;
                if (auto r = need({"subject"}); !r) return r;
                if (auto r = one_of({"bodyText", "body_text", "body"}, "bodyText"); !r) return r;
                const json* to = member(args, "to");
                if (!to || !to->is_array()) return std::unexpected(missing("to"));
                return {};
            }
            case ToolName::UpdateUserPreference:
                if (auto r = need({"field"}); !r) return r;
                if (!has_key(args, "value")) return std::unexpected(missing("value"));
                return {};
            case ToolName::RequestBodyAccess: {
                auto scope = require_json_str(args, "scope");
                if (!scope) return std::unexpected(scope.error());
                if (*scope != "event" && *scope != "sender")
                    return std::unexpected(AppError::validation("参数 scope 只能是 event 或 sender"));
                return need({"target", "reason"});
            }
            case ToolName::ProposeActions: {
                const json* actions = member(args, "actions");
                if (actions && actions->is_array())
                    for (const auto& item : *actions)
                        if (read_suggested_action(item)) return {};
                return std::unexpected(
                    AppError::validation("建议动作里没有任何可执行项（每项需 label + 已注册的 tool）"));
            }
            default:
                return need({"id"});
        }
    };
    if (auto r = checked(); !r) return r;
    if (!storable_in_turn(tool, args))
        return std::unexpected(AppError::validation("工具参数嵌套层级过深，无法保存"));
    return {};
}

json normalize_chat_tool_args(const json& args) {
    if (args.is_string()) return std::string(core::text::trim(args.get_ref<const std::string&>()));
    if (args.is_array()) {
        std::vector<std::pair<std::string, json>> items;
        for (const auto& e : args) {
            json n = normalize_chat_tool_args(e);
            items.emplace_back(core::write_value_text(n), std::move(n));
        }
        std::stable_sort(items.begin(), items.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        json out = json::array();
        for (auto& [_, v] : items) out.push_back(std::move(v));
        return out;
    }
    if (args.is_object()) {
        json out = json::object();
        for (auto it = args.begin(); it != args.end(); ++it) out[it.key()] = normalize_chat_tool_args(*it);
        return out;
    }
    return args;
}

bool chat_args_equal(const json& a, const json& b) {
    return same_json(a, b);
}

std::optional<ChatSuggestedAction> read_suggested_action(const json& item) {
    auto label = json_optional_str(item, "label");
    if (!label) return std::nullopt;
    const json* tool = member(item, "tool");
    if (!tool || !tool->is_string()) return std::nullopt;
    auto name = tool_from_text(tool->get_ref<const std::string&>());
    if (!name || !core::is_suggested_action_tool(*name)) return std::nullopt;
    const json* args = member(item, "args");
    return ChatSuggestedAction{std::move(*label), *name, args ? *args : json::object()};
}

json suggested_action_value(const ChatSuggestedAction& action) {
    return json{
        {"args", action.args}, {"label", action.label}, {"tool", std::string(tool_text(action.tool))}};
}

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
            const json* events = member(result, "events");
            if (!events || !events->is_array() || events->empty()) return search_miss_suggested_actions();
            mail_cards(out, result);
            if (auto id = text_member((*events)[0], "id"))
                out.push_back(suggestion("起草回复", ToolName::DraftReply, json{{"eventId", *id}}));
            break;
        }
        case ToolName::SummarizeRecentInbox:
            mail_cards(out, result);
            break;
        case ToolName::CreateAssignment: {
            const json* candidate = member(result, "candidate");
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

std::vector<ChatAttachment> search_miss_suggested_actions() {
    return {suggestion("查看活跃主线", ToolName::ListThreadLines, json::object()),
            suggestion("查看待处理决断", ToolName::ListDecisionItems, json::object())};
}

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
            const json* event = member(r, "event");
            auto access = event && event->is_object() ? text_member(*event, "bodyAccess") : std::nullopt;
            if (!access) return "已读取这封邮件的摘要信息。";
            if (*access == "granted") return "已读取这封邮件的正文与摘要信息。";
            return "已读取这封邮件的摘要信息；正文仍需授权。";
        }
        case ToolName::GetAuditTrail:
            return "已读取相关审计记录。";
        case ToolName::SummarizeRecentInbox:
            return text_member(r, "summary").value_or("已整理近期邮箱摘要。");
        case ToolName::TriggerSynthesizeThreads: {
            const json* summary = member(r, "summary");
            auto text =
                fmt::format("主线刷新完成：新增/更新 {} 条，归档 {} 条，失败 {} 条。",
                            count_field(summary, "succeededCount"), count_field(summary, "archivedCount"),
                            count_field(summary, "failedCount"));
            const uint64_t pending = count_field(&r, "pendingCount");
            const json* scheduled = member(r, "followupScheduled");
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
        default:
            return "工具执行完成。";
    }
}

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
    for (std::string_view phrase :
         {"api key", "model is required", "requires a configured", "not supported"}) {
        if (lower.find(phrase) != std::string::npos) {
            return {"对话规划失败：高级模型尚未配置",
                    "PelChat需要高级模型来完成这一步，但它还没配置好。请到设置 → "
                    "模型里填好高级模型的接口地址、模型名与 "
                    "API Key，然后再发一次。"};
        }
    }
    if (error.source() && error.source()->kind() == core::CoreErrorKind::Adapter) {
        return {"对话规划失败：连接高级模型失败",
                "连接高级模型时出了问题，可能是网络波动或接口地址不可用。请稍后重试；若多次失败，请到设置里核"
                "对高级模型的接口地址。"};
    }
    return {"对话规划失败：高级模型返回格式异常",
            "高级模型这次没有按要求返回结果，可能是当前模型不太稳定。请再试一次；若反复出现，建议到设置里换用"
            "能力更强的高级模型。"};
}

std::optional<core::ChatTurnCost> chat_cycle_cost(std::string_view model, uint64_t total_tokens) {
    if (model.empty() && total_tokens == 0) return std::nullopt;
    return core::ChatTurnCost{std::string(model), total_tokens};
}

namespace {

// A tier as its text, or as a one-key object whose key is the tier's name.
std::optional<core::ModelTier> read_tier(const json& v) {
    if (v.is_object() && v.size() == 1) return read_tier(json(v.begin().key()));
    if (!v.is_string()) return std::nullopt;
    auto r = core::from_json_value<core::ModelTier>(v);
    if (!r) return std::nullopt;
    return *r;
}

std::optional<core::UsageFields> read_usage(const json& v) {
    if (!v.is_object()) return std::nullopt;
    core::UsageFields u;
    for (auto [key, out] :
         {std::pair{"uncached_input", &u.uncached_input}, std::pair{"cache_read", &u.cache_read},
          std::pair{"cache_write", &u.cache_write}, std::pair{"output", &u.output}}) {
        auto it = v.find(key);
        if (it == v.end()) return std::nullopt;
        if (it->is_number_unsigned())
            *out = it->get<uint64_t>();
        else if (it->is_number_integer() && it->get<int64_t>() >= 0)
            *out = static_cast<uint64_t>(it->get<int64_t>());
        else
            return std::nullopt;
    }
    return u;
}

}  // namespace

void apply_chat_tool_cost(core::HarnessRunCost& cost, const core::ToolOutcome& outcome) {
    const auto* ok = std::get_if<core::ToolOutcome::Success>(&outcome.value);
    if (!ok || !ok->value.is_object()) return;
    auto it = ok->value.find("_cost");
    if (it == ok->value.end() || !it->is_object() || it->empty()) return;
    const json& c = *it;
    const std::string provider =
        c.contains("provider") && c["provider"].is_string() ? c["provider"].get<std::string>() : "";
    if (!c.contains("model") || !c["model"].is_string()) return;
    const std::string model = c["model"].get<std::string>();
    if (provider.empty() || model.empty()) return;
    if (c.contains("tierUsed"))
        if (auto t = read_tier(c["tierUsed"])) cost.tier_used = *t;
    cost.degraded_from_tier =
        c.contains("degradedFromTier") ? read_tier(c["degradedFromTier"]) : std::nullopt;
    cost.degrade_reason = c.contains("degradeReason") && c["degradeReason"].is_string()
                              ? std::optional<std::string>(c["degradeReason"].get<std::string>())
                              : std::nullopt;
    std::optional<core::UsageFields> usage;
    auto source = core::UsageSource::Provider;
    if (c.contains("providerUsage")) usage = read_usage(c["providerUsage"]);
    if (!usage && c.contains("estimatedUsage")) {
        usage = read_usage(c["estimatedUsage"]);
        source = core::UsageSource::Estimated;
    }
    if (!usage) return;
    cost.model_used = model;
    cost.input_tokens_uncached = usage->uncached_input;
    cost.input_tokens_cache_read = usage->cache_read;
    cost.input_tokens_cache_write = usage->cache_write;
    cost.output_tokens = usage->output;
    cost.usage_source = source;
    cost.price_micros = core::estimate_price_micros(provider, model, *usage);
}

namespace service {
std::vector<std::string> sanitize_address_list(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    std::vector<std::string> seen;
    for (const auto& entry : list) {
        auto t = core::text::trim(entry);
        if (t.empty() || t.find('@') == std::string_view::npos) continue;
        auto key = core::text::ascii_lowercase(t);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        out.emplace_back(t);
    }
    return out;
}
}  // namespace service

}  // namespace pellora::app
