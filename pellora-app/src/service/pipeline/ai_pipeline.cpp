#include "service/pipeline/ai_pipeline.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core.hpp"
#include "service/core/pel_app.hpp"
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
    return (event.decision == core::MailDecision::Important || event.decision == core::MailDecision::Normal) &&
           event.ai_processed_at.has_value();
}

}  // namespace

core::CoreResult<std::optional<core::MailBodyView>> EventBackedBodyAccessor::view(std::string_view event_id,
                                                                                  core::HarnessAccessLevel level) {
    auto event = store_->get_mail_event(event_id);
    if (!event) return std::unexpected(event.error());
    if (!*event) return std::optional<core::MailBodyView>{};
    const core::MailEvent& e = **event;
    core::MailBody body{e.body_text, e.body_html, e.body_preview, e.body_images, {}};
    return std::optional<core::MailBodyView>(body.to_view(level));
}

PelApp::AiProgressCallback PelApp::noop_ai_progress() {
    return [](const AiProgressDto&) {};
}

AppResult<bool> PelApp::extract_decision_after_classification(const core::ProcessedMail& processed) {
    const core::MailEvent& event = processed.event;
    if (!decision_eligible(event)) return false;
    auto extracted = run_decision_extraction_for_event(event);
    if (extracted) return true;

    // Back to unprocessed, so the next batch gives the mail its whole AI treatment again.
    const AppError error = std::move(extracted.error());
    core::MailEvent rolled_back = event;
    rolled_back.ai_processed_at.reset();
    rolled_back.updated_at = core::time::now();
    auto& storage = *this->storage();
    if (auto stored = storage.update_mail_event(rolled_back); !stored) return std::unexpected(AppError(stored.error()));
    if (auto audited = append_audit(storage, "note", "决断抽取失败回退", error.display(), event.id); !audited)
        return std::unexpected(audited.error());
    return std::unexpected(error);
}

AppResult<bool> PelApp::process_event_with_ai_inner(std::string_view event_id) {
    EventBackedBodyAccessor accessor(storage());
    auto processed = core_->process_event_with_ai(event_id, accessor);
    if (!processed) return std::unexpected(AppError(processed.error()));

    auto reloaded = storage()->get_mail_event(event_id);
    if (!reloaded) return std::unexpected(AppError(reloaded.error()));
    // Mail that a rule blocks or protects is passed without a model call; it counts as handled, so that
    // the next batch does not take it up again.
    if (*reloaded && !processed->duplicate && !(*reloaded)->ai_processed_at) {
        (*reloaded)->ai_processed_at = core::time::now();
        (*reloaded)->updated_at = *(*reloaded)->ai_processed_at;
        if (auto stored = storage()->update_mail_event(**reloaded); !stored)
            return std::unexpected(AppError(stored.error()));
    }
    if (*reloaded) {
        core::ProcessedMail after;
        after.event = std::move(**reloaded);
        after.rule_decision = std::move(processed->rule_decision);
        after.classification_run_id = std::move(processed->classification_run_id);
        if (auto decided = extract_decision_after_classification(after); !decided)
            return std::unexpected(decided.error());
    }
    // Reminders the mail just created go out now; a delivery failure is audited and the batch goes on.
    if (auto dispatched = dispatch_due_reminders(); !dispatched) {
        if (auto audited = append_audit(*storage(), "note", "通知投递失败", dispatched.error().display(), event_id);
            !audited) {
            return std::unexpected(audited.error());
        }
    }
    return true;
}

AppResult<uint64_t> PelApp::process_unprocessed_with_ai_with_progress(const AiProgressCallback& progress) {
    auto& storage = *this->storage();
    auto listed = storage.list_mail_events_without_ai_result();
    if (!listed) return std::unexpected(AppError(listed.error()));
    const std::vector<core::MailEvent> pending = std::move(*listed);
    const uint64_t total = pending.size();

    progress(progress_record(nullptr, "queued", 0, total, total == 0, true));
    uint64_t succeeded = 0;
    uint64_t failed = 0;
    std::optional<std::string> last_failure;
    for (const auto& event : pending) {
        progress(progress_record(&event, "processing", succeeded + failed, total, false, true));
        auto done = process_event_with_ai_inner(event.id);
        if (done) {
            ++succeeded;
            progress(progress_record(&event, "succeeded", succeeded + failed, total, false, true));
        } else {
            ++failed;
            last_failure = done.error().display();
            progress(progress_record(&event, "failed", succeeded + failed, total, false, false, last_failure));
        }
    }

    if (succeeded + failed > 0) {
        const std::string emphasis = failed > 0 ? fmt::format("成功 {} 封，失败 {} 封", succeeded, failed)
                                                : fmt::format("{} 封", succeeded);
        if (auto audited = append_audit(storage, "note", "AI 处理未处理邮件", emphasis, kAiBatchTarget); !audited)
            return std::unexpected(audited.error());
    }
    progress(progress_record(nullptr, "completed", succeeded, total, true, failed == 0,
                             failed > 0 ? last_failure : std::nullopt));
    return succeeded;
}

AppResult<uint64_t> PelApp::process_unprocessed_with_ai_if_enabled(std::string_view source) {
    bool enabled = false;
    {
        std::shared_lock lock(ai_runtime_->mutex);
        enabled = ai_runtime_->info.enabled;
    }
    if (!enabled) return uint64_t{0};
    auto done = process_unprocessed_with_ai_with_progress(noop_ai_progress());
    if (done) return *done;
    if (auto audited = append_audit(*storage(), "note", "自动 AI 处理失败", done.error().display(), source); !audited)
        return std::unexpected(audited.error());
    return uint64_t{0};
}

AppResult<bool> PelApp::process_event_with_ai_with_progress(std::string_view event_id,
                                                            const AiProgressCallback& progress) {
    auto found = storage()->get_mail_event(event_id);
    if (!found) return std::unexpected(AppError(found.error()));
    if (!*found) return std::unexpected(AppError::not_found(fmt::format("event {}", event_id)));
    const core::MailEvent event = std::move(**found);

    progress(progress_record(&event, "processing", 0, 1, false, true));
    auto done = process_event_with_ai_inner(event.id);
    if (!done) {
        progress(progress_record(&event, "failed", 0, 1, true, false, done.error().display()));
        return std::unexpected(done.error());
    }
    if (auto audited = append_audit(*storage(), "note", "AI 处理邮件", event.subject, event.id); !audited)
        return std::unexpected(audited.error());
    progress(progress_record(&event, "succeeded", 1, 1, true, true));
    return true;
}

}  // namespace pellora::app
