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
namespace detail {
// valid_utf8_length for what its inline part does not settle.
size_t decoded_utf8_length(std::string_view s, size_t pos);
}  // namespace detail

// Length in bytes of the valid UTF-8 sequence that starts at `pos`, or 0 when the bytes there are invalid.
// ASCII and the well-formed two- and three-byte sequences (every CJK character) are settled inline.
inline size_t valid_utf8_length(std::string_view s, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return 1;
    if (pos + 2 < s.size() && (lead == 0xEE || lead == 0xEF || (lead >= 0xE1 && lead <= 0xEC)) &&
        (byte(pos + 1) & 0xC0) == 0x80 && (byte(pos + 2) & 0xC0) == 0x80)
        return 3;
    if (lead >= 0xC2 && lead <= 0xDF && pos + 1 < s.size() && (byte(pos + 1) & 0xC0) == 0x80) return 2;
    return detail::decoded_utf8_length(s, pos);
}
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
// The first `n` bytes of the text, cut back to the start of a character (the whole text when it is not
// longer). Only the bytes up to index `n` are looked at.
std::string_view take_bytes(std::string_view s, size_t n);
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
