// The one error of the core: a kind and the caller's message, nothing else.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pellora::core {

struct JsonError;

// Declaration order is part of the contract (error codes, display texts).
enum class CoreErrorKind {
    Adapter,
    Audit,
    Classification,
    Duplicate,
    Harness,
    NotFound,
    Privacy,
    Rule,
    Storage,
    Validation,
};

class CoreError {
public:
    CoreError(CoreErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static CoreError adapter(std::string m) { return {CoreErrorKind::Adapter, std::move(m)}; }
    static CoreError audit(std::string m) { return {CoreErrorKind::Audit, std::move(m)}; }
    static CoreError classification(std::string m) { return {CoreErrorKind::Classification, std::move(m)}; }
    static CoreError duplicate(std::string m) { return {CoreErrorKind::Duplicate, std::move(m)}; }
    static CoreError harness(std::string m) { return {CoreErrorKind::Harness, std::move(m)}; }
    static CoreError not_found(std::string m) { return {CoreErrorKind::NotFound, std::move(m)}; }
    static CoreError privacy(std::string m) { return {CoreErrorKind::Privacy, std::move(m)}; }
    static CoreError rule(std::string m) { return {CoreErrorKind::Rule, std::move(m)}; }
    static CoreError storage(std::string m) { return {CoreErrorKind::Storage, std::move(m)}; }
    static CoreError validation(std::string m) { return {CoreErrorKind::Validation, std::move(m)}; }

    // A database failure passed on directly: kind Storage with the database's own text.
    static CoreError from_database(std::string_view database_text) {
        return storage(std::string(database_text));
    }
    // A JSON read or write failure passed on directly: kind Validation with the error's display text.
    static CoreError from_json(const JsonError& error);

    CoreErrorKind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    // Kind prefix immediately followed by the message.
    std::string display() const;

    friend bool operator==(const CoreError&, const CoreError&) = default;

private:
    CoreErrorKind kind_;
    std::string message_;
};

// "validation error: ", "not found: ", ...
std::string_view display_prefix(CoreErrorKind kind);
// Machine code of a kind: "adapter_error", ..., "duplicate", ..., "validation_error".
std::string_view error_code(CoreErrorKind kind);
inline std::string_view error_code(const CoreError& e) { return error_code(e.kind()); }

template <class T>
using CoreResult = std::expected<T, CoreError>;

}  // namespace pellora::core
