/*
 * Tests the values that a classification produces: how importance is read from JSON, which results
 * validate refuses, and how route details are attached. The tests of ClassificationResult start
 * from the same valid object and change it, so a failure points to the change made.
 */
#include "classifier.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "record_test_support.hpp"

namespace pellora::core {
namespace {

// Matching is case-sensitive, and an unlisted word is refused instead of becoming unknown. Besides
// the plain string, an object with the value's name as its key and null as its content is
// accepted.
TEST(ImportanceJson, TextsAndRefusals) {
    EXPECT_EQ(to_json_text(Importance::Unknown).value(), R"("unknown")");
    struct Case {
        std::string text;
        std::optional<Importance> expected;
    };
    for (const auto& c : std::vector<Case>{{R"("important")", Importance::Important},
                                           {R"("normal")", Importance::Normal},
                                           {R"("unknown")", Importance::Unknown},
                                           {R"({"important":null})", Importance::Important},
                                           {R"("Important")", std::nullopt},
                                           {R"("high")", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        auto r = from_json_text<Importance>(c.text);
        // Asserted because the dereference below is only valid when a value is present.
        ASSERT_EQ(r.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(*r, *c.expected);
        }
    }
}

// Must itself pass validate, since each refusal below is meant to come from the single change
// under test.
ClassificationResult valid_result() {
    ClassificationResult r;
    r.importance = Importance::Important;
    r.score = 0.9f;
    r.reason = "需要回复";
    r.memory_candidates = {MemoryCandidateDraft{MemoryKind::Contact, "t", "s", ProposedMemoryAction::Remember, 1.0f}};
    return r;
}

// Both ends of the range 0 to 1 are allowed. NaN compares false with everything, so a check
// written only as "below 0 or above 1" would let it through. A reason consisting of blanks,
// ideographic space included, counts as missing. With two faults at once, the score is reported
// first.
TEST(ClassificationResultValidate, Checks) {
    struct Case {
        std::string name;
        std::function<void(ClassificationResult&)> change;
        std::optional<std::string> error;
    };
    std::vector<Case> cases{
        {"valid", [](ClassificationResult&) {}, std::nullopt},
        {"score 0", [](ClassificationResult& r) { r.score = 0.0f; }, std::nullopt},
        {"score 1", [](ClassificationResult& r) { r.score = 1.0f; }, std::nullopt},
        {"score above 1", [](ClassificationResult& r) { r.score = 1.01f; }, "classification score must be 0..1"},
        {"negative score", [](ClassificationResult& r) { r.score = -0.1f; }, "classification score must be 0..1"},
        {"NaN score", [](ClassificationResult& r) { r.score = std::numeric_limits<float>::quiet_NaN(); },
         "classification score must be 0..1"},
        {"blank reason", [](ClassificationResult& r) { r.reason = " \u3000 "; }, "classification reason is required"},
        {"score reported before reason",
         [](ClassificationResult& r) {
             r.score = 2.0f;
             r.reason = "";
         },
         "classification score must be 0..1"},
        {"no candidates", [](ClassificationResult& r) { r.memory_candidates.clear(); }, std::nullopt},
        {"candidate above 1", [](ClassificationResult& r) { r.memory_candidates[0].confidence = 1.5f; },
         "memory candidate confidence must be 0..1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case keeps one case's change out of the next.
        auto r = valid_result();
        c.change(r);
        auto v = r.validate();
        if (c.error) {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error(), CoreError::validation(*c.error));
        } else {
            EXPECT_TRUE(v) << v.error().display();
        }
    }
}

// Route details are overwritten as a set: an absent argument clears the field and does not keep
// the old value.
TEST(ClassificationResultRoute, ReplacesOnlyTheSixRouteValues) {
    auto r = valid_result();
    r.provider = "openai";
    r.model = "gpt";
    r.usage = UsageFields{1, 2, 3, 4};
    r.reminder = ReminderDraft{ReminderChannel::System, "t", "b", Timestamp{}};
    auto before = r;
    // The call is made on a temporary copy, so r still holds its values for the second call.
    auto cleared =
        ClassificationResult(r).with_route_metadata(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                    std::nullopt, std::nullopt);
    EXPECT_FALSE(cleared.provider);
    EXPECT_FALSE(cleared.model);
    // Restoring the two cleared fields lets one comparison cover the rest, including usage,
    // reminder and candidates.
    cleared.provider = before.provider;
    cleared.model = before.model;
    EXPECT_EQ(cleared, before) << "everything else untouched";

    // Gives up r, which is not used afterwards.
    auto routed = std::move(r).with_route_metadata("routed", "m", ModelTier::Fast, ModelTier::Capable,
                                                   "primary_unconfigured", "run_0");
    EXPECT_EQ(routed.provider, "routed");
    EXPECT_EQ(routed.tier_used, ModelTier::Fast);
    EXPECT_EQ(routed.degraded_from_tier, ModelTier::Capable);
    EXPECT_EQ(routed.degrade_reason, "primary_unconfigured");
    EXPECT_EQ(routed.escalated_from_run_id, "run_0");
}

}  // namespace
}  // namespace pellora::core
