/*
 * Writes each stage of a run to the store: queued, running, then succeeded or failed with an audit
 * entry. The header's run_fresh calls start_run, then the body, then one of the finish methods.
 * close_interrupted_runs must come before any step, since it would also fail runs that are still
 * at work.
 */
#include "harness_service.hpp"


#include "audit.hpp"
#include "time.hpp"

namespace pellora::core {

namespace {
std::chrono::nanoseconds steady_now() { return std::chrono::steady_clock::now().time_since_epoch(); }

// Whole milliseconds, fractions cut off; a clock that went backwards counts as no time.
uint64_t whole_millis(std::chrono::nanoseconds elapsed) {
    // A negative count cast to uint64_t would become a huge time and put the run over budget.
    if (elapsed.count() <= 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}
}  // namespace

HarnessService::HarnessService(std::shared_ptr<CoreStorage> storage)
    : HarnessService(std::move(storage), steady_now) {}

HarnessService::HarnessService(std::shared_ptr<CoreStorage> storage, MonotonicClock clock)
    : storage_(std::move(storage)), clock_(std::move(clock)) {}

CoreResult<HarnessRun> HarnessService::start_run(HarnessRequest request, std::optional<HarnessRunCost> cost) {
    HarnessRun run = HarnessRun::queued(std::move(request));
    if (cost) run.cost = std::move(*cost);
    // The insert and the update are separate writes. If the update fails, the run stays queued in
    // the store until close_interrupted_runs closes it.
    if (auto r = storage_->insert_harness_run(run); !r) return std::unexpected(r.error());
    run.status = HarnessRunStatus::Running;
    run.started_at = time::now();
    if (auto r = storage_->update_harness_run(run); !r) return std::unexpected(r.error());
    return run;
}

// With a settle step, run_fresh calls this inside its write batch, so an error from either write
// here fails the batch.
CoreResult<HarnessRun> HarnessService::finish_succeeded(HarnessRun run, std::chrono::nanoseconds elapsed) {
    const uint64_t elapsed_ms = whole_millis(elapsed);
    run.status = HarnessRunStatus::Succeeded;
    run.finished_at = time::now();
    if (auto r = storage_->update_harness_run(run); !r) return std::unexpected(r.error());
    nlohmann::json payload = nlohmann::json::object();
    payload["status"] = "succeeded";
    payload["elapsed_ms"] = elapsed_ms;
    // Going over budget is only reported; the run still succeeds. With a budget of 5000, 5000 ms
    // is within it and 5001 ms is over.
    payload["over_budget"] = elapsed_ms > run.budget_ms;
    if (auto r = append_harness_audit(run, std::move(payload)); !r) return std::unexpected(r.error());
    return run;
}

// After a failed settle batch the run arrives here still marked running, because run_fresh gave
// finish_succeeded a copy.
CoreError HarnessService::finish_failed(HarnessRun run, CoreError body_error) {
    const std::string code(harness::error_code(body_error));
    run.status = HarnessRunStatus::Failed;
    run.error_code = code;
    run.finished_at = time::now();
    if (auto r = storage_->update_harness_run(run); !r) return r.error();
    nlohmann::json payload = nlohmann::json::object();
    payload["status"] = "failed";
    payload["error_code"] = code;
    if (auto r = append_harness_audit(run, std::move(payload)); !r) return r.error();
    return body_error;
}

CoreResult<uint64_t> HarnessService::close_interrupted_runs() {
    uint64_t closed = 0;
    for (const HarnessRunStatus open : {HarnessRunStatus::Queued, HarnessRunStatus::Running}) {
        auto runs = storage_->list_harness_runs(open);
        if (!runs) return std::unexpected(runs.error());
        for (HarnessRun& run : *runs) {
            // One batch per run keeps its status and audit entry together. If the third run fails,
            // the first two stay closed, and a later call finds only the rest.
            auto written = storage_->write_batch([&]() -> CoreResult<void> {
                run.status = HarnessRunStatus::Failed;
                run.error_code = std::string(kInterruptedRunCode);
                run.finished_at = time::now();
                if (auto r = storage_->update_harness_run(run); !r) return r;
                nlohmann::json payload = nlohmann::json::object();
                payload["status"] = "failed";
                payload["error_code"] = std::string(kInterruptedRunCode);
                return append_harness_audit(run, std::move(payload));
            });
            if (!written) return std::unexpected(written.error());
            ++closed;
        }
    }
    return closed;
}

CoreResult<void> HarnessService::append_harness_audit(const HarnessRun& run, nlohmann::json details) {
    // Setting a string key on a JSON array or plain value would throw, so details that are not an
    // object are dropped.
    if (!details.is_object()) details = nlohmann::json::object();
    // These keys overwrite any of the same name in the caller's details.
    details["event_id"] = run.event_id;
    details["task_type"] = std::string(enum_text(run.task_type));
    details["access_level"] = std::string(enum_text(run.access_level));
    details["tier_used"] = run.cost.tier_used == ModelTier::Fast ? "fast" : "capable";
    details["model_used"] = run.cost.model_used;
    details["degraded"] = run.cost.degraded_from_tier.has_value();
    auto entry = AuditLog::create(AuditAction::HarnessRun, AuditTargetType::HarnessRun, run.id, std::move(details));
    return storage_->append_audit_log(entry);
}

}  // namespace pellora::core
