// The tick over a real mailbox on the test dovecot: new mail schedules one thread rescan half an hour
// later, and a second batch inside that half hour adds none.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
    static constexpr auto kBudget = std::chrono::milliseconds(800);

    void SetUp() override {
        PelAppOptions options;
        options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
        options.bubble_publisher = publisher;
        options.tick_sync_budget = kBudget;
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
    // About 3 KB of FETCH answers, the last 2 KB a byte every 2 ms: some four seconds, well inside the
    // round's own deadline and well past the tick's budget.
    testing::FakeImap slow(nlohmann::json{{"messages", mails(3, 800)}, {"trickle", {{"after", 1000}, {"every", 0.002}}}});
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
