/*
 * Answers every dispatch with a delivered outcome at once, with no network traffic.
 */
#include "webhook.hpp"

namespace pellora::core {

CoreResult<NotificationOutcome> NoopWebhookDispatcher::dispatch(const WebhookTarget&, const WebhookDraft& draft) {
    return NotificationOutcome::delivered("noop:webhook:" + draft.title);
}

}  // namespace pellora::core
