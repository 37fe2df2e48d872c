// User assignments through the service: saving and listing, the mail an assignment watches, its checks
// and the actions taken when a check finds it unmet.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "service/agent/assignment_authoring.hpp"
#include "service/agent/labels_and_times.hpp"
#include "service/agent/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "service/mail/steps.hpp"
#include "text.hpp"

namespace pellora::app {

namespace text = core::text;

namespace {

// Saves assignments, checks them against stored mail and acts on the outcome. A check loads the
// record, changes a copy, tests the success condition on the mail in the watch scope, then either
// completes the copy or runs its unmet actions, which post asks, draft a follow-up or set a later
// wakeup. Closed assignments leave a check untouched. Saves and the check's write-back share
// assignment_write_mutex_, and the check compares the stored record with the one it read before it
// writes. The history is state too: the limit on automatic deferrals is counted from its notes.
bool is_closed(core::AssignmentStatus s) {
    return s == core::AssignmentStatus::Completed || s == core::AssignmentStatus::Dismissed ||
           s == core::AssignmentStatus::Superseded;
}

// The moment a trigger points at: the set time, the deadline or the end of a recurrence. Other
// triggers give nullopt, which makes a DeadlinePassed condition on them unmet rather than an
// error.
std::optional<Timestamp> trigger_time(const core::AssignmentTrigger& trigger) {
    using T = core::AssignmentTrigger;
    if (const auto* at = std::get_if<T::At>(&trigger.value)) return at->at;
    if (const auto* before = std::get_if<T::Before>(&trigger.value)) return before->deadline;
    if (const auto* rec = std::get_if<T::RecurringUntil>(&trigger.value)) return rec->until;
    return std::nullopt;
}

// Earlier automatic deferrals of the assignment, counted by their history notes.
size_t reschedule_count(const core::UserAssignment& a) {
    // The searched words must stay part of the note that the Reschedule branch of
    // execute_assignment_unmet_actions writes. If the two texts drift apart, the count stays at
    // zero and the deferral limit never takes hold. The note for a user's edit lacks these words,
    // so edits don't use up deferrals.
    return static_cast<size_t>(std::ranges::count_if(
        a.history, [](const core::AssignmentHistoryEntry& e) { return e.note.find("自动延期") != std::string::npos; }));
}

// Trimmed addresses holding an at sign, repeats that differ only in ASCII case dropped, order kept.
std::vector<std::string> sanitized_addresses(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    std::vector<std::string> seen;
    for (const auto& raw : list) {
        const std::string a(text::trim(raw));
        if (a.find('@') == std::string::npos) continue;
        const std::string key = text::ascii_lowercase(a);
        if (std::ranges::find(seen, key) != seen.end()) continue;
        seen.push_back(key);
        out.push_back(a);
    }
    return out;
}

}  // namespace

// Creates an assignment, or edits a stored one when the input carries an id that isn't blank. The
// record is read, changed, validated and written under the lock; the wakeup and the audit entry
// follow once the lock is released. An unknown id gives not_found and doesn't create a record.
AppResult<UserAssignmentDto> PelApp::save_user_assignment(const UserAssignmentInputDto& input) {
    const Timestamp now = core::time::now();
    auto& store = *storage();
    core::UserAssignment record;
    {
        // The lock spans the read and the write, so a check's write-back can't slip in between and
        // be overwritten by a record built from older data.
        std::lock_guard lock(assignment_write_mutex_);
        if (input.id && !text::is_blank(*input.id)) {
            PELLORA_APP_TRY(stored, store.get_user_assignment(*input.id));
            if (!stored) return std::unexpected(AppError::not_found(fmt::format("assignment {}", *input.id)));
            // The edit starts from the stored record, so fields that the input doesn't carry, such
            // as the history and the creation time, survive it.
            record = std::move(*stored);
            record.title = std::string(text::trim(input.title));
            record.instruction = std::string(text::trim(input.instruction));
            record.trigger = input.trigger;
            record.watch_scope = input.watch_scope;
            record.success_condition = input.success_condition;
            record.on_unmet_actions = input.on_unmet_actions;
            record.priority = input.priority;
            record.linked_focus_id = util::non_empty_opt(input.linked_focus_id);
            record.linked_mailbox_id = util::non_empty_opt(input.linked_mailbox_id);
            // An edit makes the assignment active again whatever its status was, so a completed or
            // dismissed one is open to checks once more.
            record.status = core::AssignmentStatus::Active;
            record.updated_at = now;
            record.append_history(core::AssignmentEventKind::Edited, std::nullopt, "用户更新嘱托");
        } else {
            PELLORA_APP_TRY(created, core::UserAssignment::active(std::string(text::trim(input.title)),
                                                                  std::string(text::trim(input.instruction)),
                                                                  input.trigger, input.watch_scope,
                                                                  input.success_condition,
                                                                  input.on_unmet_actions, input.priority));
            record = std::move(created);
            record.linked_focus_id = util::non_empty_opt(input.linked_focus_id);
            record.linked_mailbox_id = util::non_empty_opt(input.linked_mailbox_id);
        }
        // Both branches meet here, so an edited record passes the same validation as a new one,
        // and a refused record leaves the store as it was.
        PELLORA_APP_CHECK(core::assignment::validate_assignment(record));
        PELLORA_APP_CHECK(store.upsert_user_assignment(record));
    }
    // The old wakeups go first because the trigger may have changed. With the order reversed, this
    // call would also cancel the wakeup that has just been made for the new trigger.
    if (auto r =
            AgentSteps::cancel_agent_wakeups_for_target(*this, core::WakeupTargetKind::Assignment, record.id);
        !r)
        return std::unexpected(r.error());
    PELLORA_APP_CHECK(AgentSteps::ensure_assignment_wakeup(*this, record, now));
    PELLORA_APP_CHECK(append_audit(store, "note", "保存嘱托", record.title, record.id));
    return UserAssignmentDto::from(record);
}

AppResult<std::vector<UserAssignmentDto>> PelApp::list_user_assignments() {
    PELLORA_APP_TRY(all, storage()->list_user_assignments(std::nullopt));
    std::vector<UserAssignmentDto> out;
    out.reserve(all.size());
    for (const auto& a : all) out.push_back(UserAssignmentDto::from(a));
    return out;
}

// Reads all stored mail and keeps what the assignment watches, in the order the store lists it.
// Reply conditions, the model review and follow-up drafts build on this list, so a change to the
// filter changes all three.
AppResult<std::vector<core::MailEvent>> AgentSteps::matching_assignment_events(
    PelApp& app, const core::UserAssignment& assignment) {
    auto& store = *app.storage();
    PELLORA_APP_TRY(events, store.list_mail_events());
    PELLORA_APP_TRY(lines, store.list_thread_lines(std::nullopt));
    PELLORA_APP_TRY(projects, store.list_focus_projects(std::nullopt));
    // The context holds spans over the two local vectors, so these must stay alive and unchanged
    // while the loop runs.
    const WatchScopeContext context{lines, projects};
    std::vector<core::MailEvent> out;
    for (auto& e : events) {
        // A linked mailbox narrows the scope further: mail from another mailbox is dropped even if
        // the scope would match it. Without a link, mail from all mailboxes goes on to the scope
        // test.
        if (assignment.linked_mailbox_id && e.mailbox_id != *assignment.linked_mailbox_id) continue;
        if (service::watch_scope_matches(assignment.watch_scope, e, context)) out.push_back(std::move(e));
    }
    return out;
}

AppResult<UserAssignmentDto> PelApp::review_user_assignment(std::string_view id) {
    return AgentSteps::review_user_assignment_inner(*this, id, core::time::now());
}

// Runs one check at the given time. The changes gather in a local copy and reach the store through
// write_back at the end, so an error from the condition or from an action leaves the stored
// assignment as it was.
AppResult<UserAssignmentDto> AgentSteps::review_user_assignment_inner(PelApp& app, std::string_view id,
                                                                      Timestamp now) {
    auto& store = *app.storage();
    PELLORA_APP_TRY(stored, store.get_user_assignment(id));
    if (!stored) return std::unexpected(AppError::not_found(fmt::format("assignment {}", id)));
    // This copy stays unchanged as the yardstick for write_back. Comparing with the working copy
    // would always show a difference, since the status and history below are changed before the
    // comparison.
    const core::UserAssignment as_read = *stored;
    // A closed assignment comes back as stored, with no new history entry, no model call and no
    // action.
    if (is_closed(as_read.status)) return UserAssignmentDto::from(as_read);

    core::UserAssignment a = as_read;
    // The status moves to Triggered before the condition is tested, so the condition sees
    // Triggered and not the stored status. The unmet actions may replace it again.
    a.status = core::AssignmentStatus::Triggered;
    a.last_check_at = now;
    a.append_history(core::AssignmentEventKind::Checked, std::nullopt, "ReviewAssignment 检查");

    PELLORA_APP_TRY(met, AgentSteps::assignment_condition_met(app, a, now));

    // The check may have spent a model call or two; an edit saved meanwhile wins over its result.
    const auto write_back =
        [&](const core::UserAssignment& checked) -> AppResult<std::optional<core::UserAssignment>> {
        // The lock covers just the re-read, the comparison and the write. Holding it through the
        // model calls would block users' saves for as long as those calls take.
        std::lock_guard lock(app.assignment_write_mutex_);
        PELLORA_APP_TRY(current, store.get_user_assignment(checked.id));
        if (!current) return std::unexpected(AppError::not_found(fmt::format("assignment {}", checked.id)));
        // An engaged result means that the stored record differs from the one this check read, and
        // the caller returns that record instead of its own. An empty result means that the
        // checked copy was written.
        if (*current != as_read) return current;
        PELLORA_APP_CHECK(store.upsert_user_assignment(checked));
        return std::optional<core::UserAssignment>{};
    };

    if (met) {
        a.complete(std::nullopt, "ReviewAssignment 判定已达成");
        PELLORA_APP_TRY(written, write_back(a));
        // A newer edit ends the check here, before the completion ask is posted and the wakeups
        // are cancelled; both would be wrong for an assignment that is still open under its new
        // terms.
        if (written) return UserAssignmentDto::from(*written);
        PELLORA_APP_CHECK(AgentSteps::post_assignment_completion_ask(app, a));
        if (auto r =
                AgentSteps::cancel_agent_wakeups_for_target(app, core::WakeupTargetKind::Assignment, a.id);
            !r)
            return std::unexpected(r.error());
        return UserAssignmentDto::from(a);
    }

    std::vector<core::UnmetAction> actions = a.on_unmet_actions;
    // An assignment without unmet actions still gets a reaction: one reminder for today. Its empty
    // message makes post_assignment_notify_ask use its standard question.
    if (actions.empty()) actions.push_back(core::UnmetAction::NotifyUser{core::AskUrgency::Today, std::nullopt});
    // The actions run before the write because they set the status and add history notes on this
    // copy. Written earlier, the record would miss both, and the deferral count with them.
    PELLORA_APP_CHECK(AgentSteps::execute_assignment_unmet_actions(app, a, actions, now));
    PELLORA_APP_TRY(written, write_back(a));
    if (written) return UserAssignmentDto::from(*written);
    return UserAssignmentDto::from(a);
}

// Evaluates a condition tree by recursion. The kinds without children answer directly; Any and All
// walk their children and stop at the first one that settles the result. An error from a child
// ends the whole evaluation.
AppResult<bool> AgentSteps::assignment_condition_met(PelApp& app, const core::UserAssignment& assignment,
                                                     Timestamp now) {
    using C = core::SuccessCondition;
    const C& condition = assignment.success_condition;
    if (std::holds_alternative<C::ReplyReceived>(condition.value)) {
        PELLORA_APP_TRY(events, AgentSteps::matching_assignment_events(app, assignment));
        // Mail counts as a reply when it is in the watch scope and arrived at or after the
        // creation of the assignment; older mail in the same thread doesn't satisfy it.
        return std::ranges::any_of(
            events, [&](const core::MailEvent& e) { return e.received_at >= assignment.created_at; });
    }
    // A check has already set Triggered on its copy, so this kind is unmet during a check and the
    // unmet actions follow. The mark itself comes from outside the check, for instance through the
    // complete option of a reminder.
    if (std::holds_alternative<C::ManualMark>(condition.value))
        return assignment.status == core::AssignmentStatus::Completed;
    if (const auto* ai = std::get_if<C::AiJudgedSatisfied>(&condition.value))
        return AgentSteps::review_assignment_with_ai(app, assignment, ai->user_description);
    if (std::holds_alternative<C::DeadlinePassed>(condition.value)) {
        const auto at = trigger_time(assignment.trigger);
        // The deadline itself counts as passed: at 10:00:00 a deadline of 10:00:00 is met. A
        // trigger without a time is unmet.
        return at && now >= *at;
    }
    const bool is_any = std::holds_alternative<C::Any>(condition.value);
    // The kinds above have all returned, so what is left must be Any or All. A new kind of
    // condition needs its own branch before this line, otherwise std::get throws
    // std::bad_variant_access.
    const auto& children = is_any ? std::get<C::Any>(condition.value).conditions
                                  : std::get<C::All>(condition.value).conditions;
    for (const auto& child : children) {
        core::UserAssignment copy = assignment;
        // The child takes the place of the whole condition in a copy, so that it is judged with
        // the same watch scope, creation time and trigger as its parent.
        copy.success_condition = child;
        PELLORA_APP_TRY(met, AgentSteps::assignment_condition_met(app, copy, now));
        // The early exits also save model calls. With Any holding a met ReplyReceived before an
        // AiJudgedSatisfied, the model isn't asked; in the opposite order it is asked first.
        if (is_any && met) return true;
        if (!is_any && !met) return false;
    }
    // Reached when no child settled the result: Any had no met child and gives false, All had no
    // unmet child and gives true. So an empty Any is unmet and an empty All is met.
    return !is_any;
}

// Carries out the actions in list order and changes the caller's record without storing it. The
// last action to set the status wins: a reminder followed by a deferral ends as Active, the
// reverse order as AwaitingUserResponse. An error stops the list, and the actions before it stay
// done.
AppResult<void> AgentSteps::execute_assignment_unmet_actions(PelApp& app, core::UserAssignment& a,
                                                             const std::vector<core::UnmetAction>& actions,
                                                             Timestamp now) {
    using U = core::UnmetAction;
    for (const auto& outer : actions) {
        // Escalate is a wrapper, so the loop goes inward until it meets an action of another kind:
        // an Escalate around an Escalate around a NotifyUser runs as the NotifyUser.
        const U* action = &outer;
        while (const auto* esc = std::get_if<U::Escalate>(&action->value)) action = &*esc->action;

        if (const auto* notify = std::get_if<U::NotifyUser>(&action->value)) {
            a.status = core::AssignmentStatus::AwaitingUserResponse;
            a.append_history(core::AssignmentEventKind::ActionExecuted, std::nullopt, "派发提醒询问");
            if (auto r = AgentSteps::post_assignment_notify_ask(app, a, notify->urgency, notify->message); !r)
                return r;
        } else if (const auto* follow = std::get_if<U::DraftFollowUp>(&action->value)) {
            a.status = core::AssignmentStatus::AwaitingUserResponse;
            // A draft that can't be made isn't an error of the check. The failure goes into the
            // history and to the user as a reminder, and the remaining actions still run.
            auto draft = AgentSteps::draft_followup_for_assignment(app, a, follow->to, follow->cc,
                                                                   follow->context_hint);
            if (draft) {
                a.append_history(core::AssignmentEventKind::ActionExecuted, std::nullopt,
                                 fmt::format("已起草跟进邮件 {}", *draft));
                auto refs = service::assignment_context_refs(a);
                // The ask refers to the draft as well as to the assignment, and its one option
                // opens the draft for editing. Nothing is sent from here.
                refs.push_back(core::ContextRef{core::ContextKind::OutgoingMessage, *draft, "跟进草稿"});
                std::vector<core::AskOption> options = {
                    {"open", "打开草稿", core::SideEffect::OpenDeepLink{fmt::format("/compose/{}", *draft)}}};
                auto ask = core::AgentAsk::create(core::AskKind::Approval, core::AskUrgency::Whenever,
                                                  fmt::format("嘱托「{}」已起好跟进草稿，去审核？", a.title),
                                                  std::move(refs), std::move(options),
                                                  core::AskOrigin::Assignment{a.id}, std::nullopt);
                if (!ask) return std::unexpected(AppError(ask.error()));
                if (auto r = app.save_new_agent_ask(std::move(*ask)); !r) return r;
            } else {
                const std::string error = draft.error().display();
                a.append_history(core::AssignmentEventKind::ActionExecuted, std::nullopt,
                                 fmt::format("起草跟进失败：{}", error));
                const std::string message =
                    fmt::format("嘱托「{}」检查失败：{}", a.title, fmt::format("未达成，但起草跟进失败：{}", error));
                if (auto r = AgentSteps::post_assignment_notify_ask(app, a, core::AskUrgency::Today, message);
                    !r)
                    return r;
            }
        } else if (const auto* again = std::get_if<U::Reschedule>(&action->value)) {
            // With the default of 3, earlier counts of 0, 1 and 2 allow another deferral, and a
            // count of 3 turns to the user instead. A limit of 0 asks the user at once.
            const uint32_t limit = again->max_reschedule_count.value_or(3);
            if (reschedule_count(a) < limit) {
                // The floor of 60 seconds keeps a zero, negative or tiny lead time from waking the
                // check again at once: 10 becomes 60, while 3600 stays.
                const int64_t delay = std::max<int64_t>(again->lead_time_seconds, 60);
                PELLORA_APP_TRY(wake_at, now.add_seconds(delay));
                auto wakeup = core::AgentWakeup::deterministic(
                    core::WakeupKind::AssignmentCheck, core::WakeupTargetKind::Assignment, a.id, wake_at,
                    "assignment unmet reschedule", service::assignment_check_gap(delay));
                PELLORA_APP_CHECK(app.storage()->upsert_agent_wakeup(wakeup));
                a.status = core::AssignmentStatus::Active;
                // This note is what reschedule_count looks for, so it must be added with each
                // deferral and keep its wording.
                a.append_history(core::AssignmentEventKind::ActionExecuted, std::nullopt,
                                 fmt::format("自动延期 {} 秒", delay));
            } else {
                const std::string message = fmt::format("「{}」已自动延期 {} 次，建议你直接看一下", a.title, limit);
                if (auto r = AgentSteps::post_assignment_notify_ask(app, a, core::AskUrgency::Today, message);
                    !r)
                    return r;
                a.status = core::AssignmentStatus::AwaitingUserResponse;
            }
        }
    }
    return {};
}

// Starts a reply to the newest matching mail, then ties the stored draft to the assignment and
// returns its id. With no matching mail there is nothing to reply to, and the validation error
// becomes the reminder text in the caller.
AppResult<std::string> AgentSteps::draft_followup_for_assignment(
    PelApp& app, const core::UserAssignment& assignment, const std::vector<std::string>& to,
    const std::vector<std::string>& cc, const std::optional<std::string>& context_hint) {
    PELLORA_APP_TRY(events, AgentSteps::matching_assignment_events(app, assignment));
    if (events.empty()) return std::unexpected(AppError::validation("没有可用于起草跟进的匹配邮件"));
    // The search doesn't rely on the order of the list. On equal arrival times the later entry
    // wins, because the comparison accepts equality.
    const core::MailEvent* latest = &events.front();
    for (const auto& e : events)
        if (e.received_at >= latest->received_at) latest = &e;

    // The instruction comes first and the hint second, each trimmed and on its own line; a blank
    // one is left out so that no empty line reaches the model.
    std::vector<std::string> parts;
    if (!text::is_blank(assignment.instruction)) parts.emplace_back(text::trim(assignment.instruction));
    if (context_hint && !text::is_blank(*context_hint)) parts.emplace_back(text::trim(*context_hint));
    GenerateReplyRequestDto request;
    request.event_id = latest->id;
    request.instructions = util::non_empty(fmt::format("{}", fmt::join(parts, "\n")));
    PELLORA_APP_TRY(generated, MailSteps::generate_reply_draft(app, request));

    auto& store = *app.storage();
    // The generator knows nothing of the assignment, so the stored draft is read back, completed
    // and saved again under the same id.
    PELLORA_APP_TRY(draft, store.get_outgoing_message(generated.id));
    if (!draft) return std::unexpected(AppError::not_found(fmt::format("outgoing {}", generated.id)));
    core::OutgoingMessage message = std::move(*draft);
    message.source_assignment_id = assignment.id;
    // An empty list leaves the recipients that the generated reply already has; a list that isn't
    // empty replaces them rather than adding to them.
    if (!to.empty()) message.recipients_to = sanitized_addresses(to);
    if (!cc.empty()) message.recipients_cc = sanitized_addresses(cc);
    PELLORA_APP_CHECK(store.upsert_outgoing_message(message));
    return message.id;
}

AppResult<void> AgentSteps::post_assignment_notify_ask(PelApp& app, const core::UserAssignment& assignment,
                                                       core::AskUrgency urgency,
                                                       const std::optional<std::string>& message) {
    // A missing or blank message falls back to the standard question, so the ask doesn't go out
    // without text.
    std::string question = message && !text::is_blank(*message)
                               ? std::string(text::trim(*message))
                               : fmt::format("嘱托「{}」还没有看到达成信号，要处理一下吗？", assignment.title);
    // The snooze time is fixed when the ask is made, not when the user answers. An ask posted at
    // 09:00 offers 09:00 the next day even if it is answered at 20:00.
    PELLORA_APP_TRY(tomorrow, core::time::now().add_seconds(86400));
    std::vector<core::AskOption> options = {
        {"complete", "标记完成", core::SideEffect::CompleteAssignment{assignment.id}},
        {"snooze_24h", "明天再看", core::SideEffect::RescheduleAssignment{assignment.id, tomorrow}},
        {"dismiss", "取消嘱托", core::SideEffect::DismissAssignment{assignment.id}}};
    auto ask = core::AgentAsk::create(core::AskKind::Nudge, urgency, std::move(question),
                                      service::assignment_context_refs(assignment), std::move(options),
                                      core::AskOrigin::Assignment{assignment.id}, std::nullopt);
    if (!ask) return std::unexpected(AppError(ask.error()));
    return app.save_new_agent_ask(std::move(*ask));
}

AppResult<void> AgentSteps::post_assignment_failure_ask(PelApp& app, const core::UserAssignment& assignment,
                                                        std::string_view error_text) {
    return AgentSteps::post_assignment_notify_ask(
        app, assignment, core::AskUrgency::Today,
        fmt::format("嘱托「{}」检查失败：{}", assignment.title, error_text));
}

AppResult<void> AgentSteps::post_assignment_completion_ask(PelApp& app,
                                                           const core::UserAssignment& assignment) {
    // This ask informs and offers no options, since the assignment is already stored as completed
    // when the check posts it.
    auto ask = core::AgentAsk::create(core::AskKind::Nudge, core::AskUrgency::Whenever,
                                      fmt::format("嘱托「{}」已判定完成。", assignment.title),
                                      service::assignment_context_refs(assignment), {},
                                      core::AskOrigin::Assignment{assignment.id}, std::nullopt);
    if (!ask) return std::unexpected(AppError(ask.error()));
    return app.save_new_agent_ask(std::move(*ask));
}

}  // namespace pellora::app
