// What the service remembers of the user's preferences: the user settings, the group-bot webhook
// settings, and the two JSON texts they are kept as in the keychain (the settings envelope and the
// webhook configuration). No secret is ever part of either text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event.hpp"
#include "json.hpp"
#include "service/core/ai_runtime.hpp"
#include "service/core/app_error.hpp"
#include "webhook.hpp"

namespace pellora::app {

// The envelope written to the keychain is at most this many bytes.
inline constexpr size_t kMaxSettingsBlobBytes = 65536;

struct UserSettings {
    std::string email;
    std::string imap_host;
    uint16_t imap_port = 993;
    uint32_t poll_seconds = 60;
    uint32_t scan_window_days = 30;
    std::string privacy_level = "standard";
    core::BodyCachePolicy body_cache_policy = core::BodyCachePolicy::StoreFull;
    std::string language_preference = "zh-CN";
    std::string self_introduction;
    bool auto_generate_on_reply = false;
    bool bubble_for_nudges = true;
    uint32_t nudge_lead_time_now_threshold_minutes = 60;
    uint32_t nudge_lead_time_today_threshold_minutes = 1440;
    uint32_t bubble_ttl_seconds_now = 120;
    uint32_t bubble_ttl_seconds_today = 600;
    uint32_t auto_archive_answered_after_days = 30;

    static UserSettings defaults() { return {}; }

    friend bool operator==(const UserSettings&, const UserSettings&) = default;
};

struct WebhookRuntimeSettings {
    std::string url_masked = std::string(kNotConfiguredText);
    std::string secret_masked = std::string(kNotConfiguredText);
    std::vector<std::string> mention_mobiles;
    std::optional<std::string> url;
    std::optional<std::string> secret;
    core::WebhookKind kind = core::WebhookKind::DingTalk;
    bool enabled = false;

    static WebhookRuntimeSettings defaults() { return {}; }

    friend bool operator==(const WebhookRuntimeSettings&, const WebhookRuntimeSettings&) = default;
};

// The user settings as written in the envelope; "body_cache_policy" kept as text and read leniently.
struct UserSettingsBlob {
    std::string email;
    std::string imap_host;
    uint16_t imap_port = 993;
    uint32_t poll_seconds = 60;
    uint32_t scan_window_days = 30;
    std::string privacy_level;
    std::string body_cache_policy;
    std::string language_preference = "zh-CN";
    std::string self_introduction;
    bool auto_generate_on_reply = false;
    bool bubble_for_nudges = true;
    uint32_t nudge_lead_time_now_threshold_minutes = 60;
    uint32_t nudge_lead_time_today_threshold_minutes = 1440;
    uint32_t bubble_ttl_seconds_now = 120;
    uint32_t bubble_ttl_seconds_today = 600;
    uint32_t auto_archive_answered_after_days = 30;

    static UserSettingsBlob from(const UserSettings& settings);
    UserSettings to_settings() const;

    friend bool operator==(const UserSettingsBlob&, const UserSettingsBlob&) = default;
};

// The AI endpoint settings: no key, no mask, no key flag, no tier health.
struct AiSettingsBlob {
    std::string provider;
    std::string base_url;
    std::string text_model;
    std::string capable_provider;
    std::string capable_base_url;
    std::string capable_model;
    std::string fast_provider;
    std::string fast_base_url;
    std::string fast_model;
    std::string vision_provider;
    std::string vision_base_url;
    std::string vision_model;
    bool enabled = false;
    bool image_recognition_enabled = false;
    std::vector<core::AiTaskOverride> task_overrides;

    static AiSettingsBlob from(const AiRuntimeInfo& runtime);
    // Copies the endpoint settings in; image recognition stays off while AI is off.
    void apply_to(AiRuntimeInfo& runtime) const;

    friend bool operator==(const AiSettingsBlob&, const AiSettingsBlob&) = default;
};

// The settings envelope, version 1.
struct AppSettingsBlob {
    uint32_t version = 1;
    UserSettingsBlob user;
    AiSettingsBlob ai;
    int64_t updated_at_ms = 0;

    friend bool operator==(const AppSettingsBlob&, const AppSettingsBlob&) = default;
};

struct WebhookPersistedConfig {
    std::string kind;
    std::vector<std::string> mention_mobiles;
    bool enabled = false;

    friend bool operator==(const WebhookPersistedConfig&, const WebhookPersistedConfig&) = default;
};

void json_write(core::JsonWriter& w, const UserSettingsBlob& v);
void json_write(core::JsonWriter& w, const AiSettingsBlob& v);
void json_write(core::JsonWriter& w, const AppSettingsBlob& v);
void json_write(core::JsonWriter& w, const WebhookPersistedConfig& v);
core::JsonStatus json_read(const core::JsonNode& n, UserSettingsBlob& out);
core::JsonStatus json_read(const core::JsonNode& n, AiSettingsBlob& out);
core::JsonStatus json_read(const core::JsonNode& n, AppSettingsBlob& out);
core::JsonStatus json_read(const core::JsonNode& n, WebhookPersistedConfig& out);

// The strict reader on a stored text: one value, nothing past it, keys not repeated, at most 65536 bytes.
std::expected<AppSettingsBlob, std::string> parse_app_settings_blob(std::string_view text);
std::expected<WebhookPersistedConfig, std::string> parse_webhook_persisted_config(std::string_view text);
// Compact text, UTF-8 unescaped; the writer's error text when it fails.
std::expected<std::string, std::string> write_app_settings_blob(const AppSettingsBlob& blob);
std::expected<std::string, std::string> write_webhook_persisted_config(const WebhookPersistedConfig& config);

// "wecom", "wecom_bot", "企业微信", "dingtalk", "钉钉", ... (trimmed, ASCII case folded).
AppResult<core::WebhookKind> parse_webhook_kind(std::string_view text);

}  // namespace pellora::app
