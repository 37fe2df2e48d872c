// User assignments through PelApp over a real in-memory store and a moved clock: saving, the watch
// scopes, every success condition, every unmet action, the AI review against fake model servers, and the
// road from a sentence or a form to a candidate and on to an assignment.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "credential.hpp"
#include "fake_openai_server.hpp"
#include "service/agent/assignment_authoring.hpp"
#include "service/agent/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service_test_support.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using core::AskUrgency;
using core::AssignmentStatus;
using core::SuccessCondition;
using core::UnmetAction;
using core::WatchScope;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;

using testing::kStart;
using testing::at;

// Builds the JSON text a review model would return as its message content; chat_reply then wraps
// it in a chat response. The default rationale is not blank because a blank one makes the review
// fail, as the "blank rationale" case below shows.
std::string verdict(bool satisfied, std::string rationale = "对方已确认") {
    return nlohmann::json{{"satisfied", satisfied}, {"rationale", rationale}}.dump();
}

// Gives each test an app with a real store and one fake server for each model tier. The helpers
// prepare mail and assignments through the app or the store and read back what was stored. A gtest
// fixture is built anew for each TEST_F, but the cases of a table inside one test share the same
// store and servers, so those loops must keep their cases apart themselves.
class ServiceAssignmentAuthoring : public testing::ServiceAppTest {
protected:
    // The two tiers have separate servers, so a test can script one to fail and the other to
    // answer, and then tell from the request counts and headers which tier was called.
    FakeOpenAiServer capable;
    FakeOpenAiServer fast;

    // The base SetUp must run first, because the tier settings are written into the app it
    // creates. The macro stops here on a fatal failure there, before app is dereferenced.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ServiceAppTest::SetUp());
        // The two keys differ so that an Authorization header shows which tier's settings a
        // request used.
        testing::set_model_tiers(*app, {.capable_base_url = capable.base_url(),
                                        .fast_base_url = fast.base_url(),
                                        .capable_api_key = "sk-capable",
                                        .fast_api_key = "sk-fast"});
    }

    // Puts a mail straight into the store, with no mailbox sync. The received time decides whether
    // it counts as a reply and how it is ordered against other mail. The default mailbox is just
    // an id; the follow-up draft test passes the id of an added account instead.
    core::MailEvent mail(std::string id, std::string sender, std::string subject, Timestamp received,
                         std::string mailbox = "mbx") {
        core::MailEvent e =
            testing::mail_event(std::move(id), std::move(sender), std::move(subject), received, std::move(mailbox));
        e.body_preview = "报价单见附件";
        e.body_text = "报价单见附件，请确认。";
        EXPECT_TRUE(store().insert_mail_event(e));
        return e;
    }

    // Builds an assignment that is valid apart from what a test changes. Leaving the actions empty
    // selects the default response to an unmet condition, which is a notify ask. The default scope
    // matches the sender that most mail in these tests uses.
    UserAssignmentInputDto input(std::string title, SuccessCondition condition,
                                 std::vector<UnmetAction> actions = {},
                                 WatchScope scope = WatchScope::FromSender{"vendor@supply.example"}) {
        UserAssignmentInputDto in;
        in.title = std::move(title);
        in.instruction = "盯紧报价回复";
        // The deadline is one day after kStart with a lead of 3600 seconds, so the scheduled check
        // falls at kStart + 86400 - 3600 = kStart + 82800.
        in.trigger = core::AssignmentTrigger::Before{at(kStart + 86400), 3600};
        in.watch_scope = std::move(scope);
        in.success_condition = std::move(condition);
        in.on_unmet_actions = std::move(actions);
        return in;
    }

    // Saves through the app and expects success. EXPECT does not stop the test, so a refused save
    // is reported and an empty DTO comes back. Tests that need the error call save_user_assignment
    // directly.
    UserAssignmentDto saved(const UserAssignmentInputDto& in) {
        auto r = app->save_user_assignment(in);
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : UserAssignmentDto{};
    }

    // Reads the full record, including the history that the DTO gives just as a length. The first
    // value() unwraps the store result and the second the optional record, so the id must exist.
    core::UserAssignment stored(const std::string& id) { return store().get_user_assignment(id).value().value(); }

    std::vector<core::AgentAsk> asks() { return store().list_agent_asks(std::nullopt).value(); }

    // Lists the wakeups of one assignment that are still pending. Cancelled ones drop out, which
    // lets a test prove that an old check was withdrawn and not merely joined by a new one.
    std::vector<core::AgentWakeup> pending_checks(const std::string& id) {
        return store()
            .list_agent_wakeups_for_target(core::WakeupTargetKind::Assignment, id, core::WakeupStatus::Pending)
            .value();
    }
};

