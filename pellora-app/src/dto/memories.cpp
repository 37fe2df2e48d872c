#include "dto/memories.hpp"

#include <algorithm>
#include <vector>

#include "text.hpp"

namespace pellora::app {

namespace {
// Has no year and no zone: 2 January, 09:05 reads "01-02 09:05", in UTC rather than the user's
// local time.
constexpr std::string_view kShortTime = "%m-%d %H:%M";
}

std::string first_char(std::string_view text) {
    if (text.empty()) return "记";
    // Counts characters, not bytes: "项目" gives the whole three-byte "项", where cutting one byte
    // would put broken UTF-8 into the JSON.
    return std::string(core::text::take_chars(text, 1));
}

// Only the presence of scope_value is tested, so it wins even when due_at is set as well.
std::string due_label(const core::MemoryItem& item) {
    if (item.scope_value) return *item.scope_value;
    if (item.due_at) return format_utc(*item.due_at, kShortTime);
    return "未设定";
}

// Priority looks at sensitivity first and confidence second: a Sensitive item at 0.2 is "high",
// while other items are "high" from 0.9, "med" from 0.6 and "low" below that.
TodoDto todo_from_memory_item(const core::MemoryItem& item) {
    TodoDto t;
    t.id = item.id;
    t.text = item.title;
    // A summary of nothing but whitespace leaves from unset instead of holding an empty string.
    const std::string_view from = core::text::trim(item.summary);
    if (!from.empty()) t.from = std::string(from);
    t.done = item.status == core::MemoryStatus::Done;
    t.due = t.done ? std::string("已完成") : due_label(item);
    // Compared as 32-bit floats: a confidence stored as 0.9 must count as 0.9.
    if (item.sensitivity == core::MemorySensitivity::Sensitive || item.confidence >= 0.9f)
        t.priority = "high";
    else if (item.confidence >= 0.6f)
        t.priority = "med";
    else
        t.priority = "low";
    return t;
}

MemoryViewDto memory_view_from_items(std::span<const core::MemoryItem> items) {
    // Pointers into the caller's span, so sorting moves no items; they are dropped on return, and
    // the view holds its own strings.
    std::vector<const core::MemoryItem*> ordered;
    ordered.reserve(items.size());
    for (const auto& item : items)
        if (item.status != core::MemoryStatus::Archived) ordered.push_back(&item);
    // Sorting before the items are dealt out gives every panel its order in one go, because
    // push_back keeps the sequence. Items with equal updated_at stay in input order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->updated_at > b->updated_at; });

    MemoryViewDto v;
    for (const core::MemoryItem* item : ordered) {
        // There is no default, so an item whose kind matches no case lands in no panel; a new kind
        // needs a case here.
        switch (item->kind) {
            case core::MemoryKind::Contact:
                // The values go by position, which makes the summary the contact's role.
                v.contacts.push_back(
                    {item->title, first_char(item->title), item->summary, format_utc(item->updated_at, kShortTime)});
                break;
            case core::MemoryKind::Project:
                // The member number is the count of source events with a floor of 1: no events
                // give 1, three give 3.
                v.projects.push_back({item->title, first_char(item->title),
                                      static_cast<uint32_t>(std::max<size_t>(item->source_event_ids.size(), 1)),
                                      format_utc(item->updated_at, kShortTime)});
                break;
            case core::MemoryKind::Todo:
                (item->status == core::MemoryStatus::Done ? v.completed_todos : v.todos)
                    .push_back(todo_from_memory_item(*item));
                break;
            case core::MemoryKind::Commitment: v.commitments.push_back({item->id, item->title, due_label(*item)}); break;
            case core::MemoryKind::Risk: v.risks.push_back({item->id, item->title, item->summary}); break;
            case core::MemoryKind::Preference:
            case core::MemoryKind::RuleHint:
            case core::MemoryKind::FocusLinkCorrection:
                // Three kinds share this panel, so the kind's text goes along to tell them apart.
                v.hints.push_back({item->id, std::string(core::enum_text(item->kind)), item->title, item->summary,
                                   format_utc(item->updated_at, kShortTime)});
                break;
        }
    }
    return v;
}

MemoryCandidateDto MemoryCandidateDto::from(const core::MemoryCandidate& c, const core::MailEvent* source_event) {
    MemoryCandidateDto d;
    d.id = c.id;
    d.event_id = c.event_id;
    d.kind = std::string(core::enum_text(c.kind));
    d.title = c.title;
    d.summary = c.summary;
    d.proposed_action = std::string(core::enum_text(c.proposed_action));
    d.confidence = c.confidence;
    d.status = std::string(core::enum_text(c.status));
    d.created_by_run_id = c.created_by_run_id;
    d.created_at = c.created_at;
    d.reviewed_at = c.reviewed_at;
    // Without an event both source fields stay unset; they are filled together or not at all.
    if (source_event) {
        d.source_subject = source_event->subject;
        d.source_sender = source_event->sender;
    }
    return d;
}

void json_write(JsonWriter& w, const ContactDto& v) {
    w.begin_object();
    w.field("name", v.name);
    w.field("initial", v.initial);
    w.field("role", v.role);
    w.field("lastSeen", v.last_seen);
    w.end_object();
}

void json_write(JsonWriter& w, const ProjectDto& v) {
    w.begin_object();
    w.field("name", v.name);
    w.field("initial", v.initial);
    w.field("members", v.members);
    // Holds the formatted time of the last update, not a flag.
    w.field("active", v.active);
    w.end_object();
}

void json_write(JsonWriter& w, const TodoDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("text", v.text);
    w.field("from", v.from);
    w.field("due", v.due);
    w.field("priority", v.priority);
    w.field("done", v.done);
    w.end_object();
}

void json_write(JsonWriter& w, const CommitmentDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("text", v.text);
    w.field("due", v.due);
    w.end_object();
}

void json_write(JsonWriter& w, const RiskDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("text", v.text);
    w.field("source", v.source);
    w.end_object();
}

void json_write(JsonWriter& w, const MemoryHintDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("kind", v.kind);
    w.field("title", v.title);
    w.field("summary", v.summary);
    w.field("updatedAt", v.updated_at);
    w.end_object();
}

void json_write(JsonWriter& w, const MemoryViewDto& v) {
    w.begin_object();
    w.field("contacts", v.contacts);
    w.field("projects", v.projects);
    w.field("todos", v.todos);
    w.field("completedTodos", v.completed_todos);
    w.field("commitments", v.commitments);
    w.field("risks", v.risks);
    w.field("hints", v.hints);
    w.end_object();
}

void json_write(JsonWriter& w, const MemoryCandidateDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("eventId", v.event_id);
    w.field("kind", v.kind);
    w.field("title", v.title);
    w.field("summary", v.summary);
    w.field("proposedAction", v.proposed_action);
    // Confidence is a 32-bit float; simply widened to double, 0.9f would read 0.8999999761581421.
    write_f32(w, "confidence", v.confidence);
    w.field("status", v.status);
    w.field("createdByRunId", v.created_by_run_id);
    write_offset_time(w, "createdAt", v.created_at);
    write_offset_time(w, "reviewedAt", v.reviewed_at);
    w.field("sourceSubject", v.source_subject);
    w.field("sourceSender", v.source_sender);
    w.end_object();
}

// The order of this list is also the order of the array form, so moving an entry changes what an
// array from the page means.
JsonStatus json_read(const JsonNode& n, MemoryDraftDto& out) {
    return core::read_struct(n, "struct MemoryDraftDto",
                             {
                                 core::field("kind", out.kind),
                                 core::field("title", out.title),
                                 core::field("detail", out.detail),
                                 core::field("due", out.due),
                             },
                             core::StructForms::ObjectOrArrayDefaultsOnly);
}

}  // namespace pellora::app
