// How secrets are shown at the command boundary: never in the clear.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellora::app {

// The display form of a stored secret: "未配置" when it is blank after trimming; asterisks only for a secret
// of fewer than 16 characters (at least four, so a very short one does not show its length); from 16
// characters on its first 3 characters, 24 asterisks and its last 4. Characters are Unicode scalar values.
std::string mask_secret(std::string_view secret);

// A mailbox's stored credential as the interface may see it: a keychain reference as stored; anything else
// (a password kept in the record before the keychain held it) not at all, not even masked, so that no
// form can send its mask back as a new password.
std::optional<std::string> shown_credential_ref(std::string_view stored);

}  // namespace pellora::app
