// The three delivery adapters: bubbles from stored mail, desktop notifications through a real
// notification service on a private session bus, and group-bot messages to a loopback bot.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pel_core.hpp"
#include "dto_test_support.hpp"
#include "event.hpp"
#include "fake_openai_server.hpp"
#include "harness.hpp"
#include "peers.hpp"
#include "service/notify/delivery.hpp"
#include "service/notify/group_bot.hpp"
#include "session_bus.hpp"
#include "storage/sqlite.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using core::NotificationOutcome;
using core::NotificationPayload;

// Drives the three delivery adapters directly with a hand-made payload and checks both what goes
// out and what comes back as a receipt or an error. Bubbles are built from mails and runs in an
// in-memory store and caught by the recording publisher. Desktop notifications go first to a
// scripted notifier, then over a private session bus to a mock daemon, including a restart, markup
// and a missing service. Webhook messages go over HTTP to a loopback server that plays the bot.
class RecordingPublisher final : public core::BubblePublisher {
public:
    core::CoreResult<void> publish(const core::BubbleSpec& bubble) override {
        std::lock_guard guard(lock_);
        // Recorded before the failure check, so a bubble is kept here even when the publisher then
        // reports an error.
        bubbles.push_back(bubble);
        if (fail) return std::unexpected(core::CoreError::adapter("bubble window gone"));
        return {};
    }
    std::vector<core::BubbleSpec> bubbles;
    bool fail = false;

private:
    std::mutex lock_;
};

// Gives the same prepared answer to each call and keeps the drafts it was given, so a test can
// check the translation in both directions.
class ScriptedNotifier final : public core::DesktopNotifier {
public:
    // The answer may be an outcome or an error, which lets a test tell a notification that was not
    // shown from a notifier that broke.
    explicit ScriptedNotifier(core::CoreResult<NotificationOutcome> answer) : answer_(std::move(answer)) {}
    core::CoreResult<NotificationOutcome> notify(const core::NotificationDraft& draft) override {
        drafts.push_back(draft);
        return answer_;
    }
    std::vector<core::NotificationDraft> drafts;

private:
    core::CoreResult<NotificationOutcome> answer_;
};

// The engine wants a classifier; these tests never classify.
class UnusedClassifier final : public core::ImportanceClassifier {
public:
    // Returns an error instead of a made-up result, so a test that did reach classification would
    // not pass unnoticed on invented data.
    core::CoreResult<core::ClassificationResult> classify(const core::ClassificationInput&) const override {
        return std::unexpected(core::CoreError::classification("not used here"));
    }
    std::string_view provider_name() const override { return "none"; }
    std::string model_label(const core::ClassificationInput&) const override { return "none"; }
    bool uses_remote_ai() const override { return false; }
};

// The event id is the part that varies: it decides whether the adapter finds a stored mail. Title
// and body are fixed, and the title reappears as the bubble's subject when there is no such mail.
NotificationPayload payload_for(std::string event_id) {
    NotificationPayload p;
    p.reminder_id = "reminder_1";
    p.event_id = std::move(event_id);
    p.title = "提醒标题";
    p.body = "提醒正文";
    p.metadata = {{"channel", "bubble"}};
    return p;
}

class ServiceBubbleAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = core::SqliteStorage::open_in_memory();
        ASSERT_TRUE(opened) << opened.error().display();
        store = std::shared_ptr<core::CoreStorage>(std::move(*opened));
        // The tables have to exist before a test stores its first mail or run.
        ASSERT_TRUE(store->run_migrations());
    }
    // Sender, subject and mailbox are the same for each mail, so differences between bubbles come
    // from the decision, the privacy level and the summary.
    void store_mail(std::string id, core::MailDecision decision, core::PrivacyLevel level,
                    std::optional<std::string> summary) {
        core::MailEvent e;
        e.id = std::move(id);
        e.mailbox_id = "mailbox_a";
        // Reuses the event id as the message uid, which keeps the uids apart within the one
        // mailbox.
        e.message_uid = e.id;
        e.sender = "boss@example.com";
        e.subject = "季度预算";
        e.decision = decision;
        e.privacy_level = level;
        e.ai_summary = std::move(summary);
        ASSERT_TRUE(store->insert_mail_event(e));
    }
    // Stores a finished, successful run. The start time is the value that matters to the tests,
    // and the input hash repeats the run id so that no two runs share one.
    void store_run(std::string id, std::string event_id, core::HarnessTaskType type, std::string started) {
        core::HarnessRun run;
        run.id = std::move(id);
        run.event_id = std::move(event_id);
        run.task_type = type;
        run.status = core::HarnessRunStatus::Succeeded;
        run.input_hash = run.id;
        run.started_at = ts(started);
        run.finished_at = ts(started);
        ASSERT_TRUE(store->insert_harness_run(run));
    }

    std::shared_ptr<core::CoreStorage> store;
    std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
};

