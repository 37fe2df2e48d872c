/*
 * Carries chat data across the command boundary in both directions. Outgoing core records are
 * copied into DTOs by the from functions and turned into objects by the json_write overloads; a
 * reply passes its session and turns to field, so the overloads for those types supply the inner
 * objects. Incoming requests go the other way: json_read gives read_struct a list of keys with
 * their targets, and the caller's object is filled in place.
 */
#include "dto/chats.hpp"

namespace pellora::app {

using core::read_struct;
using core::StructForms;

// The braces fill ChatSessionDto by position, so this list must follow the member order in the
// header. Swapping started_at and last_activity_at would still compile, since both are Timestamp,
// and would silently exchange the two times.
ChatSessionDto ChatSessionDto::from(const core::ChatSession& s) {
    return {s.id, s.status, s.started_at, s.last_activity_at, s.archived_at, s.title, s.turn_count};
}

// Also positional: id and session_id are both strings, so the compiler would not notice an
// exchange.
ChatTurnDto ChatTurnDto::from(const core::ChatTurn& t) {
    return {t.id, t.session_id, t.seq, t.role, t.content, t.origin_run_id, t.cost, t.created_at};
}

void json_write(JsonWriter& w, const ChatSessionDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("status", v.status);
    w.field("startedAt", v.started_at);
    w.field("lastActivityAt", v.last_activity_at);
    w.field("archivedAt", v.archived_at);
    w.field("title", v.title);
    w.field("turnCount", v.turn_count);
    w.end_object();
}

void json_write(JsonWriter& w, const ChatTurnDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("sessionId", v.session_id);
    w.field("seq", v.seq);
    w.field("role", v.role);
    w.field("content", v.content);
    w.field("originRunId", v.origin_run_id);
    w.field("cost", v.cost);
    w.field("createdAt", v.created_at);
    w.end_object();
}

void json_write(JsonWriter& w, const ChatMessageResponseDto& v) {
    w.begin_object();
    w.field("session", v.session);
    w.field("turns", v.turns);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, ChatMessageRequestDto& out) {
    return read_struct(n, "struct ChatMessageRequestDto",
                       {core::field("sessionId", out.session_id), core::field("text", out.text)},
                       StructForms::ObjectOrArrayDefaultsOnly);
}

JsonStatus json_read(const JsonNode& n, ChatConfirmationRequestDto& out) {
    return read_struct(n, "struct ChatConfirmationRequestDto",
                       {core::field("sessionId", out.session_id), core::field("turnId", out.turn_id),
                        core::field("accept", out.accept)},
                       StructForms::ObjectOrArrayDefaultsOnly);
}

// args and label use defaulted where the other keys use field, so a request with only sessionId
// and tool is accepted, leaving args null and label empty. The list order is also the positional
// order of the array form.
JsonStatus json_read(const JsonNode& n, ChatSuggestedActionRequestDto& out) {
    return read_struct(n, "struct ChatSuggestedActionRequestDto",
                       {core::field("sessionId", out.session_id), core::field("tool", out.tool),
                        core::defaulted("args", out.args), core::defaulted("label", out.label)},
                       StructForms::ObjectOrArrayDefaultsOnly);
}

}  // namespace pellora::app
