#include "memory_aggregator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "text.hpp"

namespace pellora::core {

namespace {

constexpr std::string_view kAggregatorRunPrefix = "aggregator:notify_response_";
constexpr int64_t kSecondsPerDay = 86400;

struct GroupCounts {
    size_t total = 0;
    size_t opened = 0;
    size_t dismissed = 0;
    size_t snoozed = 0;
    size_t timeout = 0;
    size_t unanswered = 0;
    // The last-listed, that is the oldest, notification of the group.
    std::string event_id;
};

// A candidate of the aggregator's own for this sender and kind that still stands: waiting for review, or
// turned down by the user while the signals that led to it are still inside the window.
bool already_proposed(std::span<const MemoryCandidate> existing, MemoryKind kind, std::string_view sender,
                      const Timestamp& cutoff) {
    for (const auto& c : existing) {
        if (c.kind != kind || !c.created_by_run_id.starts_with(kAggregatorRunPrefix)) continue;
        if (c.title.find(sender) == std::string::npos) continue;
        if (c.status == MemoryCandidateStatus::Pending) return true;
        if (c.status == MemoryCandidateStatus::Rejected && c.reviewed_at.value_or(c.created_at) >= cutoff)
            return true;
    }
    return false;
}

}  // namespace

Timestamp notify_signal_cutoff(const AggregatorConfig& config, const Timestamp& now) {
    // A window beyond the representable range reaches back to the earliest instant; a negative one
    // beyond it looks only at the latest, so nothing is in it.
    const Timestamp earliest = Timestamp::from_unix(Timestamp::kMinUnixSeconds).value_or(Timestamp{});
    const Timestamp latest = Timestamp::from_unix(Timestamp::kMaxUnixSeconds, 999999999).value_or(now);
    if (config.window_days > std::numeric_limits<int64_t>::max() / kSecondsPerDay) return earliest;
    if (config.window_days < std::numeric_limits<int64_t>::min() / kSecondsPerDay) return latest;
    auto cutoff = now.sub_seconds(config.window_days * kSecondsPerDay);
    if (cutoff) return *cutoff;
    return config.window_days > 0 ? earliest : latest;
}

Timestamp notify_signal_inputs_kept_until(std::span<const NotificationEvent> events,
                                          std::span<const MemoryCandidate> existing) {
    Timestamp kept = Timestamp::from_unix(Timestamp::kMaxUnixSeconds, 999999999).value_or(Timestamp{});
    for (const auto& e : events) kept = std::min(kept, e.shown_at);
    // A pending candidate holds its group back whatever the cut-off; a rejected one while its review is
    // inside the window.
    for (const auto& c : existing)
        if (c.status == MemoryCandidateStatus::Rejected)
            kept = std::min(kept, c.reviewed_at.value_or(c.created_at));
    return kept;
}

float notify_signal_confidence(size_t signals, float confidence_cap) {
    // A cap that is not a number leaves the confidence uncapped (it never exceeds 0.75).
    const float cap = std::isnan(confidence_cap) ? 1.0f : std::clamp(confidence_cap, 0.0f, 1.0f);
    const float confidence = 0.55f + 0.01f * static_cast<float>(std::min<size_t>(signals, 20));
    return confidence > cap ? cap : confidence;
}

NotifySignalPlan plan_notify_signal_candidates(std::span<const NotificationEvent> events,
                                               std::span<const MemoryCandidate> existing,
                                               const AggregatorConfig& config, const Timestamp& now) {
    // Ordered by (mailbox id, sender) as bytes, so the same data always yields the same candidates in the
    // same order.
    std::map<std::pair<std::string, std::string>, GroupCounts> groups;
    for (const auto& e : events) {
        if (text::is_blank(e.sender)) continue;
        GroupCounts& g = groups[{e.mailbox_id, e.sender}];
        ++g.total;
        if (!e.user_action) {
            ++g.unanswered;
        } else {
            switch (*e.user_action) {
                case NotificationUserAction::Opened:
                    ++g.opened;
                    break;
                case NotificationUserAction::Dismissed:
                    ++g.dismissed;
                    break;
                case NotificationUserAction::Snoozed:
                    ++g.snoozed;
                    break;
                case NotificationUserAction::Timeout:
                    ++g.timeout;
                    break;
            }
        }
        g.event_id = e.event_id;
    }

    const Timestamp cutoff = notify_signal_cutoff(config, now);
    NotifySignalPlan plan;
    plan.groups = groups.size();
    for (const auto& [key, g] : groups) {
        const std::string& sender = key.second;
        if (g.total < config.min_responses) continue;
        if (g.opened == 0 && g.dismissed == 0 && g.snoozed == 0 && g.timeout == 0) continue;
        const size_t ignored = g.dismissed + g.timeout;

        MemoryCandidateDraft draft;
        if (g.opened == 0 && g.snoozed == 0 && ignored >= 3) {
            draft.kind = MemoryKind::RuleHint;
            draft.proposed_action = ProposedMemoryAction::CreateRuleHint;
            draft.title = fmt::format("建议屏蔽 / 降权：{}", sender);
            draft.summary =
                fmt::format("近 30 天内对此发件人的提醒被连续忽略 {} 次（dismissed {} + timeout {}）。",
                            ignored, g.dismissed, g.timeout);
            draft.confidence = notify_signal_confidence(ignored, config.confidence_cap);
        } else if (g.opened >= 3 && g.dismissed == 0 && g.snoozed == 0 && g.timeout == 0) {
            draft.kind = MemoryKind::Preference;
            draft.proposed_action = ProposedMemoryAction::Remember;
            draft.title = fmt::format("用户即时处理：{}", sender);
            draft.summary = fmt::format("近 30 天内对此发件人的提醒全部被立即打开（共 {} 次）。", g.opened);
            draft.confidence = notify_signal_confidence(g.opened, config.confidence_cap);
        } else {
            continue;
        }
        if (already_proposed(existing, draft.kind, sender, cutoff)) continue;
        plan.candidates.push_back(
            MemoryCandidate::from_draft(g.event_id, config.source_label, std::move(draft)));
    }
    return plan;
}

}  // namespace pellora::core
