// The OpenAI-compatible chat-completion exchange that every model call of the core makes: one POST,
// no retry, the reply read whole and checked step by step. What differs between callers (the words in
// their error texts, the error kind for a bad reply, the request constants) is data in `ChatCaller`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_router.hpp"
#include "error.hpp"
#include "http_client.hpp"
#include "json.hpp"

namespace pellora::core {

// The text unchanged when it has at most `n` characters, else its first `n` characters and "...".
std::string truncate_chars(std::string_view text, size_t n);

// ---------------------------------------------------------------------------------------------------
// Endpoints

// The endpoint of one adapter call, as the caller configured it.
struct ChatEndpoint {
    std::string provider;
    std::string base_url;
    std::string api_key;
    std::string model;
    uint64_t timeout_seconds = 0;
};

// One type per adapter family, so an endpoint meant for one adapter is not handed to another by mistake.
struct RuleParseModelEndpoint : ChatEndpoint {};
struct ComposeReplyEndpoint : ChatEndpoint {};
struct AssignmentParseModelEndpoint : ChatEndpoint {};
struct ChatPlannerModelEndpoint : ChatEndpoint {};

// ---------------------------------------------------------------------------------------------------
// Callers

// The longest text one field of a model reply may hold, by the field's path in the reply: keys joined
// by ".", "[]" for an array's elements ("reason", "action_items[].title", "tool_calls[].function.arguments").
// A longer field is a runaway reply, refused whole before anything of it is decoded, stored or shown.
struct ReplyFieldCap {
    std::string_view path;
    size_t bytes;
};
// Every field no caller names: a reason, a title, a date, an id, an excerpt. 8 KiB is some 2700 Chinese
// characters, past any sentence or title a prompt asks for by far.
inline constexpr size_t kMaxReplyFieldBytes = 8 * 1024;
// The long texts: a drafted mail, a chat answer, a tool call's arguments. The largest reply asked for is
// 2048 tokens, at most some 8 KB of text; 32 KiB leaves four times that.
inline constexpr size_t kMaxReplyTextBytes = 32 * 1024;

namespace reply_field_caps {
inline constexpr ReplyFieldCap kComposeReply[] = {{"body", kMaxReplyTextBytes}};
inline constexpr ReplyFieldCap kAssignmentParser[] = {{"instruction", kMaxReplyTextBytes},
                                                      {"source_utterance", kMaxReplyTextBytes}};
inline constexpr ReplyFieldCap kRuleParser[] = {{"source_utterance", kMaxReplyTextBytes}};
inline constexpr ReplyFieldCap kInboxSummary[] = {{"summary", kMaxReplyTextBytes}};
// A reasoning model's thoughts are bounded by the reply body's own cap only (kMaxModelReplyBytes).
inline constexpr ReplyFieldCap kChatPlanner[] = {{"content", kMaxReplyTextBytes},
                                                 {"tool_calls[].function.arguments", kMaxReplyTextBytes},
                                                 {"reasoning_content", size_t{1} << 20}};
}  // namespace reply_field_caps

// How a caller's error texts are worded: the adapters say "{label} ..."; the chat planner words the
// provider check its own way; the importance classifier has texts of its own throughout.
enum class ChatWording { Adapter, Planner, Classifier };

struct ChatCaller {
    std::string_view label;
    // The kind of every fault in the content of a successful reply.
    CoreErrorKind kind = CoreErrorKind::Adapter;
    ChatWording wording = ChatWording::Adapter;
    std::optional<double> temperature;
    uint32_t max_tokens = 0;
    // Sends "response_format": {"type": "json_object"}.
    bool json_response_format = false;
    // The fields allowed more than kMaxReplyFieldBytes.
    std::span<const ReplyFieldCap> field_caps = {};
};

namespace chat_callers {
inline constexpr ChatCaller kImportanceClassifier{"importance classifier", CoreErrorKind::Classification,
                                                  ChatWording::Classifier, 0.1, 900, false};
inline constexpr ChatCaller kRuleParser{"rule parser", CoreErrorKind::Rule, ChatWording::Adapter, 0.0, 700, true,
                                        reply_field_caps::kRuleParser};
inline constexpr ChatCaller kThreadSynthesizer{"thread synthesizer", CoreErrorKind::Classification,
                                               ChatWording::Adapter, 0.1, 700, true};
inline constexpr ChatCaller kDecisionExtractor{"decision extractor", CoreErrorKind::Classification,
                                               ChatWording::Adapter, 0.0, 500, true};
inline constexpr ChatCaller kComposeReply{"compose reply", CoreErrorKind::Classification, ChatWording::Adapter, 0.2,
                                          1200, true, reply_field_caps::kComposeReply};
// Sends tools and "tool_choice" instead of a temperature and a response format.
inline constexpr ChatCaller kChatPlanner{"chat planner", CoreErrorKind::Validation, ChatWording::Planner,
                                         std::nullopt, 2048, false, reply_field_caps::kChatPlanner};
inline constexpr ChatCaller kAssignmentParser{"assignment parser", CoreErrorKind::Validation,
                                              ChatWording::Adapter, 0.0, 900, true,
                                              reply_field_caps::kAssignmentParser};
}  // namespace chat_callers

// Every way an exchange can fail before the caller's own validation.
enum class ChatFault {
    UnsupportedProvider,  // detail: the trimmed, lower-cased provider
    MissingApiKey,
    MissingModel,
    Transport,           // detail: the HTTP client's text
    ReplyJson,           // detail: the JSON reader's text
    ReplyShape,          // detail: the JSON reader's text
    NoChoices,
    NoContent,
    ContentWithoutText,
    UnsupportedContent,  // detail: the content as compact JSON
    NoJson,
    IncompleteJson,
    Output,              // detail: the JSON reader's text
    FieldTooLong,        // detail: the refusal of reply_field_refusal
};

std::string chat_fault_text(const ChatCaller& caller, ChatFault fault, std::string_view detail = {});
CoreErrorKind chat_fault_kind(const ChatCaller& caller, ChatFault fault);
CoreError chat_error(const ChatCaller& caller, ChatFault fault, std::string_view detail = {});
// A status outside 200..299: the status and at most 512 characters of the body. Adapter kind, but the
// classifier's kind for the classifier. A wait the reply asked for (Retry-After) is named in the text as
// "(Retry-After: N s)", which `retry_after_seconds` reads back.
CoreError chat_http_status_error(const ChatCaller& caller, long status, std::string_view body,
                                 std::optional<int64_t> retry_after_seconds = std::nullopt);
// The wait a model endpoint asked for in a failure of `chat_http_status_error`; none when it asked none.
std::optional<int64_t> retry_after_seconds(const CoreError& error);
// The failure of a request that got no reply. A request that went out and whose answer did not come
// whole within the limit says the model took too long, naming the limit (not the measured time, so
// that one slow model fails with one text); every other failure keeps the HTTP client's text.
CoreError chat_transport_error(const ChatCaller& caller, const CoreError& transport, std::chrono::milliseconds limit);
// The phrase of that text, for those who tell a slow model from a lost connection.
inline constexpr std::string_view kModelTookTooLong = "the model took longer than";

// ---------------------------------------------------------------------------------------------------
// Request

// Provider ("openai_compatible", "openai" or "custom" after trimming and ASCII lower-casing), key and
// model, before any network activity.
CoreResult<void> check_chat_endpoint(const ChatEndpoint& endpoint, const ChatCaller& caller);
// Trailing slashes dropped; "/chat/completions" appended unless the base already ends with it.
std::string chat_completions_url(std::string_view base_url);
// The request time-out: never below one second, so a zero cannot mean "wait forever".
std::chrono::milliseconds chat_timeout(uint64_t timeout_seconds);
// The time-out of a model call: PELLORA_OPENAI_TIMEOUT_SECONDS when it holds an unsigned number, else the
// caller's own. The one setting bounds every model caller alike.
uint64_t configured_model_timeout_seconds(uint64_t fallback);

// The largest reply body of any model call. The longest legitimate reply is the chat planner's 2048
// tokens; at the worst some 16 bytes a token once escaped in JSON (\uXXXX pairs), with the envelope,
// that is well under 64 KiB. One mebibyte leaves room for providers that add reasoning text or
// pad with whitespace, and keeps a runaway reply from being held (and parsed) whole.
inline constexpr size_t kMaxModelReplyBytes = size_t{1} << 20;
// [{"content": system, "role": "system"}, {"content": user, "role": "user"}]; the user content is a text
// or, for vision requests, a list of content parts.
nlohmann::json chat_messages(std::string_view system_prompt, nlohmann::json user_content);
// The request object with the caller's constants; the model is sent exactly as stored. Written with
// write_value_text, every object's keys come out in ascending order.
nlohmann::json chat_request_object(std::string_view model, nlohmann::json messages, const ChatCaller& caller);
// POST of a compact JSON body with the trimmed key as bearer token.
HttpRequest chat_http_request(std::string url, std::string_view api_key, const nlohmann::json& body,
                              std::chrono::milliseconds timeout);
// Checks, URL, body and time-out of an adapter's request.
CoreResult<HttpRequest> build_chat_request(const ChatEndpoint& endpoint, const ChatCaller& caller,
                                           std::string_view system_prompt, std::string_view user_message);

// ---------------------------------------------------------------------------------------------------
// Reply

struct OpenAiMessage {
    // Absent and null both mean no content.
    std::optional<nlohmann::json> content;
};
struct OpenAiChoice {
    OpenAiMessage message;
};
struct OpenAiChatResponse {
    std::vector<OpenAiChoice> choices;
};

JsonStatus json_read(const JsonNode& n, OpenAiMessage& out);
JsonStatus json_read(const JsonNode& n, OpenAiChoice& out);
JsonStatus json_read(const JsonNode& n, OpenAiChatResponse& out);

struct ChatReply {
    OpenAiChatResponse response;
    // The provider's token counts; absent when the reply carries none that can be read.
    std::optional<UsageFields> usage;
};

// Status, reply JSON, usage (read for `provider` as stored) and reply shape, in that order.
CoreResult<ChatReply> read_chat_reply(const HttpResponse& response, const ChatCaller& caller,
                                      std::string_view provider);

// The same steps for a caller that reads the reply in a shape of its own (the chat planner takes the
// first choice's whole message): status, reply JSON and usage first, then the shape.
struct ChatReplyDocument {
    JsonDocument document;
    std::optional<UsageFields> usage;
};
CoreResult<ChatReplyDocument> read_chat_reply_document(const HttpResponse& response, const ChatCaller& caller,
                                                       std::string_view provider);
template <class Shape>
CoreResult<Shape> read_chat_reply_shape(const ChatReplyDocument& reply, const ChatCaller& caller) {
    auto shape = from_json_node<Shape>(reply.document.root());
    if (!shape)
        return std::unexpected(
            chat_error(caller, ChatFault::ReplyShape, reply.document.locate(std::move(shape.error())).display()));
    return std::move(*shape);
}
// The first choice's content as text: a string unchanged, a list of parts joined by "\n".
CoreResult<std::string> first_choice_content(std::span<const OpenAiChoice> choices, const ChatCaller& caller);
// Every text of the reply (strings and keys) within its field's cap: the one `caps` names, else
// kMaxReplyFieldBytes. The refusal of the first one past it, in words; none when all are within.
std::optional<std::string> reply_field_refusal(const nlohmann::json& reply, std::span<const ReplyFieldCap> caps);
// The same under the caller's caps, the refusal a FieldTooLong error of the caller.
CoreResult<void> check_reply_fields(const nlohmann::json& reply, const ChatCaller& caller);
// The same over a JSON text; a text that does not parse passes, for the caller's own reader to refuse.
CoreResult<void> check_reply_field_text(std::string_view json, const ChatCaller& caller);
// The trimmed content when it is one "{...}", else the span from the first "{" through the last "}".
CoreResult<std::string> extract_json_object(std::string_view content, const ChatCaller& caller);

// ---------------------------------------------------------------------------------------------------
// The whole exchange of an adapter

struct ChatJsonAnswer {
    std::string json;  // the object cut out of the model's content, not yet parsed
    std::optional<UsageFields> usage;
};

template <class T>
struct ChatOutput {
    T output;
    std::optional<UsageFields> usage;
};

// One request, no retry: checks, send, reply, first choice, JSON object.
CoreResult<ChatJsonAnswer> exchange_chat_json(HttpClient& client, const ChatEndpoint& endpoint,
                                              const ChatCaller& caller, std::string_view system_prompt,
                                              std::string_view user_message);

// The answer read strictly as the caller's output record: a repeated key or anything after the object is
// refused. The caller validates the record.
template <class T>
CoreResult<T> read_chat_output(std::string_view json, const ChatCaller& caller) {
    auto value = from_json_text<T>(json);
    if (!value) return std::unexpected(chat_error(caller, ChatFault::Output, value.error().display()));
    return std::move(*value);
}

template <class T>
CoreResult<ChatOutput<T>> exchange_chat(HttpClient& client, const ChatEndpoint& endpoint, const ChatCaller& caller,
                                        std::string_view system_prompt, std::string_view user_message) {
    auto answer = exchange_chat_json(client, endpoint, caller, system_prompt, user_message);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto output = read_chat_output<T>(answer->json, caller);
    if (!output) return std::unexpected(std::move(output.error()));
    return ChatOutput<T>{std::move(*output), answer->usage};
}

}  // namespace pellora::core
