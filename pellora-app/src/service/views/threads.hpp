// Thread lines as the interface shows them: failed and empty syntheses carry a readable reason, the
// failure's code and retry count, a hint of what the user can do, and a sample mail of the group.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dto/decisions.hpp"
#include "event.hpp"
#include "harness.hpp"
#include "storage/core_storage.hpp"
#include "thread_line.hpp"

namespace pellora::app::views {

// Never fails: a failed read of the synthesis run's audit records counts as none.
ThreadLineDto thread_line_to_dto(const core::ThreadLine& line, std::span<const core::MailEvent> events,
                                 std::span<const core::HarnessRun> runs, core::CoreStorage& store);

// The lines the interface lists (every one but the archived), in the given order, each as above. The
// mails and runs are indexed once for all of them.
std::vector<ThreadLineDto> listed_thread_lines(std::span<const core::ThreadLine> lines,
                                               std::span<const core::MailEvent> events,
                                               std::span<const core::HarnessRun> runs, core::CoreStorage& store);
// The same, looking the mail of empty and failed lines up in the store.
std::vector<ThreadLineDto> listed_thread_lines(std::span<const core::ThreadLine> lines,
                                               std::span<const core::HarnessRun> runs, core::CoreStorage& store);

std::string humanize_thread_error(std::string_view raw);
std::string humanize_thread_error_code(std::string_view code);
// "open_settings", "open_rules", "internal", "auto_retry" or "manual_retry".
std::string thread_failure_resolution(std::optional<std::string_view> raw_error, std::optional<std::string_view> code);

}  // namespace pellora::app::views