TEST_F(ServiceBubbleAdapterTest, BubbleShowsWhatTheMailAllows) {
    using core::MailDecision;
    using core::PrivacyLevel;
    // The four mails separate the rules for a bubble. The protected one has a summary that may be
    // shown but no importance; the attachment one has an importance but a summary that must be
    // held back; the blank summary has to count as none.
    store_mail("event_important", MailDecision::Important, PrivacyLevel::S4MailBody, "要点：预算超支");
    store_mail("event_protected", MailDecision::Protected, PrivacyLevel::S4MailBody, "受保护");
    store_mail("event_attachment", MailDecision::Normal, PrivacyLevel::S5Attachment, "附件摘要");
    store_mail("event_blank", MailDecision::Pending, PrivacyLevel::S4MailBody, "   ");
    // Three runs of one mail show which one the bubble names. run_other started last, at 10:00,
    // but is no classification, so the answer is run_new from 09:00 and not run_old from 08:00.
    store_run("run_old", "event_important", core::HarnessTaskType::ClassifyImportance, "2026-03-01T08:00:00Z");
    store_run("run_new", "event_important", core::HarnessTaskType::ClassifyImportance, "2026-03-01T09:00:00Z");
    store_run("run_other", "event_important", core::HarnessTaskType::ExtractAction, "2026-03-01T10:00:00Z");

    struct Case {
        std::string event_id;
        std::string subject;
        std::string sender;
        std::optional<core::Importance> importance;
        std::optional<std::string> summary;
        std::optional<std::string> run;
    };
    // The importance comes from the decision: Important and Normal carry over, Protected and
    // Pending give none. No mail is stored for manual-event_x, so its bubble falls back to the
    // title of the payload and an empty sender.
    const std::vector<Case> cases = {
        {"event_important", "季度预算", "boss@example.com", core::Importance::Important, "要点：预算超支", "run_new"},
        {"event_protected", "季度预算", "boss@example.com", std::nullopt, "受保护", std::nullopt},
        {"event_attachment", "季度预算", "boss@example.com", core::Importance::Normal, std::nullopt, std::nullopt},
        {"event_blank", "季度预算", "boss@example.com", std::nullopt, std::nullopt, std::nullopt},
        {"manual-event_x", "提醒标题", "", std::nullopt, std::nullopt, std::nullopt},
    };
    // One adapter serves all the cases, and its 12000 has to turn up as the dismiss time of each
    // bubble.
    BubbleNotificationAdapter adapter(store, publisher, 12000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event_id);
        auto receipt = adapter.send(payload_for(c.event_id));
        ASSERT_TRUE(receipt) << receipt.error().display();
        ASSERT_FALSE(publisher->bubbles.empty());
        // The last recorded bubble belongs to the send just made. The reference is taken anew in
        // each round because the next push may move the vector's contents.
        const auto& bubble = publisher->bubbles.back();
        EXPECT_EQ(bubble.subject, c.subject);
        EXPECT_EQ(bubble.sender, c.sender);
        // The mailbox comes from the stored mail as well, so an empty sender goes together with an
        // empty mailbox id.
        EXPECT_EQ(bubble.mailbox_id, c.sender.empty() ? "" : "mailbox_a");
        EXPECT_EQ(bubble.importance, c.importance);
        EXPECT_EQ(bubble.ai_summary, c.summary);
        EXPECT_EQ(bubble.ai_run_id, c.run);
        EXPECT_EQ(bubble.reminder_id, "reminder_1");
        EXPECT_EQ(bubble.auto_dismiss_ms, 12000u);
        EXPECT_TRUE(bubble.actions.empty());
        EXPECT_FALSE(bubble.ask_id || bubble.sender_label || bubble.importance_score);
        // One id links three things: the receipt, the published bubble and the notification event
        // that is looked up by it next.
        EXPECT_EQ(receipt->delivery_id, bubble.bubble_id);

        auto shown = store->get_notification_event(bubble.bubble_id);
        // The outer check is for a storage error, the inner one for a missing row.
        ASSERT_TRUE(shown && *shown);
        EXPECT_EQ((*shown)->channel, "bubble");
        EXPECT_EQ((*shown)->event_id, c.event_id);
        EXPECT_EQ((*shown)->ai_run_id, c.run);
        EXPECT_EQ((*shown)->ai_importance, c.importance);
    }
}

