// The arguments of PelChat's tool calls: slash shortcuts, the catalogue lookup, the readers the tools
// share, the checks and canonical form of a call's arguments, and the suggested actions a reply carries.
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

// A message that names one tool by a slash word, with the arguments the word gives it.
std::optional<std::pair<core::ToolName, nlohmann::json>> parse_explicit_chat_tool(std::string_view message);

// The catalogue row of a tool id; Validation "未注册的PelChat工具" past the last tool.
AppResult<const core::ChatToolDescriptor*> chat_tool_descriptor(uint8_t tool_id);

// ---- argument readers
// The member under `key` of an object, else null.
const nlohmann::json* json_member(const nlohmann::json& v, std::string_view key);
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

}  // namespace pellora::app
