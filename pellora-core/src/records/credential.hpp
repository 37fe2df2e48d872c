// Credential references (keychain://service/category/account) and the port that keeps the secrets.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace pellora::core {

// The keychain service word of every reference the system makes.
inline constexpr std::string_view kCredentialService = "pellora";

enum class CredentialCategory : uint8_t {
    Imap,
    Smtp,
    AiCapable,
    AiFast,
    AiVision,
    WebhookUrl,
    WebhookSecret,
    WebhookConfig,
    AppSettings,
};

// The name written into references: "imap", ..., "app_settings".
std::string_view category_name(CredentialCategory category);
// The written name or its longer alias ("imap_password", "ai_fast_key", ...), after trimming.
CoreResult<CredentialCategory> credential_category_from_segment(std::string_view segment);

struct CredentialKey {
    std::string service;
    CredentialCategory category = CredentialCategory::Imap;
    std::string account;

    // The reference text. Refuses a blank account, or one that holds "/" or surrounding white space: such a
    // reference would not parse back to the same key, so its secret could never be found again.
    CoreResult<std::string> to_ref() const;
    static CoreResult<CredentialKey> from_ref(std::string_view ref);

    friend bool operator==(const CredentialKey&, const CredentialKey&) = default;
};

// Where secrets live. Implementations are shared by every thread of the service.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Replaces any secret stored under the key.
    virtual CoreResult<void> put(const CredentialKey& key, std::string_view secret) = 0;
    // Nothing (not an error) when no secret is stored under the key.
    virtual CoreResult<std::optional<std::string>> get(const CredentialKey& key) = 0;
    // Removing a key that holds nothing succeeds.
    virtual CoreResult<void> remove(const CredentialKey& key) = 0;
};

// Secrets in memory only, for running without a keychain. One mutex guards the map for each whole call.
class InMemoryCredentialStore final : public CredentialStore {
public:
    CoreResult<void> put(const CredentialKey& key, std::string_view secret) override;
    CoreResult<std::optional<std::string>> get(const CredentialKey& key) override;
    CoreResult<void> remove(const CredentialKey& key) override;

private:
    // Called with the mutex held: the map key, or the error that ends the call.
    CoreResult<std::string> entry_key(const CredentialKey& key) const;

    std::mutex mutex_;
    // Set when a map operation failed part-way; every later call then refuses to touch the map.
    bool poisoned_ = false;
    std::map<std::string, std::string, std::less<>> secrets_;
};

}  // namespace pellora::core