// Follows one assignment through creation, completion and an edit that makes it active again.
TEST_F(ServiceAssignmentAuthoring, SavingCreatesUpdatesAndReactivates) {
    // The spaces around the title are trimmed on saving. The blank id and blank mailbox id set
    // next count as absent, so the save creates a new record with no linked mailbox instead of
    // looking up an assignment named by spaces.
    auto in = input("  跟进报价  ", SuccessCondition::ManualMark{});
    in.id = "   ";
    in.linked_mailbox_id = "  ";
    const auto created = saved(in);
    EXPECT_TRUE(created.id.starts_with("assignment_"));
    EXPECT_EQ(created.title, "跟进报价");
    EXPECT_EQ(created.linked_mailbox_id, std::nullopt);
    EXPECT_EQ(created.history_len, 1u);
    // The check is due one hour before the deadline.
    auto checks = pending_checks(created.id);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].wake_at, at(kStart + 86400 - 3600));

    // The completion is written straight to the store, so no app step runs for it. The save that
    // follows therefore meets a completed record.
    core::UserAssignment done = stored(created.id);
    done.complete(std::nullopt, "done");
    ASSERT_TRUE(store().upsert_user_assignment(done));
    in.id = created.id;
    in.title = "跟进报价（改）";
    in.on_unmet_actions = {};
    // With a lead of 0 the check is due at the deadline itself, two days after kStart, which makes
    // it easy to tell from the first check.
    in.trigger = core::AssignmentTrigger::Before{at(kStart + 2 * 86400), 0};
    const auto updated = saved(in);
    // Saving a completed assignment reopens it but keeps the earlier completion time. Code that
    // reads completed_at must therefore look at the status too, since an active assignment can
    // carry one.
    EXPECT_EQ(updated.status, AssignmentStatus::Active);
    EXPECT_EQ(updated.completed_at, done.completed_at);
    const auto record = stored(created.id);
    EXPECT_EQ(record.history.back().kind, core::AssignmentEventKind::Edited);
    EXPECT_EQ(record.history.back().note, "用户更新嘱托");
    // The old check is withdrawn; only the new one is pending.
    checks = pending_checks(created.id);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].wake_at, at(kStart + 2 * 86400));
    // One audit entry comes from the creation and one from the update; the direct store write adds
    // none.
    EXPECT_EQ(testing::audits_with_action(*app, "保存嘱托").size(), 2u);
}

// A refused save must leave nothing behind. The title limit includes both ends and is measured
// after trimming: three spaces count as 0 characters and fail, 81 letters fail, and 80 letters
// pass in the last line.
TEST_F(ServiceAssignmentAuthoring, SavingRefusesWhatCannotBeStored) {
    struct Case {
        std::string name;
        std::optional<std::string> id;
        std::string title;
        std::string expected;
    };
    // A non-blank id is looked up exactly as given. The leading space of " assignment_x" is why
    // the expected error has two spaces before the id.
    const std::vector<Case> cases = {
        {"unknown id keeps its blank", " assignment_x", "t", "not found: assignment  assignment_x"},
        {"81 characters", std::nullopt, std::string(81, 'a'),
         "core: validation error: assignment title must be 1..=80 chars"},
        {"blank title", std::nullopt, "   ", "core: validation error: assignment title must be 1..=80 chars"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = input(c.title, SuccessCondition::ManualMark{});
        in.id = c.id;
        auto r = app->save_user_assignment(in);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.expected);
    }
    // Checked before the valid save below, which would put a record in the list.
    EXPECT_TRUE(store().list_user_assignments(std::nullopt).value().empty());
    EXPECT_TRUE(saved(input(std::string(80, 'a'), SuccessCondition::ManualMark{})).id.size() > 0);
}

// Calls the matcher directly on hand-built objects, without the store. One mail, two thread lines
// and two projects are enough to give each kind of scope a hit and a miss.
TEST_F(ServiceAssignmentAuthoring, WatchScopesMatchWhatTheyName) {
    core::MailEvent e;
    e.id = "evt_1";
    // The sender has a display name, angle brackets and mixed case, so a domain scope has to
    // compare the address inside the brackets and ignore case.
    e.sender = "Vendor Sales <SALES@Supply.Example>";
    e.subject = "quote for Q3";
    e.body_preview = "价格已更新";
    e.ai_summary = "供应商回复了报价";
    core::ThreadLine line;
    line.id = "thread_1";
    // Membership in a thread line is decided by this list of event ids. The mail evt_1 is in
    // thread_1 and not in thread_2, whatever the subjects say.
    line.member_event_ids = {"evt_0", "evt_1"};
    core::ThreadLine other;
    other.id = "thread_2";
    other.member_event_ids = {"evt_9"};
    core::FocusProject project;
    project.id = "focus_1";
    // The project keyword is written "Quote" while the subject has "quote", so project matching
    // ignores case as well.
    project.keywords = {"Quote"};
    core::FocusProject no_keywords;
    no_keywords.id = "focus_2";
    const std::vector<core::ThreadLine> lines = {line, other};
    const std::vector<core::FocusProject> projects = {project, no_keywords};
    const WatchScopeContext context{lines, projects};

    struct Case {
        std::string name;
        WatchScope scope;
        bool expected;
    };
    // FromSender looks for a substring, but SenderDomain wants the whole domain: "SUPPLY.example"
    // equals supply.example, while "example" is just its ending and fails. An empty All is true
    // and an empty Any is false, as usual for the two operators. In the nested case the Any passes
    // through thread_1 although "boss" misses, and the domain also matches, so the All holds.
    const std::vector<Case> cases = {
        {"sender substring, any case", WatchScope::FromSender{"sales@supply"}, true},
        {"sender elsewhere", WatchScope::FromSender{"boss@"}, false},
        {"domain in another case", WatchScope::SenderDomain{"SUPPLY.example"}, true},
        {"parent domain is not a subdomain match", WatchScope::SenderDomain{"example"}, false},
        {"keyword in capitals matches the subject", WatchScope::KeywordMatch{{"QUOTE"}}, true},
        {"keyword in the summary", WatchScope::KeywordMatch{{"报价"}}, true},
        {"no keywords match nothing", WatchScope::KeywordMatch{{}}, false},
        {"member of the thread line", WatchScope::ThreadLine{"thread_1"}, true},
        {"not a member of that line", WatchScope::ThreadLine{"thread_2"}, false},
        {"the mail's own id is no line", WatchScope::ThreadLine{"evt_1"}, false},
        {"project keyword", WatchScope::FocusProject{"focus_1"}, true},
        {"project without keywords", WatchScope::FocusProject{"focus_2"}, false},
        {"unknown project", WatchScope::FocusProject{"focus_9"}, false},
        {"empty all", WatchScope::All{{}}, true},
        {"empty any", WatchScope::Any{{}}, false},
        {"all with one miss", WatchScope::All{{WatchScope::FromSender{"sales"}, WatchScope::FromSender{"boss"}}}, false},
        {"any nested in all",
         WatchScope::All{{WatchScope::Any{{WatchScope::FromSender{"boss"}, WatchScope::ThreadLine{"thread_1"}}},
                          WatchScope::SenderDomain{"supply.example"}}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(service::watch_scope_matches(c.scope, e, context), c.expected);
    }
}

// Both mails match the sender scope and differ in mailbox and time. With mbx_work linked, evt_b is
// dropped even though it is newer.
TEST_F(ServiceAssignmentAuthoring, LinkedMailboxLimitsTheMatchingMail) {
    mail("evt_a", "vendor@supply.example", "报价", at(kStart), "mbx_work");
    mail("evt_b", "vendor@supply.example", "报价", at(kStart + 10), "mbx_home");
    auto in = input("跟进", SuccessCondition::ManualMark{});
    in.linked_mailbox_id = "mbx_work";
    const auto a = stored(saved(in).id);
    auto events = AgentSteps::matching_assignment_events(*app, a);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].id, "evt_a");
}

