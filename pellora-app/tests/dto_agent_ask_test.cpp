// Agent asks as the interface and the chat agent receive them.
#include <gtest/gtest.h>

#include "dto/agent_asks.hpp"
#include "dto_test_support.hpp"

namespace pellora::app {
namespace {

using core::AgentAsk;
using core::SideEffect;

// Builds core agent asks, turns them into AgentAskDto through from, and compares the printed JSON
// with fixed text, so a renamed, reordered or added key fails a test. manual_ask supplies the
// smallest ask, with its optional times and context references left unset. The second test fills
// those in on its own copy and swaps in alternatives that carry payloads. Top-level keys are
// camelCase, while nested objects keep snake_case names such as side_effect.
AgentAsk manual_ask() {
    AgentAsk a;
    a.id = "ask_1";
    a.kind = core::AskKind::Clarification;
    a.urgency = core::AskUrgency::Today;
    a.question = "这封邮件要回复吗？";
    // An alternative without data prints only its kind, so this side effect becomes
    // {"kind":"none"} with no value key.
    a.options = {{"none", "不用", SideEffect{SideEffect::None{}}}};
    a.origin = core::AskOrigin{core::AskOrigin::Manual{}};
    a.channel_plan = core::ChannelPlan{core::ChannelPlan::SentinelOnly{}};
    a.created_at = ts("2026-03-01T08:00:00Z");
    return a;
}

TEST(AgentAskDto, GoldenTextOfAManualAsk) {
    const auto dto = AgentAskDto::from(manual_ask());
    // The count includes the three unset times, which print as null instead of being dropped.
    EXPECT_EQ(key_count(dto), 13u);
    EXPECT_EQ(text_of(dto),
              R"({"id":"ask_1","kind":"clarification","urgency":"today","question":"这封邮件要回复吗？",)"
              R"("contextRefs":[],"options":[{"key":"none","label":"不用","side_effect":{"kind":"none"}}],)"
              R"("origin":{"kind":"manual"},"channelPlan":{"kind":"sentinel_only"},"status":"pending",)"
              R"("createdAt":"2026-03-01T08:00:00Z","expiresAt":null,"bubbleShownAt":null,"answeredAt":null})");
}

TEST(AgentAskDto, AnsweredAskCarriesNoAnswerDetails) {
    AgentAsk a = manual_ask();
    a.kind = core::AskKind::Approval;
    a.urgency = core::AskUrgency::Now;
    a.context_refs = {{core::ContextKind::OutgoingMessage, "outgoing_1", "草稿"}};
    a.options = {{"approve", "批准", SideEffect{SideEffect::ApproveCandidate{"assignment_candidate_1"}}},
                 {"later", "稍后", SideEffect{SideEffect::SnoozeWakeup{"wakeup_1", ts("2026-03-02T08:00:00Z")}}}};
    // A payload that is one plain value prints bare, as "value":"run_1", while a payload with
    // named fields prints as an object, as bubble_ttl_seconds does below.
    a.origin = core::AskOrigin{core::AskOrigin::HarnessRun{"run_1"}};
    a.channel_plan = core::ChannelPlan{core::ChannelPlan::BubbleThenSentinel{120}};
    a.status = core::AskStatus::Answered;
    a.expires_at = ts("2026-03-03T08:00:00Z");
    a.bubble_shown_at = ts("2026-03-01T08:00:05Z");
    a.answered_at = ts("2026-03-01T08:01:00Z");
    // The answer is filled in so that its absence from the output proves something; only status
    // and answeredAt show that the ask was answered.
    a.answered_with = core::AskAnswer{"approve", "好的", core::AnswerChannel::Bubble};
    const auto dto = AgentAskDto::from(a);
    const std::string text = text_of(dto);
    EXPECT_EQ(text,
              R"({"id":"ask_1","kind":"approval","urgency":"now","question":"这封邮件要回复吗？",)"
              R"("contextRefs":[{"kind":"outgoing_message","id":"outgoing_1","label":"草稿"}],)"
              R"("options":[{"key":"approve","label":"批准","side_effect":{"kind":"approve_candidate",)"
              R"("value":{"candidate_id":"assignment_candidate_1"}}},{"key":"later","label":"稍后",)"
              R"("side_effect":{"kind":"snooze_wakeup","value":{"wakeup_id":"wakeup_1","until":"2026-03-02T08:00:00Z"}}}],)"
              R"("origin":{"kind":"harness_run","value":"run_1"},)"
              R"("channelPlan":{"kind":"bubble_then_sentinel","value":{"bubble_ttl_seconds":120}},"status":"answered",)"
              R"("createdAt":"2026-03-01T08:00:00Z","expiresAt":"2026-03-03T08:00:00Z",)"
              R"("bubbleShownAt":"2026-03-01T08:00:05Z","answeredAt":"2026-03-01T08:01:00Z"})");
    // The note is searched for because it occurs in no other field; the key "approve" is also an
    // option key and would be found anyway.
    EXPECT_EQ(text.find("好的"), std::string::npos);
    // The value form sorts its keys, so answeredAt comes first here, while the direct text starts
    // with id.
    EXPECT_TRUE(value_text_of(dto).starts_with(R"({"answeredAt":"2026-03-01T08:01:00Z","bubbleShownAt":)"));
}

}  // namespace
}  // namespace pellora::app
