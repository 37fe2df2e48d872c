/*
 * Checks assignments and assignment candidates over their life: what validation refuses and with
 * which message, how completing and reviewing stamp them, when the next check falls due, and how
 * both turn into JSON and back. The tests share a fixture that builds a plain record or a valid
 * draft and holds a fake clock, so times taken during a test can be compared exactly. Tables drive
 * the larger tests, where a row alters a good starting object or text and names the expected error
 * or result. The nesting tests tie validation to the JSON reader: a chain that validation accepts
 * must still be readable after it is written.
 */
#include "assignment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "record_test_support.hpp"

namespace pellora::core {
namespace {

using ::testing::HasSubstr;

using testing::at;
using testing::plus;

using testing::repeat;

using testing::read_error;

// Builds the chain from the inside out, so zero layers return the action as given. A layer adds
// one JSON object level, because the inner action becomes that layer's `value`. The depth limits
// in the tests below are counted on this.
UnmetAction escalated(UnmetAction inner, size_t times) {
    for (size_t i = 0; i < times; ++i) inner = UnmetAction::Escalate{Boxed<UnmetAction>(std::move(inner))};
    return inner;
}

// The innermost action of the long chains. It is two levels deep in JSON, the tagged object and
// its value object, so replacing it with an action of another depth would move the limits of 122,
// 123 and 124 layers tested below.
const UnmetAction kReschedule = UnmetAction::Reschedule{86400, std::nullopt};
const SuccessCondition kReply = SuccessCondition::ReplyReceived{};
// The golden texts below spell out this sender, so a change here has to be made there as well.
const WatchScope kScope = WatchScope::FromSender{"boss@example.com"};

// GoogleTest builds a new fixture object for each test, so a clock advanced in one test starts
// again from `clock_time` in the next.
class AssignmentTest : public ::testing::Test {
protected:
    // These three members depend on their order. Members are initialized as declared, so the time
    // must exist before the clock that starts from it, and the clock before the guard that takes
    // it. Destruction runs the other way round, and the guard goes first.
    Timestamp clock_time = at("2024-05-01T08:30:15Z");
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(clock_time);
    time::ScopedClock guard{clock};

    // An assignment as the store would hold it, without the checks of `active`.
    static UserAssignment stored(AssignmentTrigger trigger,
                                 AssignmentStatus status = AssignmentStatus::Active) {
        // The instruction, priority, history and optional links keep their defaults. A test that
        // needs one of them sets it on the returned copy.
        UserAssignment a;
        a.id = "assignment_1";
        a.title = "Chase invoice";
        a.trigger = std::move(trigger);
        a.watch_scope = kScope;
        a.success_condition = kReply;
        a.status = status;
        // The recurring case without an earlier check counts from this midnight: an interval of 0
        // is raised to 60 seconds and gives 00:01:00. Moving this time changes that expected
        // value.
        a.created_at = at("2024-05-01T00:00:00Z");
        a.updated_at = a.created_at;
        return a;
    }

