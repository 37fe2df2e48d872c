// The snapshot and the objects only it and a few list commands carry.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dto/snapshot.hpp"
#include "dto_test_support.hpp"
#include "service/views/decisions.hpp"

namespace pellora::app {
namespace {

using core::MailDecision;
using core::MailEvent;

// The update time is the sole time set here, so it is what appears as lastSeen in the summary
// test.
core::MailboxAccount account(std::string id, std::string email, core::MailboxStatus status) {
    core::MailboxAccount a;
    a.id = std::move(id);
    a.email = std::move(email);
    a.status = status;
    a.updated_at = ts("2026-03-01T08:00:00Z");
    return a;
}

// With no accounts the summary is a placeholder with a paused status, not an error. Otherwise a
// connected account comes first.
TEST(AccountSummary, PrimaryAccount) {
    EXPECT_EQ(text_of(AccountSummary::from_accounts({})),
              R"({"email":"未连接邮箱","provider":"imap","status":"paused","lastSeen":null,"displayName":null})");
    using S = core::MailboxStatus;
    // The connected account has the higher id, so this shows that status outweighs id.
    const std::vector<core::MailboxAccount> one_connected = {account("m2", "b@x", S::Connected),
                                                             account("m1", "a@x", S::Paused)};
    EXPECT_EQ(AccountSummary::from_accounts(one_connected).email, "b@x");
    // With none connected, m1 is expected although it is listed second, so the order of the list
    // does not decide.
    const std::vector<core::MailboxAccount> none_connected = {account("m2", "b@x", S::Paused),
                                                              account("m1", "a@x", S::Error)};
    auto first = AccountSummary::from_accounts(none_connected);
    EXPECT_EQ(first.email, "a@x");
    EXPECT_EQ(text_of(first), R"({"email":"a@x","provider":"imap","status":"error","lastSeen":"2026-03-01T08:00:00Z",)"
                              R"("displayName":null})");
}

// Received, created and updated times are the same, and the decision is pending unless given. The
// mailbox id matches the account that a later test builds, which lets the row find its email.
MailEvent event(std::string id, std::string received, MailDecision decision = MailDecision::Pending) {
    MailEvent e;
    e.id = std::move(id);
    e.mailbox_id = "mailbox_1";
    e.message_uid = "1";
    e.sender = "Alice <alice@example.com>";
    e.subject = "周报";
    e.received_at = ts(received);
    e.created_at = ts(received);
    e.updated_at = ts(received);
    e.decision = decision;
    return e;
}

// The spark has eight hourly slots, oldest first, so an event of age n hours goes to index 7 - n.
// The decision counts are not limited to today: yesterday's ignored event is one of the two
// blocked ones, though it is missing from scannedToday.
TEST(DashboardStats, CountsAndSpark) {
    const Timestamp now = ts("2026-03-01T08:30:00Z");
    // Ages are whole hours cut toward zero from 08:30. 00:31 is 7 h 59 min back, so age 7 and
    // index 0; 00:29 is 8 h 01 min back and falls off. 09:00 is 30 minutes ahead, which cuts to 0,
    // while 09:40 is 70 minutes ahead and gets no slot, yet still counts as scanned today. Allowed
    // is e1, e2 and e7; the pending event is in none of the three decision counts.
    std::vector<MailEvent> events = {
        event("e1", "2026-03-01T08:10:00Z", MailDecision::Important),  // age 0
        event("e2", "2026-03-01T09:00:00Z", MailDecision::Normal),     // less than an hour ahead: age 0
        event("e3", "2026-03-01T07:29:00Z", MailDecision::Protected),  // age 1
        event("e4", "2026-03-01T00:31:00Z", MailDecision::Ignored),    // age 7
        event("e5", "2026-03-01T00:29:00Z", MailDecision::Pending),    // age 8: not in the spark
        event("e6", "2026-02-28T23:00:00Z", MailDecision::Ignored),    // yesterday
        event("e7", "2026-03-01T09:40:00Z", MailDecision::Normal),     // more than an hour ahead
    };
    // Three of these five records are to-dos, one of them done and one a rejected candidate; the
    // expected count is 2.
    std::vector<core::MemoryItem> items(3);
    items[0].kind = core::MemoryKind::Todo;
    items[1].kind = core::MemoryKind::Todo;
    items[1].status = core::MemoryStatus::Done;
    items[2].kind = core::MemoryKind::Risk;
    std::vector<core::MemoryCandidate> candidates(2);
    candidates[0].kind = core::MemoryKind::Todo;
    candidates[0].status = core::MemoryCandidateStatus::Rejected;
    candidates[1].kind = core::MemoryKind::Contact;
    const auto s = DashboardStats::from_records(events, items, candidates, now);
    EXPECT_EQ(text_of(s), R"({"scannedToday":6,"allowed":3,"protected":1,"blocked":2,"generatedTodos":2,)"
                          R"("spark":[1,0,0,0,0,0,1,2]})");
    // A default object already has eight zero slots, so a reader of the text never meets an empty
    // spark.
    EXPECT_EQ(text_of(DashboardStats{}),
              R"({"scannedToday":0,"allowed":0,"protected":0,"blocked":0,"generatedTodos":0,"spark":[0,0,0,0,0,0,0,0]})");
}

// The name before the angle bracket is used once its quotes are removed. If nothing is left, the
// part of the address before the @ stands in, and if that is empty too the input is returned as it
// is.
TEST(SenderDisplayName, Table) {
    // Escaped quotes are decoded before the outer pair is looked at. A name wrapped in escaped
    // quotes therefore loses them, while the pair around PB stays, as it does not enclose the
    // whole name. Single quotes around a whole name go as well, inside double quotes or without
    // them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"alice@example.com", "alice"},
        {"  bob@example.com ", "bob"},
        {"Alice Zhang <alice@example.com>", "Alice Zhang"},
        {"\"Zhang, Alice\" <alice@example.com>", "Zhang, Alice"},
        {"\"\" <carol@example.com>", "carol"},
        {"<dave@example.com>", "dave"},
        {"\"张三\" <z@x.cn>", "张三"},
        {"\"Pavel \\\"PB\\\" Bazika\" <pavel@x.cz>", "Pavel \"PB\" Bazika"},
        {"\"'Pavel Bazika'\" <pavel@x.cz>", "Pavel Bazika"},
        {"'Pavel Bazika' <pavel@x.cz>", "Pavel Bazika"},
        {"\"Pavel\" Bazika <pavel@x.cz>", "Pavel Bazika"},
        {"\"\\\"Pavel Bazika\\\"\" <pavel@x.cz>", "Pavel Bazika"},
        {"@example.com", "@example.com"},
        {"MAILER-DAEMON", "MAILER-DAEMON"},
        {"", ""},
    };
    for (const auto& [sender, name] : cases) {
        SCOPED_TRACE(sender);
        EXPECT_EQ(sender_display_name(sender), name);
    }
}

// The label comes from the decision reason if it has text, and from the privacy level otherwise.
TEST(RuleSourceLabel, Table) {
    struct Case {
        std::optional<std::string> reason;
        core::PrivacyLevel level;
        std::string expected;
    };
    using P = core::PrivacyLevel;
    // The reason is trimmed first. That is why "matched rule " with no name comes back as "matched
    // rule": without its trailing space it no longer starts a rule name. Two known reasons are
    // replaced by fixed labels, and other text passes unchanged. Missing and blank reasons both
    // fall back to the level.
    const std::vector<Case> cases = {
        {"  matched rule 老板邮件  ", P::S3MailHeader, "规则 老板邮件"},
        {"matched rule ", P::S3MailHeader, "matched rule"},
        {"no allow rule matched", P::S3MailHeader, "未匹配规则"},
        {"未发现重要性信号", P::S3MailHeader, "未发现重要信号"},
        {"AI 判断为重要", P::S4MailBody, "AI 判断为重要"},
        {std::nullopt, P::S0Settings, "S0 设置"},
        {"   ", P::S4MailBody, "S4 邮件正文"},
        {std::nullopt, P::C3CloudAttachment, "C3 云端附件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        MailEvent e = event("e", "2026-03-01T08:00:00Z");
        e.decision_reason = c.reason;
        e.privacy_level = c.level;
        EXPECT_EQ(rule_source_label(e), c.expected);
    }
}

// Runs each decision through the row builder with no accounts, reminders, memory or audit entries,
// so the results depend on the decision alone.
TEST(DecisionRows, RuleVerdictAndNotes) {
    struct Case {
        MailDecision decision;
        std::string rule;
        DecisionVerdict verdict;
        bool protected_note;
        bool block_note;
    };
    // A pending mail is listed under "allow" but has no verdict, so the rule by itself does not
    // tell that a mail has been judged. The protected note and the block note go with one decision
    // each and do not appear together.
    const std::vector<Case> cases = {
        {MailDecision::Protected, "protect", DecisionVerdict::None, true, false},
        {MailDecision::Ignored, "block", DecisionVerdict::None, false, true},
        {MailDecision::Important, "allow", DecisionVerdict::Important, false, false},
        {MailDecision::Normal, "allow", DecisionVerdict::Low, false, false},
        {MailDecision::Pending, "allow", DecisionVerdict::None, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        const std::vector<MailEvent> events = {event("e", "2026-03-01T08:00:00Z", c.decision)};
        const auto rows = views::decision_rows_from_storage(events, {}, {}, {}, {});
        // Fatal, because the checks below index the first row.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].rule, c.rule);
        EXPECT_EQ(rows[0].verdict, c.verdict);
        EXPECT_EQ(rows[0].protected_note.has_value(), c.protected_note);
        EXPECT_EQ(rows[0].block_note.has_value(), c.block_note);
    }
}

// Fixes what a row holds when nothing else is known: a placeholder for the mailbox email, null for
// missing values and empty arrays for lists.
TEST(DecisionRows, GoldenRowWithNothingAround) {
    // Half a minute past 23:59 shows that the short time is cut and not rounded, which would carry
    // it into the next day.
    const std::vector<MailEvent> events = {event("event_1", "2026-03-01T23:59:30Z")};
    const auto rows = views::decision_rows_from_storage(events, {}, {}, {}, {});
    EXPECT_EQ(key_count(rows[0]), 36u);
    // The event has neither a reason nor a level set, so ruleSrc here is the label of the default
    // privacy level.
    EXPECT_EQ(text_of(rows[0]),
              R"({"id":"event_1","mailboxId":"mailbox_1","mailboxEmail":"未知邮箱","receivedAt":"2026-03-01T23:59:30Z",)"
              R"("createdAt":"2026-03-01T23:59:30Z","time":"23:59","from":"Alice <alice@example.com>","fromName":"Alice",)"
              R"("subject":"周报","rule":"allow","ruleSrc":"S3 邮件头","verdict":"none","notified":[],)"
              R"("protectedNote":null,"blockNote":null,"aiSummary":null,"aiTodos":[],"aiMemory":null,"preview":null,)"
              R"("bodyText":null,"bodyHtml":null,"recipientsTo":[],"recipientsCc":[],"recipientsToTotal":0,)"
              R"("recipientsCcTotal":0,"bodyAttachments":[],"bodyAttachmentsTotal":0,"bodyCut":false,)"
              R"("usedMemoryIds":[],"usedMemory":[],"aiProcessed":false,"aiProcessedAt":null,"aiTierUsed":null,)"
              R"("aiModelUsed":null,"aiDegradedFromTier":null,"aiDegradeReason":null})");
}

// Gives the builder matching and foreign records of each related kind, to show which of them reach
// the row of event_1.
TEST(DecisionRows, RowFromEverythingAround) {
    MailEvent e = event("event_1", "2026-03-01T08:00:00Z", MailDecision::Important);
    e.decision_reason = "matched rule rule_1";
    e.body_text = "正文";
    e.body_html = "<p>正文</p>";
    e.ai_summary = "总结";
    e.ai_processed_at = ts("2026-03-01T08:01:00Z");
    e.ai_tier_used = "fast";
    e.ai_model_used = "m";
    e.ai_degraded_from_tier = "capable";
    e.ai_degrade_reason = "capable_circuit_open";
    e.recipients_to = {"me@x"};
    e.recipients_cc = {"cc@x"};
    e.body_attachments = {{"attachment_1", "a.pdf", "application/pdf", 10, "2"}};
    // The older event is passed first and event_2 has the same time as event_1. The result must
    // therefore be sorted by time, with a stable order for equal times.
    const std::vector<MailEvent> events = {event("event_0", "2026-03-01T07:00:00Z"), e,
                                           event("event_2", "2026-03-01T08:00:00Z")};

    const std::vector<core::MailboxAccount> accounts = {account("mailbox_1", "me@x", core::MailboxStatus::Connected)};
    // Two reminders belong to event_1 and one to another event, which must not show up. A failed
    // delivery is listed as well as a sent one, in the order given.
    std::vector<core::ReminderTask> reminders(3);
    reminders[0].event_id = "event_1";
    reminders[0].channel = core::ReminderChannel::Bubble;
    reminders[0].status = core::ReminderStatus::Failed;
    reminders[1].event_id = "event_9";
    reminders[2].event_id = "event_1";
    reminders[2].channel = core::ReminderChannel::System;
    reminders[2].status = core::ReminderStatus::Sent;
    // Items whose source is event_1 are split by kind: the to-do goes to aiTodos, and the titles
    // of the contact and the project are joined into aiMemory. The last item comes from another
    // event and so is in neither.
    std::vector<core::MemoryItem> memory(4);
    memory[0] = {};
    memory[0].id = "memory_todo";
    memory[0].kind = core::MemoryKind::Todo;
    memory[0].title = "回复周报";
    memory[0].source_event_id = "event_1";
    memory[1].id = "memory_a";
    memory[1].kind = core::MemoryKind::Contact;
    memory[1].title = "Alice";
    memory[1].source_event_id = "event_1";
    memory[2].id = "memory_b";
    memory[2].kind = core::MemoryKind::Project;
    memory[2].title = "周报项目";
    memory[2].source_event_id = "event_1";
    memory[3].id = "memory_other";
    memory[3].title = "别的";
    memory[3].source_event_id = "event_5";
    // Used memory is taken from an audit entry for this event whose task is classify_importance.
    // The first entry has a different task and is passed over. The second is used, and the third,
    // which also matches, adds nothing.
    std::vector<core::AuditLog> audit(3);
    audit[0].metadata = {{"event_id", "event_1"}, {"task_type", "extract_action"}, {"used_memory_ids", {"memory_x"}}};
    // The number 3 is dropped because it is not a string. memory_gone matches no item, so its id
    // is kept but it has no title: three ids give two titles. memory_other is found by id even
    // though its source is another event.
    audit[1].metadata = {{"event_id", "event_1"},
                         {"task_type", "classify_importance"},
                         {"used_memory_ids", {"memory_other", 3, "memory_gone", "memory_a"}}};
    audit[2].metadata = {{"event_id", "event_1"}, {"task_type", "classify_importance"}, {"used_memory_ids", {"memory_b"}}};

    const auto rows = views::decision_rows_from_storage(events, accounts, reminders, memory, audit);
    // Fatal, because the rows are indexed below.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "event_1");  // newest first, equal times in the given order
    EXPECT_EQ(rows[1].id, "event_2");
    EXPECT_EQ(rows[2].id, "event_0");
    const std::string text = text_of(rows[0]);
    // The to-do has no due date and no priority set, so the text shows the placeholder and "low".
    EXPECT_EQ(text,
              R"({"id":"event_1","mailboxId":"mailbox_1","mailboxEmail":"me@x","receivedAt":"2026-03-01T08:00:00Z",)"
              R"("createdAt":"2026-03-01T08:00:00Z","time":"08:00","from":"Alice <alice@example.com>","fromName":"Alice",)"
              R"("subject":"周报","rule":"allow","ruleSrc":"规则 rule_1","verdict":"important",)"
              R"("notified":["桌面气泡 · 投递失败","OS 原生通知 · 已送达"],"protectedNote":null,"blockNote":null,)"
              R"("aiSummary":"总结","aiTodos":[{"id":"memory_todo","text":"回复周报","from":null,"due":"未设定",)"
              R"("priority":"low","done":false}],"aiMemory":"Alice；周报项目","preview":"正文","bodyText":"正文",)"
              R"("bodyHtml":"<p>正文</p>","recipientsTo":["me@x"],"recipientsCc":["cc@x"],)"
              R"("recipientsToTotal":1,"recipientsCcTotal":1,)"
              R"("bodyAttachments":[{"id":"attachment_1","filename":"a.pdf","mimeType":"application/pdf","sizeBytes":10,)"
              R"("partPath":"2"}],"bodyAttachmentsTotal":1,"bodyCut":false,"usedMemoryIds":["memory_other","memory_gone","memory_a"],"usedMemory":["别的","Alice"],)"
              R"("aiProcessed":true,"aiProcessedAt":"2026-03-01T08:01:00Z","aiTierUsed":"fast","aiModelUsed":"m",)"
              R"("aiDegradedFromTier":"capable","aiDegradeReason":"capable_circuit_open"})");
}

// A stored preview wins over the body text; without one the body text is used and still stays in
// its own field.
TEST(DecisionRows, PreviewFallsBackToTheBodyText) {
    MailEvent both = event("e1", "2026-03-01T08:00:00Z");
    both.body_preview = "预览";
    both.body_text = "正文";
    // One hour older than the other event, so it becomes the second row after sorting.
    MailEvent text_only = event("e2", "2026-03-01T07:00:00Z");
    text_only.body_text = "正文";
    const auto rows = views::decision_rows_from_storage(std::vector<MailEvent>{both, text_only}, {}, {}, {}, {});
    EXPECT_EQ(rows[0].preview, "预览");
    EXPECT_EQ(rows[1].preview, "正文");
    EXPECT_EQ(rows[1].body_text, "正文");
}

// Texts stored in the metadata win. Where they are missing or of the wrong type, the labels are
// derived from the action, the task type and the target.
TEST(AuditEntryDto, MetadataAndLabels) {
    core::AuditLog log;
    log.id = "audit_1";
    log.action = core::AuditAction::HarnessRun;
    log.target_type = core::AuditTargetType::HarnessRun;
    log.target_id = "run_1";
    log.created_at = ts("2026-03-01T23:59:07Z");
    // The category is a number and not text, so it falls back to "note". With no action, emphasis
    // or target stored, the first two come from the labels for the action and the task, and the
    // target is the plain target id.
    log.metadata = {{"category", 3}, {"task_type", "ParseRule"}};
    const auto dto = AuditEntryDto::from(log);
    EXPECT_EQ(text_of(dto), R"({"id":"audit_1","time":"23:59:07","createdAt":"2026-03-01T23:59:07Z","category":"note",)"
                            R"("action":"AI 调用","emphasis":"规则解析","target":"run_1"})");
    // The same object as a JSON value: its keys come out in alphabetical order, where the text
    // above keeps declaration order.
    EXPECT_EQ(value_text_of(dto), R"({"action":"AI 调用","category":"note","createdAt":"2026-03-01T23:59:07Z",)"
                                  R"("emphasis":"规则解析","id":"audit_1","target":"run_1","time":"23:59:07"})");

    // Replaces the whole metadata object, so nothing from the first case is left to fall back on.
    log.metadata = {{"category", "rules"}, {"action", "新建规则"}, {"emphasis", "规则"}, {"target", "老板"}};
    EXPECT_EQ(text_of(AuditEntryDto::from(log)),
              R"({"id":"audit_1","time":"23:59:07","createdAt":"2026-03-01T23:59:07Z","category":"rules",)"
              R"("action":"新建规则","emphasis":"规则","target":"老板"})");

    struct Case {
        nlohmann::json task;
        std::string label;
    };
    // Task names are known in snake case and in Pascal case. Parse_Rule mixes the two and matches
    // neither, so like an unknown task or a number it gets the general label.
    const std::vector<Case> tasks = {{"classify_importance", "邮件分类"}, {"SendNotification", "通知投递"},
                                     {"retrieve_memory", "记忆检索"},    {"compose_reply", "AI 任务"},
                                     {"Parse_Rule", "AI 任务"},          {7, "AI 任务"}};
    for (const auto& c : tasks) {
        SCOPED_TRACE(c.label);
        log.metadata = {{"task_type", c.task}};
        EXPECT_EQ(audit_target_label(log), c.label);
    }
    // Null metadata is not an object, so looking up a key must cope with that and end at the
    // general label.
    log.metadata = nullptr;
    EXPECT_EQ(audit_target_label(log), "AI 任务");
    // For a target that is not a harness run, the emphasis is the label of the target type. The
    // metadata is still null here, so both labels are derived.
    log.target_type = core::AuditTargetType::AssignmentCandidate;
    log.action = core::AuditAction::StorageMigration;
    const auto plain = AuditEntryDto::from(log);
    EXPECT_EQ(plain.emphasis, "嘱托候选");
    EXPECT_EQ(plain.action, "存储迁移");
}

// Leaves the sent time, the channel and the status at their defaults; the tests below set what
// they need.
core::ReminderTask reminder(std::string id, std::string scheduled) {
    core::ReminderTask r;
    r.id = std::move(id);
    r.title = "提醒";
    r.scheduled_at = ts(scheduled);
    return r;
}

// The history is sorted by scheduled time, latest first, and cut to fifty entries.
TEST(NotifyHistory, LatestFiftyScheduledFirst) {
    std::vector<core::ReminderTask> reminders;
    // The hours repeat after 24 entries, so r23 and r47 are both scheduled for 23:00, the latest
    // hour. They must come first and in the order given, which needs a stable sort.
    for (int i = 0; i < 60; ++i)
        reminders.push_back(reminder("r" + std::to_string(i), fmt::format("2026-03-01T{:02}:00:00Z", i % 24)));
    const auto history = notify_history(reminders);
    ASSERT_EQ(history.size(), 50u);
    EXPECT_EQ(history[0].id, "r23");
    EXPECT_EQ(history[1].id, "r47");

    // Scheduled for 08:00 but sent at 23:59: the entry shows the sent time once there is one, and
    // the scheduled time otherwise, as the failed reminder below does.
    core::ReminderTask sent = reminder("r", "2026-03-01T08:00:00Z");
    sent.sent_at = ts("2026-03-01T23:59:00Z");
    sent.status = core::ReminderStatus::Sent;
    EXPECT_EQ(text_of(NotifyHistoryDto::from(sent)),
              R"({"id":"r","time":"03-01 23:59","channel":"桌面气泡","subject":"提醒","status":"已送达","detail":null,)"
              R"("retryCount":0,"canRetry":false})");
    // Carries an error and two earlier tries. The failed entry can still be retried, while the
    // sent one cannot.
    core::ReminderTask failed = reminder("r", "2026-03-01T08:00:00Z");
    failed.channel = core::ReminderChannel::LocalWebhook;
    failed.status = core::ReminderStatus::Failed;
    failed.last_error = "HTTP 500";
    failed.retry_count = 2;
    EXPECT_EQ(text_of(NotifyHistoryDto::from(failed)),
              R"({"id":"r","time":"03-01 08:00","channel":"本地 Webhook","subject":"提醒","status":"投递失败",)"
              R"("detail":"HTTP 500","retryCount":2,"canRetry":true})");
}

// Times in this object end in "+00:00", where the other objects in these tests write "Z".
TEST(NotificationEventDto, OffsetTimes) {
    core::NotificationEvent e;
    e.id = "notification_1";
    e.reminder_id = "reminder_1";
    e.event_id = "event_1";
    e.mailbox_id = "mailbox_1";
    e.sender = "a@x";
    e.channel = "bubble";
    e.shown_at = ts("2026-03-01T08:00:00Z");
    // Set on the event but left out of the expected text, so the object does not pass the snooze
    // time on.
    e.snooze_until = ts("2026-03-01T09:00:00Z");
    EXPECT_EQ(text_of(NotificationEventDto::from(e)),
              R"({"id":"notification_1","reminderId":"reminder_1","eventId":"event_1","mailboxId":"mailbox_1",)"
              R"("sender":"a@x","channel":"bubble","shownAt":"2026-03-01T08:00:00+00:00","respondedAt":null,)"
              R"("userAction":null,"aiRunId":null,"aiScore":null,"aiImportance":null,"aiSummary":null})");
    // Half a second is written as three digits, ".500", while the whole-second time beside it has
    // no fraction.
    e.responded_at = ts("2026-03-01T08:00:30.5Z");
    e.user_action = core::NotificationUserAction::Snoozed;
    e.ai_run_id = "run_1";
    // 0.7 has no exact float value; widened to double it would print as about 0.69999999. The text
    // must give the shortest form for a float, 0.7.
    e.ai_score = 0.7f;
    e.ai_importance = core::Importance::Important;
    e.ai_summary = "重要";
    EXPECT_TRUE(text_of(NotificationEventDto::from(e))
                    .ends_with(R"("shownAt":"2026-03-01T08:00:00+00:00","respondedAt":"2026-03-01T08:00:30.500+00:00",)"
                               R"("userAction":"snoozed","aiRunId":"run_1","aiScore":0.7,"aiImportance":"important",)"
                               R"("aiSummary":"重要"})"));
}

// The values are given in member order, so moving a member of the struct changes what this builds.
// The one-millisecond time must keep its leading zeros, ".001".
TEST(FirstScanSummaryDto, GoldenText) {
    FirstScanSummaryDto f{"mailbox_1", 12, {{"a@x", 5, ts("2026-03-01T08:00:00Z")}}, 2, 1, {"event_1", "event_2"},
                          ts("2026-03-01T08:00:00.001Z")};
    EXPECT_EQ(text_of(f), R"({"accountId":"mailbox_1","scannedCount":12,"topSenders":[{"sender":"a@x","count":5,)"
                          R"("lastSeen":"2026-03-01T08:00:00Z"}],"deadlineHintCount":2,"billOrOtpCount":1,)"
                          R"("maybeMissed":["event_1","event_2"],"generatedAt":"2026-03-01T08:00:00.001Z"})");
}

// Hours run on past a day: 24 hours plus 1 h 05 min gives 25h 5m. Seconds are cut off, and a
// current time before the start gives zero and not a negative value.
TEST(Uptime, HoursAreNotCapped) {
    const Timestamp start = ts("2026-03-01T08:00:00Z");
    EXPECT_EQ(uptime_text(start, ts("2026-03-01T08:00:59Z")), "0h 0m");
    EXPECT_EQ(uptime_text(start, ts("2026-03-02T09:05:00Z")), "25h 5m");
    EXPECT_EQ(uptime_text(start, ts("2026-03-01T07:00:00Z")), "0h 0m");
}

// A nearly empty snapshot must still write its 31 keys, with an empty array, object or null where
// there is no data.
TEST(AppSnapshot, ThirtyOneKeysInOrder) {
    AppSnapshot s;
    s.account = AccountSummary::from_accounts({});
    s.rule_groups = rule_groups_from_rules({}, {}, {}, {});
    s.uptime = "0h 0m";
    s.version = "0.2.2-rc1";
    auto text = reply_text(s);
    ASSERT_TRUE(text);
    auto doc = core::JsonDocument::parse(*text);
    ASSERT_TRUE(doc);
    // The keys are collected in the order they stand in the text. A sorted JSON object would lose
    // that order and the comparison below would prove nothing about it.
    std::vector<std::string> keys;
    for (const auto& m : doc->root().members()) keys.emplace_back(m.key);
    const std::vector<std::string> expected = {
        "account",       "mailboxAccounts", "aiUsage",       "aiRuntimeStatus", "firstScanSummary", "recentHarnessRuns",
        "memoryMetrics", "stats",           "dashboardOverview", "ruleCandidates", "decisions",     "decisionsTotal",
        "decisionsUnprocessed", "ruleGroups",
        "memory",        "channels",        "notifyHistory", "audit",           "settings",         "cloudOn",
        "uptime",        "version",         "threadLines",   "decisionItems",   "decisionItemsTotal", "outgoingMessages", "focusProjects",
        "agentAsks",     "userAssignments", "assignmentCandidates", "activeChatSession"};
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(text->ends_with(R"("userAssignments":[],"assignmentCandidates":[],"activeChatSession":null})"));
    // A scan that has not run is written as an object with zero counts and the epoch as its time,
    // not as null.
    EXPECT_NE(text->find(R"("firstScanSummary":{"accountId":null,"scannedCount":0,"topSenders":[],)"
                         R"("deadlineHintCount":0,"billOrOtpCount":0,"maybeMissed":[],"generatedAt":"1970-01-01T00:00:00Z"})"),
              std::string::npos);
    EXPECT_NE(text->find(R"("channels":[],"notifyHistory":[],"audit":[],"settings":{"email":"")"), std::string::npos);
    EXPECT_EQ(text_of(ChannelDto{"bubble", "bubble", "桌面气泡", "右下角弹出", "已开启", "local", true}),
              R"({"id":"bubble","icon":"bubble","title":"桌面气泡","meta":"右下角弹出","status":"已开启","kind":"local","on":true})");
}

// Many mail rows are written in slices on several threads: the text is the one a single writer gives,
// rows in order, for row counts on both sides of the slicing and on a slice's edge.
TEST(AppSnapshot, ManyDecisionRowsWriteTheSameTextAsOneWriter) {
    // 4095, 4096 and 4097 stand on both sides of the edge and on it. 9001 is two times 4096 plus
    // 809, so it does not divide evenly, and 0 checks the empty list.
    for (size_t count : {0u, 1u, 4095u, 4096u, 4097u, 9001u}) {
        SCOPED_TRACE(count);
        AppSnapshot s;
        s.account = AccountSummary::from_accounts({});
        for (size_t i = 0; i < count; ++i) {
            DecisionRowDto row;
            row.id = fmt::format("event_{}", i);
            // Odd rows hold quotes that need escaping and characters of several bytes, so a fault
            // at the border of two slices would alter the text.
            row.subject = i % 2 ? "预算 \"final\"" : "plain";
            // Lengths run from 0 to 299 and then repeat, so rows differ in size and slices with
            // equal row counts need not have equal byte lengths.
            row.preview = std::string(i % 300, 'x');
            s.decisions.push_back(std::move(row));
        }
        auto text = reply_text(s);
        ASSERT_TRUE(text);
        // The list written by itself is the reference. Searching for it between its own key and
        // the next one proves that no row or comma is added or lost at either end.
        auto rows = reply_text(s.decisions);
        ASSERT_TRUE(rows);
        EXPECT_NE(text->find(R"(,"decisions":)" + *rows + R"(,"decisionsTotal":)"), std::string::npos);
        // Parsing the whole reply shows that the joined text is still valid JSON, beyond the part
        // compared above.
        auto doc = core::JsonDocument::parse(*text);
        ASSERT_TRUE(doc) << doc.error().message;
    }
}

}  // namespace
}  // namespace pellora::app
