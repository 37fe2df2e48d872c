// One pass of the agent's main loop. Every delay in the agent is a stored due time, so the tick only
// looks at what is due: new mail, the AI batch, the asks' time-outs and expiry, approval asks, old
// memory candidates, due wakeups, the backstop, ask bubbles, reminders and the two proposal passes.
#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "service/agent/labels_and_times.hpp"
#include "service/agent/steps.hpp"
#include "service/agent/tick_changes.hpp"
#include "service/core/pel_app.hpp"
#include "service/mail/steps.hpp"
#include "service/notify/steps.hpp"
#include "service/pipeline/steps.hpp"
#include "time.hpp"

namespace pellora::app {

namespace {

constexpr uint64_t kWakeupsPerTick = 50;
constexpr int64_t kThreadRescanDelay = 1800;
constexpr int64_t kMemoryCandidateTtl = 2592000;
constexpr std::string_view kTickStepFailed = "后台轮询步骤失败";

// The proposal passes report a count; one that reports nothing counts as none.
template <class T>
AppResult<uint64_t> counted(AppResult<T> r) {
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<T>)
        return 0;
    else
        return static_cast<uint64_t>(*r);
}

}  // namespace

void add_ids(std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const auto& id : from)
        if (std::ranges::find(to, id) == to.end()) to.push_back(id);
}

bool TickChanges::any() const {
    return new_mail + ai_processed + maintained_asks + derived_asks + ask_bubbles + fired_wakeups +
                   reminders + memory_candidates + rule_candidates + expired_memory_candidates >
               0 ||
           !event_ids.empty() || !ask_ids.empty() || !reminder_ids.empty() || step_failed;
}

bool TickChanges::named_by_ids() const {
    return fired_wakeups == 0 && !step_failed;
}

std::string TickChanges::summary() const {
    return fmt::format(
        "后台轮询完成：新增 {} 封，AI 处理 {} 封，维护询问 {} 条，派生询问 {} 条，询问气泡 {} 条，唤醒 {} "
        "条，投递 {} 条，"
        "候选 +{}，规则建议 +{}，过期记忆候选 {} 条",
        new_mail, ai_processed, maintained_asks, derived_asks, ask_bubbles, fired_wakeups, reminders,
        memory_candidates, rule_candidates, expired_memory_candidates);
}

AppResult<uint64_t> AgentSteps::fire_due_wakeups(PelApp& app, Timestamp now, bool catch_up) {
    auto& storage = *app.core_->storage();
    PELLORA_APP_CHECK(AgentSteps::realign_wakeups_to_clock(app, now));
    PELLORA_APP_TRY(due, storage.list_due_agent_wakeups(now, kWakeupsPerTick));
    uint64_t fired = 0;
    std::optional<AppError> failure;
    for (auto& wakeup : due) {
        auto result = AgentSteps::fire_agent_wakeup(app, wakeup, now, catch_up);
        if (result) {
            if (*result && wakeup.status == core::WakeupStatus::Pending) wakeup.mark_fired(now);
            if (wakeup.status == core::WakeupStatus::Fired) ++fired;
        } else {
            const std::string text = result.error().display();
            wakeup.status = core::WakeupStatus::FiredWithError;
            wakeup.fired_at = now;
            wakeup.last_error = text;
            if (auto a = PelApp::append_audit(storage, "note", "Agent 唤醒失败", text, wakeup.id);
                !a && !failure)
                failure = a.error();
        }
        // Stored before the next one fires, so an equal wakeup behind it sees this one as fired. One that
        // cannot be stored stays due and fires again next time; the others still fire now.
        if (auto r = lift(storage.upsert_agent_wakeup(wakeup)); !r && !failure) failure = r.error();
    }
    if (failure) return std::unexpected(*failure);
    return fired;
}

AppResult<std::string> PelApp::background_tick() {
    PELLORA_APP_TRY(changes, background_tick_changes());
    return changes.summary();
}

