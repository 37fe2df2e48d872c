// The delivery side of reminders: one adapter per reminder channel (the bubble window, the desktop's own
// notifications, the group-bot webhook) and the desktop notifier over the freedesktop notification
// service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Angle brackets: the core's headers of the same names, not this folder's.
#include <notification.hpp>
#include <webhook.hpp>

#include "reminder.hpp"
#include "storage/core_storage.hpp"

namespace pellora::app {

// Records the showing as a notification event and raises the bubble; the payload's body is not shown.
class BubbleNotificationAdapter final : public core::NotificationAdapter {
public:
    BubbleNotificationAdapter(std::shared_ptr<core::CoreStorage> store, std::shared_ptr<core::BubblePublisher> publisher,
                              uint32_t lifetime_ms);
    core::CoreResult<core::NotificationReceipt> send(const core::NotificationPayload& payload) override;

private:
    std::shared_ptr<core::CoreStorage> store_;
    std::shared_ptr<core::BubblePublisher> publisher_;
    uint32_t lifetime_ms_;
};

class DesktopNotificationAdapter final : public core::NotificationAdapter {
public:
    explicit DesktopNotificationAdapter(std::shared_ptr<core::DesktopNotifier> notifier);
    core::CoreResult<core::NotificationReceipt> send(const core::NotificationPayload& payload) override;

private:
    std::shared_ptr<core::DesktopNotifier> notifier_;
};

class LocalWebhookNotificationAdapter final : public core::NotificationAdapter {
public:
    // The target as the dispatch builds it: URL trimmed, secret trimmed or none when blank.
    LocalWebhookNotificationAdapter(core::WebhookTarget target, std::vector<std::string> mention_mobiles,
                                    std::shared_ptr<core::WebhookDispatcher> dispatcher);
    core::CoreResult<core::NotificationReceipt> send(const core::NotificationPayload& payload) override;

private:
    core::WebhookTarget target_;
    std::vector<std::string> mention_mobiles_;
    std::shared_ptr<core::WebhookDispatcher> dispatcher_;
};

// The markdown text of a reminder in a group chat: heading, body, source and event lines.
std::string webhook_reminder_markdown(const core::NotificationPayload& payload);

// libnotify under the application name "TovarinePellora", initialised once for the process; every call
// goes through one lock because the library is not safe for concurrent use. Never returns an error: a
// notification that could not be shown is the outcome "os_notification_failed" with the service's text.
class SystemDesktopNotifier final : public core::DesktopNotifier {
public:
    core::CoreResult<core::NotificationOutcome> notify(const core::NotificationDraft& draft) override;
};

}  // namespace pellora::app
