/*
 * Carries one mail from its header to a recorded verdict. from_header makes a pending event,
 * attach_body adds content, and mark_decision and mark_ai record the outcomes; each of these later
 * steps renews updated_at. attach_body cleans previews with the subject, so the subject must be in
 * place first. The JSON pair writes and reads the whole event, and the last two functions turn a
 * privacy level or a reason into display text.
 */
#include "event.hpp"

#include <array>

#include "text.hpp"

namespace pellora::core {

namespace {
constexpr std::array<std::string_view, 4> kLocalProviders{"local", "heuristic", "offline", "local_heuristic"};
}  // namespace

MailEvent MailEvent::from_header(const MailHeader& header) {
    MailEvent e;
    e.created_at = time::now();
    e.updated_at = e.created_at;
    e.id = time::new_id("event");
    e.mailbox_id = header.mailbox_id;
    e.message_uid = header.message_uid;
    e.message_id = header.message_id;
    e.sender = header.sender;
    e.subject = header.subject;
    e.received_at = header.received_at;
    e.recipients_to = header.recipients_to;
    e.recipients_cc = header.recipients_cc;
    e.uid_validity = header.uid_validity;
    e.raw_size = header.raw_size;
    e.raw_digest = header.raw_digest;
    e.recipients_to_total = header.recipients_to_total;
    e.recipients_cc_total = header.recipients_cc_total;
    e.decision = MailDecision::Pending;
    e.privacy_level = PrivacyLevel::S3MailHeader;
    return e;
}

// A second call merges the texts: blank or absent text, HTML or preview leaves the earlier value,
// while images, attachments and their total are overwritten each time, even with empty lists.
void MailEvent::attach_body(const MailBody& body) {
    if (body.text) {
        auto trimmed = text::trim(*body.text);
        if (!trimmed.empty()) body_text = std::string(trimmed);
    }
    if (body.html) {
        auto trimmed = text::trim(*body.html);
        if (!trimmed.empty()) body_html = std::string(trimmed);
    }
    if (body.preview) {
        if (auto preview = clean_body_preview(*body.preview, subject)) body_preview = std::move(preview);
    }
    // Falls back to the body text only while no preview exists, including one kept from an earlier
    // call. It must follow the text step above, which may have just set body_text.
    if (!body_preview && body_text) {
        if (auto preview = clean_body_preview(*body_text, subject)) body_preview = std::move(preview);
    }
    body_images = body.images;
    body_attachments = body.attachments;
    // Cleared first so that a total from an earlier body cannot outlive it. A total is kept only
    // when it exceeds the list: 12 with 10 listed stores 12, while 10 with 10 listed stores
    // nothing.
    body_attachments_total.reset();
    if (body.attachments_total > body.attachments.size()) body_attachments_total = body.attachments_total;
    updated_at = time::now();
}

// The earlier decision is not checked, so a repeated call replaces decision, reason and level
// together; the level given here takes the place of the header level set at creation.
void MailEvent::mark_decision(MailDecision new_decision, std::string reason, PrivacyLevel level) {
    decision = new_decision;
    decision_reason = std::move(reason);
    privacy_level = level;
    processed_at = time::now();
    updated_at = time::now();
}

void MailEvent::mark_ai(std::string_view summary, const ClassificationResult& result) {
    // A blank summary keeps the one from an earlier run, though the tier, model and degradation
    // values below are replaced in any case.
    if (!text::is_blank(summary)) ai_summary = std::string(summary);
    ai_tier_used = ai_tier_label(result);
    ai_model_used = result.model;
    // The reset matters on a second run: without it, a result that was not degraded would still
    // show the tier of the earlier degraded one.
    if (result.degraded_from_tier)
        ai_degraded_from_tier = std::string(enum_text(*result.degraded_from_tier));
    else
        ai_degraded_from_tier.reset();
    ai_degrade_reason = result.degrade_reason;
    ai_processed_at = time::now();
    updated_at = time::now();
}

// The first match wins: a local provider, then the fallback phrase in the reason, then the tier. A
// result with tier_used set and the reason "timeout, used local fallback" is therefore labelled
// local_heuristic and not by its tier; with none of the three there is no label.
std::optional<std::string> ai_tier_label(const ClassificationResult& result) {
    if (result.provider) {
        for (auto local : kLocalProviders)
            if (*result.provider == local) return "local_heuristic";
    }
    if (result.reason.find("used local fallback") != std::string::npos) return "local_heuristic";
    if (!result.tier_used) return std::nullopt;
    return std::string(enum_text(*result.tier_used));
}

void json_write(JsonWriter& w, const MailEvent& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("mailbox_id", v.mailbox_id);
    w.field("message_uid", v.message_uid);
    w.field("message_id", v.message_id);
    w.field("sender", v.sender);
    w.field("subject", v.subject);
    w.field("received_at", v.received_at);
    w.field("privacy_level", v.privacy_level);
    w.field("decision", v.decision);
    w.field("decision_reason", v.decision_reason);
    w.field("processed_at", v.processed_at);
    w.field("created_at", v.created_at);
    w.field("updated_at", v.updated_at);
    w.field("body_preview", v.body_preview);
    w.field("body_text", v.body_text);
    w.field("body_images", v.body_images);
    w.field("body_attachments", v.body_attachments);
    w.field("body_html", v.body_html);
    w.field("ai_summary", v.ai_summary);
    w.field("ai_processed_at", v.ai_processed_at);
    w.field("ai_tier_used", v.ai_tier_used);
    w.field("ai_model_used", v.ai_model_used);
    w.field("ai_degraded_from_tier", v.ai_degraded_from_tier);
    w.field("ai_degrade_reason", v.ai_degrade_reason);
    w.field("recipients_to", v.recipients_to);
    w.field("recipients_cc", v.recipients_cc);
    // These six keys are written only when they hold a value, so their absence in written JSON
    // means no value and not damaged data.
    if (v.uid_validity) w.field("uid_validity", v.uid_validity);
    if (v.body_attachments_total) w.field("body_attachments_total", v.body_attachments_total);
    if (v.raw_size) w.field("raw_size", v.raw_size);
    if (v.raw_digest) w.field("raw_digest", v.raw_digest);
    if (v.recipients_to_total) w.field("recipients_to_total", v.recipients_to_total);
    if (v.recipients_cc_total) w.field("recipients_cc_total", v.recipients_cc_total);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, MailEvent& out) {
    // Empties these members before reading, so input that lacks their keys cannot leave values
    // from an earlier use of out.
    out.body_images.clear();
    out.body_attachments.clear();
    out.body_attachments_total.reset();
    out.raw_size.reset();
    out.raw_digest.reset();
    out.recipients_to_total.reset();
    out.recipients_cc_total.reset();
    out.recipients_to.clear();
    out.recipients_cc.clear();
    return read_struct(n, "struct MailEvent",
                       {
                           field("id", out.id),
                           field("mailbox_id", out.mailbox_id),
                           field("message_uid", out.message_uid),
                           field("message_id", out.message_id),
                           field("sender", out.sender),
                           field("subject", out.subject),
                           field("received_at", out.received_at),
                           field("privacy_level", out.privacy_level),
                           field("decision", out.decision),
                           field("decision_reason", out.decision_reason),
                           field("processed_at", out.processed_at),
                           field("created_at", out.created_at),
                           field("updated_at", out.updated_at),
                           field("body_preview", out.body_preview),
                           field("body_text", out.body_text),
                           defaulted("body_images", out.body_images),
                           defaulted("body_attachments", out.body_attachments),
                           field("body_html", out.body_html),
                           field("ai_summary", out.ai_summary),
                           field("ai_processed_at", out.ai_processed_at),
                           field("ai_tier_used", out.ai_tier_used),
                           field("ai_model_used", out.ai_model_used),
                           field("ai_degraded_from_tier", out.ai_degraded_from_tier),
                           field("ai_degrade_reason", out.ai_degrade_reason),
                           defaulted("recipients_to", out.recipients_to),
                           defaulted("recipients_cc", out.recipients_cc),
                           field("uid_validity", out.uid_validity),
                           field("body_attachments_total", out.body_attachments_total),
                           field("raw_size", out.raw_size),
                           field("raw_digest", out.raw_digest),
                           field("recipients_to_total", out.recipients_to_total),
                           field("recipients_cc_total", out.recipients_cc_total),
                       });
}

std::string_view privacy_level_label(PrivacyLevel level) {
    static constexpr std::string_view kLabels[] = {"S0 设置",     "S1 规则",     "S2 记忆",     "S3 邮件头",
                                                   "S4 邮件正文", "S5 附件",     "C0 云端设置", "C1 云端邮件头",
                                                   "C2 云端正文", "C3 云端附件"};
    // Levels 0 to 9 index the table, so its order must follow PrivacyLevel. A value outside that
    // range, such as 12, gets the S3 label at index 3 instead of reading past the end.
    const auto i = static_cast<size_t>(level);
    return i < std::size(kLabels) ? kLabels[i] : kLabels[3];
}

std::string mail_rule_source(std::optional<std::string_view> reason_text, PrivacyLevel level) {
    constexpr std::string_view kMatched = "matched rule ";
    const std::string_view reason = reason_text ? text::trim(*reason_text) : std::string_view();
    if (reason.empty()) return std::string(privacy_level_label(level));
    // The prefix is 13 characters long, so "matched rule vip" becomes "规则 vip". A reason of the
    // prefix alone has lost its trailing space in the trim, no longer matches and is returned as
    // it stands at the end.
    if (reason.starts_with(kMatched) && reason.size() > kMatched.size())
        return "规则 " + std::string(reason.substr(kMatched.size()));
    if (reason == "no allow rule matched") return "未匹配规则";
    if (reason == "未发现重要性信号") return "未发现重要信号";
    return std::string(reason);
}

}  // namespace pellora::core
