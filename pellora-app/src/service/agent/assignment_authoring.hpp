// User assignments as the agent sees them: which stored mail an assignment watches, the parse of an
// assignment sentence by model, and the model review that judges whether an assignment's own description
// of success is met by the mail.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_ask.hpp"
#include "ai_router.hpp"
#include "assignment.hpp"
#include "event.hpp"
#include "focus.hpp"
#include "harness.hpp"
#include "http_client.hpp"
#include "mailbox.hpp"
#include "thread_line.hpp"
#include "service/core/ai_runtime.hpp"
#include "service/core/app_error.hpp"

namespace pellora::app {

inline constexpr std::string_view kAssignmentAuthoringEventId = "assignment-authoring";
inline constexpr std::string_view kAssignmentReviewSchemaId = "pellora.assignment_review.v1";
inline constexpr uint64_t kAssignmentAiBudgetMs = 60000;
inline constexpr uint64_t kAssignmentModelTimeoutSeconds = 45;
inline constexpr size_t kAssignmentReviewMaxEvents = 12;
inline constexpr size_t kAssignmentReviewPreviewChars = 240;

// What the watch scopes that name a record need of it: the thread lines (their members) and the focus
// projects (their keywords).
struct WatchScopeContext {
    std::span<const core::ThreadLine> thread_lines;
    std::span<const core::FocusProject> focus_projects;
};

// One mail as the review model sees it.
struct AssignmentReviewEvent {
    std::string id;
    std::string subject;
    std::string sender;
    std::string received_at;
    std::optional<std::string> summary;
    std::optional<std::string> preview;
};

struct AssignmentReviewContext {
    std::string assignment_id;
    std::string title;
    std::string instruction;
    std::string user_description;
    std::vector<AssignmentReviewEvent> events;
};

struct AssignmentReviewHarnessOutput {
    std::optional<core::UsageFields> usage;
    std::string rationale;
    bool satisfied = false;
};

struct AssignmentParseFingerprint {
    std::string utterance;
    std::vector<std::string> mailbox_ids;
    std::vector<std::string> focus_ids;
};

struct AssignmentParseHarnessOutput {
    std::optional<core::UsageFields> usage;
    core::AssignmentCandidateDraft draft;
};

void json_write(core::JsonWriter& w, const AssignmentReviewEvent& v);
void json_write(core::JsonWriter& w, const AssignmentReviewContext& v);
void json_write(core::JsonWriter& w, const AssignmentParseFingerprint& v);

namespace assignment_authoring {

AssignmentReviewEvent review_event_from(const core::MailEvent& event);

// One chat-completions call with a 45-second total time-out and no retry.
core::CoreResult<AssignmentReviewHarnessOutput> review_assignment_with_runtime_endpoint(
    core::HttpClient& client, const RuntimeModelEndpoint& endpoint, const AssignmentReviewContext& context);

// The text of the first choice: a string as it is, or the text parts of a list joined by line feeds.
core::CoreResult<std::string> first_choice_content(const nlohmann::json& reply);

// The trimmed text when it is one object, else the text from the first "{" to the last "}" after it.
core::CoreResult<std::string> extract_json_object(std::string_view text);

void apply_assignment_review_cost(core::HarnessRun& run, std::string_view provider, std::string_view model,
                                  const AssignmentReviewHarnessOutput& output, const AssignmentReviewContext& context);

core::CoreResult<AssignmentParseHarnessOutput> parse_assignment_with_runtime_endpoint(
    core::HttpClient& client, const RuntimeModelEndpoint& endpoint, std::string_view utterance,
    std::span<const core::MailboxAccount> accounts, std::span<const core::FocusProject> focus_projects);

void apply_assignment_parse_cost(core::HarnessRun& run, std::string_view provider, std::string_view model,
                                 const AssignmentParseHarnessOutput& output, std::string_view utterance,
                                 std::span<const core::MailboxAccount> accounts,
                                 std::span<const core::FocusProject> focus_projects);

}  // namespace assignment_authoring

namespace service {

// Whether one mail belongs to the watch scope. A thread-line scope matches the members of that line, a
// focus-project scope a mail that holds one of the project's keywords; a line or project the context does
// not know matches nothing.
bool watch_scope_matches(const core::WatchScope& scope, const core::MailEvent& event,
                         const WatchScopeContext& context);

// The one reference every ask about the assignment carries.
std::vector<core::ContextRef> assignment_context_refs(const core::UserAssignment& assignment);

}  // namespace service

}  // namespace pellora::app
