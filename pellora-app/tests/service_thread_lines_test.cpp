// Thread lines through PelApp over a real in-memory store, against a fake capable-tier model: refresh,
// reuse of unchanged clusters, failure records, automatic and manual retries, and user feedback.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "credential.hpp"
#include "fake_openai_server.hpp"
#include "service/core/pel_app.hpp"
#include "service/pipeline/thread_lines.hpp"
#include "service_test_support.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using core::ThreadLineState;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;
using test_support::text_reply;

using testing::kStart;

using testing::at;

// Packs the fields as JSON text inside a chat reply, the shape the synthesis step parses into a
// line. The first refresh test reads back waiting_on and the urgency "watch" from here, so
// changing either default breaks its checks.
test_support::ScriptedReply line_reply(std::string title, std::string summary = "等待对方回复") {
    return chat_reply(nlohmann::json{{"title", std::move(title)},
                                     {"status_summary", std::move(summary)},
                                     {"waiting_on", "对方"},
                                     {"last_progress", nullptr},
                                     {"next_step", "跟进"},
                                     {"urgency", "watch"}}
                          .dump());
}

// An answer the service takes as a verdict, not a failure: the cluster ends as NoThreadLine with
// the reason insufficient_signal in its audit, no error is counted, and an unchanged cluster is
// not asked about again.
test_support::ScriptedReply no_line_reply() { return chat_reply(R"({"error":"insufficient_signal"})"); }

class ServiceThreadLines : public testing::ServiceAppTest {
protected:
    // Replies given with push are used up in order, one per request, before the fallback answers.
    // Tests that push several therefore depend on the order in which a refresh visits its
    // clusters, while request_count keeps growing for the whole test.
    FakeOpenAiServer model;

    // A fatal assertion in the base SetUp returns from that function alone. The wrapper stops here
    // as well, so configure does not dereference an app that could not be made. One test calls
    // this again to get a fresh app and store for each case.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ServiceAppTest::SetUp());
        configure("openai_compatible", "sk-capable-key");
    }

    // Gives both tiers the same provider, server and key, so a test's outcome does not depend on
    // which tier a task picks. Without a key the tiers are marked as having none, which a refresh
    // answers with a validation error.
    void configure(std::string provider, std::optional<std::string> key) {
        testing::set_model_tiers(*app, {.capable_provider = provider,
                                        .fast_provider = provider,
                                        .capable_base_url = model.base_url(),
                                        .fast_base_url = model.base_url(),
                                        .capable_api_key = key,
                                        .fast_api_key = key});
    }

    // The age is in seconds before kStart, so a larger number is an older mail: 10 gives
    // 1,759,999,990. The assertion ends this helper alone; a caller goes on after a failed insert.
    void mail(std::string id, std::string sender, std::string subject, int64_t age) {
        core::MailEvent e = testing::mail_event(std::move(id), std::move(sender), std::move(subject), at(kStart - age));
        e.decision = core::MailDecision::Normal;
        ASSERT_TRUE(store().insert_mail_event(e));
    }

    // Two conversations (three mails from acme, two from beta) and mail from a robot that makes none.
    void seed_two_conversations() {
        // The three subjects differ by their reply prefixes and the senders share one domain,
        // which is what puts them in one cluster. The ages differ so that no two mails have the
        // same time.
        mail("a1", "Ann <ann@acme.example>", "预算审批", 10);
        mail("a2", "Bob <bob@acme.example>", "Re: 预算审批", 20);
        mail("a3", "Ann <ann@acme.example>", "回复: 预算审批", 30);
        mail("b1", "Cy <cy@beta.example>", "合同", 40);
        mail("b2", "Cy <cy@beta.example>", "Fwd: 合同", 50);
        // Three mails with one sender and one subject would look like a conversation by signature
        // alone. The refresh must still count two clusters, which shows that this sender is left
        // out.
        for (int i = 0; i < 3; ++i) mail("n" + std::to_string(i), "noreply@robot.example", "系统通知", 60 + i);
    }

    // Without a state it lists the lines of every state, archived ones too. EXPECT is used because
    // gtest's ASSERT macros need a function returning void; on a failed read the caller gets an
    // empty list and the test is already marked as failed.
    std::vector<core::ThreadLine> lines(std::optional<ThreadLineState> state = std::nullopt) {
        auto all = store().list_thread_lines(state);
        EXPECT_TRUE(all);
        return all ? *all : std::vector<core::ThreadLine>{};
    }

    // The rescans a transient failure has queued and that have not run yet. They are global
    // wakeups rather than one per line, which is why a second failure can find the first one's
    // wakeup and add nothing.
    std::vector<core::AgentWakeup> auto_retry_wakeups() {
        auto w = store().list_agent_wakeups_for_target(core::WakeupTargetKind::Global, "thread_auto_retry",
                                                       core::WakeupStatus::Pending);
        EXPECT_TRUE(w);
        return w ? *w : std::vector<core::AgentWakeup>{};
    }

    // Finds how a run ended by taking the first log of the run that carries a "state", skipping
    // the others. It relies on the store listing the newest log first: after a reuse, the reuse
    // record must be returned and not the one of the original synthesis.
    std::optional<nlohmann::json> outcome_audit(const std::string& run_id) {
        auto logs = store().find_audit_logs_by_target(run_id);
        EXPECT_TRUE(logs);
        if (logs)
            for (const auto& l : *logs)
                if (l.metadata.contains("state")) return l.metadata;
        return std::nullopt;
    }

    // A failed line of acme's conversation, made by a refresh whose model call failed.
    core::ThreadLine failed_acme_line() {
        // Two mails are enough for a cluster, and it is the one cluster in the store, so the
        // single queued reply is the one it gets.
        mail("a1", "Ann <ann@acme.example>", "预算审批", 10);
        mail("a2", "Bob <bob@acme.example>", "Re: 预算审批", 20);
        model.push(text_reply(500, "upstream down"));
        // The refresh itself succeeds although the model answered 500: a failing cluster is
        // recorded as a line in state ExtractionFailed and does not turn the whole call into an
        // error.
        auto summary = app->refresh_thread_lines();
        EXPECT_TRUE(summary) << summary.error().display();
        auto failed = lines(ThreadLineState::ExtractionFailed);
        EXPECT_EQ(failed.size(), 1u);
        // The empty line avoids calling front on an empty vector; the EXPECT above has already
        // failed the test in that case.
        return failed.empty() ? core::ThreadLine{} : failed.front();
    }
};

