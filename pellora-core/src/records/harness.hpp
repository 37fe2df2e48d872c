// Records of AI task runs: the run, its status and the kind of step it records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ai_router.hpp"
#include "event.hpp"
#include "json.hpp"
#include "time.hpp"

namespace pellora::core {

enum class HarnessRunStatus : uint8_t { Queued, Running, Succeeded, Failed, Skipped, Cancelled };
PELLORA_JSON_ENUM(HarnessRunStatus, "queued", "running", "succeeded", "failed", "skipped", "cancelled")

enum class HarnessTaskType : uint8_t {
    RetrieveMemory,
    ClassifyImportance,
    ExtractAction,
    CreateReminder,
    ProposeMemory,
    ParseRule,
    SendNotification,
    ExtractDecisionItem,
    SynthesizeThreadLine,
    ComposeReply,
    ReviewActiveItems,
    ReviewSenderPattern,
    ReviewFocusProject,
    ParseAssignment,
    ReviewAssignment,
    ChatPlanTurn,
    ChatToolCall,
};
PELLORA_JSON_ENUM(HarnessTaskType, "retrieve_memory", "classify_importance", "extract_action", "create_reminder",
                  "propose_memory", "parse_rule", "send_notification", "extract_decision_item",
                  "synthesize_thread_line", "compose_reply", "review_active_items", "review_sender_pattern",
                  "review_focus_project", "parse_assignment", "review_assignment", "chat_plan_turn",
                  "chat_tool_call")

// The cost a stored run takes when its payload predates the cost record: a local step on the fast tier,
// whatever the task kind.
HarnessRunCost default_harness_cost();

// What a caller asks of the harness for one step. (task type, input hash) is the key of reuse; the other
// values are only recorded.
struct HarnessRequest {
    // The mail event the step works on, or a marker of the caller's own for a step about no mail.
    std::string event_id;
    HarnessTaskType task_type = HarnessTaskType::RetrieveMemory;
    // Recorded, not enforced: the caller hands the body only what this level allows.
    HarnessAccessLevel access_level = HarnessAccessLevel::Metadata;
    std::string input_hash;
    std::string output_schema;
    // Compared with the body's time after it returns; never stops a body.
    uint64_t budget_ms = 0;

    friend bool operator==(const HarnessRequest&, const HarnessRequest&) = default;
};

// One recorded AI task run.
struct HarnessRun {
    std::string id;
    std::string event_id;
    HarnessTaskType task_type = HarnessTaskType::RetrieveMemory;
    HarnessRunStatus status = HarnessRunStatus::Queued;
    HarnessAccessLevel access_level = HarnessAccessLevel::Metadata;
    std::string input_hash;
    std::string output_schema;
    uint64_t budget_ms = 0;
    uint32_t retry_count = 0;
    std::optional<std::string> error_code;
    HarnessRunCost cost = default_harness_cost();
    std::optional<Timestamp> started_at;
    std::optional<Timestamp> finished_at;

    // A fresh queued run of the request: a new "run" id, the local cost at the routing table's tier.
    static HarnessRun queued(HarnessRequest request);

    friend bool operator==(const HarnessRun&, const HarnessRun&) = default;
};

namespace harness {
// The machine code stored in a failed run: "adapter_error", ..., "duplicate", ..., "validation_error".
inline std::string_view error_code(const CoreError& error) { return core::error_code(error); }
// Rule and assignment parsing and the assignment review run every time: a user asking again expects a
// new answer, not the previous one.
bool is_reuse_exempt(HarnessTaskType task_type);
}  // namespace harness

void json_write(JsonWriter& w, const HarnessRun& v);
JsonStatus json_read(const JsonNode& n, HarnessRun& out);

}  // namespace pellora::core
