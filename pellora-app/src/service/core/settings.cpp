// The settings envelope and the webhook configuration: conversions and their JSON forms.
#include "service/core/settings.hpp"

#include <fmt/format.h>

#include "dto/mailboxes.hpp"
#include "text.hpp"

namespace pellora::app {

// The list expands to one assignment per setting, so each entry needs a member of the same name in
// SettingsUpdateDto or this stops compiling. Values are converted but not checked here;
// update_settings applies its limits afterwards.
UserSettings UserSettings::from_form(const SettingsUpdateDto& form) {
    UserSettings s;
#define PELLORA_USER_SETTING_FROM_FORM(type, name, def, stored, key, read) \
    s.name = setting_from_page<type>(form.name);
    PELLORA_USER_SETTINGS(PELLORA_USER_SETTING_FROM_FORM)
#undef PELLORA_USER_SETTING_FROM_FORM
    return s;
}

AiSettingsBlob AiSettingsBlob::from(const AiRuntimeInfo& r) {
    // The values are matched by position, so their order must be the declaration order of
    // AiSettingsBlob. The first twelve are all strings: two of them swapped would still compile
    // and end up under each other's key.
    return {r.provider,      r.base_url,         r.text_model,  r.capable_provider, r.capable_base_url,
            r.capable_model, r.fast_provider,    r.fast_base_url, r.fast_model,     r.vision_provider,
            r.vision_base_url, r.vision_model,   r.enabled,     r.image_recognition_enabled, r.task_overrides};
}

// Takes no lock, so the caller must hold the runtime's mutex exclusively, as
// load_app_settings_from_keychain does. API keys, masks, key flags and tier health are left alone,
// so keys loaded earlier survive.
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
    // The classifier looks only at image_recognition_enabled when it picks the vision model, so
    // the flag itself has to be false while AI is off. Stored values of false and true load as
    // false and false.
    r.image_recognition_enabled = enabled && image_recognition_enabled;
    r.task_overrides = task_overrides;
}

// Each key is the setting's name from the list, and json_read takes its keys from the same list,
// so the two cannot drift apart. Renaming an entry also changes the key looked for in texts
// already stored.
void json_write(core::JsonWriter& w, const UserSettings& v) {
    w.begin_object();
#define PELLORA_USER_SETTING_WRITE(type, name, def, stored, key, form) w.field(#name, v.name);
    PELLORA_USER_SETTINGS(PELLORA_USER_SETTING_WRITE)
#undef PELLORA_USER_SETTING_WRITE
    w.end_object();
}

// These keys are spelled out by hand and must match those in json_read for the same type; a new
// field has to be added in both places, and in from and apply_to.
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

// The user and ai values are nested objects written by the two overloads above.
void json_write(core::JsonWriter& w, const AppSettingsBlob& v) {
    w.begin_object();
    w.field("version", v.version);
    w.field("user", v.user);
    w.field("ai", v.ai);
    w.field("updated_at_ms", v.updated_at_ms);
    w.end_object();
}

// The kind is written as plain text, which store_webhook_runtime_config chooses. The bot URL and
// the secret have no field here because they are stored under keychain categories of their own.
void json_write(core::JsonWriter& w, const WebhookPersistedConfig& v) {
    w.begin_object();
    w.field("kind", v.kind);
    w.field("mention_mobiles", v.mention_mobiles);
    w.field("enabled", v.enabled);
    w.end_object();
}

namespace {
// The stored policy is its text, and a text that names no policy is the full cache.
core::JsonStatus read_policy_text(const core::JsonNode& n, void* target) {
    std::string text;
    // Only an unknown policy name is forgiven; a value that cannot be read as text still fails the
    // whole read.
    if (auto r = core::json_read(n, text); !r) return r;
    *static_cast<core::BodyCachePolicy*>(target) = setting_from_page<core::BodyCachePolicy>(text);
    return {};
}
// Swaps just the reader and keeps the rest of the spec. The second parameter is there only to
// select the overload by the setting's type: for a BodyCachePolicy this plain function wins over
// the template below.
core::FieldSpec stored_spec(core::FieldSpec spec, const core::BodyCachePolicy&) {
    spec.read = read_policy_text;
    return spec;
}
// Settings of other types keep the reader their list entry gave them.
template <class T>
core::FieldSpec stored_spec(core::FieldSpec spec, const T&) {
    return spec;
}
}  // namespace