    // The draft passes validation as it stands, so a table row that breaks one field sees the
    // error of that field alone. The two linked ids stay unset and appear as null in the golden
    // candidate text.
    static AssignmentCandidateDraft draft() {
        AssignmentCandidateDraft d;
        d.title = "Chase invoice";
        d.instruction = "If the supplier has not replied by Friday, remind me.";
        d.trigger = AssignmentTrigger::Before{at("2024-05-03T09:00:00Z"), 86400};
        d.watch_scope = kScope;
        d.success_condition = kReply;
        d.on_unmet_actions = {UnmetAction::NotifyUser{AskUrgency::Today, std::nullopt}};
        d.priority = AssignmentPriority::Top;
        d.rationale = "The user asked for it.";
        d.source_utterance = "周五前供应商不回就提醒我";
        // A float cannot hold 0.85 exactly. The candidate JSON test relies on this to tell the
        // text form, 0.85, from the widened number in a value tree.
        d.parser_confidence = 0.85f;
        return d;
    }
};

// --- validation

TEST_F(AssignmentTest, ValidateAssignmentChecksInOrder) {
    const std::string title_error = "assignment title must be 1..=80 chars";
    const std::string condition_error = "ai judged success condition requires user description >= 10 chars";
    const std::string message_error = "assignment notify_user message must be at most 200 chars";
    // Five characters, below the minimum of ten, so this condition fails wherever validation gets
    // as far as looking at it.
    const SuccessCondition short_judged = SuccessCondition::AiJudgedSatisfied{"short"};
    auto notify = [](std::string m) {
        return UnmetAction{UnmetAction::NotifyUser{AskUrgency::Now, std::move(m)}};
    };
    struct Case {
        std::string name;
        std::string title;
        SuccessCondition condition;
        std::vector<UnmetAction> actions;
        // The text is compared as a whole, not as a part of the message, so a reworded message
        // fails the row.
        std::string error;  // empty: valid
    };
    // Lengths count characters, not bytes: 80 Chinese characters take 240 bytes and still pass.
    // Surrounding white space, the wide blank U+3000 included, is left out of the count, so a
    // message of 2 + 200 + 1 = 203 characters passes while a blank title counts as empty. Rows
    // with two faults fix the order: title, then condition, then message. The message check also
    // looks inside escalations, here through three layers. At 123 layers the record is 1 + 1 + 123
    // + 2 = 127 levels deep, the most that can be read back.
    const std::vector<Case> cases = {
        {"80 Chinese characters (240 bytes)", repeat("催", 80), kReply, {}, ""},
        {"81 characters", repeat("催", 81), kReply, {}, title_error},
        {"empty title", "", kReply, {}, title_error},
        {"blank title", " \t\u3000", kReply, {}, title_error},
        {"13 letters with blanks around", "  Chase invoice  ", kReply, {}, ""},
        {"good title, short description", "Chase", short_judged, {}, condition_error},
        {"bad title and bad condition report the title", "", short_judged, {}, title_error},
        {"a notify message of 200 characters", "Chase", kReply, {notify(repeat("问", 200))}, ""},
        {"a notify message of 200 inside white space",
         "Chase",
         kReply,
         {notify("  " + repeat("问", 200) + "\n")},
         ""},
        {"a notify message of 201 characters",
         "Chase",
         kReply,
         {kReschedule, notify(repeat("问", 201))},
         message_error},
        {"an escalated notify message of 201 characters",
         "Chase",
         kReply,
         {escalated(notify(repeat("a", 201)), 3)},
         message_error},
        {"a bad condition before a long message",
         "Chase",
         short_judged,
         {notify(repeat("a", 201))},
         condition_error},
        {"a blank notify message is the agent's to word", "Chase", kReply, {notify("   ")}, ""},
        {"123 escalations can be stored", "Chase", kReply, {escalated(kReschedule, 123)}, ""},
        {"124 escalations could not be read back",
         "Chase",
         kReply,
         {escalated(kReschedule, 124)},
         "assignment is nested too deeply to be stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each row, with a plain trigger and scope, leaves the three fields set
        // below as the possible causes of an error.
        auto a = stored(AssignmentTrigger::At{at("2024-05-03T09:00:00Z")});
        a.title = c.title;
        a.success_condition = c.condition;
        a.on_unmet_actions = c.actions;
        auto r = assignment::validate_assignment(a);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r);
            // Comparing whole errors checks that this is a validation error as well as its text.
            EXPECT_EQ(r.error(), CoreError::validation(c.error));
        }
    }
}

TEST_F(AssignmentTest, DeeplyNestedScopesAndConditionsAreRefusedBeforeTheyReachTheStore) {
    auto a = stored(AssignmentTrigger::At{at("2024-05-03T09:00:00Z")});
    // A single scope is one level deep, and wrapping it in All adds two, the tagged object and its
    // list. That is why the levels here rise in steps of two.
    WatchScope scope = WatchScope::FromSender{"x"};
    for (int i = 0; i < 62; ++i)
        scope = WatchScope::All{{scope}};  // 1 + 2 * 62 = 125 levels, 126 in the record
    a.watch_scope = scope;
    // Validation and a real write and read must agree at this depth. If only validation were
    // checked, its limit could drift away from what the reader accepts.
    ASSERT_TRUE(assignment::validate_assignment(a));
    EXPECT_TRUE(from_json_text<UserAssignment>(to_json_text(a).value()));

    // One more wrapper takes the record from 126 to 128 levels, past the limit of 127. The next
    // check shows that the text can still be written but not read, which is the loss that
    // validation has to prevent.
    a.watch_scope = WatchScope::Any{{scope}};
    EXPECT_FALSE(from_json_text<UserAssignment>(to_json_text(a).value()));
    EXPECT_EQ(assignment::validate_assignment(a).error().message(),
              "assignment is nested too deeply to be stored");
}

// --- the record's life

TEST_F(AssignmentTest, ActiveMakesAValidatedRecordWithItsCreatedEntry) {
    // The blanks around the title and instruction are deliberate. Validation ignores them when it
    // counts, but the record must keep both texts exactly as given.
    auto a = UserAssignment::active("  Chase invoice  ", " instruction ",
                                    AssignmentTrigger::At{at("2024-05-03T09:00:00Z")}, kScope, kReply,
                                    {kReschedule}, AssignmentPriority::Low);
    ASSERT_TRUE(a) << a.error().display();
    // The id is a fixed prefix followed by 32 generated characters. Just the prefix and the length
    // can be checked, as the rest is not known beforehand.
    EXPECT_EQ(a->id.rfind("assignment_", 0), 0u);
    EXPECT_EQ(a->id.size(), std::string("assignment_").size() + 32);
    EXPECT_EQ(a->title, "  Chase invoice  ");
    EXPECT_EQ(a->instruction, " instruction ");
    EXPECT_EQ(a->status, AssignmentStatus::Active);
    EXPECT_EQ(a->priority, AssignmentPriority::Low);
    EXPECT_EQ(a->on_unmet_actions, std::vector<UnmetAction>{kReschedule});
    EXPECT_FALSE(a->linked_focus_id || a->linked_mailbox_id || a->last_check_at || a->last_check_run_id ||
                 a->completed_at);
    ASSERT_EQ(a->history.size(), 1u);
    EXPECT_EQ(a->history[0].kind, AssignmentEventKind::Created);
    EXPECT_EQ(a->history[0].note, "created");
    EXPECT_FALSE(a->history[0].run_id);
    // Order is checked here rather than equality: creation may not come after its history entry,
    // nor the entry after the last update. Equal times satisfy both lines.
    EXPECT_LE(a->created_at, a->history[0].at);
    EXPECT_LE(a->history[0].at, a->updated_at);

    // An empty title must stop creation itself, so no record comes back. The display text puts the
    // error kind in front of the message.
    auto bad = UserAssignment::active("", "x", AssignmentTrigger::At{}, kScope, kReply, {},
                                      AssignmentPriority::Normal);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "validation error: assignment title must be 1..=80 chars");
}

