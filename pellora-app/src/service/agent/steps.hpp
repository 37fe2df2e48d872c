// The proactive agent's steps: what it offers the other areas (wakeups, asks, proposals) and what only
// its own sources run (the tick's passes, the assignment checks, rule and assignment parsing). PelApp
// befriends the struct, so a step reaches the service's state through the `app` it is given.
#pragma once

#include <span>

#include "dto/agent_asks.hpp"
#include "dto/assignments.hpp"
#include "dto/rules.hpp"
#include "pel_core.hpp"
#include "service/core/pel_app.hpp"
#include "storage/core_storage.hpp"

namespace pellora::app {

struct SyncRoundFollowUp;  // mail/steps.hpp

// An assignment sentence the model has parsed: the candidate built from it, not stored yet, and the
// stored run of the parse.
struct ParsedAssignmentCandidate {
    core::AssignmentCandidate candidate;
    core::HarnessRun run;
};

struct AgentSteps {
    // Wakeups. Each returns how many it stored (or cancelled).
    static AppResult<uint64_t> ensure_wakeups(PelApp& app, std::vector<core::AgentWakeup> wakeups);
    static AppResult<uint64_t> ensure_focus_wakeup(PelApp& app, const core::FocusProject& project,
                                                   Timestamp now);
    static AppResult<uint64_t> ensure_assignment_wakeup(PelApp& app, const core::UserAssignment& assignment,
                                                        Timestamp now);
    static AppResult<uint64_t> ensure_backstop_wakeup(PelApp& app, Timestamp wake_at);
    static AppResult<uint64_t> backstop_agent_wakeups(PelApp& app);
    static AppResult<uint64_t> cancel_agent_wakeups_for_target(PelApp& app,
                                                               core::WakeupTargetKind target_kind,
                                                               std::string_view target_id);
    // Runs one due wakeup; true: the tick marks it fired. False comes with superseded or cancelled set.
    static AppResult<bool> fire_agent_wakeup(PelApp& app, core::AgentWakeup& wakeup, Timestamp now,
                                             bool catch_up);
    // The recorded review of a wakeup; none when an identical review already succeeded.
    static AppResult<std::optional<PelApp::WakeupReviewOutcome>> execute_wakeup_review(
        PelApp& app, const core::AgentWakeup& wakeup, std::string_view run_event_id,
        const nlohmann::json& input, const PelApp::WakeupReviewValue& value);
    // Notifications of this sender pattern dismissed or timed out in the last 30 days.
    static AppResult<uint64_t> sender_pattern_ignore_count(core::CoreStorage& storage,
                                                           std::string_view pattern, Timestamp now);
    // One open approval ask for every pending candidate, and none for a candidate no longer pending (its
    // open ask is superseded). The ids of the asks it creates are appended to `created` when given.
    static AppResult<uint64_t> ensure_candidate_agent_asks(PelApp& app,
                                                           std::vector<std::string>* created = nullptr);
    static bool should_show_agent_ask(const PelApp& app, const core::AgentAsk& ask, Timestamp now);
    // The asks the interface lists: the first 120 of `asks` (the store's order) that should show.
    static std::vector<AgentAskDto> shown_agent_asks(const PelApp& app, std::span<const core::AgentAsk> asks,
                                                     Timestamp now);
    // The same read from the store without the closed asks too old to show.
    static AppResult<std::vector<AgentAskDto>> read_shown_agent_asks(const PelApp& app,
                                                                     core::CoreStorage& storage,
                                                                     Timestamp now);
    // Bubbles.
    // The ids of the asks shown are appended to `shown` when given.
    static AppResult<uint64_t> dispatch_pending_agent_ask_bubbles(PelApp& app,
                                                                  std::vector<std::string>* shown = nullptr);
    static AppResult<uint64_t> recompute_notify_signal_memory(PelApp& app);
    // The stored mail the assignment watches, newest received first.
    static AppResult<std::vector<core::MailEvent>> matching_assignment_events(
        PelApp& app, const core::UserAssignment& assignment);
    static AppResult<UserAssignmentDto> review_user_assignment_inner(PelApp& app, std::string_view id,
                                                                     Timestamp now);
    static AppResult<bool> assignment_condition_met(PelApp& app, const core::UserAssignment& assignment,
                                                    Timestamp now);
    static AppResult<void> execute_assignment_unmet_actions(PelApp& app, core::UserAssignment& assignment,
                                                            const std::vector<core::UnmetAction>& actions,
                                                            Timestamp now);
    // The id of the stored follow-up draft.
    static AppResult<std::string> draft_followup_for_assignment(
        PelApp& app, const core::UserAssignment& assignment, const std::vector<std::string>& to,
        const std::vector<std::string>& cc, const std::optional<std::string>& context_hint);
    static AppResult<void> post_assignment_notify_ask(PelApp& app, const core::UserAssignment& assignment,
                                                      core::AskUrgency urgency,
                                                      const std::optional<std::string>& message);
    static AppResult<void> post_assignment_failure_ask(PelApp& app, const core::UserAssignment& assignment,
                                                       std::string_view error_text);
    static AppResult<void> post_assignment_completion_ask(PelApp& app,
                                                          const core::UserAssignment& assignment);
    // The body of one parse run.
    static core::CoreResult<AssignmentParseHarnessOutput> run_assignment_parse_route(
        const RuntimeModelEndpoint& endpoint, std::string_view utterance,
        std::span<const core::MailboxAccount> accounts, std::span<const core::FocusProject> focus_projects);
    // The model's verdict on an assignment's own description of success; one escalation to the capable
    // tier when the task's policy allows it.
    static AppResult<bool> review_assignment_with_ai(PelApp& app, const core::UserAssignment& assignment,
                                                     std::string_view user_description);
    static AppResult<AssignmentReviewHarnessOutput> run_assignment_review_route(
        PelApp& app, RuntimeModelRoute route, const AssignmentReviewContext& context);
    static AppResult<ParsedRuleCandidateRun> run_rule_parse_route(
        PelApp& app, RuntimeModelRoute route, std::string_view utterance,
        std::span<const core::MailboxAccount> accounts);
    static AppResult<RuleDto> add_rule_inner(PelApp& app, const RuleDraftDto& draft);
    // The audit details of a candidate a model parsed from the user's words (a rule or an assignment):
    // one form for both, with the run's tier, model and whether it was degraded or escalated.
    static nlohmann::json candidate_parse_audit(std::string_view action, std::string_view task_type,
                                                const std::string& utterance, const std::string& candidate_id,
                                                double parser_confidence, const core::HarnessRun& run);
    // One proposal per frequent sender with a recognisable pattern; the number created. `fresh` is mail
    // the caller has just stored (a sync round's): its sender facts are made from these events as they
    // are, instead of being read back from the store.
    static AppResult<uint64_t> propose_cold_start_rule_candidates(PelApp& app,
                                                                  std::span<const core::ProcessedMail> fresh = {});
    // What every sync the service starts adds to a round that imported mail: the proposals above, in the
    // round's batch, and each new mail's decision step after it (agent/mailbox_syncs.cpp).
    static SyncRoundFollowUp sync_follow_up(PelApp& app);
    // Contact memory candidates for people who keep turning up in active thread lines; the number created.
    static AppResult<uint64_t> propose_thread_participant_memory(PelApp& app);
    // The ids of the asks it stored again.
    static AppResult<std::vector<std::string>> maintain_agent_asks(PelApp& app, Timestamp now);
    static AppResult<void> run_ask_side_effect(PelApp& app, const core::SideEffect& effect);
    static AppResult<void> grant_body_access_always(PelApp& app, std::string_view session_id,
                                                    std::string_view scope, std::string_view target);
    static AppResult<uint64_t> fire_due_wakeups(PelApp& app, Timestamp now, bool catch_up);
    // Pending wakeups set a delay ahead of a clock that has since been set back are put that delay ahead
    // of `now` instead; returns how many moved.
    static AppResult<uint64_t> realign_wakeups_to_clock(PelApp& app, Timestamp now);
    // One proposal pass inside the caller's write batch; the number of candidates created so far is kept
    // in `created` also when it fails. `changed` gathers the senders whose facts the call has refreshed
    // so far. False: the batch refreshed as many facts as one batch takes and more may lack them, so the
    // caller commits it and calls again; the pass proper runs in the batch that refreshes the last.
    // `fresh` are facts made from mail just stored, written first.
    static AppResult<bool> cold_start_pass(PelApp& app, uint64_t& created, std::set<std::string>& changed,
                                           std::span<const core::MailSenderFact> fresh);

