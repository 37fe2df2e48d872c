/*
 * Carries a memory from proposal to lasting record and defines the JSON form of the records on
 * that path. A draft becomes a pending candidate through from_draft, mark_reviewed stamps the
 * user's decision on it, and from_candidate copies its content into a new item, which to_ref
 * narrows for AI steps. These steps don't call one another: from_candidate takes the candidate as
 * const, so recording the decision needs its own mark_reviewed call. All changes stay in the
 * objects themselves, and storing them is left to the caller.
 */
#include "memory.hpp"

#include <array>

namespace pellora::core {

namespace {
constexpr std::array<std::string_view, 8> kKindNames{"Contact", "Project",    "Commitment", "Todo",
                                                     "Risk",    "Preference", "RuleHint",   "FocusLinkCorrection"};
// Follows the same positional rule for MemoryCandidateStatus: Rejected is 3 and picks the fourth
// string.
constexpr std::array<std::string_view, 5> kMemoryCandidateStatusNames{"Pending", "Approved", "Edited", "Rejected",
                                                                "Expired"};
}  // namespace

// The index isn't range-checked, so the value must be a declared enumerator. The returned view
// points at a string literal and stays valid for the whole run of the program.
std::string_view display_name(MemoryKind kind) { return kKindNames[static_cast<size_t>(kind)]; }
std::string_view display_name(MemoryCandidateStatus status) {
    return kMemoryCandidateStatusNames[static_cast<size_t>(status)];
}

// The strings are taken by value and moved on, so a caller that passes temporaries or moved
// strings pays for no copy. reviewed_at is left empty, which marks a candidate nobody has decided
// on yet.
MemoryCandidate MemoryCandidate::from_draft(std::string event_id, std::string created_by_run_id,
                                            MemoryCandidateDraft draft) {
    MemoryCandidate c;
    c.id = time::new_id("candidate");
    c.event_id = std::move(event_id);
    c.kind = draft.kind;
    c.title = std::move(draft.title);
    c.summary = std::move(draft.summary);
    c.proposed_action = draft.proposed_action;
    c.confidence = draft.confidence;
    c.status = MemoryCandidateStatus::Pending;
    c.created_by_run_id = std::move(created_by_run_id);
    c.created_at = time::now();
    return c;
}

// Only the latest decision is kept: marking a candidate Approved and later Edited leaves Edited
// with the second time, and the first review leaves no trace.
void MemoryCandidate::mark_reviewed(MemoryCandidateStatus new_status) {
    status = new_status;
    reviewed_at = time::now();
}

// The item gets its own id and doesn't record the candidate's, so the way back to its origin is
// through the event id and the run id. The proposed action isn't carried over either; a caller
// that needs it must read it from the candidate.
MemoryItem MemoryItem::from_candidate(const MemoryCandidate& candidate, bool approved_by_user) {
    MemoryItem item;
    item.id = time::new_id("memory");
    item.kind = candidate.kind;
    item.title = candidate.title;
    item.summary = candidate.summary;
    // Global goes with an empty scope_value, which stays unset here.
    item.scope = MemoryScope::Global;
    item.sensitivity = MemorySensitivity::Private;
    item.source_event_id = candidate.event_id;
    // The one source event is held twice, as the single id and as the first entry of the list.
    // Code that changes one has to consider the other.
    item.source_event_ids = {candidate.event_id};
    item.source_run_id = candidate.created_by_run_id;
    item.confidence = candidate.confidence;
    // Comes from the caller and isn't derived from the candidate's status, so the two can
    // disagree.
    item.approved_by_user = approved_by_user;
    item.status = MemoryStatus::Active;
    item.created_at = time::now();
    // Copied rather than read from the clock again, so a fresh item has equal times; two readings
    // could differ slightly.
    item.updated_at = item.created_at;
    return item;
}

// Content and sources are kept; just the status and the change time move. Archiving an item twice
// renews updated_at.
void MemoryItem::archive() {
    status = MemoryStatus::Archived;
    updated_at = time::now();
}

// Filled by position, so the order must match the member order of MemoryRef. title and summary are
// both strings, and swapping them would still compile.
MemoryRef MemoryItem::to_ref() const { return {id, kind, title, summary, confidence, last_used_at}; }

// This text feeds a fingerprint, so changing a key or the way a value is written gives an
// unchanged draft a different fingerprint.
void json_write(JsonWriter& w, const MemoryCandidateDraft& v) {
    w.begin_object();
    w.field("kind", v.kind);
    w.field("title", v.title);
    w.field("summary", v.summary);
    w.field("proposed_action", v.proposed_action);
    w.field("confidence", v.confidence);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, MemoryCandidateDraft& out) {
    return read_struct(n, "struct MemoryCandidateDraft",
                       {
                           field("kind", out.kind),
                           field("title", out.title),
                           field("summary", out.summary),
                           field("proposed_action", out.proposed_action),
                           field("confidence", out.confidence),
                       });
}

// The keys must match those in the json_read below. A member added to one side only is lost on a
// round trip.
void json_write(JsonWriter& w, const MemoryCandidate& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("event_id", v.event_id);
    w.field("kind", v.kind);
    w.field("title", v.title);
    w.field("summary", v.summary);
    w.field("proposed_action", v.proposed_action);
    w.field("confidence", v.confidence);
    w.field("status", v.status);
    w.field("created_by_run_id", v.created_by_run_id);
    w.field("created_at", v.created_at);
    w.field("reviewed_at", v.reviewed_at);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, MemoryCandidate& out) {
    return read_struct(n, "struct MemoryCandidate",
                       {
                           field("id", out.id),
                           field("event_id", out.event_id),
                           field("kind", out.kind),
                           field("title", out.title),
                           field("summary", out.summary),
                           field("proposed_action", out.proposed_action),
                           field("confidence", out.confidence),
                           field("status", out.status),
                           field("created_by_run_id", out.created_by_run_id),
                           field("created_at", out.created_at),
                           field("reviewed_at", out.reviewed_at),
                       });
}

void json_write(JsonWriter& w, const MemoryItem& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("kind", v.kind);
    w.field("title", v.title);
    w.field("summary", v.summary);
    w.field("scope", v.scope);
    w.field("scope_value", v.scope_value);
    w.field("sensitivity", v.sensitivity);
    w.field("source_event_id", v.source_event_id);
    w.field("source_event_ids", v.source_event_ids);
    w.field("source_run_id", v.source_run_id);
    w.field("confidence", v.confidence);
    w.field("approved_by_user", v.approved_by_user);
    w.field("last_used_at", v.last_used_at);
    w.field("status", v.status);
    w.field("due_at", v.due_at);
    w.field("created_at", v.created_at);
    w.field("updated_at", v.updated_at);
    w.end_object();
}

// Mirrors the writer above key by key; a new member of MemoryItem has to be added to both lists as
// well as to the struct.
JsonStatus json_read(const JsonNode& n, MemoryItem& out) {
    return read_struct(n, "struct MemoryItem",
                       {
                           field("id", out.id),
                           field("kind", out.kind),
                           field("title", out.title),
                           field("summary", out.summary),
                           field("scope", out.scope),
                           field("scope_value", out.scope_value),
                           field("sensitivity", out.sensitivity),
                           field("source_event_id", out.source_event_id),
                           field("source_event_ids", out.source_event_ids),
                           field("source_run_id", out.source_run_id),
                           field("confidence", out.confidence),
                           field("approved_by_user", out.approved_by_user),
                           field("last_used_at", out.last_used_at),
                           field("status", out.status),
                           field("due_at", out.due_at),
                           field("created_at", out.created_at),
                           field("updated_at", out.updated_at),
                       });
}

}  // namespace pellora::core
