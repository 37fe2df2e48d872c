// The assignment parser: one model call that turns the user's standing instruction ("if the supplier has
// not answered by Friday, remind me") into an assignment candidate draft, shown the current time, the
// user's mailboxes and focus projects. Only the source sentence and the confidence are repaired; the rest
// must pass the assignment rules as the model wrote it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ai_router.hpp"
#include "assignment.hpp"
#include "chat_completion.hpp"
#include "error.hpp"
#include "focus.hpp"
#include "http_client.hpp"
#include "mailbox.hpp"

namespace pellora::core {

inline constexpr std::string_view kAssignmentCandidateSchemaId = "pellora.assignment_candidate.v1";
inline constexpr uint64_t kAssignmentParseTimeoutSeconds = 45;

struct AssignmentParseOutput {
    AssignmentCandidateDraft draft;
    std::optional<UsageFields> usage;
};

std::string_view assignment_parser_system_prompt();
// No comment block; placeholders now, mailbox_lines, focus_lines, utterance.
std::string_view assignment_parser_template();
// Accounts and projects each in ascending id order; `now` is the current time.
std::string render_assignment_parser_message(std::string_view utterance,
                                             std::span<const MailboxAccount> accounts,
                                             std::span<const FocusProject> focus_projects,
                                             const Timestamp& now);

// One request, no retry; the current time comes from the process clock.
CoreResult<AssignmentParseOutput> parse_assignment_with_model(HttpClient& client,
                                                              const AssignmentParseModelEndpoint& endpoint,
                                                              std::string_view utterance,
                                                              std::span<const MailboxAccount> accounts,
                                                              std::span<const FocusProject> focus_projects);

}  // namespace pellora::core
