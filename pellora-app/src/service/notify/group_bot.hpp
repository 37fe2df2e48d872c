// Group-bot webhooks: a reminder posted as a markdown message into a WeCom or DingTalk group chat.
//
// The bot URL carries the bot's access token and DingTalk signs with a secret, so neither ever appears
// in an outcome's message: texts that could echo them are masked before they leave this module.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "http_client.hpp"
// Angle brackets: the core's headers of the same names, not this folder's.
#include <notification.hpp>
#include <webhook.hpp>

namespace pellora::app {

// Posts one message per call and reads the bot's reply into an outcome. Keeps no mutable state; the HTTP
// client is shared by every thread that dispatches.
class GroupBotWebhookDispatcher final : public core::WebhookDispatcher {
public:
    static constexpr std::chrono::milliseconds kTimeout{std::chrono::seconds(15)};

    // The real client (libcurl); "webhook client init failed: {}" when it cannot be set up.
    static core::CoreResult<std::shared_ptr<GroupBotWebhookDispatcher>> create();

    // Over any client, with its own total time per request (tests point it at loopback).
    explicit GroupBotWebhookDispatcher(std::shared_ptr<core::HttpClient> client,
                                       std::chrono::milliseconds timeout = kTimeout);

    // Always an outcome: delivered, or failed with "webhook_network_error", "http_{status}",
    // "provider_{errcode}" or "webhook_insecure_url" (a URL that is neither https nor plain http to a
    // loopback address is never posted to).
    core::CoreResult<core::NotificationOutcome> dispatch(const core::WebhookTarget& target,
                                                         const core::WebhookDraft& draft) override;

private:
    std::shared_ptr<core::HttpClient> client_;
    std::chrono::milliseconds timeout_;
};

// The request body: compact JSON with every object's keys in lexicographic order.
std::string webhook_message_body(core::WebhookKind kind, const core::WebhookDraft& draft);

// url + ("?" or "&") + "timestamp={ms}&sign={percent-encoded base64 HMAC-SHA256}".
std::string dingtalk_signed_url(std::string_view url, std::string_view secret, int64_t timestamp_ms);

// The judgement of a completed exchange (status and reply text); the delivery id is fresh on success.
core::NotificationOutcome read_webhook_reply(long status, std::string_view reply);

// https anywhere; plain http only to 127.0.0.0/8, ::1 or localhost.
bool is_allowed_webhook_url(std::string_view url);

}  // namespace pellora::app
