/*
 * Drives HarnessService over a real store and checks three things together: what the caller gets,
 * which run stays stored and which audit entries exist. A fresh request is stored as queued,
 * rewritten to running, handed to the body, rewritten to its final status and then audited; a
 * request matched by an earlier succeeded run skips all of that. The tests and the service share
 * the fixture's store and clocks, so a body can move time or look at its own run midway.
 * Assertions read through store->inner(), past injected faults. Table tests keep one fixture for
 * their rows and clear the store per row, since a leftover succeeded run could answer the next
 * request.
 */
#include "harness_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faulty_storage.hpp"
#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using storage_test::ok;
using storage_test::open_store;
using storage_test::TempDir;
using storage_test::ts;
using testing::FaultyStorage;

// Other tests fill the same length with 'b' or 'c' when they need a key that does not match this
// one.
const std::string kHash(64, 'a');

// Two calls with default arguments give the same task type and hash, which is the key the reuse
// lookup goes by. Tests that expect a fresh second run must change one of the two, use an exempt
// task or clear the store.
HarnessRequest request(HarnessTaskType task = HarnessTaskType::ClassifyImportance, std::string hash = kHash) {
    return HarnessRequest{"event_1", task, HarnessAccessLevel::Body, std::move(hash), "pellora.classification.v1",
                          60000};
}

// A real store in a temp folder behind a fault-injecting wrapper, a standing wall clock and a monotonic
// clock that only moves when a body moves it.
class HarnessTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the folder must stay declared before the store
    // whose database file lies in it.
    TempDir dir;
    std::shared_ptr<FaultyStorage> store =
        std::make_shared<FaultyStorage>(std::shared_ptr<CoreStorage>(open_store(dir.path() / "pellora.sqlite3")));
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(ts("2025-03-01T08:30:00Z"));
    // Makes the fake clock the source of run timestamps while the fixture lives, which is why
    // started_at and finished_at can be compared with exact values.
    time::ScopedClock clock_guard{clock};
    // Elapsed time comes from here and timestamps come from the wall clock, so moving one leaves
    // the other alone. The service reads it through a lambda holding this, at the time of the
    // call.
    std::chrono::nanoseconds mono{0};
    HarnessService harness{store, [this] { return mono; }};

    std::vector<HarnessRun> runs() { return ok(store->inner().list_harness_runs(std::nullopt)); }
    std::vector<AuditLog> audits() { return ok(store->inner().list_audit_logs(1000)); }
    // An unknown id records a test failure but does not stop the test: the caller goes on with a
    // default run, so further mismatches may follow from this one.
    HarnessRun stored(const std::string& id) {
        for (auto& r : runs())
            if (r.id == id) return r;
        ADD_FAILURE() << "no stored run " << id;
        return {};
    }
};

TEST_F(HarnessTest, FreshRunIsStoredSucceededWithItsAuditEntry) {
    std::string seen_id;
    auto out = harness.execute(request(), [&](const std::string& run_id) -> CoreResult<int> {
        // The id reaches the body before the run has finished, so the body can tie its own work to
        // the stored run.
        seen_id = run_id;
        // The body runs while the run is stored as running.
        auto now = stored(run_id);
        EXPECT_EQ(now.status, HarnessRunStatus::Running);
        EXPECT_EQ(now.started_at, ts("2025-03-01T08:30:00Z"));
        // The two clocks move by different amounts so that a mix-up would show: 1500 microseconds
        // become elapsed_ms 1 in the audit entry, while 2 seconds move finished_at from 08:30:00
        // to 08:30:02.
        mono += std::chrono::microseconds(1500);
        EXPECT_TRUE(clock->advance_seconds(2));
        return 42;
    });
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_TRUE(out->is_fresh());
    EXPECT_EQ(*out->output, 42);

    const HarnessRun& run = out->run;
    EXPECT_EQ(run.id, seen_id);
    EXPECT_TRUE(run.id.starts_with("run_"));
    // Four characters of prefix and 32 more.
    EXPECT_EQ(run.id.size(), 36u);
    EXPECT_EQ(run.status, HarnessRunStatus::Succeeded);
    EXPECT_EQ(run.event_id, "event_1");
    EXPECT_EQ(run.input_hash, kHash);
    EXPECT_EQ(run.output_schema, "pellora.classification.v1");
    EXPECT_EQ(run.budget_ms, 60000u);
    EXPECT_EQ(run.access_level, HarnessAccessLevel::Body);
    EXPECT_EQ(run.retry_count, 0u);
    EXPECT_EQ(run.error_code, std::nullopt);
    EXPECT_EQ(run.started_at, ts("2025-03-01T08:30:00Z"));
    EXPECT_EQ(run.finished_at, ts("2025-03-01T08:30:02Z"));
    // The returned run must equal the stored one in full, so a field changed after the last
    // rewrite would fail here.
    EXPECT_EQ(stored(run.id), run);

    auto logs = audits();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].action, AuditAction::HarnessRun);
    EXPECT_EQ(logs[0].target_type, AuditTargetType::HarnessRun);
    EXPECT_EQ(logs[0].target_id, run.id);
    // Compares the whole text, so a new, dropped or renamed metadata key fails the test. The keys
    // stand in alphabetical order. One elapsed millisecond against a budget of 60000 gives
    // over_budget false.
    EXPECT_EQ(logs[0].metadata.dump(),
              R"({"access_level":"body","degraded":false,"elapsed_ms":1,"event_id":"event_1",)"
              R"("model_used":"local_heuristic","over_budget":false,"status":"succeeded",)"
              R"("task_type":"classify_importance","tier_used":"fast"})");
}

