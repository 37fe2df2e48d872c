// Agent asks: the plan each new ask gets, superseding, approval asks for pending proposals, the list,
// answers with their side effects (once only, also under concurrent answers), dismissals, bubbles and
// the reactions to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "service/agent/labels_and_times.hpp"
#include "service/agent/steps.hpp"
#include "service/agent/tick_changes.hpp"
#include "service_agent_support.hpp"

namespace pellora::app {
namespace {

using testing::AgentFixture;
using testing::audits_with_action;

// Drives asks through their whole life on the fixture's store, test clock and fake publisher. An
// ask enters through the app, which gives it a channel plan and closes older ones like it, or is
// written straight to the store when a test needs a state or time the app would not produce. Agent
// steps or a tick then show, time out or expire it, and an answer, a dismissal or a bubble
// reaction closes it or sends it back to the list. Objects held by a test are copies, so each
// check reads the ask again after the step under test.
class ServiceAgentAsks : public AgentFixture {
protected:
    // Builds an ask without storing it. Tests that set their own creation time or channel plan
    // start here and write the result with upsert_agent_ask, which leaves those values as they
    // are.
    core::AgentAsk make_ask(core::AskKind kind, core::AskUrgency urgency, core::AskOrigin origin,
                            std::vector<core::AskOption> options = {}) {
        auto ask = core::AgentAsk::create(kind, urgency, "要不要看一下？", {}, std::move(options), std::move(origin),
                                          std::nullopt);
        EXPECT_TRUE(ask) << ask.error().display();
        return *ask;
    }
    // Stores the ask through the app and returns the stored copy, since the plan is filled in on
    // saving and the local object may not show it. Two calls with the same kind and origin close
    // the first ask, so tests that need several open asks give each its own origin.
    core::AgentAsk saved(core::AskKind kind, core::AskUrgency urgency, core::AskOrigin origin,
                         std::vector<core::AskOption> options = {}) {
        auto ask = make_ask(kind, urgency, std::move(origin), std::move(options));
        EXPECT_TRUE(app->save_new_agent_ask(ask));
        return stored_ask(ask.id);
    }
    // Writes the candidate straight to the store. No approval ask exists for it until
    // ensure_candidate_agent_asks runs, so a test that wants to answer one must call that step
    // first.
    core::MemoryCandidate memory_candidate(std::string title) {
        auto c = core::MemoryCandidate::from_draft("event_m", "run_m", {core::MemoryKind::Contact, std::move(title), "摘要"});
        EXPECT_TRUE(store().insert_memory_candidate(c));
        return c;
    }
    // The utterance is the text that the approval question quotes, and the sender is what the rule
    // would match. Candidates made from this one draft still get separate ids, so each can have
    // its own ask.
    static core::RuleCandidateDraft boss_rule() {
        core::RuleCandidateDraft draft;
        draft.predicate.sender = "boss@example.com";
        draft.source_utterance = "老板的邮件都要提醒我";
        draft.rationale = "r";
        return draft;
    }
    // Finds the ask by its origin, which carries the candidate's id, and accepts Pending and
    // BubbleShown as open. A dismissed or answered ask for the same candidate is passed over, so
    // after a re-creation this returns the new one. With no match it records a failure and returns
    // an empty ask.
    core::AgentAsk approval_for(const std::string& candidate_id) {
        for (const auto& a : asks())
            if (a.origin == core::AskOrigin(core::AskOrigin::Candidate{candidate_id}) &&
                (a.status == core::AskStatus::Pending || a.status == core::AskStatus::BubbleShown))
                return a;
        ADD_FAILURE() << "no open approval ask for " << candidate_id;
        return {};
    }
    // Empty when the plan has no bubble, which keeps "no bubble" apart from a bubble with a
    // lifetime of 0 seconds.
    std::optional<uint32_t> bubble_ttl(const core::AgentAsk& ask) {
        const auto* b = std::get_if<core::ChannelPlan::BubbleThenSentinel>(&ask.channel_plan.value);
        return b ? std::optional<uint32_t>(b->bubble_ttl_seconds) : std::nullopt;
    }
};

TEST_F(ServiceAgentAsks, NewAsksGetTheBubbleLifetimeOfTheSettings) {
    struct Case {
        std::string name;
        uint32_t ttl_now;
        bool nudges_bubble;
        core::AskKind kind;
        core::AskUrgency urgency;
        std::optional<uint32_t> ttl;  // none: no bubble
    };
    using K = core::AskKind;
    using U = core::AskUrgency;
    // The setting feeds urgent asks, with a floor for clarifications: 120 becomes 300 while 900
    // stays 900. An urgent nudge takes 30 as it is. A nudge for today ignores the setting and gets
    // 600, and the switch for nudges removes the bubble altogether.
    const std::vector<Case> cases = {
        {"urgent clarification has at least 300 s", 120, true, K::Clarification, U::Now, 300},
        {"urgent clarification above the floor", 900, true, K::Clarification, U::Now, 900},
        {"clarification for today stays in the list", 120, true, K::Clarification, U::Today, std::nullopt},
        {"urgent nudge has no floor", 30, true, K::Nudge, U::Now, 30},
        {"nudge for today", 30, true, K::Nudge, U::Today, 600},
        {"nudge whenever", 30, true, K::Nudge, U::Whenever, std::nullopt},
        {"nudges switched off", 30, false, K::Nudge, U::Now, std::nullopt},
        {"approval never bubbles", 30, true, K::Approval, U::Now, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings must change before the ask is saved, because the plan is worked out at that
        // moment. Each round saves another manual ask, which may close the one before it; that
        // does not matter, as only the new ask's plan is read.
        change_settings([&](SettingsUpdateDto& f) {
            f.bubble_ttl_seconds_now = c.ttl_now;
            f.bubble_for_nudges = c.nudges_bubble;
        });
        EXPECT_EQ(bubble_ttl(saved(c.kind, c.urgency, core::AskOrigin::Manual{})), c.ttl);
    }
}

TEST_F(ServiceAgentAsks, ANewAskSupersedesOnlyOpenAsksOfItsKindAndOrigin) {
    // One origin shared by three of the asks below. Two of them are also of the same kind, so they
    // compete with each other, while the clarification differs in kind alone and must stay open.
    const core::AskOrigin wakeup = core::AskOrigin::Wakeup{"wakeup_1"};
    auto first = saved(core::AskKind::Nudge, core::AskUrgency::Today, wakeup);
    auto answered = saved(core::AskKind::Nudge, core::AskUrgency::Today, core::AskOrigin::Wakeup{"wakeup_2"});
    // This ask is closed before another of its kind and origin arrives, so it shows that
    // superseding leaves an answered ask and its answer alone. The key "ack" is accepted here
    // because the ask has no options of its own.
    ASSERT_TRUE(app->answer_agent_ask(answered.id, "ack", std::nullopt, "sentinel_list"));
    auto other_kind = saved(core::AskKind::Clarification, core::AskUrgency::Today, wakeup);
    auto manual = saved(core::AskKind::Nudge, core::AskUrgency::Today, core::AskOrigin::Manual{});

    auto second = saved(core::AskKind::Nudge, core::AskUrgency::Today, wakeup);
    (void)saved(core::AskKind::Nudge, core::AskUrgency::Today, core::AskOrigin::Wakeup{"wakeup_2"});
    EXPECT_EQ(stored_ask(first.id).status, core::AskStatus::Superseded);
    EXPECT_EQ(stored_ask(second.id).status, core::AskStatus::Pending);
    EXPECT_EQ(stored_ask(answered.id).status, core::AskStatus::Answered);
    EXPECT_EQ(stored_ask(other_kind.id).status, core::AskStatus::Pending);
    EXPECT_EQ(stored_ask(manual.id).status, core::AskStatus::Pending);
    (void)saved(core::AskKind::Nudge, core::AskUrgency::Whenever, core::AskOrigin::Manual{});
    // Two manual asks of one kind count as the same origin, although nothing links them. The newer
    // one has another urgency and still replaces the older, so urgency plays no part in the match.
    EXPECT_EQ(stored_ask(manual.id).status, core::AskStatus::Superseded);
}

TEST_F(ServiceAgentAsks, LabelsAreCutByCharacters) {
    // 72 characters of three bytes each, 216 bytes in UTF-8. A limit counted in bytes would cut
    // this text, possibly in the middle of a character.
    const std::string chinese72 = [] {
        std::string s;
        for (int i = 0; i < 72; ++i) s += "字";
        return s;
    }();
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    // The limit of 72 includes the ellipsis: 73 letters become 71 letters and the ellipsis, 72
    // characters in all. The last row is 76 characters long with its blanks and is kept whole,
    // since trimming comes before counting.
    const std::vector<Case> cases = {
        {"72 kept", std::string(72, 'a'), std::string(72, 'a')},
        {"73 cut", std::string(73, 'a'), std::string(71, 'a') + "…"},
        {"72 Chinese kept", chinese72, chinese72},
        {"blanks trimmed first", "  " + std::string(72, 'b') + "  ", std::string(72, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(service::short_ask_label(c.text), c.expected);
    }
}

TEST_F(ServiceAgentAsks, EveryPendingProposalHasOneOpenApprovalAsk) {
    auto memory = memory_candidate("张三是财务负责人");
    auto rule = core::RuleCandidate::from_draft("run_r", boss_rule());
    ASSERT_TRUE(store().insert_rule_candidate(rule));
    auto approved_rule = core::RuleCandidate::from_draft("run_r2", boss_rule());
    // The status is set before the insert, so the store holds this candidate as already reviewed.
    // It must get no ask, which is why the step below reports 2 for three candidates.
    approved_rule.mark_reviewed(core::RuleCandidateStatus::Approved);
    ASSERT_TRUE(store().insert_rule_candidate(approved_rule));

    EXPECT_EQ(AgentSteps::ensure_candidate_agent_asks(*app).value(), 2u);
    // The step returns how many asks it created. A second run finds both open asks and adds none,
    // so it can be repeated without piling up questions about one candidate.
    EXPECT_EQ(AgentSteps::ensure_candidate_agent_asks(*app).value(), 0u);
    auto memory_ask = approval_for(memory.id);
    EXPECT_EQ(memory_ask.question, "记住「张三是财务负责人」？");
    EXPECT_EQ(memory_ask.kind, core::AskKind::Approval);
    ASSERT_EQ(memory_ask.options.size(), 2u);
    EXPECT_EQ(memory_ask.options[0].label, "记住");
    // The refusing option carries the candidate's id in its side effect. Choosing it rejects the
    // candidate, unlike dismissing the ask itself, which leaves the candidate pending.
    EXPECT_EQ(memory_ask.options[1].side_effect, core::SideEffect(core::SideEffect::DismissCandidate{memory.id}));
    EXPECT_EQ(approval_for(rule.id).question, "启用规则「老板的邮件都要提醒我」？");

    // A dismissed approval ask comes back while its candidate is still pending.
    ASSERT_TRUE(app->dismiss_agent_ask(memory_ask.id));
    EXPECT_EQ(store().get_memory_candidate(memory.id).value()->status, core::MemoryCandidateStatus::Pending);
    EXPECT_EQ(AgentSteps::ensure_candidate_agent_asks(*app).value(), 1u);
    // The returned question is a new ask with its own id. The dismissed one keeps its status, and
    // a caller that still holds the old id is not pointing at the open question.
    EXPECT_NE(approval_for(memory.id).id, memory_ask.id);
}

TEST_F(ServiceAgentAsks, ClosedAsksLeaveTheListAfterTheArchiveDays) {
    // With 0 days a closed ask is not hidden at once: the one answered 23 hours ago is still shown
    // and the one answered 25 hours ago is gone, so the setting behaves as about a day at the
    // least.
    change_settings([](SettingsUpdateDto& f) { f.auto_archive_answered_after_days = 0; });
    auto recent = saved(core::AskKind::Clarification, core::AskUrgency::Today, core::AskOrigin::HarnessRun{"a"});
    auto old = saved(core::AskKind::Clarification, core::AskUrgency::Today, core::AskOrigin::HarnessRun{"b"});
    auto open = saved(core::AskKind::Clarification, core::AskUrgency::Today, core::AskOrigin::HarnessRun{"c"});
    recent.status = old.status = core::AskStatus::Answered;
    recent.answered_at = later(-23 * 3600);
    old.answered_at = later(-25 * 3600);
    // An open ask does not age out. This one is 400 days old and stays listed, because the cut
    // looks at closed asks and the user has yet to respond to this one.
    open.created_at = later(-400 * 86400);
    // The asks already exist, so this rewrites them under their ids with the changed status and
    // times. Going through the app's save for new asks would not be a plain overwrite.
    for (const auto& a : {recent, old, open}) ASSERT_TRUE(store().upsert_agent_ask(a));
    EXPECT_TRUE(AgentSteps::should_show_agent_ask(*app, recent, now()));
    EXPECT_FALSE(AgentSteps::should_show_agent_ask(*app, old, now()));
    EXPECT_TRUE(AgentSteps::should_show_agent_ask(*app, open, now()));
    auto listed = app->list_agent_asks().value();
    // The two left are the recently answered ask and the old open one, the same two that
    // should_show_agent_ask accepts, so the list follows that rule.
    EXPECT_EQ(listed.size(), 2u);
}

TEST_F(ServiceAgentAsks, TheListStopsAtTheNewest120) {
    std::vector<std::string> ids;
    for (int i = 0; i < 130; ++i) {
        auto a = make_ask(core::AskKind::Clarification, core::AskUrgency::Today, core::AskOrigin::HarnessRun{std::to_string(i)});
        // Each ask is one second newer than the one before, which gives the list a definite order.
        // The origins differ too, so none of the 130 stands in for another.
        a.created_at = later(i);
        ASSERT_TRUE(store().upsert_agent_ask(a));
        ids.push_back(a.id);
    }
    auto listed = app->list_agent_asks().value();
    ASSERT_EQ(listed.size(), 120u);
    EXPECT_EQ(listed.front().id, ids.back());
    // The list runs from newest to oldest: position 0 is ask 129 and position 119 is ask 10. Asks
    // 0 to 9, the ten oldest, fall off the end.
    EXPECT_EQ(listed.back().id, ids[10]);
}

TEST_F(ServiceAgentAsks, AnswersThatAreRefusedChangeNothing) {
    auto memory = memory_candidate("李四");
    ASSERT_TRUE(AgentSteps::ensure_candidate_agent_asks(*app));
    auto approval = approval_for(memory.id);
    // An ask without options, for which "ack" is a valid key. In the row that uses it the channel
    // is then the one thing that can cause the refusal.
    auto bare = saved(core::AskKind::Clarification, core::AskUrgency::Today, core::AskOrigin::Manual{});
    struct Case {
        std::string name;
        std::string id;
        std::string key;
        std::string via;
        std::string error;
    };
    // Each row has a single mistake, so its error text shows which check refused it. Option keys
    // and channel names are compared exactly: "Approve" and "Bubble" fail where "approve" and
    // "bubble" pass. "ack" stands for a plain acknowledgement and is refused on an ask that offers
    // its own options.
    const std::vector<Case> cases = {
        {"unknown ask", "ask_missing", "approve", "bubble", "not found: agent ask ask_missing"},
        {"unknown option", approval.id, "Approve", "bubble", "validation: 该回应选项不存在"},
        {"ack needs an ask without options", approval.id, "ack", "bubble", "validation: 该回应选项不存在"},
        {"channel is case-sensitive", approval.id, "approve", "Bubble", "validation: unknown answer channel Bubble"},
        {"other channel", bare.id, "ack", "sentinel_lists", "validation: unknown answer channel sentinel_lists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = app->answer_agent_ask(c.id, c.key, std::nullopt, c.via);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
    }
    EXPECT_EQ(stored_ask(approval.id).status, core::AskStatus::Pending);
    EXPECT_EQ(store().get_memory_candidate(memory.id).value()->status, core::MemoryCandidateStatus::Pending)
        << "a refused answer never runs the side effect";
    EXPECT_TRUE(store().list_memory_items().value().empty());
}

TEST_F(ServiceAgentAsks, AnsweringRunsTheSideEffectOnceAndRecordsTheChannel) {
    auto memory = memory_candidate("王五的生日是五月");
    ASSERT_TRUE(AgentSteps::ensure_candidate_agent_asks(*app));
    auto approval = approval_for(memory.id);
    // The channel word "sentinel" is another spelling of "sentinel_list"; both are stored as
    // SentinelList. The note is kept with the answer.
    auto dto = app->answer_agent_ask(approval.id, "approve", std::string("好"), "sentinel");
    ASSERT_TRUE(dto) << dto.error().display();
    auto stored = stored_ask(approval.id);
    EXPECT_EQ(stored.status, core::AskStatus::Answered);
    ASSERT_TRUE(stored.answered_with);
    EXPECT_EQ(stored.answered_with->answered_via, core::AnswerChannel::SentinelList);
    EXPECT_EQ(stored.answered_with->note, "好");
    EXPECT_EQ(store().get_memory_candidate(memory.id).value()->status, core::MemoryCandidateStatus::Approved);
    ASSERT_EQ(store().list_memory_items().value().size(), 1u);
    EXPECT_EQ(audits_with_action(*app, "批准记忆候选").size(), 1u);

    // The ask is terminal after the first answer, so the same key is now refused even from another
    // channel. Without that check a click on a bubble left on screen would approve the candidate a
    // second time.
    auto again = app->answer_agent_ask(approval.id, "approve", std::nullopt, "bubble");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "core: validation error: agent ask is already terminal");
    EXPECT_EQ(audits_with_action(*app, "批准记忆候选").size(), 1u) << "the second answer does not approve again";

    // This ask points at a candidate that does not exist, so its side effect fails. The answer
    // fails with it and the ask stays Pending; otherwise the user would see a question as settled
    // though nothing was done.
    auto ghost = saved(core::AskKind::Approval, core::AskUrgency::Whenever, core::AskOrigin::Manual{},
                       {{"approve", "好", core::SideEffect::ApproveCandidate{"candidate_none"}}});
    auto missing = app->answer_agent_ask(ghost.id, "approve", std::nullopt, "bubble");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "not found: candidate candidate_none");
    EXPECT_EQ(stored_ask(ghost.id).status, core::AskStatus::Pending);
}

// The approval asks of rule and assignment proposals run the review the screens run: one target per
// candidate. An ask whose candidate the user approved meanwhile on its screen is refused with the review's
// own error and stays open, making nothing; dismissing it rejects the candidate and keeps the target.
TEST_F(ServiceAgentAsks, ApprovalAsksOfRulesAndAssignmentsRunTheirReview) {
    // The two kinds of proposal differ in how they are made, approved and counted, so each row
    // supplies those steps as functions and the loop below runs one script for both. The functions
    // capture the fixture by reference and read the store when called, so each call sees the
    // current state.
    struct Case {
        std::string name;
        std::function<std::string()> propose;
        std::function<bool(const std::string&)> approve_on_screen;
        std::function<size_t()> targets;
        std::function<std::string(const std::string&)> status;
        std::string refused;
    };
    const std::vector<Case> cases = {
        {"rule",
         [&] {
             auto c = core::RuleCandidate::from_draft("run_r", boss_rule());
             EXPECT_TRUE(store().insert_rule_candidate(c));
             return c.id;
         },
         [&](const std::string& id) { return app->approve_rule_candidate(id, std::nullopt).has_value(); },
         [&] { return store().list_mail_rules().value().size(); },
         [&](const std::string& id) {
             return std::string(core::enum_text(store().get_rule_candidate(id).value()->status));
         },
         "validation: 该规则候选已经处理过"},
        {"assignment",
         [&] {
             UserAssignmentInputDto in;
             in.title = "跟进合同";
             in.instruction = "等对方回复";
             in.trigger = core::AssignmentTrigger::At{later(86400)};
             in.watch_scope = core::WatchScope::FromSender{"a@example.com"};
             in.success_condition = core::SuccessCondition::ReplyReceived{};
             auto c = app->create_assignment_candidate(in, "合同要跟进");
             EXPECT_TRUE(c) << c.error().display();
             return c ? c->id : std::string();
         },
         [&](const std::string& id) { return app->approve_assignment_candidate(id).has_value(); },
         [&] { return store().list_user_assignments(std::nullopt).value().size(); },
         [&](const std::string& id) {
             return std::string(core::enum_text(store().get_assignment_candidate(id).value()->status));
         },
         "validation: 该嘱托候选已经批准过"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row proposes twice: one candidate is approved through its ask and the other on its
        // screen first, so the two paths can be compared within one run.
        const std::string answered = c.propose();
        const std::string handled = c.propose();
        ASSERT_TRUE(AgentSteps::ensure_candidate_agent_asks(*app));
        const auto answered_ask = approval_for(answered);
        const auto handled_ask = approval_for(handled);
        // Counted after both proposals and before any approval, so the differences below come from
        // approvals alone: plus 1 for the answered ask, plus 2 once the other is approved on its
        // screen.
        const size_t before = c.targets();

        ASSERT_TRUE(app->answer_agent_ask(answered_ask.id, "approve", std::nullopt, "bubble"));
        EXPECT_EQ(c.status(answered), "approved");
        EXPECT_EQ(c.targets(), before + 1);

        ASSERT_TRUE(c.approve_on_screen(handled));
        auto refused = app->answer_agent_ask(handled_ask.id, "approve", std::nullopt, "bubble");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), c.refused);
        // The refusal leaves the ask open, so the user can still close it with the other option,
        // as the next step does.
        EXPECT_EQ(stored_ask(handled_ask.id).status, core::AskStatus::Pending);
        EXPECT_EQ(c.targets(), before + 2);

        ASSERT_TRUE(app->answer_agent_ask(handled_ask.id, "dismiss", std::nullopt, "bubble"));
        EXPECT_EQ(c.status(handled), "rejected");
        // The candidate now reads as rejected, but the rule or assignment made by the approval on
        // the screen is still there. The count stays at plus 2, so closing the leftover ask takes
        // nothing from the user.
        EXPECT_EQ(c.targets(), before + 2);
    }
}

// Runs real threads against one ask and checks what must hold in whatever order they finish. The
// rounds repeat the race to meet more than one order, and the audit count afterwards covers all
// rounds together.
TEST_F(ServiceAgentAsks, ConcurrentAnswersDismissalsAndExpiryLetOneWin) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto memory = memory_candidate("并发候选 " + std::to_string(round));
        ASSERT_TRUE(AgentSteps::ensure_candidate_agent_asks(*app));
        auto approval = approval_for(memory.id);
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        // The counter t is captured by value, because the loop changes it while earlier threads
        // may still be starting. It makes one thread answer from the bubble and the other two from
        // the chat.
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&, t] {
                if (auto r = app->answer_agent_ask(approval.id, "approve", std::nullopt, t == 0 ? "bubble" : "chat"))
                    ++answered;
            });
        threads.emplace_back([&] { (void)app->dismiss_agent_ask(approval.id); });
        for (auto& th : threads) th.join();
        auto stored = stored_ask(approval.id);
        // A dismissal may come first; a later answer still wins over it, and only one answer succeeds.
        EXPECT_EQ(answered.load(), 1);
        // Both orders end in Answered: a dismissal that comes first is overridden by the answer,
        // and one that comes later finds a terminal ask and leaves it.
        EXPECT_EQ(stored.status, core::AskStatus::Answered);
    }
    EXPECT_EQ(audits_with_action(*app, "批准记忆候选").size(), 20u) << "each candidate approved exactly once";

    // An expiry racing an answer: either the ask expires first and the answer is refused, or the answer
    // stands and the expiry passes over it.
    for (int round = 0; round < 20; ++round) {
        // The expiry time is already one second in the past when the ask is saved, so the first
        // tick to see it open may expire it. Until then its status is still open and an answer can
        // succeed, which is what makes the race possible.
        auto ask = core::AgentAsk::create(core::AskKind::Clarification, core::AskUrgency::Today, "几点开会？", {},
                                          {{"ok", "好", core::SideEffect::None{}}}, core::AskOrigin::HarnessRun{std::to_string(round)},
                                          later(-1))
                       .value();
        ASSERT_TRUE(app->save_new_agent_ask(ask));
        std::atomic<bool> answer_ok{false};
        std::thread answerer([&] { answer_ok = app->answer_agent_ask(ask.id, "ok", std::nullopt, "chat").has_value(); });
        std::thread ticker([&] { (void)app->background_tick(); });
        answerer.join();
        ticker.join();
        // Read after both joins, so neither thread can still change the ask. The expected status
        // follows from whether the answer was accepted; a mismatch would mean an answer was
        // accepted and then overwritten, or refused without an expiry.
        EXPECT_EQ(stored_ask(ask.id).status, answer_ok ? core::AskStatus::Answered : core::AskStatus::Expired);
    }
}

