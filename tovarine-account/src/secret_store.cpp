/*
 * Reads, writes and deletes tokens in the desktop keychain through libsecret's synchronous
 * password calls. An item is found by two string attributes: the service name, copied under a
 * mutex at the start of an operation, and the entry name. The operations share one schema and turn
 * a GError into plain text, freeing it on the way, so a caller gets strings and has no GLib object
 * to release.
 */
#include "secret_store.hpp"

#include <libsecret/secret.h>

#include <mutex>

namespace tovarine {

namespace {

const SecretSchema* token_schema() {
    // The attribute list ends at the null name. Static storage keeps the returned pointer valid
    // after the call.
    static const SecretSchema schema = {
        "com.tovarine.Account",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Takes ownership of `error`: the message is copied before the free, and a null error or message
// gives the fixed text.
std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "unknown keychain error";
    if (error) g_error_free(error);
    return text;
}

std::mutex service_mutex;
std::string& service_name() {
    static std::string name(kTokenService);
    return name;
}

// Returns a copy, so the lock is not held while a keychain call blocks.
std::string current_service() {
    std::lock_guard lock(service_mutex);
    return service_name();
}

}  // namespace

void SecretStore::set_service_for_testing(std::string service) {
    std::lock_guard lock(service_mutex);
    service_name() = std::move(service);
}

std::expected<std::string, std::string> SecretStore::load(std::string_view entry) const {
    const std::string service = current_service();
    const std::string account(entry);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(token_schema(), nullptr, &error, "service",
                                                            service.c_str(), "account", account.c_str(), nullptr);
    if (error) {
        if (value) secret_value_unref(value);
        return std::unexpected(take_message(error));
    }
    // A lookup without a match gives a null value and no error, so it needs its own text.
    if (!value) return std::unexpected(std::string("No matching entry found in secure storage"));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copied by length, so zero bytes inside survive, and before the unref, which may free the
    // bytes.
    std::string token(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return token;
}

std::expected<void, std::string> SecretStore::save(std::string_view entry, std::string_view token) const {
    const std::string service = current_service();
    const std::string account(entry);
    const std::string label = service + " " + account;
    // The size is passed because a string_view need not end in a zero byte.
    SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
    GError* error = nullptr;
    const gboolean ok = secret_password_store_binary_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                          value, nullptr, &error, "service", service.c_str(),
                                                          "account", account.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok || error) return std::unexpected(take_message(error));
    return {};
}

std::expected<void, std::string> SecretStore::clear() const {
    const std::string service = current_service();
    for (std::string_view entry : {kAccessEntry, kRefreshEntry}) {
        const std::string account(entry);
        GError* error = nullptr;
        // FALSE without an error: nothing was stored, which counts as deleted.
        secret_password_clear_sync(token_schema(), nullptr, &error, "service", service.c_str(), "account",
                                   account.c_str(), nullptr);
        if (error) return std::unexpected(take_message(error));
    }
    return {};
}

}  // namespace tovarine
