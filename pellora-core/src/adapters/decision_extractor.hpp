// Decision extraction: one model call that decides whether a mail waits for the user's decision or
// answer, and turns a yes into a checked proposal for a decision item. Nothing the model says is
// repaired: an excerpt that is not in the mail, a deadline that is not RFC 3339 or a focus deadline that
// does not match its project is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai_router.hpp"
#include "chat_completion.hpp"
#include "decision_item.hpp"
#include "error.hpp"
#include "focus.hpp"
#include "http_client.hpp"
#include "json.hpp"
#include "thread_synthesizer.hpp"  // waiting_on_label and the focus lines of the prompt
#include "time.hpp"

namespace pellora::core {

inline constexpr std::string_view kDecisionSchemaId = "pellora.decision.v1";
inline constexpr uint64_t kDecisionExtractionTimeoutSeconds = 30;

// The caller's view of one mail; it owns nothing.
struct DecisionExtractionInput {
    std::string_view sender;
    std::string_view subject;
    Timestamp received_at;
    std::optional<std::string_view> ai_summary;
    std::optional<std::string_view> sanitized_preview;
    // Present only when the caller lets the model read the body.
    std::optional<std::string_view> body_text;
    std::span<const FocusProject> focus_projects;
    std::span<const FocusHit> focus_hits;
};

struct DecisionExtractionDraft {
    std::string ask_text;
    std::optional<Timestamp> deadline;
    // Present exactly when the deadline is; never user_provided.
    std::optional<DecisionDeadlineSource> deadline_source;
    DecisionUrgency urgency = DecisionUrgency::Normal;
    std::string evidence_excerpt;  // 1..=240 characters, found in the mail
    std::vector<FocusHit> focus_hits;

    friend bool operator==(const DecisionExtractionDraft&, const DecisionExtractionDraft&) = default;
};

struct ModelDecisionOutput {
    bool is_decision_request = false;
    std::optional<std::string> ask_text;
    std::optional<std::string> urgency;
    std::optional<std::string> deadline;
    std::optional<std::string> deadline_source;
    std::optional<std::string> deadline_focus_id;
    std::optional<std::string> evidence_excerpt;

    // Nothing when the mail asks nothing of the user; every fault is a Validation error.
    CoreResult<std::optional<DecisionExtractionDraft>> into_draft(const DecisionExtractionInput& input) &&;
};

JsonStatus json_read(const JsonNode& n, ModelDecisionOutput& out);

struct DecisionExtractionOutput {
    std::optional<DecisionExtractionDraft> draft;
    std::optional<UsageFields> usage;
};

CoreResult<std::optional<DecisionDeadlineSource>> parse_deadline_source(
    const std::optional<Timestamp>& deadline, const std::optional<std::string>& deadline_source,
    const std::optional<std::string>& deadline_focus_id, const DecisionExtractionInput& input);

std::string_view decision_extraction_system_prompt();
// With its leading comment block; placeholders sender, subject, received_at, ai_summary,
// sanitized_preview, body_text, focus_context, focus_hits.
std::string_view decision_extraction_template();
std::string render_decision_extraction_message(const DecisionExtractionInput& input);

// One request, no retry.
CoreResult<DecisionExtractionOutput> extract_decision_with_model(HttpClient& client,
                                                                 const RuleParseModelEndpoint& endpoint,
                                                                 const DecisionExtractionInput& input);

}  // namespace pellora::core
