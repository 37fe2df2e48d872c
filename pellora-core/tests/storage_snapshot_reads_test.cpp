// The snapshot's reads of growing tables: each gives exactly what its default works out from the full
// listing: the newest thread lines whatever the limit and the state left out (also where the limit
// falls between equal times), the rule hits' counts and recent hits, and the AI runs' totals, recent,
// newest and by-id reads, after every kind of write and in a file from before the counters.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;
using Ids = std::vector<std::string>;

class SnapshotReads : public StoreTest {
protected:
    // Line n changed at minute n, states in turn; l4 and l9 share a time with the line before them.
    void SetUp() override {
        const ThreadLineState states[] = {ThreadLineState::Active, ThreadLineState::Archived,
                                          ThreadLineState::NoThreadLine, ThreadLineState::ExtractionFailed};
        for (int n = 1; n <= 10; ++n) {
            ThreadLine l;
            l.id = fmt::format("l{}", n);
            l.title = "Line";
            l.status_summary = "summary";
            l.member_event_ids = {"e1"};
            l.source_run_id = "run_1";
            l.state = states[(n - 1) % 4];
            l.created_at = ts("2025-01-01T00:00:00Z");
            const int minute = n == 4 || n == 9 ? n - 1 : n;
            l.updated_at = ts(fmt::format("2025-03-01T08:{:02}:00Z", minute));
            ok(store->insert_thread_line(l));
        }
    }
};

TEST_F(SnapshotReads, NewestThreadLinesAndCountsAreTheFullListingsFigures) {
    CoreStorage& base = *store;
    for (size_t s = 0; s < 4; ++s) {
        const auto excluded = static_cast<ThreadLineState>(s);
        for (uint64_t limit : {0u, 1u, 3u, 7u, 100u}) {
            SCOPED_TRACE(fmt::format("without state {}, limit {}", s, limit));
            EXPECT_EQ(ids(store->list_newest_thread_lines_except(excluded, limit)),
                      ids(base.CoreStorage::list_newest_thread_lines_except(excluded, limit)));
        }
        SCOPED_TRACE(fmt::format("count of state {}", s));
        EXPECT_EQ(ok(store->count_thread_lines(excluded)), ok(base.CoreStorage::count_thread_lines(excluded)));
    }
    EXPECT_EQ(ids(store->list_newest_thread_lines_except(ThreadLineState::Archived, 5)),
              (Ids{"l8", "l9", "l7", "l5", "l3"}));
    EXPECT_EQ(ok(store->count_thread_lines(ThreadLineState::Active)), 3u);
    EXPECT_EQ(ok(store->count_thread_lines(ThreadLineState::Archived)), 3u);
}

// Decision items: item n in status n % 3, created at day n of February; d4 and d5 share their time.
TEST_F(SnapshotReads, PendingAndRecentDecisionItemsAreTheFullListingsFiltered) {
    for (int n = 1; n <= 9; ++n) {
        DecisionItem d;
        d.id = fmt::format("d{}", n);
        d.event_id = fmt::format("e{}", n);
        d.ask_text = "Approve?";
        d.evidence_excerpt = "please approve";
        d.source_run_id = "run_1";
        d.status = static_cast<DecisionStatus>(n % 3);
        d.created_at = ts(fmt::format("2025-02-{:02}T08:00:00Z", n == 5 ? 4 : n));
        ok(store->insert_decision_item(d));
    }
    CoreStorage& base = *store;
    for (const char* since : {"2025-01-01T00:00:00Z", "2025-02-04T08:00:00Z", "2025-02-04T08:00:00.5Z",
                              "2025-02-07T00:00:00Z", "2025-03-01T00:00:00Z"}) {
        SCOPED_TRACE(since);
        EXPECT_EQ(ids(store->list_decision_items_pending_or_since(ts(since))),
                  ids(base.CoreStorage::list_decision_items_pending_or_since(ts(since))));
    }
    // Pending: d3, d6, d9; since the 7th also d7 and d8.
    EXPECT_EQ(ids(store->list_decision_items_pending_or_since(ts("2025-02-07T00:00:00Z"))),
              (Ids{"d9", "d8", "d7", "d6", "d3"}));
    EXPECT_EQ(ids(store->list_decision_items_pending_or_since(ts("2025-02-04T08:00:00Z"))),
              (Ids{"d9", "d8", "d7", "d6", "d4", "d5", "d3"}));
}

