// Start-up pieces that need no display.
#pragma once

namespace pellora::desktop {

inline constexpr const char* kAccountUrlVariable = "PELLORA_TOVARINE_ACCOUNT_URL";
inline constexpr const char* kCloudUrlVariable = "PELLORA_TOVARINE_PELLORA_URL";
inline constexpr const char* kDefaultAccountUrl = "https://account.tovarine.com";
inline constexpr const char* kDefaultCloudUrl = "https://pellora.tovarine.com";

// Sets each cloud endpoint variable to its default when it is unset or empty; any other value, blanks
// included, stays.
void apply_environment_defaults();

}  // namespace pellora::desktop
