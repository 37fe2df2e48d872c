// Decision items, focus projects and thread lines at the command boundary.
#include <gtest/gtest.h>

#include "dto/decisions.hpp"
#include "dto_test_support.hpp"

namespace pellora::app {
namespace {

// The smallest item the tests need. The status is left at its default, which is written as
// pending, and the deadline, resolution time and focus hits stay empty. The excerpt holds double
// quotes so that the expected texts also cover escaping.
core::DecisionItem decision() {
    core::DecisionItem d;
    d.id = "decision_1";
    d.event_id = "event_1";
    d.ask_text = "请确认报价";
    d.urgency = core::DecisionUrgency::Urgent;
    d.evidence_excerpt = "\"请在周五前确认\"";
    d.source_run_id = "run_1";
    d.created_at = ts("2026-03-01T08:00:00Z");
    return d;
}

TEST(DecisionItemDto, GoldenTexts) {
    // Without an event, subject, from and mailboxEmail are still written, as null, so the set of
    // keys does not depend on whether the mail was found.
    EXPECT_EQ(text_of(DecisionItemDto::from_with_event(decision(), nullptr)),
              R"({"id":"decision_1","eventId":"event_1","askText":"请确认报价","deadline":null,"deadlineSource":null,)"
              R"("urgency":"urgent","evidenceExcerpt":"\"请在周五前确认\"","focusHits":[],"sourceRunId":"run_1",)"
              R"("status":"pending","resolvedAt":null,"createdAt":"2026-03-01T08:00:00Z","subject":null,"from":null,)"
              R"("mailboxEmail":null})");

    core::DecisionItem d = decision();
    d.deadline = ts("2026-03-06T10:00:00Z");
    d.deadline_source = core::DecisionDeadlineSource::MailText;
    // The order inside the braces is focus id, priority, hit kind, matched term, which is also the
    // key order in the text form; the value form below sorts hitKind and matchedTerm ahead of
    // priority.
    d.focus_hits = {{"focus_1", core::FocusPriority::Top, core::HitKind::Keyword, "报价"}};
    d.status = core::DecisionStatus::Resolved;
    d.resolved_at = ts("2026-03-02T08:00:00Z");
    core::MailEvent event;
    event.subject = "报价单";
    event.sender = "sales@example.com";
    // This id ends up under the key mailboxEmail: from_with_event passes the event's mailbox_id on
    // as it stands, so the expected text has mailbox_1 there and not an address.
    event.mailbox_id = "mailbox_1";
    const auto dto = DecisionItemDto::from_with_event(d, &event);
    EXPECT_EQ(key_count(dto), 15u);
    EXPECT_EQ(text_of(dto),
              R"({"id":"decision_1","eventId":"event_1","askText":"请确认报价","deadline":"2026-03-06T10:00:00Z",)"
              R"("deadlineSource":"mail_text","urgency":"urgent","evidenceExcerpt":"\"请在周五前确认\"",)"
              R"("focusHits":[{"focusId":"focus_1","priority":"top","hitKind":"keyword","matchedTerm":"报价"}],)"
              R"("sourceRunId":"run_1","status":"resolved","resolvedAt":"2026-03-02T08:00:00Z",)"
              R"("createdAt":"2026-03-01T08:00:00Z","subject":"报价单","from":"sales@example.com",)"
              R"("mailboxEmail":"mailbox_1"})");
    EXPECT_EQ(value_text_of(dto.focus_hits[0]),
              R"({"focusId":"focus_1","hitKind":"keyword","matchedTerm":"报价","priority":"top"})");

    // The values are total, items, limit and offset. With 3 items in total, offset 3 lies past the
    // last one, so the page is empty while the total stays 3.
    DecisionItemHistoryPageDto page{3, {}, 30, 3};
    EXPECT_EQ(text_of(page), R"({"total":3,"items":[],"limit":30,"offset":3})");
}

