// Thread lines: one status card per conversation, or the stored outcome of a synthesis that made none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "focus.hpp"
#include "json.hpp"
#include "time.hpp"

namespace pellora::core {

enum class ThreadUrgency : uint8_t { Calm, Watch, Urgent };
PELLORA_JSON_ENUM(ThreadUrgency, "calm", "watch", "urgent")

enum class ThreadLineState : uint8_t { Active, Archived, NoThreadLine, ExtractionFailed };
PELLORA_JSON_ENUM(ThreadLineState, "active", "archived", "no_thread_line", "extraction_failed")

struct ThreadLine {
    std::string id;
    std::string title;
    std::string status_summary;
    std::optional<std::string> waiting_on;  // free text, not the focus projects' WaitingOn
    std::optional<std::string> last_progress;
    std::optional<std::string> next_step;
    ThreadUrgency urgency = ThreadUrgency::Calm;
    std::vector<std::string> member_event_ids;
    std::vector<FocusHit> focus_hits;
    std::string source_run_id;
    ThreadLineState state = ThreadLineState::Active;
    Timestamp created_at;
    Timestamp updated_at;

    // The caller sets the optional texts and the focus hits before storing the line.
    static ThreadLine active(std::string title, std::string status_summary, ThreadUrgency urgency,
                             std::vector<std::string> member_event_ids, std::string source_run_id);
    static ThreadLine no_thread_line(std::vector<std::string> member_event_ids, std::string source_run_id);
    static ThreadLine extraction_failed(std::vector<std::string> member_event_ids, std::string source_run_id);
    void archive();

    friend bool operator==(const ThreadLine&, const ThreadLine&) = default;
};

void json_write(JsonWriter& w, const ThreadLine& v);
JsonStatus json_read(const JsonNode& n, ThreadLine& out);

}  // namespace pellora::core
