/*
 * Builds decision items, closes them and carries them through JSON. An item starts pending with a
 * fresh id; resolve and dismiss then set the final status and stamp the same time field, so the
 * status alone tells which of the two happened. The writer and the reader use the same twelve
 * keys, so a renamed key must change in both.
 */
#include "decision_item.hpp"

namespace pellora::core {

// Takes over the texts by move. deadline_source, focus_hits and resolved_at keep their empty
// defaults, so a deadline passed in has no recorded source until the caller sets one.
DecisionItem DecisionItem::pending(std::string event_id, std::string ask_text, std::string evidence_excerpt,
                                   DecisionUrgency urgency, std::optional<Timestamp> deadline,
                                   std::string source_run_id) {
    DecisionItem item;
    item.id = time::new_id("decision");
    item.event_id = std::move(event_id);
    item.ask_text = std::move(ask_text);
    item.deadline = deadline;
    item.urgency = urgency;
    item.evidence_excerpt = std::move(evidence_excerpt);
    item.source_run_id = std::move(source_run_id);
    item.status = DecisionStatus::Pending;
    item.created_at = time::now();
    return item;
}

void DecisionItem::resolve() {
    status = DecisionStatus::Resolved;
    resolved_at = time::now();
}

void DecisionItem::dismiss() {
    status = DecisionStatus::Dismissed;
    resolved_at = time::now();
}

void json_write(JsonWriter& w, const DecisionItem& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("event_id", v.event_id);
    w.field("ask_text", v.ask_text);
    w.field("deadline", v.deadline);
    w.field("deadline_source", v.deadline_source);
    w.field("urgency", v.urgency);
    w.field("evidence_excerpt", v.evidence_excerpt);
    w.field("focus_hits", v.focus_hits);
    w.field("source_run_id", v.source_run_id);
    w.field("status", v.status);
    w.field("resolved_at", v.resolved_at);
    w.field("created_at", v.created_at);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, DecisionItem& out) {
    // Drops hits left from an earlier use of out, so input without the focus_hits key cannot end
    // up with the hits of another item.
    out.focus_hits.clear();
    return read_struct(n, "struct DecisionItem",
                       {
                           field("id", out.id),
                           field("event_id", out.event_id),
                           field("ask_text", out.ask_text),
                           field("deadline", out.deadline),
                           field("deadline_source", out.deadline_source),
                           field("urgency", out.urgency),
                           field("evidence_excerpt", out.evidence_excerpt),
                           defaulted("focus_hits", out.focus_hits),
                           field("source_run_id", out.source_run_id),
                           field("status", out.status),
                           field("resolved_at", out.resolved_at),
                           field("created_at", out.created_at),
                       });
}

}  // namespace pellora::core
