/*
 * Carries one chat completion from endpoint settings to the text of a JSON object. The settings
 * are checked and built into a request, the reply is read in stages (status, JSON, shape, first
 * choice, object text, field lengths), and the first stage that fails ends the exchange. Each
 * failure becomes a CoreError whose wording and kind depend on the ChatCaller, which also supplies
 * the token limit, temperature and field caps. The steps share no mutable state. The HTTP error
 * text doubles as data, since the retry delay is later parsed back out of it.
 */
#include "chat_completion.hpp"

#include <charconv>
#include <cstdlib>

#include <algorithm>

#include <fmt/format.h>

#include "text.hpp"

namespace pellora::core {

// A size difference between head and text is what shows that something was cut. The dots come on
// top of n: a text cut at 512 characters ends up 515 long.
std::string truncate_chars(std::string_view text, size_t n) {
    std::string_view head = text::take_chars(text, n);
    if (head.size() == text.size()) return std::string(text);
    std::string out(head);
    out += "...";
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Error texts and kinds

std::string chat_fault_text(const ChatCaller& caller, ChatFault fault, std::string_view detail) {
    const std::string_view l = caller.label;
    // Classifier callers have their own wording for faults in the reply. Faults not listed here
    // leave this switch and get the labelled wording below.
    if (caller.wording == ChatWording::Classifier) {
        switch (fault) {
            case ChatFault::ReplyJson:
            case ChatFault::ReplyShape:
                return fmt::format("invalid OpenAI-compatible response: {}", detail);
            case ChatFault::NoChoices: return "model returned no choices";
            case ChatFault::NoContent: return "model returned no content";
            case ChatFault::ContentWithoutText: return "model content array did not include text";
            case ChatFault::UnsupportedContent: return "model content was not text";
            default: break;  // the rest are worded like the adapters' (the classifier reads its own JSON)
        }
    }
    switch (fault) {
        case ChatFault::UnsupportedProvider:
            if (caller.wording == ChatWording::Planner)
                return fmt::format("{} provider does not support native tool calling yet: {}", l, detail);
            return fmt::format("{} provider is not supported yet: {}", l, detail);
        case ChatFault::MissingApiKey: return fmt::format("{} API key is required", l);
        case ChatFault::MissingModel: return fmt::format("{} model is required", l);
        // The detail is already a full sentence here, as it is for FieldTooLong, so no label is
        // added.
        case ChatFault::Transport: return std::string(detail);
        case ChatFault::ReplyJson: return fmt::format("invalid {} response JSON: {}", l, detail);
        case ChatFault::ReplyShape: return fmt::format("invalid {} chat response: {}", l, detail);
        case ChatFault::NoChoices: return fmt::format("{} returned no choices", l);
        case ChatFault::NoContent: return fmt::format("{} returned no content", l);
        case ChatFault::ContentWithoutText: return fmt::format("{} content array did not include text", l);
        case ChatFault::UnsupportedContent: return fmt::format("unsupported {} content shape: {}", l, detail);
        case ChatFault::NoJson: return fmt::format("{} output did not include JSON", l);
        case ChatFault::IncompleteJson: return fmt::format("{} output did not include complete JSON", l);
        case ChatFault::Output: return fmt::format("invalid {} output: {}", l, detail);
        case ChatFault::FieldTooLong: return std::string(detail);
    }
    // Reached only by a fault value that has no case above.
    return std::string(detail);
}

// Provider and transport faults are Adapter errors and missing settings are Validation errors
// whoever calls; everything about the reply's content takes the kind the caller chose.
CoreErrorKind chat_fault_kind(const ChatCaller& caller, ChatFault fault) {
    switch (fault) {
        case ChatFault::UnsupportedProvider:
        case ChatFault::Transport: return CoreErrorKind::Adapter;
        case ChatFault::MissingApiKey:
        case ChatFault::MissingModel: return CoreErrorKind::Validation;
        default: return caller.kind;
    }
}

CoreError chat_error(const ChatCaller& caller, ChatFault fault, std::string_view detail) {
    return CoreError(chat_fault_kind(caller, fault), chat_fault_text(caller, fault, detail));
}

namespace {
// Shared by the function that writes the delay and the one that reads it back, so the two cannot
// drift apart.
constexpr std::string_view kRetryAfterOpen = "(Retry-After: ";
}  // namespace

// With status 429 and a delay of 30 the head reads "... API returned HTTP 429 (Retry-After: 30 s):
// " and the shortened body follows. retry_after_seconds depends on this layout, so change both
// together.
CoreError chat_http_status_error(const ChatCaller& caller, long status, std::string_view body,
                                 std::optional<int64_t> retry_after) {
    const bool classifier = caller.wording == ChatWording::Classifier;
    const std::string wait = retry_after ? fmt::format(" {}{} s)", kRetryAfterOpen, *retry_after) : std::string();
    std::string message = fmt::format("{} API returned HTTP {}{}: {}",
                                      classifier ? "OpenAI-compatible" : caller.label, status, wait,
                                      truncate_chars(body, 512));
    return CoreError(classifier ? caller.kind : CoreErrorKind::Adapter, std::move(message));
}

// Recovers the delay from the text made by chat_http_status_error; gives nullopt for other errors
// and for status errors without a delay.
std::optional<int64_t> retry_after_seconds(const CoreError& error) {
    const std::string_view message = error.message();
    // Only in the head that names the status: the quoted body that follows is the endpoint's to word.
    const size_t status = message.find(" API returned HTTP ");
    if (status == std::string_view::npos) return std::nullopt;
    const size_t open = message.find(kRetryAfterOpen, status);
    // 19 is the length of " API returned HTTP ", so the search starts at the status code. When a
    // delay is present, the first ": " found is the one inside the marker itself, which lies after
    // open. In "429: busy (Retry-After: 5" the colon comes before open, so the marker belongs to
    // the body and is ignored.
    const size_t colon = message.find(": ", status + 19);
    if (open == std::string_view::npos || (colon != std::string_view::npos && colon < open)) return std::nullopt;
    const std::string_view digits = message.substr(open + kRetryAfterOpen.size());
    int64_t seconds = 0;
    // Parsing stops at the first non-digit, so the " s)" after the number does no harm. A number
    // too large for int64_t sets ec and yields nullopt.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec != std::errc{} || end == digits.data()) return std::nullopt;
    return seconds;
}

// Rewords a time-out so that it names the limit that applied; other transport errors keep their
// own message.
CoreError chat_transport_error(const ChatCaller& caller, const CoreError& transport, std::chrono::milliseconds limit) {
    // libcurl's words for a time-out after the connection stood ("Operation timed out after N
    // milliseconds with M bytes received"); a connection or a name look-up that timed out is the network's.
    if (transport.message().find("Operation timed out") == std::string::npos)
        return chat_error(caller, ChatFault::Transport, transport.message());
    // Raised to the client's minimum first, then rounded up to whole seconds: if the minimum is no
    // higher, a limit of 1500 ms is reported as 2 s.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(std::max(limit, HttpRequest::kMinTimeout)).count();
    return chat_error(caller, ChatFault::Transport,
                      fmt::format("HTTP request failed: Timeout was reached: {} {} s to answer", kModelTookTooLong,
                                  seconds));
}

// ---------------------------------------------------------------------------------------------------
// Request

CoreResult<void> check_chat_endpoint(const ChatEndpoint& endpoint, const ChatCaller& caller) {
    // Trimmed and lower-cased for the comparison, so " OpenAI " is accepted; an error quotes this
    // normalised form. The checks run in the order provider, key, model, and only the first
    // problem is reported.
    const std::string provider = text::ascii_lowercase(text::trim(endpoint.provider));
    if (provider != "openai_compatible" && provider != "openai" && provider != "custom")
        return std::unexpected(chat_error(caller, ChatFault::UnsupportedProvider, provider));
    if (text::is_blank(endpoint.api_key)) return std::unexpected(chat_error(caller, ChatFault::MissingApiKey));
    if (text::is_blank(endpoint.model)) return std::unexpected(chat_error(caller, ChatFault::MissingModel));
    return {};
}

// Accepts a base with or without the endpoint path. "/v1//" and "/v1" both become
// "/v1/chat/completions", and a base that already ends in the suffix is not extended a second
// time. The slashes must go first, or "/chat/completions/" would miss the suffix test.
std::string chat_completions_url(std::string_view base_url) {
    constexpr std::string_view kSuffix = "/chat/completions";
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    std::string url(base_url);
    if (!base_url.ends_with(kSuffix)) url += kSuffix;
    return url;
}

std::chrono::milliseconds chat_timeout(uint64_t timeout_seconds) {
    // Far beyond any sensible time-out, and small enough that the milliseconds cannot overflow.
    constexpr uint64_t kMaxSeconds = uint64_t{1} << 40;
    // Zero becomes one second. The upper bound also keeps the cast to int64_t in range, and 2^40 s
    // is about 1.1e15 ms, well below the int64_t maximum of about 9.2e18.
    const uint64_t seconds = std::clamp<uint64_t>(timeout_seconds, 1, kMaxSeconds);
    return std::chrono::seconds(static_cast<int64_t>(seconds));
}

// Puts the system message before the user message. user_content is JSON rather than text, so a
// caller can pass a plain string or an array of content parts.
nlohmann::json chat_messages(std::string_view system_prompt, nlohmann::json user_content) {
    nlohmann::json messages = nlohmann::json::array();
    // nlohmann reads a braced list of pairs that each start with a string as an object, so this
    // appends one object with two keys.
    messages.push_back({{"content", std::string(system_prompt)}, {"role", "system"}});
    messages.push_back({{"content", std::move(user_content)}, {"role", "user"}});
    return messages;
}

nlohmann::json chat_request_object(std::string_view model, nlohmann::json messages, const ChatCaller& caller) {
    nlohmann::json body = nlohmann::json::object();
    body["max_tokens"] = caller.max_tokens;
    body["messages"] = std::move(messages);
    body["model"] = std::string(model);
    // Left out entirely unless the caller asks for it, as is the temperature below, so the
    // endpoint's own default applies.
    if (caller.json_response_format) body["response_format"] = {{"type", "json_object"}};
    if (caller.temperature) body["temperature"] = *caller.temperature;
    return body;
}

HttpRequest chat_http_request(std::string url, std::string_view api_key, const nlohmann::json& body,
                              std::chrono::milliseconds timeout) {
    HttpRequest request = HttpRequest::post(std::move(url), write_value_text(body), "application/json");
    // Trimmed because check_chat_endpoint only rejects a blank key; a stray newline around a
    // pasted key would otherwise end up in the token.
    request.bearer_token = std::string(text::trim(api_key));
    request.timeout = timeout;
    // Bounds how much of a reply is accepted, whatever the endpoint sends.
    request.max_response_bytes = kMaxModelReplyBytes;
    return request;
}

// The environment variable wins only if, once trimmed, it is entirely a number that fits: " 90 "
// gives 90, while "90s", "-1", an empty value or an overflow give the fallback. "0" is returned as
// 0, and chat_timeout later raises it to one second.
uint64_t configured_model_timeout_seconds(uint64_t fallback) {
    const char* value = std::getenv("PELLORA_OPENAI_TIMEOUT_SECONDS");
    if (!value) return fallback;
    const std::string_view digits = text::trim(value);
    uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return fallback;
    return seconds;
}

// Checks the endpoint before building anything, so an endpoint that fails never gets as far as a
// request.
CoreResult<HttpRequest> build_chat_request(const ChatEndpoint& endpoint, const ChatCaller& caller,
                                           std::string_view system_prompt, std::string_view user_message) {
    if (auto checked = check_chat_endpoint(endpoint, caller); !checked) return std::unexpected(checked.error());
    const nlohmann::json body =
        chat_request_object(endpoint.model, chat_messages(system_prompt, std::string(user_message)), caller);
    return chat_http_request(chat_completions_url(endpoint.base_url), endpoint.api_key, body,
                             chat_timeout(endpoint.timeout_seconds));
}

// ---------------------------------------------------------------------------------------------------
// Reply

JsonStatus json_read(const JsonNode& n, OpenAiMessage& out) {
    // The content is kept as raw JSON because it may be a string, an array of parts or null;
    // first_choice_content sorts those out.
    return read_struct(n, "struct OpenAiMessage", {field("content", out.content)});
}

JsonStatus json_read(const JsonNode& n, OpenAiChoice& out) {
    return read_struct(n, "struct OpenAiChoice", {field("message", out.message)});
}

JsonStatus json_read(const JsonNode& n, OpenAiChatResponse& out) {
    return read_struct(n, "struct OpenAiChatResponse", {field("choices", out.choices)});
}

// Yields the parsed document together with the usage, leaving the shape of the answer to the
// caller. A status outside 200 to 299 is reported before any parsing, so an error body need not be
// JSON.
CoreResult<ChatReplyDocument> read_chat_reply_document(const HttpResponse& response, const ChatCaller& caller,
                                                       std::string_view provider) {
    // The body is read whole before the status is looked at, so an error reply is quoted.
    if (response.status < 200 || response.status > 299)
        return std::unexpected(
            chat_http_status_error(caller, response.status, response.body, response.retry_after_seconds));
    auto document = JsonDocument::parse(response.body);
    if (!document) return std::unexpected(chat_error(caller, ChatFault::ReplyJson, document.error().display()));
    // Unreadable usage leaves the usage absent; it never fails the call.
    auto usage = parse_provider_usage(provider, document->root().to_value());
    // The usage has to be computed before this line, because the document it is read from is moved
    // away here.
    return ChatReplyDocument{std::move(*document), usage};
}

// Separates two kinds of bad reply: text that is not JSON fails in the first step as ReplyJson,
// and JSON that does not fit OpenAiChatResponse fails in the second.
CoreResult<ChatReply> read_chat_reply(const HttpResponse& response, const ChatCaller& caller,
                                      std::string_view provider) {
    auto reply = read_chat_reply_document(response, caller, provider);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto shape = read_chat_reply_shape<OpenAiChatResponse>(*reply, caller);
    if (!shape) return std::unexpected(std::move(shape.error()));
    return ChatReply{std::move(*shape), reply->usage};
}

CoreResult<std::string> first_choice_content(std::span<const OpenAiChoice> choices, const ChatCaller& caller) {
    // Only the first choice counts, even when a later one has content and the first has none.
    if (choices.empty()) return std::unexpected(chat_error(caller, ChatFault::NoChoices));
    const auto& content = choices.front().message.content;
    // A missing content and an explicit null count as the same fault.
    if (!content || content->is_null()) return std::unexpected(chat_error(caller, ChatFault::NoContent));
    // An empty string is returned as it is; extract_json_object then reports it as having no JSON.
    if (content->is_string()) return content->get<std::string>();
    if (content->is_array()) {
        std::string gathered;
        for (const auto& part : *content) {
            // Parts that are not objects or have no text string are skipped, not refused: the
            // texts "a" and "b" with an image part between them give "a", a newline and "b".
            if (!part.is_object()) continue;
            auto it = part.find("text");
            if (it == part.end() || !it->is_string()) continue;
            if (!gathered.empty()) gathered += '\n';
            gathered += it->get_ref<const std::string&>();
        }
        if (text::is_blank(gathered)) return std::unexpected(chat_error(caller, ChatFault::ContentWithoutText));
        return gathered;
    }
    // Numbers, booleans and objects end up here, and the error quotes the value as JSON.
    return std::unexpected(chat_error(caller, ChatFault::UnsupportedContent, write_value_text(*content)));
}

CoreResult<std::string> extract_json_object(std::string_view content, const ChatCaller& caller) {
    const std::string_view trimmed = text::trim(content);
    // Shortcut for a bare object. It looks only at the first and last character, so the result may
    // still be invalid JSON.
    if (!trimmed.empty() && trimmed.front() == '{' && trimmed.back() == '}') return std::string(trimmed);
    // Braces are not matched and strings are not looked at: prose and code fences around the object fall
    // away, and whatever stands between the first "{" and the last "}" is left for the strict reader.
    const size_t open = trimmed.find('{');
    if (open == std::string_view::npos) return std::unexpected(chat_error(caller, ChatFault::NoJson));
    const size_t close = trimmed.rfind('}');
    // An opening brace exists by now, so a missing closing brace, or one only before it as in "}
    // {", means the object was cut off.
    if (close == std::string_view::npos || close < open)
        return std::unexpected(chat_error(caller, ChatFault::IncompleteJson));
    // For the content "Sure: {"a":1} ok", open is 6 and close is 12, which keeps 7 characters.
    return std::string(trimmed.substr(open, close - open + 1));
}

// ---------------------------------------------------------------------------------------------------
// The whole exchange

std::optional<std::string> reply_field_refusal(const nlohmann::json& reply, std::span<const ReplyFieldCap> caps) {
    // The first cap whose path matches exactly wins; any other path gets the general limit. A
    // caller's cap can therefore be tighter or looser than that limit.
    auto cap_of = [&](std::string_view path) {
        for (const auto& c : caps)
            if (c.path == path) return c.bytes;
        return kMaxReplyFieldBytes;
    };
    auto refuse = [](std::string_view path, size_t size, size_t cap) {
        return fmt::format("模型回复的字段过长，已拒绝：{}（{} 字节，上限 {} 字节）", path, size, cap);
    };
    // By hand rather than by recursion: the nesting of a reply is the model's to choose.
    std::vector<std::pair<const nlohmann::json*, std::string>> pending{{&reply, ""}};
    while (!pending.empty()) {
        // Moved out before pop_back destroys the entry. The newest entry is taken first, so with
        // two overlong sibling strings the one pushed later is the one named.
        auto [node, path] = std::move(pending.back());
        pending.pop_back();
        if (node->is_string()) {
            // Counted in bytes, not characters: a Chinese character usually takes three in UTF-8.
            // A string exactly as long as its cap passes.
            const size_t size = node->get_ref<const std::string&>().size();
            if (const size_t cap = cap_of(path); size > cap) return refuse(path, size, cap);
        } else if (node->is_array()) {
            // The path carries no index, so one cap such as "items[].title" covers the title of
            // every element.
            for (const auto& element : *node) pending.emplace_back(&element, path + "[]");
        } else if (node->is_object()) {
            for (const auto& [key, value] : node->items()) {
                std::string inner = path.empty() ? key : path + "." + key;
                // Keys are the model's text too, so they are measured as well, but against the
                // general limit and not the caller's caps.
                if (key.size() > kMaxReplyFieldBytes) return refuse(inner, key.size(), kMaxReplyFieldBytes);
                pending.emplace_back(&value, std::move(inner));
            }
        }
    }
    return std::nullopt;
}

CoreResult<void> check_reply_fields(const nlohmann::json& reply, const ChatCaller& caller) {
    if (auto refusal = reply_field_refusal(reply, caller.field_caps))
        return std::unexpected(chat_error(caller, ChatFault::FieldTooLong, *refusal));
    return {};
}

// The arguments make nlohmann return a discarded value instead of throwing. Text that does not
// parse is let through, because this step judges lengths only: success here does not mean the JSON
// is valid, and whoever decodes it must still handle a failure.
CoreResult<void> check_reply_field_text(std::string_view json, const ChatCaller& caller) {
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded()) return {};
    return check_reply_fields(parsed, caller);
}

// Sends one request and returns the object as text, not yet decoded into a type. Errors leave as
// CoreError values already worded for the caller.
CoreResult<ChatJsonAnswer> exchange_chat_json(HttpClient& client, const ChatEndpoint& endpoint,
                                              const ChatCaller& caller, std::string_view system_prompt,
                                              std::string_view user_message) {
    auto request = build_chat_request(endpoint, caller, system_prompt, user_message);
    if (!request) return std::unexpected(std::move(request.error()));

    auto response = client.send(*request);
    // Uses the timeout stored in the request, which chat_timeout has clamped, not the raw endpoint
    // setting.
    if (!response) return std::unexpected(chat_transport_error(caller, response.error(), request->timeout));

    auto reply = read_chat_reply(*response, caller, endpoint.provider);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto content = first_choice_content(reply->response.choices, caller);
    if (!content) return std::unexpected(std::move(content.error()));
    auto json = extract_json_object(*content, caller);
    if (!json) return std::unexpected(std::move(json.error()));
    // Comes after extraction, so only the object is measured and not the prose around it, and
    // before the text is handed to the caller.
    if (auto checked = check_reply_field_text(*json, caller); !checked) return std::unexpected(std::move(checked.error()));
    return ChatJsonAnswer{std::move(*json), reply->usage};
}

}  // namespace pellora::core
