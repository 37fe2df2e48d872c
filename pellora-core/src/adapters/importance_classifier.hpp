// The importance classifier the triage engine asks about every mail the rules hand to AI: its interface,
// what it is given, the lenient reading of a model's answer into a verdict, and the OpenAI-compatible
// implementation. (The verdict records and the endpoint configuration live in classifier.hpp, which the
// mail records include; this header needs the mail records, so it is apart.)
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_completion.hpp"
#include "classifier.hpp"
#include "error.hpp"
#include "event.hpp"
#include "focus.hpp"
#include "http_client.hpp"
#include "json.hpp"
#include "mailbox.hpp"
#include "memory.hpp"
#include "time.hpp"

namespace pellora::core {

// What one classification may see of a mail; the engine decides by the access level what it fills in.
struct ClassificationInput {
    MailEvent event;
    // Inline images in body order; empty unless attachments may be seen.
    std::vector<MailImage> images;
    std::vector<MemoryRef> memory_refs;
    std::vector<FocusProject> focus_projects;
    std::optional<std::string> body_text;
    std::optional<std::string> sanitized_preview;
};

// Shared between the tick thread and the blocking pool: implementations keep no mutable state.
class ImportanceClassifier {
public:
    virtual ~ImportanceClassifier() = default;
    virtual CoreResult<ClassificationResult> classify(const ClassificationInput& input) const = 0;
    virtual std::string_view provider_name() const = 0;
    // The model `classify` would use for this input.
    virtual std::string model_label(const ClassificationInput& input) const = 0;
    virtual bool uses_remote_ai() const = 0;
};

// ---------------------------------------------------------------------------------------------------
// The model's answer

struct ModelActionItem {
    std::string title;
    std::optional<std::string> due_at;
};

struct ModelMemoryCandidate {
    MemoryKind kind = MemoryKind::Todo;
    std::string title;
    std::string summary;
    ProposedMemoryAction proposed_action = ProposedMemoryAction::Remember;
    float confidence = 0.5f;
};

struct ModelReminder {
    std::string title;
    std::string body;
    std::optional<std::string> scheduled_at;
};

// Every key may be left out; a mistyped value (null for a list, a text for a number) is refused.
struct ModelClassificationResponse {
    Importance importance = Importance::Unknown;
    float score = 0.5f;
    std::string reason;
    std::vector<ModelActionItem> action_items;
    std::vector<ModelMemoryCandidate> memory_candidates;
    std::optional<ModelReminder> reminder;
    std::vector<std::string> used_memory_ids;
    std::vector<std::string> focus_project_ids;

    // Texts trimmed, incomplete items dropped, numbers clamped into 0..1, date-times read, defaults filled.
    // Usage, provider, model and route values stay absent.
    CoreResult<ClassificationResult> into_result() &&;
};

JsonStatus json_read(const JsonNode& n, ModelActionItem& out);
JsonStatus json_read(const JsonNode& n, ModelMemoryCandidate& out);
JsonStatus json_read(const JsonNode& n, ModelReminder& out);
JsonStatus json_read(const JsonNode& n, ModelClassificationResponse& out);

// The whole trimmed answer, then the span from its first "{" to its last "}", then that span without
// trailing commas. Every failure is a Classification error.
CoreResult<ModelClassificationResponse> parse_model_json(std::string_view answer);
// Commas outside strings that only white space separates from a closing "}" or "]" are dropped.
std::string remove_trailing_commas(std::string_view json);
// Absent or blank: no time. Otherwise an RFC 3339 date-time with its offset, in UTC; anything else is
// "invalid {label}: expected RFC3339 timestamp or null".
CoreResult<std::optional<Timestamp>> parse_optional_datetime(const std::optional<std::string>& value,
                                                             std::string_view label);

// ---------------------------------------------------------------------------------------------------
// The OpenAI-compatible classifier

class OpenAiClassifier final : public ImportanceClassifier {
public:
    // Refuses a blank key or model of either endpoint before any network activity.
    static CoreResult<OpenAiClassifier> create(OpenAiClassifierConfig config);
    // The same with a client of the caller's (one that trusts a test CA, say).
    static CoreResult<OpenAiClassifier> create(OpenAiClassifierConfig config, std::shared_ptr<HttpClient> client);

    const OpenAiClassifierConfig& config() const { return config_; }

    // A vision request when one of the first `max_images` images carries data.
    bool is_vision_request(std::span<const MailImage> images) const;
    std::string_view model_for(std::span<const MailImage> images) const;

    // The user message of the classification template, filled from the input.
    std::string render_prompt(const ClassificationInput& input) const;
    // The request object: the model, the system prompt and the user content (the prompt text, or for a
    // vision request the prompt and up to `max_images` images), temperature and token limit.
    nlohmann::json request_body(const ClassificationInput& input) const;

    CoreResult<ClassificationResult> classify(const ClassificationInput& input) const override;
    std::string_view provider_name() const override { return "openai_compatible"; }
    std::string model_label(const ClassificationInput& input) const override {
        return std::string(model_for(input.images));
    }
    bool uses_remote_ai() const override { return true; }

private:
    OpenAiClassifier(OpenAiClassifierConfig config, std::shared_ptr<HttpClient> client)
        : config_(std::move(config)), client_(std::move(client)) {}

    OpenAiClassifierConfig config_;
    std::shared_ptr<HttpClient> client_;
};

}  // namespace pellora::core