// With no cost given, the service fills in the default cost and sets the tier by task type.
TEST_F(HarnessTest, QueuedCostTakesTheTableTierOfTheTask) {
    struct Case {
        HarnessTaskType task;
        ModelTier tier;
    };
    // The default cost is already on the fast tier, so it is the capable rows that prove the tier
    // is chosen by task.
    const std::vector<Case> cases = {
        {HarnessTaskType::RetrieveMemory, ModelTier::Fast},
        {HarnessTaskType::ExtractAction, ModelTier::Capable},
        {HarnessTaskType::CreateReminder, ModelTier::Capable},
        {HarnessTaskType::ChatPlanTurn, ModelTier::Capable},
        {HarnessTaskType::ReviewAssignment, ModelTier::Fast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(enum_text(c.task)));
        ASSERT_TRUE(store->inner().clear_all());
        // A body may also take no argument when it has no use for the run id.
        auto out = harness.execute(request(c.task), [] { return CoreResult<int>(1); });
        ASSERT_TRUE(out);
        // Only the tier is changed before comparing the whole record, so the test also shows that
        // the other cost fields keep their defaults.
        HarnessRunCost expected = default_harness_cost();
        expected.tier_used = c.tier;
        EXPECT_EQ(out->run.cost, expected);
        EXPECT_EQ(audits()[0].metadata["tier_used"], std::string(enum_text(c.tier)));
    }
}

TEST_F(HarnessTest, ReuseLookupByTaskTypeAndHashExceptForExemptTasks) {
    struct Case {
        std::string name;
        HarnessTaskType first;
        HarnessTaskType second;
        std::string second_hash;
        bool reused;
    };
    // The first three rows vary one half of the key at a time. The next three repeat the same key
    // for exempt task types and still expect a second run. The last shows that a chat task is not
    // exempt just because its effects may lie outside the store.
    const std::vector<Case> cases = {
        {"same key", HarnessTaskType::ClassifyImportance, HarnessTaskType::ClassifyImportance, kHash, true},
        {"other hash", HarnessTaskType::ClassifyImportance, HarnessTaskType::ClassifyImportance,
         std::string(64, 'b'), false},
        {"other task", HarnessTaskType::ClassifyImportance, HarnessTaskType::ExtractAction, kHash, false},
        {"parse_rule", HarnessTaskType::ParseRule, HarnessTaskType::ParseRule, kHash, false},
        {"parse_assignment", HarnessTaskType::ParseAssignment, HarnessTaskType::ParseAssignment, kHash, false},
        {"review_assignment", HarnessTaskType::ReviewAssignment, HarnessTaskType::ReviewAssignment, kHash, false},
        {"chat_tool_call", HarnessTaskType::ChatToolCall, HarnessTaskType::ChatToolCall, kHash, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store->inner().clear_all());
        auto first = harness.execute(request(c.first), [] { return CoreResult<std::string>("one"); });
        ASSERT_TRUE(first);
        // Counts only the second request's body, so 0 proves that reuse returned without running
        // it.
        int calls = 0;
        auto second = harness.execute(request(c.second, c.second_hash), [&] {
            ++calls;
            return CoreResult<std::string>("two");
        });
        ASSERT_TRUE(second);
        EXPECT_EQ(second->is_reused(), c.reused);
        EXPECT_EQ(calls, c.reused ? 0 : 1);
        if (c.reused) {
            EXPECT_EQ(second->run, first->run);
            // A reused outcome carries the earlier run but no output. Callers must check
            // is_reused() before reading output and get the result from wherever they kept it.
            EXPECT_FALSE(second->output.has_value());
        }
        // Reuse writes nothing: neither a second run nor a second audit entry.
        EXPECT_EQ(runs().size(), c.reused ? 1u : 2u);
        EXPECT_EQ(audits().size(), c.reused ? 1u : 2u);
    }
}

