// The PelChat tools run through the dispatcher over a real store: main paths, argument readings and
// refusals, one table per group.
#include <fmt/format.h>

#include <set>
#include <thread>

#include "assignment.hpp"
#include "decision_item.hpp"
#include "service/chat/steps.hpp"
#include "service/mail/steps.hpp"
#include "service_chat_support.hpp"
#include "thread_line.hpp"

namespace pellora::app {
namespace {

using core::ToolName;
using nlohmann::json;
using testing::ChatFixture;

// Calls the chat tools directly through the dispatcher, with no planner reply involved, and checks
// both the outcome and what it leaves in storage, settings and the audit trail. `ok` and `fail`
// unwrap the outcome that `run` returns and record a test failure when it is of the other kind.
// The session can be varied because body grants and asks belong to one session, while the run id
// stays run_t1 so that rows can be traced to their source. The last test stands apart: it builds
// its own app and runs chat drafting on one thread against outbox edits and sends on others.
class ChatTools : public ChatFixture {
protected:
    core::ToolOutcome run(ToolName tool, json args, std::string session = "chat_s1") {
        return ChatSteps::execute_chat_tool(*app, session, tool, args, "run_t1");
    }
    json ok(ToolName tool, json args, std::string session = "chat_s1") {
        auto out = run(tool, std::move(args), std::move(session));
        const auto* s = std::get_if<core::ToolOutcome::Success>(&out.value);
        if (!s) {
            // Non-fatal: the caller goes on with a null json, so its later checks may fail as
            // well. The first message in the log is the one that tells the cause.
            ADD_FAILURE() << std::get<core::ToolOutcome::Error>(out.value).message;
            return json();
        }
        return s->value;
    }
    // The counterpart of `ok`. After an unexpected success it hands back a default Error, so read
    // the "succeeded" failure before any mismatch in code or message.
    core::ToolOutcome::Error fail(ToolName tool, json args) {
        auto out = run(tool, std::move(args));
        const auto* e = std::get_if<core::ToolOutcome::Error>(&out.value);
        if (!e) {
            ADD_FAILURE() << "succeeded";
            return {};
        }
        return *e;
    }
    core::UserAssignment store_assignment(std::string id, core::AssignmentStatus status) {
        core::UserAssignment a;
        a.id = std::move(id);
        a.title = "跟进合同";
        a.instruction = "每周检查合同进展";
        a.status = status;
        a.created_at = a.updated_at = testing::chat_at(testing::kChatStart - 100);
        // An upsert, so storing the same id twice replaces the assignment.
        EXPECT_TRUE(store().upsert_user_assignment(a));
        return a;
    }
};

TEST_F(ChatTools, RefusalsOfEveryGroup) {
    struct Case {
        std::string name;
        ToolName tool;
        json args;
        std::string code;
        // Compared as a prefix. The malformed assignment input needs this, since its message ends
        // in a colon here and may go on with details of the parse error.
        std::string message;
    };
    // This assignment and focus_1 below must exist, or the cases that edit them would stop at "not
    // found" and never reach the refusals about status and archiving.
    store_assignment("asg_done", core::AssignmentStatus::Completed);
    core::FocusProject focus;
    focus.id = "focus_1";
    focus.title = "合同";
    focus.created_at = focus.updated_at = testing::chat_at(testing::kChatStart);
    ASSERT_TRUE(store().upsert_focus_project(focus));
    // Blank text counts as missing, as the query of two spaces shows. Focus priority and status
    // are lower-cased before they are looked up, so URGENT is reported as urgent, but preference
    // fields are matched with their case, so LanguagePreference is refused. Missing arguments are
    // reported under their camelCase name even when the call used snake_case: event_id is named as
    // eventId.
    const std::vector<Case> cases = {
        {"search blank query",
         ToolName::SearchEmails,
         {{"query", "  "}},
         "validation_error",
         "validation: 缺少参数 query"},
        {"unknown thread",
         ToolName::GetThreadDetail,
         {{"id", "thread_x"}},
         "not_found",
         "not found: thread thread_x"},
        {"unknown mail",
         ToolName::GetMailEventDetail,
         {{"id", "event_x"}},
         "not_found",
         "not found: mail event event_x"},
        {"extract without id",
         ToolName::TriggerExtractDecision,
         {{"event_id", " "}},
         "validation_error",
         "validation: 缺少参数 eventId"},
        {"assignment without content",
         ToolName::CreateAssignment,
         {{"note", "x"}},
         "validation_error",
         "validation: 缺少嘱托内容"},
        {"assignment input not an object",
         ToolName::CreateAssignment,
         {{"input", "text"}},
         "validation_error",
         "validation: 嘱托参数格式错误: "},
        {"edit unknown assignment",
         ToolName::EditAssignment,
         {{"id", "asg_x"}},
         "not_found",
         "not found: assignment asg_x"},
        {"edit reopens a finished assignment",
         ToolName::EditAssignment,
         {{"id", "asg_done"}, {"title", "再来"}},
         "validation_error",
         "validation: 这条嘱托已完成或已取消"},
        {"focus without title", ToolName::CreateFocusProject, json::object(), "validation_error",
         "validation: 缺少焦点标题"},
        {"focus bad priority",
         ToolName::CreateFocusProject,
         {{"title", "t"}, {"priority", "URGENT"}},
         "validation_error",
         "validation: 未知 focus priority: urgent"},
        {"focus bad status",
         ToolName::EditFocusProject,
         {{"id", "focus_1"}, {"status", "Done"}},
         "validation_error",
         "validation: 未知 focus status: done"},
        {"edit cannot archive",
         ToolName::EditFocusProject,
         {{"id", "focus_1"}, {"status", "archived"}},
         "validation_error",
         "validation: edit_focus_project 不能归档焦点"},
        {"edit unknown focus",
         ToolName::EditFocusProject,
         {{"id", "focus_x"}},
         "not_found",
         "not found: focus focus_x"},
        {"memory bad kind",
         ToolName::ProposeMemoryItem,
         {{"title", "t"}, {"summary", "s"}, {"kind", "secret"}},
         "validation_error",
         "validation: 未知 memory kind: secret"},
        {"fresh mail without body",
         ToolName::DraftFreshEmail,
         {{"mailboxId", "mbx"}, {"subject", "s"}, {"to", json::array()}},
         "validation_error",
         "validation: 缺少参数 bodyText"},
        {"fresh mail blank recipient",
         ToolName::DraftFreshEmail,
         {{"mailboxId", "mbx"}, {"subject", "s"}, {"body", "b"}, {"to", {"a@x.example", " "}}},
         "validation_error",
         "validation: to 必须是字符串数组"},
        {"body access bad scope",
         ToolName::RequestBodyAccess,
         {{"scope", "thread"}, {"target", "t"}, {"reason", "r"}},
         "validation_error",
         "validation: 正文授权 scope 只能是 event 或 sender"},
        {"body access unknown mail",
         ToolName::RequestBodyAccess,
         {{"scope", "event"}, {"target", "event_x"}, {"reason", "r"}},
         "not_found",
         "not found: mail event event_x"},
        {"preference not whitelisted",
         ToolName::UpdateUserPreference,
         {{"field", "privacy_level"}, {"value", "low"}},
         "validation_error",
         "validation: PelChat 不能修改该设置字段：privacy_level"},
        {"preference case matters",
         ToolName::UpdateUserPreference,
         {{"field", "LanguagePreference"}, {"value", "en"}},
         "validation_error",
         "validation: PelChat 不能修改该设置字段：LanguagePreference"},
        {"preference boolean as text",
         ToolName::UpdateUserPreference,
         {{"field", "bubble_for_nudges"}, {"value", "true"}},
         "validation_error",
         "validation: bubble_for_nudges 必须是布尔值"},
        {"preference number as text",
         ToolName::UpdateUserPreference,
         {{"field", "bubbleTtlSecondsNow"}, {"value", "5"}},
         "validation_error",
         "validation: bubble ttl 必须是正整数"},
        {"cancel unknown",
         ToolName::CancelAssignment,
         {{"id", "asg_x"}},
         "not_found",
         "not found: assignment asg_x"},
        {"delete unknown memory",
         ToolName::DeleteMemoryItem,
         {{"id", "memory_x"}},
         "not_found",
         "not found: memory memory_x"},
    };
    // All cases share one app, so a refusal that changed something could disturb the cases after
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = fail(c.tool, c.args);
        EXPECT_EQ(e.code, c.code);
        EXPECT_TRUE(e.message.starts_with(c.message)) << e.message;
    }
    // Refused calls must leave no trace: the delete of memory_x writes no audit entry, and the
    // language is still zh-CN although one case asked for en.
    EXPECT_TRUE(testing::audits_with_action(*app, "删除记忆").empty());
    EXPECT_EQ(app->user_settings().language_preference, "zh-CN");
}

TEST_F(ChatTools, QueryToolsReadWhatTheirRulesAllow) {
    // Ten characters over the 120 that a search row shows, so the cut is visible.
    const std::string long_preview(130, 'p');
    auto mail = store_mail("event_1", "年中总结 预算审批");
    mail.body_preview = long_preview;
    // store_mail fills in a summary, so it is cleared here to see the row report null and not some
    // replacement text.
    mail.ai_summary.reset();
    ASSERT_TRUE(store().update_mail_event(mail));
    // With event_1 this makes four mails whose subject matches 预算审批, the figure that the limits
    // below are measured against.
    for (int i = 0; i < 3; ++i) store_mail(fmt::format("event_more_{}", i), "预算审批 附件");

    struct Limit {
        json limit;
        size_t rows;
    };
    // A limit of 0 is raised to 1 and 2 is taken as it is. A negative, a fraction and a number
    // written as text are not errors: they leave all four rows. So does 500, which shows that a
    // large limit is accepted, not where its ceiling lies.
    for (const auto& l : std::vector<Limit>{{0, 1}, {2, 2}, {-3, 4}, {2.5, 4}, {"2", 4}, {500, 4}}) {
        SCOPED_TRACE(l.limit.dump());
        auto r = ok(ToolName::SearchEmails, {{"query", "预算审批"}, {"limit", l.limit}});
        EXPECT_EQ(r["events"].size(), l.rows);
    }
    // Only event_1 has 年中总结 in its subject, so the single row must be the mail edited above.
    auto rows = ok(ToolName::SearchEmails, {{"query", "年中总结"}})["events"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0]["summary"].is_null());
    // 130 characters become the first 120 plus three dots, 123 in all.
    EXPECT_EQ(rows[0]["preview"], std::string(120, 'p') + "...");