    // Entry points of the façade that other areas use as well: they call them here, so the include
    // shows the call.
    static AppResult<void> save_new_agent_ask(PelApp& app, core::AgentAsk ask) {
        return app.save_new_agent_ask(ask);
    }
    static AppResult<AgentAskDto> dismiss_agent_ask(PelApp& app, std::string_view id) {
        return app.dismiss_agent_ask(id);
    }
    static AppResult<UserAssignmentDto> save_user_assignment(PelApp& app,
                                                             const UserAssignmentInputDto& input) {
        return app.save_user_assignment(input);
    }
    static AppResult<UserAssignmentDto> review_user_assignment(PelApp& app, std::string_view id) {
        return app.review_user_assignment(id);
    }
    static AppResult<AssignmentCandidateDto> parse_assignment_candidate(PelApp& app,
                                                                        std::string_view utterance) {
        return app.parse_assignment_candidate(utterance);
    }
    // The two halves of parse_assignment_candidate: the model's parse (its run stored, the candidate
    // built but not stored), then the candidate stored with its approval ask and audit entry, so that a
    // caller can write the second half in a batch of its own without a model call inside it.
    static AppResult<ParsedAssignmentCandidate> parse_assignment_sentence(PelApp& app, std::string_view utterance);
    static AppResult<AssignmentCandidateDto> store_parsed_assignment_candidate(
        PelApp& app, const ParsedAssignmentCandidate& parsed);
    static AppResult<AssignmentCandidateDto> create_assignment_candidate(PelApp& app,
                                                                         const UserAssignmentInputDto& input,
                                                                         std::string_view source_utterance) {
        return app.create_assignment_candidate(input, source_utterance);
    }
    static AppResult<FocusProjectDto> save_focus_project(PelApp& app, const FocusProjectInputDto& input) {
        return app.save_focus_project(input);
    }
    static AppResult<FocusProjectDto> archive_focus_project(PelApp& app, std::string_view id) {
        return app.archive_focus_project(id);
    }
    static AppResult<RuleCandidateDto> parse_rule_utterance(PelApp& app, std::string_view utterance) {
        return app.parse_rule_utterance(utterance);
    }
    // The two halves of parse_rule_utterance: the model's parse (its runs stored, the draft not), then the
    // candidate stored with its audit entry, so that a caller can write the second half in a batch of its
    // own without a model call inside it.
    static AppResult<ParsedRuleCandidateRun> parse_rule_sentence(PelApp& app, std::string_view utterance);
    static AppResult<RuleCandidateDto> store_parsed_rule_candidate(PelApp& app,
                                                                   const ParsedRuleCandidateRun& parsed);
};

}  // namespace pellora::app
