// The channel list of the service: the default table, the webhook entry following the stored webhook
// settings, the switches, the test delivery through all three adapters and the retry of a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "credential.hpp"
#include "dto/snapshot.hpp"
#include "peers.hpp"
#include "service/core/pel_app.hpp"
#include "session_bus.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

// Runs PelApp against an in-memory credential store and a publisher that records bubbles, and
// checks what its channel operations report and leave behind. The fixture seeds the webhook
// credentials first and creates the app afterwards; a test then flips switches, sends a test
// delivery or retries a task. The returned notice or error is compared with the channel list, the
// reminder tasks in storage, the recorded bubbles and the newest audit entry. The publisher is
// shared between test and app, so changing its failure flag acts on an app that is already
// running. The last test leaves the fixture aside and sends through a mock notification daemon,
// with a database on disk.
class ChannelRecordingPublisher final : public core::BubblePublisher {
public:
    core::CoreResult<void> publish(const core::BubbleSpec& bubble) override {
        std::lock_guard guard(lock_);
        // The failure check comes before the push, so a refused bubble leaves no trace here. The
        // case where the bubble fails therefore expects a count of 0.
        if (fails) return std::unexpected(core::CoreError::adapter("bubble window gone"));
        bubbles.push_back(bubble);
        return {};
    }
    // Read on each publish, so a test can let one delivery fail and the next succeed without
    // restarting the app.
    bool fails = false;
    // Takes the lock that publish holds while it appends, so the size is never read in the middle
    // of a push.
    size_t count() {
        std::lock_guard guard(lock_);
        return bubbles.size();
    }
    std::vector<core::BubbleSpec> bubbles;

private:
    std::mutex lock_;
};

// The URL is optional so that two states stay apart: with nullopt no credential is stored at all,
// while a blank string is stored as it is and must still count as not configured.
struct StoredWebhook {
    std::optional<std::string> url;
    std::string config;  // the stored configuration text; empty: none
};

// Builds the key under which a webhook value is seeded. It has to match the key the app reads, or
// the cases with a saved URL would list the entry as 未配置.
core::CredentialKey default_key(core::CredentialCategory category) { return {"pellora", category, "default"}; }

class ServiceChannelsTest : public ::testing::Test {
protected:
    // Creates an app with the given webhook values already stored. The helper returns a value, so
    // it cannot use the ASSERT macros: a failed creation is noted with EXPECT and gives a null
    // pointer, which is why callers assert the result before using it.
    std::shared_ptr<PelApp> start(const StoredWebhook& webhook = {}) {
        auto credentials = std::make_shared<core::InMemoryCredentialStore>();
        if (webhook.url) {
            EXPECT_TRUE(credentials->put(default_key(core::CredentialCategory::WebhookUrl), *webhook.url));
        }
        if (!webhook.config.empty()) {
            EXPECT_TRUE(credentials->put(default_key(core::CredentialCategory::WebhookConfig), webhook.config));
        }
        PelAppOptions options;
        options.credential_store = credentials;
        // The app gets its own copy of this pointer. Assigning a new publisher to the fixture
        // afterwards does not reach an app that is already created.
        options.bubble_publisher = publisher;
        auto app = PelApp::create(std::move(options));
        EXPECT_TRUE(app) << (app ? "" : app.error().display());
        return app ? *app : nullptr;
    }
    // Looks an entry up by its exact id. An id that is not listed gives a default entry instead of
    // a crash, and the checks on its texts then fail.
    static ChannelDto entry(const std::vector<ChannelDto>& list, std::string_view id) {
        for (const auto& c : list)
            if (c.id == id) return c;
        return {};
    }
    // Returns a copy of the stored tasks, which later deliveries do not change. A storage failure
    // is recorded as a test failure and reads as an empty list.
    static std::vector<core::ReminderTask> tasks(PelApp& app) {
        auto listed = app.storage()->list_reminder_tasks();
        EXPECT_TRUE(listed);
        return listed ? *listed : std::vector<core::ReminderTask>{};
    }

    std::shared_ptr<ChannelRecordingPublisher> publisher = std::make_shared<ChannelRecordingPublisher>();
};

