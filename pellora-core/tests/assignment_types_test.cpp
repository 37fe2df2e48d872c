/*
 * Fixes the JSON form and reading rules of the four tagged types an assignment is built from:
 * triggers, watch scopes, success conditions and unmet actions. Each has a test of exact texts for
 * writing and a table of accepted and refused inputs, which goes through one shared function that
 * also writes accepted values and reads them again. Two further tests cover what JSON does not:
 * the minimum length of a judged description, and the independence of copied escalation chains.
 */
#include "assignment_types.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "record_test_support.hpp"

namespace pellora::core {
namespace {

using testing::expect_golden;
using ::testing::HasSubstr;

using testing::at;

// A table row for reading: accepted with the value, or refused with a message containing `error`.
template <class T>
struct ValueReadCase {
    std::string name;
    std::string text;
    // If this is set, the text must be read and give this value. If it is empty, the text must be
    // refused, and `error` is looked at then.
    std::optional<T> accepted;
    // An empty string is contained in every message, so it stands for a refusal whose wording is
    // left open. Rows that accept a value leave it empty too.
    std::string error;
};

// A fatal assertion returns from the function it stands in, so a failure here skips the remaining
// rows of the table, while the calling test goes on. Such assertions also require a function that
// returns void.
template <class T>
void run_value_read_cases(const std::vector<ValueReadCase<T>>& cases) {
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, since the line number is the same for all
        // rows.
        SCOPED_TRACE(c.name);
        auto r = from_json_text<T>(c.text);
        if (c.accepted) {
            // The streamed part is evaluated on failure only, so the error is not asked for when
            // the read succeeded. The check must stay ahead of the dereference below.
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, *c.accepted);
            // Read values are written back in the writer's own form.
            EXPECT_EQ(from_json_text<T>(to_json_text(*r).value()).value(), *r);
        } else {
            // If the text is accepted by mistake, the failure shows what was read. On the expected
            // refusal the streamed part is not evaluated, so the missing value is not touched.
            ASSERT_FALSE(r) << to_json_text(*r).value();
            EXPECT_THAT(r.error().message, HasSubstr(c.error));
        }
    }
}

// Adds one layer, and nested calls build a chain. The inner action is moved into a Boxed because a
// type cannot hold a member of itself directly.
UnmetAction escalate(UnmetAction inner) {
    return UnmetAction::Escalate{Boxed<UnmetAction>(std::move(inner))};
}

// --- triggers

TEST(AssignmentTriggerJson, EveryKindHasOneGoldenForm) {
    // A trigger is written as `kind` with its content under `value`, and an event puts a second
    // object of that shape inside the first. A negative lead and an empty project id are written
    // as they are: the format does not judge or correct values. The key comparison in the loop
    // holds because the names happen to be in alphabetical order, such as `deadline` before
    // `lead_time_seconds`; a new field that breaks this order would need that comparison changed.
    const std::vector<std::pair<AssignmentTrigger, std::string>> cases = {
        {AssignmentTrigger::At{at("2024-05-03T09:00:00Z")},
         R"({"kind":"at","value":"2024-05-03T09:00:00Z"})"},
        {AssignmentTrigger::Before{at("2024-05-03T09:00:00Z"), 86400},
         R"({"kind":"before","value":{"deadline":"2024-05-03T09:00:00Z","lead_time_seconds":86400}})"},
        {AssignmentTrigger::Before{at("2024-05-03T09:00:00Z"), -500},
         R"({"kind":"before","value":{"deadline":"2024-05-03T09:00:00Z","lead_time_seconds":-500}})"},
        {AssignmentTrigger::RecurringUntil{3600, at("2024-06-01T00:00:00Z")},
         R"({"kind":"recurring_until","value":{"interval_seconds":3600,"until":"2024-06-01T00:00:00Z"}})"},
        {AssignmentTrigger::OnEvent{EventTrigger::EmailReceivedFromSender{"boss@example.com"}},
         R"({"kind":"on_event","value":{"kind":"email_received_from_sender","value":"boss@example.com"}})"},
        {AssignmentTrigger::OnEvent{EventTrigger::DecisionItemResolved{"decision_1"}},
         R"({"kind":"on_event","value":{"kind":"decision_item_resolved","value":"decision_1"}})"},
        {AssignmentTrigger::OnEvent{EventTrigger::FocusProjectDueAt{""}},
         R"({"kind":"on_event","value":{"kind":"focus_project_due_at","value":""}})"},
    };
    for (const auto& [trigger, golden] : cases) {
        SCOPED_TRACE(golden);
        expect_golden(trigger, golden);
        // Sorted keys equal the declaration order for every key of a trigger.
        EXPECT_EQ(write_value_text(to_json_value(trigger).value()), golden);
    }
}

