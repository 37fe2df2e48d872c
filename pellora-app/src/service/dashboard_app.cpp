// The dashboard commands: whole-table store reads handed to the pure dashboard builders.
#include "service/dashboard.hpp"
#include "service/dashboard_csv.hpp"
#include "service/pel_app.hpp"

namespace pellora::app {

// Builds the full snapshot and keeps only its overview, so a call costs as much as a snapshot and
// fails whenever the snapshot does.
AppResult<DashboardOverviewDto> PelApp::dashboard_overview() {
    auto whole = snapshot();
    if (!whole) return std::unexpected(whole.error());
    return std::move(whole->dashboard_overview);
}

// Nine reads come before metric or range is looked at, so each metric costs the same. The first
// read that fails ends the call with its error, and no partial trend is returned.
AppResult<std::vector<TrendPointDto>> PelApp::dashboard_trend(std::string_view metric, std::string_view range) {
    core::CoreStorage& store = *storage();
    auto events = lift(store.list_mail_events());
    if (!events) return std::unexpected(events.error());
    auto reminders = lift(store.list_reminder_tasks());
    if (!reminders) return std::unexpected(reminders.error());
    auto memory = lift(store.list_memory_items());
    if (!memory) return std::unexpected(memory.error());
    auto memory_candidates = lift(store.list_memory_candidates());
    if (!memory_candidates) return std::unexpected(memory_candidates.error());
    auto rule_candidates = lift(store.list_rule_candidates());
    if (!rule_candidates) return std::unexpected(rule_candidates.error());
    auto hits = lift(store.list_rule_hit_events());
    if (!hits) return std::unexpected(hits.error());
    auto runs = lift(store.list_harness_runs(std::nullopt));
    if (!runs) return std::unexpected(runs.error());
    auto thread_lines = lift(store.list_thread_lines(std::nullopt));
    if (!thread_lines) return std::unexpected(thread_lines.error());
    auto decision_items = lift(store.list_decision_items(std::nullopt));
    if (!decision_items) return std::unexpected(decision_items.error());
    // The initialiser is positional: its order must match the fields of TrendSources. The lists
    // belong to the locals above, which live until the builder has returned its result.
    const dashboard::TrendSources s{*events, *reminders, *memory, *memory_candidates, *rule_candidates,
                                    *hits,   *runs,      *thread_lines, *decision_items};
    return dashboard::dashboard_trend_from_storage(s, metric, range);
}

// Works like dashboard_trend, with five reads and the first failure returned. The metric, range
// and dimension go to the builder unchecked, so what an unknown value means is decided there.
AppResult<std::vector<DashboardTopItemDto>> PelApp::dashboard_breakdown(std::string_view metric, std::string_view range,
                                                                        std::string_view dimension) {
    core::CoreStorage& store = *storage();
    auto events = lift(store.list_mail_events());
    if (!events) return std::unexpected(events.error());
    auto rules = lift(store.list_mail_rules());
    if (!rules) return std::unexpected(rules.error());
    auto hits = lift(store.list_rule_hit_events());
    if (!hits) return std::unexpected(hits.error());
    auto runs = lift(store.list_harness_runs(std::nullopt));
    if (!runs) return std::unexpected(runs.error());
    auto accounts = lift(store.list_mailbox_accounts());
    if (!accounts) return std::unexpected(accounts.error());
    // Positional as well, so a new source must be added at the same place here and in
    // BreakdownSources.
    const dashboard::BreakdownSources s{*events, *rules, *hits, *runs, *accounts};
    return dashboard::dashboard_breakdown_from_storage(s, metric, range, dimension);
}

// Starts from the same overview that dashboard_overview returns, so the export and the screen
// share one calculation. The range goes only to the CSV writer; the overview is computed without
// it.
AppResult<std::string> PelApp::export_dashboard_csv(std::string_view range) {
    auto overview = dashboard_overview();
    if (!overview) return std::unexpected(overview.error());
    return dashboard::dashboard_csv(*overview, range);
}

}  // namespace pellora::app
