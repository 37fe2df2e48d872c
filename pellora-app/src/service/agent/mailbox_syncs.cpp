// The syncs the service starts: the desktop's (one account, one account since a date, every account),
// scan now's and the tick's. Each round that imports mail proposes cold-start rules for the round's new
// senders in the round's own batch, so that its mail, cursor and proposals commit once; then each new
// mail the model judged gets its decision step.
#include <optional>

#include "service/agent/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service/mail/steps.hpp"
#include "service/pipeline/steps.hpp"

namespace pellora::app {

SyncRoundFollowUp AgentSteps::sync_follow_up(PelApp& app) {
    // The proposals take the ask lock, so the round takes it before its batch, as every holder of it
    // takes it before the store. Their failure is not the round's: the round goes on. The round's new
    // mail is in hand: its sender facts are made from it, not read back.
    // The decision step calls a model, so it runs after the batch. A mail stays without its AI mark
    // until the step has run, so the next AI batch runs what a crash or a failed call left undone.
    return {.lock = &app.ask_lock_,
            .run = [&app](std::span<const core::ProcessedMail> fresh) {
                (void)AgentSteps::propose_cold_start_rule_candidates(app, fresh);
            },
            .each_new_mail =
                [&app](const core::ProcessedMail& processed) {
                    auto done = PipelineSteps::finish_new_mail_ai(app, processed);
                    return done && *done;
                }};
}

AppResult<MailboxSyncDto> PelApp::sync_mailbox_account_with_progress(std::string_view mailbox_id,
                                                                     const service::ProgressCallback& progress) {
    return MailSteps::sync_mailbox_account(*this, mailbox_id, std::nullopt, progress,
                                           AgentSteps::sync_follow_up(*this));
}

AppResult<MailboxSyncDto> PelApp::sync_mailbox_account_since(std::string_view mailbox_id,
                                                             std::chrono::year_month_day since,
                                                             const service::ProgressCallback& progress) {
    return MailSteps::sync_mailbox_account(*this, mailbox_id, since, progress,
                                           AgentSteps::sync_follow_up(*this));
}

AppResult<std::vector<MailboxSyncDto>> PelApp::sync_all_mailboxes_with_progress(
    const service::ProgressCallback& progress) {
    return MailSteps::sync_all_mailboxes(*this, progress, AgentSteps::sync_follow_up(*this));
}

}  // namespace pellora::app
