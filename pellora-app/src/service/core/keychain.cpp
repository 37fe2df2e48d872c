#include "service/core/keychain.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "dto/secrets.hpp"
#include "service/core/pel_app.hpp"
#include "text.hpp"

namespace pellora::app {

namespace {

const SecretSchema* entry_schema() {
    static const SecretSchema schema = {
        "org.pellora.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Takes the error and frees it; the client's text for the messages.
std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "unknown keychain error";
    if (error) g_error_free(error);
    return text;
}

bool usable_text(std::string_view s) { return !s.empty() && s.find('\0') == std::string_view::npos; }

// Runs one keychain call; when it fails, drops libsecret's process-wide connection to the Secret Service
// and tries once more. That connection stays bound to the daemon it first met: after the daemon restarted,
// every call would fail until the program restarted, although the keychain has the secret again.
template <class F>
auto with_service_retry(F&& call) {
    auto result = call();
    if (result) return result;
    secret_service_disconnect();
    return call();
}

// A lookup that found no value and reported no error: nothing is stored under the entry, or the keychain
// could not be searched (its collection locked with no prompt to open it, or the daemon gone meanwhile).
// Only the first is "not stored"; the others fail, so that nobody is asked to type the password again.
core::CoreResult<void> nothing_stored(const KeychainCredentialStore::Entry& e) {
    GError* error = nullptr;
    GList* items = secret_password_search_sync(entry_schema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                               e.service.c_str(), "username", e.user.c_str(), nullptr);
    const bool found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    if (error)
        return std::unexpected(
            core::CoreError::adapter(fmt::format("keychain search failed: {}", take_message(error))));
    if (found) return std::unexpected(core::CoreError::adapter("keychain read failed: the entry is locked"));
    return {};
}

}  // namespace

bool is_credential_ref(std::string_view text) { return text.starts_with("keychain://"); }

core::CoreResult<KeychainCredentialStore::Entry> KeychainCredentialStore::entry(const core::CredentialKey& key) {
    Entry e{key.service, fmt::format("{}/{}", core::category_name(key.category), key.account)};
    if (!usable_text(key.service)) {
        return std::unexpected(core::CoreError::adapter("keychain entry error: the service name is empty or not text"));
    }
    if (!usable_text(key.account) || !core::text::is_valid_utf8(e.user)) {
        return std::unexpected(core::CoreError::adapter("keychain entry error: the account is empty or not text"));
    }
    return e;
}

core::CoreResult<void> KeychainCredentialStore::put(const core::CredentialKey& key, std::string_view secret) {
    auto e = entry(key);
    if (!e) return std::unexpected(e.error());
    const std::string label = fmt::format("{} {}", e->service, e->user);
    return with_service_retry([&]() -> core::CoreResult<void> {
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        const gboolean ok = secret_password_store_binary_sync(entry_schema(), SECRET_COLLECTION_DEFAULT,
                                                              label.c_str(), value, nullptr, &error, "service",
                                                              e->service.c_str(), "username", e->user.c_str(), nullptr);
        secret_value_unref(value);
        if (!ok || error) {
            return std::unexpected(
                core::CoreError::adapter(fmt::format("keychain write failed: {}", take_message(error))));
        }
        return {};
    });
}

core::CoreResult<std::optional<std::string>> KeychainCredentialStore::get(const core::CredentialKey& key) {
    auto e = entry(key);
    if (!e) return std::unexpected(e.error());
    return with_service_retry([&]() -> core::CoreResult<std::optional<std::string>> {
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(entry_schema(), nullptr, &error, "service",
                                                                e->service.c_str(), "username", e->user.c_str(),
                                                                nullptr);
        if (error) {
            if (value) secret_value_unref(value);
            return std::unexpected(
                core::CoreError::adapter(fmt::format("keychain read failed: {}", take_message(error))));
        }
        if (!value) {
            if (auto searched = nothing_stored(*e); !searched) return std::unexpected(searched.error());
            return std::optional<std::string>{};
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string secret(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        return std::optional<std::string>(std::move(secret));
    });
}

core::CoreResult<void> KeychainCredentialStore::remove(const core::CredentialKey& key) {
    auto e = entry(key);
    if (!e) return std::unexpected(e.error());
    return with_service_retry([&]() -> core::CoreResult<void> {
        GError* error = nullptr;
        // FALSE without an error means nothing was stored under the key, which counts as removed.
        secret_password_clear_sync(entry_schema(), nullptr, &error, "service", e->service.c_str(), "username",
                                   e->user.c_str(), nullptr);
        if (error) {
            return std::unexpected(
                core::CoreError::adapter(fmt::format("keychain delete failed: {}", take_message(error))));
        }
        return {};
    });
}

namespace keychain {

std::shared_ptr<core::CredentialStore> default_credential_store(bool real_mode) {
    if (real_mode) return std::make_shared<KeychainCredentialStore>();
    return std::make_shared<core::InMemoryCredentialStore>();
}

}  // namespace keychain

// ---------------------------------------------------------------------------------------------------
// Credential references of the service

AppResult<std::string> PelApp::store_secret(core::CredentialCategory category, std::string_view account,
                                            std::string_view secret) {
    core::CredentialKey key{std::string(core::kCredentialService), category, std::string(account)};
    PELLORA_APP_TRY(reference, key.to_ref());
    PELLORA_APP_CHECK(credentials_->put(key, secret));
    return reference;
}

AppResult<std::string> PelApp::resolve_credential(std::string_view credential) {
    const std::string_view trimmed = core::text::trim(credential);
    if (trimmed.empty()) return std::string();
    if (!is_credential_ref(trimmed)) return std::string(trimmed);
    auto key = core::CredentialKey::from_ref(trimmed);
    if (!key) return std::unexpected(AppError::validation(fmt::format("钥匙串凭据引用无效：{}", key.error().display())));
    PELLORA_APP_TRY(secret, credentials_->get(*key));
    if (!secret || core::text::is_blank(*secret)) {
        return std::unexpected(AppError::validation("钥匙串中找不到该凭据，请在邮箱账户中重新填写密码"));
    }
    return std::move(*secret);
}

AppResult<std::string> PelApp::secure_mailbox_credential_ref(std::string_view mailbox_id,
                                                             const std::optional<std::string>& new_credential,
                                                             std::string_view existing_ref) {
    if (!new_credential || core::text::is_blank(*new_credential)) return std::string(existing_ref);
    const std::string_view trimmed = core::text::trim(*new_credential);
    if (is_credential_ref(trimmed)) return std::string(trimmed);
    // The mask of a password the account still holds in its record is that password as once shown, never a
    // new one.
    if (!core::text::is_blank(existing_ref) && !is_credential_ref(existing_ref) &&
        trimmed == mask_secret(existing_ref))
        return std::string(existing_ref);
    return store_secret(core::CredentialCategory::Imap, mailbox_id, trimmed);
}

AppResult<std::optional<std::string>> PelApp::secure_smtp_credential_ref(
    std::string_view mailbox_id, const std::optional<std::string>& new_credential,
    const std::optional<std::string>& existing_ref) {
    if (!new_credential) return existing_ref;
    if (core::text::is_blank(*new_credential)) {
        // Clearing the field clears the stored password; a failed delete leaves nothing referenced anyway.
        (void)credentials_->remove(
            core::CredentialKey{std::string(core::kCredentialService), core::CredentialCategory::Smtp,
                                std::string(mailbox_id)});
        return std::optional<std::string>{};
    }
    if (is_credential_ref(*new_credential)) return new_credential;
    PELLORA_APP_TRY(reference, store_secret(core::CredentialCategory::Smtp, mailbox_id,
                                            core::text::trim(*new_credential)));
    return std::optional<std::string>(std::move(reference));
}

}  // namespace pellora::app
