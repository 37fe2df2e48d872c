// Assignments and assignment candidates, and the one input object that saves or proposes an assignment.
#include <gtest/gtest.h>

#include "dto/assignments.hpp"
#include "dto_test_support.hpp"

namespace pellora::app {
namespace {

using core::AssignmentTrigger;
using core::SuccessCondition;
using core::UnmetAction;
using core::WatchScope;

// Covers assignments in both directions. Stored assignments and candidates are converted by from
// and compared with fixed JSON, including triggers, scopes, conditions and actions that nest
// inside each other. Input travels the other way: base_input gives a valid object, with and
// without change one key of it, and save_outcome runs the result through the command reader and
// reduces it to "ok" or the bare reason. Reading checks only shape and types, so the error texts
// come from the reader and not from any business rule.
core::UserAssignment bare_assignment() {
    core::UserAssignment a;
    a.id = "assignment_1";
    a.title = "跟进报价";
    a.instruction = "周五前没回复就提醒我";
    a.trigger = AssignmentTrigger{AssignmentTrigger::At{ts("2026-03-06T10:00:00Z")}};
    a.watch_scope = WatchScope{WatchScope::FromSender{"sales@example.com"}};
    a.success_condition = SuccessCondition{SuccessCondition::ReplyReceived{}};
    a.created_at = a.updated_at = ts("2026-03-01T08:00:00Z");
    return a;
}

// The bare case pins the defaults, which are normal priority, active status, an empty action list
// and null for the unset links and times. The second case fills those fields so that each one is
// seen with a value too.
TEST(UserAssignmentDto, GoldenTexts) {
    const auto bare = UserAssignmentDto::from(bare_assignment());
    EXPECT_EQ(key_count(bare), 17u);
    EXPECT_EQ(text_of(bare),
              R"({"id":"assignment_1","title":"跟进报价","instruction":"周五前没回复就提醒我",)"
              R"("trigger":{"kind":"at","value":"2026-03-06T10:00:00Z"},)"
              R"("watchScope":{"kind":"from_sender","value":"sales@example.com"},)"
              R"("successCondition":{"kind":"reply_received"},"onUnmetActions":[],"priority":"normal",)"
              R"("status":"active","linkedFocusId":null,"linkedMailboxId":null,"createdAt":"2026-03-01T08:00:00Z",)"
              R"("updatedAt":"2026-03-01T08:00:00Z","lastCheckAt":null,"lastCheckRunId":null,"completedAt":null,)"
              R"("historyLen":0})");

    core::UserAssignment a = bare_assignment();
    // The event is itself a tagged value, so the output has one kind and value pair inside
    // another.
    a.trigger = AssignmentTrigger{AssignmentTrigger::OnEvent{
        core::EventTrigger{core::EventTrigger::EmailReceivedFromSender{"boss@example.com"}}}};
    // All and Any hold lists of their own type and print recursively, with the children in the
    // order given here.
    a.watch_scope = WatchScope{WatchScope::All{{WatchScope{WatchScope::KeywordMatch{{"报价"}}},
                                                WatchScope{WatchScope::ThreadLine{"thread_1"}}}}};
    a.success_condition = SuccessCondition{SuccessCondition::Any{
        {SuccessCondition{SuccessCondition::ManualMark{}},
         SuccessCondition{SuccessCondition::AiJudgedSatisfied{"对方确认了最终报价"}}}}};
    // An escalation contains another action, and the box is what lets the type hold itself. The
    // last entry nests two escalations around a reschedule to show that depth is kept. The lead
    // time of -60 passes through unchanged, since conversion does not check ranges, and an absent
    // message or limit prints as null.
    a.on_unmet_actions = {
        UnmetAction{UnmetAction::NotifyUser{core::AskUrgency::Now, std::nullopt}},
        UnmetAction{UnmetAction::DraftFollowUp{{"a@x"}, {}, "语气礼貌"}},
        UnmetAction{UnmetAction::Reschedule{3600, std::nullopt}},
        UnmetAction{UnmetAction::Escalate{core::Boxed<UnmetAction>(
            UnmetAction{UnmetAction::Escalate{core::Boxed<UnmetAction>(UnmetAction{UnmetAction::Reschedule{-60, 3}})}})}},
    };
    a.priority = core::AssignmentPriority::Top;
    a.status = core::AssignmentStatus::AwaitingUserResponse;
    a.linked_focus_id = "focus_1";
    a.linked_mailbox_id = "mailbox_1";
    a.last_check_at = ts("2026-03-02T08:00:00Z");
    a.last_check_run_id = "run_9";
    a.completed_at = ts("2026-03-03T08:00:00Z");
    // The history itself is not sent, only its length, so three default entries are enough to get
    // historyLen 3.
    a.history.resize(3);
    EXPECT_EQ(text_of(UserAssignmentDto::from(a)),
              R"({"id":"assignment_1","title":"跟进报价","instruction":"周五前没回复就提醒我",)"
              R"("trigger":{"kind":"on_event","value":{"kind":"email_received_from_sender","value":"boss@example.com"}},)"
              R"("watchScope":{"kind":"all","value":[{"kind":"keyword_match","value":["报价"]},)"
              R"({"kind":"thread_line","value":"thread_1"}]},)"
              R"("successCondition":{"kind":"any","value":[{"kind":"manual_mark"},)"
              R"({"kind":"ai_judged_satisfied","value":{"user_description":"对方确认了最终报价"}}]},)"
              R"("onUnmetActions":[{"kind":"notify_user","value":{"urgency":"now","message":null}},)"
              R"({"kind":"draft_follow_up","value":{"to":["a@x"],"cc":[],"context_hint":"语气礼貌"}},)"
              R"({"kind":"reschedule","value":{"lead_time_seconds":3600,"max_reschedule_count":null}},)"
              R"({"kind":"escalate","value":{"kind":"escalate","value":{"kind":"reschedule",)"
              R"("value":{"lead_time_seconds":-60,"max_reschedule_count":3}}}}],"priority":"top",)"
              R"("status":"awaiting_user_response","linkedFocusId":"focus_1","linkedMailboxId":"mailbox_1",)"
              R"("createdAt":"2026-03-01T08:00:00Z","updatedAt":"2026-03-01T08:00:00Z","lastCheckAt":"2026-03-02T08:00:00Z",)"
              R"("lastCheckRunId":"run_9","completedAt":"2026-03-03T08:00:00Z","historyLen":3})");
}

TEST(AssignmentCandidateDto, GoldenTextsAndValueForm) {
    core::AssignmentCandidate c;
    c.id = "assignment_candidate_1";
    c.draft.title = "跟进报价";
    c.draft.instruction = "提醒我";
    // Before has two named fields, so its value prints as an object with snake_case keys, unlike
    // At, whose value is the bare time.
    c.draft.trigger = AssignmentTrigger{AssignmentTrigger::Before{ts("2026-03-06T10:00:00Z"), 7200}};
    c.draft.watch_scope = WatchScope{WatchScope::SenderDomain{"example.com"}};
    c.draft.success_condition = SuccessCondition{SuccessCondition::DeadlinePassed{}};
    c.draft.rationale = "用户显式提交的嘱托候选";
    c.draft.source_utterance = "提醒我跟进报价";
    // The confidence is a float, and 0.8 has no exact binary form. Direct text prints the shortest
    // form, 0.8, while the value form widens it to a double and shows 0.800000011920929, so the
    // two golden texts below differ on purpose.
    c.draft.parser_confidence = 0.8f;
    // A candidate that came from no run still needs a run id, and this constant fills the place;
    // its text is pinned in the output.
    c.created_by_run_id = std::string(core::AssignmentCandidate::kManualRunId);
    c.created_at = ts("2026-03-01T08:00:00Z");
    const auto dto = AssignmentCandidateDto::from(c);
    EXPECT_EQ(key_count(dto), 6u);
    EXPECT_EQ(key_count(dto.draft), 12u);
    EXPECT_EQ(text_of(dto),
              R"({"id":"assignment_candidate_1","draft":{"title":"跟进报价","instruction":"提醒我",)"
              R"("trigger":{"kind":"before","value":{"deadline":"2026-03-06T10:00:00Z","lead_time_seconds":7200}},)"
              R"("watchScope":{"kind":"sender_domain","value":"example.com"},)"
              R"("successCondition":{"kind":"deadline_passed"},"onUnmetActions":[],"priority":"normal",)"
              R"("linkedFocusId":null,"linkedMailboxId":null,"rationale":"用户显式提交的嘱托候选",)"
              R"("sourceUtterance":"提醒我跟进报价","parserConfidence":0.8},"status":"pending",)"
              R"("createdByRunId":"assignment_candidate:manual","createdAt":"2026-03-01T08:00:00Z","reviewedAt":null})");
    // The value form holds the same data with the keys sorted at each level, so draft comes before
    // id and trigger before watchScope.
    EXPECT_EQ(value_text_of(dto),
              R"({"createdAt":"2026-03-01T08:00:00Z","createdByRunId":"assignment_candidate:manual",)"
              R"("draft":{"instruction":"提醒我","linkedFocusId":null,"linkedMailboxId":null,"onUnmetActions":[],)"
              R"("parserConfidence":0.800000011920929,"priority":"normal","rationale":"用户显式提交的嘱托候选",)"
              R"("sourceUtterance":"提醒我跟进报价","successCondition":{"kind":"deadline_passed"},"title":"跟进报价",)"
              R"("trigger":{"kind":"before","value":{"deadline":"2026-03-06T10:00:00Z","lead_time_seconds":7200}},)"
              R"("watchScope":{"kind":"sender_domain","value":"example.com"}},"id":"assignment_candidate_1",)"
              R"("reviewedAt":null,"status":"pending"})");
}

// ------------------------------------------------------------------------------------------------------
// UserAssignmentInputDto

nlohmann::json base_input() {
    // Holds just the keys a valid input needs. The id, the two links and onUnmetActions are left
    // out because they may be absent. The time is written with a +08:00 offset on purpose, to
    // exercise the conversion to UTC.
    return nlohmann::json::parse(R"({"title":"跟进报价","instruction":"周五前没回复就提醒我",
        "trigger":{"kind":"at","value":"2026-03-06T18:00:00+08:00"},
        "watchScope":{"kind":"keyword_match","value":["报价"]},
        "successCondition":{"kind":"reply_received"},"priority":"normal"})");
}

// Replaces the key, or adds it if the base lacks it. The second argument is JSON text and not a
// plain string, so a string value needs its own quotes, as in R"("high")". Each call starts from a
// fresh base, so cases cannot affect one another.
nlohmann::json with(std::string key, std::string_view json) {
    nlohmann::json j = base_input();
    j[key] = nlohmann::json::parse(json);
    return j;
}

// Erasing a key is different from setting it to null: the first gives a missing field error, the
// second a type error for a required field.
nlohmann::json without(std::string key) {
    nlohmann::json j = base_input();
    j.erase(key);
    return j;
}

// Goes through read_arg as the command does, which puts the argument and command names in front of
// the reason. Removing that prefix keeps the expected texts in the case table short.
std::string save_outcome(const nlohmann::json& input) {
    auto r = read_arg<UserAssignmentInputDto>("cmd_save_user_assignment", "input",
                                              CommandPayload::json(nlohmann::json{{"input", input}}));
    if (r) return "ok";
    const std::string prefix = "invalid args `input` for command `cmd_save_user_assignment`: ";
    // A non-fatal check is needed because GoogleTest's ASSERT macros cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    return r.error().substr(prefix.size());
}

TEST(UserAssignmentInputDto, ReadsTheBaseObject) {
    auto r = read_input_value<UserAssignmentInputDto>(base_input());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->id);
    EXPECT_FALSE(r->linked_focus_id);
    EXPECT_FALSE(r->linked_mailbox_id);
    EXPECT_TRUE(r->on_unmet_actions.empty());
    // 18:00 at +08:00 is 10:00 UTC, so the offset has been applied and not dropped.
    EXPECT_EQ(r->trigger, AssignmentTrigger{AssignmentTrigger::At{ts("2026-03-06T10:00:00Z")}});
    EXPECT_EQ(r->watch_scope, WatchScope{WatchScope::KeywordMatch{{"报价"}}});

