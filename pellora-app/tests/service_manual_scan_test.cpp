// Scan now and the replay of a chat's thread rescan, through PelApp over a real in-memory store.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_ask.hpp"
#include "chat.hpp"
#include "credential.hpp"
#include "fake_openai_server.hpp"
#include "service/core/pel_app.hpp"
#include "service/pipeline/steps.hpp"
#include "service_test_support.hpp"
#include "text.hpp"
#include "time.hpp"
#include "wakeup.hpp"

namespace pellora::app {
namespace {

using test_support::chat_reply;
using test_support::FakeOpenAiServer;

using testing::kStart;

using testing::at;

// Fixture for both flows: tests set up mail, accounts or chat sessions in the store, run one app
// call, then check the returned notice, the audit entries and the stored rows. The fake model
// server answers from replies queued with push and counts the requests it gets.
class ServiceScanAndReplay : public testing::ServiceAppTest {
protected:
    FakeOpenAiServer model;

    // Both tiers share one server, model name and key, so request_count covers whichever tier is
    // used. Passing nullopt keeps AI enabled but leaves both tiers without a key, which makes a
    // thread refresh fail.
    void ai(bool enabled, std::optional<std::string> key = "sk-key") {
        testing::set_model_tiers(*app, {.capable_base_url = model.base_url(),
                                        .fast_base_url = model.base_url(),
                                        .capable_model = "m",
                                        .fast_model = "m",
                                        .capable_api_key = key,
                                        .fast_api_key = key,
                                        .enabled = enabled});
    }

    // An account the user switched on but never gave a server: its sync is a result with ok false.
    void unconfigured_account(std::string email) {
        MailboxDraftDto draft;
        draft.email = std::move(email);
        auto added = app->add_mailbox_account(draft);
        // ASSERT macros return from the function they stand in, so they need a void helper and end
        // only this helper, not the calling test.
        ASSERT_TRUE(added) << added.error().display();
        ASSERT_TRUE(app->toggle_mailbox_account(added->id));
    }

    // Two judged mails of one conversation.
    void conversation() {
        // The two mails differ only in id. Sharing sender, subject and time, they are expected to
        // form a single cluster.
        for (const std::string id : {"a1", "a2"}) {
            core::MailEvent e = testing::mail_event(id, "Ann <ann@acme.example>", "预算审批", at(kStart));
            // A decision plus a processing time marks the mail as already judged, so a scan
            // reports 0 mails handled by AI yet still has mail to build threads from.
            e.decision = core::MailDecision::Normal;
            e.ai_processed_at = at(kStart);
            ASSERT_TRUE(store().insert_mail_event(e));
        }
    }

    core::ChatSession session(bool archived = false) {
        auto s = core::ChatSession::active("会话");
        // Archiving comes before the upsert so that the stored row is archived too, not just the
        // returned copy.
        if (archived) s.archive();
        EXPECT_TRUE(store().upsert_chat_session(s));
        return s;
    }
};

TEST_F(ServiceScanAndReplay, ScanNowSumsUpSyncAIAndThreads) {
    // This must run before any account is added. Without accounts the scan ends with its own
    // notice, and not even a skipped refresh is audited.
    EXPECT_EQ(app->run_manual_scan().value(), "没有可同步的邮箱账户");
    EXPECT_TRUE(testing::audits_with_action(*app, "自动刷新主线跳过").empty());

    unconfigured_account("one@example.com");
    unconfigured_account("two@example.com");
    conversation();
    ai(false);
    // Failed syncs do not fail the scan: each of the two accounts is counted in the last part of
    // the notice. With AI off the thread part is left out and the reason goes to the audit.
    EXPECT_EQ(app->run_manual_scan().value(), "同步完成：新增 0 封，AI 处理 0 封，2 个邮箱需要处理配置");
    auto skipped = testing::audits_with_action(*app, "自动刷新主线跳过");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].emphasis, "AI 未启用");
    EXPECT_EQ(model.request_count(), 0u);

