// The notification channel list: the default table, the local webhook entry kept in step with the
// webhook settings, the switches, the test delivery and the retry of one failed delivery.
#include "service/core/pel_app.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dto/snapshot.hpp"
#include "reminder.hpp"
#include "service/notify/steps.hpp"
#include "text.hpp"
#include "time.hpp"

namespace pellora::app {

namespace util {

std::vector<ChannelDto> default_channels(bool cloud_on) {
    const std::string cloud_status = cloud_on ? "已启用" : "未启用";
    return {
        {"bubble", "B", "桌面气泡", "自研窗口气泡 · 承载 AI 摘要", "已启用", "local", true},
        {"desktop", "D", "系统原生通知", "Windows / macOS / Linux 原生 toast", "已停用", "local", false},
        {"local-webhook", "W", "本地 Webhook", "钉钉 / 企业微信群机器人", "未配置", "local", false},
        {"tray", "T", "托盘徽标", "菜单栏图标状态", "已启用", "local", true},
        {"sound", "S", "提示音", "重要事件本机提示", "已启用", "local", true},
        {"mobile-push", "C", "手机推送（Pelcove云）", "云端服务 · 需登录", cloud_status, "cloud", cloud_on},
        {"wecom", "C", "企业微信", "云端服务 · 需登录", "未启用", "cloud", false},
        {"sms", "C", "短信告警", "云端服务 · 需登录", "未启用", "cloud", false},
        {"retry", "C", "断网回放", "离线事件上线后补推", cloud_status, "cloud", cloud_on},
    };
}

}  // namespace util

void NotifySteps::refresh_channel_statuses(PelApp& app) {
    const WebhookRuntimeSettings webhook = app.webhook_settings_.copy();
    const bool has_url = webhook.url && !core::text::is_blank(*webhook.url);
    app.channel_list_.write([&](std::vector<ChannelDto>& channels) {
        for (auto& channel : channels) {
            if (channel.id != "local-webhook") continue;
            channel.meta = fmt::format("{} 群机器人 · {}", webhook.kind == core::WebhookKind::WeComBot ? "企业微信" : "钉钉",
                                       has_url ? "已保存 URL" : "待配置 URL");
            channel.on = webhook.enabled && has_url;
            channel.status = !has_url ? "未配置" : webhook.enabled ? "已启用" : "已停用";
            return;
        }
    });
}

namespace {

bool switch_of(const std::vector<ChannelDto>& channels, std::string_view id, bool when_missing) {
    for (const auto& channel : channels)
        if (channel.id == id) return channel.on;
    return when_missing;
}

bool has_url(const WebhookRuntimeSettings& webhook) { return webhook.url && !core::text::is_blank(*webhook.url); }

}  // namespace

std::vector<ChannelDto> PelApp::channels() {
    NotifySteps::refresh_channel_statuses(*this);
    return channel_list_.copy();
}

AppResult<bool> PelApp::toggle_channel(std::string_view id) {
    const bool cloud = cloud_on();
    // The webhook settings are read and written inside the channel list's lock: list first, webhook second.
    auto toggled = channel_list_.write([&](std::vector<ChannelDto>& channels) -> AppResult<bool> {
        auto entry = std::ranges::find(channels, id, &ChannelDto::id);
        if (entry == channels.end()) return std::unexpected(AppError::not_found(fmt::format("channel {}", id)));
        if (entry->kind == "cloud" && !cloud) return entry->on;
        const bool is_webhook = entry->id == "local-webhook";
        if (is_webhook && !entry->on && !webhook_settings_.read(has_url))
            return std::unexpected(AppError::validation("请先在设置页填写本地 Webhook URL"));
        entry->on = !entry->on;
        // In memory only, like every switch: a restart derives the entry from the stored settings again.
        if (is_webhook) webhook_settings_.write([&](WebhookRuntimeSettings& w) { w.enabled = entry->on; });
        return entry->on;
    });
    if (!toggled) return toggled;
    NotifySteps::refresh_channel_statuses(*this);
    return channel_list_.read([&](const std::vector<ChannelDto>& channels) { return switch_of(channels, id, false); });
}

AppResult<std::string> PelApp::send_test_delivery() {
    const std::string event_id = core::time::new_id("manual-event");
    const auto adapters = NotifySteps::delivery_adapters(*this);
    if (adapters.empty())
        return std::unexpected(AppError::validation("请先启用桌面气泡 / 系统原生通知，或配置本地 Webhook"));
    const auto titles = channel_list_.read([](const std::vector<ChannelDto>& c) {
        auto title = [&](std::string_view id, std::string_view fallback) {
            auto entry = std::ranges::find(c, id, &ChannelDto::id);
            return entry == c.end() ? std::string(fallback) : entry->title;
        };
        return std::tuple{title("bubble", "桌面气泡"), title("desktop", "系统原生通知"),
                          title("local-webhook", "本地 Webhook")};
    });

    // One test message of its own per channel that is on, delivered here and now: a dispatch pass would
    // also send whatever else happens to be due, and count it as channels.
    auto& storage = *core_->storage();
    std::vector<std::string> reached;
    std::vector<std::string> failed;
    for (const auto& [channel, adapter] : adapters) {
        const bool webhook = channel == core::ReminderChannel::LocalWebhook;
        const std::string& name = channel == core::ReminderChannel::Bubble   ? std::get<0>(titles)
                                  : channel == core::ReminderChannel::System ? std::get<1>(titles)
                                                                             : std::get<2>(titles);
        // Due in a day: no dispatch pass running meanwhile takes it up; this call delivers it at once.
        PELLORA_APP_TRY(due, core::time::now().add_seconds(86400));
        auto task = core::ReminderTask::from_draft(
            event_id, core::ReminderDraft{channel, "Pellora投递测试",
                                          webhook ? "本地 Webhook 通道测试" : "桌面通知通道测试", due});
        PELLORA_APP_CHECK(storage.insert_reminder_task(task));
        PELLORA_APP_TRY(delivered, core_->deliver_reminder(std::move(task), *adapter));
        if (delivered.status == core::ReminderStatus::Sent) {
            reached.push_back(name);
            continue;
        }
        failed.push_back(name);
        // A test is one attempt: no later pass sends it again by itself; the history offers its retry.
        delivered.retry_count = std::max(delivered.retry_count, core_->config().reminder_retry_limit);
        PELLORA_APP_CHECK(storage.update_reminder_task(delivered));
    }
    if (auto audited = append_audit(storage, "note", "发送测试投递", fmt::format("{} 个通道", reached.size()), event_id);
        !audited)
        return std::unexpected(audited.error());
    const auto names = [](const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, "、")); };
    if (reached.empty())
        return std::unexpected(AppError(core::CoreError::adapter(fmt::format("测试投递未送达：{}", names(failed)))));
    std::string notice = fmt::format("测试投递已发送到 {} 个通道：{}", reached.size(), names(reached));
    if (!failed.empty()) notice += fmt::format("；{} 个通道投递失败：{}", failed.size(), names(failed));
    return notice;
}

AppResult<std::string> PelApp::retry_notification(std::string_view reminder_id) {
    auto& storage = *core_->storage();
    PELLORA_APP_TRY(found, storage.find_reminder_task(reminder_id));
    if (!found) return std::unexpected(AppError::not_found(fmt::format("notification {}", reminder_id)));
    auto task = &*found;
    // A reminder that expired waiting for its channel, or was kept without an alert, was missed, not
    // refused: it may go again too.
    if (task->status != core::ReminderStatus::Failed && !task->closed_unsent())
        return std::unexpected(AppError::validation("只有失败的投递可以重试"));

    task->reset_for_retry();
    PELLORA_APP_CHECK(storage.update_reminder_task(*task));
    PELLORA_APP_TRY(handled, NotifySteps::dispatch_due_reminders(*this));
    PELLORA_APP_CHECK(append_audit(storage, "note", "重试通知投递", task->title, task->id));
    return fmt::format("已重试 {} 条投递", handled);
}

}  // namespace pellora::app
