// Agent asks: the one door every new ask goes through, the approval asks of pending proposals, the list
// the interface shows, and the answers and dismissals with the side effects an answer carries out.
#include <algorithm>
#include <mutex>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "service/agent/labels_and_times.hpp"
#include "service/agent/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service/agent/rule_authoring.hpp"
#include "service/core/util.hpp"
#include "service/mail/steps.hpp"
#include "service/pipeline/steps.hpp"
#include "text.hpp"
#include "time.hpp"

namespace pellora::app {

namespace service {

std::string short_ask_label(std::string_view text) {
    const auto trimmed = core::text::trim(text);
    if (core::text::char_count(trimmed) <= 72) return std::string(trimmed);
    return std::string(core::text::take_chars(trimmed, 71)) + "…";
}

}  // namespace service

namespace {

bool is_open(const core::AgentAsk& ask) {
    return ask.status == core::AskStatus::Pending || ask.status == core::AskStatus::BubbleShown;
}

// Same origin variant, and for the variants with an id the same id; manual matches manual.
bool same_origin(const core::AskOrigin& a, const core::AskOrigin& b) { return a == b; }

core::ChannelPlan fitted_plan(const core::AgentAsk& ask, const UserSettings& s) {
    using core::AskKind;
    using core::AskUrgency;
    using Bubble = core::ChannelPlan::BubbleThenSentinel;
    if (ask.kind == AskKind::Clarification && ask.urgency == AskUrgency::Now)
        return Bubble{std::max<uint32_t>(s.bubble_ttl_seconds_now, 300)};
    if (ask.kind == AskKind::Nudge) {
        if (!s.bubble_for_nudges) return core::ChannelPlan::SentinelOnly{};
        if (ask.urgency == AskUrgency::Now) return Bubble{s.bubble_ttl_seconds_now};
        if (ask.urgency == AskUrgency::Today) return Bubble{s.bubble_ttl_seconds_today};
    }
    return ask.channel_plan;
}

std::optional<core::AnswerChannel> answer_channel(std::string_view text) {
    if (text == "bubble") return core::AnswerChannel::Bubble;
    if (text == "sentinel" || text == "sentinel_list") return core::AnswerChannel::SentinelList;
    if (text == "inline" || text == "inline_drawer") return core::AnswerChannel::InlineDrawer;
    if (text == "chat") return core::AnswerChannel::Chat;
    return std::nullopt;
}

// The candidate an open approval ask is about; none for any other ask.
const std::string* open_approval_candidate(const core::AgentAsk& ask) {
    const auto* origin = std::get_if<core::AskOrigin::Candidate>(&ask.origin.value);
    if (ask.kind != core::AskKind::Approval || !origin || !is_open(ask)) return nullptr;
    return &origin->id;
}

bool has_open_approval(const std::vector<core::AgentAsk>& known, const std::string& candidate_id) {
    return std::ranges::any_of(known, [&](const core::AgentAsk& ask) {
        const std::string* candidate = open_approval_candidate(ask);
        return candidate && *candidate == candidate_id;
    });
}

struct ApprovalTexts {
    std::string_view question;
    std::string_view approve;
    std::string_view dismiss;
};
constexpr ApprovalTexts kMemoryTexts{"记住「{}」？", "记住", "忽略"};
constexpr ApprovalTexts kRuleTexts{"启用规则「{}」？", "启用", "拒绝"};
constexpr ApprovalTexts kAssignmentTexts{"创建嘱托「{}」？", "创建", "忽略"};

AppResult<core::AgentAsk> approval_ask(const std::string& candidate_id, const std::string& label_source,
                                       const ApprovalTexts& texts) {
    const std::string label = service::short_ask_label(label_source);
    std::vector<core::ContextRef> refs{{core::ContextKind::Candidate, candidate_id, label_source}};
    std::vector<core::AskOption> options{
        {"approve", std::string(texts.approve), core::SideEffect::ApproveCandidate{candidate_id}},
        {"dismiss", std::string(texts.dismiss), core::SideEffect::DismissCandidate{candidate_id}},
    };
    return lift(core::AgentAsk::create(core::AskKind::Approval, core::AskUrgency::Whenever,
                                       fmt::format(fmt::runtime(texts.question), label), std::move(refs),
                                       std::move(options), core::AskOrigin::Candidate{candidate_id}, std::nullopt));
}

// The stored ask with this id; NotFound "agent ask {id}".
AppResult<core::AgentAsk> find_agent_ask(core::CoreStorage& storage, std::string_view id) {
    PELLORA_APP_TRY(found, storage.get_agent_ask(id));
    if (!found) return std::unexpected(AppError::not_found(fmt::format("agent ask {}", id)));
    return std::move(*found);
}

// Stores a new ask (its channel plan already fitted), superseding the open asks of `open` with the same
// kind and origin; `open` is the store's open asks, read under the ask lock, and is kept up to date.
AppResult<void> store_superseding_open_asks(core::CoreStorage& storage, const core::AgentAsk& ask,
                                            std::vector<core::AgentAsk>& open) {
    for (auto& older : open) {
        if (older.id == ask.id || older.kind != ask.kind || !same_origin(older.origin, ask.origin) || !is_open(older))
            continue;
        older.status = core::AskStatus::Superseded;
        if (auto r = lift(storage.upsert_agent_ask(older)); !r) return r;
    }
    return lift(storage.upsert_agent_ask(ask));
}

}  // namespace

AppResult<void> PelApp::save_new_agent_ask(core::AgentAsk ask) {
    ask.channel_plan = fitted_plan(ask, user_settings_.copy());
    auto& storage = *core_->storage();
    std::lock_guard lock(ask_lock_);
    // Only an open ask is superseded: the answered ones are not read.
    PELLORA_APP_TRY(stored, storage.list_open_agent_asks());
    return store_superseding_open_asks(storage, ask, stored);
}

AppResult<uint64_t> AgentSteps::ensure_candidate_agent_asks(PelApp& app,
                                                            std::vector<std::string>* created_ids) {
    auto& storage = *app.core_->storage();
    // One pass at a time: two passes at once would both find a candidate without its ask.
    std::lock_guard lock(app.ask_lock_);
    // A pass over the same content as one that changed nothing would change nothing. The mark is read
    // before the pass, so that a write while it runs makes the next mark differ.
    auto mark = storage.content_mark();
    if (mark && app.candidate_asks_settled_ == *mark) return 0;
    app.candidate_asks_settled_.reset();
    // What a pass reads is the open asks and the pending candidates, not the answered and reviewed ones
    // that pile up over the years.
    PELLORA_APP_TRY(known, storage.list_open_agent_asks());
    uint64_t created = 0;
    bool superseded = false;
    auto ask_for = [&](const std::string& id, const std::string& label,
                       const ApprovalTexts& texts) -> AppResult<void> {
        if (has_open_approval(known, id)) return {};
        PELLORA_APP_TRY(ask, approval_ask(id, label, texts));
        ask.channel_plan = fitted_plan(ask, app.user_settings_.copy());
        // `known` is what save_new_agent_ask would read again: the open asks, under the same lock.
        if (auto saved = store_superseding_open_asks(storage, ask, known); !saved) return saved;
        if (created_ids) created_ids->push_back(ask.id);
        known.push_back(std::move(ask));
        ++created;
        return {};
    };

    PELLORA_APP_TRY(memory, storage.list_memory_candidates_with_status(core::MemoryCandidateStatus::Pending));
    for (const auto& c : memory)
        if (c.status == core::MemoryCandidateStatus::Pending)
            PELLORA_APP_CHECK(ask_for(c.id, c.title, kMemoryTexts));
    PELLORA_APP_TRY(rules, storage.list_rule_candidates_with_status(core::RuleCandidateStatus::Pending));
    // A candidate without criteria could not be approved from its ask; it waits in the rules screen to be
    // edited instead of asking again after every refused approval.
    for (const auto& c : rules)
        if (c.status == core::RuleCandidateStatus::Pending && rule_authoring::has_criteria(c.draft))
            PELLORA_APP_CHECK(ask_for(c.id, c.draft.source_utterance, kRuleTexts));
    PELLORA_APP_TRY(assignments,
                    storage.list_assignment_candidates(core::AssignmentCandidateStatus::Pending));
    for (const auto& c : assignments) PELLORA_APP_CHECK(ask_for(c.id, c.draft.title, kAssignmentTexts));

    // An approval ask whose candidate is no longer pending (reviewed on its screen, expired, gone) can no
    // longer be answered as it reads: approving fails and dismissing would reject what was approved. It
    // is closed as superseded by that review.
    std::set<std::string_view> pending;
    for (const auto& c : memory) pending.insert(c.id);
    for (const auto& c : rules) pending.insert(c.id);
    for (const auto& c : assignments) pending.insert(c.id);
    for (auto& ask : known) {
        const std::string* candidate = open_approval_candidate(ask);
        if (!candidate || pending.contains(*candidate)) continue;
        ask.status = core::AskStatus::Superseded;
        PELLORA_APP_CHECK(storage.upsert_agent_ask(ask));
        superseded = true;
    }
    if (created == 0 && !superseded && mark) app.candidate_asks_settled_ = *mark;
    return created;
}

namespace {

// A closed ask shows while its answer (without one, its bubble; without that, its creation) is at or
// after this; every one shows when the time lies before the earliest instant.
std::optional<Timestamp> closed_asks_shown_since(const UserSettings& settings, Timestamp now) {
    const uint32_t days = std::max<uint32_t>(settings.auto_archive_answered_after_days, 1);
    auto since = now.sub_seconds(static_cast<int64_t>(days) * 86400);
    if (!since) return std::nullopt;
    return *since;
}

}  // namespace

bool AgentSteps::should_show_agent_ask(const PelApp& app, const core::AgentAsk& ask, Timestamp now) {
    if (is_open(ask)) return true;
    const Timestamp reference = ask.answered_at       ? *ask.answered_at
                                : ask.bubble_shown_at ? *ask.bubble_shown_at
                                                      : ask.created_at;
    auto since = closed_asks_shown_since(app.user_settings_.copy(), now);
    return !since || reference >= *since;
}

AppResult<std::vector<AgentAskDto>> PelApp::list_agent_asks() {
    PELLORA_APP_CHECK(AgentSteps::ensure_candidate_agent_asks(*this));
    return AgentSteps::read_shown_agent_asks(*this, *core_->storage(), core::time::now());
}

AppResult<std::vector<AgentAskDto>> AgentSteps::read_shown_agent_asks(const PelApp& app,
                                                                      core::CoreStorage& storage,
                                                                      Timestamp now) {
    // The store leaves out the closed asks older than the window, which would not show.
    auto since = closed_asks_shown_since(app.user_settings_.copy(), now);
    PELLORA_APP_TRY(
        asks, since ? storage.list_agent_asks_open_or_since(*since) : storage.list_agent_asks(std::nullopt));
    return AgentSteps::shown_agent_asks(app, asks, now);
}

std::vector<AgentAskDto> AgentSteps::shown_agent_asks(const PelApp& app, std::span<const core::AgentAsk> asks,
                                                      Timestamp now) {
    constexpr size_t kShown = 120;
    std::vector<AgentAskDto> out;
    for (const auto& ask : asks) {
        if (out.size() >= kShown) break;
        if (AgentSteps::should_show_agent_ask(app, ask, now)) out.push_back(AgentAskDto::from(ask));
    }
    return out;
}

AppResult<AgentAskDto> PelApp::answer_agent_ask(std::string_view id, std::string_view option_key,
                                                std::optional<std::string> note, std::string_view answered_via) {
    auto& storage = *core_->storage();
    // Held from the read of the ask to its write: a second answer, a dismissal or an expiry waits and
    // then sees the answer, so the side effect never runs twice.
    std::lock_guard lock(ask_lock_);
    PELLORA_APP_TRY(found, find_agent_ask(storage, id));
    core::AgentAsk ask = std::move(found);

    core::SideEffect effect;
    auto option = std::ranges::find(ask.options, option_key, &core::AskOption::key);
    if (option != ask.options.end())
        effect = option->side_effect;
    else if (!(ask.options.empty() && option_key == "ack"))
        return std::unexpected(AppError::validation("该回应选项不存在"));

    // Both refusals come before the side effect, so a refused answer changes nothing.
    auto channel = answer_channel(answered_via);
    if (!channel) return std::unexpected(AppError::validation(fmt::format("unknown answer channel {}", answered_via)));
    if (!ask.can_be_answered())
        return std::unexpected(AppError(core::CoreError::validation("agent ask is already terminal")));

    PELLORA_APP_CHECK(AgentSteps::run_ask_side_effect(*this, effect));
    if (auto answered = lift(ask.answer({std::string(option_key), std::move(note), *channel})); !answered)
        return std::unexpected(answered.error());
    PELLORA_APP_CHECK(storage.upsert_agent_ask(ask));
    return AgentAskDto::from(ask);
}

AppResult<AgentAskDto> PelApp::dismiss_agent_ask(std::string_view id) {
    auto& storage = *core_->storage();
    std::lock_guard lock(ask_lock_);
    PELLORA_APP_TRY(found, find_agent_ask(storage, id));
    core::AgentAsk ask = std::move(found);
    if (is_open(ask) || ask.status == core::AskStatus::Dismissed) ask.status = core::AskStatus::Dismissed;
    PELLORA_APP_CHECK(storage.upsert_agent_ask(ask));
    return AgentAskDto::from(ask);
}

AppResult<std::vector<std::string>> AgentSteps::maintain_agent_asks(PelApp& app, Timestamp now) {
    auto& storage = *app.core_->storage();
    std::lock_guard lock(app.ask_lock_);
    // Only an open ask falls back to the list or expires.
    PELLORA_APP_TRY(asks, storage.list_open_agent_asks());
    std::vector<std::string> changed;
    for (auto& ask : asks) {
        const core::AskStatus listed = ask.status;
        const auto* bubble = std::get_if<core::ChannelPlan::BubbleThenSentinel>(&ask.channel_plan.value);
        if (bubble && ask.status == core::AskStatus::BubbleShown && ask.bubble_shown_at &&
            now.seconds_since(*ask.bubble_shown_at) >= static_cast<int64_t>(bubble->bubble_ttl_seconds)) {
            ask.status = core::AskStatus::Pending;
            ask.channel_plan = core::ChannelPlan::SentinelOnly{};
        }
        ask.expire(now);
        if (ask.status == listed) continue;
        PELLORA_APP_CHECK(storage.upsert_agent_ask(ask));
        changed.push_back(ask.id);
    }
    return changed;
}

namespace {

template <class Approve>
AppResult<void> discard_value(Approve&& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

}  // namespace

AppResult<void> AgentSteps::run_ask_side_effect(PelApp& app, const core::SideEffect& effect) {
    using SE = core::SideEffect;
    auto& storage = *app.core_->storage();
    auto find_candidate_kind = [&](const std::string& id) -> AppResult<int> {
        PELLORA_APP_TRY(memory, storage.get_memory_candidate(id));
        if (memory) return 0;
        PELLORA_APP_TRY(rule, storage.get_rule_candidate(id));
        if (rule) return 1;
        PELLORA_APP_TRY(assignment, storage.get_assignment_candidate(id));
        if (assignment) return 2;
        return std::unexpected(AppError::not_found(fmt::format("candidate {}", id)));
    };
    auto load_assignment = [&](const std::string& id) -> AppResult<core::UserAssignment> {
        PELLORA_APP_TRY(found, storage.get_user_assignment(id));
        if (!found) return std::unexpected(AppError::not_found(fmt::format("assignment {}", id)));
        return std::move(*found);
    };

    return std::visit(
        [&](const auto& e) -> AppResult<void> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, SE::None> || std::is_same_v<T, SE::OpenDeepLink>) {
                return {};
            } else if constexpr (std::is_same_v<T, SE::ApproveCandidate>) {
                PELLORA_APP_TRY(kind, find_candidate_kind(e.candidate_id));
                if (kind == 0) return app.approve_memory_candidate(e.candidate_id);
                if (kind == 1) return discard_value(app.approve_rule_candidate(e.candidate_id, std::nullopt));
                return discard_value(app.approve_assignment_candidate(e.candidate_id));
            } else if constexpr (std::is_same_v<T, SE::DismissCandidate>) {
                PELLORA_APP_TRY(kind, find_candidate_kind(e.candidate_id));
                if (kind == 0) return app.reject_memory_candidate(e.candidate_id);
                if (kind == 1) return discard_value(app.reject_rule_candidate(e.candidate_id));
                return discard_value(app.reject_assignment_candidate(e.candidate_id));
            } else if constexpr (std::is_same_v<T, SE::ResolveDecisionItem>) {
                return discard_value(PipelineSteps::update_decision_item_status(
                    app, e.decision_id, core::DecisionStatus::Resolved));
            } else if constexpr (std::is_same_v<T, SE::DismissDecisionItem>) {
                return discard_value(PipelineSteps::update_decision_item_status(
                    app, e.decision_id, core::DecisionStatus::Dismissed));
            } else if constexpr (std::is_same_v<T, SE::SnoozeWakeup>) {
                PELLORA_APP_TRY(found, storage.get_agent_wakeup(e.wakeup_id));
                if (!found)
                    return std::unexpected(AppError::not_found(fmt::format("wakeup {}", e.wakeup_id)));
                core::AgentWakeup wakeup = std::move(*found);
                wakeup.wake_at = e.until;
                wakeup.status = core::WakeupStatus::Pending;
                wakeup.fired_at.reset();
                wakeup.last_error.reset();
                return lift(storage.upsert_agent_wakeup(wakeup));
            } else if constexpr (std::is_same_v<T, SE::CompleteAssignment>) {
                PELLORA_APP_TRY(a, load_assignment(e.id));
                a.complete(std::nullopt, "用户通过 AgentAsk 标记完成");
                return lift(storage.upsert_user_assignment(a));
            } else if constexpr (std::is_same_v<T, SE::RescheduleAssignment>) {
                PELLORA_APP_TRY(a, load_assignment(e.id));
                a.status = core::AssignmentStatus::Active;
                a.append_history(core::AssignmentEventKind::ActionExecuted, std::nullopt,
                                 "用户重排嘱托检查时间");
                if (auto r = lift(storage.upsert_user_assignment(a)); !r) return r;
                // A check the user asked for in a minute runs in a minute: the gap is never longer than
                // the delay the user chose.
                const auto gap = service::assignment_check_gap(e.until.seconds_since(core::time::now()));
                auto wakeup = core::AgentWakeup::deterministic(
                    core::WakeupKind::AssignmentCheck, core::WakeupTargetKind::Assignment, a.id, e.until,
                    "assignment rescheduled by user", gap);
                return lift(storage.upsert_agent_wakeup(wakeup));
            } else if constexpr (std::is_same_v<T, SE::DismissAssignment>) {
                PELLORA_APP_TRY(a, load_assignment(e.id));
                a.status = core::AssignmentStatus::Dismissed;
                a.append_history(core::AssignmentEventKind::StatusChanged, std::nullopt,
                                 "用户通过 AgentAsk 取消嘱托");
                return lift(storage.upsert_user_assignment(a));
            } else if constexpr (std::is_same_v<T, SE::GrantBodyAccessOnce>) {
                return MailSteps::grant_body_access_once(app, e.session_id, e.scope, e.target);
            } else {
                static_assert(std::is_same_v<T, SE::GrantBodyAccessAlways>);
                return AgentSteps::grant_body_access_always(app, e.session_id, e.scope, e.target);
            }
        },
        effect.value);
}

AppResult<void> AgentSteps::grant_body_access_always(PelApp& app, std::string_view session_id,
                                                     std::string_view scope, std::string_view target) {
    if (auto once = MailSteps::grant_body_access_once(app, session_id, scope, target); !once) return once;
    auto& storage = *app.core_->storage();
    std::string identity;
    if (scope == "event") {
        PELLORA_APP_TRY(event, storage.get_mail_event(target));
        if (!event) return std::unexpected(AppError::not_found(fmt::format("mail event {}", target)));
        identity = service::sender_identity((event)->sender);
    } else {
        identity = service::sender_identity(target);
    }
    PELLORA_APP_TRY(rules, storage.list_mail_rules());
    if (service::has_ai_judge_rule_for_sender(rules, identity)) return {};
    core::RulePredicate predicate;
    predicate.sender = identity;
    auto rule = core::MailRule::with_predicate(core::RuleType::Allow, identity, std::move(predicate),
                                               core::RuleAction::AiJudge, 90);
    rule.source_utterance = "正文授权创建";
    if (auto saved = lift(storage.save_mail_rule(rule)); !saved) return saved;
    return PelApp::append_audit(storage, "note", "已创建正文深读规则", identity, rule.id);
}

}  // namespace pellora::app