// Rule hits: hit n of rule_(n % 3) on mail e(n % 4) of mailbox mb(n % 2), at hour n of 1 March, with
// a fraction of a second on odd n.
class SnapshotRuleHits : public StoreTest {
protected:
    void SetUp() override {
        for (int n = 0; n < 4; ++n) {
            MailEvent e = mail(fmt::format("e{}", n), fmt::format("mb{}", n % 2), std::to_string(n + 1), std::nullopt,
                               ts("2025-03-01T00:00:00Z"));
            ok(store->insert_mail_event(e));
        }
        for (int n = 0; n < 12; ++n) add_hit(n);
    }
    void add_hit(int n) {
        RuleHitEvent h;
        h.id = fmt::format("hit_{:02}", n);
        h.rule_id = fmt::format("rule_{}", n % 3);
        h.event_id = fmt::format("e{}", n % 4);
        h.hit_at = *ts(fmt::format("2025-03-01T{:02}:00:00Z", n)).add_nanos(n % 2 ? 250'000'000 : 0);
        ok(store->insert_rule_hit_event(h));
    }
    void expect_hits_match() {
        CoreStorage& base = *store;
        EXPECT_EQ(ok(store->count_rule_hits_by_rule()), ok(base.CoreStorage::count_rule_hits_by_rule()));
        // Bounds on whole hours, inside a hit's second, and past every hit.
        for (const char* since : {"2025-03-01T00:00:00Z", "2025-03-01T05:00:00Z", "2025-03-01T05:00:00.25Z",
                                  "2025-03-01T05:00:00.5Z", "2025-03-01T04:59:59Z", "2025-03-02T00:00:00Z"}) {
            SCOPED_TRACE(since);
            EXPECT_EQ(ok(store->list_rule_hit_events_since(ts(since))),
                      ok(base.CoreStorage::list_rule_hit_events_since(ts(since))));
        }
    }
};

TEST_F(SnapshotRuleHits, CountsAndRecentHitsFollowEveryWrite) {
    expect_hits_match();
    EXPECT_EQ(ok(store->count_rule_hits_by_rule()),
              (std::unordered_map<std::string, uint64_t>{{"rule_0", 4}, {"rule_1", 4}, {"rule_2", 4}}));
    EXPECT_EQ(ids(store->list_rule_hit_events_since(ts("2025-03-01T09:00:00.25Z"))),
              (Ids{"hit_11", "hit_10", "hit_09"}));

    // A failed batch leaves the counts as they were.
    EXPECT_FALSE(store->write_batch([&]() -> CoreResult<void> {
        add_hit(12);
        return std::unexpected(CoreError::storage("stop"));
    }));
    expect_hits_match();
    add_hit(13);
    expect_hits_match();
    // Removing a mailbox removes its mail's hits.
    ok(store->delete_mailbox_local_data("mb1"));
    expect_hits_match();
    EXPECT_EQ(ok(store->count_rule_hits_by_rule()),
              (std::unordered_map<std::string, uint64_t>{{"rule_0", 2}, {"rule_1", 2}, {"rule_2", 2}}));
    ok(store->clear_all());
    EXPECT_TRUE(ok(store->count_rule_hits_by_rule()).empty());
}

