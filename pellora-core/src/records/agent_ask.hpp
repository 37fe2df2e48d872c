// Questions the agent puts to the user: what each answer does, what raised the question, and how it
// reaches the user.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "time.hpp"

namespace pellora::core {

enum class DismissScope { Single, Sender };
PELLORA_JSON_ENUM(DismissScope, "single", "sender")

// What choosing one answer option does. Plain data: the agent carries it out, the value does nothing.
struct SideEffect {
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    struct ApproveCandidate {
        std::string candidate_id;
        friend bool operator==(const ApproveCandidate&, const ApproveCandidate&) = default;
    };
    struct DismissCandidate {
        std::string candidate_id;
        friend bool operator==(const DismissCandidate&, const DismissCandidate&) = default;
    };
    struct ResolveDecisionItem {
        std::string decision_id;
        friend bool operator==(const ResolveDecisionItem&, const ResolveDecisionItem&) = default;
    };
    struct DismissDecisionItem {
        std::string decision_id;
        DismissScope scope = DismissScope::Single;
        friend bool operator==(const DismissDecisionItem&, const DismissDecisionItem&) = default;
    };
    struct SnoozeWakeup {
        std::string wakeup_id;
        Timestamp until;
        friend bool operator==(const SnoozeWakeup&, const SnoozeWakeup&) = default;
    };
    struct OpenDeepLink {
        std::string route;
        friend bool operator==(const OpenDeepLink&, const OpenDeepLink&) = default;
    };
    struct CompleteAssignment {
        std::string id;
        friend bool operator==(const CompleteAssignment&, const CompleteAssignment&) = default;
    };
    struct RescheduleAssignment {
        std::string id;
        Timestamp until;
        friend bool operator==(const RescheduleAssignment&, const RescheduleAssignment&) = default;
    };
    struct DismissAssignment {
        std::string id;
        friend bool operator==(const DismissAssignment&, const DismissAssignment&) = default;
    };
    // `scope` is free text here: the grant checks look for "event" and "sender" only.
    struct GrantBodyAccessOnce {
        std::string session_id;
        std::string scope;
        std::string target;
        friend bool operator==(const GrantBodyAccessOnce&, const GrantBodyAccessOnce&) = default;
    };
    struct GrantBodyAccessAlways {
        std::string session_id;
        std::string scope;
        std::string target;
        friend bool operator==(const GrantBodyAccessAlways&, const GrantBodyAccessAlways&) = default;
    };

    // Alternatives in the order of their JSON kinds.
    using Variant =
        std::variant<None, ApproveCandidate, DismissCandidate, ResolveDecisionItem, DismissDecisionItem,
                     SnoozeWakeup, OpenDeepLink, CompleteAssignment, RescheduleAssignment, DismissAssignment,
                     GrantBodyAccessOnce, GrantBodyAccessAlways>;
    Variant value;

    SideEffect() = default;
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, SideEffect>) &&
        std::constructible_from<Variant, T&&> SideEffect(T&& v) : value(std::forward<T>(v)) {}

    friend bool operator==(const SideEffect&, const SideEffect&) = default;
};

// What raised an ask. Equal when the variant and, where there is one, the id are equal byte for byte.
struct AskOrigin {
    struct HarnessRun {
        std::string id;
        friend bool operator==(const HarnessRun&, const HarnessRun&) = default;
    };
    struct Candidate {
        std::string id;
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };
    struct Wakeup {
        std::string id;
        friend bool operator==(const Wakeup&, const Wakeup&) = default;
    };
    struct Assignment {
        std::string id;
        friend bool operator==(const Assignment&, const Assignment&) = default;
    };
    struct Manual {
        friend bool operator==(const Manual&, const Manual&) = default;
    };

    using Variant = std::variant<HarnessRun, Candidate, Wakeup, Assignment, Manual>;
    Variant value;

    AskOrigin() : value(Manual{}) {}
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, AskOrigin>) &&
        std::constructible_from<Variant, T&&> AskOrigin(T&& v) : value(std::forward<T>(v)) {}

    friend bool operator==(const AskOrigin&, const AskOrigin&) = default;
};

// How an ask reaches the user. Only bubble_then_sentinel is ever shown as a bubble.
struct ChannelPlan {
    struct BubbleThenSentinel {
        uint32_t bubble_ttl_seconds = 0;
        friend bool operator==(const BubbleThenSentinel&, const BubbleThenSentinel&) = default;
    };
    struct SentinelOnly {
        friend bool operator==(const SentinelOnly&, const SentinelOnly&) = default;
    };
    struct InlineOnly {
        friend bool operator==(const InlineOnly&, const InlineOnly&) = default;
    };