TEST_F(ServiceThreadLines, ARefreshSynthesizesEachClusterAndASecondOneReusesThemWithoutTheModel) {
    seed_two_conversations();
    // The acme cluster is visited first and gets the title, the beta cluster second and gets the
    // refusal. The member ids checked below pin this order.
    model.push(line_reply("Q2 预算审批"));
    model.push(no_line_reply());

    auto first = app->refresh_thread_lines();
    ASSERT_TRUE(first) << first.error().display();
    // The numbers are lines archived, clusters, succeeded, failed and clusters without a line,
    // then the last error. Here 2 clusters split into 1 succeeded and 1 without a line.
    EXPECT_EQ(*first, (ThreadRefreshSummaryDto{0, 2, 1, 0, 1, std::nullopt}));
    EXPECT_EQ(model.request_count(), 2u);

    auto active = lines(ThreadLineState::Active);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].title, "Q2 预算审批");
    EXPECT_EQ(active[0].member_event_ids, (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_EQ(active[0].waiting_on, "对方");
    EXPECT_EQ(active[0].urgency, core::ThreadUrgency::Watch);
    auto none = lines(ThreadLineState::NoThreadLine);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].member_event_ids, (std::vector<std::string>{"b1", "b2"}));
    // The outcome is filed under the run, not under the line, so source_run_id is the link from a
    // line to the reason for its state.
    auto reason = outcome_audit(none[0].source_run_id);
    ASSERT_TRUE(reason);
    EXPECT_EQ((*reason)["reason"], "insufficient_signal");
    EXPECT_EQ((*reason)["thread_id"], none[0].id);

    auto runs = store().list_harness_runs(std::nullopt);
    ASSERT_TRUE(runs);
    // Both runs are checked, the one that gave no line included. The token count is an estimate,
    // so the test sets a lower bound and not an exact number.
    for (const auto& r : *runs) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(r.cost.usage_source, core::UsageSource::Estimated);
        EXPECT_GE(r.cost.input_tokens_uncached, 8u);
        EXPECT_EQ(r.access_level, core::HarnessAccessLevel::SanitizedSummary);
    }

    // The fake clock stands still until it is set. Moving it puts the second refresh's records at
    // a later time than the first one's, which the newest-first reading below needs.
    clock->set(at(kStart + 60));
    auto second = app->refresh_thread_lines();
    ASSERT_TRUE(second) << second.error().display();
    // Reused, the line is never taken out of view: nothing is archived.
    EXPECT_EQ(*second, (ThreadRefreshSummaryDto{0, 2, 1, 0, 1, std::nullopt}));
    // Still 2: the NoThreadLine result is reused just like the active line, so neither cluster
    // costs a second request.
    EXPECT_EQ(model.request_count(), 2u);
    auto again = lines(ThreadLineState::Active);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].id, active[0].id);
    EXPECT_EQ(lines(ThreadLineState::NoThreadLine)[0].id, none[0].id);
    auto reused = outcome_audit(active[0].source_run_id);  // the newest record of the run
    ASSERT_TRUE(reused);
    EXPECT_EQ((*reused)["reused"], true);
    // The reuse record counts the members of the acme line: a1, a2 and a3.
    EXPECT_EQ((*reused)["member_count"], 3);

    const auto refreshes = testing::audits_with_action(*app, "刷新主线");
    ASSERT_EQ(refreshes.size(), 2u);
    EXPECT_EQ(refreshes[0].emphasis, "成功 1 / 暂无主线 1 / 总簇 2 / 失败 0（归档旧主线 0 条，联系人候选 +0）");
    EXPECT_EQ(refreshes[1].emphasis, "成功 1 / 暂无主线 1 / 总簇 2 / 失败 0（归档旧主线 0 条，联系人候选 +0）");
}

