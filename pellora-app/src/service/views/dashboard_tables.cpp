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

AppResult<DashboardTables> read_dashboard_tables(core::CoreStorage& store, DashboardRead read) {
    DashboardTables t;
    const bool whole = read == DashboardRead::Whole;
    const core::Timestamp now = core::time::now();
    for (auto r : {
             whole ? take(store.list_mail_events_without_bodies(), t.events) : AppResult<void>{},
             whole ? take(store.list_reminder_tasks(), t.reminders)
                   : take(store.list_reminder_tasks_scheduled_since(dashboard::dashboard_rule_hits_since(now)),
                          t.reminders),
             take(store.list_memory_items(), t.memory),
             whole ? take(store.list_memory_candidates(), t.memory_candidates)
                   : take(store.list_memory_candidates_with_status(core::MemoryCandidateStatus::Pending),
                          t.memory_candidates),
             take(store.list_rule_candidates(), t.rule_candidates),
             whole ? take(store.list_rule_hit_events(), t.hits)
                   : take(store.list_rule_hit_events_since(dashboard::dashboard_rule_hits_since(now)), t.hits),
             whole ? take(store.list_harness_runs(std::nullopt), t.runs)
                   : take(store.list_harness_runs_started_since(dashboard::dashboard_runs_since(now)), t.runs),
             whole ? take(store.list_thread_lines(std::nullopt), t.thread_lines) : AppResult<void>{},
             whole ? take(store.list_decision_items(std::nullopt), t.decision_items)
                   : take(store.list_decision_items_pending_or_since(dashboard::dashboard_decision_items_since(now)),
                          t.decision_items),
         }) {
        if (!r) return std::unexpected(r.error());
    }
    return t;
}

}  // namespace pellora::app
