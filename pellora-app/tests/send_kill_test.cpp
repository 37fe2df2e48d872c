// A send killed after the SMTP server took the mail, against the real aiosmtpd and dovecot: the next
// start keeps it as maybe sent, the user's retry asks first, and a Sent folder that holds its Message-ID
// settles it as sent. Every send of one message carries the same Message-ID. A loop of random kills over
// sends (run by hand) counts how often each message was delivered.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "peers.hpp"
#include "service/core/pel_app.hpp"
#include "service/mail/compose.hpp"
#include "service/mail/imap_fetch.hpp"
#include "service_test_support.hpp"

namespace pellora::app {
namespace {

using testing::Peers;

// The SMTP peer's login is also a user of the test dovecot, so one account both sends and archives.
const std::string kSender = "sender@localhost";

// The real sender; once the server has taken the mail it tells `taken` and waits for the kill.
class HoldAfterTaken final : public SmtpSender {
public:
    HoldAfterTaken(int taken, int hold) : taken_(taken), hold_(hold) {}
    std::expected<SendOutcome, std::string> send(const SmtpEndpoint& e, const core::OutgoingMessage& m) override {
        return real_.send(e, m);
    }
    std::expected<SendOutcome, SendFailure> send_telling(const SmtpEndpoint& e,
                                                         const core::OutgoingMessage& m) override {
        auto sent = real_.send_telling(e, m);
        char c = sent ? 't' : 'f';
        if (write(taken_, &c, 1) != 1) _exit(3);
        (void)read(hold_, &c, 1);  // never answered: the kill comes first
        _exit(4);
    }

private:
    SmtpMailSender real_;
    int taken_;
    int hold_;
};

// Messages in the spool whose envelope names the recipient, and the Message-IDs of their bodies.
struct Spooled {
    size_t count = 0;
    std::vector<std::string> bodies;
};
Spooled spooled_to(std::string_view recipient) {
    Spooled out;
    for (const auto& e : std::filesystem::directory_iterator(Peers::get().smtp_spool())) {
        if (e.path().extension() != ".json") continue;
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        if (ss.str().find(recipient) == std::string::npos) continue;
        ++out.count;
        auto eml = e.path();
        eml.replace_extension(".eml");
        std::ifstream body(eml, std::ios::binary);
        std::stringstream bs;
        bs << body.rdbuf();
        out.bodies.push_back(bs.str());
    }
    return out;
}

std::shared_ptr<PelApp> open_app(const std::filesystem::path& db, std::shared_ptr<core::CredentialStore> keychain,
                                 std::shared_ptr<SmtpSender> sender = nullptr) {
    return testing::make_app({.db_path = db,
                              .credential_store = std::move(keychain),
                              .smtp_sender = std::move(sender),
                              .sent_archiver = std::make_shared<ImapSentArchiver>()});
}

struct Outbox {
    testing::TempDb db;
    std::shared_ptr<core::InMemoryCredentialStore> keychain = std::make_shared<core::InMemoryCredentialStore>();
    std::string account_id;

    // The sending account (SMTP without TLS on loopback, IMAP on the test dovecot).
    void add_account() {
        auto app = open_app(db.path(), keychain);
        ASSERT_TRUE(app);
        MailboxDraftDto d;
        d.email = kSender;
        d.display_name = "发件人";
        d.imap_host = "localhost";
        d.imap_port = Peers::get().imap_port();
        d.credential_ref = Peers::get().smtp_password();
        d.smtp_host = "localhost";
        d.smtp_port = Peers::get().smtp_port("plain");
        d.smtp_security = "none";
        auto account = app->add_mailbox_account(d);
        ASSERT_TRUE(account) << account.error().display();
        account_id = account->id;
    }

    std::string draft(const std::string& recipient) {
        auto app = open_app(db.path(), keychain);
        EXPECT_TRUE(app);
        OutgoingDraftInputDto in;
        in.mailbox_id = account_id;
        in.subject = "只发一次";
        in.body_text = "请查收";
        in.recipients_to = {recipient};
        auto saved = app->save_outgoing_draft(in);
        EXPECT_TRUE(saved) << saved.error().display();
        return saved ? saved->id : std::string();
    }

