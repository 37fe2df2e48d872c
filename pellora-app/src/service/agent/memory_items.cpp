// The service side of the agent's memory: hand-written notes, archiving, the user's verdict on proposed
// items, the pending list, the notification-response aggregator run once a tick, and the lenient
// readers of memory words that the chat tools use.
#include <fmt/format.h>

#include "memory_aggregator.hpp"
#include "pel_core.hpp"
#include "service/agent/labels_and_times.hpp"
#include "service/agent/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "service/views/memories.hpp"
#include "text.hpp"
#include "time.hpp"

namespace pellora::app {

namespace service {

AppResult<core::MemoryKind> parse_memory_kind(std::string_view text) {
    using K = core::MemoryKind;
    const std::string w = core::text::ascii_lowercase(core::text::trim(text));
    if (w == "contact") return K::Contact;
    if (w == "project") return K::Project;
    if (w == "commitment") return K::Commitment;
    if (w == "todo") return K::Todo;
    if (w == "risk") return K::Risk;
    if (w == "preference") return K::Preference;
    // The second spelling catches "RuleHint", which has become "rulehint" by the time it is
    // compared.
    if (w == "rule_hint" || w == "rulehint") return K::RuleHint;
    if (w == "focus_link_correction") return K::FocusLinkCorrection;
    return std::unexpected(AppError::validation(fmt::format("未知 memory kind: {}", w)));
}

// Reads its word as parse_memory_kind does, so "CreateTask" and "create_task" give the same
// action, and an unknown word is an error rather than a default.
AppResult<core::ProposedMemoryAction> parse_memory_action(std::string_view text) {
    using A = core::ProposedMemoryAction;
    const std::string w = core::text::ascii_lowercase(core::text::trim(text));
    if (w == "remember") return A::Remember;
    if (w == "create_task" || w == "createtask") return A::CreateTask;
    if (w == "create_rule_hint" || w == "createrulehint") return A::CreateRuleHint;
    if (w == "ignore") return A::Ignore;
    return std::unexpected(AppError::validation(fmt::format("未知 memory action: {}", w)));
}

}  // namespace service

namespace {

constexpr std::string_view kAggregatorTarget = "aggregator:notify_response_v1";

std::optional<core::MemoryKind> hand_written_kind(std::string_view kind) {
    using K = core::MemoryKind;
    if (kind == "contact") return K::Contact;
    if (kind == "project") return K::Project;
    if (kind == "commitment") return K::Commitment;
    if (kind == "todo") return K::Todo;
    if (kind == "risk") return K::Risk;
    return std::nullopt;
}

}  // namespace

// Title and kind are checked before anything is built or stored. The note then goes in as an
// active item at once, without passing through the pending candidates.
AppResult<std::string> PelApp::add_memory_note(const MemoryDraftDto& draft) {
    const auto title = core::text::trim(draft.title);
    if (title.empty()) return std::unexpected(AppError::validation("记忆内容不能为空"));
    const auto kind_text = core::text::trim(draft.kind);
    auto kind = hand_written_kind(kind_text);
    if (!kind) return std::unexpected(AppError::validation(fmt::format("未知记忆类型：{}", kind_text)));

    const Timestamp now = core::time::now();
    core::MemoryItem item;
    item.id = core::time::new_id("memory");
    item.kind = *kind;
    item.title = std::string(title);
    item.summary = util::value_or(draft.detail.value_or(""), "手动记录");
    item.scope = core::MemoryScope::Global;
    // The due text is kept as the scope value even when it is no timestamp; only text that parses
    // as RFC 3339 also sets due_at further down. So "Friday" is kept as text with no due time,
    // while "2030-01-02T09:00:00Z" fills both fields.
    item.scope_value = draft.due ? util::non_empty(*draft.due) : std::nullopt;
    item.sensitivity = core::MemorySensitivity::Normal;
    // No mail and no run stands behind a hand-written note, so this fixed word fills both source
    // ids.
    item.source_event_id = "manual";
    item.source_run_id = "manual";
    item.confidence = 1.0f;
    item.approved_by_user = true;
    item.status = core::MemoryStatus::Active;
    if (item.scope_value)
        if (auto due = Timestamp::parse_rfc3339(*item.scope_value)) item.due_at = *due;
    item.created_at = now;
    item.updated_at = now;

    auto& storage = *core_->storage();
    PELLORA_APP_CHECK(storage.insert_memory_item(item));
    PELLORA_APP_CHECK(append_audit(storage, "note", "新增手动记忆", item.title, item.id));
    return item.id;
}

AppResult<void> PelApp::archive_memory_item(std::string_view id) {
    PELLORA_APP_TRY(item, core_->archive_memory_item(id));
    return append_audit(*core_->storage(), "note", "归档记忆", item.title, item.id);
}

// The audit entry takes its title and id from the item the core returns, not from the id passed
// in.
AppResult<void> PelApp::approve_memory_candidate(std::string_view id) {
    PELLORA_APP_TRY(item, core_->approve_memory_candidate(id, std::nullopt));
    return append_audit(*core_->storage(), "note", "批准记忆候选", item.title, item.id);
}

AppResult<void> PelApp::reject_memory_candidate(std::string_view id) {
    PELLORA_APP_TRY(candidate, core_->reject_memory_candidate(id));
    return append_audit(*core_->storage(), "note", "驳回记忆候选", candidate.title, candidate.id);
}

AppResult<std::vector<MemoryCandidateDto>> PelApp::list_pending_memory_candidates() {
    auto& storage = *core_->storage();
    // The pending candidates and only their own mail, without bodies: not every stored mail.
    PELLORA_APP_TRY(candidates,
                    storage.list_memory_candidates_with_status(core::MemoryCandidateStatus::Pending));
    // The mail ids are copied here because the last loop moves the candidates away. Two candidates
    // from one mail put its id in the list twice.
    std::vector<std::string> sources;
    for (const auto& c : candidates) sources.push_back(c.event_id);
    PELLORA_APP_TRY(events, storage.list_mail_events_by_id_without_bodies(sources));
    std::vector<MemoryCandidateDto> out;
    for (auto& c : candidates) out.push_back(views::memory_candidate_dto_from_storage(std::move(c), events));
    return out;
}

// Returns how many candidates the pass created. A failed aggregation becomes an audit note and a
// count of 0, so it does not stop the caller; only a failed audit write comes back as an error.
AppResult<uint64_t> AgentSteps::recompute_notify_signal_memory(PelApp& app) {
    auto& storage = *app.core_->storage();
    const auto config = core::AggregatorConfig::default_config();
    const Timestamp now = core::time::now();
    const Timestamp cutoff = core::notify_signal_cutoff(config, now);
    // The same rows, read again, would propose nothing again: they are the rows of a pass that proposed
    // nothing when nothing was written since and the window has not moved past any of them. The mark is
    // read before the pass, so that a write while it runs makes the next mark differ.
    auto mark = storage.content_mark();
    // A pass is skipped only for an equal mark and a cutoff within the settled range. Settled at
    // cutoff 10:00 with inputs kept until 14:00, a cutoff of 12:00 skips and 14:01 runs again. A
    // cutoff of 09:00, after the clock was set back, runs too, since the window then reaches older
    // rows. Without a mark the pass runs.
    if (mark && app.notify_signals_settled_.read([&](const auto& settled) {
            return settled && settled->mark == *mark && settled->cutoff <= cutoff &&
                   cutoff <= settled->inputs_kept_until;
        }))
        return 0;
    // Cleared before the pass, so that one that fails or creates something leaves no settled state
    // and the next call reads the rows again.
    app.notify_signals_settled_.set(std::nullopt);
    Timestamp kept_until;
    auto counts = core::aggregate_notify_signals(storage, config, now, &kept_until);
    // All three conditions are needed: the pass succeeded, created nothing, and had a mark from
    // before it began. The cutoff and kept_until stored here are the bounds that the skip test
    // above compares with.
    if (counts && counts->created == 0 && mark)
        app.notify_signals_settled_.set(PelApp::SettledNotifySignals{*mark, cutoff, kept_until});
    if (!counts) {
        PELLORA_APP_CHECK(PelApp::append_audit(storage, "note", "通知响应聚合失败",
                                               AppError(counts.error()).display(), kAggregatorTarget));
        return 0;
    }
    // A pass without new candidates writes no audit entry, so repeated quiet passes do not fill
    // the log.
    if (counts->created == 0) return 0;
    if (auto a = PelApp::append_audit(
            storage, "note", "通知响应聚合",
            fmt::format("新增候选 {} 个，扫描 {} 维度", counts->created, counts->groups), kAggregatorTarget);
        !a)
        return std::unexpected(a.error());
    return counts->created;
}

}  // namespace pellora::app