TEST(FocusProjectDto, WaitingOnKeepsTheRecordForm) {
    core::FocusProject p;
    p.id = "focus_1";
    p.title = "Apollo";
    // The kind is written as self_ with its underscore, and there is no value key at all. A
    // person, set further down, adds value with the name.
    p.waiting_on = core::WaitingOn::self();
    p.created_at = p.updated_at = ts("2026-03-01T08:00:00Z");
    EXPECT_EQ(text_of(FocusProjectDto::from(p)),
              R"({"id":"focus_1","title":"Apollo","waitingOn":{"kind":"self_"},"desiredOutcome":null,"dueAt":null,)"
              R"("priority":"normal","status":"active","keywords":[],"mailboxScope":null,)"
              R"("createdAt":"2026-03-01T08:00:00Z","updatedAt":"2026-03-01T08:00:00Z","archivedAt":null})");
    p.waiting_on = core::WaitingOn::person("李四");
    p.desired_outcome = "签约";
    p.due_at = ts("2026-04-01T00:00:00Z");
    p.priority = core::FocusPriority::Top;
    p.status = core::FocusStatus::Archived;
    p.keywords = {"Apollo", "合同"};
    p.mailbox_scope = "mailbox_1";
    p.archived_at = ts("2026-03-03T00:00:00Z");
    const auto dto = FocusProjectDto::from(p);
    EXPECT_EQ(text_of(dto),
              R"({"id":"focus_1","title":"Apollo","waitingOn":{"kind":"person","value":"李四"},"desiredOutcome":"签约",)"
              R"("dueAt":"2026-04-01T00:00:00Z","priority":"top","status":"archived","keywords":["Apollo","合同"],)"
              R"("mailboxScope":"mailbox_1","createdAt":"2026-03-01T08:00:00Z","updatedAt":"2026-03-01T08:00:00Z",)"
              R"("archivedAt":"2026-03-03T00:00:00Z"})");
    EXPECT_EQ(key_count(dto), 12u);
}

// Two kinds of absence differ here. waitingOn, lastProgress and nextStep are written as null when
// unset, while the seven error and sample details are left out with their keys. That gives 13 keys
// for the active line and 13 + 7 = 20 for the failed one.
TEST(ThreadLineDto, DetailsAreLeftOutUntilSet) {
    core::ThreadLine line;
    line.id = "thread_1";
    line.title = "报价";
    line.status_summary = "等待回复";
    line.urgency = core::ThreadUrgency::Watch;
    line.member_event_ids = {"event_1"};
    line.source_run_id = "run_1";
    line.created_at = line.updated_at = ts("2026-03-01T08:00:00Z");
    ThreadLineDto active = ThreadLineDto::from(line);
    EXPECT_EQ(text_of(active),
              R"({"id":"thread_1","title":"报价","statusSummary":"等待回复","waitingOn":null,"lastProgress":null,)"
              R"("nextStep":null,"urgency":"watch","memberEventIds":["event_1"],"focusHits":[],"sourceRunId":"run_1",)"
              R"("state":"active","createdAt":"2026-03-01T08:00:00Z","updatedAt":"2026-03-01T08:00:00Z"})");
    EXPECT_EQ(key_count(active), 13u);

    line.state = core::ThreadLineState::ExtractionFailed;
    ThreadLineDto failed = ThreadLineDto::from(line);
    // The details are set on the DTO after from() has converted the line.
    failed.error_code = "adapter_error";
    failed.error_message = "模型调用失败";
    // Zero is still written: a detail appears because it has been set, not because it differs from
    // zero.
    failed.retry_count = 0;
    failed.retryable = true;
    failed.resolution = "manual_retry";
    failed.sample_subject = "报价";
    failed.sample_sender = "a@x";
    EXPECT_TRUE(text_of(failed).ends_with(
        R"("state":"extraction_failed","createdAt":"2026-03-01T08:00:00Z","updatedAt":"2026-03-01T08:00:00Z",)"
        R"("errorCode":"adapter_error","errorMessage":"模型调用失败","retryCount":0,"retryable":true,)"
        R"("resolution":"manual_retry","sampleSubject":"报价","sampleSender":"a@x"})"));
    EXPECT_EQ(key_count(failed), 20u);
}

TEST(ThreadRefreshSummaryDto, BothForms) {
    // Filled by position: archived, clusters, succeeded, failed, without a thread line, last
    // error. The figures agree with each other, as 3 + 1 + 1 gives the 5 clusters.
    ThreadRefreshSummaryDto s{2, 5, 3, 1, 1, "timeout"};
    EXPECT_EQ(text_of(s), R"({"archivedCount":2,"clusterTotal":5,"succeededCount":3,"failedCount":1,)"
                          R"("noThreadLineCount":1,"lastError":"timeout"})");
    // An unset lastError stays as null in the value form, whose keys are sorted, so failedCount
    // comes before succeededCount.
    EXPECT_EQ(value_text_of(ThreadRefreshSummaryDto{}),
              R"({"archivedCount":0,"clusterTotal":0,"failedCount":0,"lastError":null,"noThreadLineCount":0,)"
              R"("succeededCount":0})");
}

