/*
 * Copies a core ask record into its boundary object and writes that object as JSON under camelCase
 * keys.
 */
#include "dto/agent_asks.hpp"

namespace pellora::app {

AgentAskDto AgentAskDto::from(const core::AgentAsk& a) {
    // The values are positional and must follow the declaration order of AgentAskDto: neighbours
    // of one type, such as the three optional times, could swap without a compile error.
    return {a.id,     a.kind,       a.urgency,    a.question,        a.context_refs,    a.options,    a.origin,
            a.channel_plan, a.status, a.created_at, a.expires_at, a.bubble_shown_at, a.answered_at};
}

void json_write(JsonWriter& w, const AgentAskDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("kind", v.kind);
    w.field("urgency", v.urgency);
    w.field("question", v.question);
    w.field("contextRefs", v.context_refs);
    w.field("options", v.options);
    w.field("origin", v.origin);
    w.field("channelPlan", v.channel_plan);
    w.field("status", v.status);
    w.field("createdAt", v.created_at);
    w.field("expiresAt", v.expires_at);
    w.field("bubbleShownAt", v.bubble_shown_at);
    w.field("answeredAt", v.answered_at);
    w.end_object();
}

}  // namespace pellora::app
