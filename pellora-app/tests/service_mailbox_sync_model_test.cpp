// A mailbox sync whose mail a rule sends to the model, against the test dovecot and a fake model held
// for as long as the test likes: the model's wait holds no store lock, so other threads read the store
// meanwhile, and the round's mail is written whole only after its triage.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "fake_openai_server.hpp"
#include "imap_test_support.hpp"
#include "mime_fixtures.hpp"
#include "peers.hpp"
#include "rule.hpp"
#include "service/core/util.hpp"
#include "service_imap_support.hpp"
#include "service_test_support.hpp"

namespace pellora::app {
namespace {

using test_support::chat_reply;
using test_support::FakeOpenAiServer;

std::string boss_mail(int n) {
    return testing::crlf("From: Boss <boss@example.org>\nTo: me@example.org\nSubject: 预算 " + std::to_string(n) +
                         "\nMessage-ID: <budget" + std::to_string(n) +
                         "@x>\nDate: Tue, 03 Mar 2026 10:00:00 +0800\nContent-Type: text/plain; charset=utf-8\n\n"
                         "请确认预算。\n");
}

TEST(ServiceMailboxSyncModel, StoreReadsGoOnWhileTheModelJudgesTheRound) {
    PELLORA_REQUIRE_IMAP();
    // The servers outlive the app that calls them.
    FakeOpenAiServer capable;
    FakeOpenAiServer fast;
    capable.set_fallback(chat_reply(R"({"importance":"normal","score":0.3,"reason":"例行预算邮件"})"));
    fast.set_fallback(chat_reply(R"({"is_decision_request":false})"));
    auto app = testing::make_app({.credential_store = std::make_shared<core::InMemoryCredentialStore>()});
    ASSERT_TRUE(app);
    testing::use_fake_model_servers(*app, capable.base_url(), fast.base_url());
    auto& store = *app->storage();
    ASSERT_TRUE(store.save_mail_rule(core::MailRule::with_predicate(core::RuleType::SenderDomain, "example.org", {},
                                                                    core::RuleAction::AiJudge, 10)));
    auto user = testing::new_imap_user();
    auto added = app->add_mailbox_account(testing::imap_user_draft(user));
    ASSERT_TRUE(added) << added.error().display();
    testing::seed(testing::imap_account(user), {boss_mail(1), boss_mail(2)});

    // The model takes its time with the round's first mail.
    capable.hold();
    auto sync = std::async(std::launch::async, [&] {
        return app->sync_mailbox_account_with_progress(added->id, service::noop_progress());
    });
    capable.wait_for_requests(1);

    // Meanwhile another thread reads the store: the account list, and the mail, of which none is stored yet.
    auto read = std::async(std::launch::async, [&] {
        auto accounts = store.list_mailbox_accounts();
        auto events = store.list_mail_events();
        return std::make_pair(accounts ? accounts->size() : size_t{99}, events ? events->size() : size_t{99});
    });
    const bool answered = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    capable.release();
    ASSERT_TRUE(answered) << "a store read waited for the model";
    EXPECT_EQ(read.get(), std::make_pair(size_t{1}, size_t{0}));

    auto result = sync.get();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(result->ok) << result->message;
    EXPECT_EQ(result->imported, 2u);
    EXPECT_EQ(capable.request_count(), 2u);
    const auto events = store.list_mail_events().value();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        SCOPED_TRACE(e.subject);
        EXPECT_EQ(e.decision, core::MailDecision::Normal);
    }
    EXPECT_EQ(store.get_mailbox_account(added->id).value().value().last_seen_uid, "2");
}

}  // namespace
}  // namespace pellora::app
