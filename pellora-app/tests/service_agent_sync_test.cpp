// The tick over a real mailbox on the test dovecot: new mail schedules one thread rescan half an hour
// later, and a second batch inside that half hour adds none.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake_imap.hpp"
#include "imap_test_support.hpp"
#include "mime_fixtures.hpp"
#include "peers.hpp"
#include "service_imap_support.hpp"
#include "service_agent_support.hpp"
#include "fake_openai_server.hpp"
#include "service/agent/tick_changes.hpp"

namespace pellora::app {
namespace {

std::string mail(const std::string& message_id, const std::string& subject) {
    return testing::crlf("From: Boss <boss@example.org>\nTo: me@example.org\nSubject: " + subject +
                         "\nMessage-ID: " + message_id +
                         "\nDate: Tue, 03 Mar 2026 10:00:00 +0800\nContent-Type: text/plain; charset=utf-8\n\n正文\n");
}

class ServiceAgentTickSync : public testing::AgentFixture {};

TEST_F(ServiceAgentTickSync, NewMailSchedulesOneThreadRescan) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto added = app->add_mailbox_account(testing::imap_user_draft(user));
    ASSERT_TRUE(added) << added.error().display();
    ASSERT_TRUE(app->toggle_mailbox_account(added->id));  // listening: the tick syncs it

    auto rescans = [&] {
        return store().list_agent_wakeups_for_target(core::WakeupTargetKind::Global, "thread_rescan",
                                                     core::WakeupStatus::Pending).value();
    };
    auto idle = app->background_tick();
    ASSERT_TRUE(idle) << idle.error().display();
    EXPECT_TRUE(rescans().empty()) << "no new mail, no rescan";

    testing::seed(testing::imap_account(user), {mail("<t1@x>", "合同一"), mail("<t2@x>", "合同二")});
    advance(60);
    auto first = app->background_tick();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->rfind("后台轮询完成：新增 2 封，", 0), 0u) << *first;
    auto pending = rescans();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].kind, core::WakeupKind::ThreadRescan);
    EXPECT_EQ(pending[0].wake_at, later(1800));
    EXPECT_EQ(pending[0].min_gap_seconds, 1800u);
    EXPECT_EQ(pending[0].reason, "new mail batch thread rescan");

    testing::seed(testing::imap_account(user), {mail("<t3@x>", "合同三")});
    advance(600);
    auto second = app->background_tick();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->rfind("后台轮询完成：新增 1 封，", 0), 0u) << *second;
    EXPECT_EQ(rescans().size(), 1u) << "the waiting rescan already covers this batch";
}

// The tick over two accounts, one behind a server that trickles its mail: the tick waits for it no longer
// than its budget, the healthy account and the steps after the sync run, and the slow round goes on by
// itself, is named, is not started again while it runs and counts at the tick after it ended.
class ServiceAgentTickSlowMailbox : public testing::AgentFixture {
protected:
    // Long enough for the healthy account's round under a sanitizer on a loaded machine.
    static constexpr auto kBudget = std::chrono::seconds(2);
    // The tick's sync budget; a fixture whose round must have reached a later step by then sets a longer
    // one before this SetUp runs.
    std::chrono::milliseconds budget = kBudget;

    void SetUp() override {
        PelAppOptions options;
        options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
        options.bubble_publisher = publisher;
        options.tick_sync_budget = budget;
        app = testing::make_app(std::move(options));
        ASSERT_TRUE(app);
    }

    static nlohmann::json mails(int count, size_t body) {
        nlohmann::json out = nlohmann::json::object();
        for (int i = 1; i <= count; ++i)
            out[std::to_string(i)] = testing::crlf(fmt::format(
                "From: a@example.org\nSubject: m{0}\nMessage-ID: <m{0}@x>\n\n{1}\n", i, std::string(body, 'x')));
        return out;
    }
    static size_t logins(const testing::FakeImap& server) {
        return std::ranges::count_if(server.commands(), [](const std::string& c) { return c.find(" LOGIN ") != std::string::npos; });
    }
};

