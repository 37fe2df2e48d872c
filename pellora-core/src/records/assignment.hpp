// User assignments (standing instructions the agent watches, checks and acts on) and the candidates
// proposed for the user's review.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assignment_types.hpp"
#include "error.hpp"
#include "json.hpp"
#include "time.hpp"

namespace pellora::core {

enum class AssignmentStatus { Active, Triggered, AwaitingUserResponse, Completed, Dismissed, Superseded };
PELLORA_JSON_ENUM(AssignmentStatus, "active", "triggered", "awaiting_user_response", "completed", "dismissed",
                  "superseded")

enum class AssignmentPriority { Top, Normal, Low };
PELLORA_JSON_ENUM(AssignmentPriority, "top", "normal", "low")

enum class AssignmentEventKind { Created, Edited, Checked, ActionExecuted, StatusChanged };
PELLORA_JSON_ENUM(AssignmentEventKind, "created", "edited", "checked", "action_executed", "status_changed")

struct AssignmentHistoryEntry {
    Timestamp at;
    AssignmentEventKind kind = AssignmentEventKind::Created;
    std::optional<std::string> run_id;
    // The agent counts its automatic deferrals by the notes that contain "自动延期".
    std::string note;
    friend bool operator==(const AssignmentHistoryEntry&, const AssignmentHistoryEntry&) = default;
};

struct UserAssignment {
    static constexpr size_t kMaxTitleChars = 80;
    // The largest whole-second span whose value in milliseconds fits a signed 64-bit integer.
    static constexpr int64_t kMaxSpanSeconds = 9223372036854775;

    std::string id;
    std::string title;
    std::string instruction;
    AssignmentTrigger trigger;
    WatchScope watch_scope;
    SuccessCondition success_condition;
    std::vector<UnmetAction> on_unmet_actions;
    AssignmentPriority priority = AssignmentPriority::Normal;
    AssignmentStatus status = AssignmentStatus::Active;
    std::optional<std::string> linked_focus_id;
    std::optional<std::string> linked_mailbox_id;
    Timestamp created_at;
    Timestamp updated_at;
    std::optional<Timestamp> last_check_at;
    std::optional<std::string> last_check_run_id;
    std::optional<Timestamp> completed_at;
    std::vector<AssignmentHistoryEntry> history;

    // A validated, active assignment with its "created" history entry. The texts are kept as given.
    static CoreResult<UserAssignment> active(std::string title, std::string instruction,
                                             AssignmentTrigger trigger, WatchScope watch_scope,
                                             SuccessCondition success_condition,
                                             std::vector<UnmetAction> on_unmet_actions,
                                             AssignmentPriority priority);

    // Appends an entry stamped from the clock, then stamps `updated_at` from a later reading.
    void append_history(AssignmentEventKind kind, std::optional<std::string> run_id, std::string note);

    // Completed now, whatever the status was, with a "status_changed" entry.
    void complete(std::optional<std::string> run_id, std::string note);

    // When the assignment is next due for a check, or none. Only active and triggered assignments are
    // scheduled. A lead time or interval above kMaxSpanSeconds, or a check time outside the time-stamp
    // range, is a validation error rather than a time.
    CoreResult<std::optional<Timestamp>> next_wakeup_at(Timestamp now) const;

    friend bool operator==(const UserAssignment&, const UserAssignment&) = default;
};

enum class AssignmentCandidateStatus { Pending, Approved, Edited, Rejected, Expired };
PELLORA_JSON_ENUM(AssignmentCandidateStatus, "pending", "approved", "edited", "rejected", "expired")

struct AssignmentCandidateDraft {
    std::string title;
    std::string instruction;
    AssignmentTrigger trigger;
    WatchScope watch_scope;
    SuccessCondition success_condition;
    std::vector<UnmetAction> on_unmet_actions;
    AssignmentPriority priority = AssignmentPriority::Normal;
    std::optional<std::string> linked_focus_id;
    std::optional<std::string> linked_mailbox_id;
    std::string rationale;
    std::string source_utterance;
    float parser_confidence = 0.0f;
    friend bool operator==(const AssignmentCandidateDraft&, const AssignmentCandidateDraft&) = default;
};

struct AssignmentCandidate {
    static constexpr std::string_view kManualRunId = "assignment_candidate:manual";

    std::string id;
    AssignmentCandidateDraft draft;
    AssignmentCandidateStatus status = AssignmentCandidateStatus::Pending;
    std::string created_by_run_id;
    Timestamp created_at;
    std::optional<Timestamp> reviewed_at;

    // A pending candidate for a draft that passes validation; nothing is made (no id drawn) otherwise.
    static CoreResult<AssignmentCandidate> from_draft(AssignmentCandidateDraft draft,
                                                      std::string_view created_by_run_id);

    // Any status, stamped now; a second call overwrites both.
    void mark_reviewed(AssignmentCandidateStatus new_status);

    friend bool operator==(const AssignmentCandidate&, const AssignmentCandidate&) = default;
};

void json_write(JsonWriter& w, const AssignmentHistoryEntry& v);
JsonStatus json_read(const JsonNode& n, AssignmentHistoryEntry& out);
void json_write(JsonWriter& w, const UserAssignment& v);
JsonStatus json_read(const JsonNode& n, UserAssignment& out);
void json_write(JsonWriter& w, const AssignmentCandidateDraft& v);
JsonStatus json_read(const JsonNode& n, AssignmentCandidateDraft& out);
void json_write(JsonWriter& w, const AssignmentCandidate& v);
JsonStatus json_read(const JsonNode& n, AssignmentCandidate& out);

namespace assignment {

// Checks, in order: the title (1..=80 chars once trimmed), the success condition, every "notify_user"
// message (at most the 200 chars an ask question may have, since it becomes one), and that the stored
// form stays within the JSON reader's nesting limit so the assignment can be read back.
CoreResult<void> validate_assignment(const UserAssignment& assignment);

// The assignment checks on the draft's content, then a non-blank source utterance, then a confidence in
// 0..=1, then that a candidate holding the draft can be read back.
CoreResult<void> validate_assignment_candidate_draft(const AssignmentCandidateDraft& draft);

}  // namespace assignment
}  // namespace pellora::core
