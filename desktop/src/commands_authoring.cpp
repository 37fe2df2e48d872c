// The authoring commands: user assignments and their candidates, focus projects and rules.
#include "command_support.hpp"
#include "dto/assignments.hpp"
#include "dto/rules.hpp"

namespace pellora::desktop::commands_detail {

namespace {

// ---- assignments

CommandReply cmd_list_user_assignments(const Call& call) {
    // With with_app the lambda has to turn the app's result into a reply itself, hence
    // from_result. The with_arg lambdas below hand back the app's result as it is.
    return with_app(call, [](app::PelApp& a) { return from_result(a.list_user_assignments()); });
}

// The whole assignment arrives as one "input" object, the same type that
// cmd_create_assignment_candidate takes. A change to that type affects both commands.
CommandReply cmd_save_user_assignment(const Call& call) {
    return with_arg<app::UserAssignmentInputDto>(
        call, "input", [](app::PelApp& a, const app::UserAssignmentInputDto& input) { return a.save_user_assignment(input); });
}

// The review runs as a pool job, while saving and listing assignments reply directly. Its row
// below must therefore use the third slot, not the second.
Prepared cmd_review_user_assignment(const Call& call) {
    return blocking_with_arg<std::string>(
        call, "id", [](app::PelApp& a, const std::string& id) { return a.review_user_assignment(id); });
}

CommandReply cmd_list_assignment_candidates(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return from_result(a.list_assignment_candidates()); });
}

// A store page of the rule or assignment candidates (the first scan's grow with the mail): on the pool's
// short lane, beside the snapshot, never on the window thread.
Prepared cmd_list_candidate_page(const Call& call) {
    // The query object says which candidates and which page are wanted, so this one command serves
    // both lists. Its lane comes from JobPlace::Short in the table row.
    return blocking_with_arg<app::CandidatePageQuery>(
        call, "query", [](app::PelApp& a, const auto& q) { return a.candidate_page(q); });
}

// Takes two required arguments, where with_arg reads one, so the state and both arguments are
// unpacked by hand. If both arguments are bad, the error for "input" is the one returned.
CommandReply cmd_create_assignment_candidate(const Call& call) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto input = arg<app::UserAssignmentInputDto>(call, "input");
    if (!input) return std::unexpected(input.error());
    auto source = arg<std::string>(call, "sourceUtterance");
    if (!source) return std::unexpected(source.error());
    // The candidate is created only after both reads succeeded, so it cannot be stored without the
    // utterance it came from.
    return from_result((*state)->app->create_assignment_candidate(*input, *source));
}

// Passes the raw utterance to the app inside a pool job. Approving or rejecting a candidate is a
// separate command that works by id.
Prepared cmd_parse_assignment_candidate(const Call& call) {
    return blocking_with_arg<std::string>(
        call, "utterance", [](app::PelApp& a, const std::string& text) { return a.parse_assignment_candidate(text); });
}

// Approval takes nothing but the id, so the candidate is approved as stored. Rule candidates
// differ: cmd_approve_rule_candidate can carry an edited draft.
CommandReply cmd_approve_assignment_candidate(const Call& call) {
    return with_arg<std::string>(
        call, "id", [](app::PelApp& a, const std::string& id) { return a.approve_assignment_candidate(id); });
}

CommandReply cmd_reject_assignment_candidate(const Call& call) {
    return with_arg<std::string>(
        call, "id", [](app::PelApp& a, const std::string& id) { return a.reject_assignment_candidate(id); });
}

// ---- focus projects

CommandReply cmd_list_focus_projects(const Call& call) {
    return with_app(call, [](app::PelApp& a) { return from_result(a.list_focus_projects()); });
}

// Saving takes the full project input in one object, while archiving below needs only the id.
CommandReply cmd_save_focus_project(const Call& call) {
    return with_arg<app::FocusProjectInputDto>(
        call, "input", [](app::PelApp& a, const app::FocusProjectInputDto& input) { return a.save_focus_project(input); });
}

CommandReply cmd_archive_focus_project(const Call& call) {
    return with_arg<std::string>(call, "id",
                                 [](app::PelApp& a, const std::string& id) { return a.archive_focus_project(id); });
}

// ---- rules

CommandReply cmd_list_rule_groups(const Call& call) {
    // The groups are written straight into the reply with write_reply, not unwrapped with
    // from_result as in the other listings. If list_rule_groups ever returns a result that can
    // fail, this line has to change with it.
    return with_app(call, [](app::PelApp& a) { return write_reply(a.list_rule_groups()); });
}

