// The agent's asks at the command boundary. Output only; the recorded answer is not carried.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent_ask.hpp"
#include "dto/codec.hpp"

namespace pellora::app {

// Options, context references, origin and channel plan keep the ask record's own JSON forms.
struct AgentAskDto {
    std::string id;
    core::AskKind kind = core::AskKind::Clarification;
    core::AskUrgency urgency = core::AskUrgency::Whenever;
    std::string question;
    std::vector<core::ContextRef> context_refs;
    std::vector<core::AskOption> options;
    core::AskOrigin origin;
    core::ChannelPlan channel_plan;
    core::AskStatus status = core::AskStatus::Pending;
    Timestamp created_at;
    std::optional<Timestamp> expires_at;
    std::optional<Timestamp> bubble_shown_at;
    std::optional<Timestamp> answered_at;

    static AgentAskDto from(const core::AgentAsk& ask);

    friend bool operator==(const AgentAskDto&, const AgentAskDto&) = default;
};

void json_write(JsonWriter& w, const AgentAskDto& v);

}  // namespace pellora::app
