// A PelChat message whose tool authors an assignment candidate, a rule candidate or a reply draft, its
// process killed at the writes of the answer, then started again and the same message sent once more: one
// record in the end, and every message answered or told that its answer was cut off.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <random>

#include "fake_openai_server.hpp"
#include "peers.hpp"
#include "service/core/keychain.hpp"
#include "service/core/pel_app.hpp"
#include "service_test_support.hpp"
#include "storage/sqlite.hpp"

namespace pellora::app {
namespace {

using core::ChatContent;
using core::ChatRole;

constexpr std::string_view kMessage = "/assignment 周五前供应商不回就提醒我";
constexpr std::string_view kSubmitted = "已提交嘱托候选，等待你确认创建。";

void kill_self() { ::kill(::getpid(), SIGKILL); }

class ChatToolKill : public ::testing::Test {
protected:
    test_support::FakeOpenAiServer model;
    testing::TempDb db;
    std::shared_ptr<core::InMemoryCredentialStore> keychain = std::make_shared<core::InMemoryCredentialStore>();
    // The credential store the app is opened with when set, in place of `keychain`.
    std::shared_ptr<core::CredentialStore> credentials;

    // A fresh database file, its journal files gone with it.
    void fresh_store() {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            std::filesystem::remove(db.path().string() + suffix);
    }

    // The file the cases of a test (or of one flow) start from, kept beside the database file.
    std::filesystem::path start_file() const { return db.path().parent_path() / "start.sqlite3"; }

    // Makes the cases' start once: a fresh store that an app opened (and `seed` filled, when given), closed
    // and kept. Each case then starts from a copy of it, the same file as making it anew for every case.
    void prepare_start(const std::function<void(PelApp&)>& seed = {}) {
        fresh_store();
        {
            auto app = open();
            ASSERT_TRUE(app);
            if (seed) seed(*app);
        }
        // Closed cleanly, the store is the one file: no journal is left to copy with it.
        ASSERT_FALSE(std::filesystem::exists(db.path().string() + "-journal"));
        std::filesystem::copy_file(db.path(), start_file(), std::filesystem::copy_options::overwrite_existing);
    }

    // A case's database file: a copy of the start `prepare_start` made.
    void start_case() {
        fresh_store();
        std::filesystem::copy_file(start_file(), db.path());
    }

    // The start of a flow of suggested actions: the user's mailbox and an active chat session, which
    // `request` (for `tool`) is made to act in; `seed` adds what the action needs and sets its arguments.
    void prepare_action_start(ChatSuggestedActionRequestDto& request, core::ToolName tool,
                              const std::function<void(PelApp&, const std::string& mailbox_id)>& seed) {
        request.tool = tool;
        request.label = "就这么办";
        prepare_start([&](PelApp& app) {
            MailboxDraftDto mailbox;
            mailbox.email = "me@example.com";
            const auto mailbox_id = app.add_mailbox_account(mailbox).value().id;
            auto session = core::ChatSession::active("kill");
            ASSERT_TRUE(app.storage()->upsert_chat_session(session));
            request.session_id = session.id;
            seed(app, mailbox_id);
        });
    }

    void SetUp() override {
        core::AssignmentCandidateDraft draft;
        draft.title = "周五前跟进报价";
        draft.instruction = "供应商周五前不回就提醒我";
        draft.trigger = core::AssignmentTrigger::At{
            core::Timestamp::from_unix(core::time::now().unix_seconds() + 3 * 86400).value()};
        draft.watch_scope = core::WatchScope::SenderDomain{"supply.example"};
        draft.success_condition = core::SuccessCondition::ReplyReceived{};
        draft.rationale = "识别到截止时间";
        draft.source_utterance = "周五前供应商不回就提醒我";
        draft.parser_confidence = 0.8f;
        model.set_fallback(test_support::chat_reply(core::record_to_text(draft).value()));
    }

    // The app over the database file, through a store a test can stop at a chosen call.
    std::shared_ptr<PelApp> open(std::shared_ptr<core::testing::FaultyStorage>* faulty = nullptr) {
        auto sqlite = core::SqliteStorage::open(db.path());
        if (!sqlite) return nullptr;
        auto store = std::make_shared<core::testing::FaultyStorage>(std::shared_ptr<core::CoreStorage>(std::move(*sqlite)));
        if (faulty) *faulty = store;
        auto app = testing::make_app({.credential_store = credentials ? credentials : keychain, .storage = store});
        if (app)
            testing::set_model_tiers(*app, {.capable_provider = "openai_compatible",
                                            .fast_provider = "openai_compatible",
                                            .capable_base_url = model.base_url(),
                                            .fast_base_url = model.base_url(),
                                            .capable_api_key = "sk-capable-key",
                                            .fast_api_key = "sk-fast-key"});
        return app;
    }

