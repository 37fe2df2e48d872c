// The header fields that place a stored mail in its thread, read from the server for a reply.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "credential.hpp"
#include "mailbox.hpp"
#include "service/mail/imap_fetch/session.hpp"

namespace pellora::app {

// As the mail's own header block holds them, trimmed; absent when missing or blank.
struct ThreadHeaders {
    std::optional<std::string> message_id;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> references;
};

// Those fields of one mail, from its header alone (BODY.PEEK[HEADER]: the mail stays unread). With
// `expected_uid_validity` set, a mailbox whose UIDVALIDITY changed is refused as for the refetch.
std::expected<ThreadHeaders, std::string> fetch_imap_thread_headers_by_uid(
    const core::MailboxAccount& account, uint32_t uid, core::CredentialStore& credentials,
    std::optional<uint32_t> expected_uid_validity = std::nullopt, const ImapOptions& options = {});

}  // namespace pellora::app
