// The account client's token store: the access and the refresh token as two entries of the desktop
// keychain (Secret Service) under one service name of the account client's own. The sync client opens a
// store of its own over the same entries.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tovarine {

inline constexpr std::string_view kTokenService = "tovarine-account";
inline constexpr std::string_view kAccessEntry = "access_token";
inline constexpr std::string_view kRefreshEntry = "refresh_token";

class SecretStore {
public:
    SecretStore() = default;

    // The keychain client's own text on failure; a missing entry is a failure too.
    std::expected<std::string, std::string> load_access() const { return load(kAccessEntry); }
    std::expected<std::string, std::string> load_refresh() const { return load(kRefreshEntry); }
    std::expected<void, std::string> save_access(std::string_view token) const { return save(kAccessEntry, token); }
    std::expected<void, std::string> save_refresh(std::string_view token) const { return save(kRefreshEntry, token); }
    // Deletes both entries; an entry that is not there counts as deleted.
    std::expected<void, std::string> clear() const;

    // Tests that share one keyring across processes give each process entries of its own; the program
    // never calls this and always uses `kTokenService`.
    static void set_service_for_testing(std::string service);

private:
    std::expected<std::string, std::string> load(std::string_view entry) const;
    std::expected<void, std::string> save(std::string_view entry, std::string_view token) const;
};

}  // namespace tovarine