// Each case saves an assignment at kStart and runs one check at a chosen later time. The table
// fixes the boundaries: a reply received at the creation second counts, one from a second earlier
// does not, and a deadline is passed from its own second onwards.
TEST_F(ServiceAssignmentAuthoring, EachSuccessConditionDecidesTheCheck) {
    struct Case {
        std::string name;
        SuccessCondition condition;
        int64_t advance;         // seconds before the check
        bool reply_at_creation;  // a matching mail received exactly at the creation time
        bool expected;
    };
    // The conditions are declared as SuccessCondition and not as their own types, so the same
    // values can stand alone in a case or be nested in the Any and All lists.
    const SuccessCondition reply = SuccessCondition::ReplyReceived{};
    const SuccessCondition deadline = SuccessCondition::DeadlinePassed{};
    const SuccessCondition manual = SuccessCondition::ManualMark{};
    // In the nested case the reply at kStart satisfies the inner Any although the manual mark
    // never does. The check at kStart + 86400 meets the deadline exactly, so the outer All is met.
    // With 86399 seconds the deadline alone would still be open.
    const std::vector<Case> cases = {
        {"reply before creation only", reply, 0, false, false},
        {"reply at creation", reply, 0, true, true},
        {"deadline not yet", deadline, 86399, false, false},
        {"deadline exactly now", deadline, 86400, false, true},
        {"manual mark never by a check", manual, 86400, true, false},
        {"any: one met", SuccessCondition::Any{{manual, deadline}}, 86400, false, true},
        {"any: empty", SuccessCondition::Any{{}}, 0, false, false},
        {"all: one unmet", SuccessCondition::All{{deadline, reply}}, 86400, false, false},
        {"all: empty", SuccessCondition::All{{}}, 0, false, true},
        {"nested", SuccessCondition::All{{SuccessCondition::Any{{manual, reply}}, deadline}}, 86400, true, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case gets its own sender, used in both the mail and the watch scope. All cases
        // share one store, so with a common sender a reply from an earlier case would satisfy a
        // later one.
        const std::string sender = fmt::format("c{}@supply.example", i);
        // Every case has a reply a second before its assignment exists; it never counts.
        mail(fmt::format("evt_early_{}", i), sender, "旧邮件", at(kStart - 1));
        if (c.reply_at_creation) mail(fmt::format("evt_reply_{}", i), sender, "回复", at(kStart));
        const auto a = saved(input("检查 " + c.name, c.condition, {}, WatchScope::FromSender{sender}));
        // The time of the check is passed in, so the app's clock stays at the creation time and
        // later cases are still created at kStart.
        auto checked = AgentSteps::review_user_assignment_inner(*app, a.id, at(kStart + c.advance));
        ASSERT_TRUE(checked) << checked.error().display();
        // An unmet check also changes the status, since the default action asks the user. The
        // comparison therefore looks at completion alone, and the next line confirms that the
        // returned status is the one stored.
        EXPECT_EQ(checked->status == AssignmentStatus::Completed, c.expected);
        EXPECT_EQ(stored(a.id).status, checked->status);
    }
}

// Checks what completion leaves behind: the scheduled check is gone, the history says why, and the
// user gets one ask that points back to the assignment.
TEST_F(ServiceAssignmentAuthoring, MetConditionCompletesAndAsks) {
    const auto a = saved(input("等截止", SuccessCondition::DeadlinePassed{}));
    // 90000 seconds is past the 86400-second deadline, so the condition is met without any mail.
    auto checked = AgentSteps::review_user_assignment_inner(*app, a.id, at(kStart + 90000));
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->status, AssignmentStatus::Completed);
    EXPECT_TRUE(pending_checks(a.id).empty());
    const auto record = stored(a.id);
    EXPECT_EQ(record.history.back().note, "ReviewAssignment 判定已达成");
    EXPECT_EQ(record.last_check_at, at(kStart + 90000));
    ASSERT_EQ(asks().size(), 1u);
    EXPECT_EQ(asks()[0].question, "嘱托「等截止」已判定完成。");
    EXPECT_EQ(asks()[0].context_refs.at(0).kind, core::ContextKind::Assignment);

    // A closed assignment is left alone by later checks.
    auto again = AgentSteps::review_user_assignment_inner(*app, a.id, at(kStart + 99999));
    // The later call succeeds and does not report an error. The unchanged history length shows
    // that it added no second completion entry.
    ASSERT_TRUE(again);
    EXPECT_EQ(stored(a.id).history.size(), record.history.size());
}

