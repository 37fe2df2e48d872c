// The audit log: the user-visible history, one entry per traced step, appended and never changed.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "json.hpp"
#include "time.hpp"

namespace pellora::core {

enum class AuditAction : uint8_t {
    Connect,
    Fetch,
    RuleHit,
    HarnessRun,
    AiCall,
    Notify,
    MemoryReview,
    Export,
    StorageMigration,
};
PELLORA_JSON_ENUM(AuditAction, "connect", "fetch", "rule_hit", "harness_run", "ai_call", "notify", "memory_review",
                  "export", "storage_migration")

enum class AuditTargetType : uint8_t {
    Mailbox,
    Event,
    Rule,
    RuleCandidate,
    AssignmentCandidate,
    HarnessRun,
    Reminder,
    Memory,
    Settings,
    Storage,
};
PELLORA_JSON_ENUM(AuditTargetType, "mailbox", "event", "rule", "rule_candidate", "assignment_candidate",
                  "harness_run", "reminder", "memory", "settings", "storage")

struct AuditLog {
    std::string id;
    AuditAction action = AuditAction::Connect;
    AuditTargetType target_type = AuditTargetType::Mailbox;
    std::string target_id;
    // Any value, null included. A value tree keeps object keys sorted, so the details are written in key order.
    nlohmann::json metadata;
    Timestamp created_at;

    static AuditLog create(AuditAction action, AuditTargetType target_type, std::string target_id,
                           nlohmann::json metadata);

    friend bool operator==(const AuditLog&, const AuditLog&) = default;
};

void json_write(JsonWriter& w, const AuditLog& v);
JsonStatus json_read(const JsonNode& n, AuditLog& out);

}  // namespace pellora::core
