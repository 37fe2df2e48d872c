// Scan now: the user's one-button sync, AI pass and thread refresh, summed up in one notice.
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "service/pipeline/steps.hpp"

namespace pellora::app {

namespace {
constexpr std::string_view kManualScanTarget = "manual-scan";
}

// The order matters: the AI pass and the thread refresh work on mail the sync has just stored. A
// failed sync or AI pass ends the scan with its error, while a failed or skipped refresh leaves an
// audit note and only drops its part of the notice.
AppResult<std::string> PelApp::run_manual_scan() {
    PELLORA_APP_TRY(reports, sync_all_mailboxes_with_progress(service::noop_progress()));
    // This returns before the AI pass, so with no account to sync no older mail is judged either.
    if (reports.empty()) return std::string("没有可同步的邮箱账户");
    uint64_t imported = 0;
    uint64_t unconfigured = 0;
    for (const auto& r : reports) {
        imported += r.imported;
        // A report that is not ok still adds what it imported to the total above.
        if (!r.ok) ++unconfigured;
    }

    PELLORA_APP_TRY(processed,
                    PipelineSteps::process_unprocessed_with_ai_if_enabled(*this, kManualScanTarget));

    bool enabled = false;
    {
        // The shared lock covers only the read of the flag and is released before the refresh
        // begins.
        std::shared_lock lock(ai_runtime_->mutex);
        enabled = ai_runtime_->info.enabled;
    }
    std::string thread_part;
    auto& store = *storage();
    if (enabled) {
        auto refreshed = PipelineSteps::refresh_thread_lines(*this);
        if (refreshed) {
            thread_part =
                fmt::format("，主线刷新 {} 条主线 / {} 组暂无主线 / {} 簇", refreshed->succeeded_count,
                            refreshed->no_thread_line_count, refreshed->cluster_total);
        } else if (auto audited = append_audit(store, "note", "自动刷新主线失败", refreshed.error().display(),
                                               kManualScanTarget);
                   !audited) {
            // The refresh failure itself is tolerated, but failing to record it ends the scan.
            return std::unexpected(audited.error());
        }
    } else if (auto audited = append_audit(store, "note", "自动刷新主线跳过", "AI 未启用", kManualScanTarget);
               !audited) {
        return std::unexpected(audited.error());
    }
    return fmt::format("同步完成：新增 {} 封，AI 处理 {} 封{}，{} 个邮箱需要处理配置", imported, processed,
                       thread_part, unconfigured);
}

}  // namespace pellora::app