TEST_F(AssignmentTest, CompleteAppendsAStatusEntryWhateverTheStatus) {
    // Completing is not limited to open assignments: a dismissed one moves to completed just the
    // same. Code that wants to forbid this has to check the status before the call.
    auto a = stored(AssignmentTrigger::At{}, AssignmentStatus::Dismissed);
    a.append_history(AssignmentEventKind::Created, std::nullopt, "created");
    a.append_history(AssignmentEventKind::Checked, std::nullopt, "ReviewAssignment 检查");
    a.append_history(AssignmentEventKind::ActionExecuted, std::nullopt, "自动延期 86400 秒");
    // Moving the clock by an hour separates the completion time from the three earlier entries, so
    // a stamp reused from one of them would show up.
    ASSERT_TRUE(clock->advance_seconds(3600));

    a.complete("run_7", "用户通过 AgentAsk 标记完成");
    EXPECT_EQ(a.status, AssignmentStatus::Completed);
    // Completion, last update and the new history entry all carry the same time, one hour after
    // the start.
    EXPECT_EQ(a.completed_at, plus(clock_time, 3600));
    EXPECT_EQ(a.updated_at, plus(clock_time, 3600));
    ASSERT_EQ(a.history.size(), 4u);
    // The fourth entry goes at the end and carries the run id and the note passed to `complete`.
    EXPECT_EQ(a.history.back(),
              (AssignmentHistoryEntry{plus(clock_time, 3600), AssignmentEventKind::StatusChanged, "run_7",
                                      "用户通过 AgentAsk 标记完成"}));
    // An earlier entry keeps its note, since completing adds to the history and does not rewrite
    // it.
    EXPECT_EQ(a.history[2].note, "自动延期 86400 秒");
}

// --- next check time

