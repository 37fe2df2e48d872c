// The least of the neighbouring operations the chat tools call, until their own areas provide them:
// each refuses with "not available yet".
#include <fmt/format.h>

#include "service/chat_internal.hpp"
#include "service/pel_app.hpp"
#include "text.hpp"

namespace pellora::app {

namespace {
// Keeps the refusals uniform: a validation error that starts with the operation's name, such as
// "save_focus_project not available yet".
AppError not_yet(std::string_view what) {
    return AppError::validation(fmt::format("{} not available yet", what));
}
}  // namespace

// Ignores its argument and changes nothing, like the operations after it. Callers get an ordinary
// error result and need no special handling.
AppResult<UserAssignmentDto> PelApp::review_user_assignment(std::string_view) {
    return std::unexpected(not_yet("review_user_assignment"));
}
AppResult<AssignmentCandidateDto> PelApp::parse_assignment_candidate(std::string_view) {
    return std::unexpected(not_yet("parse_assignment_candidate"));
}
// Refuses before looking at the input, so even a complete assignment is neither checked nor kept.
AppResult<AssignmentCandidateDto> PelApp::create_assignment_candidate(const UserAssignmentInputDto&,
                                                                      std::string_view) {
    return std::unexpected(not_yet("create_assignment_candidate"));
}
AppResult<UserAssignmentDto> PelApp::save_user_assignment(const UserAssignmentInputDto&) {
    return std::unexpected(not_yet("save_user_assignment"));
}
AppResult<FocusProjectDto> PelApp::save_focus_project(const FocusProjectInputDto&) {
    return std::unexpected(not_yet("save_focus_project"));
}
AppResult<FocusProjectDto> PelApp::archive_focus_project(std::string_view) {
    return std::unexpected(not_yet("archive_focus_project"));
}
// The text is not parsed, so a caller cannot learn from this result whether the rule was well
// formed.
AppResult<RuleCandidateDto> PelApp::parse_rule_utterance(std::string_view) {
    return std::unexpected(not_yet("parse_rule_utterance"));
}
}  // namespace pellora::app
