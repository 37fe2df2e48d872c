/*
 * Reads JSON text into a compact tree of nodes, writes JSON as text or as an nlohmann tree, and
 * maps nodes onto C++ values, structs and tagged variants. Parser walks the text once and places
 * finished nodes in the arena of a JsonDocument, which owns the memory that nodes and string views
 * point into, so the document must outlive them. Readers take a node and either fill a target or
 * return a JsonError carrying the node's offset; JsonDocument::locate turns such an offset into
 * line and column. JsonWriter serves both outputs through the same calls, and keeps its first
 * failure until take_text or take_value hands over the result. Numbers and strings in text output
 * go through the same append functions in both writer paths, so their spelling does not depend on
 * the route.
 */
#include "json.hpp"
#include "json_depth.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory_resource>
#include <utility>
#include <vector>

#include "text.hpp"

namespace pellora::core {

// ---------------------------------------------------------------------------------------------------
// Errors

std::string JsonError::display() const {
    // Lines count from 1, so 0 means that locate() has not placed the error in a text, and the
    // message stands alone.
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// Stands in for the value of an absent optional field in read_struct. The static lives as long as
// the process, so the reference never dangles.
const JsonNode& null_node() {
    static const JsonNode node{};
    return node;
}

// Rust-debug-like quoting of a text inside an error message.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c == '\r') {
            out += "\\r";
            ++i;
        } else if (c == '\t') {
            out += "\\t";
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            const size_t n = text::valid_utf8_length(s, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace

namespace json_errors {

// The error records only the node's offset. Line and column stay unset until locate() of the
// owning document computes them from its source text.
JsonError at(const JsonNode& node, std::string message) { return JsonError{std::move(message), node.offset()}; }

JsonError invalid_type(const JsonNode& found, std::string_view expected) {
    return at(found, fmt::format("invalid type: {}, expected {}", found.describe(), expected));
}

// For a node of the right kind whose content does not fit, such as 300 read into a uint8_t; a node
// of the wrong kind goes to invalid_type instead.
JsonError invalid_value(const JsonNode& found, std::string_view expected) {
    return at(found, fmt::format("invalid value: {}, expected {}", found.describe(), expected));
}

JsonError missing_field(const JsonNode& object, std::string_view key) {
    return at(object, fmt::format("missing field `{}`", key));
}

// Callers here pass the value of the second occurrence as `where`, so the position points at the
// repetition and not at the first use.
JsonError duplicate_field(const JsonNode& where, std::string_view key) {
    return at(where, fmt::format("duplicate field `{}`", key));
}

JsonError invalid_length(const JsonNode& where, size_t length, std::string_view expected) {
    return at(where, fmt::format("invalid length {}, expected {}", length, expected));
}

// The wording depends on the count: two names are joined by "or", three or more become a comma
// list such as "expected one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0:
            return "there are no variants";
        case 1:
            return fmt::format("expected `{}`", names[0]);
        case 2:
            return fmt::format("expected `{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "expected one of ";
            for (size_t i = 0; i < names.size(); ++i) {
                if (i) out += ", ";
                out += '`';
                out += names[i];
                out += '`';
            }
            return out;
        }
    }
}

JsonError unknown_variant(const JsonNode& where, std::string_view text, std::span<const std::string_view> names) {
    return at(where, fmt::format("unknown variant `{}`, {}", text, one_of(names)));
}

}  // namespace json_errors

// ---------------------------------------------------------------------------------------------------
// Numbers and strings (shared by both writer paths)

namespace {

// `digits` holds the significant digits d1 d2 ... dn of a value d1.d2...dn x 10^exp10.
void append_decimal(std::string& out, bool negative, std::string_view digits, int exp10) {
    // Exponents from -5 to 15 are written out in full, others in scientific form. Digits "12345"
    // with exp10 16 give 1.2345e16, and "12" with exp10 -3 gives 0.0012. `digits` must not be
    // empty, since the scientific branch reads its first character.
    if (negative) out += '-';
    const int n = static_cast<int>(digits.size());
    if (exp10 < -5 || exp10 >= 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits.substr(1));
        }
        out += 'e';
        char buf[8];
        auto r = std::to_chars(buf, buf + sizeof buf, exp10);
        out.append(buf, r.ptr);
    } else if (exp10 >= 0) {
        // All digits lie before the decimal point, so zeros fill the gap: "1" with exp10 2 has n =
        // 1, gets 2 + 1 - 1 = 2 zeros and becomes 100.0. The ".0" makes the text read back as a
        // float instead of an integer.
        if (n <= exp10 + 1) {
            out.append(digits);
            out.append(static_cast<size_t>(exp10 + 1 - n), '0');
            out += ".0";
        } else {
            out.append(digits.substr(0, static_cast<size_t>(exp10 + 1)));
            out += '.';
            out.append(digits.substr(static_cast<size_t>(exp10 + 1)));
        }
    } else {
        out += "0.";
        // The first significant digit sits at decimal place -exp10, so one zero fewer than that
        // precedes it: exp10 -3 needs two.
        out.append(static_cast<size_t>(-exp10 - 1), '0');
        out.append(digits);
    }
}

// Takes the shortest round-trip scientific form ("-1.2345e+16") apart and writes it by the number rule.
void append_scientific(std::string& out, const char* begin, const char* end) {
    bool negative = false;
    if (begin != end && *begin == '-') {
        negative = true;
        ++begin;
    }
    // The shortest form of a double has at most 17 significant digits, so 32 places hold them all.
    char digits[32];
    int n = 0;
    const char* p = begin;
    for (; p != end && *p != 'e'; ++p)
        if (*p != '.' && n < 32) digits[n++] = *p;
    int exp10 = 0;
    if (p != end) {
        // std::from_chars accepts a minus sign but no plus sign, so the '+' of "e+16" must be
        // stepped over or the exponent would stay 0.
        ++p;
        if (p != end && *p == '+') ++p;
        std::from_chars(p, end, exp10);
    }
    // Trailing zeros never appear in shortest form except for zero itself ("0e+00").
    append_decimal(out, negative, std::string_view(digits, static_cast<size_t>(n)), exp10);
}

}  // namespace

// Needs a finite v: to_chars spells infinity and NaN as letters, which append_scientific would
// copy as if they were digits. append_value and write_optional_f64 test for this before calling.
void append_f64(std::string& out, double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    append_scientific(out, buf, r.ptr);
}

// Kept apart from the double version because the shortest text depends on the width: 0.1f prints
// as 0.1 here, but would print as 0.10000000149011612 once widened to double.
void append_f32(std::string& out, float v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    append_scientific(out, buf, r.ptr);
}

