// Long-term memory at the command boundary: the memory screen's six panels, proposed memory items and the
// user's hand-written note.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dto/codec.hpp"
#include "event.hpp"
#include "memory.hpp"

namespace pellora::app {

struct ContactDto {
    std::string name;
    std::string initial;
    std::string role;
    std::string last_seen;

    friend bool operator==(const ContactDto&, const ContactDto&) = default;
};

struct ProjectDto {
    std::string name;
    std::string initial;
    uint32_t members = 1;
    std::string active;

    friend bool operator==(const ProjectDto&, const ProjectDto&) = default;
};

struct TodoDto {
    std::string id;
    std::string text;
    std::optional<std::string> from;
    std::string due;
    std::string priority;
    bool done = false;

    friend bool operator==(const TodoDto&, const TodoDto&) = default;
};

struct CommitmentDto {
    std::string id;
    std::string text;
    std::string due;

    friend bool operator==(const CommitmentDto&, const CommitmentDto&) = default;
};

struct RiskDto {
    std::string id;
    std::string text;
    std::string source;

    friend bool operator==(const RiskDto&, const RiskDto&) = default;
};

struct MemoryHintDto {
    std::string id;
    std::string kind;
    std::string title;
    std::string summary;
    std::string updated_at;

    friend bool operator==(const MemoryHintDto&, const MemoryHintDto&) = default;
};

struct MemoryViewDto {
    std::vector<ContactDto> contacts;
    std::vector<ProjectDto> projects;
    std::vector<TodoDto> todos;
    std::vector<TodoDto> completed_todos;
    std::vector<CommitmentDto> commitments;
    std::vector<RiskDto> risks;
    std::vector<MemoryHintDto> hints;

    friend bool operator==(const MemoryViewDto&, const MemoryViewDto&) = default;
};

struct MemoryCandidateDto {
    std::string id;
    std::string event_id;
    std::string kind;
    std::string title;
    std::string summary;
    std::string proposed_action;
    float confidence = 0.0f;
    std::string status;
    std::string created_by_run_id;
    Timestamp created_at;                // written with "+00:00"
    std::optional<Timestamp> reviewed_at;  // likewise
    std::optional<std::string> source_subject;
    std::optional<std::string> source_sender;

    // `source_event`: the candidate's mail event when it is still stored.
    static MemoryCandidateDto from(const core::MemoryCandidate& c, const core::MailEvent* source_event);

    friend bool operator==(const MemoryCandidateDto&, const MemoryCandidateDto&) = default;
};

// Input of a hand-written note; the service checks the kind and the title.
struct MemoryDraftDto {
    std::string kind;
    std::string title;
    std::optional<std::string> detail;
    std::optional<std::string> due;

    friend bool operator==(const MemoryDraftDto&, const MemoryDraftDto&) = default;
};

// The first character of a text (a whole character), or "记" for an empty text.
std::string first_char(std::string_view text);
// The due text of a commitment or open todo: the kept time text, else the due time, else "未设定".
std::string due_label(const core::MemoryItem& item);
TodoDto todo_from_memory_item(const core::MemoryItem& item);
// The six panels; archived items are left out, each panel newest update first.
MemoryViewDto memory_view_from_items(std::span<const core::MemoryItem> items);

void json_write(JsonWriter& w, const ContactDto& v);
void json_write(JsonWriter& w, const ProjectDto& v);
void json_write(JsonWriter& w, const TodoDto& v);
void json_write(JsonWriter& w, const CommitmentDto& v);
void json_write(JsonWriter& w, const RiskDto& v);
void json_write(JsonWriter& w, const MemoryHintDto& v);
void json_write(JsonWriter& w, const MemoryViewDto& v);
void json_write(JsonWriter& w, const MemoryCandidateDto& v);
JsonStatus json_read(const JsonNode& n, MemoryDraftDto& out);

}  // namespace pellora::app
