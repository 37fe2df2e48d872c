#include "service/first_scan.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "service/pel_app.hpp"
#include "service/thread_lines.hpp"
#include "text.hpp"
#include "time.hpp"

namespace pellora::app {

namespace service {

namespace {

// Both keyword lists looked for in one pass over a text whose ASCII letters are already lowered (the
// keywords are): at each byte only the keywords that begin with it are compared, so CJK text, whose
// lead bytes repeat constantly, does not set off a comparison at every character.
class KeywordScan {
public:
    struct Found {
        bool deadline = false;
        bool bill = false;
    };

    KeywordScan() {
        for (std::string_view k : kDeadlineKeywords) by_first_[static_cast<unsigned char>(k[0])].push_back({k, true});
        for (std::string_view k : kBillOrCodeKeywords) by_first_[static_cast<unsigned char>(k[0])].push_back({k, false});
        for (size_t b = 0; b < by_first_.size(); ++b) starts_[b] = !by_first_[b].empty();
    }

    Found in(std::string_view lowered) const {
        Found found;
        for (size_t i = 0; i < lowered.size() && !(found.deadline && found.bill); ++i) {
            if (!starts_[static_cast<unsigned char>(lowered[i])]) continue;
            for (const Keyword& k : by_first_[static_cast<unsigned char>(lowered[i])]) {
                // Every keyword has two bytes or more; the second sorts out nearly every CJK candidate.
                if (i + 1 >= lowered.size() || lowered[i + 1] != k.text[1]) continue;
                if ((k.deadline ? found.deadline : found.bill) || lowered.compare(i, k.text.size(), k.text) != 0)
                    continue;
                (k.deadline ? found.deadline : found.bill) = true;
            }
        }
        return found;
    }

private:
    struct Keyword {
        std::string_view text;
        bool deadline;  // else a bill or code keyword
    };
    std::array<std::vector<Keyword>, 256> by_first_;
    std::array<bool, 256> starts_{};
};

constexpr bool all_lowered(std::span<const std::string_view> keywords) {
    for (std::string_view k : keywords)
        for (char c : k)
            if (c >= 'A' && c <= 'Z') return false;
    return true;
}
static_assert(all_lowered(kDeadlineKeywords) && all_lowered(kBillOrCodeKeywords));
constexpr bool all_two_bytes_or_more(std::span<const std::string_view> keywords) {
    for (std::string_view k : keywords)
        if (k.size() < 2) return false;
    return true;
}
static_assert(all_two_bytes_or_more(kDeadlineKeywords) && all_two_bytes_or_more(kBillOrCodeKeywords));

}  // namespace

bool contains_any_keyword(std::string_view text, std::span<const std::string_view> keywords) {
    const std::string lowered = core::text::ascii_lowercase(text);
    return std::ranges::any_of(keywords, [&](std::string_view keyword) {
        return lowered.find(core::text::ascii_lowercase(keyword)) != std::string::npos;
    });
}

}  // namespace service

namespace {

constexpr size_t kTopSenders = 5;
constexpr size_t kMaybeMissed = 12;

void bump(uint32_t& count) {
    if (count < std::numeric_limits<uint32_t>::max()) ++count;
}

}  // namespace

namespace service {

FirstScanSummaryDto first_scan_summary_of(std::span<const core::MailEvent> mail) {
    // Each sender's count over all stored mail, and the sender of each mail.
    std::map<std::string, FirstScanSenderDto, std::less<>> senders;
    std::vector<const FirstScanSenderDto*> sender_of;
    sender_of.reserve(mail.size());
    for (const auto& e : mail) {
        std::string identity = service::sender_identity(e.sender);
        auto it = senders.find(identity);
        if (it == senders.end()) {
            FirstScanSenderDto sender{identity, 0, e.received_at};
            it = senders.emplace(std::move(identity), std::move(sender)).first;
        } else {
            it->second.last_seen = std::max(it->second.last_seen, e.received_at);
        }
        bump(it->second.count);
        sender_of.push_back(&it->second);
    }

    FirstScanSummaryDto out;
    out.scanned_count = static_cast<uint32_t>(std::min<size_t>(mail.size(), std::numeric_limits<uint32_t>::max()));
    std::string text;  // the subject and preview, ASCII letters lowered; one buffer for every mail
    static const KeywordScan keywords;
    for (size_t i = 0; i < mail.size(); ++i) {
        const core::MailEvent& e = mail[i];
        text.assign(e.subject);
        text += ' ';
        if (e.body_preview) text += *e.body_preview;
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const auto [deadline, bill] = keywords.in(text);
        if (deadline) bump(out.deadline_hint_count);
        if (bill) bump(out.bill_or_otp_count);
        if ((deadline || bill) && !e.ai_processed_at && sender_of[i]->count >= 2) out.maybe_missed.push_back(e.id);
    }

    for (auto& [identity, sender] : senders) out.top_senders.push_back(std::move(sender));
    std::ranges::sort(out.top_senders, [](const FirstScanSenderDto& a, const FirstScanSenderDto& b) {
        if (a.count != b.count) return a.count > b.count;
        return a.last_seen > b.last_seen;
    });
    if (out.top_senders.size() > kTopSenders) out.top_senders.resize(kTopSenders);
    std::ranges::sort(out.maybe_missed);
    if (out.maybe_missed.size() > kMaybeMissed) out.maybe_missed.resize(kMaybeMissed);
    out.generated_at = core::time::now();
    return out;
}

}  // namespace service

AppResult<FirstScanSummaryDto> PelApp::compute_first_scan_summary() {
    auto events = storage()->list_mail_events_without_bodies();  // the summary reads no body
    if (!events) return std::unexpected(AppError(events.error()));
    return service::first_scan_summary_of(*events);
}

AppResult<FirstScanSummaryDto> PelApp::first_scan_summary() { return compute_first_scan_summary(); }

}  // namespace pellora::app
