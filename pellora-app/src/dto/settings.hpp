// The settings screen: the read view (secrets only as masks) and the write form the screen sends back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dto/ai_runtime.hpp"
#include "dto/codec.hpp"
#include "event.hpp"

namespace pellora::app {

// The user's settings, the one list the service's record, its stored form and the settings screen's two
// forms are made from. Each row: X(type, name, default, stored, page key, form), where `stored` says how
// the stored envelope takes the key (`field`: required; `defaulted`: a missing key is the default) and
// `form` how the screen's write form takes it (the same two, or `kept`: a missing key is blank, which the
// update reads as "keep the stored one"). The screen puts the three groups between its AI and webhook
// keys, so each group keeps its place. A new setting is a row here and, when it has one, its rule in the
// update.
#define PELLORA_USER_SETTINGS_ACCOUNT(X)                                           \
    X(std::string, email, "", field, "email", field)                               \
    X(std::string, imap_host, "", field, "imapHost", field)                        \
    X(uint16_t, imap_port, 993, field, "imapPort", field)                          \
    X(uint32_t, poll_seconds, 60, field, "pollSeconds", field)
#define PELLORA_USER_SETTINGS_MAIL(X)                                              \
    X(uint32_t, scan_window_days, 30, field, "scanWindowDays", field)              \
    X(std::string, privacy_level, "standard", field, "privacyLevel", field)        \
    X(core::BodyCachePolicy, body_cache_policy, core::BodyCachePolicy::StoreFull, field, "bodyCachePolicy", defaulted)
#define PELLORA_USER_SETTINGS_ASSISTANT(X)                                                                     \
    X(std::string, language_preference, "zh-CN", defaulted, "languagePreference", kept)                        \
    X(std::string, self_introduction, "", defaulted, "selfIntroduction", kept)                                 \
    X(bool, auto_generate_on_reply, false, defaulted, "autoGenerateOnReply", defaulted)                        \
    X(bool, bubble_for_nudges, true, defaulted, "bubbleForNudges", defaulted)                                  \
    X(uint32_t, nudge_lead_time_now_threshold_minutes, 60, defaulted, "nudgeLeadTimeNowThresholdMinutes",      \
      defaulted)                                                                                               \
    X(uint32_t, nudge_lead_time_today_threshold_minutes, 1440, defaulted, "nudgeLeadTimeTodayThresholdMinutes", \
      defaulted)                                                                                               \
    X(uint32_t, bubble_ttl_seconds_now, 120, defaulted, "bubbleTtlSecondsNow", defaulted)                      \
    X(uint32_t, bubble_ttl_seconds_today, 600, defaulted, "bubbleTtlSecondsToday", defaulted)                  \
    X(uint32_t, auto_archive_answered_after_days, 30, defaulted, "autoArchiveAnsweredAfterDays", defaulted)
#define PELLORA_USER_SETTINGS(X) PELLORA_USER_SETTINGS_ACCOUNT(X) PELLORA_USER_SETTINGS_MAIL(X) PELLORA_USER_SETTINGS_ASSISTANT(X)

// The screen shows and sends the body cache policy as its text; every other setting as it is.
template <class T>
struct SettingPageType {
    using type = T;
};
template <>
struct SettingPageType<core::BodyCachePolicy> {
    using type = std::string;
};
template <class T>
T setting_page_form(T v) {
    return v;
}
std::string setting_page_form(core::BodyCachePolicy policy);
template <class T>
T setting_from_page(const typename SettingPageType<T>::type& v) {
    return v;
}
// Lenient: a text that names no policy keeps the full cache.
template <>
core::BodyCachePolicy setting_from_page<core::BodyCachePolicy>(const std::string& text);

#define PELLORA_USER_SETTING_PAGE_MEMBER(T, name, def, stored, key, form) \
    typename SettingPageType<T>::type name = setting_page_form(T(def));
#define PELLORA_USER_SETTING_FORM_MEMBER(T, name, def, stored, key, form) \
    typename SettingPageType<T>::type name = PELLORA_USER_SETTING_FORM_DEFAULT_##form(T, def);
#define PELLORA_USER_SETTING_FORM_DEFAULT_field(T, def) setting_page_form(T(def))
#define PELLORA_USER_SETTING_FORM_DEFAULT_defaulted(T, def) setting_page_form(T(def))
#define PELLORA_USER_SETTING_FORM_DEFAULT_kept(T, def) typename SettingPageType<T>::type()
#define PELLORA_USER_SETTING_FORM_READ_field core::field
#define PELLORA_USER_SETTING_FORM_READ_defaulted core::defaulted
#define PELLORA_USER_SETTING_FORM_READ_kept core::defaulted

// Built by the service from its user settings, AI runtime state and webhook settings; never null anywhere.
struct SettingsDto {
    PELLORA_USER_SETTINGS_ACCOUNT(PELLORA_USER_SETTING_PAGE_MEMBER)
    std::string ai_provider;
    std::string ai_base_url;
    std::string ai_model;
    std::string ai_capable_provider;
    std::string ai_capable_base_url;
    std::string ai_capable_model;
    std::string ai_capable_key_masked;
    std::string ai_fast_provider;
    std::string ai_fast_base_url;
    std::string ai_fast_model;
    std::string ai_fast_key_masked;
    std::string ai_vision_provider;
    std::string ai_vision_base_url;
    std::string ai_vision_model;
    std::string ai_key_masked;
    std::string ai_vision_key_masked;
    bool ai_enabled = false;
    bool image_recognition_enabled = false;
    bool cloud_on = false;
    PELLORA_USER_SETTINGS_MAIL(PELLORA_USER_SETTING_PAGE_MEMBER)
    std::vector<AiTaskOverrideDto> ai_task_overrides;
    bool capable_available = false;
    std::string webhook_kind;
    std::string webhook_url_masked;
    std::string webhook_secret_masked;
    std::vector<std::string> webhook_mention_mobiles;
    bool webhook_enabled = false;
    bool webhook_configured = false;
    PELLORA_USER_SETTINGS_ASSISTANT(PELLORA_USER_SETTING_PAGE_MEMBER)

