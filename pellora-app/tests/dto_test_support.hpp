// Small helpers shared by the command-boundary object tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "dto/codec.hpp"

namespace pellora::app {

inline core::Timestamp ts(std::string_view text) {
    auto t = core::Timestamp::parse_rfc3339(text);
    EXPECT_TRUE(t) << text;
    return t ? *t : core::Timestamp{};
}

template <class T>
std::string text_of(const T& v) {
    auto r = reply_text(v);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : std::string();
}

template <class T>
std::string value_text_of(const T& v) {
    auto r = reply_value(v);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? core::write_value_text(*r) : std::string();
}

inline CommandPayload payload(std::string_view json_text) {
    return CommandPayload::json(nlohmann::json::parse(json_text));
}

// Number of keys of the object written in text form.
template <class T>
size_t key_count(const T& v) {
    auto r = reply_value(v);
    return r && r->is_object() ? r->size() : 0;
}

}  // namespace pellora::app
