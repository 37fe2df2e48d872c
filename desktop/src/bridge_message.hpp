// What the shell's script-message bridge accepts from a page before a command runs: a key that only the
// app's own top frame holds, and arguments of a bounded size and depth.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "dto/codec.hpp"
#include "service/mail/compose.hpp"

namespace pellora::desktop {

// The largest arguments a legitimate command posts: a composed mail carrying attachments up to their
// total limit, as base64 inside JSON, with room for the mail's texts, addresses and headers.
inline constexpr size_t kMaxCommandArgumentBytes =
    4 * ((static_cast<size_t>(app::kMaxTotalAttachmentBytes) + 2) / 3) + (8u << 20);

// The arguments of `command` from their JSON text: refused, before anything parses them, when larger
// than kMaxCommandArgumentBytes; refused with an argument error when an argument nests deeper than the
// JSON reader's 127 levels; refused when the text is no JSON.
std::expected<app::CommandPayload, std::string> command_arguments(std::string_view command, std::string_view json_text);

// A fresh random key for one start of the program, as 32 hex digits.
std::string new_bridge_key();

// Whether a message's key is the expected one, in time independent of where they differ.
bool bridge_key_matches(std::string_view expected, std::string_view given);

}  // namespace pellora::desktop
