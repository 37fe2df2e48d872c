// Decision items, decision rows and the run listings through PelApp over a real in-memory store.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "audit.hpp"
#include "credential.hpp"
#include "outbox.hpp"
#include "service/core/pel_app.hpp"
#include "service/views/decisions.hpp"
#include "service_test_support.hpp"
#include "time.hpp"
#include "wakeup.hpp"

namespace pellora::app {
namespace {

using testing::kStart;

using testing::at;

// Helpers write records straight into the store under a clock the test sets, and the tests then
// read them back through the app's calls. The helpers that insert items and runs also return the
// record, so a test can use its generated id or change it and store it again. Times are offsets in
// seconds from kStart.
class ServicePipelineItems : public testing::ServiceAppTest {
protected:
    // The decision is set explicitly so that the rule a mail is listed under does not hang on the
    // support helper's default. An ASSERT in a void helper ends only the helper: the calling test
    // records the failure but runs on.
    void mail(std::string id, std::string subject, std::string sender = "Boss <boss@corp.example>") {
        core::MailEvent e = testing::mail_event(std::move(id), std::move(sender), std::move(subject), at(kStart));
        e.decision = core::MailDecision::Normal;
        ASSERT_TRUE(store().insert_mail_event(e));
    }

    // An item created at `created`, then moved to `status` at `changed`.
    core::DecisionItem item(std::string event_id, std::string ask, int64_t created,
                            core::DecisionStatus status = core::DecisionStatus::Pending, int64_t changed = 0) {
        // The factory is given no time, so the clock has to stand at the creation time before the
        // item is made.
        clock->set(at(kStart + created));
        auto d = core::DecisionItem::pending(std::move(event_id), std::move(ask), "证据", core::DecisionUrgency::Normal,
                                             std::nullopt, "run_x");
        EXPECT_TRUE(store().insert_decision_item(d));
        if (status != core::DecisionStatus::Pending) {
            // resolve() and dismiss() take no time either, so the clock moves first. The history's
            // order rests on this moment. The clock stays there afterwards, and the next item may
            // well set it back.
            clock->set(at(kStart + changed));
            // Any status other than Pending and Resolved ends up as a dismissal here.
            status == core::DecisionStatus::Resolved ? d.resolve() : d.dismiss();
            EXPECT_TRUE(store().update_decision_item(d));
        }
        return d;
    }

    // Collects the ask texts, not the ids, because item ids are generated and cannot be written
    // into an expected list. Items within a test therefore need distinct asks.
    std::vector<std::string> ids(const std::vector<DecisionItemDto>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.ask_text);
        return out;
    }

