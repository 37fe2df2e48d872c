// The notification steps other areas run: the channel statuses, reminder dispatch and renewal, and the
// delivery adapters. PelApp befriends the struct, so a step reaches the service's state through the
// `app` it is given.
#pragma once

#include "pel_core.hpp"
#include "service/core/pel_app.hpp"
#include "storage/core_storage.hpp"

namespace pellora::app {

struct NotifySteps {
    // Recomputes the local webhook entry from the webhook settings.
    static void refresh_channel_statuses(PelApp& app);
    // Mirrors bubble reminders into the enabled desktop and webhook channels, then delivers every due
    // reminder through the adapters of the channels that are on; the number handled
    // (reminder_dispatch.cpp, until the proactive agent's own dispatch takes its place).
    // The ids of the reminders handled, then of those it made or changed without a delivery (copies,
    // expired, kept for a summary, set waiting), and of those earlier dispatches without `handled`
    // changed, each once, are appended to `handled` when given.
    static AppResult<size_t> dispatch_due_reminders(PelApp& app, std::vector<std::string>* handled = nullptr);
    // Hands `named` (the reminders one dispatch changed) to `handled_ids`, with those of the earlier
    // dispatches nobody asked about; without `handled_ids`, keeps them for the next one that asks.
    static void name_changed_reminders(PelApp& app, std::vector<std::string> named,
                                       std::vector<std::string>* handled_ids);
    // Makes a mail's reminder due again now with a new text: its bubble reminder (made when it has none)
    // and its copies on the desktop and webhook channels that are on; copies on channels that are off stay.
    static AppResult<void> renew_reminder(PelApp& app, std::string_view event_id, const std::string& title,
                                          const std::string& body);
    // One adapter per delivery channel that is switched on (and, for the webhook, usable).
    static core::NotificationAdapters delivery_adapters(PelApp& app);
};

}  // namespace pellora::app