// Uses a manual mark, which a check never satisfies, and a sender with no mail, so each check goes
// on to the unmet actions. A case may run several checks to reach a reschedule limit.
TEST_F(ServiceAssignmentAuthoring, UnmetActionsRaiseAsksAndReschedule) {
    struct Case {
        std::string name;
        std::vector<UnmetAction> actions;
        int checks;
        AssignmentStatus status;
        std::vector<std::string> questions;  // of the asks raised, in order
        size_t reschedule_wakeups;
    };
    // Without a limit, three reschedules are allowed: checks 1 to 3 each add a wakeup and check 4
    // asks, hence 3 wakeups and one ask. With a limit of 0 the first check asks. Two reschedules
    // with limit 1 in one check show that the count is updated between actions: the first adds a
    // wakeup, the second finds the limit used up and asks. A follow-up that cannot be drafted
    // becomes an ask carrying the error, and the check itself still succeeds.
    const std::vector<Case> cases = {
        {"no actions: default notify", {}, 1, AssignmentStatus::AwaitingUserResponse,
         {"嘱托「T」还没有看到达成信号，要处理一下吗？"}, 0},
        {"escalated notify now", {UnmetAction::Escalate{core::Boxed<UnmetAction>(UnmetAction::NotifyUser{AskUrgency::Now, " 快看 "})}},
         1, AssignmentStatus::AwaitingUserResponse, {"快看"}, 0},
        {"reschedule three times then ask", {UnmetAction::Reschedule{10, std::nullopt}}, 4,
         AssignmentStatus::AwaitingUserResponse, {"「T」已自动延期 3 次，建议你直接看一下"}, 3},
        {"limit zero asks at once", {UnmetAction::Reschedule{10, 0}}, 1, AssignmentStatus::AwaitingUserResponse,
         {"「T」已自动延期 0 次，建议你直接看一下"}, 0},
        {"second reschedule sees the first", {UnmetAction::Reschedule{120, 1}, UnmetAction::Reschedule{120, 1}}, 1,
         AssignmentStatus::AwaitingUserResponse, {"「T」已自动延期 1 次，建议你直接看一下"}, 1},
        {"reschedule below the limit stays active", {UnmetAction::Reschedule{600, std::nullopt}}, 1,
         AssignmentStatus::Active, {}, 1},
        {"follow-up without mail becomes a notify ask", {UnmetAction::DraftFollowUp{{"a@b.example"}, {}, std::nullopt}},
         1, AssignmentStatus::AwaitingUserResponse,
         {"嘱托「T」检查失败：未达成，但起草跟进失败：validation: 没有可用于起草跟进的匹配邮件"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Asks from earlier cases stay in the shared store. Dismissing them leaves the pending
        // asks below as those of the current case.
        for (auto ask : asks()) {
            ask.status = core::AskStatus::Dismissed;
            ASSERT_TRUE(store().upsert_agent_ask(ask));
        }
        const auto a = saved(input("T", SuccessCondition::ManualMark{}, c.actions,
                                   WatchScope::FromSender{"nobody@nowhere.example"}));
        // Saving has already scheduled the regular check. It is cancelled so that the wakeups
        // counted below come from reschedule actions alone.
        ASSERT_TRUE(
            AgentSteps::cancel_agent_wakeups_for_target(*app, core::WakeupTargetKind::Assignment, a.id));
        std::optional<UserAssignmentDto> last;
        // The checks are one second apart and are called directly, so the wakeups they create are
        // never consumed and add up across the loop.
        for (int i = 0; i < c.checks; ++i) {
            auto r = AgentSteps::review_user_assignment_inner(*app, a.id, at(kStart + i));
            ASSERT_TRUE(r) << r.error().display();
            last = *r;
        }
        EXPECT_EQ(last->status, c.status);
        std::vector<std::string> questions;
        // Dismissed asks from earlier cases are skipped. Inserting at the front reverses the order
        // in which the store lists the rest.
        for (const auto& ask : asks())
            if (ask.status == core::AskStatus::Pending) questions.insert(questions.begin(), ask.question);
        EXPECT_EQ(questions, c.questions);
        const auto wakeups = pending_checks(a.id);
        EXPECT_EQ(wakeups.size(), c.reschedule_wakeups);
        for (const auto& w : wakeups) {
            EXPECT_EQ(w.reason, "assignment unmet reschedule");
            // A rescheduled check must lie at least 60 seconds after kStart, whatever delay the
            // case gives, so that an unmet assignment is not checked again at once.
            EXPECT_GE(w.wake_at.seconds_since(at(kStart)), 60);
        }
    }
}

// Goes through the public review call, which takes no time argument, and inspects the ask that the
// default action produces. The options carry side effects bound to this assignment's id, so
// choosing one can act on the right record.
TEST_F(ServiceAssignmentAuthoring, NotifyAskCarriesTheAssignmentOptions) {
    const auto a = saved(input("T", SuccessCondition::ManualMark{}));
    ASSERT_TRUE(app->review_user_assignment(a.id));
    const auto all = asks();
    ASSERT_EQ(all.size(), 1u);
    const auto& ask = all[0];
    EXPECT_EQ(ask.kind, core::AskKind::Nudge);
    EXPECT_EQ(ask.urgency, AskUrgency::Today);
    EXPECT_EQ(ask.origin, core::AskOrigin(core::AskOrigin::Assignment{a.id}));
    ASSERT_EQ(ask.options.size(), 3u);
    EXPECT_EQ(ask.options[0].side_effect, core::SideEffect(core::SideEffect::CompleteAssignment{a.id}));
    // The proposed new time is stored in the option as an absolute time, so it does not shift if
    // the user answers later.
    EXPECT_EQ(ask.options[1].side_effect,
              core::SideEffect(core::SideEffect::RescheduleAssignment{a.id, at(kStart + 86400)}));
    EXPECT_EQ(ask.options[2].key, "dismiss");
    EXPECT_EQ(stored(a.id).history.back().note, "派发提醒询问");
}

// An unmet check with a follow-up action writes a draft and asks for approval. Nothing here is
// sent: the assignment waits for the user, and the ask opens the draft in the compose view.
TEST_F(ServiceAssignmentAuthoring, FollowUpDraftIsWrittenForReview) {
    MailboxDraftDto account;
    account.email = "me@corp.example";
    // The mails below carry the id of this account, which gives the draft a configured mailbox to
    // belong to.
    const std::string mailbox = app->add_mailbox_account(account).value().id;
    // Both mails are older than the assignment. That rules them out as a reply, but they can still
    // serve as the source of a follow-up, and the newer one is chosen.
    mail("evt_old", "vendor@supply.example", "报价", at(kStart - 100), mailbox);
    mail("evt_new", "vendor@supply.example", "报价更新", at(kStart - 10), mailbox);
    const std::string draft_reply =
        R"({"refused":false,"subject":"Re: 报价更新","body":"请尽快确认。","recipients_to":["vendor@supply.example"]})";
    // Both tiers give the same answer as a fallback, so the test does not depend on which of them
    // writes the draft.
    capable.set_fallback(chat_reply(draft_reply));
    fast.set_fallback(chat_reply(draft_reply));

    const auto a = saved(input("T", SuccessCondition::ManualMark{},
                               {UnmetAction::DraftFollowUp{{" Boss@x.example ", "boss@X.EXAMPLE", "nope"}, {}, "语气礼貌"}}));
    auto checked = AgentSteps::review_user_assignment_inner(*app, a.id, at(kStart));
    ASSERT_TRUE(checked) << checked.error().display();
    EXPECT_EQ(checked->status, AssignmentStatus::AwaitingUserResponse);

    const auto drafts = store().list_outgoing_messages(std::nullopt).value();
    ASSERT_EQ(drafts.size(), 1u) << stored(a.id).history.back().note;
    const auto& draft = drafts[0];
    EXPECT_EQ(draft.source_assignment_id, a.id);
    EXPECT_EQ(draft.source_event_id, "evt_new");
    // The recipients come from the action and not from the model, which proposed the vendor. The
    // three entries shrink to one: the first is trimmed, the second is the same address in another
    // case and is dropped with the first spelling kept, and "nope" is no address.
    EXPECT_EQ(draft.recipients_to, std::vector<std::string>{"Boss@x.example"});
    EXPECT_EQ(draft.recipients_cc, std::vector<std::string>{});
    EXPECT_EQ(stored(a.id).history.back().note, "已起草跟进邮件 " + draft.id);

    const auto all = asks();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, core::AskKind::Approval);
    EXPECT_EQ(all[0].question, "嘱托「T」已起好跟进草稿，去审核？");
    ASSERT_EQ(all[0].context_refs.size(), 2u);
    EXPECT_EQ(all[0].context_refs[1].kind, core::ContextKind::OutgoingMessage);
    EXPECT_EQ(all[0].options.at(0).side_effect,
              core::SideEffect(core::SideEffect::OpenDeepLink{"/compose/" + draft.id}));
}

// Covers what the review request contains and how a failed fast tier hands over to the capable one
// within a single check.
TEST_F(ServiceAssignmentAuthoring, AiReviewSendsTheNewestMailAndEscalatesOnce) {
    // Fourteen mails arrive one second apart, and the ids are padded to two digits. With a cap of
    // 12, newest first, the request starts at evt_13 and ends at evt_02; evt_01 and evt_00 are
    // left out.
    for (int i = 0; i < 14; ++i)
        mail(fmt::format("evt_{:02}", i), "vendor@supply.example", fmt::format("报价 {}", i), at(kStart + i));
    const auto a = saved(input("AI 复核", SuccessCondition::AiJudgedSatisfied{"  供应商给出了最终报价  "}));

    // The fast tier fails; the capable tier answers.
    fast.push(test_support::text_reply(500, "overloaded"));
    capable.push(chat_reply(verdict(true)));
    auto checked = AgentSteps::review_user_assignment_inner(*app, a.id, at(kStart + 100));
    ASSERT_TRUE(checked) << checked.error().display();
    EXPECT_EQ(checked->status, AssignmentStatus::Completed);

    // The user message is itself JSON text inside the JSON request, so it has to be parsed a
    // second time. Index 1 is the message that carries the review context.
    const auto sent = nlohmann::json::parse(capable.last_request().json()["messages"][1]["content"].get<std::string>());
    EXPECT_EQ(sent["user_description"], "供应商给出了最终报价");
    ASSERT_EQ(sent["events"].size(), 12u);
    EXPECT_EQ(sent["events"][0]["id"], "evt_13");
    EXPECT_EQ(sent["events"][11]["id"], "evt_02");
    EXPECT_EQ(fast.last_request().header("Authorization"), "Bearer sk-fast");

    const auto runs = store().list_harness_runs(std::nullopt).value();
    // The failed fast attempt and the capable attempt are each recorded as a run. No failure audit
    // follows, because the check as a whole succeeded.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(testing::audits_with_action(*app, "嘱托 AI 复核失败").empty());
    const auto runtime = app->ai_runtime()->clone();
    // Health is counted per tier: the failure is charged to the fast tier and the successful
    // capable tier stays at zero.
    EXPECT_EQ(runtime.fast_health.failure_count, 1u);
    EXPECT_EQ(runtime.capable_health.failure_count, 0u);
}

// A reply the parser rejects must end the check with an error, not count as an unmet condition.
// Otherwise a malformed answer would raise asks or reschedule the assignment.
TEST_F(ServiceAssignmentAuthoring, AiReviewFailureStoresNothingAndIsAudited) {
    {
        // The runtime settings are shared, so they are changed under an exclusive lock. The block
        // ends the lock before the save and the check run.
        std::unique_lock lock(app->ai_runtime()->mutex);
        // This override puts the review on the fast tier. The final assertion, that the capable
        // server got no request, shows that the failure is not passed on to it.
        app->ai_runtime()->info.task_overrides = {
            core::AiTaskOverride{core::HarnessTaskType::ReviewAssignment, core::ModelTier::Fast, false, false}};
    }
    const auto a = saved(input("AI 复核", SuccessCondition::AiJudgedSatisfied{"供应商给出了最终报价"}));
    const auto before = stored(a.id);
    // The word "yes" is a string where a boolean is required. It is refused and not read as true.
    fast.push(chat_reply(R"({"satisfied":"yes","rationale":"x"})"));
    auto r = AgentSteps::review_user_assignment_inner(*app, a.id, at(kStart));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("core: validation error: invalid assignment review output: "))
        << r.error().display();
    // The whole record is compared, so a changed check time or an added history entry would fail
    // here too. The failure is visible in the audit log alone.
    EXPECT_EQ(stored(a.id), before);
    EXPECT_EQ(testing::audits_with_action(*app, "嘱托 AI 复核失败").size(), 1u);
    EXPECT_EQ(capable.request_count(), 0u);
}

