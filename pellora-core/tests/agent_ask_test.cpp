/*
 * Pins down how an agent ask and the small tagged types inside it are read, written, compared and
 * moved between states. The parts come first: side effects, origins and channel plans are checked
 * against golden JSON texts, then against tables of inputs that must be accepted or refused with a
 * given message. The fixture tests then build asks through create() under a fake clock and drive
 * them through answer() and expire(), comparing whole records so that a stray change to another
 * field shows up. The last tests cover the JSON of the full record, in object and in array form.
 */
#include "agent_ask.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "record_test_support.hpp"

namespace pellora::core {
namespace {

using testing::expect_golden;
using ::testing::HasSubstr;

using testing::at;
// Adds 86400 seconds, so 2024-05-03T00:00:00Z becomes 2024-05-04T00:00:00Z. The sum can fail,
// hence value(), which is fine for the fixed dates used here.
Timestamp plus_day(Timestamp t) {
    return t.add_seconds(86400).value();
}

using testing::read_error;

using testing::repeat;

// --- side effects, scopes and origins

TEST(SideEffectJson, EveryVariantHasOneGoldenForm) {
    // Shared by the snooze and reschedule rows, whose golden texts spell the same instant; change
    // one and the others must follow.
    const Timestamp until = at("2024-05-02T08:00:00Z");
    // The texts are a stored format: a unit variant has no "value" key at all, while a variant
    // with fields nests them under "value" in this exact order. Renaming a kind or a field breaks
    // reading of records written earlier.
    const std::vector<std::pair<SideEffect, std::string>> cases = {
        {SideEffect::None{}, R"({"kind":"none"})"},
        {SideEffect::ApproveCandidate{"c1"}, R"({"kind":"approve_candidate","value":{"candidate_id":"c1"}})"},
        {SideEffect::DismissCandidate{"c2"}, R"({"kind":"dismiss_candidate","value":{"candidate_id":"c2"}})"},
        {SideEffect::ResolveDecisionItem{"d1"},
         R"({"kind":"resolve_decision_item","value":{"decision_id":"d1"}})"},
        {SideEffect::DismissDecisionItem{"d1", DismissScope::Sender},
         R"({"kind":"dismiss_decision_item","value":{"decision_id":"d1","scope":"sender"}})"},
        {SideEffect::SnoozeWakeup{"w1", until},
         R"({"kind":"snooze_wakeup","value":{"wakeup_id":"w1","until":"2024-05-02T08:00:00Z"}})"},
        {SideEffect::OpenDeepLink{"/compose/outgoing_1"},
         R"({"kind":"open_deep_link","value":{"route":"/compose/outgoing_1"}})"},
        {SideEffect::CompleteAssignment{"a1"}, R"({"kind":"complete_assignment","value":{"id":"a1"}})"},
        {SideEffect::RescheduleAssignment{"a1", until},
         R"({"kind":"reschedule_assignment","value":{"id":"a1","until":"2024-05-02T08:00:00Z"}})"},
        {SideEffect::DismissAssignment{"a1"}, R"({"kind":"dismiss_assignment","value":{"id":"a1"}})"},
        {SideEffect::GrantBodyAccessOnce{"s1", "event", "e1"},
         R"({"kind":"grant_body_access_once","value":{"session_id":"s1","scope":"event","target":"e1"}})"},
        {SideEffect::GrantBodyAccessAlways{"s1", "sender", "a@b.c"},
         R"({"kind":"grant_body_access_always","value":{"session_id":"s1","scope":"sender","target":"a@b.c"}})"},
    };
    for (const auto& [effect, golden] : cases) {
        SCOPED_TRACE(golden);
        expect_golden(effect, golden);
    }
}

// Checks the reader alone, including inputs the writer would not produce, such as a null value on
// a unit variant, an extra key or the array form. Loosening or tightening a rule here changes
// which stored texts still load.
TEST(SideEffectJson, ReadingAcceptsAndRefusesAsTheRulesSay) {
    struct Case {
        std::string name;
        std::string text;
        // Also selects the branch of the loop below, so an accepted row leaves `error` empty.
        std::optional<SideEffect> accepted;  // none: refused with `error` in the message
        std::string error;
    };
    // Shape is strict but content is not. A missing or repeated field and an array in place of the
    // fields are refused, whereas an empty id, a past snooze time and any grant scope text pass
    // unchanged. The dismissal scope differs from the grant scope: it is a closed list, so
    // "everyone" fails there and is kept as plain text in a grant.
    const std::vector<Case> cases = {
        {"none with null value", R"({"kind":"none","value":null})", SideEffect::None{}, ""},
        {"none with an empty object", R"({"kind":"none","value":{}})", std::nullopt,
         "unit variant SideEffect::None"},
        {"approve without value", R"({"kind":"approve_candidate"})", std::nullopt, "missing field `value`"},
        {"approve without its id", R"({"kind":"approve_candidate","value":{}})", std::nullopt,
         "missing field `candidate_id`"},
        {"approve with an undeclared key",
         R"({"kind":"approve_candidate","value":{"candidate_id":"c1","note":1}})",
         SideEffect::ApproveCandidate{"c1"}, ""},
        {"approve as an array", R"({"kind":"approve_candidate","value":["c1"]})", std::nullopt,
         "struct variant SideEffect::ApproveCandidate"},
        {"dismissal without scope", R"({"kind":"dismiss_decision_item","value":{"decision_id":"d1"}})",
         std::nullopt, "missing field `scope`"},
        {"dismissal with a foreign scope",
         R"({"kind":"dismiss_decision_item","value":{"decision_id":"d1","scope":"everyone"}})", std::nullopt,
         "expected `single` or `sender`"},
        {"grant scope is free text",
         R"({"kind":"grant_body_access_once","value":{"session_id":"s","scope":"Event","target":"t"}})",
         SideEffect::GrantBodyAccessOnce{"s", "Event", "t"}, ""},
        {"grant scope everyone",
         R"({"value":{"target":"t","scope":"everyone","session_id":"s"},"kind":"grant_body_access_always"})",
         SideEffect::GrantBodyAccessAlways{"s", "everyone", "t"}, ""},
        {"snooze to a bad time", R"({"kind":"snooze_wakeup","value":{"wakeup_id":"w1","until":"tomorrow"}})",
         std::nullopt, ""},
        {"snooze into the past",
         R"({"kind":"snooze_wakeup","value":{"wakeup_id":"w1","until":"2001-01-01T00:00:00Z"}})",
         SideEffect::SnoozeWakeup{"w1", at("2001-01-01T00:00:00Z")}, ""},
        {"empty ids are kept", R"({"kind":"complete_assignment","value":{"id":""}})",
         SideEffect::CompleteAssignment{""}, ""},
        {"a repeated field", R"({"kind":"open_deep_link","value":{"route":"/a","route":"/b"}})", std::nullopt,
         "duplicate field `route`"},
        {"kind in other case", R"({"kind":"None"})", std::nullopt, "unknown variant `None`"},
        {"kind as a number", R"({"kind":0})", std::nullopt, ""},
        {"array form", R"(["open_deep_link",{"route":"/x"}])", SideEffect::OpenDeepLink{"/x"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reads from text rather than from a parsed tree, because the repeated "route" row needs
        // both keys to reach the reader.
        auto r = from_json_text<SideEffect>(c.text);
        if (c.accepted) {
            // ASSERT rather than EXPECT, since the next line dereferences the result. A failure
            // here ends the whole test, so later rows do not run.
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, *c.accepted);
        } else {
            ASSERT_FALSE(r);
            // An empty `error` is a substring of any message, so rows such as "kind as a number"
            // demand a refusal without fixing its wording.
            EXPECT_THAT(r.error().message, HasSubstr(c.error));
        }
    }
    // An unknown kind lists all twelve texts in declaration order.
    EXPECT_THAT(
        read_error<SideEffect>(R"({"kind":"approve"})"),
        HasSubstr("`none`, `approve_candidate`, `dismiss_candidate`, `resolve_decision_item`, "
                  "`dismiss_decision_item`, `snooze_wakeup`, `open_deep_link`, `complete_assignment`, "
                  "`reschedule_assignment`, `dismiss_assignment`, `grant_body_access_once`, "
                  "`grant_body_access_always`"));
}

// Unlike a side effect, an origin carries its id directly as the "value" string, with no object
// around it. An empty id is still written, which keeps it distinct from the manual origin, where
// "value" is left out.
TEST(AskOriginJson, GoldenFormsAndRefusals) {
    expect_golden(AskOrigin{AskOrigin::HarnessRun{"run_1"}}, R"({"kind":"harness_run","value":"run_1"})");
    expect_golden(AskOrigin{AskOrigin::Candidate{"c1"}}, R"({"kind":"candidate","value":"c1"})");
    expect_golden(AskOrigin{AskOrigin::Wakeup{"w1"}}, R"({"kind":"wakeup","value":"w1"})");
    expect_golden(AskOrigin{AskOrigin::Assignment{"a1"}}, R"({"kind":"assignment","value":"a1"})");
    expect_golden(AskOrigin{AskOrigin::Manual{}}, R"({"kind":"manual"})");
    expect_golden(AskOrigin{AskOrigin::Wakeup{""}}, R"({"kind":"wakeup","value":""})");

    // A unit variant takes both an absent and a null value, and both give the same origin.
    EXPECT_EQ(from_json_text<AskOrigin>(R"({"kind":"manual","value":null})").value(),
              AskOrigin{AskOrigin::Manual{}});
    EXPECT_EQ(from_json_text<AskOrigin>(R"(["manual",null])").value(), AskOrigin{AskOrigin::Manual{}});
    // The array form is positional, so even a unit variant has to fill its second place with null;
    // one element alone is a length error.
    EXPECT_THAT(read_error<AskOrigin>(R"(["manual"])"), HasSubstr("invalid length 1"));
    EXPECT_THAT(read_error<AskOrigin>(R"({"kind":"wakeup"})"), HasSubstr("missing field `value`"));
    // Null stands for "no content" on the manual origin only; for an origin with an id it is a
    // type error, not an empty id.
    EXPECT_THAT(read_error<AskOrigin>(R"({"kind":"wakeup","value":null})"), HasSubstr("invalid type: null"));
    EXPECT_THAT(read_error<AskOrigin>(R"({"kind":"wakeup","value":7})"), HasSubstr("invalid type"));
    EXPECT_THAT(read_error<AskOrigin>(R"({"kind":"Manual"})"),
                HasSubstr("expected one of `harness_run`, `candidate`, `wakeup`, `assignment`, `manual`"));
    EXPECT_THAT(read_error<AskOrigin>(R"({"kind":"manual","value":"x"})"),
                HasSubstr("unit variant AskOrigin::Manual"));
    EXPECT_THAT(read_error<AskOrigin>("5"), HasSubstr("adjacently tagged enum AskOrigin"));
}

// Two origins match when both the variant and the id match. The same "c1" under candidate and
// wakeup differs, and "a1" differs from "A1" because ids are not case-folded.
TEST(AskOrigin, EqualityIsVariantAndIdByteForByte) {
    struct Case {
        std::string name;
        AskOrigin a;
        AskOrigin b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"same candidate", AskOrigin::Candidate{"c1"}, AskOrigin::Candidate{"c1"}, true},
        {"same text, other variant", AskOrigin::Candidate{"c1"}, AskOrigin::Wakeup{"c1"}, false},
        {"other id", AskOrigin::Wakeup{"w1"}, AskOrigin::Wakeup{"w2"}, false},
        {"ids differing in case", AskOrigin::Assignment{"a1"}, AskOrigin::Assignment{"A1"}, false},
        {"two manual origins", AskOrigin::Manual{}, AskOrigin::Manual{}, true},
        {"manual and an empty id", AskOrigin::Manual{}, AskOrigin::HarnessRun{""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        // Repeats the comparison with the sides swapped, so an equality that depends on operand
        // order fails.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

// --- channel plans and urgency

TEST(ChannelPlanJson, TaggedReadingRules) {
    // The seconds sit in a named field inside "value", not as a bare number, so the content stays
    // an object; the table below refuses the array [300].
    expect_golden(ChannelPlan{ChannelPlan::BubbleThenSentinel{300}},
                  R"({"kind":"bubble_then_sentinel","value":{"bubble_ttl_seconds":300}})");
    expect_golden(ChannelPlan{ChannelPlan::SentinelOnly{}}, R"({"kind":"sentinel_only"})");
    expect_golden(ChannelPlan{ChannelPlan::InlineOnly{}}, R"({"kind":"inline_only"})");

    const ChannelPlan bubble = ChannelPlan::BubbleThenSentinel{300};
    const ChannelPlan sentinel = ChannelPlan::SentinelOnly{};
    struct Case {
        std::string name;
        std::string text;
        std::optional<ChannelPlan> accepted;
        std::string error;
    };
    // Covers the order and repetition of keys as well as their values. "value" may come before
    // "kind", so its content must be held until the variant is known, and a key repeated inside
    // that held content must still be noticed. The time to live is an unsigned 32-bit count:
    // 4294967296 is one past the largest value, and 300.0 is refused although it equals a whole
    // number.
    const std::vector<Case> cases = {
        {"unit with null value", R"({"kind":"sentinel_only","value":null})", sentinel, ""},
        {"null value first", R"({"value":null,"kind":"sentinel_only"})", sentinel, ""},
        {"unit with an empty object", R"({"kind":"sentinel_only","value":{}})", std::nullopt,
         "unit variant ChannelPlan::SentinelOnly"},
        {"value first", R"({"value":{"bubble_ttl_seconds":300},"kind":"bubble_then_sentinel"})", bubble, ""},
        {"value first with a repeated key inside",
         R"({"value":{"bubble_ttl_seconds":1,"bubble_ttl_seconds":2},"kind":"bubble_then_sentinel"})",
         std::nullopt, "duplicate field `bubble_ttl_seconds`"},
        {"bubble without value", R"({"kind":"bubble_then_sentinel"})", std::nullopt, "missing field `value`"},
        {"bubble content as array", R"({"kind":"bubble_then_sentinel","value":[300]})", std::nullopt,
         "struct variant ChannelPlan::BubbleThenSentinel"},
        {"fractional seconds", R"({"kind":"bubble_then_sentinel","value":{"bubble_ttl_seconds":300.0}})",
         std::nullopt, "invalid type"},
        {"negative seconds", R"({"kind":"bubble_then_sentinel","value":{"bubble_ttl_seconds":-1}})",
         std::nullopt, "-1"},
        {"seconds beyond 32 bits",
         R"({"kind":"bubble_then_sentinel","value":{"bubble_ttl_seconds":4294967296}})", std::nullopt,
         "4294967296"},
        {"undeclared key skipped", R"({"kind":"sentinel_only","note":"x"})", sentinel, ""},
        {"two kinds", R"({"kind":"sentinel_only","kind":"inline_only"})", std::nullopt,
         "duplicate field `kind`"},
        {"two values", R"({"kind":"bubble_then_sentinel","value":{"bubble_ttl_seconds":1},"value":null})",
         std::nullopt, "duplicate field `value`"},
        {"no kind", R"({"value":null})", std::nullopt, "missing field `kind`"},
        {"array form", R"(["bubble_then_sentinel",{"bubble_ttl_seconds":300}])", bubble, ""},
        {"array form of a unit needs its null", R"(["sentinel_only"])", std::nullopt, "invalid length 1"},
        {"array form of a unit", R"(["sentinel_only",null])", sentinel, ""},
        {"array form too long", R"(["sentinel_only",null,null])", std::nullopt, "invalid length"},
        {"kind as a number", R"({"kind":0})", std::nullopt, ""},
        {"kind in other case", R"({"kind":"Sentinel_Only"})", std::nullopt,
         "expected one of `bubble_then_sentinel`, `sentinel_only`, `inline_only`"},
        {"kind as one-key object", R"({"kind":{"inline_only":null}})", ChannelPlan::InlineOnly{}, ""},
        {"not an enum", R"("sentinel_only")", std::nullopt, "adjacently tagged enum ChannelPlan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two "kind" keys are refused on this path because the text itself is read; the tree-based
        // test further down gives the opposite result for the same input.
        auto r = from_json_text<ChannelPlan>(c.text);
        if (c.accepted) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, *c.accepted);
        } else {
            ASSERT_FALSE(r);
            EXPECT_THAT(r.error().message, HasSubstr(c.error));
        }
    }
}

// nlohmann::json::parse stores one entry per key and the later one wins, so the tree holds just
// "inline_only" and from_json_value cannot see that a key was repeated. Code that must refuse
// duplicates has to read from text.
TEST(ChannelPlanJson, AValueTreeKeepsTheLastOfRepeatedKinds) {
    auto tree = nlohmann::json::parse(R"({"kind":"sentinel_only","kind":"inline_only"})");
    EXPECT_EQ(from_json_value<ChannelPlan>(tree).value(), ChannelPlan{ChannelPlan::InlineOnly{}});
}

TEST(AskUrgencyJson, TextOrOneKeyObject) {
    EXPECT_EQ(to_json_text(AskUrgency::Today).value(), R"("today")");
    EXPECT_EQ(from_json_text<AskUrgency>(R"("today")").value(), AskUrgency::Today);
    // A variant without content may also be written as an object with its name as the key and null
    // as the value.
    EXPECT_EQ(from_json_text<AskUrgency>(R"({"today":null})").value(), AskUrgency::Today);
    // Two keys would name two variants, so the object form must hold exactly one.
    EXPECT_FALSE(from_json_text<AskUrgency>(R"({"today":null,"now":null})"));
    EXPECT_FALSE(from_json_text<AskUrgency>("1"));
    EXPECT_THAT(read_error<AskUrgency>(R"("Today")"),
                HasSubstr("expected one of `now`, `today`, `whenever`"));
}

// --- the ask record

class AgentAskTest : public ::testing::Test {
protected:
    // Declaration order matters for these three members: the clock is built from clock_time and
    // the guard from the clock, and C++ initialises members in the order they are declared.
    Timestamp clock_time = at("2024-05-01T08:30:15Z");
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(clock_time);
    // Puts the fake clock in force for the length of one test. create() and answer() take their
    // times from it, which lets the tests compare created_at and answered_at exactly.
    time::ScopedClock guard{clock};

    // Fills the parts that most tests do not care about: no context, no options, a manual origin.
    // It returns the result unopened so that the validation tests can look at the error.
    static CoreResult<AgentAsk> make(AskKind kind, AskUrgency urgency, std::string question,
                                     std::optional<Timestamp> expires_at = std::nullopt) {
        return AgentAsk::create(kind, urgency, std::move(question), {}, {}, AskOrigin::Manual{}, expires_at);
    }
    // Builds a valid pending ask and then overwrites its status, which reaches states such as
    // Superseded without going through a transition. Other fields keep their fresh values, so an
    // Answered ask from here has no answer stored.
    static AgentAsk open_ask(AskStatus status, AskKind kind = AskKind::Clarification) {
        auto ask = make(kind, AskUrgency::Today, "Reply to the supplier?").value();
        ask.status = status;
        return ask;
    }
};

TEST_F(AgentAskTest, CreateFillsAPendingAsk) {
    std::vector<ContextRef> refs = {{ContextKind::Event, "event_1", "Invoice"}};
    std::vector<AskOption> options = {{"yes", "Approve", SideEffect::ApproveCandidate{"c1"}},
                                      {"no", "Reject", SideEffect::DismissCandidate{"c1"}}};
    // The question has white space at both ends, to show that create() stores the trimmed text,
    // while references, options and origin must come back as given.
    auto ask = AgentAsk::create(AskKind::Nudge, AskUrgency::Now, "  Chase the invoice?\n", refs, options,
                                AskOrigin::Candidate{"c1"}, at("2024-05-02T00:00:00Z"));
    ASSERT_TRUE(ask) << ask.error().display();
    EXPECT_EQ(ask->id.rfind("ask_", 0), 0u);
    // The id is compared by shape because its tail is generated: four characters of prefix "ask_"
    // plus 32 more, 36 in total.
    EXPECT_EQ(ask->id.size(), 4u + 32u);
    EXPECT_EQ(ask->question, "Chase the invoice?");
    EXPECT_EQ(ask->context_refs, refs);
    EXPECT_EQ(ask->options, options);
    EXPECT_EQ(ask->origin, AskOrigin{AskOrigin::Candidate{"c1"}});
    EXPECT_EQ(ask->status, AskStatus::Pending);
    EXPECT_EQ(ask->created_at, clock_time);
    EXPECT_EQ(ask->expires_at, at("2024-05-02T00:00:00Z"));
    // The three optionals are joined with ||, so a single one holding a value makes the check
    // fail.
    EXPECT_FALSE(ask->bubble_shown_at || ask->answered_at || ask->answered_with);
}

TEST_F(AgentAskTest, QuestionAndExpiryChecksInOrder) {
    // Each of these characters takes three bytes in UTF-8, so 200 of them are 600 bytes. A limit
    // counted in bytes would wrongly refuse this string.
    const std::string han200 = repeat("问", 200);
    struct Case {
        std::string name;
        AskKind kind;
        std::string question;
        bool with_expiry;
        std::string error;  // empty: accepted
        std::string stored;
    };
    // The limit applies after trimming, and trimming covers Unicode spaces such as U+3000 and
    // U+00A0, not just ASCII ones. The row with an approval, an expiry and an empty question
    // breaks two rules at once and expects the question error, which fixes the order of the
    // checks.
    const std::vector<Case> cases = {
        {"200 Chinese characters (600 bytes)", AskKind::Clarification, han200, false, "", han200},
        {"201 characters", AskKind::Clarification, han200 + "问", false,
         "agent ask question must be 1..=200 chars", ""},
        {"200 characters inside white space", AskKind::Clarification, "\u3000\n " + han200 + "\t\u00a0",
         false, "", han200},
        {"inner white space stays", AskKind::Nudge, " a  b ", false, "", "a  b"},
        {"only white space", AskKind::Clarification, " \t\n\u3000", false,
         "agent ask question must be 1..=200 chars", ""},
        {"empty", AskKind::Nudge, "", false, "agent ask question must be 1..=200 chars", ""},
        {"approval with expiry", AskKind::Approval, "Approve rule?", true,
         "approval asks must not expire automatically", ""},
        {"approval with expiry and empty question", AskKind::Approval, "", true,
         "agent ask question must be 1..=200 chars", ""},
        {"approval without expiry", AskKind::Approval, "Approve rule?", false, "", "Approve rule?"},
        {"other kinds keep any expiry", AskKind::Confirmation, "Send now?", true, "", "Send now?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expiry lies years before the fixture's clock of 2024, and a confirmation still
        // accepts it: create() does not compare the expiry with the current time.
        auto expiry = c.with_expiry ? std::optional(at("2020-01-01T00:00:00Z")) : std::nullopt;
        auto ask = make(c.kind, AskUrgency::Today, c.question, expiry);
        if (c.error.empty()) {
            ASSERT_TRUE(ask) << ask.error().display();
            EXPECT_EQ(ask->question, c.stored);
            EXPECT_EQ(ask->expires_at, expiry);
        } else {
            ASSERT_FALSE(ask);
            // Compares the whole error, its kind included; the next line fixes the displayed form,
            // which puts "validation error: " before the message.
            EXPECT_EQ(ask.error(), CoreError::validation(c.error));
            EXPECT_EQ(ask.error().display(), "validation error: " + c.error);
        }
    }
}

// The caller never passes a channel plan; create() derives it from kind and urgency. For a nudge,
// Now gives a bubble of 120 seconds, Today one of 600, and Whenever no bubble. Approval,
// confirmation and blocking clarification ignore the urgency.
TEST_F(AgentAskTest, ChannelPlanFollowsKindAndUrgency) {
    const ChannelPlan sentinel = ChannelPlan::SentinelOnly{};
    const ChannelPlan inline_only = ChannelPlan::InlineOnly{};
    auto bubble = [](uint32_t s) { return ChannelPlan{ChannelPlan::BubbleThenSentinel{s}}; };
    struct Row {
        AskKind kind;
        ChannelPlan now, today, whenever;
    };
    const std::vector<Row> table = {
        {AskKind::Clarification, bubble(300), sentinel, sentinel},
        {AskKind::Approval, sentinel, sentinel, sentinel},
        {AskKind::Confirmation, inline_only, inline_only, inline_only},
        {AskKind::Nudge, bubble(120), bubble(600), sentinel},
        {AskKind::BlockingClarification, inline_only, inline_only, inline_only},
    };
    for (const auto& row : table) {
        // Pairs each urgency with its column, so one table row yields three asks. A new urgency
        // needs a column in Row and a pair here, or it goes untested.
        for (auto [urgency, expected] :
             {std::pair{AskUrgency::Now, row.now}, std::pair{AskUrgency::Today, row.today},
              std::pair{AskUrgency::Whenever, row.whenever}}) {
            SCOPED_TRACE(std::string(enum_text(row.kind)) + " / " + std::string(enum_text(urgency)));
            auto ask = make(row.kind, urgency, "Question?");
            ASSERT_TRUE(ask);
            EXPECT_EQ(ask->channel_plan, expected);
            EXPECT_EQ(ask->urgency, urgency);
        }
    }
}

// Answered, Expired and Superseded are final. Dismissed is not: an ask that was waved away can
// still be answered later.
TEST_F(AgentAskTest, AnswerTransitions) {
    struct Case {
        AskStatus from;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {AskStatus::Pending, true},   {AskStatus::BubbleShown, true}, {AskStatus::Dismissed, true},
        {AskStatus::Answered, false}, {AskStatus::Expired, false},    {AskStatus::Superseded, false},
    };
    // The asks below have no options, yet "yes" is accepted as the option key: answer() records
    // the key without looking it up in the ask.
    const AskAnswer answer{"yes", "fine", AnswerChannel::Bubble};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(enum_text(c.from)));
        auto ask = open_ask(c.from);
        ask.channel_plan = ChannelPlan::BubbleThenSentinel{300};
        // Gives the plan and the bubble time values that differ from a fresh ask, so the
        // comparison below would catch answer() clearing or resetting them.
        ask.bubble_shown_at = at("2024-05-01T08:31:00Z");
        EXPECT_EQ(ask.can_be_answered(), c.succeeds);
        // The snapshot is taken before the clock moves and before answer() runs, since both
        // outcomes are measured against it.
        auto before = ask;
        clock->set(at("2024-05-01T09:00:00Z"));

        auto r = ask.answer(answer);
        if (c.succeeds) {
            ASSERT_TRUE(r);
            // Starts from the snapshot and changes the three fields that answering may touch;
            // equality of the whole record then proves that the rest stayed as it was.
            auto expected = before;
            expected.status = AskStatus::Answered;
            expected.answered_at = at("2024-05-01T09:00:00Z");
            expected.answered_with = answer;
            EXPECT_EQ(ask, expected);
            EXPECT_FALSE(ask.can_be_answered());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), CoreError::validation("agent ask is already terminal"));
            // A refused answer must leave no trace, so the check on the state has to come before
            // any assignment in answer().
            EXPECT_EQ(ask, before);
        }
        // Winds the clock back so that the next row's ask is again created at 08:30:15, before its
        // bubble and answer times.
        clock->set(clock_time);
    }
}

TEST_F(AgentAskTest, ASecondAnswerKeepsTheFirst) {
    auto ask = open_ask(AskStatus::Pending);
    ASSERT_TRUE(ask.answer({"yes", std::nullopt, AnswerChannel::SentinelList}));
    auto first = ask;
    // Moves the time on so that a second answer which wrongly updated answered_at would differ
    // from the first; at the same instant the change would be invisible.
    ASSERT_TRUE(clock->advance_seconds(60));
    auto again = ask.answer({"no", "changed my mind", AnswerChannel::Chat});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "agent ask is already terminal");
    EXPECT_EQ(ask, first);
}

// Expiry applies to Pending and BubbleShown asks. Dismissed stays as it is here although it can
// still be answered, so the two transitions do not share one set of starting states.
TEST_F(AgentAskTest, ExpireTransitions) {
    const Timestamp expiry = at("2024-05-03T00:00:00Z");
    // The last instant before the expiry, 2024-05-02T23:59:59.999999999Z. With the row that passes
    // the expiry itself, it shows that an ask expires when now equals expires_at, at full
    // nanosecond precision.
    const Timestamp just_before = Timestamp::from_unix(expiry.unix_seconds() - 1, 999999999).value();
    struct Case {
        std::string name;
        AskKind kind;
        AskStatus from;
        std::optional<Timestamp> expires_at;
        Timestamp now;
        AskStatus to;
    };
    const std::vector<Case> cases = {
        {"pending at its expiry", AskKind::Clarification, AskStatus::Pending, expiry, expiry,
         AskStatus::Expired},
        {"one nanosecond early", AskKind::Clarification, AskStatus::Pending, expiry, just_before,
         AskStatus::Pending},
        {"bubble shown, past expiry", AskKind::Nudge, AskStatus::BubbleShown, expiry, plus_day(expiry),
         AskStatus::Expired},
        {"dismissed stays", AskKind::Nudge, AskStatus::Dismissed, expiry, plus_day(expiry),
         AskStatus::Dismissed},
        {"answered stays", AskKind::Nudge, AskStatus::Answered, expiry, plus_day(expiry),
         AskStatus::Answered},
        {"superseded stays", AskKind::Nudge, AskStatus::Superseded, expiry, plus_day(expiry),
         AskStatus::Superseded},
        {"stored approval never expires", AskKind::Approval, AskStatus::Pending, expiry, plus_day(expiry),
         AskStatus::Pending},
        {"no expiry", AskKind::Clarification, AskStatus::Pending, std::nullopt, plus_day(expiry),
         AskStatus::Pending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ask = open_ask(c.from, c.kind);
        ask.expires_at = c.expires_at;  // for an approval this can only come from a stored record
        auto expected = ask;
        expected.status = c.to;
        // The time is passed in rather than read from the clock, so the fixture's clock has no
        // influence on these rows. The call gives no result; an ask that may not expire is simply
        // left unchanged.
        ask.expire(c.now);
        EXPECT_EQ(ask, expected);
    }
}

TEST_F(AgentAskTest, AFreshAskIsWrittenWithEveryKey) {
    auto ask = make(AskKind::Nudge, AskUrgency::Today, "Chase the invoice?").value();
    // The generated id differs between runs, so a fixed one replaces it before the exact text is
    // compared. created_at needs no such step because it comes from the fake clock.
    ask.id = "ask_0123456789abcdef0123456789abcdef";
    // Fixes key order and the treatment of absent values: unset optionals are written as null and
    // empty lists as [], not left out. The 600 seconds are the plan derived for a nudge with
    // urgency Today.
    const std::string golden =
        R"({"id":"ask_0123456789abcdef0123456789abcdef","kind":"nudge","urgency":"today",)"
        R"("question":"Chase the invoice?","context_refs":[],"options":[],"origin":{"kind":"manual"},)"
        R"("channel_plan":{"kind":"bubble_then_sentinel","value":{"bubble_ttl_seconds":600}},"status":"pending",)"
        R"("created_at":"2024-05-01T08:30:15Z","expires_at":null,"bubble_shown_at":null,"answered_at":null,)"
        R"("answered_with":null})";
    expect_golden(ask, golden);

    auto plain = make(AskKind::Clarification, AskUrgency::Whenever, "Q?").value();
    EXPECT_THAT(to_json_text(plain).value(), HasSubstr(R"("channel_plan":{"kind":"sentinel_only"},)"));
}

// Uses an approval without an expiry, as create() demands, and mixes present and absent optionals
// with non-ASCII labels, so a loss in either direction breaks equality.
TEST_F(AgentAskTest, AFullAskReadsBackEqual) {
    auto ask = AgentAsk::create(AskKind::Approval, AskUrgency::Now, "Approve the rule for 发票?",
                                {{ContextKind::Candidate, "rule_candidate_1", std::nullopt},
                                 {ContextKind::OutgoingMessage, "outgoing_1", "草稿"}},
                                {{"approve", "批准", SideEffect::ApproveCandidate{"rule_candidate_1"}},
                                 {"ignore", "忽略", SideEffect::None{}}},
                                AskOrigin::Candidate{"rule_candidate_1"}, std::nullopt)
                   .value();
    ask.status = AskStatus::Answered;
    // One time has half a second and the next a single nanosecond, so a writer or reader that
    // rounds to milliseconds would not give the same record back.
    ask.bubble_shown_at = at("2024-05-01T08:31:00.5Z");
    ask.answered_at = at("2024-05-01T08:32:00.000000001Z");
    ask.answered_with = AskAnswer{"approve", std::nullopt, AnswerChannel::InlineDrawer};
    auto text = to_json_text(ask).value();
    EXPECT_THAT(text,
                HasSubstr(R"("context_refs":[{"kind":"candidate","id":"rule_candidate_1","label":null},)"
                          R"({"kind":"outgoing_message","id":"outgoing_1","label":"草稿"}])"));
    EXPECT_THAT(
        text,
        HasSubstr(R"("answered_with":{"option_key":"approve","note":null,"answered_via":"inline_drawer"})"));
    EXPECT_EQ(from_json_text<AgentAsk>(text).value(), ask);
    // Repeats the round trip through a JSON value, a separate route from the text one above.
    EXPECT_EQ(from_json_value<AgentAsk>(to_json_value(ask).value()).value(), ask);
}

TEST(AgentAskJson, ReadingTheRecord) {
    // Head and tail are two halves of one valid object. A case puts extra members between them,
    // each ending in a comma, to add or repeat a key without spelling out the record again.
    const std::string base_head = R"({"id":"ask_1","kind":"clarification","urgency":"now","question":"Q?",)";
    const std::string base_tail =
        R"("origin":{"kind":"manual"},"channel_plan":{"kind":"inline_only"},"status":"pending",)"
        R"("created_at":"2024-05-01T08:30:15Z"})";

    // The writer emits every key, but the reader does without the lists and the nullable fields:
    // absent lists become empty and absent optionals stay unset.
    auto minimal = from_json_text<AgentAsk>(base_head + base_tail);
    ASSERT_TRUE(minimal) << minimal.error().display();
    EXPECT_TRUE(minimal->context_refs.empty());
    EXPECT_TRUE(minimal->options.empty());
    EXPECT_FALSE(minimal->expires_at || minimal->bubble_shown_at || minimal->answered_at ||
                 minimal->answered_with);

    // A reference without a label reads the same as one whose label is null.
    auto unlabelled = from_json_text<AgentAsk>(
        base_head + R"("context_refs":[{"kind":"sender","id":"a@b.c"}],)" + base_tail);
    ASSERT_TRUE(unlabelled);
    EXPECT_EQ(unlabelled->context_refs,
              (std::vector<ContextRef>{{ContextKind::Sender, "a@b.c", std::nullopt}}));

    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    std::string no_origin = base_head + base_tail;
    // Cuts out the origin member together with its trailing comma, so that the remainder is still
    // valid JSON and the reader fails on the missing field, not on syntax. The literal must match
    // base_tail exactly, or the erased length is wrong.
    no_origin.erase(no_origin.find(R"("origin")"), std::string(R"("origin":{"kind":"manual"},)").size());
    // A list may be absent but not null, in contrast to the optional fields. The bubble plan and
    // option rows show that errors from nested types come through with their own messages.
    const std::vector<Case> cases = {
        {"no origin", no_origin, "missing field `origin`"},
        {"null context list", base_head + R"("context_refs":null,)" + base_tail, "invalid type: null"},
        {"bubble plan without value",
         base_head +
             R"("origin":{"kind":"manual"},"channel_plan":{"kind":"bubble_then_sentinel"},"status":"pending",)"
             R"("created_at":"2024-05-01T08:30:15Z"})",
         "missing field `value`"},
        {"option without side effect", base_head + R"("options":[{"key":"k","label":"l"}],)" + base_tail,
         "missing field `side_effect`"},
        {"context kind outside the list",
         base_head + R"("context_refs":[{"kind":"mail","id":"x"}],)" + base_tail, "`outgoing_message`"},
        {"not an object", "[]", "struct AgentAsk"},
        {"repeated question", base_head + R"("question":"again",)" + base_tail, "duplicate field `question`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(read_error<AgentAsk>(c.text), HasSubstr(c.error));
    }
}

TEST(AgentAskJson, ArrayForms) {
    // Holds the ten required places, from id to created_at, and leaves the bracket open so that
    // the cases below can add trailing elements before closing it.
    const std::string ten =
        R"(["ask_1","nudge","today","Q?",[],[],{"kind":"manual"},{"kind":"sentinel_only"},"pending",)"
        R"("2024-05-01T08:30:15Z")";
    auto r = from_json_text<AgentAsk>(ten + "]");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->kind, AskKind::Nudge);
    EXPECT_FALSE(r->expires_at);
    // The four nulls stand for expires_at, bubble_shown_at, answered_at and answered_with, which
    // makes 14 elements, the full length; one more gives the refused length of 15.
    EXPECT_TRUE(from_json_text<AgentAsk>(ten + R"(,null,null,null,null])"));
    EXPECT_THAT(read_error<AgentAsk>(ten + R"(,null,null,null,null,null])"), HasSubstr("invalid length 15"));
    // Nine elements, ending at the status: created_at is missing, and unlike the trailing
    // optionals it has no default.
    EXPECT_THAT(read_error<AgentAsk>(R"(["ask_1","nudge","today","Q?",[],[],{"kind":"manual"},)"
                                     R"({"kind":"sentinel_only"},"pending"])"),
                HasSubstr("struct AgentAsk with 14 elements"));

    // The label is last and optional, so two elements are enough here, while a reference without
    // its id is refused.
    EXPECT_EQ(from_json_text<ContextRef>(R"(["thread","t1"])").value(),
              (ContextRef{ContextKind::Thread, "t1", {}}));
    EXPECT_THAT(read_error<ContextRef>(R"(["thread"])"), HasSubstr("struct ContextRef with 3 elements"));
    EXPECT_EQ(from_json_text<AskOption>(R"(["k","l",{"kind":"none"}])").value(),
              (AskOption{"k", "l", SideEffect::None{}}));
    EXPECT_THAT(read_error<AskOption>(R"(["k","l"])"), HasSubstr("struct AskOption with 3 elements"));
    // The note is optional but stands before the channel, so in array form it cannot be skipped:
    // null holds its place. Dropping the last element instead leaves the channel missing, which is
    // refused.
    EXPECT_EQ(from_json_text<AskAnswer>(R"(["k",null,"chat"])").value(),
              (AskAnswer{"k", std::nullopt, AnswerChannel::Chat}));
    EXPECT_THAT(read_error<AskAnswer>(R"(["k",null])"), HasSubstr("struct AskAnswer with 3 elements"));
}

}  // namespace
}  // namespace pellora::core
