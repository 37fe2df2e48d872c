// AI reply drafts through PelApp on a fake OpenAI-compatible endpoint: the stored draft, reuse of a run,
// refusals by the mail's decision and by the model.
#include <gtest/gtest.h>

#include "fake_openai_server.hpp"
#include "scoped_env.hpp"
#include "service_test_support.hpp"

namespace pellora::app {
namespace {

using test_support::chat_reply;
using test_support::FakeOpenAiServer;
using test_support::ScopedEnv;

// Asks PelApp for reply drafts while a fake server plays the model, and checks what is stored,
// reused or refused. SetUp points the AI settings at the server and adds one mailbox; a test then
// stores a mail and queues the model's answer before it asks for the draft. The server's request
// count shows whether the model was called, and the audit list and outgoing messages show what the
// call left behind.
class ServiceReplyDraft : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the app goes before the server it talks to, and the
    // environment is restored last.
    ScopedEnv env;
    FakeOpenAiServer server;
    std::shared_ptr<PelApp> app;
    std::string mailbox_id;

    void SetUp() override {
        // Clearing comes before the new values are set, because the other way round would remove
        // them again. Both happen before the app is created.
        testing::clear_ai_environment();
        env.set("PELLORA_OPENAI_API_KEY", "sk-test-reply-drafts-0001");
        env.set("PELLORA_OPENAI_BASE_URL", server.base_url());
        env.set("PELLORA_OPENAI_MODEL", "draft-model");
        auto created = PelApp::create({.credential_store = std::make_shared<core::InMemoryCredentialStore>()});
        ASSERT_TRUE(created) << created.error().display();
        app = *created;
        MailboxDraftDto d;
        d.email = "me@example.com";
        mailbox_id = app->add_mailbox_account(d).value().id;
    }

    // Stores a mail directly, without fetching it. The uid also goes into the message id, so uid
    // "1" gives <orig-1@x>, which the draft has to quote as the mail it answers.
    std::string mail(core::MailDecision decision, std::optional<std::string> body, std::string uid = "1") {
        core::MailHeader header{mailbox_id, uid, "<orig-" + uid + "@x>", "Alice <alice@acme.com>", "Q2 预算",
                                core::time::now(), {"me@example.com"}, {}, std::nullopt};
        auto event = core::MailEvent::from_header(header);
        // Set by hand after the header is converted, so no classification is needed to reach the
        // decision a test wants.
        event.decision = decision;
        event.body_text = std::move(body);
        EXPECT_TRUE(app->storage()->insert_mail_event(event));
        return event.id;
    }

    // Queues one answer. A test needs one for each request that is expected to reach the model.
    void reply_with_draft() {
        server.push(chat_reply(
            R"({"refused":false,"subject":"Re: Q2 预算","body":"同意。","recipients_to":["alice@acme.com"]})"));
    }
};

TEST_F(ServiceReplyDraft, StoresTheDraftAndReusesItsOwnRun) {
    const auto id = mail(core::MailDecision::Normal, "预算可以吗？");
    reply_with_draft();
    auto first = app->generate_reply_draft({id, "  同意  ", std::nullopt});
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->subject, "Re: Q2 预算");
    // The thread fields come from the stored mail: the model's answer contains no message id.
    EXPECT_EQ(first->in_reply_to, "<orig-1@x>");
    EXPECT_EQ(first->references, std::vector<std::string>{"<orig-1@x>"});
    EXPECT_EQ(first->source_event_id, id);
    EXPECT_EQ(first->mailbox_email, "me@example.com");
    ASSERT_TRUE(first->source_run_id);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(testing::audits_with_action(*app, "AI 起草回复").size(), 1u);

    // The same request, blanks aside: that run's draft, no model call, nothing audited.
    auto again = app->generate_reply_draft({id, "同意", std::nullopt});
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(testing::audits_with_action(*app, "AI 起草回复").size(), 1u);

    // A draft of the same mail made by another run is not handed out for this one.
    reply_with_draft();
    auto other_intent = app->generate_reply_draft({id, "拒绝", std::nullopt});
    ASSERT_TRUE(other_intent);
    EXPECT_NE(other_intent->id, first->id);
    // The run for this intent is still known, but its draft is deleted. The next request must
    // therefore call the model again, and must not hand out the draft made for the other intent.
    ASSERT_TRUE(app->delete_outgoing_message(first->id));
    reply_with_draft();
    auto redrafted = app->generate_reply_draft({id, "同意", std::nullopt});
    ASSERT_TRUE(redrafted) << redrafted.error().display();
    EXPECT_NE(redrafted->id, other_intent->id);
    EXPECT_NE(redrafted->source_run_id, first->source_run_id);
    // Three calls in all: the first draft, the other intent and the new draft after the deletion.
    // The repeated request made none.
    EXPECT_EQ(server.request_count(), 3u);
}

