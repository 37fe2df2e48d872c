// HarnessService: runs one step of AI work as a stored, timed and audited HarnessRun, and answers a step
// whose task type and input fingerprint already succeeded with that earlier run instead of running it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai_router.hpp"
#include "error.hpp"
#include "harness.hpp"
#include "storage/core_storage.hpp"

namespace pellora::core {

// The error code of a run that a process ended in the middle of (closed at the next start).
inline constexpr std::string_view kInterruptedRunCode = "interrupted";

// What one request came to: a run just executed with the body's output (fresh), or the earlier succeeded
// run exactly as stored, without output (reused). The caller decides how to go on without the output.
template <class T>
struct HarnessOutcome {
    HarnessRun run;
    std::optional<T> output;

    static HarnessOutcome fresh(HarnessRun run, T output) { return {std::move(run), std::move(output)}; }
    static HarnessOutcome reused(HarnessRun run) { return {std::move(run), std::nullopt}; }

    bool is_fresh() const { return output.has_value(); }
    bool is_reused() const { return !output.has_value(); }
};

namespace harness_detail {
// A body takes the id of its own run (so that what it stores can point back at the run), or nothing.
template <class Body>
decltype(auto) call_body(Body& body, const std::string& run_id) {
    if constexpr (std::is_invocable_v<Body&, const std::string&>)
        return body(run_id);
    else
        return body();
}

template <class Body>
using body_result_t = decltype(call_body(std::declval<Body&>(), std::declval<const std::string&>()));

template <class R>
struct output_of;
template <class T>
struct output_of<std::expected<T, CoreError>> {
    using type = T;
};
}  // namespace harness_detail

class HarnessService {
public:
    // Readings of a monotonic clock; the body's time is measured with it, never with the wall clock.
    using MonotonicClock = std::function<std::chrono::nanoseconds()>;

    explicit HarnessService(std::shared_ptr<CoreStorage> storage);
    // For tests that must control the measured time.
    HarnessService(std::shared_ptr<CoreStorage> storage, MonotonicClock clock);

    const std::shared_ptr<CoreStorage>& storage() const { return storage_; }

    // One step: reuse look-up (skipped for the exempt task types), then queued, running, the body, and
    // succeeded or failed, each written to the store, and one audit entry for the finished run. The cost,
    // when given, replaces the run's whole queued cost. The body is called at most once, with no store
    // lock held, and returns CoreResult<T>.
    template <class Body>
    auto execute_inner(HarnessRequest request, std::optional<HarnessRunCost> cost, Body&& body)
        -> CoreResult<HarnessOutcome<typename harness_detail::output_of<harness_detail::body_result_t<Body>>::type>> {
        using T = typename harness_detail::output_of<harness_detail::body_result_t<Body>>::type;
        if (!harness::is_reuse_exempt(request.task_type)) {
            auto earlier = storage_->find_succeeded_harness_run(request.task_type, request.input_hash);
            if (!earlier) return std::unexpected(earlier.error());
            if (*earlier) return HarnessOutcome<T>::reused(std::move(**earlier));
        }
        return run_fresh<T>(std::move(request), std::move(cost), body);
    }

    // execute_inner without a cost: the run keeps the queued default.
    template <class Body>
    auto execute(HarnessRequest request, Body&& body) {
        return execute_inner(std::move(request), std::nullopt, std::forward<Body>(body));
    }

    // Runs the step as a new run even when an earlier identical one succeeded. For a caller that needs the
    // output again because what the earlier output was for never got written. `spent_before`: time the
    // step's work took before the run was stored (an answer asked ahead), counted into the run's time.
    template <class Body>
    auto execute_again(HarnessRequest request, std::optional<HarnessRunCost> cost, Body&& body,
                       std::chrono::nanoseconds spent_before = std::chrono::nanoseconds(0))
        -> CoreResult<HarnessOutcome<typename harness_detail::output_of<harness_detail::body_result_t<Body>>::type>> {
        using T = typename harness_detail::output_of<harness_detail::body_result_t<Body>>::type;
        return run_fresh<T>(std::move(request), std::move(cost), body, spent_before);
    }

