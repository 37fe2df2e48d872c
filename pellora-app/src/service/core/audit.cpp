// The service's audit entries and the audit screen's rows.
#include <algorithm>

#include <fmt/format.h>

#include "audit.hpp"
#include "memory.hpp"
#include "pel_core.hpp"
#include "service/core/pel_app.hpp"
#include "service/views/notify.hpp"

namespace pellora::app {

// Files the entry under the fixed pair Export and Settings, whatever the caller did; what really
// happened is told by the category, action, emphasis and target in the metadata.
AppResult<void> PelApp::append_audit(core::CoreStorage& storage, std::string_view category, std::string_view action,
                                     std::string_view emphasis, std::string_view target) {
    return append_audit_as(storage, core::AuditAction::Export, core::AuditTargetType::Settings, category, action,
                           emphasis, target);
}

AppResult<void> PelApp::append_audit_as(core::CoreStorage& storage, core::AuditAction entry_action,
                                        core::AuditTargetType target_type, std::string_view category,
                                        std::string_view action, std::string_view emphasis,
                                        std::string_view target) {
    // The views are copied into strings, so the entry does not depend on the caller's buffers. The
    // target goes in twice, as the entry's own target and in the metadata beside the other words.
    nlohmann::json metadata = nlohmann::json::object();
    metadata["action"] = std::string(action);
    metadata["category"] = std::string(category);
    metadata["emphasis"] = std::string(emphasis);
    metadata["target"] = std::string(target);
    auto entry = core::AuditLog::create(entry_action, target_type, std::string(target), std::move(metadata));
    return lift(storage.append_audit_log(entry));
}

namespace {
// What a failure is, without what differs between two comings of it: its text with every run of digits
// as one "#" (a measured time, a count, a port), so a model that times out after 30000 ms and then
// after 30003 ms fails the same way twice.
std::string failure_shape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_digits = false;
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        // Only the first digit of a run writes a "#", so 9 and 30003 look alike. Other characters
        // end the run: "12.5 s" becomes "#.# s", which differs from the "# s" of "12 s".
        if (digit && !in_digits) out.push_back('#');
        if (!digit) out.push_back(c);
        in_digits = digit;
    }
    return out;
}

// The entry that closes a repeating failure: how often it came back after its first entry.
AppResult<void> append_repeats(core::CoreStorage& storage, const RepeatingFailure& failure) {
    // With no repeats the first entry has already said everything, so no closing entry is written.
    if (failure.repeats == 0) return {};
    return PelApp::append_audit(storage, "note", failure.action,
                                fmt::format("{}（此后又重复 {} 次）", failure.emphasis, failure.repeats),
                                failure.target);
}
}  // namespace

// Holds at most one open failure per key. For the failures A, A, A, B under one key the log gets A
// at once, nothing for the next two, and at B first the closing entry of A with 2 repeats, then B.
AppResult<void> PelApp::audit_repeating_failure(core::CoreStorage& storage, std::string_view key,
                                                std::string_view action, std::string_view emphasis,
                                                std::string_view target) {
    // Decided under the lock, written after it: no store call is made while it is held.
    std::optional<RepeatingFailure> closed;
    const bool fresh = repeating_failures_.write([&](auto& open) {
        auto at = open.find(key);
        // The key names the step; the action and the shape of the text name the kind of failure.
        if (at != open.end() && at->second.action == action &&
            failure_shape(at->second.emphasis) == failure_shape(emphasis)) {
            // A repeat only raises the count; the text of the first coming is kept, with its own
            // numbers.
            ++at->second.repeats;
            return false;
        }
        // The old failure is moved out before insert_or_assign overwrites it; in the other order
        // its count would be lost.
        if (at != open.end()) closed = std::move(at->second);
        open.insert_or_assign(std::string(key),
                              RepeatingFailure{std::string(action), std::string(emphasis), std::string(target), 0});
        return true;
    });
    // The closing entry goes first, so the log tells the old failure's end before the new one's
    // start.
    if (closed) PELLORA_APP_CHECK(append_repeats(storage, *closed));
    if (!fresh) return {};
    return append_audit(storage, "note", action, emphasis, target);
}

// Closes the failure open under the key, if there is one, and writes its repeat count. Once it is
// erased, the same failure coming again counts as new and gets a first entry of its own.
AppResult<void> PelApp::end_repeating_failure(core::CoreStorage& storage, std::string_view key) {
    auto closed = repeating_failures_.write([&](auto& open) -> std::optional<RepeatingFailure> {
        auto at = open.find(key);
        if (at == open.end()) return std::nullopt;
        // Moved out before the erase, which destroys the stored value and invalidates `at`.
        RepeatingFailure out = std::move(at->second);
        open.erase(at);
        return out;
    });
    if (!closed) return {};
    return append_repeats(storage, *closed);
}

std::vector<AuditEntryDto> PelApp::list_audit() const {
    auto logs = core_->storage()->list_audit_logs(200);
    std::vector<AuditEntryDto> rows;
    // A failed read shows as an empty list; `audit_page` is the one that passes the error on.
    if (!logs) return rows;
    rows.reserve(logs->size());
    for (const auto& log : *logs) rows.push_back(AuditEntryDto::from(log));
    return rows;
}

AppResult<AuditPageDto> PelApp::audit_page(const AuditPageQuery& query) const {
    AuditPageDto page;
    // A limit of 0 means the default of 40, and a larger request such as 500 is cut to 200. The
    // page carries the limit actually used.
    page.limit = query.limit == 0 ? 40 : std::min<uint64_t>(query.limit, 200);
    PELLORA_APP_TRY(logs,
                    core_->storage()->list_audit_log_page(query.from, query.to, query.offset, page.limit));
    page.total = logs.total;
    // An offset past the end is reported as the total: 90 with a total of 75 gives 75, though the
    // store was asked with 90.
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
    // Read before the status changes, because the audit wording and the result below both depend
    // on the old state. Any status other than Done turns into Done.
    const bool reopened = item.status == core::MemoryStatus::Done;
    item.status = reopened ? core::MemoryStatus::Active : core::MemoryStatus::Done;
    item.updated_at = core::time::now();
    PELLORA_APP_CHECK(storage.update_memory_item(item));
    // Written after the update has succeeded, so a toggle that could not be stored leaves no entry
    // claiming it.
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
    // The loop takes non-const references so that each event can be moved into its row; `events`
    // is not read afterwards.
    for (auto& event : events) rows.push_back(views::notification_event_dto_from_storage(std::move(event)));
    return rows;
}

}  // namespace pellora::app
