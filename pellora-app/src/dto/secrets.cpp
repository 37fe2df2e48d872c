#include "dto/secrets.hpp"

#include <algorithm>

#include "credential.hpp"
#include "text.hpp"

namespace pellora::app {

namespace {
constexpr size_t kShownFrom = 16;
}

std::string mask_secret(std::string_view secret) {
    namespace text = core::text;
    const std::string_view s = text::trim(secret);
    if (s.empty()) return "未配置";
    const size_t n = text::char_count(s);
    if (n < kShownFrom) return std::string(std::max<size_t>(n, 4), '*');
    std::string out(text::take_chars(s, 3));
    out.append(24, '*');
    out.append(s.substr(text::char_offset(s, n - 4)));
    return out;
}

std::optional<std::string> shown_credential_ref(std::string_view stored) {
    // Only a reference that parses as one is shown; a password that merely starts like one is not.
    if (stored.starts_with("keychain://") && core::CredentialKey::from_ref(stored)) return std::string(stored);
    return std::nullopt;
}

}  // namespace pellora::app
