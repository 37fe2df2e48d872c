/*
 * Turns a request into a queued run record, tells which task kinds are exempt from reuse, and maps
 * runs to and from JSON. A new run and a run being read both start from the same default cost,
 * which the new run then adjusts to its task.
 */
#include "harness.hpp"

#include "error.hpp"

namespace pellora::core {

HarnessRunCost default_harness_cost() {
    HarnessRunCost cost;
    cost.model_used = "local_heuristic";
    cost.tier_used = ModelTier::Fast;
    cost.usage_source = UsageSource::Estimated;
    return cost;
}

HarnessRun HarnessRun::queued(HarnessRequest request) {
    HarnessRun run;
    run.id = time::new_id("run");
    // The request is taken by value, so its texts can be moved out; its task type is still valid
    // for the tier lookup below.
    run.event_id = std::move(request.event_id);
    run.task_type = request.task_type;
    run.status = HarnessRunStatus::Queued;
    run.access_level = request.access_level;
    run.input_hash = std::move(request.input_hash);
    run.output_schema = std::move(request.output_schema);
    run.budget_ms = request.budget_ms;
    run.cost = default_harness_cost();
    // Must follow the assignment of the whole cost, which would otherwise set the tier back to
    // Fast.
    run.cost.tier_used = task_routing_row(request.task_type).tier;
    return run;
}

namespace harness {
// Kinds not named here are not exempt, so a newly added task kind is open to reuse until it is
// listed.
bool is_reuse_exempt(HarnessTaskType task_type) {
    return task_type == HarnessTaskType::ParseRule || task_type == HarnessTaskType::ParseAssignment ||
           task_type == HarnessTaskType::ReviewAssignment;
}
}  // namespace harness

void json_write(JsonWriter& w, const HarnessRun& v) {
    w.begin_object();
    w.field("id", v.id);
    w.field("event_id", v.event_id);
    w.field("task_type", v.task_type);
    w.field("status", v.status);
    w.field("access_level", v.access_level);
    w.field("input_hash", v.input_hash);
    w.field("output_schema", v.output_schema);
    w.field("budget_ms", v.budget_ms);
    w.field("retry_count", v.retry_count);
    w.field("error_code", v.error_code);
    w.field("cost", v.cost);
    w.field("started_at", v.started_at);
    w.field("finished_at", v.finished_at);
    w.end_object();
}

JsonStatus json_read(const JsonNode& n, HarnessRun& out) {
    // Set before reading, so a payload without "cost" gets the default even when `out` held
    // another run's cost.
    out.cost = default_harness_cost();
    return read_struct(n, "struct HarnessRun",
                       {
                           field("id", out.id),
                           field("event_id", out.event_id),
                           field("task_type", out.task_type),
                           field("status", out.status),
                           field("access_level", out.access_level),
                           field("input_hash", out.input_hash),
                           field("output_schema", out.output_schema),
                           field("budget_ms", out.budget_ms),
                           field("retry_count", out.retry_count),
                           field("error_code", out.error_code),
                           defaulted("cost", out.cost),
                           field("started_at", out.started_at),
                           field("finished_at", out.finished_at),
                       });
}

}  // namespace pellora::core
