// Writing mail rules: the keyword parser that reads a rule sentence without a model, the model parse of
// a sentence as one recorded AI step, the rule form's kinds and results, and how a reviewed candidate
// becomes a rule.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ai_router.hpp"
#include "harness.hpp"
#include "mailbox.hpp"
#include "rule.hpp"
#include "dto/rules.hpp"
#include "service/core/ai_runtime.hpp"
#include "service/core/app_error.hpp"

namespace pellora::app {

inline constexpr std::string_view kRuleAuthoringEventId = "rule-authoring";
inline constexpr std::string_view kRuleCandidateSchemaId = "pellora.rule_candidate.v1";
inline constexpr uint64_t kRuleParseBudgetMs = 60000;
inline constexpr uint64_t kRuleParseTimeoutSeconds = 45;
inline constexpr std::string_view kFirstScanRunId = "first_scan_sender_cluster";

// What one rule-parse run is fingerprinted by.
struct RuleParseFingerprint {
    std::string utterance;
    std::vector<std::string> mailbox_ids;
};
void json_write(core::JsonWriter& w, const RuleParseFingerprint& v);

struct RuleParseHarnessOutput {
    std::optional<core::UsageFields> usage;
    core::RuleCandidateDraft draft;
};

// One routed attempt: the run as last stored and the draft it produced.
struct ParsedRuleCandidateRun {
    core::HarnessRun run;
    core::RuleCandidateDraft draft;
};

// The rule type, action and default priority a form result stands for.
struct RuleComponents {
    core::RuleType rule_type = core::RuleType::Allow;
    core::RuleAction action = core::RuleAction::AiJudge;
    int32_t priority = 100;
};

namespace rule_authoring {

// The store's normal form, with sender and subject keywords in ASCII lower case as well: rules compare
// them without case, so two spellings are one criterion. Mailbox ids stay exact.
core::RulePredicate normalized_predicate(const core::RulePredicate& predicate);

// Trimmed; leading "@" and "*." removed repeatedly, trailing "." removed; ASCII lower case.
std::string clean_domain(std::string_view text);

// Never fails: a sentence without any readable criterion gives an empty predicate and a low confidence.
core::RuleCandidateDraft parse_rule_utterance_heuristic(std::string_view utterance,
                                                        std::span<const core::MailboxAccount> accounts);

// The body of a rule-parse run: the keyword parser for a local provider, else one model call.
core::CoreResult<RuleParseHarnessOutput> parse_rule_with_runtime_endpoint(
    const RuntimeModelEndpoint& endpoint, std::string_view utterance, std::span<const core::MailboxAccount> accounts);

// Confidence within 0..1 and a rationale that is not blank.
core::CoreResult<void> validate_rule_parse_output(const core::RuleCandidateDraft& draft);

void apply_rule_parse_cost(core::HarnessRunCost& cost, std::string_view provider, std::string_view model,
                           const RuleParseHarnessOutput& output, std::string_view utterance,
                           std::span<const core::MailboxAccount> accounts);

// "allow", "block", "protect" (trimmed, ASCII case ignored); anything else "未知规则结果：{}".
AppResult<RuleComponents> rule_components_from_result(std::string_view result);

// The predicate of one form kind; normalised and never empty.
AppResult<core::RulePredicate> predicate_from_form_kind(std::string_view kind, std::string_view value,
                                                        std::span<const core::MailboxAccount> accounts);

// Mailbox address (or id), domain, keywords joined by " + ", sender; none for an empty predicate.
std::optional<std::string> display_value_for_predicate(const core::RulePredicate& predicate,
                                                       std::span<const core::MailboxAccount> accounts);

// Whether a candidate names any criterion a rule could match by; one that does not cannot be approved as
// it stands, only edited.
bool has_criteria(const core::RuleCandidateDraft& draft);

// The enabled rule a reviewed candidate becomes. An empty predicate is refused: such a rule would match
// by its pattern, the free sentence, which the user never approved as a criterion.
AppResult<core::MailRule> rule_from_candidate(const core::RuleCandidate& candidate);

AppResult<core::RuleCandidateDraft> rule_candidate_draft_from_dto(const RuleCandidateDraftDto& dto);

}  // namespace rule_authoring

namespace service {
// Whether an enabled allow rule with action ai_judge names this sender identity. A disabled rule grants
// nothing.
bool has_ai_judge_rule_for_sender(std::span<const core::MailRule> rules, std::string_view identity);
}  // namespace service

}  // namespace pellora::app