    // The start and finish are independent: a run may have a finish without a start, or neither.
    // The status follows the finish alone, so a run with no times at all is stored as Running.
    core::HarnessRun run(std::string id, std::string event_id, std::optional<int64_t> started,
                         std::optional<int64_t> finished) {
        core::HarnessRun r;
        r.id = std::move(id);
        r.event_id = std::move(event_id);
        r.task_type = core::HarnessTaskType::SynthesizeThreadLine;
        r.status = finished ? core::HarnessRunStatus::Succeeded : core::HarnessRunStatus::Running;
        if (started) r.started_at = at(kStart + *started);
        if (finished) r.finished_at = at(kStart + *finished);
        EXPECT_TRUE(store().insert_harness_run(r));
        return r;
    }
};

// Two items share change time 50 with different statuses to pin the tie rule, and one item names
// an event that has no mail. Newest change first gives 100, then 50 resolved, 50 dismissed, and
// 30.
TEST_F(ServicePipelineItems, HistoryFiltersSearchesSortsAndPages) {
    mail("e1", "Q2 BUDGET review");
    mail("e2", "合同续签");
    item("e1", "批预算", 0, core::DecisionStatus::Resolved, 50);
    item("e2", "签合同", 10, core::DecisionStatus::Dismissed, 50);
    item("e2", "早已处理", 20, core::DecisionStatus::Resolved, 30);
    item("gone", "无邮件", 30, core::DecisionStatus::Dismissed, 100);
    // Stays pending, so it must be missing from every history case; that is why the totals below
    // stop at 4 although five items are stored. It comes back in the pending list at the end.
    item("e1", "还在等", 40);

    struct Case {
        std::string name;
        DecisionItemHistoryQuery query;
        std::vector<std::string> asks;
        uint64_t total, limit, offset;
    };
    // Each query is positional: statuses, search, offset, limit. The expected page shows the
    // values after adjustment: limit 0 becomes 30, limit 500 is cut to 200, and offset 9 over 4
    // matches is pulled back to 4. Search text is trimmed and ignores case, so "  budget " finds
    // "Q2 BUDGET review", and a search of spaces counts as no search.
    const std::vector<Case> cases = {
        {"both by default, newest change first, resolved before dismissed on a tie",
         {{}, "", 0, 0}, {"无邮件", "批预算", "签合同", "早已处理"}, 4, 30, 0},
        {"resolved in capitals", {{"RESOLVED"}, "", 0, 0}, {"批预算", "早已处理"}, 2, 30, 0},
        {"only pending named", {{"pending"}, "", 0, 0}, {}, 0, 30, 0},
        {"search through the mail subject", {{}, "  budget ", 0, 0}, {"批预算"}, 1, 30, 0},
        {"search of spaces only", {{}, "   ", 0, 500}, {"无邮件", "批预算", "签合同", "早已处理"}, 4, 200, 0},
        {"a page", {{}, "", 1, 2}, {"批预算", "签合同"}, 4, 2, 1},
        {"offset beyond the end", {{}, "", 9, 2}, {}, 4, 2, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = app->list_decision_items_history(c.query);
        ASSERT_TRUE(page) << page.error().display();
        EXPECT_EQ(ids(page->items), c.asks);
        // An item whose event has no mail is still listed, just without a subject; all others must
        // carry one.
        for (const auto& i : page->items) EXPECT_EQ(!i.subject, i.ask_text == "无邮件") << i.ask_text;
        EXPECT_EQ(page->total, c.total);
        EXPECT_EQ(page->limit, c.limit);
        EXPECT_EQ(page->offset, c.offset);
    }

    auto pending = app->list_decision_items();
    ASSERT_TRUE(pending);
    EXPECT_EQ(ids(*pending), (std::vector<std::string>{"还在等"}));
    EXPECT_EQ((*pending)[0].subject, "Q2 BUDGET review");
}

// The item goes from pending to dismissed and then straight to resolved, which shows that a change
// does not require a pending item.
TEST_F(ServicePipelineItems, AStatusChangeAppliesInAnyStatusAndCancelsTheDeadlineChecks) {
    mail("e1", "预算");
    const auto d = item("e1", "批预算", 0);
    // The check is tied to the item by its id and lies at 3600, well after the clock's 100 and
    // 200, so its cancellation comes from the status change and not from its time having passed.
    auto check = core::AgentWakeup::deterministic(core::WakeupKind::DeadlineCheck, core::WakeupTargetKind::DecisionItem,
                                                  d.id, at(kStart + 3600), "deadline T-1h", 21600);
    ASSERT_TRUE(store().upsert_agent_wakeup(check));

    clock->set(at(kStart + 100));
    auto dismissed = app->dismiss_decision_item(d.id);
    ASSERT_TRUE(dismissed) << dismissed.error().display();
    EXPECT_EQ(dismissed->status, "dismissed");
    EXPECT_EQ(dismissed->resolved_at, at(kStart + 100));
    EXPECT_EQ(dismissed->subject, "预算");
    // The first status change is already enough to cancel the check; the lookup returns a result
    // holding an optional, hence value() before the arrow.
    EXPECT_EQ(store().get_agent_wakeup(check.id).value()->status, core::WakeupStatus::Cancelled);

    clock->set(at(kStart + 200));
    auto resolved = app->resolve_decision_item(d.id);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->status, "resolved");
    // The second change overwrites the time of the first: 100 becomes 200.
    EXPECT_EQ(resolved->resolved_at, at(kStart + 200));
    EXPECT_EQ(store().get_decision_item(d.id).value()->status, core::DecisionStatus::Resolved);

    // An id that names no item is an error with the id in its text, unlike get_decision, which
    // answers an unknown id with an empty result.
    EXPECT_EQ(app->resolve_decision_item("decision_x").error().display(), "not found: decision item decision_x");
}

TEST_F(ServicePipelineItems, DecisionRowsAreFilteredByTheirRuleAndOneRowCarriesItsBody) {
    mail("e1", "一");
    mail("e2", "二");
    auto all = app->list_decisions(std::nullopt);
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->size(), 2u);
    auto named_all = app->list_decisions("all");
    ASSERT_TRUE(named_all);
    // The filter "all" means the same as no filter, down to the order of the rows.
    EXPECT_EQ(*named_all, *all);
    const std::string rule = (*all)[0].rule;
    // Filters match the rule text exactly. If "ALL" or the empty string were taken as "no filter",
    // rows with another rule would come back and fail the check in the loop. An empty list passes,
    // so this loop does not prove that the filter finds anything.
    for (const std::string& filter : {rule, std::string("ALL"), std::string("")}) {
        SCOPED_TRACE(filter);
        auto some = app->list_decisions(filter);
        ASSERT_TRUE(some);
        for (const auto& row : *some) EXPECT_EQ(row.rule, filter);
    }

