// The add-account form for a user of the test dovecot, as the service tests fill it in.
#pragma once

#include <string>
#include <utility>

#include "dto/mailboxes.hpp"
#include "peers.hpp"

namespace pellora::app::testing {

// An IMAP password account of `user` on the local dovecot, the password typed into the form.
inline MailboxDraftDto imap_user_draft(const ImapUser& user, std::string policy = "store_full") {
    MailboxDraftDto d;
    d.provider = "imap";
    d.email = user.name;
    d.imap_host = "localhost";
    d.imap_port = Peers::get().imap_port();
    d.auth_type = "password";
    d.credential_ref = user.password;
    d.body_cache_policy = std::move(policy);
    return d;
}

}  // namespace pellora::app::testing
