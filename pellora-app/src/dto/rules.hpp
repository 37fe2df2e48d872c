// Mail rules and rule proposals at the command boundary: the rules screen's groups, the rule form's draft,
// and the proposals with their predicate and proposed rule.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dto/assignments.hpp"
#include "dto/codec.hpp"
#include "event.hpp"
#include "mailbox.hpp"
#include "rule.hpp"

namespace pellora::app {

// Output and input (inside an edited proposal).
struct RulePredicateDto {
    std::optional<std::string> sender;
    std::optional<std::string> sender_domain;
    std::vector<std::string> subject_contains;
    std::optional<std::string> mailbox_id;

    static RulePredicateDto from(const core::RulePredicate& p);
    core::RulePredicate to_record() const;

    friend bool operator==(const RulePredicateDto&, const RulePredicateDto&) = default;
};

// Output and input (argument "edited" of an approval). `result` and `action` are texts: the short action
// texts "skip", "notify", "ai", "task" are not the stored action names; the service reads them back.
struct RuleCandidateDraftDto {
    RulePredicateDto predicate;
    std::string result;
    std::string action;
    int32_t priority = 0;
    std::string rationale;
    std::string source_utterance;
    float parser_confidence = 0.0f;

    static RuleCandidateDraftDto from(const core::RuleCandidateDraft& d);

    friend bool operator==(const RuleCandidateDraftDto&, const RuleCandidateDraftDto&) = default;
};

struct RuleCandidateDto {
    std::string id;
    RuleCandidateDraftDto draft;
    std::string status;
    std::string created_by_run_id;
    Timestamp created_at;
    std::optional<Timestamp> reviewed_at;

    static RuleCandidateDto from(const core::RuleCandidate& c);

    friend bool operator==(const RuleCandidateDto&, const RuleCandidateDto&) = default;
};

struct RuleDto {
    std::string id;
    std::string kind;
    std::string value;
    std::string result;
    uint32_t hits = 0;
    bool enabled = true;
    std::optional<std::string> note;
    RulePredicateDto predicate;
    std::optional<std::string> source_utterance;
    std::optional<std::string> source_candidate_id;

    friend bool operator==(const RuleDto&, const RuleDto&) = default;
};

struct RuleGroupDto {
    std::string title;
    std::string id;
    std::string result;
    std::vector<RuleDto> rules;

    friend bool operator==(const RuleGroupDto&, const RuleGroupDto&) = default;
};

// Input of the rule form and of each imported rule.
struct RuleDraftDto {
    std::string kind;
    std::string value;
    std::string result;
    std::optional<std::string> note;

    friend bool operator==(const RuleDraftDto&, const RuleDraftDto&) = default;
};

// "skip", "notify", "ai", "task".
std::string_view rule_action_short_text(core::RuleAction action);
// "跳过处理", "仅通知", "AI 判断", "创建待办".
std::string_view rule_action_label(core::RuleAction action);
// The screen group of a rule: "allow", "block" or "protect"; a mailbox rule takes its group from its action.
std::string_view rule_group_of(const core::MailRule& rule);

// One rule as the rules screen shows it. `hits`: the larger of the rule's recorded hits and the number of
// `events` whose decision reason names the rule's id.
RuleDto rule_to_dto(const core::MailRule& rule, std::span<const core::MailboxAccount> accounts,
                    std::span<const core::RuleHitEvent> hits, std::span<const core::MailEvent> events);
// Always the three groups allow, protect, block, each rule in the order given.
std::vector<RuleGroupDto> rule_groups_from_rules(std::span<const core::MailRule> rules,
                                                 std::span<const core::MailboxAccount> accounts,
                                                 std::span<const core::RuleHitEvent> hits,
                                                 std::span<const core::MailEvent> events);

// Input of `cmd_list_candidate_page` (argument "query"), every key optional.
struct CandidatePageQuery {
    // "rule" or "assignment"; empty: "rule".
    std::string kind;
    // The candidates' status ("pending", "approved", ...); empty: "pending".
    std::string status;
    // Of rule candidates only: "user" (the user's own sentences and forms) or "system" (the first scan's
    // and other producers' proposals); empty or "all": both.
    std::string origin;
    uint64_t offset = 0;
    // 0: the default page of 50; at most 200.
    uint64_t limit = 0;
    // The id of the last candidate already read: the page goes on right after it, also when it was
    // reviewed meanwhile (the offset serves only when no such candidate is stored).
    std::optional<std::string> after_id;

    friend bool operator==(const CandidatePageQuery&, const CandidatePageQuery&) = default;
};

// One page of candidates, newest first, and how many pass the query; only the list of the query's kind is filled.
struct CandidatePageDto {
    uint64_t total = 0;
    std::vector<RuleCandidateDto> rule_candidates;
    std::vector<AssignmentCandidateDto> assignment_candidates;
    uint64_t limit = 0;
    uint64_t offset = 0;

    friend bool operator==(const CandidatePageDto&, const CandidatePageDto&) = default;
};

void json_write(JsonWriter& w, const RulePredicateDto& v);
void json_write(JsonWriter& w, const RuleCandidateDraftDto& v);
void json_write(JsonWriter& w, const RuleCandidateDto& v);
void json_write(JsonWriter& w, const RuleDto& v);
void json_write(JsonWriter& w, const RuleGroupDto& v);
JsonStatus json_read(const JsonNode& n, RulePredicateDto& out);
JsonStatus json_read(const JsonNode& n, RuleCandidateDraftDto& out);
JsonStatus json_read(const JsonNode& n, RuleDraftDto& out);
void json_write(JsonWriter& w, const CandidatePageDto& v);
JsonStatus json_read(const JsonNode& n, CandidatePageQuery& out);


}  // namespace pellora::app
