// The views' steps: the snapshot with a chosen number of bodies, the first-scan summary and the AI
// run rows. PelApp befriends the struct, so a step reaches the service's state through the `app` it is
// given.
#pragma once

#include "dto/snapshot.hpp"
#include "service/core/pel_app.hpp"
#include "storage/core_storage.hpp"

namespace pellora::app {

struct ViewSteps {
    // The same with bodies on the newest `body_rows` decision rows (none: on every row).
    static AppResult<AppSnapshot> snapshot_with_body_rows(PelApp& app, std::optional<size_t> body_rows);
    // The snapshot's dashboard overview, from only the reads it is built from.
    static AppResult<DashboardOverviewDto> dashboard_overview(PelApp& app);
    static AppResult<FirstScanSummaryDto> compute_first_scan_summary(PelApp& app);
    // The same over runs already read.
    static AppResult<std::vector<RecentHarnessRunDto>> recent_harness_runs_from(
        PelApp& app, std::span<const core::HarnessRun> runs, uint64_t limit);
    // The same from the newest `limit` runs with a start (in the listing's order) and any runs read
    // beside them, of which only the never started ones are taken: the newest of every run are among them.
    static AppResult<std::vector<RecentHarnessRunDto>> recent_harness_runs_from_newest(
        PelApp& app, std::vector<core::HarnessRun> newest_started, std::span<const core::HarnessRun> others,
        uint64_t limit);
    static AppResult<RecentHarnessRunDto> recent_harness_run_to_dto(PelApp& app, const core::HarnessRun& run);
    // One mail's row with its bodies as `PelApp::decision_row` takes `body_bytes`; none when no mail has
    // that id.
    static AppResult<std::optional<DecisionRowDto>> find_decision_row(PelApp& app, std::string_view event_id,
                                                                      std::optional<size_t> body_bytes);
    // The audit entries of the importance classifications of `events`' mail, newest first: what their
    // decision rows read of the audit, found through each mail's own runs.
    static AppResult<std::vector<core::AuditLog>> classification_audit(core::CoreStorage& store,
                                                                       std::span<const core::MailEvent> events);

    // Entry points of the façade that other areas use as well: they call them here, so the include
    // shows the call.
    static AppResult<DecisionRowDto> decision_row(PelApp& app, std::string_view event_id) {
        return app.decision_row(event_id);
    }
    static AppResult<DecisionRowPageDto> decision_page(PelApp& app, const DecisionPageQuery& query) {
        return app.decision_page(query);
    }
};

}  // namespace pellora::app
