// Notify-signal memory: memory candidates learnt from how the user answers notifications. A sender whose
// notifications are always ignored gets a block suggestion, one whose notifications are always opened a
// preference. No model is asked; the candidates wait for the user's review like any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "memory.hpp"
#include "notification.hpp"
#include "time.hpp"

namespace pellora::core {

struct AggregatorConfig {
    // The creator of every candidate made here; the de-duplication knows every "aggregator:notify_response_"
    // version as its own.
    std::string source_label = "aggregator:notify_response_v1";
    int64_t window_days = 30;
    // Notifications of one group inside the window before the group is judged.
    size_t min_responses = 5;
    // Upper bound of a confidence, used clamped into 0..1.
    float confidence_cap = 0.7f;

    static AggregatorConfig default_config() { return {}; }
};

struct NotifySignalCounts {
    size_t created = 0;
    // Groups of (mailbox, sender) in the window, those passed over included.
    size_t groups = 0;

    friend bool operator==(const NotifySignalCounts&, const NotifySignalCounts&) = default;
};

// What one aggregation would create: the pending candidates, in ascending (mailbox id, sender) order.
struct NotifySignalPlan {
    std::vector<MemoryCandidate> candidates;
    size_t groups = 0;
};

// `now` less the window; the earliest representable instant when the window reaches beyond it.
Timestamp notify_signal_cutoff(const AggregatorConfig& config, const Timestamp& now);

// 0.55 + 0.01 per signal (at most 20), no higher than the clamped cap; in 32-bit arithmetic.
float notify_signal_confidence(size_t signals, float confidence_cap);

// The candidates for the notifications shown at or after the cut-off (the store's listing, newest first),
// given every existing candidate. A group gets nothing when a candidate of the same kind for its sender
// is pending, or was rejected inside the window (so a rejection holds until the signals it saw have aged
// out, instead of coming back on the next tick).
NotifySignalPlan plan_notify_signal_candidates(std::span<const NotificationEvent> events,
                                               std::span<const MemoryCandidate> existing,
                                               const AggregatorConfig& config, const Timestamp& now);

// The latest cut-off that still keeps inside the window every notification and every rejection the
// plan was made from (the oldest of their times); the latest instant when there are none. On the same
// stored rows, a cut-off from the plan's own up to this one reads the same rows and plans the same.
Timestamp notify_signal_inputs_kept_until(std::span<const NotificationEvent> events,
                                          std::span<const MemoryCandidate> existing);

// Over the store: lists the window's notifications, then (only when there are any) the candidates still
// pending or rejected inside the window, and inserts each new candidate. A failing read ends the run
// before anything is created; a failing insert ends it and keeps the candidates inserted before. `Store` is
// the core's storage interface (any type with its three operations `list_notification_events_since`,
// `list_memory_candidates_pending_or_rejected_since` and `insert_memory_candidate`). `inputs_kept_until`,
// when given, receives what notify_signal_inputs_kept_until says of the rows read.
template <class Store>
CoreResult<NotifySignalCounts> aggregate_notify_signals(Store& store, const AggregatorConfig& config,
                                                        const Timestamp& now,
                                                        Timestamp* inputs_kept_until = nullptr) {
    const Timestamp cutoff = notify_signal_cutoff(config, now);
    CoreResult<std::vector<NotificationEvent>> events = store.list_notification_events_since(cutoff);
    if (!events) return std::unexpected(std::move(events.error()));
    if (events->empty()) {
        if (inputs_kept_until) *inputs_kept_until = notify_signal_inputs_kept_until({}, {});
        return NotifySignalCounts{};
    }
    // Only a pending candidate or one rejected inside the window can hold a group back (see
    // plan_notify_signal_candidates); the others, which pile up, are not read.
    CoreResult<std::vector<MemoryCandidate>> existing = store.list_memory_candidates_pending_or_rejected_since(cutoff);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (inputs_kept_until) *inputs_kept_until = notify_signal_inputs_kept_until(*events, *existing);

    NotifySignalPlan plan = plan_notify_signal_candidates(*events, *existing, config, now);
    NotifySignalCounts counts{0, plan.groups};
    for (const auto& candidate : plan.candidates) {
        if (auto inserted = store.insert_memory_candidate(candidate); !inserted)
            return std::unexpected(std::move(inserted.error()));
        ++counts.created;
    }
    return counts;
}

}  // namespace pellora::core
