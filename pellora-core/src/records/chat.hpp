// PelChat transcripts: sessions, numbered turns, their content, the closed list of tools, tool calls and
// outcomes, and the attachments shown under assistant replies.
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ai_router.hpp"
#include "error.hpp"
#include "json.hpp"
#include "time.hpp"

namespace pellora::core {

// The tool catalogue. A tool's number (its position here) is its identity inside the system; the JSON
// text is its only outside form.
enum class ToolName : uint32_t {
    // Numbers start at 0 here and run on by position, so a tool added anywhere but at the end
    // renumbers those after it. The JSON texts and the display names must follow the same order.
    ListThreadLines,
    GetThreadDetail,
    ListDecisionItems,
    ListFocusProjects,
    ListAssignments,
    SearchEmails,
    GetMailEventDetail,
    GetAuditTrail,
    SummarizeRecentInbox,
    // First of the range that is_suggested_action_tool accepts; the nine tools before it, 0 to 8,
    // are outside it.
    TriggerSynthesizeThreads,
    TriggerReviewAssignment,
    TriggerExtractDecision,
    CreateAssignment,
    EditAssignment,
    CreateFocusProject,
    EditFocusProject,
    ProposeRule,
    ProposeMemoryItem,
    DraftReply,
    DraftFreshEmail,
    UpdateUserPreference,
    CancelAssignment,
    DismissDecisionItem,
    ArchiveFocusProject,
    DeleteMemoryItem,
    // Last of that range, number 25. Tools appended after ProposeActions stay outside it.
    DismissAgentAsk,
    ListMemoryItems,
    RetrieveMemory,
    RequestBodyAccess,
    ProposeActions,
};
// Texts match enumerators by position. chat.cpp checks at compile time that there are kToolCount
// of them, so raise that constant together with the list.
PELLORA_JSON_ENUM(ToolName, "list_thread_lines", "get_thread_detail", "list_decision_items",
                  "list_focus_projects", "list_assignments", "search_emails", "get_mail_event_detail",
                  "get_audit_trail", "summarize_recent_inbox", "trigger_synthesize_threads",
                  "trigger_review_assignment", "trigger_extract_decision", "create_assignment",
                  "edit_assignment", "create_focus_project", "edit_focus_project", "propose_rule",
                  "propose_memory_item", "draft_reply", "draft_fresh_email", "update_user_preference",
                  "cancel_assignment", "dismiss_decision_item", "archive_focus_project", "delete_memory_item",
                  "dismiss_agent_ask", "list_memory_items", "retrieve_memory", "request_body_access",
                  "propose_actions")

inline constexpr uint32_t kToolCount = 30;

inline constexpr uint32_t tool_number(ToolName tool) {
    return static_cast<uint32_t>(tool);
}
// Gives nullopt for 30 and above, so a number that names no tool does not become a ToolName.
std::optional<ToolName> tool_from_number(uint32_t number);
// The enumerator name ("DraftReply"): the display form, never stored or sent.
std::string_view tool_display_name(ToolName tool);
// Only "trigger_synthesize_threads" (9) to "dismiss_agent_ask" (25) may run as suggested-action buttons.
bool is_suggested_action_tool(ToolName tool);

// One call of a tool. `args` is any JSON value; its objects keep their keys sorted.
struct ToolCallSpec {
    ToolName tool = ToolName::ListThreadLines;
    // Null until set, as a default nlohmann::json is.
    nlohmann::json args;
    friend bool operator==(const ToolCallSpec&, const ToolCallSpec&) = default;
};

// The result of one executed call. Copies are deep (the JSON value included).
struct ToolOutcome {
    struct Success {
        nlohmann::json value;
        friend bool operator==(const Success&, const Success&) = default;
    };
    struct Error {
        std::string code;
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };

    using Variant = std::variant<Success, Error>;
    // A default ToolOutcome holds the first alternative, a Success with a null value, and not an
    // unset state. Putting another type first in Variant would change that default.
    Variant value;

    ToolOutcome() = default;
    // Not explicit, so a Success or an Error can be returned or assigned where a ToolOutcome is
    // wanted. The first condition turns ToolOutcome itself away before the second is tested, so
    // copies and moves go to the implicit constructors.
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, ToolOutcome>) &&
        std::constructible_from<Variant, T&&> ToolOutcome(T&& v) : value(std::forward<T>(v)) {}