TEST_F(ServiceAgentTickSlowMailbox, OneTricklingServerDoesNotHoldTheTick) {
    PELLORA_REQUIRE_IMAP();
    // About 3 KB of FETCH answers, the last 2 KB a byte every 4 ms: some eight seconds, well inside the
    // round's own deadline and well past the tick's budget.
    testing::FakeImap slow(nlohmann::json{{"messages", mails(3, 800)}, {"trickle", {{"after", 1000}, {"every", 0.004}}}});
    testing::FakeImap fast(nlohmann::json{{"messages", mails(2, 10)}});
    auto slow_account = testing::fake_account(slow.port(), "a@example.org");
    slow_account.id = "mailbox_slow";
    auto fast_account = testing::fake_account(fast.port(), "b@example.org");
    fast_account.id = "mailbox_fast";
    ASSERT_TRUE(store().upsert_mailbox_account(slow_account));
    ASSERT_TRUE(store().upsert_mailbox_account(fast_account));
    auto wakeup = core::AgentWakeup::deterministic(core::WakeupKind::DeadlineCheck, core::WakeupTargetKind::ThreadLine,
                                                   "line_1", later(-60), "test", 0);
    ASSERT_TRUE(store().upsert_agent_wakeup(wakeup));
    auto slow_notes = [&] {
        return std::ranges::count_if(testing::audits_with_action(*app, "邮箱同步较慢"), [](const auto& e) {
            return e.target == "mailbox_slow" && e.emphasis == "邮箱 a@example.org 同步较慢（邮件服务器响应慢），本轮跳过";
        });
    };

    const auto start = std::chrono::steady_clock::now();
    auto first = app->background_tick();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_LT(took, kBudget + std::chrono::seconds(2)) << "the tick waited for the slow round";
    EXPECT_EQ(first->rfind("后台轮询完成：新增 2 封，", 0), 0u) << *first;
    EXPECT_NE(first->find("唤醒 1 条"), std::string::npos) << *first;
    EXPECT_EQ(stored_wakeup(wakeup.id).status, core::WakeupStatus::Fired);
    EXPECT_EQ(slow_notes(), 1);

    // Still running: named again, not started a second time.
    advance(60);
    auto second = app->background_tick();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->rfind("后台轮询完成：新增 0 封，", 0), 0u) << *second;
    EXPECT_EQ(slow_notes(), 2);
    EXPECT_EQ(logins(slow), 1u);

    // Once it has ended, the next tick takes up what it brought instead of syncing the account again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto cursor = [&] { return store().get_mailbox_account("mailbox_slow").value().value().last_seen_uid; };
    while (cursor() != "3" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(cursor(), "3");
    advance(60);
    auto third = app->background_tick();
    ASSERT_TRUE(third) << third.error().display();
    EXPECT_EQ(third->rfind("后台轮询完成：新增 3 封，", 0), 0u) << *third;
    EXPECT_EQ(slow_notes(), 2);
    EXPECT_EQ(logins(slow), 1u);
}

// Ticks until `enough` says the ticks so far brought all that was awaited (each tick a minute later),
// for at most 30 s; the summed changes.
template <class Enough>
TickChanges tick_until(PelApp& app, const std::function<void()>& advance, Enough enough) {
    TickChanges sum;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!enough(sum) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        advance();
        auto changes = app.background_tick_changes();
        EXPECT_TRUE(changes) << changes.error().display();
        if (!changes) break;
        sum.new_mail += changes->new_mail;
        sum.ai_processed += changes->ai_processed;
        add_ids(sum.event_ids, changes->event_ids);
    }
    return sum;
}

// New mail whose decision model is slower than the tick's budget: the tick goes on without the round,
// names the model as what was slow, and its AI batch leaves the mails the round works on to it. Each
// mail's decision model is asked once, nothing falls back, and the ticks' counts add up to what happened.
class ServiceAgentTickSlowModel : public ServiceAgentTickSlowMailbox {
protected:
    test_support::FakeOpenAiServer capable;
    test_support::FakeOpenAiServer fast;

    void SetUp() override {
        // Long enough for the round to be past the server on a loaded machine, short of the first
        // decision's answer, so the tick ends while the round waits for the model.
        budget = std::chrono::seconds(3);
        ServiceAgentTickSlowMailbox::SetUp();
        capable.set_fallback(test_support::chat_reply(R"({"importance":"important","score":0.8,"reason":"需要批准"})"));
        nlohmann::json decision = {{"is_decision_request", true}, {"ask_text", "批准方案"},
                                   {"urgency", "normal"},         {"deadline", nullptr},
                                   {"deadline_source", nullptr},  {"deadline_focus_id", nullptr},
                                   {"evidence_excerpt", "请批准方案"}};
        auto slow = test_support::chat_reply(decision.dump());
        slow.delay = std::chrono::milliseconds(500);
        auto first_late = slow;
        first_late.delay = std::chrono::seconds(6);
        fast.push(first_late);
        fast.set_fallback(slow);
        testing::use_fake_model_servers(*app, capable.base_url(), fast.base_url());
        ASSERT_TRUE(store().save_mail_rule(core::MailRule::with_predicate(
            core::RuleType::SenderDomain, "example.org", {}, core::RuleAction::AiJudge, 10)));
    }
};

