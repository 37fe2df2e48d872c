// The AI pipeline commands through the router over a real service on an in-memory store.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dto/snapshot.hpp"
#include "harness.hpp"
#include "shell_test_support.hpp"
#include "thread_line.hpp"
#include "time.hpp"

namespace pellora::desktop {
namespace {

using nlohmann::json;
using testing::RouterFixture;

// Seeds the store directly and compares command replies with what the service itself returns, so a
// test can tell a fault in the routing from one in the data.
class AiCommands : public RouterFixture {
protected:
    core::CoreStorage& store() { return *state->app->storage(); }

    void mail(std::string id) {
        // The id is also the message uid and part of the subject, so a search for "主题 e2" finds
        // exactly one mail. A failed ASSERT in here leaves only this helper; the test itself goes
        // on.
        core::MailEvent e;
        e.id = id;
        e.mailbox_id = "mbx";
        e.message_uid = id;
        e.sender = "Ann <ann@acme.example>";
        e.subject = "主题 " + id;
        e.received_at = e.created_at = e.updated_at = core::time::now();
        e.decision = core::MailDecision::Normal;
        e.ai_processed_at = core::time::now();
        ASSERT_TRUE(store().insert_mail_event(e));
    }

    template <class T>
    json as_json(const T& v) {
        // Goes through the same text form as a reply and back, so a service value can be compared
        // with a command's JSON field by field.
        return json::parse(app::reply_text(v).value());
    }

