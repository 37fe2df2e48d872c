// The least of neighbouring operations the agent loop calls, until their own modules arrive.
#include <fmt/format.h>

#include "service/agent_loop.hpp"
#include "service/pel_app.hpp"
#include "service/thread_lines.hpp"

namespace pellora::app {

namespace service {

// Looks for an enabled Allow rule with the AiJudge action whose predicate names this sender. The
// argument is compared as given, so callers must pass a value already put through
// service::sender_identity; a raw address could miss its rule.
bool has_ai_judge_rule_for_sender(const std::vector<core::MailRule>& rules, std::string_view sender_identity) {
    for (const auto& rule : rules) {
        if (!rule.enabled || rule.rule_type != core::RuleType::Allow || rule.action != core::RuleAction::AiJudge) continue;
        auto predicate = rule.effective_predicate();
        // Rules without a sender in their predicate never count, however wide they are. The
        // parameter hides the function of the same name, hence the service:: prefix.
        if (predicate.sender && service::sender_identity(*predicate.sender) == sender_identity) return true;
    }
    return false;
}

}  // namespace service

// Marks a stored candidate Approved and writes it back, in the load, check, mark, update order
// that the three methods after it share.
AppResult<RuleDto> PelApp::approve_rule_candidate(std::string_view id, std::optional<RuleCandidateDraftDto>) {
    auto& storage = *core_->storage();
    auto found = lift(storage.get_rule_candidate(id));
    if (!found) return std::unexpected(found.error());
    // The result has two layers: a failed read came back just above as the store's error, while a
    // good read that found nothing becomes not_found here.
    if (!*found) return std::unexpected(AppError::not_found(fmt::format("rule candidate {}", id)));
    (*found)->mark_reviewed(core::RuleCandidateStatus::Approved);
    // The new status reaches the store through this update, so a failed write must be returned and
    // not answered as an approval.
    if (auto r = lift(storage.update_rule_candidate(**found)); !r) return std::unexpected(r.error());
    return RuleDto{};
}

// Works as approve_rule_candidate does, with Rejected as the new status.
AppResult<RuleCandidateDto> PelApp::reject_rule_candidate(std::string_view id) {
    auto& storage = *core_->storage();
    auto found = lift(storage.get_rule_candidate(id));
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(AppError::not_found(fmt::format("rule candidate {}", id)));
    (*found)->mark_reviewed(core::RuleCandidateStatus::Rejected);
    if (auto r = lift(storage.update_rule_candidate(**found)); !r) return std::unexpected(r.error());
    // The reply is built from the object just marked and stored, so it carries the Rejected status
    // without a second read.
    return RuleCandidateDto::from(**found);
}

// The assignment side of approval: the same steps over the assignment candidate calls of the
// store.
AppResult<UserAssignmentDto> PelApp::approve_assignment_candidate(std::string_view id) {
    auto& storage = *core_->storage();
    auto found = lift(storage.get_assignment_candidate(id));
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(AppError::not_found(fmt::format("assignment candidate {}", id)));
    (*found)->mark_reviewed(core::AssignmentCandidateStatus::Approved);
    if (auto r = lift(storage.update_assignment_candidate(**found)); !r) return std::unexpected(r.error());
    return UserAssignmentDto{};
}

AppResult<AssignmentCandidateDto> PelApp::reject_assignment_candidate(std::string_view id) {
    auto& storage = *core_->storage();
    auto found = lift(storage.get_assignment_candidate(id));
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(AppError::not_found(fmt::format("assignment candidate {}", id)));
    (*found)->mark_reviewed(core::AssignmentCandidateStatus::Rejected);
    // The write comes before the reply, so a caller that gets a candidate back knows the rejection
    // was stored.
    if (auto r = lift(storage.update_assignment_candidate(**found)); !r) return std::unexpected(r.error());
    return AssignmentCandidateDto::from(**found);
}

AppResult<UserAssignmentDto> PelApp::review_user_assignment_inner(std::string_view id, Timestamp) {
    auto found = lift(core_->storage()->get_user_assignment(id));
    if (!found) return std::unexpected(found.error());
    // An unknown id ends as not_found, so the dereference below has an assignment to read.
    if (!*found) return std::unexpected(AppError::not_found(fmt::format("assignment {}", id)));
    return UserAssignmentDto::from(**found);
}

AppResult<void> PelApp::post_assignment_failure_ask(const core::UserAssignment&, std::string_view) { return {}; }

}  // namespace pellora::app
