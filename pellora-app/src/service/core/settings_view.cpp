// The settings screen's view: every setting, the AI endpoints, and secrets only as their masks.
#include "service/core/pel_app.hpp"
#include "service/notify/steps.hpp"
#include "text.hpp"

namespace pellora::app {

// Builds the whole page in one call: the user's own settings first, then the AI and webhook values
// read together under one shared lock. The DTO is a value of its own, so the caller needs no lock
// to use it.
SettingsDto PelApp::settings() {
    // Runs before the copy below, so whatever it changes in the user settings already shows in
    // this page.
    NotifySteps::refresh_channel_statuses(*this);
    const UserSettings user = user_settings_.copy();

    SettingsDto d;
    user.to_page(d);
    {
        // Lock order: AI runtime, then webhook settings, then the service clock.
        std::shared_lock ai_lock(ai_runtime_->mutex);
        // A reference into the runtime, not a copy: it may be read only while ai_lock is held,
        // which is why every AI field is filled inside this block.
        const AiRuntimeInfo& ai = ai_runtime_->info;
        const WebhookRuntimeSettings webhook = webhook_settings_.copy();
        // A URL of nothing but spaces counts as not configured. The plain URL is read only for
        // this test; the page gets url_masked.
        const bool configured = webhook.url && !core::text::is_blank(*webhook.url);
        const bool cloud = cloud_on();
        const bool capable_circuit_closed = !ai.circuit_open(core::ModelTier::Capable, core::time::now());

        d.ai_provider = ai.provider;
        d.ai_base_url = ai.base_url;
        d.ai_model = ai.text_model;
        d.ai_capable_provider = ai.capable_provider;
        d.ai_capable_base_url = ai.capable_base_url;
        d.ai_capable_model = ai.capable_model;
        d.ai_capable_key_masked = ai.capable_key_masked;
        d.ai_fast_provider = ai.fast_provider;
        d.ai_fast_base_url = ai.fast_base_url;
        d.ai_fast_model = ai.fast_model;
        d.ai_fast_key_masked = ai.fast_key_masked;
        d.ai_vision_provider = ai.vision_provider;
        d.ai_vision_base_url = ai.vision_base_url;
        d.ai_vision_model = ai.vision_model;
        d.ai_key_masked = ai.key_masked;
        d.ai_vision_key_masked = ai.vision_key_masked;
        d.ai_enabled = ai.enabled;
        d.image_recognition_enabled = ai.image_recognition_enabled;
        d.cloud_on = cloud;
        for (const auto& o : ai.task_overrides) d.ai_task_overrides.push_back(AiTaskOverrideDto::from(o));
        // A local provider needs no key, any other must have one. The model name must not be blank
        // and the circuit must be closed as well, so a remote provider with a key but an empty
        // model is still reported as unavailable.
        d.capable_available = ai.enabled &&
                              (util::is_local_ai_provider(ai.capable_provider) || ai.capable_has_key) &&
                              !core::text::is_blank(ai.capable_model) && capable_circuit_closed;
        d.webhook_kind = webhook.kind == core::WebhookKind::WeComBot ? "wecom_bot" : "dingtalk";
        d.webhook_url_masked = webhook.url_masked;
        d.webhook_secret_masked = webhook.secret_masked;
        d.webhook_mention_mobiles = webhook.mention_mobiles;
        // The stored switch alone is not enough: enabled = true with a blank URL is shown as
        // disabled and not configured.
        d.webhook_enabled = webhook.enabled && configured;
        d.webhook_configured = configured;
    }
    return d;
}

}  // namespace pellora::app
