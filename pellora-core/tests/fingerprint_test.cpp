/*
 * Pins the key that fingerprint gives a value, and the JSON text of that value, to literal
 * results. The sample from golden_input has its text and its digest checked side by side, so a
 * failure shows whether the text or only the digest moved. Later cases change one field of that
 * sample and expect a different key, or make it impossible to write and expect an error.
 */
#include "fingerprint.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <thread>

#include "kit_fixture.hpp"

namespace pellora::core {
namespace {

using kit_test::Sample;

Sample golden_input() {
    Sample s;
    s.id = "fp_1";
    s.note = "会议纪要\x01";
    s.count = 7;
    s.delta = -3;
    s.score = 0.8f;
    s.weight = std::nullopt;
    s.at = *Timestamp::from_unix(1714552215);
    s.tags = {"重要"};
    s.extra = nlohmann::json{{"b", {0.5, "x"}}, {"a", 1}};
    return s;
}

TEST(Fingerprint, GoldenDigestOfTheCompactText) {
    const Sample s = golden_input();
    EXPECT_EQ(*to_json_text(s),
              "{\"id\":\"fp_1\",\"note\":\"会议纪要\\u0001\",\"count\":7,\"delta\":-3,\"score\":0.8,\"weight\":null,"
              "\"at\":\"2024-05-01T08:30:15Z\",\"done_at\":null,\"tags\":[\"重要\"],\"mood\":\"calm\","
              "\"plan\":{\"kind\":\"sentinel_only\"},\"extra\":{\"a\":1,\"b\":[0.5,\"x\"]}}");
    auto fp = harness::fingerprint(s);
    ASSERT_TRUE(fp);
    EXPECT_EQ(*fp, "07c2f41e0a919755e7a43116e7b943b3a5e31cb0eb45eeeb5d779e816828127c");
}

TEST(Fingerprint, ValueTreesHashTheirSortedForm) {
    // The two trees get their keys in opposite order. nlohmann::json objects sort keys by default,
    // so both must give one digest.
    nlohmann::json a = nlohmann::json::object();
    a["b"] = "会";
    a["a"] = 1;
    nlohmann::json b = nlohmann::json::object();
    b["a"] = 1;
    b["b"] = "会";
    EXPECT_EQ(*harness::fingerprint(a), "28815a23c58f98e3dfe23bd1b233f8621aa1bd8a651c2ae952ab2351c6291b86");
    EXPECT_EQ(*harness::fingerprint(a), *harness::fingerprint(b));
}

TEST(Fingerprint, AnyChangedValueGivesANewKey) {
    const Sample base = golden_input();
    const std::string key = *harness::fingerprint(base);
    EXPECT_TRUE(std::regex_match(key, std::regex("^[0-9a-f]{64}$")));

    Sample with_weight = base;
    // The base has no weight, so 0.0 must hash differently from null.
    with_weight.weight = 0.0f;
    Sample other_time = base;
    // A single nanosecond must already change the key, so the time may not be rounded before
    // hashing.
    other_time.at = *base.at.add_nanos(1);
    Sample other_plan = base;
    other_plan.plan.kind = kit_test::Plan::Kind::Person;
    for (const Sample* s : {&with_weight, &other_time, &other_plan}) EXPECT_NE(*harness::fingerprint(*s), key);

    // Same on another thread.
    std::string there;
    // join comes before the read of there, so the two threads never touch it at once.
    std::thread([&] { there = *harness::fingerprint(base); }).join();
    EXPECT_EQ(there, key);
}

TEST(Fingerprint, UnwritableInputIsAValidationError) {
    Sample s = golden_input();
    // JSON has no form for NaN, so the call must return an error naming the field instead of a
    // key.
    s.score = std::numeric_limits<float>::quiet_NaN();
    auto fp = harness::fingerprint(s);
    ASSERT_FALSE(fp);
    EXPECT_EQ(fp.error().display(),
              "validation error: cannot write a non-finite number into the required field `score`");
}

TEST(Sha256, KnownVector) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace pellora::core
