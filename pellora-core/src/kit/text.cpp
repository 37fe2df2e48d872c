/*
 * Works on UTF-8 text byte by byte: decoding, encoding, repairing, trimming, cutting, changing
 * case and replacing. Trimming and counting step a byte position through decode_utf8, so they
 * share its rule that a bad byte is one U+FFFD and moves the position by one. Case changes use
 * plain ASCII arithmetic, and to_lowercase turns to ICU only when a byte of 0x80 or above is
 * present. replace_all compares bytes and does not decode.
 */
#include "text.hpp"
#include "text_replace.hpp"

#include <algorithm>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace pellora::core::text {

// `pos` must be below s.size(), since the first byte is read unchecked. A failed sequence moves on
// by one byte, not by its announced length, so a good character right behind it is kept: E2 82 41
// reads as U+FFFD, U+FFFD, 'A'.
char32_t decode_utf8(std::string_view s, size_t& pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    size_t len = 0;
    char32_t c = 0;
    // The smallest value that needs this many bytes. Anything lower is an overlong form and is
    // refused below: C0 80 gives 0, under the 0x80 of a two-byte sequence.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return kReplacement;
    }
    // Must come before the loop, which reads up to pos + len - 1 without a check of its own.
    if (pos + len > s.size()) {
        ++pos;
        return kReplacement;
    }
    for (size_t i = 1; i < len; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return kReplacement;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // The bit pattern alone also admits surrogates (ED A0 80 gives 0xD800) and values past the
    // last code point, neither of which is a scalar value.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += len;
    return c;
}

// Surrogates and values above 0x10FFFF are written as U+FFFD, so what is appended is well-formed
// by itself. U+20AC, for instance, goes out as E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// decode_utf8 gives U+FFFD both for a bad byte and for a genuine U+FFFD in the text. Only the
// genuine one takes three bytes, EF BF BD, so the length and the bytes tell them apart.
size_t detail::decoded_utf8_length(std::string_view s, size_t pos) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) return 1;
    size_t p = pos;
    const char32_t c = decode_utf8(s, p);
    if (c == kReplacement && !(p - pos == 3 && s.substr(pos, 3) == "\xEF\xBF\xBD")) return 0;
    return p - pos;
}

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = valid_utf8_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    // Only a first guess: a bad byte grows from one byte to three.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t n = valid_utf8_length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes into `next` and takes it over only for white space, so `pos` stays at the start of the
// first character to keep.
std::string_view trim_start(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
        size_t next = pos;
        if (!is_whitespace(decode_utf8(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

// Read forwards, the text splits into characters at every byte that is not a continuation byte
// (10xxxxxx): decode_utf8 never takes such a byte into the character before it, and after a bad
// sequence it moves on by one byte. So the last character starts at the last byte that is not a
// continuation byte, and it is what decode_utf8 reads from there when that reaches the end; anything
// else at the end is a bad byte, which is not white space. That lets the end be trimmed from the back,
// without reading a whole body to find its last character.
std::string_view trim_end(std::string_view s) {
    const auto continuation = [](char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; };
    while (!s.empty()) {
        size_t start = s.size() - 1;
        // An ASCII byte is a whole character. Otherwise the start is at most three bytes further
        // back, because no sequence is longer than four.
        if (static_cast<unsigned char>(s[start]) >= 0x80) {
            while (start > 0 && s.size() - start < 4 && continuation(s[start])) --start;
        }
        size_t pos = start;
        const char32_t c = decode_utf8(s, pos);
        // Stopping short of the end means the tail holds a stray byte: in 41 80 the step back
        // lands on 'A', which decodes to one byte of two, and trimming ends there.
        if (pos != s.size() || !is_whitespace(c)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (size_t pos = 0; pos < s.size(); ++n) decode_utf8(s, pos);
    return n;
}

size_t char_offset(std::string_view s, size_t n) {
    size_t pos = 0;
    for (size_t i = 0; i < n && pos < s.size(); ++i) decode_utf8(s, pos);
    return pos;
}

std::string_view take_chars(std::string_view s, size_t n) { return s.substr(0, char_offset(s, n)); }

std::string_view take_bytes(std::string_view s, size_t n) {
    if (s.size() <= n) return s;
    // s[end] can be read because the text is longer than `n`. With 61 E2 82 AC and n = 3 the cut
    // moves from AC over 82 to E2, and only the 'a' is returned.
    size_t end = n;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_uppercase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string to_lowercase(std::string_view s) {
    bool ascii = true;
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return ascii_lowercase(s);
    // Repaired first, so that bad bytes become U+FFFD by the rule used here, one per byte, before
    // ICU sees the text.
    const std::string valid = to_valid_utf8(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
    // The root locale keeps the result independent of the machine's language setting, such as the
    // Turkish rules for I.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_numeric(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string hex_lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = kDigits[b >> 4];
        out[2 * i + 1] = kDigits[b & 0x0F];
    }
    return out;
}

std::string replace_all(std::string_view text, std::span<const Replacement> forms) {
    constexpr size_t npos = std::string_view::npos;
    // The next occurrence of each form at or after the cursor.
    std::vector<size_t> next(forms.size(), npos);
    // An empty form would match at every position without moving on, so it stays at npos and is
    // never chosen.
    auto find = [&](size_t i, size_t from) {
        next[i] = forms[i].what.empty() ? npos : text.find(forms[i].what, from);
    };
    for (size_t i = 0; i < forms.size(); ++i) find(i, 0);
    std::string out;
    size_t cursor = 0;
    for (;;) {
        size_t best = npos;
        for (size_t i = 0; i < forms.size(); ++i) {
            if (next[i] == npos) continue;
            if (best == npos || next[i] < next[best] ||
                (next[i] == next[best] && forms[i].what.size() > forms[best].what.size()))
                best = i;
        }
        if (best == npos) break;
        if (out.empty()) out.reserve(text.size());
        const size_t start = next[best];
        // With "abc" and "cd" in "xabcdy", the stretch starts as 1 to 4, and "cd" at 3 widens it
        // to 5. The result is "x", the replacement of "abc", then "y". A form that starts exactly
        // at `end` is not drawn in.
        size_t end = start + forms[best].what.size();
        // Every occurrence that starts inside the stretch widens it; each search starts past the last.
        for (bool grew = true; grew;) {
            grew = false;
            for (size_t i = 0; i < forms.size(); ++i) {
                while (next[i] != npos && next[i] < end) {
                    end = std::max(end, next[i] + forms[i].what.size());
                    // Searching from the next byte, not from behind the match, finds a form that
                    // overlaps itself: "aa" in "aaa" covers all three bytes.
                    find(i, next[i] + 1);
                    grew = true;
                }
            }
        }
        out.append(text.substr(cursor, start - cursor));
        out.append(forms[best].with);
        // By now each entry of `next` is npos or at least `end`, so the next round needs no new
        // search.
        cursor = end;
    }
    // A match has at least one byte and would have moved the cursor, so 0 means that nothing was
    // found.
    if (cursor == 0) return std::string(text);
    out.append(text.substr(cursor));
    return out;
}

}  // namespace pellora::core::text
