/*
 * Pins the JSON form of reminder tasks, the retry delays, the state changes of a task and the
 * notification payload made from it. failed_task() and kFailedTask state one record as struct and
 * as text, and the key tests edit that text. The state tests run on a clock that moves only when
 * told to, so a due time can be checked exactly as now plus a delay. A failure raises the retry
 * count and takes the next due time from it, sending keeps that count, and a reset clears it.
 */
#include "reminder.hpp"

#include <limits>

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

// Must match kFailedTask, and the payload test builds on it too, so a change here touches both.
// The empty body is deliberate to the golden text: it is written as "" and not left out.
ReminderTask failed_task() {
    ReminderTask t;
    t.id = "reminder_1";
    t.event_id = "event_1";
    t.channel = ReminderChannel::LocalWebhook;
    t.status = ReminderStatus::Failed;
    t.scheduled_at = ts("2024-05-01T08:35:15Z");
    t.sent_at = ts("2024-04-30T00:00:00Z");
    t.retry_count = 2;
    t.title = "回复预算";
    t.body = "";
    t.last_error = "adapter error: timeout";
    t.created_at = ts("2024-05-01T08:00:00Z");
    t.updated_at = ts("2024-05-01T08:30:15Z");
    return t;
}

constexpr std::string_view kFailedTask =
    R"({"id":"reminder_1","event_id":"event_1","channel":"local_webhook","status":"failed",)"
    R"("scheduled_at":"2024-05-01T08:35:15Z","sent_at":"2024-04-30T00:00:00Z","retry_count":2,"title":"回复预算",)"
    R"("body":"","last_error":"adapter error: timeout","created_at":"2024-05-01T08:00:00Z",)"
    R"("updated_at":"2024-05-01T08:30:15Z"})";

TEST(ReminderJson, GoldenTextRoundTrips) { expect_golden(failed_task(), kFailedTask); }

TEST(ReminderJson, Keys) {
    std::vector<ReadCase<ReminderTask>> cases;
    // The keys that must be present. The remaining two, sent_at and last_error, may be missing, as
    // the case after the loop shows.
    for (auto key : {"id", "event_id", "channel", "status", "scheduled_at", "retry_count", "title", "body",
                     "created_at", "updated_at"})
        cases.push_back({std::string("missing ") + key, without(kFailedTask, key),
                         std::string("missing field `") + key + "`"});
    cases.push_back({"missing sent_at and last_error", without(without(kFailedTask, "sent_at"), "last_error"),
                     std::nullopt, [](const ReminderTask& t) {
                         EXPECT_FALSE(t.sent_at);
                         EXPECT_FALSE(t.last_error);
                     }});
    cases.push_back({"channel with a hyphen", with(kFailedTask, "channel", R"("local-webhook")"),
                     "unknown variant `local-webhook`"});
    // An enum value may also be written as an object with the variant as its one key and null as
    // its value, so {"system":null} reads as System.
    cases.push_back({"channel as one-key object", with(kFailedTask, "channel", R"({"system":null})"), std::nullopt,
                     [](const ReminderTask& t) { EXPECT_EQ(t.channel, ReminderChannel::System); }});
    // Reads the state and writes it again, so the name is checked in both directions; the golden
    // record covers only "failed".
    cases.push_back({"dismissed", with(kFailedTask, "status", R"("dismissed")"), std::nullopt,
                     [](const ReminderTask& t) {
                         EXPECT_EQ(t.status, ReminderStatus::Dismissed);
                         EXPECT_NE(to_json_text(t).value().find(R"("status":"dismissed")"), std::string::npos);
                     }});
    cases.push_back({"retry_count -1", with(kFailedTask, "retry_count", "-1"), "invalid value"});
    cases.push_back({"retry_count beyond 32 bits", with(kFailedTask, "retry_count", "4294967296"), "invalid value"});
    run_read_cases(cases);
}

TEST(RetryDelay, BackOffSteps) {
    struct Case {
        uint32_t attempts;
        int64_t seconds;
    };
    // The delay climbs 30, 300, 1800 seconds and then stays there, even for the largest count.
    // With no failed attempt it is 0, which means due at once.
    for (auto c : std::vector<Case>{{0, 0}, {1, 30}, {2, 300}, {3, 1800}, {4, 1800},
                                    {std::numeric_limits<uint32_t>::max(), 1800}}) {
        SCOPED_TRACE(c.attempts);
        EXPECT_EQ(retry_delay(c.attempts), c.seconds);
    }
}

class ReminderTest : public ClockFixture {};

