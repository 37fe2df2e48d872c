// Free helpers of the proactive agent: ask labels, sender patterns and the readers of memory words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "memory.hpp"
#include "rule.hpp"
#include "service/app_error.hpp"

namespace pellora::app::service {

// The trimmed text; over 72 characters, its first 71 and "…".
std::string short_ask_label(std::string_view text);

// The sender's mail domain, else the whole sender trimmed and ASCII-lowercased.
std::string sender_pattern_target(std::string_view sender);

// Model-given words read leniently (trimmed, ASCII case ignored).
AppResult<core::MemoryKind> parse_memory_kind(std::string_view text);
AppResult<core::ProposedMemoryAction> parse_memory_action(std::string_view text);

}  // namespace pellora::app::service