TEST_F(AssignmentTest, NextWakeupAt) {
    // The deadline lies exactly two days after `now`. A lead of 2 * 86400 therefore lands on `now`
    // itself, and one of 3 * 86400 lands a day before it.
    const Timestamp now = at("2024-05-10T12:00:00Z");
    const Timestamp deadline = at("2024-05-12T12:00:00Z");
    // The latest time includes the last nanosecond of its second, so adding even one second to it
    // leaves the range.
    const Timestamp max_time = Timestamp::from_unix(Timestamp::kMaxUnixSeconds, 999999999).value();
    const Timestamp min_time = Timestamp::from_unix(Timestamp::kMinUnixSeconds).value();
    // The largest lead or interval that passes the span check. It is still far too long for the
    // time stamp range, so a span of exactly this length fails with the range error and one second
    // more fails with the span error.
    const int64_t kMax = UserAssignment::kMaxSpanSeconds;
    using Trigger = AssignmentTrigger;
    struct Case {
        std::string name;
        Trigger trigger;
        // Active and Triggered assignments are scheduled. The other four statuses give no time,
        // and that is decided before the lead is looked at: a completed assignment with a lead
        // above the bound gives no error.
        AssignmentStatus status = AssignmentStatus::Active;
        // A recurring check counts from this time if it is set. With an interval of -3600, raised
        // to 60, a check ten seconds ago gives `now` + 50.
        std::optional<Timestamp> last_check_at = std::nullopt;
        // No value means that the call succeeds and there is nothing to schedule, which is not an
        // error.
        std::optional<Timestamp> expected = std::nullopt;
        // If this is set, the expected time is not compared.
        std::string error = "";
    };
    // For At and Before the time must lie strictly after `now`: one nanosecond ahead counts, equal
    // does not. A negative lead is treated as zero and gives the deadline. A recurring time is
    // capped at `until` but may lie in the past: a last check two days ago with an hourly interval
    // gives `now` - 172800 + 3600. Once `until` is reached there is no time, and even an interval
    // above the bound is not reported. The range is checked before the cap, so a step past the
    // latest time fails although `until` would have limited it.
    const std::vector<Case> cases = {
        {"at ahead", Trigger::At{deadline}, AssignmentStatus::Active, {}, deadline},
        {"at ahead while triggered", Trigger::At{deadline}, AssignmentStatus::Triggered, {}, deadline},
        {"at equal to now", Trigger::At{now}},
        {"at one nanosecond ahead",
         Trigger::At{now.add_nanos(1).value()},
         AssignmentStatus::Active,
         {},
         now.add_nanos(1).value()},
        {"at passed", Trigger::At{plus(now, -1)}},
        {"before a day ahead",
         Trigger::Before{deadline, 86400},
         AssignmentStatus::Active,
         {},
         plus(deadline, -86400)},
        {"before with a negative lead is the deadline",
         Trigger::Before{deadline, -500},
         AssignmentStatus::Active,
         {},
         deadline},
        {"before with the lowest lead is the deadline",
         Trigger::Before{deadline, std::numeric_limits<int64_t>::min()},
         AssignmentStatus::Active,
         {},
         deadline},
        {"before with a lead larger than the time left", Trigger::Before{deadline, 3 * 86400}},
        {"before with the check time equal to now", Trigger::Before{deadline, 2 * 86400}},
        {"recurring, interval 0, no check yet",
         Trigger::RecurringUntil{0, deadline},
         AssignmentStatus::Active,
         {},
         at("2024-05-01T00:01:00Z")},
        {"recurring, negative interval", Trigger::RecurringUntil{-3600, deadline}, AssignmentStatus::Active,
         plus(now, -10), plus(now, 50)},
        {"recurring, until equal to now", Trigger::RecurringUntil{3600, now}},
        {"recurring, until passed", Trigger::RecurringUntil{3600, plus(now, -1)}},
        {"recurring, next after until gives until", Trigger::RecurringUntil{86400, plus(now, 600)},
         AssignmentStatus::Active, plus(now, -3600), plus(now, 600)},
        {"recurring, two days overdue gives a past time", Trigger::RecurringUntil{3600, deadline},
         AssignmentStatus::Active, plus(now, -2 * 86400), plus(now, -2 * 86400 + 3600)},
        {"on event", Trigger::OnEvent{EventTrigger::DecisionItemResolved{"decision_1"}}},
        {"awaiting the user", Trigger::At{deadline}, AssignmentStatus::AwaitingUserResponse},
        {"completed", Trigger::Before{deadline, 60}, AssignmentStatus::Completed},
        {"dismissed", Trigger::RecurringUntil{60, deadline}, AssignmentStatus::Dismissed},
        {"superseded", Trigger::At{deadline}, AssignmentStatus::Superseded},
        // Limits: the span bound, then the time-stamp range.
        {"lead at the span bound leaves the range",
         Trigger::Before{deadline, kMax},
         AssignmentStatus::Active,
         {},
         {},
         "assignment check time is outside the time stamp range"},
        {"lead above the span bound",
         Trigger::Before{deadline, kMax + 1},
         AssignmentStatus::Active,
         {},
         {},
         "assignment lead time must not exceed 9223372036854775 seconds"},
        {"lead above the bound while triggered",
         Trigger::Before{deadline, std::numeric_limits<int64_t>::max()},
         AssignmentStatus::Triggered,
         {},
         {},
         "assignment lead time must not exceed 9223372036854775 seconds"},
        {"lead above the bound is not looked at when closed", Trigger::Before{deadline, kMax + 1},
         AssignmentStatus::Completed},
        {"lead reaching before the earliest time",
         Trigger::Before{plus(min_time, 10), 11},
         AssignmentStatus::Active,
         {},
         {},
         "assignment check time is outside the time stamp range"},
        {"lead reaching exactly the earliest time", Trigger::Before{plus(min_time, 10), 10}},
        {"interval above the bound",
         Trigger::RecurringUntil{kMax + 1, deadline},
         AssignmentStatus::Active,
         {},
         {},
         "assignment interval must not exceed 9223372036854775 seconds"},
        {"interval above the bound after until", Trigger::RecurringUntil{kMax + 1, plus(now, -1)}},
        {"interval at the bound leaves the range",
         Trigger::RecurringUntil{kMax, deadline},
         AssignmentStatus::Active,
         {},
         {},
         "assignment check time is outside the time stamp range"},
        {"next check past the latest time",
         Trigger::RecurringUntil{60, max_time},
         AssignmentStatus::Active,
         plus(max_time, -30),
         {},
         "assignment check time is outside the time stamp range"},
        {"next check at the edge of the range", Trigger::RecurringUntil{60, max_time},
         AssignmentStatus::Active, plus(max_time, -60), max_time},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = stored(c.trigger, c.status);
        a.last_check_at = c.last_check_at;
        // The current time is passed in, so the result is measured from the fixed `now` of this
        // test and not from the fixture's clock.
        auto r = a.next_wakeup_at(now);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            // Both sides are optional, so this line covers the rows with a time as well as those
            // without one.
            EXPECT_EQ(*r, c.expected);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), CoreError::validation(c.error));
        }
    }
}

