// AI task runs with their idempotency look-up, and the audit log.
#include <gtest/gtest.h>

#include "storage_test_support.hpp"

namespace pellora::core {
namespace {

using namespace storage_test;

// Builds a run whose event_id and output_schema are the same for each caller, so tests vary just
// the id, task type, status, input hash and times. Leaving out the times gives a run with neither
// a start nor a finish, which the store keeps as NULL.
HarnessRun harness_run(std::string id, HarnessTaskType task, HarnessRunStatus status, std::string hash,
                       std::optional<Timestamp> started = std::nullopt,
                       std::optional<Timestamp> finished = std::nullopt) {
    HarnessRun r;
    r.id = std::move(id);
    r.event_id = "e1";
    r.task_type = task;
    r.status = status;
    r.input_hash = std::move(hash);
    r.output_schema = "pellora.classification.v1";
    r.started_at = started;
    r.finished_at = finished;
    return r;
}

// Builds an audit entry with a fixed action and a small metadata object. The time comes in as text
// and goes through ts, so callers can write the instants they want to order or bound by directly
// in their tables.
AuditLog audit(std::string id, std::string target_id, AuditTargetType type, std::string created_at) {
    AuditLog a;
    a.id = std::move(id);
    a.action = AuditAction::Fetch;
    a.target_type = type;
    a.target_id = std::move(target_id);
    a.metadata = nlohmann::json{{"note", "x"}};
    a.created_at = ts(created_at);
    return a;
}

constexpr auto kClassify = HarnessTaskType::ClassifyImportance;
constexpr auto kExtract = HarnessTaskType::ExtractDecisionItem;

// Stores runs that share input hashes across statuses, finish times and task types, then looks
// each hash up. A hit needs the task type, the hash and the succeeded status to match together;
// finish time only decides between several hits.
TEST_F(StoreTest, IdempotencyLookUpFindsTheLatestSucceededRun) {
    // Puts a literal 0 before the hour, so it yields a valid time for the single digits 0 to 9
    // only; t(5) becomes 2025-03-01T05:00:00Z.
    const auto t = [](int hour) { return ts("2025-03-01T0" + std::to_string(hour) + ":00:00Z"); };
    // For the hash "twice", ok_late finishes at 05:00, ok_early at 02:00 and ok_no_finish has no
    // finish time. The last of these is inserted after ok_late, so a look-up that simply took the
    // newest row would return the wrong id.
    std::vector<HarnessRun> runs = {
        harness_run("queued", kClassify, HarnessRunStatus::Queued, "only_unfinished"),
        harness_run("running", kClassify, HarnessRunStatus::Running, "only_unfinished", t(1)),
        harness_run("failed", kClassify, HarnessRunStatus::Failed, "only_unfinished", t(1), t(2)),
        harness_run("ok_early", kClassify, HarnessRunStatus::Succeeded, "twice", t(1), t(2)),
        harness_run("ok_late", kClassify, HarnessRunStatus::Succeeded, "twice", t(1), t(5)),
        harness_run("ok_no_finish", kClassify, HarnessRunStatus::Succeeded, "twice", t(1)),
        harness_run("extract", kExtract, HarnessRunStatus::Succeeded, "shared", t(1), t(2)),
        harness_run("classify", kClassify, HarnessRunStatus::Succeeded, "shared", t(1), t(3)),
        harness_run("unfinished_only", kClassify, HarnessRunStatus::Succeeded, "no_finish", t(1)),
    };
    for (const auto& r : runs) ok(store->insert_harness_run(r));

    struct Case {
        std::string name;
        HarnessTaskType task;
        std::string hash;
        std::optional<std::string> expected;
    };
    // No match is a successful look-up with an empty result, not an error, which is why the
    // expected id is optional. A succeeded run without a finish time still counts when nothing
    // better shares its hash.
    std::vector<Case> cases = {
        {"only queued, running, failed", kClassify, "only_unfinished", std::nullopt},
        {"later finish wins, NULL sorts last", kClassify, "twice", "ok_late"},
        {"task types apart: extract", kExtract, "shared", "extract"},
        {"task types apart: classify", kClassify, "shared", "classify"},
        {"succeeded without finish time", kClassify, "no_finish", "unfinished_only"},
        {"unknown hash", kClassify, "none", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = ok(store->find_succeeded_harness_run(c.task, c.hash));
        // Reduces the found run to its id so that "nothing found" and "found this one" can be
        // compared in one expectation.
        EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.expected);
    }
    // Enum values are stored as JSON strings, so the double quotes are part of the column's text.
    // A hand-written query on status or task_type has to include them to match.
    EXPECT_EQ(raw.value("SELECT status FROM harness_run WHERE id = 'ok_late'"), "\"succeeded\"");
    EXPECT_EQ(raw.value("SELECT task_type FROM harness_run WHERE id = 'ok_late'"), "\"classify_importance\"");
}

// Follows one run from insert through update to listing, checking the raw columns as well as what
// the store reads back. The later inserts then give the listing runs of differing status and start
// time to order and filter.
TEST_F(StoreTest, HarnessRunUpdatesAndListing) {
    auto run = harness_run("r1", kClassify, HarnessRunStatus::Queued, "h1");
    ok(store->insert_harness_run(run));
    EXPECT_EQ(raw.rows("SELECT started_at, finished_at FROM harness_run WHERE id = 'r1'"),
              (Rows{{std::nullopt, std::nullopt}}));
    // Inserting is not an upsert: a second insert with the same id fails on the unique constraint,
    // and changes must go through update_harness_run.
    expect_error(store->insert_harness_run(run), CoreErrorKind::Storage,
                 "storage error: UNIQUE constraint failed: harness_run.id");

    // Changes both the fields an update is meant to write (status and times) and three it must
    // leave alone in the columns, so the raw query below can tell the two groups apart.
    auto done = run;
    done.status = HarnessRunStatus::Succeeded;
    done.started_at = ts("2025-03-01T01:00:00Z");
    done.finished_at = ts("2025-03-01T01:00:01.5Z");
    done.event_id = "other_event";  // written once, by the insert
    done.task_type = kExtract;
    done.input_hash = "other_hash";
    ok(store->update_harness_run(done));
    // The columns event_id, task_type and input_hash still hold the inserted values, while status
    // and both times are new. Times are written with a +00:00 offset, and a fraction is padded to
    // three digits: 01.5Z becomes 01.500+00:00.
    EXPECT_EQ(raw.rows("SELECT event_id, task_type, status, input_hash, started_at, finished_at FROM harness_run"),
              (Rows{{"e1", "\"classify_importance\"", "\"succeeded\"", "h1", "2025-03-01T01:00:00+00:00",
                     "2025-03-01T01:00:01.500+00:00"}}));
    // The comparison is with done, which carries other_event, kExtract and other_hash, although
    // the columns read above keep the inserted values.
    EXPECT_EQ(ok(store->list_harness_runs(std::nullopt)).front(), done);
    // The look-up goes by the columns, so the run is still found under its original task type and
    // hash after an update that carried different ones.
    EXPECT_EQ(ok(store->find_succeeded_harness_run(kClassify, "h1")).value().id, "r1");

    // Updating an unknown id reports NotFound and must not create the row; the count of 1 after it
    // shows that nothing was added.
    expect_error(store->update_harness_run(harness_run("nope", kClassify, HarnessRunStatus::Failed, "h")),
                 CoreErrorKind::NotFound, "not found: harness run nope");
    EXPECT_EQ(raw.count("harness_run"), 1);

    ok(store->insert_harness_run(
        harness_run("r2", kClassify, HarnessRunStatus::Failed, "h2", ts("2025-03-02T00:00:00Z"))));
    ok(store->insert_harness_run(harness_run("r3", kClassify, HarnessRunStatus::Queued, "h3")));
    ok(store->insert_harness_run(
        harness_run("r4", kClassify, HarnessRunStatus::Succeeded, "h4", ts("2025-02-01T00:00:00Z"))));

    struct Case {
        std::string name;
        std::optional<HarnessRunStatus> status;
        std::vector<std::string> expected;
    };
    // The listing orders by start time, not by insertion or finish: r2 started on 2 March, r1 on 1
    // March, r4 on 1 February, and r3 never started, so it comes last. The filter keeps that
    // order, and a status no run has gives an empty list.
    std::vector<Case> cases = {
        {"all: started newest first, queued last", std::nullopt, {"r2", "r1", "r4", "r3"}},
        {"succeeded", HarnessRunStatus::Succeeded, {"r1", "r4"}},
        {"queued", HarnessRunStatus::Queued, {"r3"}},
        {"cancelled", HarnessRunStatus::Cancelled, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(store->list_harness_runs(c.status)), c.expected);
    }
}

// The entries are appended out of time order, so a listing in insertion order, forwards or
// backwards, would not pass. By time they run a2 (03:00), a3 (02:00), a1 (01:00), a4 (00:00).
TEST_F(StoreTest, AuditLogListingAndTargets) {
    std::vector<AuditLog> entries = {
        audit("a1", "e1", AuditTargetType::Event, "2025-03-01T01:00:00Z"),
        audit("a2", "e1", AuditTargetType::HarnessRun, "2025-03-01T03:00:00Z"),
        audit("a3", "e2", AuditTargetType::Event, "2025-03-01T02:00:00Z"),
        audit("a4", "e1", AuditTargetType::Rule, "2025-03-01T00:00:00Z"),
    };
    for (const auto& e : entries) ok(store->append_audit_log(e));
    EXPECT_EQ(raw.rows("SELECT action, target_type, target_id, created_at FROM audit_log WHERE id = 'a2'"),
              (Rows{{"\"fetch\"", "\"harness_run\"", "e1", "2025-03-01T03:00:00+00:00"}}));

    // Only the id collides here; target, type and time all differ. The listings below still place
    // a1 by its 01:00 time, not first as an April entry would be, so the rejected append left the
    // stored one untouched.
    auto dup = audit("a1", "x", AuditTargetType::Storage, "2025-04-01T00:00:00Z");
    expect_error(store->append_audit_log(dup), CoreErrorKind::Storage,
                 "storage error: UNIQUE constraint failed: audit_log.id");

    struct Case {
        std::string name;
        uint64_t limit;
        std::vector<std::string> expected;
    };
    // A limit of 0 means no entries, not unlimited. UINT64_MAX does not fit SQLite's signed 64-bit
    // integers, yet it must act like any other limit above the four stored entries.
    std::vector<Case> cases = {
        {"limit 0", 0, {}},
        {"limit 2", 2, {"a2", "a3"}},
        {"more than stored", 200, {"a2", "a3", "a1", "a4"}},
        {"beyond the signed range", UINT64_MAX, {"a2", "a3", "a1", "a4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(store->list_audit_logs(c.limit)), c.expected);
    }
    EXPECT_EQ(ok(store->list_audit_logs(10)).back(), entries[3]);
    // The target look-up matches on target_id alone: the three hits have the types HarnessRun,
    // Event and Rule. It returns them newest first, as the full listing does.
    EXPECT_EQ(ids(store->find_audit_logs_by_target("e1")), (std::vector<std::string>{"a2", "a1", "a4"}));
    EXPECT_TRUE(ok(store->find_audit_logs_by_target("none")).empty());
}


// One local day (UTC+08:00, 2025-03-02) of the audit log: its bounds are UTC instants on either side of
// UTC midnight, stamps with and without fractions of a second meet them, and equal times page by id.
TEST_F(StoreTest, AuditLogPageHoldsOneSpanNewestFirstWithItsTotal) {
    // The ties are appended as b, a, c, so their expected order by id cannot come from insertion
    // order by accident. "before" and "after" lie just outside the span, and "last" is one
    // nanosecond inside its end.
    const std::vector<std::pair<std::string, std::string>> stamps = {
        {"before", "2025-03-01T15:59:59.999Z"},   // 23:59:59.999 the day before
        {"first", "2025-03-01T16:00:00Z"},        // local midnight: in
        {"early", "2025-03-01T16:00:00.000001Z"}, // a microsecond later
        {"utc-eve", "2025-03-01T23:59:59.5Z"},
        {"tie-b", "2025-03-02T00:00:00Z"},        // UTC midnight falls inside the local day
        {"tie-a", "2025-03-02T00:00:00Z"},
        {"tie-c", "2025-03-02T00:00:00Z"},
        {"last", "2025-03-02T15:59:59.999999999Z"},
        {"after", "2025-03-02T16:00:00Z"},        // the next local midnight: out
    };
    for (const auto& [id, at] : stamps) ok(store->append_audit_log(audit(id, "e1", AuditTargetType::Event, at)));
    // The span is half open: from is included and to is excluded, so 7 of the 9 stamps belong to
    // the day.
    const Timestamp from = ts("2025-03-01T16:00:00Z");
    const Timestamp to = ts("2025-03-02T16:00:00Z");
    // Sorted by time descending, with equal times by id ascending. The case tables below take
    // their slices from this order.
    const std::vector<std::string> day = {"last", "tie-a", "tie-b", "tie-c", "utc-eve", "early", "first"};

    struct Case {
        std::string name;
        uint64_t offset;
        uint64_t limit;
        std::vector<std::string> expected;
    };
    // Offset counts entries in the order of day: offset 2 skips last and tie-a, so three entries
    // from there are tie-b, tie-c and utc-eve. Adding the two UINT64_MAX values would wrap around,
    // and the page must still be empty. A limit of 0 gives no entries.
    const std::vector<Case> cases = {
        {"whole day", 0, 100, day},
        {"first page", 0, 3, {"last", "tie-a", "tie-b"}},
        {"a page splitting equal times", 2, 3, {"tie-b", "tie-c", "utc-eve"}},
        {"last page, short", 6, 3, {"first"}},
        {"past the end", 7, 3, {}},
        {"far past the end", UINT64_MAX, UINT64_MAX, {}},
        {"no limit", 0, 0, {}},
    };
    // The qualified call through this reference bypasses virtual dispatch, so CoreStorage's own
    // list_audit_log_page runs on the same data and can be compared with the store's override.
    CoreStorage& base = *store;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = ok(store->list_audit_log_page(from, to, c.offset, c.limit));
        // The total counts the whole span, whatever the offset and limit are, so it stays 7 even
        // when the page is empty.
        EXPECT_EQ(page.total, day.size());
        EXPECT_EQ(ids(page.entries), c.expected);
        // The full listing's figures, as a store without its own read works them out.
        const auto fallback = ok(base.CoreStorage::list_audit_log_page(from, to, c.offset, c.limit));
        EXPECT_EQ(fallback.total, page.total);
        EXPECT_EQ(fallback.entries, page.entries);
    }
    // Starting the next span at the old end picks up "after", which the previous span left out.
    // Spans that share a bound therefore neither repeat an entry nor lose one.
    const auto empty = ok(store->list_audit_log_page(to, ts("2025-03-02T17:00:00Z"), 0, 10));
    EXPECT_EQ(empty.total, 1u);
    EXPECT_EQ(ids(empty.entries), (std::vector<std::string>{"after"}));
    // An entry still held by an open batch is in the span as the batch's other reads see it.
    ok(store->write_batch([&]() -> CoreResult<void> {
        ok(store->append_audit_log(audit("held", "e1", AuditTargetType::Event, "2025-03-02T08:00:00Z")));
        // At 08:00 on 2 March the held entry falls between last and the midnight ties, which is
        // position 1, so offset 1 with limit 1 returns exactly it. The total rises from 7 to 8.
        const auto page = ok(store->list_audit_log_page(from, to, 1, 1));
        EXPECT_EQ(page.total, day.size() + 1);
        EXPECT_EQ(ids(page.entries), (std::vector<std::string>{"held"}));
        return {};
    }));
}

// The audit log row by row, as the store wrote it.
Rows audit_rows(RawDb& db) {
    // Including rowid makes the comparison sensitive to write order and to gaps in numbering, and
    // payload covers what the separate columns do not show.
    return db.rows("SELECT rowid, id, action, target_type, target_id, created_at, payload FROM audit_log ORDER BY rowid");
}

TEST_F(StoreTest, AuditEntriesOfABatchAreWhatOneByOneAppendsWriteOrNone) {
    // More than one statement's worth, several targets and kinds, and equal times.
    std::vector<AuditLog> entries;
    // Entry 7, for example, gets target e7, type HarnessRun, action RuleHit and time 07:00, while
    // entry 12 gets e1, Event, Fetch and 01:00, since multiples of 4 share one time.
    for (int i = 0; i < 150; ++i) {
        auto a = audit("a" + std::to_string(i), "e" + std::to_string(i % 11),
                       i % 3 == 0 ? AuditTargetType::Event : AuditTargetType::HarnessRun,
                       i % 4 == 0 ? "2025-03-01T01:00:00Z" : "2025-03-01T0" + std::to_string(i % 10) + ":00:00Z");
        a.action = i % 2 == 0 ? AuditAction::Fetch : AuditAction::RuleHit;
        a.metadata = nlohmann::json{{"n", i}, {"text", "第 " + std::to_string(i) + " 条"}};
        entries.push_back(std::move(a));
    }
    // Views entries from index from up to but not including to, without copying. The vector must
    // not grow while such a view is in use.
    const auto mid = [&](size_t from, size_t to) { return std::span(entries).subspan(from, to - from); };

    // The same appends with no batch, one statement each.
    auto one_by_one = open_store(dir.path() / "one-by-one.sqlite3");
    RawDb other{dir.path() / "one-by-one.sqlite3"};
    for (const auto& e : entries) ok(one_by_one->append_audit_log(e));

    ok(store->write_batch([&]() -> CoreResult<void> {
        // Entries 0 to 69 contain seven for target e3: 3, 14, 25, 36, 47, 58 and 69. The reads
        // that follow have to count them although the batch is still open.
        for (const auto& e : mid(0, 70)) ok(store->append_audit_log(e));
        // A read inside the batch sees what the batch appended so far, as it would one by one.
        EXPECT_EQ(ids(store->find_audit_logs_by_target("e3")).size(), 7u);
        EXPECT_EQ(ok(store->list_audit_logs(1000)).size(), 70u);
        for (const auto& e : mid(70, 100)) ok(store->append_audit_log(e));
        // A nested batch that fails takes its own entries with it and leaves the enclosing one's.
        EXPECT_FALSE(store->write_batch([&]() -> CoreResult<void> {
            ok(store->append_audit_log(audit("gone", "e1", AuditTargetType::Event, "2025-03-01T05:00:00Z")));
            return std::unexpected(CoreError::storage("stop"));
        }));
        // Other writes between the appends keep to their own table.
        ok(store->insert_mail_event(mail("m1", "mb", "1", std::nullopt, ts("2025-03-01T05:00:00Z"))));
        // A nested batch that succeeds adds its entries in place, so 100 to 119 must end up
        // between 99 and 120 in rowid order.
        ok(store->write_batch([&]() -> CoreResult<void> {
            for (const auto& e : mid(100, 120)) ok(store->append_audit_log(e));
            return {};
        }));
        for (const auto& e : mid(120, 150)) ok(store->append_audit_log(e));
        return {};
    }));
    // Equal rowids mean that the batch kept the append order across its reads, nested batches and
    // mail insert, and that the discarded "gone" entry left no gap.
    EXPECT_TRUE(audit_rows(raw) == audit_rows(other));
    EXPECT_EQ(ok(store->list_audit_logs(1000)), ok(one_by_one->list_audit_logs(1000)));

    // An entry that cannot be written fails its whole batch, wherever it stands among the batch's
    // entries (in the first statement's rows or in the second's, after the first was written), and
    // whether the batch's end writes it or a nested batch as it opens (the entries are the enclosing
    // batch's, which then fails whole however its body goes on): none of the batch's writes stay.
    struct Failing {
        // Position, among the 80 appends of a batch, of the entry that reuses a stored id.
        size_t at;
        bool nested;
    };
    const std::string unique = "UNIQUE constraint failed: audit_log.id";
    const auto before = audit_rows(raw);
    for (const Failing& f : std::vector<Failing>{{0, false}, {40, false}, {70, false}, {3, true}, {66, true}}) {
        SCOPED_TRACE(std::to_string(f.at) + (f.nested ? ", nested" : ""));
        // The result is kept instead of being unwrapped with ok, because each of these batches is
        // expected to fail.
        auto batch = store->write_batch([&]() -> CoreResult<void> {
            ok(store->insert_mail_event(mail("m2", "mb", "2", std::nullopt, ts("2025-03-01T06:00:00Z"))));
            for (size_t i = 0; i < 80; ++i) {
                auto e = audit("b" + std::to_string(i), "e1", AuditTargetType::Event, "2025-03-01T06:00:00Z");
                if (i == f.at) e.id = "a7";  // already stored
                // Inside a batch even the duplicate is accepted here, because entries are held and
                // written later. Outside a batch the same append reports the constraint error at
                // once.
                ok(store->append_audit_log(e));
            }
            if (f.nested) {
                // The nested body does nothing, so its failure comes from writing the enclosing
                // batch's held entries as it opens. From then on the outer batch refuses further
                // writes, as the mail insert below shows.
                EXPECT_FALSE(store->write_batch([&]() -> CoreResult<void> { return {}; }));
                EXPECT_FALSE(store->insert_mail_event(mail("m3", "mb", "3", std::nullopt, ts("2025-03-01T06:00:00Z"))));
            }
            return {};
        });
        // The body returned success in both variants, so the error comes from the batch itself. If
        // its end does the writing, the constraint message is passed on directly; if a nested
        // batch hit it earlier, the message says that an audit entry of the batch was the cause.
        expect_error(batch, CoreErrorKind::Storage,
                     f.nested ? "storage error: an audit entry of the write batch could not be written: " + unique
                              : "storage error: " + unique);
        EXPECT_TRUE(audit_rows(raw) == before);
        // The one remaining row is m1 from the first batch. m2 was inserted successfully inside
        // the failing batch and has to be rolled back with it.
        EXPECT_EQ(raw.count("mail_event"), 1);
    }
    // Failing at a read inside the batch, the read gives the error and so does the batch.
    auto batch = store->write_batch([&]() -> CoreResult<void> {
        // The id a9 is already stored, but the append still succeeds; the duplicate only shows
        // when the read below needs the held entries in the table.
        ok(store->append_audit_log(audit("a9", "e1", AuditTargetType::Event, "2025-03-01T06:00:00Z")));
        EXPECT_FALSE(store->find_audit_logs_by_target("e1"));
        EXPECT_FALSE(store->insert_mail_event(mail("m3", "mb", "3", std::nullopt, ts("2025-03-01T06:00:00Z"))));
        return {};
    });
    // Ignoring the failed read and returning success from the body does not rescue the batch.
    EXPECT_FALSE(batch);
    EXPECT_TRUE(audit_rows(raw) == before);
    EXPECT_EQ(raw.count("mail_event"), 1);

    // The store goes on as before after a failed batch.
    ok(store->write_batch([&]() { return store->append_audit_log(audit("c1", "e1", AuditTargetType::Event,
                                                                      "2025-03-01T07:00:00Z")); }));
    // The 150 entries of the first batch plus c1; nothing from the failed batches is counted or
    // carried over into this one.
    EXPECT_EQ(raw.count("audit_log"), 151);
}

}  // namespace
}  // namespace pellora::core