TEST(AssignmentTriggerJson, ReadingRules) {
    // Shared by the rows that spell the same trigger differently: keys in another order, the array
    // form, and unknown keys at both levels.
    const AssignmentTrigger before = AssignmentTrigger::Before{at("2024-05-03T09:00:00Z"), 60};
    // An event is tagged like the trigger around it, so its content may also come as an array of
    // kind and value. The plain content of Before and RecurringUntil may not, as two rows below
    // show.
    const AssignmentTrigger on_sender =
        AssignmentTrigger::OnEvent{EventTrigger::EmailReceivedFromSender{"x"}};
    // The outer object may be replaced by an array of exactly two elements, so lengths of 0, 1 and
    // 3 are refused. A lead must be a whole number within 64 bits: 1.5, "60" and null fail, and so
    // does 9223372036854775808, one above the largest value, while the lowest value is accepted.
    // Times with an offset are converted, so 17:00 at +08:00 equals 09:00 UTC. A kind is matched
    // by case, and a repeated key is an error even if both values agree.
    run_value_read_cases<AssignmentTrigger>({
        {"value before kind",
         R"({"value":{"lead_time_seconds":60,"deadline":"2024-05-03T09:00:00Z"},"kind":"before"})", before,
         ""},
        {"array form", R"(["before",{"deadline":"2024-05-03T09:00:00Z","lead_time_seconds":60}])", before,
         ""},
        {"extra keys at both levels",
         R"({"x":1,"kind":"before","value":{"deadline":"2024-05-03T09:00:00Z","y":[{}],"lead_time_seconds":60},"z":null})",
         before, ""},
        {"offset time converted to UTC", R"({"kind":"at","value":"2024-05-03T17:00:00+08:00"})",
         AssignmentTrigger::At{at("2024-05-03T09:00:00Z")}, ""},
        {"before as an array", R"({"kind":"before","value":["2024-05-03T09:00:00Z",60]})", std::nullopt,
         "struct variant AssignmentTrigger::Before"},
        {"recurring as an array", R"({"kind":"recurring_until","value":[60,"2024-05-03T09:00:00Z"]})",
         std::nullopt, "struct variant AssignmentTrigger::RecurringUntil"},
        {"before without keys", R"({"kind":"before","value":{}})", std::nullopt, "missing field `deadline`"},
        {"recurring without keys", R"({"kind":"recurring_until","value":{}})", std::nullopt,
         "missing field `interval_seconds`"},
        {"fractional lead",
         R"({"kind":"before","value":{"deadline":"2024-05-03T09:00:00Z","lead_time_seconds":1.5}})",
         std::nullopt, "invalid type"},
        {"quoted lead",
         R"({"kind":"before","value":{"deadline":"2024-05-03T09:00:00Z","lead_time_seconds":"60"}})",
         std::nullopt, "invalid type"},
        {"null lead",
         R"({"kind":"before","value":{"deadline":"2024-05-03T09:00:00Z","lead_time_seconds":null}})",
         std::nullopt, "invalid type: null"},
        {"lead beyond 64 bits",
         R"({"kind":"before","value":{"deadline":"2024-05-03T09:00:00Z","lead_time_seconds":9223372036854775808}})",
         std::nullopt, ""},
        {"lowest lead",
         R"({"kind":"before","value":{"deadline":"2024-05-03T09:00:00Z","lead_time_seconds":-9223372036854775808}})",
         AssignmentTrigger::Before{at("2024-05-03T09:00:00Z"), std::numeric_limits<int64_t>::min()}, ""},
        {"repeated deadline",
         R"({"kind":"before","value":{"deadline":"2024-05-03T09:00:00Z","deadline":"2024-05-03T09:00:00Z"}})",
         std::nullopt, "duplicate field `deadline`"},
        {"at with a bad time", R"({"kind":"at","value":"soon"})", std::nullopt, ""},
        {"at with a number", R"({"kind":"at","value":1714726800})", std::nullopt, "invalid type"},
        {"kind in other case", R"({"kind":"At","value":"2024-05-03T09:00:00Z"})", std::nullopt,
         "unknown variant `At`, expected one of `at`, `before`, `recurring_until`, `on_event`"},
        {"unknown kind", R"({"kind":"recurring","value":null})", std::nullopt, "unknown variant `recurring`"},
        {"only a kind", R"({"kind":"at"})", std::nullopt, "missing field `value`"},
        {"only a value", R"({"value":"2024-05-03T09:00:00Z"})", std::nullopt, "missing field `kind`"},
        {"empty array", "[]", std::nullopt, "invalid length 0"},
        {"one-element array", R"(["at"])", std::nullopt, "invalid length 1"},
        {"three-element array", R"(["at","2024-05-03T09:00:00Z",1])", std::nullopt, "invalid length"},
        {"a string", R"("at")", std::nullopt, "adjacently tagged enum AssignmentTrigger"},
        {"event as object",
         R"({"kind":"on_event","value":{"kind":"email_received_from_sender","value":"x"}})", on_sender, ""},
        {"event as array", R"({"kind":"on_event","value":["email_received_from_sender","x"]})", on_sender,
         ""},
        {"event null", R"({"kind":"on_event","value":null})", std::nullopt,
         "adjacently tagged enum EventTrigger"},
        {"event value not a string",
         R"({"kind":"on_event","value":{"kind":"decision_item_resolved","value":5}})", std::nullopt,
         "invalid type"},
        {"unknown event", R"({"kind":"on_event","value":{"kind":"mail","value":"x"}})", std::nullopt,
         "expected one of `email_received_from_sender`, `decision_item_resolved`, `focus_project_due_at`"},
    });
}