    ai(true);
    // One queued reply is enough because the conversation is one cluster, giving 1 thread, 0
    // groups without a thread and 1 cluster below.
    model.push(chat_reply(R"({"title":"预算","status_summary":"待批","urgency":"calm"})"));
    EXPECT_EQ(app->run_manual_scan().value(),
              "同步完成：新增 0 封，AI 处理 0 封，主线刷新 1 条主线 / 0 组暂无主线 / 1 簇，2 个邮箱需要处理配置");

    // A refresh that cannot choose a model is audited and left out of the notice.
    ai(true, std::nullopt);
    EXPECT_EQ(app->run_manual_scan().value(), "同步完成：新增 0 封，AI 处理 0 封，2 个邮箱需要处理配置");
    auto failed = testing::audits_with_action(*app, "自动刷新主线失败");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].emphasis.starts_with("validation: ")) << failed[0].emphasis;
}

TEST_F(ServiceScanAndReplay, AChatAsksForOneFollowUpRescanAtATime) {
    // The result tells whether a wakeup was created: true for the first request, false while
    // chat_1 already has one pending, and true again for chat_2, since the limit is per chat.
    auto first = PipelineSteps::ensure_session_thread_rescan_followup(*app, "chat_1");
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_TRUE(*first);
    EXPECT_FALSE(PipelineSteps::ensure_session_thread_rescan_followup(*app, "chat_1").value());
    EXPECT_TRUE(PipelineSteps::ensure_session_thread_rescan_followup(*app, "chat_2").value());

    // The target id is the session id prefixed with "chat:", while origin_session_id holds the
    // bare id. A single pending row shows that the refused second call added nothing.
    auto pending = store().list_agent_wakeups_for_target(core::WakeupTargetKind::Global, "chat:chat_1",
                                                         core::WakeupStatus::Pending);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    const auto& w = (*pending)[0];
    EXPECT_EQ(w.kind, core::WakeupKind::ThreadRescan);
    EXPECT_EQ(w.wake_at, at(kStart));
    EXPECT_EQ(w.reason, "chat-triggered thread rescan follow-up (pending mail)");
    EXPECT_EQ(w.min_gap_seconds, 0u);
    EXPECT_EQ(w.origin_session_id, "chat_1");
}