TEST_F(ServiceAgentAsks, DismissingKeepsTerminalStatusesAndRunsNoSideEffect) {
    auto pending = saved(core::AskKind::Clarification, core::AskUrgency::Today, core::AskOrigin::HarnessRun{"p"});
    auto expired = saved(core::AskKind::Clarification, core::AskUrgency::Today, core::AskOrigin::HarnessRun{"e"});
    expired.status = core::AskStatus::Expired;
    ASSERT_TRUE(store().upsert_agent_ask(expired));
    EXPECT_EQ(app->dismiss_agent_ask(pending.id).value().status, core::AskStatus::Dismissed);
    // Dismissing a closed ask is not an error. The call succeeds and returns the ask with the
    // status it had, so a caller must look at the returned status to learn whether the dismissal
    // took effect.
    EXPECT_EQ(app->dismiss_agent_ask(expired.id).value().status, core::AskStatus::Expired);
    EXPECT_EQ(app->dismiss_agent_ask("ask_nope").error().display(), "not found: agent ask ask_nope");
    // Dismissed is the one closed status here that an answer may still replace; answered and
    // expired asks refuse it. The word "inline" is stored as InlineDrawer.
    auto later_answer = app->answer_agent_ask(pending.id, "ack", std::nullopt, "inline");
    ASSERT_TRUE(later_answer) << "a dismissed ask can still be answered";
    EXPECT_EQ(stored_ask(pending.id).answered_with->answered_via, core::AnswerChannel::InlineDrawer);
}