TEST_F(ServiceThreadLines, ANewMemberMakesANewLineAndNoClusterArchivesEverything) {
    mail("a1", "Ann <ann@acme.example>", "预算审批", 10);
    mail("a2", "Bob <bob@acme.example>", "Re: 预算审批", 20);
    model.push(line_reply("预算"));
    model.push(line_reply("预算，三封"));
    ASSERT_TRUE(app->refresh_thread_lines());
    // Kept as a copy, because the next refresh replaces this line and the id is needed to look up
    // the archived one.
    const std::string first_id = lines(ThreadLineState::Active).at(0).id;

    // The new mail joins the same conversation, so the cluster grows from {a1, a2} to {a1, a2,
    // a3}. A different member set cannot reuse the earlier run.
    mail("a3", "Ann <ann@acme.example>", "预算审批", 5);
    clock->set(at(kStart + 60));
    ASSERT_TRUE(app->refresh_thread_lines());
    // One request for each of the two refreshes; the second reply would stay queued if the old
    // line had been reused.
    EXPECT_EQ(model.request_count(), 2u);
    auto active = lines(ThreadLineState::Active);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_NE(active[0].id, first_id);
    // The replaced line stays in the store as Archived and is not deleted, so its id can still be
    // looked up.
    EXPECT_EQ(store().get_thread_line(first_id).value()->state, ThreadLineState::Archived);

    // Subjects that no longer share a signature: no cluster is left.
    for (const std::string id : {"a1", "a2", "a3"}) {
        // The subjects become "话题 a1", "话题 a2" and "话题 a3". The senders stay the same, so sharing
        // a domain is not enough to keep the mails together.
        auto e = store().get_mail_event(id).value().value();
        e.subject = "话题 " + id;
        ASSERT_TRUE(store().update_mail_event(e));
    }
    clock->set(at(kStart + 120));
    auto empty = app->refresh_thread_lines();
    ASSERT_TRUE(empty);
    // With no clusters the refresh still archives the one active line and leaves the other counts
    // at 0. Its audit text also takes another form, without the success and failure counts.
    EXPECT_EQ(*empty, (ThreadRefreshSummaryDto{1, 0, 0, 0, 0, std::nullopt}));
    EXPECT_TRUE(lines(ThreadLineState::Active).empty());
    EXPECT_EQ(testing::audits_with_action(*app, "刷新主线").back().emphasis, "无候选簇（归档旧主线 1 条）");
}

TEST_F(ServiceThreadLines, AChangedFocusOrCorrectionMakesANewRun) {
    mail("a1", "Ann <ann@acme.example>", "预算审批", 10);
    mail("a2", "Bob <bob@acme.example>", "Re: 预算审批", 20);
    // A fallback is used since the number of requests is what this test measures: a reply for each
    // expected request would make an extra one fail in another way than by the count.
    model.set_fallback(line_reply("预算审批"));
    // The keyword 预算 occurs in the subject 预算审批, which is what gives the Keyword hit checked at
    // the end.
    auto project = core::FocusProject::active("Q2 预算", core::WaitingOn::nothing(), std::nullopt, std::nullopt,
                                              core::FocusPriority::Top, {"预算"}, std::nullopt);
    core::MemoryItem correction;
    correction.id = "memory_fix";
    correction.kind = core::MemoryKind::FocusLinkCorrection;
    correction.status = core::MemoryStatus::Active;
    correction.title = "修正焦点归属";
    correction.summary = "不是这个项目";

    struct Step {
        std::string name;
        std::function<void()> change;
        // The total of requests since the test began, not those of this step. A step that repeats
        // the number of the one before it expects a reuse.
        size_t requests;
    };
    // The steps build on each other in one store, so their order matters. Requests run 1, 1, 2, 3,
    // 4, 4: each change costs one, and each unchanged refresh none.
    const std::vector<Step> steps = {
        {"first refresh", [] {}, 1},
        {"nothing changed", [] {}, 1},
        {"project added", [&] { ASSERT_TRUE(store().upsert_focus_project(project)); }, 2},
        {"project saved again",
         [&] {
             // Nothing but the update time changes, and the cluster is still run again: saving a
             // project counts as a change even when its content is the same.
             project.updated_at = at(kStart + 5);
             ASSERT_TRUE(store().upsert_focus_project(project));
         },
         3},
        {"correction added", [&] { ASSERT_TRUE(store().insert_memory_item(correction)); }, 4},
        {"nothing changed again", [] {}, 4},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        auto summary = app->refresh_thread_lines();
        ASSERT_TRUE(summary) << summary.error().display();
        EXPECT_EQ(summary->succeeded_count, 1u);
        EXPECT_EQ(model.request_count(), step.requests);
    }
    auto active = lines(ThreadLineState::Active);
    ASSERT_EQ(active.size(), 1u);
    // Saving the project twice must update one record; a second copy would give the line a second
    // hit.
    ASSERT_EQ(active[0].focus_hits.size(), 1u);
    EXPECT_EQ(active[0].focus_hits[0].focus_id, project.id);
    EXPECT_EQ(active[0].focus_hits[0].hit_kind, core::HitKind::Keyword);
}

