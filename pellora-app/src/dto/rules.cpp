/*
 * Turns mail rules and proposed rules into the records the page shows, and reads the page's drafts
 * back. rule_groups_from_rules puts each rule under one of three headings, with rule_group_of
 * choosing the heading and rule_to_dto building the row. A row needs more than the rule itself:
 * the accounts supply a mailbox's address, and the recorded hits and mail events supply the hit
 * count. Nothing is kept between calls, so the caller passes all four lists each time. The readers
 * fill structs only and leave results and actions as text.
 */
#include "dto/rules.hpp"

#include <algorithm>

#include "text.hpp"

namespace pellora::app {

using core::read_struct;
using core::StructForms;

// The values go by position and must follow the member order of the DTO; to_record assigns by name
// and undoes this.
RulePredicateDto RulePredicateDto::from(const core::RulePredicate& p) {
    return {p.sender, p.sender_domain, p.subject_contains, p.mailbox_id};
}

core::RulePredicate RulePredicateDto::to_record() const {
    core::RulePredicate p;
    p.sender = sender;
    p.sender_domain = sender_domain;
    p.subject_contains = subject_contains;
    p.mailbox_id = mailbox_id;
    return p;
}

// Short words for the action in a candidate's draft; the display text comes from
// rule_action_label. Both switches need a case for a new action.
std::string_view rule_action_short_text(core::RuleAction action) {
    switch (action) {
        case core::RuleAction::Skip: return "skip";
        case core::RuleAction::NotifyOnly: return "notify";
        case core::RuleAction::AiJudge: return "ai";
        case core::RuleAction::CreateTask: return "task";
    }
    // Reached only by a value outside the four cases, which is then treated as AiJudge, as in
    // rule_action_label.
    return "ai";
}

std::string_view rule_action_label(core::RuleAction action) {
    switch (action) {
        case core::RuleAction::Skip: return "跳过处理";
        case core::RuleAction::NotifyOnly: return "仅通知";
        case core::RuleAction::AiJudge: return "AI 判断";
        case core::RuleAction::CreateTask: return "创建待办";
    }
    return "AI 判断";
}

RuleCandidateDraftDto RuleCandidateDraftDto::from(const core::RuleCandidateDraft& d) {
    RuleCandidateDraftDto o;
    o.predicate = RulePredicateDto::from(d.predicate);
    o.result = std::string(core::enum_text(d.result));
    // The action uses the short words above while the result uses enum_text, so the two must not
    // be exchanged.
    o.action = std::string(rule_action_short_text(d.action));
    o.priority = d.priority;
    o.rationale = d.rationale;
    o.source_utterance = d.source_utterance;
    o.parser_confidence = d.parser_confidence;
    return o;
}

RuleCandidateDto RuleCandidateDto::from(const core::RuleCandidate& c) {
    // The draft is converted as a whole, so a candidate and a bare draft have the same form on the
    // page.
    return {c.id, RuleCandidateDraftDto::from(c.draft), std::string(core::enum_text(c.status)), c.created_by_run_id,
            c.created_at, c.reviewed_at};
}

// The returned word is compared with the group ids in rule_groups_from_rules, so both places must
// use the same three words; a rule whose word matched no group would not be listed. Outside
// Mailbox rules the type alone decides: a Block rule is "block" whatever its action.
std::string_view rule_group_of(const core::MailRule& rule) {
    switch (rule.rule_type) {
        case core::RuleType::Allow:
        case core::RuleType::Keyword:
        case core::RuleType::SenderDomain: return "allow";
        case core::RuleType::Block: return "block";
        case core::RuleType::Protect: return "protect";
        // A mailbox rule's type does not say how the mail is treated, so its action picks the
        // group.
        case core::RuleType::Mailbox:
            switch (rule.action) {
                case core::RuleAction::Skip: return "block";
                case core::RuleAction::NotifyOnly: return "protect";
                case core::RuleAction::AiJudge:
                case core::RuleAction::CreateTask: return "allow";
            }
    }
    // Reached by a type outside the cases, and by a Mailbox rule whose action is outside the inner
    // ones.
    return "allow";
}

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Adds the separator before every part but the first, so one part stands alone and an
        // empty list gives an empty text.
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Label and display text of a predicate's main criterion; nothing for the display text when it has none.
std::pair<std::string_view, std::optional<std::string>> main_criterion(
    const core::RulePredicate& p, std::span<const core::MailboxAccount> accounts) {
    // The order of these tests is the precedence. A predicate with both a mailbox and a domain is
    // labelled by the mailbox only; its other criteria reach the page through the row's predicate.
    if (p.mailbox_id) {
        for (const auto& a : accounts)
            if (a.id == *p.mailbox_id) return {"邮箱", a.email};
        // No account has this id, so the id itself is shown and the row can still be told apart.
        return {"邮箱", *p.mailbox_id};
    }
    if (p.sender_domain) return {"域名", *p.sender_domain};
    // All the keywords are shown together: "发票" and "合同" become "发票 + 合同".
    if (!p.subject_contains.empty()) return {"关键词", join(p.subject_contains, " + ")};
    if (p.sender) return {"联系人", *p.sender};
    // The empty value tells rule_to_dto to show the rule's pattern instead.
    return {"自定义", std::nullopt};
}

}  // namespace