namespace {

// Whether none of the eight bytes needs a look of its own: each is printable ASCII other than '"'
// and '\\' (so it is copied as it is, and ends no string).
inline bool plain_ascii8(const char* p) {
    // Reads exactly eight bytes, so the caller must make sure that many remain. The memcpy allows
    // any alignment. Each test below works on all bytes at once and leaves a set high bit where a
    // byte needs attention.
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    // Subtracting 1 from a zero byte borrows into its high bit. A borrow can also mark the byte
    // above it wrongly, but only when a real zero byte exists, so comparing the combined result
    // with 0 stays exact.
    const auto has_zero = [&](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    // The same borrow trick with 0x20 finds control characters. Bytes of 0x80 and above are masked
    // out here and caught by `w & kHigh`; 0x7f passes all tests and counts as plain.
    const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    return ((w & kHigh) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) == 0;
}

}  // namespace

// Copies in runs: `i` scans ahead while `run` stays at the first byte not yet copied, and flush()
// appends the stretch between them just before a replacement is written. Input need not be valid
// UTF-8; the output is.
void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t run = 0;  // start of the bytes not yet copied
    size_t i = 0;
    const auto flush = [&] { out.append(s.data() + run, i - run); };
    while (i < s.size()) {
        while (i + 8 <= s.size() && plain_ascii8(s.data() + i)) i += 8;
        // The eight-byte steps can land exactly on the end, and s[i] must not be read there.
        if (i >= s.size()) break;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const size_t n = text::valid_utf8_length(s, i);
            if (n != 0) {
                i += n;
                continue;
            }
            // Exactly one byte is replaced by U+FFFD and scanning resumes at the next, so a broken
            // sequence of two bad bytes yields two replacement characters.
            flush();
            out += "\xEF\xBF\xBD";
            run = ++i;
            continue;
        }
        flush();
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
        // The escaped byte has been written in its replaced form, so the next run starts after it;
        // otherwise the raw byte would be copied as well.
        run = ++i;
    }
    flush();
    out += '"';
}

