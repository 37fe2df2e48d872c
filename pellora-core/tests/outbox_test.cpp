/*
 * Pins the JSON form of outgoing messages and the way a draft turns into a message. sent_message()
 * and kSentMessage state one record twice, as a struct and as text; the golden test compares them
 * in both directions, and the key test makes its inputs by removing or replacing keys of that
 * text. The draft tests run on the fixture's standing clock, and full_draft() is followed through
 * draft_from_input into the stored text and back. A key added to the stored form has to be added
 * to the golden text and to the key count too, or these comparisons fail.
 */
#include "outbox.hpp"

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

// Has to agree value for value with kSentMessage. The delivery fields are filled as well, so a
// sent message still carries an earlier last_error and a failed archive state, and all of it must
// survive the round trip.
OutgoingMessage sent_message() {
    OutgoingMessage m;
    m.id = "outgoing_1";
    m.mailbox_id = "mailbox_1";
    m.source_event_id = "event_1";
    m.source_run_id = "run_1";
    m.source_assignment_id = "assignment_1";
    m.subject = "Re: 预算";
    m.body_text = "好的\n";
    m.body_html = "<p>好的</p>";
    m.recipients_to = {"a@example.com"};
    m.recipients_cc = {"b@example.com"};
    m.recipients_bcc = {"c@example.com"};
    m.in_reply_to = "<abc@example.com>";
    m.references = {"<root@example.com>", "<abc@example.com>"};
    m.language = "zh-CN";
    m.attachments = {OutgoingAttachment{"att1", "报价.pdf", "application/pdf", 3, "YWJj"}};
    m.status = OutgoingStatus::Sent;
    m.last_error = "earlier failure";
    // The largest value of 32 unsigned bits. The Keys test asks for one more, 4294967296, and
    // expects a refusal, so the two together fix the upper bound.
    m.retry_count = 4294967295u;
    m.created_at = ts("2024-05-01T08:00:00Z");
    m.updated_at = ts("2024-05-01T08:30:15Z");
    m.sent_at = ts("2024-05-01T08:30:15Z");
    m.sent_archive_status = SentArchiveStatus::Failed;
    m.sent_archive_mailbox = "Sent";
    m.sent_archive_error = "APPEND failed";
    // Left empty on purpose of the golden text: an absent time is written as null, and its key is
    // not dropped.
    m.sent_archived_at = std::nullopt;
    return m;
}

// Compared byte for byte, so key order and the lack of spaces count. The adjacent raw literals
// join with nothing between them, which is why each piece carries its own trailing comma. The \n
// in body_text is a backslash and an n here, the JSON escape of the line break in the struct.
constexpr std::string_view kSentMessage =
    R"({"id":"outgoing_1","mailbox_id":"mailbox_1","source_event_id":"event_1","source_run_id":"run_1",)"
    R"("source_assignment_id":"assignment_1","subject":"Re: 预算","body_text":"好的\n","body_html":"<p>好的</p>",)"
    R"("recipients_to":["a@example.com"],"recipients_cc":["b@example.com"],"recipients_bcc":["c@example.com"],)"
    R"("in_reply_to":"<abc@example.com>","references":["<root@example.com>","<abc@example.com>"],)"
    R"("language":"zh-CN","attachments":[{"id":"att1","filename":"报价.pdf","content_type":"application/pdf",)"
    R"("size_bytes":3,"data_base64":"YWJj"}],"status":"sent","last_error":"earlier failure",)"
    R"("retry_count":4294967295,"created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T08:30:15Z",)"
    R"("sent_at":"2024-05-01T08:30:15Z","sent_archive_status":"failed","sent_archive_mailbox":"Sent",)"
    R"("sent_archive_error":"APPEND failed","sent_archived_at":null})";

TEST(OutgoingMessageJson, GoldenTextRoundTrips) { expect_golden(sent_message(), kSentMessage); }

