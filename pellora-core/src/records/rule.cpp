/*
 * Decides how a mail is treated by testing its header against the user's rules, and builds and
 * serialises rules, rule candidates and hit records. RuleEngine::evaluate prepares the header's
 * texts once, takes the effective predicate of each enabled rule and keeps the rules that match.
 * It sorts them by priority and then looks for a blocking rule, a protecting rule and lastly any
 * other, so the kind of rule counts before its priority. Matching relies on normalised predicates:
 * effective_predicate() and matches_header() normalise on each call, so rules read from JSON need
 * no preparation.
 */
#include "rule.hpp"

#include <algorithm>
#include <array>

#include "text.hpp"

namespace pellora::core {

namespace {

// Indexed by the enum's numeric value, as are the two tables below: entries must stand in the
// order of the enumerators, and an enumerator without an entry would read past the end.
constexpr std::array<std::string_view, 6> kRuleTypeNames{"Allow",   "Block",        "Protect",
                                                         "Keyword", "SenderDomain", "Mailbox"};
constexpr std::array<std::string_view, 5> kRuleCandidateStatusNames{"Pending", "Approved", "Edited", "Rejected",
                                                                "Expired"};
// These texts are also the JSON form of a disposition, so changing one changes what is written.
constexpr std::array<std::string_view, 6> kDispositionTexts{"ignored",    "protected", "metadata_only",
                                                            "notify_only", "ai_judge",  "create_task"};

bool is_blank(const std::optional<std::string>& value) { return !value || text::is_blank(*value); }

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// The domain itself or any subdomain of it; "mail.example.com" is under "example.com", "badexample.com"
// is not.
bool domain_matches(std::string_view domain, std::string_view criterion) {
    if (domain == criterion) return true;
    // The strict size test keeps the index below from going under zero. For "mail.example.com"
    // (16) and "example.com" (11) it is 16 - 11 - 1 = 4, the dot; for "badexample.com" (14) it is
    // 2, a "d". The comparison is exact, so the criterion must already be in lower case, as
    // normalized() leaves it.
    return domain.size() > criterion.size() && domain.ends_with(criterion) &&
           domain[domain.size() - criterion.size() - 1] == '.';
}

// `reason_format` is a plain prefix with no placeholder: the rule's id is appended to it, so it
// has to end in a space. Only the deciding rule is listed in matched_rule_ids, even when others
// matched too.
RuleDecision decided_by(const MailRule& rule, std::string_view reason_format, HarnessAccessLevel level,
                        RuleDisposition disposition) {
    RuleDecision d;
    d.matched_rule_ids.push_back(rule.id);
    d.reason = std::string(reason_format) + rule.id;
    d.access_level = level;
    d.disposition = disposition;
    return d;
}

}  // namespace

// Blank text becomes absent, so that an empty form field does not act as a criterion. Trimming
// only shortens, so an equal size means nothing was cut and the value can be returned as it came.
std::optional<std::string> normalize_optional(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    auto trimmed = text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.size() != value->size()) return std::string(trimmed);
    return value;
}

std::string_view display_name(RuleType type) { return kRuleTypeNames[static_cast<size_t>(type)]; }
std::string_view display_name(RuleCandidateStatus status) {
    return kRuleCandidateStatusNames[static_cast<size_t>(status)];
}
std::string_view disposition_text(RuleDisposition disposition) {
    return kDispositionTexts[static_cast<size_t>(disposition)];
}
void json_write(JsonWriter& w, RuleDisposition disposition) { w.write_string(disposition_text(disposition)); }