    std::vector<std::string> ai_progress_stages() {
        // The list is read under its mutex because commands can emit from a pool thread. The
        // stages keep the order in which they were emitted.
        std::lock_guard lock(events.mutex);
        std::vector<std::string> stages;
        for (const auto& [name, payload] : events.emitted)
            if (name == "ai_progress") stages.push_back(json::parse(payload)["stage"]);
        return stages;
    }
};

// Stores 25 runs, more than the default limit of 20, so that the default shows as a cut in the
// listing.
TEST_F(AiCommands, RecentRunsTakeAnOptionalWholeLimit) {
    for (int i = 0; i < 25; ++i) {
        core::HarnessRun r;
        r.id = "run_" + std::to_string(i);
        r.event_id = "e";
        // Each run starts one second after the one before, which makes run_24 the newest and fixes
        // the order checked below.
        r.started_at = core::Timestamp::from_unix(1'760'000'000 + i).value();
        ASSERT_TRUE(store().insert_harness_run(r));
    }
    struct Case {
        std::string name;
        json args;
        size_t count;
    };
    // Null counts as no limit given, so both yield 20 of the 25 runs. Zero is raised to 1 and does
    // not give an empty list.
    for (const auto& c : std::vector<Case>{{"no limit", json::object(), 20u},
                                           {"null", {{"limit", nullptr}}, 20u},
                                           {"zero", {{"limit", 0}}, 1u},
                                           {"three", {{"limit", 3}}, 3u}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ok("cmd_list_recent_harness_runs", c.args).size(), c.count);
    }
    EXPECT_EQ(ok("cmd_list_recent_harness_runs", {{"limit", 1}})[0]["id"], "run_24");
    // A negative, a fractional and a quoted number are refused while the arguments are read, with
    // an error that names the argument and the command.
    for (const json& bad : {json(-1), json(1.5), json("3")}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_TRUE(failure("cmd_list_recent_harness_runs", {{"limit", bad}})
                        .starts_with("invalid args `limit` for command `cmd_list_recent_harness_runs`: "));
    }
    // The runs of one event are not held to the 20 of the recent list: all 25 come back. An
    // unknown event gives an empty array, not an error.
    EXPECT_EQ(ok("cmd_event_harness_runs", {{"eventId", "e"}}).size(), 25u);
    EXPECT_EQ(ok("cmd_event_harness_runs", {{"eventId", "other"}}), json::array());
}

TEST_F(AiCommands, DecisionRowsAndOneFullRow) {
    mail("e1");
    mail("e2");
    const json all = ok("cmd_list_decisions");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(ok("cmd_list_decisions", {{"filter", nullptr}}), all);
    EXPECT_EQ(ok("cmd_list_decisions", {{"filter", "all"}}), all);
    // The filter value is taken from a row instead of being written out here. Both mails are built
    // alike, so they share the rule and the filter keeps both.
    const std::string rule = all[0]["rule"];
    EXPECT_EQ(ok("cmd_list_decisions", {{"filter", rule}}).size(), 2u);
    // Filters are matched by case, so "ALL" is an unknown rule and finds nothing. An empty filter
    // does not stand for "all" either.
    EXPECT_EQ(ok("cmd_list_decisions", {{"filter", "ALL"}}), json::array());
    EXPECT_EQ(ok("cmd_list_decisions", {{"filter", ""}}), json::array());

    EXPECT_EQ(ok("cmd_get_decision", {{"id", "e1"}}), as_json(state->app->decision_row("e1").value()));
    // An unknown id answers null, not an error, so a caller has to handle a row that is gone.
    EXPECT_EQ(ok("cmd_get_decision", {{"id", "nope"}}), json(nullptr));
    // A bound of bytes cuts the bodies; 0 leaves them out, as a re-read of what changed asks.
    auto e1 = store().get_mail_event("e1").value().value();
    e1.body_text = "正文";
    ASSERT_TRUE(store().update_mail_event(e1));
    EXPECT_EQ(ok("cmd_get_decision", {{"id", "e1"}})["bodyText"], "正文");
    EXPECT_EQ(ok("cmd_get_decision", {{"id", "e1"}, {"bodyBytes", 0}})["bodyText"], json(nullptr));
    EXPECT_EQ(ok("cmd_get_decision", {{"id", "e1"}, {"bodyBytes", 0}}),
              as_json(state->app->decision_row("e1", 0).value()));
    // Null means no bound, the same as leaving the key out, and so differs from 0.
    EXPECT_EQ(ok("cmd_get_decision", {{"id", "e1"}, {"bodyBytes", nullptr}}), ok("cmd_get_decision", {{"id", "e1"}}));
    // "正文" is two characters of three bytes each in UTF-8, six bytes in all, so a bound of 3 cuts
    // it and sets bodyCut.
    EXPECT_EQ(ok("cmd_get_decision", {{"id", "e1"}, {"bodyBytes", 3}})["bodyCut"], true);
    EXPECT_TRUE(failure("cmd_get_decision", {{"id", "e1"}, {"bodyBytes", "many"}}).starts_with("invalid args `bodyBytes`"));
}

TEST_F(AiCommands, DecisionPagesComeFromTheStoreWithTheirQuery) {
    for (const char* id : {"e1", "e2", "e3"}) mail(id);
    const json page = ok("cmd_list_decision_page",
                         {{"query", {{"filter", "inbox"}, {"search", "主题 e2"}, {"offset", 0}, {"limit", 10}}}});
    // The offset is left out here while the command sends 0, so the comparison also shows that 0
    // is the default.
    EXPECT_EQ(page, as_json(state->app->decision_page({.filter = "inbox", .search = "主题 e2", .limit = 10}).value()));
    EXPECT_EQ(page["total"], 1);
    EXPECT_EQ(page["rows"][0]["id"], "e2");
    // Every key may be left out; a missing query is refused.
    const json whole = ok("cmd_list_decision_page", {{"query", json::object()}});
    EXPECT_EQ(whole["total"], 3);
    // The reply carries the limit that was applied, here the default of 100.
    EXPECT_EQ(whole["limit"], 100);
    // The helper puts every mail in mailbox "mbx", so another mailbox id matches none of the
    // three.
    EXPECT_EQ(ok("cmd_list_decision_page", {{"query", {{"mailboxId", "other"}}}})["total"], 0);
    EXPECT_FALSE(failure("cmd_list_decision_page", json::object()).empty());
}

// The pages' searches scan the store: their replies come from a pool thread, never from inside the window
// thread's call.
TEST_F(AiCommands, DecisionPagesAreReadOffTheCallingThread) {
    mail("e1");
    for (const char* name : {"cmd_list_decision_page", "cmd_list_decision_item_page"}) {
        SCOPED_TRACE(name);
        // The reply callback writes to these locals from another thread, so the test has to wait
        // for it and read the result under the same mutex.
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::thread::id> replied_on;
        // The return value only says that the command name was known; the result itself arrives
        // through the callback.
        const bool handled =
            router.dispatch(name, app::CommandPayload::json({{"query", {{"search", "e"}}}}), [&](CommandReply r) {
                EXPECT_TRUE(r.has_value());
                std::lock_guard lock(mutex);
                replied_on = std::this_thread::get_id();
                done.notify_all();
            });
        ASSERT_TRUE(handled);
        std::unique_lock lock(mutex);
        // The predicate covers a reply that came before the wait began. Without it that
        // notification would be lost and the wait would run its full ten seconds.
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return replied_on.has_value(); }));
        EXPECT_NE(*replied_on, std::this_thread::get_id());
    }
}

