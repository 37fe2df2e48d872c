// The parts of a user assignment: when it is checked, which mail it watches, when it counts as done,
// and what the agent does when it is not.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agent_ask.hpp"
#include "error.hpp"
#include "json.hpp"
#include "time.hpp"

namespace pellora::core {

// What an event trigger names. Nothing in the system watches for these events; the texts are kept as given.
struct EventTrigger {
    struct EmailReceivedFromSender {
        std::string sender;
        friend bool operator==(const EmailReceivedFromSender&, const EmailReceivedFromSender&) = default;
    };
    struct DecisionItemResolved {
        std::string decision;
        friend bool operator==(const DecisionItemResolved&, const DecisionItemResolved&) = default;
    };
    struct FocusProjectDueAt {
        std::string focus_project;
        friend bool operator==(const FocusProjectDueAt&, const FocusProjectDueAt&) = default;
    };

    using Variant = std::variant<EmailReceivedFromSender, DecisionItemResolved, FocusProjectDueAt>;
    Variant value;

    EventTrigger() = default;
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, EventTrigger>) &&
        std::constructible_from<Variant, T&&> EventTrigger(T&& v) : value(std::forward<T>(v)) {}

    friend bool operator==(const EventTrigger&, const EventTrigger&) = default;
};

// When an assignment is due for a check; `UserAssignment::next_wakeup_at` is its only interpreter.
struct AssignmentTrigger {
    struct At {
        Timestamp at;
        friend bool operator==(const At&, const At&) = default;
    };
    // Held as given; a negative lead counts as zero when the check time is computed.
    struct Before {
        Timestamp deadline;
        int64_t lead_time_seconds = 0;
        friend bool operator==(const Before&, const Before&) = default;
    };
    // Held as given; an interval under 60 seconds counts as 60 when the check time is computed.
    struct RecurringUntil {
        int64_t interval_seconds = 0;
        Timestamp until;
        friend bool operator==(const RecurringUntil&, const RecurringUntil&) = default;
    };
    struct OnEvent {
        EventTrigger event;
        friend bool operator==(const OnEvent&, const OnEvent&) = default;
    };

    using Variant = std::variant<At, Before, RecurringUntil, OnEvent>;
    Variant value;

    AssignmentTrigger() = default;
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, AssignmentTrigger>) &&
        std::constructible_from<Variant, T&&> AssignmentTrigger(T&& v) : value(std::forward<T>(v)) {}

    friend bool operator==(const AssignmentTrigger&, const AssignmentTrigger&) = default;
};

// Which mail an assignment watches. Nothing here is validated; "all" and "any" nest freely.
struct WatchScope {
    struct FromSender {
        std::string sender;
        friend bool operator==(const FromSender&, const FromSender&) = default;
    };
    struct SenderDomain {
        std::string domain;
        friend bool operator==(const SenderDomain&, const SenderDomain&) = default;
    };
    struct KeywordMatch {
        std::vector<std::string> keywords;
        friend bool operator==(const KeywordMatch&, const KeywordMatch&) = default;
    };
    struct FocusProject {
        std::string id;
        friend bool operator==(const FocusProject&, const FocusProject&) = default;
    };
    struct ThreadLine {
        std::string id;
        friend bool operator==(const ThreadLine&, const ThreadLine&) = default;
    };
    struct All {
        std::vector<WatchScope> scopes;
        friend bool operator==(const All&, const All&) = default;
    };
    struct Any {
        std::vector<WatchScope> scopes;
        friend bool operator==(const Any&, const Any&) = default;
    };

    using Variant = std::variant<FromSender, SenderDomain, KeywordMatch, FocusProject, ThreadLine, All, Any>;
    Variant value;

    WatchScope() = default;
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, WatchScope>) &&
        std::constructible_from<Variant, T&&> WatchScope(T&& v) : value(std::forward<T>(v)) {}

    friend bool operator==(const WatchScope&, const WatchScope&) = default;
};

