/*
 * Describes the tools the chat planner may call and runs one planning turn against a model. A
 * compile-time table, one row per `ToolName`, is the source of both the lookups and the tool
 * definitions that go out with each request. A conversation opens with the messages of
 * `initial_chat_plan_messages`; `plan_chat_turn_with_model` then sends it in a single POST and
 * narrows the reply in steps: document, shape, first choice, field caps, assistant step. No tool
 * runs here: a step only carries the parsed calls, and `tool_result_message` puts an outcome into
 * the form a later request can carry. The functions share no state beyond the constants.
 */
#include "chat_planner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "text.hpp"
#include "validation_error.hpp"

namespace pellora::core {

namespace {

// ---------------------------------------------------------------------------------------------------
// Catalogue data

constexpr std::string_view kOutputSchema =
    R"({"type":"object","additionalProperties":true,"properties":{"items":{"type":"array"},"item":{"type":"object"},"ok":{"type":"boolean"},"message":{"type":"string"}}})";

// No property is required, so `{}` satisfies this schema. That matters because `parse_tool_call`
// turns missing, null or blank arguments into `{}`. The schemas are plain text to the compiler: a
// typo in one shows only when `tool_definitions` parses it at run time.
constexpr std::string_view kLimitSchema =
    R"({"type":"object","additionalProperties":false,"properties":{"limit":{"type":"integer","minimum":1,"maximum":100}}})";

constexpr std::string_view kIdSchema =
    R"({"type":"object","additionalProperties":false,"properties":{"id":{"type":"string","minLength":1}},"required":["id"]})";

constexpr std::string_view kQuerySchema =
    R"({"type":"object","additionalProperties":false,"properties":{"query":{"type":"string","minLength":1},"limit":{"type":"integer","minimum":1,"maximum":100}},"required":["query"]})";

// The event id may come under any of three spellings. `anyOf` asks for at least one, so an object
// with both `eventId` and `id` also fits; code that reads the arguments has to look under each
// name.
constexpr std::string_view kEventSchema =
    R"({"type":"object","additionalProperties":false,"properties":{"eventId":{"type":"string","minLength":1},"event_id":{"type":"string","minLength":1},"id":{"type":"string","minLength":1}},"anyOf":[{"required":["eventId"]},{"required":["event_id"]},{"required":["id"]}]})";

// Creating and editing share this schema, so it cannot tell the two apart: an object with only
// `id` fits, and so does one with only `utterance`. A `title` counts only together with
// `instruction`. Unknown keys are allowed.
constexpr std::string_view kAssignmentSchema =
    R"({"type":"object","additionalProperties":true,"properties":{"id":{"type":"string","minLength":1},"utterance":{"type":"string","minLength":1},"input":{"type":"object"},"title":{"type":"string","minLength":1},"instruction":{"type":"string","minLength":1}},"anyOf":[{"required":["utterance"]},{"required":["input"]},{"required":["title","instruction"]},{"required":["id"]}]})";

constexpr std::string_view kFocusSchema =
    R"({"type":"object","additionalProperties":true,"properties":{"id":{"type":"string","minLength":1},"title":{"type":"string","minLength":1},"priority":{"type":"string"},"status":{"type":"string"},"waitingOn":{"type":"string"},"keywords":{"type":"array","items":{"type":"string"}}},"anyOf":[{"required":["title"]},{"required":["id"]}]})";

constexpr std::string_view kUtteranceSchema =
    R"({"type":"object","additionalProperties":true,"properties":{"utterance":{"type":"string","minLength":1}},"required":["utterance"]})";

constexpr std::string_view kMemorySchema =
    R"({"type":"object","additionalProperties":true,"properties":{"title":{"type":"string","minLength":1},"summary":{"type":"string","minLength":1},"kind":{"type":"string"},"proposedAction":{"type":"string"},"confidence":{"type":"number","minimum":0,"maximum":1}},"required":["title","summary"]})";

// The two groups of alternatives differ. `anyOf` lets `mailboxId` and `mailbox_id` appear
// together, while `oneOf` wants exactly one body key, so `bodyText` next to `body` does not fit.
// Because `additionalProperties` is false, a new spelling has to be added to `properties` as well
// as to its group.
constexpr std::string_view kNewMailSchema =
    R"({"type":"object","additionalProperties":false,"properties":{"mailboxId":{"type":"string","minLength":1},"mailbox_id":{"type":"string","minLength":1},"subject":{"type":"string","minLength":1},"bodyText":{"type":"string","minLength":1},"body_text":{"type":"string","minLength":1},"body":{"type":"string","minLength":1},"to":{"type":"array","items":{"type":"string","minLength":1},"minItems":1}},"required":["subject","to"],"anyOf":[{"required":["mailboxId"]},{"required":["mailbox_id"]}],"oneOf":[{"required":["bodyText"]},{"required":["body_text"]},{"required":["body"]}]})";

// The empty schema for `value` admits every JSON type, null included, but the key itself must be
// present.
constexpr std::string_view kPreferenceSchema =
    R"({"type":"object","additionalProperties":false,"properties":{"field":{"type":"string","minLength":1},"value":{}},"required":["field","value"]})";

constexpr std::string_view kBodyAccessSchema =
    R"({"type":"object","additionalProperties":false,"properties":{"scope":{"type":"string","enum":["event","sender"]},"target":{"type":"string","minLength":1},"reason":{"type":"string","minLength":1,"maxLength":240}},"required":["scope","target","reason"]})";

// The limit of 4 actions is also stated in the system prompt; change both together. `args` is
// optional, so an action may name a tool without giving its arguments.
constexpr std::string_view kActionsSchema =
    R"({"type":"object","additionalProperties":false,"properties":{"actions":{"type":"array","minItems":1,"maxItems":4,"items":{"type":"object","additionalProperties":false,"properties":{"label":{"type":"string","minLength":1},"tool":{"type":"string","minLength":1},"args":{"type":"object"}},"required":["label","tool"]}}},"required":["actions"]})";

constexpr HarnessAccessLevel kMeta = HarnessAccessLevel::Metadata;
constexpr HarnessAccessLevel kSummary = HarnessAccessLevel::SanitizedSummary;

// Builds one catalogue row. The name is not typed in but looked up in the enum's text table by the
// enumerator's value, so the name sent to the model is the same text that `enum_from_text` reads
// back in `parse_tool_call`. This needs the enumerators to count up from zero in the order of
// those texts.
constexpr ChatToolDescriptor row(ToolName tool, std::string_view title, std::string_view category,
                                 HarnessAccessLevel access, bool confirm, std::string_view input_schema) {
    return ChatToolDescriptor{json_enum_texts(ToolName{})[static_cast<size_t>(tool)],
                              title,
                              input_schema,
                              kOutputSchema,
                              category,
                              tool,
                              access,
                              confirm};
}

using T = ToolName;
// To add a tool, put its row at the position of its enumerator, not at the end of a category. The
// `true` rows are the ones flagged for confirmation; this file only carries the flag and does not
// act on it.
constexpr std::array<ChatToolDescriptor, kToolCount> kCatalogue = {
    row(T::ListThreadLines, "List thread lines", "query", kMeta, false, kLimitSchema),
    row(T::GetThreadDetail, "Get one thread detail", "query", kMeta, false, kIdSchema),
    row(T::ListDecisionItems, "List decision items", "query", kMeta, false, kLimitSchema),
    row(T::ListFocusProjects, "List focus projects", "query", kMeta, false, kLimitSchema),
    row(T::ListAssignments, "List user assignments", "query", kMeta, false, kLimitSchema),
    row(T::SearchEmails, "Search local mail metadata", "query", kSummary, false, kQuerySchema),
    row(T::GetMailEventDetail, "Get one mail event detail", "query", kSummary, false, kIdSchema),
    row(T::GetAuditTrail, "Get audit trail", "query", kMeta, false, kIdSchema),
    row(T::SummarizeRecentInbox, "Summarize recent inbox", "query", kSummary, false, kLimitSchema),
    row(T::TriggerSynthesizeThreads, "Trigger thread synthesis", "trigger", kSummary, false, kLimitSchema),
    row(T::TriggerReviewAssignment, "Trigger assignment review", "trigger", kSummary, false, kIdSchema),
    row(T::TriggerExtractDecision, "Trigger decision extraction", "trigger", kSummary, false, kEventSchema),
    row(T::CreateAssignment, "Create assignment candidate", "assignment", kMeta, false, kAssignmentSchema),
    row(T::EditAssignment, "Edit assignment candidate", "assignment", kMeta, false, kAssignmentSchema),
    row(T::CreateFocusProject, "Create focus project", "focus", kMeta, false, kFocusSchema),
    row(T::EditFocusProject, "Edit focus project", "focus", kMeta, false, kFocusSchema),
    row(T::ProposeRule, "Propose mail rule", "rule", kMeta, false, kUtteranceSchema),
    row(T::ProposeMemoryItem, "Propose memory item", "memory", kMeta, false, kMemorySchema),
    row(T::DraftReply, "Draft reply without sending", "compose", kSummary, false, kEventSchema),
    row(T::DraftFreshEmail, "Draft new email without sending", "compose", kMeta, false, kNewMailSchema),
    row(T::UpdateUserPreference, "Update whitelisted preference", "settings", kMeta, true, kPreferenceSchema),
    row(T::CancelAssignment, "Cancel assignment", "assignment", kMeta, true, kIdSchema),
    row(T::DismissDecisionItem, "Dismiss decision item", "decision", kMeta, true, kIdSchema),
    row(T::ArchiveFocusProject, "Archive focus project", "focus", kMeta, true, kIdSchema),
    row(T::DeleteMemoryItem, "Delete memory item", "memory", kMeta, true, kIdSchema),
    row(T::DismissAgentAsk, "Dismiss agent ask", "ask", kMeta, true, kIdSchema),
    row(T::ListMemoryItems, "List user memory items", "memory", kMeta, false, kLimitSchema),
    row(T::RetrieveMemory, "Search user memory items by query", "memory", kMeta, false, kQuerySchema),
    row(T::RequestBodyAccess, "Ask the user for permission to read a mail body before answering", "privacy",
        kMeta, false, kBodyAccessSchema),
    row(T::ProposeActions,
        "Surface recommended follow-up actions as clickable buttons; does not execute anything itself",
        "suggest", kMeta, false, kActionsSchema),
};

// Row i must describe tool i: lookups index the table by tool number.
constexpr bool rows_in_tool_order() {
    for (size_t i = 0; i < kCatalogue.size(); ++i)
        if (static_cast<size_t>(kCatalogue[i].tool) != i) return false;
    return true;
}
// Stops the build when a row is out of place. If the row of tool 3 were left out, index 3 would
// hold tool 4, and since 4 != 3 the check fails. Without it `chat_tool_descriptor` would quietly
// return another tool's schema, access level and confirm flag.
static_assert(rows_in_tool_order());

// Sent word for word as the system message. It names tools, arguments and context keys literally,
// such as `propose_actions`, `utterance` and `context.preloaded_memory_titles`, so renaming one of
// these in the schemas or in the `json_write` of `ChatPlanContext` calls for the same change here.
constexpr std::string_view kPlannerSystemPrompt = R"PROMPT(你是PelChat PelChat，Pellora 内部的对话助手。

你通过 provider 原生工具调用协议工作：需要查询或改变状态时调用已注册工具；给用户看的回答直接写在 assistant content 中。不要把工具调用包装成 JSON 文本，不要在正文里伪造工具结果。

把建议变成按钮：当你在回答里建议用户做某件能映射到工具的事（登记待办 create_assignment、拟规则 propose_rule、起草回复 draft_reply、记一条记忆 propose_memory_item、取消/忽略某项等），不要只在正文里问“要不要……？”，而要调用 propose_actions 把这些选项作为可点按钮挂到本轮回答上。规则：

- propose_actions 只产出按钮、不执行任何动作；真正执行发生在用户点击时（破坏性动作届时仍走确认门控）。
- 每个建议项填 `label`（简短中文动作短语，如“登记报销催办为待办”）、`tool`（已注册工具名）、`args`（尽量补全该工具所需参数；create_assignment / propose_rule 可只给 `utterance`）。一次最多 4 个，按相关度排序。
- 不要为纯查询（检索/列表/查看详情）造按钮；不要把正文已经说清的同一动作既用文字追问又落到按钮。
- 调用 propose_actions 后，正文只需简短说明你建议的方向，把“要不要执行”交给按钮，别再用文字重复罗列每个动作。

硬约束：

- 所有改变状态的动作必须通过工具调用，不能在文字里声称已经完成。
- 只能使用本次请求 tools 中列出的工具名；没有工具就说明缺什么能力。
- 参数不完整、对象不明确、邮箱地址或目标 id 不确定时，直接向用户提问。
- 破坏性或设置类工具由系统根据工具 metadata 做确认门控；你只负责在确有必要时调用对应工具，不要在正文里替用户确认。
- 查询结果只使用工具返回的摘要/元数据；如果确实必须阅读正文才能回答，先调用 `request_body_access` 说明 scope、target 和原因，等用户授权后再继续。
- 用户要求发送邮件时只能起草，不能发送。
- search_emails 返回 events:[] 后，禁止用完全相同 args 重试；只能拆词、去掉次要词或换检索词改写 1 次。改写后仍为空时，明确说没找到，并建议查看主线或待处理决断。
- context.preloaded_memory_titles / context.preloaded_recent_important 只用于决定下一步工具或反问；不要把预注入信息包装成“已查到”的工具结果。)PROMPT";

// Pretty JSON with two spaces per level; scalars exactly as the compact writer prints them.
void append_pretty(std::string& out, const nlohmann::json& value, size_t depth) {
    // `depth` is the level of the line on which the value starts. The function never indents its
    // own opening bracket, because the caller has already written the indentation and, in an
    // object, the key. For example `{"context":{"a":1}}` at depth 0 puts `"context"` after two
    // spaces, `"a"` after four, and the inner closing brace after two.
    const auto indent = [&](size_t level) { out.append(level * 2, ' '); };
    if (value.is_object()) {
        // Without this case an empty object would be spread over two lines with nothing between
        // the braces.
        if (value.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ",\n";
            first = false;
            indent(depth + 1);
            // Keys need the same escaping as string values; a quote or a line break in a raw key
            // would break the JSON.
            append_json_string(out, it.key());
            out += ": ";
            append_pretty(out, it.value(), depth + 1);
        }
        out += '\n';
        // The closing brace goes back to the level of the line that opened the object, one less
        // than its members.
        indent(depth);
        out += '}';
    } else if (value.is_array()) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ",\n";
            first = false;
            indent(depth + 1);
            append_pretty(out, element, depth + 1);
        }
        out += '\n';
        indent(depth);
        out += ']';
    } else {
        out += write_value_text(value);
    }
}

