// Memory: facts the agent keeps beyond single mails, and the proposals that wait for the user's review.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "time.hpp"

namespace pellora::core {

enum class MemoryKind : uint8_t { Contact, Project, Commitment, Todo, Risk, Preference, RuleHint, FocusLinkCorrection };
PELLORA_JSON_ENUM(MemoryKind, "contact", "project", "commitment", "todo", "risk", "preference", "rule_hint",
                  "focus_link_correction")
// "Contact", ..., "FocusLinkCorrection": the form other parts print into text.
std::string_view display_name(MemoryKind kind);

enum class MemoryScope : uint8_t { Global, Mailbox, Sender, Domain, Project };
PELLORA_JSON_ENUM(MemoryScope, "global", "mailbox", "sender", "domain", "project")

enum class MemoryStatus : uint8_t { Active, Done, Archived };
PELLORA_JSON_ENUM(MemoryStatus, "active", "done", "archived")

enum class MemorySensitivity : uint8_t { Normal, Private, Sensitive };
PELLORA_JSON_ENUM(MemorySensitivity, "normal", "private", "sensitive")

enum class MemoryCandidateStatus : uint8_t { Pending, Approved, Edited, Rejected, Expired };
PELLORA_JSON_ENUM(MemoryCandidateStatus, "pending", "approved", "edited", "rejected", "expired")
// "Pending", "Approved", "Edited", "Rejected", "Expired".
std::string_view display_name(MemoryCandidateStatus status);

enum class ProposedMemoryAction : uint8_t { Remember, CreateTask, CreateRuleHint, Ignore };
PELLORA_JSON_ENUM(ProposedMemoryAction, "remember", "create_task", "create_rule_hint", "ignore")

// An unvalidated proposal; written only (it feeds the fingerprint of the proposal step).
struct MemoryCandidateDraft {
    MemoryKind kind = MemoryKind::Contact;
    std::string title;
    std::string summary;
    ProposedMemoryAction proposed_action = ProposedMemoryAction::Remember;
    float confidence = 0.0f;

    friend bool operator==(const MemoryCandidateDraft&, const MemoryCandidateDraft&) = default;
};

struct MemoryCandidate {
    std::string id;
    std::string event_id;
    MemoryKind kind = MemoryKind::Contact;
    std::string title;
    std::string summary;
    ProposedMemoryAction proposed_action = ProposedMemoryAction::Remember;
    float confidence = 0.0f;
    MemoryCandidateStatus status = MemoryCandidateStatus::Pending;
    std::string created_by_run_id;
    Timestamp created_at;
    std::optional<Timestamp> reviewed_at;

    // Takes the draft as it is: nothing is checked or clamped.
    static MemoryCandidate from_draft(std::string event_id, std::string created_by_run_id,
                                      MemoryCandidateDraft draft);
    // Any status is accepted; the review time is renewed each time.
    void mark_reviewed(MemoryCandidateStatus new_status);

    friend bool operator==(const MemoryCandidate&, const MemoryCandidate&) = default;
};

// What AI steps receive of a retrieved item.
struct MemoryRef {
    std::string id;
    MemoryKind kind = MemoryKind::Contact;
    std::string title;
    std::string summary;
    float confidence = 0.0f;
    std::optional<Timestamp> last_used_at;

    friend bool operator==(const MemoryRef&, const MemoryRef&) = default;
};

struct MemoryItem {
    std::string id;
    MemoryKind kind = MemoryKind::Contact;
    std::string title;
    std::string summary;
    MemoryScope scope = MemoryScope::Global;
    std::optional<std::string> scope_value;
    MemorySensitivity sensitivity = MemorySensitivity::Private;
    std::string source_event_id;
    std::vector<std::string> source_event_ids;
    std::string source_run_id;
    float confidence = 0.0f;
    bool approved_by_user = false;
    std::optional<Timestamp> last_used_at;
    MemoryStatus status = MemoryStatus::Active;
    std::optional<Timestamp> due_at;
    Timestamp created_at;
    Timestamp updated_at;

    // A new active, global, private item; the candidate's status plays no part.
    static MemoryItem from_candidate(const MemoryCandidate& candidate, bool approved_by_user);
    void archive();
    MemoryRef to_ref() const;

    friend bool operator==(const MemoryItem&, const MemoryItem&) = default;
};

// The filter of the store's memory search.
struct MemoryQuery {
    std::string mailbox_id;
    std::string sender;
    std::vector<std::string> keywords;
    std::optional<std::string> domain;
    size_t limit = 0;
};

void json_write(JsonWriter& w, const MemoryCandidateDraft& v);
JsonStatus json_read(const JsonNode& n, MemoryCandidateDraft& out);
void json_write(JsonWriter& w, const MemoryCandidate& v);
JsonStatus json_read(const JsonNode& n, MemoryCandidate& out);
void json_write(JsonWriter& w, const MemoryItem& v);
JsonStatus json_read(const JsonNode& n, MemoryItem& out);

}  // namespace pellora::core
