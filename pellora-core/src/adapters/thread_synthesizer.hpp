// Thread lines from clusters of mail: the deterministic grouping of one conversation's mails (same sender
// domain, same subject once reply and forward markers are peeled off) and the one model call that turns a
// cluster into a status card.
#pragma once

#include <cstddef>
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
#include "event.hpp"
#include "focus.hpp"
#include "http_client.hpp"
#include "json.hpp"
#include "memory.hpp"
#include "thread_line.hpp"

namespace pellora::core {

// What the service records a synthesis run's output under, and the time-out it gives the call.
inline constexpr std::string_view kThreadLineSchemaId = "pellora.thread_line.v1";
inline constexpr uint64_t kThreadSynthesisTimeoutSeconds = 60;

// ---------------------------------------------------------------------------------------------------
// Clustering

struct ThreadCluster {
    std::string sender_domain;
    std::string subject_signature;
    // Newest first.
    std::vector<MailEvent> members;

    std::vector<std::string> member_event_ids() const;

    friend bool operator==(const ThreadCluster&, const ThreadCluster&) = default;
};

// What makes a synthesis run's key: independent of member order.
struct ClusterFingerprintPayload {
    std::string sender_domain;
    std::string subject_signature;
    std::vector<std::string> member_ids;  // ascending bytes

    friend bool operator==(const ClusterFingerprintPayload&, const ClusterFingerprintPayload&) = default;
};

void json_write(JsonWriter& w, const ClusterFingerprintPayload& v);
JsonStatus json_read(const JsonNode& n, ClusterFingerprintPayload& out);

// The subject lowered, runs of white space made one space, with every leading reply or forward prefix
// ("Re:", "Fwd：", "回复:" ...) and leading "[...]" / "【...】" group peeled off. May be empty.
std::string subject_signature(std::string_view subject);

// No-reply addresses, robots, bounce handlers and system notices: they never make a conversation.
bool is_noisy_system_sender(std::string_view sender);

// Groups of at least `min_members` (0 counts as 1) events by (sender domain, subject signature), members
// newest first; the largest group first, equal sizes in ascending key order. Noisy senders, events
// without a sender domain and events whose signature is empty take part in no group.
std::vector<ThreadCluster> cluster_mail_events(std::span<const MailEvent> events, size_t min_members);

ClusterFingerprintPayload cluster_fingerprint_payload(const ThreadCluster& cluster);

// Absent for an absent text, a blank one or "null" in any ASCII case; otherwise the trimmed text.
std::optional<std::string> trim_optional(std::optional<std::string> text);

namespace thread_synthesizer {
// The first `max_chars` characters and "..." when the text is longer; otherwise the text.
std::string truncate_chars(std::string_view text, size_t max_chars);
}  // namespace thread_synthesizer

// ---------------------------------------------------------------------------------------------------
// Focus context of the prompts (shared with decision extraction)

// One "- focus_id=… | title=… | …" line per hit, joined by line feeds; empty without hits. The title is
// that of the first project with the hit's id, or "未知焦点".
std::string focus_hit_lines(std::span<const FocusHit> hits, std::span<const FocusProject> projects);

// ---------------------------------------------------------------------------------------------------
// Synthesis

struct ThreadLineDraft {
    std::string title;           // 1..=60 characters
    std::string status_summary;  // 1..=200 characters
    std::optional<std::string> waiting_on;
    std::optional<std::string> last_progress;
    std::optional<std::string> next_step;
    ThreadUrgency urgency = ThreadUrgency::Calm;

    friend bool operator==(const ThreadLineDraft&, const ThreadLineDraft&) = default;
};

struct ThreadSynthesisOutcome {
    struct Line {
        ThreadLineDraft draft;
        friend bool operator==(const Line&, const Line&) = default;
    };
    // The model found the cluster to be no one matter, or too thin; the reason is "insufficient_signal".
    struct NoThreadLine {
        std::string reason;
        friend bool operator==(const NoThreadLine&, const NoThreadLine&) = default;
    };
    std::variant<Line, NoThreadLine> value;

    friend bool operator==(const ThreadSynthesisOutcome&, const ThreadSynthesisOutcome&) = default;
};

// The model's answer, every key optional.
struct ModelThreadOutput {
    std::optional<std::string> error;
    std::optional<std::string> title;
    std::optional<std::string> status_summary;
    std::optional<std::string> waiting_on;
    std::optional<std::string> last_progress;
    std::optional<std::string> next_step;
    std::optional<std::string> urgency;

    // Every fault is a Validation error.
    CoreResult<ThreadSynthesisOutcome> into_result(std::span<const FocusProject> focus_projects,
                                                   std::span<const FocusHit> focus_hits) &&;
};

JsonStatus json_read(const JsonNode& n, ModelThreadOutput& out);

struct ThreadSynthesisOutput {
    ThreadSynthesisOutcome outcome;
    std::optional<UsageFields> usage;
};

std::string_view thread_synthesis_system_prompt();
// With its leading comment block; placeholders sender_domain, subject_sig, member_count, member_lines,
// focus_context, focus_hits, focus_corrections.
std::string_view thread_synthesis_template();
std::string render_thread_synthesis_message(const ThreadCluster& cluster,
                                            std::span<const FocusProject> focus_projects,
                                            std::span<const FocusHit> focus_hits,
                                            std::span<const MemoryItem> focus_corrections);

// One request, no retry. The corrections are shown to the model and play no part in validation.
CoreResult<ThreadSynthesisOutput> synthesize_thread_with_model(HttpClient& client,
                                                               const RuleParseModelEndpoint& endpoint,
                                                               const ThreadCluster& cluster,
                                                               std::span<const FocusProject> focus_projects,
                                                               std::span<const FocusHit> focus_hits,
                                                               std::span<const MemoryItem> focus_corrections);

}  // namespace pellora::core