// --- watch scopes and success conditions

TEST(WatchScopeJson, GoldenFormsNestAndReadBack) {
    // Covers all seven kinds in one value, with lists inside lists. In the double braces the outer
    // pair builds the All or Any and the inner pair its list. The last element has no children and
    // must still be written with an empty list.
    const WatchScope nested = WatchScope::All{{
        WatchScope::FromSender{"boss@example.com"},
        WatchScope::Any{
            {WatchScope::SenderDomain{"example.com"}, WatchScope::KeywordMatch{{"合同", "contract"}}}},
        WatchScope::FocusProject{"focus_1"},
        WatchScope::ThreadLine{"thread_1"},
        WatchScope::Any{},
    }};
    expect_golden(nested,
                  R"({"kind":"all","value":[{"kind":"from_sender","value":"boss@example.com"},)"
                  R"({"kind":"any","value":[{"kind":"sender_domain","value":"example.com"},)"
                  R"({"kind":"keyword_match","value":["合同","contract"]}]},)"
                  R"({"kind":"focus_project","value":"focus_1"},{"kind":"thread_line","value":"thread_1"},)"
                  R"({"kind":"any","value":[]}]})");
    // Naming WatchScope around the alternative makes the argument the tagged type, so `kind` and
    // `value` are written, not just the bare content.
    expect_golden(WatchScope{WatchScope::KeywordMatch{}}, R"({"kind":"keyword_match","value":[]})");
    // Empty text is a legal sender as far as the format goes.
    expect_golden(WatchScope{WatchScope::FromSender{""}}, R"({"kind":"from_sender","value":""})");
}