    // As execute_inner, and what the output is for commits with the run: `settle(run, output)` runs in
    // the write batch that stores the run as succeeded and its audit entry, after them, and may store
    // more (the run again, completed). When settle fails, the batch leaves nothing of it and the run is
    // stored as failed. A succeeded earlier run is reused only when `settled(run)` finds its result in the
    // store; one found half done (a run stored as succeeded without what it was for) is run again.
    template <class Body, class Settled, class Settle>
    auto execute_settled(HarnessRequest request, std::optional<HarnessRunCost> cost, Body&& body,
                         Settled&& settled, Settle&& settle)
        -> CoreResult<HarnessOutcome<typename harness_detail::output_of<harness_detail::body_result_t<Body>>::type>> {
        using T = typename harness_detail::output_of<harness_detail::body_result_t<Body>>::type;
        if (!harness::is_reuse_exempt(request.task_type)) {
            auto earlier = storage_->find_succeeded_harness_run(request.task_type, request.input_hash);
            if (!earlier) return std::unexpected(earlier.error());
            if (*earlier) {
                CoreResult<bool> whole = settled(static_cast<const HarnessRun&>(**earlier));
                if (!whole) return std::unexpected(whole.error());
                if (*whole) return HarnessOutcome<T>::reused(std::move(**earlier));
            }
        }
        return run_fresh<T>(std::move(request), std::move(cost), body, std::chrono::nanoseconds(0), &settle);
    }

    // Closes the runs that a process ended in the middle of (left "queued" or "running"): each becomes
    // "failed" with the error code "interrupted" and an audit entry. For the start, before any step runs.
    // How many were closed.
    CoreResult<uint64_t> close_interrupted_runs();

    // A reading of the clock the runs are timed with.
    std::chrono::nanoseconds clock_now() const { return clock_(); }

    // Completes the details object with the run's event, task, access level, tier, model and degradation,
    // and appends the "harness_run" audit entry. Details keep their keys in ascending order.
    CoreResult<void> append_harness_audit(const HarnessRun& run, nlohmann::json details);

private:
    // No settle step: the run's success is written by itself.
    struct NoSettle {};

    template <class T, class Body, class Settle = NoSettle>
    CoreResult<HarnessOutcome<T>> run_fresh(HarnessRequest request, std::optional<HarnessRunCost> cost, Body& body,
                                            std::chrono::nanoseconds spent_before = std::chrono::nanoseconds(0),
                                            Settle* settle = nullptr) {
        auto started = start_run(std::move(request), std::move(cost));
        if (!started) return std::unexpected(started.error());
        HarnessRun run = std::move(*started);

        const auto begin = clock_();
        auto result = harness_detail::call_body(body, run.id);
        if (!result) return std::unexpected(finish_failed(std::move(run), std::move(result.error())));
        const auto elapsed = clock_() - begin + spent_before;

        if constexpr (std::is_same_v<Settle, NoSettle>) {
            auto finished = finish_succeeded(std::move(run), elapsed);
            if (!finished) return std::unexpected(finished.error());
            return HarnessOutcome<T>::fresh(std::move(*finished), std::move(*result));
        } else {
            std::optional<HarnessRun> finished;
            auto committed = storage_->write_batch([&]() -> CoreResult<void> {
                auto done = finish_succeeded(run, elapsed);
                if (!done) return std::unexpected(done.error());
                if (auto s = (*settle)(*done, *result); !s) return std::unexpected(s.error());
                finished = std::move(*done);
                return {};
            });
            if (!committed) return std::unexpected(finish_failed(std::move(run), std::move(committed.error())));
            return HarnessOutcome<T>::fresh(std::move(*finished), std::move(*result));
        }
    }

    // Stores the queued run and moves it to running.
    CoreResult<HarnessRun> start_run(HarnessRequest request, std::optional<HarnessRunCost> cost);
    CoreResult<HarnessRun> finish_succeeded(HarnessRun run, std::chrono::nanoseconds elapsed);
    // The error to hand the caller: the body's, or the store's when recording the failure failed.
    CoreError finish_failed(HarnessRun run, CoreError body_error);

    std::shared_ptr<CoreStorage> storage_;
    MonotonicClock clock_;
};

}  // namespace pellora::core
