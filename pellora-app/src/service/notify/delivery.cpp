/*
 * Takes a reminder payload to the user through one of three adapters, each of which reports either
 * a receipt, made of a delivery id and the time, or an error. The bubble path reads the stored
 * mail and its AI runs, records what will be shown and then publishes it. The desktop and webhook
 * paths build a draft, hand it to the notifier or dispatcher given at construction, and turn a
 * refused outcome into an error. The libnotify notifier at the end works under one process-wide
 * lock, because initialising, showing and reconnecting all touch the same library state.
 */
#include "service/notify/delivery.hpp"
#include "service/core/util.hpp"

#include <libnotify/notify.h>

#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "event.hpp"
#include "harness.hpp"
#include "text.hpp"
#include "time.hpp"

namespace pellora::app {

namespace {

// Only two decisions carry an importance; with any other the bubble is recorded and published
// without one.
std::optional<core::Importance> bubble_importance(core::MailDecision decision) {
    switch (decision) {
        case core::MailDecision::Important: return core::Importance::Important;
        case core::MailDecision::Normal: return core::Importance::Normal;
        default: return std::nullopt;
    }
}

// Only a mail whose body the user let the AI read may show the AI's summary of it.
std::optional<std::string> bubble_summary(const core::MailEvent& event) {
    // The level is checked even when a summary exists, so one stored for a mail at another level
    // stays hidden.
    if (event.privacy_level != core::PrivacyLevel::S4MailBody || !event.ai_summary) return std::nullopt;
    if (core::text::is_blank(*event.ai_summary)) return std::nullopt;
    return event.ai_summary;
}

// Called once the delivered case is ruled out. The outcome's own message wins; the fallback fills
// in when it has none.
core::CoreError failure_of(const core::NotificationOutcome& outcome, std::string_view fallback) {
    return core::CoreError::adapter(outcome.failure_message().value_or(std::string(fallback)));
}

}  // namespace

BubbleNotificationAdapter::BubbleNotificationAdapter(std::shared_ptr<core::CoreStorage> store,
                                                     std::shared_ptr<core::BubblePublisher> publisher,
                                                     uint32_t lifetime_ms)
    : store_(std::move(store)), publisher_(std::move(publisher)), lifetime_ms_(lifetime_ms) {}

core::CoreResult<core::NotificationReceipt> BubbleNotificationAdapter::send(const core::NotificationPayload& payload) {
    // A test delivery names no stored mail: its bubble shows the reminder's title and nothing of a mail.
    auto event = store_->get_mail_event(payload.event_id);
    // Two layers to tell apart: a storage error ends the send, while a lookup that succeeds but
    // finds no mail leaves the optional empty and the bubble still goes out.
    if (!event) return std::unexpected(event.error());

    core::BubbleSpec bubble;
    bubble.reminder_id = payload.reminder_id;
    bubble.event_id = payload.event_id;
    bubble.subject = payload.title;
    if (*event) {
        const core::MailEvent& mail = **event;
        bubble.mailbox_id = mail.mailbox_id;
        bubble.sender = mail.sender;
        bubble.subject = mail.subject;
        bubble.importance = bubble_importance(mail.decision);
        bubble.ai_summary = bubble_summary(mail);
    }

    auto runs = store_->list_harness_runs_for_event(payload.event_id);  // newest start first
    if (!runs) return std::unexpected(runs.error());
    // Takes the newest run that both succeeded and classified importance. Given a failed
    // classification, then a succeeded run of another type, then a succeeded classification, the
    // third one's id is used; with no match the id stays unset.
    for (const auto& run : *runs) {
        if (run.status == core::HarnessRunStatus::Succeeded &&
            run.task_type == core::HarnessTaskType::ClassifyImportance) {
            bubble.ai_run_id = run.id;
            break;
        }
    }

    const auto shown = core::NotificationEvent::create(payload.reminder_id, payload.event_id, bubble.mailbox_id,
                                                       bubble.sender, "bubble", bubble.ai_run_id, std::nullopt,
                                                       bubble.importance, bubble.ai_summary);
    // Stored before publishing, so a bubble that is raised has its record, and a storage error
    // means no bubble. The record's id then serves as bubble id and receipt id, which ties the
    // three together.
    if (auto stored = store_->insert_notification_event(shown); !stored) return std::unexpected(stored.error());

    bubble.bubble_id = shown.id;
    bubble.auto_dismiss_ms = lifetime_ms_;
    if (auto published = publisher_->publish(bubble); !published) return std::unexpected(published.error());
    return core::NotificationReceipt{shown.id, core::time::now()};
}

DesktopNotificationAdapter::DesktopNotificationAdapter(std::shared_ptr<core::DesktopNotifier> notifier)
    : notifier_(std::move(notifier)) {}

core::CoreResult<core::NotificationReceipt> DesktopNotificationAdapter::send(const core::NotificationPayload& payload) {
    const core::NotificationDraft draft{payload.title, payload.body, "pellora://reminders/" + payload.reminder_id,
                                        core::NotificationCategory::Reminder};
    // An error from the notifier is passed on as it is; a call that completed can still hold an
    // outcome that is no delivery, and that becomes an error below.
    auto outcome = notifier_->notify(draft);
    if (!outcome) return std::unexpected(outcome.error());
    if (const auto* delivered = std::get_if<core::NotificationOutcome::Delivered>(&outcome->value))
        return core::NotificationReceipt{delivered->delivery_id, core::time::now()};
    return std::unexpected(failure_of(*outcome, "notification failed"));
}

LocalWebhookNotificationAdapter::LocalWebhookNotificationAdapter(core::WebhookTarget target,
                                                                 std::vector<std::string> mention_mobiles,
                                                                 std::shared_ptr<core::WebhookDispatcher> dispatcher)
    : target_(std::move(target)), mention_mobiles_(std::move(mention_mobiles)), dispatcher_(std::move(dispatcher)) {
    // Copied from the member, since the parameter has already been moved from. The target and the
    // draft built in send then name the same numbers.
    target_.mention_mobiles = mention_mobiles_;
}

std::string webhook_reminder_markdown(const core::NotificationPayload& payload) {
    return fmt::format("### {}\n\n{}\n\n- 来源：Pellora本地桌面端\n- 事件：`{}`", payload.title, payload.body,
                       payload.event_id);
}

core::CoreResult<core::NotificationReceipt> LocalWebhookNotificationAdapter::send(
    const core::NotificationPayload& payload) {
    const core::WebhookDraft draft{payload.title, webhook_reminder_markdown(payload), mention_mobiles_};
    auto outcome = dispatcher_->dispatch(target_, draft);
    if (!outcome) return std::unexpected(outcome.error());
    if (const auto* delivered = std::get_if<core::NotificationOutcome::Delivered>(&outcome->value))
        return core::NotificationReceipt{delivered->delivery_id, core::time::now()};
    return std::unexpected(failure_of(*outcome, "webhook delivery failed"));
}

namespace {

// A function-local static is built on first use, and only once even when several threads arrive
// together.
std::mutex& libnotify_lock() {
    static std::mutex lock;
    return lock;
}

constexpr const char* kNotifyAppName = "TovarinePellora";

// One notification shown, or why not. `service_unknown`: the bus knows no owner of the service libnotify
// talks to, which is also what it answers once the service has restarted under a new owner.
struct ShowAttempt {
    // Empty means the notification was shown.
    std::optional<std::string> error;
    bool service_unknown = false;
};

// Needs the libnotify lock held and the library initialised; notify sees to both.
ShowAttempt show_once(const std::string& title, const std::string& body) {
    NotifyNotification* shown = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    if (!shown) return {"notification could not be created", false};
    GError* error = nullptr;
    const gboolean ok = notify_notification_show(shown, &error);
    // Gives up this process's handle only; the notification stays on screen. Done before the
    // result is examined, so success and failure both release it.
    g_object_unref(shown);
    if (ok) return {};
    // The text is copied because the GError is freed below. A failure may arrive without an error
    // object, hence the null checks and the stock text.
    ShowAttempt out{error && error->message ? error->message : "notification service refused", false};
    // Matched by GError domain and code first, then by the D-Bus error name in the text, which
    // catches the same failure reported under another domain.
    out.service_unknown =
        error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                  out.error->find("org.freedesktop.DBus.Error.ServiceUnknown") != std::string::npos);
    if (error) g_error_free(error);
    return out;
}

}  // namespace

