/*
 * These tests pin the exact text and error messages of the JSON layer: records, numbers, strings,
 * tagged variants, enums and nesting depth. Values travel by two routes, straight to and from
 * text, or through an nlohmann::json tree that write_value_text prints, and many tests run the
 * same value over both to show where they agree or differ. Most tests are tables of cases whose
 * empty error string means the input must be accepted. Error columns are counted from the literal
 * inputs, so editing an input shifts the expected positions. The tests share constants and small
 * builders but no mutable state, so they can run in any order.
 */
#include "json.hpp"
#include "json_depth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit_fixture.hpp"

namespace pellora::core {
namespace {

using kit_test::Mood;
using kit_test::Plan;
using kit_test::Sample;

// Dereferences the result without checking it, so callers must pass seconds and nanoseconds that
// from_unix accepts.
Timestamp ts(int64_t s, uint32_t ns = 0) { return *Timestamp::from_unix(s, ns); }

// Fills the record with edge values, such as the largest uint32 and the smallest int64, so one
// round trip covers range limits, escapes, a null, a list, an enum, a tagged variant and free-form
// JSON. kFullSampleText spells out the same values, so the two must change together.
Sample full_sample() {
    Sample s;
    s.id = "sample_1";
    s.note = "会议\n\"纪要\"";
    s.count = 4294967295u;
    // The smallest int64 has to be computed: 9223372036854775808 does not fit in a long long, so
    // negating that literal would not give a plain signed constant.
    s.delta = -9223372036854775807LL - 1;
    // 0.8 has no exact binary form. Writing the float directly gives 0.8, while widening it to
    // double first gives 0.800000011920929, which makes this value tell the two routes apart.
    s.score = 0.8f;
    s.weight = 1.0f;
    s.at = ts(1714552215, 120000000);  // 2024-05-01T08:30:15.120Z
    s.done_at = std::nullopt;
    s.tags = {"a", "b"};
    s.mood = Mood::Busy;
    s.plan = Plan{Plan::Kind::BubbleThenSentinel, 300, ""};
    // The keys are listed with z first on purpose: nlohmann::json keeps object keys sorted, so a
    // comes out before z in both expected texts.
    s.extra = nlohmann::json{{"z", 1}, {"a", {true, nullptr}}};
    return s;
}

// Top-level keys follow the record's own field order, not the alphabet; only the keys inside extra
// are sorted. In these raw literals \n is a backslash and a letter, the escape the writer must
// produce, and the Chinese characters stay unescaped.
constexpr std::string_view kFullSampleText =
    R"({"id":"sample_1","note":"会议\n\"纪要\"","count":4294967295,"delta":-9223372036854775808,)"
    R"("score":0.8,"weight":1.0,"at":"2024-05-01T08:30:15.120Z","done_at":null,"tags":["a","b"],)"
    R"("mood":"busy","plan":{"kind":"bubble_then_sentinel","value":{"bubble_ttl_seconds":300}},)"
    R"("extra":{"a":[true,null],"z":1}})";

// The smallest text that reads: every required key, nothing else.
constexpr std::string_view kMinimal =
    R"({"id":"x","count":1,"delta":2,"score":3,"at":"2024-05-01T08:30:15Z","mood":"calm",)"
    R"("plan":{"kind":"sentinel_only"},"extra":null})";

// Replaces the first match of a fragment in kMinimal, letting each case state just its difference.
// The fragment must occur there: a missing one is named by the expectation, which does not stop
// the function, and replace then throws std::out_of_range.
std::string minimal_with(std::string_view replace_from, std::string_view replace_to) {
    std::string s(kMinimal);
    const auto pos = s.find(replace_from);
    EXPECT_NE(pos, std::string::npos) << replace_from;
    s.replace(pos, replace_from.size(), replace_to);
    return s;
}

// Compares the text with the golden copy before reading it back, so a writer and a reader that
// share the same mistake cannot pass by agreeing with each other.
TEST(JsonRecord, WritesGoldenTextAndReadsItBackEqual) {
    const Sample s = full_sample();
    auto text = to_json_text(s);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result. The other checks that stream an error rely on this too.
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, kFullSampleText);

    auto back = from_json_text<Sample>(*text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, s);

    // The value-tree path gives the same record.
    auto value = to_json_value(s);
    ASSERT_TRUE(value);
    auto again = from_json_value<Sample>(*value);
    ASSERT_TRUE(again) << again.error().display();
    // The tree holds this float as a double, 0.800000011920929, and narrowing it must give back
    // exactly 0.8f. Checking it apart from the whole record makes a precision loss easy to spot.
    EXPECT_EQ(again->score, s.score);
    EXPECT_EQ(*again, s);
}