// The model call is slow, and the user may edit the assignment while it runs. The verdict then
// belongs to a condition that is no longer current, so it must not overwrite or complete the
// edited record.
TEST_F(ServiceAssignmentAuthoring, AnEditSavedDuringACheckIsKept) {
    const auto a = saved(input("原标题", SuccessCondition::AiJudgedSatisfied{"供应商给出了最终报价"}));
    // The model holds its answer until the edit below is stored.
    auto held = chat_reply(verdict(true));
    held.delay = std::chrono::milliseconds(1500);
    fast.push(held);
    // Written by the check thread and read after join, which makes the result visible here without
    // a lock. The loop below waits until the request has reached the server, so the check has
    // already built its question from the old version when the edit is saved.
    std::optional<AppResult<UserAssignmentDto>> checked;
    std::thread check([&] { checked = AgentSteps::review_user_assignment_inner(*app, a.id, at(kStart)); });
    while (fast.request_count() == 0) std::this_thread::yield();
    auto edit = input("用户改过的标题", SuccessCondition::ManualMark{});
    edit.id = a.id;
    ASSERT_TRUE(app->save_user_assignment(edit));
    check.join();

    // The overtaken check is not an error. It returns the record as edited, still active even
    // though the model answered "satisfied", and raises no completion ask.
    ASSERT_TRUE(checked && *checked) << (checked ? checked->error().display() : "");
    const auto record = stored(a.id);
    EXPECT_EQ(record.title, "用户改过的标题");
    EXPECT_EQ(record.status, AssignmentStatus::Active);
    EXPECT_EQ(record.history.back().note, "用户更新嘱托");
    EXPECT_EQ((*checked)->title, "用户改过的标题");
    EXPECT_TRUE(asks().empty());
}

