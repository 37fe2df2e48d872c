// Text helpers shared by every layer. Lengths count Unicode scalar values, never bytes.
// Invalid UTF-8 is read as U+FFFD, one per bad byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellora::core::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the scalar value at `pos` and moves `pos` past it.
char32_t decode_utf8(std::string_view s, size_t& pos);
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view s);
// Length in bytes of the valid UTF-8 sequence that starts at `pos`, or 0 when the bytes there are invalid.
size_t valid_utf8_length(std::string_view s, size_t pos);
// The text with every invalid byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// The Unicode White_Space property.
bool is_whitespace(char32_t c);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// Number of scalar values.
size_t char_count(std::string_view s);
// The first `n` scalar values (the whole text when it is shorter).
std::string_view take_chars(std::string_view s, size_t n);
// Byte offset of the scalar value with index `n` (s.size() when past the end).
size_t char_offset(std::string_view s, size_t n);

// Only A-Z are changed.
std::string ascii_lowercase(std::string_view s);
std::string ascii_uppercase(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Full Unicode lower-casing (one character may become several).
std::string to_lowercase(std::string_view s);
// Alphabetic or numeric (Nd, Nl, No), as Unicode defines them.
bool is_alphanumeric(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);

// Lowercase hexadecimal, two digits a byte, first byte first.
std::string hex_lower(std::string_view bytes);

}  // namespace pellora::core::text
