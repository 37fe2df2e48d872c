// Mail events: the core's record of one received message, with the triage enumerations beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "classifier.hpp"
#include "error.hpp"
#include "json.hpp"
#include "mailbox.hpp"
#include "time.hpp"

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

struct MailEvent {
    std::string id;
    std::string mailbox_id;
    std::string message_uid;
    std::optional<std::string> message_id;
    std::string sender;
    std::string subject;
    Timestamp received_at;
    PrivacyLevel privacy_level = PrivacyLevel::S3MailHeader;
    MailDecision decision = MailDecision::Pending;
    std::optional<std::string> decision_reason;
    std::optional<Timestamp> processed_at;
    Timestamp created_at;
    Timestamp updated_at;
    std::optional<std::string> body_preview;
    std::optional<std::string> body_text;
    std::vector<MailImage> body_images;
    std::vector<MailAttachment> body_attachments;
    std::optional<std::string> body_html;
    std::optional<std::string> ai_summary;
    std::optional<Timestamp> ai_processed_at;
    // Plain texts, not enumerations: "capable", "fast" or "local_heuristic"; "capable" or "fast".
    std::optional<std::string> ai_tier_used;
    std::optional<std::string> ai_model_used;
    std::optional<std::string> ai_degraded_from_tier;
    std::optional<std::string> ai_degrade_reason;
    std::vector<std::string> recipients_to;
    std::vector<std::string> recipients_cc;
    // UIDVALIDITY under which `message_uid` was read; a refetch by this UID is refused when the mailbox's
    // value differs. Left out of the JSON form when absent.
    std::optional<uint32_t> uid_validity;
    // How many attachments the mail has when `body_attachments` lists only the first of them; absent when
    // the list is whole. Left out of the JSON form when absent.
    std::optional<uint64_t> body_attachments_total;
    // The message's size and digest as intake took it in (MailHeader); absent for mail stored before they
    // were kept. Left out of the JSON form when absent.
    std::optional<uint64_t> raw_size;
    std::optional<std::string> raw_digest;
    // How many To and Cc recipients the mail names when `recipients_to` / `recipients_cc` list only the
    // first of them; absent when the list is whole. Left out of the JSON form when absent.
    std::optional<uint64_t> recipients_to_total;
    std::optional<uint64_t> recipients_cc_total;

    // A pending event with the header's values copied unchanged.
    static MailEvent from_header(const MailHeader& header);
    // Keeps earlier texts and preview where the body brings none; always replaces images and attachments.
    void attach_body(const MailBody& body);
    void mark_decision(MailDecision new_decision, std::string reason, PrivacyLevel level);
    // Replaces every AI label (absent ones clear); keeps the earlier summary when the new one is blank.
    void mark_ai(std::string_view summary, const ClassificationResult& result);

    friend bool operator==(const MailEvent&, const MailEvent&) = default;
};

// "local_heuristic" for a local provider or a local fallback, else the tier that served the result.
std::optional<std::string> ai_tier_label(const ClassificationResult& result);

// A privacy level as the user reads it ("S3 邮件头").
std::string_view privacy_level_label(PrivacyLevel level);
// Where a mail's decision came from, as its row names it: the trimmed reason, with the rule and no-match
// reasons in the user's words, or the privacy level's label when the reason is missing or blank. The
// inbox search matches this text too, so the row and the store's search both take it from here.
std::string mail_rule_source(std::optional<std::string_view> reason, PrivacyLevel level);
inline std::string mail_rule_source(const MailEvent& event) {
    return mail_rule_source(event.decision_reason ? std::optional<std::string_view>(*event.decision_reason)
                                                  : std::nullopt,
                            event.privacy_level);
}

// The body of a newly fetched header. Shared between threads; nothing when there is no body to give.
class MailBodyFetcher {
public:
    virtual ~MailBodyFetcher() = default;
    virtual CoreResult<std::optional<MailBody>> fetch(const MailHeader& header) = 0;
};

void json_write(JsonWriter& w, const MailEvent& v);
JsonStatus json_read(const JsonNode& n, MailEvent& out);

}  // namespace pellora::core