// Reads one entry of `tool_calls` and stops at the first fault, in the order id, type, function,
// name, arguments. The arguments are only brought to a JSON object here; they are not compared
// with the tool's `input_schema`.
CoreResult<ChatPlannerToolCall> parse_tool_call(const nlohmann::json& call) {
    ChatPlannerToolCall out;
    // Testing for an object and for the key first keeps `at` from throwing on a reply of the wrong
    // shape. Once past the id check, `call` is known to be an object, which the lookups below rely
    // on.
    const nlohmann::json* id = call.is_object() && call.contains("id") ? &call.at("id") : nullptr;
    if (!id || !id->is_string() || text::is_blank(id->get_ref<const std::string&>()))
        return std::unexpected(invalid("chat planner tool_call missing id"));
    out.id = std::string(text::trim(id->get_ref<const std::string&>()));

    // Some providers leave "type" out; anything but "function" as a text is a kind of call we cannot run.
    if (auto type = call.find("type"); type != call.end() && type->is_string() && *type != "function")
        return std::unexpected(invalid(fmt::format("chat planner tool_call has unsupported type: {}",
                                                   type->get_ref<const std::string&>())));

    auto function = call.find("function");
    if (function == call.end()) return std::unexpected(invalid("chat planner tool_call missing function"));
    // A `function` that is null or a string ends up here too and is reported as a missing name,
    // not as a missing function.
    const nlohmann::json* name =
        function->is_object() && function->contains("name") ? &function->at("name") : nullptr;
    if (!name || !name->is_string() || text::is_blank(name->get_ref<const std::string&>()))
        return std::unexpected(invalid("chat planner tool_call missing function.name"));
    // A view into `call`, not a copy; it stays valid because `call` outlives this function and is
    // not changed.
    const std::string_view tool_name = text::trim(name->get_ref<const std::string&>());
    // The model's text becomes an enumerator here, so a name outside the enum never gets into a
    // step.
    auto tool = enum_from_text<ToolName>(tool_name);
    if (!tool)
        return std::unexpected(
            invalid(fmt::format("AI tried to call unregistered PelChat tool: {}", tool_name)));
    out.tool = *tool;

    // Arguments come in three usable forms: nothing (absent, null or a blank string), which gives
    // `{}`; a string holding JSON, the usual form of the protocol; or an object already decoded,
    // which is copied. A number, a boolean or an array is refused.
    const auto arguments = function->find("arguments");
    if (arguments == function->end() || arguments->is_null()) {
        out.args = nlohmann::json::object();
    } else if (arguments->is_string()) {
        const std::string& raw = arguments->get_ref<const std::string&>();
        if (text::is_blank(raw)) {
            out.args = nlohmann::json::object();
        } else {
            auto parsed = JsonDocument::parse(raw);
            if (!parsed)
                return std::unexpected(invalid(fmt::format(
                    "chat planner tool_call arguments are invalid JSON: {}", parsed.error().display())));
            out.args = parsed->root().to_value();
            // Valid JSON is not enough: the string `[1]` parses but is no set of named arguments,
            // so it is refused.
            if (!out.args.is_object()) return std::unexpected(invalid("tool args must be a JSON object"));
        }
    } else if (arguments->is_object()) {
        out.args = *arguments;
    } else {
        return std::unexpected(invalid("chat planner tool_call arguments must be a JSON object string"));
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Catalogue

std::span<const ChatToolDescriptor> chat_tool_catalogue() {
    // The span refers to a constant with static storage, so callers may keep it for as long as the
    // program runs.
    return kCatalogue;
}

const ChatToolDescriptor& chat_tool_descriptor(ToolName tool) {
    // There is no range check: the reference is valid only for a real enumerator. For a number
    // from elsewhere use the overload below.
    return kCatalogue[tool_number(tool)];
}

const ChatToolDescriptor* chat_tool_descriptor(uint32_t tool_id) {
    // For numbers that may not belong to a tool: anything at or past the table's size gives null,
    // which the caller must test. The parameter is unsigned, so a negative number converted to it
    // wraps to a huge value and gives null too.
    return tool_id < kCatalogue.size() ? &kCatalogue[tool_id] : nullptr;
}

// Keeps the order of `rows`. One schema that does not parse fails the whole list, with the tool's
// name in the error, so a request never goes out with a tool silently left out.
CoreResult<std::vector<nlohmann::json>> tool_definitions(std::span<const ChatToolDescriptor> rows) {
    std::vector<nlohmann::json> definitions;
    definitions.reserve(rows.size());
    for (const auto& r : rows) {
        auto schema = JsonDocument::parse(r.input_schema);
        if (!schema)
            return std::unexpected(invalid(fmt::format("invalid PelChat tool input schema for {}: {}", r.name,
                                                       schema.error().display())));
        // The row's title serves as the description, so it is the text by which the model chooses
        // a tool. A brace list made only of pairs that begin with a string becomes a JSON object;
        // a lone value among them would turn it into an array.
        nlohmann::json function = {{"name", std::string(r.name)},
                                   {"description", std::string(r.title)},
                                   {"parameters", schema->root().to_value()}};
        definitions.push_back({{"type", "function"}, {"function", std::move(function)}});
    }
    return definitions;
}

CoreResult<std::vector<nlohmann::json>> planner_tool_definitions() {
    return tool_definitions(kCatalogue);
}

// ---------------------------------------------------------------------------------------------------
// Planner records

void json_write(JsonWriter& w, const PreloadedImportantMail& v) {
    w.begin_object();
    w.field("subject", v.subject);
    w.field("ai_summary", v.ai_summary);
    w.field("received_at", v.received_at);
    w.end_object();
}

// The order of the fields here is not the order the model sees. `initial_chat_plan_messages` goes
// through a JSON value, whose objects keep their keys sorted, so `active_assignment_titles` comes
// first and `user_text` last.
void json_write(JsonWriter& w, const ChatPlanContext& v) {
    w.begin_object();
    w.field("session_id", v.session_id);
    w.field("user_text", v.user_text);
    w.field("recent_turns", v.recent_turns);
    w.field("active_focus_titles", v.active_focus_titles);
    w.field("active_assignment_titles", v.active_assignment_titles);
    w.field("pending_ask_count", v.pending_ask_count);
    w.field("preloaded_memory_titles", v.preloaded_memory_titles);
    w.field("preloaded_recent_important", v.preloaded_recent_important);
    w.end_object();
}

void json_write(JsonWriter& w, const ChatPlannerToolCall& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("tool", v.tool);
    w.field("args", v.args);
    w.end_object();
}

void json_write(JsonWriter& w, const AssistantStep& v) {
    w.begin_object();
    w.field("reasoning_blob", v.reasoning_blob);
    w.field("content", v.content);
    w.field("tool_calls", v.tool_calls);
    w.field("raw_message", v.raw_message);
    w.end_object();
}

// The planner reads choices into a shape of its own because it needs the whole message: role,
// reasoning and tool calls as well as the content. The message is checked later, in
// `parse_assistant_step`.
JsonStatus chat_planner::json_read(const JsonNode& n, OpenAiChoice& out) {
    return read_struct(n, "struct OpenAiChoice", {field("message", out.message)});
}

JsonStatus chat_planner::json_read(const JsonNode& n, OpenAiChatResponse& out) {
    return read_struct(n, "struct OpenAiChatResponse", {field("choices", out.choices)});
}

std::string chat_planner::truncate_chars(std::string_view text) {
    // The `core::` is needed: inside `chat_planner` a plain `truncate_chars` would find this
    // one-argument function and hide the two-argument one.
    return core::truncate_chars(text, 512);
}

// ---------------------------------------------------------------------------------------------------
// Planner

std::string_view chat_planner_system_prompt() {
    return kPlannerSystemPrompt;
}

std::vector<nlohmann::json> initial_chat_plan_messages(const ChatPlanContext& context) {
    // If the context cannot be turned into a JSON value, the user message is `{}` and the turn
    // still goes ahead. On success the placeholder has to be cleared first, because
    // `append_pretty` only appends.
    std::string text = "{}";
    if (auto value = to_json_value(context)) {
        text.clear();
        append_pretty(text, nlohmann::json{{"context", std::move(*value)}}, 0);
    }
    // The system prompt comes first, then the context as the user message. The context is JSON
    // text inside a string, not a nested object, as message content has to be text here.
    return {nlohmann::json{{"content", std::string(kPlannerSystemPrompt)}, {"role", "system"}},
            nlohmann::json{{"content", std::move(text)}, {"role", "user"}}};
}

CoreResult<nlohmann::json> chat_plan_request_body(std::string_view model,
                                                  std::span<const nlohmann::json> messages) {
    auto tools = planner_tool_definitions();
    if (!tools) return std::unexpected(std::move(tools.error()));
    // Started as an array on purpose: a default JSON value is null and would stay null if
    // `messages` were empty.
    nlohmann::json conversation = nlohmann::json::array();
    for (const auto& m : messages) conversation.push_back(m);
    // The caller constants give the planner a limit of 2048 tokens and neither a temperature nor a
    // JSON response format, so the answer can be plain prose.
    nlohmann::json body = chat_request_object(model, std::move(conversation), chat_callers::kChatPlanner);
    // "auto" leaves the model free to answer in text, to call tools or to do both;
    // `parse_assistant_step` accepts each of these.
    body["tool_choice"] = "auto";
    body["tools"] = std::move(*tools);
    return body;
}

// Makes one attempt, and each step returns its own error unchanged. `validate_chat_plan_output` is
// not called here.
CoreResult<ChatPlanModelOutput> plan_chat_turn_with_model(HttpClient& client,
                                                          const ChatPlannerModelEndpoint& endpoint,
                                                          std::span<const nlohmann::json> messages) {
    const ChatCaller& caller = chat_callers::kChatPlanner;
    // Endpoint and messages are checked before the body is built, so a missing key or an empty
    // conversation fails without any network traffic.
    if (auto checked = check_chat_endpoint(endpoint, caller); !checked)
        return std::unexpected(checked.error());
    if (messages.empty()) return std::unexpected(invalid("chat planner messages are required"));

    auto body = chat_plan_request_body(endpoint.model, messages);
    if (!body) return std::unexpected(std::move(body.error()));
    // The planner asks for no floor of its own; the HTTP client still never waits without a limit.
    constexpr uint64_t kMaxSeconds = uint64_t{1} << 40;
    // The cap keeps two conversions in range. A setting above 2^63 - 1 would turn negative as a
    // signed number, and going from seconds to milliseconds multiplies by 1000: 2^40 seconds is
    // about 1.1e15 ms, well inside 64 bits, while 2^63 - 1 seconds would overflow.
    const auto timeout =
        std::chrono::seconds(static_cast<int64_t>(std::min(endpoint.timeout_seconds, kMaxSeconds)));
    const HttpRequest request = chat_http_request(chat_completions_url(text::trim(endpoint.base_url)),
                                                  endpoint.api_key, *body, timeout);

    auto response = client.send(request);
    // The limit comes from the request actually sent, so an error that names the time allowed
    // names the capped value.
    if (!response) return std::unexpected(chat_transport_error(caller, response.error(), request.timeout));
    auto reply = read_chat_reply_document(*response, caller, endpoint.provider);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto shape = read_chat_reply_shape<chat_planner::OpenAiChatResponse>(*reply, caller);
    if (!shape) return std::unexpected(std::move(shape.error()));
    auto message = first_choice_message(std::move(*shape));
    if (!message) return std::unexpected(std::move(message.error()));
    // Must come before `parse_assistant_step`, which copies the texts and decodes the arguments.
    // It is given the message and not the whole reply because the planner's cap paths, such as
    // `tool_calls[].function.arguments`, start at the message.
    if (auto checked = check_reply_fields(*message, caller); !checked) return std::unexpected(std::move(checked.error()));
    auto step = parse_assistant_step(std::move(*message));
    if (!step) return std::unexpected(std::move(step.error()));
    return ChatPlanModelOutput{std::move(*step), reply->usage};
}

// Takes the response by value so that the message can be moved out instead of copied. Choices
// after the first are dropped.
CoreResult<nlohmann::json> first_choice_message(chat_planner::OpenAiChatResponse response) {
    if (response.choices.empty()) return std::unexpected(invalid("chat planner response has no choices"));
    return std::move(response.choices.front().message);
}

// Turns a raw message into a step, or refuses it whole. Everything the step needs is copied out
// first, and the message itself is moved into the step at the end.
CoreResult<AssistantStep> parse_assistant_step(nlohmann::json message) {
    AssistantStep step;
    const nlohmann::json* role =
        message.is_object() && message.contains("role") ? &message.at("role") : nullptr;
    if (!role || !role->is_string()) return std::unexpected(invalid("chat planner message missing role"));
    if (*role != "assistant")
        return std::unexpected(invalid(fmt::format("chat planner first choice role must be assistant, got {}",
                                                   role->get_ref<const std::string&>())));

    // Absent, null and blank content all leave `step.content` empty, which is normal when the
    // model only calls tools. Content as a list of parts is refused here, although
    // `first_choice_content` accepts it for other callers.
    if (auto content = message.find("content"); content != message.end() && !content->is_null()) {
        if (!content->is_string())
            return std::unexpected(invalid("chat planner message content must be string or null"));
        const std::string_view trimmed = text::trim(content->get_ref<const std::string&>());
        if (!trimmed.empty()) step.content = std::string(trimmed);
    }
    // Taken over as it stands, with no check of its type.
    if (auto reasoning = message.find("reasoning_content"); reasoning != message.end())
        step.reasoning_blob = *reasoning;

    // A `tool_calls` that is null or not an array counts as no calls. The message then passes only
    // if it has content.
    if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
        for (const auto& call : *calls) {
            auto parsed = parse_tool_call(call);
            // One bad call discards the entire step, including its text and the calls already
            // read, so a step never holds just part of what the model asked for.
            if (!parsed) return std::unexpected(std::move(parsed.error()));
            step.tool_calls.push_back(std::move(*parsed));
        }
    }
    // For example, content of `"  "` with an empty `tool_calls` array trims to nothing and is
    // refused here.
    if (!step.content && step.tool_calls.empty())
        return std::unexpected(invalid("chat planner response has neither content nor tool_calls"));
    // Has to stay last: `role`, `content` and the loop above refer to data inside `message`, which
    // is gone after the move. The raw message keeps what the parsed fields lose, such as the
    // untrimmed content and keys this function does not read.
    step.raw_message = std::move(message);
    return step;
}

CoreResult<void> validate_chat_plan_output(const ChatPlanModelOutput& output) {
    const AssistantStep& step = output.step;
    // Tool calls take precedence: when there are some, the text is not looked at, so blank or
    // missing content is fine. A step made by `parse_assistant_step` already meets all the rules
    // below; the checks matter for an output put together in another way.
    if (!step.tool_calls.empty()) {
        for (const auto& call : step.tool_calls) {
            if (text::is_blank(call.id)) return std::unexpected(invalid("tool call id is empty"));
            if (!call.args.is_object()) return std::unexpected(invalid("tool args must be a JSON object"));
        }
        return {};
    }
    if (!step.content) return std::unexpected(invalid("assistant step has neither content nor tool calls"));
    if (text::is_blank(*step.content)) return std::unexpected(invalid("assistant text is empty"));
    return {};
}

// `tool_call_id` must be the id of the call being answered, since the protocol uses it to match
// results with calls. The outcome travels as JSON text in `content`, with the tool's name beside
// it. If the outcome cannot be converted, the content is `{}`, so the call still gets an answer.
nlohmann::json tool_result_message(std::string_view tool_call_id, ToolName tool, const ToolOutcome& outcome) {
    std::string content = "{}";
    if (auto value = to_json_value(outcome))
        content = write_value_text(
            nlohmann::json{{"tool", std::string(enum_text(tool))}, {"outcome", std::move(*value)}});
    return nlohmann::json{
        {"content", std::move(content)}, {"role", "tool"}, {"tool_call_id", std::string(tool_call_id)}};
}

}  // namespace pellora::core
