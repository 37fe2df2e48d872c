// The application snapshot: every table read once, then the views and conversions of each key. The
// lists that grow with the mailbox carry their newest entries only: the decision rows, the thread lines,
// the pending decision items, the rule and assignment candidates (the rest comes by page or by its own
// listing command). No figure over the whole mailbox reads the mail: they come from the store's tallies,
// the days the periods do not tell apart summed by the store.
// Of the thread lines, rule hits, decision items and AI runs only the rows shown or counted one by one
// are read (the newest lines, the recent hits, the pending and recent items (the newest pending ones shown, all counted), the recent and newest runs
// and the failed lines' source runs); their totals come from counts. So too the agent's tables: the open
// asks and the closed ones recent enough to show, the newest outgoing messages and every unsent one, the pending wakeups and
// those fired in the last week, this month's and last month's notifications and reminders, the
// reminders of the rows' mail and the newest 50, and the pending memory candidates; the all-time
// notification, reminder and candidate figures come from the store's counts.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "service/agent/steps.hpp"
#include "service/core/ai_runtime.hpp"
#include "service/notify/steps.hpp"
#include "service/views/dashboard.hpp"
#include "service/views/dashboard_tables.hpp"
#include "service/views/first_scan.hpp"
#include "service/core/pel_app.hpp"
#include "service/views/decisions.hpp"
#include "service/views/memories.hpp"
#include "service/views/rules.hpp"
#include "service/views/steps.hpp"
#include "service/views/threads.hpp"

namespace pellora::app {

namespace {

constexpr size_t kOutgoingShown = 40;
constexpr size_t kThreadLinesShown = 300;
constexpr size_t kDecisionItemsShown = 200;
constexpr size_t kCandidatesShown = 200;
constexpr uint64_t kNotifyHistoryShown = 50;  // as notify_history keeps
constexpr int64_t kWakeupsCounted = 7 * 86400;

// The newest `keep` of `items` by `when`, in their given order; ties at the edge keep the earlier ones.
template <class T, class When>
std::vector<const T*> newest(std::span<const T> items, size_t keep, When when) {
    std::vector<const T*> out;
    out.reserve(std::min(items.size(), keep));
    if (items.size() <= keep) {
        for (const auto& item : items) out.push_back(&item);
        return out;
    }
    std::vector<const T*> order;
    order.reserve(items.size());
    for (const auto& item : items) order.push_back(&item);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](const T* a, const T* b) {
                          const auto wa = when(*a);
                          const auto wb = when(*b);
                          return wa != wb ? wa > wb : a < b;
                      });
    order.resize(keep);
    std::sort(order.begin(), order.end());  // back to the given order: the items sit in one array
    return order;
}

}  // namespace

AppResult<AppSnapshot> PelApp::snapshot() {
    return ViewSteps::snapshot_with_body_rows(*this, views::kDecisionRowsWithBodies);
}