// A file from before the counts: they are filled from its hits at its first open, and only then.
TEST_F(SnapshotRuleHits, OlderFileIsCountedAtItsFirstOpen) {
    store.reset();
    for (const char* t : {"rule_hit_count_ai", "rule_hit_count_ad", "rule_hit_count_au"})
        raw.exec(std::string("DROP TRIGGER ") + t);
    raw.exec("DROP INDEX idx_rule_hit_event_time");
    raw.exec("DROP TABLE rule_hit_count");
    store = open_store(file);
    expect_hits_match();
    EXPECT_EQ(ok(store->count_rule_hits_by_rule()).at("rule_1"), 4u);
    store.reset();
    store = open_store(file);
    add_hit(12);
    expect_hits_match();
    EXPECT_EQ(ok(store->count_rule_hits_by_rule()).at("rule_0"), 5u);
}

// AI runs: run n of task n % 3 on mail e(n % 4) of mailbox mb(n % 2), in tier n % 2, status n % 4, started
// at hour 2n of 1 March (r03 and r04 at the same time), r10 and r11 never started (r10 finished), r12 a
// payload without a cost record, with tokens, cache reads, degrades, escalations and usage varying.
class SnapshotHarnessRuns : public StoreTest {
protected:
    void SetUp() override {
        for (int n = 0; n < 4; ++n)
            ok(store->insert_mail_event(mail(fmt::format("e{}", n), fmt::format("mb{}", n % 2), std::to_string(n + 1),
                                             std::nullopt, ts("2025-03-01T00:00:00Z"))));
        for (int n = 0; n < 12; ++n) ok(store->insert_harness_run(run_of(n)));
        raw.exec("INSERT INTO harness_run (id, event_id, task_type, status, input_hash, payload, started_at, "
                 "finished_at) VALUES ('r12', 'e1', '\"classify_importance\"', '\"succeeded\"', 'h12', "
                 "'{\"id\":\"r12\",\"event_id\":\"e1\",\"task_type\":\"classify_importance\","
                 "\"status\":\"succeeded\",\"access_level\":\"metadata\",\"input_hash\":\"h12\","
                 "\"output_schema\":\"s\",\"budget_ms\":0,\"retry_count\":0,\"error_code\":null,"
                 "\"started_at\":\"2025-03-01T05:00:00+00:00\",\"finished_at\":null}', "
                 "'2025-03-01T05:00:00+00:00', NULL)");
    }
    static HarnessRun run_of(int n) {
        const HarnessTaskType tasks[] = {HarnessTaskType::ClassifyImportance, HarnessTaskType::SynthesizeThreadLine,
                                         HarnessTaskType::ReviewActiveItems};
        HarnessRun r;
        r.id = fmt::format("r{:02}", n);
        r.event_id = fmt::format("e{}", n % 4);
        r.task_type = tasks[n % 3];
        r.status = static_cast<HarnessRunStatus>(n % 4);
        r.input_hash = fmt::format("h{}", n);
        r.cost.tier_used = n % 2 ? ModelTier::Capable : ModelTier::Fast;
        r.cost.input_tokens_uncached = 100 * n;
        r.cost.input_tokens_cache_read = n % 3 ? 50 * n : 0;
        r.cost.input_tokens_cache_write = n;
        r.cost.output_tokens = 10 * n + 1;
        r.cost.price_micros = 777 * n;
        r.cost.usage_source = n % 5 ? UsageSource::Provider : UsageSource::Estimated;
        if (n % 4 == 1) r.cost.degraded_from_tier = ModelTier::Capable;
        if (n % 5 == 2) r.cost.escalated_from_run_id = "r00";
        if (n < 10) r.started_at = ts(fmt::format("2025-03-01T{:02}:00:00Z", 2 * (n == 4 ? 3 : n)));
        if (n < 11) r.finished_at = ts(fmt::format("2025-03-02T{:02}:00:00Z", n));
        return r;
    }
    void expect_runs_match() {
        CoreStorage& base = *store;
        EXPECT_EQ(ok(store->harness_run_totals()), ok(base.CoreStorage::harness_run_totals()));
        for (const char* since : {"2025-01-01T00:00:00Z", "2025-03-01T06:00:00Z", "2025-03-01T06:00:00.5Z",
                                  "2025-03-01T07:59:59Z", "2025-04-01T00:00:00Z"}) {
            SCOPED_TRACE(since);
            EXPECT_EQ(ok(store->list_harness_runs_started_since(ts(since))),
                      ok(base.CoreStorage::list_harness_runs_started_since(ts(since))));
        }
        for (uint64_t limit : {0u, 1u, 4u, 5u, 100u})
            for (auto task : {std::optional<HarnessTaskType>{}, std::optional(HarnessTaskType::ClassifyImportance),
                              std::optional(HarnessTaskType::ComposeReply)}) {
                SCOPED_TRACE(fmt::format("newest {} of task {}", limit, task ? static_cast<int>(*task) : -1));
                EXPECT_EQ(ok(store->list_newest_started_harness_runs(limit, task)),
                          ok(base.CoreStorage::list_newest_started_harness_runs(limit, task)));
            }
        const std::vector<std::string> asked = {"r07", "missing", "r11", "r07", "r00"};
        EXPECT_EQ(ok(store->list_harness_runs_by_id(asked)), ok(base.CoreStorage::list_harness_runs_by_id(asked)));
        for (const char* event : {"e0", "e1", "e3", "missing"}) {
            SCOPED_TRACE(event);
            EXPECT_EQ(ok(store->list_harness_runs_for_event(event)), ok(base.CoreStorage::list_harness_runs_for_event(event)));
        }
        for (int n : {1, 4, 12}) {
            const HarnessRun r = run_of(n);
            SCOPED_TRACE(r.id);
            EXPECT_EQ(ok(store->list_harness_runs_for_input(r.task_type, r.input_hash, r.status)),
                      ok(base.CoreStorage::list_harness_runs_for_input(r.task_type, r.input_hash, r.status)));
        }
    }
};