// The two configurations differ in the enabled flag alone, so a different result for the same URL
// can come from nothing but that flag.
const std::string kEnabledDingTalk = R"({"kind":"dingtalk","mention_mobiles":[],"enabled":true})";
const std::string kDisabledDingTalk = R"({"kind":"dingtalk","mention_mobiles":[],"enabled":false})";

TEST_F(ServiceChannelsTest, FreshServiceListsTheDefaultTable) {
    auto app = start();
    ASSERT_TRUE(app);
    // The comparison covers the whole list, so order and texts count as well as the switches.
    // Three different texts stand for an entry that is off: 已停用 for the local switch, 未配置 for the
    // webhook without a URL and 未启用 for the cloud entries.
    const std::vector<ChannelDto> expected = {
        {"bubble", "B", "桌面气泡", "自研窗口气泡 · 承载 AI 摘要", "已启用", "local", true},
        {"desktop", "D", "系统原生通知", "Windows / macOS / Linux 原生 toast", "已停用", "local", false},
        {"local-webhook", "W", "本地 Webhook", "钉钉 群机器人 · 待配置 URL", "未配置", "local", false},
        {"tray", "T", "托盘徽标", "菜单栏图标状态", "已启用", "local", true},
        {"sound", "S", "提示音", "重要事件本机提示", "已启用", "local", true},
        {"mobile-push", "C", "手机推送（Pelcove云）", "云端服务 · 需登录", "未启用", "cloud", false},
        {"wecom", "C", "企业微信", "云端服务 · 需登录", "未启用", "cloud", false},
        {"sms", "C", "短信告警", "云端服务 · 需登录", "未启用", "cloud", false},
        {"retry", "C", "断网回放", "离线事件上线后补推", "未启用", "cloud", false},
    };
    EXPECT_EQ(app->channels(), expected);
}

TEST_F(ServiceChannelsTest, WebhookEntryFollowsTheStoredSettings) {
    struct Case {
        std::string name;
        StoredWebhook webhook;
        std::string meta, status;
        bool on;
    };
    // The blank URL comes with an enabled configuration on purpose: the missing URL wins, and the
    // entry is off and 未配置. With a URL saved, the enabled flag decides between 已停用 and 已启用, and
    // the kind picks the name at the start of the meta text.
    const std::vector<Case> cases = {
        {"blank URL", {"   ", kEnabledDingTalk}, "钉钉 群机器人 · 待配置 URL", "未配置", false},
        {"URL, switched off", {"https://oapi.dingtalk.com/robot/send?access_token=t", kDisabledDingTalk},
         "钉钉 群机器人 · 已保存 URL", "已停用", false},
        {"URL, enabled", {"https://oapi.dingtalk.com/robot/send?access_token=t", kEnabledDingTalk},
         "钉钉 群机器人 · 已保存 URL", "已启用", true},
        {"WeCom", {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k",
                   R"({"kind":"wecom_bot","mention_mobiles":[],"enabled":true})"},
         "企业微信 群机器人 · 已保存 URL", "已启用", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new app with a new credential store for each case, so no webhook setting carries over
        // from the case before.
        auto app = start(c.webhook);
        ASSERT_TRUE(app);
        const auto webhook = entry(app->channels(), "local-webhook");
        EXPECT_EQ(webhook.meta, c.meta);
        EXPECT_EQ(webhook.status, c.status);
        EXPECT_EQ(webhook.on, c.on);
    }
}

TEST_F(ServiceChannelsTest, TogglingSwitches) {
    auto bare = start();
    ASSERT_TRUE(bare);
    // Without a URL the switch is refused. The two checks that follow make sure the refusal
    // changed neither the list entry nor the stored enabled setting.
    auto refused = bare->toggle_channel("local-webhook");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::validation("请先在设置页填写本地 Webhook URL"));
    EXPECT_FALSE(entry(bare->channels(), "local-webhook").on);
    EXPECT_FALSE(bare->webhook_settings().enabled);

    // Ids are matched with their case: "Bubble" is unknown although "bubble" is in the table.
    auto unknown = bare->toggle_channel("Bubble");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "not found: channel Bubble");

    // Cloud entries follow the cloud flag: no change while it is off.
    EXPECT_EQ(bare->toggle_channel("mobile-push"), false);
    EXPECT_FALSE(entry(bare->channels(), "mobile-push").on);
    // With the cloud flag on, the toggle answers false as well and the entry reads off afterwards,
    // so the returned state and the list agree.
    ASSERT_TRUE(bare->set_cloud_on(true));
    EXPECT_EQ(bare->toggle_channel("mobile-push"), false);
    EXPECT_FALSE(entry(bare->channels(), "mobile-push").on);

    // Other local switches change only their switch.
    EXPECT_EQ(bare->toggle_channel("tray"), false);
    EXPECT_EQ(entry(bare->channels(), "tray").status, "已启用");

    // The URL is saved but switched off, so the first toggle enables the webhook and the second
    // disables it again. Returned value, settings and list entry have to agree after both steps.
    auto app = start({"https://oapi.dingtalk.com/robot/send?access_token=t", kDisabledDingTalk});
    ASSERT_TRUE(app);
    EXPECT_EQ(app->toggle_channel("local-webhook"), true);
    EXPECT_TRUE(app->webhook_settings().enabled);
    EXPECT_EQ(entry(app->channels(), "local-webhook").status, "已启用");
    EXPECT_EQ(app->toggle_channel("local-webhook"), false);
    EXPECT_FALSE(app->webhook_settings().enabled);
    EXPECT_EQ(entry(app->channels(), "local-webhook").status, "已停用");
}