namespace {

constexpr uint64_t kRecentRunsShown = 20;

// What the value dashboard's overview is built from. The snapshot builds its other views from the same
// reads, so the overview command, which reads only these, answers what the snapshot would.
struct OverviewReads {
    std::vector<core::MailboxAccount> accounts;
    DashboardTables tables;
    uint64_t active_lines = 0;
    // The days the periods do not tell apart come summed: every figure over them is a total.
    std::vector<core::MailDayTally> days;
    // The day's and month's figures count the mail by the day it was taken in, of the same days.
    std::vector<core::MailDayTally> scan_days;
    std::unordered_map<std::string, uint64_t> hit_totals;
    core::HarnessRunTotals run_totals;
    std::vector<core::HarnessRun> newest_runs;
    std::vector<core::MailRule> rules;
    std::vector<core::AuditLog> audit;
    std::vector<core::NotificationEvent> notifications;
    std::vector<core::NotificationResponseCount> notification_counts;
    std::vector<core::MemoryCandidateCount> candidate_counts;
    std::map<core::ReminderStatus, uint64_t> reminder_counts;
    std::vector<core::AgentWakeup> wakeups;
    std::vector<core::UserAssignment> assignments;
    AiUsageDto ai_usage;
    MemoryMetricsDto memory_metrics;
};

template <class T>
AppResult<void> read_into(core::CoreResult<T> read, T& into) {
    if (!read) return std::unexpected(AppError(read.error()));
    into = std::move(*read);
    return {};
}

AppResult<OverviewReads> read_overview(core::CoreStorage& store, Timestamp now) {
    OverviewReads r;
    // The whole-mailbox figures come from the store's tallies and counts; of the rest only what the
    // periods look at (this month and the last, the pending items, the recent wakeups) is read.
    PELLORA_APP_TRY(tables, read_dashboard_tables(store, DashboardRead::Snapshot));
    r.tables = std::move(tables);
    // The overview counts only the pending wakeups and those fired in the last seven days; its own clock
    // reads later than `now`, so this bound keeps every one it counts.
    const Timestamp earliest = Timestamp::from_unix(Timestamp::kMinUnixSeconds).value_or(Timestamp{});
    const std::string first_mail_day = core::utc_date_text(dashboard::dashboard_mail_days_since(now));
    for (auto read : {
             read_into(store.list_mailbox_accounts(), r.accounts),
             read_into(store.count_thread_lines(core::ThreadLineState::Active), r.active_lines),
             read_into(store.list_mail_day_tallies_folded_before(first_mail_day), r.days),
             read_into(store.list_mail_scan_day_tallies_since(first_mail_day), r.scan_days),
             read_into(store.count_rule_hits_by_rule(), r.hit_totals),
             read_into(store.harness_run_totals(), r.run_totals),
             read_into(store.list_newest_started_harness_runs(kRecentRunsShown, std::nullopt), r.newest_runs),
             read_into(store.list_mail_rules(), r.rules),
             read_into(store.list_audit_logs(views::kRecentAuditEntries), r.audit),
             // The periods read the notifications of this month and the last; the all-time figures come
             // from the counts.
             read_into(store.list_notification_events_since(dashboard::dashboard_rule_hits_since(now)),
                       r.notifications),
             read_into(store.count_notification_responses(), r.notification_counts),
             read_into(store.count_memory_candidates(), r.candidate_counts),
             read_into(store.count_reminder_tasks_by_status(), r.reminder_counts),
             read_into(store.list_agent_wakeups_pending_or_fired_since(
                      now.sub_seconds(kWakeupsCounted).value_or(earliest)),
                  r.wakeups),
             read_into(store.list_user_assignments(std::nullopt), r.assignments),
         }) {
        if (!read) return std::unexpected(read.error());
    }
    dashboard::HarnessRunsBeyondWindow beyond{r.run_totals, std::nullopt};
    if (!r.newest_runs.empty()) beyond.newest_started = r.newest_runs.front();
    r.ai_usage = dashboard::ai_usage_from_storage(r.audit, r.tables.runs, beyond);
    r.memory_metrics = views::memory_metrics_from_counts(r.audit, r.candidate_counts);
    return r;
}

DashboardOverviewDto overview_of(const OverviewReads& r) {
    const DashboardTables& t = r.tables;
    dashboard::DashboardSources sources;
    sources.mail_days = r.days;
    sources.scan_days = r.scan_days;
    sources.reminders = t.reminders;
    sources.reminder_counts = r.reminder_counts;
    sources.memory_items = t.memory;
    sources.memory_candidates = t.memory_candidates;
    sources.rules = r.rules;
    sources.rule_candidates = t.rule_candidates;
    sources.rule_hits = t.hits;
    sources.rule_hit_totals = r.hit_totals;
    sources.runs = t.runs;
    sources.run_totals = r.run_totals;
    sources.active_thread_lines = r.active_lines;
    sources.decision_items = t.decision_items;
    sources.accounts = r.accounts;
    sources.ai_usage = r.ai_usage;
    sources.memory_metrics = r.memory_metrics;
    sources.notifications = r.notifications;
    sources.notification_counts = r.notification_counts;
    sources.wakeups = r.wakeups;
    sources.assignments = r.assignments;
    return dashboard::dashboard_overview_from_storage(sources);
}

}  // namespace

AppResult<DashboardOverviewDto> ViewSteps::dashboard_overview(PelApp& app) {
    PELLORA_APP_TRY(reads, read_overview(*app.storage(), core::time::now()));
    return overview_of(reads);
}

