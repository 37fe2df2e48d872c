// The mail service's steps: the syncs (of one account, of every account, the tick's), the chat tools'
// one-shot body grants and the start-up release of interrupted sends. PelApp befriends the struct, so a
// step reaches the service's state through the `app` it is given.
#pragma once

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "dto/mailboxes.hpp"
#include "dto/outgoing.hpp"
#include "pel_core.hpp"
#include "service/core/pel_app.hpp"
#include "storage/core_storage.hpp"

namespace pellora::app {

// A reply the model has composed, not stored yet: the draft to store, or the draft an earlier run of the
// same request made, which the user still has (then nothing is stored).
struct ComposedReplyDraft {
    std::optional<OutgoingMessageDto> earlier;
    core::OutgoingMessage message;
    std::optional<std::string> sender;
};

// What the caller of a sync adds to each round that imports mail. `run` goes into the round's write batch
// after the round's mail and cursor, so that all of it commits once, and is given the mail the round
// stored (as `each_new_mail` is); it reports nothing, and what it fails at is not the round's. `lock`,
// when given, is the lock `run` takes: the round takes it before its batch opens, the order every holder
// of that lock keeps, and holds it until the batch has ended.
// `each_new_mail` runs after the batch, once for every mail the round stored, before the round reports
// itself done: the work on a new mail that may call a model, which no batch should wait for. It says
// whether it finished the mail's AI steps.
struct SyncRoundFollowUp {
    std::recursive_mutex* lock = nullptr;
    std::function<void(std::span<const core::ProcessedMail>)> run;
    std::function<bool(const core::ProcessedMail&)> each_new_mail;
};

// What the tick's sync brought: one result for each round it took (an account may have two, the round
// that ended since the last tick and this tick's own) or account it named, and the mails whose AI steps
// the rounds' follow-ups finished.
struct TickSyncOutcome {
    std::vector<MailboxSyncDto> results;
    uint64_t ai_processed = 0;
    std::vector<std::string> ai_event_ids;
};

struct MailSteps {
    // Sync. A mailbox that cannot be fetched is a result with ok false; errors come from the store and
    // the audit log only. Two syncs of one account never run at once: the second waits for the first.
    static AppResult<MailboxSyncDto> sync_mailbox(PelApp& app, core::MailboxAccount account,
                                                  std::optional<std::chrono::year_month_day> since,
                                                  const service::ProgressCallback& progress,
                                                  const SyncRoundFollowUp& follow_up);
    // The same for the account with this id; an unknown id is an error.
    static AppResult<MailboxSyncDto> sync_mailbox_account(PelApp& app, std::string_view mailbox_id,
                                                          std::optional<std::chrono::year_month_day> since,
                                                          const service::ProgressCallback& progress,
                                                          const SyncRoundFollowUp& follow_up);
    // Every account the user has not paused, in address order, one after the other; one account's store
    // failure is that account's result (audited), and the others are synced all the same.
    static AppResult<std::vector<MailboxSyncDto>> sync_all_mailboxes(PelApp& app,
                                                                     const service::ProgressCallback& progress,
                                                                     const SyncRoundFollowUp& follow_up);
    static AppResult<void> grant_body_access_once(PelApp& app, std::string_view session_id,
                                                  std::string_view scope, std::string_view target);
    static AppResult<bool> body_access_allowed_for_event(PelApp& app, std::string_view session_id,
                                                         const core::MailEvent& event);
    // Start-up: a message left in sending by an interrupted send becomes failed as maybe sent; how many
    // were released.
    static AppResult<uint64_t> release_interrupted_sends(PelApp& app);
    // A maybe-sent message whose Message-ID the account's Sent folder holds, stored as sent and archived
    // there; none when the folder holds none (or cannot be read).
    static AppResult<std::optional<core::OutgoingMessage>> settle_from_sent_folder(PelApp& app,
                                                                                   const core::MailboxAccount& account,
                                                                                   const core::OutgoingMessage& loaded);
    // The background tick's sync: every account's round on a thread of its own, waited for at most the
    // tick's budget. A round still running then goes on by itself and is named in a result of its own
    // (ok false, audited, with what it waits for: the server or the model); it is not started again while
    // it runs. What it brought counts at the next call, which starts the account's next round as well. An
    // account without a server or credential is not synced; that is audited once while it stays so.
    static AppResult<TickSyncOutcome> sync_all_mailboxes_for_tick(PelApp& app, const SyncRoundFollowUp& follow_up);

    // A new draft saved as save_outgoing_draft saves one (an id in the input is not used), taking no lock
    // but the store's, so that a write batch may hold it: a send takes its claim lock before the store's
    // and never inside a batch, and no send can claim a message before it is stored.
    static AppResult<OutgoingMessageDto> save_new_outgoing_draft(PelApp& app, const OutgoingDraftInputDto& input);
    // Entry points of the façade that other areas use as well: they call them here, so the include
    // shows the call.
    static AppResult<OutgoingMessageDto> generate_reply_draft(PelApp& app,
                                                              const GenerateReplyRequestDto& request) {
        return app.generate_reply_draft(request);
    }
    // The two halves of generate_reply_draft: the model's answer and the thread's headers read (its run
    // stored), then the draft stored with its audit entry, so that a caller can write the second half in
    // a batch of its own without a model call or a server read inside it.
    static AppResult<ComposedReplyDraft> compose_reply_draft(PelApp& app, const GenerateReplyRequestDto& request);
    static AppResult<OutgoingMessageDto> store_composed_reply_draft(PelApp& app, const ComposedReplyDraft& composed);
};

}  // namespace pellora::app
