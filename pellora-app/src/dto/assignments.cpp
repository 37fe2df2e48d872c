/*
 * Copies assignment and candidate records into their boundary objects, writes those as JSON, and
 * reads the one input object that comes back. A candidate wraps a draft, so both its copy and its
 * JSON go through the draft's own functions. The input has no status, times or history, so a
 * sender cannot set them through it.
 */
#include "dto/assignments.hpp"

namespace pellora::app {

UserAssignmentDto UserAssignmentDto::from(const core::UserAssignment& a) {
    UserAssignmentDto d;
    d.id = a.id;
    d.title = a.title;
    d.instruction = a.instruction;
    d.trigger = a.trigger;
    d.watch_scope = a.watch_scope;
    d.success_condition = a.success_condition;
    d.on_unmet_actions = a.on_unmet_actions;
    d.priority = a.priority;
    d.status = a.status;
    d.linked_focus_id = a.linked_focus_id;
    d.linked_mailbox_id = a.linked_mailbox_id;
    d.created_at = a.created_at;
    d.updated_at = a.updated_at;
    d.last_check_at = a.last_check_at;
    d.last_check_run_id = a.last_check_run_id;
    d.completed_at = a.completed_at;
    // Only the number of history entries crosses the boundary, not the entries themselves.
    d.history_len = a.history.size();
    return d;
}

AssignmentCandidateDraftDto AssignmentCandidateDraftDto::from(const core::AssignmentCandidateDraft& d) {
    // The order must follow the declaration of AssignmentCandidateDraftDto. Title and instruction,
    // the two links, and rationale and source utterance are neighbours of one type, so a swap
    // would still compile and show up only as wrong text.
    return {d.title,           d.instruction,     d.trigger,   d.watch_scope,      d.success_condition,
            d.on_unmet_actions, d.priority,       d.linked_focus_id, d.linked_mailbox_id, d.rationale,
            d.source_utterance, d.parser_confidence};
}

AssignmentCandidateDto AssignmentCandidateDto::from(const core::AssignmentCandidate& c) {
    // Positional as well, with the draft converted in place by its own from().
    return {c.id, AssignmentCandidateDraftDto::from(c.draft), c.status, c.created_by_run_id, c.created_at,
            c.reviewed_at};
}

void json_write(JsonWriter& w, const UserAssignmentDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("title", v.title);
    w.field("instruction", v.instruction);
    w.field("trigger", v.trigger);
    w.field("watchScope", v.watch_scope);
    w.field("successCondition", v.success_condition);
    w.field("onUnmetActions", v.on_unmet_actions);
    w.field("priority", v.priority);
    w.field("status", v.status);
    w.field("linkedFocusId", v.linked_focus_id);
    w.field("linkedMailboxId", v.linked_mailbox_id);
    w.field("createdAt", v.created_at);
    w.field("updatedAt", v.updated_at);
    w.field("lastCheckAt", v.last_check_at);
    w.field("lastCheckRunId", v.last_check_run_id);
    w.field("completedAt", v.completed_at);
    w.field("historyLen", v.history_len);
    w.end_object();
}

void json_write(JsonWriter& w, const AssignmentCandidateDraftDto& v) {
    w.begin_object();
    w.field("title", v.title);
    w.field("instruction", v.instruction);
    w.field("trigger", v.trigger);
    w.field("watchScope", v.watch_scope);
    w.field("successCondition", v.success_condition);
    w.field("onUnmetActions", v.on_unmet_actions);
    w.field("priority", v.priority);
    w.field("linkedFocusId", v.linked_focus_id);
    w.field("linkedMailboxId", v.linked_mailbox_id);
    w.field("rationale", v.rationale);
    w.field("sourceUtterance", v.source_utterance);
    // The one float here goes through write_f32 instead of w.field. Widening a float to double
    // changes its shortest decimal text: 0.1f would become 0.10000000149011612.
    write_f32(w, "parserConfidence", v.parser_confidence);
    w.end_object();
}

void json_write(JsonWriter& w, const AssignmentCandidateDto& v) {
    w.begin_object();
    w.field("id", v.id);
    // The draft is written as a nested object under "draft", not flattened, so its title and
    // trigger do not appear beside the candidate's id.
    w.field("draft", v.draft);
    w.field("status", v.status);
    w.field("createdByRunId", v.created_by_run_id);
    w.field("createdAt", v.created_at);
    w.field("reviewedAt", v.reviewed_at);
    w.end_object();
}

// In the array form the id, the actions and the two links may be left off the end.
JsonStatus json_read(const JsonNode& n, UserAssignmentInputDto& out) {
    // Members listed with defaulted may be missing: on a fresh `out`, the id and links are then
    // empty optionals and the actions an empty list. Those listed with field are expected from the
    // sender; priority is one of them, although the struct gives it an initial value of Normal. A
    // new member that older senders do not know therefore belongs under defaulted.
    return core::read_struct(n, "struct UserAssignmentInputDto",
                             {
                                 core::defaulted("id", out.id),
                                 core::field("title", out.title),
                                 core::field("instruction", out.instruction),
                                 core::field("trigger", out.trigger),
                                 core::field("watchScope", out.watch_scope),
                                 core::field("successCondition", out.success_condition),
                                 core::defaulted("onUnmetActions", out.on_unmet_actions),
                                 core::field("priority", out.priority),
                                 core::defaulted("linkedFocusId", out.linked_focus_id),
                                 core::defaulted("linkedMailboxId", out.linked_mailbox_id),
                             },
                             core::StructForms::ObjectOrArrayDefaultsOnly);
}

}  // namespace pellora::app
