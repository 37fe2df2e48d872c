/*
 * Creates, checks and schedules user assignments and the candidates proposed from a parsed
 * utterance, and gives both their JSON form. A draft passes validation before it becomes a pending
 * candidate, and an active assignment is built in full and then validated before it is returned.
 * Both paths share validate_assignment, which also writes the record to JSON text and parses it
 * again, so the writers at the end of the file take part in validation. Once an assignment is
 * live, next_wakeup_at derives its next check from the trigger and the last check time, while
 * complete and append_history record what happened to it.
 */
#include "assignment.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "agent_ask.hpp"
#include "text.hpp"

namespace pellora::core {
namespace {

// Floor for recurring checks: a shorter, zero or negative interval is treated as 60 seconds, so a
// record cannot ask to be checked without pause.
constexpr int64_t kMinRecurringIntervalSeconds = 60;

CoreError check_time_out_of_range() {
    return CoreError::validation("assignment check time is outside the time stamp range");
}

// A "notify_user" message becomes the question of an agent ask, so it must fit one; otherwise the
// assignment would save and every later unmet check would fail to raise its ask.
CoreResult<void> check_notify_message(const UnmetAction& action) {
    // Follows the escalation wrappers by pointer, without copying, down to the innermost action,
    // so a message hidden under several escalations is checked like a direct one.
    const UnmetAction* current = &action;
    while (auto* escalation = std::get_if<UnmetAction::Escalate>(&current->value))
        current = &*escalation->action;
    if (auto* notify = std::get_if<UnmetAction::NotifyUser>(&current->value); notify && notify->message) {
        // Counts characters after trimming, so surrounding blanks do not use up the limit and a
        // text of exactly the maximum length passes. An action without a message never gets here.
        if (text::char_count(text::trim(*notify->message)) > AgentAsk::kMaxQuestionChars)
            return std::unexpected(
                CoreError::validation("assignment notify_user message must be at most 200 chars"));
    }
    return {};
}

// Nested scopes, conditions and escalations have no limit of their own, but a stored row nested deeper
// than the reader allows could never be read back. Reading the written text is the exact test.
template <class T>
CoreResult<void> check_readable(const T& record, std::string_view message) {
    auto text = to_json_text(record);
    if (!text) return std::unexpected(CoreError::from_json(text.error()));
    // Only success or failure of the parse matters. The parser's own error is replaced by the
    // caller's message, which says which kind of record is nested too deeply.
    if (!JsonDocument::parse(*text)) return std::unexpected(CoreError::validation(std::string(message)));
    return {};
}

}  // namespace

// --- UserAssignment

CoreResult<UserAssignment> UserAssignment::active(std::string title, std::string instruction,
                                                  AssignmentTrigger trigger, WatchScope watch_scope,
                                                  SuccessCondition success_condition,
                                                  std::vector<UnmetAction> on_unmet_actions,
                                                  AssignmentPriority priority) {
    // One clock reading serves both stamps, so they start out equal; the history entry added at
    // the end then sets updated_at again.
    auto now = time::now();
    UserAssignment a;
    a.id = time::new_id("assignment");
    a.title = std::move(title);
    a.instruction = std::move(instruction);
    a.trigger = std::move(trigger);
    a.watch_scope = std::move(watch_scope);
    a.success_condition = std::move(success_condition);
    a.on_unmet_actions = std::move(on_unmet_actions);
    a.priority = priority;
    a.status = AssignmentStatus::Active;
    a.created_at = now;
    a.updated_at = now;
    // The check needs the finished record, so it runs after all fields are in place. The "created"
    // entry follows it, so only an accepted assignment gets a history.
    if (auto r = assignment::validate_assignment(a); !r) return std::unexpected(std::move(r.error()));
    a.append_history(AssignmentEventKind::Created, std::nullopt, "created");
    return a;
}

// Entries are added at the end, which keeps the history in call order, and updated_at is refreshed
// with each one. A change recorded through this method therefore needs no separate update of that
// stamp.
void UserAssignment::append_history(AssignmentEventKind kind, std::optional<std::string> run_id,
                                    std::string note) {
    history.push_back({time::now(), kind, std::move(run_id), std::move(note)});
    updated_at = time::now();
}

// Does not look at the current status: a second call would move completed_at and add another
// entry, so the caller decides when it applies. Once completed, the assignment gets no further
// wakeup from next_wakeup_at.
void UserAssignment::complete(std::optional<std::string> run_id, std::string note) {
    status = AssignmentStatus::Completed;
    completed_at = time::now();
    append_history(AssignmentEventKind::StatusChanged, std::move(run_id), std::move(note));
}

// An empty result means no check is due to be scheduled; an error means the trigger's times cannot
// be used. The record itself is not changed, so a recurring trigger moves on only after the caller
// has updated last_check_at.
CoreResult<std::optional<Timestamp>> UserAssignment::next_wakeup_at(Timestamp now) const {
    using Answer = CoreResult<std::optional<Timestamp>>;
    if (status != AssignmentStatus::Active && status != AssignmentStatus::Triggered) return std::nullopt;

    // The explicit return type is needed because the branches return time stamps, nullopt and
    // errors, from which no single type could be deduced.
    return std::visit(
        [&](const auto& t) -> Answer {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::same_as<T, AssignmentTrigger::At>) {
                // Strictly later than now: a check time equal to now or already past yields no
                // wakeup.
                if (t.at > now) return t.at;
                return std::nullopt;
            } else if constexpr (std::same_as<T, AssignmentTrigger::Before>) {
                // Tested before the subtraction, so an excessive lead time gets its own message
                // instead of the general out of range error.
                if (t.lead_time_seconds > kMaxSpanSeconds)
                    return std::unexpected(CoreError::validation(
                        "assignment lead time must not exceed 9223372036854775 seconds"));
                // A negative lead time counts as zero, so the check never falls after the
                // deadline. With a deadline of 12:00 and 3600 seconds of lead the check is at
                // 11:00; asked at 11:30, the answer is empty although the deadline is still ahead.
                auto check = t.deadline.sub_seconds(std::max<int64_t>(t.lead_time_seconds, 0));
                if (!check) return std::unexpected(check_time_out_of_range());
                if (*check > now) return *check;
                return std::nullopt;
            } else if constexpr (std::same_as<T, AssignmentTrigger::RecurringUntil>) {
                // Once the end time is reached the recurrence is over, even if a check is still
                // overdue.
                if (!(t.until > now)) return std::nullopt;
                if (t.interval_seconds > kMaxSpanSeconds)
                    return std::unexpected(CoreError::validation(
                        "assignment interval must not exceed 9223372036854775 seconds"));
                // Not moved forward to now: a check more than one interval overdue falls due at once.
                Timestamp base = last_check_at.value_or(created_at);
                auto next = base.add_seconds(std::max(t.interval_seconds, kMinRecurringIntervalSeconds));
                if (!next) return std::unexpected(check_time_out_of_range());
                // The final interval is cut short so that a check still happens at the end time: a
                // last check at 10:00, an interval of 3600 seconds and an end at 10:20 give 10:20,
                // not 11:00.
                return std::min(*next, t.until);
            } else {
                // Nothing watches for events, so an event trigger never gets a check time.
                return std::nullopt;
            }
        },
        trigger.value);
}

