// One PelChat tool call: run once per user message inside a recorded harness run (a repeat within the
// same message, or of a message sent again, is answered from the transcript), the model cost a tool
// reports written into its run, and the turns that show the call, stored with what the tool wrote.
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

// Tools each of whose runs authors a new record: a second run of the same message would author a second.
bool authors_a_record(ToolName tool) {
    switch (tool) {
        case ToolName::CreateAssignment:
        case ToolName::CreateFocusProject:
        case ToolName::ProposeRule:
        case ToolName::ProposeMemoryItem:
        case ToolName::DraftReply:
        case ToolName::DraftFreshEmail:
            return true;
        default:
            return false;
    }
}

// Tools whose writes are a few store operations once the model, if any, has answered: they run inside the
// batch that stores their turns. The others call the model while they write, take locks of their own
// or write outside the store, and run before it.
bool writes_with_its_turns(ToolName tool) {
    switch (tool) {
        case ToolName::CreateAssignment:
        case ToolName::CreateFocusProject:
        case ToolName::EditFocusProject:
        case ToolName::ProposeRule:
        case ToolName::ProposeMemoryItem:
        case ToolName::DraftReply:
        case ToolName::DraftFreshEmail:
        case ToolName::RequestBodyAccess:
            return true;
        default:
            return false;
    }
}

const std::string* user_text(const ChatTurn& turn) {
    const auto* text = std::get_if<ChatContent::UserText>(&turn.content.value);
    return text ? &text->text : nullptr;
}

// An earlier call that answers this one, and the audit entry that says it was reused.
struct RepeatedCall {
    ChatToolExecution execution;
    core::AuditLog audit;
};

// The repeat check: a call of the same tool with equal canonical arguments, made for the same message
// and answered (its result turn stored), answers this one. A message that says exactly what the user's
// message before it said is that message sent again (after a crash, or an answer the user never saw):
// for a tool that authors a record, a successful call made for the earlier one answers it too, so the
// record is not authored twice.
AppResult<std::optional<RepeatedCall>> repeated_call(core::CoreStorage& store, std::string_view session_id,
                                                     uint32_t seq, ToolName tool, const json& canonical) {
    PELLORA_APP_TRY(turns, store.list_chat_turns(session_id));
    const ChatTurn* message = nullptr;
    const ChatTurn* previous = nullptr;
    for (const auto& t : turns) {
        if (t.role != ChatRole::User || t.seq >= seq) continue;
        if (!message || t.seq > message->seq) {
            previous = message;
            message = &t;
        }
    }
    const uint32_t boundary = message ? message->seq : 0;
    uint32_t from = boundary;
    if (authors_a_record(tool) && previous && user_text(*previous) && user_text(*message) &&
        *user_text(*previous) == *user_text(*message))
        from = previous->seq;

    for (const auto& t : turns) {
        if (t.seq <= from || t.seq >= seq || t.role != ChatRole::ToolCall) continue;
        const auto* call = std::get_if<ChatContent::ToolCall>(&t.content.value);
        if (!call || call->tool != tool || !chat_args_equal(normalize_chat_tool_args(call->args), canonical))
            continue;
        const auto* earlier = result_of_run(turns, call->run_id);
        if (!earlier) continue;
        if (t.seq < boundary && !std::holds_alternative<core::ToolOutcome::Success>(earlier->value)) continue;
        json details = {{"event", "dedup_chat_tool_call"},
                        {"normalized_args", canonical},
                        {"seq", seq},
                        {"session_id", std::string(session_id)},
                        {"tool", std::string(core::chat_tool_descriptor(tool).name)}};
        auto entry = core::AuditLog::create(core::AuditAction::HarnessRun, core::AuditTargetType::HarnessRun,
                                            call->run_id, std::move(details));
        return std::optional<RepeatedCall>(RepeatedCall{ChatToolExecution{call->run_id, *earlier, "", 0},
                                                        std::move(entry)});
    }
    return std::optional<RepeatedCall>{};
}

uint64_t token_sum(const core::HarnessRunCost& c) {
    return c.input_tokens_uncached + c.input_tokens_cache_read + c.input_tokens_cache_write + c.output_tokens;
}

// The call run as a harness run: the tool, the cost it reports, the run written back.
AppResult<ChatToolExecution> run_chat_tool(PelApp& app, std::string_view session_id, uint32_t seq,
                                           ToolName tool, const json& args, const json& canonical,
                                           const ChatToolPrep& prep) {
    auto& store = *app.storage();
    const auto& row = core::chat_tool_descriptor(tool);
    json input = {{"args", canonical},
                  {"seq", seq},
                  {"session_id", std::string(session_id)},
                  {"tool", std::string(row.name)}};
    core::HarnessRequest request;
    request.event_id = fmt::format("chat:{}", session_id);
    request.task_type = core::HarnessTaskType::ChatToolCall;
    request.access_level = row.access_level;
    request.input_hash = core::sha256_hex(core::write_value_text(input));
    request.output_schema = std::string(row.output_schema);
    request.budget_ms = kToolBudgetMs;

    const std::string sid(session_id);
    auto body = [&](const std::string& run_id) -> core::CoreResult<core::ToolOutcome> {
        return ChatSteps::execute_chat_tool(app, sid, tool, args, run_id, &prep);
    };
    PELLORA_APP_TRY(outcome, app.core().harness().execute_inner(request, std::nullopt, body));
    if (outcome.is_reused()) {
        PELLORA_APP_TRY(again, store.list_chat_turns(session_id));
        const auto* earlier = result_of_run(again, outcome.run.id);
        core::ToolOutcome result =
            earlier ? *earlier
                    : core::ToolOutcome(core::ToolOutcome::Error{
                          "reused_without_payload", "工具调用命中幂等缓存，但本轮没有可展示结果"});
        return ChatToolExecution{outcome.run.id, std::move(result), outcome.run.cost.model_used,
                                 token_sum(outcome.run.cost)};
    }
    auto run = outcome.run;
    apply_chat_tool_cost(run.cost, *outcome.output);
    PELLORA_APP_CHECK(store.update_harness_run(run));
    return ChatToolExecution{run.id, std::move(*outcome.output), run.cost.model_used, token_sum(run.cost)};
}

}  // namespace