    using Variant = std::variant<BubbleThenSentinel, SentinelOnly, InlineOnly>;
    Variant value;

    ChannelPlan() : value(SentinelOnly{}) {}
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, ChannelPlan>) &&
        std::constructible_from<Variant, T&&> ChannelPlan(T&& v) : value(std::forward<T>(v)) {}

    friend bool operator==(const ChannelPlan&, const ChannelPlan&) = default;
};

enum class AskKind { Clarification, Approval, Confirmation, Nudge, BlockingClarification };
PELLORA_JSON_ENUM(AskKind, "clarification", "approval", "confirmation", "nudge", "blocking_clarification")

enum class AskUrgency { Now, Today, Whenever };
PELLORA_JSON_ENUM(AskUrgency, "now", "today", "whenever")

enum class AskStatus { Pending, BubbleShown, Answered, Dismissed, Expired, Superseded };
PELLORA_JSON_ENUM(AskStatus, "pending", "bubble_shown", "answered", "dismissed", "expired", "superseded")

enum class AnswerChannel { Bubble, SentinelList, InlineDrawer, Chat };
PELLORA_JSON_ENUM(AnswerChannel, "bubble", "sentinel_list", "inline_drawer", "chat")

enum class ContextKind {
    Event,
    Sender,
    Thread,
    Decision,
    Focus,
    Candidate,
    Wakeup,
    Assignment,
    OutgoingMessage
};
PELLORA_JSON_ENUM(ContextKind, "event", "sender", "thread", "decision", "focus", "candidate", "wakeup",
                  "assignment", "outgoing_message")

struct ContextRef {
    ContextKind kind = ContextKind::Event;
    std::string id;
    std::optional<std::string> label;
    friend bool operator==(const ContextRef&, const ContextRef&) = default;
};

struct AskOption {
    std::string key;
    std::string label;
    SideEffect side_effect;
    friend bool operator==(const AskOption&, const AskOption&) = default;
};

struct AskAnswer {
    std::string option_key;
    std::optional<std::string> note;
    AnswerChannel answered_via = AnswerChannel::Bubble;
    friend bool operator==(const AskAnswer&, const AskAnswer&) = default;
};

struct AgentAsk {
    static constexpr size_t kMaxQuestionChars = 200;

    std::string id;
    AskKind kind = AskKind::Clarification;
    AskUrgency urgency = AskUrgency::Whenever;
    std::string question;
    std::vector<ContextRef> context_refs;
    std::vector<AskOption> options;
    AskOrigin origin;
    ChannelPlan channel_plan;
    AskStatus status = AskStatus::Pending;
    Timestamp created_at;
    std::optional<Timestamp> expires_at;
    std::optional<Timestamp> bubble_shown_at;
    std::optional<Timestamp> answered_at;
    std::optional<AskAnswer> answered_with;

    // A pending ask with the trimmed question and the channel plan that kind and urgency call for.
    // Refuses an empty or over-long question first, then an approval that would expire on its own.
    static CoreResult<AgentAsk> create(AskKind kind, AskUrgency urgency, std::string question,
                                       std::vector<ContextRef> context_refs, std::vector<AskOption> options,
                                       AskOrigin origin, std::optional<Timestamp> expires_at);

    // Not yet answered, expired or superseded. A dismissed ask may still be answered. The agent checks
    // this before it carries out an option's side effect, so a closed ask never acts.
    bool can_be_answered() const;

    // Records the answer; the option key is the caller's to check.
    CoreResult<void> answer(AskAnswer answer);

    // An open ask that is not an approval expires once `now` reaches `expires_at`.
    void expire(Timestamp now);

    friend bool operator==(const AgentAsk&, const AgentAsk&) = default;
};

void json_write(JsonWriter& w, const SideEffect& v);
JsonStatus json_read(const JsonNode& n, SideEffect& out);
void json_write(JsonWriter& w, const AskOrigin& v);
JsonStatus json_read(const JsonNode& n, AskOrigin& out);
void json_write(JsonWriter& w, const ChannelPlan& v);
JsonStatus json_read(const JsonNode& n, ChannelPlan& out);
void json_write(JsonWriter& w, const ContextRef& v);
JsonStatus json_read(const JsonNode& n, ContextRef& out);
void json_write(JsonWriter& w, const AskOption& v);
JsonStatus json_read(const JsonNode& n, AskOption& out);
void json_write(JsonWriter& w, const AskAnswer& v);
JsonStatus json_read(const JsonNode& n, AskAnswer& out);
void json_write(JsonWriter& w, const AgentAsk& v);
JsonStatus json_read(const JsonNode& n, AgentAsk& out);

}  // namespace pellora::core
