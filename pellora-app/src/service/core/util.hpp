// Small helpers many service operations share: text inputs, hashes, model replies, sync progress.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dto/mailboxes.hpp"
#include "audit.hpp"
#include "focus.hpp"
#include "mailbox.hpp"
#include "service/core/app_error.hpp"

namespace pellora::app {

namespace util {
// The trimmed text, or Validation "{label}不能为空" when nothing is left.
AppResult<std::string> required(std::string_view text, std::string_view label);
// The trimmed text, or nothing when it is blank.
std::optional<std::string> non_empty(std::string_view text);
// The same for an optional text: nothing stays nothing.
std::optional<std::string> non_empty_opt(const std::optional<std::string>& text);
// The trimmed text, or the fallback unchanged when it is blank.
std::string value_or(std::string_view text, std::string_view fallback);
// Nothing, or Validation "{label}不能包含控制字符（如换行）" when a host or address holds one: a line break in
// one would be refused only when it is used, or read as a second line by the peer.
AppResult<void> no_control_characters(std::string_view text, std::string_view label);
// The first Unicode character, or "记" for the empty text.
std::string first_char(std::string_view text);
// The text with `&`, `<` and `>` written as character references, so that markup reads it as text.
std::string escaped_markup(std::string_view text);
// A count as the interface's 32-bit number, held at its largest value rather than wrapping.
inline uint32_t saturated_u32(uint64_t n) {
    return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}
}  // namespace util

namespace service {

// SHA-256 of the UTF-8 bytes as 64 lowercase hexadecimal digits.
std::string hash_string(std::string_view text);
std::string default_language_preference();
// A string argument, trimmed; Validation "缺少参数 {name}" when absent, not a string or blank.
AppResult<std::string> json_str(const nlohmann::json& args, std::string_view name);
// choices[0].message.content of a chat-completions reply, trimmed and not blank.
AppResult<std::string> openai_first_choice_content(const nlohmann::json& reply);
// The JSON object text inside a model's reply (the whole reply, or from its first "{" to its last "}").
AppResult<std::string> extract_json_object(std::string_view output);

// Receives every progress report of a mailbox sync; called on the syncing thread.
using ProgressCallback = std::shared_ptr<const std::function<void(SyncProgressDto)>>;

void progress(const ProgressCallback& callback, const core::MailboxAccount& account, std::string_view stage,
              std::optional<std::string> detail, bool done, bool ok);
// Discards every report (the background tick has no listener).
ProgressCallback noop_progress();

// The bare, ASCII-lower-cased address of a From value: the text inside its last "<...>" pair when that
// is not blank, else the whole trimmed text.
std::string sender_identity(std::string_view sender);

// The hash of the projects' full JSON forms, in the given order; none for an empty list.
AppResult<std::optional<std::string>> focus_context_hash(std::span<const core::FocusProject> projects);

}  // namespace service

namespace views {
// The one display form of a stored secret; never the secret itself.
std::string mask_secret(std::string_view secret);
std::string_view audit_target_label(core::AuditTargetType type, const core::AuditLog& log);
}  // namespace views

}  // namespace pellora::app
