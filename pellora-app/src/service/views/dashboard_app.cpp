// The dashboard commands: whole-table store reads handed to the pure dashboard builders.
#include "service/views/dashboard.hpp"
#include "service/views/dashboard_csv.hpp"
#include "service/views/dashboard_tables.hpp"
#include "service/core/pel_app.hpp"

namespace pellora::app {

AppResult<DashboardOverviewDto> PelApp::dashboard_overview() {
    auto whole = snapshot();
    if (!whole) return std::unexpected(whole.error());
    return std::move(whole->dashboard_overview);
}

AppResult<std::vector<TrendPointDto>> PelApp::dashboard_trend(std::string_view metric, std::string_view range) {
    auto tables = read_dashboard_tables(*storage());
    if (!tables) return std::unexpected(tables.error());
    return dashboard::dashboard_trend_from_storage(tables->trend_sources(), metric, range);
}

AppResult<std::vector<DashboardTopItemDto>> PelApp::dashboard_breakdown(std::string_view metric, std::string_view range,
                                                                        std::string_view dimension) {
    core::CoreStorage& store = *storage();
    auto events = lift(store.list_mail_events_without_bodies());  // no breakdown reads a body
    if (!events) return std::unexpected(events.error());
    auto rules = lift(store.list_mail_rules());
    if (!rules) return std::unexpected(rules.error());
    auto hits = lift(store.list_rule_hit_events());
    if (!hits) return std::unexpected(hits.error());
    auto runs = lift(store.list_harness_runs(std::nullopt));
    if (!runs) return std::unexpected(runs.error());
    auto accounts = lift(store.list_mailbox_accounts());
    if (!accounts) return std::unexpected(accounts.error());
    const dashboard::BreakdownSources s{*events, *rules, *hits, *runs, *accounts};
    return dashboard::dashboard_breakdown_from_storage(s, metric, range, dimension);
}

AppResult<std::string> PelApp::export_dashboard_csv(std::string_view range) {
    auto overview = dashboard_overview();
    if (!overview) return std::unexpected(overview.error());
    return dashboard::dashboard_csv(*overview, range);
}

}  // namespace pellora::app
