// Shared pieces of the agent loop tests: a service over an in-memory store on a clock the test moves,
// a bubble publisher that records what it was asked to show, and small record builders.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "notification.hpp"
#include "service/core/pel_app.hpp"
#include "service_test_support.hpp"
#include "time.hpp"

namespace pellora::app::testing {

class RecordingPublisher final : public core::BubblePublisher {
public:
    core::CoreResult<void> publish(const core::BubbleSpec& bubble) override {
        std::lock_guard guard(lock_);
        if (refuse_) return std::unexpected(core::CoreError::adapter("bubble window not attached"));
        bubbles_.push_back(bubble);
        return {};
    }
    std::vector<core::BubbleSpec> bubbles() {
        std::lock_guard guard(lock_);
        return bubbles_;
    }
    void refuse(bool on) {
        std::lock_guard guard(lock_);
        refuse_ = on;
    }

private:
    std::mutex lock_;
    std::vector<core::BubbleSpec> bubbles_;
    bool refuse_ = false;
};

class AgentFixture : public ::testing::Test {
protected:
    static constexpr int64_t kStart = 1772352000;  // 2026-03-01T08:00:00Z

    void SetUp() override {
        PelAppOptions options;
        options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
        options.bubble_publisher = publisher;
        app = make_app(std::move(options));
        ASSERT_TRUE(app);
    }

    core::CoreStorage& store() { return *app->storage(); }
    Timestamp now() const { return clock->now(); }
    Timestamp later(int64_t seconds) const { return clock->now().add_seconds(seconds).value(); }
    void advance(int64_t seconds) { ASSERT_TRUE(clock->advance_seconds(seconds)); }

    // A settings form the service accepts (AI off), changed by `edit` before it is saved.
    template <class Edit>
    void change_settings(Edit edit) {
        SettingsUpdateDto f = local_settings_form();
        edit(f);
        auto saved = app->update_settings(f);
        ASSERT_TRUE(saved) << saved.error().display();
    }

    core::AgentWakeup stored_wakeup(const std::string& id) {
        auto w = store().get_agent_wakeup(id);
        EXPECT_TRUE(w && *w) << id;
        return w && *w ? **w : core::AgentWakeup{};
    }
    core::AgentAsk stored_ask(const std::string& id) {
        auto a = store().get_agent_ask(id);
        EXPECT_TRUE(a && *a) << id;
        return a && *a ? **a : core::AgentAsk{};
    }
    std::vector<core::AgentAsk> asks() { return store().list_agent_asks(std::nullopt).value(); }

    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>(at(kStart));
    core::time::ScopedClock scoped{clock};
    std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
    std::shared_ptr<PelApp> app;
};

}  // namespace pellora::app::testing