TEST_F(HarnessTest, ReuseTakesTheLatestFinishedRunAndDropsTheGivenCost) {
    auto body = [] { return CoreResult<int>(1); };
    // execute_again goes past the reuse lookup, which is how two succeeded runs can come to share
    // one key.
    auto a = harness.execute_again(request(), std::nullopt, body);
    // Puts the finish times a minute apart, 08:30:00 for the first run and 08:31:00 for the
    // second, so the latest one is not a tie.
    ASSERT_TRUE(clock->advance_seconds(60));
    auto b = harness.execute_again(request(), std::nullopt, body);
    ASSERT_TRUE(a && b);
    // The older run rewritten last must not win: order is by finish time, not by write.
    ASSERT_TRUE(store->inner().update_harness_run(a->run));

    // A given cost applies to a fresh run only. The reused run must still name the model it was
    // stored with, not the one routed here.
    HarnessRunCost routed = default_harness_cost();
    routed.model_used = "gpt-test";
    auto again = harness.execute_inner(request(), routed, body);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->is_reused());
    EXPECT_EQ(again->run.id, b->run.id);
    EXPECT_EQ(again->run.cost.model_used, "local_heuristic");
}

TEST_F(HarnessTest, BodyErrorEndsFailedWithItsCodeAndIsReturnedUnchanged) {
    struct Case {
        CoreError error;
        std::string code;
    };
    // The codes are spelled out because they do not follow one pattern: most end in _error, but
    // duplicate and not_found stand alone and privacy becomes privacy_violation. They are stored
    // with runs, so renaming one would split old records from new ones.
    const std::vector<Case> cases = {
        {CoreError::adapter("a"), "adapter_error"},
        {CoreError::audit("a"), "audit_error"},
        {CoreError::classification("a"), "classification_error"},
        {CoreError::duplicate("a"), "duplicate"},
        {CoreError::harness("a"), "harness_error"},
        {CoreError::not_found("event x"), "not_found"},
        {CoreError::privacy("a"), "privacy_violation"},
        {CoreError::rule("a"), "rule_error"},
        {CoreError::storage("a"), "storage_error"},
        {CoreError::validation("a"), "validation_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(store->inner().clear_all());
        std::string run_id;
        // On failure the caller gets only the error, not the run, so the id has to be caught
        // inside the body to find the stored run afterwards.
        auto out = harness.execute(request(), [&](const std::string& id) -> CoreResult<int> {
            run_id = id;
            return std::unexpected(c.error);
        });
        ASSERT_FALSE(out);
        // The error itself comes back, not one wrapped by the service, so callers can still branch
        // on its kind.
        EXPECT_EQ(out.error(), c.error);
        auto run = stored(run_id);
        EXPECT_EQ(run.status, HarnessRunStatus::Failed);
        EXPECT_EQ(run.error_code, c.code);
        EXPECT_TRUE(run.finished_at.has_value());
        auto logs = audits();
        ASSERT_EQ(logs.size(), 1u);
        // The first literal ends with the opening quote of the code's value and the next begins
        // with its closing quote. Unlike the entry of a succeeded run, this one has error_code and
        // lacks elapsed_ms and over_budget.
        EXPECT_EQ(logs[0].metadata.dump(),
                  R"({"access_level":"body","degraded":false,"error_code":")" + c.code +
                      R"(","event_id":"event_1","model_used":"local_heuristic","status":"failed",)"
                      R"("task_type":"classify_importance","tier_used":"fast"})");
    }
}

