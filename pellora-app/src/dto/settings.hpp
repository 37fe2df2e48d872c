// The settings screen: the read view (secrets only as masks) and the write form the screen sends back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dto/ai_runtime.hpp"
#include "dto/codec.hpp"

namespace pellora::app {

// Built by the service from its user settings, AI runtime state and webhook settings; never null anywhere.
struct SettingsDto {
    std::string email;
    std::string imap_host;
    uint16_t imap_port = 993;
    uint32_t poll_seconds = 60;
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
    uint32_t scan_window_days = 30;
    std::string privacy_level;
    std::string body_cache_policy;
    std::vector<AiTaskOverrideDto> ai_task_overrides;
    bool capable_available = false;
    std::string webhook_kind;
    std::string webhook_url_masked;
    std::string webhook_secret_masked;
    std::vector<std::string> webhook_mention_mobiles;
    bool webhook_enabled = false;
    bool webhook_configured = false;
    std::string language_preference;
    std::string self_introduction;
    bool auto_generate_on_reply = false;
    bool bubble_for_nudges = true;
    uint32_t nudge_lead_time_now_threshold_minutes = 60;
    uint32_t nudge_lead_time_today_threshold_minutes = 1440;
    uint32_t bubble_ttl_seconds_now = 120;
    uint32_t bubble_ttl_seconds_today = 600;
    uint32_t auto_archive_answered_after_days = 30;

    friend bool operator==(const SettingsDto&, const SettingsDto&) = default;
};

// The whole settings form. Defaults are those of an absent key; the six secret keys carry a new secret
// only when they hold a text that is not blank (absent, null or blank keep the stored one).
struct SettingsUpdateDto {
    std::string email;
    std::string imap_host;
    uint16_t imap_port = 0;
    uint32_t poll_seconds = 0;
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
    uint32_t scan_window_days = 0;
    std::string privacy_level;
    std::string body_cache_policy = "store_full";
    std::vector<AiTaskOverrideDto> ai_task_overrides;
    std::string webhook_kind;
    std::optional<std::string> webhook_url;
    std::optional<std::string> webhook_secret;
    std::vector<std::string> webhook_mention_mobiles;
    bool webhook_enabled = false;
    std::string language_preference;
    std::string self_introduction;
    bool auto_generate_on_reply = false;
    bool bubble_for_nudges = true;
    uint32_t nudge_lead_time_now_threshold_minutes = 60;
    uint32_t nudge_lead_time_today_threshold_minutes = 1440;
    uint32_t bubble_ttl_seconds_now = 120;
    uint32_t bubble_ttl_seconds_today = 600;
    uint32_t auto_archive_answered_after_days = 30;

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