namespace {

// The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of room
// in 24.
void append_int(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_uint(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Writes compact text without spaces, calling itself once per nesting level. Object members come
// out in the iteration order of nlohmann::json, which sorts them by key, not in the order they
// were inserted.
void append_value(std::string& out, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded:
            out += "null";
            break;
        case T::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case T::number_integer:
            append_int(out, v.get<int64_t>());
            break;
        case T::number_unsigned:
            append_uint(out, v.get<uint64_t>());
            break;
        case T::number_float: {
            const double d = v.get<double>();
            // JSON has no spelling for infinity or NaN, so they are written as null.
            if (std::isfinite(d))
                append_f64(out, d);
            else
                out += "null";
            break;
        }
        case T::string:
            append_json_string(out, v.get_ref<const std::string&>());
            break;
        // JSON has no binary type, so the bytes become an array of numbers: 0x01 0xff is written
        // as [1,255].
        case T::binary: {
            out += '[';
            bool first = true;
            for (auto b : v.get_binary()) {
                if (!first) out += ',';
                first = false;
                append_uint(out, b);
            }
            out += ']';
            break;
        }
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                append_value(out, e);
            }
            out += ']';
            break;
        }
        case T::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, it.key());
                out += ':';
                append_value(out, it.value());
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

// Differs from nlohmann's dump() in its default mode, which throws on malformed UTF-8: here each
// bad byte is replaced, so a tree from any source can be written.
std::string write_value_text(const nlohmann::json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Nodes

double JsonNode::as_double() const {
    // Integers beyond 2^53 in magnitude may round here, as a double has 53 bits of precision.
    // Readers that need the exact integer use as_unsigned or as_negative.
    switch (number_kind_) {
        case JsonNumberKind::Unsigned: return static_cast<double>(u_);
        case JsonNumberKind::Negative: return static_cast<double>(i_);
        case JsonNumberKind::Float: return d_;
    }
    return 0.0;
}

// Linear search that returns the first member with this key, or null when there is none. The
// parser keeps repeated keys, so for {"a":1,"a":2} this finds 1, while to_value() ends up with 2.
const JsonNode* JsonNode::find(std::string_view key) const {
    for (const auto& m : members())
        if (m.key == key) return &m.value;
    return nullptr;
}

// Supplies the "found" half of type and value errors. Scalars show their content, as in "integer
// `300`", while arrays and objects give only their kind, so a message does not grow with a whole
// subtree.
std::string JsonNode::describe() const {
    switch (type_) {
        case JsonType::Null: return "null";
        case JsonType::Bool: return boolean_ ? "boolean `true`" : "boolean `false`";
        case JsonType::Number:
            switch (number_kind_) {
                case JsonNumberKind::Unsigned: return fmt::format("integer `{}`", u_);
                case JsonNumberKind::Negative: return fmt::format("integer `{}`", i_);
                case JsonNumberKind::Float: {
                    std::string out = "floating point `";
                    append_f64(out, d_);
                    out += '`';
                    return out;
                }
            }
            return "number";
        case JsonType::String: return "string " + quoted(as_string());
        case JsonType::Array: return "sequence";
        case JsonType::Object: return "map";
    }
    return "value";
}

// Builds a deep copy that shares nothing with the arena, so it may outlive the document. Unsigned
// and negative integers keep their own nlohmann number types instead of turning into doubles.
nlohmann::json JsonNode::to_value() const {
    switch (type_) {
        case JsonType::Null: return nullptr;
        case JsonType::Bool: return boolean_;
        case JsonType::Number:
            switch (number_kind_) {
                case JsonNumberKind::Unsigned: return u_;
                case JsonNumberKind::Negative: return i_;
                case JsonNumberKind::Float: return d_;
            }
            return nullptr;
        case JsonType::String: return std::string(as_string());
        case JsonType::Array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& e : elements()) out.push_back(e.to_value());
            return out;
        }
        case JsonType::Object: {
            nlohmann::json out = nlohmann::json::object();
            // Assigning through the key means that the last of several equal keys wins.
            for (const auto& m : members()) out[std::string(m.key)] = m.value.to_value();
            return out;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Documents

struct JsonDocument::Arena {
    // Memory from a monotonic pool is released only when the pool itself goes, so pointers given
    // out by copy() and copy_text() stay valid for the arena's whole life, and nodes need no
    // cleanup of their own.
    explicit Arena(size_t initial) : pool(initial) {}
    std::pmr::monotonic_buffer_resource pool;
    // The document's own copy of the parsed text. Its data pointer stays null for a document made
    // by from_value(), and locate() relies on that difference.
    std::string_view source;
    JsonNode root;

    // Moves a finished run of children into the arena in one block. It copies raw bytes and no
    // destructor ever runs on the copy, so T must be trivially copyable. A count of 0 gives null,
    // which goes with a size of 0.
    template <class T>
    T* copy(const T* items, size_t count) {
        if (count == 0) return nullptr;
        auto* out = static_cast<T*>(pool.allocate(sizeof(T) * count, alignof(T)));
        std::memcpy(static_cast<void*>(out), items, sizeof(T) * count);
        return out;
    }
    const char* copy_text(std::string_view s) {
        if (s.empty()) return "";
        auto* out = static_cast<char*>(pool.allocate(s.size(), 1));
        std::memcpy(out, s.data(), s.size());
        return out;
    }
};

// Arena::copy duplicates these with memcpy and the pool frees them without destructors. Adding a
// member such as std::string would break both, and these checks stop the build first.
static_assert(std::is_trivially_copyable_v<JsonNode>);
static_assert(std::is_trivially_copyable_v<JsonMember>);

// Defined here and not inline because the arena is held through a smart pointer, whose destruction
// needs the complete Arena type. The arena is on the heap, so moving a document leaves the
// addresses of its nodes unchanged.
JsonDocument::JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

// Builds nodes; a friend of JsonNode so it can fill the private fields.
struct JsonBuilder {
    // The other builders start from this one, so type and offset are set in one place, and each
    // then fills only the fields that its type uses.
    static JsonNode scalar(JsonType t, uint32_t offset) {
        JsonNode n;
        n.type_ = t;
        n.offset_ = offset;
        return n;
    }
    static JsonNode boolean(bool v, uint32_t offset) {
        JsonNode n = scalar(JsonType::Bool, offset);
        n.boolean_ = v;
        return n;
    }
    static JsonNode unsigned_number(uint64_t v, uint32_t offset) {
        JsonNode n = scalar(JsonType::Number, offset);
        n.number_kind_ = JsonNumberKind::Unsigned;
        n.u_ = v;
        return n;
    }
    static JsonNode negative_number(int64_t v, uint32_t offset) {
        JsonNode n = scalar(JsonType::Number, offset);
        n.number_kind_ = JsonNumberKind::Negative;
        n.i_ = v;
        return n;
    }
    static JsonNode float_number(double v, uint32_t offset) {
        JsonNode n = scalar(JsonType::Number, offset);
        n.number_kind_ = JsonNumberKind::Float;
        n.d_ = v;
        return n;
    }
    static JsonNode string(const char* data, size_t size, uint32_t offset) {
        JsonNode n = scalar(JsonType::String, offset);
        n.str_ = data;
        // Nothing is lost by narrowing for parsed text, since parse() refuses input of 0xffffffff
        // bytes or more and an unescaped string is never longer than its source.
        n.size_ = static_cast<uint32_t>(size);
        return n;
    }
    static JsonNode array(const JsonNode* elems, size_t size, uint32_t offset) {
        JsonNode n = scalar(JsonType::Array, offset);
        n.elems_ = elems;
        n.size_ = static_cast<uint32_t>(size);
        return n;
    }
    static JsonNode object(const JsonMember* members, size_t size, uint32_t offset) {
        JsonNode n = scalar(JsonType::Object, offset);
        n.members_ = members;
        n.size_ = static_cast<uint32_t>(size);
        return n;
    }
};

namespace {

// A recursive descent parser over one text. pos_ is the single cursor: value() looks at one
// character and hands over to the method for that kind, which leaves pos_ just past what it
// consumed. The first error ends the parse, so an object of this class is good for one run() only.
class Parser {
public:
    Parser(std::string_view text, JsonDocument::Arena& arena) : s_(text), arena_(arena) {}

    // Accepts exactly one value with optional whitespace around it; "1 2" fails with "trailing
    // characters" at the 2.
    std::expected<JsonNode, JsonError> run() {
        skip_ws();
        auto root = value(0);
        if (!root) return root;
        skip_ws();
        if (pos_ < s_.size()) return fail("trailing characters");
        return root;
    }

private:
    using Result = std::expected<JsonNode, JsonError>;

    // Records where the cursor stands, so a method must leave pos_ on the offending byte before
    // calling this. The line and column are worked out later, and only for a parse that failed.
    std::unexpected<JsonError> fail(std::string message) const {
        return std::unexpected(JsonError{std::move(message), pos_});
    }
    uint32_t here() const { return static_cast<uint32_t>(pos_); }
    bool at_end() const { return pos_ >= s_.size(); }
    // Does no bounds check of its own: callers test at_end() first.
    char peek() const { return s_[pos_]; }

    void skip_ws() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++pos_;
        }
    }

    // `depth` is the number of arrays and objects already open around this value: 0 at the root,
    // so the outermost container is parsed at depth 1.
    Result value(int depth) {
        if (at_end()) return fail("EOF while parsing a value");
        switch (peek()) {
            // The node is an argument and is therefore built before word() moves the cursor, which
            // gives it the offset of the first letter.
            case 'n': return word("null", JsonBuilder::scalar(JsonType::Null, here()));
            case 't': return word("true", JsonBuilder::boolean(true, here()));
            case 'f': return word("false", JsonBuilder::boolean(false, here()));
            case '"': {
                const uint32_t at = here();
                auto sv = string();
                if (!sv) return std::unexpected(std::move(sv.error()));
                return JsonBuilder::string(sv->data(), sv->size(), at);
            }
            case '[': return array(depth + 1);
            case '{': return object(depth + 1);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
                return fail("expected value");
        }
    }

    // Checks only the letters of the word, not what follows. "nul" ends in an EOF error, "nulx" in
    // "expected ident", while "nullx" passes here and the caller rejects the x as trailing or as a
    // missing separator.
    Result word(std::string_view w, JsonNode node) {
        for (char c : w) {
            if (at_end()) return fail("EOF while parsing a value");
            if (peek() != c) return fail("expected ident");
            ++pos_;
        }
        return node;
    }

    // Checks the JSON grammar by hand while collecting the integer value, then picks a
    // representation: Unsigned, Negative, or Float for anything with a fraction or exponent and
    // for integers that do not fit 64 bits.
    Result number() {
        const size_t start = pos_;
        const uint32_t at = here();
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++pos_;
        }
        if (at_end()) return fail("EOF while parsing a value");
        if (!is_digit(peek())) return fail("invalid number");
        uint64_t magnitude = 0;
        bool overflow = false;
        size_t int_digits = 0;
        // A leading zero must stand alone, so 01 is refused. int_digits stays 0 here, which keeps
        // the size estimate for out-of-range numbers right for values such as 0.5e-400.
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && is_digit(peek())) return fail("invalid number");
        } else {
            while (!at_end() && is_digit(peek())) {
                const uint64_t d = static_cast<uint64_t>(peek() - '0');
                // Tests before multiplying whether magnitude * 10 + d would exceed UINT64_MAX. For
                // 18446744073709551615 the last step compares 1844674407370955161 with (MAX - 5) /
                // 10, which is equal, so it fits; a final 6 lowers the limit to
                // 1844674407370955160 and sets overflow.
                if (!overflow && (magnitude > (UINT64_MAX - d) / 10))
                    overflow = true;
                else if (!overflow)
                    magnitude = magnitude * 10 + d;
                // Counts on after an overflow too, because the range check further down needs the
                // full number of integer digits.
                ++int_digits;
                ++pos_;
            }
        }
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++pos_;
            if (at_end()) return fail("EOF while parsing a value");
            if (!is_digit(peek())) return fail("invalid number");
            while (!at_end() && is_digit(peek())) ++pos_;
        }
        int64_t exponent = 0;
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++pos_;
            bool exp_negative = false;
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                exp_negative = peek() == '-';
                ++pos_;
            }
            if (at_end()) return fail("EOF while parsing a value");
            if (!is_digit(peek())) return fail("invalid number");
            while (!at_end() && is_digit(peek())) {
                // Stops growing at six digits, at most 999999, so an endless exponent cannot
                // overflow the integer. The value only decides between too large and too small;
                // the conversion itself reads the original text.
                if (exponent < 100000) exponent = exponent * 10 + (peek() - '0');
                ++pos_;
            }
            if (exp_negative) exponent = -exponent;
        }
        if (!is_float && !overflow) {
            if (!negative) return JsonBuilder::unsigned_number(magnitude, at);
            // "-0" is not an integer: it reads as the float -0.0, so the sign survives.
            if (magnitude == 0) return JsonBuilder::float_number(-0.0, at);
            // The magnitude may reach 2^63, one more than INT64_MAX, so that -9223372036854775808
            // stays an integer. Subtracting from 0 in unsigned arithmetic avoids a signed
            // overflow; one step further down, the number falls through to the float path.
            if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1)
                return JsonBuilder::negative_number(static_cast<int64_t>(0 - magnitude), at);
        }
        double d = 0.0;
        // The token was already checked against the JSON grammar, so from_chars only converts it,
        // sign included. It ignores the locale, so the decimal point is always a dot.
        auto r = std::from_chars(s_.data() + start, s_.data() + pos_, d);
        // from_chars reports too large and too small with the same code, so the decimal size tells
        // them apart: 1e400 gives 1 + 400 > 0 and is refused, while 1e-400 gives 1 - 400 < 0 and
        // becomes zero with its sign kept.
        if (r.ec == std::errc::result_out_of_range) {
            // Below the smallest double reads as zero; beyond the largest is refused.
            if (static_cast<int64_t>(int_digits) + exponent > 0) return fail("number out of range");
            d = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || !std::isfinite(d)) {
            return fail("number out of range");
        }
        return JsonBuilder::float_number(d, at);
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // The end of the plain run from `from`: the first byte that is a quote, a backslash, a control
    // character or not part of well-formed UTF-8, or the end of the text.
    size_t plain_run_end(size_t from) const {
        // Goes eight bytes at a time while they are plain, then byte by byte; after a multi-byte
        // character or a short tail the fast loop gets another chance. Well-formed UTF-8 is
        // stepped over whole, so a stop on a byte of 0x80 or above means a malformed sequence.
        size_t p = from;
        for (;;) {
            while (p + 8 <= s_.size() && plain_ascii8(s_.data() + p)) p += 8;
            if (p >= s_.size()) return p;
            const unsigned char c = static_cast<unsigned char>(s_[p]);
            if (c == '"' || c == '\\' || c < 0x20) return p;
            if (c >= 0x80) {
                const size_t n = text::valid_utf8_length(s_, p);
                if (n == 0) return p;
                p += n;
            } else {
                ++p;
            }
        }
    }

    // After the opening quote; leaves pos_ past the closing quote. A string without escapes is a view
    // of the text; one with escapes is unescaped into scratch and copied into the arena.
    std::expected<std::string_view, JsonError> string() {
        ++pos_;
        const size_t start = pos_;
        bool escaped = false;
        for (;;) {
            const size_t end = plain_run_end(pos_);
            // Once an escape has been seen, the result no longer matches the source bytes, so each
            // later plain run has to be collected in scratch_ as well.
            if (escaped) scratch_.append(s_.data() + pos_, end - pos_);
            pos_ = end;
            if (at_end()) return fail("EOF while parsing a string");
            const unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                // pos_ is already past the closing quote, hence the -1: for "ab" at offset 0,
                // start is 1 and pos_ is 4, giving length 2.
                if (!escaped) return s_.substr(start, pos_ - 1 - start);
                // scratch_ is reused by the next string, so the text must be copied into the arena
                // before a view of it can be returned.
                return std::string_view(arena_.copy_text(scratch_), scratch_.size());
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) return fail("invalid unicode code point");
            // A backslash.
            if (!escaped) {
                // First escape: takes over what was read so far, from the opening quote up to this
                // backslash. assign() also discards what an earlier string left in scratch_.
                scratch_.assign(s_.data() + start, pos_ - start);
                escaped = true;
            }
            ++pos_;
            if (at_end()) return fail("EOF while parsing a string");
            const char e = peek();
            ++pos_;
            switch (e) {
                case '"': scratch_ += '"'; break;
                case '\\': scratch_ += '\\'; break;
                case '/': scratch_ += '/'; break;
                case 'b': scratch_ += '\b'; break;
                case 'f': scratch_ += '\f'; break;
                case 'n': scratch_ += '\n'; break;
                case 'r': scratch_ += '\r'; break;
                case 't': scratch_ += '\t'; break;
                case 'u': {
                    auto cp = unicode_escape();
                    if (!cp) return std::unexpected(std::move(cp.error()));
                    text::append_utf8(scratch_, *cp);
                    break;
                }
                default:
                    // The escape letter was already consumed; stepping back makes the error point
                    // at it.
                    --pos_;
                    return fail("invalid escape");
            }
        }
    }

    // Reads exactly four hex digits in either case and leaves pos_ after them: 00e9 builds up 0,
    // 0, 14 and then 14 * 16 + 9 = 233.
    std::expected<uint32_t, JsonError> hex4() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail("EOF while parsing a string");
            const char c = peek();
            uint32_t d;
            if (c >= '0' && c <= '9')
                d = static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<uint32_t>(c - 'A' + 10);
            else
                return fail("invalid escape");
            v = v * 16 + d;
            ++pos_;
        }
        return v;
    }

    // After "\u".
    std::expected<char32_t, JsonError> unicode_escape() {
        // Characters above U+FFFF are written as two escapes, a high surrogate and then a low one,
        // and only the pair forms a code point. A low surrogate first, or a high one without its
        // partner, is refused, since neither can be encoded as UTF-8.
        auto first = hex4();
        if (!first) return std::unexpected(std::move(first.error()));
        if (*first >= 0xDC00 && *first <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (*first < 0xD800 || *first > 0xDBFF) return static_cast<char32_t>(*first);
        // pos_ never passes the end of the text, so the subtraction cannot wrap, and testing the
        // remaining length first keeps both reads in bounds.
        if (s_.size() - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
            return fail("lone leading surrogate in hex escape");
        pos_ += 2;
        auto second = hex4();
        if (!second) return std::unexpected(std::move(second.error()));
        if (*second < 0xDC00 || *second > 0xDFFF) return fail("lone leading surrogate in hex escape");
        return static_cast<char32_t>(0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00));
    }

    // Children are gathered on elements_, a stack shared by all open arrays, and copied to the
    // arena in one block when the array closes. This keeps them contiguous without a separate
    // vector per nesting level.
    Result array(int depth) {
        const uint32_t at = here();
        // Bounds the recursion of value(), array() and object(), so deeply nested input ends in an
        // error and not in an exhausted call stack. object() applies the same limit to the same
        // count.
        if (depth > JsonDocument::kMaxDepth) return fail("recursion limit exceeded");
        ++pos_;
        // Marks where this array's children begin. In [1,[2,3]] the inner base is 1: it copies the
        // two entries above it, cuts the stack back to 1, and the outer array then pushes the
        // inner node as its second element.
        const size_t base = elements_.size();
        skip_ws();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return JsonBuilder::array(nullptr, 0, at);
        }
        while (true) {
            auto v = value(depth);
            if (!v) return v;
            elements_.push_back(*v);
            skip_ws();
            if (at_end()) return fail("EOF while parsing a list");
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                // Checked here to give a trailing comma its own message; value() would report the
                // bracket only as "expected value".
                if (!at_end() && peek() == ']') return fail("trailing comma");
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                break;
            }
            return fail("expected `,` or `]`");
        }
        const size_t count = elements_.size() - base;
        const JsonNode* items = arena_.copy(elements_.data() + base, count);
        // Must come after the copy, and restores the stack as the enclosing array left it. Error
        // returns skip this step, which is harmless because the first error ends the whole parse.
        elements_.resize(base);
        return JsonBuilder::array(items, count, at);
    }

    // Works like array(), with members_ as the shared stack. Repeated keys are all kept, in the
    // order of the text, so that readers such as read_struct can report them as duplicates.
    Result object(int depth) {
        const uint32_t at = here();
        if (depth > JsonDocument::kMaxDepth) return fail("recursion limit exceeded");
        ++pos_;
        const size_t base = members_.size();
        skip_ws();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return JsonBuilder::object(nullptr, 0, at);
        }
        while (true) {
            if (at_end()) return fail("EOF while parsing an object");
            // Also reached after a comma, so each member is checked for a quoted key, not just the
            // first.
            if (peek() != '"') return fail("key must be a string");
            auto key = string();
            if (!key) return std::unexpected(std::move(key.error()));
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() != ':') return fail("expected `:`");
            ++pos_;
            skip_ws();
            auto v = value(depth);
            if (!v) return v;
            // The key is a view into the source copy or the arena, never into scratch_, so it
            // stays valid while the value and later strings are parsed.
            members_.push_back(JsonMember{*key, *v});
            skip_ws();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                if (!at_end() && peek() == '}') return fail("trailing comma");
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                break;
            }
            return fail("expected `,` or `}`");
        }
        const size_t count = members_.size() - base;
        const JsonMember* items = arena_.copy(members_.data() + base, count);
        members_.resize(base);
        return JsonBuilder::object(items, count, at);
    }

    std::string_view s_;
    size_t pos_ = 0;
    JsonDocument::Arena& arena_;
    // Pending children of the containers still open, innermost on top. They hold nodes by value,
    // so a reallocation while nested values are parsed harms nothing; code must keep indexes into
    // them, not pointers.
    std::vector<JsonNode> elements_;
    std::vector<JsonMember> members_;
    std::string scratch_;
};

