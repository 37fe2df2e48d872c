// AI reply drafts of a mail on the test dovecot: the draft's References continue the thread the mail's
// own header carries.
#include <gtest/gtest.h>

#include "fake_openai_server.hpp"
#include "imap_test_support.hpp"
#include "peers.hpp"
#include "scoped_env.hpp"
#include "service_test_support.hpp"

namespace pellora::app {
namespace {

using test_support::chat_reply;
using test_support::FakeOpenAiServer;
using test_support::ScopedEnv;
using testing::Peers;

// Each case stores a mail event pointing at a uid on the server, asks the app for a reply draft,
// and compares the draft's thread headers. The expected ancestors depend on what the server's
// header at that uid says, and they count only when its Message-ID is the event's own.
TEST(ServiceReplyThread, TheDraftContinuesTheThreadOfTheMailOnTheServer) {
    PELLORA_REQUIRE_IMAP();
    ScopedEnv env;
    FakeOpenAiServer server;
    testing::clear_ai_environment();
    env.set("PELLORA_OPENAI_API_KEY", "sk-test-reply-thread-0001");
    env.set("PELLORA_OPENAI_BASE_URL", server.base_url());
    env.set("PELLORA_OPENAI_MODEL", "draft-model");
    auto created = PelApp::create({.credential_store = std::make_shared<core::InMemoryCredentialStore>()});
    ASSERT_TRUE(created) << created.error().display();
    auto app = *created;

    auto user = testing::new_imap_user();
    MailboxDraftDto d;
    d.email = user.name;
    d.imap_host = "localhost";
    d.imap_port = Peers::get().imap_port();
    d.credential_ref = user.password;
    auto account = app->add_mailbox_account(d);
    ASSERT_TRUE(account) << account.error().display();
    // Insertion order matters: the cases address these mails as uids 1, 2 and 3 of a freshly
    // created user. The first mail folds its References over two lines, so the header must be
    // unfolded before the ids are split.
    testing::seed(testing::imap_account(user),
                  {"From: Alice <alice@acme.com>\r\nTo: me@example.com\r\nSubject: Q2\r\nMessage-ID: <third@x>\r\n"
                   "In-Reply-To: <second@x>\r\nReferences: <first@x>\r\n <second@x>\r\n\r\nbody\r\n",
                   "From: Alice <alice@acme.com>\r\nSubject: Q3\r\nMessage-ID: <answer@x>\r\n"
                   "In-Reply-To: <question@x>\r\n\r\nbody\r\n",
                   "From: Bob <bob@acme.com>\r\nSubject: other\r\nMessage-ID: <other@x>\r\n"
                   "References: <elsewhere@x>\r\n\r\nbody\r\n"});

    struct Case {
        std::string name, uid, message_id;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"references, then the mail", "1", "<third@x>", {"<first@x>", "<second@x>", "<third@x>"}},
        {"in-reply-to only", "2", "<answer@x>", {"<question@x>", "<answer@x>"}},
        // The UID now holds another mail: its thread is not this one's.
        {"another mail at the uid", "3", "<moved@x>", {"<moved@x>"}},
        {"no such uid", "9", "<gone@x>", {"<gone@x>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No ancestor id such as <first@x> appears in this header, so a draft that lists one must
        // have got it from the mail on the server.
        core::MailHeader header{account->id, c.uid, c.message_id, "Alice <alice@acme.com>", "Q2 预算",
                                core::time::now(), {"me@example.com"}, {}, std::nullopt};
        auto event = core::MailEvent::from_header(header);
        event.decision = core::MailDecision::Normal;
        event.body_text = "预算可以吗？";
        ASSERT_TRUE(app->storage()->insert_mail_event(event));
        // One model answer is queued per case, for the single draft requested below.
        server.push(chat_reply(
            R"({"refused":false,"subject":"Re: Q2 预算","body":"同意。","recipients_to":["alice@acme.com"]})"));
        auto draft = app->generate_reply_draft({event.id, "同意", std::nullopt});
        ASSERT_TRUE(draft) << draft.error().display();
        EXPECT_EQ(draft->in_reply_to, c.message_id);
        // Order counts as well as content: ancestors oldest first, then the answered mail's own
        // id. When the uid is missing or holds another mail, the draft still succeeds and the list
        // shrinks to that one id.
        EXPECT_EQ(draft->references, c.expected);
    }
}

}  // namespace
}  // namespace pellora::app