TEST_F(ServiceChannelsTest, TestDeliveryGoesToTheEnabledChannels) {
    struct Case {
        std::string name;
        StoredWebhook webhook;
        // Applied to the default table, where the bubble is on and the desktop is off. So
        // {"bubble", "desktop"} turns the first off and the second on, leaving the desktop as the
        // one enabled channel.
        std::vector<std::string> toggles;
        bool bubble_fails;
        // Channel, status and body of every test task afterwards, in channel order.
        std::vector<std::tuple<core::ReminderChannel, core::ReminderStatus, std::string>> tasks;
        size_t bubbles;
        std::string notice;
    };
    using core::ReminderChannel;
    using core::ReminderStatus;
    const StoredWebhook ready{"https://oapi.dingtalk.com/robot/send?access_token=t", kEnabledDingTalk};
    // The bubble and the desktop share one body text, the webhook has its own. In the last case
    // two channels are enabled and the bubble fails: the notice counts 1 channel reached and names
    // the failed one after it, and the call as a whole still succeeds.
    const std::vector<Case> cases = {
        {"only the webhook", ready, {"bubble"}, false,
         {{ReminderChannel::LocalWebhook, ReminderStatus::Sent, "本地 Webhook 通道测试"}}, 0,
         "测试投递已发送到 1 个通道：本地 Webhook"},
        {"bubble and webhook", ready, {}, false,
         {{ReminderChannel::Bubble, ReminderStatus::Sent, "桌面通知通道测试"},
          {ReminderChannel::LocalWebhook, ReminderStatus::Sent, "本地 Webhook 通道测试"}},
         1, "测试投递已发送到 2 个通道：桌面气泡、本地 Webhook"},
        {"desktop without bubble", {}, {"bubble", "desktop"}, false,
         {{ReminderChannel::System, ReminderStatus::Sent, "桌面通知通道测试"}}, 0,
         "测试投递已发送到 1 个通道：系统原生通知"},
        {"all three", ready, {"desktop"}, false,
         {{ReminderChannel::Bubble, ReminderStatus::Sent, "桌面通知通道测试"},
          {ReminderChannel::System, ReminderStatus::Sent, "桌面通知通道测试"},
          {ReminderChannel::LocalWebhook, ReminderStatus::Sent, "本地 Webhook 通道测试"}},
         1, "测试投递已发送到 3 个通道：桌面气泡、系统原生通知、本地 Webhook"},
        {"the bubble fails", {}, {"desktop"}, true,
         {{ReminderChannel::Bubble, ReminderStatus::Failed, "桌面通知通道测试"},
          {ReminderChannel::System, ReminderStatus::Sent, "桌面通知通道测试"}},
         0, "测试投递已发送到 1 个通道：系统原生通知；1 个通道投递失败：桌面气泡"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaced before the app starts, so that the app receives this publisher and the bubble
        // count begins at 0 for the case.
        publisher = std::make_shared<ChannelRecordingPublisher>();
        publisher->fails = c.bubble_fails;
        auto app = start(c.webhook);
        ASSERT_TRUE(app);
        // The assertion checks that the call succeeded, not the new state. Turning the bubble off
        // returns a result that holds false, and that passes.
        for (const auto& id : c.toggles) ASSERT_TRUE(app->toggle_channel(id));
        // Other reminders due at this moment are none of the test's business: they stay as they are.
        const auto due = core::ReminderTask::from_draft(
            "event_due", core::ReminderDraft{ReminderChannel::Bubble, "到期提醒", "正文", core::time::now()});
        // This task is due now, so a general pass over due reminders would take it. The equality
        // check below proves that the test delivery handles its own tasks and nothing else.
        ASSERT_TRUE(app->storage()->insert_reminder_task(due));
        auto notice = app->send_test_delivery();
        ASSERT_TRUE(notice) << notice.error().display();
        EXPECT_EQ(*notice, c.notice);

        auto stored = tasks(*app);
        auto other = std::ranges::find(stored, due.id, &core::ReminderTask::id);
        ASSERT_NE(other, stored.end());
        EXPECT_EQ(*other, due);
        // Taken out after its check, so that the remaining tasks line up index by index with the
        // expected ones.
        stored.erase(other);
        // Storage order is not relied on. The expected rows have to follow the order of the
        // ReminderChannel values: Bubble, System, LocalWebhook.
        std::ranges::sort(stored, {}, &core::ReminderTask::channel);
        ASSERT_EQ(stored.size(), c.tasks.size());
        for (size_t i = 0; i < stored.size(); ++i) {
            EXPECT_EQ(stored[i].channel, std::get<0>(c.tasks[i]));
            EXPECT_EQ(stored[i].status, std::get<1>(c.tasks[i]));
            EXPECT_EQ(stored[i].body, std::get<2>(c.tasks[i]));
            EXPECT_EQ(stored[i].title, "Pellora投递测试");
            EXPECT_TRUE(stored[i].event_id.starts_with("manual-event_"));
            // A failed test is not sent again by a later pass by itself.
            if (stored[i].status == ReminderStatus::Failed) {
                EXPECT_EQ(stored[i].last_error, "adapter error: bubble window gone");
                // One failed test delivery leaves the count at 3 straight away, where an ordinary
                // reminder stands at 1 after its first failure.
                EXPECT_EQ(stored[i].retry_count, 3u);
            }
        }
        EXPECT_EQ(publisher->count(), c.bubbles);
        const auto audit = app->list_audit();
        ASSERT_FALSE(audit.empty());
        EXPECT_EQ(audit.front().action, "发送测试投递");
        // Counts the expected tasks with status Sent. When the bubble fails this gives 1 of 2, so
        // the audit entry names the channels reached, not those tried.
        const size_t reached = std::ranges::count(c.tasks, ReminderStatus::Sent,
                                                  [](const auto& t) { return std::get<1>(t); });
        EXPECT_EQ(audit.front().emphasis, fmt::format("{} 个通道", reached));
        EXPECT_EQ(audit.front().target, stored.front().event_id);
    }
}

TEST_F(ServiceChannelsTest, TestDeliveryThatReachesNoChannelIsAnError) {
    // The bubble is the one delivering channel that is on by default, so its failure leaves
    // nothing reached. The result is then an error naming the channel, not a notice with a count
    // of 0.
    publisher->fails = true;
    auto app = start();
    ASSERT_TRUE(app);
    auto failed = app->send_test_delivery();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "测试投递未送达：桌面气泡");
}

