// The importance classifier: its verdict records, its endpoint configuration, the masked display of its
// keys, and the two template routines every prompted model call renders its prompt with.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The classifier's verdict on one mail. The engine copies its values into other records; its JSON form
// keeps an answer with its run until they are.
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

void json_write(JsonWriter& w, const ActionItem& v);
JsonStatus json_read(const JsonNode& n, ActionItem& out);
void json_write(JsonWriter& w, const ClassificationResult& v);
JsonStatus json_read(const JsonNode& n, ClassificationResult& out);


// The version-1 base URL of the public OpenAI API: the default for both base URLs.
inline constexpr std::string_view kOpenAiPublicBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultOpenAiModel = "gpt-4o-mini";

struct OpenAiClassifierConfig {
    std::string base_url;
    std::string api_key;
    std::string model;
    std::string vision_base_url;
    std::string vision_api_key;
    std::string vision_model;
    uint64_t timeout_seconds = 45;
    // Characters of authorised body text in the prompt; the sanitized preview gets half as many.
    uint64_t max_body_chars = 12000;
    uint64_t max_images = 4;

    // From the PELLORA_OPENAI_ variables (OPENAI_ as fallback for the six texts). No API key means no
    // configuration, and then nothing else is read; a malformed number is a Validation error.
    static CoreResult<std::optional<OpenAiClassifierConfig>> from_env();
    // The given key for both endpoints, the public base URL for both, every limit at its default.
    static OpenAiClassifierConfig create(std::string api_key, std::string model, std::string vision_model);

    std::string masked_api_key() const;
    std::string masked_vision_api_key() const;
};

// A secret for display. Nothing of a secret shorter than 16 characters is shown ("********"); a longer
// one keeps its first and last 4 characters around 24 asterisks. Counted in characters, not bytes.
std::string mask_secret(std::string_view secret);

// The first of the variables that is set, valid UTF-8 and not blank, trimmed.
std::optional<std::string> env_value(std::span<const std::string_view> names);
std::optional<std::string> env_value(std::initializer_list<std::string_view> names);
// An unsigned decimal ("+" allowed, leading zeros allowed, 64 bits at most) from one variable, or the
// default when it is unset or blank; any other text fails with "{name} must be an unsigned integer".
CoreResult<uint64_t> parse_env_usize(std::string_view name, uint64_t default_value);

// The template without the one "<!-- ... -->" block at its head (and the white space after the block).
// A template without such a block, or whose block is never closed, comes back unchanged.
std::string_view strip_md_comments(std::string_view tmpl);

struct TemplateValue {
    std::string_view name;
    std::string_view value;
};

// Replaces each "{{name}}" of the template with its value in one pass over the template. Text that a value
// brings in is never scanned again, so a mail subject holding "{{body_text}}" cannot pull the body in a
// second time. A placeholder that no pair names stays as written; for a name given twice the first pair
// counts.
std::string render_template(std::string_view tmpl, std::span<const TemplateValue> values);
std::string render_template(std::string_view tmpl, std::initializer_list<TemplateValue> values);

// The importance classifier's system prompt, sent unchanged, and its user-message template (with the
// leading comment block; placeholders sender, subject, received_at, memory_context, focus_context,
// sanitized_preview, body_text, image_note).
std::string_view classifier_system_prompt();
std::string_view classification_template();

}  // namespace pellora::core