    auto row = app->get_decision("e1");
    ASSERT_TRUE(row) << row.error().display();
    ASSERT_TRUE(*row);
    EXPECT_EQ((*row)->id, "e1");
    auto none = app->get_decision("nope");
    // An unknown id is a successful call with nothing in it, so the result and the optional inside
    // are checked separately.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// Covers the four combinations of start and finish. A run without a start is placed by its finish,
// so run_queued at 25 falls between run_new at 30 and run_old, and run_never, with no time at all,
// comes last.
TEST_F(ServicePipelineItems, RecentRunsComeNewestFirstWithTheirLimit) {
    run("run_old", "e1", 10, 20);
    run("run_new", "e2", 30, std::nullopt);
    run("run_queued", "e1", std::nullopt, 25);
    run("run_never", "e1", std::nullopt, std::nullopt);
    // A run's focus hits are not part of the run record; they are read from the audit entry whose
    // target is the run's id. The extra braces make the value an array holding one object.
    ASSERT_TRUE(store().append_audit_log(core::AuditLog::create(
        core::AuditAction::HarnessRun, core::AuditTargetType::HarnessRun, "run_old",
        nlohmann::json{{"focus_hits", nlohmann::json::array({{{"focus_id", "focus_a"},
                                                              {"priority", "top"},
                                                              {"hit_kind", "keyword"},
                                                              {"matched_term", "预算"}}})}})));

    struct Case {
        uint64_t limit;
        std::vector<std::string> ids;
    };
    // A limit of 0 still returns one run, and a limit above the number of runs returns them all.
    for (const auto& c : std::vector<Case>{{0, {"run_new"}},
                                           {2, {"run_new", "run_queued"}},
                                           {99, {"run_new", "run_queued", "run_old", "run_never"}}}) {
        SCOPED_TRACE(c.limit);
        auto runs = app->list_recent_harness_runs(c.limit);
        ASSERT_TRUE(runs) << runs.error().display();
        std::vector<std::string> got;
        for (const auto& r : *runs) got.push_back(r.id);
        EXPECT_EQ(got, c.ids);
    }

    auto of_e1 = app->event_harness_runs("e1");
    ASSERT_TRUE(of_e1);
    // run_new belongs to e2 and drops out, which leaves run_queued, run_old and run_never in that
    // order. The size is asserted because the lines below index into the list.
    ASSERT_EQ(of_e1->size(), 3u);
    EXPECT_EQ((*of_e1)[1].id, "run_old");
    // Started at 10 and finished at 20, so ten seconds in milliseconds.
    EXPECT_EQ((*of_e1)[1].duration_ms, 10000);
    ASSERT_EQ((*of_e1)[1].focus_hits.size(), 1u);
    EXPECT_EQ((*of_e1)[1].focus_hits[0].focus_id, "focus_a");
    // run_queued comes first and keeps its start empty; the finish used to place it is not passed
    // off as a start.
    EXPECT_FALSE((*of_e1)[0].started_at);
    auto of_none = app->event_harness_runs("nothing");
    ASSERT_TRUE(of_none);
    EXPECT_TRUE(of_none->empty());
}

TEST_F(ServicePipelineItems, TheThreadLineListLeavesArchivedLinesOut) {
    mail("e1", "预算");
    auto active = core::ThreadLine::active("预算", "s", core::ThreadUrgency::Calm, {"e1"}, "run");
    // A mail judged to have no thread line still leaves a record, and the list includes it; only
    // the archived state is left out here.
    auto none = core::ThreadLine::no_thread_line({"e1"}, "run");
    auto archived = core::ThreadLine::active("旧", "s", core::ThreadUrgency::Calm, {"e1"}, "run");
    archived.archive();
    for (const auto& l : {active, none, archived}) ASSERT_TRUE(store().insert_thread_line(l));
    auto listed = app->list_thread_lines();
    ASSERT_TRUE(listed) << listed.error().display();
    std::vector<std::string> got;
    for (const auto& l : *listed) got.push_back(l.id);
    // The clock does not move between the three lines, so their order is not fixed by time; both
    // sides are sorted to compare membership only.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want{active.id, none.id};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// The list comes in pages from the store, newest change first; a failed line carries its source run's
// error, looked up by id, and every line its sample mail.
TEST_F(ServicePipelineItems, TheThreadLineListPagesNewestFirst) {
    mail("e1", "预算");
    // The helper stores a finished run as Succeeded, so it is changed to Failed with an error code
    // and written back before any line refers to it.
    auto source = run("run_failed", "e1", 0, 5);
    source.status = core::HarnessRunStatus::Failed;
    source.error_code = "timeout";
    ASSERT_TRUE(store().update_harness_run(source));
    std::vector<std::string> newest_first;
    for (int n = 0; n < 8; ++n) {
        clock->set(at(kStart + (n == 5 ? 4 : n) * 60));  // line 5 shares line 4's time
        auto l = n % 4 == 1   ? core::ThreadLine::extraction_failed({"e1"}, "run_failed")
                 : n % 4 == 2 ? core::ThreadLine::no_thread_line({"e1"}, "run_x")
                              : core::ThreadLine::active(fmt::format("线{}", n), "s", core::ThreadUrgency::Calm, {"e1"},
                                                         "run_x");
        // The generated id is replaced so that the order of lines with equal times is known in
        // advance.
        l.id = fmt::format("line_{}", n);
        if (n == 3) l.archive();
        ASSERT_TRUE(store().insert_thread_line(l));
        if (n != 3) newest_first.insert(newest_first.begin(), l.id);
    }
    // Front insertion gives 7, 6, 5, 4, 2, 1, 0; after the swap it is 7, 6, 4, 5, 2, 1, 0.
    std::swap(newest_first[2], newest_first[3]);  // equal times: by id, line_4 first

    std::vector<std::string> paged;
    // Offsets 0, 3 and 6 give pages of 3, 3 and 1. The first page ends with line_4 and the second
    // starts with line_5, so the pair with equal times is split across pages, and an unstable
    // order would repeat one line and lose the other.
    for (uint64_t offset = 0; offset < 9; offset += 3) {
        auto page = app->list_thread_lines(offset, 3);
        ASSERT_TRUE(page) << page.error().display();
        EXPECT_LE(page->size(), 3u);
        for (const auto& l : *page) {
            paged.push_back(l.id);
            if (l.state != "active") {
                EXPECT_EQ(l.sample_subject, "预算") << l.id;
            }
            if (l.state == "extraction_failed") {
                EXPECT_EQ(l.error_code, "timeout") << l.id;
            }
        }
    }
    EXPECT_EQ(paged, newest_first);
    auto whole = app->list_thread_lines();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), newest_first.size());
    // An offset past the end is a successful empty page, not an error.
    auto past = app->list_thread_lines(100, 3);
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->empty());
}

}  // namespace
}  // namespace pellora::app

