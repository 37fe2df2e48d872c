// The assignment, focus-project and rule commands through the router over a real service on an
// in-memory store: argument reading, replies and the service's failure texts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "assignment.hpp"
#include "shell_test_support.hpp"
#include "time.hpp"

namespace pellora::desktop {
namespace {

using nlohmann::json;
using testing::RouterFixture;

// Sends the authoring commands through the router by name and compares each JSON reply or error
// text with the expected one. The fixture's helpers build complete inputs, and a test then adds,
// blanks or removes a field to reach a particular check. Where a test needs a record in a certain
// state, it writes it straight into the store and reads the effect back through commands. Within a
// test the calls build on each other: ids from earlier replies feed later calls, and the expected
// counts include what was saved before.
class AuthoringCommands : public RouterFixture {
protected:
    core::CoreStorage& store() { return *state->app->storage(); }

    // The core writes the record and the text is parsed again, so the inputs carry the core's own
    // field names and not a second copy kept here.
    static json record_json(const auto& record) { return json::parse(core::record_to_text(record).value()); }

    // Leaves out `id`, so a save creates a new assignment. The deadline lies one day (86400
    // seconds) after the call, which keeps it in the future while the test runs.
    json assignment_input(std::string title) {
        const auto deadline = core::time::now().add_seconds(86400).value();
        return json{{"title", std::move(title)},
                    {"instruction", "盯紧回复"},
                    {"trigger", record_json(core::AssignmentTrigger(core::AssignmentTrigger::Before{deadline, 0}))},
                    {"watchScope", record_json(core::WatchScope(core::WatchScope::FromSender{"vendor@x.example"}))},
                    {"successCondition", record_json(core::SuccessCondition(core::SuccessCondition::ReplyReceived{}))},
                    {"priority", "normal"}};
    }