TEST_F(ServiceAgentTickSlowModel, EachMailsDecisionIsAskedOnceAndTheTicksCountWhatTheLateRoundDid) {
    PELLORA_REQUIRE_IMAP();
    constexpr int kMails = 4;
    nlohmann::json asking = nlohmann::json::object();
    for (int i = 1; i <= kMails; ++i)
        asking[std::to_string(i)] = testing::crlf(fmt::format(
            "From: a@example.org\nSubject: m{0}\nMessage-ID: <ask{0}@x>\nContent-Type: text/plain; charset=utf-8\n\n"
            "请批准方案 {0}。\n",
            i));
    testing::FakeImap server(nlohmann::json{{"messages", asking}});
    auto account = testing::fake_account(server.port(), "a@example.org");
    account.id = "mailbox_model";
    ASSERT_TRUE(store().upsert_mailbox_account(account));

    auto first = app->background_tick_changes();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->new_mail, 0u) << "the round is still with the model";
    const auto slow = testing::audits_with_action(*app, "邮箱同步较慢");
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_EQ(slow[0].emphasis, "邮箱 a@example.org 同步较慢（模型处理慢），本轮跳过");

    auto rest = tick_until(*app, [&] { advance(60); },
                           [](const TickChanges& sum) { return sum.new_mail >= kMails; });
    EXPECT_EQ(first->new_mail + rest.new_mail, static_cast<uint64_t>(kMails));
    EXPECT_EQ(first->ai_processed + rest.ai_processed, static_cast<uint64_t>(kMails))
        << "tick 1 " << first->ai_processed << ", later " << rest.ai_processed;

    EXPECT_EQ(fast.request_count(), static_cast<size_t>(kMails)) << "a mail's decision was asked twice";
    EXPECT_EQ(capable.request_count(), static_cast<size_t>(kMails));
    for (const auto& fallback : testing::audits_with_action(*app, "决断抽取失败回退"))
        ADD_FAILURE() << "fell back: " << fallback.emphasis;
    const auto events = store().list_mail_events().value();
    ASSERT_EQ(events.size(), static_cast<size_t>(kMails));
    for (const auto& e : events) {
        SCOPED_TRACE(e.subject);
        EXPECT_TRUE(e.ai_processed_at.has_value());
        EXPECT_TRUE(store().find_decision_item_for_event(e.id).value().has_value());
    }
}

// Late rounds of an account paused and of one deleted while they ran: the paused account's round counts
// once, at the tick after it ended, and no new round starts for it until it is resumed; the deleted
// account's round is dropped; after the resume, the tick syncs afresh and counts no old mail again.
TEST_F(ServiceAgentTickSlowMailbox, LateRoundsOfAPausedAndADeletedAccount) {
    PELLORA_REQUIRE_IMAP();
    const nlohmann::json trickle = {{"after", 1000}, {"every", 0.002}};
    testing::FakeImap paused_server(nlohmann::json{{"messages", mails(3, 800)}, {"trickle", trickle}});
    testing::FakeImap deleted_server(nlohmann::json{{"messages", mails(3, 800)}, {"trickle", trickle}});
    auto paused = testing::fake_account(paused_server.port(), "p@example.org");
    paused.id = "mailbox_paused";
    paused.status = core::MailboxStatus::Connected;
    auto deleted = testing::fake_account(deleted_server.port(), "d@example.org");
    deleted.id = "mailbox_deleted";
    ASSERT_TRUE(store().upsert_mailbox_account(paused));
    ASSERT_TRUE(store().upsert_mailbox_account(deleted));
    auto searches = [](const testing::FakeImap& server) {
        return std::ranges::count_if(server.commands(),
                                     [](const std::string& c) { return c.find("UID SEARCH") != std::string::npos; });
    };

    auto first = app->background_tick_changes();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->new_mail, 0u);
    EXPECT_EQ(testing::audits_with_action(*app, "邮箱同步较慢").size(), 2u);
    auto toggled = app->toggle_mailbox_account(paused.id);
    ASSERT_TRUE(toggled) << toggled.error().display();
    ASSERT_EQ(store().get_mailbox_account(paused.id).value().value().status, core::MailboxStatus::Paused);
    ASSERT_TRUE(app->delete_mailbox_account(deleted.id));

    // The paused account's round imports its mail all the same; the deleted one's keeps nothing.
    auto rest = tick_until(*app, [&] { advance(60); }, [](const TickChanges& sum) { return sum.new_mail >= 3; });
    EXPECT_EQ(rest.new_mail, 3u);
    EXPECT_EQ(store().list_mail_events().value().size(), 3u);
    EXPECT_EQ(searches(paused_server), 1);
    EXPECT_EQ(searches(deleted_server), 1);

    // Nothing of the ended rounds counts a second time, and no round starts while paused.
    advance(60);
    auto quiet = app->background_tick_changes();
    ASSERT_TRUE(quiet) << quiet.error().display();
    EXPECT_EQ(quiet->new_mail, 0u);
    EXPECT_EQ(searches(paused_server), 1);

    // Resumed: this tick's sync is a fresh round, which finds nothing new.
    ASSERT_TRUE(app->toggle_mailbox_account(paused.id));
    advance(60);
    auto resumed = app->background_tick_changes();
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_EQ(resumed->new_mail, 0u);
    EXPECT_EQ(searches(paused_server), 2);
    EXPECT_EQ(searches(deleted_server), 1);
}