// The same record as the golden text, but printed from the tree: the keys are now alphabetical at
// the top level as well, and score shows its widened digits. A weight of 1.0 looks the same either
// way because it is exact in binary.
TEST(JsonRecord, ValueTreeSortsKeysAndWidensThirtyTwoBitFloats) {
    auto value = to_json_value(full_sample());
    ASSERT_TRUE(value);
    EXPECT_EQ(write_value_text(*value),
              R"({"at":"2024-05-01T08:30:15.120Z","count":4294967295,"delta":-9223372036854775808,)"
              R"("done_at":null,"extra":{"a":[true,null],"z":1},"id":"sample_1","mood":"busy",)"
              R"("note":"会议\n\"纪要\"","plan":{"kind":"bubble_then_sentinel","value":{"bubble_ttl_seconds":300}},)"
              R"("score":0.800000011920929,"tags":["a","b"],"weight":1.0})");
}

TEST(JsonRecord, MissingNullDefaultDuplicateAndUnknownKeys) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: reads
    };
    // A missing field is reported at the object's opening brace, a wrong value at the value
    // itself. A duplicate also points at the value: in {"id":"x","id":"y" the second key starts at
    // column 11 but the error says 16, where "y" begins. Undeclared keys may repeat because they
    // are skipped. The input [1] is taken as the record's array form, so the complaint is about
    // its first element.
    const std::vector<Case> cases = {
        {"minimal", std::string(kMinimal), ""},
        {"unknown key skipped", minimal_with(R"("id":"x")", R"("zz":{"deep":[1,{"a":2}]},"id":"x")"), ""},
        {"unknown key twice is fine", minimal_with(R"("id":"x")", R"("zz":1,"zz":2,"id":"x")"), ""},
        {"optional null", minimal_with(R"("id":"x")", R"("id":"x","note":null,"weight":null,"done_at":null)"),
         ""},
        {"required missing", minimal_with(R"("count":1,)", ""), "missing field `count` at line 1 column 1"},
        {"first missing in declaration order", minimal_with(R"("id":"x","count":1,)", ""),
         "missing field `id` at line 1 column 1"},
        {"required null", minimal_with(R"("count":1)", R"("count":null)"),
         "invalid type: null, expected u32 at line 1 column 19"},
        {"defaulted null is a wrong type", minimal_with(R"("id":"x")", R"("id":"x","tags":null)"),
         "invalid type: null, expected a sequence at line 1 column 18"},
        {"duplicate declared key", minimal_with(R"("id":"x")", R"("id":"x","id":"y")"),
         "duplicate field `id` at line 1 column 16"},
        {"enum text unknown", minimal_with(R"("mood":"calm")", R"("mood":"Calm")"),
         "unknown variant `Calm`, expected one of `calm`, `busy`, `away` at line 1 column 76"},
        {"enum as number", minimal_with(R"("mood":"calm")", R"("mood":0)"),
         "invalid type: integer `0`, expected string or map at line 1 column 76"},
        {"enum one-key object", minimal_with(R"("mood":"calm")", R"("mood":{"busy":null})"), ""},
        {"enum one-key object with value", minimal_with(R"("mood":"calm")", R"("mood":{"busy":1})"),
         "invalid type: integer `1`, expected unit variant at line 1 column 84"},
        {"enum two-key object", minimal_with(R"("mood":"calm")", R"("mood":{"busy":null,"calm":null})"),
         "invalid value: map, expected map with a single key at line 1 column 76"},
        {"not an object", "[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
        {"a string", R"("x")", R"(invalid type: string "x", expected struct Sample at line 1 column 1)"},
        {"bad time stamp", minimal_with("2024-05-01T08:30:15Z", "2024-05-01"),
         "premature end of input at line 1 column 46"},
        {"time stamp not a string", minimal_with(R"("2024-05-01T08:30:15Z")", "1714552215"),
         "invalid type: integer `1714552215`, expected an RFC 3339 formatted date and time string at line 1 column 46"},
    };
    // The trace adds the case name to any failure inside the loop. A failed ASSERT leaves the
    // whole test, so later cases do not run, while a failed EXPECT lets the loop go on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = from_json_text<Sample>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

// Missing optional fields end up empty and the missing list ends up as an empty one. extra
// differs: it is required, and is null here because kMinimal spells the null out.
TEST(JsonRecord, OptionalAndDefaultedFieldsWhenMissing) {
    auto r = from_json_text<Sample>(kMinimal);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->note.has_value());
    EXPECT_FALSE(r->weight.has_value());
    EXPECT_FALSE(r->done_at.has_value());
    EXPECT_TRUE(r->tags.empty());
    EXPECT_TRUE(r->extra.is_null());

    auto with_nulls = from_json_text<Sample>(minimal_with(R"("id":"x")", R"("id":"x","note":null)"));
    ASSERT_TRUE(with_nulls);
    // An explicit null and an absent key must give equal records, so a reader of the record cannot
    // tell which of the two the text held.
    EXPECT_EQ(*with_nulls, *r);
}

