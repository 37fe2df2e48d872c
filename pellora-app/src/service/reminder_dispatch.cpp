// The reminder dispatch: bubble reminders mirrored into the enabled desktop and webhook channels, the
// delivery adapters built afresh from the channel switches, and every due reminder handed to the engine.
#include <algorithm>

#include <fmt/format.h>

#include "service/notification.hpp"
#include "service/pel_app.hpp"
#include "text.hpp"
#include "time.hpp"

namespace pellora::app {

namespace {

// Reminder bubbles close by themselves after 12 seconds.
constexpr uint32_t kReminderBubbleMs = 12000;

bool switch_on(const Locked<std::vector<ChannelDto>>& list, std::string_view id, bool when_missing) {
    return list.read([&](const std::vector<ChannelDto>& channels) {
        auto entry = std::ranges::find(channels, id, &ChannelDto::id);
        return entry == channels.end() ? when_missing : entry->on;
    });
}

bool webhook_usable(bool entry_on, const WebhookRuntimeSettings& w) {
    return entry_on && w.enabled && w.url && !core::text::is_blank(*w.url);
}

// A copy of every bubble reminder still waiting to go out (pending, or failed and due to be retried) on
// the target channel, unless its mail already has one there. Reminders delivered or dismissed long ago
// are not copied: switching a channel on must not replay the whole history at once.
AppResult<void> clone_primary_reminders_into(core::CoreStorage& storage, core::ReminderChannel channel) {
    auto tasks = storage.list_reminder_tasks();
    if (!tasks) return std::unexpected(AppError(tasks.error()));
    for (const auto& task : *tasks) {
        if (task.channel != core::ReminderChannel::Bubble) continue;
        if (task.status != core::ReminderStatus::Pending && task.status != core::ReminderStatus::Failed) continue;
        auto existing = storage.find_reminder_for_event(task.event_id, channel);
        if (!existing) return std::unexpected(AppError(existing.error()));
        if (*existing) continue;
        core::ReminderTask copy = core::ReminderTask::from_draft(
            task.event_id, core::ReminderDraft{channel, task.title, task.body, task.scheduled_at});
        if (auto stored = storage.insert_reminder_task(copy); !stored) return std::unexpected(AppError(stored.error()));
    }
    return {};
}

}  // namespace

AppResult<size_t> PelApp::dispatch_due_reminders() {
    auto& storage = *core_->storage();
    if (webhook_usable(switch_on(channel_list_, "local-webhook", false), webhook_settings_.copy()))
        if (auto cloned = clone_primary_reminders_into(storage, core::ReminderChannel::LocalWebhook); !cloned)
            return std::unexpected(cloned.error());
    if (switch_on(channel_list_, "desktop", false))
        if (auto cloned = clone_primary_reminders_into(storage, core::ReminderChannel::System); !cloned)
            return std::unexpected(cloned.error());

    core::NotificationAdapters adapters;
    if (switch_on(channel_list_, "bubble", true))
        adapters[core::ReminderChannel::Bubble] =
            std::make_shared<BubbleNotificationAdapter>(core_->storage(), bubble_publisher_, kReminderBubbleMs);
    if (switch_on(channel_list_, "desktop", false))
        adapters[core::ReminderChannel::System] = std::make_shared<DesktopNotificationAdapter>(desktop_notifier_);
    const WebhookRuntimeSettings webhook = webhook_settings_.copy();
    if (webhook_usable(switch_on(channel_list_, "local-webhook", false), webhook)) {
        core::WebhookTarget target;
        target.url = std::string(core::text::trim(*webhook.url));
        if (webhook.secret && !core::text::is_blank(*webhook.secret))
            target.secret = std::string(core::text::trim(*webhook.secret));
        target.kind = webhook.kind;
        adapters[core::ReminderChannel::LocalWebhook] = std::make_shared<LocalWebhookNotificationAdapter>(
            std::move(target), webhook.mention_mobiles, webhook_dispatcher_);
    }

    auto handled = core_->dispatch_due_reminders(core::time::now(), adapters);
    if (!handled) return std::unexpected(AppError(handled.error()));
    const size_t count = handled->size();
    if (count > 0)
        if (auto audited = append_audit(storage, "note", "通知投递", fmt::format("{} 条", count), "notify-dispatch");
            !audited)
            return std::unexpected(audited.error());
    return count;
}

}  // namespace pellora::app
