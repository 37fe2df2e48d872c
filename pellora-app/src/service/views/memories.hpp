// The memory screen, the memory-retrieval figures, and the memory items a mail's classification used.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "audit.hpp"
#include "dto/dashboard.hpp"
#include "dto/memories.hpp"
#include "event.hpp"
#include "memory.hpp"
#include "storage/core_storage.hpp"

namespace pellora::app::views {

// Seven panels; archived items are left out, each panel newest update first.
MemoryViewDto memory_view_from_storage(std::span<const core::MemoryItem> items);

// Retrieval and classification figures from the given audit records, candidate review counts.
// The same with the candidates counted by status and kind.
MemoryMetricsDto memory_metrics_from_counts(std::span<const core::AuditLog> audit,
                                            std::span<const core::MemoryCandidateCount> candidates);
MemoryMetricsDto memory_metrics_from_storage(std::span<const core::AuditLog> audit,
                                             std::span<const core::MemoryCandidate> candidates);

TodoDto todo_from_memory_item(const core::MemoryItem& item);

// The memory ids of the newest importance classification of `event_id` among `audit` (newest first); empty
// when there is none or its "used_memory_ids" is not an array.
std::vector<std::string> latest_used_memory_ids(std::span<const core::AuditLog> audit, std::string_view event_id);

MemoryCandidateDto memory_candidate_dto_from_storage(core::MemoryCandidate candidate,
                                                     std::span<const core::MailEvent> events);

}  // namespace pellora::app::views
