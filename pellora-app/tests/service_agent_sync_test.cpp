// The tick over a real mailbox on the test dovecot: new mail schedules one thread rescan half an hour
// later, and a second batch inside that half hour adds none.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