TEST(OutgoingMessageJson, Keys) {
    std::vector<ReadCase<OutgoingMessage>> cases;
    // Each key is removed alone from an otherwise complete record, so the error can only be about
    // that key: without "id" the message must contain "missing field `id`".
    for (auto key : {"id", "mailbox_id", "subject", "body_text", "recipients_to", "status", "created_at",
                     "updated_at"})
        cases.push_back({std::string("missing ") + key, without(kSentMessage, key),
                         std::string("missing field `") + key + "`"});
    // Unlike the loop above, each pass removes a key from the result of the pass before, so the
    // text ends up lacking all the listed keys at once.
    std::string old(kSentMessage);
    for (auto key : {"recipients_cc", "recipients_bcc", "references", "attachments", "retry_count",
                     "sent_archive_status"})
        old = without(old, key);
    // No expected error means the read has to succeed, after which the lambda looks at the record.
    // The golden text had a non-empty value for each of these fields, so what is seen here can
    // only come from the defaults.
    cases.push_back({"defaults of an old message", old, std::nullopt, [](const OutgoingMessage& m) {
                         EXPECT_TRUE(m.recipients_cc.empty());
                         EXPECT_TRUE(m.recipients_bcc.empty());
                         EXPECT_TRUE(m.references.empty());
                         EXPECT_TRUE(m.attachments.empty());
                         EXPECT_EQ(m.retry_count, 0u);
                         EXPECT_EQ(m.sent_archive_status, SentArchiveStatus::NotAttempted);
                     }});
    // Absent and null are different things for these keys: leaving one out gives the default,
    // while an explicit null is refused as a wrong type.
    for (auto key : {"recipients_cc", "recipients_bcc", "references", "attachments", "retry_count",
                     "sent_archive_status"})
        cases.push_back({std::string("null ") + key, with(kSentMessage, key, "null"), "invalid type"});
    // An optional field goes the other way from the required ones: without its key the read
    // succeeds and the optional stays empty.
    cases.push_back({"missing body_html", without(kSentMessage, "body_html"), std::nullopt,
                     [](const OutgoingMessage& m) { EXPECT_FALSE(m.body_html); }});
    // One past the 32-bit maximum must be refused, not wrapped to 0; the -1 below likewise must
    // not turn into 4294967295.
    cases.push_back({"retry_count 4294967296", with(kSentMessage, "retry_count", "4294967296"), "invalid value"});
    cases.push_back({"retry_count -1", with(kSentMessage, "retry_count", "-1"), "invalid value"});
    // Status names match by exact case, so "Sent" is unknown although "sent" is the stored form of
    // that state.
    cases.push_back({"status Sent", with(kSentMessage, "status", R"("Sent")"), "unknown variant `Sent`"});
    cases.push_back({"status queued", with(kSentMessage, "status", R"("queued")"), "unknown variant `queued`"});
    run_read_cases(cases);

    constexpr std::string_view kAttachment =
        R"({"id":"a","filename":"f","content_type":"text/plain","size_bytes":1,"data_base64":"YQ=="})";
    // Read as attachments on their own, not inside a message. A negative size is a number outside
    // the range and gives "invalid value"; a fraction is the wrong kind of number and gives
    // "invalid type".
    std::vector<ReadCase<OutgoingAttachment>> attachments{
        {"missing size", without(kAttachment, "size_bytes"), "missing field `size_bytes`"},
        {"negative size", with(kAttachment, "size_bytes", "-3"), "invalid value"},
        {"fractional size", with(kAttachment, "size_bytes", "2.5"), "invalid type"},
        {"missing filename", without(kAttachment, "filename"), "missing field `filename`"},
    };
    run_read_cases(attachments);
}

// The inherited clock moves only when a test advances it, so creation times can be compared for
// equality and not just for closeness.
class OutgoingMessageTest : public ClockFixture {};

