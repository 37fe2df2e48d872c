/*
 * Makes the rows of the notification screen out of stored reminder tasks and notification events,
 * and serves the delivery history page by page. A page request is checked first, then the tasks
 * are counted by status, then one page is read from the store. Each page with more behind it gives
 * the time and id of its last row, which the caller sends back to get the next one.
 */
#include "service/views/notify.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dto/memories.hpp"
#include "pel_core.hpp"
#include "service/core/pel_app.hpp"

namespace pellora::app::views {

std::vector<NotifyHistoryDto> notify_history_from_storage(std::span<const core::ReminderTask> tasks) {
    return notify_history(tasks);
}

NotificationEventDto notification_event_dto_from_storage(core::NotificationEvent event) {
    return NotificationEventDto::from(event);
}

std::string due_label(const core::MemoryItem& item) { return app::due_label(item); }

}  // namespace pellora::app::views

namespace pellora::app {

AppResult<NotifyHistoryPageDto> PelApp::notify_history_page(const NotifyHistoryPageQuery& query) const {
    constexpr uint64_t kDefaultPage = 50, kLargestPage = 200;
    NotifyHistoryPageDto page;
    page.limit = query.limit == 0 ? kDefaultPage : std::min(query.limit, kLargestPage);
    std::optional<core::ReminderStatus> status;
    if (!query.status.empty()) {
        // An unknown status is refused before the store is read, not taken as "no filter".
        status = core::enum_from_text<core::ReminderStatus>(query.status);
        if (!status) return std::unexpected(AppError::validation(fmt::format("未知的投递状态：{}", query.status)));
    }
    std::optional<core::ReminderPageKey> after;
    // Both halves are needed, as tasks may share a time; with only one given, the page starts from
    // the beginning.
    if (query.after_scheduled_at && query.after_id) after = core::ReminderPageKey{*query.after_scheduled_at, *query.after_id};
    auto& store = *core_->storage();
    PELLORA_APP_TRY(counts, store.count_reminder_tasks_by_status());
    const auto count = [&](core::ReminderStatus s) { return counts.contains(s) ? counts.at(s) : uint64_t{0}; };
    page.pending = count(core::ReminderStatus::Pending);
    page.sent = count(core::ReminderStatus::Sent);
    page.failed = count(core::ReminderStatus::Failed);
    page.dismissed = count(core::ReminderStatus::Dismissed);
    // Counts the whole filtered history, not the rows after the key.
    page.total = status ? count(*status) : page.pending + page.sent + page.failed + page.dismissed;
    // One more than the page shows tells whether a next page exists.
    PELLORA_APP_TRY(tasks, store.list_reminder_task_page(status, after, page.limit + 1));
    const bool more = tasks.size() > page.limit;
    // Cut before the key is taken below: with limit 50 and 51 tasks read, the key must be the
    // 50th, or the 51st would be passed over unseen.
    if (more) tasks.resize(page.limit);
    page.rows.reserve(tasks.size());
    for (const auto& t : tasks) page.rows.push_back(NotifyHistoryDto::from(t));
    if (more) {
        page.next_after_scheduled_at = tasks.back().scheduled_at;
        page.next_after_id = tasks.back().id;
    }
    return page;
}

}  // namespace pellora::app
