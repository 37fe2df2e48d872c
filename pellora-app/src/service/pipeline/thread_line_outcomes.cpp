// Outcome records of clusters that made no card: a no-thread-line or extraction-failed line plus the
// audit record with the model's reason or the error, each replacing the earlier outcomes of its member set.
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit.hpp"
#include "service/core/pel_app.hpp"
#include "service/pipeline/steps.hpp"
#include "service/pipeline/thread_lines.hpp"
#include "text.hpp"
#include "time.hpp"
#include "wakeup.hpp"

namespace pellora::app {

namespace service {

// A hit that cannot be turned into JSON is left out instead of failing the audit record, so the
// array may be shorter than the input.
nlohmann::json focus_hits_json(std::span<const core::FocusHit> hits) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& h : hits) {
        auto v = core::to_json_value(h);
        if (v) out.push_back(std::move(*v));
    }
    return out;
}

// Archives the stored lines whose member set equals the given one, except keep_id. The key is
// built from sorted ids, so the order of member_ids does not matter. Whatever state a line is in,
// active included, it is archived unless it already was. The first store error ends the loop with
// earlier lines already changed, so a caller that needs all or nothing must wrap the call in a
// batch.
core::CoreResult<void> archive_terminal_lines(core::CoreStorage& store, ThreadLineBook& book,
                                              std::span<const std::string> member_ids,
                                              const std::optional<std::string>& keep_id) {
    for (auto line : book.with_member_key(sorted_thread_member_key(member_ids))) {
        if ((keep_id && line.id == *keep_id) || line.state == core::ThreadLineState::Archived) continue;
        line.archive();
        // The book takes the change only after the store accepted it, so a failed write does not
        // leave the book ahead of the store for this line.
        if (auto stored = store.update_thread_line(line); !stored) return stored;
        book.put(line);
    }
    return {};
}

// Expects NoThreadLine or ExtractionFailed as the state: without a line to retry, any other value
// is stored as a failed extraction. The retried line is rewritten in place and keeps its id;
// otherwise a new line is inserted. The audit record comes last and its error is returned too.
core::CoreResult<void> write_thread_outcome(core::CoreStorage& store, ThreadLineBook& book,
                                            const core::ThreadCluster& cluster, core::ThreadLineState state,
                                            std::string_view run_id, const std::optional<std::string>& retry_line_id,
                                            std::span<const core::FocusHit> hits, std::string_view text) {
    const bool no_line = state == core::ThreadLineState::NoThreadLine;
    const std::vector<std::string> members = cluster.member_event_ids();
    // The retried line is spared here because it is about to carry the new outcome.
    if (auto archived = archive_terminal_lines(store, book, members, retry_line_id); !archived) return archived;

    std::optional<core::ThreadLine> line;
    // A retry id that the book does not know leaves the optional empty, and the code below then
    // inserts a new line.
    if (retry_line_id) line = book.get(*retry_line_id);
    if (line) {
        line->source_run_id = std::string(run_id);
        // The old card's texts are cleared because this outcome has no card; a title left behind
        // would describe an earlier result.
        line->title.clear();
        line->status_summary.clear();
        line->waiting_on.reset();
        line->last_progress.reset();
        line->next_step.reset();
        line->urgency = core::ThreadUrgency::Calm;
        line->member_event_ids = members;
        line->focus_hits.assign(hits.begin(), hits.end());
        line->state = state;
        line->updated_at = core::time::now();
        if (auto stored = store.update_thread_line(*line); !stored) return stored;
    } else {
        line = no_line ? core::ThreadLine::no_thread_line(members, std::string(run_id))
                       : core::ThreadLine::extraction_failed(members, std::string(run_id));
        line->focus_hits.assign(hits.begin(), hits.end());
        if (auto stored = store.insert_thread_line(*line); !stored) return stored;
    }
    // Later steps of the same synthesis look this line up in the book, by run id or by member set,
    // so that it is not archived as one of the replaced lines.
    book.put(*line);

    nlohmann::json details = nlohmann::json::object();
    details["task_type"] = "synthesize_thread_line";
    details["state"] = no_line ? "no_thread_line" : "extraction_failed";
    if (no_line) details["thread_id"] = line->id;
    details["sender_domain"] = cluster.sender_domain;
    details["subject_signature"] = cluster.subject_signature;
    details["member_count"] = members.size();
    details["focus_hits"] = focus_hits_json(hits);
    details[no_line ? "reason" : "error"] = std::string(text);
    auto entry = core::AuditLog::create(core::AuditAction::HarnessRun, core::AuditTargetType::HarnessRun,
                                        std::string(run_id), std::move(details));
    return store.append_audit_log(entry);
}

}  // namespace service

AppResult<void> PipelineSteps::schedule_thread_auto_retry_if_transient(PelApp& app, std::string_view run_id,
                                                                       std::string_view error_code,
                                                                       std::string_view error_text) {
    // Other error codes are taken as lasting, and no retry is queued for them.
    if (error_code != "adapter_error" && error_code != "classification_error") return {};
    const std::string lower = core::text::ascii_lowercase(error_text);
    if (lower.find("api key") != std::string::npos || lower.find("model is required") != std::string::npos) return {};
    // These texts are searched in the original message, not in the lowercased copy: "缺少 API Key"
    // has capitals and could never match there. A missing setting will not mend itself in five
    // minutes, so such failures queue nothing.
    for (std::string_view config : {"请配置远端模型", "缺少 API Key", "未配置 model"})
        if (error_text.find(config) != std::string_view::npos) return {};

    auto& store = *app.storage();
    PELLORA_APP_TRY(
        pending, store.list_agent_wakeups_for_target(core::WakeupTargetKind::Global, kThreadAutoRetryTarget,
                                                     core::WakeupStatus::Pending));
    // A refresh with several failed clusters queues one rescan, because the later calls find the
    // first one still pending. Once it is no longer pending, a new failure can queue another.
    for (const auto& w : pending)
        if (w.kind == core::WakeupKind::ThreadRescan) return {};

    PELLORA_APP_TRY(wake_at, core::time::now().add_seconds(300));
    auto wakeup = core::AgentWakeup::deterministic(
        core::WakeupKind::ThreadRescan, core::WakeupTargetKind::Global, kThreadAutoRetryTarget, wake_at,
        fmt::format("thread_auto_retry:{}", error_code), 300);
    // The run id may be the "no-run" placeholder that failed_run_id returns when no failed run is
    // stored.
    wakeup.created_by_run_id = std::string(run_id);
    return lift(store.upsert_agent_wakeup(wakeup));
}

}  // namespace pellora::app
