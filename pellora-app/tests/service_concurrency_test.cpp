// One PelApp used at once from several threads, as the window thread, the tick thread and the blocking
// pool use it: settings updates, route selection with tier failures, audit writes and readers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "harness.hpp"
#include "service_test_support.hpp"

namespace pellora::app {
namespace {

using testing::make_app;
using testing::RefusingCredentialStore;

TEST(ServiceConcurrency, UpdatesRoutesAndAuditsFromManyThreads) {
    core::time::ScopedClock clock(std::make_shared<core::FakeClock>(core::Timestamp::from_unix(1700000000).value()));
    auto store = std::make_shared<RefusingCredentialStore>();
    auto app = make_app({.credential_store = store});
    ASSERT_TRUE(app);
    {
        std::unique_lock lock(app->ai_runtime()->mutex);
        auto& ai = app->ai_runtime()->info;
        ai.fast_provider = ai.capable_provider = "local";
        ai.fast_model = ai.capable_model = "local-model";
    }

    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    const auto form_for = [](uint32_t poll) {
        SettingsUpdateDto f = testing::local_settings_form();
        f.poll_seconds = poll;
        f.ai_enabled = true;
        return f;
    };

    std::vector<std::thread> threads;
    // The window thread: settings saves and views.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!app->update_settings(form_for(10 + static_cast<uint32_t>(i % 3)))) failures++;
            (void)app->settings();
        }
    });
    // The tick thread: routing with failures and successes on both tiers, and the tick interval.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto route = app->ai_runtime()->select_route(core::HarnessTaskType::ClassifyImportance);
            const auto tier = route ? route->endpoint.tier : core::ModelTier::Fast;
            if (i % 4 == 3) {
                app->ai_runtime()->record_tier_success(tier);
            } else {
                app->ai_runtime()->record_tier_failure(tier, "adapter_error");
            }
            if (app->poll_seconds() < 10) failures++;
        }
    });
    // The blocking pool: audit writes and readers of the lists and the persisted envelope.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (!PelApp::append_audit(*app->storage(), "note", "并发写入", fmt::format("{}", i),
                                          fmt::format("thread-{}", t))) {
                    failures++;
                }
                (void)app->list_audit();
                (void)app->read_persisted_settings_blob();
                (void)app->ai_runtime()->clone();
                (void)app->channel_list();
            }
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(testing::audits_with_action(*app, "并发写入").size(), 2u * kRounds);
    EXPECT_EQ(testing::audits_with_action(*app, "保存系统设置").size(), static_cast<size_t>(kRounds));
    // The last save wins everywhere: in memory and in the envelope.
    const uint32_t last_poll = 10 + (kRounds - 1) % 3;
    EXPECT_EQ(app->user_settings().poll_seconds, last_poll);
    auto envelope = app->read_persisted_settings_blob();
    ASSERT_TRUE(envelope && *envelope);
    EXPECT_EQ((*envelope)->user.poll_seconds, last_poll);
    const AiRuntimeInfo ai = app->ai_runtime()->clone();
    EXPECT_EQ(ai.fast_model, "local-model");
}

}  // namespace
}  // namespace pellora::app
