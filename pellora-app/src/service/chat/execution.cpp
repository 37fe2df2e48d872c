// One PelChat tool call: run once per user message inside a recorded harness run (a repeat within the
// same message is answered from the transcript), the model cost a tool reports written into its run,
// and the turns that show the call.
#include <fmt/format.h>

#include "fingerprint.hpp"
#include "pel_core.hpp"
#include "service/chat/internal.hpp"
#include "service/chat/steps.hpp"
#include "service/core/pel_app.hpp"

namespace pellora::app {

using core::ChatContent;
using core::ChatRole;
using core::ChatTurn;
using core::ToolName;
using nlohmann::json;

namespace {

constexpr uint64_t kToolBudgetMs = 30000;

const core::ToolOutcome* result_of_run(const std::vector<ChatTurn>& turns, std::string_view run_id) {
    for (const auto& t : turns)
        if (const auto* r = std::get_if<ChatContent::ToolResult>(&t.content.value); r && r->run_id == run_id)
            return &r->outcome;
    return nullptr;
}

}  // namespace

AppResult<ChatToolExecution> ChatSteps::execute_chat_tool_call(PelApp& app, std::string_view session_id,
                                                               uint32_t seq, ToolName tool, json args) {
    auto& store = *app.storage();
    const json canonical = normalize_chat_tool_args(args);
    PELLORA_APP_TRY(turns, store.list_chat_turns(session_id));

    uint32_t boundary = 0;
    for (const auto& t : turns)
        if (t.role == ChatRole::User && t.seq < seq) boundary = std::max(boundary, t.seq);

    const std::string tool_name(core::chat_tool_descriptor(tool).name);
    for (const auto& t : turns) {
        if (t.seq <= boundary || t.seq >= seq || t.role != ChatRole::ToolCall) continue;
        const auto* call = std::get_if<ChatContent::ToolCall>(&t.content.value);
        if (!call || call->tool != tool || !chat_args_equal(normalize_chat_tool_args(call->args), canonical))
            continue;
        const auto* earlier = result_of_run(turns, call->run_id);
        if (!earlier) continue;
        json details = {{"event", "dedup_chat_tool_call"},
                        {"normalized_args", canonical},
                        {"seq", seq},
                        {"session_id", std::string(session_id)},
                        {"tool", tool_name}};
        auto entry = core::AuditLog::create(core::AuditAction::HarnessRun, core::AuditTargetType::HarnessRun,
                                            call->run_id, std::move(details));
        PELLORA_APP_CHECK(store.append_audit_log(entry));
        return ChatToolExecution{call->run_id, *earlier, "", 0};
    }

    json input = {
        {"args", canonical}, {"seq", seq}, {"session_id", std::string(session_id)}, {"tool", tool_name}};
    const auto& row = core::chat_tool_descriptor(tool);
    core::HarnessRequest request;
    request.event_id = fmt::format("chat:{}", session_id);
    request.task_type = core::HarnessTaskType::ChatToolCall;
    request.access_level = row.access_level;
    request.input_hash = core::sha256_hex(core::write_value_text(input));
    request.output_schema = std::string(row.output_schema);
    request.budget_ms = kToolBudgetMs;

    const std::string sid(session_id);
    auto body = [&](const std::string& run_id) -> core::CoreResult<core::ToolOutcome> {
        return ChatSteps::execute_chat_tool(app, sid, tool, args, run_id);
    };
    PELLORA_APP_TRY(outcome, app.core().harness().execute_inner(request, std::nullopt, body));
    if (outcome.is_reused()) {
        PELLORA_APP_TRY(again, store.list_chat_turns(session_id));
        const auto* earlier = result_of_run(again, outcome.run.id);
        core::ToolOutcome result =
            earlier ? *earlier
                    : core::ToolOutcome(core::ToolOutcome::Error{
                          "reused_without_payload", "工具调用命中幂等缓存，但本轮没有可展示结果"});
        const auto& c = outcome.run.cost;
        return ChatToolExecution{outcome.run.id, std::move(result), c.model_used,
                                 c.input_tokens_uncached + c.input_tokens_cache_read +
                                     c.input_tokens_cache_write + c.output_tokens};
    }
    auto run = outcome.run;
    apply_chat_tool_cost(run.cost, *outcome.output);
    PELLORA_APP_CHECK(store.update_harness_run(run));
    const auto& c = run.cost;
    return ChatToolExecution{
        run.id, std::move(*outcome.output), c.model_used,
        c.input_tokens_uncached + c.input_tokens_cache_read + c.input_tokens_cache_write + c.output_tokens};
}

AppResult<uint32_t> ChatSteps::append_chat_tool_execution_turns(PelApp& app, std::string_view session_id,
                                                                uint32_t seq, ToolName tool, const json& args,
                                                                const PelApp::ChatTurnCallback& progress) {
    auto exec = ChatSteps::execute_chat_tool_call(app, session_id, seq, tool, args);
    if (!exec) return std::unexpected(exec.error());
    const std::string sid(session_id);
    if (auto r = ChatSteps::record_chat_turn(
            app,
            ChatTurn::create(sid, seq, ChatRole::ToolCall, ChatContent::ToolCall{tool, args, exec->run_id}),
            progress);
        !r)
        return std::unexpected(r.error());
    std::vector<core::ChatAttachment> attachments;
    if (const auto* ok = std::get_if<core::ToolOutcome::Success>(&exec->outcome.value))
        attachments = chat_tool_attachments(tool, ok->value);
    if (auto r = ChatSteps::record_chat_turn(
            app,
            ChatTurn::create(sid, seq + 1, ChatRole::ToolResult,
                             ChatContent::ToolResult{tool, exec->run_id, exec->outcome}),
            progress);
        !r)
        return std::unexpected(r.error());
    std::optional<core::ChatTurnCost> cost;
    if (exec->total_tokens > 0 && !exec->model.empty())
        cost = core::ChatTurnCost{exec->model, exec->total_tokens};
    auto summary =
        ChatTurn::create(sid, seq + 2, ChatRole::Assistant,
                         ChatContent::AssistantText{
                             chat_tool_summary(tool, exec->outcome), {exec->run_id}, std::move(attachments)});
    PELLORA_APP_TRY(last, ChatSteps::record_chat_turn(app, std::move(summary).with_cost(cost), progress));
    return last + 1;
}

AppResult<uint32_t> ChatSteps::append_chat_tool_or_confirmation_turn(
    PelApp& app, std::string_view session_id, uint32_t seq, ToolName tool, const json& args,
    const PelApp::ChatTurnCallback& progress) {
    const std::string sid(session_id);
    if (auto v = validate_chat_tool_args(tool, args); !v) {
        auto turn = ChatTurn::create(
            sid, seq, ChatRole::Assistant,
            ChatContent::AssistantText{fmt::format("我还缺少必要信息：{}", v.error().display()), {}, {}});
        PELLORA_APP_TRY(stored, ChatSteps::record_chat_turn(app, std::move(turn), progress));
        return stored + 1;
    }
    PELLORA_APP_TRY(descriptor, chat_tool_descriptor(static_cast<uint8_t>(core::tool_number(tool))));
    if ((descriptor)->requires_confirmation) {
        ChatContent::Confirmation held;
        held.action_description = chat_confirmation_prompt(tool, args);
        held.pending_tool_call = {tool, args};
        held.decision = core::ConfirmationDecision::Pending;
        PELLORA_APP_TRY(
            stored, ChatSteps::record_chat_turn(
                        app, ChatTurn::create(sid, seq, ChatRole::Confirmation, std::move(held)), progress));
        return stored + 1;
    }
    return ChatSteps::append_chat_tool_execution_turns(app, session_id, seq, tool, args, progress);
}

}  // namespace pellora::app
