/*
 * Checks the life of a MailEvent: made from a mail header, given a body, marked with a decision or
 * with an AI result, and carried through JSON without loss. The read cases start from one full
 * text and change keys in it, stating the error or the field that must result. Tests that change
 * an event move a test clock forward between steps, so a renewed time can be told from the first
 * one. A small helper builds classification results, from which mark_ai() and ai_tier_label() take
 * their labels.
 */
#include "event.hpp"

#include <gtest/gtest.h>

#include "record_test_support.hpp"

namespace pellora::core {
namespace {

using testing::ClockFixture;
using testing::ReadCase;
using testing::expect_golden;
using testing::is_record_id;
using testing::run_read_cases;
using testing::ts;
using testing::with;
using testing::without;

// Must match kProcessedEvent key for key. uid_validity is left empty and its key is absent from
// the text, whereas the empty attachment file name is written as null.
MailEvent processed_event() {
    MailEvent e;
    e.id = "event_1";
    e.mailbox_id = "mailbox_1";
    e.message_uid = "42";
    e.message_id = "<abc@example.com>";
    e.sender = "Zhang <zhang@example.com>";
    e.subject = "预算 \"Q3\"";
    e.received_at = ts("2024-05-01T08:00:00Z");
    e.privacy_level = PrivacyLevel::S4MailBody;
    e.decision = MailDecision::Important;
    e.decision_reason = "matched rule rule_1";
    e.processed_at = ts("2024-05-01T08:30:15.5Z");
    e.created_at = ts("2024-05-01T08:30:15Z");
    e.updated_at = ts("2024-05-01T08:30:16Z");
    e.body_preview = "请确认";
    e.body_text = "请确认\n预算";
    e.body_images = {MailImage{"img1", "a.png", "image/png", "AA=="}};
    e.body_attachments = {MailAttachment{"attachment_1", std::nullopt, "application/pdf", 10, "2"}};
    e.body_html = "<p>请确认</p>";
    e.ai_summary = "需要确认预算";
    e.ai_processed_at = ts("2024-05-01T08:30:16Z");
    e.ai_tier_used = "fast";
    e.ai_model_used = "gpt-4o-mini";
    e.ai_degraded_from_tier = "capable";
    e.ai_degrade_reason = "primary_unconfigured";
    e.recipients_to = {"me@example.com"};
    e.recipients_cc = {"a@example.com", "b@example.com"};
    return e;
}

// In these raw strings \" and \n are the JSON escapes for the quotation marks and line break in
// processed_event().
constexpr std::string_view kProcessedEvent =
    R"({"id":"event_1","mailbox_id":"mailbox_1","message_uid":"42","message_id":"<abc@example.com>",)"
    R"("sender":"Zhang <zhang@example.com>","subject":"预算 \"Q3\"","received_at":"2024-05-01T08:00:00Z",)"
    R"("privacy_level":"s4_mail_body","decision":"important","decision_reason":"matched rule rule_1",)"
    R"("processed_at":"2024-05-01T08:30:15.500Z","created_at":"2024-05-01T08:30:15Z",)"
    R"("updated_at":"2024-05-01T08:30:16Z","body_preview":"请确认","body_text":"请确认\n预算",)"
    R"("body_images":[{"id":"img1","filename":"a.png","mime_type":"image/png","data_base64":"AA=="}],)"
    R"("body_attachments":[{"id":"attachment_1","filename":null,"mime_type":"application/pdf","size_bytes":10,)"
    R"("part_path":"2"}],"body_html":"<p>请确认</p>","ai_summary":"需要确认预算",)"
    R"("ai_processed_at":"2024-05-01T08:30:16Z","ai_tier_used":"fast","ai_model_used":"gpt-4o-mini",)"
    R"("ai_degraded_from_tier":"capable","ai_degrade_reason":"primary_unconfigured",)"
    R"("recipients_to":["me@example.com"],"recipients_cc":["a@example.com","b@example.com"]})";

TEST(MailEventJson, GoldenTextRoundTrips) { expect_golden(processed_event(), kProcessedEvent); }

TEST(MailEventJson, Keys) {
    std::vector<ReadCase<MailEvent>> cases;
    for (auto key : {"id", "mailbox_id", "message_uid", "sender", "subject", "received_at", "privacy_level",
                     "decision", "created_at", "updated_at"}) {
        cases.push_back({std::string("missing ") + key, without(kProcessedEvent, key),
                         std::string("missing field `") + key + "`"});
        cases.push_back({std::string("null ") + key, with(kProcessedEvent, key, "null"), "invalid type"});
    }
    auto old = kProcessedEvent;
    // Each pass of the loop cuts one key from the result of the pass before, so the end text lacks
    // all five; that needs an owned string rather than the view.
    std::string legacy(old);
    for (auto key : {"ai_tier_used", "ai_model_used", "ai_degraded_from_tier", "ai_degrade_reason",
                     "ai_processed_at"})
        legacy = without(legacy, key);
    cases.push_back({"stored before the AI labels", legacy, std::nullopt, [](const MailEvent& e) {
                         EXPECT_FALSE(e.ai_tier_used);
                         EXPECT_FALSE(e.ai_model_used);
                         EXPECT_FALSE(e.ai_degraded_from_tier);
                         EXPECT_FALSE(e.ai_degrade_reason);
                         EXPECT_FALSE(e.ai_processed_at);
                     }});
    for (auto key : {"body_images", "body_attachments", "recipients_to", "recipients_cc"}) {
        // The lambda keeps the key as a std::string so that == compares characters; with the plain
        // pointer it would compare addresses.
        cases.push_back({std::string("missing ") + key, without(kProcessedEvent, key), std::nullopt,
                         [key = std::string(key)](const MailEvent& e) {
                             if (key == "body_images") { EXPECT_TRUE(e.body_images.empty()); }
                             if (key == "body_attachments") { EXPECT_TRUE(e.body_attachments.empty()); }
                             if (key == "recipients_to") { EXPECT_TRUE(e.recipients_to.empty()); }
                             if (key == "recipients_cc") { EXPECT_TRUE(e.recipients_cc.empty()); }
                         }});
        cases.push_back({std::string("null ") + key, with(kProcessedEvent, key, "null"), "invalid type"});
        cases.push_back({std::string("object ") + key, with(kProcessedEvent, key, "{}"), "invalid type"});
    }
    // "urgent" is a value of DecisionUrgency, not of MailDecision, so the reader must not accept
    // it here.
    cases.push_back({"decision outside the five", with(kProcessedEvent, "decision", R"("urgent")"),
                     "unknown variant `urgent`"});
    cases.push_back({"privacy level in capitals", with(kProcessedEvent, "privacy_level", R"("S3_mail_header")"),
                     "unknown variant"});
    cases.push_back({"time stamp that does not read", with(kProcessedEvent, "received_at", R"("yesterday")"), ""});
    // 10:00 at two hours ahead of UTC is 08:00 UTC; the offset is resolved on reading, and the
    // time compares equal to the UTC form.
    cases.push_back({"time stamp with an offset", with(kProcessedEvent, "received_at", R"("2024-05-01T10:00:00+02:00")"),
                     std::nullopt, [](const MailEvent& e) { EXPECT_EQ(e.received_at, ts("2024-05-01T08:00:00Z")); }});
    run_read_cases(cases);
}

// The outer spaces in sender and subject show whether a method copies or trims: from_header()
// keeps them, while the preview made from the subject in AttachBody is "Subject" without them.
MailHeader header() {
    return {"mailbox_1", "42", std::nullopt, " Zhang <z@example.com> ", "  Subject ", ts("2024-05-01T08:00:00Z"),
            {"me@example.com"}, {}, std::nullopt};
}

class MailEventTest : public ClockFixture {};

TEST_F(MailEventTest, FromHeaderCopiesUnchanged) {
    auto e = MailEvent::from_header(header());
    EXPECT_TRUE(is_record_id(e.id, "event"));
    EXPECT_EQ(e.sender, " Zhang <z@example.com> ");
    EXPECT_EQ(e.subject, "  Subject ");
    EXPECT_EQ(e.recipients_to, std::vector<std::string>{"me@example.com"});
    EXPECT_EQ(e.decision, MailDecision::Pending);
    EXPECT_EQ(e.privacy_level, PrivacyLevel::S3MailHeader);
    EXPECT_EQ(e.created_at, e.updated_at);
    auto j = nlohmann::ordered_json::parse(to_json_text(e).value());
    // 26 keys, since an empty uid_validity is left out while other empty fields are written as
    // null. Counted before the loop because operator[] on this mutable object would add an absent
    // key as null.
    EXPECT_EQ(j.size(), 26u);
    for (auto key : {"message_id", "decision_reason", "processed_at", "body_preview", "body_text", "body_html",
                     "ai_summary", "ai_processed_at", "ai_tier_used", "ai_model_used", "ai_degraded_from_tier",
                     "ai_degrade_reason"}) {
        EXPECT_TRUE(j[key].is_null()) << key;
    }
    EXPECT_EQ(j["body_images"], nlohmann::ordered_json::array());
    EXPECT_EQ(from_json_text<MailEvent>(j.dump()).value(), e);
}

TEST_F(MailEventTest, UidValidityTravelsWithTheUid) {
    auto h = header();
    // The largest 32-bit unsigned value, 2^32 - 1; the table below tries 4294967296, one more, and
    // expects it to be refused.
    h.uid_validity = 4294967295u;
    auto e = MailEvent::from_header(h);
    EXPECT_EQ(e.uid_validity, 4294967295u);
    auto text = to_json_text(e).value();
    // When set, uid_validity is the last key, so the closing brace follows its number at once.
    EXPECT_TRUE(text.ends_with(R"("uid_validity":4294967295})")) << text;
    EXPECT_EQ(from_json_text<MailEvent>(text).value(), e);

    // The base text has no uid_validity key, so with() adds one here. A wrong type and a number
    // out of range give different errors, and null reads as no value.
    std::vector<ReadCase<MailEvent>> cases = {
        {"as text", with(kProcessedEvent, "uid_validity", R"("7")"), "invalid type"},
        {"beyond 32 bits", with(kProcessedEvent, "uid_validity", "4294967296"), "invalid value"},
        {"negative", with(kProcessedEvent, "uid_validity", "-1"), "invalid value"},
        {"null", with(kProcessedEvent, "uid_validity", "null"), std::nullopt,
         [](const MailEvent& got) { EXPECT_FALSE(got.uid_validity); }},
    };
    run_read_cases(cases);
}

// attach_body() treats its parts by different rules: absent or blank text keeps the earlier one, a
// given text or html is trimmed, a stored preview survives new text, and the image and attachment
// lists are replaced even by empty ones.
TEST_F(MailEventTest, AttachBody) {
    MailImage image{"i", std::nullopt, "image/png", "AA=="};
    MailAttachment attachment{"attachment_1", "a.pdf", "application/pdf", 5, "1"};
    struct Case {
        std::string name;
        MailBody body;
        std::optional<std::string> text, html, preview;
    };
    // The event starts with an earlier body: text "old text", html "<p>old</p>", preview "old preview".
    std::vector<Case> cases{
        {"blank text keeps the earlier one", {" \n\t ", std::nullopt, std::nullopt, {}, {}}, "old text", "<p>old</p>",
         "old preview"},
        {"text is trimmed", {"\n  new words \r\n", " <p>new</p> ", std::nullopt, {}, {}}, "new words", "<p>new</p>",
         "old preview"},
        {"fetcher preview cleaned", {std::nullopt, std::nullopt, "  fetched \n preview ", {}, {}}, "old text",
         "<p>old</p>", "fetched preview"},
        // The cleaner falls back to the subject, which is a text, so it replaces the earlier preview.
        {"blank fetcher preview gives the subject", {std::nullopt, std::nullopt, "   ", {}, {}}, "old text",
         "<p>old</p>", "Subject"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new event per case, because attach_body() changes it and one case must not start from
        // the result of another.
        auto e = MailEvent::from_header(header());
        e.body_text = "old text";
        e.body_html = "<p>old</p>";
        e.body_preview = "old preview";
        e.body_images = {image};
        e.body_attachments = {attachment};
        ASSERT_TRUE(clock->advance_seconds(1));
        e.attach_body(c.body);
        EXPECT_EQ(e.body_text, c.text);
        EXPECT_EQ(e.body_html, c.html);
        EXPECT_EQ(e.body_preview, c.preview);
        EXPECT_TRUE(e.body_images.empty()) << "lists are always replaced";
        EXPECT_TRUE(e.body_attachments.empty());
        EXPECT_EQ(e.updated_at, clock->now());
    }

    // With no earlier preview, the text supplies one: runs of spaces and line breaks shrink to one
    // space, so two lines with a blank line between them become "first line second line".
    auto fresh = MailEvent::from_header(header());
    fresh.attach_body({"  first line\n\nsecond line  ", std::nullopt, std::nullopt, {image}, {attachment}});
    EXPECT_EQ(fresh.body_preview, "first line second line") << "preview made from the text";
    EXPECT_EQ(fresh.body_images, std::vector<MailImage>{image});
    EXPECT_EQ(fresh.body_attachments, std::vector<MailAttachment>{attachment});

    // An absent preview does not fall back to the subject as a blank one does; with no text
    // either, the preview stays empty.
    auto empty = MailEvent::from_header(header());
    empty.attach_body({});
    EXPECT_FALSE(empty.body_preview);
    EXPECT_FALSE(empty.body_text);
}

TEST_F(MailEventTest, MarkDecisionKeepsAnEmptyReason) {
    auto e = MailEvent::from_header(header());
    ASSERT_TRUE(clock->advance_seconds(2));
    e.mark_decision(MailDecision::Ignored, "", PrivacyLevel::S1Rules);
    EXPECT_EQ(e.decision, MailDecision::Ignored);
    // The expected value is a filled optional, so a reason dropped to nullopt would fail here.
    EXPECT_EQ(e.decision_reason, std::optional<std::string>(""));
    EXPECT_EQ(e.privacy_level, PrivacyLevel::S1Rules);
    EXPECT_EQ(e.processed_at, clock->now());
    EXPECT_EQ(e.updated_at, clock->now());
}

// Builds a result with the model fixed to model-x and no degradation. with_route_metadata() is
// called on the moved r, and what it returns is the result.
ClassificationResult result(std::optional<std::string> provider, std::string reason, std::optional<ModelTier> tier) {
    ClassificationResult r;
    r.reason = std::move(reason);
    return std::move(r).with_route_metadata(std::move(provider), "model-x", tier, std::nullopt, std::nullopt,
                                            std::nullopt);
}

// A local provider name, or a reason that tells of a local fallback, outweighs the tier: "offline"
// on Fast gives local_heuristic. Both matches are case-sensitive, so "Local" on Fast gives fast.
// With neither, the tier's own text is the label, or there is no label when there is no tier.
TEST(AiTierLabel, Cases) {
    struct Case {
        std::string name;
        ClassificationResult result;
        std::optional<std::string> expected;
    };
    std::vector<Case> cases{
        {"offline provider on fast", result("offline", "ok", ModelTier::Fast), "local_heuristic"},
        {"local provider", result("local", "ok", ModelTier::Capable), "local_heuristic"},
        {"heuristic provider", result("heuristic", "ok", std::nullopt), "local_heuristic"},
        {"local_heuristic provider", result("local_heuristic", "ok", std::nullopt), "local_heuristic"},
        {"Local with a capital is not local", result("Local", "ok", ModelTier::Fast), "fast"},
        {"fallback in the reason", result(std::nullopt, "AI failed; used local fallback", ModelTier::Capable),
         "local_heuristic"},
        {"fallback text in capitals is not matched", result(std::nullopt, "Used Local Fallback", ModelTier::Capable),
         "capable"},
        {"remote provider on capable", result("openai", "ok", ModelTier::Capable), "capable"},
        {"no provider, no tier", result(std::nullopt, "ordinary", std::nullopt), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ai_tier_label(c.result), c.expected);
    }
}

// The two calls show the two rules of mark_ai(): the labels mirror the latest result, even where
// it has none, while the summary is overwritten only by text that is not blank.
TEST_F(MailEventTest, MarkAiReplacesLabelsAndKeepsABlankSummaryOut) {
    auto e = MailEvent::from_header(header());
    ClassificationResult degraded;
    degraded.reason = "ok";
    degraded = std::move(degraded).with_route_metadata("openai", "gpt-4o-mini", ModelTier::Fast, ModelTier::Capable,
                                                       "primary_unconfigured", std::nullopt);
    // The result ran on Fast in place of Capable, hence ai_tier_used "fast" and
    // ai_degraded_from_tier "capable". The summary is stored with its outer spaces.
    e.mark_ai("  需要确认  ", degraded);
    EXPECT_EQ(e.ai_summary, "  需要确认  ");
    EXPECT_EQ(e.ai_tier_used, "fast");
    EXPECT_EQ(e.ai_model_used, "gpt-4o-mini");
    EXPECT_EQ(e.ai_degraded_from_tier, "capable");
    EXPECT_EQ(e.ai_degrade_reason, "primary_unconfigured");
    EXPECT_EQ(e.ai_processed_at, clock->now());

    ASSERT_TRUE(clock->advance_seconds(5));
    e.mark_ai(" \n ", result(std::nullopt, "ordinary", std::nullopt));
    EXPECT_EQ(e.ai_summary, "  需要确认  ") << "a blank summary keeps the earlier one";
    // The second result has no tier and no degradation, so the labels of the first must be cleared
    // and not left beside the new model name.
    EXPECT_FALSE(e.ai_tier_used);
    EXPECT_EQ(e.ai_model_used, "model-x");
    EXPECT_FALSE(e.ai_degraded_from_tier);
    EXPECT_FALSE(e.ai_degrade_reason);
    EXPECT_EQ(e.ai_processed_at, clock->now());
    EXPECT_EQ(e.updated_at, clock->now());
}

TEST(MailEventEnums, ColumnForm) {
    EXPECT_EQ(to_json_text(MailDecision::Pending).value(), R"("pending")");
    EXPECT_EQ(to_json_text(PrivacyLevel::C3CloudAttachment).value(), R"("c3_cloud_attachment")");
    // PrivacyLevel{} just picks the type. A level added to or removed from the texts changes the
    // count and fails here.
    EXPECT_EQ(json_enum_texts(PrivacyLevel{}).size(), 10u);
}

}  // namespace
}  // namespace pellora::core
