// The JSON kit every record, store row, fingerprint and command reply is made of.
//
// Reading: text is parsed by a strict reader into a JsonDocument (a node tree that keeps key order and
// repeated keys and remembers where each node started); an already parsed value tree (nlohmann::json)
// is turned into the same kind of tree, with sorted, unique keys. Typed readers (`json_read`) then read
// records from either, with the same rules and error texts on both paths.
//
// Writing: one compact writer (`JsonWriter`) writes records field by field, in declaration order, either
// straight into text or into a value tree; value trees are written to text by the same escaping and number
// code, so both paths print numbers and strings alike.
//
// Number rule (both paths):
//   - integers in plain decimal;
//   - floats with the fewest digits that read back to the same value of the field's width: a 32-bit field
//     in its shortest 32-bit form in text ("0.8"), widened to 64 bits in a value tree ("0.800000011920929");
//   - a whole-number float keeps ".0" ("1.0", "-0.0");
//   - exponent form ("1e-7", "1.5e16": no "+", no leading zeros) when the decimal exponent of the first
//     digit is below -5 or at least 16; plain decimal otherwise ("0.00001", "1000000000000000.0");
//   - a non-finite float is null where the field is optional; in a required field it is a write error.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "time.hpp"

namespace pellora::core {

// ---------------------------------------------------------------------------------------------------
// Errors

struct JsonError {
    std::string message;
    // Byte offset in the source text where the fault was found; kNoOffset when read from a value tree.
    size_t offset = kNoOffset;
    // 1-based; 0 when there is no position (filled in by the text entry points).
    size_t line = 0;
    size_t column = 0;

    static constexpr size_t kNoOffset = static_cast<size_t>(-1);

    // The message, with " at line L column C" when the error has a position.
    std::string display() const;
};

using JsonStatus = std::expected<void, JsonError>;

// ---------------------------------------------------------------------------------------------------
// Node tree

enum class JsonType : uint8_t { Null, Bool, Number, String, Array, Object };
// Integers without fraction or exponent are Unsigned or Negative (exact); everything else is Float.
enum class JsonNumberKind : uint8_t { Unsigned, Negative, Float };

struct JsonMember;

class JsonNode {
public:
    JsonType type() const { return type_; }
    bool is_null() const { return type_ == JsonType::Null; }
    bool is_bool() const { return type_ == JsonType::Bool; }
    bool is_number() const { return type_ == JsonType::Number; }
    bool is_string() const { return type_ == JsonType::String; }
    bool is_array() const { return type_ == JsonType::Array; }
    bool is_object() const { return type_ == JsonType::Object; }

    bool as_bool() const { return boolean_; }
    JsonNumberKind number_kind() const { return number_kind_; }
    uint64_t as_unsigned() const { return u_; }  // Unsigned
    int64_t as_negative() const { return i_; }   // Negative
    double as_double() const;                    // any number
    std::string_view as_string() const { return {str_, size_}; }

    std::span<const JsonNode> elements() const { return {elems_, is_array() ? size_ : 0}; }
    std::span<const JsonMember> members() const;
    size_t size() const { return size_; }
    // First member with this key, or nullptr.
    const JsonNode* find(std::string_view key) const;

    size_t offset() const { return offset_ == kNone ? JsonError::kNoOffset : offset_; }

    // "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
    std::string describe() const;

    nlohmann::json to_value() const;  // keys sorted; a repeated key keeps its last value

private:
    friend class JsonDocument;
    friend struct JsonBuilder;
    static constexpr uint32_t kNone = 0xffffffffu;

    JsonType type_ = JsonType::Null;
    JsonNumberKind number_kind_ = JsonNumberKind::Unsigned;
    bool boolean_ = false;
    uint32_t offset_ = kNone;
    uint32_t size_ = 0;
    union {
        const char* str_ = nullptr;
        const JsonNode* elems_;
        const JsonMember* members_;
        uint64_t u_;
        int64_t i_;
        double d_;
    };
};

struct JsonMember {
    std::string_view key;
    JsonNode value;
};

inline std::span<const JsonMember> JsonNode::members() const {
    return {members_, is_object() ? size_ : 0};
}

// Owns a parsed tree. Nodes point into the document's own memory; keep the document alive while reading.
class JsonDocument {
public:
    static constexpr int kMaxDepth = 127;

