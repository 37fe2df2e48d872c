// The AI pipeline's steps: the AI batch, the decision step after a classification, decision item
// changes, the thread rescans of chat sessions and the inbox summary by model. PelApp befriends the
// struct, so a step reaches the service's state through the `app` it is given.
#pragma once

#include "pel_core.hpp"
#include "service/core/pel_app.hpp"
#include "storage/core_storage.hpp"

namespace pellora::app {

struct PipelineSteps {
    // The batch without progress while AI is on; 0 when it is off or the batch failed (then audited).
    // The ids of the mails the batch ran on, succeeded or failed, are appended to `touched` when given.
    static AppResult<uint64_t> process_unprocessed_with_ai_if_enabled(
        PelApp& app, std::string_view source, std::vector<std::string>* touched = nullptr);
    // One mail's AI steps, the mail claimed for them; false (nothing done) when another runner has it, or,
    // with `only_unprocessed`, when it has been finished since it was listed.
    static AppResult<bool> process_event_with_ai_inner(PelApp& app, std::string_view event_id,
                                                       bool only_unprocessed = false);
    // After a mail's AI judgement: extracts its decision when it is important or normal, and only then
    // marks the mail AI-processed. True when the extraction ran; on failure the mail stays (or is made)
    // unprocessed, so the next batch runs the extraction again. Mail that no classification reached (a
    // rule decided it) is left alone.
    static AppResult<bool> extract_decision_after_classification(PelApp& app,
                                                                 const core::ProcessedMail& processed);
    // The same for a mail a sync round just stored, from the round's follow-up: true only when this call
    // finished the mail's AI steps; false, with nothing done, while the step's model rests after failures
    // in a row, or when another runner has the mail or has finished it.
    static AppResult<bool> finish_new_mail_ai(PelApp& app, const core::ProcessedMail& processed);
    // The last step of a stored mail's AI work, as above, for the mail as it is stored now; false, with
    // nothing done, while another runner works on the mail.
    static AppResult<bool> finish_ai_for_event(PelApp& app, std::string_view event_id);
    // The same for a mail the caller has claimed.
    static AppResult<bool> finish_claimed_ai_for_event(PelApp& app, std::string_view event_id);
    // The mail's decision item: the existing one, a new one, or none when the mail asks for nothing.
    static AppResult<std::optional<core::DecisionItem>> run_decision_extraction_for_event(
        PelApp& app, const core::MailEvent& event);
    // Stores the item's missing deadline checks.
    static AppResult<void> ensure_decision_item_wakeups(PelApp& app, const core::DecisionItem& item);
    // Queues one thread rescan five minutes ahead when a synthesis failure looks transient.
    static AppResult<void> schedule_thread_auto_retry_if_transient(PelApp& app, std::string_view run_id,
                                                                   std::string_view error_code,
                                                                   std::string_view error_text);
    // A thread rescan for a chat session whose refresh left mail waiting; false when one is pending.
    static AppResult<bool> ensure_session_thread_rescan_followup(PelApp& app, std::string_view session_id);
    // Brings a rescan's result (its summary, or the refresh error's text) into the session that asked.
    static AppResult<void> replay_thread_rescan_to_session(
        PelApp& app, std::string_view session_id, std::string_view wakeup_id,
        const std::expected<ThreadRefreshSummaryDto, std::string>& outcome);
    // Resolved or dismissed, whatever the item was; its pending deadline checks are cancelled.
    static AppResult<DecisionItemDto> update_decision_item_status(PelApp& app, std::string_view id,
                                                                  core::DecisionStatus status);
    // A short overview of the newest `limit` mails from the capable model, each mail sent only as far as
    // its rules let the AI see it.
    static AppResult<nlohmann::json> summarize_recent_inbox_with_model(PelApp& app, uint64_t limit);

    // Entry points of the façade that other areas use as well: they call them here, so the include
    // shows the call.
    static AppResult<ThreadRefreshSummaryDto> refresh_thread_lines(PelApp& app) {
        return app.refresh_thread_lines();
    }
};

}  // namespace pellora::app
