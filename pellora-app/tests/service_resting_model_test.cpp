// A model whose circuit rests, against the real dovecot and the fake model: the sync rounds and the AI
// batches of 20 ticks ask it nothing and record no failure for it (counted in runs and audit rows), and
// once it is back one batch judges the mail that waited. And a failure that comes back with other
// numbers in its text is audited once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake_openai_server.hpp"
#include "imap_test_support.hpp"
#include "mime_fixtures.hpp"
#include "peers.hpp"
#include "rule.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "service_test_support.hpp"

namespace pellora::app {
namespace {

using test_support::chat_reply;
using test_support::FakeOpenAiServer;

std::string tick_mail(int n) {
    return testing::crlf(fmt::format(
        "From: Boss <boss@example.org>\nTo: me@example.org\nSubject: 预算 {0}\nMessage-ID: <rest{0}@x>\n"
        "Date: Tue, 03 Mar 2026 10:00:00 +0800\nContent-Type: text/plain; charset=utf-8\n\n请确认预算 {0}。\n",
        n));
}

size_t audits(PelApp& app, std::string_view action) { return testing::audits_with_action(app, action).size(); }

TEST(RestingModel, TwentyTicksWhileTheCircuitRestsAskTheModelNothingAndRecordNoFailure) {
    PELLORA_REQUIRE_IMAP();
    constexpr int kTicks = 20;
    FakeOpenAiServer capable;
    FakeOpenAiServer fast;
    capable.set_fallback(chat_reply(R"({"importance":"normal","score":0.3,"reason":"例行"})"));
    fast.set_fallback(chat_reply(R"({"is_decision_request":false})"));

    auto app = testing::memory_app();
    ASSERT_TRUE(app);
    testing::use_fake_model_servers(*app, capable.base_url(), fast.base_url());
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    ASSERT_TRUE(app->storage()->upsert_mailbox_account(account));
    ASSERT_TRUE(app->storage()->save_mail_rule(core::MailRule::with_predicate(
        core::RuleType::SenderDomain, "example.org", {}, core::RuleAction::AiJudge, 10)));
    // Both tiers asked to wait (a 429's Retry-After): the classification has no route left.
    for (const auto tier : {core::ModelTier::Capable, core::ModelTier::Fast})
        app->ai_runtime()->record_tier_failure(tier, "adapter_error", 300);
    ASSERT_TRUE(app->ai_runtime()->task_resting(core::HarnessTaskType::ClassifyImportance));

    for (int tick = 1; tick <= kTicks; ++tick) {
        SCOPED_TRACE(tick);
        testing::seed(account, {tick_mail(tick)});
        auto synced = app->sync_mailbox_account_with_progress(account.id, service::noop_progress());
        ASSERT_TRUE(synced) << synced.error().display();
        EXPECT_TRUE(synced->ok);
        auto batch = app->process_unprocessed_with_ai_with_progress(PelApp::noop_ai_progress());
        ASSERT_TRUE(batch) << batch.error().display();
    }
    EXPECT_EQ(capable.request_count() + fast.request_count(), 0u);
    EXPECT_EQ(audits(*app, "邮件同步处理失败"), 0u);
    EXPECT_EQ(audits(*app, "自动 AI 处理失败"), 0u);
    EXPECT_EQ(audits(*app, "决断抽取失败回退"), 0u);
    EXPECT_TRUE(app->storage()->list_harness_runs(core::HarnessRunStatus::Failed).value().empty());
    const auto waiting = app->storage()->list_mail_events().value();
    ASSERT_EQ(waiting.size(), static_cast<size_t>(kTicks));
    for (const auto& e : waiting) EXPECT_EQ(e.decision, core::MailDecision::Pending) << e.subject;

    // Back: one batch judges every mail that waited, each once.
    for (const auto tier : {core::ModelTier::Capable, core::ModelTier::Fast}) app->ai_runtime()->record_tier_success(tier);
    auto done = app->process_unprocessed_with_ai_with_progress(PelApp::noop_ai_progress());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(capable.request_count(), static_cast<size_t>(kTicks));
    const auto judged = app->storage()->list_mail_events();
    ASSERT_TRUE(judged);
    for (const auto& e : *judged) EXPECT_EQ(e.decision, core::MailDecision::Normal) << e.subject;
}

TEST(RestingModel, AFailureThatComesBackWithOtherNumbersIsAuditedOnceAndCounted) {
    auto app = testing::memory_app();
    ASSERT_TRUE(app);
    auto& store = *app->storage();
    const std::string key = "step:decision";
    const std::string action = "决断抽取失败回退";
    for (const char* took : {"30000", "30003", "30107"})
        ASSERT_TRUE(app->audit_repeating_failure(
            store, key, action, fmt::format("adapter: HTTP request failed: Operation timed out after {} milliseconds", took),
            "event_1"));
    EXPECT_EQ(audits(*app, action), 1u);
    // Another kind of failure at the same step: the first is closed with its count, the new one audited.
    ASSERT_TRUE(app->audit_repeating_failure(store, key, action, "adapter: decision extractor API returned HTTP 500: x",
                                             "event_1"));
    const auto rows = testing::audits_with_action(*app, action);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].emphasis,
              "adapter: HTTP request failed: Operation timed out after 30000 milliseconds（此后又重复 2 次）");
    // The same failure at another step is its own.
    ASSERT_TRUE(app->audit_repeating_failure(store, "step:other", action, "adapter: decision extractor API returned HTTP 500: x",
                                             "event_2"));
    EXPECT_EQ(audits(*app, action), 4u);
}

}  // namespace
}  // namespace pellora::app