TEST_F(ServiceThreadLines, ARefreshThatCannotChooseAModelArchivesNothing) {
    mail("a1", "Ann <ann@acme.example>", "预算审批", 10);
    mail("a2", "Bob <bob@acme.example>", "Re: 预算审批", 20);
    // Inserted directly, so there is a line to lose although no model has been asked.
    const auto line = core::ThreadLine::active("旧主线", "s", core::ThreadUrgency::Calm, {"a1", "a2"}, "run");
    ASSERT_TRUE(store().insert_thread_line(line));
    // A missing key stops the refresh before any cluster is tried, so it is the call's own error.
    // That differs from a model that fails on one cluster, which becomes a failure record.
    configure("openai_compatible", std::nullopt);
    auto summary = app->refresh_thread_lines();
    ASSERT_FALSE(summary);
    EXPECT_TRUE(summary.error().display().starts_with("validation: ")) << summary.error().display();
    EXPECT_EQ(store().get_thread_line(line.id).value()->state, ThreadLineState::Active);
    EXPECT_EQ(model.request_count(), 0u);
    // The audit entry belongs to a refresh that ran; one refused at the start leaves none.
    EXPECT_TRUE(testing::audits_with_action(*app, "刷新主线").empty());
}

TEST_F(ServiceThreadLines, FailuresBecomeRecordsAndOnlyTransientOnesQueueARescan) {
    struct Case {
        std::string name;
        std::string provider;
        std::optional<std::string> key;
        std::optional<test_support::ScriptedReply> reply;
        std::string message_start;
        std::string message_end;
        bool rescan;
    };
    // The first two cases both begin with "adapter error", yet one alone queues a rescan, so the
    // prefix does not decide it. A gateway error may pass by itself, while a local provider or an
    // empty title would give the same result again.
    const std::vector<Case> cases = {
        {"model down", "openai_compatible", "sk-1", text_reply(502, "bad gateway"), "adapter error: ", "bad gateway", true},
        {"local provider", "local_heuristic", "sk-1", std::nullopt, "adapter error: AI 不可用", "请配置远端模型", false},
        {"title missing", "openai_compatible", "sk-1", chat_reply(R"({"title":"","status_summary":"x"})"),
         "validation error: ", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case on a new app and an empty store, so mails a1 and a2 can be inserted
        // again and no wakeup or failed line carries over. The model server and the clock are
        // shared by all the cases.
        SetUp();
        configure(c.provider, c.key);
        mail("a1", "Ann <ann@acme.example>", "预算审批", 10);
        mail("a2", "Bob <bob@acme.example>", "Re: 预算审批", 20);
        // The local provider case queues nothing, because it does not reach the server: a reply
        // left over would be handed to the next case.
        if (c.reply) model.push(*c.reply);
        const uint32_t failures_before = app->ai_runtime()->clone().capable_health.failure_count;

        auto summary = app->refresh_thread_lines();
        ASSERT_TRUE(summary) << summary.error().display();
        EXPECT_EQ(summary->failed_count, 1u);
        ASSERT_TRUE(summary->last_error);
        EXPECT_TRUE(summary->last_error->starts_with(c.message_start)) << *summary->last_error;
        EXPECT_TRUE(summary->last_error->ends_with(c.message_end)) << *summary->last_error;
        // Each kind of failure counts against the capable tier's health, even the one where no
        // request was sent.
        EXPECT_EQ(app->ai_runtime()->clone().capable_health.failure_count, failures_before + 1);

        auto failed = lines(ThreadLineState::ExtractionFailed);
        ASSERT_EQ(failed.size(), 1u);
        auto audit = outcome_audit(failed[0].source_run_id);
        ASSERT_TRUE(audit);
        EXPECT_EQ((*audit)["error"], *summary->last_error);
        EXPECT_FALSE(audit->contains("thread_id"));

        auto wakeups = auto_retry_wakeups();
        ASSERT_EQ(wakeups.size(), c.rescan ? 1u : 0u);
        if (c.rescan) {
            // Five minutes after the failure: the clock still stands at 1,760,000,000, so the
            // wakeup is due at 1,760,000,300.
            EXPECT_EQ(wakeups[0].wake_at, at(kStart + 300));
            EXPECT_EQ(wakeups[0].reason, "thread_auto_retry:adapter_error");
            EXPECT_EQ(wakeups[0].min_gap_seconds, 300u);
            EXPECT_EQ(wakeups[0].created_by_run_id, failed[0].source_run_id);
            // A second transient failure while one rescan is pending queues nothing more; the earlier
            // failure record of the same mails is replaced.
            model.push(text_reply(502, "bad gateway"));
            ASSERT_TRUE(app->refresh_thread_lines());
            EXPECT_EQ(auto_retry_wakeups().size(), 1u);
            EXPECT_EQ(lines(ThreadLineState::ExtractionFailed).size(), 1u);
        }
    }
}

// What a process ended between a run and its line left behind (a succeeded run whose line was never
// written), and a run whose line cannot be shown again: neither is reused, the cluster is synthesized
// again, and the other cluster's line is reused as it was.
TEST_F(ServiceThreadLines, ARunWithoutAStoredLineIsRunAgainAndTheOtherLinesStayActive) {
    seed_two_conversations();
    model.push(line_reply("预算"));
    model.push(line_reply("合同"));
    ASSERT_TRUE(app->refresh_thread_lines());
    ASSERT_EQ(lines(ThreadLineState::Active).size(), 2u);

    // Each case damages the stored acme line in its own way while the run it came from stays
    // recorded as succeeded.
    struct Case {
        const char* name;
        std::function<void(core::ThreadLine&)> lose;
    };
    // Pointing the line at another run leaves the real run without a line. The title of blanks
    // leaves the link whole but the line unusable.
    const Case cases[] = {
        {"the line was never written", [](core::ThreadLine& l) { l.source_run_id = "run_of_another_refresh"; }},
        {"the line cannot be shown again", [](core::ThreadLine& l) { l.title = "  "; }},
    };
    int64_t at_seconds = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew in each case, since the case before replaced the acme line with one that has
        // another id and run.
        auto acme = lines(ThreadLineState::Active);
        auto it = std::ranges::find_if(acme, [](const core::ThreadLine& l) { return l.title == "预算"; });
        ASSERT_NE(it, acme.end());
        c.lose(*it);
        ASSERT_TRUE(store().update_thread_line(*it));
        // The id is copied before the refresh; finding the same id afterwards proves that the 合同
        // line was kept and not made again with equal content.
        const auto other = std::ranges::find_if(acme, [](const core::ThreadLine& l) { return l.title == "合同"; })->id;
        const size_t calls = model.request_count();
        model.push(line_reply("预算"));

        clock->set(at(kStart + at_seconds));
        at_seconds += 60;
        auto summary = app->refresh_thread_lines();
        ASSERT_TRUE(summary) << summary.error().display();
        EXPECT_EQ(summary->failed_count, 0u) << summary->last_error.value_or("");
        // A reused line counts as succeeded too: one synthesized again and one reused make 2.
        EXPECT_EQ(summary->succeeded_count, 2u);
        EXPECT_EQ(model.request_count(), calls + 1) << "only the cluster without its line went to the model";
        auto active = lines(ThreadLineState::Active);
        ASSERT_EQ(active.size(), 2u);
        EXPECT_TRUE(std::ranges::any_of(active, [&](const core::ThreadLine& l) { return l.id == other; }));
        EXPECT_TRUE(lines(ThreadLineState::ExtractionFailed).empty());
        EXPECT_TRUE(auto_retry_wakeups().empty());
    }
}

