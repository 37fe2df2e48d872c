// The assignment, focus-project and rule commands through the router over a real service on an
// in-memory store: argument reading, replies and the service's failure texts.
#include <gtest/gtest.h>

#include "assignment.hpp"
#include "shell_test_support.hpp"
#include "time.hpp"

namespace pellora::desktop {
namespace {

using nlohmann::json;
using testing::RouterFixture;

class AuthoringCommands : public RouterFixture {
protected:
    core::CoreStorage& store() { return *state->app->storage(); }

    static json record_json(const auto& record) { return json::parse(core::record_to_text(record).value()); }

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
    in["id"] = "   ";
    const json saved = ok("cmd_save_user_assignment", {{"input", in}});
    EXPECT_EQ(saved["status"], "active");
    EXPECT_EQ(saved["onUnmetActions"], json::array());
    EXPECT_EQ(ok("cmd_list_user_assignments").size(), 1u);

    auto unknown = assignment_input("x");
    unknown["id"] = "assignment_x";
    EXPECT_EQ(failure("cmd_save_user_assignment", {{"input", unknown}}), "not found: assignment assignment_x");
    auto no_priority = assignment_input("x");
    no_priority.erase("priority");
    EXPECT_TRUE(failure("cmd_save_user_assignment", {{"input", no_priority}})
                    .starts_with("invalid args `input` for command `cmd_save_user_assignment`: missing field `priority`"));

    // A completed assignment comes back unchanged from a check, which runs on the pool.
    auto record = store().get_user_assignment(saved["id"].get<std::string>()).value().value();
    record.complete(std::nullopt, "done");
    ASSERT_TRUE(store().upsert_user_assignment(record));
    const json checked = ok("cmd_review_user_assignment", {{"id", record.id}});
    EXPECT_EQ(checked["status"], "completed");
    EXPECT_EQ(checked["historyLen"], record.history.size());
    EXPECT_EQ(failure("cmd_review_user_assignment", {{"id", "assignment_x"}}), "not found: assignment assignment_x");

    EXPECT_EQ(failure("cmd_create_assignment_candidate", {{"input", assignment_input(" ")}, {"sourceUtterance", " "}}),
              "validation: 嘱托原文不能为空");
    auto with_existing_id = assignment_input("提案");
    with_existing_id["id"] = record.id;
    const json candidate =
        ok("cmd_create_assignment_candidate", {{"input", with_existing_id}, {"sourceUtterance", "手动提案"}});
    EXPECT_EQ(candidate["createdByRunId"], "assignment_candidate:manual");
    EXPECT_EQ(ok("cmd_list_assignment_candidates").size(), 1u);
    const json approved = ok("cmd_approve_assignment_candidate", {{"id", candidate["id"]}});
    EXPECT_NE(approved["id"], record.id);
    EXPECT_EQ(ok("cmd_reject_assignment_candidate", {{"id", candidate["id"]}})["status"], "rejected");
    EXPECT_EQ(failure("cmd_parse_assignment_candidate", {{"utterance", "  "}}), "validation: 嘱托描述不能为空");
}

TEST_F(AuthoringCommands, FocusProjectsAreSavedAndArchived) {
    auto first = focus_input("一号", "top");
    first["id"] = " ";
    const json saved = ok("cmd_save_focus_project", {{"input", first}});
    EXPECT_EQ(saved["keywords"], json::array());
    ok("cmd_save_focus_project", {{"input", focus_input("二号", "top")}});
    EXPECT_EQ(failure("cmd_save_focus_project", {{"input", focus_input("三号", "top")}}),
              "已达到数量上限，请先停用一项后再试。");
    auto bad_date = focus_input("四号");
    bad_date["dueAt"] = "2026-13-01T00:00:00Z";
    EXPECT_TRUE(failure("cmd_save_focus_project", {{"input", bad_date}})
                    .starts_with("invalid args `input` for command `cmd_save_focus_project`"));
    EXPECT_EQ(ok("cmd_list_focus_projects").size(), 2u);

    const json archived = ok("cmd_archive_focus_project", {{"id", saved["id"]}});
    EXPECT_EQ(archived["status"], "archived");
    EXPECT_EQ(ok("cmd_archive_focus_project", {{"id", saved["id"]}})["status"], "archived");
    EXPECT_EQ(failure("cmd_archive_focus_project", {{"id", "focus_x"}}), "not found: focus focus_x");
}

TEST_F(AuthoringCommands, RulesAreWrittenSwitchedImportedAndReviewed) {
    const json rule = ok("cmd_add_rule", {{"draft", {{"kind", "联系人"}, {"value", "boss@corp.example"}, {"result", "allow"}}}});
    EXPECT_EQ(rule["value"], "boss@corp.example");
    EXPECT_EQ(ok("cmd_toggle_rule", {{"id", rule["id"]}}), false);
    EXPECT_EQ(ok("cmd_toggle_rule", {{"id", rule["id"]}}), true);
    EXPECT_EQ(ok("cmd_list_rule_groups").size(), 3u);

    EXPECT_EQ(failure("cmd_import_rules", {{"drafts", json::array()}}), "validation: 没有可导入的规则");
    const json drafts = json::array({{{"kind", "联系人"}, {"value", "a@x.example"}, {"result", "allow"}},
                                     {{"kind", "联系人"}, {"value", " "}, {"result", "allow"}},
                                     {{"kind", "联系人"}, {"value", "c@x.example"}, {"result", "allow"}}});
    EXPECT_EQ(failure("cmd_import_rules", {{"drafts", drafts}}), "validation: 规则内容不能为空");
    EXPECT_EQ(store().list_mail_rules().value().size(), 2u);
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
    EXPECT_TRUE(failure("cmd_approve_rule_candidate", {{"id", candidate.id}, {"edited", edited}})
                    .starts_with("invalid args `edited` for command `cmd_approve_rule_candidate`"));
    const json approved = ok("cmd_approve_rule_candidate", {{"id", candidate.id}, {"edited", nullptr}});
    EXPECT_EQ(approved["sourceCandidateId"], candidate.id);
    EXPECT_EQ(failure("cmd_approve_rule_candidate", {{"id", candidate.id}}), "validation: 该规则候选已经处理过");
    EXPECT_EQ(ok("cmd_reject_rule_candidate", {{"id", candidate.id}})["status"], "rejected");
    EXPECT_EQ(failure("cmd_parse_rule_utterance", {{"utterance", " "}}), "validation: 规则描述不能为空");
}

}  // namespace
}  // namespace pellora::desktop
