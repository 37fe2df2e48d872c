// The drill-downs' day counts: each gives exactly what its default works out from the full listing, for
// dates before, on and after the rows' own (times at midnight and with fractions of a second), after
// updates and removals, for a run stored without a cost record; and each goes through its index.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;

const char* const kSinceDays[] = {"", "2025-02-28", "2025-03-01", "2025-03-02", "2025-03-04", "9999-12-31"};

// Row n of each table at hour 5n of 28 February on, on the hour, at midnight now and then, or with a
// fraction of a second.
Timestamp at_hour(int n) {
    const int hours = 5 * n;
    const char* const fraction = n % 3 == 1 ? ".75" : "";
    return ts(fmt::format("2025-{}T{:02}:00:00{}Z", hours < 24 ? "02-28" : fmt::format("03-{:02}", hours / 24),
                          hours % 24, fraction));
}

class DashboardDayCounts : public StoreTest {
protected:
    void SetUp() override {
        for (int n = 0; n < 4; ++n)
            ok(store->insert_mail_event(mail(fmt::format("e{}", n), fmt::format("mb{}", n % 2), std::to_string(n + 1),
                                             std::nullopt, ts("2025-03-01T00:00:00Z"))));
        for (int n = 0; n < 16; ++n) {
            ok(store->insert_rule_hit_event({fmt::format("hit_{:02}", n), fmt::format("rule_{}", n % 3),
                                             fmt::format("e{}", n % 4), at_hour(n)}));
            ok(store->insert_harness_run(run_of(n)));
            if (n >= 12) continue;  // a reminder per mail and channel
            ReminderTask t;
            t.id = fmt::format("rem{:02}", n);
            t.event_id = fmt::format("e{}", n % 4);
            t.channel = static_cast<ReminderChannel>(n % 3);
            t.status = static_cast<ReminderStatus>(n % 3);
            t.scheduled_at = at_hour(n);
            t.created_at = t.updated_at = t.scheduled_at;
            ok(store->insert_reminder_task(t));
        }
        // A run as an older program stored it: no cost record (the fast tier, not degraded).
        raw.exec("INSERT INTO harness_run (id, event_id, task_type, status, input_hash, payload, started_at, "
                 "finished_at) VALUES ('r99', 'e1', '\"synthesize_thread_line\"', '\"succeeded\"', 'h99', "
                 "'{\"id\":\"r99\",\"event_id\":\"e1\",\"task_type\":\"synthesize_thread_line\","
                 "\"status\":\"succeeded\",\"access_level\":\"metadata\",\"input_hash\":\"h99\","
                 "\"output_schema\":\"s\",\"budget_ms\":0,\"retry_count\":0,\"error_code\":null,"
                 "\"started_at\":\"2025-03-01T05:00:00+00:00\",\"finished_at\":null}', "
                 "'2025-03-01T05:00:00+00:00', NULL)");
    }
    // Run n: three kinds, every status in turn, both tiers; degraded now and then; n % 5 == 3 never
    // started (dated by its finish), n % 7 == 6 neither started nor finished.
    static HarnessRun run_of(int n) {
        const HarnessTaskType tasks[] = {HarnessTaskType::ClassifyImportance, HarnessTaskType::SynthesizeThreadLine,
                                         HarnessTaskType::ComposeReply};
        HarnessRun r;
        r.id = fmt::format("r{:02}", n);
        r.event_id = fmt::format("e{}", n % 4);
        r.task_type = tasks[n % 3];
        r.status = static_cast<HarnessRunStatus>(n % 6);
        r.input_hash = fmt::format("h{}", n);
        r.cost.tier_used = n % 2 ? ModelTier::Capable : ModelTier::Fast;
        if (n % 4 == 1) r.cost.degraded_from_tier = ModelTier::Capable;
        if (n % 5 != 3 && n % 7 != 6) r.started_at = at_hour(n);
        if (n % 7 != 6) r.finished_at = *at_hour(n + 1).add_seconds(-1);
        return r;
    }
    void expect_counts_match() {
        CoreStorage& base = *store;
        for (const char* since : kSinceDays) {
            SCOPED_TRACE(since);
            EXPECT_EQ(ok(store->count_rule_hits_by_day(since)), ok(base.CoreStorage::count_rule_hits_by_day(since)));
            EXPECT_EQ(ok(store->count_harness_runs_by_day(since)),
                      ok(base.CoreStorage::count_harness_runs_by_day(since)));
            for (auto status : {ReminderStatus::Pending, ReminderStatus::Sent, ReminderStatus::Dismissed})
                EXPECT_EQ(ok(store->count_reminders_by_day(status, since)),
                          ok(base.CoreStorage::count_reminders_by_day(status, since)));
        }
        for (auto task : {HarnessTaskType::SynthesizeThreadLine, HarnessTaskType::ClassifyImportance,
                          HarnessTaskType::ParseRule}) {
            SCOPED_TRACE(static_cast<int>(task));
            EXPECT_EQ(ok(store->count_dated_harness_runs_by_tier(task)),
                      ok(base.CoreStorage::count_dated_harness_runs_by_tier(task)));
        }
    }
};