// --- JSON

TEST_F(AssignmentTest, WritesEveryKeyAndReadsBackEqual) {
    auto a = UserAssignment::active("Chase invoice", "Remind me",
                                    AssignmentTrigger::Before{at("2024-05-03T09:00:00Z"), 86400}, kScope,
                                    kReply, {UnmetAction::NotifyUser{AskUrgency::Today, std::nullopt}},
                                    AssignmentPriority::Top)
                 .value();
    // The generated id differs from run to run and has to be fixed before a comparison with a
    // constant text. The times need no such step, as they come from the fake clock.
    a.id = "assignment_0123456789abcdef0123456789abcdef";
    // Optional fields without a value are written as null and not left out. The keys stand in a
    // fixed order, which the array form further down follows too.
    const std::string golden =
        R"({"id":"assignment_0123456789abcdef0123456789abcdef","title":"Chase invoice","instruction":"Remind me",)"
        R"("trigger":{"kind":"before","value":{"deadline":"2024-05-03T09:00:00Z","lead_time_seconds":86400}},)"
        R"("watch_scope":{"kind":"from_sender","value":"boss@example.com"},)"
        R"("success_condition":{"kind":"reply_received"},)"
        R"("on_unmet_actions":[{"kind":"notify_user","value":{"urgency":"today","message":null}}],)"
        R"("priority":"top","status":"active","linked_focus_id":null,"linked_mailbox_id":null,)"
        R"("created_at":"2024-05-01T08:30:15Z","updated_at":"2024-05-01T08:30:15Z","last_check_at":null,)"
        R"("last_check_run_id":null,"completed_at":null,)"
        R"("history":[{"at":"2024-05-01T08:30:15Z","kind":"created","run_id":null,"note":"created"}]})";
    EXPECT_EQ(to_json_text(a).value(), golden);
    EXPECT_EQ(from_json_text<UserAssignment>(golden).value(), a);
    // The value tree is a second way in and out besides text, and must lead to the same record.
    EXPECT_EQ(from_json_value<UserAssignment>(to_json_value(a).value()).value(), a);

    // The first round trip had every optional field of the record empty. This one fills them, with
    // a quarter second in one time to show that fractions survive and a second history entry from
    // `complete`.
    a.linked_focus_id = "focus_1";
    a.linked_mailbox_id = "mailbox_1";
    a.last_check_at = at("2024-05-02T09:00:00.25Z");
    a.last_check_run_id = "run_1";
    a.complete("run_2", "ReviewAssignment 判定已达成");
    EXPECT_EQ(from_json_text<UserAssignment>(to_json_text(a).value()).value(), a);
}