TEST_F(ServiceAgentAsks, SideEffectsOnWakeupsAssignmentsAndBodyAccess) {
    auto wakeup = core::AgentWakeup::deterministic(core::WakeupKind::FocusReview, core::WakeupTargetKind::FocusProject,
                                                   "focus_s", now(), "r", 0);
    // The wakeup starts out fired and with an error, so the snooze has something to clear. A
    // wakeup that was still pending would not show whether the old run's traces are removed.
    wakeup.mark_fired(now());
    wakeup.last_error = "boom";
    ASSERT_TRUE(store().upsert_agent_wakeup(wakeup));
    auto assignment = core::UserAssignment::active("跟进合同", "等对方回复", core::AssignmentTrigger{core::AssignmentTrigger::At{later(86400)}},
                                                   core::WatchScope{core::WatchScope::FromSender{"a@example.com"}},
                                                   core::SuccessCondition{core::SuccessCondition::ReplyReceived{}}, {},
                                                   core::AssignmentPriority::Normal)
                          .value();
    // Completed on purpose: rescheduling must bring a finished assignment back to Active, not just
    // move the time of one that is running.
    assignment.status = core::AssignmentStatus::Completed;
    ASSERT_TRUE(store().upsert_user_assignment(assignment));

    // Wraps one side effect in a new ask with a single option and answers it, so each effect runs
    // by the same path as a user's choice. The ask is closed when this returns, which is why the
    // next call, with the same kind and origin, does not supersede it.
    auto answer_with = [&](core::SideEffect effect) {
        auto ask = saved(core::AskKind::Confirmation, core::AskUrgency::Now, core::AskOrigin::Manual{},
                         {{"go", "执行", std::move(effect)}});
        auto r = app->answer_agent_ask(ask.id, "go", std::nullopt, "chat");
        EXPECT_TRUE(r) << (r ? "" : r.error().display());
    };

    answer_with(core::SideEffect::SnoozeWakeup{wakeup.id, later(7200)});
    auto snoozed = stored_wakeup(wakeup.id);
    // Snoozing reuses the same wakeup under its id. It becomes pending again at the new time, and
    // its fired time and error are emptied, so it can fire like one that never ran.
    EXPECT_EQ(snoozed.status, core::WakeupStatus::Pending);
    EXPECT_EQ(snoozed.wake_at, later(7200));
    EXPECT_FALSE(snoozed.fired_at);
    EXPECT_FALSE(snoozed.last_error);

    answer_with(core::SideEffect::RescheduleAssignment{assignment.id, later(60)});
    auto rescheduled = store().get_user_assignment(assignment.id).value().value();
    EXPECT_EQ(rescheduled.status, core::AssignmentStatus::Active);
    EXPECT_EQ(rescheduled.history.back().note, "用户重排嘱托检查时间");
    auto checks = store().list_agent_wakeups_for_target(core::WakeupTargetKind::Assignment, assignment.id,
                                                        core::WakeupStatus::Pending).value();
    // One pending check is left, at the requested time. Its minimum gap equals the 60 seconds
    // asked for, since a longer gap would hold the check back past the time the user chose.
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].wake_at, later(60));
    EXPECT_EQ(checks[0].min_gap_seconds, 60u) << "a check asked for in a minute is not held back for six hours";
    EXPECT_EQ(checks[0].reason, "assignment rescheduled by user");

    answer_with(core::SideEffect::DismissAssignment{assignment.id});
    EXPECT_EQ(store().get_user_assignment(assignment.id).value()->status, core::AssignmentStatus::Dismissed);
    // Completing works on an assignment that was dismissed a moment before, so the effect does not
    // depend on the assignment being active.
    answer_with(core::SideEffect::CompleteAssignment{assignment.id});
    auto completed = store().get_user_assignment(assignment.id).value().value();
    EXPECT_EQ(completed.status, core::AssignmentStatus::Completed);
    EXPECT_EQ(completed.history.back().note, "用户通过 AgentAsk 标记完成");

    for (int i = 0; i < 2; ++i)
        answer_with(core::SideEffect::GrantBodyAccessAlways{"session_1", "sender", "Boss <Boss@Example.com>"});
    auto rules = store().list_mail_rules().value();
    ASSERT_EQ(rules.size(), 1u) << "the second grant finds the rule the first made";
    // The grant names the sender with a display name and capitals, and the rule keeps the bare
    // address in lower case. That makes the repeated grant match the existing rule, and the audit
    // below counts one creation.
    EXPECT_EQ(rules[0].predicate.sender, "boss@example.com");
    EXPECT_EQ(rules[0].action, core::RuleAction::AiJudge);
    EXPECT_EQ(rules[0].priority, 90);
    EXPECT_EQ(rules[0].source_utterance, "正文授权创建");
    EXPECT_EQ(audits_with_action(*app, "已创建正文深读规则").size(), 1u);

    // Granted for one mail: the rule names that mail's sender, looked up by the mail's id.
    core::MailHeader header;
    header.mailbox_id = "mailbox_grant";
    header.message_uid = "7";
    header.sender = "Ops Desk <Ops@Example.org>";
    header.subject = "季度报表";
    header.received_at = now();
    const auto mail = core::MailEvent::from_header(header);
    ASSERT_TRUE(store().insert_mail_event(mail));
    answer_with(core::SideEffect::GrantBodyAccessAlways{"session_1", "event", mail.id});
    rules = store().list_mail_rules().value();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_TRUE(std::ranges::any_of(rules, [](const core::MailRule& r) { return r.predicate.sender == "ops@example.org"; }));
    auto ask = saved(core::AskKind::Confirmation, core::AskUrgency::Now, core::AskOrigin::Manual{},
                     {{"go", "执行", core::SideEffect::GrantBodyAccessAlways{"session_1", "event", "evt_missing"}}});
    auto missing = app->answer_agent_ask(ask.id, "go", std::nullopt, "chat");
    // A mail that is not in the store leaves no sender to make a rule from, so the answer is
    // refused with the lookup's own error.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), AppError::not_found("mail event evt_missing").display());
}

