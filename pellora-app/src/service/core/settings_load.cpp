// Settings and secrets kept in the keychain: loading them at start-up (each failure audited and skipped)
// and writing the settings envelope and the webhook configuration.
#include <fmt/format.h>

#include "credential.hpp"
#include "notification.hpp"
#include "pel_core.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "text.hpp"

namespace pellora::app {

namespace {

// The name "default" must stay the one given to store_secret on writing, or saved entries would
// not be found at the next start.
core::CredentialKey default_key(core::CredentialCategory category) {
    return {std::string(core::kCredentialService), category, "default"};
}

}  // namespace

void PelApp::audit_load_failure(std::string_view action, std::string_view emphasis, std::string_view target) {
    // Loading never stops the service; a failed audit write is dropped with it.
    (void)append_audit(*core_->storage(), "note", action, emphasis, target);
}

// Each load stands on its own: a failure is audited and the following loads still run. The result
// is success even if every one of them failed.
AppResult<void> PelApp::load_keychain_runtime_settings() {
    load_ai_key_from_keychain(core::CredentialCategory::AiFast);
    load_ai_key_from_keychain(core::CredentialCategory::AiCapable);
    load_ai_key_from_keychain(core::CredentialCategory::AiVision);
    load_webhook_secret_from_keychain(core::CredentialCategory::WebhookUrl);
    load_webhook_secret_from_keychain(core::CredentialCategory::WebhookSecret);

    const std::string_view config_target = core::category_name(core::CredentialCategory::WebhookConfig);
    // Two layers are told apart here: an error means the keychain could not be read and is
    // audited, while an empty optional or blank text means nothing was saved. The second is normal
    // on a first start, so the defaults stay without an audit entry.
    auto stored = credentials_->get(default_key(core::CredentialCategory::WebhookConfig));
    if (!stored) {
        audit_load_failure("读取 Webhook 设置失败", stored.error().display(), config_target);
    } else if (*stored && !core::text::is_blank(**stored)) {
        auto config = parse_webhook_persisted_config(**stored);
        if (!config) {
            audit_load_failure("解析 Webhook 设置失败", config.error(), config_target);
        } else if (auto kind = parse_webhook_kind(config->kind); !kind) {
            audit_load_failure("解析 Webhook 类型失败", kind.error().display(), config_target);
        } else {
            // Entries are trimmed and blank ones dropped, so {" 7 ", ""} becomes {"7"}.
            std::vector<std::string> mentions;
            for (const auto& m : config->mention_mobiles)
                if (auto trimmed = util::non_empty(m)) mentions.push_back(std::move(*trimmed));
            // Reached only after both the text and the kind were understood, so a bad entry
            // changes nothing. The URL and secret loaded above are not touched.
            webhook_settings_.write([&](WebhookRuntimeSettings& w) {
                w.kind = *kind;
                w.mention_mobiles = std::move(mentions);
                w.enabled = config->enabled;
            });
        }
    }

    // The envelope carries no keys and applying it leaves them alone, so it does not undo the key
    // loads above.
    load_app_settings_from_keychain();
    return {};
}

// A missing or blank key leaves the runtime as it was, with its key flag unchanged.
void PelApp::load_ai_key_from_keychain(core::CredentialCategory category) {
    auto stored = credentials_->get(default_key(category));
    if (!stored) {
        audit_load_failure("读取 AI 钥匙串失败", stored.error().display(), core::category_name(category));
        return;
    }
    if (!*stored || core::text::is_blank(**stored)) return;
    // Key and mask are prepared before the lock is taken, so it is held only for the assignments
    // below.
    const std::string key = std::move(**stored);
    const std::string masked = views::mask_secret(key);
    std::unique_lock lock(ai_runtime_->mutex);
    AiRuntimeInfo& info = ai_runtime_->info;
    switch (category) {
        case core::CredentialCategory::AiCapable:
            info.capable_api_key = key;
            info.capable_key_masked = masked;
            info.capable_has_key = true;
            break;
        case core::CredentialCategory::AiFast:
            info.fast_api_key = key;
            // The general key mask follows the fast tier, just as update_settings copies the fast
            // provider, address and model into the general fields.
            info.key_masked = masked;
            info.fast_key_masked = masked;
            info.fast_has_key = true;
            break;
        case core::CredentialCategory::AiVision:
            info.vision_api_key = key;
            info.vision_key_masked = masked;
            info.vision_has_key = true;
            break;
        // A category that is not an AI key changes nothing.
        default: break;
    }
}

void PelApp::load_webhook_secret_from_keychain(core::CredentialCategory category) {
    auto stored = credentials_->get(default_key(category));
    if (!stored) {
        audit_load_failure("读取 Webhook 钥匙串失败", stored.error().display(), core::category_name(category));
        return;
    }
    if (!*stored || core::text::is_blank(**stored)) return;
    std::string value = std::move(**stored);
    std::string masked = views::mask_secret(value);
    // Value and mask go in during one write, so they always belong together. Both are moved out of
    // the locals, so the function passed here can run only once.
    webhook_settings_.write([&](WebhookRuntimeSettings& w) {
        if (category == core::CredentialCategory::WebhookUrl) {
            w.url_masked = std::move(masked);
            w.url = std::move(value);
        } else if (category == core::CredentialCategory::WebhookSecret) {
            w.secret_masked = std::move(masked);
            w.secret = std::move(value);
        }
    });
}

void PelApp::load_app_settings_from_keychain() {
    const std::string_view target = core::category_name(core::CredentialCategory::AppSettings);
    auto stored = credentials_->get(default_key(core::CredentialCategory::AppSettings));
    if (!stored) {
        audit_load_failure("读取应用设置失败", stored.error().display(), target);
        return;
    }
    // Nothing saved yet: the user settings and AI endpoints keep their defaults.
    if (!*stored || core::text::is_blank(**stored)) return;
    auto blob = parse_app_settings_blob(**stored);
    if (!blob) {
        // The envelope holds no secret, so its text may be kept with the failure.
        audit_load_failure("解析应用设置失败", fmt::format("{}; raw={}", blob.error(), **stored), target);
        return;
    }
    // Checked after parsing, so it catches only envelopes that still have the fields of version 1.
    // One marked 2 is audited as "version=2" and ignored as a whole.
    if (blob->version != 1) {
        audit_load_failure("应用设置版本不兼容", fmt::format("version={}", blob->version), target);
        return;
    }
    // Nothing is applied until every check has passed, so a refused envelope never leaves user
    // settings from one source and AI settings from another.
    user_settings_.set(blob->user);
    std::unique_lock lock(ai_runtime_->mutex);
    blob->ai.apply_to(ai_runtime_->info);
}

AppResult<void> PelApp::store_webhook_runtime_config(const WebhookRuntimeSettings& settings) {
    // Both names must be ones parse_webhook_kind accepts, since the loader reads them back through
    // it. A kind other than WeComBot is written as "dingtalk", so a further kind needs its own
    // case here.
    WebhookPersistedConfig config{settings.kind == core::WebhookKind::WeComBot ? "wecom_bot" : "dingtalk",
                                  settings.mention_mobiles, settings.enabled};
    auto text = write_webhook_persisted_config(config);
    if (!text) return std::unexpected(AppError::validation(fmt::format("序列化 Webhook 设置失败: {}", text.error())));
    PELLORA_APP_TRY(stored, store_secret(core::CredentialCategory::WebhookConfig, "default", *text));
    return {};
}

// Saves what is in memory at this moment, not values passed in, so new settings must be applied
// first. update_settings does that and puts the old ones back if this fails.
AppResult<void> PelApp::persist_app_settings_blob() {
    const UserSettings user = user_settings_.copy();
    const AiRuntimeInfo ai = ai_runtime_->clone();
    AppSettingsBlob blob{1, user, AiSettingsBlob::from(ai), core::time::now().unix_millis()};
    auto text = write_app_settings_blob(blob);
    if (!text) return std::unexpected(AppError::validation(fmt::format("序列化应用设置失败: {}", text.error())));
    // The same limit as in parse_stored, so an envelope too large to be read back is refused
    // before it replaces the stored one.
    if (text->size() > kMaxSettingsBlobBytes) return std::unexpected(AppError::validation("应用设置过大，无法写入钥匙串"));
    PELLORA_APP_TRY(stored, store_secret(core::CredentialCategory::AppSettings, "default", *text));
    return {};
}

// Only a keychain failure is an error. An absent, blank or unparsable entry gives an empty
// optional with no audit entry, so the caller cannot tell these three apart.
AppResult<std::optional<AppSettingsBlob>> PelApp::read_persisted_settings_blob() {
    PELLORA_APP_TRY(stored, credentials_->get(default_key(core::CredentialCategory::AppSettings)));
    if (!stored || core::text::is_blank(*stored)) return std::optional<AppSettingsBlob>{};
    auto blob = parse_app_settings_blob(*stored);
    if (!blob) return std::optional<AppSettingsBlob>{};
    // The version is handed over as stored, without the comparison that the start-up load makes.
    return std::optional<AppSettingsBlob>(std::move(*blob));
}

}  // namespace pellora::app
