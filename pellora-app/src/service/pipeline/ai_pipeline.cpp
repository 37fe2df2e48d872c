#include "service/notify/steps.hpp"
#include "service/pipeline/ai_pipeline.hpp"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audit.hpp"
#include "pel_core.hpp"
#include "service/core/pel_app.hpp"
#include "service/pipeline/steps.hpp"
#include "time.hpp"

namespace pellora::app {

namespace {

AiProgressDto progress_record(const core::MailEvent* event, std::string_view stage, uint64_t processed,
                              uint64_t total, bool done, bool ok, std::optional<std::string> error = std::nullopt) {
    AiProgressDto p;
    if (event) {
        p.event_id = event->id;
        p.subject = event->subject;
    }
    p.stage = std::string(stage);
    p.processed = processed;
    p.total = total;
    p.done = done;
    p.ok = ok;
    p.error = std::move(error);
    return p;
}

bool decision_eligible(const core::MailEvent& event) {
    return event.decision == core::MailDecision::Important || event.decision == core::MailDecision::Normal;
}

// Decided by the model with the engine's follow-ups stored, and only the service's last step still due:
// the engine writes the decision, the AI labels, the reminder and the candidates in one commit and leaves
// `ai_processed_at` to that step.
bool only_last_step_due(const core::MailEvent& event) {
    return decision_eligible(event) && !event.ai_processed_at && event.ai_model_used.has_value();
}

// The stored event without its bodies, for a step that reads only its decision and labels.
core::CoreResult<std::optional<core::MailEvent>> stored_without_bodies(core::CoreStorage& storage,
                                                                       std::string_view event_id) {
    const std::string id(event_id);
    auto listed = storage.list_mail_events_by_id_without_bodies(std::span(&id, 1));
    if (!listed) return std::unexpected(listed.error());
    if (listed->empty()) return std::optional<core::MailEvent>{};
    return std::optional<core::MailEvent>(std::move(listed->front()));
}

// Sets or clears the mark on the event as it is stored now, so that nothing else of an older read of the
// mail is written back; its body is neither read nor written.
core::CoreResult<void> write_ai_processed(core::CoreStorage& storage, std::string_view event_id,
                                          std::optional<core::Timestamp> at) {
    return storage.write_batch([&]() -> core::CoreResult<void> {
        auto fresh = stored_without_bodies(storage, event_id);
        if (!fresh) return std::unexpected(fresh.error());
        if (!*fresh || (*fresh)->ai_processed_at.has_value() == at.has_value()) return {};
        (*fresh)->ai_processed_at = at;
        (*fresh)->updated_at = core::time::now();
        return storage.update_mail_event_keeping_bodies(**fresh);
    });
}

// A mail's AI steps for one runner at a time: the runner that holds the claim works on the mail; any
// other leaves it alone, and so never writes over what the first one stores.
class AiClaim {
public:
    AiClaim(Locked<std::set<std::string, std::less<>>>& claims, std::string_view event_id) : claims_(claims) {
        held_ = claims_.write([&](auto& ids) { return ids.emplace(event_id).second; });
        if (held_) event_id_ = event_id;
    }
    AiClaim(const AiClaim&) = delete;
    AiClaim& operator=(const AiClaim&) = delete;
    ~AiClaim() {
        if (held_) claims_.write([&](auto& ids) { ids.erase(event_id_); });
    }
    explicit operator bool() const { return held_; }

private:
    Locked<std::set<std::string, std::less<>>>& claims_;
    std::string event_id_;
    bool held_ = false;
};

bool tier_resting(const SharedAiRuntime& runtime, core::HarnessTaskType task) { return runtime.task_resting(task); }

// The step a pass would run next for the mail: its decision step, or the classification before it.
core::HarnessTaskType next_ai_task(const core::MailEvent& event) {
    return only_last_step_due(event) ? core::HarnessTaskType::ExtractDecisionItem
                                     : core::HarnessTaskType::ClassifyImportance;
}

constexpr std::string_view kDecisionFallback = "决断抽取失败回退";
constexpr std::string_view kAutoAiFailed = "自动 AI 处理失败";

}  // namespace

PelApp::AiProgressCallback PelApp::noop_ai_progress() {
    return [](const AiProgressDto&) {};
}

void PelApp::set_background_ai_progress(AiProgressCallback sink) { background_ai_progress_.set(std::move(sink)); }

AppResult<bool> PipelineSteps::extract_decision_after_classification(PelApp& app,
                                                                     const core::ProcessedMail& processed) {
    return PipelineSteps::finish_ai_for_event(app, processed.event.id);
}

AppResult<bool> PipelineSteps::finish_new_mail_ai(PelApp& app, const core::ProcessedMail& processed) {
    // Only mail the model judged as the round stored it has the step due (a rule's decision waits for the
    // batch's classification), so a round of mail the rules decided reads none of it again. A batch that
    // classified such mail since runs its decision step itself, or leaves it to the next batch.
    if (!only_last_step_due(processed.event)) return false;
    // Left to a later pass while the step's model rests.
    if (tier_resting(*app.ai_runtime_, core::HarnessTaskType::ExtractDecisionItem)) return false;
    AiClaim claim(app.ai_claims_, processed.event.id);
    if (!claim) return false;
    // New mail comes without its AI mark; with it, another runner (a batch) has finished it meanwhile.
    PELLORA_APP_TRY(stored, stored_without_bodies(*app.storage(), processed.event.id));
    if (!stored || !only_last_step_due(*stored)) return false;
    return finish_claimed_ai_for_event(app, processed.event.id);
}

AppResult<bool> PipelineSteps::finish_ai_for_event(PelApp& app, std::string_view event_id) {
    AiClaim claim(app.ai_claims_, event_id);
    if (!claim) return false;
    return finish_claimed_ai_for_event(app, event_id);
}

AppResult<bool> PipelineSteps::finish_claimed_ai_for_event(PelApp& app, std::string_view event_id) {
    auto& storage = *app.storage();
    // The extraction sees the mail's text at most, never its HTML.
    PELLORA_APP_TRY(found, storage.get_mail_event_without_html(event_id));
    // Only mail the model has judged; a rule's decision waits for the batch's classification.
    if (!found || !decision_eligible(*found) || !((found)->ai_processed_at || (found)->ai_model_used))
        return false;
    const core::MailEvent event = std::move(*found);
    auto extracted = PipelineSteps::run_decision_extraction_for_event(app, event);
    if (!extracted) {
        // Unprocessed, so the next batch runs the extraction again (the classification stands). The same
        // failure on mail after mail is audited once, with its count when it ends.
        const AppError error = std::move(extracted.error());
        // An item stored for the mail meanwhile stands, and so does the mark that came with it.
        PELLORA_APP_TRY(item, storage.find_decision_item_for_event(event.id));
        if (!item) PELLORA_APP_CHECK(write_ai_processed(storage, event.id, std::nullopt));
        PELLORA_APP_CHECK(
            app.audit_repeating_failure(storage, kDecisionFallback, kDecisionFallback, error.display(), event.id));
        return std::unexpected(error);
    }
    PELLORA_APP_CHECK(app.end_repeating_failure(storage, kDecisionFallback));
    PELLORA_APP_CHECK(
        write_ai_processed(storage, event.id, event.ai_processed_at.value_or(core::time::now())));
    return true;
}

AppResult<bool> PipelineSteps::process_event_with_ai_inner(PelApp& app, std::string_view event_id,
                                                           bool only_unprocessed) {
    AiClaim claim(app.ai_claims_, event_id);
    if (!claim) return false;
    PELLORA_APP_TRY(stored, stored_without_bodies(*app.storage(), event_id));
    // Finished by another runner since the batch listed it.
    if (only_unprocessed && stored && stored->ai_processed_at) return false;
    if (stored && only_last_step_due(*stored)) {
        // A crash or a failed call stopped the mail after its classification: only what is left runs, and
        // the model is not asked to classify it again.
        PELLORA_APP_CHECK(PipelineSteps::finish_claimed_ai_for_event(app, event_id));
    } else {
        EventBackedBodyAccessor accessor(app.storage());
        PELLORA_APP_TRY(processed, app.core_->process_event_with_ai(event_id, accessor));
        if (processed.classification_run_id) {
            PELLORA_APP_CHECK(PipelineSteps::finish_claimed_ai_for_event(app, event_id));
        } else if (processed.event.decision != core::MailDecision::Pending) {
            // Mail that a rule blocks or protects is passed without a model call; it counts as handled, so
            // that the next batch does not take it up again.
            PELLORA_APP_CHECK(write_ai_processed(*app.storage(), event_id, core::time::now()));
        }
    }
    // Reminders the mail just created go out now; a delivery failure is audited and the batch goes on.
    if (auto dispatched = NotifySteps::dispatch_due_reminders(app); !dispatched) {
        if (auto audited = PelApp::append_audit(*app.storage(), "note", "通知投递失败",
                                                dispatched.error().display(), event_id);
            !audited) {
            return std::unexpected(audited.error());
        }
    }
    return true;
}

AppResult<uint64_t> PelApp::process_unprocessed_with_ai_with_progress(const AiProgressCallback& progress) {
    auto& storage = *this->storage();
    // Each mail is read by itself when its turn comes; the list needs none of their bodies.
    PELLORA_APP_TRY(listed, storage.list_mail_events_without_ai_result_without_bodies());
    const std::vector<core::MailEvent> pending = std::move(listed);
    const uint64_t total = pending.size();

    progress(progress_record(nullptr, "queued", 0, total, total == 0, true));
    uint64_t succeeded = 0;
    uint64_t failed = 0;
    std::optional<std::string> last_failure;
    uint64_t skipped = 0;
    for (const auto& event : pending) {
        // While the model of the mail's next step rests after failures in a row, the mail waits for a
        // later pass: it is not sent to it again, and nothing is audited for it.
        if (tier_resting(*ai_runtime_, next_ai_task(event))) {
            ++skipped;
            progress(progress_record(&event, "skipped", succeeded + failed + skipped, total, false, true));
            continue;
        }
        progress(progress_record(&event, "processing", succeeded + failed + skipped, total, false, true));
        auto done = PipelineSteps::process_event_with_ai_inner(*this, event.id, true);
        if (done && !*done) {
            // Another runner had it (a sync round's follow-up, scan now) or has finished it meanwhile.
            ++skipped;
            progress(progress_record(&event, "skipped", succeeded + failed + skipped, total, false, true));
        } else if (done) {
            ++succeeded;
            progress(progress_record(&event, "succeeded", succeeded + failed + skipped, total, false, true));
        } else {
            ++failed;
            last_failure = done.error().user_text();
            progress(
                progress_record(&event, "failed", succeeded + failed + skipped, total, false, false, last_failure));
        }
    }

    if (succeeded + failed > 0) {
        const std::string emphasis = failed > 0 ? fmt::format("成功 {} 封，失败 {} 封", succeeded, failed)
                                                : fmt::format("{} 封", succeeded);
        PELLORA_APP_CHECK(append_audit_as(storage, core::AuditAction::HarnessRun, core::AuditTargetType::HarnessRun,
                                          "note", "AI 处理未处理邮件", emphasis, kAiBatchTarget));
    }
    progress(progress_record(nullptr, "completed", succeeded, total, true, failed == 0,
                             failed > 0 ? last_failure : std::nullopt));
    return succeeded;
}

AppResult<uint64_t> PipelineSteps::process_unprocessed_with_ai_if_enabled(PelApp& app,
                                                                          std::string_view source,
                                                                          std::vector<std::string>* touched) {
    bool enabled = false;
    {
        std::shared_lock lock(app.ai_runtime_->mutex);
        enabled = app.ai_runtime_->info.enabled;
    }
    if (!enabled) return uint64_t{0};
    // A mail is named once its run ended, either way: a failed run may have decided it and put it back.
    const PelApp::AiProgressCallback shown = app.background_ai_progress_.copy();
    auto note = [touched, &shown](const AiProgressDto& p) {
        if (touched && p.event_id && (p.stage == "succeeded" || p.stage == "failed"))
            touched->push_back(*p.event_id);
        if (shown) shown(p);
    };
    // A batch that fails the same way pass after pass is audited once, with its count when that changes.
    const std::string key = fmt::format("{}:{}", kAutoAiFailed, source);
    auto done = app.process_unprocessed_with_ai_with_progress(note);
    if (done) {
        PELLORA_APP_CHECK(app.end_repeating_failure(*app.storage(), key));
        return *done;
    }
    PELLORA_APP_CHECK(app.audit_repeating_failure(*app.storage(), key, kAutoAiFailed, done.error().display(), source));
    return uint64_t{0};
}

AppResult<bool> PelApp::process_event_with_ai_with_progress(std::string_view event_id,
                                                            const AiProgressCallback& progress) {
    PELLORA_APP_TRY(found, stored_without_bodies(*storage(), event_id));
    if (!found) return std::unexpected(AppError::not_found(fmt::format("event {}", event_id)));
    const core::MailEvent event = std::move(*found);

    progress(progress_record(&event, "processing", 0, 1, false, true));
    auto done = PipelineSteps::process_event_with_ai_inner(*this, event.id);
    if (!done) {
        progress(progress_record(&event, "failed", 0, 1, true, false, done.error().user_text()));
        return std::unexpected(done.error());
    }
    PELLORA_APP_CHECK(append_audit(*storage(), "note", "AI 处理邮件", event.subject, event.id));
    progress(progress_record(&event, "succeeded", 1, 1, true, true));
    return true;
}

}  // namespace pellora::app