TEST_F(SnapshotHarnessRuns, TotalsAndWindowsFollowEveryWrite) {
    expect_runs_match();
    const HarnessRunTotals totals = ok(store->harness_run_totals());
    // Capable: r01 r03 r05 r07 r09 r11; fast: r00 r02 r04 r06 r08 r10 and r12 (no cost record).
    EXPECT_EQ(totals.capable.runs, 6u);
    EXPECT_EQ(totals.fast.runs, 7u);
    EXPECT_EQ(totals.fast.estimated, 3u);  // r00, r10, r12
    EXPECT_EQ(totals.capable.price_micros, 777u * (1 + 3 + 5 + 7 + 9 + 11));
    EXPECT_GT(totals.capable.cache_savings_micros, 0u);
    EXPECT_EQ(totals.capable.succeeded + totals.fast.succeeded, 4u);  // r02 r06 r10 r12
    // Newest start first, r03 before r04 at the same time, the never started last.
    EXPECT_EQ(ids(store->list_harness_runs_started_since(ts("2025-03-01T06:00:00Z"))),
              (Ids{"r09", "r08", "r07", "r06", "r05", "r03", "r04", "r10", "r11"}));
    EXPECT_EQ(ids(store->list_newest_started_harness_runs(3, HarnessTaskType::ClassifyImportance)),
              (Ids{"r09", "r06", "r03"}));
    EXPECT_EQ(ids(store->list_harness_runs_for_event("e0")), (Ids{"r08", "r04", "r00"}));
    // r20 and r21 share the kind and input of r01, r21 also its status.
    for (int n : {20, 21}) {
        HarnessRun r = run_of(1);
        r.id = fmt::format("r{}", n);
        if (n == 20) r.status = HarnessRunStatus::Succeeded;
        r.started_at = ts(fmt::format("2025-03-01T{}:30:00Z", n));
        ok(store->insert_harness_run(r));
    }
    EXPECT_EQ(ids(store->list_harness_runs_for_input(HarnessTaskType::SynthesizeThreadLine, "h1",
                                                     HarnessRunStatus::Running)),
              (Ids{"r21", "r01"}));

    // A run started, then finished with other figures; a failed batch changes nothing.
    HarnessRun r11 = run_of(11);
    r11.status = HarnessRunStatus::Running;
    r11.started_at = ts("2025-03-01T23:00:00Z");
    ok(store->update_harness_run(r11));
    expect_runs_match();
    r11.status = HarnessRunStatus::Succeeded;
    r11.cost.tier_used = ModelTier::Fast;
    r11.cost.price_micros = 5;
    ok(store->update_harness_run(r11));
    expect_runs_match();
    EXPECT_EQ(ok(store->harness_run_totals()).fast.runs, 8u);
    EXPECT_FALSE(store->write_batch([&]() -> CoreResult<void> {
        ok(store->insert_harness_run(run_of(13)));
        return std::unexpected(CoreError::storage("stop"));
    }));
    expect_runs_match();
    // Removing a mailbox removes its mail's runs.
    ok(store->delete_mailbox_local_data("mb1"));
    expect_runs_match();
    ok(store->clear_all());
    EXPECT_EQ(ok(store->harness_run_totals()), HarnessRunTotals{});
}

