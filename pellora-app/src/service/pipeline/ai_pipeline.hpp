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

// The engine's view of a stored mail's body at the level an AI step may use. It checks no grant of its
// own: which level applies is the engine's decision from the rules.
class EventBackedBodyAccessor final : public core::MailBodyAccessor {
public:
    explicit EventBackedBodyAccessor(std::shared_ptr<core::CoreStorage> store) : store_(std::move(store)) {}
    core::CoreResult<std::optional<core::MailBodyView>> view(std::string_view event_id,
                                                             core::HarnessAccessLevel level) override;

private:
    std::shared_ptr<core::CoreStorage> store_;
};

}  // namespace pellora::app
