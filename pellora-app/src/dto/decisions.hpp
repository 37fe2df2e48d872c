// Decision items, focus projects and thread lines at the command boundary, with the focus hits they carry,
// the focus-project input, the decision-history query and page, and the thread-refresh summary.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decision_item.hpp"
#include "dto/codec.hpp"
#include "event.hpp"
#include "focus.hpp"
#include "thread_line.hpp"

namespace pellora::app {

struct FocusHitDto {
    std::string focus_id;
    std::string priority;
    std::string hit_kind;
    std::optional<std::string> matched_term;

    static FocusHitDto from(const core::FocusHit& h);

    friend bool operator==(const FocusHitDto&, const FocusHitDto&) = default;
};

struct DecisionItemDto {
    std::string id;
    std::string event_id;
    std::string ask_text;
    std::optional<Timestamp> deadline;
    std::optional<std::string> deadline_source;
    std::string urgency;
    std::string evidence_excerpt;
    std::vector<FocusHitDto> focus_hits;
    std::string source_run_id;
    std::string status;
    std::optional<Timestamp> resolved_at;
    Timestamp created_at;
    std::optional<std::string> subject;
    std::optional<std::string> from;
    // The mail event's mailbox id (the account's id, not its address), as the interface has always read it.
    std::optional<std::string> mailbox_email;

    // `event`: the item's mail event, or nullptr when it is no longer stored.
    static DecisionItemDto from_with_event(const core::DecisionItem& item, const core::MailEvent* event);

    friend bool operator==(const DecisionItemDto&, const DecisionItemDto&) = default;
};

struct DecisionItemHistoryQuery {
    std::vector<std::string> statuses;
    std::string search;
    uint64_t offset = 0;
    uint64_t limit = 0;

    friend bool operator==(const DecisionItemHistoryQuery&, const DecisionItemHistoryQuery&) = default;
};

// Input of `cmd_list_decision_item_page` (argument "query"), every key optional: the pending items.
struct DecisionItemPageQuery {
    // "urgent", "normal" or "low"; empty or "all": every urgency.
    std::string urgency{};
    // The trimmed text in the ask, the excerpt, or the mail's subject or sender, case ignored.
    std::string search{};
    uint64_t offset = 0;
    // 0: the default page of 30; at most 200.
    uint64_t limit = 0;
    // Only the items with a hit of this focus project; empty: every item.
    std::string focus_id{};
    // The id of the last item already read: the page goes on right after it, also when that item was
    // resolved meanwhile (the offset serves only when no such item is stored).
    std::optional<std::string> after_id{};

    friend bool operator==(const DecisionItemPageQuery&, const DecisionItemPageQuery&) = default;
};

// One page of decision items (pending ones or the history) and how many pass the query.
struct DecisionItemHistoryPageDto {
    uint64_t total = 0;
    std::vector<DecisionItemDto> items;
    uint64_t limit = 0;
    uint64_t offset = 0;

    friend bool operator==(const DecisionItemHistoryPageDto&, const DecisionItemHistoryPageDto&) = default;
};

struct FocusProjectDto {
    std::string id;
    std::string title;
    core::WaitingOn waiting_on;  // written in the record's own form
    std::optional<std::string> desired_outcome;
    std::optional<Timestamp> due_at;
    std::string priority;
    std::string status;
    std::vector<std::string> keywords;
    std::optional<std::string> mailbox_scope;
    Timestamp created_at;
    Timestamp updated_at;
    std::optional<Timestamp> archived_at;

    static FocusProjectDto from(const core::FocusProject& p);

    friend bool operator==(const FocusProjectDto&, const FocusProjectDto&) = default;
};

// Input of a saved focus project. Texts are taken as sent; the record and the service validate them.
struct FocusProjectInputDto {
    std::optional<std::string> id;
    std::string title;
    core::WaitingOn waiting_on;
    std::optional<std::string> desired_outcome;
    std::optional<Timestamp> due_at;
    core::FocusPriority priority = core::FocusPriority::Normal;
    core::FocusStatus status = core::FocusStatus::Active;
    std::vector<std::string> keywords;
    std::optional<std::string> mailbox_scope;

