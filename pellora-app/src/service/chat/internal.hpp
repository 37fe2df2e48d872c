// What the chat sources share among themselves and nothing else uses.
#pragma once

#include <cstdint>
#include <optional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "chat.hpp"
#include "dto/chats.hpp"
#include "dto/codec.hpp"
#include "dto/decisions.hpp"
#include "dto/outgoing.hpp"
#include "focus.hpp"
#include "memory.hpp"
#include "service/agent/labels_and_times.hpp"
#include "service/chat/addresses.hpp"
#include "service/chat/costs.hpp"
#include "service/chat/reply_texts.hpp"
#include "service/chat/tool_args.hpp"
#include "service/core/app_error.hpp"
#include "storage/core_storage.hpp"

namespace pellora::app {

// The focus input a chat tool's arguments give, over the stored project when one is edited.
AppResult<FocusProjectInputDto> focus_input_from_args(const nlohmann::json& args,
                                                      const core::FocusProject* stored);
// The reply draft_reply's arguments ask for; none without the mail's id.
std::optional<GenerateReplyRequestDto> reply_request_from_args(const nlohmann::json& args);

}  // namespace pellora::app

namespace pellora::app::chat_detail {

// The most suggested actions one proposal keeps: the tool's result and the planner's answer alike.
constexpr size_t kMaxSuggestions = 4;

// The session with exactly this id, whatever its status; NotFound "chat session {}".
AppResult<core::ChatSession> find_session(core::CoreStorage& store, std::string_view id);
// The highest stored seq of the session plus 1 (1 for an empty session).
AppResult<uint32_t> next_seq(core::CoreStorage& store, std::string_view session_id);
// The session and every one of its turns.
AppResult<ChatMessageResponseDto> transcript(core::CoreStorage& store, const core::ChatSession& session);

// The stored mail with this id; NotFound "mail event {}".
AppResult<core::MailEvent> find_mail_event(core::CoreStorage& store, std::string_view id);
// Whether the mail's rules keep its body and preview from the model: a protected mail, or one of a
// mailbox that keeps headers only.
AppResult<bool> body_withheld(core::CoreStorage& store, const core::MailEvent& event);

// A record or interface object as a JSON value (keys in byte order).
template <class T>
AppResult<nlohmann::json> value_of(const T& v) {
    auto r = reply_value(v);
    if (!r) return std::unexpected(AppError::validation(r.error().message));
    return std::move(*r);
}

}  // namespace pellora::app::chat_detail
