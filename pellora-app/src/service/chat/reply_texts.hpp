// What PelChat writes to the user: titles and cut texts, the cards and suggested actions a tool result
// brings, the sentence that sums up a result, the confirmation questions and the wording of a planner
// failure.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat.hpp"
#include "service/core/app_error.hpp"

namespace pellora::app {

// The text unchanged up to `max` characters, else its first `max` characters and "...".
std::string truncate_chars(std::string_view text, size_t max);
// The first 24 characters of the trimmed text, or "PelChat对话" when nothing is left.
std::string chat_title_from(std::string_view text);

std::vector<core::ChatAttachment> chat_tool_attachments(core::ToolName tool, const nlohmann::json& result);
std::vector<core::ChatAttachment> search_miss_suggested_actions();
// The assistant's sentence after an executed call.
std::string chat_tool_summary(core::ToolName tool, const core::ToolOutcome& outcome);
std::string chat_confirmation_prompt(core::ToolName tool, const nlohmann::json& args);
// (title, explanation) of a planner failure as the user sees it.
std::pair<std::string, std::string> chat_plan_failure_copy(const AppError& error);

}  // namespace pellora::app