// --- AssignmentCandidate

CoreResult<AssignmentCandidate> AssignmentCandidate::from_draft(AssignmentCandidateDraft draft,
                                                                std::string_view created_by_run_id) {
    // Must come before the move below, which would leave the draft emptied. A refused draft never
    // gets an id or a candidate.
    if (auto r = assignment::validate_assignment_candidate_draft(draft); !r)
        return std::unexpected(std::move(r.error()));
    AssignmentCandidate c;
    c.id = time::new_id("assignment_candidate");
    c.draft = std::move(draft);
    c.status = AssignmentCandidateStatus::Pending;
    c.created_by_run_id = std::string(created_by_run_id);
    c.created_at = time::now();
    return c;
}

// Sets the status and the review time together so that they stay in step. The previous status is
// not checked, and a repeated call replaces both.
void AssignmentCandidate::mark_reviewed(AssignmentCandidateStatus new_status) {
    status = new_status;
    reviewed_at = time::now();
}

// --- validation

namespace assignment {

// Returns the first failure found. The nesting test comes last because it has to write out and
// parse the whole record.
CoreResult<void> validate_assignment(const UserAssignment& record) {
    // Trimming affects only the count, not the record: "  Pay  " counts as 3 characters and keeps
    // its blanks. A title of blanks alone counts as 0 and is refused.
    auto title_chars = text::char_count(text::trim(record.title));
    if (title_chars < 1 || title_chars > UserAssignment::kMaxTitleChars)
        return std::unexpected(CoreError::validation("assignment title must be 1..=80 chars"));
    if (auto r = validate_success_condition(record.success_condition); !r) return r;
    for (const auto& action : record.on_unmet_actions)
        if (auto r = check_notify_message(action); !r) return r;
    return check_readable(record, "assignment is nested too deeply to be stored");
}

// Copies the draft into a throwaway assignment so that both kinds of record obey the same rules. A
// draft field that validate_assignment should check has to be copied here too, or it would be
// tested at its default value.
CoreResult<void> validate_assignment_candidate_draft(const AssignmentCandidateDraft& draft) {
    UserAssignment probe;
    // A fixed id is enough, because the probe is discarded when the function returns.
    probe.id = "assignment_candidate_validation";
    probe.title = draft.title;
    probe.instruction = draft.instruction;
    probe.trigger = draft.trigger;
    probe.watch_scope = draft.watch_scope;
    probe.success_condition = draft.success_condition;
    probe.on_unmet_actions = draft.on_unmet_actions;
    probe.priority = draft.priority;
    probe.linked_focus_id = draft.linked_focus_id;
    probe.linked_mailbox_id = draft.linked_mailbox_id;
    probe.status = AssignmentStatus::Active;
    probe.created_at = time::now();
    probe.updated_at = time::now();
    if (auto r = validate_assignment(probe); !r) return r;

    if (text::is_blank(draft.source_utterance))
        return std::unexpected(CoreError::validation("assignment candidate source utterance is required"));
    // NaN fails both comparisons, so it is refused as well.
    if (!(draft.parser_confidence >= 0.0f && draft.parser_confidence <= 1.0f))
        return std::unexpected(CoreError::validation("assignment candidate confidence must be 0..=1"));

    // The candidate row holds the draft one level deeper than an assignment holds the same content.
    AssignmentCandidate holder;
    // Only the nesting depth is tested here, so the holder's id, status and times keep their
    // defaults.
    holder.draft = draft;
    return check_readable(holder, "assignment candidate is nested too deeply to be stored");
}

}  // namespace assignment

