// Decision extraction: asks a model whether one mail waits for the user's decision or answer, and
// stores a yes as a pending decision item with its deadline wakeups. Each mail is asked at most once:
// an existing item ends the step, and the model call is an idempotent harness run, so an unchanged mail
// never costs a second call once it has been answered.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decision_extractor.hpp"
#include "event.hpp"
#include "focus.hpp"
#include "harness.hpp"
#include "http_client.hpp"
#include "json.hpp"
#include "service/core/ai_runtime.hpp"
#include "service/core/app_error.hpp"

namespace pellora::app {

inline constexpr std::string_view kDecisionNeedsRemoteModel =
    "AI 不可用：决断抽取当前路由到本地启发式；请配置远端模型，或停用 AI";
inline constexpr std::string_view kDecisionMissingApiKey = "decision extractor endpoint is missing API key";
inline constexpr uint64_t kDecisionBudgetMs = 60000;

namespace decision_synthesis {

// What identifies one extraction; its compact JSON is the run's input fingerprint. The hashes cover
// only what the model is given, so a rule that later grants more of the mail makes a new run.
struct DecisionFingerprint {
    std::string event_id;
    std::string message_uid;
    std::string subject;
    std::string sender;
    std::optional<std::string> body_preview_hash;
    std::optional<std::string> body_text_hash;
    std::optional<std::string> ai_summary_hash;
    std::optional<std::string> focus_context_hash;
    // "{focus id}:{priority}:{hit kind}", ascending byte order.
    std::vector<std::string> focus_hits;
};

void json_write(core::JsonWriter& w, const DecisionFingerprint& v);

// The part of a mail the model may read: the preview and the text as the mail's rules allow.
struct DecisionMailView {
    std::optional<std::string> preview;
    std::optional<std::string> body_text;
};

// The view of a stored mail at an access level, never above "body".
DecisionMailView decision_mail_view(const core::MailEvent& event, core::HarnessAccessLevel level);

// The harness body: refuses local providers and endpoints without a key, else one model call.
core::CoreResult<core::DecisionExtractionOutput> extract_decision_with_runtime_endpoint(
    core::HttpClient& client, const RuntimeModelEndpoint& endpoint, const core::MailEvent& event,
    const DecisionMailView& view, std::span<const core::FocusProject> projects, std::span<const core::FocusHit> hits);

// A draft needs a non-blank ask text and a non-blank evidence excerpt.
core::CoreResult<void> validate_decision_output(const core::DecisionExtractionOutput& output);

// The provider's usage when reported, else an estimate from the input and output sizes; then the price.
void apply_decision_cost(core::HarnessRun& run, std::string_view provider, std::string_view model,
                         const core::DecisionExtractionOutput& output, uint64_t input_bytes);

// Hash of the projects' full JSON forms as one compact array; nothing for an empty list.
core::CoreResult<std::optional<std::string>> focus_projects_hash(std::span<const core::FocusProject> projects);

// "{focus id}:{priority}:{hit kind}" of each hit, sorted.
std::vector<std::string> focus_hit_keys(std::span<const core::FocusHit> hits);

}  // namespace decision_synthesis
}  // namespace pellora::app
