// Reply drafting: one model call that drafts a plain-text reply from the user's intent, preferences and
// approved memory, or refuses and says what is missing. Only what is safe to repair is repaired:
// recipient entries that are no address, repeated addresses, a missing language.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai_router.hpp"
#include "chat_completion.hpp"
#include "error.hpp"
#include "http_client.hpp"
#include "json.hpp"
#include "time.hpp"

namespace pellora::core {

inline constexpr std::string_view kComposeReplySchemaId = "pellora.compose_reply.v1";
inline constexpr uint64_t kComposeReplyTimeoutSeconds = 60;

// The caller's view of the source mail and the user's wishes; it owns nothing.
struct ComposeReplyInput {
    std::string_view language_preference;  // a language tag such as zh-CN or en
    std::optional<std::string_view> self_introduction;
    std::optional<std::string_view> user_intent;
    std::string_view source_from;
    std::span<const std::string> source_to;
    std::span<const std::string> source_cc;
    Timestamp source_received_at;
    std::string_view source_subject;
    std::optional<std::string_view> source_summary;
    std::optional<std::string_view> decision_ask;
    std::string_view body_access_note;
    // Present only when the caller lets the model read the body.
    std::optional<std::string_view> source_body;
    // Approved memory as texts, most relevant first; the caller picks how many.
    std::span<const std::string> retrieved_memory;
};

struct ComposeDraft {
    std::string subject;
    std::string body;                        // trailing white space removed, leading kept
    std::vector<std::string> recipients_to;  // never empty
    std::vector<std::string> recipients_cc;
    std::string language;

    friend bool operator==(const ComposeDraft&, const ComposeDraft&) = default;
};

struct ComposeOutcome {
    struct Draft {
        ComposeDraft draft;
        friend bool operator==(const Draft&, const Draft&) = default;
    };
    struct Refused {
        std::string reason;
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    std::variant<Draft, Refused> value;

    friend bool operator==(const ComposeOutcome&, const ComposeOutcome&) = default;
};

struct ModelComposeOutput {
    bool refused = false;
    std::optional<std::string> reason;
    std::optional<std::string> subject;
    std::optional<std::string> body;
    std::vector<std::string> recipients_to;
    std::vector<std::string> recipients_cc;
    std::optional<std::string> language;

    // A refusal is a result; a draft without subject, body or usable recipient is a Validation error.
    CoreResult<ComposeOutcome> into_outcome(const ComposeReplyInput& input) &&;
};

JsonStatus json_read(const JsonNode& n, ModelComposeOutput& out);

struct ComposeReplyOutput {
    ComposeOutcome outcome;
    std::optional<UsageFields> usage;
};

// Trimmed entries that hold an at sign, each address once (ASCII case folded), as first written.
std::vector<std::string> normalize_recipients(std::span<const std::string> entries);

// The harness's check on every result before it is accepted.
CoreResult<void> validate_compose_output(const ComposeReplyOutput& output);

std::string_view compose_reply_system_prompt();
// With its leading comment block; one placeholder per input field.
std::string_view compose_reply_template();
std::string render_compose_reply_message(const ComposeReplyInput& input);

// One request, no retry.
CoreResult<ComposeReplyOutput> compose_reply_with_model(HttpClient& client,
                                                        const ComposeReplyEndpoint& endpoint,
                                                        const ComposeReplyInput& input);

}  // namespace pellora::core