TEST_F(ServiceBubbleAdapterTest, PublishFailureKeepsTheRecordedShowing) {
    publisher->fail = true;
    BubbleNotificationAdapter adapter(store, publisher, 12000);
    auto receipt = adapter.send(payload_for("manual-event_y"));
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error().display(), "adapter error: bubble window gone");
    auto events = store->list_notification_events_for_event("manual-event_y");
    ASSERT_TRUE(events);
    // The event is in storage although publishing failed. A recorded showing therefore does not
    // prove that the bubble appeared.
    EXPECT_EQ(events->size(), 1u);
}

TEST(ServiceDesktopAdapter, OutcomesBecomeReceiptsOrAdapterErrors) {
    struct Case {
        std::string name;
        core::CoreResult<NotificationOutcome> answer;
        std::optional<std::string> error;  // none: delivered
    };
    // A failure becomes one adapter error with code and message joined by a colon. A skipped
    // notification counts as an error too, so it cannot pass for a delivery. An error of the
    // notifier itself keeps its own kind and is not wrapped as an adapter error.
    const std::vector<Case> cases = {
        {"delivered", NotificationOutcome::delivered("toast_1"), std::nullopt},
        {"failed", NotificationOutcome::failed("os_notification_failed", "ServiceUnknown"),
         "adapter error: os_notification_failed: ServiceUnknown"},
        {"skipped", NotificationOutcome::skipped("quiet hours"), "adapter error: skipped: quiet hours"},
        {"error passes unchanged", std::unexpected(core::CoreError::storage("disk")), "storage error: disk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new notifier for each case, so exactly one draft is expected after one send.
        auto notifier = std::make_shared<ScriptedNotifier>(c.answer);
        DesktopNotificationAdapter adapter(notifier);
        auto receipt = adapter.send(payload_for("event_1"));
        ASSERT_EQ(notifier->drafts.size(), 1u);
        // The link in the draft is made from the reminder id, not from the event id that the
        // payload also carries.
        EXPECT_EQ(notifier->drafts[0], (core::NotificationDraft{"提醒标题", "提醒正文", "pellora://reminders/reminder_1",
                                                                core::NotificationCategory::Reminder}));
        if (!c.error) {
            ASSERT_TRUE(receipt);
            EXPECT_EQ(receipt->delivery_id, "toast_1");
        } else {
            ASSERT_FALSE(receipt);
            EXPECT_EQ(receipt.error().display(), *c.error);
        }
    }
}

TEST(ServiceDesktopNotifier, SummaryBodyAndApplicationNameReachTheService) {
    // The bus comes first, since the mock daemon and the notifier have to meet on it.
    PELLORA_REQUIRE_PEER(testing::PrivateSessionBus::get().missing());
    testing::NotificationDaemonMock daemon;
    PELLORA_REQUIRE_PEER(daemon.missing());
    SystemDesktopNotifier notifier;
    auto outcome = notifier.notify({"季度预算 提醒", "正文 body", "pellora://reminders/r", core::NotificationCategory::Reminder});
    ASSERT_TRUE(outcome);
    // Asserted before the delivery id is read, because std::get throws when the outcome holds
    // another alternative.
    ASSERT_TRUE(outcome->is_delivered()) << outcome->failure_message().value_or("");
    EXPECT_TRUE(std::get<NotificationOutcome::Delivered>(outcome->value).delivery_id.starts_with("toast_"));
    const std::string calls = daemon.calls();
    // Summary and body contain both Chinese and ASCII text, so the match also shows that UTF-8
    // reaches the service unchanged.
    EXPECT_NE(calls.find(R"(Notify "TovarinePellora" 0 "" "季度预算 提醒" "正文 body")"), std::string::npos) << calls;
}

// The notification service restarts under a new bus owner between two deliveries: the second one still
// reaches it.
TEST(ServiceDesktopNotifier, DeliveriesGoOnAfterTheServiceRestarts) {
    PELLORA_REQUIRE_PEER(testing::PrivateSessionBus::get().missing());
    // Created once, outside the loop, while the daemon is created inside it. The same notifier
    // thus meets two daemons, and one that held on to the first bus owner would fail in the second
    // round.
    SystemDesktopNotifier notifier;
    // The loop variable is a std::string because the search text below is put together from it
    // with +.
    for (const std::string summary : {"第一条", "第二条"}) {
        SCOPED_TRACE(summary);
        testing::NotificationDaemonMock daemon;
        PELLORA_REQUIRE_PEER(daemon.missing());
        auto outcome =
            notifier.notify({summary, "正文", "pellora://reminders/r", core::NotificationCategory::Reminder});
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(outcome->is_delivered()) << outcome->failure_message().value_or("");
        const std::string calls = daemon.calls();
        // Each daemon has its own log, so the summary of this round must have reached the daemon
        // of this round.
        EXPECT_NE(calls.find("\"" + summary + "\""), std::string::npos) << calls;
    }
}

// The body is markup to the server: a subject with tags and an ampersand arrives escaped, so it shows
// as written; the summary is plain text and stays as it is.
TEST(ServiceDesktopNotifier, BodyMarkupCharactersAreEscaped) {
    PELLORA_REQUIRE_PEER(testing::PrivateSessionBus::get().missing());
    testing::NotificationDaemonMock daemon;
    PELLORA_REQUIRE_PEER(daemon.missing());
    SystemDesktopNotifier notifier;
    // Summary and body both contain tags and an ampersand, so the test shows that the two fields
    // are treated differently.
    auto outcome = notifier.notify({"<i>标题</i> & 提醒", "来自 <b>Ann</b> & Bob: 1 < 2 > 0",
                                    "pellora://reminders/r", core::NotificationCategory::Reminder});
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->is_delivered()) << outcome->failure_message().value_or("");
    const std::string calls = daemon.calls();
    // In the body, < becomes &lt;, > becomes &gt; and & becomes &amp;. Each character is escaped
    // exactly once: an ampersand replaced after the brackets would turn &lt; into &amp;lt;.
    EXPECT_NE(calls.find(R"("<i>标题</i> & 提醒" "来自 &lt;b&gt;Ann&lt;/b&gt; &amp; Bob: 1 &lt; 2 &gt; 0")"),
              std::string::npos)
        << calls;
}

