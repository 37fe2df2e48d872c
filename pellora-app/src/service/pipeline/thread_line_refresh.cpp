// Thread-line refresh and the synthesis of one cluster. A cluster whose input has not changed finds its
// earlier succeeded run by fingerprint and gets its old line back, so repeated refreshes cost no model
// call and keep the line ids.
#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit.hpp"
#include "fingerprint.hpp"
#include "service/agent/steps.hpp"
#include "service/pipeline/decision_extraction.hpp"
#include "service/core/model_route.hpp"
#include "service/core/pel_app.hpp"
#include "service/pipeline/steps.hpp"
#include "service/pipeline/thread_lines.hpp"
#include "service/core/util.hpp"
#include "text.hpp"
#include "time.hpp"

namespace pellora::app {

namespace {

using Outcome = service::ThreadClusterOutcome;
using OutcomeKind = service::ThreadClusterOutcomeKind;

uint64_t text_bytes(const std::optional<std::string>& text) { return text ? text->size() : 0; }

// One hit per project: the first member's, unless a later keyword hit replaces a semantic one.
std::vector<core::FocusHit> merged_focus_hits(std::span<const core::FocusProject> projects,
                                              const core::ThreadCluster& cluster) {
    // Keyed by project id, so the hits come out in id order. If member 1 has a semantic hit for a
    // project and member 2 a keyword hit, the keyword hit wins; a keyword hit from member 3 then
    // changes nothing.
    std::map<std::string, core::FocusHit> by_focus;
    for (const auto& member : cluster.members) {
        for (auto& hit : core::match_focus(projects, member, {})) {
            auto it = by_focus.find(hit.focus_id);
            if (it == by_focus.end())
                by_focus.emplace(hit.focus_id, std::move(hit));
            else if (hit.hit_kind == core::HitKind::Keyword && it->second.hit_kind == core::HitKind::AiSemantic)
                it->second = std::move(hit);
        }
    }
    std::vector<core::FocusHit> out;
    for (auto& [id, hit] : by_focus) out.push_back(std::move(hit));
    return out;
}

// The focus data of one synthesis, shared by the fingerprint, the model call and the cost
// estimate. Projects and corrections are references, so the ThreadFocusContext behind them must
// outlive this object; the hits are its own.
struct SynthesisInput {
    const std::vector<core::FocusProject>& projects;
    const std::vector<core::MemoryItem>& corrections;
    std::vector<core::FocusHit> hits;
};

// Hashes what identifies the synthesis input: the cluster's members, domain and subject signature,
// plus the projects, corrections and hits. An equal hash lets an earlier run be reused, so any new
// kind of input given to the model belongs in this object as well; otherwise a change in it would
// bring back the old line.
AppResult<std::string> synthesis_fingerprint(const core::ThreadCluster& cluster, const SynthesisInput& in) {
    const core::ClusterFingerprintPayload payload = core::cluster_fingerprint_payload(cluster);
    nlohmann::json object = nlohmann::json::object();
    object["cluster"] = {{"member_ids", payload.member_ids},
                         {"sender_domain", payload.sender_domain},
                         {"subject_signature", payload.subject_signature}};
    auto focus_hash = decision_synthesis::focus_projects_hash(in.projects);
    if (!focus_hash) return std::unexpected(AppError(focus_hash.error()));
    // The result wraps an optional: the outer level was checked for an error above, and an empty
    // inner one is written as null.
    object["focus_context_hash"] = *focus_hash ? nlohmann::json(**focus_hash) : nlohmann::json(nullptr);
    if (in.corrections.empty()) {
        object["focus_corrections_hash"] = nullptr;
    } else {
        std::vector<std::string> keys;
        for (const auto& c : in.corrections) keys.push_back(decision_synthesis::focus_correction_key(c));
        // Sorting makes the hash independent of the order in which the store lists the
        // corrections: keys "b" and "a" are joined as "a|b" either way.
        std::sort(keys.begin(), keys.end());
        std::string joined;
        for (size_t i = 0; i < keys.size(); ++i) joined += (i ? "|" : "") + keys[i];
        object["focus_corrections_hash"] = service::hash_string(joined);
    }
    object["focus_hits"] = decision_synthesis::focus_hit_keys(in.hits);
    return lift(core::harness::fingerprint(object));
}

void apply_thread_cost(core::HarnessRun& run, std::string_view provider, std::string_view model,
                       const core::ThreadSynthesisOutput& output, const core::ThreadCluster& cluster,
                       const SynthesisInput& in) {
    // The estimate is passed as a callback beside the reported usage, so the text is measured only
    // if apply_model_cost asks for it.
    model_route::apply_model_cost(run.cost, provider, model, output.usage, [&] {
        uint64_t bytes = 0;
        for (const auto& m : cluster.members) bytes += m.sender.size() + m.subject.size() + text_bytes(m.ai_summary);
        for (const auto& p : in.projects) bytes += p.title.size() + text_bytes(p.desired_outcome);
        for (const auto& c : in.corrections) bytes += c.title.size() + c.summary.size();
        // Four bytes count as one token, with a floor of 8: 4000 bytes give 1000, while 20 bytes
        // give 5 and are raised to 8.
        model_route::TokenEstimate guess{std::max<uint64_t>(bytes / 4, 8), 0};
        if (const auto* none = std::get_if<core::ThreadSynthesisOutcome::NoThreadLine>(&output.outcome.value)) {
            guess.output = std::max<uint64_t>(none->reason.size() / 4, 8);
        } else {
            // std::get throws if the variant holds anything but a line here, so a third kind of
            // outcome would need a branch of its own.
            const auto& d = std::get<core::ThreadSynthesisOutcome::Line>(output.outcome.value).draft;
            const uint64_t len = d.title.size() + d.status_summary.size() + text_bytes(d.waiting_on) +
                                 text_bytes(d.last_progress) + text_bytes(d.next_step);
            // A drafted line has a higher floor than a bare reason: 200 bytes give 50 tokens, 40
            // bytes give 10 and are raised to 16.
            guess.output = std::max<uint64_t>(len / 4, 16);
        }
        return guess;
    });
}

// Audits a line that was newly drafted or reused. A fresh no-thread-line outcome is audited by
// write_thread_outcome instead, so calling this for it too would record the run twice.
core::CoreResult<void> append_line_audit(core::CoreStorage& store, std::string_view run_id,
                                         const core::ThreadLine& line, const core::ThreadCluster& cluster,
                                         std::span<const core::FocusHit> hits, bool reused) {
    nlohmann::json details = nlohmann::json::object();
    details["task_type"] = "synthesize_thread_line";
    // Every state other than NoThreadLine is recorded as active, so the line's state must be final
    // before this is called.
    details["state"] = line.state == core::ThreadLineState::NoThreadLine ? "no_thread_line" : "active";
    details["thread_id"] = line.id;
    if (reused) details["reused"] = true;
    details["sender_domain"] = cluster.sender_domain;
    details["subject_signature"] = cluster.subject_signature;
    details["member_count"] = cluster.members.size();
    details["focus_hits"] = service::focus_hits_json(hits);
    auto entry = core::AuditLog::create(core::AuditAction::HarnessRun, core::AuditTargetType::HarnessRun,
                                        std::string(run_id), std::move(details));
    return store.append_audit_log(entry);
}

// The retried line, archived, when the cluster's outcome now stands in another line.
core::CoreResult<void> archive_retried_line(core::CoreStorage& store, service::ThreadLineBook& book,
                                            const std::optional<std::string>& retry_line_id,
                                            std::string_view except_id = {}) {
    // When the retried line itself holds the outcome, it must stay as it is.
    if (!retry_line_id || *retry_line_id == except_id) return {};
    auto line = book.get(*retry_line_id);
    // A retried line that is not in the book is no error; there is nothing left to archive.
    if (!line) return {};
    line->archive();
    if (auto stored = store.update_thread_line(*line); !stored) return stored;
    book.put(*line);
    return {};
}

// The lines a cluster's outcome replaces (the active lines of the refresh that share a member with it),
// archived with the outcome that succeeds them; `keep_id` is the outcome's own line.
core::CoreResult<void> archive_replaced_lines(core::CoreStorage& store, service::ThreadLineBook& book,
                                              std::span<const std::string> replaces, std::string_view keep_id) {
    for (const auto& id : replaces) {
        if (id == keep_id) continue;
        auto line = book.get(id);
        // The ids were collected when the refresh began, but the book holds the present state. A
        // line that overlaps two clusters is archived by the first one and skipped by the second.
        if (!line || line->state != core::ThreadLineState::Active) continue;
        line->archive();
        if (auto stored = store.update_thread_line(*line); !stored) return stored;
        book.put(*line);
    }
    return {};
}

// The active lines that share a member with the cluster.
std::vector<std::string> lines_sharing_members(std::span<const core::ThreadLine> active,
                                               const core::ThreadCluster& cluster) {
    // The set below holds views into this vector, so the vector must stay alive and unchanged
    // while the set is used.
    const std::vector<std::string> members = cluster.member_event_ids();
    const std::set<std::string_view> wanted(members.begin(), members.end());
    std::vector<std::string> out;
    // One common member is enough. A cluster of m1, m2 and m3 replaces a line over m2 and m9, and
    // a cluster that gained a mail still finds the line of its smaller self.
    for (const auto& line : active)
        if (std::ranges::any_of(line.member_event_ids, [&](const std::string& m) { return wanted.contains(m); }))
            out.push_back(line.id);
    return out;
}

// The latest failed synthesis run of this input, or "no-run".
AppResult<std::string> failed_run_id(core::CoreStorage& store, std::string_view input_hash) {
    PELLORA_APP_TRY(failed, store.list_harness_runs_for_input(core::HarnessTaskType::SynthesizeThreadLine,
                                                              input_hash, core::HarnessRunStatus::Failed));
    const core::HarnessRun* latest = nullptr;
    // Uses the finish time, or the start time for a run that has none. A run with neither compares
    // as older than any run with a time.
    auto when = [](const core::HarnessRun& r) { return r.finished_at ? r.finished_at : r.started_at; };
    for (const auto& r : failed) {
        // The strict comparison keeps the first listed run when two have equal times.
        if (latest == nullptr || when(r) > when(*latest)) latest = &r;
    }
    return latest ? latest->id : std::string(kNoThreadRun);
}

// After every cluster: the lines active at the start that no cluster of this refresh holds any more
// are archived, and how many of those lines the refresh archived in all.
AppResult<uint64_t> archive_lines_left_over(core::CoreStorage& store, service::ThreadLineBook& book,
                                            std::span<const core::ThreadLine> active,
                                            const std::set<std::string>& cluster_keys) {
    uint64_t archived = 0;
    auto batch = store.write_batch([&]() -> core::CoreResult<void> {
        // Set to zero inside the batch, so that the count stays right should the body run more
        // than once.
        archived = 0;
        for (const auto& was : active) {
            // The list tells which lines were active at the start, the book what became of them
            // since. If one of three lines was replaced by a cluster, one is left over here and
            // one was reused, the result is 2.
            auto line = book.get(was.id);
            if (!line) continue;
            // A line stays only if its exact member set is one of this refresh's clusters. Overlap
            // is not enough here, unlike in lines_sharing_members.
            if (line->state == core::ThreadLineState::Active &&
                !cluster_keys.contains(service::sorted_thread_member_key(line->member_event_ids))) {
                line->archive();
                if (auto stored = store.update_thread_line(*line); !stored) return stored;
                book.put(*line);
            }
            if (line->state == core::ThreadLineState::Archived) ++archived;
        }
        return {};
    });
    if (!batch) return std::unexpected(AppError(batch.error()));
    return archived;
}

}  // namespace

namespace service {

// Reads the projects and corrections that synthesis needs. Either read failing returns the error
// instead of a partial context, which would change the fingerprints and make unchanged clusters
// look new.
core::CoreResult<ThreadFocusContext> ThreadFocusContext::load(core::CoreStorage& store) {
    ThreadFocusContext focus;
    auto projects = store.list_focus_projects(core::FocusStatus::Active);
    if (!projects) return std::unexpected(projects.error());
    focus.projects = std::move(*projects);
    auto memory = store.list_memory_items();
    if (!memory) return std::unexpected(memory.error());
    // Of all memory items only active focus-link corrections are taken; others do not affect a
    // cluster's fingerprint.
    for (auto& item : *memory)
        if (item.kind == core::MemoryKind::FocusLinkCorrection && item.status == core::MemoryStatus::Active)
            focus.corrections.push_back(std::move(item));
    return focus;
}

// Settles one cluster in one of three ways: a fresh run, whose line is written by settle; a reused
// run, whose old line is brought up to date; or a failed run, recorded as a failed line. A model
// failure comes back as an ExtractionFailed outcome so that the caller can go on with other
// clusters, while an AppError means that supporting work such as fingerprinting, storage or
// scheduling failed. The book must match the store on entry and is kept current here.
AppResult<ThreadClusterOutcome> synthesize_cluster_with_book(PelApp& app, ThreadLineBook& book,
                                                             const ThreadFocusContext& focus,
                                                             const core::ThreadCluster& cluster,
                                                             const RuntimeModelRoute& route, std::string_view provider,
                                                             std::string_view model, core::HarnessService& harness,
                                                             const std::optional<std::string>& retry_line_id,
                                                             std::span<const std::string> replaces) {
    core::CoreStorage& store = *app.storage();
    // The hits are merged once, so that the fingerprint, the model call, the stored line and the
    // audit all use the same ones.
    const SynthesisInput in{focus.projects, focus.corrections, merged_focus_hits(focus.projects, cluster)};
    const SynthesisInput* input = &in;
    PELLORA_APP_TRY(hash, synthesis_fingerprint(cluster, *input));
    const std::vector<std::string> members = cluster.member_event_ids();

    core::HarnessRequest request;
    // A request carries one event id, so the first member stands for the whole cluster.
    request.event_id = members.empty() ? std::string("thread-cluster") : members.front();
    request.input_hash = hash;
    request.output_schema = std::string(core::kThreadLineSchemaId);
    request.budget_ms = kThreadBudgetMs;
    request.access_level = core::HarnessAccessLevel::SanitizedSummary;
    request.task_type = core::HarnessTaskType::SynthesizeThreadLine;

    const RuntimeModelEndpoint endpoint = route.endpoint;
    auto body = [&]() -> core::CoreResult<core::ThreadSynthesisOutput> {
        auto client = core::default_http_client();
        if (!client) return std::unexpected(core::CoreError::adapter("HTTP client could not be created"));
        auto output = decision_synthesis::synthesize_thread_with_runtime_endpoint(
            *client, endpoint, cluster, input->projects, input->hits, input->corrections);
        if (!output) return output;
        // Validation belongs to the body, so output that breaks the rules takes the same failure
        // path as a failed call and never reaches settle.
        if (auto valid = decision_synthesis::validate_thread_output(*output); !valid)
            return std::unexpected(valid.error());
        return output;
    };
    // An earlier run is reused only while one of its lines is stored: a run left without its line (the
    // process ended between the two) is run again.
    auto settled = [&](const core::HarnessRun& run) -> core::CoreResult<bool> {
        return book.reusable_for_run(run.id).has_value();
    };
    // The run, its line, and the archive of the lines it replaces commit together.
    auto settle = [&](core::HarnessRun& run, const core::ThreadSynthesisOutput& output) -> core::CoreResult<void> {
        // The cost is filled in before the run is stored, since this update is what saves it.
        apply_thread_cost(run, provider, model, output, cluster, *input);
        if (auto stored = store.update_harness_run(run); !stored) return stored;
        if (const auto* none = std::get_if<core::ThreadSynthesisOutcome::NoThreadLine>(&output.outcome.value)) {
            if (auto written = write_thread_outcome(store, book, cluster, core::ThreadLineState::NoThreadLine,
                                                    run.id, retry_line_id, input->hits, none->reason);
                !written)
                return written;
            // write_thread_outcome has just put the line in the book under this run id. Its id is
            // needed so that a line rewritten in place is not archived among the replaced ones.
            const auto line = book.reusable_for_run(run.id);
            return archive_replaced_lines(store, book, replaces, line ? line->id : std::string());
        }
        const auto& draft = std::get<core::ThreadSynthesisOutcome::Line>(output.outcome.value).draft;
        // A drafted card goes into a new line, so the retried line gives way here, unlike in the
        // no-thread-line branch, which rewrites it.
        if (auto r = archive_retried_line(store, book, retry_line_id); !r) return r;
        // This must run before the new line enters the book: that line has the same member set and
        // would be archived along with the old ones.
        if (auto r = archive_terminal_lines(store, book, members, retry_line_id); !r) return r;
        core::ThreadLine line =
            core::ThreadLine::active(draft.title, draft.status_summary, draft.urgency, members, run.id);
        line.waiting_on = draft.waiting_on;
        line.last_progress = draft.last_progress;
        line.next_step = draft.next_step;
        line.focus_hits = input->hits;
        if (auto r = store.insert_thread_line(line); !r) return r;
        book.put(line);
        if (auto r = archive_replaced_lines(store, book, replaces, line.id); !r) return r;
        return append_line_audit(store, run.id, line, cluster, input->hits, false);
    };
    auto outcome = harness.execute_settled(std::move(request), core::HarnessRunCost::for_model_route(route.route),
                                           body, settled, settle);

    if (!outcome) {
        // A store that cannot record the run says nothing about the model: the caller gets the error.
        if (outcome.error().kind() == core::CoreErrorKind::Storage) return std::unexpected(AppError(outcome.error()));
        const std::string code(util::error_code_for_core(outcome.error()));
        // Reached only for errors that are not storage errors, so a database problem does not
        // count against the model tier.
        model_route::record_tier_failure(*app.ai_runtime(), endpoint.tier, outcome.error());
        // The failed outcome carries an error but no run, so the run is looked up by the input
        // hash.
        PELLORA_APP_TRY(run_id, failed_run_id(store, hash));
        const std::string message = outcome.error().display();
        // The failed line and the archive of the lines it replaces are written as one batch, so a
        // store error cannot leave the old lines archived without a successor.
        auto written = store.write_batch([&]() -> core::CoreResult<void> {
            if (auto r = write_thread_outcome(store, book, cluster, core::ThreadLineState::ExtractionFailed, run_id,
                                              retry_line_id, input->hits, message);
                !r)
                return r;
            const auto failed_line = book.with_member_key(sorted_thread_member_key(members));
            std::string keep;
            // write_thread_outcome archived the other lines of this member set, so the failed line
            // still found here is the one it has just written or rewritten.
            for (const auto& l : failed_line)
                if (l.state == core::ThreadLineState::ExtractionFailed) keep = l.id;
            return archive_replaced_lines(store, book, replaces, keep);
        });
        if (!written) return std::unexpected(AppError(written.error()));
        // Queued after the batch has succeeded, so a retry is planned only for a failure that is
        // on record.
        if (auto scheduled =
                PipelineSteps::schedule_thread_auto_retry_if_transient(app, run_id, code, message);
            !scheduled)
            return std::unexpected(scheduled.error());
        return Outcome{OutcomeKind::ExtractionFailed, message};
    }

    if (outcome->is_reused()) {
        const std::string run_id = outcome->run.id;
        auto reused = book.reusable_for_run(run_id);
        // Without a stored line there is nothing to bring back, so the cluster gets a failed line
        // under the same run id. Neither the tier's record nor the retry queue is touched, as no
        // model was called.
        if (!reused) {
            if (auto written = write_thread_outcome(store, book, cluster, core::ThreadLineState::ExtractionFailed,
                                                    run_id, retry_line_id, input->hits, kThreadReuseMissing);
                !written) {
                return std::unexpected(AppError(written.error()));
            }
            return Outcome{OutcomeKind::ExtractionFailed, std::string(kThreadReuseMissing)};
        }
        // Taken before the batch because the batch rewrites the state; the returned outcome must
        // reflect what the line was when it was found.
        const bool no_line = reused->state == core::ThreadLineState::NoThreadLine;
        auto written = store.write_batch([&]() -> core::CoreResult<void> {
            // The reused line's id is passed to each archive step in this batch. Without it, the
            // line being brought back could be archived by its own refresh.
            if (auto r = archive_retried_line(store, book, retry_line_id, reused->id); !r) return r;
            if (auto r = archive_terminal_lines(store, book, members, reused->id); !r) return r;
            // A reused line in any state other than NoThreadLine becomes active, so one that was
            // archived when its mails were grouped differently returns with its old id and text.
            reused->state = no_line ? core::ThreadLineState::NoThreadLine : core::ThreadLineState::Active;
            reused->member_event_ids = members;
            // The hits, members and time are renewed while the texts stay, since those came from
            // the run being reused.
            reused->focus_hits = input->hits;
            reused->updated_at = core::time::now();
            if (auto r = store.update_thread_line(*reused); !r) return r;
            book.put(*reused);
            if (auto r = archive_replaced_lines(store, book, replaces, reused->id); !r) return r;
            return append_line_audit(store, run_id, *reused, cluster, input->hits, true);
        });
        if (!written) return std::unexpected(AppError(written.error()));
        return Outcome{no_line ? OutcomeKind::NoThreadLine : OutcomeKind::Active, std::nullopt};
    }

    // Only a fresh run gets this far. A reused one returned above, since it says nothing about
    // whether the model works now.
    app.ai_runtime()->record_tier_success(endpoint.tier);
    const bool no_line = std::holds_alternative<core::ThreadSynthesisOutcome::NoThreadLine>(outcome->output->outcome.value);
    return Outcome{no_line ? OutcomeKind::NoThreadLine : OutcomeKind::Active, std::nullopt};
}

}  // namespace service

// Clusters the stored mails, synthesizes each cluster in turn, then archives the starting lines
// that no cluster holds any more. Each cluster's result is committed on its own, so an error part
// way returns early and keeps what earlier clusters wrote; the next refresh can reuse those runs.
// A cluster whose model call failed is counted and does not stop the loop.
AppResult<ThreadRefreshSummaryDto> PelApp::refresh_thread_lines() {
    // Refreshes run one at a time: each loads its own book, and two side by side would decide on
    // states the other had already changed.
    std::lock_guard serial(thread_lines_mutex_);
    auto& store = *storage();
    PELLORA_APP_TRY(events, store.list_mail_events());
    const std::vector<core::ThreadCluster> clusters = core::cluster_mail_events(events, 2);
    // Drops the mails before the slow model calls. The clusters are used long after this, so they
    // must own their members and not refer into events.
    events.clear();

    ThreadRefreshSummaryDto summary;
    // With no cluster no active line has mails behind it, so all are archived. This path ends
    // before a route is selected and so needs no working model.
    if (clusters.empty()) {
        PELLORA_APP_TRY(archived, store.archive_active_thread_lines());
        summary.archived_count = static_cast<uint32_t>(archived);
        if (auto audited =
                append_audit(store, "note", "刷新主线", fmt::format("无候选簇（归档旧主线 {} 条）", archived),
                             kThreadRefreshTarget);
            !audited) {
            return std::unexpected(audited.error());
        }
        return summary;
    }

    // Selected before any line is changed, so a refresh without a usable route returns its error
    // and leaves the lines alone.
    PELLORA_APP_TRY(route, ai_runtime_->select_route(core::HarnessTaskType::SynthesizeThreadLine));
    const std::string provider = route.endpoint.provider;
    const std::string model = route.endpoint.model;

    // The lines now active stay active until what succeeds them is written (in the same batch), so a
    // refresh cut short leaves the user's lines as they were. Read once; the synthesis of every cluster
    // keeps the book current.
    PELLORA_APP_TRY(active, store.list_thread_lines(core::ThreadLineState::Active));
    PELLORA_APP_TRY(book, service::ThreadLineBook::load(store));
    // Loaded once, so all clusters are fingerprinted against the same projects and corrections
    // even if the user edits them meanwhile.
    PELLORA_APP_TRY(focus, service::ThreadFocusContext::load(store));
    core::HarnessService harness(storage());

    summary.cluster_total = static_cast<uint32_t>(clusters.size());
    std::set<std::string> cluster_keys;
    for (const auto& cluster : clusters) {
        // Recorded before synthesis and whatever its result, so a failed cluster also counts as
        // holding its member set in the final cleanup.
        cluster_keys.insert(service::sorted_thread_member_key(cluster.member_event_ids()));
        const std::vector<std::string> replaces = lines_sharing_members(active, cluster);
        // No line is named for retry here, so a cluster that fails again gets a new failed line
        // and its earlier one is archived.
        PELLORA_APP_TRY(outcome,
                        service::synthesize_cluster_with_book(*this, book, focus, cluster, route, provider,
                                                              model, harness, std::nullopt, replaces));
        switch (outcome.kind) {
            case service::ThreadClusterOutcomeKind::Active: ++summary.succeeded_count; break;
            case service::ThreadClusterOutcomeKind::NoThreadLine: ++summary.no_thread_line_count; break;
            case service::ThreadClusterOutcomeKind::ExtractionFailed:
                ++summary.failed_count;
                // With several failures only the last message is kept; failed_count tells how many
                // there were.
                summary.last_error = outcome.message;
                break;
        }
    }
    // Has to wait for the whole loop: until every key is collected, a line that belongs to a later
    // cluster would look left over.
    PELLORA_APP_TRY(archived, archive_lines_left_over(store, book, active, cluster_keys));
    summary.archived_count = static_cast<uint32_t>(archived);

    // Runs once the lines are settled. An error here or in the audit below is returned to the
    // caller, but the lines already written stay.
    PELLORA_APP_TRY(contacts, AgentSteps::propose_thread_participant_memory(*this));
    const std::string emphasis =
        fmt::format("成功 {} / 暂无主线 {} / 总簇 {} / 失败 {}（归档旧主线 {} 条，联系人候选 +{}）",
                    summary.succeeded_count, summary.no_thread_line_count, summary.cluster_total,
                    summary.failed_count, summary.archived_count, contacts);
    PELLORA_APP_CHECK(append_audit(store, "note", "刷新主线", emphasis, kThreadRefreshTarget));
    return summary;
}

}  // namespace pellora::app
