// The command that gives one mail's full decision row.
#include "service/pel_app.hpp"
#include "service/views_decisions.hpp"

namespace pellora::app {

// Builds the decision row of one mail from its stored event, the accounts, reminders, memory items
// and audit logs read with a limit of 200, handing the event to the view as a one-element span. A
// failed read returns its error at once. A missing mail and a row the view does not yield both end
// as the same not-found error.
AppResult<DecisionRowDto> PelApp::decision_row(std::string_view event_id) {
    core::CoreStorage& store = *storage();
    auto event = lift(store.get_mail_event(event_id));
    if (!event) return std::unexpected(event.error());
    if (!*event) return std::unexpected(AppError::not_found("邮件不存在"));
    auto accounts = lift(store.list_mailbox_accounts());
    if (!accounts) return std::unexpected(accounts.error());
    auto reminders = lift(store.list_reminder_tasks());
    if (!reminders) return std::unexpected(reminders.error());
    auto memory = lift(store.list_memory_items());
    if (!memory) return std::unexpected(memory.error());
    auto audit = lift(store.list_audit_logs(200));
    if (!audit) return std::unexpected(audit.error());
    auto row = views::decision_row_for_event(event_id, std::span(&**event, 1), *accounts, *reminders, *memory, *audit);
    if (!row) return std::unexpected(AppError::not_found("邮件不存在"));
    return std::move(*row);
}

}  // namespace pellora::app