TEST_F(AssignmentTest, ReadingTheRecord) {
    // This piece ends in a comma and the next one does not, so optional keys go between them with
    // a trailing comma or after them with a leading one. A row that breaks this pattern would test
    // a syntax error instead.
    const std::string head =
        R"({"id":"assignment_1","title":"T","instruction":"I","trigger":{"kind":"at","value":"2024-05-03T09:00:00Z"},)"
        R"("watch_scope":{"kind":"thread_line","value":"t1"},"success_condition":{"kind":"manual_mark"},)"
        R"("priority":"normal","status":"triggered",)";
    const std::string times = R"("created_at":"2024-05-01T08:30:15Z","updated_at":"2024-05-01T08:30:15Z")";

    // Keys that are absent take defaults: empty lists for actions and history, no value for the
    // links. The rows below show that null is not accepted in place of either list.
    auto minimal = from_json_text<UserAssignment>(head + times + "}");
    ASSERT_TRUE(minimal) << minimal.error().display();
    EXPECT_TRUE(minimal->on_unmet_actions.empty());
    EXPECT_TRUE(minimal->history.empty());
    EXPECT_FALSE(minimal->linked_mailbox_id);
    EXPECT_EQ(minimal->status, AssignmentStatus::Triggered);

    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // The lengths given to `replace` include the quotation marks: 11 for the status and 8 for the
    // priority. Names are matched by case, so `Active` is unknown. One bad action or history entry
    // fails the whole record; it is not dropped while the rest is kept.
    const std::vector<Case> cases = {
        {"null history", head + times + R"(,"history":null})", "invalid type: null"},
        {"null actions", head + R"("on_unmet_actions":null,)" + times + "}", "invalid type: null"},
        {"no created_at", head + R"("updated_at":"2024-05-01T08:30:15Z"})", "missing field `created_at`"},
        {"entry without note",
         head + times + R"(,"history":[{"at":"2024-05-01T08:30:15Z","kind":"edited"}]})",
         "missing field `note`"},
        {"entry that is no object", head + times + R"(,"history":["created"]})",
         "struct AssignmentHistoryEntry"},
        {"one bad action fails the record",
         head +
             R"("on_unmet_actions":[{"kind":"notify_user","value":{"urgency":"today"}},{"kind":"nope","value":1}],)" +
             times + "}",
         "unknown variant `nope`"},
        {"status in other case",
         std::string(head).replace(head.find("\"triggered\""), 11, "\"Active\"") + times + "}",
         "unknown variant `Active`, expected one of `active`, `triggered`, `awaiting_user_response`, "
         "`completed`, "
         "`dismissed`, `superseded`"},
        {"unknown priority",
         std::string(head).replace(head.find("\"normal\""), 8, "\"urgent\"") + times + "}",
         "expected one of `top`, `normal`, `low`"},
        {"not an object", "17", "struct UserAssignment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The messages are compared in part, so whatever else the reader puts around these words
        // does not matter here.
        EXPECT_THAT(read_error<UserAssignment>(c.text), HasSubstr(c.error));
    }

    // Unknown keys are skipped whatever they contain, so a record with additional fields can still
    // be read. The history entry has no `run_id`, which reads as no value.
    auto extra = from_json_text<UserAssignment>(
        head + R"("unknown":{"deep":[1,{"a":null}]},)" + times +
        R"(,"history":[{"at":"2024-05-01T08:30:15Z","kind":"edited","note":"用户更新嘱托"}]})");
    ASSERT_TRUE(extra) << extra.error().display();
    EXPECT_EQ(extra->history,
              (std::vector<AssignmentHistoryEntry>{
                  {at("2024-05-01T08:30:15Z"), AssignmentEventKind::Edited, std::nullopt, "用户更新嘱托"}}));
}

TEST_F(AssignmentTest, ArrayForm) {
    // Twelve values in key order, ending with `created_at`. The next one, `updated_at`, is
    // required; the four after it may be left out together, so both 13 and 17 values are accepted.
    const std::string twelve =
        R"(["assignment_1","T","I",{"kind":"at","value":"2024-05-03T09:00:00Z"},{"kind":"any","value":[]},)"
        R"({"kind":"all","value":[]},[],"low","completed",null,null,"2024-05-01T08:30:15Z")";
    auto r = from_json_text<UserAssignment>(twelve + R"(,"2024-05-01T08:30:16Z"])");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->updated_at, at("2024-05-01T08:30:16Z"));
    EXPECT_FALSE(r->last_check_at || r->last_check_run_id || r->completed_at);
    EXPECT_TRUE(r->history.empty());
    EXPECT_TRUE(from_json_text<UserAssignment>(twelve + R"(,"2024-05-01T08:30:16Z",null,null,null,[]])"));
    // Without `updated_at` the array is too short. The message must give the length found as well
    // as the type that was expected.
    EXPECT_THAT(read_error<UserAssignment>(twelve + "]"), HasSubstr("invalid length 12"));
    EXPECT_THAT(read_error<UserAssignment>(twelve + "]"), HasSubstr("struct UserAssignment"));
}

TEST_F(AssignmentTest, EscalationChainsUpToTheReaderLimit) {
    auto a = stored(AssignmentTrigger::At{at("2024-05-03T09:00:00Z")});
    // The longest chain that fits: record, list, 123 layers and the two levels of the innermost
    // action make 127.
    a.on_unmet_actions = {escalated(kReschedule, 123)};
    auto text = to_json_text(a).value();
    auto back = from_json_text<UserAssignment>(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, a);
    // Writing the record that was read must give the same text again, so storing it repeatedly
    // does not change it.
    EXPECT_EQ(to_json_text(*back).value(), text);
    EXPECT_EQ(from_json_value<UserAssignment>(to_json_value(a).value()).value(), a);

    a.on_unmet_actions = {escalated(kReschedule, 124)};
    // The write succeeds at 128 levels and the read alone fails. Such a record would be noticed
    // too late, which is why validation counts the levels beforehand.
    EXPECT_THAT(read_error<UserAssignment>(to_json_text(a).value()), HasSubstr("recursion limit exceeded"));
}

// --- candidates

