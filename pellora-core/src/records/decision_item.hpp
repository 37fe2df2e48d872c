// Decision items: the one decision or request a mail asks of the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "focus.hpp"
#include "json.hpp"
#include "time.hpp"

namespace pellora::core {

enum class DecisionStatus : uint8_t { Pending, Resolved, Dismissed };
PELLORA_JSON_ENUM(DecisionStatus, "pending", "resolved", "dismissed")

enum class DecisionUrgency : uint8_t { Low, Normal, Urgent };
PELLORA_JSON_ENUM(DecisionUrgency, "low", "normal", "urgent")

enum class DecisionDeadlineSource : uint8_t { MailText, FocusProject, UserProvided };
PELLORA_JSON_ENUM(DecisionDeadlineSource, "mail_text", "focus_project", "user_provided")

struct DecisionItem {
    std::string id;
    std::string event_id;
    std::string ask_text;
    std::optional<Timestamp> deadline;
    std::optional<DecisionDeadlineSource> deadline_source;
    DecisionUrgency urgency = DecisionUrgency::Normal;
    std::string evidence_excerpt;
    std::vector<FocusHit> focus_hits;
    std::string source_run_id;
    DecisionStatus status = DecisionStatus::Pending;
    std::optional<Timestamp> resolved_at;
    Timestamp created_at;

    // A new pending item; the caller sets the deadline source and the focus hits before storing it.
    static DecisionItem pending(std::string event_id, std::string ask_text, std::string evidence_excerpt,
                                DecisionUrgency urgency, std::optional<Timestamp> deadline,
                                std::string source_run_id);
    // Both apply in any status and only renew `resolved_at` when repeated.
    void resolve();
    void dismiss();

    friend bool operator==(const DecisionItem&, const DecisionItem&) = default;
};

void json_write(JsonWriter& w, const DecisionItem& v);
JsonStatus json_read(const JsonNode& n, DecisionItem& out);

}  // namespace pellora::core
