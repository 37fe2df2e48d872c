// One pass of the agent's main loop. Every delay in the agent is a stored due time, so the tick only
// looks at what is due: new mail, the AI batch, the asks' time-outs and expiry, approval asks, old
// memory candidates, due wakeups, the backstop, ask bubbles, reminders and the two proposal passes.
#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "service/agent/loop.hpp"
#include "service/agent/steps.hpp"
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

AppResult<uint64_t> AgentSteps::fire_due_wakeups(PelApp& app, Timestamp now, bool catch_up) {
    auto& storage = *app.core_->storage();
    if (auto realigned = AgentSteps::realign_wakeups_to_clock(app, now); !realigned)
        return std::unexpected(realigned.error());
    auto due = lift(storage.list_due_agent_wakeups(now, kWakeupsPerTick));
    if (!due) return std::unexpected(due.error());
    uint64_t fired = 0;
    std::optional<AppError> failure;
    for (auto& wakeup : *due) {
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
    // full disk or one broken mailbox does not stop the reminders and wakeups behind it.
    auto step = [&]<class T>(std::string_view name, AppResult<T> r) -> std::optional<T> {
        if (r) return std::move(*r);
        (void)append_audit(storage, "note", "后台轮询步骤失败", fmt::format("{}：{}", name, r.error().display()),
                           "background_tick");
        return std::nullopt;
    };

    // 2. Mail.
    uint64_t new_mail = 0;
    if (auto synced =
            step("同步邮箱", MailSteps::sync_all_mailboxes_with_progress(*this, service::noop_progress())))
        for (const auto& r : *synced) new_mail += r.imported;

    // 3. AI batch.
    const uint64_t processed =
        step("AI 处理", PipelineSteps::process_unprocessed_with_ai_if_enabled(*this, "background"))
            .value_or(0);

    // 4. Thread rescan half an hour after new mail, unless one is already due within that half hour.
    if (new_mail > 0) {
        const Timestamp wake_at = service::shifted_or_same(started, kThreadRescanDelay);
        auto rescan = [&]() -> AppResult<bool> {
            auto pending = lift(storage.list_agent_wakeups_for_target(core::WakeupTargetKind::Global,
                                                                      "thread_rescan", core::WakeupStatus::Pending));
            if (!pending) return std::unexpected(pending.error());
            const bool covered = std::ranges::any_of(*pending, [&](const core::AgentWakeup& w) {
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
    const uint64_t maintained =
        step("询问维护", AgentSteps::maintain_agent_asks(*this, core::time::now())).value_or(0);

    // 6. Approval asks for pending proposals.
    const uint64_t derived =
        step("派生询问", counted(AgentSteps::ensure_candidate_agent_asks(*this))).value_or(0);

    // 7. Memory candidates nobody looked at for 30 days.
    uint64_t expired = 0;
    if (auto cutoff = core::time::now().sub_seconds(kMemoryCandidateTtl)) {
        auto expire = [&]() -> AppResult<uint64_t> {
            auto n = lift(storage.expire_pending_candidates_before(*cutoff));
            if (!n) return std::unexpected(n.error());
            expired = *n;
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
    const uint64_t fired =
        step("到期唤醒", AgentSteps::fire_due_wakeups(*this, wake_now, catch_up)).value_or(0);

    // 9. There is always one backstop sweep ahead.
    (void)step("兜底唤醒",
               counted(AgentSteps::ensure_backstop_wakeup(*this, service::shifted_or_same(wake_now, 86400))));

    // 10-14. Bubbles, reminders, proposals, and approval asks for what they proposed.
    const uint64_t bubbles =
        step("询问气泡", counted(AgentSteps::dispatch_pending_agent_ask_bubbles(*this))).value_or(0);
    const uint64_t reminders =
        step("提醒投递", counted(NotifySteps::dispatch_due_reminders(*this))).value_or(0);
    const uint64_t memory =
        step("通知信号记忆", counted(AgentSteps::recompute_notify_signal_memory(*this))).value_or(0);
    const uint64_t rules =
        step("规则建议", counted(AgentSteps::propose_cold_start_rule_candidates(*this))).value_or(0);
    const uint64_t derived_again =
        step("派生询问", counted(AgentSteps::ensure_candidate_agent_asks(*this))).value_or(0);

    return fmt::format(
        "后台轮询完成：新增 {} 封，AI 处理 {} 封，维护询问 {} 条，派生询问 {} 条，询问气泡 {} 条，唤醒 {} 条，投递 {} 条，"
        "候选 +{}，规则建议 +{}，过期记忆候选 {} 条",
        new_mail, processed, maintained, derived + derived_again, bubbles, fired, reminders, memory, rules, expired);
}

}  // namespace pellora::app