// Calls the review function directly, without the app around it, so the errors appear without the
// "core: " prefix seen in the other tests.
TEST_F(ServiceAssignmentAuthoring, ReviewCallChecksTheEndpointAndReadsTheReply) {
    auto client = core::default_http_client();
    ASSERT_TRUE(client);
    AssignmentReviewContext context;
    context.assignment_id = "assignment_1";
    context.title = "t";
    context.instruction = "i";
    context.user_description = "供应商给出了最终报价";
    // Longer than the 512 characters of an error body that are quoted, so the expected message
    // ends in 512 letters followed by "...".
    const std::string long_body(600, 'e');
    struct Case {
        std::string name;
        std::string provider;
        std::optional<std::string> key;
        std::string base_suffix;  // appended to the server's base URL
        std::optional<test_support::ScriptedReply> reply;
        std::string expected;  // the error display, or "ok" with the path the request took
    };
    // The provider is trimmed and lowercased before it is compared, which is why " Azure " is
    // reported as "azure". A missing key and a blank key give different messages. A base URL with
    // trailing slashes and one that already ends in the completions path both lead to the same
    // request path. A repeated field is refused and not resolved by taking the last value, since
    // the two verdicts contradict each other.
    const std::vector<Case> cases = {
        {"local provider", " Local ", "sk-review", "", std::nullopt,
         "validation error: assignment review requires a configured model endpoint"},
        {"no key", "openai", std::nullopt, "", std::nullopt,
         "validation error: assignment review endpoint is missing API key"},
        {"other provider", " Azure ", "sk-review", "", std::nullopt,
         "adapter error: assignment review provider is not supported yet: azure"},
        {"blank key", "openai", "  ", "", std::nullopt,
         "validation error: assignment review API key is required"},
        {"capitals accepted, slashes dropped", " OpenAI ", "sk-review", "///", chat_reply(verdict(false)),
         "ok /v1/chat/completions"},
        {"full URL kept", "custom", "sk-review", "/chat/completions/", chat_reply(verdict(true)),
         "ok /v1/chat/completions"},
        {"error body cut", "openai", "sk-review", "", test_support::text_reply(502, long_body),
         fmt::format("adapter error: assignment review API returned HTTP 502: {}...", std::string(512, 'e'))},
        {"blank rationale", "openai", "sk-review", "", chat_reply(verdict(true, "   ")),
         "validation error: assignment review rationale is empty"},
        {"verdict twice", "openai", "sk-review", "",
         chat_reply(R"({"satisfied":true,"satisfied":false,"rationale":"r"})"),
         "validation error: invalid assignment review output: "},
        {"a rationale past its cap", "openai", "sk-review", "",
         chat_reply(verdict(true, std::string(9000, 'r'))),
         "validation error: 模型回复的字段过长，已拒绝：rationale（9000 字节，上限 8192 字节）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that must fail before any request have no reply. Queuing one for them would leave
        // it unused on the server, and the next case would receive it.
        if (c.reply) fast.push(*c.reply);
        RuntimeModelEndpoint endpoint;
        endpoint.provider = c.provider;
        endpoint.base_url = fast.base_url() + c.base_suffix;
        endpoint.model = "small-model";
        endpoint.api_key = c.key;
        auto r = assignment_authoring::review_assignment_with_runtime_endpoint(*client, endpoint, context);
        if (c.expected.starts_with("ok ")) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(fast.last_request().path, c.expected.substr(3));
            EXPECT_EQ(fast.last_request().json()["max_tokens"], 300);
            continue;
        }
        ASSERT_FALSE(r);
        // A prefix is compared because the parser's own detail follows the message in the "verdict
        // twice" case.
        EXPECT_TRUE(r.error().display().starts_with(c.expected)) << r.error().display();
    }
}

