// Focus projects with their review wakeups, and the contact memory proposed from thread lines, through
// PelApp over a real in-memory store and a moved clock.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "credential.hpp"
#include "service/agent/assignment_authoring.hpp"
#include "service/agent/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "service_test_support.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using testing::kStart;
using testing::at;

// Tests that save through the app get its validation and wakeup handling, while mail() and line()
// write straight to the store, so that the proposal step finds evidence prepared in advance.
class ServiceFocusAndMemory : public testing::ServiceAppTest {
protected:
    // The id stays unset, so saving the result creates a project; a test that means to update one
    // sets in.id first.
    FocusProjectInputDto project(std::string title, core::FocusPriority priority = core::FocusPriority::Normal,
                                 core::FocusStatus status = core::FocusStatus::Active) {
        FocusProjectInputDto in;
        in.title = std::move(title);
        in.waiting_on = core::WaitingOn::person("王总");
        in.priority = priority;
        in.status = status;
        return in;
    }

    // Asking for Pending wakeups leaves out the ones that were withdrawn or replaced, so the size
    // of the result tells whether exactly one review is live.
    std::vector<core::AgentWakeup> reviews(const std::string& id) {
        return store()
            .list_agent_wakeups_for_target(core::WakeupTargetKind::FocusProject, id, core::WakeupStatus::Pending)
            .value();
    }

    // An ASSERT in a void helper returns from the helper alone: the calling test is marked failed
    // but goes on running.
    void mail(std::string id, std::string sender) {
        core::MailEvent e = testing::mail_event(id, std::move(sender), "s", at(kStart));
        ASSERT_TRUE(store().insert_mail_event(e));
    }

    // The members are mail event ids and are not checked against the stored mails, which lets a
    // test name one that does not exist.
    void line(std::string title, std::vector<std::string> members) {
        auto l = core::ThreadLine::active(std::move(title), "摘要", core::ThreadUrgency::Calm, std::move(members), "run_t");
        ASSERT_TRUE(store().insert_thread_line(l));
    }
};

TEST_F(ServiceFocusAndMemory, KeywordsAreNormalisedAndTheTopLimitHolds) {
    auto in = project(" 季度预算 ", core::FocusPriority::Top);
    // Blank keywords are dropped and the rest are trimmed and compared without case. Of the three
    // spellings of budget the first one, "Budget", survives, and the order is kept.
    in.keywords = {"Budget", "  budget ", "", "BUDGET", "预算"};
    in.desired_outcome = "  ";
    auto saved = app->save_focus_project(in);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(saved->title, "季度预算");
    EXPECT_EQ(saved->keywords, (std::vector<std::string>{"Budget", "预算"}));
    // An optional text of blanks is stored as absent, not as an empty string.
    EXPECT_EQ(saved->desired_outcome, std::nullopt);
    ASSERT_TRUE(app->save_focus_project(project("第二个", core::FocusPriority::Top)));

    // Two active top projects exist by now, so a third is refused. The same project saved as
    // paused goes through, which shows that the limit counts active ones; the refused save leaves
    // no row, hence three in the list.
    auto third = app->save_focus_project(project("第三个", core::FocusPriority::Top));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().display(), "core: validation error: active top focus projects are limited to 2");
    EXPECT_TRUE(app->save_focus_project(project("第三个", core::FocusPriority::Top, core::FocusStatus::Paused)));
    EXPECT_EQ(app->list_focus_projects().value().size(), 3u);

    // The id is looked up exactly as given. Its leading space is not trimmed and shows up as the
    // double space in the error.
    auto missing = project("x");
    missing.id = " focus_x";
    EXPECT_EQ(app->save_focus_project(missing).error().display(), "not found: focus  focus_x");
}

