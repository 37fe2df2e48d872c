// What the snapshot and the first tick read of the agent's tables, worked out from the full listings (see
// core_storage.hpp): the rules a store's cheaper reads must follow.
#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_set>

#include "storage/core_storage.hpp"

namespace pellora::core {

// Each CoreStorage method here loads a listing through another method, passes a failure on as the
// result, and otherwise filters, cuts or counts the rows in memory. The counting methods hand the
// loaded rows to free functions that take a span, so the same grouping can be applied to rows that
// did not come from a store. Three comparators give asks, candidates and wakeups a strict order in
// which the smaller id settles equal times, so rows with different ids never tie.
bool agent_ask_newer(const AgentAsk& a, const AgentAsk& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
}

bool memory_candidate_newer(const MemoryCandidate& a, const MemoryCandidate& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id < b.id;
}

// Runs the opposite way in time to the two orders above: the earliest wake_at comes first, while
// ties still go to the smaller id.
bool agent_wakeup_sooner(const AgentWakeup& a, const AgentWakeup& b) {
    return a.wake_at != b.wake_at ? a.wake_at < b.wake_at : a.id < b.id;
}

CoreResult<std::vector<ReminderTask>> CoreStorage::list_reminder_tasks_for_events(
    std::span<const std::string> event_ids) {
    auto tasks = list_reminder_tasks();
    if (!tasks) return tasks;
    // The set holds views into the caller's strings, which outlive this call. Repeated ids
    // collapse, and an empty span leaves no task.
    const std::unordered_set<std::string_view> wanted(event_ids.begin(), event_ids.end());
    std::erase_if(*tasks, [&](const ReminderTask& t) { return !wanted.contains(t.event_id); });
    return tasks;
}

CoreResult<std::vector<ReminderTask>> CoreStorage::list_newest_reminder_tasks(uint64_t limit) {
    auto tasks = list_reminder_tasks();
    if (!tasks) return tasks;
    // There is no sort here: the rows kept are the head of list_reminder_tasks, so which tasks
    // count as newest follows from that listing's order.
    if (tasks->size() > limit) tasks->resize(limit);
    return tasks;
}

CoreResult<std::vector<ReminderTask>> CoreStorage::list_reminder_tasks_scheduled_since(const Timestamp& since) {
    auto tasks = list_reminder_tasks();
    if (!tasks) return tasks;
    std::erase_if(*tasks, [&](const ReminderTask& t) { return t.scheduled_at < since; });
    return tasks;
}

// Keyset paging: the caller passes the scheduled_at and id of the last row it has, and gets the
// rows that sort strictly after it. Filtering has to come before the cut, or a page could come
// back short while matching rows remain.
CoreResult<std::vector<ReminderTask>> CoreStorage::list_reminder_task_page(std::optional<ReminderStatus> status,
                                                                          const std::optional<ReminderPageKey>& after,
                                                                          uint64_t limit) {
    auto tasks = list_reminder_tasks();
    if (!tasks) return tasks;
    std::erase_if(*tasks, [&](const ReminderTask& t) {
        if (status && t.status != *status) return true;
        if (!after) return false;
        // This must mirror the sort below, latest time first and then ascending id. With a key of
        // 10:00 and "b", a task at 11:00 is dropped, as are "a" and "b" at 10:00, while "c" at
        // 10:00 and everything at 09:00 stay.
        return t.scheduled_at != after->scheduled_at ? t.scheduled_at > after->scheduled_at : t.id <= after->id;
    });
    std::sort(tasks->begin(), tasks->end(), [](const ReminderTask& a, const ReminderTask& b) {
        return a.scheduled_at != b.scheduled_at ? a.scheduled_at > b.scheduled_at : a.id < b.id;
    });
    if (tasks->size() > limit) tasks->resize(limit);
    return tasks;
}

CoreResult<std::map<ReminderStatus, uint64_t>> CoreStorage::count_reminder_tasks_by_status() {
    auto tasks = list_reminder_tasks();
    if (!tasks) return std::unexpected(tasks.error());
    std::map<ReminderStatus, uint64_t> out;
    // A status that no task has gets no entry, so a reader must take a missing key as zero.
    for (const auto& t : *tasks) ++out[t.status];
    return out;
}

CoreResult<std::vector<ReminderTask>> CoreStorage::list_due_reminders_to_try(const Timestamp& now,
                                                                             uint32_t retry_limit) {
    auto due = list_due_reminders(now);
    if (!due) return due;
    // The limit is exclusive: with 3, tasks with 0 to 2 retries stay and one with 3 goes. A limit
    // of 0 leaves nothing.
    std::erase_if(*due, [&](const ReminderTask& t) { return t.retry_count >= retry_limit; });
    return due;
}

std::vector<NotificationResponseCount> notification_response_counts_of(std::span<const NotificationEvent> events) {
    // The sender views point into events, so strings are copied only once per group. Events
    // without a user action form their own group, which sorts ahead of the sender's other groups.
    std::map<std::pair<std::string_view, std::optional<NotificationUserAction>>, uint64_t> counts;
    for (const auto& e : events) ++counts[{e.sender, e.user_action}];
    std::vector<NotificationResponseCount> out;
    out.reserve(counts.size());
    for (const auto& [key, n] : counts) out.push_back({std::string(key.first), key.second, n});
    return out;
}

std::vector<MemoryCandidateCount> memory_candidate_counts_of(std::span<const MemoryCandidate> candidates) {
    std::map<std::pair<MemoryCandidateStatus, MemoryKind>, uint64_t> counts;
    for (const auto& c : candidates) ++counts[{c.status, c.kind}];
    std::vector<MemoryCandidateCount> out;
    out.reserve(counts.size());
    for (const auto& [key, n] : counts) out.push_back({key.first, key.second, n});
    return out;
}

CoreResult<std::vector<NotificationResponseCount>> CoreStorage::count_notification_responses() {
    auto events = list_notification_events();
    if (!events) return std::unexpected(events.error());
    return notification_response_counts_of(*events);
}

CoreResult<std::vector<MemoryCandidateCount>> CoreStorage::count_memory_candidates() {
    auto candidates = list_memory_candidates();
    if (!candidates) return std::unexpected(candidates.error());
    return memory_candidate_counts_of(*candidates);
}

CoreResult<std::vector<AgentAsk>> CoreStorage::list_agent_asks_open_or_since(const Timestamp& since) {
    auto asks = list_agent_asks(std::nullopt);
    if (!asks) return asks;
    std::erase_if(*asks, [&](const AgentAsk& a) {
        const bool open = a.status == AskStatus::Pending || a.status == AskStatus::BubbleShown;
        // A closed ask is dated by its answer, else by when its bubble was shown, else by its
        // creation. One dated exactly at since is kept, and open asks stay whatever their age.
        return !open && a.answered_at.value_or(a.bubble_shown_at.value_or(a.created_at)) < since;
    });
    return asks;
}

CoreResult<std::vector<OutgoingMessage>> CoreStorage::list_newest_outgoing_messages(uint64_t limit) {
    auto messages = list_outgoing_messages(std::nullopt);
    if (!messages) return messages;
    if (messages->size() > limit) messages->resize(limit);
    return messages;
}

CoreResult<std::vector<AgentWakeup>> CoreStorage::list_agent_wakeups_pending_or_fired_since(const Timestamp& since) {
    auto wakeups = list_agent_wakeups(std::nullopt);
    if (!wakeups) return wakeups;
    std::erase_if(*wakeups, [&](const AgentWakeup& w) {
        // A wakeup that is neither pending nor has a fired_at is dropped whatever since is.
        return w.status != WakeupStatus::Pending && !(w.fired_at && *w.fired_at >= since);
    });
    return wakeups;
}

CoreResult<std::vector<MemoryCandidate>> CoreStorage::list_memory_candidates_pending_or_rejected_since(
    const Timestamp& since) {
    auto candidates = list_memory_candidates();
    if (!candidates) return candidates;
    std::erase_if(*candidates, [&](const MemoryCandidate& c) {
        if (c.status == MemoryCandidateStatus::Pending) return false;
        // Candidates that are neither pending nor rejected go regardless of date. A rejected one
        // without a review time is judged by its creation time.
        return c.status != MemoryCandidateStatus::Rejected || c.reviewed_at.value_or(c.created_at) < since;
    });
    return candidates;
}

}  // namespace pellora::core
