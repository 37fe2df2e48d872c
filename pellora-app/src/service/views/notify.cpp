#include "service/views/notify.hpp"

#include "dto/memories.hpp"

namespace pellora::app::views {

std::vector<NotifyHistoryDto> notify_history_from_storage(std::span<const core::ReminderTask> tasks) {
    return notify_history(tasks);
}

NotificationEventDto notification_event_dto_from_storage(core::NotificationEvent event) {
    return NotificationEventDto::from(event);
}

std::string due_label(const core::MemoryItem& item) { return app::due_label(item); }

}  // namespace pellora::app::views