AppResult<ChatToolExecution> ChatSteps::execute_chat_tool_call(PelApp& app, std::string_view session_id,
                                                               uint32_t seq, ToolName tool, json args) {
    auto& store = *app.storage();
    const json canonical = normalize_chat_tool_args(args);
    PELLORA_APP_TRY(repeat, repeated_call(store, session_id, seq, tool, canonical));
    if (repeat) {
        PELLORA_APP_CHECK(store.append_audit_log(repeat->audit));
        return std::move(repeat->execution);
    }
    return run_chat_tool(app, session_id, seq, tool, args, canonical, ChatSteps::prepare_chat_tool(app, tool, args));
}

AppResult<CommittedChatToolCall> ChatSteps::commit_chat_tool_call(PelApp& app, std::string_view session_id,
                                                                  uint32_t seq, ToolName tool, const json& args,
                                                                  const ChatTurnsOf& turns_of) {
    auto& store = *app.storage();
    const json canonical = normalize_chat_tool_args(args);
    PELLORA_APP_TRY(repeat, repeated_call(store, session_id, seq, tool, canonical));
    const bool together = !repeat && writes_with_its_turns(tool);
    std::optional<ChatToolExecution> execution;
    ChatToolPrep prep;
    if (repeat) {
        execution = repeat->execution;
    } else {
        prep = ChatSteps::prepare_chat_tool(app, tool, args);
        if (!together) {
            PELLORA_APP_TRY(ran, run_chat_tool(app, session_id, seq, tool, args, canonical, prep));
            execution = std::move(ran);
        }
    }

    // Locks in the order every other writer takes them: the session's turns, the asks (a tool's approval
    // ask takes that lock), then the store's batch. No tool run inside takes a lock whose holders call
    // the store (a new draft takes no send claim lock), so none waits on this batch while it waits.
    const std::string sid(session_id);
    auto turn_lock = ChatSteps::chat_turn_lock(app, sid);
    std::lock_guard turns_guard(*turn_lock);
    std::unique_lock<std::recursive_mutex> asks_guard(app.ask_lock_, std::defer_lock);
    if (together) asks_guard.lock();

    std::optional<AppError> failed;
    std::vector<ChatTurn> stored;
    const auto fail = [&](AppError error) -> core::CoreResult<void> {
        failed = std::move(error);
        return std::unexpected(core::CoreError::storage("chat tool call not stored"));
    };
    auto batch = store.write_batch([&]() -> core::CoreResult<void> {
        stored.clear();
        if (repeat)
            if (auto r = store.append_audit_log(repeat->audit); !r) return r;
        if (together) {
            auto ran = run_chat_tool(app, sid, seq, tool, args, canonical, prep);
            if (!ran) return fail(ran.error());
            execution = std::move(*ran);
        }
        for (auto& turn : turns_of(*execution)) {
            auto next = chat_detail::next_seq(store, sid);
            if (!next) return fail(next.error());
            turn.seq = *next;
            if (auto r = store.insert_chat_turn(turn); !r) return r;
            stored.push_back(std::move(turn));
        }
        return {};
    });
    if (failed) return std::unexpected(std::move(*failed));
    if (!batch) return std::unexpected(AppError(batch.error()));
    return CommittedChatToolCall{std::move(*execution), std::move(stored)};
}

AppResult<uint32_t> ChatSteps::append_chat_tool_execution_turns(PelApp& app, std::string_view session_id,
                                                                uint32_t seq, ToolName tool, const json& args,
                                                                const PelApp::ChatTurnCallback& progress) {
    const std::string sid(session_id);
    auto turns_of = [&](const ChatToolExecution& exec) {
        std::vector<core::ChatAttachment> attachments;
        if (const auto* ok = std::get_if<core::ToolOutcome::Success>(&exec.outcome.value))
            attachments = chat_tool_attachments(tool, ok->value);
        std::optional<core::ChatTurnCost> cost;
        if (exec.total_tokens > 0 && !exec.model.empty()) cost = core::ChatTurnCost{exec.model, exec.total_tokens};
        std::vector<ChatTurn> turns;
        turns.push_back(
            ChatTurn::create(sid, seq, ChatRole::ToolCall, ChatContent::ToolCall{tool, args, exec.run_id}));
        turns.push_back(ChatTurn::create(sid, seq + 1, ChatRole::ToolResult,
                                         ChatContent::ToolResult{tool, exec.run_id, exec.outcome}));
        turns.push_back(ChatTurn::create(sid, seq + 2, ChatRole::Assistant,
                                         ChatContent::AssistantText{chat_tool_summary(tool, exec.outcome),
                                                                    {exec.run_id},
                                                                    std::move(attachments)})
                            .with_cost(cost));
        return turns;
    };
    PELLORA_APP_TRY(call, ChatSteps::commit_chat_tool_call(app, session_id, seq, tool, args, turns_of));
    if (progress)
        for (const auto& t : call.turns) progress(ChatTurnDto::from(t));
    return call.turns.back().seq + 1;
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