TEST(WatchScopeJson, ReadingRules) {
    // Expected for a row whose `value` comes before its `kind`, and again as the single element of
    // a list in the same order.
    const WatchScope sender = WatchScope::FromSender{"a@b.c"};
    // When `value` comes first, the reader has to hold the content until `kind` says how to read
    // it; the nested row needs this at two levels at once. An unknown key between the two, itself
    // holding a `kind`, must not be taken for the tag. One wrong element fails a whole list. Null
    // is not an empty list, and a list is not accepted where a text belongs.
    run_value_read_cases<WatchScope>({
        {"no value", R"({"kind":"from_sender"})", std::nullopt, "missing field `value`"},
        {"value first with another key", R"({"value":"a@b.c","other":{"kind":"x"},"kind":"from_sender"})",
         sender, ""},
        {"nested value first", R"({"value":[{"value":"a@b.c","kind":"from_sender"}],"kind":"any"})",
         WatchScope::Any{{sender}}, ""},
        {"kind in other case", R"({"kind":"From_Sender","value":"a"})", std::nullopt,
         "expected one of `from_sender`, `sender_domain`, `keyword_match`, `focus_project`, `thread_line`, "
         "`all`, "
         "`any`"},
        {"keyword list with a number", R"({"kind":"keyword_match","value":["a",1]})", std::nullopt,
         "invalid type"},
        {"list for a text", R"({"kind":"sender_domain","value":["a"]})", std::nullopt, "invalid type"},
        {"all with a bad element",
         R"({"kind":"all","value":[{"kind":"from_sender","value":"a"},{"kind":"nope","value":1}]})",
         std::nullopt, "unknown variant `nope`"},
        {"all with null", R"({"kind":"all","value":null})", std::nullopt, "invalid type: null"},
        {"array form", R"(["thread_line","t1"])", WatchScope::ThreadLine{"t1"}, ""},
        {"not an enum", "true", std::nullopt, "adjacently tagged enum WatchScope"},
    });
}

TEST(SuccessConditionJson, GoldenFormsNestAndReadBack) {
    // Mixes the three kinds without content, which are written as `kind` alone with no `value`
    // key, with those that carry an object or a list. The nested All keeps its place among the
    // other elements.
    const SuccessCondition nested = SuccessCondition::Any{{
        SuccessCondition::ReplyReceived{},
        SuccessCondition::All{{SuccessCondition::ManualMark{}, SuccessCondition::DeadlinePassed{}}},
        SuccessCondition::AiJudgedSatisfied{"对方确认付款日期"},
        SuccessCondition::All{},
    }};
    expect_golden(nested, R"({"kind":"any","value":[{"kind":"reply_received"},)"
                          R"({"kind":"all","value":[{"kind":"manual_mark"},{"kind":"deadline_passed"}]},)"
                          R"({"kind":"ai_judged_satisfied","value":{"user_description":"对方确认付款日期"}},)"
                          R"({"kind":"all","value":[]}]})");
}