TEST_F(ServiceScanAndReplay, ARescanIsReplayedAsATurnWithTheNewestFiveLines) {
    const auto s = session();
    // The gap between 1 and 12 is deliberate: the replay must take the highest seq plus one, 13,
    // where counting the two turns would give 3.
    for (uint32_t seq : {1u, 12u})
        ASSERT_TRUE(store().insert_chat_turn(core::ChatTurn::create(
            s.id, seq, core::ChatRole::User, core::ChatContent{core::ChatContent::UserText{"刷新主线"}})));
    std::vector<std::string> newest;
    for (int i = 0; i < 7; ++i) {
        clock->set(at(kStart + i));
        auto line = core::ThreadLine::active("主线 " + std::to_string(i), "s", core::ThreadUrgency::Calm, {}, "run");
        ASSERT_TRUE(store().insert_thread_line(line));
        if (i >= 2) newest.insert(newest.begin(), line.id);
    }

    // Of these counts, the 3 appears in the text as new or updated threads and the 1 as failures;
    // the 4 is not reported.
    ASSERT_TRUE(PipelineSteps::replay_thread_rescan_to_session(*app, s.id, "wakeup_1",
                                                               ThreadRefreshSummaryDto{0, 4, 3, 1, 0, {}}));
    auto turns = store().list_chat_turns(s.id).value();
    ASSERT_EQ(turns.size(), 3u);
    const auto& turn = turns.back();
    EXPECT_EQ(turn.seq, 13u);
    EXPECT_EQ(turn.role, core::ChatRole::Assistant);
    const auto& text = std::get<core::ChatContent::AssistantText>(turn.content.value);
    EXPECT_EQ(text.text, "你刚才让我刷新主线时还有邮件在 AI 处理中，现在处理完了：新增/更新 3 条、暂无主线 0 组、失败 1 条。");
    std::vector<std::string> cards;
    for (const auto& a : text.attachments) {
        const auto& card = std::get<core::ChatAttachment::RichCard>(a.value);
        EXPECT_EQ(card.kind, core::RichCardKind::ThreadLine);
        cards.push_back(card.target_id);
    }
    // Comparing whole vectors checks the limit of five and the newest-first order together.
    EXPECT_EQ(cards, newest);
    EXPECT_EQ(std::get<core::ChatAttachment::RichCard>(text.attachments[0].value).snippet, "主线 6");
    EXPECT_EQ(testing::audits_with_action(*app, "PelChat异步回投").back().emphasis,
              "主线刷新结果已回投会话 " + s.id);

    const auto empty = session();
    // A failed rescan is still delivered as a turn, so the call itself succeeds. The store holds
    // seven lines by now, yet the failure message carries no cards.
    ASSERT_TRUE(PipelineSteps::replay_thread_rescan_to_session(*app, empty.id, "wakeup_2",
                                                               std::unexpected(std::string("core: x"))));
    const auto first = store().list_chat_turns(empty.id).value();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].seq, 1u);
    const auto& failure = std::get<core::ChatContent::AssistantText>(first[0].content.value);
    EXPECT_EQ(failure.text, "你刚才让我刷新主线，但补充综合这次失败了：core: x。可以在主线屏点「重新综合」再试一次。");
    EXPECT_TRUE(failure.attachments.empty());

    // A session that no longer exists: nothing is written.
    const size_t audits = testing::audits_with_action(*app, "PelChat异步回投").size();
    ASSERT_TRUE(PipelineSteps::replay_thread_rescan_to_session(*app, "chat_gone", "wakeup_3",
                                                               ThreadRefreshSummaryDto{}));
    // Earlier replays in this test already left audits, so the count is compared with the one
    // taken just before the call.
    EXPECT_EQ(testing::audits_with_action(*app, "PelChat异步回投").size(), audits);
}

TEST_F(ServiceScanAndReplay, AnArchivedSessionGetsANudgeWhoseQuestionKeepsTheRealError) {
    const auto s = session(true);
    // The error is 421 characters long, so the question has to shorten it. The checks below want
    // the cut inside the error, leaving the opening words and the closing advice whole.
    const std::string error = "core: adapter error: " + std::string(400, 'e');
    ASSERT_TRUE(
        PipelineSteps::replay_thread_rescan_to_session(*app, s.id, "wakeup_9", std::unexpected(error)));
    // An archived session gets no new turn; the message becomes an ask that names the wakeup as
    // its origin.
    EXPECT_TRUE(store().list_chat_turns(s.id).value().empty());
    auto asks = store().list_agent_asks(std::nullopt).value();
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].kind, core::AskKind::Nudge);
    EXPECT_EQ(asks[0].urgency, core::AskUrgency::Today);
    EXPECT_EQ(asks[0].origin, core::AskOrigin{core::AskOrigin::Wakeup{"wakeup_9"}});
    EXPECT_TRUE(asks[0].question.starts_with("你刚才让我刷新主线，但补充综合这次失败了：core: adapter error: eee"));
    EXPECT_TRUE(asks[0].question.ends_with("...。可以在主线屏点「重新综合」再试一次。"));
    // The limit is in characters, so size() would not do: it counts bytes, and these Chinese
    // characters take three each in UTF-8.
    EXPECT_LE(core::text::char_count(asks[0].question), core::AgentAsk::kMaxQuestionChars);
    EXPECT_EQ(testing::audits_with_action(*app, "PelChat异步回投").size(), 1u);
}

}  // namespace
}  // namespace pellora::app
