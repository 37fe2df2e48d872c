// Ask bubbles: pending asks with a bubble plan shown once in the bubble window, and every reaction to a
// bubble (ask or reminder) recorded on its notification record, with the ask moved where the reaction
// sends it. Reminder bubbles the user keeps ignoring make the agent look at that sender's pattern.
#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "dto/snapshot.hpp"
#include "pel_core.hpp"
#include "service/agent/labels_and_times.hpp"
#include "service/agent/steps.hpp"
#include "service/core/pel_app.hpp"
#include "text.hpp"
#include "time.hpp"

namespace pellora::app {

namespace {

// Turns pending asks into bubbles, and turns what the user does with a bubble into stored state.
// The two halves meet in the notification record: dispatch stores one and publishes the bubble
// under its id, and a reaction comes back with that id. The record's channel, compared with this
// constant, separates ask bubbles from reminder bubbles. Both halves change ask status under
// ask_lock_, from Pending to BubbleShown, then to Dismissed, back to Pending or on to
// answer_agent_ask. Ignored reminder bubbles can end in a scheduled scan of the sender's pattern.
constexpr std::string_view kAskBubbleChannel = "agent_ask_bubble";

std::string_view ask_bubble_title(core::AskKind kind) {
    switch (kind) {
        case core::AskKind::Approval: return "Agent 审批";
        case core::AskKind::Confirmation: return "Agent 确认";
        case core::AskKind::Nudge: return "Agent 提醒";
        default: return "Agent 澄清";
    }
}

// Multiplies in 64 bits and caps the result, since the product can outgrow 32 bits: 4,294,967
// seconds still fits as 4,294,967,000 ms, while 4,294,968 seconds gives the 32-bit maximum instead
// of wrapping to a short time.
uint32_t auto_dismiss_ms(uint32_t ttl_seconds) {
    const uint64_t ms = static_cast<uint64_t>(ttl_seconds) * 1000;
    return ms > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(ms);
}

core::BubbleSpec ask_bubble(const core::AgentAsk& ask, const std::string& bubble_id, uint32_t ttl_seconds) {
    core::BubbleSpec spec;
    spec.bubble_id = bubble_id;
    spec.reminder_id = ask.id;
    spec.event_id = ask.id;
    spec.ask_id = ask.id;
    spec.subject = std::string(ask_bubble_title(ask.kind));
    spec.sender = "Agent";
    spec.sender_label = "Pellora Agent";
    spec.ai_summary = ask.question;
    spec.auto_dismiss_ms = auto_dismiss_ms(ttl_seconds);
    // The option key is the action word that record_bubble_action later receives, so a key equal
    // to one of its own words, such as "later" or "ignore", is handled there and does not reach
    // answer_agent_ask.
    for (const auto& option : ask.options) spec.actions.push_back({option.key, option.label});
    if (ask.options.empty()) spec.actions.push_back({"navigate", "前往"});
    return spec;
}

bool bubble_channel_on(const std::vector<ChannelDto>& channels) {
    auto entry = std::ranges::find(channels, std::string_view("bubble"), &ChannelDto::id);
    // A list without a "bubble" entry counts as on; only an entry that is switched off stops the
    // bubbles.
    return entry == channels.end() || entry->on;
}

// Expects a word already trimmed and lowercased. An unknown word gives nullopt, which the caller
// turns into a validation error; "later" is unknown here, though ask bubbles accept it.
std::optional<core::NotificationUserAction> reminder_bubble_action(std::string_view w) {
    using A = core::NotificationUserAction;
    if (w == "open" || w == "opened") return A::Opened;
    if (w == "dismiss" || w == "dismissed" || w == "ignore" || w == "ignored") return A::Dismissed;
    if (w == "snooze" || w == "snoozed") return A::Snoozed;
    if (w == "timeout" || w == "timed_out" || w == "auto_dismiss") return A::Timeout;
    return std::nullopt;
}

}  // namespace

AppResult<uint64_t> AgentSteps::dispatch_pending_agent_ask_bubbles(PelApp& app,
                                                                   std::vector<std::string>* shown_ids) {
    if (!bubble_channel_on(app.channel_list_.copy())) return 0;
    auto& storage = *app.core_->storage();
    const Timestamp now = core::time::now();
    // Held from reading the pending asks to storing their new status, so a reaction in
    // record_bubble_action cannot change an ask in between and then be overwritten by this older
    // copy.
    std::lock_guard lock(app.ask_lock_);
    PELLORA_APP_TRY(asks, storage.list_agent_asks(core::AskStatus::Pending));
    uint64_t shown = 0;
    for (auto& ask : asks) {
        const auto* plan = std::get_if<core::ChannelPlan::BubbleThenSentinel>(&ask.channel_plan.value);
        if (!plan) continue;
        auto record = core::NotificationEvent::create(ask.id, ask.id, "", "agent_ask", std::string(kAskBubbleChannel),
                                                      std::nullopt, std::nullopt, std::nullopt, ask.question);
        record.shown_at = now;
        record.created_at = now;
        // The record has to exist before the bubble is published, because a reaction is looked up
        // by this id and fails with not-found without it.
        PELLORA_APP_CHECK(storage.insert_notification_event(record));
        if (auto r =
                lift(app.bubble_publisher_->publish(ask_bubble(ask, record.id, plan->bubble_ttl_seconds)));
            !r)
            return std::unexpected(r.error());
        // Reached only after a successful publish, so an ask whose publish failed stays Pending.
        // Leaving Pending is also what keeps the next dispatch from showing the same ask again.
        ask.status = core::AskStatus::BubbleShown;
        ask.bubble_shown_at = now;
        PELLORA_APP_CHECK(storage.upsert_agent_ask(ask));
        if (shown_ids) shown_ids->push_back(ask.id);
        ++shown;
    }
    return shown;
}

AppResult<void> PelApp::record_bubble_action(std::string_view bubble_id, std::string_view action) {
    using A = core::NotificationUserAction;
    auto& storage = *core_->storage();
    PELLORA_APP_TRY(found, storage.get_notification_event(bubble_id));
    if (!found) return std::unexpected(AppError::not_found(fmt::format("notification event {}", bubble_id)));
    core::NotificationEvent record = std::move(*found);
    const std::string w = core::text::ascii_lowercase(core::text::trim(action));
    const bool ask_bubble = record.channel == kAskBubbleChannel;

    A user_action = A::Opened;
    if (ask_bubble) {
        const std::string& ask_id = record.reminder_id;
        std::lock_guard lock(ask_lock_);
        if (w == "open" || w == "opened") {
            // Opening is only noted on the record; the ask keeps its status and still waits for an
            // answer.
            user_action = A::Opened;
        } else if (w == "ignore" || w == "ignored" || w == "dismissed" || w == "timeout" || w == "timed_out" ||
                   w == "auto_dismiss" || w == "later") {
            // "later" is the user's "稍后": the ask goes back to the list as on a time-out, but what is
            // recorded is the user's choice, not a bubble left unanswered.
            const bool dismiss = w == "ignore" || w == "ignored" || w == "dismissed";
            // For example, "ignored" is recorded as Dismissed, "later" as Snoozed and
            // "auto_dismiss" as Timeout.
            user_action = dismiss ? A::Dismissed : w == "later" ? A::Snoozed : A::Timeout;
            PELLORA_APP_TRY(ask, storage.get_agent_ask(ask_id));
            if (ask) {
                auto& a = *ask;
                bool changed = false;
                // The status checks protect an ask that has moved on: a late dismissal or time-out
                // of one already answered changes nothing. A missing ask is accepted here too, and
                // the reaction is still recorded.
                if (dismiss && (a.status == core::AskStatus::Pending || a.status == core::AskStatus::BubbleShown)) {
                    a.status = core::AskStatus::Dismissed;
                    changed = true;
                } else if (!dismiss && a.status == core::AskStatus::BubbleShown) {
                    a.status = core::AskStatus::Pending;
                    // Without this change of plan, the ask, being Pending again, would be picked
                    // up by the next dispatch and shown in a second bubble.
                    a.channel_plan = core::ChannelPlan::SentinelOnly{};
                    changed = true;
                }
                if (changed) PELLORA_APP_CHECK(storage.upsert_agent_ask(a));
            }
        } else {
            PELLORA_APP_TRY(ask, storage.get_agent_ask(ask_id));
            if (!ask) return std::unexpected(AppError::not_found(fmt::format("agent ask {}", ask_id)));
            // Any other word is taken as the answer to the ask. This runs with ask_lock_ held, and
            // an error returns before the record is marked as responded to.
            PELLORA_APP_CHECK(answer_agent_ask(ask_id, w, std::nullopt, "bubble"));
            user_action = A::Opened;
        }
    } else {
        auto mapped = reminder_bubble_action(w);
        if (!mapped) return std::unexpected(AppError::validation(fmt::format("未知气泡动作：{}", w)));
        user_action = *mapped;
    }

    record.responded_at = core::time::now();
    // The first action on a record stays: a bubble opened and later timed out remains Opened,
    // while responded_at moves to the later reaction.
    if (!record.user_action) {
        record.user_action = user_action;
        record.snooze_until.reset();
    }
    // Stored before the ignore count below queries the same storage, so that this reaction is
    // already there to be counted.
    PELLORA_APP_CHECK(storage.update_notification_event(record));

    if (!ask_bubble && (user_action == A::Dismissed || user_action == A::Timeout)) {
        const Timestamp now = core::time::now();
        const std::string target = service::sender_pattern_target(record.sender);
        PELLORA_APP_TRY(ignored, AgentSteps::sender_pattern_ignore_count(storage, target, now));
        // One scan waits per pattern: the exact-time match of ensure_wakeups alone would add another scan
        // for every further ignored bubble, each at its own time.
        PELLORA_APP_TRY(pending, storage.list_agent_wakeups_for_target(core::WakeupTargetKind::SenderPattern,
                                                                       target, core::WakeupStatus::Pending));
        const bool waiting = std::ranges::any_of(pending, [](const core::AgentWakeup& w) {
            return w.kind == core::WakeupKind::SenderPatternScan;
        });
        // With four ignored bubbles nothing is scheduled; with five, a scan is added unless one is
        // still pending, and once that one is no longer pending a further ignored bubble can add
        // the next.
        if (ignored >= 5 && !waiting) {
            // The scan is set five minutes ahead, so 12:00 gives 12:05; if the shifted time cannot
            // be represented, now is used.
            auto wake_at = now.add_seconds(300);
            auto wakeup = core::AgentWakeup::deterministic(core::WakeupKind::SenderPatternScan,
                                                           core::WakeupTargetKind::SenderPattern, target,
                                                           wake_at ? *wake_at : now, "sender ignored threshold", 86400);
            if (auto r = AgentSteps::ensure_wakeups(*this, {std::move(wakeup)}); !r)
                return std::unexpected(r.error());
        }
    }

    const std::string action_text(core::enum_text(user_action));
    if (ask_bubble)
        return append_audit(storage, "note", "询问气泡响应", fmt::format("{}: {}", record.reminder_id, action_text),
                            record.id);
    return append_audit(storage, "note", "通知响应", fmt::format("{}: {}", record.sender, action_text), record.id);
}

}  // namespace pellora::app
