// PelChat's model side: the fixed catalogue of the 30 tools the assistant may call, and the planner step
// that sends the conversation with every tool definition to a tool-calling endpoint and reads back the
// assistant's text and tool calls.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai_router.hpp"
#include "chat.hpp"
#include "chat_completion.hpp"
#include "error.hpp"
#include "event.hpp"
#include "http_client.hpp"
#include "json.hpp"

namespace pellora::core {

// ---------------------------------------------------------------------------------------------------
// Tool catalogue

// One row of the catalogue. Row i describes the ToolName with number i.
struct ChatToolDescriptor {
    std::string_view name;           // the ToolName's JSON text
    std::string_view title;          // the description the model sees
    std::string_view input_schema;   // JSON Schema of the arguments object
    std::string_view output_schema;  // the same for every row
    std::string_view category;
    ToolName tool;
    HarnessAccessLevel access_level;
    // A call the model proposes becomes a confirmation turn instead of running.
    bool requires_confirmation;
};

// The 30 rows in tool-number order.
std::span<const ChatToolDescriptor> chat_tool_catalogue();
const ChatToolDescriptor& chat_tool_descriptor(ToolName tool);
// Nothing for a number above 29.
const ChatToolDescriptor* chat_tool_descriptor(uint32_t tool_id);

// {"type":"function","function":{"name","description","parameters"}} per row, in row order, the schema
// parsed from its text. A schema that is not JSON fails with
// "invalid PelChat tool input schema for {name}: {error}".
CoreResult<std::vector<nlohmann::json>> planner_tool_definitions();
CoreResult<std::vector<nlohmann::json>> tool_definitions(std::span<const ChatToolDescriptor> rows);

// ---------------------------------------------------------------------------------------------------
// Planner

// The time-out the chat service gives every planner call, and how many calls one user message may take.
inline constexpr uint64_t kChatPlannerTimeoutSeconds = 45;
inline constexpr uint32_t kChatPlannerMaxCallsPerMessage = 5;

struct PreloadedImportantMail {
    std::string subject;
    std::optional<std::string> ai_summary;
    std::string received_at;  // as the chat service formatted it

    friend bool operator==(const PreloadedImportantMail&, const PreloadedImportantMail&) = default;
};

struct ChatPlanContext {
    std::string session_id;
    std::string user_text;
    std::vector<ChatTurn> recent_turns;
    std::vector<std::string> active_focus_titles;
    std::vector<std::string> active_assignment_titles;
    uint64_t pending_ask_count = 0;
    std::vector<std::string> preloaded_memory_titles;
    std::vector<PreloadedImportantMail> preloaded_recent_important;
};

void json_write(JsonWriter& w, const PreloadedImportantMail& v);
void json_write(JsonWriter& w, const ChatPlanContext& v);

struct ChatPlannerToolCall {
    std::string id;  // trimmed, never empty
    ToolName tool = ToolName::ListThreadLines;
    nlohmann::json args;  // always an object

    friend bool operator==(const ChatPlannerToolCall&, const ChatPlannerToolCall&) = default;
};

struct AssistantStep {
    // "reasoning_content" as received, of any type; a present null stays present.
    std::optional<nlohmann::json> reasoning_blob;
    // Trimmed; absent when the message has no text.
    std::optional<std::string> content;
    std::vector<ChatPlannerToolCall> tool_calls;
    // The first choice's message, unchanged: the chat service appends it to the conversation.
    nlohmann::json raw_message;

    friend bool operator==(const AssistantStep&, const AssistantStep&) = default;
};

void json_write(JsonWriter& w, const ChatPlannerToolCall& v);
void json_write(JsonWriter& w, const AssistantStep& v);

struct ChatPlanModelOutput {
    AssistantStep step;
    std::optional<UsageFields> usage;
};

namespace chat_planner {

// The planner's reading of a reply: the first choice's whole message, of any JSON type.
struct OpenAiChoice {
    nlohmann::json message;
};
struct OpenAiChatResponse {
    std::vector<OpenAiChoice> choices;
};
JsonStatus json_read(const JsonNode& n, OpenAiChoice& out);
JsonStatus json_read(const JsonNode& n, OpenAiChatResponse& out);

// At most 512 characters, then "...".
std::string truncate_chars(std::string_view text);

}  // namespace chat_planner

std::string_view chat_planner_system_prompt();

// The system prompt and the context as pretty-printed {"context": ...} (keys sorted at every level).
std::vector<nlohmann::json> initial_chat_plan_messages(const ChatPlanContext& context);

// The request body: conversation unchanged, all 30 tool definitions, "tool_choice" "auto",
// "max_tokens" 2048; no temperature and no response format.
CoreResult<nlohmann::json> chat_plan_request_body(std::string_view model,
                                                  std::span<const nlohmann::json> messages);

// One request, no retry. Nothing is sent when a check fails.
CoreResult<ChatPlanModelOutput> plan_chat_turn_with_model(HttpClient& client,
                                                          const ChatPlannerModelEndpoint& endpoint,
                                                          std::span<const nlohmann::json> messages);

CoreResult<nlohmann::json> first_choice_message(chat_planner::OpenAiChatResponse response);
CoreResult<AssistantStep> parse_assistant_step(nlohmann::json message);

// The harness's second gate on a planner result.
CoreResult<void> validate_chat_plan_output(const ChatPlanModelOutput& output);

// {"content": compact {"outcome": ..., "tool": ...}, "role": "tool", "tool_call_id": id as given}.
nlohmann::json tool_result_message(std::string_view tool_call_id, ToolName tool, const ToolOutcome& outcome);

}  // namespace pellora::core