TEST(FocusProjectInputDto, ReaderCases) {
    // A fragment without braces and without waitingOn, which is required too. The cases add the
    // opening brace, a waitingOn and the closing brace around it.
    const std::string base = R"("title":"Apollo","priority":"normal","status":"active")";
    struct Case {
        std::string name;
        std::string json;
        std::string expected;
    };
    // self is accepted on input beside self_, though the error text lists self_ alone. Variant
    // names match by exact case, so Top is unknown. The list of choices reads "a or b" for two and
    // "one of" for more. A time may have a space in place of the T; a text that is no time gives
    // the parser's own message, while a number is a wrong kind.
    const std::vector<Case> cases = {
        {"self alias", "{" + base + R"(,"waitingOn":{"kind":"self"}})", "ok"},
        {"self alias as a one-key map", "{" + base + R"(,"waitingOn":{"kind":{"self":null},"value":null}})", "ok"},
        {"person", "{" + base + R"(,"waitingOn":{"kind":"person","value":"李四"}})", "ok"},
        {"unknown waiting kind", "{" + base + R"(,"waitingOn":{"kind":"boss"}})",
         "unknown variant `boss`, expected one of `self_`, `person`, `external`, `nothing`"},
        {"priority in capitals", R"({"title":"A","waitingOn":{"kind":"self_"},"priority":"Top","status":"active"})",
         "unknown variant `Top`, expected `top` or `normal`"},
        {"without status", R"({"title":"A","waitingOn":{"kind":"self_"},"priority":"top"})", "missing field `status`"},
        {"required in order", R"({"status":"active"})", "missing field `title`"},
        {"keywords null", "{" + base + R"(,"waitingOn":{"kind":"nothing"},"keywords":null})",
         "invalid type: null, expected a sequence"},
        {"due with an offset", "{" + base + R"(,"waitingOn":{"kind":"nothing"},"dueAt":"2026-03-01 16:00:00+08:00"})", "ok"},
        {"due not a time", "{" + base + R"(,"waitingOn":{"kind":"nothing"},"dueAt":"soon"})",
         "input contains invalid characters"},
        {"due as a number", "{" + base + R"(,"waitingOn":{"kind":"nothing"},"dueAt":5})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {"positional nine", R"([null,"A",{"kind":"self_"},null,null,"top","paused",["k"],null])", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // parse throws on malformed JSON, so a typing mistake in a case ends the test with an
        // exception instead of a reader text.
        auto r = read_input_value<FocusProjectInputDto>(nlohmann::json::parse(c.json));
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected);
    }
    auto r = read_input_value<FocusProjectInputDto>(
        nlohmann::json::parse("{" + base + R"(,"waitingOn":{"kind":"self"},"dueAt":"2026-03-01T16:00:00+08:00"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->waiting_on, core::WaitingOn::self());
    // The offset is applied on reading: 16:00 at +08:00 is the same moment as 08:00 UTC.
    EXPECT_EQ(r->due_at, ts("2026-03-01T08:00:00Z"));
    // Keywords left out give an empty list, whereas the null in the table above is refused.
    EXPECT_TRUE(r->keywords.empty());
    EXPECT_FALSE(r->id);
}

TEST(DecisionItemHistoryQuery, ReaderCases) {
    auto empty = read_input_value<DecisionItemHistoryQuery>(nlohmann::json::object());
    ASSERT_TRUE(empty);
    // An empty object must equal a default query, so no field is required. This relies on the
    // type's own defaults being those the reader fills in.
    EXPECT_EQ(*empty, DecisionItemHistoryQuery{});
    // By position, statuses come first and search second; the fields after them may be left off.
    auto positional = read_input_value<DecisionItemHistoryQuery>(nlohmann::json::parse(R"([["resolved"],"报价"])"));
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->search, "报价");
    // Fields with defaults may be absent but still refuse null, as search shows. A single status
    // as plain text is not taken as a list of one, and a negative limit is a range error against
    // u64.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {R"({"limit":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"statuses":"resolved"})", "invalid type: string \"resolved\", expected a sequence"},
        {R"({"search":null})", "invalid type: null, expected a string"},
        {R"(5)", "invalid type: integer `5`, expected struct DecisionItemHistoryQuery"},
    };
    for (const auto& [json, expected] : bad) {
        SCOPED_TRACE(json);
        auto r = read_input_value<DecisionItemHistoryQuery>(nlohmann::json::parse(json));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), expected);
    }
}

}  // namespace
}  // namespace pellora::app
