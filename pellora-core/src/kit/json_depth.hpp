// The nesting limit of the JSON reader, for value trees parsed elsewhere (the bridge's arguments): the
// conversion into a document recurses once per level, so a tree must be checked before it is converted.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace pellora::core {

// Whether the value nests arrays and objects no deeper than JsonDocument::kMaxDepth (127) levels,
// counted without recursion. A deeper one is refused with "recursion limit exceeded", as the reader does.
bool within_json_depth(const nlohmann::json& value);

}  // namespace pellora::core
