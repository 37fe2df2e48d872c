// Turns one sentence in which the user describes a mail rule into a rule candidate draft, with one model
// call. The model's answer is read leniently: missing values take fixed defaults and loose words map onto
// the rule vocabulary, so that an imperfect answer still gives a usable draft for the user to review.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ai_router.hpp"
#include "chat_completion.hpp"
#include "error.hpp"
#include "http_client.hpp"
#include "json.hpp"
#include "mailbox.hpp"
#include "rule.hpp"

namespace pellora::core {

// {"result", "action"}: both text or null.
struct ModelRuleThen {
    std::optional<std::string> result;
    std::optional<std::string> action;

    friend bool operator==(const ModelRuleThen&, const ModelRuleThen&) = default;
};

// The model's answer object. Every key may be left out; "when" is accepted for "predicate", but not both.
struct ModelRuleCandidate {
    RulePredicate predicate;
    std::optional<ModelRuleThen> then;
    std::optional<std::string> result;
    std::optional<std::string> action;
    int32_t priority = 100;
    std::string rationale;
    std::optional<std::string> source_utterance;
    float parser_confidence = 0.5f;

    // Result and action from the top level, else from "then", else allow and the result's own action;
    // the predicate normalised; the confidence clamped into 0..1. An unknown result or action is a Rule
    // error (the result is checked first).
    CoreResult<RuleCandidateDraft> into_draft(std::string_view utterance) &&;

    friend bool operator==(const ModelRuleCandidate&, const ModelRuleCandidate&) = default;
};

JsonStatus json_read(const JsonNode& n, ModelRuleThen& out);
JsonStatus json_read(const JsonNode& n, ModelRuleCandidate& out);

struct RuleParseModelOutput {
    // The provider's token counts; absent when the reply shape is not recognised.
    std::optional<UsageFields> usage;
    RuleCandidateDraft draft;
};

inline constexpr std::string_view kDefaultRuleRationale = "已解析为确定性本地规则候选";

// One request to the endpoint, no retry, nothing stored. Each call uses a client of its own.
CoreResult<RuleParseModelOutput> parse_rule_with_model(const RuleParseModelEndpoint& endpoint,
                                                       std::string_view utterance,
                                                       std::span<const MailboxAccount> accounts);
CoreResult<RuleParseModelOutput> parse_rule_with_model(HttpClient& client, const RuleParseModelEndpoint& endpoint,
                                                       std::string_view utterance,
                                                       std::span<const MailboxAccount> accounts);

// One "- id: … | email: … | display_name: …" line per account, by id in byte order; "（无）" for none.
std::string rule_parse_mailbox_lines(std::span<const MailboxAccount> accounts);
// The user message: the rule template without its comment block, filled with the mailbox lines and the
// trimmed sentence.
std::string render_rule_parse_prompt(std::span<const MailboxAccount> accounts, std::string_view utterance);

std::string_view rule_parser_system_prompt();
// With its leading comment block; placeholders mailbox_lines and utterance.
std::string_view rule_parse_template();

}  // namespace pellora::core