// The model names the people by bare address; the draft writes them as the mail did, names and all.
TEST_F(ServiceReplyDraft, RecipientsKeepTheDisplayNamesTheMailGaveThem) {
    // The quoted name contains a comma, so splitting the recipient at commas would break it.
    core::MailHeader header{mailbox_id, "30", "<orig-30@x>", "田中 太郎 <tanaka@example.jp>", "見積もり",
                            core::time::now(), {"me@example.com", "\"Sato, Hanako\" <sato@example.jp>"},
                            {"Bob <bob@acme.com>"}, std::nullopt};
    auto event = core::MailEvent::from_header(header);
    event.decision = core::MailDecision::Normal;
    event.body_text = "ご確認ください。";
    ASSERT_TRUE(app->storage()->insert_mail_event(event));
    // The first address comes back in capitals and must still match the mail's own spelling. In
    // the copy list the same address appears twice, once bare and once with another name, and both
    // entries stay.
    server.push(chat_reply(
        R"({"refused":false,"subject":"Re: 見積もり","body":"承知しました。",)"
        R"("recipients_to":["TANAKA@example.jp","sato@example.jp","carol@acme.com"],)"
        R"("recipients_cc":["bob@acme.com","Robert <bob@acme.com>"]})"));
    auto draft = app->generate_reply_draft({event.id, std::nullopt, std::nullopt});
    ASSERT_TRUE(draft) << draft.error().display();
    // An address the mail does not name stays bare; a name the model wrote itself stays its own.
    EXPECT_EQ(draft->recipients_to, (std::vector<std::string>{"田中 太郎 <tanaka@example.jp>",
                                                              "\"Sato, Hanako\" <sato@example.jp>", "carol@acme.com"}));
    EXPECT_EQ(draft->recipients_cc, (std::vector<std::string>{"Bob <bob@acme.com>", "Robert <bob@acme.com>"}));
    auto stored = app->list_outgoing_messages(std::nullopt);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    // The names are in the stored message too, not just in the returned draft.
    EXPECT_EQ(stored->front().recipients_to.front(), "田中 太郎 <tanaka@example.jp>");
}

TEST_F(ServiceReplyDraft, RefusalsByDecisionBodyAndModel) {
    struct Case {
        std::string name;
        core::MailDecision decision;
        std::optional<std::string> body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"ignored mail", core::MailDecision::Ignored, "正文", "validation: 已拦截的邮件不支持回复起草"},
        {"blank body", core::MailDecision::Normal, "   ", "body_authorization_required: "},
    };
    // Counts up so that the stored mails have different uids and message ids.
    int uid = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = mail(c.decision, c.body, std::to_string(uid++));
        auto r = app->generate_reply_draft({id, std::nullopt, std::nullopt});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
    }
    EXPECT_EQ(app->generate_reply_draft({"event_none", std::nullopt, std::nullopt}).error().display(),
              "not found: event event_none");
    // The mail's decision, the blank body and the unknown id are checked before the model is
    // asked, so no request was sent so far.
    EXPECT_EQ(server.request_count(), 0u);

    // A protected mail is drafted from its metadata, and the model may refuse.
    const auto protected_id = mail(core::MailDecision::Protected, "机密正文", "20");
    server.push(chat_reply(R"({"refused":true,"reason":"信息不足，无法起草"})"));
    auto refused = app->generate_reply_draft({protected_id, std::nullopt, std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "validation: 信息不足，无法起草");
    // The mail does have a body, so its absence from the request shows that it was held back.
    EXPECT_EQ(server.last_request().body.find("机密正文"), std::string::npos);
    EXPECT_EQ(testing::audits_with_action(*app, "AI 拒绝起草回复").size(), 1u);
    // A refusal by the model is audited, but no draft is stored for it.
    EXPECT_TRUE(app->list_outgoing_messages(std::nullopt)->empty());
}

}  // namespace
}  // namespace pellora::app