// A review is due 24 hours before the project is. The steps work on one project in order, each
// starting from the wakeups the step before it left behind, so they cannot be reordered freely.
TEST_F(ServiceFocusAndMemory, ReviewWakeupFollowsTheDueTime) {
    struct Step {
        std::string name;
        std::optional<int64_t> due_in;  // seconds from now
        core::FocusStatus status;
        std::optional<int64_t> review_in;  // the one pending review, from now
    };
    // With the 24 hours taken off, 25 gives 1 hour from now, 50 gives 26 and 30 gives 6. For 23
    // the review would lie an hour in the past, so none is set.
    const std::vector<Step> steps = {
        {"23 hours ahead: no review", 23 * 3600, core::FocusStatus::Active, std::nullopt},
        {"25 hours ahead: one an hour from now", 25 * 3600, core::FocusStatus::Active, 3600},
        {"a new due time replaces the old review", 50 * 3600, core::FocusStatus::Active, 26 * 3600},
        {"paused: withdrawn", 50 * 3600, core::FocusStatus::Paused, std::nullopt},
        {"active again", 30 * 3600, core::FocusStatus::Active, 6 * 3600},
        {"due time removed", std::nullopt, core::FocusStatus::Active, std::nullopt},
    };
    // Empty on the first pass, which creates the project; later passes carry its id and update it.
    std::optional<std::string> id;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        auto in = project("评审", core::FocusPriority::Normal, s.status);
        in.id = id;
        if (s.due_in) in.due_at = at(kStart + *s.due_in);
        auto saved = app->save_focus_project(in);
        ASSERT_TRUE(saved) << saved.error().display();
        id = saved->id;
        const auto pending = reviews(*id);
        if (!s.review_in) {
            EXPECT_TRUE(pending.empty());
            continue;
        }
        // A size of one proves that the new review took the place of the old one and was not added
        // beside it.
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].kind, core::WakeupKind::FocusReview);
        EXPECT_EQ(pending[0].wake_at, at(kStart + *s.review_in));
    }
}

TEST_F(ServiceFocusAndMemory, ArchivingKeepsTheFirstArchiveTimeOnSave) {
    auto in = project("归档测试");
    // Three days ahead puts the review two days from now, so there is a pending one for archiving
    // to withdraw.
    in.due_at = at(kStart + 3 * 86400);
    const auto saved = app->save_focus_project(in).value();
    ASSERT_EQ(reviews(saved.id).size(), 1u);
    const auto archived = app->archive_focus_project(saved.id).value();
    EXPECT_EQ(archived.status, "archived");
    EXPECT_EQ(archived.archived_at, at(kStart));
    EXPECT_TRUE(reviews(saved.id).empty());

    // Moving the clock separates a kept archive time (kStart) from a rewritten one (kStart + 100).
    ASSERT_TRUE(clock->advance_seconds(100));
    in.id = saved.id;
    in.status = core::FocusStatus::Archived;
    EXPECT_EQ(app->save_focus_project(in).value().archived_at, at(kStart));
    in.status = core::FocusStatus::Active;
    // Leaving the archived status clears the time, so a later archiving starts afresh.
    EXPECT_EQ(app->save_focus_project(in).value().archived_at, std::nullopt);
    EXPECT_EQ(app->archive_focus_project("focus_x").error().display(), "not found: focus focus_x");
    // The one entry comes from archive_focus_project; neither saving with the archived status nor
    // the failed call for an unknown id adds another.
    EXPECT_EQ(testing::audits_with_action(*app, "归档焦点").size(), 1u);

    // A project that is archived from the start has no earlier time to keep, so it takes the
    // current one.
    const auto created_archived = app->save_focus_project(project("新建即归档", core::FocusPriority::Normal,
                                                                  core::FocusStatus::Archived));
    ASSERT_TRUE(created_archived);
    EXPECT_EQ(created_archived->archived_at, at(kStart + 100));
}