TEST_F(ServiceAgentAsks, BubbleTimeoutAndExpiryAreMaintainedByTheTick) {
    auto shown_long = saved(core::AskKind::Clarification, core::AskUrgency::Now, core::AskOrigin::HarnessRun{"long"});
    // The two asks differ in origin, so the second does not close the first. Both are urgent
    // clarifications, and their bubbles live for 300 seconds.
    auto shown_short = saved(core::AskKind::Clarification, core::AskUrgency::Now, core::AskOrigin::HarnessRun{"short"});
    ASSERT_EQ(AgentSteps::dispatch_pending_agent_ask_bubbles(*app).value(), 2u);
    auto s = stored_ask(shown_short.id);
    // The clock stands still in the test, so the limit can be checked to the second: a bubble
    // shown 299 s ago is left up and one shown 300 s ago has timed out.
    s.bubble_shown_at = later(-299);
    ASSERT_TRUE(store().upsert_agent_ask(s));
    auto l = stored_ask(shown_long.id);
    l.bubble_shown_at = later(-300);
    ASSERT_TRUE(store().upsert_agent_ask(l));
    auto summary = app->background_tick();
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_NE(summary->find("维护询问 1 条"), std::string::npos) << *summary;
    auto fallen = stored_ask(shown_long.id);
    EXPECT_EQ(fallen.status, core::AskStatus::Pending);
    // The plan changes together with the status. With Pending alone the next dispatch would take
    // the ask for a new one and bubble it again; the list-only plan prevents that.
    EXPECT_EQ(fallen.channel_plan, core::ChannelPlan(core::ChannelPlan::SentinelOnly{}));
    EXPECT_EQ(stored_ask(shown_short.id).status, core::AskStatus::BubbleShown);
}