// The reuse lookup asks for succeeded runs only, so a failure does not block a later attempt with
// the same key.
TEST_F(HarnessTest, FailedRunDoesNotStopTheNextIdenticalRequest) {
    auto failed = harness.execute(request(), [] { return CoreResult<int>(std::unexpected(CoreError::adapter("down"))); });
    ASSERT_FALSE(failed);
    auto next = harness.execute(request(), [] { return CoreResult<int>(7); });
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->is_fresh());
    auto all = runs();
    ASSERT_EQ(all.size(), 2u);
    // The second request is a new run with its own id, not a retry counted on the first one.
    for (const auto& r : all) EXPECT_EQ(r.retry_count, 0u);
    EXPECT_NE(all[0].id, all[1].id);
}

TEST_F(HarnessTest, OverBudgetOnlyWhenElapsedIsGreaterThanTheBudget) {
    struct Case {
        std::string name;
        uint64_t budget_ms;
        std::chrono::nanoseconds elapsed;
        uint64_t elapsed_ms;
        bool over;
    };
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    // Elapsed time is cut to whole milliseconds before it is compared. 250999 microseconds become
    // 250, which is not greater than 250, so the run is within budget; 251 milliseconds are over.
    // A zero budget gets no special meaning: 999 microseconds become 0 and pass, one full
    // millisecond does not.
    const std::vector<Case> cases = {
        {"zero budget, under a millisecond", 0, microseconds(999), 0, false},
        {"zero budget, one millisecond", 0, milliseconds(1), 1, true},
        {"equal is within", 250, milliseconds(250), 250, false},
        {"fraction cut off", 250, microseconds(250999), 250, false},
        {"one more", 250, milliseconds(251), 251, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store->inner().clear_all());
        auto req = request();
        req.budget_ms = c.budget_ms;
        auto out = harness.execute(req, [&] {
            // The body is the only thing that moves this counter, so the row's value is exactly
            // the elapsed time the service measures.
            mono += c.elapsed;
            return CoreResult<int>(1);
        });
        ASSERT_TRUE(out);
        // Going over budget is only noted in the audit entry; the run still succeeds.
        EXPECT_EQ(out->run.status, HarnessRunStatus::Succeeded);
        auto details = audits()[0].metadata;
        EXPECT_EQ(details["elapsed_ms"], c.elapsed_ms);
        EXPECT_EQ(details["over_budget"], c.over);
    }
}

TEST_F(HarnessTest, RoutedCostReplacesTheWholeCostRecord) {
    // Starts from an empty record, not from default_harness_cost(), so that the comparison below
    // would catch defaults merged into the given cost.
    HarnessRunCost routed;
    routed.model_used = "small-model";
    routed.tier_used = ModelTier::Fast;
    routed.degraded_from_tier = ModelTier::Capable;
    routed.degrade_reason = "primary_unconfigured";
    routed.escalated_from_run_id = "run_prev";
    routed.input_tokens_uncached = 5;
    routed.usage_source = UsageSource::Provider;
    routed.price_micros = 9;
    auto out = harness.execute_inner(request(HarnessTaskType::ParseRule), routed, [] { return CoreResult<int>(1); });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->run.cost, routed);
    EXPECT_EQ(stored(out->run.id).cost, routed);
    auto details = audits()[0].metadata;
    EXPECT_EQ(details["model_used"], "small-model");
    EXPECT_EQ(details["tier_used"], "fast");
    // The flag is true here, where degraded_from_tier is set, and false in the runs above that
    // carry the default cost, where it is null.
    EXPECT_EQ(details["degraded"], true);
}

