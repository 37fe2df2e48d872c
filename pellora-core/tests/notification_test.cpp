/*
 * Pins the JSON form of notification events and bubble payloads, and the way delivery results are
 * reported. Event tests start from one filled record and its matching text, whose keys are removed
 * or replaced to tell required from optional ones. Events use snake_case keys and are also read
 * back, while bubble payloads use camelCase keys and are only written here. The outcome tests tie
 * success to an absent failure message, and the port tests expect such successes, with predictable
 * ids, from the no-op implementations.
 */
#include "notification.hpp"

#include <gtest/gtest.h>

#include "record_test_support.hpp"
#include "webhook.hpp"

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

// Describes an event the user has already reacted to, so the response, snooze and AI fields all
// carry values. A change here needs the same change in kAnsweredEvent.
NotificationEvent answered_event() {
    NotificationEvent e;
    e.id = "notify_1";
    e.reminder_id = "reminder_1";
    e.event_id = "event_1";
    e.mailbox_id = "";
    e.sender = "Zhang <z@example.com>";
    e.channel = "agent_ask_bubble";
    e.shown_at = ts("2024-05-01T08:30:15Z");
    e.responded_at = ts("2024-05-01T08:31:00Z");
    e.user_action = NotificationUserAction::Snoozed;
    e.ai_run_id = "run_1";
    // Not exact in binary, yet the golden text expects 0.85, so the writer has to print the short
    // float form and not the digits of a widened double.
    e.ai_score = 0.85f;
    e.ai_importance = Importance::Important;
    e.ai_summary = "需要确认";
    e.snooze_until = ts("2024-05-01T09:30:00Z");
    e.created_at = ts("2024-05-01T08:30:15Z");
    return e;
}

// Holds fifteen keys in the same order that the test of a newly created event lists them.
constexpr std::string_view kAnsweredEvent =
    R"({"id":"notify_1","reminder_id":"reminder_1","event_id":"event_1","mailbox_id":"",)"
    R"("sender":"Zhang <z@example.com>","channel":"agent_ask_bubble","shown_at":"2024-05-01T08:30:15Z",)"
    R"("responded_at":"2024-05-01T08:31:00Z","user_action":"snoozed","ai_run_id":"run_1","ai_score":0.85,)"
    R"("ai_importance":"important","ai_summary":"需要确认","snooze_until":"2024-05-01T09:30:00Z",)"
    R"("created_at":"2024-05-01T08:30:15Z"})";

TEST(NotificationEventJson, GoldenTextRoundTrips) { expect_golden(answered_event(), kAnsweredEvent); }

TEST(NotificationEventJson, Keys) {
    std::vector<ReadCase<NotificationEvent>> cases;
    // These eight keys are required. The other seven belong to the user's reaction and the AI
    // result, which an event may lack, and the cases below leave some of them out.
    for (auto key : {"id", "reminder_id", "event_id", "mailbox_id", "sender", "channel", "shown_at", "created_at"})
        cases.push_back({std::string("missing ") + key, without(kAnsweredEvent, key),
                         std::string("missing field `") + key + "`"});
    // The inner call removes one key and the outer call removes another from that result, so both
    // optional enums are absent in a single read.
    cases.push_back({"without importance and action",
                     without(without(kAnsweredEvent, "ai_importance"), "user_action"), std::nullopt,
                     [](const NotificationEvent& e) {
                         EXPECT_FALSE(e.ai_importance);
                         EXPECT_FALSE(e.user_action);
                     }});
    cases.push_back({"null score", with(kAnsweredEvent, "ai_score", "null"), std::nullopt,
                     [](const NotificationEvent& e) { EXPECT_FALSE(e.ai_score); }});
    cases.push_back({"integer score", with(kAnsweredEvent, "ai_score", "1"), std::nullopt,
                     [](const NotificationEvent& e) { EXPECT_EQ(e.ai_score, 1.0f); }});
    cases.push_back({"action ignored", with(kAnsweredEvent, "user_action", R"("ignored")"),
                     "unknown variant `ignored`"});
    // An unfamiliar word is an error and is not mapped to Importance::Unknown, which has its own
    // spelling, "unknown".
    cases.push_back({"importance high", with(kAnsweredEvent, "ai_importance", R"("high")"), "unknown variant `high`"});
    run_read_cases(cases);

    // Covers the writing side of an empty optional: the key stays in the text with an explicit
    // null, and reading that text gives back an equal record.
    auto none = answered_event();
    none.ai_score.reset();
    auto text = to_json_text(none).value();
    EXPECT_NE(text.find(R"("ai_score":null)"), std::string::npos);
    EXPECT_EQ(from_json_text<NotificationEvent>(text).value(), none);
}

class NotificationTest : public ClockFixture {};

TEST_F(NotificationTest, NewEventIsShownNowWithoutReaction) {
    auto e = NotificationEvent::create("reminder_1", "event_1", "mailbox_1", "s", "bubble", std::nullopt, 0.5f,
                                       Importance::Normal, std::nullopt);
    EXPECT_TRUE(is_record_id(e.id, "notify"));
    // Equality with the clock works because the fixture's clock is not stepped after create. Both
    // timestamps must show the same instant.
    EXPECT_EQ(e.shown_at, clock->now());
    EXPECT_EQ(e.created_at, e.shown_at);
    // ordered_json keeps keys in the order they were written. The default nlohmann::json sorts
    // them by name, which would make the order check below meaningless.
    auto j = nlohmann::ordered_json::parse(to_json_text(e).value());
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "reminder_id", "event_id", "mailbox_id", "sender", "channel",
                                              "shown_at", "responded_at", "user_action", "ai_run_id", "ai_score",
                                              "ai_importance", "ai_summary", "snooze_until", "created_at"}));
    // Indexing a non-const JSON object inserts null for an absent key, so these null checks alone
    // would prove little. The key list compared above is what shows that the keys were written.
    EXPECT_TRUE(j["responded_at"].is_null());
    EXPECT_TRUE(j["user_action"].is_null());
    EXPECT_TRUE(j["snooze_until"].is_null());
}