TEST_F(ServiceChannelsTest, TestDeliveryWithoutAnyChannelStoresNothing) {
    auto app = start({"https://oapi.dingtalk.com/robot/send?access_token=t", kDisabledDingTalk});
    ASSERT_TRUE(app);
    // Turns off the last channel that could deliver: the desktop is off by default and the saved
    // webhook is disabled. The refusal has to come before a task is stored, which the empty task
    // list shows.
    ASSERT_TRUE(app->toggle_channel("bubble"));
    auto refused = app->send_test_delivery();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::validation("请先启用桌面气泡 / 系统原生通知，或配置本地 Webhook"));
    EXPECT_TRUE(tasks(*app).empty());
}

TEST_F(ServiceChannelsTest, RetryOnlyOfAFailedDelivery) {
    auto app = start();
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->toggle_channel("desktop"));
    publisher->fails = true;
    // The bubble fails and the desktop delivers, so the call succeeds and leaves one failed and
    // one sent task to try the retry on.
    ASSERT_TRUE(app->send_test_delivery());
    publisher->fails = false;
    const auto stored = tasks(*app);
    const auto failed = std::ranges::find(stored, core::ReminderStatus::Failed, &core::ReminderTask::status);
    const auto sent = std::ranges::find(stored, core::ReminderStatus::Sent, &core::ReminderTask::status);
    // Both tasks must exist before the iterators are dereferenced below.
    ASSERT_TRUE(failed != stored.end() && sent != stored.end());
    EXPECT_EQ(failed->channel, core::ReminderChannel::Bubble);

    // A task that was sent is refused by its status, an unknown id by the lookup, and the two give
    // different errors.
    EXPECT_EQ(app->retry_notification(sent->id).error(), AppError::validation("只有失败的投递可以重试"));
    EXPECT_EQ(app->retry_notification("reminder_none").error().display(), "not found: notification reminder_none");

    // The bubble window is back: the retry sends it at once although no pass would have tried it again.
    auto notice = app->retry_notification(failed->id);
    ASSERT_TRUE(notice) << notice.error().display();
    EXPECT_EQ(*notice, "已重试 1 条投递");
    // Read again from storage, because the earlier list is a copy from before the retry.
    auto after = app->storage()->list_reminder_tasks();
    ASSERT_TRUE(after);
    const auto retried = std::ranges::find(*after, failed->id, &core::ReminderTask::id);
    ASSERT_NE(retried, after->end());
    EXPECT_EQ(retried->status, core::ReminderStatus::Sent);
    // The count goes from 3 back to 0, so the retried task does not keep the mark of the failed
    // test.
    EXPECT_EQ(retried->retry_count, 0u);
    // The refused first attempt was never recorded, so the single bubble is the one from the
    // retry.
    EXPECT_EQ(publisher->count(), 1u);
    const auto audit = app->list_audit();
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(audit.front().action, "重试通知投递");
    // A retry is audited under the id of the task, whereas a test delivery is audited under the
    // event id.
    EXPECT_EQ(audit.front().target, failed->id);
}

