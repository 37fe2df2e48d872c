// Shared helpers of the record tests: time stamps from text, golden JSON round trips and tables of reads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json.hpp"
#include "time.hpp"

namespace pellora::core::testing {

inline Timestamp ts(std::string_view text) {
    auto t = Timestamp::parse_rfc3339(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t.value_or(Timestamp{});
}

// A time written in RFC 3339, for values the test states itself.
inline Timestamp at(std::string_view text) { return Timestamp::parse_rfc3339(text).value(); }
inline Timestamp plus(Timestamp t, int64_t seconds) { return t.add_seconds(seconds).value(); }

// `piece` written `times` times in a row.
inline std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The message of a read of `text` as T that is expected to fail.
template <class T>
std::string read_error(std::string_view text) {
    auto r = from_json_text<T>(text);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error().message;
}

// Installs a clock that stands at `start` for the life of the fixture.
class ClockFixture : public ::testing::Test {
protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(ts("2024-05-01T08:30:15Z"));
    time::ScopedClock guard{clock};
};

// Writes `value` (text and value tree), compares the text with `golden`, and reads both back equal.
template <class T>
void expect_golden(const T& value, std::string_view golden) {
    auto text = to_json_text(value);
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(*text, golden);
    auto back = from_json_text<T>(golden);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(*back == value) << "read back differs from the written record";
    auto tree = to_json_value(value);
    ASSERT_TRUE(tree.has_value()) << tree.error().display();
    auto from_tree = from_json_value<T>(*tree);
    ASSERT_TRUE(from_tree.has_value()) << from_tree.error().display();
    EXPECT_TRUE(*from_tree == value) << "value-tree path differs from the written record";
}

// The JSON object text with one key removed.
inline std::string without(std::string_view object_text, std::string_view key) {
    auto j = nlohmann::ordered_json::parse(object_text);
    j.erase(std::string(key));
    return j.dump();
}

// The JSON object text with one key set to a raw JSON value (added at the end when missing).
inline std::string with(std::string_view object_text, std::string_view key, std::string_view raw_value) {
    auto j = nlohmann::ordered_json::parse(object_text);
    j[std::string(key)] = nlohmann::ordered_json::parse(raw_value);
    return j.dump();
}

// One read of a table: either it succeeds and `check` looks at the record, or it fails with a message
// that contains `error`.
template <class T>
struct ReadCase {
    std::string name;
    std::string text;
    std::optional<std::string> error;
    std::function<void(const T&)> check = {};
};

template <class T>
void run_read_cases(const std::vector<ReadCase<T>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = from_json_text<T>(c.text);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << "read unexpectedly succeeded";
            EXPECT_NE(r.error().message.find(*c.error), std::string::npos)
                << "message: " << r.error().message << "\nexpected to contain: " << *c.error;
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            if (c.check) c.check(*r);
        }
    }
}

// Reads `text` as T and expects success.
template <class T>
T read_ok(std::string_view text) {
    auto r = from_json_text<T>(text);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r.value_or(T{});
}

inline bool is_record_id(std::string_view id, std::string_view prefix) {
    if (id.size() != prefix.size() + 33 || id.substr(0, prefix.size()) != prefix || id[prefix.size()] != '_')
        return false;
    for (char c : id.substr(prefix.size() + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace pellora::core::testing