TEST_F(OutgoingMessageTest, DraftFromInput) {
    // Only the mailbox is given. The id must then be generated, as "outgoing_" followed by 32
    // lowercase hex digits, and the rest must come from defaults.
    OutgoingDraftInput bare;
    bare.mailbox_id = "mailbox_1";
    auto draft = OutgoingMessage::draft_from_input(bare);
    EXPECT_TRUE(is_record_id(draft.id, "outgoing"));
    EXPECT_EQ(draft.status, OutgoingStatus::Draft);
    EXPECT_EQ(draft.retry_count, 0u);
    EXPECT_EQ(draft.sent_archive_status, SentArchiveStatus::NotAttempted);
    EXPECT_EQ(draft.created_at, clock->now());
    EXPECT_EQ(draft.created_at, draft.updated_at);
    EXPECT_TRUE(draft.subject.empty());
    EXPECT_TRUE(draft.recipients_to.empty());
    auto j = nlohmann::json::parse(to_json_text(draft).value());
    for (auto key : {"last_error", "sent_at", "sent_archive_mailbox", "sent_archive_error", "sent_archived_at"})
        EXPECT_TRUE(j[key].is_null()) << key;
    EXPECT_EQ(j["status"], "draft");

    // A caller's id is kept in place of a generated one, and the subject keeps its outer spaces:
    // draft_from_input does not trim it.
    OutgoingDraftInput full;
    full.id = "outgoing_given";
    full.mailbox_id = "m";
    full.subject = " s ";
    full.attachments = {OutgoingAttachment{"a", "f", "t", 1, "YQ=="}};
    auto kept = OutgoingMessage::draft_from_input(full);
    EXPECT_EQ(kept.id, "outgoing_given");
    EXPECT_EQ(kept.subject, " s ");
    EXPECT_EQ(kept.attachments.size(), 1u);
    EXPECT_EQ(kept.created_at, kept.updated_at);
    EXPECT_EQ(to_json_text(OutgoingStatus::Draft).value(), R"("draft")");
}

// Every draft field set away from its default: what the input carries, the message keeps and its stored
// form gives back.
OutgoingDraft full_draft() {
    // A field added to OutgoingDraft needs a non-default value here; left at its default, it would
    // compare equal even if draft_from_input forgot to copy it.
    OutgoingDraft d;
    d.mailbox_id = "mailbox_9";
    d.source_event_id = "event_9";
    d.source_run_id = "run_9";
    d.source_assignment_id = "assignment_9";
    d.subject = "主题";
    d.body_text = "正文";
    d.body_html = "<p>正文</p>";
    d.recipients_to = {"to@example.com"};
    d.recipients_cc = {"cc@example.com"};
    d.recipients_bcc = {"bcc@example.com"};
    d.in_reply_to = "<m1@example.com>";
    d.references = {"<m0@example.com>"};
    d.language = "en";
    d.attachments = {OutgoingAttachment{"a", "f.txt", "text/plain", 2, "aGk="}};
    return d;
}

TEST_F(OutgoingMessageTest, EveryDraftFieldReachesTheStoredMessage) {
    OutgoingDraftInput input;
    // Assigns only the draft part of the input. The input's own id stays unset, so the message
    // gets a generated one, which is why the text check below splices in m.id.
    static_cast<OutgoingDraft&>(input) = full_draft();
    const OutgoingMessage m = OutgoingMessage::draft_from_input(input);
    // Compares only the draft part, since the id, status and times belong to the message and have
    // no counterpart in the draft.
    EXPECT_EQ(static_cast<const OutgoingDraft&>(m), full_draft());

    const std::string text = to_json_text(m).value();
    auto j = nlohmann::json::parse(text);
    // The stored form keeps its keys and their order: the id, the draft, then the delivery.
    EXPECT_TRUE(text.starts_with(R"({"id":")" + m.id + R"(","mailbox_id":"mailbox_9","source_event_id":"event_9",)"))
        << text;
    // Looks for the end of the attachments and the status as one run of text, which pins the place
    // where the draft keys stop and the delivery keys begin.
    EXPECT_NE(text.find(R"("attachments":[{"id":"a","filename":"f.txt","content_type":"text/plain","size_bytes":2,)"
                        R"("data_base64":"aGk="}],"status":"draft",)"),
              std::string::npos)
        << text;
    // One id, 14 draft keys and 10 delivery keys. Empty optionals count too, because they are
    // written as null.
    EXPECT_EQ(j.size(), 25u);
    auto back = from_json_text<OutgoingMessage>(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace pellora::core