TEST_F(ServiceAgentAsks, TheTickNamesTheAsksItShowedAndMaintained) {
    auto first = saved(core::AskKind::Clarification, core::AskUrgency::Now, core::AskOrigin::HarnessRun{"a"});
    auto second =
        saved(core::AskKind::Clarification, core::AskUrgency::Now, core::AskOrigin::HarnessRun{"b"});
    auto shown = app->background_tick_changes();
    ASSERT_TRUE(shown) << shown.error().display();
    EXPECT_EQ(shown->ask_bubbles, 2u);
    auto ids = shown->ask_ids;
    // The order in which a tick lists its ids is not part of what is promised, so both lists are
    // sorted before they are compared.
    std::ranges::sort(ids);
    auto expected = std::vector<std::string>{first.id, second.id};
    std::ranges::sort(expected);
    EXPECT_EQ(ids, expected);
    EXPECT_TRUE(shown->event_ids.empty());
    // True when the id lists cover everything the tick changed, so a window may refresh those asks
    // alone. A tick that fired wakeups would answer false.
    EXPECT_TRUE(shown->named_by_ids());

    auto l = stored_ask(first.id);
    l.bubble_shown_at = later(-300);
    ASSERT_TRUE(store().upsert_agent_ask(l));
    auto maintained = app->background_tick_changes();
    ASSERT_TRUE(maintained) << maintained.error().display();
    EXPECT_EQ(maintained->maintained_asks, 1u);
    EXPECT_EQ(maintained->ask_bubbles, 0u) << "the ask fell back to the list, not to another bubble";
    EXPECT_EQ(maintained->ask_ids, std::vector<std::string>{first.id});
    EXPECT_NE(maintained->summary().find("维护询问 1 条"), std::string::npos);

    // Nothing is left to do: one ask waits in the list and the other's bubble has time left. The
    // tick must then report no change, or each tick would make the window refresh for nothing.
    auto idle = app->background_tick_changes();
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->any()) << idle->summary();
}