TEST_F(AssignmentTest, CandidateDraftValidationInOrder) {
    struct Case {
        std::string name;
        // Edits a fresh valid draft in place, so a row states no more than its difference from
        // that draft.
        std::function<void(AssignmentCandidateDraft&)> change;
        std::string error;  // empty: valid
    };
    // Comparisons with NaN are false, so a check that merely looks for values below 0 or above 1
    // would let it through. The row with this value guards against that.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The order is title, condition, utterance, then confidence, as the rows with two faults show.
    // Both ends of the confidence range are allowed, and `nextafter` gives the smallest float
    // above 1, so even rounding the value would hide a failure. A candidate wraps its draft in one
    // more object, so 122 layers already reach the 127 levels that an assignment reaches with 123.
    const std::vector<Case> cases = {
        {"a valid draft", [](auto&) {}, ""},
        {"bad title before blank utterance",
         [](auto& d) {
             d.title = "";
             d.source_utterance = " ";
         },
         "assignment title must be 1..=80 chars"},
        {"short description", [](auto& d) { d.success_condition = SuccessCondition::AiJudgedSatisfied{"x"}; },
         "ai judged success condition requires user description >= 10 chars"},
        {"blank utterance", [](auto& d) { d.source_utterance = " \t\n "; },
         "assignment candidate source utterance is required"},
        {"one visible character", [](auto& d) { d.source_utterance = "  x  "; }, ""},
        {"blank utterance before a bad confidence",
         [](auto& d) {
             d.source_utterance = "";
             d.parser_confidence = 2.0f;
         },
         "assignment candidate source utterance is required"},
        {"confidence 0", [](auto& d) { d.parser_confidence = 0.0f; }, ""},
        {"confidence 1", [](auto& d) { d.parser_confidence = 1.0f; }, ""},
        {"just above 1", [](auto& d) { d.parser_confidence = std::nextafter(1.0f, 2.0f); },
         "assignment candidate confidence must be 0..=1"},
        {"negative", [](auto& d) { d.parser_confidence = -0.01f; },
         "assignment candidate confidence must be 0..=1"},
        {"not a number", [nan](auto& d) { d.parser_confidence = nan; },
         "assignment candidate confidence must be 0..=1"},
        {"infinite", [](auto& d) { d.parser_confidence = std::numeric_limits<float>::infinity(); },
         "assignment candidate confidence must be 0..=1"},
        {"a long notify message",
         [](auto& d) {
             d.on_unmet_actions = {UnmetAction::NotifyUser{AskUrgency::Now, repeat("x", 201)}};
         },
         "assignment notify_user message must be at most 200 chars"},
        // A candidate row holds the draft one level deeper than an assignment row.
        {"122 escalations fit a candidate",
         [](auto& d) { d.on_unmet_actions = {escalated(kReschedule, 122)}; }, ""},
        {"123 escalations fit an assignment but not a candidate",
         [](auto& d) { d.on_unmet_actions = {escalated(kReschedule, 123)}; },
         "assignment candidate is nested too deeply to be stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = draft();
        c.change(d);
        // The text of the draft before validation, for the comparison at the end. It is taken
        // after the row's edit, so what it can reveal is a change by validation itself, such as
        // trimming the utterance.
        const auto before = to_json_text(d).value_or("");
        auto r = assignment::validate_assignment_candidate_draft(d);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), CoreError::validation(c.error));
        }
        EXPECT_EQ(to_json_text(d).value_or(""), before) << "the draft is never changed";
    }
}

TEST_F(AssignmentTest, FromDraftAndReview) {
    auto d = draft();
    // The blanks must survive: the candidate keeps the draft exactly as given, although validation
    // ignores them when it decides whether the utterance is blank.
    d.source_utterance = "  提醒我  ";
    auto c = AssignmentCandidate::from_draft(d, AssignmentCandidate::kManualRunId);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->id.rfind("assignment_candidate_", 0), 0u);
    EXPECT_EQ(c->id.size(), std::string("assignment_candidate_").size() + 32);
    EXPECT_EQ(c->draft, d);
    EXPECT_EQ(c->status, AssignmentCandidateStatus::Pending);
    EXPECT_EQ(c->created_by_run_id, "assignment_candidate:manual");
    EXPECT_EQ(c->created_at, clock_time);
    EXPECT_FALSE(c->reviewed_at);

    // Two reviews at different times show that a second review is allowed and replaces both the
    // status and the time of the first: 10 + 10 = 20 seconds after creation.
    ASSERT_TRUE(clock->advance_seconds(10));
    c->mark_reviewed(AssignmentCandidateStatus::Approved);
    ASSERT_TRUE(clock->advance_seconds(10));
    c->mark_reviewed(AssignmentCandidateStatus::Rejected);
    EXPECT_EQ(c->status, AssignmentCandidateStatus::Rejected);
    EXPECT_EQ(c->reviewed_at, plus(clock_time, 20));

    d.parser_confidence = 1.5f;
    // Creation runs the draft validation, so a draft with a confidence of 1.5 yields an error and
    // no candidate.
    auto refused = AssignmentCandidate::from_draft(d, "run_1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "assignment candidate confidence must be 0..=1");
}

