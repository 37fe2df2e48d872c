/*
 * Turns credential keys into reference texts and back, and keeps secrets in memory under those
 * texts. Both directions share one name table: a category is written under a single name, while an
 * alias is accepted on reading. Each store call takes the mutex, asks entry_key for the map key
 * and only then touches the map, so a key that to_ref refuses never reaches it. After a caught
 * failure the poisoned flag turns later calls away.
 */
#include "credential.hpp"

#include <array>
#include <exception>
#include <vector>

#include "text.hpp"

namespace pellora::core {

namespace {

constexpr std::string_view kRefPrefix = "keychain://";

struct CategoryNames {
    std::string_view name;
    std::string_view alias;  // empty when the category has none
};
// The row number is the enum value: category_name indexes with it and
// credential_category_from_segment casts it back, so rows must stay in the order of
// CredentialCategory.
constexpr std::array<CategoryNames, 9> kCategoryNames{{
    {"imap", "imap_password"},
    {"smtp", "smtp_password"},
    {"ai_capable", "ai_capable_key"},
    {"ai_fast", "ai_fast_key"},
    {"ai_vision", "ai_vision_key"},
    {"webhook_url", ""},
    {"webhook_secret", ""},
    {"webhook_config", ""},
    {"app_settings", "app_settings_blob"},
}};

CoreError poisoned_error() { return CoreError::storage("credential store lock poisoned"); }

}  // namespace

std::string_view category_name(CredentialCategory category) {
    return kCategoryNames[static_cast<size_t>(category)].name;
}

CoreResult<CredentialCategory> credential_category_from_segment(std::string_view segment) {
    auto trimmed = text::trim(segment);
    for (size_t i = 0; i < kCategoryNames.size(); ++i) {
        const auto& names = kCategoryNames[i];
        if (trimmed == names.name || (!names.alias.empty() && trimmed == names.alias))
            return static_cast<CredentialCategory>(i);
    }
    return std::unexpected(CoreError::validation("unknown credential category: " + std::string(trimmed)));
}

CoreResult<std::string> CredentialKey::to_ref() const {
    if (text::is_blank(account)) return std::unexpected(CoreError::validation("credential account is required"));
    if (account.find('/') != std::string::npos)
        return std::unexpected(CoreError::validation("credential account must not contain /"));
    if (text::trim(account).size() != account.size())
        return std::unexpected(CoreError::validation("credential account must not have surrounding white space"));
    std::string ref(kRefPrefix);
    ref += service;
    ref += '/';
    ref += category_name(category);
    ref += '/';
    ref += account;
    return ref;
}

CoreResult<CredentialKey> CredentialKey::from_ref(std::string_view ref) {
    auto trimmed = text::trim(ref);
    if (!trimmed.starts_with(kRefPrefix))
        return std::unexpected(CoreError::validation("credential ref must start with keychain://"));
    auto rest = trimmed.substr(kRefPrefix.size());
    std::vector<std::string_view> pieces;
    // Empty pieces are kept, so a doubled or trailing slash changes the count: pellora/imap/me is
    // cut at 7 and 12 into three pieces, while pellora/imap/me/ gives four and is refused.
    for (size_t start = 0;;) {
        auto slash = rest.find('/', start);
        pieces.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (pieces.size() != 3)
        return std::unexpected(CoreError::validation("credential ref must be keychain://service/category/account"));
    if (pieces[0] != kCredentialService)
        return std::unexpected(CoreError::validation("unsupported credential service: " + std::string(pieces[0])));
    // The split leaves no slash in the account and the trim no outer white space, so a parsed key
    // meets the conditions of to_ref. An alias is not kept: pellora/imap_password/me is written
    // back as pellora/imap/me.
    auto account = text::trim(pieces[2]);
    if (account.empty()) return std::unexpected(CoreError::validation("credential account is required"));
    auto category = credential_category_from_segment(pieces[1]);
    if (!category) return std::unexpected(category.error());
    return CredentialKey{std::string(kCredentialService), *category, std::string(account)};
}

CoreResult<std::string> InMemoryCredentialStore::entry_key(const CredentialKey& key) const {
    if (poisoned_) return std::unexpected(poisoned_error());
    return key.to_ref();
}

// A failure inside a map operation (allocation) leaves the map in doubt, so the store stops serving.
CoreResult<void> InMemoryCredentialStore::put(const CredentialKey& key, std::string_view secret) {
    std::lock_guard lock(mutex_);
    auto ref = entry_key(key);
    if (!ref) return std::unexpected(ref.error());
    try {
        secrets_.insert_or_assign(std::move(*ref), std::string(secret));
    } catch (const std::exception&) {
        poisoned_ = true;
        return std::unexpected(poisoned_error());
    }
    return {};
}

CoreResult<std::optional<std::string>> InMemoryCredentialStore::get(const CredentialKey& key) {
    std::lock_guard lock(mutex_);
    auto ref = entry_key(key);
    if (!ref) return std::unexpected(ref.error());
    try {
        auto it = secrets_.find(*ref);
        if (it == secrets_.end()) return std::optional<std::string>{};
        // Copies the secret while the mutex is held, so a later put or remove cannot change what
        // the caller received.
        return std::optional<std::string>{it->second};
    } catch (const std::exception&) {
        poisoned_ = true;
        return std::unexpected(poisoned_error());
    }
}

CoreResult<void> InMemoryCredentialStore::remove(const CredentialKey& key) {
    std::lock_guard lock(mutex_);
    auto ref = entry_key(key);
    if (!ref) return std::unexpected(ref.error());
    // Erasing by key allocates nothing, so this call has no try block.
    secrets_.erase(*ref);
    return {};
}

}  // namespace pellora::core