// Unset optionals are written as null and an empty action list as [], so the same fourteen keys
// appear in both the bare and the full payload.
TEST(BubbleSpecJson, FourteenCamelCaseKeys) {
    BubbleSpec bare;
    bare.bubble_id = "notify_1";
    bare.reminder_id = "reminder_1";
    bare.event_id = "event_1";
    bare.mailbox_id = "mailbox_1";
    bare.subject = "预算";
    bare.sender = "z@example.com";
    bare.auto_dismiss_ms = 8000;
    EXPECT_EQ(to_json_text(bare).value(),
              R"({"bubbleId":"notify_1","reminderId":"reminder_1","eventId":"event_1","askId":null,)"
              R"("mailboxId":"mailbox_1","subject":"预算","sender":"z@example.com","senderLabel":null,)"
              R"("aiSummary":null,"importance":null,"importanceScore":null,"aiRunId":null,"autoDismissMs":8000,)"
              R"("actions":[]})");

    auto full = bare;
    full.ask_id = "ask_1";
    full.sender_label = "张三";
    full.ai_summary = "s";
    // Unknown is a value in its own right, written as "unknown", and so differs from the null that
    // the bare payload gives for no importance.
    full.importance = Importance::Unknown;
    full.importance_score = 0.85f;
    full.ai_run_id = "run_1";
    // Zero is written as the number 0, not turned into null or dropped.
    full.auto_dismiss_ms = 0;
    full.actions = {{"open", "打开"}, {"dismiss", "忽略"}};
    EXPECT_EQ(to_json_text(full).value(),
              R"({"bubbleId":"notify_1","reminderId":"reminder_1","eventId":"event_1","askId":"ask_1",)"
              R"("mailboxId":"mailbox_1","subject":"预算","sender":"z@example.com","senderLabel":"张三",)"
              R"("aiSummary":"s","importance":"unknown","importanceScore":0.85,"aiRunId":"run_1","autoDismissMs":0,)"
              R"("actions":[{"key":"open","label":"打开"},{"key":"dismiss","label":"忽略"}]})");
}

TEST(NotificationOutcome, FailureMessages) {
    struct Case {
        std::string name;
        NotificationOutcome outcome;
        // Empty means the outcome counts as delivered. The loop derives its is_delivered
        // expectation from this, so a case needs no separate flag.
        std::optional<std::string> expected;
    };
    // A failure message joins code and text with a colon and a blank: "http_500" and "server
    // error" give "http_500: server error". A skip puts the fixed word "skipped" where the code
    // would stand.
    std::vector<Case> cases{
        {"delivered", NotificationOutcome::delivered("id-1"), std::nullopt},
        {"delivered without id", NotificationOutcome::delivered(""), std::nullopt},
        {"skipped", NotificationOutcome::skipped("channel disabled"), "skipped: channel disabled"},
        {"skipped without reason", NotificationOutcome::skipped(""), "skipped: "},
        {"failed", NotificationOutcome::failed("http_500", "server error"), "http_500: server error"},
        {"failed without texts", NotificationOutcome::failed("", ""), ": "},
    };
    for (const auto& c : cases) {
        // The assertions are shared by all cases, so the trace adds the case name to a failure
        // report.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.outcome.failure_message(), c.expected);
        EXPECT_EQ(c.outcome.is_delivered(), !c.expected.has_value());
    }
}

TEST(NoopPorts, AnswerDeliveredWithTheirIds) {
    NoopBubblePublisher publisher;
    EXPECT_TRUE(publisher.publish(BubbleSpec{}));

    NoopDesktopNotifier notifier;
    struct Case {
        NotificationCategory category;
        std::string id;
    };
    // The id is the prefix "noop:" followed by the category in snake_case, so a caller can tell
    // from the outcome which category was passed in.
    for (const auto& c : std::vector<Case>{{NotificationCategory::Reminder, "noop:reminder"},
                                           {NotificationCategory::SystemTest, "noop:system_test"},
                                           {NotificationCategory::WebhookFailure, "noop:webhook_failure"}}) {
        SCOPED_TRACE(c.id);
        auto outcome = notifier.notify(NotificationDraft{"t", "b", "pellora://reminders/r", c.category});
        // Stops the test when no outcome came back, since the next line dereferences it.
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, NotificationOutcome::delivered(c.id));
    }

    NoopWebhookDispatcher dispatcher;
    WebhookTarget nonsense{"", std::nullopt, WebhookKind::WeComBot, {}};
    EXPECT_EQ(dispatcher.dispatch(nonsense, WebhookDraft{"", "md", {}}).value(),
              NotificationOutcome::delivered("noop:webhook:"));
    // The id ends with the draft's title, here "noop:webhook:提醒". Nothing from the target, such as
    // its address or kind, appears in it, and both dispatch calls are expected to report delivery.
    EXPECT_EQ(dispatcher.dispatch(WebhookTarget{"https://x", "s", WebhookKind::DingTalk, {"138"}},
                                  WebhookDraft{"提醒", "md", {"138"}})
                  .value(),
              NotificationOutcome::delivered("noop:webhook:提醒"));
}

}  // namespace
}  // namespace pellora::core
