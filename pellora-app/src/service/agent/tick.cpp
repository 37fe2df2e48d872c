// One pass of the agent's main loop. Every delay in the agent is a stored due time, so the tick only
// looks at what is due: new mail, the AI batch, the asks' time-outs and expiry, approval asks, old
// memory candidates, due wakeups, the backstop, ask bubbles, reminders and the two proposal passes.
#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "service/agent/loop.hpp"
#include "service/core/pel_app.hpp"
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

AppResult<uint64_t> PelApp::fire_due_wakeups(Timestamp now, bool catch_up) {
    auto& storage = *core_->storage();
    if (auto realigned = realign_wakeups_to_clock(now); !realigned) return std::unexpected(realigned.error());
    auto due = lift(storage.list_due_agent_wakeups(now, kWakeupsPerTick));
    if (!due) return std::unexpected(due.error());
    uint64_t fired = 0;
    for (auto& wakeup : *due) {
        auto result = fire_agent_wakeup(wakeup, now, catch_up);
        if (result) {
            if (*result && wakeup.status == core::WakeupStatus::Pending) wakeup.mark_fired(now);
            if (wakeup.status == core::WakeupStatus::Fired) ++fired;
        } else {
            const std::string text = result.error().display();
            wakeup.status = core::WakeupStatus::FiredWithError;
            wakeup.fired_at = now;
            wakeup.last_error = text;
            if (auto a = append_audit(storage, "note", "Agent 唤醒失败", text, wakeup.id); !a)
                return std::unexpected(a.error());
        }
        // Stored before the next one fires, so an equal wakeup behind it sees this one as fired.
        if (auto r = lift(storage.upsert_agent_wakeup(wakeup)); !r) return std::unexpected(r.error());
    }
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

    // 2. Mail.
    auto synced = sync_all_mailboxes_with_progress(service::noop_progress());
    if (!synced) return std::unexpected(synced.error());
    uint64_t new_mail = 0;
    for (const auto& r : *synced) new_mail += r.imported;

    // 3. AI batch.
    auto processed = process_unprocessed_with_ai_if_enabled("background");
    if (!processed) return std::unexpected(processed.error());

    // 4. Thread rescan half an hour after new mail, unless one is already due within that half hour.
    if (new_mail > 0) {
        const Timestamp wake_at = service::shifted_or_same(started, kThreadRescanDelay);
        auto pending = lift(storage.list_agent_wakeups_for_target(core::WakeupTargetKind::Global, "thread_rescan",
                                                                  core::WakeupStatus::Pending));
        if (!pending) return std::unexpected(pending.error());
        const bool covered = std::ranges::any_of(*pending, [&](const core::AgentWakeup& w) {
            return w.kind == core::WakeupKind::ThreadRescan && w.wake_at >= started && w.wake_at <= wake_at;
        });
        if (!covered) {
            auto added = ensure_wakeups({core::AgentWakeup::deterministic(
                core::WakeupKind::ThreadRescan, core::WakeupTargetKind::Global, "thread_rescan", wake_at,
                "new mail batch thread rescan", kThreadRescanDelay)});
            if (!added) return std::unexpected(added.error());
        }
    }

    // 5. Asks: unanswered bubbles fall back to the list, old asks expire.
    auto maintained = maintain_agent_asks(core::time::now());
    if (!maintained) return std::unexpected(maintained.error());

    // 6. Approval asks for pending proposals.
    auto derived = ensure_candidate_agent_asks();
    if (!derived) return std::unexpected(derived.error());

    // 7. Memory candidates nobody looked at for 30 days.
    uint64_t expired = 0;
    if (auto cutoff = core::time::now().sub_seconds(kMemoryCandidateTtl)) {
        auto n = lift(storage.expire_pending_candidates_before(*cutoff));
        if (!n) return std::unexpected(n.error());
        expired = *n;
        if (expired > 0)
            if (auto a = append_audit(storage, "note", "记忆候选超期归档",
                                      fmt::format("{} 条候选超过 {} 天未处理", expired, 30), "memory-candidate-ttl");
                !a)
                return std::unexpected(a.error());
    }

    // 8. Due wakeups, oldest first, at most 50.
    const Timestamp wake_now = core::time::now();
    auto fired = fire_due_wakeups(wake_now, catch_up);
    if (!fired) return std::unexpected(fired.error());

    // 9. There is always one backstop sweep ahead.
    if (auto r = ensure_backstop_wakeup(service::shifted_or_same(wake_now, 86400)); !r)
        return std::unexpected(r.error());

    // 10-14. Bubbles, reminders, proposals, and approval asks for what they proposed.
    auto bubbles = dispatch_pending_agent_ask_bubbles();
    if (!bubbles) return std::unexpected(bubbles.error());
    auto reminders = dispatch_due_reminders();
    if (!reminders) return std::unexpected(reminders.error());
    auto memory = recompute_notify_signal_memory();
    if (!memory) return std::unexpected(memory.error());
    auto rules = counted(propose_cold_start_rule_candidates());
    if (!rules) return std::unexpected(rules.error());
    auto derived_again = ensure_candidate_agent_asks();
    if (!derived_again) return std::unexpected(derived_again.error());

    return fmt::format(
        "后台轮询完成：新增 {} 封，AI 处理 {} 封，维护询问 {} 条，派生询问 {} 条，询问气泡 {} 条，唤醒 {} 条，投递 {} 条，"
        "候选 +{}，规则建议 +{}，过期记忆候选 {} 条",
        new_mail, *processed, *maintained, *derived + *derived_again, *bubbles, *fired, *reminders, *memory, *rules,
        expired);
}

}  // namespace pellora::app