// No notification service on the bus: the reminder fails with the service's error and is retried on the
// engine's back-off.
TEST(ServiceDesktopNotifier, NoServiceFailsTheReminderAndSchedulesTheRetry) {
    PELLORA_REQUIRE_PEER(testing::PrivateSessionBus::get().missing());
    // The test depends on nobody owning the service name, so a daemon from an earlier test must be
    // gone by now.
    ASSERT_FALSE(testing::session_name_has_owner("org.freedesktop.Notifications"));
    // Time stands still at 08:00:00, which makes the retry time below an exact value.
    core::time::ScopedClock clock(std::make_shared<core::FakeClock>(ts("2026-03-01T08:00:00Z")));

    auto opened = core::SqliteStorage::open_in_memory();
    ASSERT_TRUE(opened);
    std::shared_ptr<core::CoreStorage> store(std::move(*opened));
    // The engine is created before the task is inserted; unlike the bubble fixture, this test does
    // not run migrations on the store itself.
    auto engine = core::PelCore::create(store, std::make_shared<UnusedClassifier>(), core::CoreConfig{});
    ASSERT_TRUE(engine) << engine.error().display();
    auto task = core::ReminderTask::from_draft("event_1", core::ReminderDraft::system_now("提醒", "正文"));
    // Pins the task to the channel for which the adapter map below has an entry.
    task.channel = core::ReminderChannel::System;
    ASSERT_TRUE(store->insert_reminder_task(task));

    const core::NotificationAdapters adapters{
        {core::ReminderChannel::System,
         std::make_shared<DesktopNotificationAdapter>(std::make_shared<SystemDesktopNotifier>())}};
    // The task is scheduled for the same fixed moment that is passed here, so it is due in this
    // pass.
    auto handled = engine->dispatch_due_reminders(core::time::now(), adapters);
    ASSERT_TRUE(handled) << handled.error().display();
    ASSERT_EQ(handled->size(), 1u);
    const auto& failed = handled->front();
    EXPECT_EQ(failed.status, core::ReminderStatus::Failed);
    // The first failure counts as 1 and moves the task from 08:00:00 to 08:00:30, a back-off of 30
    // seconds.
    EXPECT_EQ(failed.retry_count, 1u);
    ASSERT_TRUE(failed.last_error);
    EXPECT_TRUE(failed.last_error->starts_with("adapter error: os_notification_failed: ")) << *failed.last_error;
    // The name of the bus error has to survive in the stored text, where it tells a missing
    // service from other failures.
    EXPECT_NE(failed.last_error->find("ServiceUnknown"), std::string::npos) << *failed.last_error;
    EXPECT_EQ(failed.scheduled_at, ts("2026-03-01T08:00:30Z"));
}