// Copies a value tree into arena nodes, so the same readers work on it as on parsed text. Strings
// and keys are copied too, so the result does not depend on `v` staying alive. Recurses once per
// nesting level.
JsonNode node_from_value(const nlohmann::json& v, JsonDocument::Arena& arena) {
    // Marks nodes that come from no text and so have no position. parse() refuses texts long
    // enough for this to be a real offset.
    constexpr uint32_t kNone = 0xffffffffu;
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::boolean: return JsonBuilder::boolean(v.get<bool>(), kNone);
        case T::number_integer: {
            // nlohmann may hold a non-negative number as signed. It becomes Unsigned here, as the
            // parser would read it, which leaves Negative for values below zero only.
            const int64_t i = v.get<int64_t>();
            return i >= 0 ? JsonBuilder::unsigned_number(static_cast<uint64_t>(i), kNone)
                          : JsonBuilder::negative_number(i, kNone);
        }
        case T::number_unsigned: return JsonBuilder::unsigned_number(v.get<uint64_t>(), kNone);
        case T::number_float: return JsonBuilder::float_number(v.get<double>(), kNone);
        case T::string: {
            const auto& s = v.get_ref<const std::string&>();
            return JsonBuilder::string(arena.copy_text(s), s.size(), kNone);
        }
        case T::array: {
            std::vector<JsonNode> items;
            items.reserve(v.size());
            for (const auto& e : v) items.push_back(node_from_value(e, arena));
            return JsonBuilder::array(arena.copy(items.data(), items.size()), items.size(), kNone);
        }
        case T::object: {
            std::vector<JsonMember> items;
            items.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) {
                const std::string& k = it.key();
                items.push_back(JsonMember{std::string_view(arena.copy_text(k), k.size()),
                                           node_from_value(it.value(), arena)});
            }
            return JsonBuilder::object(arena.copy(items.data(), items.size()), items.size(), kNone);
        }
        // Null lands here, and so do binary and discarded values, which have no node type of their
        // own.
        default: return JsonBuilder::scalar(JsonType::Null, kNone);
    }
}

}  // namespace