AppResult<TickChanges> PelApp::background_tick_changes() {
    auto& storage = *core_->storage();

    // 1. Catch-up: a gap of more than twice the clamped interval since the previous tick.
    const Timestamp started = core::time::now();
    const uint32_t poll = user_settings_.copy().poll_seconds;
    const int64_t interval = std::clamp<int64_t>(poll, 60, 900);
    const bool catch_up = service_clock_.write([&](ServiceClock& c) {
        bool gap = false;
        if (c.last_tick_at) {
            // Whole seconds rounded down, then the fraction: exactly twice the interval is no gap.
            const int64_t whole = started.seconds_since(*c.last_tick_at);
            gap = whole > 2 * interval || (whole == 2 * interval && started.nanos() != c.last_tick_at->nanos());
        }
        c.last_tick_at = started;
        return gap;
    });

    // A step that fails is audited and counts nothing; the steps after it run all the same, so that a
    // full disk or one broken mailbox does not stop the reminders and wakeups behind it. A step that fails
    // the same way tick after tick is audited once, with its count when that changes.
    TickChanges changes;
    auto step = [&]<class T>(std::string_view name, AppResult<T> r) -> std::optional<T> {
        const std::string key = fmt::format("{}:{}", kTickStepFailed, name);
        if (r) {
            (void)end_repeating_failure(storage, key);
            return std::move(*r);
        }
        changes.step_failed = true;
        (void)audit_repeating_failure(storage, key, kTickStepFailed,
                                      fmt::format("{}：{}", name, r.error().display()), "background_tick");
        return std::nullopt;
    };

    // 2. Mail.
    // The rounds' follow-ups finish the AI steps of the mail they judged, and count as AI processing.
    if (auto synced = step("同步邮箱", MailSteps::sync_all_mailboxes_for_tick(
                                          *this, AgentSteps::sync_follow_up(*this)))) {
        for (const auto& r : synced->results) {
            changes.new_mail += r.imported;
            add_ids(changes.event_ids, r.imported_event_ids);
        }
        changes.ai_processed += synced->ai_processed;
        add_ids(changes.event_ids, synced->ai_event_ids);
    }
    const uint64_t new_mail = changes.new_mail;

    // 3. AI batch: the mails a round still running works on are left to it.
    changes.ai_processed += step("AI 处理", PipelineSteps::process_unprocessed_with_ai_if_enabled(
                                                *this, "background", &changes.event_ids))
                                .value_or(0);

    // 4. Thread rescan half an hour after new mail, unless one is already due within that half hour.
    if (new_mail > 0) {
        const Timestamp wake_at = service::shifted_or_same(started, kThreadRescanDelay);
        auto rescan = [&]() -> AppResult<bool> {
            PELLORA_APP_TRY(
                pending, storage.list_agent_wakeups_for_target(core::WakeupTargetKind::Global,
                                                               "thread_rescan", core::WakeupStatus::Pending));
            const bool covered = std::ranges::any_of(pending, [&](const core::AgentWakeup& w) {
                return w.kind == core::WakeupKind::ThreadRescan && w.wake_at >= started && w.wake_at <= wake_at;
            });
            if (covered) return false;
            auto added = AgentSteps::ensure_wakeups(
                *this, {core::AgentWakeup::deterministic(
                           core::WakeupKind::ThreadRescan, core::WakeupTargetKind::Global, "thread_rescan",
                           wake_at, "new mail batch thread rescan", kThreadRescanDelay)});
            if (!added) return std::unexpected(added.error());
            return true;
        };
        (void)step("主线重扫唤醒", rescan());
    }

    // 5. Asks: unanswered bubbles fall back to the list, old asks expire.
    if (auto maintained = step("询问维护", AgentSteps::maintain_agent_asks(*this, core::time::now()))) {
        changes.maintained_asks = maintained->size();
        add_ids(changes.ask_ids, *maintained);
    }

    // 6. Approval asks for pending proposals.
    changes.derived_asks =
        step("派生询问", counted(AgentSteps::ensure_candidate_agent_asks(*this, &changes.ask_ids)))
            .value_or(0);

    // 7. Memory candidates nobody looked at for 30 days.
    uint64_t& expired = changes.expired_memory_candidates;
    if (auto cutoff = core::time::now().sub_seconds(kMemoryCandidateTtl)) {
        auto expire = [&]() -> AppResult<uint64_t> {
            PELLORA_APP_TRY(n, storage.expire_pending_candidates_before(*cutoff));
            expired = n;
            if (expired > 0)
                if (auto a = append_audit(storage, "note", "记忆候选超期归档",
                                          fmt::format("{} 条候选超过 {} 天未处理", expired, 30),
                                          "memory-candidate-ttl");
                    !a)
                    return std::unexpected(a.error());
            return expired;
        };
        (void)step("记忆候选超期", expire());
    }

    // 8. Due wakeups, oldest first, at most 50.
    const Timestamp wake_now = core::time::now();
    changes.fired_wakeups =
        step("到期唤醒", AgentSteps::fire_due_wakeups(*this, wake_now, catch_up)).value_or(0);

    // 9. There is always one backstop sweep ahead.
    (void)step("兜底唤醒",
               counted(AgentSteps::ensure_backstop_wakeup(*this, service::shifted_or_same(wake_now, 86400))));

    // 10-14. Bubbles, reminders, proposals, and approval asks for what they proposed.
    changes.ask_bubbles =
        step("询问气泡", counted(AgentSteps::dispatch_pending_agent_ask_bubbles(*this, &changes.ask_ids)))
            .value_or(0);
    changes.reminders =
        step("提醒投递", counted(NotifySteps::dispatch_due_reminders(*this, &changes.reminder_ids)))
            .value_or(0);
    changes.memory_candidates =
        step("通知信号记忆", counted(AgentSteps::recompute_notify_signal_memory(*this))).value_or(0);
    changes.rule_candidates =
        step("规则建议", counted(AgentSteps::propose_cold_start_rule_candidates(*this))).value_or(0);
    changes.derived_asks +=
        step("派生询问", counted(AgentSteps::ensure_candidate_agent_asks(*this, &changes.ask_ids)))
            .value_or(0);

    return changes;
}

}  // namespace pellora::app
