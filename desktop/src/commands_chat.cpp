// The chat commands: sessions, turns, messages, confirmations and suggested actions. The three that run
// part of a conversation work on the blocking pool and push every turn the service stores as one
// "chat_turn" event before their reply.
#include "command_support.hpp"
#include "dto/chats.hpp"

namespace pellora::desktop::commands_detail {

namespace {

// Every stored turn becomes one "chat_turn" event; a turn that cannot be written or emitted is dropped.
app::PelApp::ChatTurnCallback emit_chat_turn_callback(EventSink* events) {
    return [events](const app::ChatTurnDto& turn) {
        if (events == nullptr) return;
        auto text = app::reply_text(turn);
        if (!text) return;
        (void)events->emit("chat_turn", std::move(*text));
    };
}

template <class T>
CommandReply optional_reply(const app::AppResult<std::optional<T>>& r) {
    if (!r) return std::unexpected(err(r.error()));
    if (!*r) return null_reply();
    return write_reply(**r);
}

CommandReply cmd_active_chat_session(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return optional_reply(a.active_chat_session()); });
}

CommandReply cmd_list_chat_sessions(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return from_result(a.list_chat_sessions()); });
}

CommandReply cmd_list_chat_turns(const Call& call) {
    return with_arg<std::string>(call, "sessionId",
                                 [](app::PelApp& a, const std::string& id) { return a.list_chat_turns(id); });
}

CommandReply cmd_archive_active_chat_session(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return optional_reply(a.archive_active_chat_session()); });
}

// Reads `request`, then runs `op` on the pool with the turn callback over the shell's event bridge.
template <class Request, class Op>
Prepared chat_job(const Call& call, Op op) {
    EventSink* events = call.ports.events;
    return prepare(call, [&](std::shared_ptr<app::PelApp> a) -> Prepared {
        auto request = arg<Request>(call, "request");
        if (!request) return std::unexpected(request.error());
        return BlockingJob([a, events, op, request = std::move(*request)] {
            return from_result(op(*a, request, emit_chat_turn_callback(events)));
        });
    });
}

Prepared cmd_send_chat_message(const Call& call) {
    return chat_job<app::ChatMessageRequestDto>(call, [](app::PelApp& a, const auto& r, const auto& cb) {
        return a.send_chat_message_with_progress(r, cb);
    });
}

Prepared cmd_respond_chat_confirmation(const Call& call) {
    return chat_job<app::ChatConfirmationRequestDto>(call, [](app::PelApp& a, const auto& r, const auto& cb) {
        return a.respond_chat_confirmation_with_progress(r, cb);
    });
}

Prepared cmd_run_chat_suggested_action(const Call& call) {
    return chat_job<app::ChatSuggestedActionRequestDto>(
        call, [](app::PelApp& a, const auto& r, const auto& cb) {
            return a.run_chat_suggested_action_with_progress(r, cb);
        });
}

}  // namespace

std::vector<Entry> chat_command_entries() {
    return {
        {{"cmd_active_chat_session", W}, cmd_active_chat_session},
        {{"cmd_list_chat_sessions", W}, cmd_list_chat_sessions},
        {{"cmd_list_chat_turns", W}, cmd_list_chat_turns},
        {{"cmd_archive_active_chat_session", W}, cmd_archive_active_chat_session},
        {{"cmd_send_chat_message", B}, nullptr, cmd_send_chat_message, "PelChat对话"},
        {{"cmd_respond_chat_confirmation", B}, nullptr, cmd_respond_chat_confirmation, "PelChat确认"},
        {{"cmd_run_chat_suggested_action", B}, nullptr, cmd_run_chat_suggested_action, "PelChat工具"},
    };
}

}  // namespace pellora::desktop::commands_detail
