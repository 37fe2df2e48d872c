// IMAP intake, body and attachment refetch, and the IMAP side of Sent-folder archiving. Every operation
// opens its own connection on the caller's thread (intake may take one kept from the account's last sync
// instead, and leave its own there), closes it before it returns, and reports a failure as one
// user-facing Chinese text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "credential.hpp"
#include "event.hpp"
#include "mailbox.hpp"
#include "service/mail/imap_fetch/imap_client.hpp"
#include "service/mail/imap_fetch/mime.hpp"
#include "service/mail/imap_fetch/session.hpp"

namespace pellora::app {

// One fetched message: its header and its parsed body.
struct ImapFetchedMessage {
    core::MailHeader header;
    core::MailBody body;
};

// A message that was fetched but could not be parsed: skipped, so that it does not hold up the mailbox.
struct ImapMessageFailure {
    uint32_t uid = 0;
    std::string text;  // "解析邮件 {} 失败：{}"
};

// A UID that was asked for and did not come back with its body, and how the server answered for it.
struct ImapMissingMessage {
    uint32_t uid = 0;
    std::string reason;  // kNotAnswered or kAnsweredWithoutBody
};
inline constexpr std::string_view kNotAnswered = "服务器的 FETCH 应答里没有这封邮件";
inline constexpr std::string_view kAnsweredWithoutBody = "服务器的 FETCH 应答里这封邮件没有正文";

// A stored event found on the server again under a new UID.
struct ImapRenumbered {
    std::string event_id;
    uint32_t uid = 0;
};

// What the store already holds of the account's mail, as intake asks it. Either may be empty: intake then
// takes every UID it finds for new.
struct StoredMailLookup {
    // The UIDs above the second value stored under the UIDVALIDITY given first.
    std::function<std::expected<std::vector<uint32_t>, std::string>(uint32_t, uint32_t)> uids;
    // Every stored mail of the account (headers are enough): what a rebuilt mailbox is matched against.
    std::function<std::expected<std::vector<core::MailEvent>, std::string>()> events;
};

struct ImapIntake {
    std::vector<ImapFetchedMessage> messages;  // ascending UID
    std::vector<ImapMessageFailure> failures;
    // Ascending UID; the cursor stops below the lowest one unless the caller gave it up.
    std::vector<ImapMissingMessage> missing;
    // The highest UID this intake asked for: the cursor may move up to it and no further, so what lay
    // beyond the cap comes with the next sync (and it stops below a UID in `missing`).
    std::optional<uint32_t> cursor_uid;
    // UIDVALIDITY of INBOX as SELECT reported it; every header carries it too.
    std::optional<uint32_t> uid_validity;
    // The account's stored UIDVALIDITY differed: the stored cursor meant other messages and was not used.
    bool uid_validity_changed = false;
    // The first sync found the inbox empty: the cursor starts below UIDNEXT (at "0" when that is 1), so
    // that all the mail that comes later is new mail.
    bool empty_start = false;
    // After a UIDVALIDITY change: stored mail found on the server again, by Message-ID or, without one, by
    // its headers, and the UID it has now. The round gives each stored event its new UID.
    std::vector<ImapRenumbered> renumbered;
    // The fetch broke off (a time-out, a cut connection, a BYE) after some mail had come whole: that mail
    // is here, and `cursor_uid` stops below the first that did not come. The failure in words.
    std::optional<std::string> interrupted;
    // Mail on the server that matches and is not stored, beyond what this intake took: the next sync or
    // pull brings it.
    uint64_t left_on_server = 0;
    // Mail older than what this intake's window reaches (below the newest `kCursorLimit` of a first sync,
    // older than all stored mail after a rebuild), counted where the intake's search saw it: a history pull
    // brings it.
    std::optional<uint64_t> older_on_server;
};

// Moves the account's cursor after the caller has processed an intake: `last_seen_uid` becomes the higher
// of the stored cursor and `cursor_uid` (left as it was when both are 0), or stops below the lowest
// missing UID that is not in `given_up`, and `uid_validity` the value the server reported. After a UIDVALIDITY change the stored cursor no longer counts: the cursor is what this
// intake took, or none at all. `updated_at` is the caller's to stamp.
void advance_uid_cursor(core::MailboxAccount& account, const ImapIntake& intake,
                        const std::set<uint32_t>& given_up = {});

// Search limits: 500 UIDs with a since date, 50 otherwise.
inline constexpr size_t kSinceLimit = 500;
inline constexpr size_t kCursorLimit = 50;

// The new mail of the account's inbox, from the UID cursor (`last_seen_uid`) or from a calendar date.
// UIDs the store holds (`stored`, under the server's UIDVALIDITY) are never asked for again and do not
// count towards the cap. With a cursor and more new mail than the cap, the lowest UIDs are taken; the
// first sync (no cursor) takes the newest, and a since-date sync the newest it has not stored, without
// moving the cursor. A cursor stored under another UIDVALIDITY than the server's counts as none: with
// `stored`, the stored mail is found on the server again, and the mail from the oldest stored one on that
// is not stored is read oldest first like any backlog; without it, the newest are taken as at a first sync.
std::expected<ImapIntake, std::string> fetch_imap_messages(const core::MailboxAccount& account,
                                                           std::optional<std::chrono::year_month_day> since,
                                                           const ImapProgress& progress,
                                                           core::CredentialStore& credentials,
                                                           const ImapOptions& options = {},
                                                           ImapSessionPool* pool = nullptr,
                                                           const StoredMailLookup& stored = {});

// The headers two copies of one mail without a Message-ID share: sender, subject, received time and
// recipients, as one text.
std::string mail_fingerprint(const core::MailHeader& header);

// The search criteria intake sends: "SINCE 05-Mar-2026", "UID {cursor + 1}:4294967295" or "ALL".
std::string intake_search_criteria(std::optional<std::chrono::year_month_day> since, uint32_t cursor);

// The stored cursor: an unsigned 32-bit decimal (one leading "+" allowed); 0 when absent or invalid.
uint32_t parse_uid_cursor(const std::optional<std::string>& last_seen_uid);

// The received time is the Date header's; without a usable one, the server's INTERNALDATE; without that
// too, the time of the conversion.
ImapFetchedMessage imap_message_from_parsed(const core::MailboxAccount& account, uint32_t uid,
                                            const ParsedMessage& parsed,
                                            std::optional<core::Timestamp> internal_date = std::nullopt);

// An IMAP date-time ("17-Jul-1996 02:44:25 -0700", the day maybe padded with a space) as UTC.
std::optional<core::Timestamp> parse_imap_date_time(std::string_view text);

// The first value of the header, trimmed; nothing when missing or blank.
std::optional<std::string> parsed_header(const ParsedMessage& parsed, std::string_view name);

// Splits one address header value at the commas outside quotes and angle brackets.
std::vector<std::string> split_address_list(std::string_view value);

// Serves the bodies of one intake to the triage engine by message UID.
class StaticBodyFetcher final : public core::MailBodyFetcher {
public:
    explicit StaticBodyFetcher(std::unordered_map<std::string, core::MailBody> bodies) : bodies_(std::move(bodies)) {}
    static StaticBodyFetcher from_intake(const std::vector<ImapFetchedMessage>& messages);
    // The same with the bodies moved out of the messages; their headers stay.
    static StaticBodyFetcher taking_bodies(std::vector<ImapFetchedMessage>& messages);
    core::CoreResult<std::optional<core::MailBody>> fetch(const core::MailHeader& header) override;

private:
    std::unordered_map<std::string, core::MailBody> bodies_;
};

// Refetch of bodies, 3 UIDs per UID FETCH with a pause between batches; UID text -> body. A UID the
// server does not return has no entry. With `expected_uid_validity` set (the stored event's
// `uid_validity`), a mailbox whose UIDVALIDITY changed is refused: its UIDs now name other messages.
std::expected<std::unordered_map<std::string, core::MailBody>, std::string> fetch_imap_bodies_by_uid(
    const core::MailboxAccount& account, const std::vector<uint32_t>& uids, const ImapProgress& progress,
    core::CredentialStore& credentials, std::optional<uint32_t> expected_uid_validity = std::nullopt,
    const ImapOptions& options = {});

inline constexpr size_t kRefetchBatch = 3;

struct FetchedAttachment {
    std::string mime_type;
    std::string data;
    std::optional<std::string> filename;
};

// The bytes of one attachment, found by its part path ("1", "1.0.2").
std::expected<FetchedAttachment, std::string> fetch_imap_attachment_by_uid(
    const core::MailboxAccount& account, uint32_t uid, std::string_view part_path, core::CredentialStore& credentials,
    std::optional<uint32_t> expected_uid_validity = std::nullopt, const ImapOptions& options = {});

// The part at a part path, or nothing when a piece is invalid or out of range.
GMimeObject* part_at_path(GMimeObject* root, std::string_view part_path);

// The text of a refusal by UIDVALIDITY.
std::string uid_validity_changed_text(uint32_t expected, uint32_t actual);

// Sent-folder archiving over IMAP.
inline constexpr std::string_view kPreferredSentMailbox = "Sent";

// The folder to append to among LIST answers (its name as listed): the first with \Sent, else the first
// whose name (decoded from modified UTF-7) is a usual one, as it is, under the personal namespace's
// prefix, or under INBOX and the folder's delimiter ("INBOX.Sent Items", "INBOX/已发送").
std::optional<std::string> choose_sent_mailbox(const std::vector<ImapList>& folders, std::string_view preferred,
                                               const std::optional<std::string>& personal_prefix = std::nullopt);
// LIST, and NAMESPACE only when LIST alone leaves no folder: the chosen name as listed.
std::expected<std::string, std::string> resolve_sent_mailbox(ImapSession& session, std::string_view preferred);
// Stores the bytes unchanged with \Seen; the folder name used, decoded.
std::expected<std::string, std::string> append_imap_message(const core::MailboxAccount& account,
                                                            std::string_view preferred, std::string_view message,
                                                            core::CredentialStore& credentials,
                                                            const ImapOptions& options = {});
// The Sent folder's name (decoded) when a mail there carries this Message-ID, none when none does.
std::expected<std::optional<std::string>, std::string> find_imap_message(const core::MailboxAccount& account,
                                                                         std::string_view preferred,
                                                                         std::string_view message_id,
                                                                         core::CredentialStore& credentials,
                                                                         const ImapOptions& options = {});

}  // namespace pellora::app