// Tests the two steps between a model response and the verdict parser: taking the text out of the
// first choice, then cutting the JSON object out of that text.
TEST_F(ServiceAssignmentAuthoring, ReviewReplyTextAndObject) {
    using nlohmann::json;
    // Places the content at choices[0].message.content and leaves its type open, so a case can
    // pass a string, an array, null or a number.
    const auto reply = [](json content) {
        return json{{"choices", json::array({{{"message", {{"content", std::move(content)}}}}})}};
    };
    struct Case {
        std::string name;
        json reply;
        std::string expected;  // the text, or the error message
        bool ok;
    };
    // Text parts are joined with a newline and entries that are not text objects, such as the 5,
    // are skipped. The newline falls between two JSON members, where whitespace is allowed, so the
    // joined text still parses.
    const std::vector<Case> cases = {
        {"string", reply("{\"a\":1}"), "{\"a\":1}", true},
        {"text parts joined", reply(json::array({{{"text", "{\"satisfied\":true,"}}, 5, {{"text", "\"rationale\":\"r\"}"}}})),
         "{\"satisfied\":true,\n\"rationale\":\"r\"}", true},
        {"no choices", json{{"choices", json::array()}}, "assignment review returned no choices", false},
        {"null content", reply(nullptr), "assignment review returned no content", false},
        {"parts without text", reply(json::array({{{"type", "image"}}})),
         "assignment review content array did not include text", false},
        {"number", reply(3), "unsupported assignment review content shape: 3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = assignment_authoring::first_choice_content(c.reply);
        ASSERT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *r : r.error().message(), c.expected);
    }

    struct Extract {
        std::string text;
        std::string expected;
        bool ok;
    };
    // The object runs from the first opening brace to the last closing one, which keeps the nested
    // object whole and drops the words around it. In "} then {" the closing brace comes before the
    // opening one, so there is no complete object; "none" has no brace at all.
    const std::vector<Extract> extracts = {
        {"  {\"a\":1}  ", "{\"a\":1}", true},
        {"判断如下 {\"a\":{\"b\":1}} 以上", "{\"a\":{\"b\":1}}", true},
        {"none", "assignment review output did not include JSON", false},
        {"} then {", "assignment review output did not include complete JSON", false},
    };
    for (const auto& c : extracts) {
        SCOPED_TRACE(c.text);
        auto r = assignment_authoring::extract_json_object(c.text);
        ASSERT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *r : r.error().message(), c.expected);
    }
}

// Follows a sentence to a pending candidate and then to an assignment. The id of the parsing run
// is carried along, so the assignment can be traced back to the model call it came from.
TEST_F(ServiceAssignmentAuthoring, SentenceBecomesCandidateAndThenAssignment) {
    core::AssignmentCandidateDraft draft;
    draft.title = "周五前跟进报价";
    draft.instruction = "供应商周五前不回就提醒我";
    draft.trigger = core::AssignmentTrigger::At{at(kStart + 3 * 86400)};
    draft.watch_scope = WatchScope::SenderDomain{"supply.example"};
    draft.success_condition = SuccessCondition::ReplyReceived{};
    draft.rationale = "识别到截止时间";
    draft.source_utterance = "周五前供应商不回就提醒我";
    draft.parser_confidence = 0.8f;
    // The model's answer is a serialized draft record. It is queued on the capable server alone,
    // since that is the tier that parses sentences.
    capable.push(chat_reply(core::record_to_text(draft).value()));

    auto parsed = app->parse_assignment_candidate("  周五前供应商不回就提醒我  ");
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->status, core::AssignmentCandidateStatus::Pending);
    const auto runs = store().list_harness_runs(std::nullopt).value();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(parsed->created_by_run_id, runs[0].id);
    EXPECT_EQ(runs[0].event_id, "assignment-authoring");
    // The token usage is marked as estimated, so the test sets a lower bound on the input size and
    // no exact count.
    EXPECT_EQ(runs[0].cost.usage_source, core::UsageSource::Estimated);
    EXPECT_GE(runs[0].cost.input_tokens_uncached, 550u);

    auto approved = app->approve_assignment_candidate(parsed->id);
    ASSERT_TRUE(approved) << approved.error().display();
    EXPECT_EQ(approved->title, "周五前跟进报价");
    // Approval leaves two history entries: the creation at index 0 and, at index 1, the entry that
    // holds the run id.
    EXPECT_EQ(approved->history_len, 2u);
    EXPECT_EQ(stored(approved->id).history[1].run_id, runs[0].id);
    EXPECT_EQ(pending_checks(approved->id).size(), 1u);
    EXPECT_EQ(store().get_assignment_candidate(parsed->id).value()->status, core::AssignmentCandidateStatus::Approved);
}