    // A child sends the message and is killed once `kill_after` has passed since it started the send
    // (none: once the server has taken the mail). Whether the kill met the child.
    bool send_in_killed_child(const std::string& id, std::optional<std::chrono::microseconds> kill_after) {
        int taken[2], hold[2], started[2];
        if (pipe(taken) != 0 || pipe(hold) != 0 || pipe(started) != 0) return false;
        const pid_t child = fork();
        if (child < 0) return false;
        if (child == 0) {
            close(taken[0]);
            close(hold[1]);
            close(started[0]);
            try {
                std::shared_ptr<SmtpSender> sender;
                if (!kill_after) sender = std::make_shared<HoldAfterTaken>(taken[1], hold[0]);
                auto app = PelApp::create({.db_path = db.path(),
                                           .credential_store = keychain,
                                           .smtp_sender = sender,
                                           .sent_archiver = std::make_shared<ImapSentArchiver>()});
                if (!app) _exit(2);
                char c = 's';
                if (write(started[1], &c, 1) != 1) _exit(3);
                (void)(*app)->send_outgoing_message(id);
            } catch (...) {
            }
            _exit(0);
        }
        close(taken[1]);
        close(hold[0]);
        close(started[1]);
        char c = 0;
        bool reached = read(started[0], &c, 1) == 1;
        if (reached) {
            if (kill_after)
                std::this_thread::sleep_for(*kill_after);
            else
                reached = read(taken[0], &c, 1) == 1 && c == 't';
        }
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        close(taken[0]);
        close(hold[1]);
        close(started[0]);
        return reached && WIFSIGNALED(status);
    }
};

// The user's retry, as the editor sends it: the draft saved first, then sent.
AppResult<OutgoingMessageDto> retry_from_editor(PelApp& app, const std::string& id) {
    auto stored = app.get_outgoing_message(id);
    if (!stored || !*stored) return std::unexpected(AppError::not_found(id));
    OutgoingDraftInputDto in;
    in.id = id;
    in.mailbox_id = (*stored)->mailbox_id;
    in.subject = (*stored)->subject;
    in.body_text = (*stored)->body_text;
    in.recipients_to = (*stored)->recipients_to;
    auto saved = app.save_outgoing_draft(in);
    if (!saved) return std::unexpected(saved.error());
    return app.send_outgoing_message(id);
}

TEST(SendKill, AKillAfterTheServerTookTheMailIsMaybeSentAndTheSentFolderSettlesIt) {
    PELLORA_REQUIRE_SMTP();
    PELLORA_REQUIRE_IMAP();
    Outbox outbox;
    ASSERT_NO_FATAL_FAILURE(outbox.add_account());
    const std::string recipient = fmt::format("taken{}@example.org", getpid());
    const std::string id = outbox.draft(recipient);
    ASSERT_FALSE(id.empty());

    ASSERT_TRUE(outbox.send_in_killed_child(id, std::nullopt)) << "the child never got the mail to the server";
    ASSERT_EQ(spooled_to(recipient).count, 1u);

    // The next start: maybe sent, as after a connection lost after the data.
    auto app = open_app(outbox.db.path(), outbox.keychain);
    ASSERT_TRUE(app);
    auto released = app->get_outgoing_message(id).value().value();
    EXPECT_EQ(released.status, "failed");
    ASSERT_TRUE(released.last_error);
    EXPECT_TRUE(released.last_error->starts_with("可能已发出")) << *released.last_error;
    EXPECT_EQ(testing::audits_with_action(*app, "发送中断").size(), 1u);

    // The user's retry asks first and sends nothing.
    auto asked = retry_from_editor(*app, id);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().display(), "validation: 该邮件可能已发出（服务器收下邮件后、确认前连接断开）：请先确认收件人"
                                       "是否已收到；确需重发请再次发送");
    EXPECT_EQ(spooled_to(recipient).count, 1u);