// Where the store fails, what the caller gets and what stays stored.
TEST_F(HarnessTest, StoreFailureTable) {
    struct Case {
        std::string name;
        std::string op;
        // How many calls of the operation go through before one fails. A run is updated twice,
        // first to running and then to its final status, so 0 breaks the first update and 1 the
        // second.
        size_t pass_first;
        bool body_fails;
        bool body_called;
        std::optional<HarnessRunStatus> stays;  // absent: no run stored
        size_t audit_entries;
        CoreErrorKind returned;
    };
    // Rows follow the order of the store calls, so each status left behind is the last one written
    // before the fault. A fault up to the running rewrite keeps the body from being called; a
    // later one comes after the body has done its work.
    const std::vector<Case> cases = {
        {"lookup", "find_succeeded_harness_run", 0, false, false, std::nullopt, 0, CoreErrorKind::Storage},
        {"insert", "insert_harness_run", 0, false, false, std::nullopt, 0, CoreErrorKind::Storage},
        {"running rewrite", "update_harness_run", 0, false, false, HarnessRunStatus::Queued, 0,
         CoreErrorKind::Storage},
        {"succeeded rewrite", "update_harness_run", 1, false, true, HarnessRunStatus::Running, 0,
         CoreErrorKind::Storage},
        {"failed rewrite", "update_harness_run", 1, true, true, HarnessRunStatus::Running, 0,
         CoreErrorKind::Storage},
        {"audit after success", "append_audit_log", 0, false, true, HarnessRunStatus::Succeeded, 0,
         CoreErrorKind::Storage},
        {"audit after failure", "append_audit_log", 0, true, true, HarnessRunStatus::Failed, 0,
         CoreErrorKind::Storage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lifts the previous row's fault, which would otherwise still be armed next to this row's.
        store->heal();
        ASSERT_TRUE(store->inner().clear_all());
        store->fail(c.op, c.pass_first);
        bool called = false;
        auto out = harness.execute(request(), [&]() -> CoreResult<int> {
            called = true;
            // When the body and the store both fail, the store's error wins: the caller sees the
            // injected failure and not "model down".
            if (c.body_fails) return std::unexpected(CoreError::adapter("model down"));
            return 1;
        });
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind(), c.returned);
        EXPECT_EQ(out.error().message(), "injected failure");
        EXPECT_EQ(called, c.body_called);
        auto all = runs();
        if (!c.stays) {
            EXPECT_TRUE(all.empty());
        } else {
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0].status, *c.stays);
        }
        EXPECT_EQ(audits().size(), c.audit_entries);
    }
}

TEST_F(HarnessTest, SucceededRunWhoseAuditFailedAnswersTheNextRequest) {
    // Leaves a stored succeeded run although the caller was given an error. That run still counts
    // for the lookup, so asking again does not repeat the body's work.
    store->fail("append_audit_log");
    auto first = harness.execute(request(), [] { return CoreResult<int>(1); });
    ASSERT_FALSE(first);
    store->heal();
    int calls = 0;
    auto second = harness.execute(request(), [&] {
        ++calls;
        return CoreResult<int>(2);
    });
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->is_reused());
    EXPECT_EQ(calls, 0);
}