TEST_F(ServiceAgentAsks, AskBubblesCarryTheAskAndStayOffWhileTheSwitchIsOff) {
    // The toggle returns the state after the switch, so false means that bubbles are now off.
    ASSERT_EQ(app->toggle_channel("bubble").value(), false);
    auto ask = saved(core::AskKind::Clarification, core::AskUrgency::Now, core::AskOrigin::Manual{},
                     {{"yes", "是", core::SideEffect::None{}}, {"no", "否", core::SideEffect::None{}}});
    EXPECT_EQ(AgentSteps::dispatch_pending_agent_ask_bubbles(*app).value(), 0u);
    // An ask that cannot be bubbled is left as it was, not marked as shown. It is therefore still
    // waiting when the switch comes back on, and the dispatch after that delivers it.
    EXPECT_EQ(stored_ask(ask.id).status, core::AskStatus::Pending);
    ASSERT_EQ(app->toggle_channel("bubble").value(), true);
    EXPECT_EQ(AgentSteps::dispatch_pending_agent_ask_bubbles(*app).value(), 1u);
    EXPECT_EQ(AgentSteps::dispatch_pending_agent_ask_bubbles(*app).value(), 0u) << "an ask is bubbled once";

    const auto bubbles = publisher->bubbles();
    ASSERT_EQ(bubbles.size(), 1u);
    const auto& b = bubbles[0];
    EXPECT_EQ(b.ask_id, ask.id);
    EXPECT_EQ(b.subject, "Agent 澄清");
    EXPECT_EQ(b.sender, "Agent");
    EXPECT_EQ(b.sender_label, "Pellora Agent");
    EXPECT_EQ(b.auto_dismiss_ms, 300000u);
    ASSERT_EQ(b.actions.size(), 2u);
    EXPECT_EQ(b.actions[1].label, "否");
    auto record = store().get_notification_event(b.bubble_id).value().value();
    EXPECT_EQ(record.channel, "agent_ask_bubble");
    EXPECT_EQ(record.sender, "agent_ask");
    // The record of an ask bubble keeps the ask's id in the field for the reminder's id. The
    // channel and sender texts tell the two kinds of record apart, so a reader must check them
    // before using that id.
    EXPECT_EQ(record.reminder_id, ask.id);

    struct Ttl {
        uint32_t seconds;
        uint32_t ms;
    };
    // Seconds become milliseconds in a 32-bit field. 5000000 s would be 5000000000 ms, above the
    // maximum of 4294967295, so the value stops at that maximum instead of wrapping to a short
    // time. 0 stays 0.
    for (const Ttl t : {Ttl{0, 0}, Ttl{5000000, std::numeric_limits<uint32_t>::max()}}) {
        SCOPED_TRACE(t.seconds);
        auto a = make_ask(core::AskKind::Nudge, core::AskUrgency::Now, core::AskOrigin::HarnessRun{std::to_string(t.seconds)});
        // The plan is set by hand and the ask written directly, because saving through the app
        // would work out a plan from the settings and replace these lifetimes.
        a.channel_plan = core::ChannelPlan::BubbleThenSentinel{t.seconds};
        ASSERT_TRUE(store().upsert_agent_ask(a));
        ASSERT_EQ(AgentSteps::dispatch_pending_agent_ask_bubbles(*app).value(), 1u);
        EXPECT_EQ(publisher->bubbles().back().auto_dismiss_ms, t.ms);
    }
}

