// Saving the settings form: everything is validated before anything changes; then the new secrets go
// into the keychain, the settings are applied, the envelope is written, and the view is returned.
#include <algorithm>

#include <fmt/format.h>

#include "credential.hpp"
#include "notification.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "service/notify/group_bot.hpp"
#include "service/notify/steps.hpp"
#include "text.hpp"

namespace pellora::app {

namespace {

// Null stays null; a blank text counts as null; otherwise the trimmed text.
std::optional<std::string> new_secret_input(const std::optional<std::string>& input) {
    if (!input) return std::nullopt;
    return util::non_empty(*input);
}

// The form after phase 1: every value the apply phase writes.
struct ValidatedSettings {
    UserSettings user;
    std::string fast_provider, fast_base_url, fast_model;
    std::string capable_provider, capable_base_url, capable_model;
    std::string vision_provider, vision_base_url, vision_model;
    std::optional<std::string> fast_key, capable_key, vision_key;
    bool ai_enabled = false;
    bool image_recognition_enabled = false;
    std::vector<core::AiTaskOverride> task_overrides;
    core::WebhookKind webhook_kind = core::WebhookKind::DingTalk;
    std::optional<std::string> webhook_url, webhook_secret;
    std::vector<std::string> mention_mobiles;
    bool webhook_enabled = false;
};

// A keychain failure that names the secret it was writing; kind and code stay those of the keychain's error.
AppError naming_secret(const AppError& error, core::CredentialCategory category) {
    const core::CoreError* source = error.source();
    if (!source) return error;
    return AppError(core::CoreError(source->kind(),
                                    fmt::format("{}: {}", core::category_name(category), source->message())));
}

}  // namespace

AppResult<SettingsDto> PelApp::update_settings(const SettingsUpdateDto& in) {
    // ---- Phase 1: read and validate; nothing changes.
    const UserSettings before_user = user_settings_.copy();
    const AiRuntimeInfo before_ai = ai_runtime_->clone();

    ValidatedSettings v;
    // Each setting as the form gives it; the rules below then clean, check and clamp the ones that need it.
    v.user = UserSettings::from_form(in);
    v.user.email = util::value_or(in.email, before_user.email);
    v.user.imap_host = util::value_or(in.imap_host, before_user.imap_host);
    if (in.imap_port == 0) return std::unexpected(AppError::validation("IMAP 端口必须大于 0"));
    if (in.poll_seconds < 10) return std::unexpected(AppError::validation("轮询间隔不能小于 10 秒"));
    if (in.scan_window_days == 0) return std::unexpected(AppError::validation("扫描窗口必须大于 0 天"));

    PELLORA_APP_TRY(provider, util::required(in.ai_provider, "AI 服务商"));
    PELLORA_APP_TRY(base_url, util::required(in.ai_base_url, "AI 接口地址"));
    PELLORA_APP_TRY(model, util::required(in.ai_model, "文本模型"));

    v.fast_provider = util::value_or(in.ai_fast_provider, provider);
    v.fast_base_url = util::value_or(in.ai_fast_base_url, base_url);
    v.fast_model = util::value_or(in.ai_fast_model, model);
    v.capable_provider = util::value_or(in.ai_capable_provider, kOpenAiCompatibleProvider);
    v.capable_base_url = util::value_or(in.ai_capable_base_url, base_url);
    v.capable_model = std::string(core::text::trim(in.ai_capable_model));

    PELLORA_APP_TRY(vision_provider, util::required(in.ai_vision_provider, "视觉 AI 服务商"));
    PELLORA_APP_TRY(vision_base_url, util::required(in.ai_vision_base_url, "视觉 AI 接口地址"));
    PELLORA_APP_TRY(vision_model, util::required(in.ai_vision_model, "视觉模型"));
    v.vision_provider = std::move(vision_provider);
    v.vision_base_url = std::move(vision_base_url);
    v.vision_model = std::move(vision_model);

    // A fast-tier field that brings no new key (null or blank) leaves the place to the general key field.
    v.fast_key = new_secret_input(in.ai_fast_api_key);
    if (!v.fast_key) v.fast_key = new_secret_input(in.ai_api_key);
    v.capable_key = new_secret_input(in.ai_capable_api_key);
    v.vision_key = new_secret_input(in.ai_vision_api_key);

    if (core::text::is_blank(in.webhook_kind)) {
        v.webhook_kind = webhook_settings_.read([](const WebhookRuntimeSettings& w) { return w.kind; });
    } else {
        PELLORA_APP_TRY(kind, parse_webhook_kind(in.webhook_kind));
        v.webhook_kind = kind;
    }
    v.webhook_url = new_secret_input(in.webhook_url);
    v.webhook_secret = new_secret_input(in.webhook_secret);
    for (const auto& m : in.webhook_mention_mobiles)
        if (auto trimmed = util::non_empty(m)) v.mention_mobiles.push_back(std::move(*trimmed));

    const bool stored_url = webhook_settings_.read(
        [](const WebhookRuntimeSettings& w) { return w.url && !core::text::is_blank(*w.url); });
    if (in.webhook_enabled && !stored_url && !v.webhook_url) {
        return std::unexpected(AppError::validation("启用本地 Webhook 前需要填写机器人 URL"));
    }

    if (in.ai_enabled) {
        std::shared_lock lock(ai_runtime_->mutex);
        const AiRuntimeInfo& ai = ai_runtime_->info;
        if (!util::is_local_ai_provider(v.fast_provider) && !ai.fast_has_key && !v.fast_key) {
            return std::unexpected(AppError::validation("启用远程 AI 前需要填写快速模型 API 密钥"));
        }
        if (in.image_recognition_enabled && !ai.vision_has_key && !v.vision_key) {
            return std::unexpected(AppError::validation("启用图像识别前需要填写视觉模型 API 密钥"));
        }
    }
    v.ai_enabled = in.ai_enabled;
    v.image_recognition_enabled = in.ai_enabled && in.image_recognition_enabled;

    v.user.language_preference = util::value_or(in.language_preference, before_user.language_preference);
    v.user.self_introduction = util::value_or(in.self_introduction, before_user.self_introduction);

    PELLORA_APP_TRY(privacy, util::required(in.privacy_level, "隐私级别"));
    v.user.privacy_level = std::move(privacy);

    v.user.nudge_lead_time_now_threshold_minutes = std::max<uint32_t>(in.nudge_lead_time_now_threshold_minutes, 1);
    v.user.nudge_lead_time_today_threshold_minutes =
        std::max(in.nudge_lead_time_today_threshold_minutes, v.user.nudge_lead_time_now_threshold_minutes);
    v.user.bubble_ttl_seconds_now = std::clamp<uint32_t>(in.bubble_ttl_seconds_now, 30, 3600);
    v.user.bubble_ttl_seconds_today = std::clamp<uint32_t>(in.bubble_ttl_seconds_today, 60, 86400);
    v.user.auto_archive_answered_after_days = std::max<uint32_t>(in.auto_archive_answered_after_days, 1);

    // An override naming no task would otherwise turn into another task's override on saving.
    for (const auto& o : in.ai_task_overrides) {
        auto record = o.to_record();
        if (!record) return std::unexpected(AppError::validation(record.error().message()));
        v.task_overrides.push_back(*record);
    }

    // A host or address with a control character, or a bot URL the delivery would refuse, is refused
    // now rather than at the first connection.
    const std::string webhook_url = v.webhook_url.value_or("");
    const std::pair<std::string_view, std::string_view> addresses[] = {
        {v.user.imap_host, "IMAP 服务器"},
        {v.fast_base_url, "快速模型接口地址"},
        {v.capable_base_url, "高级模型接口地址"},
        {v.vision_base_url, "视觉 AI 接口地址"},
        {webhook_url, "机器人 URL"},
    };
    for (const auto& [text, label] : addresses) PELLORA_APP_CHECK(util::no_control_characters(text, label));
    if (v.webhook_url && !is_allowed_webhook_url(*v.webhook_url))
        return std::unexpected(AppError::validation("机器人 URL 必须以 https:// 开头（http:// 只能指向本机地址）"));

    // ---- Phase 2: apply.
    // New secrets go into the keychain first, each under its owner's write lock, so a refused write
    // leaves every setting in memory as it was and names the secret that failed.
    {
        std::unique_lock lock(ai_runtime_->mutex);
        const std::pair<core::CredentialCategory, const std::optional<std::string>*> keys[] = {
            {core::CredentialCategory::AiFast, &v.fast_key},
            {core::CredentialCategory::AiCapable, &v.capable_key},
            {core::CredentialCategory::AiVision, &v.vision_key},
        };
        for (const auto& [category, key] : keys) {
            if (!*key) continue;
            if (auto stored = store_secret(category, "default", **key); !stored) {
                return std::unexpected(naming_secret(stored.error(), category));
            }
        }
    }
    const WebhookRuntimeSettings before_webhook = webhook_settings_.copy();
    {
        auto written = webhook_settings_.write([&](WebhookRuntimeSettings&) -> AppResult<void> {
            const std::pair<core::CredentialCategory, const std::optional<std::string>*> secrets[] = {
                {core::CredentialCategory::WebhookUrl, &v.webhook_url},
                {core::CredentialCategory::WebhookSecret, &v.webhook_secret},
            };
            for (const auto& [category, secret] : secrets) {
                if (!*secret) continue;
                if (auto stored = store_secret(category, "default", **secret); !stored) {
                    return std::unexpected(naming_secret(stored.error(), category));
                }
            }
            return {};
        });
        if (!written) return std::unexpected(written.error());
    }

    user_settings_.set(v.user);

    auto& storage = *core_->storage();
    PELLORA_APP_TRY(accounts, storage.list_mailbox_accounts());
    const auto policy = user_settings_.read([](const UserSettings& s) { return s.body_cache_policy; });
    // Only the body-cache policy is the form's to change on an account. Each account is read again and
    // written inside one batch, so a sync writing its cursor meanwhile is neither lost nor undone, and an
    // account's address is never renamed from here (that would let two accounts share one address).
    for (const auto& listed : accounts) {
        auto written = storage.write_batch([&]() -> core::CoreResult<void> {
            auto current = storage.get_mailbox_account(listed.id);
            if (!current) return std::unexpected(current.error());
            if (!*current || (*current)->body_cache_policy == policy) return {};
            auto account = std::move(**current);
            account.body_cache_policy = policy;
            account.updated_at = core::time::now();
            return storage.upsert_mailbox_account(account);
        });
        if (!written) return std::unexpected(AppError(written.error()));
    }

    {
        std::unique_lock lock(ai_runtime_->mutex);
        AiRuntimeInfo& ai = ai_runtime_->info;
        ai.fast_provider = v.fast_provider;
        ai.fast_base_url = v.fast_base_url;
        ai.fast_model = v.fast_model;
        ai.provider = v.fast_provider;
        ai.base_url = v.fast_base_url;
        ai.text_model = v.fast_model;
        ai.capable_provider = v.capable_provider;
        ai.capable_base_url = v.capable_base_url;
        ai.capable_model = v.capable_model;
        ai.vision_provider = v.vision_provider;
        ai.vision_base_url = v.vision_base_url;
        ai.vision_model = v.vision_model;
        ai.enabled = v.ai_enabled;
        ai.image_recognition_enabled = v.image_recognition_enabled;
        if (v.fast_key) {
            ai.key_masked = views::mask_secret(*v.fast_key);
            ai.fast_key_masked = ai.key_masked;
            ai.fast_api_key = v.fast_key;
            ai.fast_has_key = true;
        }
        if (v.capable_key) {
            ai.capable_key_masked = views::mask_secret(*v.capable_key);
            ai.capable_api_key = v.capable_key;
            ai.capable_has_key = true;
        }
        if (v.vision_key) {
            ai.vision_key_masked = views::mask_secret(*v.vision_key);
            ai.vision_api_key = v.vision_key;
            ai.vision_has_key = true;
        }
        if (!ai.enabled) ai.image_recognition_enabled = false;
        ai.task_overrides = v.task_overrides;
    }

    const WebhookRuntimeSettings webhook = webhook_settings_.write([&](WebhookRuntimeSettings& w) {
        w.kind = v.webhook_kind;
        w.mention_mobiles = v.mention_mobiles;
        if (v.webhook_url) {
            w.url_masked = views::mask_secret(*v.webhook_url);
            w.url = v.webhook_url;
        }
        if (v.webhook_secret) {
            w.secret_masked = views::mask_secret(*v.webhook_secret);
            w.secret = v.webhook_secret;
        }
        w.enabled = in.webhook_enabled && w.url && !core::text::is_blank(*w.url);
        return w;
    });

    // A failed write of the two settings texts puts every setting in memory back as it was; tier health
    // moves on its own meanwhile and is kept.
    const auto roll_back = [&] {
        user_settings_.set(before_user);
        {
            std::unique_lock lock(ai_runtime_->mutex);
            AiRuntimeInfo restored = before_ai;
            restored.capable_health = ai_runtime_->info.capable_health;
            restored.fast_health = ai_runtime_->info.fast_health;
            ai_runtime_->info = std::move(restored);
        }
        webhook_settings_.set(before_webhook);
    };
    if (auto stored = store_webhook_runtime_config(webhook); !stored) {
        roll_back();
        return std::unexpected(naming_secret(stored.error(), core::CredentialCategory::WebhookConfig));
    }
    if (auto persisted = persist_app_settings_blob(); !persisted) {
        roll_back();
        return std::unexpected(naming_secret(persisted.error(), core::CredentialCategory::AppSettings));
    }

    if (cloud_on() != in.cloud_on) {
        PELLORA_APP_CHECK(set_cloud_on(in.cloud_on));
    }
    NotifySteps::refresh_channel_statuses(*this);
    if (auto audited = append_audit(storage, "note", "保存系统设置", "设置", "settings"); !audited) {
        return std::unexpected(audited.error());
    }
    return settings();
}

}  // namespace pellora::app
