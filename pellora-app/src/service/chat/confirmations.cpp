// The two clicks PelChat waits for: the answer to a held tool call, and a suggested-action button.
#include <fmt/format.h>

#include "service/chat/internal.hpp"
#include "service/chat/steps.hpp"
#include "service/core/pel_app.hpp"
#include "text.hpp"

namespace pellora::app {

using core::ChatContent;
using core::ChatRole;
using core::ChatTurn;

// Settles a held tool call: the decision is stored first, then the call runs or a cancel reply is
// recorded, and the session's transcript is returned.
AppResult<ChatMessageResponseDto> PelApp::respond_chat_confirmation_with_progress(
    const ChatConfirmationRequestDto& request, const ChatTurnCallback& progress) {
    auto& store = *storage();
    // Two answers to one confirmation meet here: the second waits, then finds it decided.
    auto lock_handle = ChatSteps::chat_session_lock(*this, request.session_id);
    std::lock_guard guard(*lock_handle);

    // The turns are read under the lock, so a second answer sees the decision the first one
    // stored.
    PELLORA_APP_TRY(turns, store.list_chat_turns(request.session_id));
    ChatTurn* turn = nullptr;
    for (auto& t : turns)
        if (t.id == request.turn_id) turn = &t;
    if (!turn) return std::unexpected(AppError::not_found(fmt::format("chat turn {}", request.turn_id)));
    // This points into the turn itself, so setting the decision through it changes what
    // update_chat_turn stores.
    auto* held = std::get_if<ChatContent::Confirmation>(&turn->content.value);
    if (!held) return std::unexpected(AppError::validation("该对话轮不是确认提示"));
    // A confirmation with no decision counts as Pending and can still be answered.
    if (held->decision.value_or(core::ConfirmationDecision::Pending) != core::ConfirmationDecision::Pending)
        return std::unexpected(AppError::validation("这条确认已经处理过"));

    held->decision =
        request.accept ? core::ConfirmationDecision::Accepted : core::ConfirmationDecision::Rejected;
    held->decided_at = core::time::now();
    const core::ToolCallSpec call = held->pending_tool_call;
    // Stored before the tool runs: if the run then fails, the confirmation stays decided, and
    // another click is refused instead of running the call again.
    PELLORA_APP_CHECK(store.update_chat_turn(*turn));

    PELLORA_APP_TRY(seq, chat_detail::next_seq(store, request.session_id));
    if (request.accept) {
        PELLORA_APP_CHECK(ChatSteps::append_chat_tool_execution_turns(*this, request.session_id, seq,
                                                                      call.tool, call.args, progress));
    } else {
        auto reply = ChatTurn::create(request.session_id, seq, ChatRole::Assistant,
                                      ChatContent::AssistantText{"好，已取消这次操作。", {}, {}});
        PELLORA_APP_CHECK(ChatSteps::record_chat_turn(*this, std::move(reply), progress));
    }
    PELLORA_APP_TRY(session, chat_detail::find_session(store, request.session_id));
    return chat_detail::transcript(store, session);
}

// Turns a button click into a user turn followed by the tool call, as if the user had asked for
// it.
AppResult<ChatMessageResponseDto> PelApp::run_chat_suggested_action_with_progress(
    const ChatSuggestedActionRequestDto& request, const ChatTurnCallback& progress) {
    auto& store = *storage();
    PELLORA_APP_TRY(session, chat_detail::find_session(store, request.session_id));
    if (session.status == core::ChatSessionStatus::Archived)
        return std::unexpected(AppError::validation("归档对话不能执行建议动作"));
    if (!core::is_suggested_action_tool(request.tool))
        return std::unexpected(AppError::validation("该工具不能作为建议动作执行"));
    // Only the error matters here: a tool without a descriptor stops the action.
    PELLORA_APP_CHECK(chat_tool_descriptor(static_cast<uint8_t>(core::tool_number(request.tool))));
    // Arguments are checked before anything is written, so a bad request leaves the transcript and
    // pending confirmations as they were.
    PELLORA_APP_CHECK(validate_chat_tool_args(request.tool, request.args));

    auto lock_handle = ChatSteps::chat_session_lock(*this, session.id);
    std::lock_guard guard(*lock_handle);

    // Confirmations still open are closed before the click's own turns are added, since the tool
    // below may raise a new one.
    PELLORA_APP_CHECK(ChatSteps::supersede_pending_chat_confirmations(*this, session.id));
    std::string label = "执行推荐操作";
    if (request.label && !core::text::is_blank(*request.label))
        label = std::string(core::text::trim(*request.label));
    // The seq passed is 0 and the one returned is used: a user turn stored at 7 makes the tool's
    // turns start from 8. The null callback means this turn is not reported as progress; it
    // reaches the caller in the transcript.
    auto seq = ChatSteps::record_chat_turn(
        *this, ChatTurn::create(session.id, 0, ChatRole::User, ChatContent::UserText{label}), nullptr);
    if (!seq) return std::unexpected(seq.error());
    // A tool that requires confirmation does not run here: it leaves a Pending turn for
    // respond_chat_confirmation_with_progress to settle.
    PELLORA_APP_CHECK(ChatSteps::append_chat_tool_or_confirmation_turn(*this, session.id, *seq + 1,
                                                                       request.tool, request.args, progress));

    PELLORA_APP_TRY(reread, chat_detail::find_session(store, request.session_id));
    return chat_detail::transcript(store, reread);
}

}  // namespace pellora::app