std::expected<JsonDocument, JsonError> JsonDocument::parse(std::string_view text) {
    // Offsets and sizes in nodes are 32 bits wide, and the largest value is reserved for "no
    // position". No document exists yet to locate the error, so line and column are given
    // directly.
    if (text.size() >= 0xffffffffu) return std::unexpected(JsonError{"input too large", 0, 1, 1});
    JsonDocument doc;
    // The first block is sized for the copy of the text plus a little room for nodes; the pool
    // fetches more memory by itself when the nodes need it.
    doc.arena_ = std::make_unique<Arena>(text.size() + 256);
    // The document keeps its own copy: unescaped strings are views into it.
    doc.arena_->source = std::string_view(doc.arena_->copy_text(text), text.size());
    // Has to run over the arena's copy, not the caller's `text`: the views inside the nodes would
    // otherwise dangle once the caller's buffer is gone.
    Parser parser(doc.arena_->source, *doc.arena_);
    auto root = parser.run();
    if (!root) return std::unexpected(doc.locate(std::move(root.error())));
    doc.arena_->root = *root;
    // Points into the heap-allocated arena, so it stays right when the document is moved out to
    // the caller.
    doc.root_ = &doc.arena_->root;
    return doc;
}

// Walks with its own stack instead of recursion, so even a very deep tree cannot exhaust the call
// stack. The root container counts as level 1, as in the parser. Useful before from_value or
// write_value_text, which recurse once per level.
bool within_json_depth(const nlohmann::json& value) {
    std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [node, level] = pending.back();
        pending.pop_back();
        // Only arrays and objects add depth, so a number inside the deepest allowed array is still
        // accepted.
        if (!node->is_structured()) continue;
        if (level > JsonDocument::kMaxDepth) return false;
        for (const auto& child : *node) pending.emplace_back(&child, level + 1);
    }
    return true;
}

// Sets no source text, so locate() hands errors about these nodes back unchanged.
JsonDocument JsonDocument::from_value(const nlohmann::json& value) {
    JsonDocument doc;
    doc.arena_ = std::make_unique<Arena>(1024);
    doc.arena_->root = node_from_value(value, *doc.arena_);
    doc.root_ = &doc.arena_->root;
    return doc;
}