// A refresh cut short (its process killed while the model works on its third cluster) leaves the lines
// it had not replaced yet active; the user's next refresh reuses what the cut one wrote and makes the
// rest, every line active.
TEST_F(ServiceThreadLines, AKilledRefreshLeavesTheOldLinesActiveAndTheNextOneEndsIt) {
#if defined(__SANITIZE_THREAD__)
    // The refresh runs in a child forked while the fake model's threads run, and the child starts threads
    // of its own: ThreadSanitizer ends such a child at once. The normal and ASan builds run it.
    GTEST_SKIP() << "ThreadSanitizer does not run threads in a child forked from a process with threads";
#endif
    // The store has to be a file here. The child's writes must outlive it and be read by the
    // parent, and an in-memory database would exist separately in each process.
    testing::TempDb db;
    auto keychain = std::make_shared<core::InMemoryCredentialStore>();
    // Used for the first app, for the child's and for the one after the kill. The tiers are set on
    // each because they are written into the runtime record of one running app.
    auto open = [&] {
        auto opened = testing::make_app({.db_path = db.path(), .credential_store = keychain});
        if (opened)
            testing::set_model_tiers(*opened, {.capable_provider = "openai_compatible",
                                               .fast_provider = "openai_compatible",
                                               .capable_base_url = model.base_url(),
                                               .fast_base_url = model.base_url(),
                                               .capable_api_key = "sk-capable-key",
                                               .fast_api_key = "sk-fast-key"});
        return opened;
    };
    // Replaces the fixture's in-memory app, so the helpers mail and lines now work on the database
    // file.
    app = open();
    ASSERT_TRUE(app);
    const char* domains[] = {"acme", "beta", "gamma", "delta"};
    // Each domain has its own subject, which gives four separate clusters of two mails.
    for (int d = 0; d < 4; ++d) {
        const std::string domain = domains[d];
        mail(domain + "1", "A <a@" + domain + ".example>", "议题" + domain, 10 + d);
        mail(domain + "2", "B <b@" + domain + ".example>", "Re: 议题" + domain, 20 + d);
    }
    model.set_fallback(line_reply("主线"));
    auto first = app->refresh_thread_lines();
    ASSERT_TRUE(first) << first.error().display();
    const auto before = lines(ThreadLineState::Active);
    ASSERT_EQ(before.size(), 4u);

    // New mail in every conversation: each cluster goes to the model again.
    for (int d = 0; d < 4; ++d) {
        const std::string domain = domains[d];
        mail(domain + "3", "A <a@" + domain + ".example>", "回复: 议题" + domain, 5);
    }
    // 4 at this point, one request per cluster from the first refresh. The counts below start from
    // it.
    const size_t calls = model.request_count();
    model.push(line_reply("主线一"));
    model.push(line_reply("主线二"));
    auto hanging = line_reply("主线三");
    // Holds back the third reply long enough for the kill to land while the child waits for it.
    // The test itself does not wait these 30 seconds.
    hanging.delay = std::chrono::seconds(30);
    model.push(hanging);
    // Closes the database before the fork: an SQLite connection must not be carried into a child
    // process.
    app.reset();

    // Set before the fork so that the child inherits the later time with its copy of the clock.
    clock->set(at(kStart + 60));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // An exception must not leave this block, or the child would unwind into its copy of the
        // test runner and carry on with the tests.
        try {
            auto killed = open();
            if (killed) (void)killed->refresh_thread_lines();
        } catch (...) {
        }
        // Ends the child without running exit handlers or the destructors of objects copied from
        // the parent, such as the fixture and its model server.
        _exit(0);
    }
    // The third cluster's request has come: the first two are written, the third is waited for.
    int status = 0;
    bool ended = false;
    // The model server lives in the parent, so its count shows how far the child has come: the
    // third request makes it 4 + 3 = 7. WNOHANG returns 0 while the child runs; if the child ends
    // early, the loop stops instead of waiting for a request that will not come.
    while (model.request_count() < calls + 3 && !(ended = waitpid(child, &status, WNOHANG) == child))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(ended) << "the refresh ended before its third cluster";
    // SIGKILL cannot be caught, so the child gets no chance to finish or tidy up its refresh.
    ASSERT_EQ(kill(child, SIGKILL), 0);
    // Collects the ended child, after which its writes can no longer change under the parent. The
    // status then confirms that the signal ended it and that it did not exit by itself.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    app = open();
    ASSERT_TRUE(app);
    auto after_kill = lines(ThreadLineState::Active);
    EXPECT_EQ(after_kill.size(), 4u) << "a conversation lost its line";
    // Counts the surviving lines by id. Of the 4 active ones, 2 are replacements written by the
    // child and 2 date from the first refresh, so each conversation has exactly one.
    size_t old_kept = 0;
    for (const auto& l : after_kill)
        old_kept += std::ranges::any_of(before, [&](const core::ThreadLine& b) { return b.id == l.id; });
    EXPECT_EQ(old_kept, 2u) << "the two lines the cut refresh had not replaced yet";

    model.set_fallback(line_reply("主线"));
    clock->set(at(kStart + 120));
    auto next = app->refresh_thread_lines();
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(next->failed_count, 0u) << next->last_error.value_or("");
    EXPECT_EQ(next->succeeded_count, 4u);
    // 4 + 3 + 2 = 9: the interrupted third cluster is asked about again, the fourth for the first
    // time since its new mail, and the first two not at all.
    EXPECT_EQ(model.request_count(), calls + 3 + 2) << "the two written lines are reused";
    auto active = lines(ThreadLineState::Active);
    EXPECT_EQ(active.size(), 4u);
    // Three members in each line means that none of the old two-mail lines is still shown.
    for (const auto& l : active) EXPECT_EQ(l.member_event_ids.size(), 3u) << l.title;
    EXPECT_TRUE(lines(ThreadLineState::ExtractionFailed).empty());
}

