/*
 * Turns stored mail rules into the rows of the rule screen, sorted into allow, protect and block
 * groups. A rule's hits are known from two sources: the hit records, and the mails whose decision
 * reason contains the rule's id. One path counts both from the records, the other takes ready
 * counts by rule id; either way build_rule makes the row. The accounts serve only to show a
 * mailbox by its address.
 */
#include "service/views/rules.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "dto/snapshot.hpp"
#include "service/core/util.hpp"
#include "text.hpp"

namespace pellora::app::views {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// The order of these tests must stay that of predicate_display_value, so that kind and value speak
// of the same condition. A predicate with both a domain and a sender shows "域名" and the domain;
// the sender is left to the full predicate in the row.
std::string_view predicate_kind(const core::RulePredicate& p) {
    if (p.mailbox_id) return "邮箱";
    if (p.sender_domain) return "域名";
    if (!p.subject_contains.empty()) return "关键词";
    if (p.sender) return "联系人";
    return "自定义";
}

// A mail counts once however often its reason has the id; one without a reason never counts.
size_t events_naming(std::string_view rule_id, std::span<const core::MailEvent> events) {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const core::MailEvent& e) {
        return e.decision_reason && e.decision_reason->find(rule_id) != std::string::npos;
    }));
}

RuleDto build_rule(const core::MailRule& rule, std::span<const core::MailboxAccount> accounts, size_t recorded,
                   size_t named) {
    const core::RulePredicate predicate = rule.effective_predicate();
    RuleDto d;
    d.id = rule.id;
    d.kind = std::string(predicate_kind(predicate));
    auto value = predicate_display_value(predicate, accounts);
    // A predicate with none of the known conditions has no display value, so the rule's own
    // pattern is shown.
    d.value = value ? std::move(*value) : rule.pattern;
    d.result = std::string(rule_group_of(rule));
    // The larger count, not the sum, since one mail may both have a hit record and name the rule:
    // 7 recorded and 5 named show 7.
    d.hits = util::saturated_u32(std::max(recorded, named));
    d.enabled = rule.enabled;
    d.note = rule.source_utterance
                 ? fmt::format("来自：{}", *rule.source_utterance)
                 : fmt::format("{} · 优先级 {}", rule_action_label(rule.action), rule.priority);
    d.predicate = RulePredicateDto::from(predicate);
    d.source_utterance = rule.source_utterance;
    d.source_candidate_id = rule.source_candidate_id;
    return d;
}

}  // namespace

std::optional<std::string> predicate_display_value(const core::RulePredicate& p,
                                                   std::span<const core::MailboxAccount> accounts) {
    if (p.mailbox_id) {
        for (const auto& a : accounts)
            if (a.id == *p.mailbox_id) return a.email;
        // No given account has this id, so the id itself stands in for the address.
        return *p.mailbox_id;
    }
    if (p.sender_domain) return *p.sender_domain;
    if (!p.subject_contains.empty()) return join(p.subject_contains, " + ");
    if (p.sender) return *p.sender;
    return std::nullopt;
}

// Goes through every mail and hit record for this one rule; for a whole list,
// rule_groups_from_storage counts the hit records in a single pass.
RuleDto rule_to_dto(const core::MailRule& rule, std::span<const core::MailboxAccount> accounts,
                    std::span<const core::MailEvent> events, std::span<const core::RuleHitEvent> hits) {
    const auto recorded = static_cast<size_t>(
        std::count_if(hits.begin(), hits.end(), [&](const auto& h) { return h.rule_id == rule.id; }));
    return build_rule(rule, accounts, recorded, events_naming(rule.id, events));
}

std::vector<RuleGroupDto> rule_groups_from_storage(std::span<const core::MailRule> rules,
                                                   std::span<const core::MailboxAccount> accounts,
                                                   std::span<const core::MailEvent> events,
                                                   std::span<const core::RuleHitEvent> hits) {
    std::unordered_map<std::string, uint64_t> named;
    // Each rule searches the reasons of all the mails, so this step grows with rules times mails;
    // rule_groups_from_counts avoids it when the counts are at hand.
    for (const auto& rule : rules) named.try_emplace(rule.id, events_naming(rule.id, events));
    // Hit records are counted once per rule id.
    std::unordered_map<std::string, uint64_t> recorded;
    for (const auto& h : hits) ++recorded[h.rule_id];
    return rule_groups_from_counts(rules, accounts, named, recorded);
}

std::vector<RuleGroupDto> rule_groups_from_counts(std::span<const core::MailRule> rules,
                                                  std::span<const core::MailboxAccount> accounts,
                                                  const std::unordered_map<std::string, uint64_t>& named,
                                                  const std::unordered_map<std::string, uint64_t>& recorded) {
    // All three groups are returned in this order, even when empty. The second text is what a
    // row's result is matched against.
    std::vector<RuleGroupDto> groups = {
        {"白名单 · AI 判断", "allow", "allow", {}},
        {"保护规则 · 不读正文", "protect", "protect", {}},
        {"黑名单 · 静默归档", "block", "block", {}},
    };
    for (const auto& rule : rules) {
        // A rule missing from either map has 0 hits there.
        auto it = recorded.find(rule.id);
        auto n = named.find(rule.id);
        RuleDto dto = build_rule(rule, accounts, it != recorded.end() ? static_cast<size_t>(it->second) : 0,
                                 n != named.end() ? static_cast<size_t>(n->second) : 0);
        for (auto& g : groups)
            if (g.result == dto.result) {
                g.rules.push_back(std::move(dto));
                // The row has been moved out, so the loop must end before its result is compared
                // again. A rule whose result fits no group is left out of the list.
                break;
            }
    }
    return groups;
}

std::string rule_source_label(const core::MailEvent& event) { return app::rule_source_label(event); }

}  // namespace pellora::app::views
