// The rules screen: each stored mail rule as one line of its group (allow, protect, block), and the short
// label of where a mail's decision came from.
#pragma once

#include <optional>
#include <span>
#include <unordered_map>
#include <string>
#include <vector>

#include "dto/rules.hpp"
#include "event.hpp"
#include "mailbox.hpp"
#include "rule.hpp"

namespace pellora::app::views {

// The readable value of a predicate, first match wins: the address of the account named by its mailbox id
// (the id itself when no account has it), the sender domain, the subject keywords joined with " + ", the
// sender; nothing for an empty predicate.
std::optional<std::string> predicate_display_value(const core::RulePredicate& predicate,
                                                   std::span<const core::MailboxAccount> accounts);

// One rule line. `hits` is the larger of the rule's hit records and the mails whose decision reason names
// the rule's id.
RuleDto rule_to_dto(const core::MailRule& rule, std::span<const core::MailboxAccount> accounts,
                    std::span<const core::MailEvent> events, std::span<const core::RuleHitEvent> hits);

// Always the three groups allow, protect, block; the rules keep the given order, disabled ones included.
std::vector<RuleGroupDto> rule_groups_from_storage(std::span<const core::MailRule> rules,
                                                   std::span<const core::MailboxAccount> accounts,
                                                   std::span<const core::MailEvent> events,
                                                   std::span<const core::RuleHitEvent> hits);
// The same with each rule's named mail and recorded hits already counted (by id; a rule missing from a
// map has none), as the store counts them.
std::vector<RuleGroupDto> rule_groups_from_counts(std::span<const core::MailRule> rules,
                                                  std::span<const core::MailboxAccount> accounts,
                                                  const std::unordered_map<std::string, uint64_t>& named,
                                                  const std::unordered_map<std::string, uint64_t>& recorded);

// "规则 {id}", "未匹配规则", "未发现重要信号", the reason itself, or the privacy level's label.
std::string rule_source_label(const core::MailEvent& event);

}  // namespace pellora::app::views