TEST_F(ServiceThreadLines, TwoRefreshesAtOnceAskTheModelOncePerClusterAndLeaveOneLineEach) {
    seed_two_conversations();
    // Which of the two refreshes asks about a cluster is not fixed, so both clusters get the same
    // reply.
    model.set_fallback(line_reply("同一主线"));
    // Sized in advance so that each thread writes to its own element and the vector does not grow
    // while they run.
    std::vector<AppResult<ThreadRefreshSummaryDto>> results(2);
    {
        // A jthread joins when it is destroyed, so both refreshes have ended at the closing brace
        // and the results can be read without a lock.
        std::jthread a([&] { results[0] = app->refresh_thread_lines(); });
        std::jthread b([&] { results[1] = app->refresh_thread_lines(); });
    }
    for (const auto& r : results) ASSERT_TRUE(r) << r.error().display();
    // Two clusters and two requests: the refresh that comes second finds the lines of the other
    // and reuses them.
    EXPECT_EQ(model.request_count(), 2u);
    EXPECT_EQ(lines(ThreadLineState::Active).size(), 2u);
}

TEST_F(ServiceThreadLines, ARetrySynthesizesTheFailedLineAgain) {
    const auto failed = failed_acme_line();
    model.push(line_reply("预算审批"));
    auto summary = app->retry_thread_line(failed.id);
    ASSERT_TRUE(summary) << summary.error().display();
    // The one archived line is the failed one: a retry that succeeds stores a new active line and
    // retires the old record.
    EXPECT_EQ(*summary, (ThreadRefreshSummaryDto{1, 1, 1, 0, 0, std::nullopt}));
    EXPECT_EQ(store().get_thread_line(failed.id).value()->state, ThreadLineState::Archived);
    auto active = lines(ThreadLineState::Active);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].title, "预算审批");
    EXPECT_EQ(testing::audits_with_action(*app, "重试主线").back().emphasis, "成功 1 / 失败 0，联系人候选 +0");
}

