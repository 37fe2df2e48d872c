// The group-bot webhook port, its message and target, and the no-op dispatcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "notification.hpp"

namespace pellora::core {

// Which group-bot service a webhook URL belongs to.
enum class WebhookKind : uint8_t { WeComBot, DingTalk };
PELLORA_JSON_ENUM(WebhookKind, "wecom_bot", "dingtalk")

struct WebhookDraft {
    std::string title;
    std::string markdown;
    std::vector<std::string> mention_mobiles;

    friend bool operator==(const WebhookDraft&, const WebhookDraft&) = default;
};

struct WebhookTarget {
    std::string url;
    std::optional<std::string> secret;
    WebhookKind kind = WebhookKind::DingTalk;
    std::vector<std::string> mention_mobiles;

    friend bool operator==(const WebhookTarget&, const WebhookTarget&) = default;
};

// Shared by every thread of the service: implementations must allow concurrent calls.
class WebhookDispatcher {
public:
    virtual ~WebhookDispatcher() = default;
    virtual CoreResult<NotificationOutcome> dispatch(const WebhookTarget& target, const WebhookDraft& draft) = 0;
};

// Delivered with "noop:webhook:" and the message's title; the target is not looked at.
class NoopWebhookDispatcher final : public WebhookDispatcher {
public:
    CoreResult<NotificationOutcome> dispatch(const WebhookTarget& target, const WebhookDraft& draft) override;
};

}  // namespace pellora::core