// A count the totals cannot hold exactly (past 2^31, or past what an unsigned sum keeps) gives the
// figures worked out from the runs, saturated as they are.
TEST_F(SnapshotHarnessRuns, RunsBeyondTheCountersGiveThePerRowFigures) {
    HarnessRun big = run_of(13);
    big.cost.price_micros = UINT64_MAX - 3;
    big.cost.input_tokens_cache_read = 3'000'000'000;
    ok(store->insert_harness_run(big));
    expect_runs_match();
    EXPECT_EQ(ok(store->harness_run_totals()).capable.price_micros, UINT64_MAX);
    ok(store->update_harness_run(run_of(13)));
    expect_runs_match();
    EXPECT_EQ(ok(store->harness_run_totals()).capable.price_micros, 777u * (1 + 3 + 5 + 7 + 9 + 11 + 13));
}

// A file from before the totals: they are filled from its runs at its first open, and only then.
TEST_F(SnapshotHarnessRuns, OlderFileIsCountedAtItsFirstOpen) {
    store.reset();
    for (const char* t : {"harness_run_total_ai", "harness_run_total_ad", "harness_run_total_au"})
        raw.exec(std::string("DROP TRIGGER ") + t);
    raw.exec("DROP INDEX idx_harness_run_started");
    raw.exec("DROP INDEX idx_harness_run_task_started");
    raw.exec("DROP TABLE harness_run_total");
    store = open_store(file);
    expect_runs_match();
    EXPECT_EQ(ok(store->harness_run_totals()).capable.runs, 6u);
    store.reset();
    store = open_store(file);
    ok(store->insert_harness_run(run_of(13)));
    expect_runs_match();
    EXPECT_EQ(ok(store->harness_run_totals()).capable.runs, 7u);
}


