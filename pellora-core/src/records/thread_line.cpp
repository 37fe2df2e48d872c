/*
 * Builds thread line records and turns them to and from JSON. The three factories all go through
 * new_line, which supplies the id and the times; they differ in the state they set and in whether
 * title, summary and urgency come from the caller. archive changes an existing record in place and
 * moves updated_at while created_at stays. Writer and reader use the same keys, so a field added
 * to one has to be added to the other.
 */
#include "thread_line.hpp"

namespace pellora::core {

namespace {
// Leaves waiting_on, last_progress, next_step and focus_hits at their empty defaults. Title and
// summary are both strings, so swapping them in a call would still compile.
ThreadLine new_line(std::string title, std::string status_summary, ThreadUrgency urgency,
                    std::vector<std::string> member_event_ids, std::string source_run_id, ThreadLineState state) {
    ThreadLine line;
    line.id = time::new_id("thread");
    line.title = std::move(title);
    line.status_summary = std::move(status_summary);
    line.urgency = urgency;
    line.member_event_ids = std::move(member_event_ids);
    line.source_run_id = std::move(source_run_id);
    line.state = state;
    line.created_at = time::now();
    // Copied, not read from the clock again, so a new line has exactly equal times.
    line.updated_at = line.created_at;
    return line;
}
}  // namespace

ThreadLine ThreadLine::active(std::string title, std::string status_summary, ThreadUrgency urgency,
                              std::vector<std::string> member_event_ids, std::string source_run_id) {
    return new_line(std::move(title), std::move(status_summary), urgency, std::move(member_event_ids),
                    std::move(source_run_id), ThreadLineState::Active);
}

// The card texts stay empty, and the state alone tells this outcome from a failed extraction.
ThreadLine ThreadLine::no_thread_line(std::vector<std::string> member_event_ids, std::string source_run_id) {
    return new_line({}, {}, ThreadUrgency::Calm, std::move(member_event_ids), std::move(source_run_id),
                    ThreadLineState::NoThreadLine);
}

ThreadLine ThreadLine::extraction_failed(std::vector<std::string> member_event_ids, std::string source_run_id) {
    return new_line({}, {}, ThreadUrgency::Calm, std::move(member_event_ids), std::move(source_run_id),
                    ThreadLineState::ExtractionFailed);
}

// Works from any state without keeping the earlier one; archiving twice moves updated_at again.
void ThreadLine::archive() {
    state = ThreadLineState::Archived;
    updated_at = time::now();
}

void json_write(JsonWriter& w, const ThreadLine& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("title", v.title);
    w.field("status_summary", v.status_summary);
    w.field("waiting_on", v.waiting_on);
    w.field("last_progress", v.last_progress);
    w.field("next_step", v.next_step);
    w.field("urgency", v.urgency);
    w.field("member_event_ids", v.member_event_ids);
    w.field("focus_hits", v.focus_hits);
    w.field("source_run_id", v.source_run_id);
    w.field("state", v.state);
    w.field("created_at", v.created_at);
    w.field("updated_at", v.updated_at);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, ThreadLine& out) {
    // The key may be absent, so hits left in a reused `out` are dropped before reading.
    out.focus_hits.clear();
    return read_struct(n, "struct ThreadLine",
                       {
                           field("id", out.id),
                           field("title", out.title),
                           field("status_summary", out.status_summary),
                           field("waiting_on", out.waiting_on),
                           field("last_progress", out.last_progress),
                           field("next_step", out.next_step),
                           field("urgency", out.urgency),
                           field("member_event_ids", out.member_event_ids),
                           defaulted("focus_hits", out.focus_hits),
                           field("source_run_id", out.source_run_id),
                           field("state", out.state),
                           field("created_at", out.created_at),
                           field("updated_at", out.updated_at),
                       });
}

}  // namespace pellora::core
