// Reminder tasks: one scheduled delivery of a notice about one mail on one channel, with its retries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "json.hpp"
#include "time.hpp"

namespace pellora::core {

enum class ReminderStatus : uint8_t { Pending, Sent, Failed, Dismissed };
PELLORA_JSON_ENUM(ReminderStatus, "pending", "sent", "failed", "dismissed")

enum class ReminderChannel : uint8_t { Bubble, System, LocalWebhook };
PELLORA_JSON_ENUM(ReminderChannel, "bubble", "system", "local_webhook")

struct ReminderDraft {
    ReminderChannel channel = ReminderChannel::Bubble;
    std::string title;
    std::string body;
    Timestamp scheduled_at;

    // A bubble draft due now.
    static ReminderDraft bubble_now(std::string title, std::string body);
    // Also a bubble draft: the engine's reminder step puts it on its configured channel.
    static ReminderDraft system_now(std::string title, std::string body);

    friend bool operator==(const ReminderDraft&, const ReminderDraft&) = default;
};

// The stored note of a reminder waiting for its channel to be switched on, and of one that waited too long.
inline constexpr std::string_view kReminderChannelOff = "通道未开启";
inline constexpr std::string_view kReminderExpiredChannelOff = "已过期（通道未开启）";
// The stored note of a reminder kept without an alert: its mail was already old when it was imported, or
// it fell due in a pass that had already sent as many on its channel as a person can read.
inline constexpr std::string_view kReminderOldMail = "仅记录";
inline constexpr std::string_view kReminderHeldInSummary = "已汇总";

// Back-off before the next attempt after `attempts` failures: 0, 30, 300, then 1800 seconds.
int64_t retry_delay(uint32_t attempts);

struct ReminderTask {
    std::string id;
    std::string event_id;
    ReminderChannel channel = ReminderChannel::Bubble;
    ReminderStatus status = ReminderStatus::Pending;
    Timestamp scheduled_at;
    std::optional<Timestamp> sent_at;
    uint32_t retry_count = 0;
    std::string title;
    std::string body;
    std::optional<std::string> last_error;
    Timestamp created_at;
    Timestamp updated_at;

    static ReminderTask from_draft(std::string event_id, ReminderDraft draft);
    void mark_sent(Timestamp sent);
    // The count stops at its largest value instead of wrapping to 0, which would make the task due at once
    // and retried for ever.
    void mark_failed(std::string_view error);
    void reset_for_retry();
    // Its channel is switched off: not a failed delivery. It waits, pending, without using a retry.
    void mark_waiting_for_channel();
    bool waiting_for_channel() const;
    // It waited for its channel past the time it was worth delivering: closed, never sent.
    void mark_expired_waiting();
    bool expired_waiting() const;
    // Kept without an alert (one of the notes above): closed, never sent, listed with its note.
    void mark_recorded(std::string_view note);
    bool recorded_only() const;
    // Closed without being delivered (expired, or recorded only): the user may still ask for it again.
    bool closed_unsent() const;

    friend bool operator==(const ReminderTask&, const ReminderTask&) = default;
};

// What one delivery hands to a channel. Written only; its text is also a fingerprint input.
struct NotificationPayload {
    std::string reminder_id;
    std::string event_id;
    std::string title;
    std::string body;
    nlohmann::json metadata;

    static NotificationPayload from_task(const ReminderTask& task);

    friend bool operator==(const NotificationPayload&, const NotificationPayload&) = default;
};

struct NotificationReceipt {
    std::optional<std::string> delivery_id;
    Timestamp delivered_at;

    friend bool operator==(const NotificationReceipt&, const NotificationReceipt&) = default;
};

// One channel's delivery of reminders. Shared between threads: implementations must allow concurrent calls.
class NotificationAdapter {
public:
    virtual ~NotificationAdapter() = default;
    virtual CoreResult<NotificationReceipt> send(const NotificationPayload& payload) = 0;
};

void json_write(JsonWriter& w, const ReminderDraft& v);
JsonStatus json_read(const JsonNode& n, ReminderDraft& out);
void json_write(JsonWriter& w, const ReminderTask& v);
JsonStatus json_read(const JsonNode& n, ReminderTask& out);
void json_write(JsonWriter& w, const NotificationPayload& v);

}  // namespace pellora::core
