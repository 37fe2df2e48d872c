// The snapshot over a store filled by syncing a mailbox through PelApp: every figure and list it sends
// equals what the per-row computation gives. The second service reads the same store through a wrapper
// that forwards only the plain listings, so the store's counters and windowed reads fall back to the
// Storage interface's defaults, which work each figure out from every stored row. The figures over the
// AI runs are also worked out from every table read whole, so that the windows the snapshot reads are
// checked as well as the store's answers to them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "faulty_storage.hpp"
#include "imap_test_support.hpp"
#include "mime_fixtures.hpp"
#include "peers.hpp"
#include "service/agent/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "service/views/dashboard.hpp"
#include "service/views/dashboard_tables.hpp"
#include "service/views/memories.hpp"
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
    // Runs of five kinds in both tiers and four statuses, started 37 hours apart back from the clock's time
    // (today, this month, the month before, the months before the snapshot's window; run 6 at run 5's
    // time), the last four half a year further back, two never started (one never finished either),
    // with cache reads, degrades, escalations and estimated usage here and there.
    const core::HarnessTaskType tasks[] = {core::HarnessTaskType::ClassifyImportance,
                                           core::HarnessTaskType::SynthesizeThreadLine,
                                           core::HarnessTaskType::ReviewActiveItems,
                                           core::HarnessTaskType::ExtractDecisionItem,
                                           core::HarnessTaskType::ComposeReply};
    const core::HarnessRunStatus statuses[] = {core::HarnessRunStatus::Succeeded, core::HarnessRunStatus::Succeeded,
                                               core::HarnessRunStatus::Running, core::HarnessRunStatus::Failed};
    const core::Timestamp now = ts("2026-03-10T12:00:00Z");
    for (int i = 0; i < 40; ++i) {
        core::HarnessRun r = testing::run(fmt::format("run_{:02}", i), tasks[i % 5], statuses[i % 4], std::nullopt);
        r.event_id = (*events)[i % kMails].id;
        const int64_t hours = (i == 6 ? 5 : i) * 37 + (i >= 36 ? 4400 : 0);
        if (i % 13 != 12 || i < 13) r.started_at = *now.sub_seconds(hours * 3600);
        if (i != 38) r.finished_at = *now.sub_seconds(hours * 3600 - 30);
        if (i % 13 == 12 && i > 12) r.status = core::HarnessRunStatus::Queued;
        r.error_code = r.status == core::HarnessRunStatus::Failed ? std::optional<std::string>("timeout") : std::nullopt;
        core::HarnessRunCost& c = r.cost;
        c.tier_used = i % 2 ? core::ModelTier::Capable : core::ModelTier::Fast;
        c.model_used = i % 2 ? "large" : "small";
        c.input_tokens_uncached = 100 + i * 10;
        c.input_tokens_cache_read = i % 3 == 0 ? 40 * i : 0;
        c.input_tokens_cache_write = i % 4;
        c.output_tokens = 20 + i;
        c.price_micros = 500 * i + 7;
        c.usage_source = i % 5 == 0 ? core::UsageSource::Estimated : core::UsageSource::Provider;
        if (i % 6 <= 1) {
            c.degraded_from_tier = core::ModelTier::Capable;
            c.degrade_reason = "remote_model_unavailable";
        }
        if (i % 7 == 3) c.escalated_from_run_id = "run_00";
        ASSERT_TRUE(store->insert_harness_run(r));
    }

    // What the agent keeps beside the mail, over the edges of the snapshot's windows. Asks: open ones, and
    // closed ones whose answer, bubble or creation lies just inside or just outside the 30 days they show.
    const auto back = [&](int64_t seconds) { return *now.sub_seconds(seconds); };
    constexpr int64_t kDay = 86400;
    const core::AskStatus ask_statuses[] = {core::AskStatus::Pending, core::AskStatus::BubbleShown,
                                            core::AskStatus::Answered, core::AskStatus::Dismissed,
                                            core::AskStatus::Expired, core::AskStatus::Superseded};
    for (int i = 0; i < 36; ++i) {
        core::AgentAsk a;
        a.id = fmt::format("ask_{:02}", i);
        a.question = fmt::format("需要回复吗 {}", i);
        a.status = ask_statuses[i % 6];
        // Reference times exactly 30 days back (shown), a second further (not), a second less, far back.
        const int64_t offsets[] = {0, 1, -1, 40 * kDay};
        const int64_t reference = 30 * kDay + offsets[(i / 6) % 4];
        a.created_at = back(reference + (i % 4 == 0 ? 0 : 7200));
        if (i % 4 >= 2) a.bubble_shown_at = back(reference + (i % 4 == 3 ? 0 : 3600));
        if (i % 4 == 3 || (i % 4 == 1 && a.status == core::AskStatus::Answered)) a.answered_at = back(reference);
        if (i % 4 == 1 && !a.answered_at) a.created_at = back(reference);
        ASSERT_TRUE(store->upsert_agent_ask(a));
    }
    // Outgoing messages past the 40 shown, some changed at the same instant.
    for (int i = 0; i < 45; ++i) {
        core::OutgoingMessage m;
        m.id = fmt::format("outgoing_{:02}", (i * 7) % 45);
        m.mailbox_id = added->id;
        m.subject = fmt::format("回复 {}", i);
        m.body_text = "收到";
        m.recipients_to = {"boss@example.org"};
        m.status = i % 3 ? core::OutgoingStatus::Sent : core::OutgoingStatus::Draft;
        m.created_at = back(i * 5000);
        m.updated_at = back((i / 2) * 5000 + (i % 5 == 0 ? 0 : 1));
        ASSERT_TRUE(store->upsert_outgoing_message(m));
    }
    // Notifications of four senders with every reaction, today, this month, the month before and long ago.
    const std::optional<core::NotificationUserAction> reactions[] = {
        std::nullopt, core::NotificationUserAction::Opened, core::NotificationUserAction::Dismissed,
        core::NotificationUserAction::Snoozed, core::NotificationUserAction::Timeout};
    for (int i = 0; i < 60; ++i) {
        core::NotificationEvent e;
        e.id = fmt::format("notify_{:02}", i);
        e.reminder_id = fmt::format("reminder_{}", i);
        e.event_id = (*events)[i % kMails].id;
        e.mailbox_id = added->id;
        e.sender = fmt::format("sender{}@example.org", i % 4);
        e.channel = "bubble";
        e.user_action = reactions[i % 5];
        e.shown_at = back(int64_t{i} * i * 3000);  // up to about 4 months back
        e.created_at = e.shown_at;
        ASSERT_TRUE(store->insert_notification_event(e));
        // A later reaction to some, as the bubble records it.
        if (i % 7 == 0) {
            e.user_action = core::NotificationUserAction::Opened;
            e.responded_at = e.shown_at;
            ASSERT_TRUE(store->update_notification_event(e));
        }
    }
    // Wakeups pending, and fired or superseded just inside and just outside the seven days counted.
    const core::WakeupKind wakeup_kinds[] = {core::WakeupKind::BackstopSweep, core::WakeupKind::DeadlineCheck};
    const core::WakeupStatus wakeup_statuses[] = {core::WakeupStatus::Pending, core::WakeupStatus::Fired,
                                                  core::WakeupStatus::FiredWithError, core::WakeupStatus::Superseded};
    for (int i = 0; i < 24; ++i) {
        core::AgentWakeup w;
        w.id = fmt::format("wakeup_{:02}", i);
        w.kind = wakeup_kinds[i % 2];
        w.target_kind = i % 3 ? core::WakeupTargetKind::Assignment : core::WakeupTargetKind::Global;
        w.target_id = fmt::format("target_{}", i % 5);
        w.status = wakeup_statuses[i % 4];
        w.created_at = back(20 * kDay);
        w.wake_at = back(7 * kDay + (i % 3 - 1) * 60);
        if (w.status != core::WakeupStatus::Pending) w.fired_at = back(7 * kDay + (i % 3 - 1) * 60 + (i % 2));
        if (w.status == core::WakeupStatus::Superseded) w.last_error = "catch_up_collapsed";
        ASSERT_TRUE(store->upsert_agent_wakeup(w));
    }
    // Memory candidates of every status and three kinds, some reviewed later.
    const core::MemoryKind candidate_kinds[] = {core::MemoryKind::Todo, core::MemoryKind::Contact,
                                                core::MemoryKind::Preference};
    for (int i = 0; i < 30; ++i) {
        core::MemoryCandidate c;
        c.id = fmt::format("candidate_{:02}", i);
        c.event_id = (*events)[i % kMails].id;
        c.kind = candidate_kinds[i % 3];
        c.title = fmt::format("候选 {}", i);
        c.created_by_run_id = "run_00";
        c.created_at = back(int64_t{i} * 2 * kDay);
        ASSERT_TRUE(store->insert_memory_candidate(c));
        if (i % 5) {
            c.status = static_cast<core::MemoryCandidateStatus>(i % 5);
            c.reviewed_at = back(int64_t{i} * kDay);
            ASSERT_TRUE(store->update_memory_candidate(c));
        }
    }

    // Reminders on every mail, over the three channels and four statuses, scheduled from tomorrow back to
    // long before the month; several at one instant.
    for (int i = 0; i < 70; ++i) {
        core::ReminderTask t;
        t.id = fmt::format("reminder_{:02}", (i * 11) % 70);
        t.event_id = (*events)[i % kMails].id;
        t.channel = static_cast<core::ReminderChannel>(i / kMails);
        t.status = static_cast<core::ReminderStatus>(i % 4);
        t.scheduled_at = back((int64_t{i} - 2) / 3 * 2 * kDay);
        t.title = "截止提醒";
        t.created_at = back(60 * kDay);
        t.updated_at = t.created_at;
        ASSERT_TRUE(store->insert_reminder_task(t));
    }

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
    // The inbox's pages and one row read again show the same reminders from their own mail's.
    for (const auto& [offset, limit] : {std::pair<uint64_t, uint64_t>{0, 100}, {7, 5}}) {
        DecisionPageQuery query;
        query.filter = "inbox";
        query.offset = offset;
        query.limit = limit;
        auto page = counted->decision_page(query);
        auto page_per_row = per_row->decision_page(query);
        ASSERT_TRUE(page && page_per_row);
        EXPECT_EQ(reply_text(*page).value(), reply_text(*page_per_row).value());
        EXPECT_FALSE(page->rows.empty());
        for (const auto& r : page->rows) {
            auto same = std::ranges::find(fast->decisions, r.id, &DecisionRowDto::id);
            ASSERT_NE(same, fast->decisions.end());
            EXPECT_EQ(r.notified, same->notified) << r.id;
        }
    }
    auto row = counted->decision_row((*events)[3].id);
    auto row_per_row = per_row->decision_row((*events)[3].id);
    ASSERT_TRUE(row && row_per_row);
    EXPECT_EQ(reply_text(*row).value(), reply_text(*row_per_row).value());
    EXPECT_FALSE(row->notified.empty());

    // The figures over the AI runs equal those worked out from every table read whole, so no window the
    // snapshot reads is too short for them.
    {
        const auto json_of = [](const auto& v) { return reply_text(v).value(); };
        auto whole = read_dashboard_tables(*store, DashboardRead::Whole);
        auto audit = store->list_audit_logs(200);
        auto rules = store->list_mail_rules();
        auto accounts = store->list_mailbox_accounts();
        auto notifications = store->list_notification_events();
        auto wakeups = store->list_agent_wakeups(std::nullopt);
        auto assignments = store->list_user_assignments(std::nullopt);
        ASSERT_TRUE(whole && audit && rules && accounts && notifications && wakeups && assignments);
        const AiUsageDto usage = dashboard::ai_usage_from_storage(*audit, whole->runs);
        EXPECT_EQ(json_of(usage), json_of(fast->ai_usage));
        dashboard::DashboardSources sources;
        sources.events = whole->events;
        sources.reminders = whole->reminders;
        sources.memory_items = whole->memory;
        sources.memory_candidates = whole->memory_candidates;
        sources.rules = *rules;
        sources.rule_candidates = whole->rule_candidates;
        sources.rule_hits = whole->hits;
        sources.runs = whole->runs;
        sources.thread_lines = whole->thread_lines;
        sources.decision_items = whole->decision_items;
        sources.accounts = *accounts;
        sources.ai_usage = usage;
        sources.memory_metrics = views::memory_metrics_from_storage(*audit, whole->memory_candidates);
        EXPECT_EQ(json_of(sources.memory_metrics), json_of(fast->memory_metrics));
        sources.notifications = *notifications;
        sources.wakeups = *wakeups;
        sources.assignments = *assignments;
        EXPECT_EQ(json_of(dashboard::dashboard_overview_from_storage(sources)),
                  json_of(fast->dashboard_overview));
        // The asks, messages and stats the snapshot shows, from the whole tables.
        auto asks = store->list_agent_asks(std::nullopt);
        auto outgoing = store->list_outgoing_messages(std::nullopt);
        auto days = store->list_mail_day_tallies();
        auto recent_mail = store->list_mail_events_received_since(DashboardStats::recent_since(now));
        ASSERT_TRUE(asks && outgoing && days && recent_mail);
        EXPECT_EQ(json_of(AgentSteps::shown_agent_asks(*counted, *asks, now)), json_of(fast->agent_asks));
        EXPECT_EQ(json_of(notify_history(whole->reminders)), json_of(fast->notify_history));
        // The newest 40, then every older unsent one (drafts first, then failed), newest first.
        std::vector<std::string> shown_outgoing;
        for (size_t i = 0; i < std::min<size_t>(40, outgoing->size()); ++i) shown_outgoing.push_back((*outgoing)[i].id);
        for (auto status : {core::OutgoingStatus::Draft, core::OutgoingStatus::Failed})
            for (size_t i = 40; i < outgoing->size(); ++i)
                if ((*outgoing)[i].status == status) shown_outgoing.push_back((*outgoing)[i].id);
        ASSERT_GT(shown_outgoing.size(), 40u);
        ASSERT_EQ(fast->outgoing_messages.size(), shown_outgoing.size());
        for (size_t i = 0; i < fast->outgoing_messages.size(); ++i)
            EXPECT_EQ(fast->outgoing_messages[i].id, shown_outgoing[i]) << i;
        const auto scanned = core::mail_scan_day_tallies_of(whole->events);
        EXPECT_EQ(json_of(DashboardStats::from_tallies(*days, scanned, *recent_mail, whole->memory,
                                                       whole->memory_candidates, now)),
                  json_of(fast->stats));
        auto status = counted->ai_runtime_status();
        auto recent = counted->list_recent_harness_runs(20);
        ASSERT_TRUE(status && recent);
        EXPECT_EQ(json_of(*status), json_of(fast->ai_runtime_status));
        EXPECT_EQ(json_of(*recent), json_of(fast->recent_harness_runs));
    }

    // The figures compared are not empty ones.
    EXPECT_EQ(fast->decisions_total, static_cast<uint64_t>(kMails));
    EXPECT_EQ(fast->dashboard_overview.period_total.privacy.scanned, static_cast<uint64_t>(kMails));
    // One sync today took in every mail, whenever it was received: today scanned them all, last month none.
    EXPECT_EQ(fast->dashboard_overview.period_today.privacy.scanned, static_cast<uint64_t>(kMails));
    EXPECT_EQ(fast->dashboard_overview.period_month.comparison.previous_scanned, 0u);
    EXPECT_EQ(fast->stats.scanned_today, static_cast<uint32_t>(kMails));
    EXPECT_GT(fast->dashboard_overview.period_total.privacy.blocked, 0u);
    EXPECT_EQ(fast->dashboard_overview.period_total.ai_synthesis.active_thread_lines, 3u);
    EXPECT_EQ(fast->thread_lines.size(), 9u);
    EXPECT_EQ(fast->decision_items.size(), 4u);
    EXPECT_FALSE(fast->first_scan_summary.top_senders.empty());
    uint64_t rule_hits = 0;
    for (const auto& g : fast->rule_groups)
        for (const auto& r : g.rules) rule_hits += r.hits;
    EXPECT_GT(rule_hits, 0u);
    // The runs' figures reach past the snapshot's window and hold every tier and period.
    const auto& usage = fast->ai_usage;
    EXPECT_GT(usage.cumulative.by_tier.capable.cost_micros, usage.current_month.by_tier.capable.cost_micros);
    EXPECT_GT(usage.current_month.by_tier.fast.cost_micros, 0u);
    EXPECT_GT(usage.cumulative.cache_savings_micros, usage.current_month.cache_savings_micros);
    EXPECT_GT(usage.cumulative.degraded_runs, 0u);
    EXPECT_GT(usage.cumulative.escalated_runs, 0u);
    EXPECT_GT(usage.estimated_rows, 0u);
    EXPECT_TRUE(usage.last_call_at);
    EXPECT_GT(fast->dashboard_overview.period_today.ai_cost->by_tier.fast.cost_micros, 0u);
    EXPECT_GT(fast->dashboard_overview.period_month.comparison.previous_cost_micros, 0u);
    EXPECT_GT(fast->dashboard_overview.period_total.system_health.harness_success_rate, 0.0f);
    EXPECT_NE(fast->dashboard_overview.period_total.system_health.harness_success_rate,
              fast->dashboard_overview.period_month.system_health.harness_success_rate);
    EXPECT_GT(fast->dashboard_overview.period_today.ai_synthesis.thread_success_rate_7d, 0.0f);
    EXPECT_EQ(fast->recent_harness_runs.size(), 20u);
    EXPECT_TRUE(fast->ai_runtime_status.last_classification_at);
    EXPECT_GT(fast->ai_runtime_status.recent_runs_fallback, 0u);
    // The agent's figures reach past the windows: closed asks inside the 30 days show and those outside do
    // not; notifications and candidates of every kind are counted all time; wakeups fired inside and
    // outside the seven days.
    size_t closed_asks = 0;
    for (const auto& a : fast->agent_asks)
        closed_asks += a.status != core::AskStatus::Pending && a.status != core::AskStatus::BubbleShown;
    EXPECT_GT(closed_asks, 0u);
    EXPECT_LT(fast->agent_asks.size(), 36u);
    const auto& notify_total = fast->dashboard_overview.period_total.notify_response;
    EXPECT_EQ(notify_total.shown, 60u);
    EXPECT_GT(notify_total.shown, fast->dashboard_overview.period_month.notify_response.shown);
    EXPECT_GT(fast->dashboard_overview.period_month.notify_response.shown, 0u);
    EXPECT_FALSE(notify_total.top_engaged_senders.empty());
    EXPECT_FALSE(notify_total.top_ignored_senders.empty());
    EXPECT_GT(notify_total.pending, 0u);
    EXPECT_GT(fast->memory_metrics.candidates_approved, 0u);
    EXPECT_GT(fast->memory_metrics.candidates_rejected, 0u);
    EXPECT_GT(fast->memory_metrics.candidates_expired, 0u);
    EXPECT_GT(fast->stats.generated_todos, 0u);
    EXPECT_GT(fast->dashboard_overview.period_total.system_health.wakeup_fire_count_7d, 0u);
    EXPECT_GT(fast->dashboard_overview.period_total.system_health.catch_up_collapsed_count, 0u);
    EXPECT_GT(fast->dashboard_overview.period_total.ai_efficiency.pending_candidates, 0u);
    // Reminders past the history's 50 and the month, on mail in the rows.
    EXPECT_EQ(fast->notify_history.size(), 50u);
    EXPECT_NE(fast->dashboard_overview.period_total.system_health.notify_success_rate,
              fast->dashboard_overview.period_month.system_health.notify_success_rate);
    size_t notified_rows = 0;
    for (const auto& r : fast->decisions) notified_rows += !r.notified.empty();
    EXPECT_EQ(notified_rows, static_cast<size_t>(kMails));
    size_t failed_lines_with_runs = 0;
    for (const auto& l : fast->thread_lines) failed_lines_with_runs += l.retry_count.has_value();
    EXPECT_GT(failed_lines_with_runs, 0u);
}

}  // namespace
}  // namespace pellora::app
