// The dashboard commands: the store's bounded reads handed to the pure dashboard builders.
#include "service/views/dashboard.hpp"
#include "service/views/dashboard_csv.hpp"
#include "service/views/dashboard_tables.hpp"
#include "service/core/pel_app.hpp"
#include "service/views/steps.hpp"

namespace pellora::app {

// The overview alone: the rest of the snapshot (its rows with bodies, lines, asks and drafts) is not read.
AppResult<DashboardOverviewDto> PelApp::dashboard_overview() { return ViewSteps::dashboard_overview(*this); }

AppResult<std::vector<TrendPointDto>> PelApp::dashboard_trend(std::string_view metric, std::string_view range) {
    PELLORA_APP_TRY(
        tables, read_dashboard_trend_tables(*storage(), metric,
                                            dashboard::dashboard_trend_since_day(core::time::now(), range)));
    return dashboard::dashboard_trend_from_storage(tables.trend_sources(), metric, range);
}

AppResult<std::vector<DashboardTopItemDto>> PelApp::dashboard_breakdown(std::string_view metric, std::string_view range,
                                                                        std::string_view dimension) {
    PELLORA_APP_TRY(tables, read_dashboard_breakdown_tables(
                                *storage(), metric, dashboard::dashboard_breakdown_range(range),
                                dashboard::dashboard_breakdown_dimension(dimension)));
    return dashboard::dashboard_breakdown_from_storage(tables.breakdown_sources(), metric, range, dimension);
}

AppResult<std::string> PelApp::export_dashboard_csv(std::string_view range) {
    PELLORA_APP_TRY(overview, dashboard_overview());
    return dashboard::dashboard_csv(overview, range);
}

}  // namespace pellora::app
