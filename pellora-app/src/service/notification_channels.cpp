// The notification channel list: the default table and the local webhook entry's status.
#include "service/pel_app.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace pellora::app {

namespace util {

// Supplies the default notification channels, keeps the local webhook entry in step with the saved
// webhook settings, and parses webhook kind names. The cloud flag switches only the mobile-push
// and retry entries; wecom and sms start off either way. refresh_channel_statuses finds its entry
// by the id "local-webhook", so that id must stay the same in both places.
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

void PelApp::refresh_channel_statuses() {
    const WebhookRuntimeSettings webhook = webhook_settings_.copy();
    // A URL of only whitespace counts as missing.
    const bool has_url = webhook.url && !core::text::is_blank(*webhook.url);
    channel_list_.write([&](std::vector<ChannelDto>& channels) {
        for (auto& channel : channels) {
            if (channel.id != "local-webhook") continue;
            channel.meta = fmt::format("{} 群机器人 · {}", webhook.kind == core::WebhookKind::WeComBot ? "企业微信" : "钉钉",
                                       has_url ? "已保存 URL" : "待配置 URL");
            channel.on = webhook.enabled && has_url;
            // A missing URL outranks the switch: enabled without a URL shows 未配置 and stays off,
            // while a saved URL with the switch off shows 已停用.
            channel.status = !has_url ? "未配置" : webhook.enabled ? "已启用" : "已停用";
            return;
        }
    });
}

// Read when the settings are loaded and saved.
AppResult<core::WebhookKind> parse_webhook_kind(std::string_view text) {
    // Trimming and ASCII folding let " WeCom_Bot " match "wecom_bot"; Chinese names pass through
    // unchanged. Empty text matches no alias and ends in the error.
    const std::string folded = core::text::ascii_lowercase(core::text::trim(text));
    for (std::string_view wecom : {"wecom", "wecombot", "wecom_bot", "企微", "企业微信"}) {
        if (folded == wecom) return core::WebhookKind::WeComBot;
    }
    for (std::string_view dingtalk : {"dingtalk", "ding_talk", "ding-talk", "钉钉"}) {
        if (folded == dingtalk) return core::WebhookKind::DingTalk;
    }
    return std::unexpected(AppError::validation("不支持的 Webhook 类型"));
}

}  // namespace pellora::app
