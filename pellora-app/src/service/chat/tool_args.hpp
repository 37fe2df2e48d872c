// The pure pieces of PelChat: titles and cut texts, slash shortcuts, the checks and canonical form of
// tool arguments, the argument readers the tools share, the attachments derived from a tool result, the
// sentence that sums up a result, the confirmation questions and the wording of a planner failure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat.hpp"
#include "chat_planner.hpp"
#include "service/core/app_error.hpp"

namespace pellora::app {

// The text unchanged up to `max` characters, else its first `max` characters and "...".
std::string truncate_chars(std::string_view text, size_t max);
// The first 24 characters of the trimmed text, or "PelChat对话" when nothing is left.
std::string chat_title_from(std::string_view text);

// A message that names one tool by a slash word, with the arguments the word gives it.
std::optional<std::pair<core::ToolName, nlohmann::json>> parse_explicit_chat_tool(std::string_view message);

// The catalogue row of a tool id; Validation "未注册的PelChat工具" past the last tool.
AppResult<const core::ChatToolDescriptor*> chat_tool_descriptor(uint8_t tool_id);

// ---- argument readers
// The trimmed text under `key` when it is a non-blank string.
std::optional<std::string> json_optional_str(const nlohmann::json& args, std::string_view key);
// The same, or Validation "缺少参数 {key}".
AppResult<std::string> require_json_str(const nlohmann::json& args, std::string_view key);
// The first key of the list that holds a present text.
std::optional<std::string> json_first_str(const nlohmann::json& args,
                                          std::initializer_list<std::string_view> keys);
// The non-negative integer under "limit".
std::optional<uint64_t> json_optional_u64(const nlohmann::json& args);
// "limit" read as a count: default when not given, 0 becomes 1, above `cap` becomes `cap`.
uint64_t json_limit(const nlohmann::json& args, uint64_t fallback, uint64_t cap);
// Any number under "confidence".
std::optional<double> json_optional_f64(const nlohmann::json& args);
// "to" as non-blank texts, trimmed; Validation "缺少参数 to" or "to 必须是字符串数组".
AppResult<std::vector<std::string>> json_string_array(const nlohmann::json& args);
// The non-blank string elements under `key`, trimmed; empty when it is not an array.
std::vector<std::string> json_optional_string_array(const nlohmann::json& args, std::string_view key);

// ---- validation and canonical form
// Refuses a call whose required arguments are missing or malformed, or whose arguments are nested too
// deeply to be stored in a turn and read back.
AppResult<void> validate_chat_tool_args(core::ToolName tool, const nlohmann::json& args);
// Strings trimmed, objects with sorted keys, arrays sorted by their compact text, recursively.
nlohmann::json normalize_chat_tool_args(const nlohmann::json& args);
// JSON equality that never takes an integer for a floating-point number (1 and 1.0 differ).
bool chat_args_equal(const nlohmann::json& a, const nlohmann::json& b);

struct ChatSuggestedAction {
    std::string label;
    core::ToolName tool = core::ToolName::TriggerSynthesizeThreads;
    nlohmann::json args;
};
std::optional<ChatSuggestedAction> read_suggested_action(const nlohmann::json& item);
// {"args", "label", "tool"}.
nlohmann::json suggested_action_value(const ChatSuggestedAction& action);

// ---- attachments and sentences
std::vector<core::ChatAttachment> chat_tool_attachments(core::ToolName tool, const nlohmann::json& result);
std::vector<core::ChatAttachment> search_miss_suggested_actions();
// The assistant's sentence after an executed call.
std::string chat_tool_summary(core::ToolName tool, const core::ToolOutcome& outcome);
std::string chat_confirmation_prompt(core::ToolName tool, const nlohmann::json& args);
// (title, explanation) of a planner failure as the user sees it.
std::pair<std::string, std::string> chat_plan_failure_copy(const AppError& error);
std::optional<core::ChatTurnCost> chat_cycle_cost(std::string_view model, uint64_t total_tokens);

// A tool that called a model says so under "_cost" of its result; the run's cost record takes what reads.
void apply_chat_tool_cost(core::HarnessRunCost& cost, const core::ToolOutcome& outcome);

// One executed (or deduplicated) tool call.
struct ChatToolExecution {
    std::string run_id;
    core::ToolOutcome outcome;
    std::string model;
    uint64_t total_tokens = 0;
};

namespace service {
// Trimmed recipient texts with an "@", each address once (ASCII case ignored), first spelling kept.
std::vector<std::string> sanitize_address_list(const std::vector<std::string>& list);
}  // namespace service

}  // namespace pellora::app
