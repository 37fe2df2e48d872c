/*
 * Checks time stamps, the replaceable process clock and random identifiers through their public
 * calls. The time stamp tests build expected values with civil(), then compare them with what
 * writing, parsing and arithmetic give, looking hardest at both ends of the year 0 to 9999 range
 * and at instants before 1970. Fallible calls return a result that is tested first and then
 * dereferenced. The clock test swaps the process-wide clock for the length of one block, so code
 * calling time::now() sees the fake only there.
 */
#include "time.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "json.hpp"

namespace pellora::core {
namespace {

// An impossible date is reported as a non-fatal failure and replaced by a default Timestamp, so
// case tables can still be built. ASSERT_TRUE would not compile here, because it returns no value
// from a function that must return one.
Timestamp civil(int32_t y, uint32_t mo, uint32_t d, uint32_t h = 0, uint32_t mi = 0, uint32_t s = 0, uint32_t ns = 0) {
    auto t = Timestamp::from_civil({y, mo, d, h, mi, s, ns});
    EXPECT_TRUE(t) << y << "-" << mo << "-" << d;
    return t.value_or(Timestamp());
}

TEST(Timestamp, WrittenFormsUseTheShortestExactFraction) {
    struct Case {
        Timestamp t;
        std::string record;
        std::string column;
    };
    // The fraction has 0, 3, 6 or 9 digits, whichever is the fewest that loses nothing: 120000000
    // ns gives .120 rather than .12, and 1000 ns needs six digits, .000001. The 1969 row lies
    // before the Unix epoch, yet its fraction still counts forward from the whole second.
    const std::vector<Case> cases = {
        {civil(2024, 5, 1, 8, 30, 15), "2024-05-01T08:30:15Z", "2024-05-01T08:30:15+00:00"},
        {civil(2024, 5, 1, 8, 30, 15, 120000000), "2024-05-01T08:30:15.120Z", "2024-05-01T08:30:15.120+00:00"},
        {civil(2024, 5, 1, 8, 30, 15, 123456000), "2024-05-01T08:30:15.123456Z", "2024-05-01T08:30:15.123456+00:00"},
        {civil(2024, 5, 1, 8, 30, 15, 123456789), "2024-05-01T08:30:15.123456789Z",
         "2024-05-01T08:30:15.123456789+00:00"},
        {civil(2024, 5, 1, 8, 30, 15, 1000), "2024-05-01T08:30:15.000001Z", "2024-05-01T08:30:15.000001+00:00"},
        {civil(1, 1, 1), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
        {civil(0, 1, 1), "0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"},
        {civil(9999, 12, 31, 23, 59, 59, 999999999), "9999-12-31T23:59:59.999999999Z",
         "9999-12-31T23:59:59.999999999+00:00"},
        {civil(1969, 12, 31, 23, 59, 59, 500000000), "1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59.500+00:00"},
        {civil(2024, 2, 29, 12), "2024-02-29T12:00:00Z", "2024-02-29T12:00:00+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(c.t.to_rfc3339(), c.record);
        EXPECT_EQ(c.t.to_rfc3339_offset(), c.column);
        EXPECT_EQ(*to_json_text(c.t), "\"" + c.record + "\"");
        auto back = Timestamp::parse_rfc3339(c.record);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.t);
        // Both written forms must read back to the same instant, so +00:00 and Z are
        // interchangeable on input.
        EXPECT_EQ(*Timestamp::parse_rfc3339(c.column), c.t);
    }
}

TEST(Timestamp, LenientReaderAcceptedAndRefusedForms) {
    const Timestamp base = civil(2024, 5, 1, 8, 30, 15);
    struct Case {
        std::string text;
        std::optional<Timestamp> expected;  // nullopt: refused
    };
    // Offsets are subtracted to reach UTC: 10:30:15+02:00 is 08:30:15, and 23:30:15-09:00 on 30
    // April is 08:30:15 on 1 May. Digits after the ninth are cut off. Seconds and a zone are
    // required, and the range check applies after the shift to UTC.
    const std::vector<Case> cases = {
        {"2024-05-01T08:30:15Z", base},
        {"2024-05-01t08:30:15z", base},
        {"2024-05-01 08:30:15Z", base},
        {"2024-05-01T08:30:15UTC", base},
        {"2024-05-01T08:30:15 utc", base},
        {"2024-05-01T08:30:15 Z", base},
        {"2024-05-01T10:30:15+02:00", base},
        {"2024-05-01T10:30:15+0200", base},
        {"2024-05-01T03:00:15-05:30", base},
        {"2024-05-01T08:30:15.5Z", *base.add_millis(500)},
        {"2024-05-01T08:30:15.1234567891234Z", *base.add_nanos(123456789)},
        {"2024-04-30T23:30:15-09:00", base},
        {"2024-05-01", std::nullopt},
        {"2024-05-01T08:30:15", std::nullopt},
        {"2024-05-01T08:30Z", std::nullopt},
        {"2024-05-01  08:30:15Z", std::nullopt},
        {"2024-05-01T08:30:15.Z", std::nullopt},
        {"2024-05-01T08:30:15+2:00", std::nullopt},
        {"2024-05-01T08:30:15+02:00 ", std::nullopt},
        {"2024-13-01T08:30:15Z", std::nullopt},
        {"2023-02-29T08:30:15Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T08:60:00Z", std::nullopt},
        {"2024-05-01T08:30:60Z", std::nullopt},
        {"24-05-01T08:30:15Z", std::nullopt},
        {"+2024-05-01T08:30:15Z", std::nullopt},
        {"0000-01-01T00:00:00+01:00", std::nullopt},  // would be year -1
        {"9999-12-31T23:30:00-01:00", std::nullopt},  // would be year 10000
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = Timestamp::parse_rfc3339(c.text);
        if (c.expected) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.expected);
            EXPECT_EQ(r->to_rfc3339(), c.expected->to_rfc3339());
        } else {
            EXPECT_FALSE(r) << r->to_rfc3339();
        }
    }
}

TEST(Timestamp, CheckedArithmeticNeverLeavesTheRange) {
    const Timestamp last = civil(9999, 12, 31, 23, 59, 59, 999999999);
    const Timestamp first = civil(0, 1, 1);
    EXPECT_FALSE(last.add_seconds(1));
    EXPECT_FALSE(last.add_nanos(1));
    EXPECT_FALSE(last.add_millis(1));
    EXPECT_FALSE(first.sub_seconds(1));
    EXPECT_FALSE(first.add_nanos(-1));
    // The extreme operands would overflow a plain 64-bit addition, and INT64_MIN cannot even be
    // negated, so subtraction cannot simply add the negated value.
    EXPECT_FALSE(first.add_seconds(INT64_MIN));
    EXPECT_FALSE(first.sub_seconds(INT64_MIN));
    EXPECT_FALSE(last.add_seconds(INT64_MAX));
    EXPECT_EQ(last.add_seconds(1).error().kind(), CoreErrorKind::Validation);
    EXPECT_EQ(*last.sub_seconds(59), civil(9999, 12, 31, 23, 59, 0, 999999999));
    EXPECT_EQ(*first.add_seconds(86400), civil(0, 1, 2));

    const Timestamp t = civil(2024, 5, 1, 8, 30, 15, 250000000);
    // Borrows from the seconds: 15.250 less 0.500 is 14.750. The next check carries the other way,
    // 0.250 plus 0.750 making a full second.
    EXPECT_EQ(*t.add_millis(-500), civil(2024, 5, 1, 8, 30, 14, 750000000));
    EXPECT_EQ(*t.add_nanos(750000000), civil(2024, 5, 1, 8, 30, 16));
    EXPECT_EQ(t.add_seconds(3600)->seconds_since(t), 3600);
    EXPECT_EQ(t.millis_since(*t.add_millis(1)), -1);
    EXPECT_EQ(t.add_nanos(999999)->millis_since(t), 0);
    // Differences round down, not toward zero: one millisecond before the other instant is already
    // -1 second, while 999999 ns after it is still 0 milliseconds.
    EXPECT_EQ(t.seconds_since(*t.add_millis(1)), -1);
    EXPECT_EQ(last.millis_since(first), (Timestamp::kMaxUnixSeconds - Timestamp::kMinUnixSeconds) * 1000 + 999);
}

TEST(Timestamp, UnixMillisecondsRoundTrip) {
    for (int64_t ms : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1714552215120}, int64_t{-62167219200000}}) {
        SCOPED_TRACE(ms);
        auto t = Timestamp::from_unix_millis(ms);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->unix_millis(), ms);
    }
    // A negative count still has a forward fraction: -1 ms is second -1 plus 999000000 ns.
    EXPECT_EQ(Timestamp::from_unix_millis(-1)->to_rfc3339(), "1969-12-31T23:59:59.999Z");
    EXPECT_FALSE(Timestamp::from_unix_millis(-62167219200001));
    // The nanosecond part must stay below one full second; it is refused rather than carried over.
    EXPECT_FALSE(Timestamp::from_unix(0, 1000000000));
}

