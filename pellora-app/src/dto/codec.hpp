// The command boundary's JSON conventions, shared by every object that crosses it.
//
// Writing: every object has `json_write(JsonWriter&, const X&)` with camelCase keys in declaration order and
// every key present (absent values as null). The same writer gives the two forms: compact text for command
// replies and event payloads (`reply_text`), and a value tree for chat-tool results (`reply_value`), whose
// objects print their keys in ascending byte order. Floats are always written as optional ones: a
// non-finite value becomes null instead of failing the reply.
//
// Reading: a command receives one parsed value of named arguments. `read_arg` / `read_optional_arg` find one
// argument and read it through the same typed readers as the records (`json_read`), so an input object in
// object form is visited in ascending key order (the value tree is sorted, a repeated key kept its last
// value) and then checked for missing fields in declaration order; the array form holds the fields
// positionally. Every failure becomes "invalid args `{key}` for command `{command}`: {reason}".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "json.hpp"
#include "time.hpp"

namespace pellora::app {

using core::JsonDocument;
using core::JsonError;
using core::JsonNode;
using core::JsonStatus;
using core::JsonWriter;
using core::Timestamp;
// The kit's readers and writers of the basic kinds take part in every overload set of this layer.
using core::json_read;
using core::json_write;

// ---------------------------------------------------------------------------------------------------
// Writers

// Compact JSON text of a reply or event payload.
template <class T>
std::expected<std::string, JsonError> reply_text(const T& v) {
    JsonWriter w(JsonWriter::Mode::Text);
    json_write(w, v);
    return w.take_text();
}

// The value form of an object (chat-tool results): objects become key-ordered maps, 32-bit floats are
// widened to 64 bits.
template <class T>
std::expected<nlohmann::json, JsonError> reply_value(const T& v) {
    JsonWriter w(JsonWriter::Mode::Tree);
    json_write(w, v);
    return w.take_value();
}

// A 32-bit float field of an output object: shortest 32-bit form, null when not finite.
inline void write_f32(JsonWriter& w, std::string_view key, float v) {
    w.key(key);
    w.write_optional_f32(v);
}
inline void write_f32(JsonWriter& w, std::string_view key, const std::optional<float>& v) {
    w.key(key);
    if (v)
        w.write_optional_f32(*v);
    else
        w.write_null();
}

// Time texts that a builder makes with the offset written "+00:00" instead of "Z".
inline void write_offset_time(JsonWriter& w, std::string_view key, const Timestamp& t) {
    w.field(key, t.to_rfc3339_offset());
}
inline void write_offset_time(JsonWriter& w, std::string_view key, const std::optional<Timestamp>& t) {
    w.key(key);
    if (t)
        w.write_string(t->to_rfc3339_offset());
    else
        w.write_null();
}

// A key written only when it has a value (the few keys an output object leaves out when absent).
template <class T>
void write_if_present(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
    if (v) w.field(key, *v);
}

// UTC display text of a time with the patterns the builders use: %Y %m %d %H %M %S (two digits each,
// four for the year) and literal text in between.
std::string format_utc(const Timestamp& t, std::string_view pattern);

// ---------------------------------------------------------------------------------------------------
// Readers

// RFC 3339 date-time fields of input objects, kept as UTC. A non-string is refused with the expectation
// "an RFC 3339 formatted date and time string"; a string that does not parse with the parser's own message.
JsonStatus read_datetime(const JsonNode& n, Timestamp& out);
core::FieldSpec datetime_field(std::string_view key, Timestamp& target);
// Null or absent is none; `presence` is Optional (must be given in the array form) or Defaulted.
core::FieldSpec optional_datetime_field(std::string_view key, std::optional<Timestamp>& target,
                                        core::FieldPresence presence = core::FieldPresence::Optional);

// What the script bridge hands a command: the parsed value of its named arguments, or raw bytes.
class CommandPayload {
public:
    static CommandPayload json(nlohmann::json args) { return CommandPayload(std::move(args), false); }
    static CommandPayload raw_bytes() { return CommandPayload(nullptr, true); }

    bool is_bytes() const { return bytes_; }
    // The named argument, or nullptr when it is not there (also when the payload is not an object).
    const nlohmann::json* find(std::string_view key) const;

private:
    CommandPayload(nlohmann::json args, bool bytes) : args_(std::move(args)), bytes_(bytes) {}
    nlohmann::json args_;
    bool bytes_ = false;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string arg_error(std::string_view command, std::string_view key, std::string_view reason);

// A text as the lenient readers compare it: trimmed, ASCII letters in lower case.
std::string lenient_key(std::string_view text);

namespace detail {
// The argument's value as a node tree; nothing when the key is absent (or null, for an optional argument).
std::expected<std::optional<JsonDocument>, std::string> argument_document(std::string_view command,
                                                                          std::string_view key,
                                                                          const CommandPayload& payload,
                                                                          bool optional);
}  // namespace detail

// A required argument: an input object, a list, a text, a number or a boolean.
template <class T>
std::expected<T, std::string> read_arg(std::string_view command, std::string_view key, const CommandPayload& payload) {
    auto doc = detail::argument_document(command, key, payload, false);
    if (!doc) return std::unexpected(std::move(doc.error()));
    T out{};
    if (auto r = json_read((*doc)->root(), out); !r) return std::unexpected(arg_error(command, key, r.error().message));
    return out;
}

// An optional argument: absent and null both mean none.
template <class T>
std::expected<std::optional<T>, std::string> read_optional_arg(std::string_view command, std::string_view key,
                                                               const CommandPayload& payload) {
    auto doc = detail::argument_document(command, key, payload, true);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!*doc) return std::optional<T>{};
    T out{};
    if (auto r = json_read((*doc)->root(), out); !r) return std::unexpected(arg_error(command, key, r.error().message));
    return std::optional<T>(std::move(out));
}

// Reads an input object from a JSON value outside the command layer (chat-tool arguments); the error is the
// reader's own message.
template <class T>
std::expected<T, std::string> read_input_value(const nlohmann::json& value) {
    auto doc = JsonDocument::from_value(value);
    T out{};
    if (auto r = json_read(doc.root(), out); !r) return std::unexpected(std::move(r.error().message));
    return out;
}

}  // namespace pellora::app
