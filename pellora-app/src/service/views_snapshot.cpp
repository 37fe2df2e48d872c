// The application snapshot: every table read once, then the views and conversions of each key. The
// lists that grow with the mailbox carry their newest entries only: the decision rows, the thread lines,
// the pending decision items, the rule and assignment candidates (the rest comes by page or by its own
// listing command).
#include <algorithm>
#include <future>

#include "service/ai_runtime.hpp"
#include "service/dashboard.hpp"
#include "service/dashboard_tables.hpp"
#include "service/first_scan.hpp"
#include "service/pel_app.hpp"
#include "service/views_decisions.hpp"
#include "service/views_memory.hpp"
#include "service/views_rules.hpp"
#include "service/views_threads.hpp"

namespace pellora::app {

namespace {

// Assembles one AppSnapshot from a series of storage reads and gives back the first error instead
// of a partial snapshot. The dashboard tables are loaded once and shared by the views. They must
// not change after the bodies are filled in, because a second thread reads the mails until its
// result is collected at the very end. Long lists are cut by the limits below, either with
// newest(), which picks by time but keeps the given order, or by ending a loop at the limit.
constexpr uint64_t kRecentAudit = 200;
constexpr size_t kOutgoingShown = 40;
constexpr size_t kThreadLinesShown = 300;
constexpr size_t kDecisionItemsShown = 200;
constexpr size_t kCandidatesShown = 200;

// The newest `keep` of `items` by `when`, in their given order; ties at the edge keep the earlier ones.
template <class T, class When>
std::vector<const T*> newest(std::span<const T> items, size_t keep, When when) {
    // The result points into the caller's array, so that array must outlive it and must not be
    // reallocated meanwhile.
    std::vector<const T*> out;
    out.reserve(std::min(items.size(), keep));
    // When nothing has to be dropped the times do not matter, and `when` is not called at all.
    if (items.size() <= keep) {
        for (const auto& item : items) out.push_back(&item);
        return out;
    }
    std::vector<const T*> order;
    order.reserve(items.size());
    for (const auto& item : items) order.push_back(&item);
    // Puts only the first `keep` places in order, which is cheaper than sorting a long list whole.
    // With times 7, 5, 9 and keep 2 the front becomes 9, 7, and the sort by address below turns it
    // back to 7, 9.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](const T* a, const T* b) {
                          const auto wa = when(*a);
                          const auto wb = when(*b);
                          // At equal times the lower address, that is the earlier item, goes
                          // first. This keeps the choice at the edge repeatable: of times 5, 7, 5
                          // with keep 2, the first 5 and the 7 stay.
                          return wa != wb ? wa > wb : a < b;
                      });
    order.resize(keep);
    std::sort(order.begin(), order.end());  // back to the given order: the items sit in one array
    return order;
}

}  // namespace

AppResult<AppSnapshot> PelApp::snapshot() { return snapshot_with_body_rows(views::kDecisionRowsWithBodies); }

