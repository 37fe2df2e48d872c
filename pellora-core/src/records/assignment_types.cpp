/*
 * Turns the triggers, watch scopes, success conditions and unmet actions of an assignment into
 * JSON and back, and checks the one rule success conditions have. Each family is a variant with a
 * table of stored kind strings, a table of names handed to the reader, and
 * read_content/write_content overloads for the alternatives that carry data. The public json_read
 * and json_write functions pass these tables to the generic variant code, which reaches the
 * overloads through TriggerContentCodec. Families that contain others, or themselves, call the
 * public functions again for the inner value, so nesting is handled by recursion. Parsing does not
 * run the success condition rule; that is a separate call.
 */
#include "assignment_types.hpp"

#include <string_view>
#include <type_traits>

#include "json_variant.hpp"
#include "text.hpp"

namespace pellora::core {
namespace {

// --- event triggers: each wraps one text

constexpr std::string_view kEventTriggerKinds[] = {"email_received_from_sender", "decision_item_resolved",
                                                   "focus_project_due_at"};
// Parallel to kEventTriggerKinds and to the variant's alternatives. The count check below looks at
// the kinds alone, so an added or moved alternative has to be carried over here by hand.
constexpr std::string_view kEventTriggerNames[] = {"EventTrigger::EmailReceivedFromSender",
                                                   "EventTrigger::DecisionItemResolved",
                                                   "EventTrigger::FocusProjectDueAt"};
// Stops the build when an alternative is added without a kind string. It compares counts, not
// order: swapping two entries would still compile, yet would pair a stored kind with the wrong
// alternative.
static_assert(std::size(kEventTriggerKinds) == std::variant_size_v<EventTrigger::Variant>);

// The last parameter is there so that all read_content overloads share one signature. Alternatives
// wrapping a single value ignore it; those with named fields pass it on to read_struct.
JsonStatus read_content(const JsonNode& n, EventTrigger::EmailReceivedFromSender& o, std::string_view) {
    return json_read(n, o.sender);
}
void write_content(JsonWriter& w, const EventTrigger::EmailReceivedFromSender& o) {
    json_write(w, o.sender);
}
JsonStatus read_content(const JsonNode& n, EventTrigger::DecisionItemResolved& o, std::string_view) {
    return json_read(n, o.decision);
}
void write_content(JsonWriter& w, const EventTrigger::DecisionItemResolved& o) {
    json_write(w, o.decision);
}
JsonStatus read_content(const JsonNode& n, EventTrigger::FocusProjectDueAt& o, std::string_view) {
    return json_read(n, o.focus_project);
}
void write_content(JsonWriter& w, const EventTrigger::FocusProjectDueAt& o) {
    json_write(w, o.focus_project);
}

// --- assignment triggers

constexpr std::string_view kTriggerKinds[] = {"at", "before", "recurring_until", "on_event"};
// The "struct variant" prefix marks the alternatives whose content is read with read_struct, here
// Before and RecurringUntil. At and OnEvent wrap a single value and go without it.
constexpr std::string_view kTriggerNames[] = {
    "AssignmentTrigger::At", "struct variant AssignmentTrigger::Before",
    "struct variant AssignmentTrigger::RecurringUntil", "AssignmentTrigger::OnEvent"};
static_assert(std::size(kTriggerKinds) == std::variant_size_v<AssignmentTrigger::Variant>);

JsonStatus read_content(const JsonNode& n, AssignmentTrigger::At& o, std::string_view) {
    return json_read(n, o.at);
}
void write_content(JsonWriter& w, const AssignmentTrigger::At& o) {
    json_write(w, o.at);
}
JsonStatus read_content(const JsonNode& n, AssignmentTrigger::Before& o, std::string_view expecting) {
    // The field names are the stored format and must match those in the writer below; a rename on
    // one side alone would leave saved assignments unreadable. The lead time is taken over
    // unchanged, since its lower bound is applied when the check time is computed.
    return read_struct(n, expecting,
                       {field("deadline", o.deadline), field("lead_time_seconds", o.lead_time_seconds)},
                       StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const AssignmentTrigger::Before& o) {
    w.begin_object();
    w.field("deadline", o.deadline);
    w.field("lead_time_seconds", o.lead_time_seconds);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, AssignmentTrigger::RecurringUntil& o, std::string_view expecting) {
    // An interval of 5, for example, is kept as 5 and written back as 5. The 60-second minimum
    // belongs to the check time calculation, so a round trip does not alter what was given.
    return read_struct(n, expecting, {field("interval_seconds", o.interval_seconds), field("until", o.until)},
                       StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const AssignmentTrigger::RecurringUntil& o) {
    w.begin_object();
    w.field("interval_seconds", o.interval_seconds);
    w.field("until", o.until);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, AssignmentTrigger::OnEvent& o, std::string_view) {
    // The event is itself a variant, so this goes through the public EventTrigger reader with its
    // own kind and name tables.
    return json_read(n, o.event);
}
void write_content(JsonWriter& w, const AssignmentTrigger::OnEvent& o) {
    json_write(w, o.event);
}

// --- watch scopes

constexpr std::string_view kWatchScopeKinds[] = {
    "from_sender", "sender_domain", "keyword_match", "focus_project", "thread_line", "all", "any"};
// "All" comes before "Any" here, following WatchScope::Variant. SuccessCondition has them the
// other way round, so entries must not be copied between the two sets of tables.
constexpr std::string_view kWatchScopeNames[] = {"WatchScope::FromSender",   "WatchScope::SenderDomain",
                                                 "WatchScope::KeywordMatch", "WatchScope::FocusProject",
                                                 "WatchScope::ThreadLine",   "WatchScope::All",
                                                 "WatchScope::Any"};
static_assert(std::size(kWatchScopeKinds) == std::variant_size_v<WatchScope::Variant>);

JsonStatus read_content(const JsonNode& n, WatchScope::FromSender& o, std::string_view) {
    return json_read(n, o.sender);
}
void write_content(JsonWriter& w, const WatchScope::FromSender& o) {
    json_write(w, o.sender);
}
JsonStatus read_content(const JsonNode& n, WatchScope::SenderDomain& o, std::string_view) {
    return json_read(n, o.domain);
}
void write_content(JsonWriter& w, const WatchScope::SenderDomain& o) {
    json_write(w, o.domain);
}
JsonStatus read_content(const JsonNode& n, WatchScope::KeywordMatch& o, std::string_view) {
    return json_read(n, o.keywords);
}
void write_content(JsonWriter& w, const WatchScope::KeywordMatch& o) {
    json_write(w, o.keywords);
}
// The content is a bare id, exactly as for ThreadLine, so content alone cannot tell the two apart;
// the kind string has to.
JsonStatus read_content(const JsonNode& n, WatchScope::FocusProject& o, std::string_view) {
    return json_read(n, o.id);
}
void write_content(JsonWriter& w, const WatchScope::FocusProject& o) {
    json_write(w, o.id);
}
JsonStatus read_content(const JsonNode& n, WatchScope::ThreadLine& o, std::string_view) {
    return json_read(n, o.id);
}
void write_content(JsonWriter& w, const WatchScope::ThreadLine& o) {
    json_write(w, o.id);
}
JsonStatus read_content(const JsonNode& n, WatchScope::All& o, std::string_view) {
    // Reading the list brings each element back to the WatchScope reader, which is how scopes nest
    // to several levels. An empty list is not refused here.
    return json_read(n, o.scopes);
}
void write_content(JsonWriter& w, const WatchScope::All& o) {
    json_write(w, o.scopes);
}
JsonStatus read_content(const JsonNode& n, WatchScope::Any& o, std::string_view) {
    return json_read(n, o.scopes);
}
void write_content(JsonWriter& w, const WatchScope::Any& o) {
    json_write(w, o.scopes);
}

// --- success conditions

constexpr std::string_view kSuccessKinds[] = {"reply_received",  "manual_mark", "ai_judged_satisfied",
                                              "deadline_passed", "any",         "all"};
// ReplyReceived, ManualMark and DeadlinePassed have entries in both tables but no content
// overloads, because they hold no data. AiJudgedSatisfied is the one alternative here with named
// fields.
constexpr std::string_view kSuccessNames[] = {"SuccessCondition::ReplyReceived",
                                              "SuccessCondition::ManualMark",
                                              "struct variant SuccessCondition::AiJudgedSatisfied",
                                              "SuccessCondition::DeadlinePassed",
                                              "SuccessCondition::Any",
                                              "SuccessCondition::All"};
static_assert(std::size(kSuccessKinds) == std::variant_size_v<SuccessCondition::Variant>);

JsonStatus read_content(const JsonNode& n, SuccessCondition::AiJudgedSatisfied& o,
                        std::string_view expecting) {
    // The description's length is not looked at while reading. A short one is rejected only when
    // validate_success_condition is called on the result.
    return read_struct(n, expecting, {field("user_description", o.user_description)},
                       StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const SuccessCondition::AiJudgedSatisfied& o) {
    w.begin_object();
    w.field("user_description", o.user_description);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, SuccessCondition::Any& o, std::string_view) {
    return json_read(n, o.conditions);
}
void write_content(JsonWriter& w, const SuccessCondition::Any& o) {
    json_write(w, o.conditions);
}
JsonStatus read_content(const JsonNode& n, SuccessCondition::All& o, std::string_view) {
    return json_read(n, o.conditions);
}
void write_content(JsonWriter& w, const SuccessCondition::All& o) {
    json_write(w, o.conditions);
}

// --- unmet actions

constexpr std::string_view kUnmetKinds[] = {"notify_user", "draft_follow_up", "reschedule", "escalate"};
constexpr std::string_view kUnmetNames[] = {
    "struct variant UnmetAction::NotifyUser", "struct variant UnmetAction::DraftFollowUp",
    "struct variant UnmetAction::Reschedule", "UnmetAction::Escalate"};
static_assert(std::size(kUnmetKinds) == std::variant_size_v<UnmetAction::Variant>);

JsonStatus read_content(const JsonNode& n, UnmetAction::NotifyUser& o, std::string_view expecting) {
    // A message may be absent. Its length limit is not applied here but in validate_assignment,
    // which sees the whole assignment.
    return read_struct(n, expecting, {field("urgency", o.urgency), field("message", o.message)},
                       StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const UnmetAction::NotifyUser& o) {
    w.begin_object();
    w.field("urgency", o.urgency);
    w.field("message", o.message);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, UnmetAction::DraftFollowUp& o, std::string_view expecting) {
    return read_struct(n, expecting,
                       {field("to", o.to), field("cc", o.cc), field("context_hint", o.context_hint)},
                       StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const UnmetAction::DraftFollowUp& o) {
    w.begin_object();
    w.field("to", o.to);
    w.field("cc", o.cc);
    w.field("context_hint", o.context_hint);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, UnmetAction::Reschedule& o, std::string_view expecting) {
    // Both numbers are stored as they are, and the count is optional, so a reschedule without a
    // stated maximum can be represented.
    return read_struct(n, expecting,
                       {field("lead_time_seconds", o.lead_time_seconds),
                        field("max_reschedule_count", o.max_reschedule_count)},
                       StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const UnmetAction::Reschedule& o) {
    w.begin_object();
    w.field("lead_time_seconds", o.lead_time_seconds);
    w.field("max_reschedule_count", o.max_reschedule_count);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, UnmetAction::Escalate& o, std::string_view) {
    // Dereferencing needs a box that holds a value. A default-constructed Escalate qualifies,
    // since Boxed allocates a default UnmetAction, and that is a NotifyUser, so construction does
    // not recurse. The inner action may be another Escalate.
    return json_read(n, *o.action);
}
void write_content(JsonWriter& w, const UnmetAction::Escalate& o) {
    // The box must not be moved-from here, as it would then hold nothing to dereference.
    json_write(w, *o.action);
}

// Every content overload above, for the generic variant reader and writer.
PELLORA_CONTENT_CODEC(TriggerContentCodec);

CoreResult<void> check_description(const SuccessCondition::AiJudgedSatisfied& c) {
    // Trimming comes first so that padding cannot make up the length: "  reply ok  " is 12
    // characters but counts as 8 and fails, while exactly 10 passes. The message below spells out
    // the number, so it has to change together with kMinSuccessDescriptionChars.
    if (text::char_count(text::trim(c.user_description)) < assignment::kMinSuccessDescriptionChars)
        return std::unexpected(
            CoreError::validation("ai judged success condition requires user description >= 10 chars"));
    return {};
}

}  // namespace

// One codec serves all five families. Overloads are chosen by the alternative's C++ type, so
// WatchScope::All and SuccessCondition::All do not clash despite the shared name.
void json_write(JsonWriter& w, const EventTrigger& v) {
    write_variant<TriggerContentCodec>(w, kEventTriggerKinds, v.value);
}
JsonStatus json_read(const JsonNode& n, EventTrigger& out) {
    return read_variant<TriggerContentCodec>(n, "EventTrigger", kEventTriggerKinds, kEventTriggerNames, out.value);
}

void json_write(JsonWriter& w, const AssignmentTrigger& v) {
    write_variant<TriggerContentCodec>(w, kTriggerKinds, v.value);
}
JsonStatus json_read(const JsonNode& n, AssignmentTrigger& out) {
    return read_variant<TriggerContentCodec>(n, "AssignmentTrigger", kTriggerKinds, kTriggerNames, out.value);
}

void json_write(JsonWriter& w, const WatchScope& v) {
    write_variant<TriggerContentCodec>(w, kWatchScopeKinds, v.value);
}
JsonStatus json_read(const JsonNode& n, WatchScope& out) {
    return read_variant<TriggerContentCodec>(n, "WatchScope", kWatchScopeKinds, kWatchScopeNames, out.value);
}

void json_write(JsonWriter& w, const SuccessCondition& v) {
    write_variant<TriggerContentCodec>(w, kSuccessKinds, v.value);
}
JsonStatus json_read(const JsonNode& n, SuccessCondition& out) {
    return read_variant<TriggerContentCodec>(n, "SuccessCondition", kSuccessKinds, kSuccessNames, out.value);
}

void json_write(JsonWriter& w, const UnmetAction& v) {
    write_variant<TriggerContentCodec>(w, kUnmetKinds, v.value);
}
// An Escalate inside the value leads back to this function for its inner action, one call for each
// level.
JsonStatus json_read(const JsonNode& n, UnmetAction& out) {
    return read_variant<TriggerContentCodec>(n, "UnmetAction", kUnmetKinds, kUnmetNames, out.value);
}

namespace assignment {

// Recursion goes as deep as the condition is nested and sets no limit of its own;
// validate_assignment separately checks that the stored form stays within the JSON reader's
// nesting limit.
CoreResult<void> validate_success_condition(const SuccessCondition& condition) {
    return std::visit(
        [](const auto& c) -> CoreResult<void> {
            using C = std::decay_t<decltype(c)>;
            // C is the plain alternative type, with const and reference removed; without that the
            // comparisons would never match and every condition would pass.
            if constexpr (std::same_as<C, SuccessCondition::AiJudgedSatisfied>) {
                return check_description(c);
            } else if constexpr (std::same_as<C, SuccessCondition::Any> ||
                                 std::same_as<C, SuccessCondition::All>) {
                // Goes depth first and stops at the first failure. For Any{ManualMark,
                // All{AiJudgedSatisfied "done"}}, ManualMark passes, then "done" has 4 characters,
                // below 10, and its error is returned unchanged through both levels. Any is
                // treated like All: one bad description fails the whole condition even beside
                // valid ones. An empty list passes.
                for (const auto& inner : c.conditions)
                    if (auto r = validate_success_condition(inner); !r) return r;
                return {};
            } else {
                // The remaining alternatives hold no text, so there is nothing to check. A new
                // alternative would also land here and be accepted until it gets a branch.
                return {};
            }
        },
        condition.value);
}

}  // namespace assignment
}  // namespace pellora::core