// Follows one item from pending to dismissed to resolved and checks after each step which lists
// still hold it.
TEST_F(AiCommands, DecisionItemsChangeStatusThroughTheirCommands) {
    mail("e1");
    auto item = core::DecisionItem::pending("e1", "批预算", "证据", core::DecisionUrgency::Normal, std::nullopt, "run");
    ASSERT_TRUE(store().insert_decision_item(item));
    EXPECT_EQ(ok("cmd_list_decision_items").size(), 1u);
    EXPECT_EQ(ok("cmd_dismiss_decision_item", {{"id", item.id}})["status"], "dismissed");
    // The plain list holds pending items only, so the dismissed one is gone from it though it
    // stays in the history.
    EXPECT_EQ(ok("cmd_list_decision_items"), json::array());
    // An empty list of statuses filters nothing out, and a limit of 0 is replaced by the default
    // of 30.
    const json page = ok("cmd_list_decision_items_history", {{"query", {{"statuses", json::array()},
                                                                        {"search", ""},
                                                                        {"offset", 0},
                                                                        {"limit", 0}}}});
    EXPECT_EQ(page["total"], 1);
    EXPECT_EQ(page["limit"], 30);
    EXPECT_EQ(ok("cmd_list_decision_item_page", {{"query", json::object()}})["total"], 0);
    // A dismissed item can still be resolved: the change is not limited to pending items.
    EXPECT_EQ(ok("cmd_resolve_decision_item", {{"id", item.id}})["status"], "resolved");
    EXPECT_EQ(failure("cmd_dismiss_decision_item", {{"id", "decision_x"}}), "not found: decision item decision_x");
}

TEST_F(AiCommands, PendingItemPagesComeFromTheStoreWithTheirQuery) {
    for (const char* id : {"e1", "e2", "e3"}) {
        mail(id);
        // Only e2 is urgent, so the "low" filter below has e1 and e3 to find.
        const auto urgency = std::string_view(id) == "e2" ? core::DecisionUrgency::Urgent : core::DecisionUrgency::Low;
        ASSERT_TRUE(store().insert_decision_item(
            core::DecisionItem::pending(id, fmt::format("决断 {}", id), "证据", urgency, std::nullopt, "run")));
    }
    const json page = ok("cmd_list_decision_item_page",
                         {{"query", {{"urgency", "low"}, {"search", "决断"}, {"offset", 1}, {"limit", 1}}}});
    EXPECT_EQ(page, as_json(state->app->decision_item_page({.urgency = "low", .search = "决断", .offset = 1, .limit = 1})
                                .value()));
    // The total counts the items that match the filter and search, 2 here, before paging. Offset 1
    // with limit 1 then leaves one item on the page.
    EXPECT_EQ(page["total"], 2);
    ASSERT_EQ(page["items"].size(), 1u);
    // Every key may be left out; a missing query is refused.
    const json whole = ok("cmd_list_decision_item_page", {{"query", json::object()}});
    EXPECT_EQ(whole["total"], 3);
    EXPECT_EQ(whole["limit"], 30);
    EXPECT_FALSE(failure("cmd_list_decision_item_page", json::object()).empty());
}

