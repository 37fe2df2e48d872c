// The size a fetched header may have once it is a mail's record. A subject, a name or an address list
// can be megabytes long; everything after the intake (rules, AI steps, fingerprints, the store, the
// window's rows) copies and compares them, so the intake cuts them once, here, and nothing later sees
// more.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "mailbox.hpp"

namespace pellora::app {

struct ParsedAddress;

// A subject, a sender or one recipient longer than this is stored cut, with "…".
inline constexpr size_t kMaxHeaderTextBytes = 4096;
// A header's raw value is decoded from no more than this many of its first bytes (`raw_header_prefix`):
// even words that each encode one byte ("=?utf-8?q?a?= ", 14 bytes) still fill kMaxHeaderTextBytes, and a
// value megabytes long is never copied whole.
inline constexpr size_t kMaxHeaderRawBytes = 16 * kMaxHeaderTextBytes;
// A recipient list keeps its first recipients up to this many, and no more of them than fit this many
// bytes in all; the header's full count is kept beside it.
inline constexpr size_t kMaxStoredRecipients = 500;
inline constexpr size_t kMaxStoredRecipientBytes = 64 * 1024;

// The text as it is when it fits, else its first bytes (cut back to a character) and "…"; "…" too when the
// text is decoded from a prefix of its raw value (`cut`).
std::string bounded_header_text(std::string text, bool cut = false);

// The display forms of one address header's mailboxes, within the bounds above, and how many there are.
struct BoundedRecipients {
    std::vector<std::string> listed;
    std::optional<uint64_t> total;  // set only when `listed` leaves some out
};
BoundedRecipients bounded_recipients(std::vector<ParsedAddress> mailboxes);

// The sender text within kMaxHeaderTextBytes: a long one keeps its first mailbox's address whole where
// it can and cuts the name, so the sender still shows where the mail is from.
std::string bounded_sender(std::string sender, const std::vector<ParsedAddress>& from);

}  // namespace pellora::app