// `body_rows` goes both to the choice of the mails whose bodies are read and to the row builder,
// so the two must be given the same value.
AppResult<AppSnapshot> PelApp::snapshot_with_body_rows(std::optional<size_t> body_rows) {
    // Comes before everything else; the channel list is taken from the service further down.
    refresh_channel_statuses();
    // Every pending candidate has its approval ask before the asks are read.
    if (auto asked = ensure_candidate_agent_asks(); !asked) return std::unexpected(asked.error());

    const ServiceClock clock = service_clock();
    // One reading of the time serves both the uptime and the choice of the asks, so they speak of
    // the same moment.
    const Timestamp now = core::time::now();
    core::CoreStorage& store = *storage();

    auto accounts = lift(store.list_mailbox_accounts());
    if (!accounts) return std::unexpected(accounts.error());
    auto tables = read_dashboard_tables(store);
    if (!tables) return std::unexpected(tables.error());
    // The rows are the newest mails only (the listing comes newest first); the tables come without
    // bodies, and only the rows that show them read theirs.
    const std::span<core::MailEvent> window(tables->events.data(),
                                            std::min(tables->events.size(), views::kSnapshotDecisionRows));
    for (size_t i : views::body_row_indexes(window, body_rows)) {
        // The window starts at the first event, so its indexes hold for tables->events too. The
        // full mail replaces the listed one in the table itself, where the later views find it as
        // well; a mail gone since the listing keeps its entry without a body.
        auto full = lift(store.get_mail_event(tables->events[i].id));
        if (!full) return std::unexpected(full.error());
        if (*full) tables->events[i] = std::move(**full);
    }
    // The task below reads the mails through this reference while the function goes on. An early
    // return is fine: the future of std::async waits for its task when destroyed, and it is
    // destroyed before `tables`, which was declared earlier.
    const DashboardTables& t = *tables;
    // The first-scan summary reads every mail and nothing else: it is worked out beside the other views.
    auto first_scan = std::async(std::launch::async, [&t] { return service::first_scan_summary_of(t.events); });
    auto rules = lift(store.list_mail_rules());
    if (!rules) return std::unexpected(rules.error());
    auto audit = lift(store.list_audit_logs(kRecentAudit));
    if (!audit) return std::unexpected(audit.error());
    auto notifications = lift(store.list_notification_events());
    if (!notifications) return std::unexpected(notifications.error());
    auto wakeups = lift(store.list_agent_wakeups(std::nullopt));
    if (!wakeups) return std::unexpected(wakeups.error());
    auto assignments = lift(store.list_user_assignments(std::nullopt));
    if (!assignments) return std::unexpected(assignments.error());

    AppSnapshot s;
    s.account = AccountSummary::from_accounts(*accounts);
    s.ai_usage = dashboard::ai_usage_from_storage(*audit, t.runs);
    s.memory_metrics = views::memory_metrics_from_storage(*audit, t.memory_candidates);
    s.stats = dashboard::dashboard_stats_from_storage(t.events, t.memory, t.memory_candidates);
    s.rule_groups = views::rule_groups_from_storage(*rules, *accounts, t.events, t.hits);
    // The usage and memory figures are handed over as computed above, so the dashboard and the
    // snapshot's own fields cannot differ.
    dashboard::DashboardSources sources;
    sources.events = t.events;
    sources.reminders = t.reminders;
    sources.memory_items = t.memory;
    sources.memory_candidates = t.memory_candidates;
    sources.rules = *rules;
    sources.rule_candidates = t.rule_candidates;
    sources.rule_hits = t.hits;
    sources.runs = t.runs;
    sources.thread_lines = t.thread_lines;
    sources.decision_items = t.decision_items;
    sources.accounts = *accounts;
    sources.ai_usage = s.ai_usage;
    sources.memory_metrics = s.memory_metrics;
    sources.notifications = *notifications;
    sources.wakeups = *wakeups;
    sources.assignments = *assignments;
    s.dashboard_overview = dashboard::dashboard_overview_from_storage(sources);

    s.settings = settings();
    s.ai_runtime_status = ai_runtime_status_of(ai_runtime_->clone(), t.events, t.runs);
    constexpr uint64_t kRecentRunsShown = 20;
    // Works on the runs already loaded instead of reading them a second time.
    auto recent = recent_harness_runs_from(t.runs, kRecentRunsShown);
    if (!recent) return std::unexpected(recent.error());
    s.recent_harness_runs = std::move(*recent);
    s.channels = channel_list();

    s.mailbox_accounts.reserve(accounts->size());
    for (const auto& a : *accounts) s.mailbox_accounts.push_back(mailbox_to_dto(a));
    // The span is spelled out because the template cannot deduce its item type from a vector.
    for (const auto* c : newest(std::span<const core::RuleCandidate>(t.rule_candidates), kCandidatesShown,
                                [](const core::RuleCandidate& c) { return c.created_at; }))
        s.rule_candidates.push_back(RuleCandidateDto::from(*c));
    s.decisions = views::decision_rows_from_storage(window, *accounts, t.reminders, t.memory, *audit,
                                                    views::DecisionRowOptions{body_rows});
    // Counts all mails, not just the window, so the interface can tell that there are more rows
    // than it was given.
    s.decisions_total = t.events.size();
    // Asked of the store, since the window holds only the newest mails and would give too low a
    // count.
    auto unprocessed = lift(store.count_mail_events_without_ai_result());
    if (!unprocessed) return std::unexpected(unprocessed.error());
    s.decisions_unprocessed = *unprocessed;
    s.memory = views::memory_view_from_storage(t.memory);
    s.notify_history = notify_history(t.reminders);
    s.audit.reserve(audit->size());
    for (const auto& log : *audit) s.audit.push_back(AuditEntryDto::from(log));
    s.cloud_on = clock.cloud_on;
    s.uptime = uptime_text(clock.started_at, now);
    s.version = version();

    // The archived lines must go before the cut, or they would take places among the 300. Of 350
    // lines with 100 archived, 250 are left and all of them are shown.
    std::vector<core::ThreadLine> lines;
    for (const auto& l : t.thread_lines)
        if (l.state != core::ThreadLineState::Archived) lines.push_back(l);
    // The view takes a span of lines lying side by side, while newest() gives pointers, so the
    // chosen lines are copied.
    std::vector<core::ThreadLine> shown;
    for (const auto* l : newest(std::span<const core::ThreadLine>(lines), kThreadLinesShown,
                                [](const core::ThreadLine& l) { return l.updated_at; }))
        shown.push_back(*l);
    // Passing the loaded mails picks the overload that indexes them once, not the one that looks
    // mails up in the store.
    s.thread_lines = views::listed_thread_lines(shown, t.events, t.runs, store);
    // The keys are views of the ids inside t.events, so the map is good only while that table
    // stays as it is.
    std::unordered_map<std::string_view, const core::MailEvent*> events_by_id;
    for (const auto& e : t.events) events_by_id.try_emplace(e.id, &e);
    // Newest first as the store lists them.
    for (const auto& item : t.decision_items) {
        // The status is tested before the limit, so settled items do not use up the 200 places.
        if (item.status != core::DecisionStatus::Pending) continue;
        if (s.decision_items.size() >= kDecisionItemsShown) break;
        auto it = events_by_id.find(item.event_id);
        // An item whose mail is not in the table is still listed, just without the mail's details.
        s.decision_items.push_back(DecisionItemDto::from_with_event(item, it != events_by_id.end() ? it->second : nullptr));
    }

    auto outgoing = lift(store.list_outgoing_messages(std::nullopt));
    if (!outgoing) return std::unexpected(outgoing.error());
    std::unordered_map<std::string_view, const core::MailboxAccount*> accounts_by_id;
    for (const auto& a : *accounts) accounts_by_id.try_emplace(a.id, &a);
    // Takes the first 40 in the order the store gives them, with no sorting here.
    for (size_t i = 0; i < outgoing->size() && i < kOutgoingShown; ++i) {
        const auto& m = (*outgoing)[i];
        auto it = accounts_by_id.find(m.mailbox_id);
        // A message whose mailbox is no longer among the accounts is kept and goes out without a
        // sender address.
        s.outgoing_messages.push_back(OutgoingMessageDto::from_message(
            m, it != accounts_by_id.end() ? std::optional<std::string>(it->second->email) : std::nullopt));
    }
    auto focus = lift(store.list_focus_projects(std::nullopt));
    if (!focus) return std::unexpected(focus.error());
    for (const auto& p : *focus) s.focus_projects.push_back(FocusProjectDto::from(p));
    auto asks = lift(store.list_agent_asks(std::nullopt));
    if (!asks) return std::unexpected(asks.error());
    s.agent_asks = shown_agent_asks(*asks, now);
    // All assignments were read because the dashboard gets them too; the snapshot's own list keeps
    // the three states that are still under way.
    for (const auto& a : *assignments)
        if (a.status == core::AssignmentStatus::Active || a.status == core::AssignmentStatus::Triggered ||
            a.status == core::AssignmentStatus::AwaitingUserResponse)
            s.user_assignments.push_back(UserAssignmentDto::from(a));
    auto candidates = lift(store.list_assignment_candidates(core::AssignmentCandidateStatus::Pending));
    if (!candidates) return std::unexpected(candidates.error());
    for (const auto* c : newest(std::span<const core::AssignmentCandidate>(*candidates), kCandidatesShown,
                                [](const core::AssignmentCandidate& c) { return c.created_at; }))
        s.assignment_candidates.push_back(AssignmentCandidateDto::from(*c));
    auto chat = lift(store.get_active_chat_session());
    if (!chat) return std::unexpected(chat.error());
    if (*chat) s.active_chat_session = ChatSessionDto::from(**chat);
    // Waits for the task started near the top; an exception thrown in it would come out here.
    s.first_scan_summary = first_scan.get();
    return s;
}

}  // namespace pellora::app