    // Sends the message (or does `act`) in a child whose store `arm` sets up to end it; whether the child
    // was killed.
    bool send_in_killed_child(const std::function<void(core::testing::FaultyStorage&)>& arm,
                              const std::function<void(PelApp&)>& act = {}) {
        const pid_t child = fork();
        if (child < 0) return false;
        if (child == 0) {
            try {
                std::shared_ptr<core::testing::FaultyStorage> store;
                auto app = open(&store);
                if (!app) _exit(2);
                arm(*store);
                if (act)
                    act(*app);
                else
                    (void)app->send_chat_message_with_progress({std::nullopt, std::string(kMessage)}, nullptr);
            } catch (...) {
            }
            _exit(0);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child) return false;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    static size_t candidates(PelApp& app) { return app.storage()->list_assignment_candidates(std::nullopt).value().size(); }

    // User messages that nothing follows before the next one: neither an answer nor the cut-off notice.
    static size_t unanswered(PelApp& app) {
        size_t count = 0;
        const auto sessions = app.storage()->list_chat_sessions(std::nullopt).value();
        for (const auto& session : sessions) {
            const auto turns = app.storage()->list_chat_turns(session.id).value();
            for (size_t i = 0; i < turns.size(); ++i)
                count += turns[i].role == ChatRole::User && (i + 1 == turns.size() || turns[i + 1].role == ChatRole::User);
        }
        return count;
    }

    // The text of the answer's last assistant turn.
    static std::string last_answer(const std::vector<core::ChatTurn>& turns) {
        for (auto it = turns.rbegin(); it != turns.rend(); ++it)
            if (const auto* a = std::get_if<ChatContent::AssistantText>(&it->content.value)) return a->text;
        return {};
    }
};

// Runs `hook` right after the call of `op` that comes after `pass_first` others.
std::function<void(core::testing::FaultyStorage&)> right_after(std::string op, size_t pass_first) {
    return [op = std::move(op), pass_first](core::testing::FaultyStorage& store) {
        store.before_call(op, pass_first, [&store] { store.before_call("*", 0, kill_self); });
    };
}

std::function<void(core::testing::FaultyStorage&)> right_before(std::string op, size_t pass_first) {
    return [op = std::move(op), pass_first](core::testing::FaultyStorage& store) {
        store.before_call(op, pass_first, kill_self);
    };
}

TEST_F(ChatToolKill, AKilledToolTurnLeavesTheCandidateWithItsAnswerOrNeitherAndTheSameMessageMakesOne) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not run threads in a child forked from a process with threads";
#endif
    struct Case {
        std::string name;
        std::function<void(core::testing::FaultyStorage&)> arm;
        bool answered;  // the cut answer was stored whole
    };
    const std::vector<Case> cases = {
        // The model's parse is stored before the batch that writes the candidate and the turns.
        {"the parse stored, the batch begun", right_before("insert_harness_run", 1), false},
        {"the candidate written, its ask not", right_after("insert_assignment_candidate", 0), false},
        {"the candidate and its ask and run written, no turn", right_before("insert_chat_turn", 1), false},
        {"between the turns", right_before("insert_chat_turn", 2), false},
        {"after the turns", right_after("insert_chat_turn", 3), true},
    };
    ASSERT_NO_FATAL_FAILURE(prepare_start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_case();
        ASSERT_TRUE(send_in_killed_child(c.arm)) << "the child was not killed at its point";

        auto app = open();
        ASSERT_TRUE(app);
        EXPECT_EQ(candidates(*app), c.answered ? 1u : 0u) << "the candidate and its answer part";
        EXPECT_EQ(unanswered(*app), 0u);
        const auto session = app->storage()->get_active_chat_session().value();
        ASSERT_TRUE(session);
        const auto cut = app->storage()->list_chat_turns(session->id).value();
        EXPECT_EQ(cut.size(), c.answered ? 4u : 2u);
        if (c.answered) {
            EXPECT_EQ(last_answer(cut), kSubmitted);
        } else {
            EXPECT_NE(last_answer(cut).find("回答被中断"), std::string::npos);
        }

        const size_t calls = model.request_count();
        auto again = app->send_chat_message_with_progress({std::nullopt, std::string(kMessage)}, nullptr);
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(candidates(*app), 1u);
        EXPECT_EQ(unanswered(*app), 0u);
        const auto turns = app->storage()->list_chat_turns(session->id).value();
        EXPECT_EQ(last_answer(turns), kSubmitted);
        // An answer already stored is given again without asking the model to parse the sentence again.
        EXPECT_EQ(model.request_count(), calls + (c.answered ? 0u : 1u));
    }
}

// A suggested action that proposes a rule or drafts a reply, killed at the writes of its answer: the
// record and the turns that tell of it are there together or not at all, and the same action again makes
// exactly one.
TEST_F(ChatToolKill, AKilledRuleOrReplyTurnLeavesItsRecordWithItsAnswerOrNeither) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not run threads in a child forked from a process with threads";
#endif
    struct Flow {
        std::string name;
        test_support::ScriptedReply model_answer;
        core::ToolName tool;
        std::string record_write;  // the store call that writes the tool's record
        std::string answer;
        std::function<size_t(PelApp&)> records;
    };
    const nlohmann::json rule = {
        {"predicate",
         {{"sender", "bills@bank.example"}, {"sender_domain", nullptr}, {"subject_contains", nlohmann::json::array()}, {"mailbox_id", nullptr}}},
        {"result", "allow"},
        {"action", "ai_judge"},
        {"priority", 100},
        {"rationale", "账单发件人"},
        {"parser_confidence", 0.9}};
    const std::vector<Flow> flows = {
        {"propose_rule", test_support::chat_reply(rule.dump()), core::ToolName::ProposeRule, "insert_rule_candidate",
         "已提交规则候选，等待你确认。",
         [](PelApp& app) { return app.storage()->list_rule_candidates().value().size(); }},
        {"draft_reply",
         test_support::chat_reply(
             R"({"refused":false,"subject":"Re: Q2 预算","body":"同意。","recipients_to":["alice@acme.com"]})"),
         core::ToolName::DraftReply, "upsert_outgoing_message", "已生成一封草稿，等待你审核后手动发送。",
         [](PelApp& app) { return app.storage()->list_outgoing_messages(std::nullopt).value().size(); }},
    };
    struct Point {
        std::string name;
        std::function<std::function<void(core::testing::FaultyStorage&)>(const Flow&)> arm;
        bool answered;
    };
    const std::vector<Point> points = {
        {"the model's run stored, the batch begun", [](const Flow&) { return right_before("insert_harness_run", 1); }, false},
        {"the record written, no turn", [](const Flow& f) { return right_after(f.record_write, 0); }, false},
        {"between the turns", [](const Flow&) { return right_before("insert_chat_turn", 2); }, false},
        {"after the turns", [](const Flow&) { return right_after("insert_chat_turn", 3); }, true},
    };
    for (const auto& flow : flows) {
        SCOPED_TRACE(flow.name);
        model.set_fallback(flow.model_answer);
        ChatSuggestedActionRequestDto request;
        // Every point of the flow starts from the same seeded store.
        const auto seed = [&](PelApp& app, const std::string& mailbox_id) {
            core::MailHeader header{mailbox_id, "1", "<orig-1@x>", "Alice <alice@acme.com>", "Q2 预算",
                                    core::time::now(), {"me@example.com"}, {}, std::nullopt};
            auto event = core::MailEvent::from_header(header);
            event.decision = core::MailDecision::Normal;
            event.body_text = "预算可以吗？";
            ASSERT_TRUE(app.storage()->insert_mail_event(event));
            request.args = flow.tool == core::ToolName::ProposeRule ? nlohmann::json{{"utterance", "银行账单要细看"}}
                                                                     : nlohmann::json{{"eventId", event.id}};
        };
        ASSERT_NO_FATAL_FAILURE(prepare_action_start(request, flow.tool, seed));
        for (const auto& point : points) {
            SCOPED_TRACE(point.name);
            start_case();
            auto act = [&request](PelApp& app) { (void)app.run_chat_suggested_action_with_progress(request, nullptr); };
            ASSERT_TRUE(send_in_killed_child(point.arm(flow), act)) << "the child was not killed at its point";

            auto app = open();
            ASSERT_TRUE(app);
            EXPECT_EQ(flow.records(*app), point.answered ? 1u : 0u) << "the record and its answer part";
            EXPECT_EQ(unanswered(*app), 0u);
            const auto cut = app->storage()->list_chat_turns(request.session_id).value();
            EXPECT_EQ(cut.size(), point.answered ? 4u : 2u);
            if (point.answered) {
                EXPECT_EQ(last_answer(cut), flow.answer);
            } else {
                EXPECT_NE(last_answer(cut).find("回答被中断"), std::string::npos) << last_answer(cut);
            }

            const size_t calls = model.request_count();
            auto again = app->run_chat_suggested_action_with_progress(request, nullptr);
            ASSERT_TRUE(again) << again.error().display();
            EXPECT_EQ(flow.records(*app), 1u);
            EXPECT_EQ(unanswered(*app), 0u);
            EXPECT_EQ(last_answer(app->storage()->list_chat_turns(request.session_id).value()), flow.answer);
            // A stored answer is given again without asking the model anything.
            if (point.answered) {
                EXPECT_EQ(model.request_count(), calls);
            }
        }
    }
}

// A suggested action of each tool that writes before its turns or with them, killed at its record's
// write, after it, between the turns and after them, then started again and the same action run once
// more: every kill leaves the record answered or the message told its answer was cut off, and the end is
// one record. A new draft commits with its turns; a review, a decision extraction and a thread refresh
// are pipeline runs that commit on their own, and the same action again finds what they stored.
TEST_F(ChatToolKill, EveryKindOfToolKilledAtItsWritesEndsWithOneRecordAndEveryMessageAnswered) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not run threads in a child forked from a process with threads";
#endif
    struct Flow {
        std::string name;
        core::ToolName tool;
        std::optional<test_support::ScriptedReply> model_answer;
        std::string record_write;  // the store call that writes the tool's record
        std::string answer;        // how the tool's closing turn begins
        bool commits_with_turns;
        // Seeds what the tool works on; its arguments.
        std::function<nlohmann::json(PelApp&, const std::string& mailbox_id)> seed;
        std::function<size_t(PelApp&)> records;
    };
    auto mail = [](PelApp& app, const std::string& mailbox_id, std::string uid, std::string subject, int64_t age) {
        core::MailHeader header{mailbox_id,      uid, "<" + uid + "@acme.example>", "Ann <ann@acme.example>", subject,
                                core::time::now().sub_seconds(age).value(), {"me@example.com"}, {}, std::nullopt};
        auto event = core::MailEvent::from_header(header);
        event.decision = core::MailDecision::Normal;
        event.body_text = "请在周五前确认 Q2 预算。";
        EXPECT_TRUE(app.storage()->insert_mail_event(event));
        return event.id;
    };
    const std::string assignment_id = "asg_kill";
    const std::vector<Flow> flows = {
        {"draft_fresh_email", core::ToolName::DraftFreshEmail, std::nullopt, "upsert_outgoing_message",
         "已生成一封草稿，等待你审核后手动发送。", true,
         [](PelApp&, const std::string& mailbox_id) {
             return nlohmann::json{{"mailboxId", mailbox_id}, {"subject", "周报"}, {"bodyText", "本周进展"},
                                   {"to", {"a@x.example"}}};
         },
         [](PelApp& app) { return app.storage()->list_outgoing_messages(std::nullopt).value().size(); }},
        {"trigger_review_assignment", core::ToolName::TriggerReviewAssignment, std::nullopt, "upsert_user_assignment",
         "已检查这条嘱托。", false,
         [&assignment_id](PelApp& app, const std::string&) {
             core::UserAssignment a;
             a.id = assignment_id;
             a.title = "跟进合同";
             a.instruction = "对方回复前每周检查";
             a.status = core::AssignmentStatus::Active;
             a.created_at = a.updated_at = core::time::now();
             EXPECT_TRUE(app.storage()->upsert_user_assignment(a));
             return nlohmann::json{{"id", assignment_id}};
         },
         // The review's record is the ask it leaves open for the user.
         [&assignment_id](PelApp& app) {
             size_t open = 0;
             const auto asks = app.storage()->list_open_agent_asks().value();
             for (const auto& ask : asks)
                 open += ask.origin == core::AskOrigin(core::AskOrigin::Assignment{assignment_id});
             return open;
         }},
        {"trigger_extract_decision", core::ToolName::TriggerExtractDecision,
         test_support::chat_reply(nlohmann::json{{"is_decision_request", true},
                                                 {"ask_text", "确认 Q2 预算"},
                                                 {"urgency", "normal"},
                                                 {"deadline", nullptr},
                                                 {"deadline_source", nullptr},
                                                 {"deadline_focus_id", nullptr},
                                                 {"evidence_excerpt", "请在周五前确认 Q2 预算"}}
                                      .dump()),
         "insert_decision_item", "已触发这封邮件的决断提取。", false,
         [&mail](PelApp& app, const std::string& mailbox_id) {
             return nlohmann::json{{"eventId", mail(app, mailbox_id, "1", "Q2 预算", 60)}};
         },
         [](PelApp& app) { return app.storage()->list_decision_items(std::nullopt).value().size(); }},
        {"trigger_synthesize_threads", core::ToolName::TriggerSynthesizeThreads,
         test_support::chat_reply(nlohmann::json{{"title", "Q2 预算审批"},
                                                 {"status_summary", "等待对方回复"},
                                                 {"waiting_on", "对方"},
                                                 {"last_progress", nullptr},
                                                 {"next_step", "跟进"},
                                                 {"urgency", "watch"}}
                                      .dump()),
         "insert_thread_line", "主线刷新完成：新增/更新 1 条", false,
         [&mail](PelApp& app, const std::string& mailbox_id) {
             mail(app, mailbox_id, "1", "预算审批", 120);
             mail(app, mailbox_id, "2", "Re: 预算审批", 60);
             return nlohmann::json::object();
         },
         [](PelApp& app) { return app.storage()->list_thread_lines(core::ThreadLineState::Active).value().size(); }},
    };
    struct Point {
        std::string name;
        std::function<std::function<void(core::testing::FaultyStorage&)>(const Flow&)> arm;
        bool answered;
    };
    const std::vector<Point> points = {
        {"the record written", [](const Flow& f) { return right_after(f.record_write, 0); }, false},
        {"after the record, no turn", [](const Flow&) { return right_before("insert_chat_turn", 1); }, false},
        {"between the turns", [](const Flow&) { return right_before("insert_chat_turn", 2); }, false},
        {"after the turns", [](const Flow&) { return right_after("insert_chat_turn", 3); }, true},
    };
    size_t kills = 0, answered = 0, noticed = 0, kept_before_answer = 0, not_one = 0;
    for (const auto& flow : flows) {
        SCOPED_TRACE(flow.name);
        if (flow.model_answer) model.set_fallback(*flow.model_answer);
        ChatSuggestedActionRequestDto request;
        // Every point of the flow starts from the same seeded store.
        const auto seed = [&](PelApp& app, const std::string& mailbox_id) {
            request.args = flow.seed(app, mailbox_id);
        };
        ASSERT_NO_FATAL_FAILURE(prepare_action_start(request, flow.tool, seed));
        for (const auto& point : points) {
            SCOPED_TRACE(point.name);
            start_case();
            auto act = [&request](PelApp& app) { (void)app.run_chat_suggested_action_with_progress(request, nullptr); };
            ASSERT_TRUE(send_in_killed_child(point.arm(flow), act)) << "the child was not killed at its point";
            ++kills;

            auto app = open();
            ASSERT_TRUE(app);
            const size_t kept = flow.records(*app);
            EXPECT_LE(kept, 1u);
            if (flow.commits_with_turns) {
                EXPECT_EQ(kept, point.answered ? 1u : 0u) << "the record and its answer part";
            }
            EXPECT_EQ(unanswered(*app), 0u);
            const auto cut = app->storage()->list_chat_turns(request.session_id).value();
            if (point.answered) {
                EXPECT_EQ(cut.size(), 4u);
                EXPECT_TRUE(last_answer(cut).starts_with(flow.answer)) << last_answer(cut);
                ++answered;
            } else {
                EXPECT_EQ(cut.size(), 2u);
                EXPECT_NE(last_answer(cut).find("回答被中断"), std::string::npos) << last_answer(cut);
                ++noticed;
                kept_before_answer += kept;
            }

            const size_t calls = model.request_count();
            auto again = app->run_chat_suggested_action_with_progress(request, nullptr);
            ASSERT_TRUE(again) << again.error().display();
            EXPECT_EQ(flow.records(*app), 1u);
            not_one += flow.records(*app) != 1;
            EXPECT_EQ(unanswered(*app), 0u);
            const auto turns = app->storage()->list_chat_turns(request.session_id).value();
            EXPECT_TRUE(last_answer(turns).starts_with(flow.answer)) << last_answer(turns);
            // What the model answered is not asked again once its record is stored.
            if (kept == 1 && flow.model_answer) {
                EXPECT_EQ(model.request_count(), calls);
            }
        }
    }
    std::cout << "[chat tool kills] " << kills << " kills: " << answered << " answered whole, " << noticed
              << " told cut off (" << kept_before_answer << " of them with their record kept); after the same action "
              << "again, " << not_one << " without exactly one record\n";
}