    friend bool operator==(const ToolOutcome&, const ToolOutcome&) = default;
};

enum class RichCardKind {
    EmailSummary,
    ThreadLine,
    DecisionItem,
    Assignment,
    FocusProject,
    AgentAsk,
    MemoryItem,
    DraftMessage,
};
PELLORA_JSON_ENUM(RichCardKind, "email_summary", "thread_line", "decision_item", "assignment",
                  "focus_project", "agent_ask", "memory_item", "draft_message")

// An item shown under an assistant reply. The texts are not checked.
struct ChatAttachment {
    struct DeepLink {
        std::string route;
        std::string label;
        friend bool operator==(const DeepLink&, const DeepLink&) = default;
    };
    struct RichCard {
        RichCardKind kind = RichCardKind::EmailSummary;
        std::string target_id;
        std::string snippet;
        friend bool operator==(const RichCard&, const RichCard&) = default;
    };
    struct DraftPreview {
        std::string draft_id;
        std::string subject;
        std::string body_text;
        std::vector<std::string> recipients_to;
        friend bool operator==(const DraftPreview&, const DraftPreview&) = default;
    };
    // Can hold a call of any tool; the range allowed behind a button is a separate check,
    // is_suggested_action_tool.
    struct SuggestedAction {
        std::string label;
        ToolCallSpec suggested_tool_call;
        friend bool operator==(const SuggestedAction&, const SuggestedAction&) = default;
    };

    using Variant = std::variant<DeepLink, RichCard, DraftPreview, SuggestedAction>;
    // Starts as an empty DeepLink. The order of the alternatives is also the order of the kind and
    // name tables in chat.cpp, so the three change together.
    Variant value;

    ChatAttachment() = default;
    // Works as the ToolOutcome constructor does, so a RichCard or a DeepLink can be pushed
    // straight into a list of attachments.
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, ChatAttachment>) &&
        std::constructible_from<Variant, T&&> ChatAttachment(T&& v) : value(std::forward<T>(v)) {}

    friend bool operator==(const ChatAttachment&, const ChatAttachment&) = default;
};

enum class ConfirmationDecision { Pending, Accepted, Rejected };
PELLORA_JSON_ENUM(ConfirmationDecision, "pending", "accepted", "rejected")

enum class SystemMessageKind {
    ToolLimitReached,
    ClarificationRequired,
    NeedsBodyAccess,
    SessionStarted,
    PlanFailed,
    UnknownToolRejected,
};
PELLORA_JSON_ENUM(SystemMessageKind, "tool_limit_reached", "clarification_required", "needs_body_access",
                  "session_started", "plan_failed", "unknown_tool_rejected")

// What one turn says or records. Nothing pairs it with the turn's role.
struct ChatContent {
    struct UserText {
        std::string text;
        friend bool operator==(const UserText&, const UserText&) = default;
    };
    struct AssistantText {
        std::string text;
        std::vector<std::string> cites_run_ids;
        std::vector<ChatAttachment> attachments;
        friend bool operator==(const AssistantText&, const AssistantText&) = default;
    };
    // tool and run_id appear in ToolResult too, so a result can be compared with its call; the
    // types themselves do not enforce a match.
    struct ToolCall {
        ToolName tool = ToolName::ListThreadLines;
        nlohmann::json args;
        std::string run_id;
        friend bool operator==(const ToolCall&, const ToolCall&) = default;
    };
    struct ToolResult {
        ToolName tool = ToolName::ListThreadLines;
        std::string run_id;
        // Starts as a success with a null value, so a failed call must have its Error assigned.
        ToolOutcome outcome;
        friend bool operator==(const ToolResult&, const ToolResult&) = default;
    };
    // Open while the decision is pending or absent.
    struct Confirmation {
        std::string action_description;
        ToolCallSpec pending_tool_call;
        std::optional<ConfirmationDecision> decision;
        // Independent of decision: neither field sets or clears the other.
        std::optional<Timestamp> decided_at;
        friend bool operator==(const Confirmation&, const Confirmation&) = default;
    };
    struct System {
        SystemMessageKind kind = SystemMessageKind::ToolLimitReached;
        std::string text;
        friend bool operator==(const System&, const System&) = default;
    };

