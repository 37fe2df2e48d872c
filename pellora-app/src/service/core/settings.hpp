// What the service remembers of the user's preferences: the user settings, the group-bot webhook
// settings, and the two JSON texts they are kept as in the keychain (the settings envelope and the
// webhook configuration). No secret is ever part of either text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dto/settings.hpp"
#include "event.hpp"
#include "json.hpp"
#include "service/core/ai_runtime.hpp"
#include "service/core/app_error.hpp"
#include "webhook.hpp"

namespace pellora::app {

// The envelope written to the keychain is at most this many bytes.
inline constexpr size_t kMaxSettingsBlobBytes = 65536;

// Written to the envelope as it is; its fields and their defaults are the settings list's.
struct UserSettings {
#define PELLORA_USER_SETTING_MEMBER(type, name, def, stored, key, form) type name = type(def);
    PELLORA_USER_SETTINGS(PELLORA_USER_SETTING_MEMBER)
#undef PELLORA_USER_SETTING_MEMBER

    static UserSettings defaults() { return {}; }

    // Fills every setting the screen shows from the record, and the record from the screen's write form.
    template <class Page>
    void to_page(Page& page) const;
    static UserSettings from_form(const SettingsUpdateDto& form);

    friend bool operator==(const UserSettings&, const UserSettings&) = default;
};

template <class Page>
void UserSettings::to_page(Page& page) const {
#define PELLORA_USER_SETTING_TO_PAGE(type, name, def, stored, key, form) page.name = setting_page_form(name);
    PELLORA_USER_SETTINGS(PELLORA_USER_SETTING_TO_PAGE)
#undef PELLORA_USER_SETTING_TO_PAGE
}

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
    UserSettings user;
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

void json_write(core::JsonWriter& w, const UserSettings& v);
void json_write(core::JsonWriter& w, const AiSettingsBlob& v);
void json_write(core::JsonWriter& w, const AppSettingsBlob& v);
void json_write(core::JsonWriter& w, const WebhookPersistedConfig& v);
// The stored user settings: "body_cache_policy" is read leniently, the assistant's keys may be missing.
core::JsonStatus json_read(const core::JsonNode& n, UserSettings& out);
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
