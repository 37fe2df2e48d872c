// What the notification screen and the memory views read of the stored notification records. Pure
// functions over values: none touches the store.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "dto/snapshot.hpp"
#include "memory.hpp"
#include "reminder.hpp"

namespace pellora::app::views {

// The delivery history: at most 50 rows, latest scheduled first (equal times keep the given order).
std::vector<NotifyHistoryDto> notify_history_from_storage(std::span<const core::ReminderTask> tasks);

NotificationEventDto notification_event_dto_from_storage(core::NotificationEvent event);

// The item's scope value as it is, else its due time "%m-%d %H:%M" in UTC, else "未设定".
std::string due_label(const core::MemoryItem& item);

}  // namespace pellora::app::views