// Parsing needs a remote model and does not fall back to something simpler. The attempt still
// leaves a failed run and an audit entry, but no candidate.
TEST_F(ServiceAssignmentAuthoring, ParseWithoutAModelIsPausedAndAudited) {
    {
        std::unique_lock lock(app->ai_runtime()->mutex);
        // The "local" provider counts as having no model endpoint. Only the capable tier is
        // changed, because sentence parsing uses that one.
        app->ai_runtime()->info.capable_provider = "local";
    }
    auto r = app->parse_assignment_candidate("提醒我");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "core: validation error: assignment parser requires a configured model endpoint");
    const auto paused = testing::audits_with_action(*app, "嘱托解析暂停");
    ASSERT_EQ(paused.size(), 1u);
    const auto runs = store().list_harness_runs(core::HarnessRunStatus::Failed).value();
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_TRUE(store().list_assignment_candidates(std::nullopt).value().empty());

    auto blank = app->parse_assignment_candidate("   ");
    ASSERT_FALSE(blank);
    // The provider is still "local" here, yet the error is about the blank text, so the input is
    // checked before the endpoint.
    EXPECT_EQ(blank.error().display(), "validation: 嘱托描述不能为空");
}

// A form makes a candidate without a model. The test then takes it through approval, a refused
// second approval, rejection and a new approval.
TEST_F(ServiceAssignmentAuthoring, FormCandidateBecomesOneAssignmentUntilRejectedAndApprovedAgain) {
    auto in = input("表单嘱托", SuccessCondition::ManualMark{});
    struct Case {
        std::string source;
        std::string title;
        std::string instruction;
        std::string expected;
    };
    // The checks run in the order source, title, instruction: the first case has both a blank
    // source and a blank title and reports the source.
    const std::vector<Case> refused = {
        {" ", " ", "x", "validation: 嘱托原文不能为空"},
        {"原文", " ", "x", "validation: 嘱托标题不能为空"},
        {"原文", "t", " ", "validation: 嘱托说明不能为空"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.expected);
        auto bad = in;
        bad.title = c.title;
        bad.instruction = c.instruction;
        auto r = app->create_assignment_candidate(bad, c.source);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.expected);
    }

    auto candidate = app->create_assignment_candidate(in, " 手动填写 ");
    ASSERT_TRUE(candidate) << candidate.error().display();
    // No model run exists for a form, so a fixed marker takes the place of the run id. It is
    // copied into the assignment's history on approval, just as a real run id is.
    EXPECT_EQ(candidate->created_by_run_id, "assignment_candidate:manual");
    EXPECT_EQ(candidate->draft.parser_confidence, 1.0f);
    EXPECT_EQ(candidate->draft.rationale, "用户显式提交的嘱托候选");
    auto first = app->approve_assignment_candidate(candidate->id);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(stored(first->id).history[1].run_id, "assignment_candidate:manual");
    // The candidate and the audit count are kept from before the second approval. The clock then
    // moves 60 seconds, so a rewritten timestamp would show up when the records are compared.
    const auto reviewed = store().get_assignment_candidate(candidate->id).value().value();
    const auto audits = store().list_audit_logs(1000).value().size();

    // An approved candidate already has its assignment: approving it again changes nothing.
    ASSERT_TRUE(clock->advance_seconds(60));
    auto second = app->approve_assignment_candidate(candidate->id);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "validation: 该嘱托候选已经批准过");
    EXPECT_EQ(store().list_user_assignments(std::nullopt).value().size(), 1u);
    EXPECT_EQ(store().get_assignment_candidate(candidate->id).value().value(), reviewed);
    EXPECT_EQ(store().list_audit_logs(1000).value().size(), audits);

    // Rejecting keeps the assignment; a rejected candidate may be approved again, the user having
    // changed their mind.
    auto rejected = app->reject_assignment_candidate(candidate->id);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->status, core::AssignmentCandidateStatus::Rejected);
    EXPECT_TRUE(store().get_user_assignment(first->id).value());
    auto after_rejection = app->approve_assignment_candidate(candidate->id);
    ASSERT_TRUE(after_rejection) << after_rejection.error().display();
    // Approving after a rejection creates a new assignment and does not return the first, which
    // still exists. The candidate then has two assignments, so code must not assume one per
    // candidate.
    EXPECT_NE(after_rejection->id, first->id);
    EXPECT_EQ(store().get_assignment_candidate(candidate->id).value()->status,
              core::AssignmentCandidateStatus::Approved);

    // Both operations report an unknown candidate with the same error.
    for (auto r : {app->approve_assignment_candidate("assignment_candidate_x").error(),
                   app->reject_assignment_candidate("assignment_candidate_x").error()})
        EXPECT_EQ(r.display(), "not found: assignment candidate assignment_candidate_x");
}

}  // namespace
}  // namespace pellora::app
