// The model's side of assignments: the review that judges an AI-judged success condition, and the
// parse of an assignment sentence into a candidate with the candidates' review.
#include <algorithm>

#include <fmt/format.h>

#include "assignment_parser.hpp"
#include "audit.hpp"
#include "fingerprint.hpp"
#include "harness_service.hpp"
#include "service/agent/assignment_authoring.hpp"
#include "service/agent/candidate_review.hpp"
#include "service/agent/steps.hpp"
#include "service/core/model_route.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "text.hpp"

namespace pellora::app {

namespace text = core::text;

namespace {

// An audit entry that reports a failure; its own failure replaces the error being reported.
AppError audited(core::CoreStorage& store, std::string_view category, std::string_view action, AppError error,
                 std::string_view target) {
    if (auto r = PelApp::append_audit(store, category, action, error.display(), target); !r) return r.error();
    return error;
}

}  // namespace

// Has the model judge the matching mail against the user's own description of success. One run
// goes over the selected route; if it fails and the policy allows, a second goes over the capable
// tier. An unmet verdict is a result and an unusable run is an error, so the caller never takes a
// failed call for "not satisfied".
AppResult<bool> AgentSteps::review_assignment_with_ai(PelApp& app, const core::UserAssignment& assignment,
                                                      std::string_view user_description) {
    PELLORA_APP_TRY(events, AgentSteps::matching_assignment_events(app, assignment));
    AssignmentReviewContext context;
    context.assignment_id = assignment.id;
    context.title = assignment.title;
    context.instruction = assignment.instruction;
    context.user_description = std::string(text::trim(user_description));
    // At most the first 12 matches in store order reach the model, which bounds the prompt: of 30
    // matching mails, indexes 0 to 11 are sent. An assignment without matching mail is still
    // reviewed, with an empty list.
    for (size_t i = 0; i < events.size() && i < kAssignmentReviewMaxEvents; ++i)
        context.events.push_back(assignment_authoring::review_event_from((events)[i]));

    auto& store = *app.storage();
    auto route = app.ai_runtime_->select_route(core::HarnessTaskType::ReviewAssignment);
    if (!route)
        return std::unexpected(audited(store, "protect", "嘱托 AI 复核暂停", route.error(), assignment.id));
    const core::TaskPolicy policy = route->route.policy;

    auto first = AgentSteps::run_assignment_review_route(app, *route, context);
    // A verdict of false ends the review here just as true does. The stronger model is asked when
    // the run failed, not when its answer is unwelcome.
    if (first) return first->satisfied;
    // Both parts are needed: a route that already ran on a tier other than Fast has no step up
    // here, and a policy may forbid the step. In either case the first error is audited and
    // returned.
    if (policy.tier == core::ModelTier::Fast && policy.allow_escalate) {
        auto capable =
            app.ai_runtime_->forced_route(core::HarnessTaskType::ReviewAssignment, core::ModelTier::Capable,
                                          std::nullopt, std::nullopt, std::nullopt);
        if (!capable) return std::unexpected(capable.error());
        // The same context goes to the second model, so both runs judge the same mail even if new
        // mail has arrived in between.
        PELLORA_APP_TRY(second, AgentSteps::run_assignment_review_route(app, *capable, context));
        return second.satisfied;
    }
    return std::unexpected(audited(store, "protect", "嘱托 AI 复核失败", first.error(), assignment.id));
}

// Makes one review attempt on the given route: fingerprint the context, run the model call inside
// the harness, then price the run and store it. The caller invokes it once per tier, so nothing in
// here may decide on escalation.
AppResult<AssignmentReviewHarnessOutput> AgentSteps::run_assignment_review_route(
    PelApp& app, RuntimeModelRoute route, const AssignmentReviewContext& context) {
    // The hash covers the whole context, so the same assignment with the same mail counts as the
    // same request, while a new mail or an edited description makes a new one.
    PELLORA_APP_TRY(hash, core::harness::fingerprint(context));
    core::HarnessRequest request;
    // A review has no single mail behind it, so the event field of the request carries the
    // assignment's id.
    request.event_id = context.assignment_id;
    request.input_hash = std::move(hash);
    request.output_schema = std::string(kAssignmentReviewSchemaId);
    // The budget of 60000 ms is larger than the 45-second limit of the one HTTP call, which leaves
    // 15 seconds for the work around it. If the call limit is raised, the budget has to stay above
    // it.
    request.budget_ms = kAssignmentAiBudgetMs;
    request.access_level = core::HarnessAccessLevel::Metadata;
    request.task_type = core::HarnessTaskType::ReviewAssignment;

    // The call, the cost and the stored tier all use this copy, so they agree on one model even
    // though route itself is handed to run_on_route.
    const RuntimeModelEndpoint endpoint = route.endpoint;
    auto client = core::default_http_client();
    auto body = [&]() -> core::CoreResult<AssignmentReviewHarnessOutput> {
        // The client is tested inside the body rather than before it, so that a failure to create
        // one takes the same way through the harness as a failed call.
        if (!client) return std::unexpected(core::CoreError::adapter("HTTP client could not be created"));
        auto output = assignment_authoring::review_assignment_with_runtime_endpoint(*client, endpoint, context);
        // A verdict without a reason is refused. An answer with satisfied true and a rationale of
        // blanks becomes a validation error, which on the fast tier can lead to a run on the
        // capable one.
        if (output && text::is_blank(output->rationale))
            return std::unexpected(core::CoreError::validation("assignment review rationale is empty"));
        return output;
    };
    core::HarnessService harness(app.storage());
    PELLORA_APP_TRY(outcome,
                    model_route::run_on_route(harness, *app.ai_runtime_, std::move(request), route, body));
    // A reused run means that the harness knew the request and didn't run the body, so there is no
    // verdict to return. This test must come before the output is dereferenced below.
    if (outcome.is_reused())
        return std::unexpected(AppError::validation(
            fmt::format("嘱托 AI 复核命中幂等记录但没有可复用输出: {}", outcome.run.id)));
    core::HarnessRun run = std::move(outcome.run);
    AssignmentReviewHarnessOutput output = std::move(*outcome.output);
    // The cost is filled in before the run is stored, so that the stored record includes it.
    assignment_authoring::apply_assignment_review_cost(run, endpoint.provider, endpoint.model, output, context);
    PELLORA_APP_CHECK(model_route::store_routed_run(*app.storage(), *app.ai_runtime_, run, endpoint.tier));
    return output;
}

// The body of a parse run: one model call, then validation of the draft it returned. It returns a
// CoreResult because it runs inside the harness.
core::CoreResult<AssignmentParseHarnessOutput> AgentSteps::run_assignment_parse_route(
    const RuntimeModelEndpoint& endpoint, std::string_view utterance,
    std::span<const core::MailboxAccount> accounts, std::span<const core::FocusProject> focus_projects) {
    auto client = core::default_http_client();
    if (!client) return std::unexpected(core::CoreError::adapter("HTTP client could not be created"));
    auto output = assignment_authoring::parse_assignment_with_runtime_endpoint(*client, endpoint, utterance, accounts,
                                                                               focus_projects);
    if (!output) return output;
    // Validating here, within the run, makes an invalid draft a failure of the run itself, so no
    // successful run is recorded for a draft that can't be used.
    if (auto valid = core::assignment::validate_assignment_candidate_draft(output->draft); !valid)
        return std::unexpected(valid.error());
    return output;
}

// Turns a sentence into a candidate in memory and returns it with its run. The run is stored here
// but the candidate isn't, which leaves the caller to decide when to save it. A blank sentence is
// refused before the store is read or a model is chosen.
AppResult<ParsedAssignmentCandidate> AgentSteps::parse_assignment_sentence(PelApp& app,
                                                                         std::string_view utterance_in) {
    PELLORA_APP_TRY(utterance, util::required(utterance_in, "嘱托描述"));
    auto& store = *app.storage();
    PELLORA_APP_TRY(accounts, store.list_mailbox_accounts());
    PELLORA_APP_TRY(projects, store.list_focus_projects(std::nullopt));

    // From the choice of route to the storing of the run, failures leave through this helper, so
    // that each leaves an audit entry. The entry has a fixed target because no candidate exists
    // yet whose id it could name.
    const auto pause = [&](AppError error) {
        return std::unexpected(audited(store, "protect", "嘱托解析暂停", std::move(error), "parse-assignment"));
    };
    auto route = app.ai_runtime_->select_route(core::HarnessTaskType::ParseAssignment);
    if (!route) return pause(route.error());

    // The request is identified by the sentence together with the mailboxes and projects it could
    // refer to. The same sentence after a mailbox has been added is a new request, since the model
    // may now choose differently.
    AssignmentParseFingerprint fp;
    fp.utterance = utterance;
    for (const auto& a : accounts) fp.mailbox_ids.push_back(a.id);
    for (const auto& p : projects) fp.focus_ids.push_back(p.id);
    auto hash = core::harness::fingerprint(fp);
    if (!hash) return pause(AppError(hash.error()));

    core::HarnessRequest request;
    // Parsing belongs to no mail and to no stored assignment, so a constant stands in the event
    // field and the input hash tells one request from another.
    request.event_id = std::string(kAssignmentAuthoringEventId);
    request.input_hash = std::move(*hash);
    request.output_schema = std::string(core::kAssignmentCandidateSchemaId);
    request.budget_ms = kAssignmentAiBudgetMs;
    request.access_level = core::HarnessAccessLevel::Metadata;
    request.task_type = core::HarnessTaskType::ParseAssignment;

    const RuntimeModelEndpoint endpoint = route->endpoint;
    // The body borrows the locals by reference, which holds because run_on_route has finished with
    // it before they go out of scope.
    auto body = [&]() {
        return AgentSteps::run_assignment_parse_route(endpoint, utterance, accounts, projects);
    };
    core::HarnessService harness(app.storage());
    auto outcome = model_route::run_on_route(harness, *app.ai_runtime_, std::move(request), *route, body);
    if (!outcome) return pause(AppError(outcome.error()));
    // As in the review, a reused run brings no draft, so the parse stops with an error instead of
    // reading an absent output.
    if (outcome->is_reused())
        return pause(AppError::validation(fmt::format("嘱托解析命中幂等记录但没有可复用输出: {}", outcome->run.id)));
    core::HarnessRun run = std::move(outcome->run);
    AssignmentParseHarnessOutput output = std::move(*outcome->output);
    assignment_authoring::apply_assignment_parse_cost(run, endpoint.provider, endpoint.model, output,
                                                      utterance, accounts, projects);
    if (auto stored = model_route::store_routed_run(store, *app.ai_runtime_, run, endpoint.tier); !stored)
        return pause(stored.error());

    // The candidate carries the id of the run that produced it; on approval that id goes into the
    // history of the new assignment.
    PELLORA_APP_TRY(candidate, core::AssignmentCandidate::from_draft(output.draft, run.id));
    return ParsedAssignmentCandidate{std::move(candidate), std::move(run)};
}

// Saves a parsed candidate, raises its ask and writes the audit entry, in that order. The steps
// aren't one transaction: a failure in a later one is returned while the candidate stays stored.
AppResult<AssignmentCandidateDto> AgentSteps::store_parsed_assignment_candidate(
    PelApp& app, const ParsedAssignmentCandidate& parsed) {
    auto& store = *app.storage();
    const auto& candidate = parsed.candidate;
    PELLORA_APP_CHECK(store.insert_assignment_candidate(candidate));
    // The ask is made from the stored candidates, so the insert has to come first.
    PELLORA_APP_CHECK(AgentSteps::ensure_candidate_agent_asks(app));

    auto details = AgentSteps::candidate_parse_audit("解析嘱托候选", "parse_assignment", candidate.draft.source_utterance,
                                                     candidate.id, candidate.draft.parser_confidence, parsed.run);
    // The entry is built by hand rather than through append_audit because it carries structured
    // details: the source sentence, the parser's confidence and the run.
    auto entry =
        core::AuditLog::create(core::AuditAction::HarnessRun, core::AuditTargetType::AssignmentCandidate,
                               candidate.id, std::move(details));
    PELLORA_APP_CHECK(store.append_audit_log(entry));
    return AssignmentCandidateDto::from(candidate);
}

// Joins the two halves: a parse that fails returns before the store step, so no candidate is left
// behind.
AppResult<AssignmentCandidateDto> PelApp::parse_assignment_candidate(std::string_view utterance) {
    PELLORA_APP_TRY(parsed, AgentSteps::parse_assignment_sentence(*this, utterance));
    return AgentSteps::store_parsed_assignment_candidate(*this, parsed);
}

// Makes a candidate from fields the user filled in, without a model call. It then waits for
// approval like a parsed one, and no assignment exists until then. The original sentence, the
// title and the instruction must not be blank.
AppResult<AssignmentCandidateDto> PelApp::create_assignment_candidate(const UserAssignmentInputDto& input,
                                                                      std::string_view source_utterance) {
    PELLORA_APP_TRY(source, util::required(source_utterance, "嘱托原文"));
    PELLORA_APP_TRY(title, util::required(input.title, "嘱托标题"));
    PELLORA_APP_TRY(instruction, util::required(input.instruction, "嘱托说明"));

    core::AssignmentCandidateDraft draft;
    draft.title = std::move(title);
    draft.instruction = std::move(instruction);
    draft.trigger = input.trigger;
    draft.watch_scope = input.watch_scope;
    draft.success_condition = input.success_condition;
    draft.on_unmet_actions = input.on_unmet_actions;
    draft.priority = input.priority;
    draft.linked_focus_id = util::non_empty_opt(input.linked_focus_id);
    draft.linked_mailbox_id = util::non_empty_opt(input.linked_mailbox_id);
    draft.rationale = "用户显式提交的嘱托候选";
    draft.source_utterance = std::move(source);
    // No parser was involved, so the confidence is set to full, and the manual run id below marks
    // the candidate as having no model run behind it.
    draft.parser_confidence = 1.0f;
    PELLORA_APP_TRY(candidate, core::AssignmentCandidate::from_draft(
                                   std::move(draft), core::AssignmentCandidate::kManualRunId));

    auto& store = *storage();
    PELLORA_APP_CHECK(store.insert_assignment_candidate(candidate));
    PELLORA_APP_CHECK(AgentSteps::ensure_candidate_agent_asks(*this));
    PELLORA_APP_CHECK(append_audit(store, "note", "创建嘱托候选", candidate.draft.title, candidate.id));
    return AssignmentCandidateDto::from(candidate);
}

namespace {

// What an assignment candidate brings to the review: approval makes an active assignment from its draft
// and gives it its check wakeup. A rejected candidate may still be approved (the user changed their
// mind); an approved one may not, which would make a second assignment.
struct AssignmentCandidates {
    using Candidate = core::AssignmentCandidate;
    using Target = core::UserAssignment;
    using Status = core::AssignmentCandidateStatus;
    // The placeholder takes the id of the candidate that wasn't found.
    static constexpr std::string_view kNotFound = "assignment candidate {}";
    static constexpr Status kRejected = Status::Rejected;