// Reads through all hits and all events for each rule, so the work for the page grows with rules
// times events.
RuleDto rule_to_dto(const core::MailRule& rule, std::span<const core::MailboxAccount> accounts,
                    std::span<const core::RuleHitEvent> hits, std::span<const core::MailEvent> events) {
    // Taken once, so the label, the value and the predicate sent to the page describe the same
    // criteria.
    const core::RulePredicate predicate = rule.effective_predicate();
    auto [kind, value] = main_criterion(predicate, accounts);

    const auto recorded = std::count_if(hits.begin(), hits.end(), [&](const auto& h) { return h.rule_id == rule.id; });
    // A second count, from the mails whose decision reason contains the rule's id. A mail without
    // a reason is passed over, and one that names the id twice counts once.
    const auto named = std::count_if(events.begin(), events.end(), [&](const core::MailEvent& e) {
        return e.decision_reason && e.decision_reason->find(rule.id) != std::string::npos;
    });

    RuleDto d;
    d.id = rule.id;
    d.kind = std::string(kind);
    // value is this function's own copy, so moving it leaves the predicate intact for its use
    // further down.
    d.value = value ? std::move(*value) : rule.pattern;
    d.result = std::string(rule_group_of(rule));
    // Takes the larger count, not the sum, since one mail can appear in both: 3 recorded and 5
    // named give 5. The limit is applied before the cast, which would otherwise wrap a larger
    // number round to a small one.
    d.hits = static_cast<uint32_t>(std::min<int64_t>(std::max(recorded, named), UINT32_MAX));
    d.enabled = rule.enabled;
    // Presence is tested before the text is read. A rule without a usable utterance gets a note
    // built from its action and priority, for example "仅通知 · 优先级 10".
    if (rule.source_utterance && !core::text::is_blank(*rule.source_utterance))
        d.note = "来自：" + *rule.source_utterance;
    else
        d.note = std::string(rule_action_label(rule.action)) + " · 优先级 " + std::to_string(rule.priority);
    d.predicate = RulePredicateDto::from(predicate);
    d.source_utterance = rule.source_utterance;
    d.source_candidate_id = rule.source_candidate_id;
    return d;
}

std::vector<RuleGroupDto> rule_groups_from_rules(std::span<const core::MailRule> rules,
                                                 std::span<const core::MailboxAccount> accounts,
                                                 std::span<const core::RuleHitEvent> hits,
                                                 std::span<const core::MailEvent> events) {
    // All three groups exist from the start, so their order is fixed and a group without rules is
    // still returned, with an empty list.
    std::vector<RuleGroupDto> groups = {
        {"白名单 · AI 判断", "allow", "allow", {}},
        {"保护规则 · 不读正文", "protect", "protect", {}},
        {"黑名单 · 静默归档", "block", "block", {}},
    };
    // Rules keep their input order inside a group; a caller that wants another order must sort
    // them first.
    for (const auto& rule : rules) {
        const std::string_view group = rule_group_of(rule);
        for (auto& g : groups)
            if (g.id == group) g.rules.push_back(rule_to_dto(rule, accounts, hits, events));
    }
    return groups;
}

// Serves both candidate drafts and finished rules, so a changed key affects both.
void json_write(JsonWriter& w, const RulePredicateDto& v) {
    w.begin_object();
    w.field("sender", v.sender);
    w.field("senderDomain", v.sender_domain);
    w.field("subjectContains", v.subject_contains);
    w.field("mailboxId", v.mailbox_id);
    w.end_object();
}

