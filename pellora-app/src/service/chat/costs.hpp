// What a PelChat cycle and its tool calls cost: the turn's model and tokens, and the cost record of a
// tool run that called a model itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai_router.hpp"
#include "chat.hpp"

namespace pellora::app {

std::optional<core::ChatTurnCost> chat_cycle_cost(std::string_view model, uint64_t total_tokens);

// A tool that called a model says so under "_cost" of its result; the run's cost record takes what reads.
void apply_chat_tool_cost(core::HarnessRunCost& cost, const core::ToolOutcome& outcome);

// One executed (or deduplicated) tool call, with the model and tokens its turn is charged.
struct ChatToolExecution {
    std::string run_id;
    core::ToolOutcome outcome;
    std::string model;
    uint64_t total_tokens = 0;
};

}  // namespace pellora::app
