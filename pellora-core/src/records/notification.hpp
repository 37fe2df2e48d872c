// Notifications: the record of each showing and the user's reaction, the bubble payload, desktop
// notification requests and outcomes, and the bubble and desktop ports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "classifier.hpp"
#include "error.hpp"
#include "json.hpp"
#include "time.hpp"

namespace pellora::core {

enum class NotificationUserAction : uint8_t { Opened, Dismissed, Snoozed, Timeout };
PELLORA_JSON_ENUM(NotificationUserAction, "opened", "dismissed", "snoozed", "timeout")

struct NotificationEvent {
    std::string id;
    std::string reminder_id;
    std::string event_id;
    std::string mailbox_id;
    std::string sender;
    // Free text: "bubble", "agent_ask_bubble", ...
    std::string channel;
    Timestamp shown_at;
    std::optional<Timestamp> responded_at;
    std::optional<NotificationUserAction> user_action;
    std::optional<std::string> ai_run_id;
    std::optional<float> ai_score;
    std::optional<Importance> ai_importance;
    std::optional<std::string> ai_summary;
    std::optional<Timestamp> snooze_until;
    Timestamp created_at;

    // Shown and created now, without a reaction.
    static NotificationEvent create(std::string reminder_id, std::string event_id, std::string mailbox_id,
                                    std::string sender, std::string channel, std::optional<std::string> ai_run_id,
                                    std::optional<float> ai_score, std::optional<Importance> ai_importance,
                                    std::optional<std::string> ai_summary);

    friend bool operator==(const NotificationEvent&, const NotificationEvent&) = default;
};

struct BubbleActionSpec {
    std::string key;
    std::string label;

    friend bool operator==(const BubbleActionSpec&, const BubbleActionSpec&) = default;
};

// What the bubble window shows. Its JSON form has camelCase keys; it is written and never read.
struct BubbleSpec {
    std::string bubble_id;
    std::string reminder_id;
    std::string event_id;
    std::optional<std::string> ask_id;
    std::string mailbox_id;
    std::string subject;
    std::string sender;
    std::optional<std::string> sender_label;
    std::optional<std::string> ai_summary;
    std::optional<Importance> importance;
    std::optional<float> importance_score;
    std::optional<std::string> ai_run_id;
    uint32_t auto_dismiss_ms = 0;  // 0 keeps the bubble until the user acts
    std::vector<BubbleActionSpec> actions;

    friend bool operator==(const BubbleSpec&, const BubbleSpec&) = default;
};

enum class NotificationCategory : uint8_t { Reminder, SystemTest, WebhookFailure };
// "reminder", "system_test", "webhook_failure".
std::string_view category_name(NotificationCategory category);

struct NotificationDraft {
    std::string title;
    std::string body;
    std::string link;
    NotificationCategory category = NotificationCategory::Reminder;

    friend bool operator==(const NotificationDraft&, const NotificationDraft&) = default;
};

// The result of a desktop notification or a webhook delivery.
struct NotificationOutcome {
    struct Delivered {
        std::string delivery_id;
        friend bool operator==(const Delivered&, const Delivered&) = default;
    };
    struct Skipped {
        std::string reason;
        friend bool operator==(const Skipped&, const Skipped&) = default;
    };
    struct Failed {
        std::string code;
        std::string message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    std::variant<Delivered, Skipped, Failed> value;

    static NotificationOutcome delivered(std::string delivery_id) { return {Delivered{std::move(delivery_id)}}; }
    static NotificationOutcome skipped(std::string reason) { return {Skipped{std::move(reason)}}; }
    static NotificationOutcome failed(std::string code, std::string message) {
        return {Failed{std::move(code), std::move(message)}};
    }

    bool is_delivered() const { return std::holds_alternative<Delivered>(value); }
    // Absent when delivered; "skipped: {reason}" or "{code}: {message}" otherwise.
    std::optional<std::string> failure_message() const;

    friend bool operator==(const NotificationOutcome&, const NotificationOutcome&) = default;
};

// The ports are shared by every thread of the service: implementations must allow concurrent calls.
class BubblePublisher {
public:
    virtual ~BubblePublisher() = default;
    virtual CoreResult<void> publish(const BubbleSpec& bubble) = 0;
};

class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    virtual CoreResult<NotificationOutcome> notify(const NotificationDraft& draft) = 0;
};

class NoopBubblePublisher final : public BubblePublisher {
public:
    CoreResult<void> publish(const BubbleSpec&) override { return {}; }
};

// Delivered with "noop:" and the category's name.
class NoopDesktopNotifier final : public DesktopNotifier {
public:
    CoreResult<NotificationOutcome> notify(const NotificationDraft& draft) override;
};

void json_write(JsonWriter& w, const NotificationEvent& v);
JsonStatus json_read(const JsonNode& n, NotificationEvent& out);
void json_write(JsonWriter& w, const BubbleActionSpec& v);
void json_write(JsonWriter& w, const BubbleSpec& v);

}  // namespace pellora::core
