/*
 * Turns loosely shaped tool calls into ones the chat can run: a slash message becomes a tool with
 * arguments, and raw JSON arguments are read, validated, normalized and compared. The readers
 * build on json_member, so a value of the wrong shape comes out as absent instead of throwing.
 * validate_chat_tool_args uses the same readers but returns no cleaned copy, so whoever runs the
 * tool has to read the arguments through them again. Nothing here keeps state between calls; tool
 * names are resolved against core's catalogue.
 */
#include "service/chat/tool_args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "json.hpp"
#include "text.hpp"

namespace pellora::app {

using core::ChatAttachment;
using core::RichCardKind;
using core::ToolName;
using nlohmann::json;

namespace {

std::string_view tool_text(ToolName tool) {
    return core::chat_tool_descriptor(tool).name;
}

// The name must match the catalogue exactly, case included; anything else is nullopt.
std::optional<ToolName> tool_from_text(std::string_view name) {
    for (const auto& row : core::chat_tool_catalogue())
        if (row.name == name) return row.tool;
    return std::nullopt;
}


AppError missing(std::string_view key) {
    return AppError::validation(fmt::format("缺少参数 {}", key));
}

// Tests presence only: a key whose value is null counts as there, unlike with json_optional_str.
bool has_key(const json& args, std::string_view key) {
    return args.is_object() && args.contains(std::string(key));
}


// The deepest wrapping a call's arguments get in the transcript: a held call inside a confirmation turn.
bool storable_in_turn(ToolName tool, const json& args) {
    // The probe turn is never stored. It is written out and parsed back because the wrapping adds
    // levels of nesting, so arguments that parse on their own may no longer do so inside a stored
    // turn.
    core::ChatContent::Confirmation held;
    held.action_description = "x";
    held.pending_tool_call = {tool, args};
    held.decision = core::ConfirmationDecision::Pending;
    auto turn = core::ChatTurn::create("chat_probe", 1, core::ChatRole::Confirmation, std::move(held));
    auto text = core::to_json_text(turn);
    if (!text) return false;
    return core::JsonDocument::parse(*text).has_value();
}

// JSON equality that keeps integers and floating-point numbers apart.
bool same_json(const json& a, const json& b) {
    const bool a_int = a.is_number_integer();
    const bool b_int = b.is_number_integer();
    // Numbers are handled before the type check because the library keeps signed and unsigned
    // integers as different types: a signed 1 equals an unsigned 1 here, while 1 and 1.0 differ,
    // which plain == would call equal.
    if (a.is_number() && b.is_number()) {
        if (a_int != b_int) return false;
        return a == b;
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // With equal sizes, finding each key of one object in the other proves that the key sets
        // are the same.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_json(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

}  // namespace

// The pointer leads into `v`, so it is good only while `v` lives unchanged. A key holding null
// gives a non-null pointer to a JSON null; nullptr means no such key, or not an object.
const json* json_member(const json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(std::string(key));
    return it == v.end() ? nullptr : &*it;
}

// "/search  May invoice" splits into "/search" and "May invoice" and gives SearchEmails with
// {"query": "May invoice"}. Leading slashes are all dropped, so "//focus" works like "/focus".
// Without a leading slash, or with an unknown word, the result is nullopt.
std::optional<std::pair<ToolName, json>> parse_explicit_chat_tool(std::string_view message) {
    auto text = core::text::trim(message);
    if (text.empty() || text.front() != '/') return std::nullopt;
    std::string_view first = text;
    std::string_view rest;
    for (size_t pos = 0; pos < text.size();) {
        // decode_utf8 moves `pos` past the character, so `at` keeps where it began. The command
        // ends at `at` and the rest starts at `pos`, which cuts out a separator of several bytes
        // whole.
        const size_t at = pos;
        if (core::text::is_whitespace(core::text::decode_utf8(text, pos))) {
            first = text.substr(0, at);
            rest = core::text::trim(text.substr(pos));
            break;
        }
    }
    while (!first.empty() && first.front() == '/') first.remove_prefix(1);

    struct Word {
        std::string_view word;
        ToolName tool;
        std::string_view key;  // empty: no arguments, the rest is ignored
    };
    static constexpr Word kWords[] = {
        {"focus", ToolName::ListFocusProjects, ""},
        {"memory", ToolName::ListMemoryItems, ""},
        {"memories", ToolName::ListMemoryItems, ""},
        {"recall", ToolName::RetrieveMemory, "query"},
        {"search", ToolName::SearchEmails, "query"},
        {"assignment", ToolName::CreateAssignment, "utterance"},
        {"assignments", ToolName::ListAssignments, ""},
        {"dismiss-ask", ToolName::DismissAgentAsk, "id"},
        {"review-assignment", ToolName::TriggerReviewAssignment, "id"},
        {"threads", ToolName::ListThreadLines, ""},
        {"refresh", ToolName::TriggerSynthesizeThreads, ""},
        {"summary", ToolName::SummarizeRecentInbox, ""},
        {"decisions", ToolName::ListDecisionItems, ""},
    };
    for (const auto& w : kWords) {
        // The whole word is compared, so "assignment" and "assignments" stay two commands and the
        // order of the rows does not matter.
        if (w.word != first) continue;
        if (w.key.empty()) return std::pair{w.tool, json::object()};
        // A command that needs text but has none, such as a bare "/search", gives the same nullopt
        // as an unknown word.
        if (rest.empty()) return std::nullopt;
        return std::pair{w.tool, json{{std::string(w.key), std::string(rest)}}};
    }
    return std::nullopt;
}

// The widened id selects the lookup by number, which can come back null; an unregistered id
// becomes a validation error here.
AppResult<const core::ChatToolDescriptor*> chat_tool_descriptor(uint8_t tool_id) {
    const auto* row = core::chat_tool_descriptor(static_cast<uint32_t>(tool_id));
    if (!row) return std::unexpected(AppError::validation("未注册的PelChat工具"));
    return row;
}

// Absent, not a string and blank all give nullopt, so a caller cannot tell them apart; otherwise
// the text comes back trimmed.
std::optional<std::string> json_optional_str(const json& args, std::string_view key) {
    const json* m = json_member(args, key);
    if (!m || !m->is_string()) return std::nullopt;
    auto t = core::text::trim(m->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

AppResult<std::string> require_json_str(const json& args, std::string_view key) {
    auto t = json_optional_str(args, key);
    if (!t) return std::unexpected(missing(key));
    return std::move(*t);
}

// The first key with usable text wins, not the first one present: {"eventId": " ", "id": "e1"}
// gives "e1" when both keys are asked for in that order.
std::optional<std::string> json_first_str(const json& args, std::initializer_list<std::string_view> keys) {
    for (auto k : keys)
        if (auto t = json_optional_str(args, k)) return t;
    return std::nullopt;
}

std::optional<uint64_t> json_optional_u64(const json& args) {
    const json* m = json_member(args, "limit");
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<uint64_t>();
    // Covers integers held as signed, as values built in code may be. Negative numbers, 5.0 and
    // "5" all give nullopt.
    if (m->is_number_integer() && m->get<int64_t>() >= 0) return static_cast<uint64_t>(m->get<int64_t>());
    return std::nullopt;
}

// With a cap of 50, 0 becomes 1 and 200 becomes 50. The fallback is returned unclamped, and `cap`
// must be at least 1 because std::clamp needs ordered bounds.
uint64_t json_limit(const json& args, uint64_t fallback, uint64_t cap) {
    auto n = json_optional_u64(args);
    if (!n) return fallback;
    return std::clamp<uint64_t>(*n, 1, cap);
}

// An integer is accepted and converted; the range is not checked here.
std::optional<double> json_optional_f64(const json& args) {
    const json* m = json_member(args, "confidence");
    if (!m || !m->is_number()) return std::nullopt;
    return m->get<double>();
}

// Strict: one blank or non-string entry refuses the whole list. An empty array passes and gives an
// empty list.
AppResult<std::vector<std::string>> json_string_array(const json& args) {
    const json* m = json_member(args, "to");
    if (!m || !m->is_array()) return std::unexpected(missing("to"));
    std::vector<std::string> out;
    for (const auto& e : *m) {
        if (!e.is_string() || core::text::is_blank(e.get_ref<const std::string&>()))
            return std::unexpected(AppError::validation("to 必须是字符串数组"));
        out.emplace_back(core::text::trim(e.get_ref<const std::string&>()));
    }
    return out;
}

// The lenient counterpart of json_string_array: unusable entries are dropped, and a missing key or
// a value that is no array gives an empty list.
std::vector<std::string> json_optional_string_array(const json& args, std::string_view key) {
    std::vector<std::string> out;
    const json* m = json_member(args, key);
    if (!m || !m->is_array()) return out;
    for (const auto& e : *m) {
        if (!e.is_string()) continue;
        auto t = core::text::trim(e.get_ref<const std::string&>());
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

AppResult<void> validate_chat_tool_args(ToolName tool, const json& args) {
    auto need = [&](std::initializer_list<std::string_view> keys) -> AppResult<void> {
        for (auto k : keys)
            if (auto r = require_json_str(args, k); !r) return std::unexpected(r.error());
        return {};
    };
    // `name` is the spelling the error reports, whichever of the accepted keys was tried.
    auto one_of = [&](std::initializer_list<std::string_view> keys,
                      std::string_view name) -> AppResult<void> {
        if (json_first_str(args, keys)) return {};
        return std::unexpected(missing(name));
    };
    auto checked = [&]() -> AppResult<void> {
        switch (tool) {
            case ToolName::ListThreadLines:
            case ToolName::ListDecisionItems:
            case ToolName::ListFocusProjects:
            case ToolName::ListAssignments:
            case ToolName::SummarizeRecentInbox:
            case ToolName::TriggerSynthesizeThreads:
            case ToolName::ListMemoryItems:
                return {};
            case ToolName::SearchEmails:
            case ToolName::RetrieveMemory:
                return need({"query"});
            case ToolName::CreateFocusProject:
                return need({"title"});
            case ToolName::ProposeRule:
                return need({"utterance"});
            case ToolName::TriggerExtractDecision:
            case ToolName::DraftReply:
                return one_of({"eventId", "event_id", "id"}, "eventId");
            case ToolName::CreateAssignment:
                // A sentence, or an `input` key with whatever value, is enough; without either,
                // both title and instruction must be given.
                if (json_optional_str(args, "utterance") || has_key(args, "input")) return {};
                return need({"title", "instruction"});
            case ToolName::ProposeMemoryItem:
                return need({"title", "summary"});
            case ToolName::DraftFreshEmail: {
                if (auto r = one_of({"mailboxId", "mailbox_id"}, "mailboxId"); !r) return r;
                if (auto r = need({"subject"}); !r) return r;
                if (auto r = one_of({"bodyText", "body_text", "body"}, "bodyText"); !r) return r;
                // Only the array shape is tested here; json_string_array is what refuses bad
                // entries.
                const json* to = json_member(args, "to");
                if (!to || !to->is_array()) return std::unexpected(missing("to"));
                return {};
            }
            case ToolName::UpdateUserPreference:
                if (auto r = need({"field"}); !r) return r;
                // Any JSON value passes, false and null included, so presence is tested rather
                // than text.
                if (!has_key(args, "value")) return std::unexpected(missing("value"));
                return {};
            case ToolName::RequestBodyAccess: {
                auto scope = require_json_str(args, "scope");
                if (!scope) return std::unexpected(scope.error());
                if (*scope != "event" && *scope != "sender")
                    return std::unexpected(AppError::validation("参数 scope 只能是 event 或 sender"));
                return need({"target", "reason"});
            }
            case ToolName::ProposeActions: {
                // One readable action is enough for the call to pass, even when others in the list
                // are unusable.
                const json* actions = json_member(args, "actions");
                if (actions && actions->is_array())
                    for (const auto& item : *actions)
                        if (read_suggested_action(item)) return {};
                return std::unexpected(
                    AppError::validation("建议动作里没有任何可执行项（每项需 label + 已注册的 tool）"));
            }
            default:
                // A tool without a case of its own needs an `id`, so a new tool with other
                // arguments must get a case above.
                return need({"id"});
        }
    };
    if (auto r = checked(); !r) return r;
    // Comes last, so a missing argument is reported before excessive nesting, and it also covers
    // tools that need no arguments.
    if (!storable_in_turn(tool, args))
        return std::unexpected(AppError::validation("工具参数嵌套层级过深，无法保存"));
    return {};
}

// Gives calls that differ only in outer spaces or array order one form: ["b", " a"] and ["a", "b"]
// both become ["a", "b"]. Object keys are left as they are, and numbers, booleans and null pass
// through. Since array order is lost, the result suits comparison, not calls where order matters.
json normalize_chat_tool_args(const json& args) {
    if (args.is_string()) return std::string(core::text::trim(args.get_ref<const std::string&>()));
    if (args.is_array()) {
        std::vector<std::pair<std::string, json>> items;
        for (const auto& e : args) {
            json n = normalize_chat_tool_args(e);
            // std::move is only a cast, so the text is written from `n` before the pair's
            // construction moves it away.
            items.emplace_back(core::write_value_text(n), std::move(n));
        }
        // Sorting by written text gives elements of mixed types one common order; it is not
        // numeric, so 10 comes before 9.
        std::stable_sort(items.begin(), items.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        json out = json::array();
        for (auto& [_, v] : items) out.push_back(std::move(v));
        return out;
    }
    if (args.is_object()) {
        json out = json::object();
        for (auto it = args.begin(); it != args.end(); ++it) out[it.key()] = normalize_chat_tool_args(*it);
        return out;
    }
    return args;
}

// Array order and spaces still count here; to ignore them, pass both sides through
// normalize_chat_tool_args first.
bool chat_args_equal(const json& a, const json& b) {
    return same_json(a, b);
}

// Needs a non-blank label and a registered tool that core allows as a suggestion. Missing args
// become an empty object, and args that are given are taken as they are, without
// validate_chat_tool_args.
std::optional<ChatSuggestedAction> read_suggested_action(const json& item) {
    auto label = json_optional_str(item, "label");
    if (!label) return std::nullopt;
    const json* tool = json_member(item, "tool");
    if (!tool || !tool->is_string()) return std::nullopt;
    auto name = tool_from_text(tool->get_ref<const std::string&>());
    if (!name || !core::is_suggested_action_tool(*name)) return std::nullopt;
    const json* args = json_member(item, "args");
    return ChatSuggestedAction{std::move(*label), *name, args ? *args : json::object()};
}

// Writes the same three keys read_suggested_action reads, with the tool under its catalogue name,
// so the two must change together.
json suggested_action_value(const ChatSuggestedAction& action) {
    return json{
        {"args", action.args}, {"label", action.label}, {"tool", std::string(tool_text(action.tool))}};
}

}  // namespace pellora::app