    // The strict reader: one JSON value, white space around it, nothing else. At most 127 levels of
    // arrays and objects ("recursion limit exceeded" beyond). Keeps key order and repeated keys.
    static std::expected<JsonDocument, JsonError> parse(std::string_view text);
    // A tree from a parsed value: keys in ascending byte order, each once, no positions.
    static JsonDocument from_value(const nlohmann::json& value);

    const JsonNode& root() const { return *root_; }
    // Fills line and column of an error raised while reading this document's text.
    JsonError locate(JsonError error) const;

    JsonDocument(JsonDocument&&) noexcept;
    JsonDocument& operator=(JsonDocument&&) noexcept;
    ~JsonDocument();

    struct Arena;  // the document's memory; defined in json.cpp

private:
    JsonDocument();
    std::unique_ptr<Arena> arena_;
    const JsonNode* root_ = nullptr;
};

// ---------------------------------------------------------------------------------------------------
// Error texts shared by every reader

namespace json_errors {
JsonError at(const JsonNode& node, std::string message);
JsonError invalid_type(const JsonNode& found, std::string_view expected);
JsonError invalid_value(const JsonNode& found, std::string_view expected);
JsonError missing_field(const JsonNode& object, std::string_view key);
JsonError duplicate_field(const JsonNode& at, std::string_view key);
JsonError invalid_length(const JsonNode& at, size_t length, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`" ("expected `a` or `b`" for two, "expected `a`" for one).
JsonError unknown_variant(const JsonNode& at, std::string_view text, std::span<const std::string_view> names);
std::string one_of(std::span<const std::string_view> names);
}  // namespace json_errors

// ---------------------------------------------------------------------------------------------------
// Writer

class JsonWriter {
public:
    enum class Mode { Text, Tree };

    explicit JsonWriter(Mode mode = Mode::Text);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view k);

    void write_null();
    void write_bool(bool v);
    void write_string(std::string_view v);
    void write_int(int64_t v);
    void write_uint(uint64_t v);
    // Required fields: a non-finite value is a write error (null is written in its place).
    void write_f64(double v);
    void write_f32(float v);
    // Optional fields: a non-finite value is written as null.
    void write_optional_f64(double v);
    void write_optional_f32(float v);
    void write_value(const nlohmann::json& v);
    void write_timestamp(const Timestamp& t);
    // Text mode only: `text` is one or more complete values, comma separated (as another text writer
    // wrote them), put where the next value goes. In tree mode it is a write error.
    void write_raw(std::string_view text);

    // Text mode: room for `bytes` more of text, so that a caller about to put a large text in place
    // (see write_raw) grows the buffer once.
    void reserve_more(size_t bytes) {
        if (mode_ == Mode::Text) out_.reserve(out_.size() + bytes);
    }

    Mode mode() const { return mode_; }

    template <class T>
    void field(std::string_view k, const T& v);

    // Records the first error; later writes go on so the shape stays whole, but the result is the error.
    void fail(std::string message);
    bool failed() const { return error_.has_value(); }

    std::expected<std::string, JsonError> take_text();
    std::expected<nlohmann::json, JsonError> take_value();

private:
    void before_value();
    void tree_put(nlohmann::json v);
    nlohmann::json* tree_open(nlohmann::json v);

    Mode mode_;
    std::string out_;
    bool need_comma_ = false;
    std::optional<std::string> error_;
    std::string last_key_;
    // Tree mode
    nlohmann::json root_;
    std::vector<nlohmann::json*> stack_;
    std::string pending_key_;
    bool has_root_ = false;
};

// Value tree to compact text: keys as the tree holds them (sorted for nlohmann::json), same escaping and
// numbers as the record writer. Never fails: invalid UTF-8 becomes U+FFFD, non-finite numbers null.
std::string write_value_text(const nlohmann::json& value);
void append_json_string(std::string& out, std::string_view s);
void append_f64(std::string& out, double v);  // finite values only
void append_f32(std::string& out, float v);   // finite values only

// ---------------------------------------------------------------------------------------------------
// Unit enumerations: declare the texts once, in declaration order, next to the enum:
//     enum class MailDecision { Pending, Ignored };
//     PELLORA_JSON_ENUM(MailDecision, "pending", "ignored")
// The enum's values must be 0..N-1 in that order.

#define PELLORA_JSON_ENUM(Type, ...)                                                                  \
    inline constexpr std::string_view Type##_json_texts_[] = {__VA_ARGS__};                           \
    constexpr std::span<const std::string_view> json_enum_texts(Type) { return Type##_json_texts_; }

template <class E>
concept JsonUnitEnum = std::is_enum_v<E> && requires(E e) {
    { json_enum_texts(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <JsonUnitEnum E>
std::string_view enum_text(E e) {
    return json_enum_texts(E{})[static_cast<size_t>(e)];
}

template <JsonUnitEnum E>
std::optional<E> enum_from_text(std::string_view text) {
    auto texts = json_enum_texts(E{});
    for (size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// Reads a variant text: a JSON string, or the one-key object {"text":null}. Numbers are refused.
// Gives the variant's index.
std::expected<size_t, JsonError> read_variant_index(const JsonNode& node, std::span<const std::string_view> names);

// ---------------------------------------------------------------------------------------------------
// Typed readers and writers for the basic kinds. Records add overloads of
//     JsonStatus json_read(const JsonNode&, Record&);
//     void json_write(JsonWriter&, const Record&);
// in their own namespace.

JsonStatus json_read(const JsonNode& n, std::string& out);
JsonStatus json_read(const JsonNode& n, bool& out);
JsonStatus json_read(const JsonNode& n, uint8_t& out);
JsonStatus json_read(const JsonNode& n, uint16_t& out);
JsonStatus json_read(const JsonNode& n, uint32_t& out);
JsonStatus json_read(const JsonNode& n, uint64_t& out);
JsonStatus json_read(const JsonNode& n, int8_t& out);
JsonStatus json_read(const JsonNode& n, int16_t& out);
JsonStatus json_read(const JsonNode& n, int32_t& out);
JsonStatus json_read(const JsonNode& n, int64_t& out);
JsonStatus json_read(const JsonNode& n, float& out);  // any in-range number; beyond the f32 range is refused
JsonStatus json_read(const JsonNode& n, double& out);
JsonStatus json_read(const JsonNode& n, Timestamp& out);
JsonStatus json_read(const JsonNode& n, nlohmann::json& out);  // any value

inline void json_write(JsonWriter& w, std::string_view v) { w.write_string(v); }
inline void json_write(JsonWriter& w, const std::string& v) { w.write_string(v); }
inline void json_write(JsonWriter& w, const char* v) { w.write_string(v); }
inline void json_write(JsonWriter& w, bool v) { w.write_bool(v); }
template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void json_write(JsonWriter& w, I v) {
    if constexpr (std::is_signed_v<I>)
        w.write_int(static_cast<int64_t>(v));
    else
        w.write_uint(static_cast<uint64_t>(v));
}
inline void json_write(JsonWriter& w, float v) { w.write_f32(v); }
inline void json_write(JsonWriter& w, double v) { w.write_f64(v); }
inline void json_write(JsonWriter& w, const Timestamp& v) { w.write_timestamp(v); }
inline void json_write(JsonWriter& w, const nlohmann::json& v) { w.write_value(v); }

template <JsonUnitEnum E>
void json_write(JsonWriter& w, E e) {
    w.write_string(enum_text(e));
}
template <JsonUnitEnum E>
JsonStatus json_read(const JsonNode& n, E& out) {
    auto index = read_variant_index(n, json_enum_texts(E{}));
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<E>(*index);
    return {};
}

template <class T>
void json_write(JsonWriter& w, const std::optional<T>& v) {
    if (!v) {
        w.write_null();
    } else if constexpr (std::same_as<T, float>) {
        w.write_optional_f32(*v);
    } else if constexpr (std::same_as<T, double>) {
        w.write_optional_f64(*v);
    } else {
        json_write(w, *v);
    }
}
template <class T>
JsonStatus json_read(const JsonNode& n, std::optional<T>& out) {
    if (n.is_null()) {
        out.reset();
        return {};
    }
    T value{};
    if (auto r = json_read(n, value); !r) return r;
    out = std::move(value);
    return {};
}

template <class T>
void json_write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) json_write(w, e);
    w.end_array();
}
template <class T>
JsonStatus json_read(const JsonNode& n, std::vector<T>& out) {
    if (!n.is_array()) return std::unexpected(json_errors::invalid_type(n, "a sequence"));
    std::vector<T> values;
    values.reserve(n.size());
    for (const auto& e : n.elements()) {
        T value{};
        if (auto r = json_read(e, value); !r) return r;
        values.push_back(std::move(value));
    }
    out = std::move(values);
    return {};
}

template <class T>
void JsonWriter::field(std::string_view k, const T& v) {
    key(k);
    json_write(*this, v);
}

// ---------------------------------------------------------------------------------------------------
// Records (structs): one call names every field in declaration order.
//
//     JsonStatus json_read(const JsonNode& n, MailImage& out) {
//         return read_struct(n, "struct MailImage", {
//             field("cid", out.cid),            // required; std::optional<T> fields are optional
//             defaulted("images", out.images),  // keeps its current value when the key is missing
//         });
//     }
//
// Object form: keys in any order, undeclared keys skipped, a declared key twice is "duplicate field",
// the first missing required key in declaration order is "missing field". Array form: the values in
// declaration order; a longer array is "invalid length N, expected fewer elements in array", a shorter one
// "invalid length I, expected struct X with N elements" unless every field left off may be left off.

enum class FieldPresence : uint8_t { Required, Optional, Defaulted };

struct FieldSpec {
    std::string_view key;
    FieldPresence presence;
    void* target;
    JsonStatus (*read)(const JsonNode&, void*);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
FieldSpec field(std::string_view key, T& target) {
    return {key, IsOptional<T>::value ? FieldPresence::Optional : FieldPresence::Required, &target,
            [](const JsonNode& n, void* t) { return json_read(n, *static_cast<T*>(t)); }};
}
template <class T>
FieldSpec defaulted(std::string_view key, T& target) {
    return {key, FieldPresence::Defaulted, &target,
            [](const JsonNode& n, void* t) { return json_read(n, *static_cast<T*>(t)); }};
}

enum class StructForms : uint8_t {
    ObjectOrArray,  // records: optional and defaulted fields may be left off the end of the array form
    ObjectOrArrayDefaultsOnly,  // command inputs: only defaulted fields may be left off the array form
    ObjectOnly,  // struct variants of tagged enums
};

// `expecting` names the struct in errors: "struct MailEvent", "struct variant ChannelPlan::BubbleThenSentinel".
JsonStatus read_struct(const JsonNode& n, std::string_view expecting, std::initializer_list<FieldSpec> fields,
                       StructForms forms = StructForms::ObjectOrArray);
// The same for a field list put together from parts (a record that holds another record's fields).
JsonStatus read_struct(const JsonNode& n, std::string_view expecting, std::span<const FieldSpec> fields,
                       StructForms forms = StructForms::ObjectOrArray);

// ---------------------------------------------------------------------------------------------------
// Enumerations whose values carry data: {"kind":"k"} or {"kind":"k","value":...}.
//
// The reader accepts "value" before "kind", skips other keys, refuses a second "kind" or "value", and
// accepts the array form ["k", value]. `read_variant` receives the variant index and the value node
// (nullptr when the key is missing). Use `expect_unit` / `expect_value` inside it.

using VariantReader = JsonStatus (*)(size_t index, const JsonNode* value, void* context);

JsonStatus read_tagged(const JsonNode& n, std::string_view enum_name, std::span<const std::string_view> kinds,
                       VariantReader read_variant, void* context);

template <class F>
JsonStatus read_tagged(const JsonNode& n, std::string_view enum_name, std::span<const std::string_view> kinds,
                       F&& read_variant) {
    using Fn = std::remove_reference_t<F>;
    return read_tagged(
        n, enum_name, kinds,
        [](size_t index, const JsonNode* value, void* ctx) -> JsonStatus {
            return (*static_cast<Fn*>(ctx))(index, value);
        },
        const_cast<void*>(static_cast<const void*>(&read_variant)));
}

// A variant without data: "value" missing or null.
JsonStatus expect_unit(const JsonNode* value, const JsonNode& tagged, std::string_view variant_name);
// A variant with data: "value" must be there. Gives the node to read.
std::expected<const JsonNode*, JsonError> expect_value(const JsonNode* value, const JsonNode& tagged);

// Writes {"kind":"k"}.
void write_kind(JsonWriter& w, std::string_view kind);
// Writes {"kind":"k","value":v}.
template <class T>
void write_kind_value(JsonWriter& w, std::string_view kind, const T& value) {
    w.begin_object();
    w.field("kind", kind);
    w.field("value", value);
    w.end_object();
}
// Writes {"kind":"k","value":{...}} where `fields` writes the variant's fields.
template <class F>
void write_kind_struct(JsonWriter& w, std::string_view kind, F&& fields) {
    w.begin_object();
    w.field("kind", kind);
    w.key("value");
    w.begin_object();
    fields();
    w.end_object();
    w.end_object();
}

// ---------------------------------------------------------------------------------------------------
// Entry points

template <class T>
std::expected<std::string, JsonError> to_json_text(const T& v) {
    JsonWriter w(JsonWriter::Mode::Text);
    json_write(w, v);
    return w.take_text();
}

template <class T>
std::expected<nlohmann::json, JsonError> to_json_value(const T& v) {
    JsonWriter w(JsonWriter::Mode::Tree);
    json_write(w, v);
    return w.take_value();
}

template <class T>
std::expected<T, JsonError> from_json_node(const JsonNode& n) {
    T value{};
    if (auto r = json_read(n, value); !r) return std::unexpected(std::move(r.error()));
    return value;
}

// Reads `text` into `out` in place (for a caller that fills a vector it has already sized).
template <class T>
JsonStatus read_json_text(std::string_view text, T& out) {
    auto doc = JsonDocument::parse(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (auto r = json_read(doc->root(), out); !r) return std::unexpected(doc->locate(std::move(r.error())));
    return {};
}

template <class T>
std::expected<T, JsonError> from_json_text(std::string_view text) {
    T value{};
    if (auto r = read_json_text(text, value); !r) return std::unexpected(std::move(r.error()));
    return value;
}

template <class T>
std::expected<T, JsonError> from_json_value(const nlohmann::json& value) {
    auto doc = JsonDocument::from_value(value);
    return from_json_node<T>(doc.root());
}

// The same entry points with the error already turned into CoreError (Validation).
template <class T>
CoreResult<std::string> record_to_text(const T& v) {
    auto r = to_json_text(v);
    if (!r) return std::unexpected(CoreError::from_json(r.error()));
    return std::move(*r);
}
template <class T>
CoreResult<T> record_from_text(std::string_view text) {
    auto r = from_json_text<T>(text);
    if (!r) return std::unexpected(CoreError::from_json(r.error()));
    return std::move(*r);
}

}  // namespace pellora::core
