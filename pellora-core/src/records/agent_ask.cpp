/*
 * Creates questions for the user, moves them to answered or expired, and converts them to and from
 * JSON. AgentAsk::create checks the input, stamps id and time, and takes a channel plan from
 * plan_for; answer and expire later change the status of that record in place. The three variant
 * types are converted through tables indexed like their alternatives, together with a read_content
 * and write_content pair for each alternative that carries data. Those pairs are gathered into
 * AskContentCodec, which the generic variant reader and writer use. The record codecs at the end
 * nest: an ask holds options, and each option holds a side effect.
 */
#include "agent_ask.hpp"

#include <string_view>
#include <type_traits>

#include "json_variant.hpp"
#include "text.hpp"

namespace pellora::core {
namespace {

// --- side effects

constexpr std::string_view kSideEffectKinds[] = {
    "none",
    "approve_candidate",
    "dismiss_candidate",
    "resolve_decision_item",
    "dismiss_decision_item",
    "snooze_wakeup",
    "open_deep_link",
    "complete_assignment",
    "reschedule_assignment",
    "dismiss_assignment",
    "grant_body_access_once",
    "grant_body_access_always",
};
// Runs parallel to kSideEffectKinds and is passed to the reader but not to the writer. None is the
// one entry without the "struct variant" prefix, since it is the one alternative without fields.
constexpr std::string_view kSideEffectNames[] = {
    "SideEffect::None",
    "struct variant SideEffect::ApproveCandidate",
    "struct variant SideEffect::DismissCandidate",
    "struct variant SideEffect::ResolveDecisionItem",
    "struct variant SideEffect::DismissDecisionItem",
    "struct variant SideEffect::SnoozeWakeup",
    "struct variant SideEffect::OpenDeepLink",
    "struct variant SideEffect::CompleteAssignment",
    "struct variant SideEffect::RescheduleAssignment",
    "struct variant SideEffect::DismissAssignment",
    "struct variant SideEffect::GrantBodyAccessOnce",
    "struct variant SideEffect::GrantBodyAccessAlways",
};
// Compares lengths only, 12 against 12. Two swapped entries would still compile and pair a kind
// with the wrong alternative, so a new side effect must take the same position in the variant and
// in both tables.
static_assert(std::size(kSideEffectKinds) == std::variant_size_v<SideEffect::Variant>);
static_assert(std::size(kSideEffectNames) == std::variant_size_v<SideEffect::Variant>);

// The type of `o` selects the overload, so an alternative with data needs its pair declared before
// PELLORA_CONTENT_CODEC. These content readers pass StructForms::ObjectOnly, while the record
// readers further down leave that argument at its default.
JsonStatus read_content(const JsonNode& n, SideEffect::ApproveCandidate& o, std::string_view expecting) {
    return read_struct(n, expecting, {field("candidate_id", o.candidate_id)}, StructForms::ObjectOnly);
}
// The key is spelled out separately here and in the reader, so renaming it on one side alone
// breaks the round trip and changes the stored format.
void write_content(JsonWriter& w, const SideEffect::ApproveCandidate& o) {
    w.begin_object();
    w.field("candidate_id", o.candidate_id);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, SideEffect::DismissCandidate& o, std::string_view expecting) {
    return read_struct(n, expecting, {field("candidate_id", o.candidate_id)}, StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const SideEffect::DismissCandidate& o) {
    w.begin_object();
    w.field("candidate_id", o.candidate_id);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, SideEffect::ResolveDecisionItem& o, std::string_view expecting) {
    return read_struct(n, expecting, {field("decision_id", o.decision_id)}, StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const SideEffect::ResolveDecisionItem& o) {
    w.begin_object();
    w.field("decision_id", o.decision_id);
    w.end_object();
}
// `scope` is a DismissScope here, so its JSON words are "single" and "sender", unlike the plain
// string `scope` of the two grants.
JsonStatus read_content(const JsonNode& n, SideEffect::DismissDecisionItem& o, std::string_view expecting) {
    return read_struct(n, expecting, {field("decision_id", o.decision_id), field("scope", o.scope)},
                       StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const SideEffect::DismissDecisionItem& o) {
    w.begin_object();
    w.field("decision_id", o.decision_id);
    w.field("scope", o.scope);
    w.end_object();
}
// `until` is a point in time and not a duration, so the moment set when the option was made holds
// however late the user chooses it.
JsonStatus read_content(const JsonNode& n, SideEffect::SnoozeWakeup& o, std::string_view expecting) {
    return read_struct(n, expecting, {field("wakeup_id", o.wakeup_id), field("until", o.until)},
                       StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const SideEffect::SnoozeWakeup& o) {
    w.begin_object();
    w.field("wakeup_id", o.wakeup_id);
    w.field("until", o.until);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, SideEffect::OpenDeepLink& o, std::string_view expecting) {
    return read_struct(n, expecting, {field("route", o.route)}, StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const SideEffect::OpenDeepLink& o) {
    w.begin_object();
    w.field("route", o.route);
    w.end_object();
}
// The assignment effects use the bare key "id", where the candidate, decision and wakeup effects
// use a prefixed key such as "candidate_id".
JsonStatus read_content(const JsonNode& n, SideEffect::CompleteAssignment& o, std::string_view expecting) {
    return read_struct(n, expecting, {field("id", o.id)}, StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const SideEffect::CompleteAssignment& o) {
    w.begin_object();
    w.field("id", o.id);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, SideEffect::RescheduleAssignment& o, std::string_view expecting) {
    return read_struct(n, expecting, {field("id", o.id), field("until", o.until)}, StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const SideEffect::RescheduleAssignment& o) {
    w.begin_object();
    w.field("id", o.id);
    w.field("until", o.until);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, SideEffect::DismissAssignment& o, std::string_view expecting) {
    return read_struct(n, expecting, {field("id", o.id)}, StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const SideEffect::DismissAssignment& o) {
    w.begin_object();
    w.field("id", o.id);
    w.end_object();
}
// Both grants have the same three members but are separate types, so one template serves them and
// the plain overloads below forward to it. A field added to one grant alone would need its own
// reader and writer.
template <class Grant>
JsonStatus read_grant(const JsonNode& n, Grant& o, std::string_view expecting) {
    return read_struct(
        n, expecting, {field("session_id", o.session_id), field("scope", o.scope), field("target", o.target)},
        StructForms::ObjectOnly);
}
template <class Grant>
void write_grant(JsonWriter& w, const Grant& o) {
    w.begin_object();
    w.field("session_id", o.session_id);
    w.field("scope", o.scope);
    w.field("target", o.target);
    w.end_object();
}
JsonStatus read_content(const JsonNode& n, SideEffect::GrantBodyAccessOnce& o, std::string_view expecting) {
    return read_grant(n, o, expecting);
}
void write_content(JsonWriter& w, const SideEffect::GrantBodyAccessOnce& o) {
    write_grant(w, o);
}
JsonStatus read_content(const JsonNode& n, SideEffect::GrantBodyAccessAlways& o, std::string_view expecting) {
    return read_grant(n, o, expecting);
}
void write_content(JsonWriter& w, const SideEffect::GrantBodyAccessAlways& o) {
    write_grant(w, o);
}

// --- origins: the four sources with an id carry it as a bare string

constexpr std::string_view kAskOriginKinds[] = {"harness_run", "candidate", "wakeup", "assignment", "manual"};
// Same order as kAskOriginKinds and AskOrigin::Variant. A new origin needs an entry at the same
// position in both tables.
constexpr std::string_view kAskOriginNames[] = {"AskOrigin::HarnessRun", "AskOrigin::Candidate",
                                                "AskOrigin::Wakeup", "AskOrigin::Assignment",
                                                "AskOrigin::Manual"};
static_assert(std::size(kAskOriginKinds) == std::variant_size_v<AskOrigin::Variant>);

// Names the four types instead of testing for an `id` member, because side effects such as
// CompleteAssignment also have one and their content is an object. Manual is left out as it has no
// id to read or write.
template <class Source>
concept OriginWithId =
    std::same_as<Source, AskOrigin::HarnessRun> || std::same_as<Source, AskOrigin::Candidate> ||
    std::same_as<Source, AskOrigin::Wakeup> || std::same_as<Source, AskOrigin::Assignment>;

// The content is the id itself: for the id "c1" it is the string "c1", not an object with an "id"
// key. With no struct to describe, the third parameter goes unused.
template <OriginWithId Source>
JsonStatus read_content(const JsonNode& n, Source& o, std::string_view) {
    return json_read(n, o.id);
}
template <OriginWithId Source>
void write_content(JsonWriter& w, const Source& o) {
    json_write(w, o.id);
}

// --- channel plans

constexpr std::string_view kChannelPlanKinds[] = {"bubble_then_sentinel", "sentinel_only", "inline_only"};
constexpr std::string_view kChannelPlanNames[] = {"struct variant ChannelPlan::BubbleThenSentinel",
                                                  "ChannelPlan::SentinelOnly", "ChannelPlan::InlineOnly"};
// As with the side effects, this guards the number of kinds and not their order.
static_assert(std::size(kChannelPlanKinds) == std::variant_size_v<ChannelPlan::Variant>);

JsonStatus read_content(const JsonNode& n, ChannelPlan::BubbleThenSentinel& o, std::string_view expecting) {
    return read_struct(n, expecting, {field("bubble_ttl_seconds", o.bubble_ttl_seconds)},
                       StructForms::ObjectOnly);
}
void write_content(JsonWriter& w, const ChannelPlan::BubbleThenSentinel& o) {
    w.begin_object();
    w.field("bubble_ttl_seconds", o.bubble_ttl_seconds);
    w.end_object();
}

// Every content overload above, for the generic variant reader and writer.
PELLORA_CONTENT_CODEC(AskContentCodec);

// Chooses the plan from kind first; urgency matters only for clarifications and nudges. A
// clarification for Today goes to SentinelOnly, while a nudge for Today gets a bubble with a limit
// of 600 seconds.
ChannelPlan plan_for(AskKind kind, AskUrgency urgency) {
    switch (kind) {
        case AskKind::Clarification:
            if (urgency == AskUrgency::Now) return ChannelPlan::BubbleThenSentinel{300};
            return ChannelPlan::SentinelOnly{};
        case AskKind::Approval:
            return ChannelPlan::SentinelOnly{};
        // These two kinds stay inline at every urgency, even Now.
        case AskKind::Confirmation:
        case AskKind::BlockingClarification:
            return ChannelPlan::InlineOnly{};
        case AskKind::Nudge:
            // The more urgent nudge has the shorter bubble time: 120 seconds for Now against 600
            // for Today.
            if (urgency == AskUrgency::Now) return ChannelPlan::BubbleThenSentinel{120};
            if (urgency == AskUrgency::Today) return ChannelPlan::BubbleThenSentinel{600};
            return ChannelPlan::SentinelOnly{};
    }
    // Every listed kind returns inside the switch, so this is reached only by a value outside the
    // enumerators. With no default label, a compiler can still warn when a new AskKind lacks a
    // case.
    return ChannelPlan::SentinelOnly{};
}

}  // namespace

// --- AgentAsk

CoreResult<AgentAsk> AgentAsk::create(AskKind kind, AskUrgency urgency, std::string question,
                                      std::vector<ContextRef> context_refs, std::vector<AskOption> options,
                                      AskOrigin origin, std::optional<Timestamp> expires_at) {
    // Length is measured after trimming, so surrounding spaces do not count toward the limit: 200
    // letters with a space on each side pass, while a question of spaces alone counts 0 and is
    // refused. The error text spells out 200 and must be changed along with kMaxQuestionChars.
    auto trimmed = text::trim(question);
    auto chars = text::char_count(trimmed);
    if (chars < 1 || chars > kMaxQuestionChars)
        return std::unexpected(CoreError::validation("agent ask question must be 1..=200 chars"));
    // Any expiry is refused for an approval, however far ahead. The expire method also skips
    // approvals, which covers records that were loaded instead of created here.
    if (kind == AskKind::Approval && expires_at)
        return std::unexpected(CoreError::validation("approval asks must not expire automatically"));

    // bubble_shown_at, answered_at and answered_with are not set below and so stay empty in a new
    // ask.
    AgentAsk ask;
    // Gives "ask_" followed by 32 hex digits, 36 characters in all.
    ask.id = time::new_id("ask");
    ask.kind = kind;
    ask.urgency = urgency;
    ask.question = std::string(trimmed);
    ask.context_refs = std::move(context_refs);
    ask.options = std::move(options);
    ask.origin = std::move(origin);
    // The plan is stored with the ask, so changing `kind` or `urgency` afterwards does not update
    // it.
    ask.channel_plan = plan_for(kind, urgency);
    ask.status = AskStatus::Pending;
    // Read from the process clock, so a test that installs a FakeClock controls this value.
    ask.created_at = time::now();
    ask.expires_at = expires_at;
    return ask;
}

// Lists the closed states, so Pending, BubbleShown and Dismissed pass. A status added to the enum
// counts as open until it is named here.
bool AgentAsk::can_be_answered() const {
    return status != AskStatus::Answered && status != AskStatus::Expired && status != AskStatus::Superseded;
}

CoreResult<void> AgentAsk::answer(AskAnswer given) {
    // Checked before any member is written, so a refused call leaves the first answer and its time
    // intact. Only the status is consulted, not `expires_at`: a passed expiry closes the ask once
    // expire has run.
    if (!can_be_answered()) return std::unexpected(CoreError::validation("agent ask is already terminal"));
    status = AskStatus::Answered;
    answered_at = time::now();
    answered_with = std::move(given);
    return {};
}

void AgentAsk::expire(Timestamp now) {
    // Approvals wait for the user however old they are, even when a stored record carries an expiry.
    if (kind == AskKind::Approval || !expires_at) return;
    // The bound is inclusive: an ask expiring at 12:00:00 expires when `now` is exactly 12:00:00.
    // Dismissed asks are left alone and stay answerable, and an answered ask keeps its status, so
    // repeated calls are harmless.
    if (*expires_at <= now && (status == AskStatus::Pending || status == AskStatus::BubbleShown))
        status = AskStatus::Expired;
}

// --- codecs

void json_write(JsonWriter& w, const SideEffect& v) {
    // The writer needs only the kind words; the descriptive names serve the reader.
    write_variant<AskContentCodec>(w, kSideEffectKinds, v.value);
}
JsonStatus json_read(const JsonNode& n, SideEffect& out) {
    return read_variant<AskContentCodec>(n, "SideEffect", kSideEffectKinds, kSideEffectNames, out.value);
}

void json_write(JsonWriter& w, const AskOrigin& v) {
    write_variant<AskContentCodec>(w, kAskOriginKinds, v.value);
}
JsonStatus json_read(const JsonNode& n, AskOrigin& out) {
    return read_variant<AskContentCodec>(n, "AskOrigin", kAskOriginKinds, kAskOriginNames, out.value);
}

void json_write(JsonWriter& w, const ChannelPlan& v) {
    write_variant<AskContentCodec>(w, kChannelPlanKinds, v.value);
}
JsonStatus json_read(const JsonNode& n, ChannelPlan& out) {
    // Takes the plan from the record and does not call plan_for, so a stored bubble time survives
    // a later change to the values there.
    return read_variant<AskContentCodec>(n, "ChannelPlan", kChannelPlanKinds, kChannelPlanNames, out.value);
}

void json_write(JsonWriter& w, const ContextRef& v) {
    w.begin_object();
    w.field("kind", v.kind);
    w.field("id", v.id);
    // `label` is optional and is handed over without a test, so how an absent label appears is
    // decided by the writer's field method.
    w.field("label", v.label);
    w.end_object();
}
JsonStatus json_read(const JsonNode& n, ContextRef& out) {
    return read_struct(n, "struct ContextRef",
                       {field("kind", out.kind), field("id", out.id), field("label", out.label)});
}

void json_write(JsonWriter& w, const AskOption& v) {
    w.begin_object();
    w.field("key", v.key);
    w.field("label", v.label);
    // Goes through the SideEffect overload above, which writes the variant's kind and content.
    w.field("side_effect", v.side_effect);
    w.end_object();
}
JsonStatus json_read(const JsonNode& n, AskOption& out) {
    return read_struct(
        n, "struct AskOption",
        {field("key", out.key), field("label", out.label), field("side_effect", out.side_effect)});
}

void json_write(JsonWriter& w, const AskAnswer& v) {
    w.begin_object();
    w.field("option_key", v.option_key);
    w.field("note", v.note);
    w.field("answered_via", v.answered_via);
    w.end_object();
}
JsonStatus json_read(const JsonNode& n, AskAnswer& out) {
    return read_struct(n, "struct AskAnswer",
                       {field("option_key", out.option_key), field("note", out.note),
                        field("answered_via", out.answered_via)});
}

void json_write(JsonWriter& w, const AgentAsk& v) {
    // Keys follow the order of these calls. A new member must be added here and in the reader
    // below, or it is lost when the record is saved and loaded.
    w.begin_object();
    w.field("id", v.id);
    w.field("kind", v.kind);
    w.field("urgency", v.urgency);
    w.field("question", v.question);
    w.field("context_refs", v.context_refs);
    w.field("options", v.options);
    w.field("origin", v.origin);
    w.field("channel_plan", v.channel_plan);
    w.field("status", v.status);
    w.field("created_at", v.created_at);
    w.field("expires_at", v.expires_at);
    w.field("bubble_shown_at", v.bubble_shown_at);
    w.field("answered_at", v.answered_at);
    w.field("answered_with", v.answered_with);
    w.end_object();
}
JsonStatus json_read(const JsonNode& n, AgentAsk& out) {
    // `context_refs` and `options` go through `defaulted`, the other twelve members through
    // `field`. The rules in create are not applied again, so code using a loaded ask cannot assume
    // a trimmed question of 1 to 200 characters.
    return read_struct(n, "struct AgentAsk",
                       {
                           field("id", out.id),
                           field("kind", out.kind),
                           field("urgency", out.urgency),
                           field("question", out.question),
                           defaulted("context_refs", out.context_refs),
                           defaulted("options", out.options),
                           field("origin", out.origin),
                           field("channel_plan", out.channel_plan),
                           field("status", out.status),
                           field("created_at", out.created_at),
                           field("expires_at", out.expires_at),
                           field("bubble_shown_at", out.bubble_shown_at),
                           field("answered_at", out.answered_at),
                           field("answered_with", out.answered_with),
                       });
}

}  // namespace pellora::core