TEST(Clock, TestsReplaceTheProcessClock) {
    const Timestamp start = civil(2024, 5, 1, 8);
    auto fake = std::make_shared<FakeClock>(start);
    {
        // The guard installs the fake until the block ends. The test keeps its own pointer to the
        // same clock, which lets it move the time that time::now() reports.
        time::ScopedClock guard(fake);
        EXPECT_EQ(time::now(), start);
        ASSERT_TRUE(fake->advance_seconds(90));
        EXPECT_EQ(time::now(), civil(2024, 5, 1, 8, 1, 30));
        fake->set(civil(9999, 12, 31, 23, 59, 59));
        // A refused advance leaves the clock where it was, as the next check shows.
        EXPECT_FALSE(fake->advance_seconds(1));
        EXPECT_EQ(time::now(), civil(9999, 12, 31, 23, 59, 59));
    }
    // The system clock is back, and reads the present.
    EXPECT_GT(time::now(), civil(2025, 1, 1));
}

TEST(Identifiers, PrefixUnderscoreAndARandomVersionFourUuid) {
    const std::regex form("^event_[0-9a-f]{32}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = time::new_id("event");
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        // The prefix "event_" takes 6 characters, so offset 12 after it is the thirteenth hex
        // digit. The variant digit, at offset 16, is 8, 9, a or b because its top two bits are
        // fixed at 10.
        EXPECT_EQ(id[6 + 12], '4') << id;  // version nibble
        EXPECT_NE(std::string("89ab").find(id[6 + 16]), std::string::npos) << id;  // variant bits
        seen.insert(id);
    }
    // The set drops duplicates, so a repeated identifier would make it smaller than 200.
    EXPECT_EQ(seen.size(), 200u);
    const std::string bare = time::new_id("");
    EXPECT_TRUE(std::regex_match(bare, std::regex("^_[0-9a-f]{32}$"))) << bare;
    EXPECT_TRUE(std::regex_match(time::new_id("rule_candidate"), std::regex("^rule_candidate_[0-9a-f]{32}$")));
    EXPECT_TRUE(std::regex_match(time::new_uuid(),
                                 std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
}

}  // namespace
}  // namespace pellora::core