TEST_F(DashboardDayCounts, EqualTheFullListingsCountsAfterEveryWrite) {
    expect_counts_match();
    // The counts themselves: the hits at hours 0 to 20 fall on 28 February (two of them rule_0's), the
    // other eleven later.
    const auto hits = ok(store->count_rule_hits_by_day("2025-03-01"));
    uint64_t from_march = 0;
    for (const auto& c : hits) from_march += c.hits;
    EXPECT_EQ(from_march, 11u);
    EXPECT_EQ(ok(store->count_rule_hits_by_day("")).front(), (RuleHitDayCount{"rule_0", "2025-02-28", 2}));
    // Synthesis runs r01 r04 r07 r10 r13 (r13 never dated) and r99: capable r01 r07; fast r04 r10 r99.
    EXPECT_EQ(ok(store->count_dated_harness_runs_by_tier(HarnessTaskType::SynthesizeThreadLine)),
              (HarnessRunTierCounts{2, 3}));
    const auto runs = ok(store->count_harness_runs_by_day(""));
    uint64_t dated = 0;
    for (const auto& c : runs) dated += c.runs;
    EXPECT_EQ(dated, 15u);  // 17 runs less r06 and r13

    // Changes: a run started later, one settled, one that loses its dates; a reminder sent and moved; a
    // mailbox's local data removed with its hits, runs and reminders.
    HarnessRun moved = run_of(3);
    moved.started_at = ts("2025-03-03T23:59:59.5Z");
    moved.status = HarnessRunStatus::Succeeded;
    ok(store->update_harness_run(moved));
    HarnessRun undated = run_of(8);
    undated.started_at.reset();
    undated.finished_at.reset();
    ok(store->update_harness_run(undated));
    auto reminders = ok(store->list_reminder_tasks());
    reminders.front().status = ReminderStatus::Sent;
    reminders.front().scheduled_at = ts("2025-03-04T00:00:00Z");
    ok(store->update_reminder_task(reminders.front()));
    expect_counts_match();
    ok(store->delete_mailbox_local_data("mb1"));
    expect_counts_match();
    ok(store->clear_all());
    expect_counts_match();
    EXPECT_TRUE(ok(store->count_rule_hits_by_day("")).empty());
}

// The counts go through the tables' time indexes (the hits through their rule's entries of the (rule,
// time) index alone, the runs' two halves both through the start index).
TEST_F(DashboardDayCounts, ReadThroughTheirIndexes) {
    struct Case {
        std::string sql;
        std::vector<std::string> indexes;
    };
    const std::vector<Case> cases = {
        {"SELECT c.rule_id, substr(h.hit_at, 1, 10) AS day, count(*) FROM rule_hit_count c JOIN rule_hit_event h "
         "INDEXED BY idx_rule_hit_event_rule_time ON h.rule_id = c.rule_id AND h.hit_at >= '2025' "
         "GROUP BY c.rule_id, day",
         {"USING COVERING INDEX idx_rule_hit_event_rule_time (rule_id=? AND hit_at>?)"}},
        {"SELECT day, task_type, settled, degraded, count(*) FROM (SELECT substr(started_at, 1, 10) AS day, task_type, "
         "status IN ('a', 'b') AS settled, json_extract(payload, '$.cost.degraded_from_tier') IS NOT NULL AS degraded "
         "FROM harness_run WHERE started_at >= '2025' UNION ALL SELECT substr(finished_at, 1, 10), task_type, "
         "status IN ('a', 'b'), json_extract(payload, '$.cost.degraded_from_tier') IS NOT NULL FROM harness_run "
         "WHERE started_at IS NULL AND finished_at >= '2025') GROUP BY day, task_type, settled, degraded",
         {"USING INDEX idx_harness_run_started (started_at>?)", "USING INDEX idx_harness_run_started (started_at=?)"}},
        {"SELECT coalesce(json_extract(payload, '$.cost.tier_used'), 'fast') AS tier, count(*) FROM harness_run "
         "WHERE task_type = '\"synthesize_thread_line\"' AND (started_at IS NOT NULL OR finished_at IS NOT NULL) "
         "GROUP BY tier",
         {"USING INDEX idx_harness_run_task_started (task_type=?)"}},
        {"SELECT substr(scheduled_at, 1, 10) AS day, count(*) FROM reminder_task WHERE status = '\"sent\"' AND "
         "scheduled_at >= '2025' GROUP BY day ORDER BY day",
         {"INDEX idx_reminder_status_scheduled (status=? AND scheduled_at>?)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        std::string plan;
        for (const auto& r : raw.rows("EXPLAIN QUERY PLAN " + c.sql)) plan += r.back().value_or("") + "\n";
        for (const auto& index : c.indexes) EXPECT_NE(plan.find(index), std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN harness_run\n"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN rule_hit_event\n"), std::string::npos) << plan;
    }
}

}  // namespace
}  // namespace pellora::core