TEST_F(ReminderTest, DraftsAndNewTask) {
    // Both helpers give the same draft, on the Bubble channel, system_now included. The comparison
    // covers the due time as well and holds because the clock stands still between the two calls.
    auto bubble = ReminderDraft::bubble_now("t", "b");
    auto system = ReminderDraft::system_now(std::string("t"), std::string("b"));
    EXPECT_EQ(bubble, system);
    EXPECT_EQ(system.channel, ReminderChannel::Bubble);
    EXPECT_EQ(system.scheduled_at, clock->now());

    // A due time that already lies in the past is kept as given, not moved up to now.
    auto past = ts("2020-01-01T00:00:00Z");
    auto task = ReminderTask::from_draft("event_1", {ReminderChannel::System, "t", "b", past});
    EXPECT_TRUE(is_record_id(task.id, "reminder"));
    EXPECT_EQ(task.status, ReminderStatus::Pending);
    EXPECT_EQ(task.scheduled_at, past);
    EXPECT_EQ(task.retry_count, 0u);
    EXPECT_FALSE(task.sent_at);
    EXPECT_FALSE(task.last_error);
    EXPECT_EQ(task.created_at, task.updated_at);
    auto j = nlohmann::ordered_json::parse(to_json_text(task).value());
    // Counted before the lookups below, because operator[] on a JSON object that is not const adds
    // a missing key.
    EXPECT_EQ(j.size(), 12u);
    EXPECT_TRUE(j["sent_at"].is_null());
    EXPECT_TRUE(j["last_error"].is_null());
}

TEST_F(ReminderTest, FailuresBackOffThenSendAndReset) {
    auto task = ReminderTask::from_draft("event_1", ReminderDraft::bubble_now("t", "b"));
    struct Step {
        uint32_t count;
        int64_t delay;
    };
    for (auto step : std::vector<Step>{{1, 30}, {2, 300}, {3, 1800}, {4, 1800}}) {
        SCOPED_TRACE(step.count);
        // Moving the clock before each failure shows that the delay runs from the failure, not
        // from creation or the previous due time. The first failure falls at 08:30:22, so the task
        // is due at 08:30:52.
        ASSERT_TRUE(clock->advance_seconds(7));
        auto error = "failure " + std::to_string(step.count);
        task.mark_failed(error);
        EXPECT_EQ(task.status, ReminderStatus::Failed);
        EXPECT_EQ(task.retry_count, step.count);
        EXPECT_EQ(task.scheduled_at, clock->now().add_seconds(step.delay).value());
        EXPECT_EQ(task.last_error, error);
        EXPECT_EQ(task.updated_at, clock->now());
    }

    auto twice = ReminderTask::from_draft("event_1", ReminderDraft::bubble_now("t", "b"));
    twice.mark_failed("a");
    twice.mark_failed("b");
    auto scheduled = twice.scheduled_at;
    // Differs from the clock's time and has a fraction of a second, so sent_at can only have come
    // from the argument.
    auto sent = ts("2024-05-01T09:00:00.123Z");
    twice.mark_sent(sent);
    EXPECT_EQ(twice.status, ReminderStatus::Sent);
    EXPECT_EQ(twice.retry_count, 2u);
    EXPECT_EQ(twice.sent_at, sent);
    EXPECT_FALSE(twice.last_error);
    EXPECT_EQ(twice.scheduled_at, scheduled);

    // Two failures had put the due time 300 seconds after the start. After 60 seconds the reset
    // must bring it to the present, which is neither the old due time nor the creation time. The
    // earlier sent_at survives the reset.
    ASSERT_TRUE(clock->advance_seconds(60));
    twice.reset_for_retry();
    EXPECT_EQ(twice.status, ReminderStatus::Pending);
    EXPECT_EQ(twice.retry_count, 0u);
    EXPECT_EQ(twice.scheduled_at, clock->now());
    EXPECT_EQ(twice.sent_at, sent);
}

TEST_F(ReminderTest, RetryCountSaturatesInsteadOfWrapping) {
    auto task = ReminderTask::from_draft("event_1", ReminderDraft::bubble_now("t", "b"));
    // Set directly to the limit, where one more failure has to leave the count as it is and still
    // give the longest delay.
    task.retry_count = std::numeric_limits<uint32_t>::max();
    task.mark_failed("again");
    EXPECT_EQ(task.retry_count, std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(task.scheduled_at, clock->now().add_seconds(1800).value())
        << "a wrapped count of 0 would make the task due at once";
}

TEST_F(ReminderTest, PayloadKeysAndChannel) {
    auto task = failed_task();
    auto payload = NotificationPayload::from_task(task);
    EXPECT_EQ(to_json_text(payload).value(),
              R"({"reminder_id":"reminder_1","event_id":"event_1","title":"回复预算","body":"",)"
              R"("metadata":{"channel":"local_webhook"}})");
    task.channel = ReminderChannel::Bubble;
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma inside them would split the macro's arguments.
    EXPECT_EQ(NotificationPayload::from_task(task).metadata, (nlohmann::json{{"channel", "bubble"}}));
}

}  // namespace
}  // namespace pellora::core