// The snapshot's mail: mail n of mailbox mb(n % 2) received at hour n / 6 of day n % 3 + 1 of March (so
// pairs share their time, and the store's order is not the time's), decided in turn, every second with
// bodies; later mail on days of January and February.
class SnapshotMail : public StoreTest {
protected:
    void SetUp() override {
        for (int n = 0; n < 12; ++n) add(n, fmt::format("2025-03-{:02}T{:02}:00:00Z", n % 3 + 1, n / 6));
    }
    void add(int n, const std::string& when) {
        const MailDecision decisions[] = {MailDecision::Important, MailDecision::Ignored, MailDecision::Protected,
                                          MailDecision::Normal};
        MailEvent e = mail(fmt::format("e{:02}", n), fmt::format("mb{}", n % 2), std::to_string(n + 1), std::nullopt,
                           ts(when), fmt::format("Invoice {}", n));
        e.decision = decisions[n % 4];
        e.body_preview = "preview";
        if (n % 2 == 0) {
            e.body_text = fmt::format("text {}", n);
            e.body_html = fmt::format("<p>html {}</p>", n);
        }
        if (n % 5 == 1) e.ai_processed_at = e.received_at;
        ok(store->insert_mail_event(e));
    }
    void expect_reads_match() {
        CoreStorage& base = *store;
        for (uint64_t limit : {0u, 1u, 5u, 12u, 40u})
            for (uint64_t with_bodies : {0u, 1u, 4u, 40u}) {
                SCOPED_TRACE(fmt::format("newest {}, {} whole", limit, with_bodies));
                EXPECT_EQ(ok(store->list_newest_mail_events(limit, with_bodies)),
                          ok(base.CoreStorage::list_newest_mail_events(limit, with_bodies)));
                // Bounds below every stored bodies, between the empty and the written ones, above all.
                for (uint64_t bound : {0u, 10u, 100000u}) {
                    SCOPED_TRACE(fmt::format("bodies up to {} bytes", bound));
                    EXPECT_EQ(ok(store->list_newest_mail_events(limit, with_bodies, bound)),
                              ok(base.CoreStorage::list_newest_mail_events(limit, with_bodies, bound)));
                }
            }
        // Before every day, inside them, past them, and before a day of an earlier month.
        for (std::string_view since : {"", "2024-12-31", "2025-01-15", "2025-03-02", "2025-03-03", "2025-04-01"}) {
            SCOPED_TRACE(since);
            EXPECT_EQ(ok(store->list_mail_day_tallies_folded_before(since)),
                      ok(base.CoreStorage::list_mail_day_tallies_folded_before(since)));
        }
    }
};

TEST_F(SnapshotMail, NewestMailAndFoldedDaysAreTheFullReadsFigures) {
    expect_reads_match();
    // The newest first, equal times in the order stored; the first ones whole.
    auto newest = ok(store->list_newest_mail_events(5, 2));
    ASSERT_EQ(ids(newest), (Ids{"e08", "e11", "e02", "e05", "e07"}));
    EXPECT_EQ(newest[0].body_html, "<p>html 8</p>");
    EXPECT_EQ(newest[2].body_html, std::nullopt);  // stored with bodies, read without
    auto whole = ok(store->get_mail_event("e02"));
    ASSERT_TRUE(whole);
    EXPECT_EQ(ok(store->list_newest_mail_events(3, 3))[2], *whole);
    EXPECT_NE(newest[2], *whole);
    // A mail whose bodies exceed the bound comes without them, one within it whole.
    const MailEvent big = ok(store->get_mail_event("e08")).value();
    auto bounded = ok(store->list_newest_mail_events(2, 2, 10));
    EXPECT_EQ(bounded[0].body_html, std::nullopt);
    EXPECT_EQ(bounded[0].subject, big.subject);
    EXPECT_EQ(ok(store->list_newest_mail_events(2, 2, 100000))[0], big);

    // Mail on earlier months and days; a mail moved to another decision; a mailbox removed.
    for (int n = 12; n < 20; ++n) add(n, fmt::format("2025-{:02}-{:02}T09:00:00Z", n % 2 + 1, n));
    expect_reads_match();
    auto folded = ok(store->list_mail_day_tallies_folded_before("2025-02-01"));
    uint64_t january = 0, all = 0;
    for (const auto& t : folded) {
        all += t.mails;
        if (t.day.empty()) january += t.mails;
        EXPECT_TRUE(t.day.empty() || t.day >= "2025-02-01") << t.day;
    }
    EXPECT_EQ(january, 4u);
    EXPECT_EQ(all, 20u);
    EXPECT_LT(folded.size(), ok(store->list_mail_day_tallies()).size());
    auto moved = ok(store->get_mail_event("e13"));
    ASSERT_TRUE(moved);
    moved->decision = MailDecision::Ignored;
    ok(store->update_mail_event(*moved));
    expect_reads_match();
    ok(store->delete_mailbox_local_data("mb1"));
    expect_reads_match();
    EXPECT_EQ(ids(ok(store->list_newest_mail_events(3, 0))), (Ids{"e08", "e02", "e10"}));
}

}  // namespace
}  // namespace pellora::core
