// Read-only lists of the thread-line screen and the AI-run monitor.
#include <algorithm>
#include <optional>

#include "service/core/pel_app.hpp"
#include "service/views/steps.hpp"
#include "service/views/threads.hpp"
#include "text.hpp"

namespace pellora::app {

AppResult<std::vector<ThreadLineDto>> PelApp::list_thread_lines(uint64_t offset, uint64_t limit) {
    constexpr uint64_t kDefaultPage = 300, kLargestPage = 1000;
    limit = limit == 0 ? kDefaultPage : std::min(limit, kLargestPage);
    auto& store = *storage();
    // The store reads the newest lines up to the page's end; the page is their tail.
    const uint64_t end = offset > UINT64_MAX - limit ? UINT64_MAX : offset + limit;
    PELLORA_APP_TRY(lines, store.list_newest_thread_lines_except(core::ThreadLineState::Archived, end));
    lines.erase(lines.begin(),
                lines.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(offset, lines.size())));
    // Only a failed line shows its source run; an empty or failed one looks its sample mail up by id.
    std::vector<std::string> source_runs;
    for (const auto& l : lines)
        if (l.state == core::ThreadLineState::ExtractionFailed) source_runs.push_back(l.source_run_id);
    PELLORA_APP_TRY(runs, store.list_harness_runs_by_id(source_runs));
    return views::listed_thread_lines(lines, runs, store);
}

namespace {

// Where a page of the listed lines (newest change first, equal times by id) starts: right after the key
// of the last line read when the query gives one, else at its offset.
uint64_t page_start(const std::vector<ThreadLineDto>& listed, const ThreadLinePageQuery& query) {
    if (!query.after_updated_at || !query.after_id) return std::min<uint64_t>(query.offset, listed.size());
    const Timestamp& at = *query.after_updated_at;
    const std::string& id = *query.after_id;
    const auto next = std::ranges::find_if(
        listed, [&](const ThreadLineDto& l) { return l.updated_at != at ? l.updated_at < at : l.id > id; });
    return static_cast<uint64_t>(next - listed.begin());
}

}  // namespace

AppResult<ThreadLinePageDto> PelApp::thread_line_page(const ThreadLinePageQuery& query) {
    auto& store = *storage();
    PELLORA_APP_TRY(lines,
                    store.list_newest_thread_lines_except(core::ThreadLineState::Archived, UINT64_MAX));
    if (!query.focus_id.empty())
        std::erase_if(lines, [&](const core::ThreadLine& l) {
            return std::ranges::none_of(
                l.focus_hits, [&](const core::FocusHit& h) { return h.focus_id == query.focus_id; });
        });
    std::vector<std::string> source_runs;
    for (const auto& l : lines)
        if (l.state == core::ThreadLineState::ExtractionFailed) source_runs.push_back(l.source_run_id);
    PELLORA_APP_TRY(runs, store.list_harness_runs_by_id(source_runs));
    // The texts searched are the ones the screen shows, so the lines are made into their views first.
    std::vector<ThreadLineDto> listed = views::listed_thread_lines(lines, runs, store);
    const std::string needle = core::text::to_lowercase(core::text::trim(query.search));
    if (!needle.empty())
        std::erase_if(listed, [&](const ThreadLineDto& l) {
            std::string hay;
            for (const std::optional<std::string>& part :
                 {std::optional(l.title), std::optional(l.status_summary), l.waiting_on, l.next_step,
                  l.last_progress, l.no_thread_line_reason, l.sample_subject, l.sample_sender}) {
                if (!part || part->empty()) continue;
                if (!hay.empty()) hay += ' ';
                hay += *part;
            }
            return core::text::to_lowercase(hay).find(needle) == std::string::npos;
        });
    ThreadLinePageDto page;
    page.total = listed.size();
    for (const auto& l : listed) {
        if (l.state == "active") ++page.active_total;
        if (l.state == "no_thread_line") ++page.no_thread_line_total;
    }
    page.limit = query.limit == 0 ? 300 : std::min<uint64_t>(query.limit, 1000);
    page.offset = page_start(listed, query);
    const uint64_t end = page.offset + std::min<uint64_t>(page.limit, page.total - page.offset);
    page.lines.assign(std::make_move_iterator(listed.begin() + static_cast<std::ptrdiff_t>(page.offset)),
                      std::make_move_iterator(listed.begin() + static_cast<std::ptrdiff_t>(end)));
    return page;
}

AppResult<RecentHarnessRunDto> ViewSteps::recent_harness_run_to_dto(PelApp& app,
                                                                    const core::HarnessRun& run) {
    PELLORA_APP_TRY(logs, app.storage()->find_audit_logs_by_target(run.id));
    return RecentHarnessRunDto::from_run(run, logs);
}

AppResult<std::vector<RecentHarnessRunDto>> PelApp::list_recent_harness_runs(uint64_t limit) {
    core::CoreStorage& store = *storage();
    PELLORA_APP_TRY(newest,
                    store.list_newest_started_harness_runs(std::max<uint64_t>(limit, 1), std::nullopt));
    // No run started after the latest time there is: only the never started ones come.
    const Timestamp latest = Timestamp::from_unix(Timestamp::kMaxUnixSeconds).value_or(Timestamp{});
    PELLORA_APP_TRY(unstarted, store.list_harness_runs_started_since(latest));
    return ViewSteps::recent_harness_runs_from_newest(*this, std::move(newest), unstarted, limit);
}

AppResult<std::vector<RecentHarnessRunDto>> ViewSteps::recent_harness_runs_from_newest(
    PelApp& app, std::vector<core::HarnessRun> newest_started, std::span<const core::HarnessRun> others,
    uint64_t limit) {
    for (const auto& r : others)
        if (!r.started_at) newest_started.push_back(r);
    return ViewSteps::recent_harness_runs_from(app, newest_started, limit);
}

// Newest first by start, by finish for a run that never started; runs with neither come last; equal
// ones in the given order. Only the runs kept are put in order, and none is copied.
AppResult<std::vector<RecentHarnessRunDto>> ViewSteps::recent_harness_runs_from(
    PelApp& app, std::span<const core::HarnessRun> runs, uint64_t limit) {
    std::vector<const core::HarnessRun*> order;
    order.reserve(runs.size());
    for (const auto& r : runs) order.push_back(&r);
    const auto when = [](const core::HarnessRun& r) { return r.started_at ? r.started_at : r.finished_at; };
    const auto newer = [&](const core::HarnessRun* a, const core::HarnessRun* b) {
        const auto wa = when(*a);
        const auto wb = when(*b);
        if (wa && wb && *wa != *wb) return *wa > *wb;
        if (wa.has_value() != wb.has_value()) return wa.has_value();
        return a < b;  // the given order
    };
    const size_t keep = std::min<size_t>(order.size(), std::max<uint64_t>(limit, 1));
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), newer);
    order.resize(keep);
    std::vector<RecentHarnessRunDto> out;
    for (const core::HarnessRun* run : order) {
        PELLORA_APP_TRY(dto, ViewSteps::recent_harness_run_to_dto(app, *run));
        out.push_back(std::move(dto));
    }
    return out;
}

AppResult<std::vector<RecentHarnessRunDto>> PelApp::event_harness_runs(std::string_view event_id) {
    PELLORA_APP_TRY(runs, storage()->list_harness_runs_for_event(event_id));
    return ViewSteps::recent_harness_runs_from(*this, runs, runs.size());
}

}  // namespace pellora::app
