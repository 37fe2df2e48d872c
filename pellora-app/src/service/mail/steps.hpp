// The mail service's steps: the sync of one account, the chat tools' one-shot body grants and the
// start-up release of interrupted sends. PelApp befriends the struct, so a step reaches the service's
// state through the `app` it is given.
#pragma once

#include "dto/mailboxes.hpp"
#include "dto/outgoing.hpp"
#include "service/core/pel_app.hpp"

namespace pellora::app {

struct MailSteps {
    // Sync. A mailbox that cannot be fetched is a result with ok false; errors come from the store and
    // the audit log only. Two syncs of one account never run at once: the second waits for the first.
    static AppResult<MailboxSyncDto> sync_mailbox(PelApp& app, core::MailboxAccount account,
                                                  std::optional<std::chrono::year_month_day> since,
                                                  const service::ProgressCallback& progress);
    static AppResult<void> grant_body_access_once(PelApp& app, std::string_view session_id,
                                                  std::string_view scope, std::string_view target);
    static AppResult<bool> body_access_allowed_for_event(PelApp& app, std::string_view session_id,
                                                         const core::MailEvent& event);
    // Start-up: a message left in sending by an interrupted send becomes failed; how many were released.
    static AppResult<uint64_t> release_interrupted_sends(PelApp& app);
    // The background tick's sync: every account's round on a thread of its own, waited for at most the
    // tick's budget. A round still running then goes on by itself and is named in a result of its own
    // (ok false, audited); it is not started again while it runs, and what it brought counts at the next
    // call.
    static AppResult<std::vector<MailboxSyncDto>> sync_all_mailboxes_for_tick(PelApp& app);

    // Entry points of the façade that other areas use as well: they call them here, so the include
    // shows the call.
    static AppResult<std::vector<MailboxSyncDto>> sync_all_mailboxes_with_progress(
        PelApp& app, const service::ProgressCallback& progress) {
        return app.sync_all_mailboxes_with_progress(progress);
    }
    static AppResult<OutgoingMessageDto> save_outgoing_draft(PelApp& app,
                                                             const OutgoingDraftInputDto& input) {
        return app.save_outgoing_draft(input);
    }
    static AppResult<OutgoingMessageDto> generate_reply_draft(PelApp& app,
                                                              const GenerateReplyRequestDto& request) {
        return app.generate_reply_draft(request);
    }
};

}  // namespace pellora::app