namespace pellora::app {
namespace {

// More pending items than the snapshot shows: its count is the store's, and the pages reach the last
// (two items share each time, so the pages must keep the snapshot's order of equal times; the cases'
// pages start and end between two times).
TEST_F(ServicePipelineItems, PendingItemsPageFromTheStorePastTheSnapshot) {
    // Five more than the 200 items the snapshot holds, so the second page has exactly five.
    constexpr int kItems = 205;
    for (int i = 0; i < kItems; ++i) {
        mail(fmt::format("e{:03}", i), "Q2 BUDGET review");
        // Item 0 stands alone at time 0 and the rest come in pairs, up to 203 and 204 at 102.
        // Counting 200 from the newest ends between items 5 and 4, which have different times.
        clock->set(at(kStart + (i + 1) / 2));  // 1 and 2 at one time, 3 and 4, ...
        // Only item 3 has its own evidence text, for the search case. Every fifth item is urgent,
        // from 0 to 200, which makes 41.
        auto d = core::DecisionItem::pending(fmt::format("e{:03}", i), fmt::format("事项 {:03}", i), i == 3 ? "最早的证据" : "证据",
                                             i % 5 == 0 ? core::DecisionUrgency::Urgent : core::DecisionUrgency::Normal,
                                             std::nullopt, "run_x");
        ASSERT_TRUE(store().insert_decision_item(d));
    }
    mail("e_done", "Q2 BUDGET review");
    // Newer than all pending items and with the same mail subject, so it would show up in the
    // counts or the first page if resolved items were let in.
    item("e_done", "已处理的", 300, core::DecisionStatus::Resolved, 301);

    auto snap = app->snapshot();
    ASSERT_TRUE(snap) << snap.error().display();
    EXPECT_EQ(snap->decision_items.size(), 200u);
    EXPECT_EQ(snap->decision_items_total, uint64_t{kItems});
    EXPECT_EQ(snap->dashboard_overview.period_total.ai_synthesis.pending_decision_items, uint64_t{kItems});
    // The first page is the snapshot's items in their order; the next goes on from its last one.
    auto first = app->decision_item_page({.urgency = "", .search = "", .offset = 0, .limit = 200});
    auto rest = app->decision_item_page({.urgency = "", .search = "", .offset = 200, .limit = 200});
    ASSERT_TRUE(first && rest);
    EXPECT_EQ(first->items, snap->decision_items);
    std::set<std::string> every;
    for (const auto* items : {&first->items, &rest->items})
        for (const auto& i : *items) every.insert(i.id);
    // The pages hold 200 and 5 items, so 205 distinct ids mean that they neither overlap nor leave
    // a gap.
    EXPECT_EQ(every.size(), size_t{kItems});

    // Items resolved between two pages, the last one shown among them: the next page by key still
    // starts right after it (by offset it would skip one), and the count is the whole query's.
    ASSERT_TRUE(app->resolve_decision_item(first->items[10].id));
    ASSERT_TRUE(app->resolve_decision_item(first->items.back().id));
    // The key is an item that has just been resolved: it has left the pending list but still marks
    // a position in the order.
    DecisionItemPageQuery next{.limit = 200, .after_id = first->items.back().id};
    auto keyed = app->decision_item_page(next);
    ASSERT_TRUE(keyed) << keyed.error().display();
    EXPECT_EQ(ids(keyed->items), ids(rest->items));
    EXPECT_EQ(keyed->total, uint64_t{kItems - 2});
    // Two of the 200 items up to the key are no longer pending, so 198 precede the page. The old
    // offset of 200 would have returned only three of the remaining five.
    EXPECT_EQ(keyed->offset, 198u);
    next.offset = 198;
    next.after_id = "decision_gone";
    auto by_offset = app->decision_item_page(next);
    ASSERT_TRUE(by_offset);
    // 203 items are pending at this point, and 203 less the offset of 198 leaves 5.
    EXPECT_EQ(by_offset->items.size(), 5u) << "an id that names no item: the offset serves";
    // Puts both items back to pending directly in the store, clearing the resolution time by hand,
    // because the cases below count all 205 again.
    for (const auto& id : {first->items[10].id, first->items.back().id}) {
        auto item = store().get_decision_item(id).value().value();
        item.status = core::DecisionStatus::Pending;
        item.resolved_at.reset();
        ASSERT_TRUE(store().update_decision_item(item));
    }

    struct Case {
        std::string name;
        DecisionItemPageQuery query;
        uint64_t total, limit, offset;
        std::vector<std::string> asks;
    };
    // Queries are positional: urgency, search, offset, limit. "URGENT" matches 41 items, so offset
    // 40 leaves only the oldest, item 000. With "budget", offset 202 of 205 leaves the last three.
    // Offset 999 is pulled back to 205 and gives an empty page.
    const std::vector<Case> cases = {
        {"past the snapshot's newest, to the oldest", {"", "", 200, 200}, kItems, 200, 200,
         {"事项 000", "事项 001", "事项 002", "事项 003", "事项 004"}},
        {"urgency in capitals", {"URGENT", "", 40, 0}, 41, 30, 40, {"事项 000"}},
        {"all urgencies", {"all", "", 0, 2}, kItems, 2, 0, {"事项 203", "事项 204"}},
        {"search over the excerpts of every item", {"", " 最早的", 0, 0}, 1, 30, 0, {"事项 003"}},
        {"search through the mail subject", {"", "budget", 202, 0}, kItems, 30, 202, {"事项 000", "事项 001", "事项 002"}},
        {"offset beyond the end", {"", "", 999, 5}, kItems, 5, kItems, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = app->decision_item_page(c.query);
        ASSERT_TRUE(page) << page.error().display();
        auto asks = ids(page->items);
        std::sort(asks.begin(), asks.end());  // of equal times either may come first
        EXPECT_EQ(asks, c.asks);
        for (const auto& i : page->items) EXPECT_EQ(i.subject, "Q2 BUDGET review");
        EXPECT_EQ(page->total, c.total);
        EXPECT_EQ(page->limit, c.limit);
        EXPECT_EQ(page->offset, c.offset);
    }
}

// Blocked mail older than the snapshot's rows is still listed by its rule.
TEST_F(ServicePipelineItems, DecisionRowsOfARuleComeFromTheWholeMailbox) {
    // Five more mails than the snapshot has rows for, so the oldest five, among them the three
    // ignored ones, are out of its reach.
    constexpr size_t kMails = views::kSnapshotDecisionRows + 5;
    for (size_t i = 0; i < kMails; ++i) {
        core::MailEvent e = testing::mail_event(fmt::format("e{:04}", i), "Boss <boss@corp.example>",
                                                fmt::format("邮件 {}", i), at(kStart + static_cast<int64_t>(i)));
        // Ignored mail is listed under the rule "block" and Normal mail under "allow".
        e.decision = i < 3 ? core::MailDecision::Ignored : core::MailDecision::Normal;
        ASSERT_TRUE(store().insert_mail_event(e));
    }
    struct Case {
        std::optional<std::string> filter;
        size_t rows;
    };
    // A rule that no mail has, an unknown word and "Block" with a capital all give an empty list
    // rather than an error or the full list.
    for (const auto& c : std::vector<Case>{{std::nullopt, kMails}, {"all", kMails}, {"block", 3}, {"allow", kMails - 3},
                                           {"protect", 0}, {"inbox", 0}, {"Block", 0}}) {
        SCOPED_TRACE(c.filter.value_or("none"));
        auto rows = app->list_decisions(c.filter);
        ASSERT_TRUE(rows) << rows.error().display();
        EXPECT_EQ(rows->size(), c.rows);
        if (c.filter == "block") {
            for (const auto& r : *rows) EXPECT_EQ(r.rule, "block");
        }
    }
    auto all = app->list_decisions(std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->back().id, "e0000");  // newest first, down to the oldest
}

// A draft stays in the snapshot however many messages were sent after it; so does a failed one.
TEST_F(ServicePipelineItems, EveryUnsentMessageReachesTheSnapshot) {
    // Creation and update time are set to the same value, so the order is the same whichever of
    // the two it goes by. As in the fixture's helper, the ASSERT leaves only the lambda.
    auto message = [&](std::string id, core::OutgoingStatus status, int64_t when) {
        core::OutgoingMessage m;
        m.id = std::move(id);
        m.mailbox_id = "mbx";
        m.subject = m.id;
        m.status = status;
        m.created_at = m.updated_at = at(kStart + when);
        ASSERT_TRUE(store().upsert_outgoing_message(m));
    };
    message("draft_old", core::OutgoingStatus::Draft, 0);
    message("failed_old", core::OutgoingStatus::Failed, 1);
    // The sent messages run from 10 to 69, so both old unsent ones are older than all 60 of them,
    // while draft_new at 100 is the newest message.
    for (int i = 0; i < 60; ++i) message(fmt::format("sent_{:02}", i), core::OutgoingStatus::Sent, 10 + i);
    message("draft_new", core::OutgoingStatus::Draft, 100);

    auto snap = app->snapshot();
    ASSERT_TRUE(snap) << snap.error().display();
    std::vector<std::string> unsent;
    size_t sent = 0;
    for (const auto& m : snap->outgoing_messages) {
        if (m.status == "sent") {
            ++sent;
        } else {
            unsent.push_back(m.id);
        }
    }
    // Only which messages are present matters here; the order is checked separately through the
    // front element.
    std::sort(unsent.begin(), unsent.end());
    EXPECT_EQ(unsent, (std::vector<std::string>{"draft_new", "draft_old", "failed_old"}));
    // 39 sent messages and draft_new make 40 rows, and the two old unsent messages come on top of
    // that, 42 in all. Unsent messages thus do not have to be recent to be kept, while 21 sent
    // ones are dropped.
    EXPECT_EQ(sent, 39u);
    EXPECT_EQ(snap->outgoing_messages.front().id, "draft_new");
}

// The rule groups are the snapshot's, read without building it.
TEST_F(ServicePipelineItems, RuleGroupsAreTheSnapshotsOwn) {
    mail("e1", "一");
    auto snap = app->snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(app->list_rule_groups(), snap->rule_groups);
    // Without this, two empty lists would satisfy the comparison above.
    EXPECT_FALSE(snap->rule_groups.empty());
}

}  // namespace
}  // namespace pellora::app
