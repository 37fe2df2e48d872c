#include "service/views/dashboard_tables.hpp"

namespace pellora::app {

namespace {

template <class T>
AppResult<void> take(core::CoreResult<std::vector<T>> listed, std::vector<T>& into) {
    if (!listed) return std::unexpected(AppError(listed.error()));
    into = std::move(*listed);
    return {};
}

}  // namespace

AppResult<DashboardTables> read_dashboard_tables(core::CoreStorage& store, DashboardMail mail) {
    DashboardTables t;
    if (mail == DashboardMail::Read)
        if (auto read = take(store.list_mail_events_without_bodies(), t.events); !read) return std::unexpected(read.error());
    for (auto read : {
             take(store.list_reminder_tasks(), t.reminders),
             take(store.list_memory_items(), t.memory),
             take(store.list_memory_candidates(), t.memory_candidates),
             take(store.list_rule_candidates(), t.rule_candidates),
             take(store.list_rule_hit_events(), t.hits),
             take(store.list_harness_runs(std::nullopt), t.runs),
             take(store.list_thread_lines(std::nullopt), t.thread_lines),
             take(store.list_decision_items(std::nullopt), t.decision_items),
         }) {
        if (!read) return std::unexpected(read.error());
    }
    return t;
}

}  // namespace pellora::app