TEST_F(ServiceAgentAsks, ReactionsToAskBubbles) {
    struct Case {
        std::string name;
        std::string word;
        core::AskStatus ask_after;
        std::string error;  // empty: accepted
        std::optional<core::NotificationUserAction> recorded;
    };
    using S = core::AskStatus;
    using A = core::NotificationUserAction;
    // The words are trimmed and compared without regard to case, and a word with no fixed meaning
    // is tried as an option key. A time-out and "later" both send the ask back to the list, but
    // the record tells them apart as Timeout and Snoozed. An answer by option key is recorded as
    // Opened.
    const std::vector<Case> cases = {
        {"opened leaves the ask", "opened", S::BubbleShown, "", A::Opened},
        {"dismissed in capitals", " DISMISSED ", S::Dismissed, "", A::Dismissed},
        {"ignored", "ignore", S::Dismissed, "", A::Dismissed},
        {"time-out goes back to the list", "auto_dismiss", S::Pending, "", A::Timeout},
        {"later goes back to the list as the user's choice", "later", S::Pending, "", A::Snoozed},
        {"an option key answers", "yes", S::Answered, "", A::Opened},
        {"an unknown key is refused", "snooze", S::BubbleShown, "validation: 该回应选项不存在", std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ask = saved(core::AskKind::Clarification, core::AskUrgency::Now, core::AskOrigin::HarnessRun{std::to_string(n++)},
                         {{"yes", "是", core::SideEffect::None{}}});
        // Exactly one, although asks from earlier rounds are still in the store. Those that went
        // back to Pending have a list-only plan by then, so the dispatch passes over them.
        ASSERT_EQ(AgentSteps::dispatch_pending_agent_ask_bubbles(*app).value(), 1u);
        const std::string bubble = publisher->bubbles().back().bubble_id;
        auto r = app->record_bubble_action(bubble, c.word);
        EXPECT_EQ(r ? std::string() : r.error().display(), c.error);
        auto after = stored_ask(ask.id);
        EXPECT_EQ(after.status, c.ask_after);
        auto record = store().get_notification_event(bubble).value().value();
        // A refused word leaves the record without a response time or an action, so the bubble
        // still counts as unanswered and the user can react to it again.
        EXPECT_EQ(record.responded_at.has_value(), c.error.empty());
        EXPECT_EQ(record.user_action, c.recorded);
        if (c.ask_after == S::Pending) {
            EXPECT_EQ(after.channel_plan, core::ChannelPlan(core::ChannelPlan::SentinelOnly{}));
        }
        if (c.ask_after == S::Answered) {
            ASSERT_TRUE(after.answered_with);
            EXPECT_EQ(after.answered_with->answered_via, core::AnswerChannel::Bubble);
        }
    }
    // Seven rows, one of them refused: the refusal writes no audit entry.
    EXPECT_EQ(audits_with_action(*app, "询问气泡响应").size(), 6u);
    EXPECT_EQ(app->record_bubble_action("notify_nope", "opened").error().display(),
              "not found: notification event notify_nope");
}

TEST_F(ServiceAgentAsks, IgnoredReminderBubblesScheduleOneSenderPatternScan) {
    // Seven bubbles from one sender, each for its own reminder and mail. Number 0 is opened and
    // the others are ignored in turn, so a pattern must form across separate reminders.
    std::vector<std::string> bubbles;
    for (int i = 0; i < 7; ++i) {
        auto e = core::NotificationEvent::create("reminder_" + std::to_string(i), "event_" + std::to_string(i), "m",
                                                 "News <news@Letters.example>", "bubble", std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt);
        ASSERT_TRUE(store().insert_notification_event(e));
        bubbles.push_back(e.id);
    }
    auto scans = [&] {
        return store().list_agent_wakeups_for_target(core::WakeupTargetKind::SenderPattern, "letters.example",
                                                     core::WakeupStatus::Pending).value();
    };
    ASSERT_TRUE(app->record_bubble_action(bubbles[0], "opened"));
    for (int i = 1; i <= 4; ++i) {
        // Odd numbers are dismissed and even ones time out, two of each. Both count as ignoring,
        // while the opened bubble does not, so the count stands at four after this loop.
        ASSERT_TRUE(app->record_bubble_action(bubbles[i], i % 2 ? "dismiss" : "timeout"));
        advance(1);
    }
    EXPECT_TRUE(scans().empty()) << "four ignored bubbles are not yet a pattern";
    ASSERT_TRUE(app->record_bubble_action(bubbles[5], "ignored"));
    auto pending = scans();
    ASSERT_EQ(pending.size(), 1u);
    // The fifth ignored bubble reaches the threshold, and the scan is set for 300 s after that
    // reaction. This is checked before the clock moves on, since later() counts from the current
    // time.
    EXPECT_EQ(pending[0].wake_at, later(300));
    EXPECT_EQ(pending[0].reason, "sender ignored threshold");
    advance(1);
    ASSERT_TRUE(app->record_bubble_action(bubbles[6], "dismissed"));
    EXPECT_EQ(scans().size(), 1u) << "the sixth adds nothing while the scan waits";

    // A second reaction moves the response time only.
    advance(5);
    ASSERT_TRUE(app->record_bubble_action(bubbles[0], "dismissed"));
    auto first = store().get_notification_event(bubbles[0]).value().value();
    // The first action stands, so a bubble that was opened and then dismissed does not turn into
    // an ignored one in the sender's count.
    EXPECT_EQ(first.user_action, core::NotificationUserAction::Opened);
    EXPECT_EQ(first.responded_at, now());
    auto unknown = app->record_bubble_action(bubbles[1], "approve");
    ASSERT_FALSE(unknown);
    // A reminder bubble has no options, so a word outside the fixed ones is refused here, while an
    // ask bubble would try it as an option key.
    EXPECT_EQ(unknown.error().display(), "validation: 未知气泡动作：approve");
    // The last entry is the second reaction to the first bubble. The audit names the word just
    // received even though the stored action stays Opened, and the refused "approve" added nothing
    // after it.
    EXPECT_EQ(audits_with_action(*app, "通知响应").back().emphasis, "News <news@Letters.example>: dismissed");
}

}  // namespace
}  // namespace pellora::app