// A record may also be written as an array whose elements are matched to fields by position, in
// declaration order.
TEST(JsonRecord, ArrayForm) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // One element for each of the twelve fields. The too-long case cuts the closing bracket off
    // this text and appends one more element, giving thirteen.
    const std::string all =
        R"(["x",null,1,2,3.5,null,"2024-05-01T08:30:15Z",null,[],"calm",{"kind":"sentinel_only"},{}])";
    // The length in the short case is not the array's own. Five elements are given; weight at
    // index 5 may be absent, at at index 6 may not, so the message says 6, the index where reading
    // had to stop.
    const std::vector<Case> cases = {
        {"every field", all, ""},
        {"too long", all.substr(0, all.size() - 1) + ",1]",
         "invalid length 13, expected fewer elements in array at line 1 column 1"},
        {"short: optional weight may go, at may not", R"(["x",null,1,2,3.5])",
         "invalid length 6, expected struct Sample with 12 elements at line 1 column 1"},
        {"wrong element type", R"([1])", "invalid type: integer `1`, expected a string at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = from_json_text<Sample>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

// Optional fields may be left off the end of a record's array form; command inputs allow only defaults.
struct Pair {
    std::string a;
    std::optional<std::string> b;
    std::vector<int32_t> c;
};
// The order of this list fixes the positions in the array form, and its size is the count in the
// message "struct Pair with 3 elements". The name string is quoted in errors as given.
JsonStatus json_read(const JsonNode& n, Pair& out) {
    return read_struct(n, "struct Pair", {field("a", out.a), field("b", out.b), defaulted("c", out.c)});
}
struct StrictPair {
    std::string a;
    std::optional<std::string> b;
};
JsonStatus json_read(const JsonNode& n, StrictPair& out) {
    // The last argument changes how a short array is treated: an optional field such as b must
    // then be present, as null if it has no value. Without it, StrictPair would accept ["x"] just
    // as Pair does.
    return read_struct(n, "struct StrictPair", {field("a", out.a), field("b", out.b)},
                       StructForms::ObjectOrArrayDefaultsOnly);
}

// The two types get the same input ["x"]. Pair fills b and c as absent, whereas StrictPair stops
// at index 1 and reports length 1. An empty array fails even for Pair, since a is required.
TEST(JsonRecord, ArrayFormTailRules) {
    EXPECT_TRUE(from_json_text<Pair>(R"(["x"])"));
    EXPECT_TRUE(from_json_text<Pair>(R"(["x",null,[1]])"));
    EXPECT_EQ(from_json_text<Pair>(R"([])").error().message, "invalid length 0, expected struct Pair with 3 elements");
    EXPECT_EQ(from_json_text<StrictPair>(R"(["x"])").error().message,
              "invalid length 1, expected struct StrictPair with 2 elements");
    EXPECT_TRUE(from_json_text<StrictPair>(R"(["x",null])"));
}

TEST(JsonNumbers, IntegerRangesFractionsAndExponents) {
    struct Case {
        std::string name;
        std::string value;
        std::string error;  // empty: reads
    };
    // Two kinds of refusal are told apart. An integer outside the target range is an invalid
    // value, as 4294967296 is for u32. Anything held as floating point is an invalid type, even
    // when it is whole: 3e2 is reported as 300.0. Negative zero counts as floating point, and so
    // does 18446744073709551616, which is one more than a uint64 can hold.
    const std::vector<Case> u32_cases = {
        {"zero", "0", ""},
        {"max", "4294967295", ""},
        {"above max", "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"negative", "-1", "invalid value: integer `-1`, expected u32"},
        {"negative zero", "-0", "invalid type: floating point `-0.0`, expected u32"},
        {"fraction", "300.0", "invalid type: floating point `300.0`, expected u32"},
        {"exponent", "3e2", "invalid type: floating point `300.0`, expected u32"},
        {"beyond u64", "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u32"},
        {"string", "\"5\"", "invalid type: string \"5\", expected u32"},
        {"bool", "true", "invalid type: boolean `true`, expected u32"},
    };
    // The comparison below turns an unexpected success into the word "read", so error() is called
    // only on a refused result and the mismatch shows up plainly.
    for (const auto& c : u32_cases) {
        SCOPED_TRACE("u32 " + c.name);
        auto r = from_json_text<uint32_t>(c.value);
        if (c.error.empty())
            EXPECT_TRUE(r) << r.error().display();
        else
            EXPECT_EQ(r ? std::string("read") : r.error().message, c.error);
    }
    // The two overflow cases differ in kind. 9223372036854775808 still fits an unsigned 64-bit
    // integer, so it is an integer out of range; one below the minimum fits no 64-bit integer and
    // falls back to floating point.
    const std::vector<Case> i64_cases = {
        {"min", "-9223372036854775808", ""},
        {"max", "9223372036854775807", ""},
        {"below min", "-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
        {"above max", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {"fraction", "1.5", "invalid type: floating point `1.5`, expected i64"},
    };
    for (const auto& c : i64_cases) {
        SCOPED_TRACE("i64 " + c.name);
        auto r = from_json_text<int64_t>(c.value);
        if (c.error.empty())
            EXPECT_TRUE(r) << r.error().display();
        else
            EXPECT_EQ(r ? std::string("read") : r.error().message, c.error);
    }
    // The tables check only that the limits are accepted. These lines check that the values arrive
    // exactly, with no detour through double, which could not hold the largest uint64.
    EXPECT_EQ(*from_json_text<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(*from_json_text<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());
}

// A float accepts integers as well as fractions, provided the value is in its range. 1e39 is a
// valid double but above the float maximum of about 3.4e38, so the conversion refuses it and the
// parser does not.
TEST(JsonNumbers, ThirtyTwoBitFloatsReadFromAnyInRangeNumber) {
    EXPECT_EQ(*from_json_text<float>("1"), 1.0f);
    EXPECT_EQ(*from_json_text<float>("-3"), -3.0f);
    EXPECT_EQ(*from_json_text<float>("0.8"), 0.8f);
    EXPECT_EQ(*from_json_text<float>("3.4028234663852886e38"), std::numeric_limits<float>::max());
    EXPECT_EQ(from_json_text<float>("1e39").error().message, "invalid value: floating point `1e39`, expected f32");
    EXPECT_EQ(from_json_text<float>("null").error().message, "invalid type: null, expected f32");
    // Too small and too large are treated differently: 1e-400 rounds to zero and is accepted,
    // while 1e400 is refused by the parser. Its column, 6, is one past the five characters of the
    // number.
    EXPECT_EQ(*from_json_text<double>("1e-400"), 0.0);
    EXPECT_EQ(from_json_text<double>("1e400").error().display(), "number out of range at line 1 column 6");
}

TEST(JsonNumbers, OneFormattingRuleForBothPaths) {
    struct Case {
        double f64;
        std::string text;
    };
    // The digits are the shortest that read back to the same double, with .0 added to whole
    // numbers in positional form. The neighbours in the table mark where the style switches: 1e15
    // is written out but 1e16 uses an exponent, and 0.00001 is written out but 1e-6 is not.
    const std::vector<Case> f64_cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {100.0, "100.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {2.5e-10, "2.5e-10"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {static_cast<double>(0.8f), "0.800000011920929"},
    };
    for (const auto& c : f64_cases) {
        SCOPED_TRACE(c.text);
        std::string direct;
        append_f64(direct, c.f64);
        EXPECT_EQ(direct, c.text);
        EXPECT_EQ(write_value_text(nlohmann::json(c.f64)), c.text);
        auto back = from_json_text<double>(c.text);
        ASSERT_TRUE(back);
        // Equality treats 0.0 and -0.0 as the same, so the sign of zero is pinned by the text
        // comparisons above, not by this line.
        EXPECT_EQ(*back, c.f64);
    }
    struct Case32 {
        float f32;
        std::string text;
    };
    // Here the digits need only identify a 32-bit float, so 0.8f is 0.8. The same value cast to
    // double in the table above needs 0.800000011920929.
    const std::vector<Case32> f32_cases = {
        {0.8f, "0.8"}, {1.0f, "1.0"}, {0.85f, "0.85"}, {1e-7f, "1e-7"}, {3e16f, "3e16"}, {16777216.0f, "16777216.0"},
    };
    for (const auto& c : f32_cases) {
        SCOPED_TRACE(c.text);
        std::string direct;
        append_f32(direct, c.f32);
        EXPECT_EQ(direct, c.text);
        auto back = from_json_text<float>(c.text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.f32);
    }
}

TEST(JsonNumbers, NonFiniteFloatsAreNullOnlyWhereOptional) {
    Sample s = full_sample();
    // JSON has no spelling for NaN. An optional field can fall back to null, which the reader
    // accepts as an absent value, so the text stays readable.
    s.weight = std::numeric_limits<float>::quiet_NaN();
    auto text = to_json_text(s);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("weight":null)"), std::string::npos);

    // score is required and its reader refuses null, so writing null here would produce text that
    // could not be read back. Both the text and the tree route therefore fail instead.
    s.score = std::numeric_limits<float>::infinity();
    auto refused = to_json_text(s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "cannot write a non-finite number into the required field `score`");
    EXPECT_FALSE(to_json_value(s));
    EXPECT_EQ(CoreError::from_json(refused.error()).kind(), CoreErrorKind::Validation);

    // A bare tree value belongs to no field that could be required, so the non-finite number is
    // simply written as null.
    EXPECT_EQ(write_value_text(nlohmann::json(std::nan(""))), "null");
}

TEST(JsonStrings, EscapingAndInvalidUtf8) {
    struct Case {
        std::string name;
        std::string in;
        std::string out;
    };
    // Invalid UTF-8 does not make writing fail: each offending byte becomes one U+FFFD, the bytes
    // EF BF BD. A cut-off E4 BC therefore gives two of them and an encoded surrogate ED A0 80
    // gives three. The case with a zero byte passes its length, 3, because a plain C string would
    // end at that byte.
    const std::vector<Case> cases = {
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other controls", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
        {"solidus and DEL", "/\x7f", "\"/\x7f\""},
        {"chinese unescaped", "会议", "\"会议\""},
        {"emoji unescaped", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"invalid byte", "a\xFFz", "\"a\xEF\xBF\xBDz\""},
        {"truncated sequence", "a\xE4\xBC", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"surrogate encoded", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"literal replacement char kept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = to_json_text(c.in);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.out);
        // The tree route has to clean up bad bytes as well, or the two outputs would differ for
        // the same string.
        auto tree = to_json_value(c.in);
        ASSERT_TRUE(tree);
        EXPECT_EQ(write_value_text(*tree), c.out);
    }
}

// Long strings go eight plain bytes at a time: a byte that needs a look of its own is found at every
// place in such a run, both when writing and when reading.
TEST(JsonStrings, EveryPlaceInALongRun) {
    struct Case {
        std::string name;
        std::string in;
        std::string out;  // as written
        // What the reader says of the raw bytes between quotes: "" when it reads them back, "-" when
        // they are JSON syntax there (a quote or an escape).
        std::string read_error;
    };
    // The writer and the reader differ on bad bytes: the writer replaces them, the reader refuses
    // them. Each row holds both expectations, so the invalid byte FF is written as EF BF BD but is
    // an error when it stands raw between quotes.
    const std::vector<Case> cases = {
        {"quote", "\"", R"(\")", "-"},
        {"backslash", "\\", R"(\\)", "-"},
        {"newline", "\n", R"(\n)", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"control", "\x01", R"(\u0001)", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"DEL", "\x7f", "\x7f", ""},
        {"two-byte", "\xC3\xA9", "\xC3\xA9", ""},
        {"chinese", "会", "会", ""},
        {"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", ""},
        {"invalid byte", "\xFF", "\xEF\xBF\xBD", "invalid unicode code point"},
        {"overlong", "\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "invalid unicode code point"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "invalid unicode code point"},
        {"lead without its last byte", "\xE4\xBC!", "\xEF\xBF\xBD\xEF\xBF\xBD!", "invalid unicode code point"},
    };
    const std::string run = "abcdefghijklmnopqrstuvwx";
    for (const auto& c : cases) {
        // Positions 0 to 17 cover every offset in the first two blocks of eight and the start of a
        // third. A multi-byte sequence placed at 7 straddles a block boundary, and the 24 letters
        // leave plain bytes on both sides of most positions.
        for (size_t at = 0; at <= 17; ++at) {
            SCOPED_TRACE(c.name + " at " + std::to_string(at));
            const std::string in = run.substr(0, at) + c.in + run.substr(at);
            const std::string expected = "\"" + run.substr(0, at) + c.out + run.substr(at) + "\"";
            auto text = to_json_text(in);
            ASSERT_TRUE(text);
            EXPECT_EQ(*text, expected);
            // What the writer produced must be readable even when the input was not valid UTF-8,
            // since the replacement characters are valid themselves.
            auto back = from_json_text<std::string>(*text);
            ASSERT_TRUE(back) << back.error().display();
            // Whatever was not replaced comes back as it was.
            if (c.out.find("\xEF\xBF\xBD") == std::string::npos) {
                EXPECT_EQ(*back, in);
            }
            // A raw quote would end the string early and a raw backslash would start an escape, so
            // these inputs say nothing about how plain bytes are scanned.
            if (c.read_error == "-") continue;
            auto raw = from_json_text<std::string>("\"" + in + "\"");
            if (c.read_error.empty()) {
                EXPECT_TRUE(raw && *raw == in);
            } else {
                ASSERT_FALSE(raw);
                // Searches for the message instead of comparing the whole text, because the
                // reported column moves with the position being tried.
                EXPECT_NE(raw.error().display().find(c.read_error), std::string::npos) << raw.error().display();
            }
        }
    }
}

TEST(JsonStrings, ReaderUnescapes) {
    // The raw literal hands the backslashes to the parser untouched. The last two escapes are one
    // surrogate pair: d83d and de00 combine as 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, which is
    // the four bytes F0 9F 98 80 in UTF-8.
    EXPECT_EQ(*from_json_text<std::string>(R"("a\"\\\/\b\f\n\r\t\u0041\u4f1a\ud83d\ude00")"),
              "a\"\\/\b\f\n\r\tA会\xF0\x9F\x98\x80");
}

TEST(JsonParse, StrictReaderRefusals) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // Input that ends too soon is reported one column past its last character, so "[1" gives
    // column 3, and the line count follows newlines, as in the case with only spaces. Otherwise
    // the column is that of the character that cannot stand there: in 01 it is the second digit.
    const std::vector<Case> cases = {
        {"trailing object", R"({"a":1}{"b":2})", "trailing characters at line 1 column 8"},
        {"trailing comma after value", R"({"a":1},)", "trailing characters at line 1 column 8"},
        {"trailing comma in object", R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"trailing comma in list", "[1,]", "trailing comma at line 1 column 4"},
        {"empty", "", "EOF while parsing a value at line 1 column 1"},
        {"only spaces", "  \n ", "EOF while parsing a value at line 2 column 2"},
        {"unterminated object", R"({"a":1)", "EOF while parsing an object at line 1 column 7"},
        {"unterminated list", "[1", "EOF while parsing a list at line 1 column 3"},
        {"unterminated string", "\"abc", "EOF while parsing a string at line 1 column 5"},
        {"bare word", "nul", "EOF while parsing a value at line 1 column 4"},
        {"wrong word", "nulx", "expected ident at line 1 column 4"},
        {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
        {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"leading zero", "01", "invalid number at line 1 column 2"},
        {"lone minus", "-", "EOF while parsing a value at line 1 column 2"},
        {"dot without digits", "1.", "EOF while parsing a value at line 1 column 3"},
        {"exponent without digits", "1ex", "invalid number at line 1 column 3"},
        {"control char in string", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"invalid escape", R"("\x")", "invalid escape at line 1 column 3"},
        {"lone surrogate", R"("\ud800x")", "lone leading surrogate in hex escape at line 1 column 8"},
        {"invalid utf8 in string", "\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        {"single quotes", "'a'", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing alone must refuse these texts, before any target type is involved.
        auto doc = JsonDocument::parse(c.text);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().display(), c.error);
    }
}

TEST(JsonParse, DepthLimit) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 127 levels is the deepest text accepted and 128 the first refused, so the pair fixes the
    // limit exactly.
    EXPECT_TRUE(JsonDocument::parse(nested(127)));
    auto deep = JsonDocument::parse(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    // Objects count the same as arrays.
    std::string mixed;
    // Each round opens an object and an array inside it, so 64 rounds reach 128 levels, one more
    // than is allowed.
    for (int i = 0; i < 64; ++i) mixed += R"({"a":[)";
    EXPECT_FALSE(JsonDocument::parse(mixed));
}

// A value tree parsed elsewhere (the bridge's arguments) is held to the same limit before it is converted,
// which recurses once per level and could run out of stack.
TEST(JsonParse, ValueTreeDepthLimit) {
    // Builds the tree from the inside out around the scalar 1, which adds no level itself. Moving
    // at each step matters: copying a json value recurses through all its levels, which would be
    // slow and could exhaust the stack at the largest depth used below.
    const auto nested = [](int depth, bool objects) {
        nlohmann::json v = 1;
        for (int i = 0; i < depth; ++i) {
            nlohmann::json outer = objects ? nlohmann::json::object() : nlohmann::json::array();
            if (objects) outer["a"] = std::move(v);
            else outer.push_back(std::move(v));
            v = std::move(outer);
        }
        return v;
    };
    for (bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        EXPECT_TRUE(within_json_depth(nested(127, objects)));
        EXPECT_EQ(JsonDocument::from_value(nested(127, objects)).root().type(), objects ? JsonType::Object : JsonType::Array);
        EXPECT_FALSE(within_json_depth(nested(128, objects)));
        // The outer array adds one level to a tree already at the limit, making 128. The shallow 1
        // comes first, so a check that looked only at the first element would miss the deep one.
        EXPECT_FALSE(within_json_depth(nlohmann::json::array({1, nested(127, objects)}))) << "one deep element is enough";
    }
    EXPECT_TRUE(within_json_depth(nlohmann::json("scalar")));
    // Far deeper than any stack would take: answered, not crashed.
    EXPECT_FALSE(within_json_depth(nested(40000, false)));
}

TEST(JsonParse, KeepsKeyOrderAndRepeatedKeysWhileTheValueTreeKeepsTheLast) {
    auto doc = JsonDocument::parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(doc);
    const auto members = doc->root().members();
    // An ASSERT is needed here because the lines below index the members, and reading past the end
    // would be undefined.
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "b");
    EXPECT_EQ(members[1].key, "a");
    EXPECT_EQ(members[2].key, "b");
    // In the tree the second b overwrites the first, leaving 3, and the sorted object puts a ahead
    // of b. The document keeps all three members in their written order, which is what lets record
    // reading detect duplicates.
    EXPECT_EQ(write_value_text(doc->root().to_value()), R"({"a":2,"b":3})");
}

TEST(JsonTagged, ReadingRules) {
    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: reads
        Plan expected{};
    };
    const Plan bubble{Plan::Kind::BubbleThenSentinel, 300, ""};
    const Plan sentinel{};
    // The value may come before kind, so it has to be held until the variant is known, with
    // repeated keys intact: the duplicate at column 55 is still found. A variant without data
    // takes a missing or null value but not {}, and in array form the null must be written out.
    // Cases with an error leave expected at its default, which is not compared.
    const std::vector<Case> cases = {
        {"unit", R"({"kind":"sentinel_only"})", "", sentinel},
        {"unit with null value", R"({"kind":"sentinel_only","value":null})", "", sentinel},
        {"unit value first", R"({"value":null,"kind":"sentinel_only"})", "", sentinel},
        {"unit with empty object", R"({"kind":"sentinel_only","value":{}})",
         "invalid type: map, expected unit variant Plan::SentinelOnly at line 1 column 33"},
        {"unit with extra key", R"({"kind":"sentinel_only","note":"x"})", "", sentinel},
        {"duplicate kind", R"({"kind":"sentinel_only","kind":"person"})",
         "duplicate field `kind` at line 1 column 32"},
        {"duplicate value after both", R"({"kind":"person","value":"a","value":"b"})",
         "duplicate field `value` at line 1 column 38"},
        {"struct", R"({"kind":"bubble_then_sentinel","value":{"bubble_ttl_seconds":300}})", "", bubble},
        {"struct value first", R"({"value":{"bubble_ttl_seconds":300},"kind":"bubble_then_sentinel"})", "",
         bubble},
        {"struct value first keeps duplicates", R"({"value":{"bubble_ttl_seconds":1,"bubble_ttl_seconds":2},"kind":"bubble_then_sentinel"})",
         "duplicate field `bubble_ttl_seconds` at line 1 column 55"},
        {"struct missing value", R"({"kind":"bubble_then_sentinel"})", "missing field `value` at line 1 column 1"},
        {"struct as array", R"({"kind":"bubble_then_sentinel","value":[300]})",
         "invalid type: sequence, expected struct variant Plan::BubbleThenSentinel at line 1 column 40"},
        {"struct float field", R"({"kind":"bubble_then_sentinel","value":{"bubble_ttl_seconds":300.0}})",
         "invalid type: floating point `300.0`, expected u32 at line 1 column 62"},
        {"struct negative field", R"({"kind":"bubble_then_sentinel","value":{"bubble_ttl_seconds":-1}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 62"},
        {"struct too big field", R"({"kind":"bubble_then_sentinel","value":{"bubble_ttl_seconds":4294967296}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 62"},
        {"struct missing field", R"({"kind":"bubble_then_sentinel","value":{}})",
         "missing field `bubble_ttl_seconds` at line 1 column 40"},
        {"newtype", R"({"kind":"person","value":"Li"})", "", Plan{Plan::Kind::Person, 0, "Li"}},
        {"newtype null", R"({"kind":"person","value":null})",
         "invalid type: null, expected a string at line 1 column 26"},
        {"no kind", R"({"value":null})", "missing field `kind` at line 1 column 1"},
        {"kind as number", R"({"kind":0})", "invalid type: integer `0`, expected string or map at line 1 column 9"},
        {"kind in other case", R"({"kind":"Sentinel_Only"})",
         "unknown variant `Sentinel_Only`, expected one of `sentinel_only`, `bubble_then_sentinel`, `person` at line 1 column 9"},
        {"array form", R"(["bubble_then_sentinel",{"bubble_ttl_seconds":300}])", "", bubble},
        {"array form unit needs null", R"(["sentinel_only"])",
         "invalid length 1, expected adjacently tagged enum Plan at line 1 column 1"},
        {"array form unit with null", R"(["sentinel_only",null])", "", sentinel},
        {"array form too long", R"(["sentinel_only",null,1])",
         "invalid length 3, expected fewer elements in array at line 1 column 1"},
        {"string", R"("sentinel_only")",
         R"(invalid type: string "sentinel_only", expected adjacently tagged enum Plan at line 1 column 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = from_json_text<Plan>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, c.expected);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

TEST(JsonTagged, ValueTreePathKeepsTheLastKeyAndHasNoPositions) {
    // Refused as text (duplicate "kind"), but once parsed into a tree the last one stands.
    const std::string text = R"({"kind":"sentinel_only","kind":"person","value":"x"})";
    EXPECT_FALSE(from_json_text<Plan>(text));
    auto doc = JsonDocument::parse(text);
    ASSERT_TRUE(doc);
    // Building the tree has already dropped the first kind, so this reader sees person with its
    // value and has no duplicate left to refuse.
    auto r = from_json_value<Plan>(doc->root().to_value());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, Plan::Kind::Person);

    auto bad = from_json_value<Plan>(nlohmann::json{{"kind", 0}});
    ASSERT_FALSE(bad);
    // The message is the one the text route gives, without the line and column, since a tree does
    // not record where its values came from.
    EXPECT_EQ(bad.error().display(), "invalid type: integer `0`, expected string or map");
}

// A variant without data leaves value out instead of writing null, though the reader accepts both.
// One expected text serves both routes because kind sorts before value, so the tree's alphabetical
// order changes nothing.
TEST(JsonTagged, WritesKindAloneForVariantsWithoutData) {
    const std::vector<std::pair<Plan, std::string>> cases = {
        {Plan{}, R"({"kind":"sentinel_only"})"},
        {Plan{Plan::Kind::BubbleThenSentinel, 300, ""},
         R"({"kind":"bubble_then_sentinel","value":{"bubble_ttl_seconds":300}})"},
        {Plan{Plan::Kind::Person, 0, "Li"}, R"({"kind":"person","value":"Li"})"},
    };
    for (const auto& [plan, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(*to_json_text(plan), text);
        EXPECT_EQ(write_value_text(*to_json_value(plan)), text);
        EXPECT_EQ(*from_json_text<Plan>(text), plan);
    }
}

// The wording depends on the number of values: two are joined with "or", while the three of Mood
// in the record tests are listed after "one of". Matching is case-sensitive, and enum_from_text
// answers an unknown text with nullopt instead of an error.
TEST(JsonEnums, UnknownVariantListsTheValues) {
    EXPECT_EQ(from_json_text<kit_test::Side>(R"("up")").error().message, "unknown variant `up`, expected `left` or `right`");
    EXPECT_EQ(from_json_text<kit_test::Side>(R"({"left":null})").value(), kit_test::Side::Left);
    EXPECT_EQ(from_json_text<kit_test::Side>(R"({"left":null,"right":null})").error().message,
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(enum_text(Mood::Away), "away");
    EXPECT_EQ(enum_from_text<Mood>("busy"), Mood::Busy);
    EXPECT_EQ(enum_from_text<Mood>("Busy"), std::nullopt);
}

// record_from_text returns a CoreError in place of the JSON error, keeping the message and
// position behind a "validation error: " prefix. An empty object reports id because it is the
// first required field in declaration order.
TEST(JsonErrors, ConvertToValidationCoreErrors) {
    auto r = record_from_text<Sample>("{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Validation);
    EXPECT_EQ(r.error().display(), "validation error: missing field `id` at line 1 column 1");
}

}  // namespace
}  // namespace pellora::core
