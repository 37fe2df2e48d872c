/*
 * Turns decision items, focus projects and thread lines from core records into flat transfer
 * structs, writes those as JSON with camelCase keys, and reads query and focus-project inputs
 * back. On the way out a `from` function copies the record and turns its enums into owned text,
 * then a `json_write` overload emits the keys. On the way in a `json_read` overload hands
 * `read_struct` an ordered list of field specs that point straight into the output struct. Nothing
 * is shared between calls; the state lives in the arguments.
 */
#include "dto/decisions.hpp"

namespace pellora::app {

using core::read_struct;
using core::StructForms;

FocusHitDto FocusHitDto::from(const core::FocusHit& h) {
    // Filled by position, so the order must follow the struct's declaration. Priority and hit kind
    // are both strings: swapping them would still compile and send each under the other's key.
    return {h.focus_id, std::string(core::enum_text(h.priority)), std::string(core::enum_text(h.hit_kind)),
            h.matched_term};
}

namespace {

// Keeps the order of the record's hits and gives an empty list for an empty one. Decision items,
// thread lines and `focus_hits_from_value` all convert their hits here, so they have the same form
// everywhere.
std::vector<FocusHitDto> hits_of(const std::vector<core::FocusHit>& hits) {
    std::vector<FocusHitDto> out;
    out.reserve(hits.size());
    for (const auto& h : hits) out.push_back(FocusHitDto::from(h));
    return out;
}

// The focus record's WaitingOn, where the input also takes "self" for "self_".
JsonStatus read_waiting_on_input(const JsonNode& n, core::WaitingOn& out) {
    // Only an object can carry the alias. Any other node goes straight to the core reader at the
    // end, which decides whether it is valid.
    if (n.is_object()) {
        const JsonNode* kind = n.find("kind");
        // Two spellings of the kind count as the alias: the plain string "self", and an object
        // whose single member is "self" with a null value. So {"kind":"self"} and
        // {"kind":{"self":null}} both match, while {"kind":"self_"} goes on to the core reader.
        // The size test comes before members()[0], so an empty object is never indexed.
        const bool self_alias = kind && ((kind->is_string() && kind->as_string() == "self") ||
                                         (kind->is_object() && kind->size() == 1 &&
                                          kind->members()[0].key == "self" && kind->members()[0].value.is_null()));
        if (self_alias) {
            // The alias still has to pass the check for a variant without a payload. A failure
            // returns before `out` is assigned, so the target keeps its former value.
            if (auto r = core::expect_unit(n.find("value"), n, "WaitingOn::Self"); !r) return r;
            out = core::WaitingOn::self();
            return {};
        }
    }
    return core::json_read(n, out);
}

// Needed because the plain `core::field` would not go through the alias handling above. The spec
// stores the address of `target`, which must therefore outlive the spec; the reader below builds
// and uses it within one call.
core::FieldSpec waiting_on_field(std::string_view key, core::WaitingOn& target) {
    // The lambda captures nothing and gets the target back as a void pointer. The cast has to name
    // exactly the type whose address is stored here, as the compiler cannot check the two against
    // each other.
    return {key, core::FieldPresence::Required, &target,
            [](const JsonNode& n, void* t) { return read_waiting_on_input(n, *static_cast<core::WaitingOn*>(t)); }};
}

}  // namespace

// The item alone fills everything but the subject, sender and mailbox, which come from the event.
// With a null event those three stay unset and the item is still returned.
DecisionItemDto DecisionItemDto::from_with_event(const core::DecisionItem& item, const core::MailEvent* event) {
    DecisionItemDto d;
    d.id = item.id;
    d.event_id = item.event_id;
    d.ask_text = item.ask_text;
    d.deadline = item.deadline;
    // The source is optional, and dereferencing an empty one is undefined, so it is turned into
    // text only when set.
    if (item.deadline_source) d.deadline_source = std::string(core::enum_text(*item.deadline_source));
    d.urgency = std::string(core::enum_text(item.urgency));
    d.evidence_excerpt = item.evidence_excerpt;
    d.focus_hits = hits_of(item.focus_hits);
    d.source_run_id = item.source_run_id;
    d.status = std::string(core::enum_text(item.status));
    d.resolved_at = item.resolved_at;
    d.created_at = item.created_at;
    if (event) {
        d.subject = event->subject;
        d.from = event->sender;
        d.mailbox_email = event->mailbox_id;
    }
    return d;
}

FocusProjectDto FocusProjectDto::from(const core::FocusProject& p) {
    // Positional as well: the values must stay in declaration order. Neighbours of one type, such
    // as priority and status or the created and updated times, could be swapped without a compile
    // error.
    return {p.id,
            p.title,
            p.waiting_on,
            p.desired_outcome,
            p.due_at,
            std::string(core::enum_text(p.priority)),
            std::string(core::enum_text(p.status)),
            p.keywords,
            p.mailbox_scope,
            p.created_at,
            p.updated_at,
            p.archived_at};
}

// Fills only what the record holds. The error, retry, reason, resolution and sample fields stay
// unset, so a line written right after this call has none of their keys until a caller sets them.
ThreadLineDto ThreadLineDto::from(const core::ThreadLine& line) {
    ThreadLineDto d;
    d.id = line.id;
    d.title = line.title;
    d.status_summary = line.status_summary;
    d.waiting_on = line.waiting_on;
    d.last_progress = line.last_progress;
    d.next_step = line.next_step;
    d.urgency = std::string(core::enum_text(line.urgency));
    d.member_event_ids = line.member_event_ids;
    d.focus_hits = hits_of(line.focus_hits);
    d.source_run_id = line.source_run_id;
    d.state = std::string(core::enum_text(line.state));
    d.created_at = line.created_at;
    d.updated_at = line.updated_at;
    return d;
}

// Keeps two outcomes apart: nullopt when the value cannot be read as hits, and a set but empty
// vector when it reads as a list without hits. Callers should test the optional before using the
// list.
std::optional<std::vector<FocusHitDto>> focus_hits_from_value(const nlohmann::json& value) {
    auto hits = core::from_json_value<std::vector<core::FocusHit>>(value);
    if (!hits) return std::nullopt;
    return hits_of(*hits);
}

void json_write(JsonWriter& w, const FocusHitDto& v) {
    w.begin_object();
    w.field("focusId", v.focus_id);
    w.field("priority", v.priority);
    w.field("hitKind", v.hit_kind);
    w.field("matchedTerm", v.matched_term);
    w.end_object();
}

// Each key is passed to the writer without a condition, also for unset optionals such as the
// deadline or the subject, in contrast to the details of a thread line.
void json_write(JsonWriter& w, const DecisionItemDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("eventId", v.event_id);
    w.field("askText", v.ask_text);
    w.field("deadline", v.deadline);
    w.field("deadlineSource", v.deadline_source);
    w.field("urgency", v.urgency);
    w.field("evidenceExcerpt", v.evidence_excerpt);
    w.field("focusHits", v.focus_hits);
    w.field("sourceRunId", v.source_run_id);
    w.field("status", v.status);
    w.field("resolvedAt", v.resolved_at);
    w.field("createdAt", v.created_at);
    w.field("subject", v.subject);
    w.field("from", v.from);
    w.field("mailboxEmail", v.mailbox_email);
    w.end_object();
}

void json_write(JsonWriter& w, const DecisionItemHistoryPageDto& v) {
    w.begin_object();
    w.field("total", v.total);
    w.field("items", v.items);
    w.field("limit", v.limit);
    w.field("offset", v.offset);
    w.end_object();
}

void json_write(JsonWriter& w, const FocusProjectDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("title", v.title);
    // This is the core value itself, not text made here, so the core type's own writer decides its
    // form. The "self" alias is known only to the input reader.
    w.field("waitingOn", v.waiting_on);
    w.field("desiredOutcome", v.desired_outcome);
    w.field("dueAt", v.due_at);
    w.field("priority", v.priority);
    w.field("status", v.status);
    w.field("keywords", v.keywords);
    w.field("mailboxScope", v.mailbox_scope);
    w.field("createdAt", v.created_at);
    w.field("updatedAt", v.updated_at);
    w.field("archivedAt", v.archived_at);
    w.end_object();
}

void json_write(JsonWriter& w, const ThreadLineDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("title", v.title);
    w.field("statusSummary", v.status_summary);
    w.field("waitingOn", v.waiting_on);
    w.field("lastProgress", v.last_progress);
    w.field("nextStep", v.next_step);
    w.field("urgency", v.urgency);
    w.field("memberEventIds", v.member_event_ids);
    w.field("focusHits", v.focus_hits);
    w.field("sourceRunId", v.source_run_id);
    w.field("state", v.state);
    w.field("createdAt", v.created_at);
    w.field("updatedAt", v.updated_at);
    // From here on a key appears only when its optional is set. A retry count of 0 or a
    // `retryable` of false is still a set value and differs from having none.
    write_if_present(w, "errorCode", v.error_code);
    write_if_present(w, "errorMessage", v.error_message);
    write_if_present(w, "retryCount", v.retry_count);
    write_if_present(w, "retryable", v.retryable);
    write_if_present(w, "noThreadLineReason", v.no_thread_line_reason);
    write_if_present(w, "resolution", v.resolution);
    write_if_present(w, "sampleSubject", v.sample_subject);
    write_if_present(w, "sampleSender", v.sample_sender);
    w.end_object();
}

void json_write(JsonWriter& w, const ThreadLinePageDto& v) {
    w.begin_object();
    w.field("total", v.total);
    w.field("activeTotal", v.active_total);
    w.field("noThreadLineTotal", v.no_thread_line_total);
    w.field("lines", v.lines);
    w.field("limit", v.limit);
    w.field("offset", v.offset);
    w.end_object();
}

void json_write(JsonWriter& w, const ThreadRefreshSummaryDto& v) {
    w.begin_object();
    w.field("archivedCount", v.archived_count);
    w.field("clusterTotal", v.cluster_total);
    w.field("succeededCount", v.succeeded_count);
    w.field("failedCount", v.failed_count);
    w.field("noThreadLineCount", v.no_thread_line_count);
    // Goes through the plain `field` call even when no error is set, unlike the optional details
    // of a thread line.
    w.field("lastError", v.last_error);
    w.end_object();
}

// The order of the specs matters: input may also be an array, whose values are matched by
// position. All four are defaulted, so trailing ones can be left off: [[], "invoice"] gives the
// statuses and the search and leaves the offset and limit to their defaults. Inserting a field
// anywhere but at the end would shift the later positions.
JsonStatus json_read(const JsonNode& n, DecisionItemHistoryQuery& out) {
    return read_struct(n, "struct DecisionItemHistoryQuery",
                       {
                           core::defaulted("statuses", out.statuses),
                           core::defaulted("search", out.search),
                           core::defaulted("offset", out.offset),
                           core::defaulted("limit", out.limit),
                       },
                       StructForms::ObjectOrArrayDefaultsOnly);
}

// The array positions differ from those of the thread-line query below: the first value here is
// the urgency, there it is the focus id. The two lists are not interchangeable.
JsonStatus json_read(const JsonNode& n, DecisionItemPageQuery& out) {
    return read_struct(n, "struct DecisionItemPageQuery",
                       {
                           core::defaulted("urgency", out.urgency),
                           core::defaulted("search", out.search),
                           core::defaulted("offset", out.offset),
                           core::defaulted("limit", out.limit),
                           core::defaulted("focusId", out.focus_id),
                           core::defaulted("afterId", out.after_id),
                       },
                       StructForms::ObjectOrArrayDefaultsOnly);
}

JsonStatus json_read(const JsonNode& n, ThreadLinePageQuery& out) {
    // `afterUpdatedAt` names its presence explicitly so that it may be missing like the other
    // keys. The `dueAt` field of the focus-project input omits that argument and takes the
    // helper's own default.
    return read_struct(n, "struct ThreadLinePageQuery",
                       {
                           core::defaulted("focusId", out.focus_id),
                           core::defaulted("search", out.search),
                           core::defaulted("offset", out.offset),
                           core::defaulted("limit", out.limit),
                           optional_datetime_field("afterUpdatedAt", out.after_updated_at, core::FieldPresence::Defaulted),
                           core::defaulted("afterId", out.after_id),
                       },
                       StructForms::ObjectOrArrayDefaultsOnly);
}

JsonStatus json_read(const JsonNode& n, FocusProjectInputDto& out) {
    // Only `keywords` is defaulted, and `mailboxScope` follows it. In the array form a value is
    // found by its position, so the keywords cannot be left off there; in an object the key can
    // simply be missing. Priority and status are read straight into their enums, so no later step
    // has to parse them.
    return read_struct(n, "struct FocusProjectInputDto",
                       {
                           core::field("id", out.id),
                           core::field("title", out.title),
                           waiting_on_field("waitingOn", out.waiting_on),
                           core::field("desiredOutcome", out.desired_outcome),
                           optional_datetime_field("dueAt", out.due_at),
                           core::field("priority", out.priority),
                           core::field("status", out.status),
                           core::defaulted("keywords", out.keywords),
                           core::field("mailboxScope", out.mailbox_scope),
                       },
                       StructForms::ObjectOrArrayDefaultsOnly);
}

}  // namespace pellora::app