    friend bool operator==(const SettingsDto&, const SettingsDto&) = default;
};

// The whole settings form. Defaults are those of an absent key; the six secret keys carry a new secret
// only when they hold a text that is not blank (absent, null or blank keep the stored one).
struct SettingsUpdateDto {
    PELLORA_USER_SETTINGS_ACCOUNT(PELLORA_USER_SETTING_FORM_MEMBER)
    std::string ai_provider;
    std::string ai_base_url;
    std::string ai_model;
    std::string ai_capable_provider;
    std::string ai_capable_base_url;
    std::string ai_capable_model;
    std::optional<std::string> ai_capable_api_key;
    std::string ai_fast_provider;
    std::string ai_fast_base_url;
    std::string ai_fast_model;
    std::optional<std::string> ai_fast_api_key;
    std::string ai_vision_provider;
    std::string ai_vision_base_url;
    std::string ai_vision_model;
    std::optional<std::string> ai_api_key;
    std::optional<std::string> ai_vision_api_key;
    bool ai_enabled = false;
    bool image_recognition_enabled = false;
    bool cloud_on = false;
    PELLORA_USER_SETTINGS_MAIL(PELLORA_USER_SETTING_FORM_MEMBER)
    std::vector<AiTaskOverrideDto> ai_task_overrides;
    std::string webhook_kind;
    std::optional<std::string> webhook_url;
    std::optional<std::string> webhook_secret;
    std::vector<std::string> webhook_mention_mobiles;
    bool webhook_enabled = false;
    PELLORA_USER_SETTINGS_ASSISTANT(PELLORA_USER_SETTING_FORM_MEMBER)

    friend bool operator==(const SettingsUpdateDto&, const SettingsUpdateDto&) = default;
};

// `capableAvailable`: remote AI on, the capable provider local or a capable key held, a capable model that
// is not blank, and the capable tier's circuit closed at `now`.
bool capable_available(bool ai_enabled, std::string_view capable_provider, bool capable_key_held,
                       std::string_view capable_model, const std::optional<Timestamp>& circuit_open_at, Timestamp now);
// `webhookConfigured`: a webhook URL is stored and is not blank.
bool webhook_configured(const std::optional<std::string>& url);

// The new secret a secret key brings, trimmed; nothing when it keeps the stored one.
std::optional<std::string> new_secret(const std::optional<std::string>& key);

void json_write(JsonWriter& w, const SettingsDto& v);
JsonStatus json_read(const JsonNode& n, SettingsUpdateDto& out);

}  // namespace pellora::app
