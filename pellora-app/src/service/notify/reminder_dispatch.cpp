// The reminder dispatch: bubble reminders mirrored into the enabled desktop and webhook channels, the
// delivery adapters built afresh from the channel switches, and every due reminder handed to the engine.
#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "dto/snapshot.hpp"
#include "service/notify/delivery.hpp"
#include "service/core/pel_app.hpp"
#include "service/notify/steps.hpp"
#include "text.hpp"
#include "time.hpp"

namespace pellora::app {

namespace {

// Reminder bubbles close by themselves after 12 seconds.
constexpr uint32_t kReminderBubbleMs = 12000;
// At most this many ids of reminders changed outside the background pass are kept for it.
constexpr size_t kUnreportedKept = 4096;

bool switch_on(const Locked<std::vector<ChannelDto>>& list, std::string_view id, bool when_missing) {
    return list.read([&](const std::vector<ChannelDto>& channels) {
        auto entry = std::ranges::find(channels, id, &ChannelDto::id);
        return entry == channels.end() ? when_missing : entry->on;
    });
}

bool webhook_usable(bool entry_on, const WebhookRuntimeSettings& w) {
    return entry_on && w.enabled && w.url && !core::text::is_blank(*w.url);
}

// The channels besides the bubble that bubble reminders are mirrored into: those switched on now.
std::vector<core::ReminderChannel> mirror_channels(const Locked<std::vector<ChannelDto>>& list,
                                                   const WebhookRuntimeSettings& webhook) {
    std::vector<core::ReminderChannel> out;
    if (webhook_usable(switch_on(list, "local-webhook", false), webhook))
        out.push_back(core::ReminderChannel::LocalWebhook);
    if (switch_on(list, "desktop", false)) out.push_back(core::ReminderChannel::System);
    return out;
}

// The reminder due again now with the new text, as if it had never been delivered.
void renew(core::ReminderTask& task, const std::string& title, const std::string& body) {
    task.title = title;
    task.body = body;
    task.scheduled_at = core::time::now();
    task.status = core::ReminderStatus::Pending;
    task.retry_count = 0;
    task.sent_at.reset();
    task.last_error.reset();
    task.updated_at = task.scheduled_at;
}

// A copy of every bubble reminder still waiting to go out (pending, or failed with retries left) on the
// target channel, unless its mail already has one there. Reminders delivered, dismissed or given up long
// ago are not copied: switching a channel on must not replay the whole history at once.
// Read after every round and tick: only the reminders that lack the copy, not the delivered ones.
// The ids of the copies made are appended to `made` when it is given.
AppResult<void> clone_primary_reminders_into(core::CoreStorage& storage, core::ReminderChannel channel,
                                             uint32_t retry_limit, std::vector<std::string>* made) {
    PELLORA_APP_TRY(tasks, storage.list_bubble_reminders_missing_on(channel, retry_limit));
    const auto now = core::time::now();
    for (const auto& task : tasks) {
        core::ReminderTask copy = core::ReminderTask::from_draft(
            task.event_id, core::ReminderDraft{channel, task.title, task.body, task.scheduled_at});
        // Due before this channel came on: it waited for the channel, so it goes out only while it is
        // still current, like any reminder that waited.
        if (copy.scheduled_at < now) copy.mark_waiting_for_channel();
        PELLORA_APP_CHECK(storage.insert_reminder_task(copy));
        if (made) made->push_back(copy.id);
    }
    return {};
}

}  // namespace

AppResult<void> NotifySteps::renew_reminder(PelApp& app, std::string_view event_id, const std::string& title,
                                            const std::string& body) {
    auto& storage = *app.core_->storage();
    std::vector<core::ReminderChannel> channels{core::ReminderChannel::Bubble};
    std::ranges::copy(mirror_channels(app.channel_list_, app.webhook_settings_.copy()),
                      std::back_inserter(channels));
    for (const auto channel : channels) {
        PELLORA_APP_TRY(existing, storage.find_reminder_for_event(event_id, channel));
        if (existing) {
            renew(*existing, title, body);
            PELLORA_APP_CHECK(storage.update_reminder_task(*existing));
        } else if (channel == core::ReminderChannel::Bubble) {
            auto task = core::ReminderTask::from_draft(std::string(event_id),
                                                       core::ReminderDraft::bubble_now(title, body));
            PELLORA_APP_CHECK(storage.insert_reminder_task(task));
        }
        // A channel without a copy yet gets one from the bubble reminder at the next dispatch.
    }
    return {};
}

core::NotificationAdapters NotifySteps::delivery_adapters(PelApp& app) {
    core::NotificationAdapters adapters;
    if (switch_on(app.channel_list_, "bubble", true))
        adapters[core::ReminderChannel::Bubble] = std::make_shared<BubbleNotificationAdapter>(
            app.core_->storage(), app.bubble_publisher_, kReminderBubbleMs);
    if (switch_on(app.channel_list_, "desktop", false))
        adapters[core::ReminderChannel::System] =
            std::make_shared<DesktopNotificationAdapter>(app.desktop_notifier_);
    const WebhookRuntimeSettings webhook = app.webhook_settings_.copy();
    if (webhook_usable(switch_on(app.channel_list_, "local-webhook", false), webhook)) {
        core::WebhookTarget target;
        target.url = std::string(core::text::trim(*webhook.url));
        if (webhook.secret && !core::text::is_blank(*webhook.secret))
            target.secret = std::string(core::text::trim(*webhook.secret));
        target.kind = webhook.kind;
        adapters[core::ReminderChannel::LocalWebhook] = std::make_shared<LocalWebhookNotificationAdapter>(
            std::move(target), webhook.mention_mobiles, app.webhook_dispatcher_);
    }
    return adapters;
}

// A caller that asks for the ids (the background pass) gets those of this dispatch and of every earlier
// one nobody asked about (a sync's, the AI processing's), each once; the others are kept for it. Only
// whether any is named matters to the pages (they read every delivery again), so the kept ones are capped.
void NotifySteps::name_changed_reminders(PelApp& app, std::vector<std::string> named,
                                         std::vector<std::string>* handled_ids) {
    app.unreported_reminder_ids_.write([&](std::vector<std::string>& kept) {
        if (!handled_ids) {
            std::ranges::move(named, std::back_inserter(kept));
            if (kept.size() > kUnreportedKept) kept.erase(kept.begin(), kept.end() - kUnreportedKept);
            return;
        }
        kept.insert(kept.end(), std::make_move_iterator(named.begin()), std::make_move_iterator(named.end()));
        for (auto& id : kept)
            if (std::ranges::find(*handled_ids, id) == handled_ids->end()) handled_ids->push_back(std::move(id));
        kept.clear();
    });
}

AppResult<size_t> NotifySteps::dispatch_due_reminders(PelApp& app, std::vector<std::string>* handled_ids) {
    auto& storage = *app.core_->storage();
    // Every reminder the dispatch makes or changes is named, those changed without a delivery (expired,
    // kept for a summary, set waiting) and the copies too: the delivery list shows their new state.
    std::vector<std::string> changed;
    for (const auto channel : mirror_channels(app.channel_list_, app.webhook_settings_.copy()))
        if (auto cloned = clone_primary_reminders_into(storage, channel, app.core_->config().reminder_retry_limit,
                                                       &changed);
            !cloned)
            return std::unexpected(cloned.error());

    const core::NotificationAdapters adapters = NotifySteps::delivery_adapters(app);
    PELLORA_APP_TRY(handled, app.core_->dispatch_due_reminders(core::time::now(), adapters, &changed));
    const size_t count = handled.size();
    std::vector<std::string> named;
    named.reserve(handled.size() + changed.size());
    for (const auto& task : handled) named.push_back(task.id);
    std::ranges::move(changed, std::back_inserter(named));
    name_changed_reminders(app, std::move(named), handled_ids);
    if (count > 0)
        if (auto audited = PelApp::append_audit(storage, "note", "通知投递", fmt::format("{} 条", count),
                                                "notify-dispatch");
            !audited)
            return std::unexpected(audited.error());
    return count;
}

}  // namespace pellora::app
