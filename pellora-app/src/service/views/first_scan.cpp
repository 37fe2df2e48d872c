/*
 * Builds the first-scan summary: how many mails there are, how many carry a deadline or a bill
 * hint, who the top senders are and which mails may have been missed. The parts come either from
 * the store, as tallies and short lists, or from a span of mails worked over in memory. Both ways
 * end in first_scan_summary_from, which does the adding, the cutting to length and the time stamp,
 * so their results have the same form.
 */
#include "service/views/first_scan.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "service/views/steps.hpp"
#include "text.hpp"
#include "time.hpp"

namespace pellora::app {

namespace {

constexpr size_t kTopSenders = 5;
constexpr size_t kMaybeMissed = 12;
// A mail is listed as maybe missed only when its sender wrote at least this many.
constexpr uint64_t kMissedSenderMails = 2;

}  // namespace

namespace service {

// The text is lowered once, each keyword as it is tried; bytes outside ASCII must match as they
// are. An empty list gives false, while an empty keyword is found in every text.
bool contains_any_keyword(std::string_view text, std::span<const std::string_view> keywords) {
    const std::string lowered = core::text::ascii_lowercase(text);
    return std::ranges::any_of(keywords, [&](std::string_view keyword) {
        return lowered.find(core::text::ascii_lowercase(keyword)) != std::string::npos;
    });
}

FirstScanSummaryDto first_scan_summary_from(std::span<const core::MailDayTally> days,
                                            std::span<const core::MailSenderCount> top_senders,
                                            std::vector<std::string> maybe_missed) {
    FirstScanSummaryDto out;
    // Summed in 64 bits and clamped only at the end. A tally with both hints adds to both counts:
    // 3 such mails and 2 with no hint give scanned 5, deadline 3, bill 3.
    uint64_t scanned = 0, deadline = 0, bill = 0;
    for (const auto& t : days) {
        scanned += t.mails;
        if (t.hints.deadline) deadline += t.mails;
        if (t.hints.bill) bill += t.mails;
    }
    out.scanned_count = util::saturated_u32(scanned);
    out.deadline_hint_count = util::saturated_u32(deadline);
    out.bill_or_otp_count = util::saturated_u32(bill);
    for (const auto& s : top_senders) {
        if (out.top_senders.size() >= kTopSenders) break;
        out.top_senders.push_back({s.identity, util::saturated_u32(s.mails), s.last_seen});
    }
    out.maybe_missed = std::move(maybe_missed);
    if (out.maybe_missed.size() > kMaybeMissed) out.maybe_missed.resize(kMaybeMissed);
    out.generated_at = core::time::now();
    return out;
}

AppResult<FirstScanSummaryDto> first_scan_summary_from_store(core::CoreStorage& store) {
    PELLORA_APP_TRY(days, store.list_mail_day_tallies());
    return first_scan_summary_from_store(store, days);
}

AppResult<FirstScanSummaryDto> first_scan_summary_from_store(core::CoreStorage& store,
                                                             std::span<const core::MailDayTally> days) {
    PELLORA_APP_TRY(senders, store.top_mail_senders(kTopSenders));
    // The minimum of mails per sender is applied here; first_scan_summary_from only cuts the list
    // to length.
    PELLORA_APP_TRY(missed, store.list_hinted_mail_without_ai(kMissedSenderMails, kMaybeMissed));
    return first_scan_summary_from(days, senders, std::move(missed));
}

FirstScanSummaryDto first_scan_summary_of(std::span<const core::MailEvent> mail) {
    const auto days = core::mail_day_tallies_of(mail);
    const auto senders = core::top_mail_senders_of(mail, kTopSenders);
    return first_scan_summary_from(days, senders, core::hinted_mail_without_ai_of(mail, kMissedSenderMails, kMaybeMissed));
}

}  // namespace service

AppResult<FirstScanSummaryDto> ViewSteps::compute_first_scan_summary(PelApp& app) {
    return service::first_scan_summary_from_store(*app.storage());
}

AppResult<FirstScanSummaryDto> PelApp::first_scan_summary() {
    return ViewSteps::compute_first_scan_summary(*this);
}

}  // namespace pellora::app
