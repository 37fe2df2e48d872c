/*
 * Turns chat records into JSON and back, builds new sessions and turns, and answers questions
 * about tools. A record that is one of several shapes goes through read_variant or write_variant
 * with a table of kind texts and ContentCodec, which reaches the read_content or write_content
 * overload for that shape. Some shapes hold further variants, such as the attachments under an
 * assistant text or the outcome of a tool result. Plain records list their fields directly. Each
 * writer and its reader name the same keys, so a key must be changed on both sides at once.
 */
#include "chat.hpp"

#include <array>
#include <string_view>
#include <type_traits>

#include "json_variant.hpp"

namespace pellora::core {
namespace {

// Indexed by tool number, so the order must follow ToolName: entry 18 is "DraftReply", as is
// enumerator 18. The array type refuses a 31st name, but a shorter list would still compile and
// leave empty names at the end.
constexpr std::array<std::string_view, kToolCount> kToolDisplayNames = {
    "ListThreadLines",
    "GetThreadDetail",
    "ListDecisionItems",
    "ListFocusProjects",
    "ListAssignments",
    "SearchEmails",
    "GetMailEventDetail",
    "GetAuditTrail",
    "SummarizeRecentInbox",
    "TriggerSynthesizeThreads",
    "TriggerReviewAssignment",
    "TriggerExtractDecision",
    "CreateAssignment",
    "EditAssignment",
    "CreateFocusProject",
    "EditFocusProject",
    "ProposeRule",
    "ProposeMemoryItem",
    "DraftReply",
    "DraftFreshEmail",
    "UpdateUserPreference",
    "CancelAssignment",
    "DismissDecisionItem",
    "ArchiveFocusProject",
    "DeleteMemoryItem",
    "DismissAgentAsk",
    "ListMemoryItems",
    "RetrieveMemory",
    "RequestBodyAccess",
    "ProposeActions",
};
// Ties the JSON texts of ToolName to kToolCount, so adding a text without raising the count stops
// the build. It compares the number of texts only, not their order.
static_assert(json_enum_texts(ToolName{}).size() == kToolCount);

// --- tool outcomes

constexpr std::string_view kOutcomeKinds[] = {"success", "error"};
// Parallel to kOutcomeKinds and to the alternatives of ToolOutcome::Variant. Only Error is called
// a struct variant here, as a success holds any JSON value.
constexpr std::string_view kOutcomeNames[] = {"ToolOutcome::Success", "struct variant ToolOutcome::Error"};

// A success has no fields of its own: the content is the tool's value itself, whatever JSON it is,
// so there is no shape to expect and the last argument goes unnamed.
JsonStatus read_content(const JsonNode& n, ToolOutcome::Success& o, std::string_view) {
    return json_read(n, o.value);
}
// Writes the bare value with no object around it, to match the reader above. Wrapping it here
// would make a round trip return the wrapper as the value.
void write_content(JsonWriter& w, const ToolOutcome::Success& o) {
    json_write(w, o.value);
}
// ObjectOnly limits the content to the JSON object form, the one form that write_content produces
// for an error.
JsonStatus read_content(const JsonNode& n, ToolOutcome::Error& o, std::string_view expecting) {
    return read_struct(n, expecting, {field("code", o.code), field("message", o.message)},
                       StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const ToolOutcome::Error& o) {
    w.begin_object();
    w.field("code", o.code);
    w.field("message", o.message);
    w.end_object();
}

// --- attachments

constexpr std::string_view kAttachmentKinds[] = {"deep_link", "rich_card", "draft_preview",
                                                 "suggested_action"};
constexpr std::string_view kAttachmentNames[] = {
    "struct variant ChatAttachment::DeepLink", "struct variant ChatAttachment::RichCard",
    "struct variant ChatAttachment::DraftPreview", "struct variant ChatAttachment::SuggestedAction"};
// Catches an alternative added without its kind text. Two texts swapped would still pass, as only
// the counts are compared, so keep both tables in the order of the variant.
static_assert(std::size(kAttachmentKinds) == std::variant_size_v<ChatAttachment::Variant>);

JsonStatus read_content(const JsonNode& n, ChatAttachment::DeepLink& o, std::string_view expecting) {
    return read_struct(n, expecting, {field("route", o.route), field("label", o.label)},
                       StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const ChatAttachment::DeepLink& o) {
    w.begin_object();
    w.field("route", o.route);
    w.field("label", o.label);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, ChatAttachment::RichCard& o, std::string_view expecting) {
    return read_struct(n, expecting,
                       {field("kind", o.kind), field("target_id", o.target_id), field("snippet", o.snippet)},
                       StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const ChatAttachment::RichCard& o) {
    w.begin_object();
    w.field("kind", o.kind);
    w.field("target_id", o.target_id);
    w.field("snippet", o.snippet);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, ChatAttachment::DraftPreview& o, std::string_view expecting) {
    return read_struct(n, expecting,
                       {field("draft_id", o.draft_id), field("subject", o.subject),
                        field("body_text", o.body_text), field("recipients_to", o.recipients_to)},
                       StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const ChatAttachment::DraftPreview& o) {
    w.begin_object();
    w.field("draft_id", o.draft_id);
    w.field("subject", o.subject);
    w.field("body_text", o.body_text);
    w.field("recipients_to", o.recipients_to);
    w.end_object();
}
// The nested call is read as a plain ToolCallSpec. Whether its tool may run from a button is a
// separate question, answered by is_suggested_action_tool.
JsonStatus read_content(const JsonNode& n, ChatAttachment::SuggestedAction& o, std::string_view expecting) {
    return read_struct(n, expecting,
                       {field("label", o.label), field("suggested_tool_call", o.suggested_tool_call)},
                       StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const ChatAttachment::SuggestedAction& o) {
    w.begin_object();
    w.field("label", o.label);
    w.field("suggested_tool_call", o.suggested_tool_call);
    w.end_object();
}

// --- content

constexpr std::string_view kContentKinds[] = {"user_text",   "assistant_text", "tool_call",
                                              "tool_result", "confirmation",   "system"};
// The six names run in step with kContentKinds and ChatContent::Variant. A kind text need not
// equal the role text of a turn: a user's text is "user_text" here but "user" in ChatRole.
constexpr std::string_view kContentNames[] = {
    "struct variant ChatContent::UserText",     "struct variant ChatContent::AssistantText",
    "struct variant ChatContent::ToolCall",     "struct variant ChatContent::ToolResult",
    "struct variant ChatContent::Confirmation", "struct variant ChatContent::System"};
static_assert(std::size(kContentKinds) == std::variant_size_v<ChatContent::Variant>);

JsonStatus read_content(const JsonNode& n, ChatContent::UserText& o, std::string_view expecting) {
    return read_struct(n, expecting, {field("text", o.text)}, StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const ChatContent::UserText& o) {
    w.begin_object();
    w.field("text", o.text);
    w.end_object();
}
// Attachments are variants in their own right, so reading this content leads back into
// read_variant for each one, with the attachment tables.
JsonStatus read_content(const JsonNode& n, ChatContent::AssistantText& o, std::string_view expecting) {
    return read_struct(
        n, expecting,
        {field("text", o.text), field("cites_run_ids", o.cites_run_ids), field("attachments", o.attachments)},
        StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const ChatContent::AssistantText& o) {
    w.begin_object();
    w.field("text", o.text);
    w.field("cites_run_ids", o.cites_run_ids);
    w.field("attachments", o.attachments);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, ChatContent::ToolCall& o, std::string_view expecting) {
    return read_struct(n, expecting,
                       {field("tool", o.tool), field("args", o.args), field("run_id", o.run_id)},
                       StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const ChatContent::ToolCall& o) {
    w.begin_object();
    w.field("tool", o.tool);
    w.field("args", o.args);
    w.field("run_id", o.run_id);
    w.end_object();
}
// The outcome is a variant inside a variant: its own kind, success or error, belongs to the
// outcome field and is apart from the tool_result kind of the content around it.
JsonStatus read_content(const JsonNode& n, ChatContent::ToolResult& o, std::string_view expecting) {
    return read_struct(n, expecting,
                       {field("tool", o.tool), field("run_id", o.run_id), field("outcome", o.outcome)},
                       StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const ChatContent::ToolResult& o) {
    w.begin_object();
    w.field("tool", o.tool);
    w.field("run_id", o.run_id);
    w.field("outcome", o.outcome);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, ChatContent::Confirmation& o, std::string_view expecting) {
    return read_struct(
        n, expecting,
        {field("action_description", o.action_description), field("pending_tool_call", o.pending_tool_call),
         field("decision", o.decision), field("decided_at", o.decided_at)},
        StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const ChatContent::Confirmation& o) {
    w.begin_object();
    w.field("action_description", o.action_description);
    w.field("pending_tool_call", o.pending_tool_call);
    w.field("decision", o.decision);
    w.field("decided_at", o.decided_at);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, ChatContent::System& o, std::string_view expecting) {
    return read_struct(n, expecting, {field("kind", o.kind), field("text", o.text)}, StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const ChatContent::System& o) {
    w.begin_object();
    w.field("kind", o.kind);
    w.field("text", o.text);
    w.end_object();
}

// Every content overload above, for the generic variant reader and writer.
PELLORA_CONTENT_CODEC(ContentCodec);

}  // namespace

// --- tools

std::optional<ToolName> tool_from_number(uint32_t number) {
    // Valid numbers are 0 to 29. Without this check 30 would be cast to a value that names no tool
    // and would index past the end of the display names.
    if (number >= kToolCount) return std::nullopt;
    return static_cast<ToolName>(number);
}

std::string_view tool_display_name(ToolName tool) {
    // No bounds check is made, so the argument must be a real enumerator; a raw number has to go
    // through tool_from_number first.
    return kToolDisplayNames[tool_number(tool)];
}

bool is_suggested_action_tool(ToolName tool) {
    // Compares positions in ToolName, so the answer depends on the order of the enumerators.
    // DraftReply is 18 and lies between 9 and 25, so it may; SearchEmails is 5 and ListMemoryItems
    // is 26, so they may not. A tool inserted between the two ends is let in with no change here.
    return tool_number(tool) >= tool_number(ToolName::TriggerSynthesizeThreads) &&
           tool_number(tool) <= tool_number(ToolName::DismissAgentAsk);
}

void json_write(JsonWriter& w, const ToolCallSpec& v) {
    w.begin_object();
    w.field("tool", v.tool);
    w.field("args", v.args);
    w.end_object();
}
JsonStatus json_read(const JsonNode& n, ToolCallSpec& out) {
    return read_struct(n, "struct ToolCallSpec", {field("tool", out.tool), field("args", out.args)},
                       StructForms::ObjectOnly);
}

void json_write(JsonWriter& w, const ToolOutcome& v) {
    write_variant<ContentCodec>(w, kOutcomeKinds, v.value);
}
JsonStatus json_read(const JsonNode& n, ToolOutcome& out) {
    return read_variant<ContentCodec>(n, "ToolOutcome", kOutcomeKinds, kOutcomeNames, out.value);
}

void json_write(JsonWriter& w, const ChatAttachment& v) {
    write_variant<ContentCodec>(w, kAttachmentKinds, v.value);
}
JsonStatus json_read(const JsonNode& n, ChatAttachment& out) {
    return read_variant<ContentCodec>(n, "ChatAttachment", kAttachmentKinds, kAttachmentNames, out.value);
}

void json_write(JsonWriter& w, const ChatContent& v) {
    write_variant<ContentCodec>(w, kContentKinds, v.value);
}
JsonStatus json_read(const JsonNode& n, ChatContent& out) {
    return read_variant<ContentCodec>(n, "ChatContent", kContentKinds, kContentNames, out.value);
}

// --- sessions and turns

ChatSession ChatSession::active(std::string title) {
    ChatSession s;
    s.id = time::new_id("chat");
    s.status = ChatSessionStatus::Active;
    s.started_at = time::now();
    // Copied rather than read again, so a new session has equal start and activity times; a second
    // time::now() could differ.
    s.last_activity_at = s.started_at;
    s.title = std::move(title);
    return s;
}

// A second call replaces both times, and the first archive time is lost. The title, the start time
// and the turn count stay as they were.
void ChatSession::archive() {
    status = ChatSessionStatus::Archived;
    archived_at = time::now();
    last_activity_at = time::now();
}

// seq is stored as the caller gives it; neither its uniqueness nor its order within the session is
// looked at here. The cost and the origin run id start empty.
ChatTurn ChatTurn::create(std::string session_id, uint32_t seq, ChatRole role, ChatContent content) {
    ChatTurn t;
    t.id = time::new_id("turn");
    t.session_id = std::move(session_id);
    t.seq = seq;
    t.role = role;
    t.content = std::move(content);
    t.created_at = time::now();
    return t;
}

ChatTurn ChatTurn::with_cost(std::optional<ChatTurnCost> new_cost) const& {
    ChatTurn copy = *this;
    // std::move picks the && overload below, which keeps the assignment in one place. A plain
    // copy.with_cost(...) would choose this overload again and recurse without end.
    return std::move(copy).with_cost(std::move(new_cost));
}

ChatTurn ChatTurn::with_cost(std::optional<ChatTurnCost> new_cost) && {
    cost = std::move(new_cost);
    // *this is an lvalue even in a && method, so the move is needed to hand the strings and
    // content over instead of copying them. The turn it was called on is left moved-from.
    return std::move(*this);
}

void json_write(JsonWriter& w, const ChatTurnCost& v) {
    w.begin_object();
    w.field("model", v.model);
    w.field("totalTokens", v.total_tokens);
    w.end_object();
}
JsonStatus json_read(const JsonNode& n, ChatTurnCost& out) {
    return read_struct(n, "struct ChatTurnCost",
                       {field("model", out.model), field("totalTokens", out.total_tokens)},
                       StructForms::ObjectOnly);
}

void json_write(JsonWriter& w, const ChatSession& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("status", v.status);
    w.field("started_at", v.started_at);
    w.field("last_activity_at", v.last_activity_at);
    w.field("archived_at", v.archived_at);
    w.field("title", v.title);
    w.field("turn_count", v.turn_count);
    w.field("total_cost_estimate", v.total_cost_estimate);
    w.end_object();
}
JsonStatus json_read(const JsonNode& n, ChatSession& out) {
    return read_struct(n, "struct ChatSession",
                       {
                           field("id", out.id),
                           field("status", out.status),
                           field("started_at", out.started_at),
                           field("last_activity_at", out.last_activity_at),
                           field("archived_at", out.archived_at),
                           field("title", out.title),
                           field("turn_count", out.turn_count),
                           field("total_cost_estimate", out.total_cost_estimate),
                       },
                       StructForms::ObjectOnly);
}

void json_write(JsonWriter& w, const ChatTurn& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("session_id", v.session_id);
    w.field("seq", v.seq);
    w.field("role", v.role);
    w.field("content", v.content);
    w.field("origin_run_id", v.origin_run_id);
    w.field("cost", v.cost);
    w.field("created_at", v.created_at);
    w.end_object();
}
// content is read on its own, without a look at role, so a user role with a tool_call content is
// read as it stands.
JsonStatus json_read(const JsonNode& n, ChatTurn& out) {
    return read_struct(n, "struct ChatTurn",
                       {
                           field("id", out.id),
                           field("session_id", out.session_id),
                           field("seq", out.seq),
                           field("role", out.role),
                           field("content", out.content),
                           field("origin_run_id", out.origin_run_id),
                           field("cost", out.cost),
                           field("created_at", out.created_at),
                       },
                       StructForms::ObjectOnly);
}

}  // namespace pellora::core