// An account that cannot sync on any tick (no credential; a server that refuses its password): the failure
// is audited once while it stays, and its count comes with the entry that closes it once the account syncs.
TEST_F(ServiceAgentTickSlowMailbox, AFailureThatStaysIsAuditedOnceUntilTheAccountSyncs) {
    PELLORA_REQUIRE_IMAP();
    testing::FakeImap refusing(nlohmann::json{
        {"responses", {{"LOGIN", {"{tag} NO [AUTHENTICATIONFAILED] Authentication failed."}}}}});
    struct Case {
        std::string name;
        std::function<void(core::MailboxAccount&)> break_it;
        std::string emphasis_starts;
    };
    const std::vector<Case> cases = {
        {"no credential", [](core::MailboxAccount& a) { a.credential_ref.reset(); }, "未配置凭据，无法同步"},
        {"refused password", [&](core::MailboxAccount& a) { a.imap_port = refusing.port(); }, ""},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].name);
        testing::FakeImap server(nlohmann::json{{"messages", mails(1, 10)}});
        auto account = testing::fake_account(server.port(), fmt::format("c{}@example.org", c));
        account.id = fmt::format("mailbox_failing_{}", c);
        const auto working = account;
        cases[c].break_it(account);
        ASSERT_TRUE(store().upsert_mailbox_account(account));
        auto of_account = [&] {
            auto all = testing::audits_with_action(*app, "邮箱同步失败");
            std::erase_if(all, [&](const AuditEntryDto& e) { return e.target != account.id; });
            return all;
        };
        for (int i = 0; i < 4; ++i) {
            advance(60);
            auto tick = app->background_tick_changes();
            ASSERT_TRUE(tick) << tick.error().display();
        }
        auto failures = of_account();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_TRUE(failures[0].emphasis.starts_with(cases[c].emphasis_starts)) << failures[0].emphasis;
        const std::string first = failures[0].emphasis;

        ASSERT_TRUE(store().upsert_mailbox_account(working));
        auto synced = tick_until(*app, [&] { advance(60); }, [](const TickChanges& sum) { return sum.new_mail >= 1; });
        EXPECT_EQ(synced.new_mail, 1u);
        failures = of_account();
        ASSERT_EQ(failures.size(), 2u);
        EXPECT_EQ(failures[1].emphasis, first + "（此后又重复 3 次）");
        ASSERT_TRUE(app->delete_mailbox_account(account.id));
    }
}

TEST_F(ServiceAgentTickSync, TheTickNamesTheMailItImported) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto added = app->add_mailbox_account(testing::imap_user_draft(user));
    ASSERT_TRUE(added) << added.error().display();
    ASSERT_TRUE(app->toggle_mailbox_account(added->id));
    testing::seed(testing::imap_account(user), {mail("<n1@x>", "报价一"), mail("<n2@x>", "报价二")});
    auto changes = app->background_tick_changes();
    ASSERT_TRUE(changes) << changes.error().display();
    EXPECT_EQ(changes->new_mail, 2u);
    std::vector<std::string> stored;
    const auto events = store().list_mail_events().value();
    for (const auto& e : events) stored.push_back(e.id);
    std::ranges::sort(stored);
    auto named = changes->event_ids;
    std::ranges::sort(named);
    EXPECT_EQ(named, stored);
    EXPECT_TRUE(changes->named_by_ids());
    EXPECT_EQ(changes->summary().rfind("后台轮询完成：新增 2 封，", 0), 0u) << changes->summary();

    // The same mail again is no new mail: the next pass names nothing.
    advance(60);
    auto again = app->background_tick_changes();
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->new_mail, 0u);
    EXPECT_TRUE(again->event_ids.empty());
}

}  // namespace
}  // namespace pellora::app