TEST_F(ServiceFocusAndMemory, FocusContextHashFollowsEveryChange) {
    // No projects means no hash at all, which callers must tell apart from the hash of a list.
    EXPECT_EQ(service::focus_context_hash({}).value(), std::nullopt);
    auto first = store().get_focus_project(app->save_focus_project(project("哈希")).value().id).value().value();
    const auto hash = service::focus_context_hash(std::vector{first}).value();
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->size(), 64u);
    // The second save carries the same field values as the first, so the later save time is what
    // has to change the hash.
    ASSERT_TRUE(clock->advance_seconds(1));
    auto in = project("哈希");
    in.id = first.id;
    auto again = store().get_focus_project(app->save_focus_project(in).value().id).value().value();
    EXPECT_NE(service::focus_context_hash(std::vector{again}).value(), hash);
}

TEST_F(ServiceFocusAndMemory, FrequentThreadParticipantsAreProposedOnce) {
    EXPECT_EQ(AgentSteps::propose_thread_participant_memory(*app).value(), 0u);
    // The padded, capitalised first address must count as the same sender as the other two,
    // otherwise alice would have two mails and miss the three she needs.
    for (int i = 0; i < 3; ++i) mail(fmt::format("a{}", i), i == 0 ? " Alice@Corp.Example " : "alice@corp.example");
    mail("b0", "bob@corp.example");
    mail("b1", "bob@corp.example");
    mail("c0", "carol@corp.example");
    mail("c1", "carol@corp.example");
    mail("d0", "dave@corp.example");
    mail("d1", "dave@corp.example");
    mail("blank", "   ");
    // The mail with a blank sender and the id without a mail are both passed over without an
    // error.
    line("报价", {"a0", "a1", "a2", "b0", "c0", "d0", "blank", "missing"});
    // The near misses have two mails each: bob's second line has an empty title, which does not
    // count, and dave's two lines share one title. Carol's titles differ, so she qualifies.
    line("", {"b1"});
    line("合同", {"c1"});
    line("报价", {"d1"});

    auto created = AgentSteps::propose_thread_participant_memory(*app);
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(*created, 2u);  // alice: three mails; carol: two titles
    std::map<std::string, core::MemoryCandidate> by_title;
    const auto listed = store().list_memory_candidates().value();
    for (const auto& c : listed) by_title.emplace(c.title, c);
    ASSERT_TRUE(by_title.contains("alice@corp.example"));
    ASSERT_TRUE(by_title.contains("carol@corp.example"));
    const auto& alice = by_title.at("alice@corp.example");
    EXPECT_EQ(alice.kind, core::MemoryKind::Contact);
    EXPECT_EQ(alice.event_id, "a0");
    // The run id is built from the normalised address and does not name a recorded run.
    EXPECT_EQ(alice.created_by_run_id, "thread_participant:alice@corp.example");
    EXPECT_EQ(alice.summary, "该联系人近期频繁出现在主线「报价」等邮件中，共 3 封证据邮件。");
    EXPECT_FLOAT_EQ(alice.confidence, 0.65f);

    // Already proposed: nothing new; rejected: proposed again; remembered: never.
    EXPECT_EQ(AgentSteps::propose_thread_participant_memory(*app).value(), 0u);
    // Work on a copy, since alice refers into by_title.
    auto rejected = alice;
    rejected.mark_reviewed(core::MemoryCandidateStatus::Rejected);
    ASSERT_TRUE(store().update_memory_candidate(rejected));
    auto remembered = core::MemoryItem::from_candidate(by_title.at("carol@corp.example"), true);
    // The capitals check that a remembered contact is matched without regard to case.
    remembered.title = "CAROL@corp.example";
    ASSERT_TRUE(store().insert_memory_item(remembered));
    // Carol's candidate is rejected too. Left pending it would block her by itself, and the result
    // would say nothing about the memory item; the single new proposal is alice's.
    auto carol = by_title.at("carol@corp.example");
    carol.mark_reviewed(core::MemoryCandidateStatus::Rejected);
    ASSERT_TRUE(store().update_memory_candidate(carol));
    EXPECT_EQ(AgentSteps::propose_thread_participant_memory(*app).value(), 1u);
}

}  // namespace
}  // namespace pellora::app