// When an assignment counts as done. Note the order: "any" before "all", unlike WatchScope.
struct SuccessCondition {
    struct ReplyReceived {
        friend bool operator==(const ReplyReceived&, const ReplyReceived&) = default;
    };
    struct ManualMark {
        friend bool operator==(const ManualMark&, const ManualMark&) = default;
    };
    struct AiJudgedSatisfied {
        std::string user_description;
        friend bool operator==(const AiJudgedSatisfied&, const AiJudgedSatisfied&) = default;
    };
    struct DeadlinePassed {
        friend bool operator==(const DeadlinePassed&, const DeadlinePassed&) = default;
    };
    struct Any {
        std::vector<SuccessCondition> conditions;
        friend bool operator==(const Any&, const Any&) = default;
    };
    struct All {
        std::vector<SuccessCondition> conditions;
        friend bool operator==(const All&, const All&) = default;
    };

    using Variant = std::variant<ReplyReceived, ManualMark, AiJudgedSatisfied, DeadlinePassed, Any, All>;
    Variant value;

    SuccessCondition() = default;
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, SuccessCondition>) &&
        std::constructible_from<Variant, T&&> SuccessCondition(T&& v) : value(std::forward<T>(v)) {}

    friend bool operator==(const SuccessCondition&, const SuccessCondition&) = default;
};

// An owned value on the heap with value semantics: copies are deep, comparison looks at the value.
// Lets a recursive variant hold its own type.
template <class T>
class Boxed {
public:
    Boxed() : p_(std::make_unique<T>()) {}
    explicit Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
    Boxed(const Boxed& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
    Boxed(Boxed&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Boxed& operator=(const Boxed& other) {
        if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&& other) noexcept {
        p_ = std::exchange(other.p_, nullptr);
        return *this;
    }
    ~Boxed() = default;

    // A moved-from box holds nothing: it may be assigned to, copied, compared or destroyed, not dereferenced.
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }

    friend bool operator==(const Boxed& a, const Boxed& b) {
        if (!a.p_ || !b.p_) return a.p_ == b.p_;
        return *a.p_ == *b.p_;
    }

private:
    std::unique_ptr<T> p_;
};

// One step the agent takes when a check finds the success condition unmet. No validation of its own.
struct UnmetAction {
    struct NotifyUser {
        AskUrgency urgency = AskUrgency::Today;
        std::optional<std::string> message;
        friend bool operator==(const NotifyUser&, const NotifyUser&) = default;
    };
    struct DraftFollowUp {
        std::vector<std::string> to;
        std::vector<std::string> cc;
        std::optional<std::string> context_hint;
        friend bool operator==(const DraftFollowUp&, const DraftFollowUp&) = default;
    };
    struct Reschedule {
        int64_t lead_time_seconds = 0;
        std::optional<uint32_t> max_reschedule_count;
        friend bool operator==(const Reschedule&, const Reschedule&) = default;
    };
    struct Escalate {
        Boxed<UnmetAction> action;
        friend bool operator==(const Escalate&, const Escalate&) = default;
    };

    using Variant = std::variant<NotifyUser, DraftFollowUp, Reschedule, Escalate>;
    Variant value;

    // Spelled out: the default member initializers of a nested struct are not usable before the enclosing
    // class is complete, which would delete the variant's own default constructor.
    UnmetAction() : value(NotifyUser{AskUrgency::Today, std::nullopt}) {}
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, UnmetAction>) &&
        std::constructible_from<Variant, T&&> UnmetAction(T&& v) : value(std::forward<T>(v)) {}

    friend bool operator==(const UnmetAction&, const UnmetAction&) = default;
};

void json_write(JsonWriter& w, const EventTrigger& v);
JsonStatus json_read(const JsonNode& n, EventTrigger& out);
void json_write(JsonWriter& w, const AssignmentTrigger& v);
JsonStatus json_read(const JsonNode& n, AssignmentTrigger& out);
void json_write(JsonWriter& w, const WatchScope& v);
JsonStatus json_read(const JsonNode& n, WatchScope& out);
void json_write(JsonWriter& w, const SuccessCondition& v);
JsonStatus json_read(const JsonNode& n, SuccessCondition& out);
void json_write(JsonWriter& w, const UnmetAction& v);
JsonStatus json_read(const JsonNode& n, UnmetAction& out);

namespace assignment {

inline constexpr size_t kMinSuccessDescriptionChars = 10;

// The one rule on a success condition: every "ai_judged_satisfied", at any depth, describes success in at
// least ten characters once trimmed. The first offender in list order is reported.
CoreResult<void> validate_success_condition(const SuccessCondition& condition);

}  // namespace assignment
}  // namespace pellora::core
