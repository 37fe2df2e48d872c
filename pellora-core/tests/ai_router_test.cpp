/*
 * Pins the JSON form of the run cost, tier, usage source, override and usage records, in both
 * directions. One full cost record exists as a value and as text, and the two must be changed
 * together. The failure cases are made by editing that text one key at a time, so each differs
 * from a valid record in a single respect. They are collected in a list first and run together at
 * the end of their test.
 */
#include "ai_router.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include "record_test_support.hpp"

namespace pellora::core {
namespace {

using testing::ReadCase;
using testing::expect_golden;
using testing::run_read_cases;
using testing::with;
using testing::without;

// Each optional field is filled, so one lost in either direction shows as a difference.
HarnessRunCost routed_cost() {
    HarnessRunCost c;
    c.model_used = "gpt-4o-mini";
    c.tier_used = ModelTier::Fast;
    c.degraded_from_tier = ModelTier::Capable;
    c.degrade_reason = "primary_unconfigured";
    c.escalated_from_run_id = "run_0123456789abcdef0123456789abcdef";
    c.input_tokens_uncached = 700;
    c.input_tokens_cache_read = 200;
    c.input_tokens_cache_write = 0;
    // This is 2 to the power 64 minus 1, the largest unsigned 64-bit value. A reader that went
    // through a double could not keep it exact.
    c.output_tokens = 18446744073709551615ull;
    c.usage_source = UsageSource::Provider;
    c.price_micros = 1234;
    return c;
}

// The compiler joins the adjacent pieces into one object with no spaces between keys. Its last
// character must stay the closing brace, because the "key twice" case cuts exactly one character
// off the end.
constexpr std::string_view kRoutedCost =
    R"({"model_used":"gpt-4o-mini","tier_used":"fast","degraded_from_tier":"capable",)"
    R"("degrade_reason":"primary_unconfigured","escalated_from_run_id":"run_0123456789abcdef0123456789abcdef",)"
    R"("input_tokens_uncached":700,"input_tokens_cache_read":200,"input_tokens_cache_write":0,)"
    R"("output_tokens":18446744073709551615,"usage_source":"provider","price_micros":1234})";

TEST(HarnessRunCostJson, GoldenTextRoundTrips) {
    expect_golden(routed_cost(), kRoutedCost);

    // Only the model name is set, so the text below shows the defaults: fast tier, estimated usage
    // and zero counts. Empty optionals are written as null, not left out.
    HarnessRunCost local;
    local.model_used = "local_heuristic";
    expect_golden(local,
                  R"({"model_used":"local_heuristic","tier_used":"fast","degraded_from_tier":null,)"
                  R"("degrade_reason":null,"escalated_from_run_id":null,"input_tokens_uncached":0,)"
                  R"("input_tokens_cache_read":0,"input_tokens_cache_write":0,"output_tokens":0,)"
                  R"("usage_source":"estimated","price_micros":0})");
}

TEST(HarnessRunCostJson, RequiredAndOptionalKeys) {
    std::vector<ReadCase<HarnessRunCost>> cases;
    // For a required key, absence and null are different errors: the first names the field, the
    // second complains about the type.
    for (auto key : {"model_used", "tier_used", "input_tokens_uncached", "input_tokens_cache_read",
                     "input_tokens_cache_write", "output_tokens", "usage_source", "price_micros"}) {
        cases.push_back({std::string("missing ") + key, without(kRoutedCost, key),
                         std::string("missing field `") + key + "`"});
        cases.push_back({std::string("null ") + key, with(kRoutedCost, key, "null"), "invalid type"});
    }
    // For an optional key, absence and null both read as an empty value and neither is an error.
    for (auto key : {"degraded_from_tier", "degrade_reason", "escalated_from_run_id"}) {
        // The key is copied into a std::string so that the comparisons inside look at characters.
        // Comparing the plain pointer with a literal would compare addresses.
        auto is_absent = [key = std::string(key)](const HarnessRunCost& c) {
            if (key == "degraded_from_tier") {EXPECT_FALSE(c.degraded_from_tier);}
            if (key == "degrade_reason") {EXPECT_FALSE(c.degrade_reason);}
            if (key == "escalated_from_run_id") {EXPECT_FALSE(c.escalated_from_run_id);}
        };
        cases.push_back({std::string("missing ") + key, without(kRoutedCost, key), std::nullopt, is_absent});
        cases.push_back({std::string("null ") + key, with(kRoutedCost, key, "null"), std::nullopt, is_absent});
    }
    // -1 is an integer outside the range, so it gives "invalid value"; 1.5 is the wrong kind of
    // number, so it gives "invalid type".
    cases.push_back({"negative count", with(kRoutedCost, "output_tokens", "-1"), "invalid value"});
    cases.push_back({"fractional price", with(kRoutedCost, "price_micros", "1.5"), "invalid type"});
    // One more than the largest count, which the valid record carries in output_tokens.
    cases.push_back({"count beyond 64 bits", with(kRoutedCost, "price_micros", "18446744073709551616"), ""});
    cases.push_back({"usage source in capitals", with(kRoutedCost, "usage_source", R"("Provider")"),
                     "unknown variant `Provider`"});
    // Dropping the closing brace and appending a second price leaves 1234 followed by 1 under the
    // same key. Reading must refuse that instead of letting either value win.
    cases.push_back({"key twice", std::string(kRoutedCost.substr(0, kRoutedCost.size() - 1)) + R"(,"price_micros":1})",
                     "duplicate field `price_micros`"});
    // An unknown key is skipped together with its nested value, and the rest of the record must
    // read as if it were not there.
    cases.push_back({"extra key", with(kRoutedCost, "surprise", R"({"a":[1,2]})"), std::nullopt,
                     [](const HarnessRunCost& c) { EXPECT_EQ(c, routed_cost()); }});
    run_read_cases(cases);
}

TEST(ModelTierJson, AcceptsOnlyItsTextsOrTheOneKeyObject) {
    struct Case {
        std::string name;
        std::string text;
        // Absent means that both ways of reading must refuse the text.
        std::optional<ModelTier> expected;
    };
    // The "cap" and "able" rows rule out matching on a part of the name, and "Fast" rules out
    // ignoring case. An object is accepted only with exactly one key, so the empty one and the one
    // naming both tiers fail.
    std::vector<Case> cases{
        {"capable", R"("capable")", ModelTier::Capable},
        {"fast", R"("fast")", ModelTier::Fast},
        {"one-key object", R"({"capable":null})", ModelTier::Capable},
        {"one-key object fast", R"({"fast":null})", ModelTier::Fast},
        {"capital letter", R"("Fast")", std::nullopt},
        {"abbreviation", R"("cap")", std::nullopt},
        {"suffix", R"("able")", std::nullopt},
        {"two keys", R"({"capable":null,"fast":null})", std::nullopt},
        {"empty object", R"({})", std::nullopt},
        {"number", "0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = from_json_text<ModelTier>(c.text);
        // This has to stop the test on a mismatch, since *r below must not be read when the result
        // is an error.
        ASSERT_EQ(r.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(*r, *c.expected);
        }
        // The same text is parsed into a tree first and read from there, so the two readers cannot
        // drift apart on what they accept.
        auto tree = from_json_value<ModelTier>(nlohmann::json::parse(c.text));
        EXPECT_EQ(tree.has_value(), c.expected.has_value()) << "value-tree path";
    }
    auto bad = from_json_text<UsageSource>(R"("guessed")");
    ASSERT_FALSE(bad);
    // Only the two accepted names are looked for, which leaves the rest of the message free to
    // change.
    EXPECT_NE(bad.error().message.find("`provider`"), std::string::npos);
    EXPECT_NE(bad.error().message.find("`estimated`"), std::string::npos);
}

TEST(ModelTierJson, ColumnFormIsTheQuotedText) {
    // The quotes are part of the stored form: nine characters for capable, not seven.
    EXPECT_EQ(to_json_text(ModelTier::Capable).value(), R"("capable")");
    EXPECT_EQ(to_json_text(UsageSource::Estimated).value(), R"("estimated")");
}

TEST(AiTaskOverrideJson, GoldenAndListReading) {
    AiTaskOverride o{HarnessTaskType::ComposeReply, ModelTier::Capable, true, false};
    constexpr std::string_view kGolden =
        R"({"task_type":"compose_reply","tier":"capable","allow_degrade":true,"allow_escalate":false})";
    expect_golden(o, kGolden);
    auto tree = to_json_value(o).value();
    // nlohmann::json sorts object keys, so this checks names and values but not their order.
    EXPECT_EQ(tree, nlohmann::json::parse(kGolden));

    // Both entries name the same task. The reader must keep both, in order, because the choice
    // between duplicates is made later, by position, when an override is applied.
    auto list = from_json_text<std::vector<AiTaskOverride>>(
        R"([{"task_type":"compose_reply","tier":"capable","allow_degrade":true,"allow_escalate":false},)"
        R"({"task_type":"compose_reply","tier":"fast","allow_degrade":false,"allow_escalate":true}])");
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].tier, ModelTier::Capable);
    EXPECT_EQ((*list)[1].tier, ModelTier::Fast);

    EXPECT_TRUE(from_json_text<std::vector<AiTaskOverride>>("[]").value().empty());
    // The first element is complete and the second lacks a key. One bad element fails the whole
    // list, so no partial set of overrides comes back.
    auto missing = from_json_text<std::vector<AiTaskOverride>>(
        R"([{"task_type":"parse_rule","tier":"fast","allow_degrade":true,"allow_escalate":true},)"
        R"({"task_type":"compose_reply","tier":"fast","allow_degrade":false}])");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("missing field `allow_escalate`"), std::string::npos);
}

TEST(UsageFieldsJson, GoldenRoundTrips) {
    expect_golden(UsageFields{700, 200, 0, 300},
                  R"({"uncached_input":700,"cache_read":200,"cache_write":0,"output":300})");
}

}  // namespace
}  // namespace pellora::core