    PelApp& app;

    // The shared review code reaches the store through these member pointers, which is how one
    // approve and one reject can serve several kinds of candidates. Their signatures must match
    // what that code calls.
    static constexpr auto load = &core::CoreStorage::get_assignment_candidate;
    static constexpr auto save = &core::CoreStorage::update_assignment_candidate;
    static constexpr auto save_target = &core::CoreStorage::upsert_user_assignment;
    static AppResult<void> approvable(const Candidate& c) {
        if (c.status == Status::Approved) return std::unexpected(AppError::validation("该嘱托候选已经批准过"));
        return {};
    }
    // Builds the assignment without storing it and names the status the candidate is to take. The
    // draft is validated again because it comes from the store and not straight from the parser.
    static AppResult<candidate_review::Approval<AssignmentCandidates>> build(Candidate& c) {
        const auto& d = c.draft;
        PELLORA_APP_CHECK(core::assignment::validate_assignment_candidate_draft(d));
        PELLORA_APP_TRY(assignment, core::UserAssignment::active(d.title, d.instruction, d.trigger, d.watch_scope,
                                                                 d.success_condition, d.on_unmet_actions, d.priority));
        // The two links aren't parameters of active, so they have to be copied here; left out, the
        // assignment would lose its mailbox filter and its focus project.
        assignment.linked_focus_id = d.linked_focus_id;
        assignment.linked_mailbox_id = d.linked_mailbox_id;
        // The note and the run id let a maintainer trace the assignment back to its candidate and
        // to the parse, or to the manual marker, behind it.
        assignment.append_history(core::AssignmentEventKind::Edited, c.created_by_run_id,
                                  fmt::format("由候选 {} 创建", c.id));
        return candidate_review::Approval<AssignmentCandidates>{std::move(assignment), Status::Approved};
    }
    // Needs the assignment's final id, and is kept apart from build because it writes to the
    // store. Without the wakeup, the approved assignment would have no scheduled check.
    AppResult<void> follow_up(const Target& assignment) const {
        PELLORA_APP_CHECK(AgentSteps::ensure_assignment_wakeup(app, assignment, core::time::now()));
        return {};
    }
    // The entry points at the new assignment, since that is the record the user works with from
    // now on.
    static candidate_review::ReviewAudit approved_audit(const Candidate&, const Target& assignment) {
        return {core::AuditAction::Export, core::AuditTargetType::Settings, assignment.id, "note", "创建嘱托候选",
                assignment.title, assignment.id};
    }
    // A rejection creates no assignment, so here the entry points at the candidate and takes the
    // title from its draft.
    static candidate_review::ReviewAudit rejected_audit(const Candidate& c) {
        return {core::AuditAction::Export, core::AuditTargetType::Settings, c.id, "note", "拒绝嘱托候选",
                c.draft.title, c.id};
    }
};

}  // namespace

// Approval gets an instance because its follow-up needs the service to set the wakeup.
AppResult<UserAssignmentDto> PelApp::approve_assignment_candidate(std::string_view id) {
    AssignmentCandidates kind{*this};
    PELLORA_APP_TRY(assignment, candidate_review::approve(*storage(), id, kind));
    return UserAssignmentDto::from(assignment);
}

AppResult<AssignmentCandidateDto> PelApp::reject_assignment_candidate(std::string_view id) {
    // Rejection passes the type without an instance: it has no follow-up, and the members it can
    // use are static.
    PELLORA_APP_TRY(candidate, candidate_review::reject<AssignmentCandidates>(*storage(), id));
    return AssignmentCandidateDto::from(candidate);
}

AppResult<std::vector<AssignmentCandidateDto>> PelApp::list_assignment_candidates() {
    // Asks are brought up to date before the list is read, so a candidate on the list whose ask
    // was missing gets one. This makes the listing a call that can write, and it fails if that
    // step fails.
    PELLORA_APP_CHECK(AgentSteps::ensure_candidate_agent_asks(*this));
    PELLORA_APP_TRY(all, storage()->list_assignment_candidates(std::nullopt));
    std::vector<AssignmentCandidateDto> out;
    out.reserve(all.size());
    for (const auto& c : all) out.push_back(AssignmentCandidateDto::from(c));
    return out;
}

}  // namespace pellora::app