    // A server that keeps what it relays in Sent: the next retry finds the Message-ID there and the mail
    // is sent, with no second delivery.
    const auto spooled = spooled_to(recipient);
    const std::string message_id = fmt::format("<{}@localhost>", id);
    ASSERT_NE(spooled.bodies.at(0).find(message_id), std::string::npos) << "the mail went out with another id";
    auto account = app->storage()->get_mailbox_account(outbox.account_id).value().value();
    auto appended = append_imap_message(account, kPreferredSentMailbox, spooled.bodies.at(0), *outbox.keychain);
    ASSERT_TRUE(appended) << appended.error();
    auto settled = retry_from_editor(*app, id);
    ASSERT_TRUE(settled) << settled.error().display();
    EXPECT_EQ(settled->status, "sent");
    EXPECT_EQ(settled->sent_archive_status, "archived");
    EXPECT_EQ(settled->sent_archive_mailbox, *appended);
    EXPECT_EQ(spooled_to(recipient).count, 1u) << "delivered twice";
    EXPECT_EQ(testing::audits_with_action(*app, "邮件已在 Sent 中，视为已发送").size(), 1u);
    EXPECT_EQ(testing::audits_with_action(*app, "发送邮件").size(), 1u) << "only the killed send reached SMTP";
}

TEST(SendKill, ASendAndItsConfirmedRetryCarryTheSameMessageId) {
    PELLORA_REQUIRE_SMTP();
    PELLORA_REQUIRE_IMAP();
    Outbox outbox;
    ASSERT_NO_FATAL_FAILURE(outbox.add_account());
    const std::string recipient = fmt::format("twice{}@example.org", getpid());
    const std::string id = outbox.draft(recipient);
    ASSERT_TRUE(outbox.send_in_killed_child(id, std::nullopt));

    auto app = open_app(outbox.db.path(), outbox.keychain);
    ASSERT_TRUE(app);
    ASSERT_FALSE(retry_from_editor(*app, id));  // asks
    // The user confirms: the Sent folder does not hold it, so it goes out again, under the same id.
    auto sent = retry_from_editor(*app, id);
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ(sent->status, "sent");
    const auto spooled = spooled_to(recipient);
    ASSERT_EQ(spooled.count, 2u);
    const std::string message_id = fmt::format("<{}@localhost>", id);
    for (const auto& body : spooled.bodies) {
        const size_t header = body.find("Message-I");  // "Message-ID" or "Message-Id"
        ASSERT_NE(header, std::string::npos);
        EXPECT_EQ(body.substr(header + 12, message_id.size()), message_id);
    }
}

// By hand: PELLORA_SEND_KILL_LOOP=<messages> runs one killed send per message, the kill at a random moment
// within the time a send takes, then the next start and the user's retry: asked to confirm, the user
// checks with the recipient and confirms only when the mail did not arrive.
TEST(SendKill, KillLoopOverSends) {
    const char* loop = std::getenv("PELLORA_SEND_KILL_LOOP");
    if (loop == nullptr) GTEST_SKIP() << "set PELLORA_SEND_KILL_LOOP to the number of sends";
    PELLORA_REQUIRE_SMTP();
    PELLORA_REQUIRE_IMAP();
    const int messages = std::max(1, std::atoi(loop));
    Outbox outbox;
    ASSERT_NO_FATAL_FAILURE(outbox.add_account());

    // How long one whole send takes here, its Sent copy included.
    const std::string probe = outbox.draft(fmt::format("probe{}@example.org", getpid()));
    auto timing = open_app(outbox.db.path(), outbox.keychain);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(timing->send_outgoing_message(probe));
    const auto send_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
    timing.reset();

    std::mt19937 random(72);
    std::uniform_int_distribution<int64_t> moment(0, send_time.count() * 3 / 2);
    int kills = 0, once = 0, twice = 0, never = 0, asked = 0, asked_had_it = 0, taken_before_restart = 0;
    for (int n = 0; n < messages; ++n) {
        const std::string recipient = fmt::format("loop{}-{}@example.org", getpid(), n);
        const std::string id = outbox.draft(recipient);
        if (outbox.send_in_killed_child(id, std::chrono::microseconds(moment(random)))) ++kills;
        if (spooled_to(recipient).count > 0) ++taken_before_restart;
        auto app = open_app(outbox.db.path(), outbox.keychain);
        ASSERT_TRUE(app);
        auto m = app->get_outgoing_message(id).value().value();
        if (m.status != "sent") {
            auto r = retry_from_editor(*app, id);
            if (!r && r.error().display().find("确需重发请再次发送") != std::string::npos) {
                ++asked;
                if (spooled_to(recipient).count == 0)
                    (void)retry_from_editor(*app, id);
                else
                    ++asked_had_it;  // a retry that sent at once would have delivered it twice
            }
        }
        const size_t got = spooled_to(recipient).count;
        once += got == 1;
        twice += got >= 2;
        never += got == 0;
    }
    std::cout << fmt::format(
        "send kill loop: {} sends, {} kills, send time {} us; the server had the mail before the restart for {}; "
        "retries asked to confirm {} (the recipient had the mail for {}); delivered once {}, twice {}, never {}\n",
        messages, kills, send_time.count(), taken_before_restart, asked, asked_had_it, once, twice, never);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(never, 0);
}

}  // namespace
}  // namespace pellora::app