    using Variant = std::variant<UserText, AssistantText, ToolCall, ToolResult, Confirmation, System>;
    // Starts as an empty UserText, which goes with User, the default role of ChatTurn.
    Variant value;

    ChatContent() = default;
    // Lets ChatTurn::create take any of the six alternatives directly as its content argument.
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, ChatContent>) &&
        std::constructible_from<Variant, T&&> ChatContent(T&& v) : value(std::forward<T>(v)) {}

    friend bool operator==(const ChatContent&, const ChatContent&) = default;
};

// Close to the content kinds but a list of its own: the texts differ for user and assistant
// ("assistant" against "assistant_text"), and the remaining four are alike.
enum class ChatRole { User, Assistant, ToolCall, ToolResult, Confirmation, System };
PELLORA_JSON_ENUM(ChatRole, "user", "assistant", "tool_call", "tool_result", "confirmation", "system")

enum class ChatSessionStatus { Active, Archived };
PELLORA_JSON_ENUM(ChatSessionStatus, "active", "archived")

// Written with the one camelCase key of the chat records, "totalTokens".
struct ChatTurnCost {
    std::string model;
    uint64_t total_tokens = 0;
    friend bool operator==(const ChatTurnCost&, const ChatTurnCost&) = default;
};

// A plain default has an empty id; active() is what gives a session its id and times.
struct ChatSession {
    std::string id;
    ChatSessionStatus status = ChatSessionStatus::Active;
    Timestamp started_at;
    Timestamp last_activity_at;
    // Empty until archive() sets it, together with the status.
    std::optional<Timestamp> archived_at;
    // active() sets this even when the title is an empty string, which is a different state from
    // no title.
    std::optional<std::string> title;
    // Kept by the store as turns are appended; the in-memory value is not updated.
    uint32_t turn_count = 0;
    std::optional<HarnessRunCost> total_cost_estimate;

    static ChatSession active(std::string title);
    // Archived now, whatever the status was: `archived_at`, then `last_activity_at`, each its own reading.
    void archive();

    friend bool operator==(const ChatSession&, const ChatSession&) = default;
};

struct ChatTurn {
    std::string id;
    std::string session_id;
    // Given by the caller of create(); the turn does not number itself.
    uint32_t seq = 0;
    ChatRole role = ChatRole::User;
    ChatContent content;
    // create() leaves this empty, so a turn that should name a run needs it set afterwards.
    std::optional<std::string> origin_run_id;
    std::optional<ChatTurnCost> cost;
    Timestamp created_at;

    static ChatTurn create(std::string session_id, uint32_t seq, ChatRole role, ChatContent content);
    // Leaves this turn untouched and returns a changed copy, the whole content included. It is
    // nodiscard because ignoring the result loses the cost.
    [[nodiscard]] ChatTurn with_cost(std::optional<ChatTurnCost> new_cost) const&;
    // For a turn about to be dropped, as in ChatTurn::create(...).with_cost(...): the contents are
    // moved, not copied. It replaces any earlier cost, and nullopt clears it.
    [[nodiscard]] ChatTurn with_cost(std::optional<ChatTurnCost> new_cost) &&;

    friend bool operator==(const ChatTurn&, const ChatTurn&) = default;
};

void json_write(JsonWriter& w, const ToolCallSpec& v);
JsonStatus json_read(const JsonNode& n, ToolCallSpec& out);
void json_write(JsonWriter& w, const ToolOutcome& v);
JsonStatus json_read(const JsonNode& n, ToolOutcome& out);
void json_write(JsonWriter& w, const ChatAttachment& v);
JsonStatus json_read(const JsonNode& n, ChatAttachment& out);
void json_write(JsonWriter& w, const ChatContent& v);
JsonStatus json_read(const JsonNode& n, ChatContent& out);
void json_write(JsonWriter& w, const ChatTurnCost& v);
JsonStatus json_read(const JsonNode& n, ChatTurnCost& out);
void json_write(JsonWriter& w, const ChatSession& v);
JsonStatus json_read(const JsonNode& n, ChatSession& out);
void json_write(JsonWriter& w, const ChatTurn& v);
JsonStatus json_read(const JsonNode& n, ChatTurn& out);

}  // namespace pellora::core
