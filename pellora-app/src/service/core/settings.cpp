// The settings envelope and the webhook configuration: conversions and their JSON forms.
#include "service/core/settings.hpp"

#include <fmt/format.h>

#include "dto/mailboxes.hpp"
#include "text.hpp"

namespace pellora::app {

namespace {
std::string_view policy_text(core::BodyCachePolicy policy) {
    return policy == core::BodyCachePolicy::StoreHeadersOnly ? "store_headers_only" : "store_full";
}
}  // namespace

UserSettingsBlob UserSettingsBlob::from(const UserSettings& s) {
    return {s.email,
            s.imap_host,
            s.imap_port,
            s.poll_seconds,
            s.scan_window_days,
            s.privacy_level,
            std::string(policy_text(s.body_cache_policy)),
            s.language_preference,
            s.self_introduction,
            s.auto_generate_on_reply,
            s.bubble_for_nudges,
            s.nudge_lead_time_now_threshold_minutes,
            s.nudge_lead_time_today_threshold_minutes,
            s.bubble_ttl_seconds_now,
            s.bubble_ttl_seconds_today,
            s.auto_archive_answered_after_days};
}

UserSettings UserSettingsBlob::to_settings() const {
    return {email,
            imap_host,
            imap_port,
            poll_seconds,
            scan_window_days,
            privacy_level,
            parse_body_cache_policy(body_cache_policy),
            language_preference,
            self_introduction,
            auto_generate_on_reply,
            bubble_for_nudges,
            nudge_lead_time_now_threshold_minutes,
            nudge_lead_time_today_threshold_minutes,
            bubble_ttl_seconds_now,
            bubble_ttl_seconds_today,
            auto_archive_answered_after_days};
}

AiSettingsBlob AiSettingsBlob::from(const AiRuntimeInfo& r) {
    return {r.provider,      r.base_url,         r.text_model,  r.capable_provider, r.capable_base_url,
            r.capable_model, r.fast_provider,    r.fast_base_url, r.fast_model,     r.vision_provider,
            r.vision_base_url, r.vision_model,   r.enabled,     r.image_recognition_enabled, r.task_overrides};
}

void AiSettingsBlob::apply_to(AiRuntimeInfo& r) const {
    r.provider = provider;
    r.base_url = base_url;
    r.text_model = text_model;
    r.capable_provider = capable_provider;
    r.capable_base_url = capable_base_url;
    r.capable_model = capable_model;
    r.fast_provider = fast_provider;
    r.fast_base_url = fast_base_url;
    r.fast_model = fast_model;
    r.vision_provider = vision_provider;
    r.vision_base_url = vision_base_url;
    r.vision_model = vision_model;
    r.enabled = enabled;
    r.image_recognition_enabled = enabled && image_recognition_enabled;
    r.task_overrides = task_overrides;
}

void json_write(core::JsonWriter& w, const UserSettingsBlob& v) {
    w.begin_object();
    w.field("email", v.email);
    w.field("imap_host", v.imap_host);
    w.field("imap_port", v.imap_port);
    w.field("poll_seconds", v.poll_seconds);
    w.field("scan_window_days", v.scan_window_days);
    w.field("privacy_level", v.privacy_level);
    w.field("body_cache_policy", v.body_cache_policy);
    w.field("language_preference", v.language_preference);
    w.field("self_introduction", v.self_introduction);
    w.field("auto_generate_on_reply", v.auto_generate_on_reply);
    w.field("bubble_for_nudges", v.bubble_for_nudges);
    w.field("nudge_lead_time_now_threshold_minutes", v.nudge_lead_time_now_threshold_minutes);
    w.field("nudge_lead_time_today_threshold_minutes", v.nudge_lead_time_today_threshold_minutes);
    w.field("bubble_ttl_seconds_now", v.bubble_ttl_seconds_now);
    w.field("bubble_ttl_seconds_today", v.bubble_ttl_seconds_today);
    w.field("auto_archive_answered_after_days", v.auto_archive_answered_after_days);
    w.end_object();
}

void json_write(core::JsonWriter& w, const AiSettingsBlob& v) {
    w.begin_object();
    w.field("provider", v.provider);
    w.field("base_url", v.base_url);
    w.field("text_model", v.text_model);
    w.field("capable_provider", v.capable_provider);
    w.field("capable_base_url", v.capable_base_url);
    w.field("capable_model", v.capable_model);
    w.field("fast_provider", v.fast_provider);
    w.field("fast_base_url", v.fast_base_url);
    w.field("fast_model", v.fast_model);
    w.field("vision_provider", v.vision_provider);
    w.field("vision_base_url", v.vision_base_url);
    w.field("vision_model", v.vision_model);
    w.field("enabled", v.enabled);
    w.field("image_recognition_enabled", v.image_recognition_enabled);
    w.field("task_overrides", v.task_overrides);
    w.end_object();
}

void json_write(core::JsonWriter& w, const AppSettingsBlob& v) {
    w.begin_object();
    w.field("version", v.version);
    w.field("user", v.user);
    w.field("ai", v.ai);
    w.field("updated_at_ms", v.updated_at_ms);
    w.end_object();
}

void json_write(core::JsonWriter& w, const WebhookPersistedConfig& v) {
    w.begin_object();
    w.field("kind", v.kind);
    w.field("mention_mobiles", v.mention_mobiles);
    w.field("enabled", v.enabled);
    w.end_object();
}

core::JsonStatus json_read(const core::JsonNode& n, UserSettingsBlob& out) {
    using core::defaulted;
    using core::field;
    out = UserSettingsBlob{};
    return core::read_struct(n, "struct UserSettingsBlob",
                             {
                                 field("email", out.email),
                                 field("imap_host", out.imap_host),
                                 field("imap_port", out.imap_port),
                                 field("poll_seconds", out.poll_seconds),
                                 field("scan_window_days", out.scan_window_days),
                                 field("privacy_level", out.privacy_level),
                                 field("body_cache_policy", out.body_cache_policy),
                                 defaulted("language_preference", out.language_preference),
                                 defaulted("self_introduction", out.self_introduction),
                                 defaulted("auto_generate_on_reply", out.auto_generate_on_reply),
                                 defaulted("bubble_for_nudges", out.bubble_for_nudges),
                                 defaulted("nudge_lead_time_now_threshold_minutes",
                                           out.nudge_lead_time_now_threshold_minutes),
                                 defaulted("nudge_lead_time_today_threshold_minutes",
                                           out.nudge_lead_time_today_threshold_minutes),
                                 defaulted("bubble_ttl_seconds_now", out.bubble_ttl_seconds_now),
                                 defaulted("bubble_ttl_seconds_today", out.bubble_ttl_seconds_today),
                                 defaulted("auto_archive_answered_after_days", out.auto_archive_answered_after_days),
                             });
}

core::JsonStatus json_read(const core::JsonNode& n, AiSettingsBlob& out) {
    using core::field;
    return core::read_struct(n, "struct AiSettingsBlob",
                             {
                                 field("provider", out.provider),
                                 field("base_url", out.base_url),
                                 field("text_model", out.text_model),
                                 field("capable_provider", out.capable_provider),
                                 field("capable_base_url", out.capable_base_url),
                                 field("capable_model", out.capable_model),
                                 field("fast_provider", out.fast_provider),
                                 field("fast_base_url", out.fast_base_url),
                                 field("fast_model", out.fast_model),
                                 field("vision_provider", out.vision_provider),
                                 field("vision_base_url", out.vision_base_url),
                                 field("vision_model", out.vision_model),
                                 field("enabled", out.enabled),
                                 field("image_recognition_enabled", out.image_recognition_enabled),
                                 field("task_overrides", out.task_overrides),
                             });
}

core::JsonStatus json_read(const core::JsonNode& n, AppSettingsBlob& out) {
    out.updated_at_ms = 0;
    return core::read_struct(n, "struct AppSettingsBlob",
                             {
                                 core::field("version", out.version),
                                 core::field("user", out.user),
                                 core::field("ai", out.ai),
                                 core::defaulted("updated_at_ms", out.updated_at_ms),
                             });
}

core::JsonStatus json_read(const core::JsonNode& n, WebhookPersistedConfig& out) {
    return core::read_struct(n, "struct WebhookPersistedConfig",
                             {
                                 core::field("kind", out.kind),
                                 core::field("mention_mobiles", out.mention_mobiles),
                                 core::field("enabled", out.enabled),
                             });
}

namespace {
template <class T>
std::expected<T, std::string> parse_stored(std::string_view text) {
    if (text.size() > kMaxSettingsBlobBytes) {
        return std::unexpected(fmt::format("stored text of {} bytes is over the limit of {} bytes", text.size(),
                                           kMaxSettingsBlobBytes));
    }
    auto value = core::from_json_text<T>(text);
    if (!value) return std::unexpected(value.error().display());
    return std::move(*value);
}

template <class T>
std::expected<std::string, std::string> write_compact(const T& value) {
    auto text = core::to_json_text(value);
    if (!text) return std::unexpected(text.error().display());
    return std::move(*text);
}
}  // namespace

std::expected<AppSettingsBlob, std::string> parse_app_settings_blob(std::string_view text) {
    return parse_stored<AppSettingsBlob>(text);
}

std::expected<WebhookPersistedConfig, std::string> parse_webhook_persisted_config(std::string_view text) {
    return parse_stored<WebhookPersistedConfig>(text);
}

std::expected<std::string, std::string> write_app_settings_blob(const AppSettingsBlob& blob) {
    return write_compact(blob);
}
std::expected<std::string, std::string> write_webhook_persisted_config(const WebhookPersistedConfig& config) {
    return write_compact(config);
}

}  // namespace pellora::app
