// Small pieces the proactive agent shares: the gaps and shifted times of its wakeups, ask labels, sender
// patterns and the readers of the memory words a model gives.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dto/codec.hpp"
#include "memory.hpp"
#include "rule.hpp"
#include "service/core/app_error.hpp"
#include "time.hpp"

namespace pellora::app::service {

// The least gap between two checks of one assignment: six hours, but never longer than the wait before
// the check being scheduled, so that a check due sooner is not superseded by the one that scheduled it.
inline uint32_t assignment_check_gap(int64_t delay_seconds) {
    return static_cast<uint32_t>(std::clamp<int64_t>(delay_seconds, 0, 21600));
}

// `t` moved by `seconds`; an offset that leaves the representable range keeps the base time: such a
// record is already absurd, and a wakeup at its own time is the least surprising reading.
inline Timestamp shifted_or_same(Timestamp t, int64_t seconds) {
    auto r = t.add_seconds(seconds);
    return r ? *r : t;
}

// The trimmed text; over 72 characters, its first 71 and "…".
std::string short_ask_label(std::string_view text);

// The sender's mail domain, else the whole sender trimmed and ASCII-lowercased.
std::string sender_pattern_target(std::string_view sender);

// Model-given words read leniently (trimmed, ASCII case ignored).
AppResult<core::MemoryKind> parse_memory_kind(std::string_view text);
AppResult<core::ProposedMemoryAction> parse_memory_action(std::string_view text);

}  // namespace pellora::app::service
