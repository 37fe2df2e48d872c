// The snapshot over a store filled by syncing a mailbox through PelApp: every figure and list it sends
// equals what the per-row computation gives. The second service reads the same store through a wrapper
// that forwards only the plain listings, so the store's counters and windowed reads fall back to the
// Storage interface's defaults, which work each figure out from every stored row.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "faulty_storage.hpp"
#include "imap_test_support.hpp"
#include "mime_fixtures.hpp"
#include "peers.hpp"
#include "service/core/pel_app.hpp"
#include "service_imap_support.hpp"
#include "service_test_support.hpp"
#include "service_views_support.hpp"
#include "storage/sqlite.hpp"

namespace pellora::app {
namespace {

// Mail n: one of five senders, a subject with a deadline or bill word now and then, received n * 7 hours
// before the clock's time (so over today, this month and the month before).
std::string figures_mail(int n) {
    static const char* const kFrom[] = {"Boss <boss@example.org>", "王珊 <wang.shan@partner.example>",
                                        "Digest <digest@news.example>", "财务部 <finance@corp.example>",
                                        "noreply@notify.example"};
    static const char* const kSubject[] = {"周报 {}", "Invoice {} is due", "请在截止前确认 {}", "会议纪要 {}",
                                           "验证码 {}"};
    const int64_t when = ts("2026-03-10T11:00:00Z").unix_seconds() - int64_t{n} * 7 * 3600;
    const core::CivilTime c = core::Timestamp::from_unix(when).value().civil();
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return testing::crlf(fmt::format(
        "From: {}\nTo: me@example.org\nSubject: {}\nMessage-ID: <fig{}@x>\n"
        "Date: {} {} {} {:02}:{:02}:00 +0000\nContent-Type: text/plain; charset=utf-8\n\n正文 {}\n",
        kFrom[(n * 3 + n / 5) % 5], fmt::format(fmt::runtime(kSubject[n % 5]), n), n, c.day, kMonths[c.month - 1],
        c.year, c.hour, c.minute, n));
}

TEST(ServiceSnapshotFigures, EqualThePerRowComputationOverASyncedStore) {
    PELLORA_REQUIRE_IMAP();
    testing::FixedClock clock("2026-03-10T12:00:00Z");
    std::shared_ptr<core::CoreStorage> store(core::SqliteStorage::open_in_memory().value());
    auto options = [&](std::shared_ptr<core::CoreStorage> s) {
        return PelAppOptions{.version = "1.0.0",
                             .credential_store = std::make_shared<core::InMemoryCredentialStore>(),
                             .storage = std::move(s)};
    };
    auto counted = testing::make_app(options(store));
    auto per_row = testing::make_app(options(std::make_shared<core::testing::FaultyStorage>(store)));
    ASSERT_TRUE(counted && per_row);

    ASSERT_TRUE(counted->add_rule({"联系人", "boss@example.org", "block", std::nullopt}));
    ASSERT_TRUE(counted->add_rule({"关键词", "发票", "protect", std::nullopt}));
    auto user = testing::new_imap_user();
    auto added = counted->add_mailbox_account(testing::imap_user_draft(user));
    ASSERT_TRUE(added) << added.error().display();
    constexpr int kMails = 50;  // what a first sync takes
    std::vector<std::string> messages;
    for (int n = 0; n < kMails; ++n) messages.push_back(figures_mail(n));
    testing::seed(testing::imap_account(user), messages);
    auto synced = counted->sync_mailbox_account_with_progress(added->id, service::noop_progress());
    ASSERT_TRUE(synced && synced->ok) << (synced ? synced->message : synced.error().display());
    ASSERT_EQ(synced->imported, static_cast<uint64_t>(kMails));

    // What the AI would have added: thread lines in every state, decision items, runs of several kinds.
    auto events = store->list_mail_events();
    ASSERT_TRUE(events && events->size() == kMails);
    for (int i = 0; i < 12; ++i) {
        core::ThreadLine l;
        l.id = fmt::format("line_{:02}", i);
        l.title = "报价";
        l.status_summary = "进行中";
        l.member_event_ids = {(*events)[i].id, (*events)[i + 1].id};
        l.source_run_id = fmt::format("run_{:02}", i % 4);
        l.state = static_cast<core::ThreadLineState>(i % 4);
        l.created_at = ts("2026-03-01T00:00:00Z");
        l.updated_at = *ts("2026-03-09T00:00:00Z").add_seconds(i * 600);
        ASSERT_TRUE(store->insert_thread_line(l));
    }
    for (int i = 0; i < 6; ++i) {
        core::DecisionItem d;
        d.id = fmt::format("item_{}", i);
        d.event_id = (*events)[i * 3].id;
        d.ask_text = "请确认";
        d.evidence_excerpt = "确认";
        d.source_run_id = "run_00";
        d.status = i % 3 ? core::DecisionStatus::Pending : core::DecisionStatus::Resolved;
        d.created_at = *ts("2026-03-08T00:00:00Z").add_seconds(i * 3600);
        ASSERT_TRUE(store->insert_decision_item(d));
    }
    const core::HarnessTaskType tasks[] = {core::HarnessTaskType::ClassifyImportance,
                                           core::HarnessTaskType::SynthesizeThreadLine};
    const core::HarnessRunStatus statuses[] = {core::HarnessRunStatus::Succeeded, core::HarnessRunStatus::Failed,
                                               core::HarnessRunStatus::Running};
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(store->insert_harness_run(testing::run(fmt::format("run_{:02}", i), tasks[i % 2], statuses[i % 3],
                                                           fmt::format("2026-03-{:02}T10:00:00Z", 1 + i))));

    auto first = counted->snapshot();
    ASSERT_TRUE(first) << first.error().display();
    auto slow = per_row->snapshot();
    ASSERT_TRUE(slow) << slow.error().display();
    auto fast = counted->snapshot();  // after any ask the first snapshots added
    ASSERT_TRUE(fast) << fast.error().display();
    auto fast_text = reply_text(*fast);
    auto slow_text = reply_text(*slow);
    ASSERT_TRUE(fast_text && slow_text);
    EXPECT_EQ(*fast_text, *slow_text);

    // The figures compared are not empty ones.
    EXPECT_EQ(fast->decisions_total, static_cast<uint64_t>(kMails));
    EXPECT_EQ(fast->dashboard_overview.period_total.privacy.scanned, static_cast<uint64_t>(kMails));
    EXPECT_GT(fast->dashboard_overview.period_today.privacy.scanned, 0u);
    EXPECT_GT(fast->dashboard_overview.period_month.comparison.previous_scanned, 0u);
    EXPECT_GT(fast->dashboard_overview.period_total.privacy.blocked, 0u);
    EXPECT_EQ(fast->dashboard_overview.period_total.ai_synthesis.active_thread_lines, 3u);
    EXPECT_EQ(fast->thread_lines.size(), 9u);
    EXPECT_EQ(fast->decision_items.size(), 4u);
    EXPECT_FALSE(fast->first_scan_summary.top_senders.empty());
    uint64_t rule_hits = 0;
    for (const auto& g : fast->rule_groups)
        for (const auto& r : g.rules) rule_hits += r.hits;
    EXPECT_GT(rule_hits, 0u);
}

}  // namespace
}  // namespace pellora::app