TEST(SuccessConditionJson, ReadingRules) {
    // Equal to what the golden form gives; the first row shows that an explicit null content
    // changes nothing.
    const SuccessCondition reply = SuccessCondition::ReplyReceived{};
    // A kind without content accepts null as its `value` but no number, object or list. In the
    // array form the null is compulsory: `["manual_mark",null]` is read and `["manual_mark"]` is
    // refused for its length, although the object form may leave `value` out. Judged content must
    // be an object with exactly one `user_description`; unknown keys beside it are skipped. Any
    // and All need their `value`, even for an empty list.
    run_value_read_cases<SuccessCondition>({
        {"unit with null", R"({"kind":"reply_received","value":null})", reply, ""},
        {"unit with a number", R"({"kind":"reply_received","value":1})", std::nullopt,
         "unit variant SuccessCondition::ReplyReceived"},
        {"unit with an object", R"({"kind":"manual_mark","value":{}})", std::nullopt,
         "unit variant SuccessCondition::ManualMark"},
        {"deadline unit with a list", R"({"kind":"deadline_passed","value":[]})", std::nullopt,
         "unit variant SuccessCondition::DeadlinePassed"},
        {"array of a unit", R"(["manual_mark",null])", SuccessCondition::ManualMark{}, ""},
        {"array of a unit without null", R"(["manual_mark"])", std::nullopt, "invalid length 1"},
        {"judged content as array", R"({"kind":"ai_judged_satisfied","value":["x"]})", std::nullopt,
         "struct variant SuccessCondition::AiJudgedSatisfied"},
        {"judged with an extra key",
         R"({"kind":"ai_judged_satisfied","value":{"note":1,"user_description":"d"}})",
         SuccessCondition::AiJudgedSatisfied{"d"}, ""},
        {"judged without description", R"({"kind":"ai_judged_satisfied","value":{}})", std::nullopt,
         "missing field `user_description`"},
        {"judged with null description",
         R"({"kind":"ai_judged_satisfied","value":{"user_description":null}})", std::nullopt,
         "invalid type: null"},
        {"judged description twice",
         R"({"kind":"ai_judged_satisfied","value":{"user_description":"a","user_description":"b"}})",
         std::nullopt, "duplicate field `user_description`"},
        {"any without value", R"({"kind":"any"})", std::nullopt, "missing field `value`"},
        {"kind in other case", R"({"kind":"Reply_received"})", std::nullopt,
         "expected one of `reply_received`, `manual_mark`, `ai_judged_satisfied`, `deadline_passed`, `any`, "
         "`all`"},
        {"value before kind in a list", R"({"value":[{"value":null,"kind":"manual_mark"}],"kind":"all"})",
         SuccessCondition::All{{SuccessCondition::ManualMark{}}}, ""},
    });
}

