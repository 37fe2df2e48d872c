/*
 * Turns an error kind into its display prefix or machine code by table lookup, and joins prefix
 * and message into the full text.
 */
#include "error.hpp"

#include <array>

#include "json.hpp"

namespace pellora::core {

namespace {
struct KindTexts {
    std::string_view prefix;
    std::string_view code;
};
// Indexed by enumerator value, so rows must keep CoreErrorKind's order: NotFound is 5 and picks
// the sixth row. A kind added at the end needs its own row, or the lookup runs past the array.
constexpr std::array<KindTexts, 10> kKindTexts{{
    {"adapter error: ", "adapter_error"},
    {"audit error: ", "audit_error"},
    {"classification error: ", "classification_error"},
    {"duplicate record: ", "duplicate"},
    {"harness error: ", "harness_error"},
    {"not found: ", "not_found"},
    {"privacy violation: ", "privacy_violation"},
    {"rule error: ", "rule_error"},
    {"storage error: ", "storage_error"},
    {"validation error: ", "validation_error"},
}};
}  // namespace

std::string_view display_prefix(CoreErrorKind kind) { return kKindTexts[static_cast<size_t>(kind)].prefix; }
std::string_view error_code(CoreErrorKind kind) { return kKindTexts[static_cast<size_t>(kind)].code; }

std::string CoreError::display() const {
    std::string out(display_prefix(kind_));
    out += message_;
    return out;
}

// Defined here because error.hpp only forward-declares JsonError.
CoreError CoreError::from_json(const JsonError& error) { return validation(error.display()); }

}  // namespace pellora::core