CommandReply cmd_add_rule(const Call& call) {
    return with_arg<app::RuleDraftDto>(call, "draft",
                                       [](app::PelApp& a, const app::RuleDraftDto& draft) { return a.add_rule(draft); });
}

// The page sends only the id and no wanted state, so the app decides what the toggle leads to.
// Sending the call twice is not the same as sending it once.
CommandReply cmd_toggle_rule(const Call& call) {
    return with_arg<std::string>(call, "id", [](app::PelApp& a, const std::string& id) { return a.toggle_rule(id); });
}

// All drafts travel in one array and reach the app in a single call. One draft that cannot be read
// therefore spoils the argument, and none of the drafts is imported.
CommandReply cmd_import_rules(const Call& call) {
    return with_arg<std::vector<app::RuleDraftDto>>(
        call, "drafts", [](app::PelApp& a, const std::vector<app::RuleDraftDto>& drafts) { return a.import_rules(drafts); });
}

CommandReply cmd_approve_rule_candidate(const Call& call) {
    auto state = take_state(call);
    if (!state) return std::unexpected(state.error());
    auto id = arg<std::string>(call, "id");
    if (!id) return std::unexpected(id.error());
    // Without "edited" the optional stays empty and the app gets just the id. An edit that is
    // present but unreadable ends the command here, so the candidate is not approved with the
    // user's changes silently dropped.
    auto edited = read_optional_arg<app::RuleCandidateDraftDto>(call.name, "edited", call.payload);
    if (!edited) return std::unexpected(edited.error());
    return from_result((*state)->app->approve_rule_candidate(*id, *edited));
}

CommandReply cmd_reject_rule_candidate(const Call& call) {
    return with_arg<std::string>(call, "id",
                                 [](app::PelApp& a, const std::string& id) { return a.reject_rule_candidate(id); });
}

// The rule counterpart of cmd_parse_assignment_candidate: free text under "utterance", handled in
// a pool job.
Prepared cmd_parse_rule_utterance(const Call& call) {
    return blocking_with_arg<std::string>(
        call, "utterance", [](app::PelApp& a, const std::string& text) { return a.parse_rule_utterance(text); });
}

}  // namespace

// The slot has to match the function's return type: direct replies go second, prepared jobs third
// after a nullptr. The review and the two parse commands carry just a label, while the candidate
// page also asks for JobPlace::Short.
std::vector<Entry> authoring_command_entries() {
    return {
        {{"cmd_list_user_assignments", W}, cmd_list_user_assignments},
        {{"cmd_save_user_assignment", W}, cmd_save_user_assignment},
        {{"cmd_review_user_assignment", B}, nullptr, cmd_review_user_assignment, "嘱托复核"},
        {{"cmd_list_assignment_candidates", W}, cmd_list_assignment_candidates},
        {{"cmd_create_assignment_candidate", W}, cmd_create_assignment_candidate},
        {{"cmd_parse_assignment_candidate", B}, nullptr, cmd_parse_assignment_candidate, "嘱托解析"},
        {{"cmd_approve_assignment_candidate", W}, cmd_approve_assignment_candidate},
        {{"cmd_reject_assignment_candidate", W}, cmd_reject_assignment_candidate},
        {{"cmd_list_focus_projects", W}, cmd_list_focus_projects},
        {{"cmd_save_focus_project", W}, cmd_save_focus_project},
        {{"cmd_archive_focus_project", W}, cmd_archive_focus_project},
        {{"cmd_add_rule", W}, cmd_add_rule},
        {{"cmd_import_rules", W}, cmd_import_rules},
        {{"cmd_toggle_rule", W}, cmd_toggle_rule},
        {{"cmd_list_rule_groups", W}, cmd_list_rule_groups},
        {{"cmd_parse_rule_utterance", B}, nullptr, cmd_parse_rule_utterance, "规则解析"},
        {{"cmd_approve_rule_candidate", W}, cmd_approve_rule_candidate},
        {{"cmd_reject_rule_candidate", W}, cmd_reject_rule_candidate},
        {{"cmd_list_candidate_page", B}, nullptr, cmd_list_candidate_page, "候选列表", JobPlace::Short},
    };
}

}  // namespace pellora::desktop::commands_detail
