// The first-scan summary: what the stored mail looks like before any AI work, from fixed keyword lists
// and counts alone.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "dto/snapshot.hpp"
#include "event.hpp"

namespace pellora::app::service {

inline constexpr std::array<std::string_view, 7> kDeadlineKeywords = {
    "截止", "到期", "deadline", "due", "expires", "before", "最后期限"};
inline constexpr std::array<std::string_view, 10> kBillOrCodeKeywords = {
    "账单", "对账单", "发票", "invoice", "receipt", "验证码", "校验码", "otp", "verification code", "code"};

// Whether any keyword occurs in the text, ASCII letters compared without case.
bool contains_any_keyword(std::string_view text, std::span<const std::string_view> keywords);

// The summary of the given mail, stamped now. The snapshot hands it the mail it has already read.
FirstScanSummaryDto first_scan_summary_of(std::span<const core::MailEvent> mail);

}  // namespace pellora::app::service
