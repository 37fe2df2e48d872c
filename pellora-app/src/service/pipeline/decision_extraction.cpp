/*
 * Turns one stored mail into either a pending decision item or a recorded "no decision", by way of
 * a single harness run. The step first gathers the active focus projects, the mail's rule level
 * and the part of the mail that level allows, then hashes these into the run's input. The harness
 * either reuses an earlier run with a stored result or calls the model, and a fresh answer is
 * checked before it is priced and stored with its wakeups and audit entry. The audit entry is also
 * read back later: it is the proof that a run without an item really ended with "no decision".
 */
#include "service/pipeline/decision_extraction.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai_router.hpp"
#include "audit.hpp"
#include "pel_core.hpp"
#include "fingerprint.hpp"
#include "harness_service.hpp"
#include "mailbox.hpp"
#include "rule.hpp"
#include "service/pipeline/ai_pipeline.hpp"
#include "service/core/model_route.hpp"
#include "service/core/pel_app.hpp"
#include "service/pipeline/steps.hpp"
#include "service/pipeline/thread_lines.hpp"
#include "service/core/util.hpp"
#include "text.hpp"
#include "time.hpp"
#include "wakeup.hpp"

namespace pellora::app {

namespace decision_synthesis {

// The key names and their order are part of the hashed text. Changing either gives every mail a
// new hash, so earlier runs no longer match and mail without an item is sent to the model again.
void json_write(core::JsonWriter& w, const DecisionFingerprint& v) {
    w.begin_object();
    w.field("event_id", v.event_id);
    w.field("message_uid", v.message_uid);
    w.field("subject", v.subject);
    w.field("sender", v.sender);
    w.field("body_preview_hash", v.body_preview_hash);
    w.field("body_text_hash", v.body_text_hash);
    w.field("ai_summary_hash", v.ai_summary_hash);
    w.field("focus_context_hash", v.focus_context_hash);
    w.field("focus_hits", v.focus_hits);
    w.end_object();
}

DecisionMailView decision_mail_view(const core::MailEvent& event, core::HarnessAccessLevel level) {
    // Attachments and images never go to this model.
    const auto capped = std::min(level, core::HarnessAccessLevel::Body);
    // The last two members stay empty, so the view has nothing to draw on but the mail's text,
    // HTML and preview.
    core::MailBody body{event.body_text, event.body_html, event.body_preview, {}, {}};
    core::MailBodyView view = body.to_view(capped);
    return {std::move(view.preview), std::move(view.text)};
}

core::CoreResult<core::DecisionExtractionOutput> extract_decision_with_runtime_endpoint(
    core::HttpClient& client, const RuntimeModelEndpoint& endpoint, const core::MailEvent& event,
    const DecisionMailView& view, std::span<const core::FocusProject> projects, std::span<const core::FocusHit> hits) {
    // Refused with an error, not with an empty output: an output without a draft would be stored
    // as "no decision" and the mail would count as answered.
    if (util::is_local_ai_provider(endpoint.provider))
        return std::unexpected(core::CoreError::adapter(std::string(kDecisionNeedsRemoteModel)));
    auto target = model_route::keyed_endpoint<core::RuleParseModelEndpoint>(
        endpoint, core::kDecisionExtractionTimeoutSeconds, kDecisionMissingApiKey);
    if (!target) return std::unexpected(target.error());

    core::DecisionExtractionInput input;
    input.sender = event.sender;
    input.subject = event.subject;
    input.received_at = event.received_at;
    if (event.ai_summary) input.ai_summary = *event.ai_summary;
    // Preview and text come from the view, not from the event, which still holds what the rules
    // withhold. Taking them from the event here would bypass the access level and send text that
    // the fingerprint does not cover.
    if (view.preview) input.sanitized_preview = *view.preview;
    if (view.body_text) input.body_text = *view.body_text;
    input.focus_projects = projects;
    input.focus_hits = hits;
    return core::extract_decision_with_model(client, *target, input);
}

core::CoreResult<void> validate_decision_output(const core::DecisionExtractionOutput& output) {
    // No draft is a valid answer, meaning that the mail asks for no decision.
    if (!output.draft) return {};
    if (core::text::is_blank(output.draft->ask_text))
        return std::unexpected(core::CoreError::validation("decision ask_text is required"));
    if (core::text::is_blank(output.draft->evidence_excerpt))
        return std::unexpected(core::CoreError::validation("decision evidence_excerpt is required"));
    return {};
}

void apply_decision_cost(core::HarnessRun& run, std::string_view provider, std::string_view model,
                         const core::DecisionExtractionOutput& output, uint64_t input_bytes) {
    model_route::apply_model_cost(run.cost, provider, model, output.usage, [&] {
        // Roughly four bytes to a token, and at least one: 3 bytes give 1, 1000 bytes give 250.
        // The 32 output tokens stand when the answer has no draft to measure.
        model_route::TokenEstimate guess{input_bytes < 4 ? 1 : input_bytes / 4, 32};
        if (output.draft) {
            const auto& d = *output.draft;
            const uint64_t len =
                d.ask_text.size() + d.evidence_excerpt.size() + (d.deadline ? d.deadline->to_rfc3339().size() : 0);
            // The output guess never falls below 8, and the switch leaves no jump: 35 bytes give
            // 8, 36 give 9, 100 give 25.
            guess.output = len > 35 ? len / 4 : 8;
        }
        return guess;
    });
}

core::CoreResult<std::optional<std::string>> focus_projects_hash(std::span<const core::FocusProject> projects) {
    if (projects.empty()) return std::optional<std::string>{};
    // The projects are hashed in the order given, so the same projects in another order, or one
    // edited project, make a different hash and thus a new run.
    std::vector<core::FocusProject> list(projects.begin(), projects.end());
    auto text = core::record_to_text(list);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(service::hash_string(*text));
}

std::vector<std::string> focus_hit_keys(std::span<const core::FocusHit> hits) {
    std::vector<std::string> keys;
    keys.reserve(hits.size());
    for (const auto& h : hits)
        keys.push_back(fmt::format("{}:{}:{}", h.focus_id, core::enum_text(h.priority), core::enum_text(h.hit_kind)));
    // Sorted so that the order in which the hits were found does not change the fingerprint.
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace decision_synthesis

namespace {

uint64_t optional_size(const std::optional<std::string>& text) { return text ? text->size() : 0; }

// Absent text stays absent instead of being hashed as empty text, so the fingerprint tells a
// withheld body from an empty one.
std::optional<std::string> optional_hash(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return service::hash_string(*text);
}

// What one mail's decision step sends and how its run is looked up.
struct DecisionStep {
    core::HarnessRequest request;
    decision_synthesis::DecisionMailView view;
    std::vector<core::FocusProject> projects;
    std::vector<core::FocusHit> hits;
    // Bytes of the mail and project text, used only to estimate the cost when the provider reports
    // no usage.
    uint64_t input_bytes = 0;
};

// Builds all that the run needs before any model call. The order matters: the rules set the level,
// the level sets the view, and the hashes are taken from that view.
AppResult<DecisionStep> prepare_decision_step(core::CoreStorage& storage, const core::MailEvent& event) {
    DecisionStep step;
    PELLORA_APP_TRY(projects, storage.list_focus_projects(core::FocusStatus::Active));
    step.projects = std::move(projects);
    step.hits = core::match_focus(step.projects, event, {});

    // The model reads the body, unless a rule of the mail blocks or protects it or allows less.
    PELLORA_APP_TRY(rules, storage.list_mail_rules());
    // The rules are evaluated as they are now, not as they were when the mail arrived. The level
    // itself is not in the fingerprint; a rule change shows there only if it alters the preview or
    // text the model gets.
    const core::RuleDecision rule_decision = core::RuleEngine{}.evaluate(rules, core::header_from_event(event));
    const auto level = ai_read_level(rule_decision, core::HarnessAccessLevel::Body);
    step.view = decision_synthesis::decision_mail_view(event, level);

    decision_synthesis::DecisionFingerprint fp;
    fp.event_id = event.id;
    fp.message_uid = event.message_uid;
    fp.subject = event.subject;
    fp.sender = event.sender;
    fp.body_preview_hash = optional_hash(step.view.preview);
    fp.body_text_hash = optional_hash(step.view.body_text);
    fp.ai_summary_hash = optional_hash(event.ai_summary);
    PELLORA_APP_TRY(focus_hash, decision_synthesis::focus_projects_hash(step.projects));
    fp.focus_context_hash = std::move(focus_hash);
    fp.focus_hits = decision_synthesis::focus_hit_keys(step.hits);

    // Counts titles and desired outcomes of the projects; the focus hits are left out of the
    // estimate.
    for (const auto& p : step.projects) step.input_bytes += p.title.size() + optional_size(p.desired_outcome);
    step.input_bytes += event.sender.size() + event.subject.size() + optional_size(step.view.preview) +
                        optional_size(step.view.body_text) + optional_size(event.ai_summary);

    PELLORA_APP_TRY(hash, core::harness::fingerprint(fp));
    step.request.event_id = event.id;
    step.request.input_hash = std::move(hash);
    step.request.output_schema = std::string(core::kDecisionSchemaId);
    step.request.budget_ms = kDecisionBudgetMs;
    step.request.access_level = level;
    step.request.task_type = core::HarnessTaskType::ExtractDecisionItem;
    return step;
}

// Whether a succeeded decision run's result is stored: its item (looked for before the run is), or its
// audit entry that found no decision. A run without either was cut short after it was stored.
core::CoreResult<bool> decision_result_stored(core::CoreStorage& storage, const core::HarnessRun& run) {
    auto entries = storage.find_audit_logs_by_target(run.id);
    if (!entries) return std::unexpected(entries.error());
    // Only an explicit boolean false counts. An entry that says true does not, because its item
    // was already looked for and not found. The type is checked before the value is read, since
    // reading another JSON type as bool would throw.
    return std::ranges::any_of(*entries, [](const core::AuditLog& e) {
        const auto found = e.metadata.find("is_decision_request");
        return e.action == core::AuditAction::HarnessRun && found != e.metadata.end() && found->is_boolean() &&
               !found->get<bool>();
    });
}

// Adds only the wakeups that are missing, so it can run again for the same item without doubling
// those still pending.
core::CoreResult<void> store_decision_wakeups(core::CoreStorage& storage, const core::DecisionItem& item) {
    for (const auto& wakeup : core::wakeup::expected_deadline_wakeups(item, core::time::now())) {
        auto pending =
            storage.list_agent_wakeups_for_target(wakeup.target_kind, wakeup.target_id, core::WakeupStatus::Pending);
        if (!pending) return std::unexpected(pending.error());
        // The time is part of the match: a wakeup of the same kind and target at another time
        // counts as a different one, and is added beside the first.
        const bool present = std::ranges::any_of(*pending, [&](const core::AgentWakeup& w) {
            return w.kind == wakeup.kind && w.target_kind == wakeup.target_kind && w.target_id == wakeup.target_id &&
                   w.wake_at == wakeup.wake_at;
        });
        if (present) continue;
        if (auto r = storage.upsert_agent_wakeup(wakeup); !r) return std::unexpected(r.error());
    }
    return {};
}

// The step's result, written in the batch that stores its run as succeeded: the priced run, the item
// (or none), its wakeups and the step's audit entry.
core::CoreResult<std::optional<core::DecisionItem>> store_decision_result(core::CoreStorage& storage,
                                                                          const core::MailEvent& event,
                                                                          const DecisionStep& step,
                                                                          core::HarnessRun& run,
                                                                          const core::DecisionExtractionOutput& output,
                                                                          const RuntimeModelRoute& route) {
    // Priced before the update below, so that the stored run carries its cost.
    decision_synthesis::apply_decision_cost(run, route.route.endpoint.provider, route.route.endpoint.model, output,
                                            step.input_bytes);
    if (auto r = storage.update_harness_run(run); !r) return std::unexpected(r.error());

    nlohmann::json details = nlohmann::json::object();
    details["event_id"] = event.id;
    details["task_type"] = std::string(core::enum_text(core::HarnessTaskType::ExtractDecisionItem));
    std::optional<core::DecisionItem> result;
    if (output.draft) {
        const auto& draft = *output.draft;
        core::DecisionItem item = core::DecisionItem::pending(event.id, draft.ask_text, draft.evidence_excerpt,
                                                              draft.urgency, draft.deadline, run.id);
        // These two are not arguments of the pending item, so they must be set before the insert
        // or they would not be stored.
        item.deadline_source = draft.deadline_source;
        item.focus_hits = draft.focus_hits;
        // The item goes in before its wakeups, which are derived from it. An error at this or a
        // later step is returned at once, so the caller does not take a half-written result for a
        // stored one.
        if (auto r = storage.insert_decision_item(item); !r) return std::unexpected(r.error());
        if (auto r = store_decision_wakeups(storage, item); !r) return std::unexpected(r.error());
        details["is_decision_request"] = true;
        details["decision_id"] = item.id;
        details["urgency"] = std::string(core::enum_text(item.urgency));
        details["deadline_source"] =
            item.deadline_source ? nlohmann::json(std::string(core::enum_text(*item.deadline_source))) : nullptr;
        details["focus_hits"] = service::focus_hits_json(item.focus_hits);
        result = std::move(item);
    } else {
        // This is the mark that decision_result_stored looks for. With another key or a
        // non-boolean value, finished runs would look cut short and their result would not be
        // accepted for reuse.
        details["is_decision_request"] = false;
        details["focus_hits"] = service::focus_hits_json(step.hits);
    }
    // Filed under the run's id, the same id by which the entry is later looked up.
    auto entry = core::AuditLog::create(core::AuditAction::HarnessRun, core::AuditTargetType::HarnessRun, run.id,
                                        std::move(details));
    if (auto r = storage.append_audit_log(entry); !r) return std::unexpected(r.error());
    return result;
}

}  // namespace

// Gives the mail's item, old or new, or nothing when the model found no decision; an error means
// that the question is still open.
AppResult<std::optional<core::DecisionItem>> PipelineSteps::run_decision_extraction_for_event(
    PelApp& app, const core::MailEvent& event) {
    using Item = std::optional<core::DecisionItem>;
    auto& storage = *app.storage();

    // Comes before the route is chosen, so mail that already has an item gets it back even when no
    // model is available.
    PELLORA_APP_TRY(existing, storage.find_decision_item_for_event(event.id));
    if (existing) return existing;

    PELLORA_APP_TRY(route, app.ai_runtime_->select_route(core::HarnessTaskType::ExtractDecisionItem));
    PELLORA_APP_TRY(step, prepare_decision_step(storage, event));

    auto client = core::default_http_client();
    const RuntimeModelEndpoint endpoint = route.endpoint;
    // The model call, which the harness runs when it has no earlier result to reuse. A missing
    // client and a blank draft are reported from inside it, so both count as failures of the run
    // and never reach the storing step.
    auto body = [&]() -> core::CoreResult<core::DecisionExtractionOutput> {
        if (!client) return std::unexpected(core::CoreError::adapter("HTTP client could not be created"));
        auto output = decision_synthesis::extract_decision_with_runtime_endpoint(*client, endpoint, event, step.view,
                                                                                 step.projects, step.hits);
        if (!output) return output;
        if (auto valid = decision_synthesis::validate_decision_output(*output); !valid)
            return std::unexpected(valid.error());
        return output;
    };
    auto settled = [&](const core::HarnessRun& run) { return decision_result_stored(storage, run); };
    Item result;
    // Passes the stored item out through `result`, since the harness itself hands back only the
    // run's outcome. It stays empty when the answer had no draft.
    auto settle = [&](core::HarnessRun& run, const core::DecisionExtractionOutput& output) -> core::CoreResult<void> {
        auto stored = store_decision_result(storage, event, step, run, output, route);
        if (!stored) return std::unexpected(stored.error());
        result = std::move(*stored);
        return {};
    };
    core::HarnessService harness(app.storage());
    auto outcome = harness.execute_settled(step.request, core::HarnessRunCost::for_model_route(route.route), body,
                                           settled, settle);
    if (!outcome) {
        // A store failure says nothing about the model tier.
        if (outcome.error().kind() != core::CoreErrorKind::Storage)
            model_route::record_tier_failure(*app.ai_runtime_, endpoint.tier, outcome.error());
        return std::unexpected(AppError(outcome.error()));
    }
    // Reused: the earlier run found no decision.
    if (outcome->is_reused()) return Item{};
    // Reached only after a fresh answer. A reused run returns earlier because no model was asked,
    // so it must not count as a success of the tier.
    app.ai_runtime_->record_tier_success(endpoint.tier);
    return result;
}

// Restores deadline wakeups for an item that is already stored, by the same check for missing ones
// that the extraction uses.
AppResult<void> PipelineSteps::ensure_decision_item_wakeups(PelApp& app, const core::DecisionItem& item) {
    return lift(store_decision_wakeups(*app.storage(), item));
}

}  // namespace pellora::app