core::CoreResult<core::NotificationOutcome> SystemDesktopNotifier::notify(const core::NotificationDraft& draft) {
    // Held for the whole call: the reconnect below tears the library down, which must not happen
    // while another thread is showing a notification.
    std::lock_guard guard(libnotify_lock());
    // Initialised on first use. A failed attempt leaves the library uninitialised, so the next
    // call tries again.
    if (!notify_is_initted() && !notify_init(kNotifyAppName))
        return core::NotificationOutcome::failed("os_notification_failed", "libnotify could not be initialised");

    // D-Bus strings must be valid UTF-8, and text taken from a mail may not be.
    const std::string title = core::text::to_valid_utf8(draft.title);
    // Notification servers render a markup subset in the body (not in the summary): a sender or subject
    // from a mail is text, so its markup characters are escaped.
    const std::string body = util::escaped_markup(core::text::to_valid_utf8(draft.body));
    ShowAttempt attempt = show_once(title, body);
    if (attempt.error && attempt.service_unknown) {
        // libnotify keeps its connection to the service for the life of the process; after the service
        // restarted, only a fresh one reaches it. Tried once.
        notify_uninit();
        // If this fails the library stays uninitialised, and the next notification starts over at
        // the check at the top.
        if (!notify_init(kNotifyAppName))
            return core::NotificationOutcome::failed("os_notification_failed", "libnotify could not be initialised");
        attempt = show_once(title, body);
    }
    // After a reconnect this is the second attempt's error; the first one's has been overwritten.
    if (attempt.error) return core::NotificationOutcome::failed("os_notification_failed", std::move(*attempt.error));
    return core::NotificationOutcome::delivered(core::time::new_id("toast"));
}

}  // namespace pellora::app