    json focus_input(std::string title, std::string priority = "normal") {
        return json{{"title", std::move(title)},
                    {"waitingOn", {{"kind", "person"}, {"value", "王总"}}},
                    {"priority", std::move(priority)},
                    {"status", "active"}};
    }
};

TEST_F(AuthoringCommands, AssignmentsAreSavedCheckedAndProposed) {
    auto in = assignment_input("跟进报价");
    // An id of blanks counts as no id: the save creates an assignment, where an unknown id such as
    // `assignment_x` below is refused.
    in["id"] = "   ";
    const json saved = ok("cmd_save_user_assignment", {{"input", in}});
    EXPECT_EQ(saved["status"], "active");
    EXPECT_EQ(saved["onUnmetActions"], json::array());
    EXPECT_EQ(ok("cmd_list_user_assignments").size(), 1u);

    auto unknown = assignment_input("x");
    // A save with an id is an update, so an id the store does not hold is an error and no
    // assignment is created under it.
    unknown["id"] = "assignment_x";
    EXPECT_EQ(failure("cmd_save_user_assignment", {{"input", unknown}}), "not found: assignment assignment_x");
    auto no_priority = assignment_input("x");
    no_priority.erase("priority");
    EXPECT_TRUE(failure("cmd_save_user_assignment", {{"input", no_priority}})
                    .starts_with("invalid args `input` for command `cmd_save_user_assignment`: missing field `priority`"));

    // A completed assignment comes back unchanged from a check, which runs on the pool.
    auto record = store().get_user_assignment(saved["id"].get<std::string>()).value().value();
    // Completed through the record itself and written back, so the check below meets an assignment
    // that is already finished.
    record.complete(std::nullopt, "done");
    ASSERT_TRUE(store().upsert_user_assignment(record));
    const json checked = ok("cmd_review_user_assignment", {{"id", record.id}});
    EXPECT_EQ(checked["status"], "completed");
    // Compared with the history as it stood after completion: a check that added an entry of its
    // own would make the two differ.
    EXPECT_EQ(checked["historyLen"], record.history.size());
    EXPECT_EQ(failure("cmd_review_user_assignment", {{"id", "assignment_x"}}), "not found: assignment assignment_x");

    // Title and source utterance are both blank here, and the answer names the utterance.
    EXPECT_EQ(failure("cmd_create_assignment_candidate", {{"input", assignment_input(" ")}, {"sourceUtterance", " "}}),
              "validation: 嘱托原文不能为空");
    auto with_existing_id = assignment_input("提案");
    // The proposal carries the id of the completed assignment, to show below that approval does
    // not write over that record.
    with_existing_id["id"] = record.id;
    const json candidate =
        ok("cmd_create_assignment_candidate", {{"input", with_existing_id}, {"sourceUtterance", "手动提案"}});
    EXPECT_EQ(candidate["createdByRunId"], "assignment_candidate:manual");
    EXPECT_EQ(ok("cmd_list_assignment_candidates").size(), 1u);
    const json approved = ok("cmd_approve_assignment_candidate", {{"id", candidate["id"]}});
    EXPECT_NE(approved["id"], record.id);
    // Rejecting is accepted even after the approval above, and the reply carries the new status.
    EXPECT_EQ(ok("cmd_reject_assignment_candidate", {{"id", candidate["id"]}})["status"], "rejected");
    EXPECT_EQ(failure("cmd_parse_assignment_candidate", {{"utterance", "  "}}), "validation: 嘱托描述不能为空");
}

TEST_F(AuthoringCommands, FocusProjectsAreSavedAndArchived) {
    auto first = focus_input("一号", "top");
    // As with assignments, a blank id means a new project.
    first["id"] = " ";
    const json saved = ok("cmd_save_focus_project", {{"input", first}});
    EXPECT_EQ(saved["keywords"], json::array());
    ok("cmd_save_focus_project", {{"input", focus_input("二号", "top")}});
    // Two projects of priority `top` are already active, so a third is refused with the limit's
    // text.
    EXPECT_EQ(failure("cmd_save_focus_project", {{"input", focus_input("三号", "top")}}),
              "已达到数量上限，请先停用一项后再试。");
    auto bad_date = focus_input("四号");
    // Month 13 is no date, so the call fails while its arguments are read and no project is saved.
    bad_date["dueAt"] = "2026-13-01T00:00:00Z";
    EXPECT_TRUE(failure("cmd_save_focus_project", {{"input", bad_date}})
                    .starts_with("invalid args `input` for command `cmd_save_focus_project`"));
    // Only the first two saves count; the refused third and fourth left nothing behind.
    EXPECT_EQ(ok("cmd_list_focus_projects").size(), 2u);

    const json archived = ok("cmd_archive_focus_project", {{"id", saved["id"]}});
    EXPECT_EQ(archived["status"], "archived");
    // Archiving again is no error: the reply is the same as the first time, while an unknown id is
    // refused.
    EXPECT_EQ(ok("cmd_archive_focus_project", {{"id", saved["id"]}})["status"], "archived");
    EXPECT_EQ(failure("cmd_archive_focus_project", {{"id", "focus_x"}}), "not found: focus focus_x");
}

TEST_F(AuthoringCommands, RulesAreWrittenSwitchedImportedAndReviewed) {
    const json rule = ok("cmd_add_rule", {{"draft", {{"kind", "联系人"}, {"value", "boss@corp.example"}, {"result", "allow"}}}});
    EXPECT_EQ(rule["value"], "boss@corp.example");
    // The reply is the rule's state after the switch. A new rule starts switched on, so the first
    // call gives false and the second true.
    EXPECT_EQ(ok("cmd_toggle_rule", {{"id", rule["id"]}}), false);
    EXPECT_EQ(ok("cmd_toggle_rule", {{"id", rule["id"]}}), true);
    EXPECT_EQ(ok("cmd_list_rule_groups").size(), 3u);

    EXPECT_EQ(failure("cmd_import_rules", {{"drafts", json::array()}}), "validation: 没有可导入的规则");
    const json drafts = json::array({{{"kind", "联系人"}, {"value", "a@x.example"}, {"result", "allow"}},
                                     {{"kind", "联系人"}, {"value", " "}, {"result", "allow"}},
                                     {{"kind", "联系人"}, {"value", "c@x.example"}, {"result", "allow"}}});
    EXPECT_EQ(failure("cmd_import_rules", {{"drafts", drafts}}), "validation: 规则内容不能为空");
    // The import is not all or nothing. The blank second draft ends it with an error, but the
    // first draft stays stored: with the rule added above that makes 1 + 1 = 2, and the third
    // draft is not reached.
    EXPECT_EQ(store().list_mail_rules().value().size(), 2u);
    // The reply is the number of rules imported; a draft equal to a rule already stored still
    // counts.
    EXPECT_EQ(ok("cmd_import_rules", {{"drafts", json::array({drafts[0]})}}), 1);

    core::RuleCandidateDraft draft;
    draft.predicate.sender = "alerts@bank.example";
    draft.result = core::RuleResult::Protect;
    draft.action = core::RuleAction::NotifyOnly;
    draft.rationale = "只提醒";
    draft.source_utterance = "银行提醒只通知";
    auto candidate = core::RuleCandidate::from_draft("run_x", draft);
    ASSERT_TRUE(store().insert_rule_candidate(candidate));
    json edited = {{"predicate", {{"subjectContains", json::array()}, {"sender", "alerts@bank.example"}}},
                   {"result", "protect"},
                   {"action", "notify"},
                   {"rationale", "只提醒"},
                   {"priority", 90},
                   {"sourceUtterance", "银行提醒只通知"}};
    // An edited draft that cannot be read is an argument error, raised before the candidate is
    // touched: the same candidate can still be approved next.
    EXPECT_TRUE(failure("cmd_approve_rule_candidate", {{"id", candidate.id}, {"edited", edited}})
                    .starts_with("invalid args `edited` for command `cmd_approve_rule_candidate`"));
    // A null `edited` means no changes, so the draft is approved as stored.
    const json approved = ok("cmd_approve_rule_candidate", {{"id", candidate.id}, {"edited", nullptr}});
    EXPECT_EQ(approved["sourceCandidateId"], candidate.id);
    // Leaving `edited` out reads the same as null; the call gets as far as the candidate, which
    // can be approved only once.
    EXPECT_EQ(failure("cmd_approve_rule_candidate", {{"id", candidate.id}}), "validation: 该规则候选已经处理过");
    EXPECT_EQ(ok("cmd_reject_rule_candidate", {{"id", candidate.id}})["status"], "rejected");
    EXPECT_EQ(failure("cmd_parse_rule_utterance", {{"utterance", " "}}), "validation: 规则描述不能为空");
}

// The first scan proposes one rule per frequent sender: past the snapshot's 200, every candidate is
// reached by its pages, each group counted by the store, and the read is off the calling thread.
TEST_F(AuthoringCommands, CandidatePagesReachEveryCandidateOfTheirGroup) {
    std::set<std::string> system;
    for (int n = 0; n < 205; ++n) {
        core::RuleCandidateDraft draft;
        draft.predicate.sender = fmt::format("noreply{}@shop.example", n);
        draft.result = core::RuleResult::Protect;
        draft.action = core::RuleAction::NotifyOnly;
        // The run id decides the group: candidates of this run are listed under origin `system`,
        // those of `run_x` under `user`.
        auto c = core::RuleCandidate::from_draft("first_scan_sender_cluster", draft);
        system.insert(c.id);
        ASSERT_TRUE(store().insert_rule_candidate(c));
    }
    core::RuleCandidateDraft own;
    own.predicate.sender = "boss@corp.example";
    ASSERT_TRUE(store().insert_rule_candidate(core::RuleCandidate::from_draft("run_x", own)));
    for (const char* title : {"盯供应商", "等报价"}) {
        core::AssignmentCandidate c;
        c.id = fmt::format("ac_{}", title);
        c.draft.title = title;
        c.draft.instruction = "盯紧回复";
        c.created_by_run_id = "run_x";
        c.created_at = core::time::now();
        ASSERT_TRUE(store().insert_assignment_candidate(c));
    }
    // There are 206 rule candidates by now, 205 from the scan and one of the user's, and the
    // snapshot stops at 200.
    EXPECT_EQ(ok("cmd_snapshot")["ruleCandidates"].size(), 200u);

    std::set<std::string> reached;
    // The offset grows by what each page really held: 0, then 200, then 205, where an empty page
    // ends the loop. A fixed step would skip candidates if a page came back shorter than asked.
    for (uint64_t offset = 0;;) {
        const json page = ok("cmd_list_candidate_page",
                             {{"query", {{"origin", "system"}, {"offset", offset}, {"limit", 200}}}});
        EXPECT_EQ(page["total"], 205);
        for (const auto& c : page["ruleCandidates"]) reached.insert(c["id"].get<std::string>());
        EXPECT_EQ(page["assignmentCandidates"], json::array());
        if (page["ruleCandidates"].empty()) break;
        offset += page["ruleCandidates"].size();
    }
    // Comparing sets of ids shows that none is missing and that the user's own candidate did not
    // slip in.
    EXPECT_EQ(reached, system);

    struct Case {
        const char* name;
        json query;
        uint64_t total;
        size_t shown;
    };
    // `total` counts the whole group whatever the page shows. With offset 1 the two assignment
    // candidates give a total of 2 and one shown.
    const std::vector<Case> cases = {
        {"every key left out: the pending rule candidates, a page of 50", json::object(), 206, 50},
        {"the user's own", {{"kind", "rule"}, {"origin", "user"}}, 1, 1},
        {"a page past 200 is cut to 200", {{"limit", 900}}, 206, 200},
        {"another status", {{"status", "rejected"}}, 0, 0},
        {"the assignment candidates", {{"kind", "assignment"}, {"offset", 1}}, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json page = ok("cmd_list_candidate_page", {{"query", c.query}});
        EXPECT_EQ(page["total"], c.total);
        // A reply has both lists and a query fills one kind, so the sum is the length of the page.
        EXPECT_EQ(page["ruleCandidates"].size() + page["assignmentCandidates"].size(), c.shown);
    }
    EXPECT_EQ(ok("cmd_list_candidate_page", {{"query", {{"origin", "user"}}}})["ruleCandidates"][0]["draft"]["predicate"]["sender"],
              "boss@corp.example");
    // Unknown words are refused by name; they are not taken as a filter that matches nothing.
    EXPECT_EQ(failure("cmd_list_candidate_page", {{"query", {{"kind", "memory"}}}}), "validation: 未知的候选类型：memory");
    EXPECT_EQ(failure("cmd_list_candidate_page", {{"query", {{"status", "lost"}}}}), "validation: 未知的候选状态：lost");
    EXPECT_EQ(failure("cmd_list_candidate_page", {{"query", {{"origin", "cloud"}}}}), "validation: 未知的候选来源：cloud");
    // The keys inside `query` may be left out, but `query` itself may not.
    EXPECT_FALSE(failure("cmd_list_candidate_page", json::object()).empty());

    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::thread::id> replied_on;
    ASSERT_TRUE(router.dispatch("cmd_list_candidate_page", app::CommandPayload::json({{"query", json::object()}}),
                                [&](CommandReply r) {
                                    EXPECT_TRUE(r.has_value());
                                    std::lock_guard lock(mutex);
                                    replied_on = std::this_thread::get_id();
                                    // Notified while the lock is held: the waiting test cannot
                                    // return and destroy the condition variable before this call
                                    // is over.
                                    done.notify_all();
                                }));
    std::unique_lock lock(mutex);
    // The predicate also covers a reply that came before the wait began, when the notification
    // would have been missed.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return replied_on.has_value(); }));
    EXPECT_NE(*replied_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace pellora::desktop
