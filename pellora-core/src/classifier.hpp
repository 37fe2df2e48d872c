// The importance classifier's verdict records: the importance value and the validated result of one mail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai_router.hpp"
#include "error.hpp"
#include "json.hpp"
#include "memory.hpp"
#include "reminder.hpp"
#include "time.hpp"

namespace pellora::core {

enum class Importance : uint8_t { Important, Normal, Unknown };
PELLORA_JSON_ENUM(Importance, "important", "normal", "unknown")

// One thing a mail asks the user to do.
struct ActionItem {
    std::string title;
    std::optional<Timestamp> due_at;

    friend bool operator==(const ActionItem&, const ActionItem&) = default;
};

// The classifier's verdict on one mail. No JSON form: the engine copies its values into other records.
struct ClassificationResult {
    Importance importance = Importance::Unknown;
    float score = 0.0f;
    std::string reason;
    std::vector<ActionItem> action_items;
    std::vector<MemoryCandidateDraft> memory_candidates;
    std::optional<ReminderDraft> reminder;
    std::vector<std::string> used_memory_ids;
    std::vector<std::string> focus_project_ids;
    std::optional<UsageFields> usage;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    // Route metadata: set only by with_route_metadata.
    std::optional<ModelTier> tier_used;
    std::optional<ModelTier> degraded_from_tier;
    std::optional<std::string> degrade_reason;
    std::optional<std::string> escalated_from_run_id;

    // Score within 0..1, a reason that is not blank, every memory candidate's confidence within 0..1.
    CoreResult<void> validate() const;
    // Replaces the six route values (absent ones clear what was there) and nothing else.
    ClassificationResult with_route_metadata(std::optional<std::string> provider, std::optional<std::string> model,
                                             std::optional<ModelTier> tier_used,
                                             std::optional<ModelTier> degraded_from_tier,
                                             std::optional<std::string> degrade_reason,
                                             std::optional<std::string> escalated_from_run_id) &&;

    friend bool operator==(const ClassificationResult&, const ClassificationResult&) = default;
};

}  // namespace pellora::core