TEST_F(ServiceThreadLines, ARetryEndingWithoutALineRewritesTheSameLine) {
    const auto failed = failed_acme_line();
    // Moved on so that the retry's update time can be told from the creation time checked below.
    clock->set(at(kStart + 60));
    model.push(no_line_reply());
    auto summary = app->retry_thread_line(failed.id);
    ASSERT_TRUE(summary) << summary.error().display();
    // Nothing is archived, in contrast to a successful retry: the existing record is changed in
    // place and keeps its id and creation time.
    EXPECT_EQ(*summary, (ThreadRefreshSummaryDto{0, 1, 0, 0, 1, std::nullopt}));
    auto line = store().get_thread_line(failed.id).value();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->state, ThreadLineState::NoThreadLine);
    EXPECT_NE(line->source_run_id, failed.source_run_id);
    EXPECT_EQ(line->updated_at, at(kStart + 60));
    EXPECT_EQ(line->created_at, failed.created_at);
    // Listed over all states, so a second record left behind in any state would be noticed.
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_EQ(testing::audits_with_action(*app, "重试主线").back().emphasis, "成功 0 / 失败 0，联系人候选 +0");
}

TEST_F(ServiceThreadLines, RetriesThatCannotHelpAreRefused) {
    const auto failed = failed_acme_line();
    const std::string deterministic =
        "这条主线的失败原因是同输入必然同结果（如信息量不足），等簇内邮件有新进展后下次扫描会自动重试。";
    // Adds a failure outcome to the line's present run, with or without an error text, to control
    // what the retry check reads. The clock goes forward a second first, which makes this record
    // the newest.
    auto failure_record = [&](std::optional<std::string> error) {
        nlohmann::json details = {{"state", "extraction_failed"}};
        if (error) details["error"] = *error;
        clock->set(clock->now().add_seconds(1).value());
        // Looked up on each call and not taken from the copy above: a retry that runs and fails
        // gives the line a new run.
        const std::string run_id = store().get_thread_line(failed.id).value()->source_run_id;
        ASSERT_TRUE(store().append_audit_log(core::AuditLog::create(
            core::AuditAction::HarnessRun, core::AuditTargetType::HarnessRun, run_id, details)));
    };
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string line_id;
        std::string expected;  // empty: the retry runs
    };
    // The cases share one line and run in order. The refusals depend on the message about the
    // title, whatever its prefix, and on the newest record alone: the fourth case runs although
    // older records of the same run name such an error.
    const std::vector<Case> cases = {
        {"unknown line", [] {}, "thread_missing", "not found: thread line thread_missing"},
        {"title too long", [&] { failure_record("validation error: thread synthesizer title exceeds 60 chars"); },
         failed.id, "validation: " + deterministic},
        {"another prefix", [&] { failure_record("adapter error: thread synthesizer title is required"); }, failed.id,
         "validation: " + deterministic},
        {"newest record without error", [&] { failure_record(std::nullopt); }, failed.id, ""},
        {"http failure", [&] { failure_record("adapter error: thread synthesizer API returned HTTP 500: x"); },
         failed.id, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // A refused retry does not reach the model, so a reply is queued just for the cases that
        // run. It fails again to keep the line in ExtractionFailed for the next case.
        if (c.expected.empty()) model.push(text_reply(500, "still down"));
        auto r = app->retry_thread_line(c.line_id);
        if (c.expected.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->failed_count, 1u);
            EXPECT_EQ(store().get_thread_line(failed.id).value()->state, ThreadLineState::ExtractionFailed);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), c.expected);
        }
    }

    mail("b1", "Cy <cy@beta.example>", "合同", 40);
    // One of its two mails is not in the store, and one mail cannot make a cluster. The second
    // line has both mails, but a1 and b1 belong to different conversations. Neither run has an
    // audit record that could refuse the retry earlier.
    const auto one_left = core::ThreadLine::extraction_failed({"a1", "gone"}, "no-run");
    const auto apart = core::ThreadLine::extraction_failed({"a1", "b1"}, "no-run");
    for (const auto& l : {one_left, apart}) ASSERT_TRUE(store().insert_thread_line(l));
    EXPECT_EQ(app->retry_thread_line(one_left.id).error().display(), "validation: 主线证据邮件不足，无法重试综合");
    EXPECT_EQ(app->retry_thread_line(apart.id).error().display(), "validation: 证据邮件已无法构成同一主线簇");
    // Its mails would still form a cluster, so the state alone is the reason for the refusal.
    const auto active = core::ThreadLine::active("t", "s", core::ThreadUrgency::Calm, {"a1", "a2"}, "run");
    ASSERT_TRUE(store().insert_thread_line(active));
    EXPECT_EQ(app->retry_thread_line(active.id).error().display(), "validation: 只有综合失败的主线可以重试");
}

