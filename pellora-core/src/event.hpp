// Mail events: the core's record of one received message, with the triage enumerations beside it.
#pragma once

#include <cstdint>

#include "json.hpp"

namespace pellora::core {

enum class MailDecision : uint8_t { Ignored, Protected, Important, Normal, Pending };
PELLORA_JSON_ENUM(MailDecision, "ignored", "protected", "important", "normal", "pending")

enum class PrivacyLevel : uint8_t {
    S0Settings,
    S1Rules,
    S2Memory,
    S3MailHeader,
    S4MailBody,
    S5Attachment,
    C0CloudSettings,
    C1CloudHeader,
    C2CloudBody,
    C3CloudAttachment,
};
PELLORA_JSON_ENUM(PrivacyLevel, "s0_settings", "s1_rules", "s2_memory", "s3_mail_header", "s4_mail_body",
                  "s5_attachment", "c0_cloud_settings", "c1_cloud_header", "c2_cloud_body", "c3_cloud_attachment")

// Whether a mailbox account's bodies are fetched and kept.
enum class BodyCachePolicy : uint8_t { StoreFull, StoreHeadersOnly };
PELLORA_JSON_ENUM(BodyCachePolicy, "store_full", "store_headers_only")

// How much of a mail a step may see. Callers compare levels ("at least body"), so the numeric order is
// the order of the values below.
enum class HarnessAccessLevel : uint8_t { Metadata, Header, SanitizedSummary, Body, Attachment };
PELLORA_JSON_ENUM(HarnessAccessLevel, "metadata", "header", "sanitized_summary", "body", "attachment")

}  // namespace pellora::core