    friend bool operator==(const FocusProjectInputDto&, const FocusProjectInputDto&) = default;
};

// Input of `cmd_list_thread_line_page` (argument "query"), every key optional: the lines the interface
// lists (all but the archived), newest change first.
struct ThreadLinePageQuery {
    // Only the lines with a hit of this focus project; empty: every line.
    std::string focus_id;
    // The trimmed text, case ignored, in the line's shown texts (title, status, waiting on, next step,
    // last progress, the reason it has no thread, its sample mail's subject and sender).
    std::string search;
    // Where the page starts when no key is given.
    uint64_t offset = 0;
    // 0: the default page of 300; at most 1000.
    uint64_t limit = 0;
    // The key of the last line already read (its last change as it was read, and its id): given both,
    // the page starts right after that place in the order, whatever became of the line since, and the
    // offset is not used. So a line archived or changed between two pages moves none of the others past
    // the page's start; a changed line moves to the top of the list and is not read again.
    std::optional<Timestamp> after_updated_at;
    std::optional<std::string> after_id;

    friend bool operator==(const ThreadLinePageQuery&, const ThreadLinePageQuery&) = default;
};

struct ThreadLineDto;

// The thirteen record fields are always written; the eight details only when set (the view builder sets
// them for failed lines and lines without a thread).
struct ThreadLineDto {
    std::string id;
    std::string title;
    std::string status_summary;
    std::optional<std::string> waiting_on;
    std::optional<std::string> last_progress;
    std::optional<std::string> next_step;
    std::string urgency;
    std::vector<std::string> member_event_ids;
    std::vector<FocusHitDto> focus_hits;
    std::string source_run_id;
    std::string state;
    Timestamp created_at;
    Timestamp updated_at;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::optional<uint32_t> retry_count;
    std::optional<bool> retryable;
    std::optional<std::string> no_thread_line_reason;
    std::optional<std::string> resolution;
    std::optional<std::string> sample_subject;
    std::optional<std::string> sample_sender;

    static ThreadLineDto from(const core::ThreadLine& line);

    friend bool operator==(const ThreadLineDto&, const ThreadLineDto&) = default;
};

// One page of listed thread lines, how many pass the query, and of those how many are active and how
// many have no thread.
struct ThreadLinePageDto {
    uint64_t total = 0;
    uint64_t active_total = 0;
    uint64_t no_thread_line_total = 0;
    std::vector<ThreadLineDto> lines;
    uint64_t limit = 0;
    uint64_t offset = 0;

    friend bool operator==(const ThreadLinePageDto&, const ThreadLinePageDto&) = default;
};

struct ThreadRefreshSummaryDto {
    uint32_t archived_count = 0;
    uint32_t cluster_total = 0;
    uint32_t succeeded_count = 0;
    uint32_t failed_count = 0;
    uint32_t no_thread_line_count = 0;
    std::optional<std::string> last_error;

    friend bool operator==(const ThreadRefreshSummaryDto&, const ThreadRefreshSummaryDto&) = default;
};

// Focus hits stored in their record form (a run's audit details): an array of hit records, or nothing
// when the value does not read as one.
std::optional<std::vector<FocusHitDto>> focus_hits_from_value(const nlohmann::json& value);

void json_write(JsonWriter& w, const FocusHitDto& v);
void json_write(JsonWriter& w, const DecisionItemDto& v);
void json_write(JsonWriter& w, const DecisionItemHistoryPageDto& v);
void json_write(JsonWriter& w, const FocusProjectDto& v);
void json_write(JsonWriter& w, const ThreadLineDto& v);
void json_write(JsonWriter& w, const ThreadLinePageDto& v);
void json_write(JsonWriter& w, const ThreadRefreshSummaryDto& v);
JsonStatus json_read(const JsonNode& n, ThreadLinePageQuery& out);
JsonStatus json_read(const JsonNode& n, DecisionItemHistoryQuery& out);
JsonStatus json_read(const JsonNode& n, DecisionItemPageQuery& out);
JsonStatus json_read(const JsonNode& n, FocusProjectInputDto& out);

}  // namespace pellora::app