void json_write(JsonWriter& w, const RuleCandidateDraftDto& v) {
    w.begin_object();
    w.field("predicate", v.predicate);
    w.field("result", v.result);
    w.field("action", v.action);
    w.field("priority", v.priority);
    w.field("rationale", v.rationale);
    w.field("sourceUtterance", v.source_utterance);
    // Written as a 32-bit float, for the same reason as a memory candidate's confidence.
    write_f32(w, "parserConfidence", v.parser_confidence);
    w.end_object();
}

void json_write(JsonWriter& w, const RuleCandidateDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("draft", v.draft);
    w.field("status", v.status);
    w.field("createdByRunId", v.created_by_run_id);
    w.field("createdAt", v.created_at);
    w.field("reviewedAt", v.reviewed_at);
    w.end_object();
}

void json_write(JsonWriter& w, const RuleDto& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("kind", v.kind);
    w.field("value", v.value);
    w.field("result", v.result);
    w.field("hits", v.hits);
    // A disabled rule is still listed and counted; this flag is what tells the page.
    w.field("enabled", v.enabled);
    w.field("note", v.note);
    w.field("predicate", v.predicate);
    w.field("sourceUtterance", v.source_utterance);
    w.field("sourceCandidateId", v.source_candidate_id);
    w.end_object();
}

void json_write(JsonWriter& w, const RuleGroupDto& v) {
    w.begin_object();
    w.field("title", v.title);
    w.field("id", v.id);
    w.field("result", v.result);
    w.field("rules", v.rules);
    w.end_object();
}

// Takes the keys json_write uses for a predicate, so the page can return one unchanged.
JsonStatus json_read(const JsonNode& n, RulePredicateDto& out) {
    return read_struct(n, "struct RulePredicateDto",
                       {
                           core::field("sender", out.sender),
                           core::field("senderDomain", out.sender_domain),
                           core::field("subjectContains", out.subject_contains),
                           core::field("mailboxId", out.mailbox_id),
                       },
                       StructForms::ObjectOrArrayDefaultsOnly);
}

// The nested predicate goes through its own reader. result and action arrive as text and are not
// matched to the enums here, so an unknown word is not noticed at this point.
JsonStatus json_read(const JsonNode& n, RuleCandidateDraftDto& out) {
    return read_struct(n, "struct RuleCandidateDraftDto",
                       {
                           core::field("predicate", out.predicate),
                           core::field("result", out.result),
                           core::field("action", out.action),
                           core::field("priority", out.priority),
                           core::field("rationale", out.rationale),
                           core::field("sourceUtterance", out.source_utterance),
                           core::field("parserConfidence", out.parser_confidence),
                       },
                       StructForms::ObjectOrArrayDefaultsOnly);
}

// Holds the user's kind and value as text; no predicate is built from them here.
JsonStatus json_read(const JsonNode& n, RuleDraftDto& out) {
    return read_struct(n, "struct RuleDraftDto",
                       {
                           core::field("kind", out.kind),
                           core::field("value", out.value),
                           core::field("result", out.result),
                           core::field("note", out.note),
                       },
                       StructForms::ObjectOrArrayDefaultsOnly);
}

// Both candidate lists share one total, limit and offset, which are written as they were given.
void json_write(JsonWriter& w, const CandidatePageDto& v) {
    w.begin_object();
    w.field("total", v.total);
    w.field("ruleCandidates", v.rule_candidates);
    w.field("assignmentCandidates", v.assignment_candidates);
    w.field("limit", v.limit);
    w.field("offset", v.offset);
    w.end_object();
}

// Every key may be left off, so an empty object is a valid query. offset and afterId can arrive
// together; the reader stores both and does not choose between them.
JsonStatus json_read(const JsonNode& n, CandidatePageQuery& out) {
    return read_struct(n, "struct CandidatePageQuery",
                       {
                           core::defaulted("kind", out.kind),
                           core::defaulted("status", out.status),
                           core::defaulted("origin", out.origin),
                           core::defaulted("offset", out.offset),
                           core::defaulted("limit", out.limit),
                           core::defaulted("afterId", out.after_id),
                       },
                       StructForms::ObjectOrArrayDefaultsOnly);
}

}  // namespace pellora::app
