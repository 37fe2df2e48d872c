// AI processing of stored mail events: the batch over every mail still without an AI result, one mail
// on request, and the decision step that follows each mail's AI judgement.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "event.hpp"
#include "mailbox.hpp"
#include "rule.hpp"
#include "service/core/event_body_accessor.hpp"
#include "storage/core_storage.hpp"

namespace pellora::app {

inline constexpr std::string_view kAiBatchTarget = "ai-batch";

// The level an AI step reads a mail at: the step's own level, lowered only by rules that matched the mail
// (one that blocks or protects it, or one that allows less). A mail no rule speaks of is read at the
// step's own level.
inline core::HarnessAccessLevel ai_read_level(const core::RuleDecision& rules, core::HarnessAccessLevel step) {
    if (rules.matched_rule_ids.empty()) return step;
    return std::min(step, rules.access_level);
}

}  // namespace pellora::app