RulePredicate RulePredicate::normalized() const {
    RulePredicate out;
    out.sender = normalize_optional(sender);
    // The leading "@" signs go first and the "*." prefixes after them: " @*.Example.com " becomes
    // "example.com". Only the domain is lowercased here; sender and keywords keep their case and
    // are lowercased when matched.
    if (auto domain = normalize_optional(sender_domain)) {
        std::string_view d = *domain;
        while (!d.empty() && d.front() == '@') d.remove_prefix(1);
        while (d.substr(0, 2) == "*.") d.remove_prefix(2);
        out.sender_domain = text::ascii_lowercase(d);
    }
    // Blank keywords are dropped, because an empty text is found in every subject and would add
    // nothing to the test.
    for (const auto& keyword : subject_contains)
        if (auto k = normalize_optional(keyword)) out.subject_contains.push_back(std::move(*k));
    out.mailbox_id = normalize_optional(mailbox_id);
    return out;
}

// Blank values count as absent, so the answer is also right for a predicate that has not been
// normalised.
bool RulePredicate::is_empty() const {
    if (!is_blank(sender) || !is_blank(sender_domain) || !is_blank(mailbox_id)) return false;
    for (const auto& keyword : subject_contains)
        if (!text::is_blank(keyword)) return false;
    return true;
}

namespace {

// The header's texts as every rule compares them, computed once per evaluation.
struct HeaderKeys {
    std::string sender;
    std::string subject;
    std::optional<std::string> domain;
    // A view into the header, which must outlive these keys. It keeps its case because the mailbox
    // test ignores case.
    std::string_view mailbox_id;

    explicit HeaderKeys(const MailHeader& header)
        : sender(text::ascii_lowercase(header.sender)),
          subject(text::ascii_lowercase(header.subject)),
          domain(::pellora::core::sender_domain(header.sender)),
          mailbox_id(header.mailbox_id) {}
};

// `p` is normalised. Checks in the order sender, domain, subject, mailbox; the first failure decides.
bool matches_normalized(const RulePredicate& p, const HeaderKeys& h) {
    // A predicate without criteria matches no mail instead of every mail, so a rule left blank has
    // no effect.
    if (p.is_empty()) return false;
    if (p.sender && !contains(h.sender, text::ascii_lowercase(*p.sender))) return false;
    // A header without a recognisable sender domain fails any domain criterion.
    if (p.sender_domain && (!h.domain || !domain_matches(*h.domain, *p.sender_domain))) return false;
    // Every keyword must occur, in any order: "invoice" and "overdue" do not match the subject
    // "Your invoice".
    for (const auto& keyword : p.subject_contains)
        if (!contains(h.subject, text::ascii_lowercase(keyword))) return false;
    // Unlike sender and subject, the mailbox id must be equal as a whole.
    if (p.mailbox_id && !text::ascii_iequals(h.mailbox_id, *p.mailbox_id)) return false;
    return true;
}

}  // namespace

bool RulePredicate::matches_header(const MailHeader& header) const {
    return matches_normalized(normalized(), HeaderKeys(header));
}

// Depends only on the rules and the header: it records no hits and changes no rule. The selection
// holds pointers into `rules`, which are used only during the call.
RuleDecision RuleEngine::evaluate(std::span<const MailRule> rules, const MailHeader& header) const {
    const HeaderKeys keys(header);
    std::vector<const MailRule*> selected;
    for (const auto& rule : rules)
        if (rule.enabled && matches_normalized(rule.effective_predicate(), keys)) selected.push_back(&rule);
    // Highest priority first. The sort is stable, so among equal priorities the rule that comes
    // first in `rules` wins: with priorities 5, 10, 10 the second rule decides.
    std::stable_sort(selected.begin(), selected.end(),
                     [](const MailRule* a, const MailRule* b) { return a->priority > b->priority; });

    // Each pass walks the whole selection: a blocking rule of any priority beats every protecting one.
    for (const MailRule* rule : selected)
        if (rule->rule_type == RuleType::Block || rule->action == RuleAction::Skip)
            return decided_by(*rule, "blocked by rule ", HarnessAccessLevel::Header, RuleDisposition::Ignored);
    // Reached only when nothing blocks. A protecting rule of priority 1 still wins over an
    // allowing rule of priority 100.
    for (const MailRule* rule : selected)
        if (rule->rule_type == RuleType::Protect || rule->action == RuleAction::NotifyOnly)
            return decided_by(*rule, "protected by rule ", HarnessAccessLevel::Header, RuleDisposition::Protected);
    // Any rule left here is neither blocking nor protecting, so the first one, with the highest
    // priority, decides. This is the only outcome that grants access to the body.
    for (const MailRule* rule : selected) {
        if (rule->rule_type == RuleType::Block || rule->rule_type == RuleType::Protect) continue;
        // Skip and notify-only rules were all taken by the passes above.
        const RuleDisposition disposition =
            rule->action == RuleAction::CreateTask ? RuleDisposition::CreateTask : RuleDisposition::AiJudge;
        return decided_by(*rule, "matched rule ", HarnessAccessLevel::Body, disposition);
    }

    // Reached only when no enabled rule matched, since any selected rule would have returned
    // above. The list of matched ids stays empty.
    RuleDecision none;
    none.reason = "no allow rule matched";
    none.access_level = HarnessAccessLevel::Header;
    none.disposition = RuleDisposition::MetadataOnly;
    return none;
}