TEST_F(ServiceThreadLines, FeedbackBecomesOnePendingCandidatePerLine) {
    // Of the two members used below just a1 is stored, and it is the mail each candidate points
    // to.
    mail("a1", "Ann <ann@acme.example>", "预算审批", 10);
    struct Case {
        std::string name;
        std::string title;
        std::optional<std::string> reason;
        core::MemoryKind kind;
        std::string expected_title;
        std::string expected_summary;
    };
    // A reason of blanks counts as none. Titles and reasons are trimmed, and a mention of the
    // focus, in capitals or as 归到, changes the kind of memory along with the title and summary
    // wording. A blank title gives a general heading without the colon.
    const std::vector<Case> cases = {
        {"no reason", "预算", std::nullopt, core::MemoryKind::Preference, "修正主线：预算",
         "用户反馈主线综合不准确：用户标记这条主线不准确。后续处理同一批证据邮件时，应重新检查聚类、标题和状态摘要。"},
        {"blank reason", "预算", "   ", core::MemoryKind::Preference, "修正主线：预算",
         "用户反馈主线综合不准确：用户标记这条主线不准确。后续处理同一批证据邮件时，应重新检查聚类、标题和状态摘要。"},
        {"focus in capitals", " 预算 ", " wrong FOCUS ", core::MemoryKind::FocusLinkCorrection, "修正焦点归属：预算",
         "用户反馈主线焦点归属不准确：wrong FOCUS。后续综合命中焦点的主线时，应重新检查焦点链接与 next_step 回引。"},
        {"归到 and blank title", " ", "应该归到别的项目", core::MemoryKind::FocusLinkCorrection, "修正主线综合",
         "用户反馈主线焦点归属不准确：应该归到别的项目。后续综合命中焦点的主线时，应重新检查焦点链接与 next_step 回引。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new line, because a line that already has a pending candidate would
        // return that one.
        const auto line = core::ThreadLine::active(c.title, "s", core::ThreadUrgency::Calm, {"a1", "a2"}, "run");
        ASSERT_TRUE(store().insert_thread_line(line));
        auto dto = app->report_thread_line_feedback(line.id, c.reason);
        ASSERT_TRUE(dto) << dto.error().display();
        auto stored = store().get_memory_candidate(dto->id).value();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->kind, c.kind);
        EXPECT_EQ(stored->title, c.expected_title);
        EXPECT_EQ(stored->summary, c.expected_summary);
        EXPECT_EQ(stored->event_id, "a1");
        EXPECT_EQ(stored->created_by_run_id, "thread_feedback:" + line.id);
        EXPECT_FLOAT_EQ(stored->confidence, 0.7f);

        const auto audits = testing::audits_with_action(*app, "主线反馈生成候选").size();
        // The different reason shows that the pending candidate is found by its line and not by
        // its text. It is returned as it was, and no second audit entry is written.
        auto again = app->report_thread_line_feedback(line.id, "另一个理由");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->id, dto->id);
        EXPECT_EQ(testing::audits_with_action(*app, "主线反馈生成候选").size(), audits);
    }

    auto archived = core::ThreadLine::active("t", "s", core::ThreadUrgency::Calm, {}, "run");
    // The line is created as active and then archived, so its state is what the refusal is about,
    // not an unknown id.
    archived.archive();
    ASSERT_TRUE(store().insert_thread_line(archived));
    EXPECT_EQ(app->report_thread_line_feedback(archived.id, std::nullopt).error().display(),
              "validation: 只有活跃主线可以提交纠错反馈");
    EXPECT_EQ(app->report_thread_line_feedback("thread_x", std::nullopt).error().display(),
              "not found: thread line thread_x");
}

TEST_F(ServiceThreadLines, ACorrectionKeyWritesItsTimeWithTheFractionOnlyWhenThereIsOne) {
    struct Case {
        uint32_t nanos;
        std::string expected;
    };
    // The fraction takes 3, 6 or 9 digits, the shortest of these that loses nothing: 120,000,000
    // ns is .120, 5,000 ns is .000005 and 7 ns needs all nine. A whole second has no fraction at
    // all.
    for (const auto& c : std::vector<Case>{{0, "m:2025-10-09 08:53:20 UTC"},
                                           {120'000'000, "m:2025-10-09 08:53:20.120 UTC"},
                                           {5'000, "m:2025-10-09 08:53:20.000005 UTC"},
                                           {7, "m:2025-10-09 08:53:20.000000007 UTC"}}) {
        SCOPED_TRACE(c.expected);
        core::MemoryItem item;
        item.id = "m";
        // kStart, 1,760,000,000 seconds after the epoch, is 2025-10-09 08:53:20 UTC, the time all
        // four expected keys share.
        item.updated_at = Timestamp::from_unix(kStart, c.nanos).value();
        EXPECT_EQ(decision_synthesis::focus_correction_key(item), c.expected);
    }
}

TEST_F(ServiceThreadLines, MemberKeysIgnoreOrderAndFocusCorrectionsAreRecognised) {
    // Sorting before joining lets two clusters with the same mails in another order have the same
    // key. An empty list gives an empty key.
    EXPECT_EQ(service::sorted_thread_member_key(std::vector<std::string>{"b", "a", "c"}), "a|b|c");
    EXPECT_EQ(service::sorted_thread_member_key(std::vector<std::string>{}), "");
    // 焦点, 归属 or "focus" anywhere in the text is enough, whatever the case or the blanks around it.
    // A complaint about the title or an empty text is not a focus correction.
    for (auto [text, focus] : std::vector<std::pair<std::string, bool>>{
             {"焦点错了", true}, {"归属不对", true}, {"  Focus ", true}, {"标题不准", false}, {"", false}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(service::looks_like_focus_link_correction(text), focus);
    }
}

}  // namespace
}  // namespace pellora::app
