// Reading the importance classifier's model answer into a verdict.
#include "importance_classifier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "record_test_support.hpp"

namespace pellora::core {
namespace {

using ::testing::StartsWith;
using testing::ClockFixture;
using testing::ts;

// The reason expected when the answer gives none or only a blank one.
constexpr std::string_view kDefaultReason = "模型返回了结构化分类结果";

// Runs both stages: parse_model_json turns text into a parsed answer, then into_result trims,
// clamps, fills defaults and reads the date-times. A failure of the first stage is passed on
// unchanged, so callers see one error type for both. The parsed value is moved because into_result
// consumes it.
CoreResult<ClassificationResult> convert(std::string_view answer) {
    auto parsed = parse_model_json(answer);
    if (!parsed) return std::unexpected(parsed.error());
    return std::move(*parsed).into_result();
}

// The result that "{}" must give. Expected values start from here, so a case states only what its
// answer changes.
ClassificationResult defaults() {
    ClassificationResult r;
    r.importance = Importance::Unknown;
    r.score = 0.5f;
    r.reason = std::string(kDefaultReason);
    return r;
}

// Supplies the clock that stands in for a missing reminder time.
class ClassifierAnswer : public ClockFixture {};

TEST_F(ClassifierAnswer, StagesOfTheLenientReader) {
    struct Case {
        std::string name;
        std::string answer;
        std::function<void(ClassificationResult&)> expected;  // changes to defaults()
    };
    auto important = [](ClassificationResult& r) {
        r.importance = Importance::Important;
        r.score = 0.9f;
        r.reason = "合同需审批";
    };
    const std::string object = R"({"importance":"important","score":0.9,"reason":"合同需审批"})";
    // The JSON object may be wrapped in white space (the ideographic space U+3000 included), a
    // code fence or prose, and may carry trailing commas. Repairs must leave string contents
    // alone: in "a,}" the comma stays, although a brace follows it. A score out of range is
    // clamped, so 1.7 becomes 1.0 and -0.2 becomes 0.0.
    const std::vector<Case> cases = {
        {"empty object", "{}", [](ClassificationResult&) {}},
        {"whole text with white space around", " \n" + object + "\u3000", important},
        {"code fence with a label", "```json\n" + object + "\n```", important},
        {"prose before and after", "结果如下：" + object + "。希望有帮助", important},
        {"trailing comma after the last member", R"({"importance":"important","score":0.9,"reason":"合同需审批",})",
         important},
        {"trailing commas in lists and before a newline",
         "```\n{\"used_memory_ids\":[\"m1\",\"m2\", ],\n \"reason\":\"r\",\n}\n```",
         [](ClassificationResult& r) {
             r.used_memory_ids = {"m1", "m2"};
             r.reason = "r";
         }},
        {"comma and brace inside a string stay", R"({"reason":"a,}",})",
         [](ClassificationResult& r) { r.reason = "a,}"; }},
        {"escaped quote inside a string", R"({"reason":"say \",]\" ok",})",
         [](ClassificationResult& r) { r.reason = "say \",]\" ok"; }},
        {"score clamped down", R"({"score":1.7})", [](ClassificationResult& r) { r.score = 1.0f; }},
        {"score clamped up", R"({"score":-0.2})", [](ClassificationResult& r) { r.score = 0.0f; }},
        {"integer score", R"({"score":1})", [](ClassificationResult& r) { r.score = 1.0f; }},
        {"one-key importance object", R"({"importance":{"normal":null}})",
         [](ClassificationResult& r) { r.importance = Importance::Normal; }},
        {"blank reason", R"({"reason":"  "})", [](ClassificationResult&) {}},
        {"ids trimmed, blanks dropped, repeats kept",
         R"({"used_memory_ids":[" m1 ",""," ","m1"],"focus_project_ids":["f1"," "]})",
         [](ClassificationResult& r) {
             // Both " m1 " and "m1" trim to the same id and both stay: blanks are dropped,
             // duplicates are not.
             r.used_memory_ids = {"m1", "m1"};
             r.focus_project_ids = {"f1"};
         }},
        {"unknown keys ignored", R"({"extra":{"a":[1]},"importance":"normal"})",
         [](ClassificationResult& r) { r.importance = Importance::Normal; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = convert(c.answer);
        ASSERT_TRUE(got) << got.error().display();
        auto want = defaults();
        c.expected(want);
        // The whole struct is compared, so a field that the case does not mention must still hold
        // its default.
        EXPECT_EQ(*got, want);
    }
}

TEST_F(ClassifierAnswer, Refusals) {
    // Longer than the 200 characters that the "no JSON object" message quotes, so the cut and its
    // "..." become visible.
    const std::string long_prose(250, 'x');
    struct Case {
        std::string name;
        std::string answer;
        std::string error;  // the whole message, or its start when `prefix`
        // Set where the rest of the message, such as the position and the quoted answer, is not
        // pinned.
        bool prefix = false;
    };
    // A missing field takes its default, but an explicit null for score, importance or a list is
    // an error. Names are matched with their case, so "Important" is unknown; column 15 is where
    // its value starts, after the 14 characters of {"importance": before it. With two objects the
    // slice runs from the first opening brace to the last closing one, so the second object shows
    // up as trailing characters.
    const std::vector<Case> cases = {
        {"no opening brace", long_prose,
         "model response did not contain a JSON object; got: " + std::string(200, 'x') + "..."},
        {"no closing brace", "{ 未完", "model response did not contain a JSON object; got: { 未完"},
        {"closing brace before the opening one", "} {", "model response JSON object was malformed; got: } {"},
        {"capitalised importance", R"({"importance":"Important"})",
         "model response JSON was invalid: unknown variant `Important`, expected one of `important`, `normal`, "
         "`unknown` at line 1 column 15; got: {\"importance\":\"Important\"}"},
        {"importance high", R"(```{"importance":"high"}```)",
         "model response JSON was invalid: unknown variant `high`", true},
        {"null score", R"({"score":null})", "model response JSON was invalid: invalid type: null", true},
        {"score as text", R"({"score":"0.9"})", "model response JSON was invalid: invalid type: string", true},
        {"null list", R"({"action_items":null})", "model response JSON was invalid: invalid type: null", true},
        {"null importance", R"({"importance":null})", "model response JSON was invalid: invalid type: null", true},
        {"memory kind outside the list", R"({"memory_candidates":[{"kind":"secret","title":"t","summary":"s"}]})",
         "model response JSON was invalid: unknown variant `secret`", true},
        {"repeated key", R"({"reason":"a","reason":"b"})",
         "model response JSON was invalid: duplicate field `reason`", true},
        {"two objects", R"({"reason":"a"} {"reason":"b"})",
         "model response JSON was invalid: trailing characters", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the first stage alone, which shows that these answers are refused before any
        // conversion to a result.
        auto got = parse_model_json(c.answer);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), CoreErrorKind::Classification);
        if (c.prefix) {
            EXPECT_THAT(got.error().message(), StartsWith(c.error));
        } else {
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

TEST_F(ClassifierAnswer, InvalidPreviewIsTheUnrepairedSliceCutAt400) {
    // Two commas stand before the brace, so dropping the trailing one still leaves invalid JSON
    // and the error path is reached.
    const std::string big = "{\"reason\":\"" + std::string(500, 'r') + "\",,}";
    auto got = parse_model_json("前言" + big);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith("model response JSON was invalid: "));
    // The quote starts at the opening brace, without the prose before it. Its 400 characters are
    // the 11 of {"reason":" and 389 of the 500 letters.
    EXPECT_THAT(got.error().message(), ::testing::EndsWith("; got: " + big.substr(0, 400) + "..."));
}

TEST_F(ClassifierAnswer, ItemsRemindersAndCandidates) {
    // The first action item has a blank title and an unreadable date. It must be dropped before
    // its date is looked at, or the whole conversion would fail.
    auto got = convert(R"({
        "action_items":[{"title":"  ","due_at":"不是时间"},{"title":" 签字 ","due_at":"2024-05-02T09:00:00+08:00"},
                        {"title":"回电","due_at":" "},{"title":"付款","due_at":null},{"title":"归档"}],
        "memory_candidates":[{"title":"只有标题","summary":" "},{"title":" 客户 ","summary":" 张三是客户 "},
                             {"kind":"risk","title":"t","summary":"s","proposed_action":"ignore","confidence":7}],
        "reminder":{"title":" 提醒 ","body":" 明天开会 "}
    })");
    ASSERT_TRUE(got) << got.error().display();
    // Four of the five items remain, with trimmed titles. 09:00 at +08:00 becomes 01:00 UTC, and a
    // blank, null or absent due_at means no due time.
    EXPECT_EQ(got->action_items, (std::vector<ActionItem>{{"签字", ts("2024-05-02T01:00:00Z")},
                                                          {"回电", std::nullopt},
                                                          {"付款", std::nullopt},
                                                          {"归档", std::nullopt}}));
    EXPECT_EQ(got->memory_candidates,
              (std::vector<MemoryCandidateDraft>{
                  {MemoryKind::Todo, "客户", "张三是客户", ProposedMemoryAction::Remember, 0.5f},
                  {MemoryKind::Risk, "t", "s", ProposedMemoryAction::Ignore, 1.0f}}));
    ASSERT_TRUE(got->reminder);
    // Without scheduled_at the reminder is set for the current time. The clock is read again here,
    // so this holds only if it stood still since the conversion.
    EXPECT_EQ(*got->reminder, (ReminderDraft{ReminderChannel::System, "提醒", "明天开会", clock->now()}));

    auto scheduled = convert(R"({"reminder":{"title":"t","body":"b","scheduled_at":"2024-06-01T00:00:00Z"}})");
    ASSERT_TRUE(scheduled) << scheduled.error().display();
    EXPECT_EQ(scheduled->reminder->scheduled_at, ts("2024-06-01T00:00:00Z"));

    // A reminder lacking a title or body is left out without an error, and its date is not read:
    // "never" would otherwise be refused.
    for (auto answer : {R"({"reminder":{"title":"t","body":" ","scheduled_at":"never"}})",
                        R"({"reminder":{"body":"b"}})", R"({"reminder":null})"}) {
        SCOPED_TRACE(answer);
        auto none = convert(answer);
        ASSERT_TRUE(none) << none.error().display();
        EXPECT_FALSE(none->reminder);
    }
}

TEST_F(ClassifierAnswer, BadDateTimesEndTheConversion) {
    struct Case {
        std::string answer;
        std::string error;
    };
    // Unlike a blank title, a bad date in an item that is kept fails the whole answer. The
    // brackets in "action_items[]" are literal; the message does not say which item was at fault.
    const std::vector<Case> cases = {
        {R"({"action_items":[{"title":"签字","due_at":"不是时间"}]})",
         "invalid action_items[].due_at: expected RFC3339 timestamp or null"},
        {R"({"action_items":[{"title":"签字","due_at":"2024-05-02"}]})",
         "invalid action_items[].due_at: expected RFC3339 timestamp or null"},
        {R"({"reminder":{"title":"t","body":"b","scheduled_at":"tomorrow"}})",
         "invalid reminder.scheduled_at: expected RFC3339 timestamp or null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        auto got = convert(c.answer);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), CoreError::classification(c.error));
    }
}

TEST(ParseOptionalDatetime, Forms) {
    struct Case {
        std::string name;
        std::optional<std::string> text;
        std::optional<std::string> expected;  // RFC 3339 in UTC; absent for no time
        // Separates the two cases without an expected time: true means a valid "no time", false
        // means an error.
        bool ok = true;
    };
    // An offset is required and must have a colon, and the day must exist in the calendar.
    // Surrounding blanks, lower-case t and z, and a space as separator are accepted. Subtracting
    // the offset can change the date: 22:30 at -03:00 is 01:30 UTC on the next day.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"blank", " \t", std::nullopt},
        {"UTC", "2024-05-02T01:00:00Z", "2024-05-02T01:00:00Z"},
        {"offset converted", "2024-05-02T09:00:00+08:00", "2024-05-02T01:00:00Z"},
        {"negative offset across midnight", "2024-05-01T22:30:00-03:00", "2024-05-02T01:30:00Z"},
        {"fraction and lower-case letters", " 2024-05-02t01:00:00.25z ", "2024-05-02T01:00:00.250Z"},
        {"blank separator", "2024-05-02 01:00:00Z", "2024-05-02T01:00:00Z"},
        {"bare date", "2024-05-02", std::nullopt, false},
        {"no offset", "2024-05-02T01:00:00", std::nullopt, false},
        {"offset without colon", "2024-05-02T01:00:00+0800", std::nullopt, false},
        {"UTC word", "2024-05-02T01:00:00 UTC", std::nullopt, false},
        {"impossible day", "2024-02-30T01:00:00Z", std::nullopt, false},
        {"prose", "明天上午", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the field name that the error message quotes.
        auto got = parse_optional_datetime(c.text, "x");
        if (!c.ok) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), CoreError::classification("invalid x: expected RFC3339 timestamp or null"));
            continue;
        }
        ASSERT_TRUE(got) << got.error().display();
        // The result has two layers: an error, or a success that may itself hold no time.
        if (c.expected) {
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ((*got)->to_rfc3339(), *c.expected);
        } else {
            EXPECT_FALSE(got->has_value());
        }
    }
}

TEST(RemoveTrailingCommas, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"a":1,})", R"({"a":1})"},
        {"[1,2,\n\u3000]", "[1,2\n\u3000]"},
        {R"({"a":[1,],"b":{"c":2,},})", R"({"a":[1],"b":{"c":2}})"},
        {R"({"s":"x,}","t":"\\",})", R"({"s":"x,}","t":"\\"})"},
        {R"({"s":"\",]"})", R"({"s":"\",]"})"},
        {"[1,  ", "[1,  "},
        {"[1,2]", "[1,2]"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(remove_trailing_commas(in), out);
    }
}

}  // namespace
}  // namespace pellora::core