TEST_F(AssignmentTest, CandidateJson) {
    auto c = AssignmentCandidate::from_draft(draft(), "run_1").value();
    c.id = "assignment_candidate_0123456789abcdef0123456789abcdef";
    const std::string golden =
        R"({"id":"assignment_candidate_0123456789abcdef0123456789abcdef","draft":{"title":"Chase invoice",)"
        R"("instruction":"If the supplier has not replied by Friday, remind me.",)"
        R"("trigger":{"kind":"before","value":{"deadline":"2024-05-03T09:00:00Z","lead_time_seconds":86400}},)"
        R"("watch_scope":{"kind":"from_sender","value":"boss@example.com"},"success_condition":{"kind":"reply_received"},)"
        R"("on_unmet_actions":[{"kind":"notify_user","value":{"urgency":"today","message":null}}],"priority":"top",)"
        R"("linked_focus_id":null,"linked_mailbox_id":null,"rationale":"The user asked for it.",)"
        R"("source_utterance":"周五前供应商不回就提醒我","parser_confidence":0.85},"status":"pending",)"
        R"("created_by_run_id":"run_1","created_at":"2024-05-01T08:30:15Z","reviewed_at":null})";
    // In text the confidence is written in the short form 0.85, which reads back to the same
    // float.
    EXPECT_EQ(to_json_text(c).value(), golden);
    EXPECT_EQ(from_json_text<AssignmentCandidate>(golden).value(), c);

    // A value tree holds the widened float.
    auto tree = to_json_value(c).value();
    EXPECT_THAT(write_value_text(tree), HasSubstr(R"("parser_confidence":0.8500000238418579)"));
    // Narrowing the longer number to a float gives the original value again, so the two forms lead
    // to equal candidates.
    EXPECT_EQ(from_json_value<AssignmentCandidate>(tree).value(), c);

    // Works on a copy and removes the first match. A piece that does not occur in the golden text
    // makes `erase` throw, so a mistyped piece cannot pass unnoticed.
    auto without = [&](std::string_view piece) {
        std::string text = golden;
        text.erase(text.find(piece), piece.size());
        return text;
    };
    // Missing actions read as an empty list and a missing review time as no value. Null in place
    // of the list is refused in the table below.
    auto no_actions = from_json_text<AssignmentCandidate>(without(
        R"("on_unmet_actions":[{"kind":"notify_user","value":{"urgency":"today","message":null}}],)"));
    ASSERT_TRUE(no_actions) << no_actions.error().display();
    EXPECT_TRUE(no_actions->draft.on_unmet_actions.empty());
    auto no_review = from_json_text<AssignmentCandidate>(without(R"(,"reviewed_at":null)"));
    ASSERT_TRUE(no_review);
    EXPECT_FALSE(no_review->reviewed_at);

    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    std::string null_run = golden;
    null_run.replace(null_run.find(R"("run_1")"), 7, "null");
    std::string null_actions = golden;
    // The search uses the start of the list, while the length covers the whole of it. The literal
    // must match the golden text, or part of the list would be left behind and the row would fail
    // on syntax.
    null_actions.replace(
        null_actions.find(R"([{"kind":"notify_user")"),
        std::string(R"([{"kind":"notify_user","value":{"urgency":"today","message":null}}])").size(), "null");
    std::string wrong_status = golden;
    wrong_status.replace(wrong_status.find(R"("pending")"), 9, R"("waiting")");
    // The run id is required and may not be null, unlike the review time. A confidence in
    // quotation marks is not converted to a number.
    const std::vector<Case> cases = {
        {"no producer", without(R"("created_by_run_id":"run_1",)"), "missing field `created_by_run_id`"},
        {"null producer", null_run, "invalid type: null"},
        {"null actions", null_actions, "invalid type: null"},
        {"no utterance", without(R"("source_utterance":"周五前供应商不回就提醒我",)"),
         "missing field `source_utterance`"},
        {"confidence as text", std::string(golden).replace(golden.find("0.85"), 4, "\"0.85\""),
         "invalid type"},
        {"status outside the list", wrong_status,
         "expected one of `pending`, `approved`, `edited`, `rejected`, `expired`"},
        {"draft not an object",
         R"({"id":"x","draft":"d","status":"pending","created_by_run_id":"r","created_at":"2024-05-01T08:30:15Z"})",
         "struct AssignmentCandidateDraft"},
        {"short array", R"(["x"])", "struct AssignmentCandidate with 6 elements"},
    };
    for (const auto& c2 : cases) {
        SCOPED_TRACE(c2.name);
        EXPECT_THAT(read_error<AssignmentCandidate>(c2.text), HasSubstr(c2.error));
    }
    // The draft has an array form of its own, and its message gives the full number of elements,
    // optional ones included.
    EXPECT_THAT(read_error<AssignmentCandidateDraft>(R"(["t","i"])"),
                HasSubstr("struct AssignmentCandidateDraft with 12 elements"));
    // A whole-number confidence reads as a float.
    auto whole =
        from_json_text<AssignmentCandidate>(std::string(golden).replace(golden.find("0.85"), 4, "1"));
    ASSERT_TRUE(whole) << whole.error().display();
    // The text holds the integer 1, which must be accepted for a float field, as a writer may
    // leave out the decimal point.
    EXPECT_EQ(whole->draft.parser_confidence, 1.0f);
}

}  // namespace
}  // namespace pellora::core
