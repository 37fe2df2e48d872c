// The PelChat tool dispatcher and the tools that only read. A mail reaches the planner as a row of
// metadata, its AI summary and, where its rules allow, its preview; a body only with a grant.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "dto/snapshot.hpp"
#include "service/chat/internal.hpp"
#include "service/chat/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service/mail/steps.hpp"
#include "service/pipeline/steps.hpp"

namespace pellora::app {

using core::ToolName;
using nlohmann::json;

namespace chat_detail {

// Keeps two failures apart: a store error is passed on, while an absent record becomes not_found
// with the id in its text. Callers therefore get a real event or an error, never an empty result.
AppResult<core::MailEvent> find_mail_event(core::CoreStorage& store, std::string_view id) {
    PELLORA_APP_TRY(event, store.get_mail_event(id));
    if (!event) return std::unexpected(AppError::not_found(fmt::format("mail event {}", id)));
    return std::move(*event);
}

// The rule for a single mail: a Protected decision withholds the body whatever the mailbox says,
// and is settled without reading the account. Otherwise the mailbox policy decides, and a mailbox
// without an account record adds no limit. withheld_in applies the same rule to many mails; change
// both together.
AppResult<bool> body_withheld(core::CoreStorage& store, const core::MailEvent& event) {
    if (event.decision == core::MailDecision::Protected) return true;
    PELLORA_APP_TRY(account, store.get_mailbox_account(event.mailbox_id));
    return account && (account)->body_cache_policy == core::BodyCachePolicy::StoreHeadersOnly;
}

}  // namespace chat_detail

namespace {

using chat_detail::value_of;
using ToolResult = AppResult<json>;

// All or nothing: the first item that fails to convert ends the whole list with its error. An
// empty input gives an empty JSON array, not null.
template <class List>
ToolResult list_value(const List& items) {
    json out = json::array();
    for (const auto& item : items) {
        auto v = value_of(item);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
    }
    return out;
}

// Puts a result under one name, as in {"threads": [...]}, and passes an error through untouched,
// so callers can nest a conversion directly in the call.
template <class T>
ToolResult keyed(std::string_view key, const AppResult<T>& items) {
    if (!items) return std::unexpected(items.error());
    return json{{std::string(key), *items}};
}

// Mailboxes that keep headers only: no body part of their mail leaves the machine.
AppResult<std::set<std::string>> headers_only_mailboxes(core::CoreStorage& store) {
    PELLORA_APP_TRY(accounts, store.list_mailbox_accounts());
    std::set<std::string> out;
    for (const auto& a : accounts)
        if (a.body_cache_policy == core::BodyCachePolicy::StoreHeadersOnly) out.insert(a.id);
    return out;
}

// The row always has the same keys, with null for an absent summary or preview. Withholding
// affects only the preview: a Protected mail with a summary and a preview still shows its subject,
// sender and summary, but its preview is null.
json mail_row(const core::MailEvent& e, bool withhold_body) {
    json row = {{"id", e.id},
                {"mailboxId", e.mailbox_id},
                {"subject", e.subject},
                {"sender", e.sender},
                {"receivedAt", e.received_at.to_rfc3339()},
                {"summary", e.ai_summary ? json(*e.ai_summary) : json(nullptr)},
                {"preview", nullptr}};
    if (e.body_preview && !withhold_body) row["preview"] = truncate_chars(*e.body_preview, 120);
    return row;
}

// body_withheld for a whole result list: the mailboxes are looked up in a set built once, so fifty
// hits cost one account listing instead of fifty account reads.
bool withheld_in(const core::MailEvent& e, const std::set<std::string>& headers_only) {
    return e.decision == core::MailDecision::Protected || headers_only.contains(e.mailbox_id);
}

// A missing query ends the call before the store is touched. Each hit is judged on its own, so one
// answer can mix rows with and without a preview.
ToolResult search_emails(core::CoreStorage& store, const json& args) {
    auto query = require_json_str(args, "query");
    if (!query) return std::unexpected(query.error());
    auto hits = store.search_mail_events_fts(*query, json_limit(args, 10, 50));
    if (!hits) return std::unexpected(AppError(hits.error()));
    auto headers_only = headers_only_mailboxes(store);
    if (!headers_only) return std::unexpected(headers_only.error());
    json events = json::array();
    for (const auto& e : *hits) events.push_back(mail_row(e, withheld_in(e, *headers_only)));
    return json{{"events", std::move(events)}};
}

ToolResult audit_trail(core::CoreStorage& store, const json& args) {
    const uint64_t limit = json_limit(args, 20, 50);
    auto target = json_first_str(args, {"targetId", "target_id", "id"});
    // The lookup by target takes no limit, so the loop below applies it to both sources. With a
    // limit of 20 and 35 entries for one target, the first 20 in the store's order are returned.
    auto logs = target ? store.find_audit_logs_by_target(*target) : store.list_audit_logs(limit);
    if (!logs) return std::unexpected(AppError(logs.error()));
    std::vector<AuditEntryDto> entries;
    for (const auto& l : *logs) {
        if (entries.size() == limit) break;
        entries.push_back(AuditEntryDto::from(l));
    }
    return keyed("audit", list_value(entries));
}

// Filters, sorts and then cuts, in that order: inactive items must not use up the limit, and
// cutting before the sort could drop the most recently used ones.
ToolResult memory_items(core::CoreStorage& store, const json& args) {
    auto items = store.list_memory_items();
    if (!items) return std::unexpected(AppError(items.error()));
    std::vector<core::MemoryItem> active;
    for (auto& m : *items)
        if (m.status == core::MemoryStatus::Active) active.push_back(std::move(m));
    // An item that was never used ranks by its last update. One last used at 10:00 comes before an
    // unused one updated at 09:00.
    auto key = [](const core::MemoryItem& m) { return m.last_used_at.value_or(m.updated_at); };
    // Newest first; the stable sort leaves items with equal times in the store's order.
    std::stable_sort(active.begin(), active.end(),
                     [&](const auto& a, const auto& b) { return key(a) > key(b); });
    const uint64_t limit = json_limit(args, 20, 50);
    if (active.size() > limit) active.resize(limit);
    return keyed("items", list_value(active));
}

}  // namespace

// Arguments are read first, then the store, and the answer is an object with one named entry,
// apart from the inbox summary, whose value is returned as the pipeline gives it. Only the mail
// detail depends on the session, because body grants belong to a conversation.
AppResult<json> ChatSteps::chat_tool_query(PelApp& app, std::string_view session_id, ToolName tool,
                                           const json& args) {
    auto& store = *app.storage();
    switch (tool) {
        case ToolName::ListThreadLines: {
            PELLORA_APP_TRY(lines, store.list_thread_lines(core::ThreadLineState::Active));
            return keyed("threads", list_value(lines));
        }
        case ToolName::GetThreadDetail: {
            PELLORA_APP_TRY(id, require_json_str(args, "id"));
            PELLORA_APP_TRY(line, store.get_thread_line(id));
            if (!line) return std::unexpected(AppError::not_found(fmt::format("thread {}", id)));
            return keyed("thread", value_of(*line));
        }
        case ToolName::ListDecisionItems: {
            PELLORA_APP_TRY(items, store.list_decision_items(core::DecisionStatus::Pending));
            return keyed("decisions", list_value(items));
        }
        case ToolName::ListFocusProjects: {
            PELLORA_APP_TRY(items, store.list_focus_projects(std::nullopt));
            return keyed("focusProjects", list_value(items));
        }
        case ToolName::ListAssignments: {
            PELLORA_APP_TRY(items, store.list_user_assignments(std::nullopt));
            return keyed("assignments", list_value(items));
        }
        case ToolName::SearchEmails:
            return search_emails(store, args);
        case ToolName::GetMailEventDetail: {
            PELLORA_APP_TRY(id, require_json_str(args, "id"));
            PELLORA_APP_TRY(event, chat_detail::find_mail_event(store, id));
            PELLORA_APP_TRY(withheld, chat_detail::body_withheld(store, event));
            PELLORA_APP_TRY(allowed, MailSteps::body_access_allowed_for_event(app, session_id, event));
            // Two separate gates must both be open. A grant does not override a Protected mail or
            // a headers-only mailbox: allowed and withheld together still give "metadata_only" and
            // a null body.
            const bool granted = allowed && !withheld;
            // The preview follows the withholding rule alone, so a mail without a grant can still
            // show its short preview.
            json detail = mail_row(event, withheld);
            PELLORA_APP_TRY(decision, value_of(event.decision));
            detail["decision"] = decision;
            detail["bodyAccess"] = granted ? "granted" : "metadata_only";
            // "granted" can stand beside a null body when the event holds no body text.
            detail["bodyText"] = granted && event.body_text ? json(*event.body_text) : json(nullptr);
            return json{{"event", std::move(detail)}};
        }
        case ToolName::GetAuditTrail:
            return audit_trail(store, args);
        case ToolName::SummarizeRecentInbox:
            return PipelineSteps::summarize_recent_inbox_with_model(app, json_limit(args, 12, 30));
        case ToolName::ListMemoryItems:
            return memory_items(store, args);
        case ToolName::RetrieveMemory: {
            PELLORA_APP_TRY(query, require_json_str(args, "query"));
            PELLORA_APP_TRY(items, store.search_memory_items_fts(query, json_limit(args, 10, 50)));
            return keyed("items", list_value(items));
        }
        default:
            return std::unexpected(AppError::validation("未注册的PelChat工具"));
    }
}

// The single entry for running a tool. It picks the group by the tool's number and turns the
// group's result into an outcome, so a failed tool reaches the planner as an error code and text.
core::ToolOutcome ChatSteps::execute_chat_tool(PelApp& app, std::string_view session_id, ToolName tool,
                                               const json& args, std::string_view run_id,
                                               const ChatToolPrep* prep) {
    AppResult<json> result = [&]() -> AppResult<json> {
        const auto id = core::tool_number(tool);
        // The tests depend on their order: 0 to 8, 26 and 27 are queries, what is left up to 17 is
        // authoring, 20 to 25 are changes, and the rest, such as 18 and 19, goes to prepare. A new
        // tool needs its number routed here and a case in that group's switch; otherwise it ends
        // in a default branch as a validation error.
        if (id <= 8 || id == 26 || id == 27) return ChatSteps::chat_tool_query(app, session_id, tool, args);
        if (id <= 17) return ChatSteps::chat_tool_authoring(app, session_id, tool, args, run_id, prep);
        if (id <= 25 && id >= 20) return ChatSteps::chat_tool_change(app, tool, args);
        return ChatSteps::chat_tool_prepare(app, session_id, tool, args, run_id, prep);
    }();
    if (!result) {
        return core::ToolOutcome::Error{std::string(util::error_code_for_app(result.error())),
                                        result.error().display()};
    }
    return core::ToolOutcome::Success{std::move(*result)};
}

}  // namespace pellora::app
