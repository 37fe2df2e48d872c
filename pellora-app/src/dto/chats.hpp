// PelChat at the command boundary: session headers, transcript turns, the chat commands' reply and their
// three requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat.hpp"
#include "dto/codec.hpp"

namespace pellora::app {

struct ChatSessionDto {
    std::string id;
    core::ChatSessionStatus status = core::ChatSessionStatus::Active;
    Timestamp started_at;
    Timestamp last_activity_at;
    // Stays empty for a session without an archive time; the key is still written, with null as
    // its value.
    std::optional<Timestamp> archived_at;
    std::optional<std::string> title;
    uint32_t turn_count = 0;

    static ChatSessionDto from(const core::ChatSession& s);

    friend bool operator==(const ChatSessionDto&, const ChatSessionDto&) = default;
};

// Role, content and cost keep the transcript record's own forms, so the interface renders what is stored.
struct ChatTurnDto {
    std::string id;
    std::string session_id;
    uint32_t seq = 0;
    core::ChatRole role = core::ChatRole::User;
    core::ChatContent content;
    // Like cost below, this may be empty. The writer keeps both keys and sends null, so a consumer
    // must test the value and not the presence of the key.
    std::optional<std::string> origin_run_id;
    std::optional<core::ChatTurnCost> cost;
    Timestamp created_at;

    static ChatTurnDto from(const core::ChatTurn& t);

    friend bool operator==(const ChatTurnDto&, const ChatTurnDto&) = default;
};

// Each turn repeats its own session_id beside the session header. The type does not tie those to
// session.id, so whoever builds the reply has to keep them in step.
struct ChatMessageResponseDto {
    ChatSessionDto session;
    std::vector<ChatTurnDto> turns;

    friend bool operator==(const ChatMessageResponseDto&, const ChatMessageResponseDto&) = default;
};

struct ChatMessageRequestDto {
    // Optional here but a plain string in the other two requests: a message may come without
    // naming a session, while a confirmation or a suggested action must name one.
    std::optional<std::string> session_id;
    std::string text;

    friend bool operator==(const ChatMessageRequestDto&, const ChatMessageRequestDto&) = default;
};

struct ChatConfirmationRequestDto {
    std::string session_id;
    std::string turn_id;
    // The initial false is only the state before reading. The key is listed with field and not
    // defaulted, so a request without it is refused instead of being taken as a no.
    bool accept = false;

    friend bool operator==(const ChatConfirmationRequestDto&, const ChatConfirmationRequestDto&) = default;
};

struct ChatSuggestedActionRequestDto {
    std::string session_id;
    // A starting value so that the object is never uninitialised, not a fallback: a request must
    // name its tool.
    core::ToolName tool = core::ToolName::ListThreadLines;
    // When the request arrives through read_arg, nesting inside this value counts toward the depth
    // limit, which is checked on the whole argument before the reader runs.
    nlohmann::json args;  // passed on unchanged; null when absent
    std::optional<std::string> label;

    friend bool operator==(const ChatSuggestedActionRequestDto&, const ChatSuggestedActionRequestDto&) = default;
};

void json_write(JsonWriter& w, const ChatSessionDto& v);
void json_write(JsonWriter& w, const ChatTurnDto& v);
void json_write(JsonWriter& w, const ChatMessageResponseDto& v);
// The read_arg templates pick one of these by the type of out. On an error out may be partly
// filled, so use it only after a successful status; the templates drop it and return the error.
JsonStatus json_read(const JsonNode& n, ChatMessageRequestDto& out);
JsonStatus json_read(const JsonNode& n, ChatConfirmationRequestDto& out);
JsonStatus json_read(const JsonNode& n, ChatSuggestedActionRequestDto& out);

}  // namespace pellora::app
