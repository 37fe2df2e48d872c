// The service's audit entries and the audit screen's rows.
#include <algorithm>

#include <fmt/format.h>

#include "audit.hpp"
#include "memory.hpp"
#include "pel_core.hpp"
#include "service/core/pel_app.hpp"
#include "service/views/notify.hpp"

namespace pellora::app {

AppResult<void> PelApp::append_audit(core::CoreStorage& storage, std::string_view category, std::string_view action,
                                     std::string_view emphasis, std::string_view target) {
    nlohmann::json metadata = nlohmann::json::object();
    metadata["action"] = std::string(action);
    metadata["category"] = std::string(category);
    metadata["emphasis"] = std::string(emphasis);
    metadata["target"] = std::string(target);
    auto entry = core::AuditLog::create(core::AuditAction::Export, core::AuditTargetType::Settings,
                                        std::string(target), std::move(metadata));
    return lift(storage.append_audit_log(entry));
}

std::vector<AuditEntryDto> PelApp::list_audit() const {
    auto logs = core_->storage()->list_audit_logs(200);
    std::vector<AuditEntryDto> rows;
    if (!logs) return rows;
    rows.reserve(logs->size());
    for (const auto& log : *logs) rows.push_back(AuditEntryDto::from(log));
    return rows;
}

AppResult<AuditPageDto> PelApp::audit_page(const AuditPageQuery& query) const {
    AuditPageDto page;
    page.limit = query.limit == 0 ? 40 : std::min<uint64_t>(query.limit, 200);
    PELLORA_APP_TRY(logs,
                    core_->storage()->list_audit_log_page(query.from, query.to, query.offset, page.limit));
    page.total = logs.total;
    page.offset = std::min<uint64_t>(query.offset, page.total);
    page.entries.reserve(logs.entries.size());
    for (const auto& log : logs.entries) page.entries.push_back(AuditEntryDto::from(log));
    return page;
}

AppResult<bool> PelApp::toggle_todo(std::string_view memory_id) {
    auto& storage = *core_->storage();
    PELLORA_APP_TRY(found, storage.get_memory_item(memory_id));
    if (!found) return std::unexpected(AppError::not_found(fmt::format("todo {}", memory_id)));
    core::MemoryItem item = std::move(*found);
    if (item.kind != core::MemoryKind::Todo) return std::unexpected(AppError::validation("只能切换待办类型记忆"));
    const bool reopened = item.status == core::MemoryStatus::Done;
    item.status = reopened ? core::MemoryStatus::Active : core::MemoryStatus::Done;
    item.updated_at = core::time::now();
    PELLORA_APP_CHECK(storage.update_memory_item(item));
    if (auto audited = append_audit(storage, "note", reopened ? "重新打开待办" : "完成待办", item.title, item.id);
        !audited) {
        return std::unexpected(audited.error());
    }
    return !reopened;
}

AppResult<std::vector<NotificationEventDto>> PelApp::list_notification_events_for_event(std::string_view event_id) {
    PELLORA_APP_TRY(events, core_->storage()->list_notification_events_for_event(event_id));
    std::vector<NotificationEventDto> rows;
    rows.reserve(events.size());
    for (auto& event : events) rows.push_back(views::notification_event_dto_from_storage(std::move(event)));
    return rows;
}

}  // namespace pellora::app
