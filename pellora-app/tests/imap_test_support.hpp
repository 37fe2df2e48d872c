// What the IMAP tests share: a recorder of progress reports, an account pointed at a local server, and
// seeding a dovecot INBOX through our own client.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credential.hpp"
#include "mailbox.hpp"
#include "service/mail/imap_fetch.hpp"

namespace pellora::app::testing {

struct Report {
    std::string stage;
    std::optional<std::string> detail;
    friend bool operator==(const Report&, const Report&) = default;
};

struct Recorder {
    std::vector<Report> reports;
    ImapProgress fn() {
        return [this](const core::MailboxAccount&, std::string_view stage, const std::optional<std::string>& detail) {
            reports.push_back({std::string(stage), detail});
        };
    }
    // The detail of the first report of the stage.
    std::optional<std::string> detail_of(std::string_view stage) const {
        for (const auto& r : reports) {
            if (r.stage == stage) return r.detail;
        }
        return std::nullopt;
    }
};

// An account on a server at localhost:port (the scripted server takes any login), password in the clear.
inline core::MailboxAccount fake_account(uint16_t port, std::string email = "x@example.org") {
    auto a = core::MailboxAccount::create(core::MailProvider::Imap, std::move(email), std::nullopt,
                                          core::MailAuthType::Password, "fake-imap-pw");
    a.id = "mailbox_fake";
    a.imap_host = "localhost";
    a.imap_port = port;
    return a;
}

// Puts messages into the account's INBOX through our own client; flags per message ("" or "\\Seen").
inline void seed(const core::MailboxAccount& account, const std::vector<std::string>& messages,
                 const std::vector<std::string>& flags = {}) {
    core::InMemoryCredentialStore store;
    auto opened = open_imap_session_unselected(account, store);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    for (size_t i = 0; i < messages.size(); ++i) {
        auto r = opened->session->append("INBOX", i < flags.size() ? flags[i] : "", messages[i]);
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    (void)opened->session->logout();
}

}  // namespace pellora::app::testing
