// Input fingerprints: the lowercase hex SHA-256 of a value's compact JSON text.
#pragma once

#include <string>
#include <string_view>

#include "json.hpp"

namespace pellora::core {

// 64 lowercase hex digits of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

namespace harness {

// Fingerprint of a record (written in declaration order) or of a value tree (written with sorted keys).
// Fails with a Validation error when the value cannot be written (a non-finite required float).
template <class T>
CoreResult<std::string> fingerprint(const T& input) {
    auto text = to_json_text(input);
    if (!text) return std::unexpected(CoreError::from_json(text.error()));
    return sha256_hex(*text);
}

}  // namespace harness
}  // namespace pellora::core
