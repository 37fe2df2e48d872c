#include "text.hpp"
#include "text_replace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pellora::core {
namespace {

TEST(Text, TrimUsesTheUnicodeWhiteSpaceSet) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r a \r\n", "a"},
        {"\xE3\x80\x80会议\xE3\x80\x80", "会议"},                // ideographic space
        {"\xC2\xA0x\xC2\x85", "x"},                              // no-break space, next line
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                      // zero-width space is not white space
        {"\xE2\x80\xA8\xE2\x80\x8A y \xE2\x81\x9F", "y"},       // line separator, hair space, math space
        {"", ""},
        {" \xE3\x80\x80 ", ""},
        {"\xFF a", "\xFF a"},                                    // an invalid byte is not white space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(text::trim(c.in), c.out);
    }
    EXPECT_EQ(text::trim_start("  a  "), "a  ");
    EXPECT_EQ(text::trim_end("  a  "), "  a");
    EXPECT_TRUE(text::is_blank(" \xE3\x80\x80\n"));
}

// Trimming the end from the back cuts where a walk from the start, character by character, says the
// last character that is not white space ends, for text that is not valid UTF-8 as well.
TEST(Text, TrimEndCutsWhereAForwardReadingEnds) {
    const auto forward = [](std::string_view s) {
        size_t end = 0;
        for (size_t pos = 0; pos < s.size();) {
            if (!text::is_whitespace(text::decode_utf8(s, pos))) end = pos;
        }
        return s.substr(0, end);
    };
    const std::vector<std::string> cases = {
        "",
        "abc",
        "abc \r\n",
        "会议\xE3\x80\x80",                  // ends in an ideographic space
        "x\xC2\xA0\xC2\x85",                 // no-break space, next line
        "x\x80\x80\x80\x80 ",                // stray continuation bytes, then a space
        "x\xE3\x80",                         // a cut-off sequence
        "x\xE3\x80 ",
        "x\xF0\xE3\x80\x80",                 // a bad lead byte before an ideographic space
        "x\xC2\xE3\x80\x80",
        "x\xE0\x80\xA0",                     // overlong form of a space
        "x\xC2\xA0\x80",                     // a continuation byte after a no-break space
        "\xE2\x80\x8A\xE2\x80\x8A",           // only hair spaces
        "\x80\x80",
        "x\xF4\x90\x80\x80",                 // beyond U+10FFFF
        "x\xED\xA0\x80 ",                    // a surrogate
        "x \xE3\x80\x80 \xE3\x80\x80\t",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        EXPECT_EQ(text::trim_end(c), forward(c));
    }
}

TEST(Text, CountsAndCutsScalarValuesNotBytes) {
    EXPECT_EQ(text::char_count("abc"), 3u);
    EXPECT_EQ(text::char_count("会议纪要"), 4u);
    EXPECT_EQ(text::char_count("\xF0\x9F\x98\x80x"), 2u);
    EXPECT_EQ(text::char_count("a\xFF\xFE"), 3u);  // each bad byte counts once
    EXPECT_EQ(text::take_chars("会议纪要", 2), "会议");
    EXPECT_EQ(text::take_chars("会议", 5), "会议");
    EXPECT_EQ(text::take_chars("ab\xF0\x9F\x98\x80z", 3), "ab\xF0\x9F\x98\x80");
    EXPECT_EQ(text::take_chars("abc", 0), "");
    EXPECT_EQ(text::to_valid_utf8("a\xFFz\xE4\xBC"), "a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(text::is_valid_utf8("会议\xEF\xBF\xBD"));
    EXPECT_FALSE(text::is_valid_utf8("\xC0\x80"));  // overlong
}

TEST(Text, AsciiAndFullLowerCasing) {
    EXPECT_EQ(text::ascii_lowercase("MiXeD ÄÖ Σ"), "mixed ÄÖ Σ");
    EXPECT_EQ(text::to_lowercase("MiXeD ÄÖ"), "mixed äö");
    EXPECT_EQ(text::to_lowercase("ΣΑΣ"), "σας");  // final sigma
    EXPECT_EQ(text::to_lowercase("İ"), "i\xCC\x87");  // one character becomes two
    EXPECT_EQ(text::to_lowercase("会议"), "会议");
    EXPECT_TRUE(text::ascii_iequals("UTC", "utc"));
    EXPECT_FALSE(text::ascii_iequals("UTC", "utcx"));
}

TEST(Text, AlphanumericFollowsUnicode) {
    struct Case {
        char32_t c;
        bool alnum;
    };
    const std::vector<Case> cases = {
        {U'a', true}, {U'Z', true}, {U'7', true}, {U'会', true}, {U'é', true},
        {U'٣', true},   // Arabic-Indic digit (Nd)
        {U'Ⅻ', true},  // Roman numeral (Nl)
        {U'½', true},   // vulgar fraction (No)
        {U'-', false}, {U' ', false}, {U'。', false}, {U'😀', false}, {U'_', false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.c));
        EXPECT_EQ(text::is_alphanumeric(c.c), c.alnum);
    }
}

TEST(Text, HexIsLowercaseTwoDigitsPerByte) {
    EXPECT_EQ(text::hex_lower(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
}

}  // namespace
TEST(Text, ReplaceAllMasksEveryFormInOnePass) {
    struct Case {
        std::string name;
        std::string in;
        std::vector<std::pair<std::string, std::string>> forms;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"none found", "nothing here", {{"pw", "**"}}, "nothing here"},
        {"every hit", "a pw b pw", {{"pw", "******"}}, "a ****** b ******"},
        {"replacement not searched again", "xx", {{"x", "xx"}}, "xxxx"},
        {"self overlap goes whole", "aaaa", {{"aa", "*"}}, "*"},
        {"longer form at the same place wins", "secret!", {{"sec", "1"}, {"secret", "2"}}, "2!"},
        {"overlapping forms leave no piece", "abcdefg", {{"abcd", "*"}, {"bcdefg", "#"}}, "*"},
        {"held form inside a longer one", "x pass123 y", {{"pass123", "*"}, {"ss1", "#"}}, "x * y"},
        {"empty form skipped", "abc", {{"", "*"}, {"b", "-"}}, "a-c"},
        {"several forms, each its own stand-in", "k=TOK s=SEC", {{"TOK", "t"}, {"SEC", "s"}}, "k=t s=s"},
        {"UTF-8 text", "密码是 pw。", {{"pw", "******"}}, "密码是 ******。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<text::Replacement> forms;
        for (const auto& [what, with] : c.forms) forms.push_back({what, with});
        EXPECT_EQ(text::replace_all(c.in, forms), c.out);
    }
}

// A long text made of nothing but the secret: every character goes, and the pass stays one pass (the old
// in-place loops shifted the rest of the text on each hit).
TEST(Text, ReplaceAllOverALongRunOfTheSecret) {
    const std::string in(4u << 20, 'k');
    const text::Replacement forms[] = {{"k", "*"}};
    const std::string out = text::replace_all(in, forms);
    EXPECT_EQ(out.size(), in.size());
    EXPECT_EQ(out.find('k'), std::string::npos);
}

}  // namespace pellora::core
