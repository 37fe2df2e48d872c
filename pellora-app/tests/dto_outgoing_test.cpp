// Outgoing messages and the outbox filter.
#include <gtest/gtest.h>

#include "dto/outgoing.hpp"
#include "dto_test_support.hpp"

namespace pellora::app {
namespace {

// Leaves the optional fields, the lists other than the To recipients, and the status at their
// defaults. The two times differ by 250 milliseconds, so one is written with a fraction and one
// without. The round-trip test further down starts from this message too.
core::OutgoingMessage draft_message() {
    core::OutgoingMessage m;
    m.id = "outgoing_1";
    m.mailbox_id = "mailbox_1";
    m.subject = "Re: 报价";
    m.body_text = "好的\n谢谢";
    m.recipients_to = {"a@example.com"};
    m.created_at = ts("2026-03-01T08:00:00Z");
    m.updated_at = ts("2026-03-01T08:00:00.250Z");
    return m;
}

// Writes one message with almost nothing set and one with everything set, so each optional key is
// seen both as null and with a value.
TEST(OutgoingMessageDto, GoldenTexts) {
    // The message holds only the mailbox id, so the caller supplies the address. Without one the
    // text shows 未知邮箱 and not null.
    const auto draft = OutgoingMessageDto::from_message(draft_message(), std::nullopt);
    EXPECT_EQ(key_count(draft), 26u);
    // The \n inside the raw string is a backslash and an n, which is how JSON writes the real line
    // break in body_text. Unset lists come out as [] and unset single values as null.
    EXPECT_EQ(text_of(draft),
              R"({"id":"outgoing_1","mailboxId":"mailbox_1","mailboxEmail":"未知邮箱","sourceEventId":null,)"
              R"("sourceRunId":null,"sourceAssignmentId":null,"subject":"Re: 报价","bodyText":"好的\n谢谢",)"
              R"("bodyHtml":null,"recipientsTo":["a@example.com"],"recipientsCc":[],"recipientsBcc":[],)"
              R"("inReplyTo":null,"references":[],"language":null,"attachments":[],"status":"draft",)"
              R"("lastError":null,"retryCount":0,"createdAt":"2026-03-01T08:00:00Z",)"
              R"("updatedAt":"2026-03-01T08:00:00.250Z","sentAt":null,"sentArchiveStatus":"not_attempted",)"
              R"("sentArchiveMailbox":null,"sentArchiveError":null,"sentArchivedAt":null})");

    core::OutgoingMessage m = draft_message();
    m.source_event_id = "event_1";
    m.source_run_id = "run_1";
    m.source_assignment_id = "assignment_1";
    m.body_html = "<p>好的</p>";
    m.recipients_cc = {"c@example.com"};
    m.recipients_bcc = {"b@example.com"};
    m.in_reply_to = "<m1@example.com>";
    m.references = {"<m0@example.com>", "<m1@example.com>"};
    m.language = "zh-CN";
    m.attachments = {{"attachment_1", "a.txt", "text/plain", 2, "aGk="}};
    // Sending and filing the sent copy have separate states: this message is sent although
    // archiving failed. The last error and the retry count also stay visible after success.
    m.status = core::OutgoingStatus::Sent;
    m.last_error = "validation: SMTP 发送失败：timeout";
    m.retry_count = 1;
    m.sent_at = ts("2026-03-01T08:01:00Z");
    m.sent_archive_status = core::SentArchiveStatus::Failed;
    m.sent_archive_mailbox = "Sent";
    m.sent_archive_error = "validation: 归档失败：no folder";
    m.sent_archived_at = ts("2026-03-01T08:01:01Z");
    // With an address given, it is shown as it is, and the fallback text is not used.
    const auto sent = OutgoingMessageDto::from_message(m, std::string("me@example.com"));
    EXPECT_EQ(text_of(sent),
              R"({"id":"outgoing_1","mailboxId":"mailbox_1","mailboxEmail":"me@example.com","sourceEventId":"event_1",)"
              R"("sourceRunId":"run_1","sourceAssignmentId":"assignment_1","subject":"Re: 报价","bodyText":"好的\n谢谢",)"
              R"("bodyHtml":"<p>好的</p>","recipientsTo":["a@example.com"],"recipientsCc":["c@example.com"],)"
              R"("recipientsBcc":["b@example.com"],"inReplyTo":"<m1@example.com>",)"
              R"("references":["<m0@example.com>","<m1@example.com>"],"language":"zh-CN",)"
              R"("attachments":[{"id":"attachment_1","filename":"a.txt","contentType":"text/plain","sizeBytes":2,)"
              R"("dataBase64":"aGk="}],"status":"sent","lastError":"validation: SMTP 发送失败：timeout","retryCount":1,)"
              R"("createdAt":"2026-03-01T08:00:00Z","updatedAt":"2026-03-01T08:00:00.250Z",)"
              R"("sentAt":"2026-03-01T08:01:00Z","sentArchiveStatus":"failed","sentArchiveMailbox":"Sent",)"
              R"("sentArchiveError":"validation: 归档失败：no folder","sentArchivedAt":"2026-03-01T08:01:01Z"})");
    // Value form: the same keys and values, in key order.
    const std::string value = value_text_of(sent);
    // Key order applies inside nested objects too: the attachment now begins with contentType,
    // where the direct text begins with its id. Only the start and the end of this long text are
    // compared.
    EXPECT_TRUE(value.starts_with(R"({"attachments":[{"contentType":"text/plain","dataBase64":"aGk=","filename":"a.txt",)"
                                  R"("id":"attachment_1","sizeBytes":2}],"bodyHtml":"<p>好的</p>")"))
        << value;
    EXPECT_TRUE(value.ends_with(R"("status":"sent","subject":"Re: 报价","updatedAt":"2026-03-01T08:00:00.250Z"})"))
        << value;
}

// Follows a draft from JSON to the record input, then drops one required key at a time, once
// inside an attachment and once at the top level.
TEST(OutgoingDraftInputDto, ConvertsToTheRecordInput) {
    // The size is 2^64 - 1, the largest value of an unsigned 64-bit integer. Reading it through a
    // signed integer or a double could not keep it exactly. The empty dataBase64 is accepted,
    // since the key is there.
    auto input = read_input_value<OutgoingDraftInputDto>(nlohmann::json::parse(
        R"({"mailboxId":"m","subject":" s ","bodyText":"b","recipientsTo":["t@x"],"references":["<r>"],)"
        R"("attachments":[{"id":"a","filename":"f","contentType":"application/octet-stream","sizeBytes":18446744073709551615,"dataBase64":""}]})"));
    ASSERT_TRUE(input) << input.error();
    const core::OutgoingDraftInput r = input->to_record();
    // The subject keeps its outer spaces: neither the reader nor to_record trims it.
    EXPECT_EQ(r.subject, " s ");
    EXPECT_EQ(r.references, std::vector<std::string>{"<r>"});
    // Must stop the test on a wrong count, because the next lines index the first attachment.
    ASSERT_EQ(r.attachments.size(), 1u);
    EXPECT_EQ(r.attachments[0].size_bytes, UINT64_MAX);
    EXPECT_EQ(r.attachments[0].content_type, "application/octet-stream");

    auto no_data = read_input_value<OutgoingDraftInputDto>(nlohmann::json::parse(
        R"({"mailboxId":"m","subject":"s","bodyText":"b","recipientsTo":[],"attachments":[{"id":"a","filename":"f","contentType":"t","sizeBytes":1}]})"));
    ASSERT_FALSE(no_data);
    // The message gives just the inner key and does not say which attachment lacks it.
    EXPECT_EQ(no_data.error(), "missing field `dataBase64`");
    auto no_body = read_input_value<OutgoingDraftInputDto>(
        nlohmann::json::parse(R"({"mailboxId":"m","subject":"s","recipientsTo":[]})"));
    ASSERT_FALSE(no_body);
    EXPECT_EQ(no_body.error(), "missing field `bodyText`");
}

// Every draft field away from its default, as the page would send it back after showing the message.
TEST(OutgoingDraftInputDto, EveryDraftFieldRoundTripsThroughThePage) {
    // Fills the fields a draft can carry. When the draft record gains a field, set it here as
    // well; left at its default, it would compare equal even if the page lost it.
    core::OutgoingMessage m = draft_message();
    m.source_event_id = "event_1";
    m.source_run_id = "run_1";
    m.source_assignment_id = "assignment_1";
    m.body_html = "<p>好的</p>";
    m.recipients_cc = {"c@example.com"};
    m.recipients_bcc = {"b@example.com"};
    m.in_reply_to = "<m1@example.com>";
    m.references = {"<m0@example.com>"};
    m.language = "zh-CN";
    m.attachments = {{"attachment_1", "a.txt", "text/plain", 2, "aGk="}};
    const auto shown = OutgoingMessageDto::from_message(m, std::string("me@example.com"));
    // The shown text also carries keys such as the status, the times and the archive result. The
    // reader has to accept the message with those still in it.
    auto input = read_input_value<OutgoingDraftInputDto>(nlohmann::json::parse(text_of(shown)));
    ASSERT_TRUE(input) << input.error();
    const core::OutgoingDraftInput r = input->to_record();
    EXPECT_EQ(r.id, m.id);
    // The casts narrow both records to the OutgoingDraft part they share, so the rest of the
    // message, such as its times, does not take part. The id is compared separately on the line
    // before.
    EXPECT_EQ(static_cast<const core::OutgoingDraft&>(r), static_cast<const core::OutgoingDraft&>(m));
}

// Unlike the lenient mailbox readers, this one has no fallback: an unknown or blank text gives no
// status at all, so the caller can tell it from a real one. Case and outer blanks are still
// ignored, so " SENT " is Sent.
TEST(ParseOutgoingStatus, Table) {
    const std::vector<std::pair<std::string, std::optional<core::OutgoingStatus>>> cases = {
        {" SENT ", core::OutgoingStatus::Sent},   {"draft", core::OutgoingStatus::Draft},
        {"Sending", core::OutgoingStatus::Sending}, {"failed", core::OutgoingStatus::Failed},
        {"archived", std::nullopt},               {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(parse_outgoing_status(input), expected);
    }
}

TEST(GenerateReplyRequestDto, ReadsWithOnlyTheEvent) {
    // A braced list made of one pair whose first part is a string becomes a JSON object here, so
    // this is {"eventId":"event_1"} and not an array.
    auto r = read_input_value<GenerateReplyRequestDto>(nlohmann::json{{"eventId", "event_1"}});
    ASSERT_TRUE(r);
    // The extra parentheses are needed: without them the macro would take the commas between the
    // braces as separators of its own arguments.
    EXPECT_EQ(*r, (GenerateReplyRequestDto{"event_1", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace pellora::app