// Real mode: the desktop's notification service receives the test delivery.
TEST(ServiceChannelsRealMode, TestDeliveryReachesTheNotificationService) {
    PELLORA_REQUIRE_KEYCHAIN();
    // Declared outside the inner scope, so the daemon is there before the app and its call log can
    // still be read once the app is gone.
    testing::NotificationDaemonMock daemon;
    PELLORA_REQUIRE_PEER(daemon.missing());
    // A generated name keeps runs from sharing a database.
    const auto dir = std::filesystem::temp_directory_path() / core::time::new_id("pellora-channels");
    std::filesystem::create_directories(dir);
    {
        // The app lives in this inner scope so that it is released before its directory is
        // removed. Unlike in the fixture, no credential store and no publisher are handed in.
        PelAppOptions options;
        options.db_path = dir / "pellora.sqlite3";
        auto app = PelApp::create(std::move(options));
        ASSERT_TRUE(app) << app.error().display();
        ASSERT_TRUE((*app)->real_mode());
        // Bubble off and desktop on leave the notification service as the target of the test
        // delivery.
        ASSERT_TRUE((*app)->toggle_channel("bubble"));
        ASSERT_TRUE((*app)->toggle_channel("desktop"));
        auto notice = (*app)->send_test_delivery();
        ASSERT_TRUE(notice) << notice.error().display();
    }
    std::filesystem::remove_all(dir);
    const std::string calls = daemon.calls();
    // The arguments follow the desktop notification standard: application name, 0 for replacing no
    // earlier notification, an empty icon, then summary and body.
    EXPECT_NE(calls.find(R"(Notify "TovarinePellora" 0 "" "Pellora投递测试" "桌面通知通道测试")"), std::string::npos)
        << calls;
}

}  // namespace
}  // namespace pellora::app