// The sentinel's view of one focus project and search: every matching item and line of the store.
TEST_F(AiCommands, SentinelFiltersReadEveryMatchingItemAndLineFromTheStore) {
    const auto hit = [](std::string focus) { return core::FocusHit{.focus_id = std::move(focus)}; };
    for (const char* id : {"e1", "e2", "e3"}) {
        mail(id);
        auto item = core::DecisionItem::pending(id, fmt::format("决断 {}", id), "证据", core::DecisionUrgency::Normal,
                                                std::nullopt, "run");
        // Items e1 and e3 belong to focus_a and e2 to focus_b, which gives the total of 2 below.
        item.focus_hits = {hit(std::string_view(id) == "e2" ? "focus_b" : "focus_a")};
        ASSERT_TRUE(store().insert_decision_item(item));
    }
    const json items = ok("cmd_list_decision_item_page", {{"query", {{"focusId", "focus_a"}}}});
    EXPECT_EQ(items["total"], 2);
    // The item is titled "决断 e3"; "主题 e3" stands only in the subject of its mail, so the search
    // reaches the mail as well.
    EXPECT_EQ(ok("cmd_list_decision_item_page", {{"query", {{"focusId", "focus_a"}, {"search", "主题 e3"}}}})["total"], 1);
    EXPECT_EQ(ok("cmd_list_decision_item_page", {{"query", {{"focusId", "focus_none"}}}})["total"], 0);

    // Four lines, one for each way a line can count: active in focus_a, active in focus_b, without
    // a thread line in focus_a, and archived in focus_a.
    auto budget = core::ThreadLine::active("预算", "待批", core::ThreadUrgency::Calm, {"e2"}, "run");
    budget.focus_hits = {hit("focus_a")};
    auto other = core::ThreadLine::active("别的", "进行中", core::ThreadUrgency::Calm, {"e2"}, "run");
    other.focus_hits = {hit("focus_b")};
    auto empty = core::ThreadLine::no_thread_line({"e1"}, "run");
    empty.focus_hits = {hit("focus_a")};
    auto archived = core::ThreadLine::active("旧的", "已结束", core::ThreadUrgency::Calm, {"e3"}, "run");
    archived.focus_hits = {hit("focus_a")};
    archived.archive();
    for (const auto* l : {&budget, &other, &empty, &archived}) ASSERT_TRUE(store().insert_thread_line(*l));

    struct Case {
        std::string name;
        json query;
        uint64_t total, active, no_thread;
        std::vector<std::string> ids;
    };
    // With no filter the archived line drops out, leaving 3: two active and one without a thread
    // line. Focus_a keeps one of each, so 2. The search ignores blanks around the text and the
    // case of letters: " 预算 " finds the budget line, and "主题 E1" finds the line that holds mail
    // e1.
    const std::vector<Case> cases = {
        {"every listed line", json::object(), 3, 2, 1, {}},
        {"one focus, archived left out", {{"focusId", "focus_a"}}, 2, 1, 1, {}},
        {"a title", {{"focusId", "focus_a"}, {"search", " 预算 "}}, 1, 1, 0, {budget.id}},
        {"the sample mail's subject", {{"focusId", "focus_a"}, {"search", "主题 E1"}}, 1, 0, 1, {empty.id}},
        {"a second page", {{"focusId", "focus_a"}, {"offset", 1}, {"limit", 1}}, 2, 1, 1, {}},
        {"no match", {{"search", "没有"}}, 0, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json page = ok("cmd_list_thread_line_page", {{"query", c.query}});
        EXPECT_EQ(page["total"], c.total);
        // The two partial totals follow the filter but not the page: the second page still reports
        // 1 and 1 while it shows a single line.
        EXPECT_EQ(page["activeTotal"], c.active);
        EXPECT_EQ(page["noThreadLineTotal"], c.no_thread);
        // Cases without ids check only the page's size: the second page has a total of 2 and an
        // offset of 1, so one line.
        if (c.ids.empty()) {
            EXPECT_EQ(page["lines"].size(), std::min<uint64_t>(c.total - page["offset"].get<uint64_t>(), 300));
        } else {
            ASSERT_EQ(page["lines"].size(), c.ids.size());
            EXPECT_EQ(page["lines"][0]["id"], c.ids[0]);
        }
    }
    // Only the focus is set, so the other fields must have the same defaults in the service's
    // query as in the command's.
    app::ThreadLinePageQuery of_focus;
    of_focus.focus_id = "focus_a";
    EXPECT_EQ(ok("cmd_list_thread_line_page", {{"query", {{"focusId", "focus_a"}}}}),
              as_json(state->app->thread_line_page(of_focus).value()));
    EXPECT_FALSE(failure("cmd_list_thread_line_page", json::object()).empty());
}

// The thread-line list pages by the key of the last line read (its last change and id): a line archived
// or changed between two pages neither skips another one nor shows one twice.
TEST_F(AiCommands, ThreadLinePagesGoOnAfterTheLastLineReadWhateverChangedBetween) {
    mail("e1");
    // A fixed time keeps the order of the lines independent of the clock.
    const core::Timestamp base = core::Timestamp::from_unix(1'790'000'000).value();
    struct Case {
        std::string name;
        // which line of the first full listing changes between the pages, and how
        size_t changed;
        bool archived;
        // the second page, as positions in the first full listing
        std::vector<size_t> expected;
    };
    const std::vector<Case> cases = {
        {"a shown line archived", 0, true, {2, 3}},
        {"the last shown line archived", 1, true, {2, 3}},
        {"a line not yet shown changed: it moves to the top", 2, false, {3, 4}},
        {"the last shown line changed", 1, false, {2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // one focus project per case keeps its lines apart; lines 1 and 2 changed at the same time
        const std::string focus = "focus_" + std::to_string(&c - cases.data());
        for (int i = 0; i < 6; ++i) {
            auto line = core::ThreadLine::active(fmt::format("主线 {}", i), "进行中", core::ThreadUrgency::Calm,
                                                 {"e1"}, "run");
            line.focus_hits.emplace_back().focus_id = focus;
            // The lines lie 0, 60, 60, 180, 240 and 300 seconds before the base. The tie falls
            // across the end of the first page, so the id has to settle where the second page
            // begins.
            line.updated_at = base.sub_seconds(60 * (i == 2 ? 1 : i)).value();
            ASSERT_TRUE(store().insert_thread_line(line));
        }
        const auto ids = [](const json& page) {
            std::vector<std::string> out;
            for (const auto& l : page["lines"]) out.push_back(l["id"]);
            return out;
        };
        // The full order is read from the command, not assumed, because the tied lines are ordered
        // by their generated ids.
        const std::vector<std::string> all = ids(ok("cmd_list_thread_line_page", {{"query", {{"focusId", focus}}}}));
        ASSERT_EQ(all.size(), 6u);
        const json first = ok("cmd_list_thread_line_page", {{"query", {{"focusId", focus}, {"limit", 2}}}});
        ASSERT_EQ(ids(first), std::vector<std::string>(all.begin(), all.begin() + 2));

        // The change is made after the first page has been read and goes straight to the store, as
        // a background pass might do between two requests.
        auto line = store().get_thread_line(all[c.changed]).value().value();
        if (c.archived)
            line.archive();
        else
            line.updated_at = base.add_seconds(3600).value();
        ASSERT_TRUE(store().update_thread_line(line));

        // The key comes from the page as it was read. When that very line has changed since, its
        // old time still marks the place to go on from.
        const json& last = first["lines"][1];
        // The offset is sent along with the key, and the expected rows show that the key decides:
        // were the offset applied on top of it, two more lines would be skipped.
        const json next = ok("cmd_list_thread_line_page",
                             {{"query",
                               {{"focusId", focus},
                                {"offset", 2},
                                {"limit", 2},
                                {"afterUpdatedAt", last["updatedAt"]},
                                {"afterId", last["id"]}}}});
        std::vector<std::string> expected;
        for (size_t i : c.expected) expected.push_back(all[i]);
        EXPECT_EQ(ids(next), expected);
        // The total is counted anew for each page, so archiving one of the six lines lowers it to
        // 5, while a changed line leaves it at 6.
        EXPECT_EQ(next["total"], c.archived ? 5 : 6);
    }
}

TEST_F(AiCommands, ThreadLineCommandsReachTheService) {
    mail("e1");
    const auto line = core::ThreadLine::active("预算", "待批", core::ThreadUrgency::Calm, {"e1"}, "run");
    ASSERT_TRUE(store().insert_thread_line(line));
    const json lines = ok("cmd_list_thread_lines");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["id"], line.id);
    // An offset and a limit are optional here. Offset 1 lies past the only line and gives an empty
    // array.
    EXPECT_EQ(ok("cmd_list_thread_lines", {{"offset", 0}, {"limit", 1}}), lines);
    EXPECT_EQ(ok("cmd_list_thread_lines", {{"offset", 1}}), json::array());

    const json first = ok("cmd_report_thread_line_feedback", {{"id", line.id}, {"reason", nullptr}});
    const json second = ok("cmd_report_thread_line_feedback", {{"id", line.id}, {"reason", "别的理由"}});
    // A second report on the same line gives back the id of the first, even with another reason,
    // so repeated reports do not pile up.
    EXPECT_EQ(first["id"], second["id"]);
    // The line is active, and a retry is accepted only for one whose synthesis failed. An unknown
    // id gives a different error.
    EXPECT_EQ(failure("cmd_retry_thread_line", {{"id", line.id}}), "validation: 只有综合失败的主线可以重试");
    EXPECT_EQ(failure("cmd_retry_thread_line", {{"id", "thread_x"}}), "not found: thread line thread_x");

    // Nothing clusters: the refresh archives the line and says so.
    const json summary = ok("cmd_refresh_thread_lines");
    // The whole object is compared, so a key added to the summary or taken from it fails the test.
    EXPECT_EQ(summary, json({{"archivedCount", 1}, {"clusterTotal", 0}, {"succeededCount", 0}, {"failedCount", 0},
                             {"noThreadLineCount", 0}, {"lastError", nullptr}}));
    EXPECT_EQ(ok("cmd_list_thread_lines"), json::array());
}

TEST_F(AiCommands, AIProcessingReportsItsStagesAsEvents) {
    // With nothing to process the answer is 0, yet the first and last stages are still reported,
    // so a page that waits for "completed" gets it.
    EXPECT_EQ(ok("cmd_process_unprocessed_with_ai"), json(0));
    EXPECT_EQ(ai_progress_stages(), (std::vector<std::string>{"queued", "completed"}));

    EXPECT_EQ(failure("cmd_process_event_with_ai", {{"id", "evt_x"}}), "not found: event evt_x");
    // Still the two stages of the first command: an unknown event fails before a stage is
    // reported.
    EXPECT_EQ(ai_progress_stages().size(), 2u);
}

TEST_F(AiCommands, FirstScanSummaryAndScanNow) {
    mail("e1");
    json summary = ok("cmd_first_scan_summary");
    json direct = as_json(state->app->first_scan_summary().value());
    // Each call stamps its own time, so the field is removed from both sides before they are
    // compared.
    summary.erase("generatedAt");
    direct.erase("generatedAt");
    EXPECT_EQ(summary, direct);
    // Without a mail account the scan does not fail; it replies with a sentence for the user.
    EXPECT_EQ(ok("cmd_run_manual_scan"), json("没有可同步的邮箱账户"));
}

}  // namespace
}  // namespace pellora::desktop