// The predicate is stored normalised but the pattern as given. The pattern has a part in matching
// only if the predicate turns out empty.
MailRule MailRule::with_predicate(RuleType rule_type, std::string pattern, RulePredicate predicate,
                                  RuleAction action, int32_t priority) {
    MailRule rule;
    rule.created_at = time::now();
    rule.updated_at = rule.created_at;
    rule.id = time::new_id("rule");
    rule.rule_type = rule_type;
    rule.pattern = std::move(pattern);
    rule.predicate = predicate.normalized();
    rule.action = action;
    rule.priority = priority;
    rule.enabled = true;
    return rule;
}

// The predicate replaces the pattern as soon as it holds one usable criterion; the two are never
// combined. Otherwise the pattern is read according to the rule's type: a SenderDomain rule with
// the pattern "*.Example.com" tests for "example.com". If the pattern is blank as well, the result
// is empty and the rule matches nothing.
RulePredicate MailRule::effective_predicate() const {
    // Normalised again because json_read takes a stored predicate as it is written.
    if (!predicate.is_empty()) return predicate.normalized();
    RulePredicate legacy;
    std::string value(text::trim(pattern));
    switch (rule_type) {
        case RuleType::Keyword: legacy.subject_contains = {value}; break;
        case RuleType::SenderDomain: legacy.sender_domain = value; break;
        case RuleType::Mailbox: legacy.mailbox_id = value; break;
        // For these three types the name says what to do with the mail and not what to compare, so
        // the pattern is taken as sender text.
        case RuleType::Allow:
        case RuleType::Block:
        case RuleType::Protect: legacy.sender = value; break;
    }
    return legacy.normalized();
}

// A candidate starts out pending and keeps the id of the run that made it; the draft is taken over
// without being checked or normalised.
RuleCandidate RuleCandidate::from_draft(std::string created_by_run_id, RuleCandidateDraft draft) {
    RuleCandidate c;
    c.id = time::new_id("rule_candidate");
    c.draft = std::move(draft);
    c.status = RuleCandidateStatus::Pending;
    c.created_by_run_id = std::move(created_by_run_id);
    c.created_at = time::now();
    return c;
}

// Accepts any status from any state; a second call overwrites both the status and the review time.
void RuleCandidate::mark_reviewed(RuleCandidateStatus new_status) {
    status = new_status;
    reviewed_at = time::now();
}

// The hit time is the moment of this call, not the time of the mail.
RuleHitEvent RuleHitEvent::create(std::string rule_id, std::string event_id) {
    RuleHitEvent hit;
    hit.id = time::new_id("rule_hit");
    hit.rule_id = std::move(rule_id);
    hit.event_id = std::move(event_id);
    hit.hit_at = time::now();
    return hit;
}

