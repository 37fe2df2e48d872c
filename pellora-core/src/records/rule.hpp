// Mail rule records: rules, their match criteria, proposed rules, recorded hits and the rule vocabulary.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "event.hpp"
#include "json.hpp"
#include "time.hpp"

namespace pellora::core {

enum class RuleType : uint8_t { Allow, Block, Protect, Keyword, SenderDomain, Mailbox };
PELLORA_JSON_ENUM(RuleType, "allow", "block", "protect", "keyword", "sender_domain", "mailbox")
// "Allow", ..., "SenderDomain", "Mailbox".
std::string_view display_name(RuleType type);

enum class RuleAction : uint8_t { Skip, NotifyOnly, AiJudge, CreateTask };
PELLORA_JSON_ENUM(RuleAction, "skip", "notify_only", "ai_judge", "create_task")

enum class RuleResult : uint8_t { Allow, Block, Protect };
PELLORA_JSON_ENUM(RuleResult, "allow", "block", "protect")

enum class RuleCandidateStatus : uint8_t { Pending, Approved, Edited, Rejected, Expired };
PELLORA_JSON_ENUM(RuleCandidateStatus, "pending", "approved", "edited", "rejected", "expired")
// "Pending", "Approved", "Edited", "Rejected", "Expired".
std::string_view display_name(RuleCandidateStatus status);

// The rule engine's verdict for one mail. Written into audit details, never read back, so it has a writer
// and no reader.
enum class RuleDisposition : uint8_t { Ignored, Protected, MetadataOnly, NotifyOnly, AiJudge, CreateTask };
std::string_view disposition_text(RuleDisposition disposition);
void json_write(JsonWriter& w, RuleDisposition disposition);

struct RulePredicate {
    std::optional<std::string> sender;
    std::optional<std::string> sender_domain;
    std::vector<std::string> subject_contains;
    std::optional<std::string> mailbox_id;

    // Texts trimmed (blank ones dropped); the domain without leading "@" and "*." and in ASCII lower case.
    RulePredicate normalized() const;
    // No criterion that holds more than white space.
    bool is_empty() const;
    // Every present criterion holds for the header; an empty predicate matches nothing. Sender and
    // keywords are substrings in ASCII case; the domain matches itself and its subdomains; the mailbox id
    // is compared whole in ASCII case.
    bool matches_header(const MailHeader& header) const;

    friend bool operator==(const RulePredicate&, const RulePredicate&) = default;
};

struct MailRule {
    std::string id;
    RuleType rule_type = RuleType::Allow;
    // The single criterion of rules from before predicates; used when `predicate` is empty.
    std::string pattern;
    RulePredicate predicate;
    RuleAction action = RuleAction::AiJudge;
    int32_t priority = 0;
    bool enabled = true;
    std::optional<std::string> source_utterance;
    std::optional<std::string> source_candidate_id;
    Timestamp created_at;
    Timestamp updated_at;

    // A new enabled rule with its predicate normalised and the pattern kept as given.
    static MailRule with_predicate(RuleType rule_type, std::string pattern, RulePredicate predicate,
                                   RuleAction action, int32_t priority);
    // The criteria the rule matches by: its predicate, or else its trimmed pattern placed by its type.
    RulePredicate effective_predicate() const;

    friend bool operator==(const MailRule&, const MailRule&) = default;
};

struct RuleCandidateDraft {
    RulePredicate predicate;
    RuleResult result = RuleResult::Allow;
    RuleAction action = RuleAction::AiJudge;
    int32_t priority = 0;
    std::string rationale;
    std::string source_utterance{};
    float parser_confidence = 0.0f;

    friend bool operator==(const RuleCandidateDraft&, const RuleCandidateDraft&) = default;
};

struct RuleCandidate {
    std::string id;
    RuleCandidateDraft draft;
    RuleCandidateStatus status = RuleCandidateStatus::Pending;
    // A run id, or a producer's marker such as "first_scan_sender_cluster".
    std::string created_by_run_id;
    Timestamp created_at;
    std::optional<Timestamp> reviewed_at;

    static RuleCandidate from_draft(std::string created_by_run_id, RuleCandidateDraft draft);
    // Any status over any other; the reviewing service decides which moves it allows.
    void mark_reviewed(RuleCandidateStatus new_status);

    friend bool operator==(const RuleCandidate&, const RuleCandidate&) = default;
};

struct RuleHitEvent {
    std::string id;
    std::string rule_id;
    std::string event_id;
    Timestamp hit_at;

    static RuleHitEvent create(std::string rule_id, std::string event_id);

    friend bool operator==(const RuleHitEvent&, const RuleHitEvent&) = default;
};

// The rule engine's verdict on one header. No JSON form.
struct RuleDecision {
    std::vector<std::string> matched_rule_ids;
    std::string reason;
    HarnessAccessLevel access_level = HarnessAccessLevel::Header;
    RuleDisposition disposition = RuleDisposition::MetadataOnly;

    friend bool operator==(const RuleDecision&, const RuleDecision&) = default;
};

// Decides one header from the rules alone: blocking rules first, then protecting ones, then the rest,
// each pass in priority order (larger first; equal priorities keep the caller's order). Disabled rules
// take no part.
struct RuleEngine {
    RuleDecision evaluate(std::span<const MailRule> rules, const MailHeader& header) const;
};

// Absent stays absent; a present text is trimmed, and one that is blank then becomes absent.
std::optional<std::string> normalize_optional(std::optional<std::string> value);

void json_write(JsonWriter& w, const RulePredicate& v);
JsonStatus json_read(const JsonNode& n, RulePredicate& out);
void json_write(JsonWriter& w, const MailRule& v);
JsonStatus json_read(const JsonNode& n, MailRule& out);
void json_write(JsonWriter& w, const RuleCandidateDraft& v);
JsonStatus json_read(const JsonNode& n, RuleCandidateDraft& out);
void json_write(JsonWriter& w, const RuleCandidate& v);
JsonStatus json_read(const JsonNode& n, RuleCandidate& out);
void json_write(JsonWriter& w, const RuleHitEvent& v);
JsonStatus json_read(const JsonNode& n, RuleHitEvent& out);

}  // namespace pellora::core
