// Small helpers shared by the mail service files: trimmed inputs, progress reports and the service's
// own validation errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "dto/mailboxes.hpp"
#include "service/core/app_error.hpp"
#include "service/core/pel_app.hpp"
#include "storage/core_storage.hpp"
#include "service/core/util.hpp"
#include "text.hpp"

namespace pellora::app::mail_service {

// The trimmed text, or nothing when it is absent or blank.
inline std::optional<std::string> non_empty(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return util::non_empty(*text);
}

inline bool blank(const std::optional<std::string>& text) { return !text || core::text::is_blank(*text); }

inline void report(const service::ProgressCallback& progress, const core::MailboxAccount& account,
                   std::string_view stage, std::optional<std::string> detail, bool done, bool ok) {
    service::progress(progress, account, stage, std::move(detail), done, ok);
}

// The audit actions of the user's own pause and resume of an account.
inline constexpr std::string_view kResumedByUser = "启用邮箱监听";
inline constexpr std::string_view kPausedByUser = "暂停邮箱监听";

inline AppError mailbox_not_found(std::string_view id) { return AppError::not_found(fmt::format("mailbox {}", id)); }

// Loads the account or fails with NotFound "mailbox {}".
inline AppResult<core::MailboxAccount> load_account(core::CoreStorage& store, std::string_view id) {
    auto account = store.get_mailbox_account(id);
    if (!account) return std::unexpected(AppError(account.error()));
    if (!*account) return std::unexpected(mailbox_not_found(id));
    return std::move(**account);
}

}  // namespace pellora::app::mail_service