AppResult<AppSnapshot> ViewSteps::snapshot_with_body_rows(PelApp& app, std::optional<size_t> body_rows) {
    NotifySteps::refresh_channel_statuses(app);
    // Every pending candidate has its approval ask before the asks are read.
    PELLORA_APP_CHECK(AgentSteps::ensure_candidate_agent_asks(app));

    const ServiceClock clock = app.service_clock();
    const Timestamp now = core::time::now();
    core::CoreStorage& store = *app.storage();

    PELLORA_APP_TRY(overview_reads, read_overview(store, now));
    const OverviewReads& o = overview_reads;
    const std::vector<core::MailboxAccount>& accounts = o.accounts;
    const std::vector<core::MailDayTally>& days = o.days;
    const std::vector<core::MailDayTally>& scan_days = o.scan_days;
    const std::vector<core::AuditLog>& audit = o.audit;
    const DashboardTables& t = o.tables;
    uint64_t mail_total = 0, without_ai = 0;
    for (const auto& d : days) {
        mail_total += d.mails;
        if (!d.ai_done) without_ai += d.mails;
    }
    PELLORA_APP_TRY(shown_lines, store.list_newest_thread_lines_except(core::ThreadLineState::Archived,
                                                                       kThreadLinesShown));
    // The rows are the newest mails only; only the rows that show their bodies read them, in the same
    // read (the rows come in the order they are shown, so those are the first).
    const size_t read_whole = body_rows.value_or(views::kSnapshotDecisionRows);
    // A mail whose bodies take far more than a row shows is not loaded for its row.
    PELLORA_APP_TRY(window, store.list_newest_mail_events(views::kSnapshotDecisionRows, read_whole,
                                                          views::kRowStoredBodiesBytes));
    for (size_t i : views::body_row_indexes(window, body_rows)) {
        if (i < read_whole) continue;
        PELLORA_APP_TRY(full, store.get_mail_event((window)[i].id));
        if (full) (window)[i] = std::move(*full);
    }
    PELLORA_APP_TRY(recent_mail, store.list_mail_events_received_since(DashboardStats::recent_since(now)));
    PELLORA_APP_TRY(named, store.count_mail_naming_rules());
    auto newest_classification =
        lift(store.list_newest_started_harness_runs(1, core::HarnessTaskType::ClassifyImportance));
    if (!newest_classification) return std::unexpected(newest_classification.error());
    PELLORA_APP_TRY(first_scan, service::first_scan_summary_from_store(store, days));
    // The rows show their own mail's reminders, the history the newest.
    std::vector<std::string> window_ids;
    window_ids.reserve(window.size());
    for (const auto& e : window) window_ids.push_back(e.id);
    std::sort(window_ids.begin(), window_ids.end());  // their index is walked in order, not at random
    PELLORA_APP_TRY(window_reminders, store.list_reminder_tasks_for_events(window_ids));
    PELLORA_APP_TRY(newest_reminders, store.list_newest_reminder_tasks(kNotifyHistoryShown));

    AppSnapshot s;
    s.account = AccountSummary::from_accounts(accounts);
    s.ai_usage = o.ai_usage;
    s.memory_metrics = o.memory_metrics;
    s.stats = dashboard::dashboard_stats_from_tallies(days, scan_days, recent_mail, t.memory, o.candidate_counts);
    s.rule_groups = views::rule_groups_from_counts(o.rules, accounts, named, o.hit_totals);
    s.dashboard_overview = overview_of(o);

    s.settings = app.settings();
    s.ai_runtime_status =
        ai_runtime_status_from(app.ai_runtime_->clone(), without_ai, t.runs,
                               newest_classification->empty() ? nullptr : &newest_classification->front());
    auto recent = ViewSteps::recent_harness_runs_from_newest(app, std::move(overview_reads.newest_runs), t.runs,
                                                             kRecentRunsShown);
    if (!recent) return std::unexpected(recent.error());
    s.recent_harness_runs = std::move(*recent);
    s.channels = app.channel_list();

    s.mailbox_accounts.reserve(accounts.size());
    for (const auto& a : accounts) s.mailbox_accounts.push_back(mailbox_to_dto(a));
    for (const auto* c : newest(std::span<const core::RuleCandidate>(t.rule_candidates), kCandidatesShown,
                                [](const core::RuleCandidate& c) { return c.created_at; }))
        s.rule_candidates.push_back(RuleCandidateDto::from(*c));
    PELLORA_APP_TRY(row_audit, ViewSteps::classification_audit(store, window));
    s.decisions = views::decision_rows_from_storage(window, accounts, window_reminders, t.memory, row_audit,
                                                    views::DecisionRowOptions{body_rows});
    s.decisions_total = mail_total;
    s.decisions_unprocessed = without_ai;
    s.memory = views::memory_view_from_storage(t.memory);
    s.notify_history = notify_history(newest_reminders);
    s.audit.reserve(audit.size());
    for (const auto& log : audit) s.audit.push_back(AuditEntryDto::from(log));
    s.cloud_on = clock.cloud_on;
    s.uptime = uptime_text(clock.started_at, now);
    s.version = app.version();

    // Only a failed line shows its source run.
    std::vector<std::string> source_runs;
    for (const auto& l : shown_lines)
        if (l.state == core::ThreadLineState::ExtractionFailed) source_runs.push_back(l.source_run_id);
    PELLORA_APP_TRY(line_runs, store.list_harness_runs_by_id(source_runs));
    s.thread_lines = views::listed_thread_lines(shown_lines, line_runs, store);
    // Newest first as the store lists them, each with its mail.
    std::vector<const core::DecisionItem*> pending;
    std::vector<std::string> pending_mail;
    for (const auto& item : t.decision_items) {
        if (item.status != core::DecisionStatus::Pending) continue;
        ++s.decision_items_total;
        if (pending.size() >= kDecisionItemsShown) continue;
        pending.push_back(&item);
        pending_mail.push_back(item.event_id);
    }
    PELLORA_APP_TRY(item_mail, store.list_mail_events_by_id_without_bodies(pending_mail));
    std::unordered_map<std::string_view, const core::MailEvent*> events_by_id;
    for (const auto& e : item_mail) events_by_id.try_emplace(e.id, &e);
    for (const auto* item : pending) {
        auto it = events_by_id.find(item->event_id);
        s.decision_items.push_back(DecisionItemDto::from_with_event(*item, it != events_by_id.end() ? it->second : nullptr));
    }

    // Of the outgoing mail the newest are shown, and every draft and failed message besides: the user
    // made each of them and finds them all in the drafts screen, however many were sent since.
    PELLORA_APP_TRY(outgoing, store.list_newest_outgoing_messages(kOutgoingShown));
    if (outgoing.size() >= kOutgoingShown) {  // else the newest are every message there is
        std::unordered_set<std::string> listed;
        for (const auto& m : outgoing) listed.insert(m.id);
        for (auto status : {core::OutgoingStatus::Draft, core::OutgoingStatus::Failed}) {
            PELLORA_APP_TRY(unsent, store.list_outgoing_messages(status));
            for (auto& m : unsent)
                if (listed.insert(m.id).second) outgoing.push_back(std::move(m));
        }
    }
    std::unordered_map<std::string_view, const core::MailboxAccount*> accounts_by_id;
    for (const auto& a : accounts) accounts_by_id.try_emplace(a.id, &a);
    for (const auto& m : outgoing) {
        auto it = accounts_by_id.find(m.mailbox_id);
        s.outgoing_messages.push_back(OutgoingMessageDto::from_message(
            m, it != accounts_by_id.end() ? std::optional<std::string>(it->second->email) : std::nullopt));
    }
    PELLORA_APP_TRY(focus, store.list_focus_projects(std::nullopt));
    for (const auto& p : focus) s.focus_projects.push_back(FocusProjectDto::from(p));
    PELLORA_APP_TRY(asks, AgentSteps::read_shown_agent_asks(app, store, now));
    s.agent_asks = std::move(asks);
    for (const auto& a : o.assignments)
        if (a.status == core::AssignmentStatus::Active || a.status == core::AssignmentStatus::Triggered ||
            a.status == core::AssignmentStatus::AwaitingUserResponse)
            s.user_assignments.push_back(UserAssignmentDto::from(a));
    PELLORA_APP_TRY(candidates, store.list_assignment_candidates(core::AssignmentCandidateStatus::Pending));
    for (const auto* c : newest(std::span<const core::AssignmentCandidate>(candidates), kCandidatesShown,
                                [](const core::AssignmentCandidate& c) { return c.created_at; }))
        s.assignment_candidates.push_back(AssignmentCandidateDto::from(*c));
    PELLORA_APP_TRY(chat, store.get_active_chat_session());
    if (chat) s.active_chat_session = ChatSessionDto::from(*chat);
    s.first_scan_summary = std::move(first_scan);
    return s;
}

}  // namespace pellora::app
