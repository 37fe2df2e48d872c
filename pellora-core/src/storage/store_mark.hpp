// What the store's content is at one moment, as far as telling it apart from another moment goes.
#pragma once

#include <cstdint>

namespace pellora::core {

// Two equal marks of one store mean that no row and no table changed between them, by this connection or
// any other.
struct StoreMark {
    int64_t data_version = 0, schema_version = 0, total_changes = 0;
    bool operator==(const StoreMark&) const = default;
};

}  // namespace pellora::core
