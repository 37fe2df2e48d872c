// The decisions screen: one row per fetched mail with its verdict, deliveries, AI notes and bodies.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit.hpp"
#include "dto/snapshot.hpp"
#include "event.hpp"
#include "mailbox.hpp"
#include "memory.hpp"
#include "reminder.hpp"

namespace pellora::app::views {

// The newest rows that carry their bodies in a snapshot; the other rows keep their preview and the
// interface asks for one mail's full row when it is opened.
inline constexpr size_t kDecisionRowsWithBodies = 20;

// A listed row's texts are bounded, so that one outsized mail cannot make every snapshot and page
// megabytes: subject and sender to this many characters, the preview to kRowPreviewChars; a body above
// kRowBodyBytes (text or HTML) goes as null with the other, as an older row's, and the interface reads the
// whole row of the one mail it opens (`decision_row_for_event` is never cut).
inline constexpr size_t kRowTextChars = 1000;
inline constexpr size_t kRowPreviewChars = 240;
inline constexpr size_t kRowBodyBytes = 64 * 1024;
// The stored bodies (text, HTML and images as the store keeps them) above which a row's mail is read
// without them: room for both bodies at the bound, escaped, so that every mail a row would show is read.
inline constexpr size_t kRowStoredBodiesBytes = 6 * kRowBodyBytes;
// Every row names at most this many recipients of To and of Cc each, with their totals.
inline constexpr size_t kRowRecipients = 50;

// The newest rows a snapshot carries: the inbox's first page, so that the snapshot stays the same size
// however much mail is stored; the interface reads older ones by page (`PelApp::decision_page`).
inline constexpr size_t kSnapshotDecisionRows = 100;

// The newest audit entries a snapshot lists. A decision row reads none of them: it reads the audit entries
// of its own mail's classifications, in a snapshot as in a page or one row, so that a row reads the same
// wherever it comes from and a page reads no more than its rows.
inline constexpr uint64_t kRecentAuditEntries = 200;

struct DecisionRowOptions {
    // Rows beyond this many (newest received first) get null bodyText and bodyHtml; none: every row.
    std::optional<size_t> body_rows = kDecisionRowsWithBodies;
};

// One row per event, newest received first (equal times keep the given order). `audit` newest first: the
// importance classifications' entries of the events' mail (`ViewSteps::classification_audit`).
std::vector<DecisionRowDto> decision_rows_from_storage(std::span<const core::MailEvent> events,
                                                       std::span<const core::MailboxAccount> accounts,
                                                       std::span<const core::ReminderTask> reminders,
                                                       std::span<const core::MemoryItem> memory_items,
                                                       std::span<const core::AuditLog> audit,
                                                       DecisionRowOptions options = {});

// The rows' order as indexes into `events`: newest received first, equal times in the given order.
std::vector<size_t> row_order(std::span<const core::MailEvent> events);
// The indexes of the events whose rows carry bodies under `body_rows` (none: all), in row order.
std::vector<size_t> body_row_indexes(std::span<const core::MailEvent> events, std::optional<size_t> body_rows);

// The full row of one mail, bodies included; none when no event has that id. With `body_bytes` each body
// is cut to at most that many bytes (at a character's edge), `body_cut` saying whether one was.
std::optional<DecisionRowDto> decision_row_for_event(std::string_view event_id,
                                                     std::span<const core::MailEvent> events,
                                                     std::span<const core::MailboxAccount> accounts,
                                                     std::span<const core::ReminderTask> reminders,
                                                     std::span<const core::MemoryItem> memory_items,
                                                     std::span<const core::AuditLog> audit,
                                                     std::optional<size_t> body_bytes = std::nullopt);

// The part of the sender before its first "@", trimmed; the whole sender trimmed when that part is blank.
// A sender written as `Name <address>` gives the name.
std::string sender_name(std::string_view sender);

}  // namespace pellora::app::views