core::JsonStatus json_read(const core::JsonNode& n, UserSettings& out) {
    using core::defaulted;
    using core::field;
    // Starting from the defaults means a key that may be missing yields its default, not a value
    // left in out by an earlier use.
    out = UserSettings{};
    // The stored form's name, as the texts of earlier failures in the audit give it.
    return core::read_struct(n, "struct UserSettingsBlob",
                             {
#define PELLORA_USER_SETTING_SPEC(type, name, def, stored, key, form) stored_spec(stored(#name, out.name), out.name),
                                 PELLORA_USER_SETTINGS(PELLORA_USER_SETTING_SPEC)
#undef PELLORA_USER_SETTING_SPEC
                             });
}

core::JsonStatus json_read(const core::JsonNode& n, AiSettingsBlob& out) {
    using core::field;
    // No key here is read with defaulted, unlike updated_at_ms in the envelope. A field added
    // later needs defaulted if envelopes stored before it are still to load.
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
    // Set beforehand so that a text without this key gives 0 whatever out held. The version is
    // only read here; load_app_settings_from_keychain decides whether it is accepted.
    out.updated_at_ms = 0;
    return core::read_struct(n, "struct AppSettingsBlob",
                             {
                                 core::field("version", out.version),
                                 core::field("user", out.user),
                                 core::field("ai", out.ai),
                                 core::defaulted("updated_at_ms", out.updated_at_ms),
                             });
}

// An unknown kind passes this reader, since it is just a string here. It is caught later by
// parse_webhook_kind, which lets the loader audit it separately from a malformed text.
core::JsonStatus json_read(const core::JsonNode& n, WebhookPersistedConfig& out) {
    return core::read_struct(n, "struct WebhookPersistedConfig",
                             {
                                 core::field("kind", out.kind),
                                 core::field("mention_mobiles", out.mention_mobiles),
                                 core::field("enabled", out.enabled),
                             });
}

namespace {
// Shared by both stored texts. Errors become display text because the callers only put them in an
// audit entry or drop them.
template <class T>
std::expected<T, std::string> parse_stored(std::string_view text) {
    // The size is tested in bytes before any parsing, so an oversized text costs no parser work. A
    // text of 65536 bytes is still accepted, one of 65537 is not.
    if (text.size() > kMaxSettingsBlobBytes) {
        return std::unexpected(fmt::format("stored text of {} bytes is over the limit of {} bytes", text.size(),
                                           kMaxSettingsBlobBytes));
    }
    auto value = core::from_json_text<T>(text);
    if (!value) return std::unexpected(value.error().display());
    return std::move(*value);
}

// Applies no size limit; persist_app_settings_blob compares the finished envelope with
// kMaxSettingsBlobBytes itself.
template <class T>
std::expected<std::string, std::string> write_compact(const T& value) {
    auto text = core::to_json_text(value);
    if (!text) return std::unexpected(text.error().display());
    return std::move(*text);
}
}  // namespace

// The templates stay private to this source file, so another stored type needs its own named
// function like these.
std::expected<AppSettingsBlob, std::string> parse_app_settings_blob(std::string_view text) {
    return parse_stored<AppSettingsBlob>(text);
}

std::expected<WebhookPersistedConfig, std::string> parse_webhook_persisted_config(std::string_view text) {
    return parse_stored<WebhookPersistedConfig>(text);
}

// The caller gets the text only; putting it in the keychain is the job of PelApp.
std::expected<std::string, std::string> write_app_settings_blob(const AppSettingsBlob& blob) {
    return write_compact(blob);
}
std::expected<std::string, std::string> write_webhook_persisted_config(const WebhookPersistedConfig& config) {
    return write_compact(config);
}

}  // namespace pellora::app
