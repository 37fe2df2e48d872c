// The least of the AI pipeline and the agent that mailbox sync needs until they are built in full:
// decision extraction and cold-start rule proposals do nothing yet and report that nothing ran.
#include "service/pipeline_standins.hpp"

#include "service/pel_app.hpp"

namespace pellora::app {

core::CoreResult<std::optional<core::MailBodyView>> EventBackedBodyAccessor::view(std::string_view event_id,
                                                                                  core::HarnessAccessLevel level) {
    auto event = store_.get_mail_event(event_id);
    if (!event) return std::unexpected(event.error());
    if (!*event) return std::optional<core::MailBodyView>{};
    core::MailBody body{(*event)->body_text, (*event)->body_html, (*event)->body_preview, (*event)->body_images, {}};
    return std::optional<core::MailBodyView>(body.to_view(level));
}

AppResult<bool> PelApp::extract_decision_after_classification(const core::ProcessedMail&) { return false; }

AppResult<void> PelApp::propose_cold_start_rule_candidates() { return {}; }

}  // namespace pellora::app
