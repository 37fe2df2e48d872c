// The desktop keychain (the Secret Service of the session, through libsecret) as the core's
// credential store. One entry per key: service name = the key's service, user name = category word,
// a slash and the account. Secrets are stored byte for byte as given.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "credential.hpp"

namespace pellora::app {

class KeychainCredentialStore final : public core::CredentialStore {
public:
    // The two texts that address a key's entry.
    struct Entry {
        std::string service;
        std::string user;
    };
    // Fails ("keychain entry error: ...") for a key that cannot name an entry.
    static core::CoreResult<Entry> entry(const core::CredentialKey& key);

    core::CoreResult<void> put(const core::CredentialKey& key, std::string_view secret) override;
    core::CoreResult<std::optional<std::string>> get(const core::CredentialKey& key) override;
    core::CoreResult<void> remove(const core::CredentialKey& key) override;
};

// A text counts as a credential reference when it begins with "keychain://".
bool is_credential_ref(std::string_view text);

}  // namespace pellora::app
