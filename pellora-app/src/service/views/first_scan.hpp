// The first-scan summary: what the stored mail looks like before any AI work, from fixed keyword lists
// and counts alone.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dto/snapshot.hpp"
#include "event.hpp"
#include "service/core/app_error.hpp"
#include "storage/core_storage.hpp"

namespace pellora::app::service {

inline constexpr const std::array<std::string_view, 7>& kDeadlineKeywords = core::kMailDeadlineKeywords;
inline constexpr const std::array<std::string_view, 10>& kBillOrCodeKeywords = core::kMailBillOrCodeKeywords;

// Whether any keyword occurs in the text, ASCII letters compared without case.
bool contains_any_keyword(std::string_view text, std::span<const std::string_view> keywords);

// The summary from the store's tallies (every mail counted, none read but the few listed), stamped now.
AppResult<FirstScanSummaryDto> first_scan_summary_from_store(core::CoreStorage& store);
// The same over day tallies the caller has read from the store already.
AppResult<FirstScanSummaryDto> first_scan_summary_from_store(core::CoreStorage& store,
                                                             std::span<const core::MailDayTally> days);
// The summary from parts the store gives: the day tallies, the top senders and the missed mails' ids.
FirstScanSummaryDto first_scan_summary_from(std::span<const core::MailDayTally> days,
                                            std::span<const core::MailSenderCount> top_senders,
                                            std::vector<std::string> maybe_missed);
// The summary of the given mail, worked out from the mail itself.
FirstScanSummaryDto first_scan_summary_of(std::span<const core::MailEvent> mail);

}  // namespace pellora::app::service