TEST(ServiceWebhookAdapter, ReminderGoesOutAsSixLinesOfMarkdown) {
    // The fake AI server serves as a plain HTTP endpoint here. Its replies are used in the order
    // they are queued: the first send is accepted with errcode 0, the second is refused with
    // 310000.
    test_support::FakeOpenAiServer bot;
    bot.push(test_support::json_reply({{"errcode", 0}}));
    bot.push(test_support::json_reply({{"errcode", 310000}, {"errmsg", "keywords not in content"}}));
    // A real HTTP client is used, so the request body checked below is what actually went over the
    // loopback connection.
    auto dispatcher = std::make_shared<GroupBotWebhookDispatcher>(std::make_shared<core::CurlHttpClient>());
    LocalWebhookNotificationAdapter adapter({bot.origin() + "/robot/send?access_token=t", std::nullopt,
                                             core::WebhookKind::DingTalk, {}},
                                            {"13800000000"}, dispatcher);

    auto receipt = adapter.send(payload_for("event_9"));
    ASSERT_TRUE(receipt) << receipt.error().display();
    // A receipt without an id reads as an empty string and fails the prefix check.
    EXPECT_TRUE(receipt->delivery_id.value_or("").starts_with("webhook_"));
    const auto body = bot.last_request().json();
    // The six lines are the heading, a blank, the body, a blank, the source and the event. The
    // mobile number goes into the separate "at" object and not into this text.
    EXPECT_EQ(body["markdown"]["text"], "### 提醒标题\n\n提醒正文\n\n- 来源：Pellora本地桌面端\n- 事件：`event_9`");
    EXPECT_EQ(body["markdown"]["title"], "提醒标题");
    EXPECT_EQ(body["at"]["atMobiles"], nlohmann::json::array({"13800000000"}));

    // The same payload as before, so the different result comes from the bot's answer alone. The
    // provider's code and message both end up in the adapter error.
    auto refused = adapter.send(payload_for("event_9"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "adapter error: provider_310000: keywords not in content");

    // Calls the formatter directly, without a request. A line break inside the body is kept as it
    // is, so this text has seven lines.
    auto multi = payload_for("event_9");
    multi.body = "第一行\n第二行";
    EXPECT_EQ(webhook_reminder_markdown(multi),
              "### 提醒标题\n\n第一行\n第二行\n\n- 来源：Pellora本地桌面端\n- 事件：`event_9`");
}

}  // namespace
}  // namespace pellora::app