    // Detail: metadata only without a grant; the body with a grant of this session only.
    auto before = ok(ToolName::GetMailEventDetail, {{"id", "event_1"}})["event"];
    EXPECT_EQ(before["bodyAccess"], "metadata_only");
    EXPECT_TRUE(before["bodyText"].is_null());
    EXPECT_EQ(before["decision"], "normal");
    // The grant names session chat_s1, the default of `ok`. The same read from chat_other must
    // therefore still get metadata only.
    ASSERT_TRUE(MailSteps::grant_body_access_once(*app, "chat_s1", "event", "event_1"));
    EXPECT_EQ(ok(ToolName::GetMailEventDetail, {{"id", "event_1"}})["event"]["bodyText"],
              "正文 BODY-event_1");
    EXPECT_EQ(ok(ToolName::GetMailEventDetail, {{"id", "event_1"}}, "chat_other")["event"]["bodyAccess"],
              "metadata_only");

    // Memory: active only, by last use else last update, newest first.
    store_memory("m_used", "昨天用过", 5 * 86400, 86400);
    store_memory("m_hour", "一小时前更新", 3600);
    store_memory("m_old", "两天前更新", 2 * 86400);
    // Updated ten seconds ago, so it would head the list if finished items were not filtered out.
    store_memory("m_done", "已完成", 10, std::nullopt, core::MemoryStatus::Done);
    auto items = ok(ToolName::ListMemoryItems, json::object())["items"];
    std::vector<std::string> ids;
    for (const auto& i : items) ids.push_back(i["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"m_hour", "m_used", "m_old"}));
    EXPECT_EQ(ok(ToolName::ListMemoryItems, {{"limit", 1}})["items"].size(), 1u);

    // Audit trail of one target.
    ASSERT_TRUE(PelApp::append_audit(store(), "note", "测试", "x", "target_a"));
    ASSERT_TRUE(PelApp::append_audit(store(), "note", "测试", "y", "target_b"));
    EXPECT_EQ(ok(ToolName::GetAuditTrail, {{"targetId", "target_a"}})["audit"].size(), 1u);
    EXPECT_EQ(ok(ToolName::GetAuditTrail, {{"limit", 1}})["audit"].size(), 1u);
}

TEST_F(ChatTools, ChangesAfterConfirmation) {
    struct Pref {
        std::string field;
        json value;
        // A pointer to member lets one loop read back whichever setting the row changes.
        uint32_t UserSettings::*member;
        uint32_t stored;
    };
    // Numbers out of range are pulled to the nearest bound and not refused: 5 seconds is stored as
    // 30, 99999 as 3600, 0 minutes as 1 and 1000 days as 365. Both the camelCase and the
    // snake_case spelling of a field are accepted.
    const std::vector<Pref> prefs = {
        {"bubbleTtlSecondsNow", 5, &UserSettings::bubble_ttl_seconds_now, 30},
        {"bubble_ttl_seconds_now", 99999, &UserSettings::bubble_ttl_seconds_now, 3600},
        {"nudge_lead_time_today_threshold_minutes", 0, &UserSettings::nudge_lead_time_today_threshold_minutes,
         1},
        {"autoArchiveAnsweredAfterDays", 1000, &UserSettings::auto_archive_answered_after_days, 365},
    };
    for (const auto& p : prefs) {
        SCOPED_TRACE(p.field);
        // The spaces around the name must be trimmed before the lookup. The reply then repeats the
        // field in the spelling the caller used, not in one fixed form.
        auto r = ok(ToolName::UpdateUserPreference, {{"field", " " + p.field + " "}, {"value", p.value}});
        EXPECT_EQ(r, (json{{"field", p.field}, {"updated", true}}));
        EXPECT_EQ(app->user_settings().*p.member, p.stored);
    }
    // For this text field null is a valid value and clears it to an empty string.
    ok(ToolName::UpdateUserPreference, {{"field", "self_introduction"}, {"value", nullptr}});
    EXPECT_EQ(app->user_settings().self_introduction, "");
    // One audit entry for each change: four from the table and one for the cleared introduction,
    // five in all.
    EXPECT_EQ(testing::audits_with_action(*app, "PelChat更新偏好").size(), prefs.size() + 1);

    // Cancelling works on any status and adds one history entry each time.
    store_assignment("asg_1", core::AssignmentStatus::Active);
    for (int i = 1; i <= 2; ++i) {
        auto r = ok(ToolName::CancelAssignment, {{"id", "asg_1"}});
        EXPECT_EQ(r["assignment"]["status"], "dismissed");
        // store_assignment adds no history, so the length equals the number of cancels so far: 1,
        // then 2 for the assignment that is already dismissed.
        EXPECT_EQ(r["assignment"]["historyLen"], i);
    }

    store_memory("memory_1", "周报", 100);
    // The reply carries the title as well as the id, so the chat can still name an item that no
    // longer exists.
    EXPECT_EQ(ok(ToolName::DeleteMemoryItem, {{"id", "memory_1"}}),
              (json{{"deletedMemoryId", "memory_1"}, {"title", "周报"}}));
    // The star opens the storage result. What is tested is the optional inside it, which is empty
    // once the row is gone.
    EXPECT_FALSE(*store().get_memory_item("memory_1"));
    EXPECT_EQ(testing::audits_with_action(*app, "删除记忆").size(), 1u);
}

TEST_F(ChatTools, BodyAccessAskIsReusedWithinItsSessionOnly) {
    store_mail("event_1", "合同");
    // The padded scope must be read as sender, and the reason is far longer than an ask keeps.
    const json args = {
        {"scope", " sender "}, {"target", "boss@corp.example"}, {"reason", std::string(300, 'r')}};
    auto first = ok(ToolName::RequestBodyAccess, args);
    EXPECT_EQ(first["status"], "waiting_for_approval");
    // 300 characters are cut to 96 plus three dots, 99 in all.
    EXPECT_EQ(first["reason"], std::string(96, 'r') + "...");
    // The same session, scope and target give back the ask that is still waiting, so a model that
    // repeats itself does not pile up questions for the user.
    auto again = ok(ToolName::RequestBodyAccess, args);
    EXPECT_EQ(again["askId"], first["askId"]);
    auto other = ok(ToolName::RequestBodyAccess, args, "chat_other");
    EXPECT_NE(other["askId"], first["askId"]);
    // Three calls but two entries, because the reused ask is not audited again.
    EXPECT_EQ(testing::audits_with_action(*app, "等待正文授权").size(), 2u);

    auto ask = store().get_agent_ask(first["askId"].get<std::string>());
    // Two checks in one: the read succeeded, and it found a row. The dereferences below rely on
    // both.
    ASSERT_TRUE(ask && *ask);
    EXPECT_EQ((*ask)->kind, core::AskKind::Approval);
    ASSERT_EQ((*ask)->options.size(), 3u);
    EXPECT_EQ((*ask)->options[0].key, "allow_once");
    // Counted in characters and not bytes, which matters because a Chinese character takes three
    // bytes in UTF-8.
    EXPECT_LE(core::text::char_count((*ask)->question), 200u);

    // For a single mail the question quotes the subject, 合同, and not the id event_1 that the model
    // passed as target.
    auto by_event =
        ok(ToolName::RequestBodyAccess, {{"scope", "event"}, {"target", "event_1"}, {"reason", "看附件"}});
    auto event_ask = store().get_agent_ask(by_event["askId"].get<std::string>());
    ASSERT_TRUE(event_ask && *event_ask);
    EXPECT_EQ((*event_ask)->question, "Pellora需要阅读《合同》的正文，原因：看附件");
}

TEST_F(ChatTools, AuthoringToolsReadLooseArguments) {
    // Memory candidates: defaults, and a model's confidence kept within 0..1.
    struct Memory {
        json confidence;
        float stored;
    };
    // Null stands for "not given" and yields the default 0.8. 0.4 is kept, 7 drops to 1 and -2.5
    // rises to 0.
    for (const auto& m : std::vector<Memory>{{nullptr, 0.8f}, {0.4, 0.4f}, {7, 1.0f}, {-2.5, 0.0f}}) {
        SCOPED_TRACE(m.confidence.dump());
        json args = {{"title", "偏好简短回复"}, {"summary", "老板喜欢短邮件"}};
        // The key is left out altogether for the null row, so that row tests a missing argument
        // and not an explicit null.
        if (!m.confidence.is_null()) args["confidence"] = m.confidence;
        // The outcome is not looked at here; the stored candidates checked below are the evidence.
        run(ToolName::ProposeMemoryItem, args);
    }
    auto candidates = store().list_memory_candidates();
    ASSERT_TRUE(candidates);
    // All four calls share title and summary, so this also shows that equal proposals are not
    // merged.
    ASSERT_EQ(candidates->size(), 4u);
    // A multiset compares the values without relying on the order in which storage lists the
    // candidates.
    std::multiset<float> confidences;
    for (const auto& c : *candidates) {
        EXPECT_EQ(c.kind, core::MemoryKind::Preference);
        EXPECT_EQ(c.proposed_action, core::ProposedMemoryAction::Remember);
        // No mail stands behind a candidate proposed in chat, so the run id with a chat: prefix
        // takes the place of the event id.
        EXPECT_EQ(c.event_id, "chat:run_t1");
        confidences.insert(c.confidence);
    }
    EXPECT_EQ(confidences, (std::multiset<float>{0.8f, 0.4f, 1.0f, 0.0f}));

    // Suggestions: at most four, and only tools that may run from a button.
    json actions = json::array();
    // Not allowed from a button, and placed first on purpose: filtering has to come before the cap
    // of four. Capping first would keep this one and three deletes, and only three would survive
    // the filter.
    actions.push_back({{"label", "看主线"}, {"tool", "list_thread_lines"}});
    for (int i = 0; i < 6; ++i)
        actions.push_back({{"label", fmt::format("删 {}", i)}, {"tool", "delete_memory_item"}});
    auto proposed = ok(ToolName::ProposeActions, {{"actions", actions}})["actions"];
    ASSERT_EQ(proposed.size(), 4u);
    // Delete 0 now leads the list, and an action proposed without args gets an empty object.
    EXPECT_EQ(proposed[0],
              (json{{"args", json::object()}, {"label", "删 0"}, {"tool", "delete_memory_item"}}));
}

TEST_F(ChatTools, ListingsAndFreshDrafts) {
    auto active =
        core::ThreadLine::active("合同进展", "等待对方签字", core::ThreadUrgency::Calm, {"event_1"}, "run_x");
    auto archived =
        core::ThreadLine::active("旧主线", "已结束", core::ThreadUrgency::Calm, {"event_2"}, "run_x");
    // The archived line and the dismissed decision further down must stay out of their listings,
    // while the archived focus and the dismissed assignment must appear in theirs.
    archived.archive();
    ASSERT_TRUE(store().insert_thread_line(active));
    ASSERT_TRUE(store().insert_thread_line(archived));
    auto pending = core::DecisionItem::pending("event_1", "确认预算", "请确认", core::DecisionUrgency::Normal,
                                               std::nullopt, "run_x");
    auto done = core::DecisionItem::pending("event_2", "旧决断", "已处理", core::DecisionUrgency::Normal,
                                            std::nullopt, "run_x");
    done.dismiss();
    ASSERT_TRUE(store().insert_decision_item(pending));
    ASSERT_TRUE(store().insert_decision_item(done));
    core::FocusProject focus;
    focus.id = "focus_old";
    focus.title = "归档焦点";
    focus.status = core::FocusStatus::Archived;
    focus.created_at = focus.updated_at = testing::chat_at(testing::kChatStart);
    ASSERT_TRUE(store().upsert_focus_project(focus));
    store_assignment("asg_1", core::AssignmentStatus::Dismissed);

    struct Case {
        ToolName tool;
        json args;
        std::string key;
        std::vector<std::string> ids;
    };
    // The thread listing also passes limit 0, which must still return one row and not an empty
    // list.
    const std::vector<Case> cases = {
        {ToolName::ListThreadLines, {{"limit", 0}}, "threads", {active.id}},
        {ToolName::ListDecisionItems, json::object(), "decisions", {pending.id}},
        {ToolName::ListFocusProjects, json::object(), "focusProjects", {"focus_old"}},
        {ToolName::ListAssignments, json::object(), "assignments", {"asg_1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<std::string> ids;
        // Kept in a named variable because the loop below walks a reference into it; a temporary
        // used in the range expression could be gone before the first pass.
        const json result = ok(c.tool, c.args);
        for (const auto& item : result[c.key]) ids.push_back(item["id"]);
        EXPECT_EQ(ids, c.ids);
    }
    EXPECT_EQ(ok(ToolName::GetThreadDetail, {{"id", active.id}})["thread"]["title"], "合同进展");

    // A new mail is saved as a draft only, with cleaned recipient lists and the run as its source.
    ASSERT_TRUE(store().upsert_mailbox_account(testing::account("mbx", "me@corp.example", std::nullopt)));
    // bodyText wins when body is given too. The first recipient is trimmed, and the second is
    // dropped as the same address in other case. In cc the number and the blank entry are skipped,
    // leaving one address, whereas a blank entry in `to` is refused outright, as the table of
    // refusals shows.
    auto draft = ok(ToolName::DraftFreshEmail, {{"mailbox_id", "mbx"},
                                                {"subject", "周报"},
                                                {"bodyText", "本周进展"},
                                                {"body", "不用这个"},
                                                {"to", {" a@x.example", "A@x.example"}},
                                                {"cc", {7, " ", "c@x.example"}}})["draft"];
    EXPECT_EQ(draft["status"], "draft");
    EXPECT_EQ(draft["bodyText"], "本周进展");
    EXPECT_EQ(draft["recipientsTo"], (json{"a@x.example"}));
    EXPECT_EQ(draft["recipientsCc"], (json{"c@x.example"}));
    EXPECT_EQ(draft["sourceRunId"], "run_t1");
}

// New drafts written by PelChat inside the batch that stores the turns telling of them, while the outbox
// is edited, deleted from and sent from on other threads: the send claim lock and the store's batch are
// never taken in two orders, so nothing waits for ever (under ThreadSanitizer an order taken both ways
// is reported even when the threads happen not to meet).
TEST(ServiceChatDraftLocks, ChatDraftsCommitWithTheirTurnsWhileTheOutboxIsEditedAndSent) {
    auto app = testing::memory_app();
    ASSERT_TRUE(app);
    // A server that takes no connection: each send claims its message, fails and leaves it to send again.
    auto account = testing::account("mbx_locks", "me@example.com", "pw");
    account.smtp_host = "127.0.0.1";
    // Port 1 on the loopback address normally has no listener, so a connection is refused at once
    // and the rounds stay short.
    account.smtp_port = 1;
    account.smtp_security = core::SmtpSecurity::None;
    ASSERT_TRUE(app->storage()->upsert_mailbox_account(account));

    OutgoingDraftInputDto input;
    input.mailbox_id = account.id;
    input.subject = "周报";
    input.body_text = "本周进展";
    input.recipients_to = {"a@x.example"};
    // Two separate drafts, so the editing thread and the sending thread contend for the locks
    // without changing the same message.
    auto edited = app->save_outgoing_draft(input);
    auto sent = app->save_outgoing_draft(input);
    ASSERT_TRUE(edited && sent);

    constexpr int kRounds = 12;
    auto session = core::ChatSession::active("drafts");
    ASSERT_TRUE(app->storage()->upsert_chat_session(session));

    std::vector<std::thread> threads;
    // Plain variables are enough for these two: only the chat thread writes them, and the test
    // reads them after the join.
    int chat_failures = 0;
    std::string chat_error;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            ChatSuggestedActionRequestDto request;
            request.session_id = session.id;
            request.tool = core::ToolName::DraftFreshEmail;
            request.label = fmt::format("起草 {}", i);
            request.args = {{"mailboxId", account.id},
                            {"subject", fmt::format("会议 {}", i)},
                            {"bodyText", "周五见"},
                            {"to", {"b@x.example"}}};
            auto r = app->run_chat_suggested_action_with_progress(request, nullptr);
            // The post-increment is 0 only at the first failure, so the first error is kept and
            // later ones are just counted.
            if (!r && chat_failures++ == 0) chat_error = r.error().display();
        }
    });
    threads.emplace_back([&] {
        OutgoingDraftInputDto edit = input;
        // Carrying the id makes each save update the existing draft. The spare below is saved from
        // `input`, which has no id, so it becomes a new row that can be deleted.
        edit.id = edited->id;
        for (int i = 0; i < kRounds; ++i) {
            edit.subject = fmt::format("周报 第{}版", i);
            (void)app->save_outgoing_draft(edit);
            auto spare = app->save_outgoing_draft(input);
            if (spare) (void)app->delete_outgoing_message(spare->id);
        }
    });
    threads.emplace_back([&] {
        // The results are dropped because each send is expected to fail. What counts is that it
        // takes the claim and gives it back, leaving the message ready for the next round.
        for (int i = 0; i < kRounds; ++i) (void)app->send_outgoing_message(sent->id);
    });
    // From here on only this thread runs, so the counters and the store can be read in their final
    // state.
    for (auto& t : threads) t.join();

    EXPECT_EQ(chat_failures, 0) << chat_error;
    size_t from_chat = 0;
    const auto messages = app->storage()->list_outgoing_messages(std::nullopt).value();
    // Adds 1 for each message that has a source run. The drafts saved directly through the app
    // must have none, so the sum should be exactly the 12 that the chat wrote.
    for (const auto& m : messages) from_chat += m.source_run_id.has_value();
    EXPECT_EQ(from_chat, static_cast<size_t>(kRounds));
    size_t closing = 0;
    const auto turns = app->storage()->list_chat_turns(session.id).value();
    // Counts the assistant turns with the exact closing sentence. Having 12 of them beside 12 chat
    // drafts shows that no draft was stored without its turn.
    for (const auto& t : turns)
        if (const auto* a = std::get_if<core::ChatContent::AssistantText>(&t.content.value))
            closing += a->text == "已生成一封草稿，等待你审核后手动发送。";
    EXPECT_EQ(closing, static_cast<size_t>(kRounds)) << "every draft is told of";
    // The editor numbers its versions from 0 to 11, so the stored subject must be the one with 11:
    // the last edit was not lost among the other threads' writes.
    EXPECT_EQ(app->storage()->get_outgoing_message(edited->id).value()->subject,
              fmt::format("周报 第{}版", kRounds - 1));
}

}  // namespace
}  // namespace pellora::app