// The session's real keychain with the entries of one test run: every account gets the run's suffix, so
// the settings written here meet no other test's. `after_settings_put`, when given, runs once the settings
// envelope is stored.
class RunKeychain final : public core::CredentialStore {
public:
    RunKeychain(std::string suffix, std::function<void()> after_settings_put = {})
        : suffix_(std::move(suffix)), after_settings_put_(std::move(after_settings_put)) {}

    core::CoreResult<void> put(const core::CredentialKey& key, std::string_view secret) override {
        auto r = inner_.put(of_run(key), secret);
        if (r && key.category == core::CredentialCategory::AppSettings && after_settings_put_) after_settings_put_();
        return r;
    }
    core::CoreResult<std::optional<std::string>> get(const core::CredentialKey& key) override {
        return inner_.get(of_run(key));
    }
    core::CoreResult<void> remove(const core::CredentialKey& key) override { return inner_.remove(of_run(key)); }

private:
    core::CredentialKey of_run(core::CredentialKey key) const {
        key.account += suffix_;
        return key;
    }
    std::string suffix_;
    std::function<void()> after_settings_put_;
    KeychainCredentialStore inner_;
};

// The accepted change of a preference, killed after the keychain took the new value (which no store batch
// can hold), between its turns and after them, then started again, checked and asked once more. Every step
// that meets the keychain runs in a child of its own: a process keeps the session bus connection it made
// first, which a forked child cannot use.
TEST_F(ChatToolKill, APreferenceKilledAfterTheKeychainTookItStaysSetAndItsAnswerIsToldCutOff) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not run threads in a child forked from a process with threads";
#endif
    PELLORA_REQUIRE_KEYCHAIN();
    struct Point {
        std::string name;
        bool after_keychain;  // killed as soon as the keychain holds the value
        std::function<void(core::testing::FaultyStorage&)> arm;
        bool answered;
    };
    const std::vector<Point> points = {
        {"the keychain written, nothing stored", true, [](core::testing::FaultyStorage&) {}, false},
        {"between the turns", false, right_before("insert_chat_turn", 1), false},
        {"after the turns", false, right_after("insert_chat_turn", 2), true},
    };
    constexpr std::string_view kUpdated = "偏好设置已更新。";
    ChatSuggestedActionRequestDto request;
    request.tool = core::ToolName::UpdateUserPreference;
    request.label = "关掉气泡提醒";
    request.args = {{"field", "bubble_for_nudges"}, {"value", false}};
    // The held call's confirmation, accepted.
    auto accept_held = [](PelApp& app, const std::string& session_id) -> AppResult<ChatMessageResponseDto> {
        std::string held;
        const auto turns = app.storage()->list_chat_turns(session_id).value();
        for (const auto& t : turns)
            if (const auto* c = std::get_if<ChatContent::Confirmation>(&t.content.value);
                c && c->decision == core::ConfirmationDecision::Pending)
                held = t.id;
        return app.respond_chat_confirmation_with_progress({session_id, held, true}, nullptr);
    };
    // Every point starts from a store whose change waits for its confirmation.
    credentials = nullptr;
    ASSERT_NO_FATAL_FAILURE(prepare_start([&](PelApp& app) {
        auto session = core::ChatSession::active("kill");
        ASSERT_TRUE(app.storage()->upsert_chat_session(session));
        request.session_id = session.id;
        ASSERT_TRUE(app.run_chat_suggested_action_with_progress(request, nullptr));
    }));
    size_t kills = 0, kept = 0, noticed = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const auto& point = points[i];
        SCOPED_TRACE(point.name);
        start_case();
        const std::string suffix = fmt::format("-chat-kill-{}-{}", ::getpid(), i);
        credentials = std::make_shared<RunKeychain>(suffix, point.after_keychain ? std::function<void()>(kill_self) : std::function<void()>{});
        auto accept = [&](PelApp& app) {
            if (auto r = accept_held(app, request.session_id); !r) std::cerr << r.error().display() << "\n";
        };
        ASSERT_TRUE(send_in_killed_child(point.arm, accept)) << "the child was not killed at its point";
        ++kills;

        // Started again: the value stands, the answer is whole or told cut off; the same change once more
        // sets the same value and is answered.
        credentials = std::make_shared<RunKeychain>(suffix);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failed = 0;
            auto check = [&failed](bool ok, int bit, std::string_view what) {
                if (!ok) {
                    std::cerr << "[" << what << "]\n";
                    failed |= bit;
                }
            };
            auto app = open();
            if (!app) _exit(100);
            check(!app->user_settings().bubble_for_nudges, 1, "the value is set after the restart");
            check(unanswered(*app) == 0, 2, "no message left unanswered");
            const auto cut = app->storage()->list_chat_turns(request.session_id).value();
            check(point.answered ? last_answer(cut) == kUpdated : last_answer(cut).find("回答被中断") != std::string::npos,
                  4, "answered whole or told cut off");
            auto again = app->run_chat_suggested_action_with_progress(request, nullptr);
            auto accepted = accept_held(*app, request.session_id);
            check(again.has_value() && accepted.has_value(), 8, "the same change asked and accepted again");
            check(!app->user_settings().bubble_for_nudges, 16, "the value is the same");
            auto blob = app->read_persisted_settings_blob();
            check(blob && *blob && !(*blob)->user.bubble_for_nudges, 32, "the keychain holds the value");
            check(unanswered(*app) == 0, 64, "no message left unanswered in the end");
            check(last_answer(app->storage()->list_chat_turns(request.session_id).value()) == kUpdated, 128,
                  "the change answered");
            (void)app->credentials()->remove({"pellora", core::CredentialCategory::AppSettings, "default"});
            _exit(failed);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
        kept += WIFEXITED(status) && (WEXITSTATUS(status) & 1) == 0;
        noticed += !point.answered && WIFEXITED(status) && (WEXITSTATUS(status) & 4) == 0;
    }
    credentials = nullptr;
    std::cout << "[chat preference kills] " << kills << " kills: value kept after " << kept << ", " << noticed
              << " answers told cut off\n";
}

