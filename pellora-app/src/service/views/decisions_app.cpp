// The commands that give one mail's full decision row and one page of rows.
#include <algorithm>
#include <iterator>

#include "service/core/pel_app.hpp"
#include "service/views/decisions.hpp"
#include "service/views/steps.hpp"

namespace pellora::app {

namespace {

constexpr uint64_t kDefaultPageRows = 100;
constexpr uint64_t kMaxPageRows = 500;

// The decisions whose rows carry the filter's rule; none for a text that names no rule.
std::optional<std::vector<core::MailDecision>> decisions_of_filter(std::string_view filter) {
    using D = core::MailDecision;
    if (filter.empty() || filter == "all") return std::nullopt;
    if (filter == "block") return std::vector{D::Ignored};
    if (filter == "protect") return std::vector{D::Protected};
    if (filter == "allow") return std::vector{D::Important, D::Normal, D::Pending};
    // What the inbox lists: every row but the blocked ones (a protected row carries no verdict).
    if (filter == "inbox") return std::vector{D::Protected, D::Important, D::Normal, D::Pending};
    return std::vector<D>{};
}

// What a decision row reads beside its mail.
struct RowSources {
    std::vector<core::MailboxAccount> accounts;
    std::vector<core::ReminderTask> reminders;
    std::vector<core::MemoryItem> memory;
    std::vector<core::AuditLog> audit;
};

// Of the reminders only those of `events`' mail.
AppResult<RowSources> read_row_sources(core::CoreStorage& store, std::span<const core::MailEvent> events) {
    RowSources s;
    PELLORA_APP_TRY(accounts, store.list_mailbox_accounts());
    s.accounts = std::move(accounts);
    std::vector<std::string> ids;
    ids.reserve(events.size());
    for (const auto& e : events) ids.push_back(e.id);
    PELLORA_APP_TRY(reminders, store.list_reminder_tasks_for_events(ids));
    s.reminders = std::move(reminders);
    PELLORA_APP_TRY(memory, store.list_memory_items());
    s.memory = std::move(memory);
    PELLORA_APP_TRY(audit, ViewSteps::classification_audit(store, events));
    s.audit = std::move(audit);
    return s;
}

}  // namespace

AppResult<std::vector<core::AuditLog>> ViewSteps::classification_audit(core::CoreStorage& store,
                                                                       std::span<const core::MailEvent> events) {
    std::vector<core::AuditLog> out;
    for (const auto& e : events) {
        PELLORA_APP_TRY(runs, store.list_harness_runs_for_event(e.id));
        for (const auto& run : runs) {
            if (run.task_type != core::HarnessTaskType::ClassifyImportance) continue;
            PELLORA_APP_TRY(logs, store.find_audit_logs_by_target(run.id));
            std::move(logs.begin(), logs.end(), std::back_inserter(out));
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const core::AuditLog& a, const core::AuditLog& b) { return a.created_at > b.created_at; });
    return out;
}

AppResult<DecisionRowDto> PelApp::decision_row(std::string_view event_id, std::optional<size_t> body_bytes) {
    PELLORA_APP_TRY(row, ViewSteps::find_decision_row(*this, event_id, body_bytes));
    if (!row) return std::unexpected(AppError::not_found("邮件不存在"));
    return std::move(*row);
}

// A row asked without bodies reads the mail without them, so that a re-read never loads a body again; one
// asked with bodies cut reads only what it keeps of them.
AppResult<std::optional<DecisionRowDto>> ViewSteps::find_decision_row(PelApp& app, std::string_view event_id,
                                                                      std::optional<size_t> body_bytes) {
    core::CoreStorage& store = *app.storage();
    std::vector<core::MailEvent> events;
    bool cut = false;
    if (body_bytes == size_t{0}) {
        const std::string id(event_id);
        PELLORA_APP_TRY(listed, store.list_mail_events_by_id_without_bodies(std::span(&id, 1)));
        events = std::move(listed);
    } else if (body_bytes) {
        PELLORA_APP_TRY(start, store.get_mail_event_with_bodies_cut(event_id, *body_bytes));
        if (start) {
            events.push_back(std::move(start->event));
            cut = start->bodies_cut;
        }
    } else {
        PELLORA_APP_TRY(event, store.get_mail_event(event_id));
        if (event) events.push_back(std::move(*event));
    }
    if (events.empty()) return std::optional<DecisionRowDto>{};
    PELLORA_APP_TRY(src, read_row_sources(store, events));
    auto row = views::decision_row_for_event(event_id, events, src.accounts, src.reminders, src.memory, src.audit,
                                             body_bytes);
    if (row && cut) row->body_cut = true;
    return row;
}

AppResult<DecisionRowPageDto> PelApp::decision_page(const DecisionPageQuery& query) {
    core::CoreStorage& store = *storage();
    core::MailEventPageQuery q;
    q.decisions = decisions_of_filter(query.filter);
    q.mailbox_id = query.mailbox_id;
    q.search = query.search;
    q.offset = query.offset;
    q.after_id = query.after_id;
    q.limit = query.limit == 0 ? kDefaultPageRows : std::min(query.limit, kMaxPageRows);
    PELLORA_APP_TRY(page, store.list_mail_event_page(q));
    DecisionRowPageDto out;
    out.total = page.total;
    out.limit = q.limit;
    out.offset = std::min(q.offset, page.total);
    if (page.events.empty()) return out;
    PELLORA_APP_TRY(src, read_row_sources(store, page.events));
    // A page row carries no body, as the snapshot's older rows; opening one reads its full row.
    out.rows = views::decision_rows_from_storage(page.events, src.accounts, src.reminders, src.memory,
                                                 src.audit, views::DecisionRowOptions{0});
    return out;
}

}  // namespace pellora::app
