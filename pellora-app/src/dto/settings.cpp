/*
 * Writes the settings view as JSON, reads the screen's form back, and decides the few derived
 * values around them: whether the capable tier can be used, whether a webhook is set, and whether
 * a secret key brings something new. The plain user settings are not listed here. Writer and
 * reader both expand the three row lists of the header, each with its own macro, so a new row
 * reaches both directions at once. The AI and webhook keys are written out by hand between those
 * groups. Secrets leave only through the masked members and come in through optional ones, which
 * `new_secret` tells apart from blanks.
 */
#include "dto/settings.hpp"

#include "dto/mailboxes.hpp"
#include "text.hpp"

namespace pellora::app {

// The order of the tests does not change the result, since every part must hold. A local provider
// passes without a key, a remote one needs `capable_key_held`. With a local provider, no key and a
// model of two spaces the answer is still false, because the model counts as blank.
bool capable_available(bool ai_enabled, std::string_view capable_provider, bool capable_key_held,
                       std::string_view capable_model, const std::optional<Timestamp>& circuit_open_at, Timestamp now) {
    return ai_enabled && (is_local_ai_provider(capable_provider) || capable_key_held) &&
           !core::text::is_blank(capable_model) && !circuit_holds(circuit_open_at, now);
}

// A plain overload wins over the header's template for this type. Without it the template would
// hand back the enum itself, which cannot initialise the page member, a string.
std::string setting_page_form(core::BodyCachePolicy policy) { return std::string(core::enum_text(policy)); }

// The template's parameter sits inside `SettingPageType<T>::type` and cannot be deduced, so
// callers have to name the policy type, and this specialization is what they then get.
template <>
core::BodyCachePolicy setting_from_page<core::BodyCachePolicy>(const std::string& text) {
    return parse_body_cache_policy(text);
}

bool webhook_configured(const std::optional<std::string>& url) { return url && !core::text::is_blank(*url); }

// Absent and blank both come out as nothing, so a caller needs one test only. A key of " abc "
// gives "abc", one of three spaces gives nothing.
std::optional<std::string> new_secret(const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    const std::string_view s = core::text::trim(*key);
    if (s.empty()) return std::nullopt;
    // The trimmed view points into the caller's string, so the result is a copy of its own.
    return std::string(s);
}

void json_write(JsonWriter& w, const SettingsDto& v) {
    w.begin_object();
// Turns one row into one `field` call and ignores the rest of the row: the `imap_port` row becomes
// `w.field("imapPort", v.imap_port)`. It is undefined again right after the last group.
#define PELLORA_USER_SETTING_WRITE(type, name, def, stored, key, form) w.field(key, v.name);
    PELLORA_USER_SETTINGS_ACCOUNT(PELLORA_USER_SETTING_WRITE)
    w.field("aiProvider", v.ai_provider);
    w.field("aiBaseUrl", v.ai_base_url);
    w.field("aiModel", v.ai_model);
    w.field("aiCapableProvider", v.ai_capable_provider);
    w.field("aiCapableBaseUrl", v.ai_capable_base_url);
    w.field("aiCapableModel", v.ai_capable_model);
    w.field("aiCapableKeyMasked", v.ai_capable_key_masked);
    w.field("aiFastProvider", v.ai_fast_provider);
    w.field("aiFastBaseUrl", v.ai_fast_base_url);
    w.field("aiFastModel", v.ai_fast_model);
    w.field("aiFastKeyMasked", v.ai_fast_key_masked);
    w.field("aiVisionProvider", v.ai_vision_provider);
    w.field("aiVisionBaseUrl", v.ai_vision_base_url);
    w.field("aiVisionModel", v.ai_vision_model);
    w.field("aiKeyMasked", v.ai_key_masked);
    w.field("aiVisionKeyMasked", v.ai_vision_key_masked);
    w.field("aiEnabled", v.ai_enabled);
    w.field("imageRecognitionEnabled", v.image_recognition_enabled);
    w.field("cloudOn", v.cloud_on);
    PELLORA_USER_SETTINGS_MAIL(PELLORA_USER_SETTING_WRITE)
    w.field("aiTaskOverrides", v.ai_task_overrides);
    w.field("capableAvailable", v.capable_available);
    w.field("webhookKind", v.webhook_kind);
    w.field("webhookUrlMasked", v.webhook_url_masked);
    w.field("webhookSecretMasked", v.webhook_secret_masked);
    w.field("webhookMentionMobiles", v.webhook_mention_mobiles);
    w.field("webhookEnabled", v.webhook_enabled);
    w.field("webhookConfigured", v.webhook_configured);
    PELLORA_USER_SETTINGS_ASSISTANT(PELLORA_USER_SETTING_WRITE)
#undef PELLORA_USER_SETTING_WRITE
    w.end_object();
}

// The secret keys have no default in the array form: the array runs at least through `webhookSecret`.
JsonStatus json_read(const JsonNode& n, SettingsUpdateDto& out) {
    using core::defaulted;
    using core::field;
    // The order of the entries is part of the array form, where values have no names, so a new
    // entry in the middle shifts those after it. A row's `form` word picks its reader. `kept` and
    // `defaulted` both read with `core::defaulted` and differ only in the member's initial value:
    // a missing "languagePreference" leaves a blank, a missing "bubbleForNudges" leaves true.
    return core::read_struct(n, "struct SettingsUpdateDto",
                             {
#define PELLORA_USER_SETTING_SPEC(type, name, def, stored, key, form) PELLORA_USER_SETTING_FORM_READ_##form(key, out.name),
                                 PELLORA_USER_SETTINGS_ACCOUNT(PELLORA_USER_SETTING_SPEC)
                                 field("aiProvider", out.ai_provider),
                                 field("aiBaseUrl", out.ai_base_url),
                                 field("aiModel", out.ai_model),
                                 defaulted("aiCapableProvider", out.ai_capable_provider),
                                 defaulted("aiCapableBaseUrl", out.ai_capable_base_url),
                                 defaulted("aiCapableModel", out.ai_capable_model),
                                 field("aiCapableApiKey", out.ai_capable_api_key),
                                 defaulted("aiFastProvider", out.ai_fast_provider),
                                 defaulted("aiFastBaseUrl", out.ai_fast_base_url),
                                 defaulted("aiFastModel", out.ai_fast_model),
                                 field("aiFastApiKey", out.ai_fast_api_key),
                                 field("aiVisionProvider", out.ai_vision_provider),
                                 field("aiVisionBaseUrl", out.ai_vision_base_url),
                                 field("aiVisionModel", out.ai_vision_model),
                                 field("aiApiKey", out.ai_api_key),
                                 field("aiVisionApiKey", out.ai_vision_api_key),
                                 field("aiEnabled", out.ai_enabled),
                                 field("imageRecognitionEnabled", out.image_recognition_enabled),
                                 field("cloudOn", out.cloud_on),
                                 PELLORA_USER_SETTINGS_MAIL(PELLORA_USER_SETTING_SPEC)
                                 defaulted("aiTaskOverrides", out.ai_task_overrides),
                                 defaulted("webhookKind", out.webhook_kind),
                                 field("webhookUrl", out.webhook_url),
                                 field("webhookSecret", out.webhook_secret),
                                 defaulted("webhookMentionMobiles", out.webhook_mention_mobiles),
                                 defaulted("webhookEnabled", out.webhook_enabled),
                                 PELLORA_USER_SETTINGS_ASSISTANT(PELLORA_USER_SETTING_SPEC)
#undef PELLORA_USER_SETTING_SPEC
                             },
                             core::StructForms::ObjectOrArrayDefaultsOnly);
}

}  // namespace pellora::app
