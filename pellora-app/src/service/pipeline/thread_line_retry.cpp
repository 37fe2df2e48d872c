// The manual retry of a failed thread line and the user's feedback on an active one.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "memory.hpp"
#include "service/agent/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service/pipeline/thread_lines.hpp"
#include "service/views/memories.hpp"
#include "text.hpp"

namespace pellora::app {

namespace {

constexpr std::string_view kDeterministicFailure =
    "这条主线的失败原因是同输入必然同结果（如信息量不足），等簇内邮件有新进展后下次扫描会自动重试。";

// The newest extraction-failure record of the run decides; one without a usable error lets the retry go on.
AppResult<bool> failure_is_deterministic(core::CoreStorage& store, std::string_view run_id) {
    // The first matching record in the list wins and nothing is sorted here, so the rule above
    // depends on the store returning this run's logs newest first.
    PELLORA_APP_TRY(logs, store.find_audit_logs_by_target(run_id));
    for (const auto& log : logs) {
        if (!log.metadata.is_object()) continue;
        auto state = log.metadata.find("state");
        if (state == log.metadata.end() || !state->is_string() || state->get<std::string>() != "extraction_failed")
            continue;
        auto error = log.metadata.find("error");
        // Returning here, not continuing, matters: an older failure with a readable error must not
        // decide for a newer one that has none.
        if (error == log.metadata.end() || !error->is_string()) return false;
        const std::string text = error->get<std::string>();
        if (core::text::is_blank(text)) return false;
        return service::is_deterministic_thread_failure(text);
    }
    return false;
}

}  // namespace

// Re-clusters the line's own member mails and synthesizes them again under the same line id. The
// checks run from cheap to costly, so a wrong state, a repeatable failure or too few mails ends
// the call before a model route is even selected.
AppResult<ThreadRefreshSummaryDto> PelApp::retry_thread_line(std::string_view line_id) {
    // Held until return because the book loaded below is a snapshot; another refresh or retry
    // writing lines meanwhile would leave it stale.
    std::lock_guard serial(thread_lines_mutex_);
    auto& store = *storage();
    PELLORA_APP_TRY(line, store.get_thread_line(line_id));
    if (!line) return std::unexpected(AppError::not_found(fmt::format("thread line {}", line_id)));
    if ((line)->state != core::ThreadLineState::ExtractionFailed)
        return std::unexpected(AppError::validation("只有综合失败的主线可以重试"));

    PELLORA_APP_TRY(deterministic, failure_is_deterministic(store, (line)->source_run_id));
    if (deterministic) return std::unexpected(AppError::validation(std::string(kDeterministicFailure)));

    PELLORA_APP_TRY(events, store.list_mail_events_by_id((line)->member_event_ids));
    std::vector<core::MailEvent> kept = std::move(events);
    // Counts the mails the store returned, not the ids on the line: with three member ids and one
    // mail found, the retry stops here. The same minimum of 2 is passed to the clustering.
    if (kept.size() < 2) return std::unexpected(AppError::validation("主线证据邮件不足，无法重试综合"));
    const auto clusters = core::cluster_mail_events(kept, 2);
    // Mails that once belonged together may no longer cluster. If they now split into several
    // clusters, only the first is synthesized below.
    if (clusters.empty()) return std::unexpected(AppError::validation("证据邮件已无法构成同一主线簇"));

    PELLORA_APP_TRY(route, ai_runtime_->select_route(core::HarnessTaskType::SynthesizeThreadLine));
    PELLORA_APP_TRY(book, service::ThreadLineBook::load(store));
    PELLORA_APP_TRY(focus, service::ThreadFocusContext::load(store));
    core::HarnessService harness(storage());
    // The last argument ties the outcome to the line being retried; no lines to replace are
    // passed. A synthesis that fails can still come back as an outcome of kind ExtractionFailed,
    // which is reported in the summary and not as an error.
    PELLORA_APP_TRY(outcome, service::synthesize_cluster_with_book(
                                 *this, book, focus, clusters.front(), route, route.endpoint.provider,
                                 route.endpoint.model, harness, (line)->id));

    const bool active = outcome.kind == service::ThreadClusterOutcomeKind::Active;
    const bool failed = outcome.kind == service::ThreadClusterOutcomeKind::ExtractionFailed;
    uint64_t contacts = 0;
    if (active) {
        // Runs only after the synthesis has finished, so an error here returns early with the
        // synthesis already done but no audit note or summary.
        PELLORA_APP_TRY(proposed, AgentSteps::propose_thread_participant_memory(*this));
        contacts = proposed;
    }
    if (auto audited = append_audit(
            store, "note", "重试主线",
            fmt::format("成功 {} / 失败 {}，联系人候选 +{}", active ? 1 : 0, failed ? 1 : 0, contacts),
            (line)->id);
        !audited) {
        return std::unexpected(audited.error());
    }
    ThreadRefreshSummaryDto summary;
    summary.cluster_total = 1;
    summary.succeeded_count = active ? 1 : 0;
    summary.archived_count = summary.succeeded_count;
    summary.failed_count = failed ? 1 : 0;
    // With one cluster, at most one of the three outcome counts is 1: a no-line answer gives
    // succeeded 0, failed 0 and no_thread_line 1.
    summary.no_thread_line_count = outcome.kind == service::ThreadClusterOutcomeKind::NoThreadLine ? 1 : 0;
    summary.last_error = outcome.message;
    return summary;
}

// Turns feedback into a pending memory candidate and leaves the line itself untouched. Repeating
// it while that candidate is pending returns the same candidate, and the new reason is not stored.
AppResult<MemoryCandidateDto> PelApp::report_thread_line_feedback(std::string_view line_id,
                                                                  const std::optional<std::string>& reason) {
    auto& store = *storage();
    PELLORA_APP_TRY(line, store.get_thread_line(line_id));
    if (!line) return std::unexpected(AppError::not_found(fmt::format("thread line {}", line_id)));
    if ((line)->state != core::ThreadLineState::Active)
        return std::unexpected(AppError::validation("只有活跃主线可以提交纠错反馈"));

    // Stored as the candidate's created_by_run_id and compared by the loop below; changing the
    // format would stop earlier pending candidates from being found.
    const std::string marker = fmt::format("thread_feedback:{}", (line)->id);
    PELLORA_APP_TRY(candidates, store.list_memory_candidates());
    for (auto& c : candidates)
        if (c.created_by_run_id == marker && c.status == core::MemoryCandidateStatus::Pending) {
            // Its source mail's subject and sender, read by id without bodies.
            PELLORA_APP_TRY(source, store.list_mail_events_by_id_without_bodies(std::span(&c.event_id, 1)));
            return views::memory_candidate_dto_from_storage(std::move(c), source);
        }

    // A line without members still needs an event id on its candidate, so its own id stands in.
    const std::string event_id =
        (line)->member_event_ids.empty() ? (line)->id : (line)->member_event_ids.front();
    // A missing or blank reason becomes a fixed note that contains none of the focus words, so
    // such feedback is filed as a Preference.
    const std::string note = reason && !core::text::is_blank(*reason) ? std::string(core::text::trim(*reason))
                                                                       : std::string("用户标记这条主线不准确");
    const bool focus = service::looks_like_focus_link_correction(note);
    const std::string_view title = core::text::trim((line)->title);

    core::MemoryCandidateDraft draft;
    draft.kind = focus ? core::MemoryKind::FocusLinkCorrection : core::MemoryKind::Preference;
    // A focus note on a line titled "X" gives "修正焦点归属：X"; a blank title gives the fixed text for
    // either kind.
    draft.title = title.empty() ? std::string("修正主线综合")
                                : fmt::format("{}{}", focus ? "修正焦点归属：" : "修正主线：", title);
    draft.summary =
        focus ? fmt::format("用户反馈主线焦点归属不准确：{}。后续综合命中焦点的主线时，应重新检查焦点链接与 next_step 回引。", note)
              : fmt::format("用户反馈主线综合不准确：{}。后续处理同一批证据邮件时，应重新检查聚类、标题和状态摘要。", note);
    draft.proposed_action = core::ProposedMemoryAction::Remember;
    draft.confidence = 0.7f;
    core::MemoryCandidate candidate = core::MemoryCandidate::from_draft(event_id, marker, std::move(draft));
    PELLORA_APP_CHECK(store.insert_memory_candidate(candidate));
    PELLORA_APP_CHECK(append_audit(store, "note", "主线反馈生成候选", candidate.title, candidate.id));
    // The span points into candidate, so this read has to finish before the move on the next line.
    PELLORA_APP_TRY(source, store.list_mail_events_by_id_without_bodies(std::span(&candidate.event_id, 1)));
    return views::memory_candidate_dto_from_storage(std::move(candidate), source);
}

}  // namespace pellora::app