TEST(SuccessConditionValidation, DescriptionsOfAtLeastTenCharacters) {
    const std::string error = "ai judged success condition requires user description >= 10 chars";
    // Returns the tagged type, so the result fits the table as well as the lists of Any and All.
    auto judged = [](std::string d) {
        return SuccessCondition{SuccessCondition::AiJudgedSatisfied{std::move(d)}};
    };
    struct Case {
        std::string name;
        SuccessCondition condition;
        bool valid;
    };
    // Characters are counted after trimming: nine Chinese characters take 27 bytes and are still
    // too few, and adding a wide blank, a tab and a space makes twelve without helping. Any does
    // not excuse a short description because another branch is fine, so each nested condition is
    // checked. Empty lists and kinds without a description have nothing that could fail.
    const std::vector<Case> cases = {
        {"nine Chinese characters", judged("对方已经确认付款日"), false},
        {"ten Chinese characters", judged("对方已经确认付款日期"), true},
        {"ten characters inside blanks and line breaks", judged("  对方已经确认付款日期\n"), true},
        {"nine padded to twelve", judged("\u3000对方已经确认付款日\t "), false},
        {"empty", judged(""), false},
        {"short one inside all inside any",
         SuccessCondition::Any{{SuccessCondition::ReplyReceived{},
                                SuccessCondition::All{{judged("long enough text"), judged("short")}}}},
         false},
        {"empty any and all", SuccessCondition::Any{{SuccessCondition::All{}}}, true},
        {"units", SuccessCondition::All{{SuccessCondition::ManualMark{}, SuccessCondition::DeadlinePassed{}}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = assignment::validate_success_condition(c.condition);
        if (c.valid) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            // The same message is expected at whatever depth the short description sits; it does
            // not say which one was at fault.
            EXPECT_EQ(r.error(), CoreError::validation(error));
        }
    }
    // Validation leaves the description untrimmed.
    auto padded = judged("  对方已经确认付款日期\n");
    ASSERT_TRUE(assignment::validate_success_condition(padded));
    EXPECT_EQ(std::get<SuccessCondition::AiJudgedSatisfied>(padded.value).user_description,
              "  对方已经确认付款日期\n");
}

// --- unmet actions

TEST(UnmetActionJson, EveryVariantHasOneGoldenForm) {
    // A missing message or reschedule count is written as null, which keeps a count of 0 distinct
    // from no count at all. An empty `cc` is written as an empty list. An escalation holds the
    // complete form of its inner action, tag included, so two escalations repeat the same pattern
    // one inside the other. A negative lead is written unchanged.
    const std::vector<std::pair<UnmetAction, std::string>> cases = {
        {UnmetAction::NotifyUser{AskUrgency::Today, std::nullopt},
         R"({"kind":"notify_user","value":{"urgency":"today","message":null}})"},
        {UnmetAction::NotifyUser{AskUrgency::Now, "请尽快回复"},
         R"({"kind":"notify_user","value":{"urgency":"now","message":"请尽快回复"}})"},
        {UnmetAction::DraftFollowUp{{"a@b.c"}, {}, "polite"},
         R"({"kind":"draft_follow_up","value":{"to":["a@b.c"],"cc":[],"context_hint":"polite"}})"},
        {UnmetAction::Reschedule{86400, std::nullopt},
         R"({"kind":"reschedule","value":{"lead_time_seconds":86400,"max_reschedule_count":null}})"},
        {UnmetAction::Reschedule{-5, 0},
         R"({"kind":"reschedule","value":{"lead_time_seconds":-5,"max_reschedule_count":0}})"},
        {escalate(UnmetAction::NotifyUser{AskUrgency::Today, std::nullopt}),
         R"({"kind":"escalate","value":{"kind":"notify_user","value":{"urgency":"today","message":null}}})"},
        {escalate(UnmetAction::Reschedule{86400, std::nullopt}),
         R"({"kind":"escalate","value":{"kind":"reschedule","value":{"lead_time_seconds":86400,"max_reschedule_count":null}}})"},
        {escalate(escalate(UnmetAction::Reschedule{60, std::nullopt})),
         R"({"kind":"escalate","value":{"kind":"escalate","value":{"kind":"reschedule","value":{"lead_time_seconds":60,"max_reschedule_count":null}}}})"},
    };
    for (const auto& [action, golden] : cases) {
        SCOPED_TRACE(golden);
        // The sorted-key comparison made for triggers is not repeated here. It would not hold, as
        // `urgency` is written before `message` and `to` before `cc`.
        expect_golden(action, golden);
    }
    // The list of an assignment without actions is written as an empty array and not as null.
    expect_golden(std::vector<UnmetAction>{}, "[]");
}

TEST(UnmetActionJson, ReadingRules) {
    // Expected for a count that is left out, for a count of null, and as the inner action of the
    // escalated array form.
    const UnmetAction hour = UnmetAction::Reschedule{3600, std::nullopt};
    // Optional content may be missing: `message`, `max_reschedule_count` and `context_hint` then
    // have no value. `to` and `cc` are required although both may be empty, and `to` is reported
    // first if both are absent. The count is an unsigned 32-bit number, so 4294967296, one above
    // its maximum, is refused, as is -1. Content must be an object, except for an escalation,
    // whose content is itself a tagged action and may take the array form. Rules such as the one
    // against repeated keys apply inside an escalation too.
    run_value_read_cases<UnmetAction>({
        {"notify without message", R"({"kind":"notify_user","value":{"urgency":"today"}})",
         UnmetAction::NotifyUser{AskUrgency::Today, std::nullopt}, ""},
        {"notify with an undeclared key",
         R"({"kind":"notify_user","value":{"note":"x","urgency":"now","message":null}})",
         UnmetAction::NotifyUser{AskUrgency::Now, std::nullopt}, ""},
        {"notify without urgency", R"({"kind":"notify_user","value":{"message":"m"}})", std::nullopt,
         "missing field `urgency`"},
        {"value before kind", R"({"value":{"lead_time_seconds":3600},"kind":"reschedule"})", hour, ""},
        {"count null",
         R"({"kind":"reschedule","value":{"lead_time_seconds":3600,"max_reschedule_count":null}})", hour, ""},
        {"no lead", R"({"kind":"reschedule","value":{"max_reschedule_count":1}})", std::nullopt,
         "missing field `lead_time_seconds`"},
        {"count beyond 32 bits",
         R"({"kind":"reschedule","value":{"lead_time_seconds":1,"max_reschedule_count":4294967296}})",
         std::nullopt, "4294967296"},
        {"negative count",
         R"({"kind":"reschedule","value":{"lead_time_seconds":1,"max_reschedule_count":-1}})", std::nullopt,
         "-1"},
        {"lead beyond 64 bits", R"({"kind":"reschedule","value":{"lead_time_seconds":9223372036854775808}})",
         std::nullopt, ""},
        {"one underscore fewer", R"({"kind":"draft_followup","value":{"to":[],"cc":[]}})", std::nullopt,
         "unknown variant `draft_followup`, expected one of `notify_user`, `draft_follow_up`, `reschedule`, "
         "`escalate`"},
        {"escalate without value", R"({"kind":"escalate"})", std::nullopt, "missing field `value`"},
        {"draft with nothing", R"({"kind":"draft_follow_up","value":{}})", std::nullopt,
         "missing field `to`"},
        {"draft without cc", R"({"kind":"draft_follow_up","value":{"to":[]}})", std::nullopt,
         "missing field `cc`"},
        {"draft without to", R"({"kind":"draft_follow_up","value":{"cc":["x"],"context_hint":"h"}})",
         std::nullopt, "missing field `to`"},
        {"draft with null to", R"({"kind":"draft_follow_up","value":{"to":null,"cc":[]}})", std::nullopt,
         "invalid type: null"},
        {"draft with empty lists", R"({"kind":"draft_follow_up","value":{"to":[],"cc":[]}})",
         UnmetAction::DraftFollowUp{{}, {}, std::nullopt}, ""},
        {"array form", R"(["notify_user",{"urgency":"now"}])",
         UnmetAction::NotifyUser{AskUrgency::Now, std::nullopt}, ""},
        {"notify content as array", R"(["notify_user",["now",null]])", std::nullopt,
         "struct variant UnmetAction::NotifyUser"},
        {"draft content as array", R"({"kind":"draft_follow_up","value":[[],[]]})", std::nullopt,
         "struct variant UnmetAction::DraftFollowUp"},
        {"reschedule content as a number", R"({"kind":"reschedule","value":60})", std::nullopt,
         "struct variant UnmetAction::Reschedule"},
        {"escalated array form", R"({"kind":"escalate","value":["reschedule",{"lead_time_seconds":3600}]})",
         escalate(hour), ""},
        {"repeated key inside escalation",
         R"({"kind":"escalate","value":{"kind":"notify_user","value":{"urgency":"now","urgency":"today"}}})",
         std::nullopt, "duplicate field `urgency`"},
        {"not an enum", "null", std::nullopt, "adjacently tagged enum UnmetAction"},
    });
}

TEST(UnmetAction, CopiesOfAChainAreDeep) {
    // Two layers are needed to show that copying goes all the way down. With one layer, a copy
    // that duplicates the first box and shares the next would pass.
    UnmetAction chain = escalate(escalate(UnmetAction::NotifyUser{AskUrgency::Now, "first"}));
    UnmetAction copy = chain;
    // A reference to the second box inside the original, so the change below is made in place and
    // not on a temporary.
    auto& inner =
        std::get<UnmetAction::Escalate>(std::get<UnmetAction::Escalate>(chain.value).action->value).action;
    std::get<UnmetAction::NotifyUser>(inner->value).message = "changed";
    // Inequality alone proves little, as it would also hold if boxes were compared by address. The
    // text check on the next line shows that the copy still holds the first message.
    EXPECT_NE(copy, chain);
    EXPECT_THAT(to_json_text(copy).value(), HasSubstr(R"("message":"first")"));
}

}  // namespace
}  // namespace pellora::core