JsonError JsonDocument::locate(JsonError error) const {
    if (error.offset == JsonError::kNoOffset || !arena_ || arena_->source.data() == nullptr) return error;
    const std::string_view src = arena_->source;
    const size_t end = std::min(error.offset, src.size());
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < end; ++i)
        if (src[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    error.line = line;
    error.column = end - line_start + 1;
    return error;
}

// ---------------------------------------------------------------------------------------------------
// Writer

JsonWriter::JsonWriter(Mode mode) : mode_(mode) {
    if (mode_ == Mode::Text) out_.reserve(256);
}

// need_comma_ is true after a finished value and false after an opening bracket or a key. For
// {"a":1,"b":2}, the 1 sets it, the key "b" writes the comma and clears it, and so the 2 follows
// its colon directly. A new write method has to call this first and set the flag afterwards.
void JsonWriter::before_value() {
    if (need_comma_) out_ += ',';
}

// Places a finished value in the innermost open container, or makes it the root when none is open.
// In an object it goes under the key given last, so a repeated key overwrites the earlier value,
// whereas text mode writes both.
void JsonWriter::tree_put(nlohmann::json v) {
    if (stack_.empty()) {
        root_ = std::move(v);
        has_root_ = true;
    } else if (stack_.back()->is_array()) {
        stack_.back()->push_back(std::move(v));
    } else {
        (*stack_.back())[pending_key_] = std::move(v);
    }
}

// Like tree_put, but for a container that is still empty: it is put in its final place first and
// filled through the returned pointer. That pointer stays valid while the container is open,
// because writes go to the innermost container and the parent does not grow until then.
nlohmann::json* JsonWriter::tree_open(nlohmann::json v) {
    if (stack_.empty()) {
        root_ = std::move(v);
        has_root_ = true;
        return &root_;
    }
    nlohmann::json& parent = *stack_.back();
    if (parent.is_array()) {
        parent.push_back(std::move(v));
        return &parent.back();
    }
    nlohmann::json& slot = parent[pending_key_];
    slot = std::move(v);
    return &slot;
}

void JsonWriter::begin_object() {
    if (mode_ == Mode::Text) {
        before_value();
        out_ += '{';
        // The first member must not get a comma, whatever came before the bracket.
        need_comma_ = false;
    } else {
        stack_.push_back(tree_open(nlohmann::json::object()));
    }
}

void JsonWriter::end_object() {
    if (mode_ == Mode::Text) {
        out_ += '}';
        // The closed object is itself a finished value of its parent, so whatever follows needs a
        // comma.
        need_comma_ = true;
    } else if (!stack_.empty()) {
        // Only the pointer goes; the object already sits in its parent or in root_. The check for
        // an empty stack matters because pop_back on an empty vector is undefined.
        stack_.pop_back();
    }
}

void JsonWriter::begin_array() {
    if (mode_ == Mode::Text) {
        before_value();
        out_ += '[';
        need_comma_ = false;
    } else {
        stack_.push_back(tree_open(nlohmann::json::array()));
    }
}

void JsonWriter::end_array() {
    if (mode_ == Mode::Text) {
        out_ += ']';
        need_comma_ = true;
    } else if (!stack_.empty()) {
        stack_.pop_back();
    }
}

void JsonWriter::key(std::string_view k) {
    // Remembered in both modes, so write_f64 and write_f32 can name the field that they refuse.
    last_key_.assign(k);
    if (mode_ == Mode::Text) {
        before_value();
        append_json_string(out_, k);
        out_ += ':';
        need_comma_ = false;
    } else {
        // Cleaned like string values, so the tree holds no malformed UTF-8 in its keys either. The
        // key waits here until the next value or container is put.
        pending_key_ = text::to_valid_utf8(k);
    }
}

void JsonWriter::write_null() {
    if (mode_ == Mode::Text) {
        before_value();
        out_ += "null";
        need_comma_ = true;
    } else {
        tree_put(nullptr);
    }
}

void JsonWriter::write_bool(bool v) {
    if (mode_ == Mode::Text) {
        before_value();
        out_ += v ? "true" : "false";
        need_comma_ = true;
    } else {
        tree_put(v);
    }
}

void JsonWriter::write_string(std::string_view v) {
    if (mode_ == Mode::Text) {
        before_value();
        append_json_string(out_, v);
        need_comma_ = true;
    } else {
        // The tree holds valid UTF-8 only, so printing it later never meets a bad byte.
        tree_put(text::to_valid_utf8(v));
    }
}

void JsonWriter::write_int(int64_t v) {
    if (mode_ == Mode::Text) {
        before_value();
        append_int(out_, v);
        need_comma_ = true;
    } else {
        tree_put(v);
    }
}

void JsonWriter::write_uint(uint64_t v) {
    if (mode_ == Mode::Text) {
        before_value();
        append_uint(out_, v);
        need_comma_ = true;
    } else {
        tree_put(v);
    }
}

// For fields that may be absent: infinity and NaN become null in both modes, without raising an
// error.
void JsonWriter::write_optional_f64(double v) {
    if (!std::isfinite(v)) return write_null();
    if (mode_ == Mode::Text) {
        before_value();
        append_f64(out_, v);
        need_comma_ = true;
    } else {
        tree_put(v);
    }
}

void JsonWriter::write_optional_f32(float v) {
    if (!std::isfinite(v)) return write_null();
    if (mode_ == Mode::Text) {
        before_value();
        // Text mode prints the shortest digits of the 32-bit value, so 0.1f gives 0.1.
        append_f32(out_, v);
        need_comma_ = true;
    } else {
        tree_put(static_cast<double>(v));  // widened: the tree holds 64-bit numbers
    }
}

// For fields that must hold a number. A non-finite value records an error and then still writes
// null through the optional version, so commas and nesting stay in order for the writes that
// follow; take_text and take_value return the error instead of the result.
void JsonWriter::write_f64(double v) {
    if (!std::isfinite(v))
        fail(fmt::format("cannot write a non-finite number into the required field `{}`", last_key_));
    write_optional_f64(v);
}

void JsonWriter::write_f32(float v) {
    if (!std::isfinite(v))
        fail(fmt::format("cannot write a non-finite number into the required field `{}`", last_key_));
    write_optional_f32(v);
}

void JsonWriter::write_value(const nlohmann::json& v) {
    if (mode_ == Mode::Text) {
        before_value();
        append_value(out_, v);
        need_comma_ = true;
    } else {
        tree_put(v);
    }
}

void JsonWriter::write_timestamp(const Timestamp& t) {
    if (mode_ == Mode::Text) {
        before_value();
        out_ += '"';
        // RFC 3339 text holds only digits, letters and a few signs such as '-', ':' and '+', none
        // of which JSON escapes, so it goes between the quotes as it is.
        t.append_rfc3339(out_);
        out_ += '"';
        need_comma_ = true;
    } else {
        tree_put(t.to_rfc3339());
    }
}

// The text has to be one complete JSON value, since it is inserted unchecked and the comma logic
// treats it as such. take_text returns it as written; take_value parses the whole output again and
// would report a mistake in it.
void JsonWriter::write_raw(std::string_view text) {
    if (mode_ != Mode::Text) {
        fail("raw JSON text cannot be put into a value tree");
        return;
    }
    before_value();
    out_.append(text);
    need_comma_ = true;
}

void JsonWriter::fail(std::string message) {
    // Keeps the first message, because later failures are often consequences of it. Writing goes
    // on regardless, so callers need to check only once, when they take the result.
    if (!error_) error_ = std::move(message);
}

// Moves the buffer out, so it is meant to be called once, after the last write.
std::expected<std::string, JsonError> JsonWriter::take_text() {
    if (error_) return std::unexpected(JsonError{*error_});
    return std::move(out_);
}

// A tree is moved out directly, while text is parsed again, which also applies the parser's depth
// limit. The temporary document may go at the end because to_value() copies. A writer that never
// wrote anything yields null.
std::expected<nlohmann::json, JsonError> JsonWriter::take_value() {
    if (error_) return std::unexpected(JsonError{*error_});
    if (mode_ == Mode::Text) {
        auto doc = JsonDocument::parse(out_);
        if (!doc) return std::unexpected(doc.error());
        return doc->root().to_value();
    }
    return has_root_ ? std::move(root_) : nlohmann::json(nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Readers of the basic kinds

std::expected<size_t, JsonError> read_variant_index(const JsonNode& n, std::span<const std::string_view> names) {
    // Returns the position in `names`, so callers must keep that list in the same order as their
    // variants. `at` only decides where an error points.
    const auto lookup = [&](const JsonNode& at, std::string_view text) -> std::expected<size_t, JsonError> {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == text) return i;
        return std::unexpected(json_errors::unknown_variant(at, text, names));
    };
    if (n.is_string()) return lookup(n, n.as_string());
    if (n.is_object()) {
        // Besides a plain string, the form {"name": null} is accepted. Exactly one key is needed,
        // since the key itself is the variant name.
        if (n.size() != 1)
            return std::unexpected(json_errors::at(n, "invalid value: map, expected map with a single key"));
        const JsonMember& m = n.members()[0];
        // A key has no node and thus no offset of its own, so an unknown name is reported at the
        // enclosing map.
        auto index = lookup(n, m.key);
        if (!index) return index;
        if (!m.value.is_null()) return std::unexpected(json_errors::invalid_type(m.value, "unit variant"));
        return index;
    }
    return std::unexpected(json_errors::invalid_type(n, "string or map"));
}

JsonStatus json_read(const JsonNode& n, std::string& out) {
    if (!n.is_string()) return std::unexpected(json_errors::invalid_type(n, "a string"));
    out.assign(n.as_string());
    return {};
}

JsonStatus json_read(const JsonNode& n, bool& out) {
    if (!n.is_bool()) return std::unexpected(json_errors::invalid_type(n, "a boolean"));
    out = n.as_bool();
    return {};
}

namespace {

template <class I>
JsonStatus read_integer(const JsonNode& n, I& out, std::string_view name) {
    // Accepts integers only: 1.0 is a Float and gives a type error, as does an integer too long
    // for 64 bits, which the parser stored as a Float. `out` is written only on success.
    if (!n.is_number() || n.number_kind() == JsonNumberKind::Float)
        return std::unexpected(json_errors::invalid_type(n, name));
    if (n.number_kind() == JsonNumberKind::Unsigned) {
        // Compares as uint64_t, which holds the maximum of each integer type used here: 200 into
        // an int8_t exceeds 127 and is refused before the cast could change it.
        if (n.as_unsigned() > static_cast<uint64_t>(std::numeric_limits<I>::max()))
            return std::unexpected(json_errors::invalid_value(n, name));
        out = static_cast<I>(n.as_unsigned());
        return {};
    }
    // A Negative node is below zero and can fit no unsigned type. Signed types are checked against
    // their lower limit only, as the value cannot be too large.
    if constexpr (std::is_unsigned_v<I>) {
        return std::unexpected(json_errors::invalid_value(n, name));
    } else {
        if (n.as_negative() < static_cast<int64_t>(std::numeric_limits<I>::min()))
            return std::unexpected(json_errors::invalid_value(n, name));
        out = static_cast<I>(n.as_negative());
        return {};
    }
}

}  // namespace

JsonStatus json_read(const JsonNode& n, uint8_t& out) { return read_integer(n, out, "u8"); }
JsonStatus json_read(const JsonNode& n, uint16_t& out) { return read_integer(n, out, "u16"); }
JsonStatus json_read(const JsonNode& n, uint32_t& out) { return read_integer(n, out, "u32"); }
JsonStatus json_read(const JsonNode& n, uint64_t& out) { return read_integer(n, out, "u64"); }
JsonStatus json_read(const JsonNode& n, int8_t& out) { return read_integer(n, out, "i8"); }
JsonStatus json_read(const JsonNode& n, int16_t& out) { return read_integer(n, out, "i16"); }
JsonStatus json_read(const JsonNode& n, int32_t& out) { return read_integer(n, out, "i32"); }
JsonStatus json_read(const JsonNode& n, int64_t& out) { return read_integer(n, out, "i64"); }

JsonStatus json_read(const JsonNode& n, float& out) {
    if (!n.is_number()) return std::unexpected(json_errors::invalid_type(n, "f32"));
    // Integers are accepted too. Values are rounded to the nearest float, so 0.1 loses digits
    // without an error; only a magnitude like 1e39, which turns into infinity, is refused.
    const double d = n.as_double();
    const float f = static_cast<float>(d);
    // A finite number that no 32-bit float can hold is refused rather than stored as infinity.
    if (std::isinf(f)) return std::unexpected(json_errors::invalid_value(n, "f32"));
    out = f;
    return {};
}

JsonStatus json_read(const JsonNode& n, double& out) {
    if (!n.is_number()) return std::unexpected(json_errors::invalid_type(n, "f64"));
    // Takes integers as well as floats; integers beyond 2^53 may be rounded.
    out = n.as_double();
    return {};
}

JsonStatus json_read(const JsonNode& n, Timestamp& out) {
    // The same texts as the command boundary's date-time fields: the expectation, or the parser's own words.
    if (!n.is_string())
        return std::unexpected(json_errors::invalid_type(n, "an RFC 3339 formatted date and time string"));
    auto t = Timestamp::parse_rfc3339(n.as_string());
    if (!t) return std::unexpected(json_errors::at(n, t.error()));
    out = *t;
    return {};
}

JsonStatus json_read(const JsonNode& n, nlohmann::json& out) {
    out = n.to_value();
    return {};
}

// ---------------------------------------------------------------------------------------------------
// Structs

JsonStatus read_struct(const JsonNode& n, std::string_view expecting, std::initializer_list<FieldSpec> fields,
                       StructForms forms) {
    // The array behind the initializer list lives until the caller's full expression ends, and the
    // span is used only during this call.
    return read_struct(n, expecting, std::span<const FieldSpec>(fields.begin(), fields.size()), forms);
}

JsonStatus read_struct(const JsonNode& n, std::string_view expecting, std::span<const FieldSpec> fields,
                       StructForms forms) {
    // Fills targets one by one as fields are met, so after an error some of them may already hold
    // new values. Callers should drop the half-filled struct.
    const size_t count = fields.size();
    const FieldSpec* spec = fields.data();
    if (n.is_object()) {
        // Records have few fields; a stack bitmap avoids an allocation per nested record.
        bool seen_small[64] = {};
        // Declared outside the if, because `seen` points into it until the function returns.
        std::unique_ptr<bool[]> seen_large;
        bool* seen = seen_small;
        if (count > 64) {
            seen_large = std::make_unique<bool[]>(count);
            seen = seen_large.get();
        }
        for (const JsonMember& m : n.members()) {
            size_t i = 0;
            while (i < count && spec[i].key != m.key) ++i;
            if (i == count) continue;  // undeclared keys are skipped with their value
            // Only declared keys are checked for repetition. The test comes before the read, so
            // the first value is not overwritten by the second.
            if (seen[i]) return std::unexpected(json_errors::duplicate_field(m.value, m.key));
            seen[i] = true;
            if (auto r = spec[i].read(m.value, spec[i].target); !r) return r;
        }
        // Second pass, over fields the object did not mention. A null is treated differently: it
        // was read in the loop above, so whether a required field may be null is up to its reader.
        for (size_t i = 0; i < count; ++i) {
            if (seen[i]) continue;
            switch (spec[i].presence) {
                case FieldPresence::Required: return std::unexpected(json_errors::missing_field(n, spec[i].key));
                // Reading a null lets the field's own reader put the target into its empty state;
                // the status is dropped, so an absent optional field causes no error. A Defaulted
                // field keeps what the caller stored beforehand.
                case FieldPresence::Optional: (void)spec[i].read(null_node(), spec[i].target); break;
                case FieldPresence::Defaulted: break;
            }
        }
        return {};
    }
    // The array form matches by position, so the order of `fields` is part of the accepted format:
    // moving an entry changes the meaning of existing arrays.
    if (n.is_array() && forms != StructForms::ObjectOnly) {
        const auto elems = n.elements();
        if (elems.size() > count)
            return std::unexpected(json_errors::invalid_length(n, elems.size(), "fewer elements in array"));
        for (size_t i = 0; i < count; ++i) {
            if (i < elems.size()) {
                if (auto r = spec[i].read(elems[i], spec[i].target); !r) return r;
                continue;
            }
            // Only missing elements at the end can be left out. Defaulted fields always may be,
            // Optional ones only under ObjectOrArray. With three required fields and one element,
            // the error says "invalid length 1" and expects 3 elements.
            const bool may_omit = spec[i].presence == FieldPresence::Defaulted ||
                                  (spec[i].presence == FieldPresence::Optional && forms == StructForms::ObjectOrArray);
            if (!may_omit)
                return std::unexpected(
                    json_errors::invalid_length(n, i, fmt::format("{} with {} elements", expecting, count)));
            if (spec[i].presence == FieldPresence::Optional) (void)spec[i].read(null_node(), spec[i].target);
        }
        return {};
    }
    return std::unexpected(json_errors::invalid_type(n, expecting));
}

// ---------------------------------------------------------------------------------------------------
// Tagged enumerations

JsonStatus read_tagged(const JsonNode& n, std::string_view enum_name, std::span<const std::string_view> kinds,
                       VariantReader read_variant, void* context) {
    // Reads {"kind": name, "value": ...} with its keys in either order, or the pair [name, value].
    // The payload is left to read_variant, which gets the index of the name in `kinds` and is
    // called once on success. Other keys are ignored.
    if (n.is_object()) {
        std::optional<size_t> kind;
        const JsonNode* value = nullptr;
        bool value_read = false;
        for (const JsonMember& m : n.members()) {
            if (m.key == "kind") {
                if (kind) return std::unexpected(json_errors::duplicate_field(m.value, "kind"));
                auto index = read_variant_index(m.value, kinds);
                if (!index) return std::unexpected(std::move(index.error()));
                kind = *index;
                // A "value" met before its "kind" was kept; read it now that the variant is known.
                if (value && !value_read) {
                    if (auto r = read_variant(*kind, value, context); !r) return r;
                    value_read = true;
                }
            } else if (m.key == "value") {
                if (value) return std::unexpected(json_errors::duplicate_field(m.value, "value"));
                value = &m.value;
                // With the variant known, the payload can be read at once; otherwise the pointer
                // is kept until "kind" turns up. It points into the document, so keeping it costs
                // nothing.
                if (kind) {
                    if (auto r = read_variant(*kind, value, context); !r) return r;
                    value_read = true;
                }
            }
        }
        if (!kind) return std::unexpected(json_errors::missing_field(n, "kind"));
        // No "value" was present. Null is passed on so that the variant decides: expect_unit
        // accepts it, expect_value reports the missing field.
        if (!value_read) return read_variant(*kind, nullptr, context);
        return {};
    }
    const std::string expecting = fmt::format("adjacently tagged enum {}", enum_name);
    if (n.is_array()) {
        const auto elems = n.elements();
        // The array form needs exactly two elements, so even a variant without payload is written
        // as [name, null] there.
        if (elems.size() < 2) return std::unexpected(json_errors::invalid_length(n, elems.size(), expecting));
        if (elems.size() > 2)
            return std::unexpected(json_errors::invalid_length(n, elems.size(), "fewer elements in array"));
        auto index = read_variant_index(elems[0], kinds);
        if (!index) return std::unexpected(std::move(index.error()));
        return read_variant(*index, &elems[1], context);
    }
    return std::unexpected(json_errors::invalid_type(n, expecting));
}

JsonStatus expect_unit(const JsonNode* value, const JsonNode& tagged, std::string_view variant_name) {
    (void)tagged;
    // A null pointer means that "value" was absent, is_null() that it was an explicit null. A
    // variant without payload accepts both.
    if (value == nullptr || value->is_null()) return {};
    return std::unexpected(json_errors::invalid_type(*value, fmt::format("unit variant {}", variant_name)));
}

std::expected<const JsonNode*, JsonError> expect_value(const JsonNode* value, const JsonNode& tagged) {
    // Only an absent "value" fails here. An explicit null is passed through, and the reader of the
    // payload decides whether it is acceptable.
    if (value == nullptr) return std::unexpected(json_errors::missing_field(tagged, "value"));
    return value;
}

// Writes a variant without payload as {"kind":"name"}. read_tagged accepts this form and passes a
// null value pointer, which satisfies expect_unit.
void write_kind(JsonWriter& w, std::string_view kind) {
    w.begin_object();
    w.field("kind", kind);
    w.end_object();
}

}  // namespace pellora::core
