// The agent's timers: which wakeups exist for each target, the daily backstop that re-derives them,
// firing a due wakeup by its kind, and the recorded reviews that decide whether to tell the user.
#include <algorithm>
#include <shared_mutex>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fingerprint.hpp"
#include "harness_service.hpp"
#include "mailbox.hpp"
#include "service/agent/labels_and_times.hpp"
#include "service/agent/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service/notify/steps.hpp"
#include "service/pipeline/steps.hpp"
#include "text.hpp"
#include "time.hpp"
#include "wakeup.hpp"

namespace pellora::app {

namespace {

// Gaps in seconds, 6 hours for a focus project and a day for silent threads and the sweep. They go
// into a wakeup when it is made; fire_agent_wakeup later drops the wakeup if its target already
// fired within the gap.
constexpr uint32_t kFocusGap = 21600;
constexpr uint32_t kSilentGap = 86400;
constexpr uint32_t kBackstopGap = 86400;
// Seven days without an update make a thread silent, and 30 days bound the count of ignored
// notifications. The texts in review_body, the wakeup reason and the input key ignored_count_30d
// spell these spans out by hand, so they must change together.
constexpr int64_t kSilentAfterSeconds = 604800;
constexpr int64_t kIgnoreWindowSeconds = 2592000;

std::optional<std::string> rfc3339_or_none(const std::optional<Timestamp>& t) {
    return t ? std::optional<std::string>(t->to_rfc3339()) : std::nullopt;
}

// An absent value becomes an explicit JSON null, so the review input keeps the same keys whether
// or not a deadline, due date or outcome is set.
nlohmann::json optional_text(const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nlohmann::json(nullptr); }

}  // namespace

namespace service {

// Reduces a sender to the key that sender wakeups are matched by: its domain, or the trimmed,
// lowercased text when there is none, so " Billing Desk " gives "billing desk".
// sender_pattern_ignore_count compares this key exactly, so a pattern that was not normalised in
// the same way matches nothing.
std::string sender_pattern_target(std::string_view sender) {
    if (auto domain = core::sender_domain(sender)) return *domain;
    return core::text::ascii_lowercase(core::text::trim(sender));
}

}  // namespace service

// Stores the wakeups that have no pending twin and returns how many it stored. A twin has the same
// kind, target and exact time; one at another time counts as different, and one that has fired or
// was cancelled does not stand in the way. On an error the ones stored so far remain, and a
// repeated call passes over them while they are pending.
AppResult<uint64_t> AgentSteps::ensure_wakeups(PelApp& app, std::vector<core::AgentWakeup> wakeups) {
    auto& storage = *app.core_->storage();
    uint64_t stored = 0;
    for (auto& wakeup : wakeups) {
        // Read again for every wakeup in the list, so that a duplicate within the same call finds
        // the one stored just before it.
        PELLORA_APP_TRY(pending, storage.list_agent_wakeups_for_target(wakeup.target_kind, wakeup.target_id,
                                                                       core::WakeupStatus::Pending));
        const bool present = std::ranges::any_of(pending, [&](const core::AgentWakeup& w) {
            return w.kind == wakeup.kind && w.target_kind == wakeup.target_kind && w.target_id == wakeup.target_id &&
                   w.wake_at == wakeup.wake_at;
        });
        if (present) continue;
        PELLORA_APP_CHECK(storage.upsert_agent_wakeup(wakeup));
        ++stored;
    }
    return stored;
}

// Plans a review one day before an active project's due date. A project due in 30 hours gets a
// wakeup 6 hours from now; one due in 20 hours would need a wakeup 4 hours ago, so it gets none
// and the result is 0.
AppResult<uint64_t> AgentSteps::ensure_focus_wakeup(PelApp& app, const core::FocusProject& project,
                                                    Timestamp now) {
    if (!project.due_at || project.status != core::FocusStatus::Active) return 0;
    const Timestamp wake_at = service::shifted_or_same(*project.due_at, -86400);
    if (!(wake_at > now)) return 0;
    return AgentSteps::ensure_wakeups(
        app,
        {core::AgentWakeup::deterministic(core::WakeupKind::FocusReview, core::WakeupTargetKind::FocusProject,
                                          project.id, wake_at, "focus due T-24h", kFocusGap)});
}

// The assignment itself works out its next time from now; having none is not an error and stores
// nothing. The minimum gap is derived from the seconds left until that time rather than from a
// fixed constant.
AppResult<uint64_t> AgentSteps::ensure_assignment_wakeup(PelApp& app, const core::UserAssignment& assignment,
                                                         Timestamp now) {
    PELLORA_APP_TRY(next, assignment.next_wakeup_at(now));
    if (!next) return 0;
    const auto gap = service::assignment_check_gap(next.value().seconds_since(now));
    return AgentSteps::ensure_wakeups(
        app, {core::AgentWakeup::deterministic(core::WakeupKind::AssignmentCheck,
                                               core::WakeupTargetKind::Assignment, assignment.id, *next,
                                               "assignment trigger", gap)});
}

// Any pending sweep is enough here, whatever its time. Callers pass a time counted from their own
// now, which differs on every tick, so the exact-time comparison in ensure_wakeups alone would add
// another sweep each time.
AppResult<uint64_t> AgentSteps::ensure_backstop_wakeup(PelApp& app, Timestamp wake_at) {
    PELLORA_APP_TRY(pending, app.core_->storage()->list_agent_wakeups_for_target(
                                 core::WakeupTargetKind::Global, "global", core::WakeupStatus::Pending));
    if (std::ranges::any_of(pending, [](const auto& w) { return w.kind == core::WakeupKind::BackstopSweep; }))
        return 0;
    return AgentSteps::ensure_wakeups(
        app,
        {core::AgentWakeup::deterministic(core::WakeupKind::BackstopSweep, core::WakeupTargetKind::Global,
                                          "global", wake_at, "24h backstop sweep", kBackstopGap)});
}

// Derives the wakeups again from the stored pending decisions, active projects, active assignments
// and active thread lines, and so restores those that are absent. It can be repeated because
// ensure_wakeups skips pending twins. The first error ends the sweep: what was stored before it
// stays, but the targets after it are not looked at and no note is written.
AppResult<uint64_t> AgentSteps::backstop_agent_wakeups(PelApp& app) {
    auto& storage = *app.core_->storage();
    const Timestamp now = core::time::now();
    uint64_t total = 0;
    // Adds a helper's count to the total and passes its error on, so that each loop below can stop
    // at the first failure.
    auto add = [&](AppResult<uint64_t> r) -> AppResult<void> {
        if (!r) return std::unexpected(r.error());
        total += *r;
        return {};
    };

    PELLORA_APP_TRY(items, storage.list_decision_items(core::DecisionStatus::Pending));
    for (const auto& item : items)
        PELLORA_APP_CHECK(
            add(AgentSteps::ensure_wakeups(app, core::wakeup::expected_deadline_wakeups(item, now))));
    PELLORA_APP_TRY(projects, storage.list_focus_projects(core::FocusStatus::Active));
    for (const auto& p : projects) PELLORA_APP_CHECK(add(AgentSteps::ensure_focus_wakeup(app, p, now)));
    PELLORA_APP_TRY(assignments, storage.list_user_assignments(core::AssignmentStatus::Active));
    for (const auto& a : assignments)
        PELLORA_APP_CHECK(add(AgentSteps::ensure_assignment_wakeup(app, a, now)));
    PELLORA_APP_TRY(lines, storage.list_thread_lines(core::ThreadLineState::Active));
    for (const auto& line : lines) {
        // The time counts from the line's last update, and a time in the past is kept, unlike for
        // focus projects. A line last updated 10 days ago gets a wakeup dated 3 days back, which
        // is already due.
        auto wakeup = core::AgentWakeup::deterministic(
            core::WakeupKind::SilentReview, core::WakeupTargetKind::ThreadLine, line.id,
            service::shifted_or_same(line.updated_at, kSilentAfterSeconds), "7d silent thread review",
            kSilentGap);
        if (auto r = add(AgentSteps::ensure_wakeups(app, {std::move(wakeup)})); !r)
            return std::unexpected(r.error());
    }
    // A sweep that found nothing to add leaves no audit note.
    if (total > 0)
        if (auto audited = PelApp::append_audit(storage, "note", "Agent 唤醒 backstop 补齐",
                                                fmt::format("补齐 {} 条", total), "agent_wakeup_backstop");
            !audited)
            return std::unexpected(audited.error());
    return total;
}

// Cancels the pending wakeups of a target, of whatever kind, and returns their number. The rows
// are kept with a new status instead of being deleted, and fired ones are not touched, so they
// still count towards the minimum gap. An error midway leaves the earlier ones cancelled.
AppResult<uint64_t> AgentSteps::cancel_agent_wakeups_for_target(PelApp& app,
                                                                core::WakeupTargetKind target_kind,
                                                                std::string_view target_id) {
    auto& storage = *app.core_->storage();
    PELLORA_APP_TRY(
        pending, storage.list_agent_wakeups_for_target(target_kind, target_id, core::WakeupStatus::Pending));
    uint64_t cancelled = 0;
    for (auto& w : pending) {
        w.status = core::WakeupStatus::Cancelled;
        PELLORA_APP_CHECK(storage.upsert_agent_wakeup(w));
        ++cancelled;
    }
    return cancelled;
}

namespace {

// A wakeup made while the clock stood later than now by more than this was made by a clock since set back.
constexpr int64_t kClockStepSlackSeconds = 60;

// Wakeups whose time is a delay after their making (a reschedule, the rescan after new mail, the next
// backstop), not a time derived from a deadline or a date: only those are moved with the clock.
bool is_relative_wakeup(const core::AgentWakeup& w) {
    switch (w.kind) {
        case core::WakeupKind::ThreadRescan:
        case core::WakeupKind::BackstopSweep:
            return true;
        case core::WakeupKind::AssignmentCheck:
            // Assignment checks come in two sorts that differ only in this text: those from
            // ensure_assignment_wakeup say "assignment trigger" and keep their time. Whatever
            // reschedules an unmet check has to write exactly this reason, or its wakeup is not
            // moved.
            return w.reason == "assignment unmet reschedule";
        default:
            return false;
    }
}

}  // namespace

// Moves relative wakeups after the clock was set back. Made at 12:00 for 12:30, with the clock now
// at 10:00, a wakeup has a creation time 7200 seconds ahead; its delay of 1800 seconds is kept and
// it moves to 10:30. Otherwise it would wait two and a half hours. fire_due_wakeups calls this
// before it reads what is due.
AppResult<uint64_t> AgentSteps::realign_wakeups_to_clock(PelApp& app, Timestamp now) {
    auto& storage = *app.core_->storage();
    PELLORA_APP_TRY(pending, storage.list_agent_wakeups(core::WakeupStatus::Pending));
    uint64_t moved = 0;
    for (auto& w : pending) {
        if (!is_relative_wakeup(w) || w.created_at.seconds_since(now) <= kClockStepSlackSeconds) continue;
        // A wakeup dated before its own creation gets a delay of zero and so becomes due now, not
        // earlier than now.
        const int64_t delay = std::max<int64_t>(w.wake_at.seconds_since(w.created_at), 0);
        w.wake_at = service::shifted_or_same(now, delay);
        // The creation time has to move along with the wake time. Left in the future, it would
        // make the next tick move the wakeup again, and its due time would keep receding.
        w.created_at = now;
        PELLORA_APP_CHECK(storage.upsert_agent_wakeup(w));
        ++moved;
    }
    if (moved > 0)
        if (auto a = PelApp::append_audit(storage, "note", "Agent 唤醒随时钟回拨重排",
                                          fmt::format("重排 {} 条", moved), "agent_wakeup_clock");
            !a)
            return std::unexpected(a.error());
    return moved;
}

// ---- reviews

namespace {

// The task type and the output schema a harness request needs, kept as a pair so that they are
// chosen together.
struct ReviewMember {
    core::HarnessTaskType task_type;
    std::string_view schema;
};

ReviewMember review_member(core::WakeupKind kind) {
    switch (kind) {
        case core::WakeupKind::SenderPatternScan:
            return {core::HarnessTaskType::ReviewSenderPattern, "pellora.review_sender_pattern.v1"};
        case core::WakeupKind::FocusReview:
            return {core::HarnessTaskType::ReviewFocusProject, "pellora.review_focus_project.v1"};
        default:
            // Deadline checks and silent thread reviews share this entry, as does any other kind
            // without a case of its own.
            return {core::HarnessTaskType::ReviewActiveItems, "pellora.review_active_items.v1"};
    }
}

// Composes the title, the text and the notify flag of a review from fixed wording and one value: a
// title or ask text, or a count for the sender scan. A value of the other type is not an error
// here; it reads as empty text or as zero.
core::CoreResult<PelApp::WakeupReviewOutcome> review_body(core::WakeupKind kind, const PelApp::WakeupReviewValue& value) {
    const std::string text = std::holds_alternative<std::string>(value) ? std::get<std::string>(value) : std::string();
    const uint64_t count = std::holds_alternative<uint64_t>(value) ? std::get<uint64_t>(value) : 0;
    PelApp::WakeupReviewOutcome outcome;
    switch (kind) {
        case core::WakeupKind::SenderPatternScan:
            // Returns before the blank check below and with notify off: the sender scan creates no
            // ask or reminder from this outcome.
            return PelApp::WakeupReviewOutcome{"发件人模式复核", fmt::format("近 30 天忽略 {} 次", count), false};
        case core::WakeupKind::FocusReview:
            outcome = {"焦点接近目标时间", fmt::format("焦点「{}」接近目标时间，要不要看一下？", text), true};
            break;
        case core::WakeupKind::SilentReview:
            outcome = {"主线久未进展", fmt::format("主线「{}」已经 7 天没有新进展，要不要看一下？", text), true};
            break;
        default:
            // Here the body is the bare ask text, with no wording around it, so a blank ask text
            // fails the check below. The focus and thread bodies contain fixed words and pass it
            // even with an empty title.
            outcome = {"决断事项临近", text, true};
            break;
    }
    if (core::text::is_blank(outcome.title) || core::text::is_blank(outcome.body))
        return std::unexpected(core::CoreError::validation("review outcome notification requires title and body"));
    return outcome;
}

}  // namespace

AppResult<std::optional<PelApp::WakeupReviewOutcome>> AgentSteps::execute_wakeup_review(
    PelApp& app, const core::AgentWakeup& wakeup, std::string_view run_event_id, const nlohmann::json& input,
    const PelApp::WakeupReviewValue& value) {
    // The hash covers the wakeup and its input together, so the same wakeup reviewed with a
    // changed deadline or title gives a different fingerprint. Anything that should tell two
    // reviews apart has to be part of the input.
    nlohmann::json fp = {{"wakeup_id", wakeup.id},
                         {"kind", std::string(core::enum_text(wakeup.kind))},
                         {"target_kind", std::string(core::enum_text(wakeup.target_kind))},
                         {"target_id", wakeup.target_id},
                         {"input", input}};
    PELLORA_APP_TRY(hash, core::harness::fingerprint(fp));
    const ReviewMember member = review_member(wakeup.kind);
    core::HarnessRequest request;
    request.event_id = std::string(run_event_id);
    request.input_hash = std::move(hash);
    request.output_schema = std::string(member.schema);
    request.budget_ms = 30000;
    request.access_level = core::HarnessAccessLevel::Metadata;
    request.task_type = member.task_type;
    // The harness runs review_body as the work of this request, so a validation error from there
    // comes back as the error of the run.
    auto outcome = lift(
        app.core_->harness().execute(std::move(request), [&] { return review_body(wakeup.kind, value); }));
    if (!outcome) return std::unexpected(outcome.error());
    // The output may be empty without an error; the callers then treat the wakeup as done, with
    // nothing to tell the user.
    return std::move(outcome->output);
}

AppResult<uint64_t> AgentSteps::sender_pattern_ignore_count(core::CoreStorage& storage,
                                                            std::string_view pattern, Timestamp now) {
    // Only the window's notifications are read, not every one ever shown.
    auto since = now.sub_seconds(kIgnoreWindowSeconds);
    // If the start of the window cannot be computed, all events are read and counted without a
    // time limit.
    PELLORA_APP_TRY(
        events, since ? storage.list_notification_events_since(*since) : storage.list_notification_events());
    uint64_t count = 0;
    for (const auto& e : events) {
        // Dismissed and timed out both count as ignored. An event without a user action yet, or
        // with another action, does not.
        if (!e.user_action || (*e.user_action != core::NotificationUserAction::Dismissed &&
                               *e.user_action != core::NotificationUserAction::Timeout))
            continue;
        if (since && e.shown_at < *since) continue;
        if (service::sender_pattern_target(e.sender) == pattern) ++count;
    }
    return count;
}

// ---- firing

AppResult<bool> AgentSteps::fire_agent_wakeup(PelApp& app, core::AgentWakeup& wakeup, Timestamp now,
                                              bool catch_up) {
    using core::WakeupKind;
    using core::WakeupTargetKind;
    // The result tells fire_due_wakeups how to finish: true lets it mark a still pending wakeup as
    // fired, false means the status was already set here, and an error makes it FiredWithError.
    // The wakeup itself is changed in memory only; the caller stores it.
    auto& storage = *app.core_->storage();

    // A target acted on within the gap is not acted on again.
    PELLORA_APP_TRY(fired, storage.list_agent_wakeups_for_target(wakeup.target_kind, wakeup.target_id,
                                                                 core::WakeupStatus::Fired));
    // One fired "in the future" was fired by a clock since set back: how long ago is unknown, and it
    // does not hold this one back (else a check rescheduled then would be dropped).
    const bool too_soon = std::ranges::any_of(fired, [&](const core::AgentWakeup& w) {
        // The gap belongs to the target, not the kind, so a fired wakeup of another kind holds
        // this one back too. The limit is this wakeup's own gap: with 21600 seconds, a firing 5
        // hours ago blocks it and one exactly 6 hours ago does not. Wakeups that ended with an
        // error are not in the list and block nothing.
        if (w.id == wakeup.id || !w.fired_at) return false;
        const int64_t since = now.seconds_since(*w.fired_at);
        return since >= 0 && since < static_cast<int64_t>(wakeup.min_gap_seconds);
    });
    if (too_soon) {
        // Superseded ends the wakeup; it is not put off until the gap is over. After a long pause
        // several wakeups of one target can be due at once, and those behind the first that fired
        // are dropped here. In that case the time, the reason and an audit note are recorded as
        // well.
        wakeup.status = core::WakeupStatus::Superseded;
        if (catch_up) {
            wakeup.fired_at = now;
            wakeup.last_error = "catch_up_collapsed";
            if (auto a = PelApp::append_audit(
                    storage, "note", "Agent 唤醒 catch-up 合并",
                    fmt::format("{}:{}", core::diagnostic_name(wakeup.target_kind), wakeup.target_id),
                    wakeup.id);
                !a)
                return std::unexpected(a.error());
        }
        return false;
    }
    // For a target that is gone or no longer open: the wakeup ends as cancelled, and since it did
    // not fire it does not count towards the gap of later ones.
    auto cancel = [&]() -> AppResult<bool> {
        wakeup.status = core::WakeupStatus::Cancelled;
        return false;
    };

    switch (wakeup.kind) {
        case WakeupKind::DeadlineCheck: {
            // A kind paired with the wrong sort of target does nothing but still returns true,
            // here and in the cases below, so it is marked as fired and does not come up again on
            // every tick.
            if (wakeup.target_kind != WakeupTargetKind::DecisionItem) return true;
            PELLORA_APP_TRY(item, storage.get_decision_item(wakeup.target_id));
            // The decision is read again at firing time, because it may have been settled or
            // removed since the wakeup was planned.
            if (!item || (item)->status != core::DecisionStatus::Pending) return cancel();
            const auto& d = *item;
            nlohmann::json input = {{"review_kind", "deadline"},
                                    {"decision_item_id", d.id},
                                    {"deadline", optional_text(rfc3339_or_none(d.deadline))},
                                    {"ask_text", d.ask_text}};
            auto outcome = AgentSteps::execute_wakeup_review(app, wakeup, d.event_id, input,
                                                             PelApp::WakeupReviewValue{d.ask_text});
            if (!outcome) return std::unexpected(outcome.error());
            if (!*outcome || !(*outcome)->notify) return true;
            // A later check of the same mail renews its reminder on every channel instead of colliding
            // with it, so the T-1h reminder goes out after the T-24h one.
            PELLORA_APP_CHECK(
                NotifySteps::renew_reminder(app, d.event_id, (*outcome)->title, (*outcome)->body));
            return true;
        }
        case WakeupKind::SilentReview:
        case WakeupKind::FocusReview: {
            // Both kinds end in a nudge ask and differ only in the record they load, the input
            // they build and the context they attach. An id and a title are all the shared part
            // needs.
            const bool silent = wakeup.kind == WakeupKind::SilentReview;
            if (wakeup.target_kind != (silent ? WakeupTargetKind::ThreadLine : WakeupTargetKind::FocusProject))
                return true;
            std::string id, title;
            nlohmann::json input;
            if (silent) {
                PELLORA_APP_TRY(line, storage.get_thread_line(wakeup.target_id));
                if (!line || (line)->state != core::ThreadLineState::Active) return cancel();
                id = (line)->id;
                title = (line)->title;
                input = {{"review_kind", "silent_thread"},
                         {"thread_id", id},
                         {"title", title},
                         {"updated_at", (line)->updated_at.to_rfc3339()}};
            } else {
                PELLORA_APP_TRY(project, storage.get_focus_project(wakeup.target_id));
                if (!project || (project)->status != core::FocusStatus::Active) return cancel();
                id = (project)->id;
                title = (project)->title;
                input = {{"focus_id", id},
                         {"title", title},
                         {"due_at", optional_text(rfc3339_or_none((project)->due_at))},
                         {"desired_outcome", optional_text((project)->desired_outcome)}};
            }
            auto outcome =
                AgentSteps::execute_wakeup_review(app, wakeup, id, input, PelApp::WakeupReviewValue{title});
            if (!outcome) return std::unexpected(outcome.error());
            if (!*outcome || !(*outcome)->notify) return true;
            // The ask names this wakeup as its origin and links the thread or project as context,
            // with the review's body as its text.
            auto ask = lift(core::AgentAsk::create(
                core::AskKind::Nudge, core::AskUrgency::Today, (*outcome)->body,
                {{silent ? core::ContextKind::Thread : core::ContextKind::Focus, id, title}}, {},
                core::AskOrigin::Wakeup{wakeup.id}, std::nullopt));
            if (!ask) return std::unexpected(ask.error());
            PELLORA_APP_CHECK(app.save_new_agent_ask(std::move(*ask)));
            return true;
        }
        case WakeupKind::SenderPatternScan: {
            if (wakeup.target_kind != WakeupTargetKind::SenderPattern) return true;
            PELLORA_APP_TRY(count, AgentSteps::sender_pattern_ignore_count(storage, wakeup.target_id, now));
            nlohmann::json input = {{"sender_pattern", wakeup.target_id}, {"ignored_count_30d", count}};
            auto outcome = AgentSteps::execute_wakeup_review(app, wakeup, wakeup.target_id, input,
                                                             PelApp::WakeupReviewValue{count});
            if (!outcome) return std::unexpected(outcome.error());
            // The notify flag is not looked at, since review_body leaves it off for this kind. A
            // review that gave an outcome leads straight to the recomputation.
            if (!*outcome) return true;
            // This call is not limited to the sender of the wakeup, so the number in the audit
            // note is what the whole recomputation reported.
            PELLORA_APP_TRY(created, AgentSteps::recompute_notify_signal_memory(app));
            if (auto a = PelApp::append_audit(storage, "note", "发件人模式复核",
                                              fmt::format("候选 +{}", created), wakeup.target_id);
                !a)
                return std::unexpected(a.error());
            return true;
        }
        case WakeupKind::ThreadRescan: {
            if (wakeup.target_kind != WakeupTargetKind::Global) return true;
            // The lock is held just long enough to copy the flag, so the refresh below does not
            // run under it. With AI off the wakeup is used up without a rescan, and no result is
            // sent to a session.
            const bool ai_on = [&] {
                std::shared_lock lock(app.ai_runtime_->mutex);
                return app.ai_runtime_->info.enabled;
            }();
            if (!ai_on) return true;
            // The error is not returned at once: a session that asked for the rescan is told of
            // the failure first, as text, and only then does the wakeup end with that error. If
            // the message to the session fails, that error is returned in its place.
            auto refreshed = PipelineSteps::refresh_thread_lines(app);
            if (wakeup.origin_session_id) {
                std::expected<ThreadRefreshSummaryDto, std::string> outcome =
                    refreshed ? std::expected<ThreadRefreshSummaryDto, std::string>(*refreshed)
                              : std::unexpected(refreshed.error().display());
                PELLORA_APP_CHECK(PipelineSteps::replay_thread_rescan_to_session(
                    app, *wakeup.origin_session_id, wakeup.id, outcome));
            }
            if (!refreshed) return std::unexpected(refreshed.error());
            return true;
        }
        case WakeupKind::AssignmentCheck: {
            if (wakeup.target_kind != WakeupTargetKind::Assignment) return true;
            PELLORA_APP_TRY(assignment, storage.get_user_assignment(wakeup.target_id));
            // Triggered assignments are still checked, although the backstop plans wakeups for
            // active ones only.
            if (!assignment || ((assignment)->status != core::AssignmentStatus::Active &&
                                (assignment)->status != core::AssignmentStatus::Triggered))
                return cancel();
            // A failed review is shown to the user as an ask and then still returned, so the
            // wakeup is stored as FiredWithError. If the ask cannot be posted, its error replaces
            // that of the review.
            auto reviewed = AgentSteps::review_user_assignment_inner(app, wakeup.target_id, now);
            if (reviewed) return true;
            if (auto posted =
                    AgentSteps::post_assignment_failure_ask(app, *assignment, reviewed.error().display());
                !posted)
                return std::unexpected(posted.error());
            return std::unexpected(reviewed.error());
        }
        case WakeupKind::BackstopSweep: {
            if (wakeup.target_kind != WakeupTargetKind::Global) return true;
            // An error here ends this sweep as FiredWithError. Once that is stored no sweep is
            // pending, and the later step of the same tick plans a new one a day ahead.
            PELLORA_APP_CHECK(AgentSteps::backstop_agent_wakeups(app));
            PELLORA_APP_CHECK(AgentSteps::ensure_backstop_wakeup(app, service::shifted_or_same(now, 86400)));
            return true;
        }
    }
    // Reached by a kind without a case above; it counts as fired, so it does not stay due.
    return true;
}

}  // namespace pellora::app
