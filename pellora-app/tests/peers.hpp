// The real mail servers the tests talk to (dovecot and aiosmtpd on loopback), as started by
// scripts/peers/start-all. Under CTest a setup test starts them once for the run and hands over
// PELLORA_PEERS_ENV; a test binary run by hand starts its own and stops them when it ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "mailbox.hpp"

namespace pellora::app::testing {

class Peers {
public:
    static Peers& get();

    // Empty when the peer runs, else why not.
    std::string imap_missing() const;
    std::string smtp_missing() const;
    // The private session bus with the test keyring; empty when it runs, else why not.
    std::string keychain_missing() const;
    // Points this process's session bus (DBUS_SESSION_BUS_ADDRESS) at the test keyring.
    void use_keychain() const;

    uint16_t imap_port() const;
    std::string imap_dir() const;
    std::string ca_file() const;
    uint16_t smtp_port(std::string_view which) const;  // "tls", "starttls", "plain"
    std::string smtp_spool() const;
    std::string smtp_user() const;
    std::string smtp_password() const;
    std::string scripts_dir() const;

    std::string value(const std::string& key) const;

    ~Peers();

private:
    Peers();
    std::map<std::string, std::string> env_;
    std::string own_dir_;  // set when this process started the peers itself
};

inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// A user of the test dovecot with a fresh, empty mailbox (never handed out twice in one run).
struct ImapUser {
    std::string name;
    std::string password;
    std::string maildir;  // .../home/NAME/Maildir
};
ImapUser new_imap_user();

// An account of that user on the test dovecot, password given in the clear (no keychain).
core::MailboxAccount imap_account(const ImapUser& user);

// Runs a command line; the exit status.
int run(const std::string& command);

}  // namespace pellora::app::testing

// A test that needs a peer fails under CI when it is missing, and skips elsewhere, with the reason.
#define PELLORA_REQUIRE_PEER(missing_text)                                                     \
    do {                                                                                       \
        const std::string pellora_missing_ = (missing_text);                                   \
        if (!pellora_missing_.empty()) {                                                       \
            if (::pellora::app::testing::in_ci()) FAIL() << "mail peer missing: " << pellora_missing_; \
            GTEST_SKIP() << "mail peer missing: " << pellora_missing_;                         \
        }                                                                                      \
    } while (0)
#define PELLORA_REQUIRE_IMAP() PELLORA_REQUIRE_PEER(::pellora::app::testing::Peers::get().imap_missing())
#define PELLORA_REQUIRE_SMTP() PELLORA_REQUIRE_PEER(::pellora::app::testing::Peers::get().smtp_missing())
// Also points the process's session bus at the test keyring.
#define PELLORA_REQUIRE_KEYCHAIN()                                               \
    do {                                                                         \
        PELLORA_REQUIRE_PEER(::pellora::app::testing::Peers::get().keychain_missing()); \
        ::pellora::app::testing::Peers::get().use_keychain();                    \
    } while (0)