    // "value" before "kind", a kind in its one-key map form and extra keys anywhere read the same.
    auto same = read_input_value<UserAssignmentInputDto>(nlohmann::json::parse(R"({"x":1,"priority":"normal",
        "trigger":{"value":"2026-03-06T10:00:00Z","kind":{"at":null},"note":"x"},"title":"跟进报价",
        "successCondition":{"kind":"reply_received","extra":true},"instruction":"周五前没回复就提醒我",
        "watchScope":{"value":["报价"],"kind":"keyword_match"}})"));
    ASSERT_TRUE(same) << same.error();
    // Comparing whole objects shows that the extra keys left no trace and that the UTC spelling of
    // the time equals the one with an offset.
    EXPECT_EQ(*same, *r);
}

TEST(UserAssignmentInputDto, ReaderCases) {
    // An input may also be an array, read by position: id, title, instruction, trigger, scope,
    // condition, actions, priority and then the two links. A null at the front stands for no id.
    nlohmann::json ten = nlohmann::json::array({nullptr, "t", "i", {{"kind", "at"}, {"value", "2026-03-06T10:00:00Z"}},
                                                {{"kind", "from_sender"}, {"value", "a@x"}},
                                                {{"kind", "manual_mark"}}, nlohmann::json::array(), "low", nullptr,
                                                nullptr});
    nlohmann::json eight = ten;
    // Drops the two links, which are optional, so the shorter array is still accepted.
    eight.erase(eight.end() - 2, eight.end());
    nlohmann::json six = ten;
    // Keeps indexes 0 to 5. The missing actions at index 6 fall back to an empty list, but the
    // priority at index 7 is required, so the reader stops there and reports length 7, although
    // the array has six elements.
    six.erase(six.begin() + 6, six.end());
    nlohmann::json eleven = ten;
    // One element beyond the ten fields is refused even though it is null, while an unknown key in
    // an object is ignored.
    eleven.push_back(nullptr);

    struct Case {
        std::string name;
        nlohmann::json input;
        // Either "ok" or the exact reason without the command prefix.
        std::string expected;
    };
    // Tagged values may be an object or a two-element array of kind and value; one element is too
    // short and three are too many. A kind without data accepts a null value but not a map, and a
    // kind with named fields takes an object, not an array. Enum names are case sensitive.
    // Integers are checked for range: 9223372036854775808 is one more than the largest signed
    // 64-bit value, and -1 does not fit an unsigned limit.
    const std::vector<Case> cases = {
        {"empty object", nlohmann::json::object(), "missing field `title`"},
        {"title null", with("title", "null"), "invalid type: null, expected a string"},
        {"blank title is the service's to refuse", with("title", R"("   ")"), "ok"},
        {"snake_case keys are undeclared", [] {
             // The camelCase key is removed first, so the snake_case one is the only candidate; it
             // is ignored as unknown and the field counts as missing.
             nlohmann::json j = without("watchScope");
             j["watch_scope"] = base_input()["watchScope"];
             return j;
         }(),
         "missing field `watchScope`"},
        {"missing priority", without("priority"), "missing field `priority`"},
        {"unknown priority", with("priority", R"("high")"), "unknown variant `high`, expected one of `top`, `normal`, `low`"},
        {"priority in capitals", with("priority", R"("Top")"), "unknown variant `Top`, expected one of `top`, `normal`, `low`"},
        {"first bad key in key order", [] {
             // Both values are bad. The JSON object is walked in ascending key order, so priority
             // is read before trigger and its error is the one returned.
             nlohmann::json j = with("trigger", "5");
             j["priority"] = "x";
             return j;
         }(),
         "unknown variant `x`, expected one of `top`, `normal`, `low`"},
        {"manual mark with null", with("successCondition", R"({"kind":"manual_mark","value":null})"), "ok"},
        {"manual mark with a map", with("successCondition", R"({"kind":"manual_mark","value":{}})"),
         "invalid type: map, expected unit variant SuccessCondition::ManualMark"},
        {"bare variant name", with("successCondition", R"("reply_received")"),
         "invalid type: string \"reply_received\", expected adjacently tagged enum SuccessCondition"},
        {"two-element array", with("successCondition", R"(["reply_received",null])"), "ok"},
        {"one-element array", with("successCondition", R"(["reply_received"])"),
         "invalid length 1, expected adjacently tagged enum SuccessCondition"},
        {"three-element array", with("successCondition", R"(["reply_received",null,null])"),
         "invalid length 3, expected fewer elements in array"},
        {"ai judged as an array", with("successCondition", R"({"kind":"ai_judged_satisfied","value":["x"]})"),
         "invalid type: sequence, expected struct variant SuccessCondition::AiJudgedSatisfied"},
        {"before with an array value", with("trigger", R"({"kind":"before","value":["2026-03-06T10:00:00Z",60]})"),
         "invalid type: sequence, expected struct variant AssignmentTrigger::Before"},
        {"before as an object", with("trigger", R"({"kind":"before","value":{"deadline":"2026-03-06T10:00:00Z","lead_time_seconds":60}})"),
         "ok"},
        {"before without lead time", with("trigger", R"({"kind":"before","value":{"deadline":"2026-03-06T10:00:00Z"}})"),
         "missing field `lead_time_seconds`"},
        {"lead time with a fraction",
         with("trigger", R"({"kind":"before","value":{"deadline":"2026-03-06T10:00:00Z","lead_time_seconds":1.5}})"),
         "invalid type: floating point `1.5`, expected i64"},
        {"lead time beyond i64",
         with("trigger", R"({"kind":"before","value":{"deadline":"2026-03-06T10:00:00Z","lead_time_seconds":9223372036854775808}})"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"unknown trigger kind", with("trigger", R"({"kind":"daily","value":1})"),
         "unknown variant `daily`, expected one of `at`, `before`, `recurring_until`, `on_event`"},
        {"trigger without kind", with("trigger", R"({"value":"2026-03-06T10:00:00Z"})"), "missing field `kind`"},
        {"at without value", with("trigger", R"({"kind":"at"})"), "missing field `value`"},
        {"kind as an empty map", with("trigger", R"({"kind":{},"value":1})"),
         "invalid value: map, expected map with a single key"},
        {"kind as a number", with("trigger", R"({"kind":3,"value":1})"), "invalid type: integer `3`, expected string or map"},
        {"reschedule without a limit", with("onUnmetActions", R"([{"kind":"reschedule","value":{"lead_time_seconds":60}}])"),
         "ok"},
        {"negative reschedule limit",
         with("onUnmetActions", R"([{"kind":"reschedule","value":{"lead_time_seconds":60,"max_reschedule_count":-1}}])"),
         "invalid value: integer `-1`, expected u32"},
        {"notify with a null message", with("onUnmetActions", R"([{"kind":"notify_user","value":{"urgency":"today","message":null}}])"),
         "ok"},
        {"notify without urgency", with("onUnmetActions", R"([{"kind":"notify_user","value":{"message":"x"}}])"),
         "missing field `urgency`"},
        {"unknown urgency", with("onUnmetActions", R"([{"kind":"notify_user","value":{"urgency":"Now"}}])"),
         "unknown variant `Now`, expected one of `now`, `today`, `whenever`"},
        {"nested escalation",
         with("onUnmetActions",
              R"([{"kind":"escalate","value":{"kind":"escalate","value":{"kind":"notify_user","value":{"urgency":"now"}}}}])"),
         "ok"},
        {"actions null", with("onUnmetActions", "null"), "invalid type: null, expected a sequence"},
        {"draft follow-up without cc", with("onUnmetActions", R"([{"kind":"draft_follow_up","value":{"to":[]}}])"),
         "missing field `cc`"},
        {"link as a number", with("linkedFocusId", "7"), "invalid type: integer `7`, expected a string"},
        {"ten positional elements", ten, "ok"},
        {"eight positional elements", eight, "ok"},
        {"six positional elements", six, "invalid length 7, expected struct UserAssignmentInputDto with 10 elements"},
        {"eleven positional elements", eleven, "invalid length 11, expected fewer elements in array"},
        {"a string", "title", "invalid type: string \"title\", expected struct UserAssignmentInputDto"},
        {"null", nullptr, "invalid type: null, expected struct UserAssignmentInputDto"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since many rows expect the same "ok".
        SCOPED_TRACE(c.name);
        EXPECT_EQ(save_outcome(c.input), c.expected);
    }
}

TEST(UserAssignmentInputDto, ChatToolsWrapTheReaderMessage) {
    auto r = read_input_value<UserAssignmentInputDto>(without("title"));
    ASSERT_FALSE(r);
    // read_input_value returns the reason without a command prefix, so this path adds its own. The
    // comparison pins the constant and the separator as well as the reason.
    EXPECT_EQ(std::string(kAssignmentArgsErrorPrefix) + r.error(), "嘱托参数格式错误: missing field `title`");
}

}  // namespace
}  // namespace pellora::app