// A settled step: what the output is for commits with the run's success, or neither commits; an earlier
// succeeded run is reused only when its result is found, else the step runs again.
TEST_F(HarnessTest, ASettledStepCommitsItsResultWithTheRunOrNotAtAll) {
    // An audit entry named after the run plays the part of the step's result. It is written
    // through the same store object that the service uses.
    auto mark = [&](const HarnessRun& run) {
        return store->append_audit_log(AuditLog::create(AuditAction::Export, AuditTargetType::Settings,
                                                        "result-of-" + run.id, nlohmann::json::object()));
    };
    // Tells the service whether an earlier run's result is there. A failed lookup is passed on as
    // an error and not read as a missing result, which would run the step again.
    auto result_stored = [&](const HarnessRun& run) -> CoreResult<bool> {
        auto found = store->inner().find_audit_logs_by_target("result-of-" + run.id);
        if (!found) return std::unexpected(found.error());
        return !found->empty();
    };
    // Runs on through the whole test: 1 after the refused step, 2 after the settled one, still 2
    // after reuse, 3 after the plain run and 4 after the repeat.
    int calls = 0;
    auto body = [&] {
        ++calls;
        return CoreResult<int>(7);
    };

    // The result's write fails: the batch leaves nothing of the success, and the run ends failed.
    auto refused = harness.execute_settled(request(), std::nullopt, body, result_stored,
                                           [&](HarnessRun&, int) -> CoreResult<void> {
                                               // The body has succeeded by now, yet this error is
                                               // what the caller gets and what gives the run its
                                               // error code.
                                               return std::unexpected(CoreError::storage("disk full"));
                                           });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreErrorKind::Storage);
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0].status, HarnessRunStatus::Failed);
    EXPECT_EQ(runs()[0].error_code, "storage_error");
    // Entries without a status read as an empty text and pass, so only a claim of success fails
    // here.
    for (const auto& a : audits()) EXPECT_NE(a.metadata.value("status", ""), "succeeded");

    // Settled: the run and its result together, the settle step seeing the output.
    auto settled = harness.execute_settled(request(), std::nullopt, body, result_stored,
                                           [&](HarnessRun& run, int output) -> CoreResult<void> {
                                               EXPECT_EQ(output, 7);
                                               return mark(run);
                                           });
    ASSERT_TRUE(settled);
    // The refused run ended failed, so it does not answer this request although the key is the
    // same.
    EXPECT_TRUE(settled->is_fresh());
    EXPECT_EQ(stored(settled->run.id).status, HarnessRunStatus::Succeeded);
    EXPECT_TRUE(result_stored(settled->run).value());
    EXPECT_EQ(calls, 2);

    // Found whole: reused. A succeeded run whose result is missing (a step cut short before this one
    // settled its runs) is run again.
    auto reused = harness.execute_settled(request(), std::nullopt, body, result_stored,
                                          [&](HarnessRun& run, int) { return mark(run); });
    ASSERT_TRUE(reused);
    EXPECT_TRUE(reused->is_reused());
    EXPECT_EQ(calls, 2);
    // Plain execute stores a succeeded run but writes no result for it, which gives the half-done
    // state. The other hash keeps it apart from the settled run above.
    auto half_done = harness.execute(request(HarnessTaskType::ClassifyImportance, std::string(64, 'b')), body);
    ASSERT_TRUE(half_done);
    auto again = harness.execute_settled(request(HarnessTaskType::ClassifyImportance, std::string(64, 'b')),
                                         std::nullopt, body, result_stored,
                                         [&](HarnessRun& run, int) { return mark(run); });
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->is_fresh());
    EXPECT_EQ(calls, 4);
}

// Runs a process ended in the middle of are closed as interrupted; finished runs are left as they are.
TEST_F(HarnessTest, InterruptedRunsAreClosedAtTheNextStart) {
    // Both runs are inserted directly, without execute, to get the states a process leaves when it
    // ends before or during the body.
    HarnessRun queued = HarnessRun::queued(request());
    HarnessRun running = HarnessRun::queued(request());
    running.status = HarnessRunStatus::Running;
    running.started_at = time::now();
    ASSERT_TRUE(store->insert_harness_run(queued));
    ASSERT_TRUE(store->insert_harness_run(running));
    auto done = harness.execute(request(HarnessTaskType::ClassifyImportance, std::string(64, 'c')),
                                [] { return CoreResult<int>(1); });
    ASSERT_TRUE(done);
    // The direct inserts write no audit entries, so the difference later comes from closing the
    // runs alone.
    const size_t audits_before = audits().size();

    auto closed = harness.close_interrupted_runs();
    ASSERT_TRUE(closed) << closed.error().display();
    EXPECT_EQ(*closed, 2u);
    for (const auto& id : {queued.id, running.id}) {
        SCOPED_TRACE(id);
        const HarnessRun r = stored(id);
        EXPECT_EQ(r.status, HarnessRunStatus::Failed);
        EXPECT_EQ(r.error_code, std::string(kInterruptedRunCode));
        // The queued run gets a finish time too, although it was never started.
        EXPECT_TRUE(r.finished_at.has_value());
    }
    EXPECT_EQ(stored(done->run.id).status, HarnessRunStatus::Succeeded);
    // One audit entry for each run closed.
    EXPECT_EQ(audits().size(), audits_before + 2);
    // A second call finds nothing left to close, so calling it again does no harm.
    EXPECT_EQ(harness.close_interrupted_runs().value(), 0u);
}

}  // namespace
}  // namespace pellora::core
