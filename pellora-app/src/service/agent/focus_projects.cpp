// Focus projects: saving (create or update), listing and archiving, with their review wakeups.
#include <fmt/format.h>

#include "service/agent/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "text.hpp"

namespace pellora::app {

namespace text = core::text;

namespace {

// Trimmed, blank ones dropped, repeats that differ only in ASCII case dropped; first form kept.
std::vector<std::string> normalized_keywords(const std::vector<std::string>& keywords) {
    // For example, " VPN ", "vpn", "" and "Audit" give "VPN" and "Audit": the second matches the
    // first once lowercased, and the third is blank.
    std::vector<std::string> out;
    // Holds the lowercased forms used for comparison, while the output keeps the user's own
    // spelling.
    std::vector<std::string> seen;
    for (const auto& k : keywords) {
        const std::string_view t = text::trim(k);
        if (t.empty()) continue;
        std::string key = text::ascii_lowercase(t);
        if (std::ranges::find(seen, key) != seen.end()) continue;
        seen.push_back(std::move(key));
        out.emplace_back(t);
    }
    return out;
}

}  // namespace

// Builds the whole project in memory first, then validates and stores it, and only then touches
// its wakeups. An id that is given but unknown is an error, not a request to create.
AppResult<FocusProjectDto> PelApp::save_focus_project(const FocusProjectInputDto& input) {
    const Timestamp now = core::time::now();
    auto& store = *storage();
    core::FocusProject project;
    // A missing id and a blank one both mean a new project.
    if (input.id && !text::is_blank(*input.id)) {
        PELLORA_APP_TRY(stored, store.get_focus_project(*input.id));
        if (!stored) return std::unexpected(AppError::not_found(fmt::format("focus {}", *input.id)));
        // Starting from the stored project keeps its id and whatever the input does not carry; the
        // fields set below are replaced outright, so an empty optional text clears the old value.
        project = std::move(*stored);
        project.title = std::string(text::trim(input.title));
        project.waiting_on = input.waiting_on;
        project.desired_outcome = util::non_empty_opt(input.desired_outcome);
        project.due_at = input.due_at;
        project.priority = input.priority;
        project.status = input.status;
        project.keywords = normalized_keywords(input.keywords);
        project.mailbox_scope = util::non_empty_opt(input.mailbox_scope);
        project.updated_at = now;
        // Saving an already archived project keeps its first archive time, and any other status
        // clears it. A project archived on Monday and edited on Friday still shows Monday.
        if (input.status == core::FocusStatus::Archived)
            project.archived_at = project.archived_at.value_or(now);
        else
            project.archived_at.reset();
    } else {
        project = core::FocusProject::active(std::string(text::trim(input.title)), input.waiting_on,
                                             util::non_empty_opt(input.desired_outcome), input.due_at, input.priority,
                                             normalized_keywords(input.keywords), util::non_empty_opt(input.mailbox_scope));
        // The factory is called before the requested status is known to it, so the status is set
        // afterwards, and the archive time with it.
        project.status = input.status;
        if (input.status == core::FocusStatus::Archived) project.archived_at = now;
    }

    PELLORA_APP_TRY(all, store.list_focus_projects(std::nullopt));
    // Checked against the stored projects before the upsert, so a refused project leaves both the
    // store and the existing wakeups as they were.
    PELLORA_APP_CHECK(core::validate_focus_project(project, all));
    PELLORA_APP_CHECK(store.upsert_focus_project(project));

    // A changed due time must not leave the review of the old one behind, so the schedule is replaced.
    PELLORA_APP_CHECK(
        AgentSteps::cancel_agent_wakeups_for_target(*this, core::WakeupTargetKind::FocusProject, project.id));
    // Runs after the cancellation, which would otherwise remove the new wakeup as well. A project
    // in another status ends up with no review scheduled.
    if (project.status == core::FocusStatus::Active) {
        PELLORA_APP_CHECK(AgentSteps::ensure_focus_wakeup(*this, project, now));
    }
    PELLORA_APP_CHECK(append_audit(store, "note", "保存焦点", project.title, project.id));
    return FocusProjectDto::from(project);
}

AppResult<std::vector<FocusProjectDto>> PelApp::list_focus_projects() {
    PELLORA_APP_TRY(all, storage()->list_focus_projects(std::nullopt));
    std::vector<FocusProjectDto> out;
    out.reserve(all.size());
    for (const auto& p : all) out.push_back(FocusProjectDto::from(p));
    return out;
}

// Changes only the archive state and leaves the other fields alone, so it needs no validation
// against the other projects. An unknown id is a not-found error.
AppResult<FocusProjectDto> PelApp::archive_focus_project(std::string_view id) {
    auto& store = *storage();
    PELLORA_APP_TRY(stored, store.get_focus_project(id));
    if (!stored) return std::unexpected(AppError::not_found(fmt::format("focus {}", id)));
    core::FocusProject project = std::move(*stored);
    project.archive();
    PELLORA_APP_CHECK(store.upsert_focus_project(project));
    // An archived project is not to be reviewed, so its wakeups are cancelled and, unlike in
    // save_focus_project, none is set up again.
    PELLORA_APP_CHECK(
        AgentSteps::cancel_agent_wakeups_for_target(*this, core::WakeupTargetKind::FocusProject, project.id));
    PELLORA_APP_CHECK(append_audit(store, "note", "归档焦点", project.title, project.id));
    return FocusProjectDto::from(project);
}

}  // namespace pellora::app
