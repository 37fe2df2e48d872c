// User assignments and assignment candidates at the command boundary, and the one input through which an
// assignment is saved or a candidate entered by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assignment.hpp"
#include "assignment_types.hpp"
#include "dto/codec.hpp"

namespace pellora::app {

// The trigger, scope, condition and actions keep the assignment record's own JSON forms.
struct UserAssignmentDto {
    std::string id;
    std::string title;
    std::string instruction;
    core::AssignmentTrigger trigger;
    core::WatchScope watch_scope;
    core::SuccessCondition success_condition;
    std::vector<core::UnmetAction> on_unmet_actions;
    core::AssignmentPriority priority = core::AssignmentPriority::Normal;
    core::AssignmentStatus status = core::AssignmentStatus::Active;
    std::optional<std::string> linked_focus_id;
    std::optional<std::string> linked_mailbox_id;
    Timestamp created_at;
    Timestamp updated_at;
    std::optional<Timestamp> last_check_at;
    std::optional<std::string> last_check_run_id;
    std::optional<Timestamp> completed_at;
    uint64_t history_len = 0;

    static UserAssignmentDto from(const core::UserAssignment& a);

    friend bool operator==(const UserAssignmentDto&, const UserAssignmentDto&) = default;
};

struct AssignmentCandidateDraftDto {
    std::string title;
    std::string instruction;
    core::AssignmentTrigger trigger;
    core::WatchScope watch_scope;
    core::SuccessCondition success_condition;
    std::vector<core::UnmetAction> on_unmet_actions;
    core::AssignmentPriority priority = core::AssignmentPriority::Normal;
    std::optional<std::string> linked_focus_id;
    std::optional<std::string> linked_mailbox_id;
    std::string rationale;
    std::string source_utterance;
    float parser_confidence = 0.0f;

    static AssignmentCandidateDraftDto from(const core::AssignmentCandidateDraft& d);

    friend bool operator==(const AssignmentCandidateDraftDto&, const AssignmentCandidateDraftDto&) = default;
};

struct AssignmentCandidateDto {
    std::string id;
    AssignmentCandidateDraftDto draft;
    core::AssignmentCandidateStatus status = core::AssignmentCandidateStatus::Pending;
    std::string created_by_run_id;
    Timestamp created_at;
    std::optional<Timestamp> reviewed_at;

    static AssignmentCandidateDto from(const core::AssignmentCandidate& c);

    friend bool operator==(const AssignmentCandidateDto&, const AssignmentCandidateDto&) = default;
};

// Read from the argument "input" of the save and create-candidate commands and from the assignment chat
// tools' arguments. Texts are taken as sent: trimming and the blank checks are the service's.
struct UserAssignmentInputDto {
    std::optional<std::string> id;
    std::string title;
    std::string instruction;
    core::AssignmentTrigger trigger;
    core::WatchScope watch_scope;
    core::SuccessCondition success_condition;
    std::vector<core::UnmetAction> on_unmet_actions;
    core::AssignmentPriority priority = core::AssignmentPriority::Normal;
    std::optional<std::string> linked_focus_id;
    std::optional<std::string> linked_mailbox_id;

    friend bool operator==(const UserAssignmentInputDto&, const UserAssignmentInputDto&) = default;
};

// How a chat tool reports a reading failure of the object.
inline constexpr std::string_view kAssignmentArgsErrorPrefix = "嘱托参数格式错误: ";

void json_write(JsonWriter& w, const UserAssignmentDto& v);
void json_write(JsonWriter& w, const AssignmentCandidateDraftDto& v);
void json_write(JsonWriter& w, const AssignmentCandidateDto& v);
JsonStatus json_read(const JsonNode& n, UserAssignmentInputDto& out);

}  // namespace pellora::app