// The same message a second time, its first answer whole: the candidate is not made again, the answer
// cites the first call's run; a different message, or the same one after another, runs the tool anew.
TEST_F(ChatToolKill, OnlyTheSameMessageSentAgainIsAnsweredFromItsStoredResult) {
    auto app = open();
    ASSERT_TRUE(app);
    auto send = [&](std::string_view text) {
        auto r = app->send_chat_message_with_progress({std::nullopt, std::string(text)}, nullptr);
        EXPECT_TRUE(r) << r.error().display();
    };
    send(kMessage);
    send(kMessage);
    EXPECT_EQ(candidates(*app), 1u);
    const auto session = app->storage()->get_active_chat_session().value();
    ASSERT_TRUE(session);
    auto turns = app->storage()->list_chat_turns(session->id).value();
    std::vector<std::string> runs;
    for (const auto& t : turns)
        if (const auto* call = std::get_if<ChatContent::ToolCall>(&t.content.value)) runs.push_back(call->run_id);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], runs[1]);

    send("/assignments");
    send(kMessage);
    EXPECT_EQ(candidates(*app), 2u) << "a message after another one is a new request";
}

// Kills at random store calls of the message, each followed by a start and the message sent again.
TEST_F(ChatToolKill, RandomKillsLeaveOneCandidateAndNoMessageUnanswered) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not run threads in a child forked from a process with threads";
#endif
    std::mt19937 random(72);
    // The message makes about 35 store calls; a few draws land past its end and kill nothing.
    std::uniform_int_distribution<size_t> call(0, 36);
    size_t kills = 0, both = 0, neither = 0, half = 0, not_one = 0, left_unanswered = 0;
    constexpr int kRounds = 8;
    ASSERT_NO_FATAL_FAILURE(prepare_start());
    for (int round = 0; round < kRounds; ++round) {
        const size_t at = call(random);
        SCOPED_TRACE(at);
        start_case();
        const bool killed =
            send_in_killed_child([at](core::testing::FaultyStorage& store) { store.before_call("*", at, kill_self); });
        kills += killed;
        auto app = open();
        ASSERT_TRUE(app);
        const auto session = app->storage()->get_active_chat_session().value();
        const bool answered =
            session && last_answer(app->storage()->list_chat_turns(session->id).value()) == kSubmitted;
        const size_t kept = candidates(*app);
        if (killed) {
            both += kept == 1 && answered;
            neither += kept == 0 && !answered;
            half += (kept == 1) != answered;
        }
        left_unanswered += unanswered(*app);
        auto again = app->send_chat_message_with_progress({std::nullopt, std::string(kMessage)}, nullptr);
        ASSERT_TRUE(again) << again.error().display();
        not_one += candidates(*app) != 1;
        left_unanswered += unanswered(*app);
    }
    std::cout << "[chat kill loop] rounds " << kRounds << ", killed " << kills << " (candidate and answer "
              << both << ", neither " << neither << ", one without the other " << half
              << "), rounds not ending with one candidate " << not_one << ", unanswered messages "
              << left_unanswered << "\n";
    EXPECT_GT(kills, 0u);
    EXPECT_EQ(half, 0u);
    EXPECT_EQ(not_one, 0u);
    EXPECT_EQ(left_unanswered, 0u);
}