void json_write(JsonWriter& w, const RulePredicate& v) {
    w.begin_object();
    w.field("sender", v.sender);
    w.field("sender_domain", v.sender_domain);
    w.field("subject_contains", v.subject_contains);
    w.field("mailbox_id", v.mailbox_id);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, RulePredicate& out) {
    // A missing key leaves the list as it is, so keywords from an earlier use of `out` have to go
    // first.
    out.subject_contains.clear();
    return read_struct(n, "struct RulePredicate",
                       {
                           field("sender", out.sender),
                           field("sender_domain", out.sender_domain),
                           defaulted("subject_contains", out.subject_contains),
                           field("mailbox_id", out.mailbox_id),
                       });
}

void json_write(JsonWriter& w, const MailRule& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("rule_type", v.rule_type);
    w.field("pattern", v.pattern);
    w.field("predicate", v.predicate);
    w.field("action", v.action);
    w.field("priority", v.priority);
    w.field("enabled", v.enabled);
    w.field("source_utterance", v.source_utterance);
    w.field("source_candidate_id", v.source_candidate_id);
    w.field("created_at", v.created_at);
    w.field("updated_at", v.updated_at);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, MailRule& out) {
    // Reset because the key may be missing. Such a rule then has an empty predicate, and
    // effective_predicate() falls back to its pattern.
    out.predicate = {};
    return read_struct(n, "struct MailRule",
                       {
                           field("id", out.id),
                           field("rule_type", out.rule_type),
                           field("pattern", out.pattern),
                           defaulted("predicate", out.predicate),
                           field("action", out.action),
                           field("priority", out.priority),
                           field("enabled", out.enabled),
                           field("source_utterance", out.source_utterance),
                           field("source_candidate_id", out.source_candidate_id),
                           field("created_at", out.created_at),
                           field("updated_at", out.updated_at),
                       });
}

void json_write(JsonWriter& w, const RuleCandidateDraft& v) {
    w.begin_object();
    w.field("predicate", v.predicate);
    w.field("result", v.result);
    w.field("action", v.action);
    w.field("priority", v.priority);
    w.field("rationale", v.rationale);
    w.field("source_utterance", v.source_utterance);
    w.field("parser_confidence", v.parser_confidence);
    w.end_object();
}

// The predicate is required here, unlike in MailRule: a draft has no pattern to fall back on.
JsonStatus json_read(const JsonNode& n, RuleCandidateDraft& out) {
    return read_struct(n, "struct RuleCandidateDraft",
                       {
                           field("predicate", out.predicate),
                           field("result", out.result),
                           field("action", out.action),
                           field("priority", out.priority),
                           field("rationale", out.rationale),
                           field("source_utterance", out.source_utterance),
                           field("parser_confidence", out.parser_confidence),
                       });
}

void json_write(JsonWriter& w, const RuleCandidate& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("draft", v.draft);
    w.field("status", v.status);
    w.field("created_by_run_id", v.created_by_run_id);
    w.field("created_at", v.created_at);
    w.field("reviewed_at", v.reviewed_at);
    w.end_object();
}

// None of these keys is `defaulted`, so a reused `out` needs no reset before reading.
JsonStatus json_read(const JsonNode& n, RuleCandidate& out) {
    return read_struct(n, "struct RuleCandidate",
                       {
                           field("id", out.id),
                           field("draft", out.draft),
                           field("status", out.status),
                           field("created_by_run_id", out.created_by_run_id),
                           field("created_at", out.created_at),
                           field("reviewed_at", out.reviewed_at),
                       });
}

void json_write(JsonWriter& w, const RuleHitEvent& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("rule_id", v.rule_id);
    w.field("event_id", v.event_id);
    w.field("hit_at", v.hit_at);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, RuleHitEvent& out) {
    return read_struct(n, "struct RuleHitEvent",
                       {
                           field("id", out.id),
                           field("rule_id", out.rule_id),
                           field("event_id", out.event_id),
                           field("hit_at", out.hit_at),
                       });
}

}  // namespace pellora::core