// --- codecs

void json_write(JsonWriter& w, const AssignmentHistoryEntry& v) {
    w.begin_object();
    w.field("at", v.at);
    w.field("kind", v.kind);
    w.field("run_id", v.run_id);
    w.field("note", v.note);
    w.end_object();
}
JsonStatus json_read(const JsonNode& n, AssignmentHistoryEntry& out) {
    return read_struct(
        n, "struct AssignmentHistoryEntry",
        {field("at", out.at), field("kind", out.kind), field("run_id", out.run_id), field("note", out.note)});
}

// check_readable runs this writer during validation, so an extra level of nesting added here also
// lowers the depth of conditions and escalations that an assignment may have.
void json_write(JsonWriter& w, const UserAssignment& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("title", v.title);
    w.field("instruction", v.instruction);
    w.field("trigger", v.trigger);
    w.field("watch_scope", v.watch_scope);
    w.field("success_condition", v.success_condition);
    w.field("on_unmet_actions", v.on_unmet_actions);
    w.field("priority", v.priority);
    w.field("status", v.status);
    w.field("linked_focus_id", v.linked_focus_id);
    w.field("linked_mailbox_id", v.linked_mailbox_id);
    w.field("created_at", v.created_at);
    w.field("updated_at", v.updated_at);
    w.field("last_check_at", v.last_check_at);
    w.field("last_check_run_id", v.last_check_run_id);
    w.field("completed_at", v.completed_at);
    w.field("history", v.history);
    w.end_object();
}
// Only rebuilds the record and does not run validate_assignment, so title length and message
// limits are not checked on this path.
JsonStatus json_read(const JsonNode& n, UserAssignment& out) {
    return read_struct(n, "struct UserAssignment",
                       {
                           field("id", out.id),
                           field("title", out.title),
                           field("instruction", out.instruction),
                           field("trigger", out.trigger),
                           field("watch_scope", out.watch_scope),
                           field("success_condition", out.success_condition),
                           defaulted("on_unmet_actions", out.on_unmet_actions),
                           field("priority", out.priority),
                           field("status", out.status),
                           field("linked_focus_id", out.linked_focus_id),
                           field("linked_mailbox_id", out.linked_mailbox_id),
                           field("created_at", out.created_at),
                           field("updated_at", out.updated_at),
                           field("last_check_at", out.last_check_at),
                           field("last_check_run_id", out.last_check_run_id),
                           field("completed_at", out.completed_at),
                           defaulted("history", out.history),
                       });
}