// An answer cut between a tool's turns and its closing turn is told as cut off too; one that closed is not.
TEST(ChatCutOffTool, AnAnswerEndingOnAToolTurnGetsTheNoticeAtTheNextStart) {
    testing::TempDb db;
    auto keychain = std::make_shared<core::InMemoryCredentialStore>();
    const core::ToolOutcome listed = core::ToolOutcome::Success{nlohmann::json{{"assignments", nlohmann::json::array()}}};
    // A held call the user answered (its tool run after it) or has still to answer.
    auto held = [](core::ConfirmationDecision decision) {
        ChatContent::Confirmation c;
        c.action_description = "确认取消嘱托 asg_1？";
        c.pending_tool_call = {core::ToolName::CancelAssignment, {{"id", "asg_1"}}};
        c.decision = decision;
        return core::ChatTurn::create("", 0, ChatRole::Confirmation, std::move(c));
    };
    struct Ending {
        std::string name;
        std::vector<core::ChatTurn> after_user;  // session id and seqs filled in
        bool noticed;
    };
    const std::vector<Ending> endings = {
        {"tool call", {core::ChatTurn::create("", 0, ChatRole::ToolCall, ChatContent::ToolCall{core::ToolName::ListAssignments, nlohmann::json::object(), "run_a"})}, true},
        {"tool result",
         {core::ChatTurn::create("", 0, ChatRole::ToolCall, ChatContent::ToolCall{core::ToolName::ListAssignments, nlohmann::json::object(), "run_a"}),
          core::ChatTurn::create("", 0, ChatRole::ToolResult, ChatContent::ToolResult{core::ToolName::ListAssignments, "run_a", listed})},
         true},
        {"accepted confirmation", {held(core::ConfirmationDecision::Accepted)}, true},
        {"pending confirmation", {held(core::ConfirmationDecision::Pending)}, false},
        {"closing answer",
         {core::ChatTurn::create("", 0, ChatRole::ToolResult, ChatContent::ToolResult{core::ToolName::ListAssignments, "run_a", listed}),
          core::ChatTurn::create("", 0, ChatRole::Assistant, ChatContent::AssistantText{"找到 0 条嘱托。", {"run_a"}, {}})},
         false},
    };
    std::vector<std::pair<std::string, size_t>> sessions;
    {
        auto app = testing::make_app({.db_path = db.path(), .credential_store = keychain});
        ASSERT_TRUE(app);
        for (const auto& e : endings) {
            auto s = core::ChatSession::active(e.name);
            s.archive();
            ASSERT_TRUE(app->storage()->upsert_chat_session(s));
            uint32_t seq = 1;
            ASSERT_TRUE(app->storage()->insert_chat_turn(
                core::ChatTurn::create(s.id, seq++, ChatRole::User, ChatContent::UserText{"/assignments"})));
            for (auto t : e.after_user) {
                t.session_id = s.id;
                t.seq = seq++;
                ASSERT_TRUE(app->storage()->insert_chat_turn(t));
            }
            sessions.emplace_back(s.id, seq - 1);
        }
    }
    auto app = testing::make_app({.db_path = db.path(), .credential_store = keychain});
    ASSERT_TRUE(app);
    for (size_t i = 0; i < endings.size(); ++i) {
        SCOPED_TRACE(endings[i].name);
        const auto turns = app->storage()->list_chat_turns(sessions[i].first).value();
        ASSERT_EQ(turns.size(), sessions[i].second + (endings[i].noticed ? 1 : 0));
        const auto* last = std::get_if<ChatContent::AssistantText>(&turns.back().content.value);
        EXPECT_EQ(last && last->text.find("回答被中断") != std::string::npos, endings[i].noticed);
    }
}

}  // namespace
}  // namespace pellora::app