void json_write(JsonWriter& w, const AssignmentCandidateDraft& v) {
    w.begin_object();
    w.field("title", v.title);
    w.field("instruction", v.instruction);
    w.field("trigger", v.trigger);
    w.field("watch_scope", v.watch_scope);
    w.field("success_condition", v.success_condition);
    w.field("on_unmet_actions", v.on_unmet_actions);
    w.field("priority", v.priority);
    w.field("linked_focus_id", v.linked_focus_id);
    w.field("linked_mailbox_id", v.linked_mailbox_id);
    w.field("rationale", v.rationale);
    w.field("source_utterance", v.source_utterance);
    w.field("parser_confidence", v.parser_confidence);
    w.end_object();
}
// The confidence range and the required source utterance are not tested here;
// validate_assignment_candidate_draft does that when a candidate is made.
JsonStatus json_read(const JsonNode& n, AssignmentCandidateDraft& out) {
    return read_struct(n, "struct AssignmentCandidateDraft",
                       {
                           field("title", out.title),
                           field("instruction", out.instruction),
                           field("trigger", out.trigger),
                           field("watch_scope", out.watch_scope),
                           field("success_condition", out.success_condition),
                           defaulted("on_unmet_actions", out.on_unmet_actions),
                           field("priority", out.priority),
                           field("linked_focus_id", out.linked_focus_id),
                           field("linked_mailbox_id", out.linked_mailbox_id),
                           field("rationale", out.rationale),
                           field("source_utterance", out.source_utterance),
                           field("parser_confidence", out.parser_confidence),
                       });
}

// The draft is written as an object of its own inside the candidate. This is the additional level
// that the second nesting test in validate_assignment_candidate_draft accounts for.
void json_write(JsonWriter& w, const AssignmentCandidate& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("draft", v.draft);
    w.field("status", v.status);
    w.field("created_by_run_id", v.created_by_run_id);
    w.field("created_at", v.created_at);
    w.field("reviewed_at", v.reviewed_at);
    w.end_object();
}
// reviewed_at is left unset by from_draft and gets a value only through mark_reviewed, so a row
// for a pending candidate normally comes back without one.
JsonStatus json_read(const JsonNode& n, AssignmentCandidate& out) {
    return read_struct(n, "struct AssignmentCandidate",
                       {
                           field("id", out.id),
                           field("draft", out.draft),
                           field("status", out.status),
                           field("created_by_run_id", out.created_by_run_id),
                           field("created_at", out.created_at),
                           field("reviewed_at", out.reviewed_at),
                       });
}

}  // namespace pellora::core
