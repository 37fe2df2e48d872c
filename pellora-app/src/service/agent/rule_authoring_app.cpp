// Rules through the service: a sentence parsed into a candidate, the rule form and its import, switching
// and listing rules, reviewing candidates, and the rules proposed from the first mail a user has.
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audit.hpp"
#include "fingerprint.hpp"
#include "harness_service.hpp"
#include "service/agent/candidate_review.hpp"
#include "service/agent/steps.hpp"
#include "service/core/model_route.hpp"
#include "service/core/pel_app.hpp"
#include "service/agent/rule_authoring.hpp"
#include "service/core/util.hpp"
#include "service/views/rules.hpp"
#include "text.hpp"

namespace pellora::app {

namespace text = core::text;

namespace {

nlohmann::json opt_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

AppResult<ParsedRuleCandidateRun> AgentSteps::run_rule_parse_route(
    PelApp& app, RuntimeModelRoute route, std::string_view utterance,
    std::span<const core::MailboxAccount> accounts) {
    RuleParseFingerprint fp;
    fp.utterance = std::string(utterance);
    for (const auto& a : accounts) fp.mailbox_ids.push_back(a.id);
    PELLORA_APP_TRY(hash, core::harness::fingerprint(fp));

    core::HarnessRequest request;
    request.event_id = std::string(kRuleAuthoringEventId);
    request.input_hash = std::move(hash);
    request.output_schema = std::string(kRuleCandidateSchemaId);
    request.budget_ms = kRuleParseBudgetMs;
    request.access_level = core::HarnessAccessLevel::Metadata;
    request.task_type = core::HarnessTaskType::ParseRule;

    const RuntimeModelEndpoint endpoint = route.endpoint;
    const std::string sentence(utterance);
    const std::vector<core::MailboxAccount> mailboxes(accounts.begin(), accounts.end());
    auto body = [endpoint, sentence, mailboxes]() -> core::CoreResult<RuleParseHarnessOutput> {
        auto output = rule_authoring::parse_rule_with_runtime_endpoint(endpoint, sentence, mailboxes);
        if (!output) return output;
        if (auto valid = rule_authoring::validate_rule_parse_output(output->draft); !valid)
            return std::unexpected(valid.error());
        return output;
    };
    core::HarnessService harness(app.storage());
    PELLORA_APP_TRY(outcome,
                    model_route::run_on_route(harness, *app.ai_runtime_, std::move(request), route, body));
    if (outcome.is_reused())
        return ParsedRuleCandidateRun{std::move(outcome.run),
                                      rule_authoring::parse_rule_utterance_heuristic(utterance, accounts)};
    core::HarnessRun run = std::move(outcome.run);
    RuleParseHarnessOutput output = std::move(*outcome.output);
    rule_authoring::apply_rule_parse_cost(run.cost, endpoint.provider, endpoint.model, output, utterance, accounts);
    PELLORA_APP_CHECK(model_route::store_routed_run(*app.storage(), *app.ai_runtime_, run, endpoint.tier));
    return ParsedRuleCandidateRun{std::move(run), std::move(output.draft)};
}

AppResult<ParsedRuleCandidateRun> AgentSteps::parse_rule_sentence(PelApp& app, std::string_view utterance_in) {
    PELLORA_APP_TRY(utterance, util::required(utterance_in, "规则描述"));
    auto& store = *app.storage();
    PELLORA_APP_TRY(accounts, store.list_mailbox_accounts());

    const auto pause = [&](AppError error) -> AppError {
        if (auto r = PelApp::append_audit(store, "protect", "规则解析暂停", error.display(), "parse-rule"); !r) return r.error();
        return error;
    };
    auto route = app.ai_runtime_->select_route(core::HarnessTaskType::ParseRule);
    if (!route) return std::unexpected(pause(route.error()));
    const core::TaskPolicy policy = route->route.policy;

    auto result = AgentSteps::run_rule_parse_route(app, *route, utterance, accounts);
    if (!result) {
        std::optional<AppResult<RuntimeModelRoute>> fallback;
        const std::string code(util::error_code_for_app(result.error()));
        if (policy.tier == core::ModelTier::Capable && policy.allow_degrade)
            fallback = app.ai_runtime_->forced_route(core::HarnessTaskType::ParseRule, core::ModelTier::Fast,
                                                 core::ModelTier::Capable, code, std::nullopt);
        else if (policy.tier == core::ModelTier::Fast && policy.allow_escalate)
            fallback = app.ai_runtime_->forced_route(core::HarnessTaskType::ParseRule, core::ModelTier::Capable,
                                                 std::nullopt, std::nullopt, std::nullopt);
        if (!fallback) return std::unexpected(pause(result.error()));
        if (!*fallback) return std::unexpected(fallback->error());
        result = AgentSteps::run_rule_parse_route(app, **fallback, utterance, accounts);
        if (!result) return std::unexpected(result.error());
    }

    // An unsure answer from the fast tier is asked once more of the capable tier.
    if (result->draft.parser_confidence < 0.5f && policy.allow_escalate &&
        result->run.cost.tier_used == core::ModelTier::Fast) {
        auto capable = app.ai_runtime_->forced_route(core::HarnessTaskType::ParseRule, core::ModelTier::Capable,
                                                 std::nullopt, std::nullopt, result->run.id);
        if (capable) {
            auto escalated = AgentSteps::run_rule_parse_route(app, *capable, utterance, accounts);
            if (escalated) result = std::move(escalated);
        }
    }

    return std::move(*result);
}

AppResult<RuleCandidateDto> AgentSteps::store_parsed_rule_candidate(PelApp& app,
                                                                    const ParsedRuleCandidateRun& parsed) {
    auto& store = *app.storage();
    const core::HarnessRun& run = parsed.run;
    core::RuleCandidate candidate = core::RuleCandidate::from_draft(run.id, parsed.draft);
    PELLORA_APP_CHECK(store.insert_rule_candidate(candidate));
    auto details = AgentSteps::candidate_parse_audit("解析规则候选", "parse_rule", candidate.draft.source_utterance,
                                                     candidate.id, candidate.draft.parser_confidence, run);
    auto entry = core::AuditLog::create(core::AuditAction::HarnessRun, core::AuditTargetType::RuleCandidate,
                                        candidate.id, std::move(details));
    PELLORA_APP_CHECK(store.append_audit_log(entry));
    return RuleCandidateDto::from(candidate);
}

AppResult<RuleCandidateDto> PelApp::parse_rule_utterance(std::string_view utterance) {
    PELLORA_APP_TRY(parsed, AgentSteps::parse_rule_sentence(*this, utterance));
    return AgentSteps::store_parsed_rule_candidate(*this, parsed);
}

nlohmann::json AgentSteps::candidate_parse_audit(std::string_view action, std::string_view task_type,
                                                const std::string& utterance, const std::string& candidate_id,
                                                double parser_confidence, const core::HarnessRun& run) {
    nlohmann::json details = nlohmann::json::object();
    details["category"] = "note";
    details["action"] = std::string(action);
    details["emphasis"] = utterance;
    details["target"] = candidate_id;
    details["task_type"] = std::string(task_type);
    details["run_id"] = run.id;
    details["parser_confidence"] = parser_confidence;
    details["tier_used"] = std::string(core::enum_text(run.cost.tier_used));
    details["model_used"] = run.cost.model_used;
    details["degraded"] = run.cost.degraded_from_tier.has_value();
    details["degrade_reason"] = opt_json(run.cost.degrade_reason);
    details["escalated_from_run_id"] = opt_json(run.cost.escalated_from_run_id);
    return details;
}

AppResult<RuleDto> PelApp::add_rule(const RuleDraftDto& draft) {
    return AgentSteps::add_rule_inner(*this, draft);
}

AppResult<RuleDto> AgentSteps::add_rule_inner(PelApp& app, const RuleDraftDto& draft) {
    PELLORA_APP_TRY(result, util::required(draft.result, "规则结果"));
    PELLORA_APP_TRY(value, util::required(draft.value, "规则内容"));
    const std::string kind = util::value_or(draft.kind, "自定义");
    const std::string id = core::time::new_id("rule");
    auto& store = *app.storage();
    PELLORA_APP_TRY(accounts, store.list_mailbox_accounts());
    PELLORA_APP_TRY(predicate, rule_authoring::predicate_from_form_kind(kind, value, accounts));
    const std::string display =
        rule_authoring::display_value_for_predicate(predicate, accounts).value_or(value);
    PELLORA_APP_TRY(components, rule_authoring::rule_components_from_result(result));

    core::MailRule rule = core::MailRule::with_predicate(components.rule_type, display, std::move(predicate),
                                                         components.action, components.priority);
    rule.id = id;
    PELLORA_APP_CHECK(store.save_mail_rule(rule));
    PELLORA_APP_CHECK(PelApp::append_audit(store, "note", "新建规则", display, rule.id));
    RuleDto dto = views::rule_to_dto(rule, accounts, {}, {});
    if (draft.note) {
        if (auto note = util::non_empty(*draft.note)) dto.note = std::move(*note);
    }
    return dto;
}

AppResult<uint64_t> PelApp::import_rules(const std::vector<RuleDraftDto>& drafts) {
    if (drafts.empty()) return std::unexpected(AppError::validation("没有可导入的规则"));
    uint64_t count = 0;
    for (const auto& d : drafts) {
        PELLORA_APP_CHECK(AgentSteps::add_rule_inner(*this, d));
        ++count;
    }
    if (auto r = append_audit(*storage(), "note", "导入规则", fmt::format("{} 条", count), "rules-import"); !r)
        return std::unexpected(r.error());
    return count;
}

AppResult<bool> PelApp::toggle_rule(std::string_view id) {
    auto& store = *storage();
    PELLORA_APP_TRY(stored, store.get_mail_rule(id));
    if (!stored) return std::unexpected(AppError::not_found(fmt::format("rule {}", id)));
    core::MailRule rule = std::move(*stored);
    rule.enabled = !rule.enabled;
    rule.updated_at = core::time::now();
    PELLORA_APP_CHECK(store.save_mail_rule(rule));
    PELLORA_APP_CHECK(append_audit(store, "note", rule.enabled ? "启用规则" : "停用规则", rule.pattern, id));
    return rule.enabled;
}

// The groups as the snapshot shows them, from the rules, the accounts and the store's counts over the
// whole mailbox (not a whole snapshot built for one key).
std::vector<RuleGroupDto> PelApp::list_rule_groups() {
    auto& store = *storage();
    auto rules = store.list_mail_rules();
    if (!rules) return {};
    auto accounts = store.list_mailbox_accounts();
    if (!accounts) return {};
    auto named = store.count_mail_naming_rules();
    if (!named) return {};
    auto hits = store.count_rule_hits_by_rule();
    if (!hits) return {};
    return views::rule_groups_from_counts(*rules, *accounts, *named, *hits);
}

namespace {

// What a rule candidate brings to the review: approval makes an enabled rule from its proposal, or from
// the user's edit of it when one is given, and only while the candidate is pending.
struct RuleCandidates {
    using Candidate = core::RuleCandidate;
    using Target = core::MailRule;
    using Status = core::RuleCandidateStatus;
    static constexpr std::string_view kNotFound = "rule candidate {}";
    static constexpr Status kRejected = Status::Rejected;

    const std::optional<RuleCandidateDraftDto>& edited;

    static constexpr auto load = &core::CoreStorage::get_rule_candidate;
    static constexpr auto save = &core::CoreStorage::update_rule_candidate;
    static constexpr auto save_target = &core::CoreStorage::save_mail_rule;
    static AppResult<void> approvable(const Candidate& c) {
        if (c.status != Status::Pending) return std::unexpected(AppError::validation("该规则候选已经处理过"));
        return {};
    }
    AppResult<candidate_review::Approval<RuleCandidates>> build(Candidate& c) const {
        Status status = Status::Approved;
        if (edited) {
            PELLORA_APP_TRY(draft, rule_authoring::rule_candidate_draft_from_dto(*edited));
            if (draft.predicate.is_empty())
                return std::unexpected(AppError(core::CoreError::validation("rule predicate is required")));
            PELLORA_APP_CHECK(rule_authoring::validate_rule_parse_output(draft));
            c.draft = std::move(draft);
            status = Status::Edited;
        }
        // A candidate without criteria fails here, before it is marked, and stays pending.
        PELLORA_APP_TRY(rule, rule_authoring::rule_from_candidate(c));
        rule.source_candidate_id = c.id;
        rule.source_utterance = c.draft.source_utterance;
        return candidate_review::Approval<RuleCandidates>{std::move(rule), status};
    }
    AppResult<void> follow_up(const Target&) const { return {}; }
    static candidate_review::ReviewAudit approved_audit(const Candidate& c, const Target& rule) {
        return {core::AuditAction::MemoryReview, core::AuditTargetType::RuleCandidate, c.id, "allow",
                "批准规则候选", c.draft.rationale, rule.id};
    }
    static candidate_review::ReviewAudit rejected_audit(const Candidate& c) {
        return {core::AuditAction::MemoryReview, core::AuditTargetType::RuleCandidate, c.id, "block",
                "驳回规则候选", c.draft.source_utterance, c.id};
    }
};

}  // namespace

AppResult<RuleDto> PelApp::approve_rule_candidate(std::string_view id, const std::optional<RuleCandidateDraftDto>& edited) {
    auto& store = *storage();
    RuleCandidates kind{edited};
    PELLORA_APP_TRY(rule, candidate_review::approve(store, id, kind));
    PELLORA_APP_TRY(accounts, store.list_mailbox_accounts());
    return views::rule_to_dto(rule, accounts, {}, {});
}

AppResult<RuleCandidateDto> PelApp::reject_rule_candidate(std::string_view id) {
    PELLORA_APP_TRY(candidate, candidate_review::reject<RuleCandidates>(*storage(), id));
    return RuleCandidateDto::from(candidate);
}

namespace {

// Sender facts are refreshed in slices of this many mails, so that a store full of mail that lacks them
// (a file from before they existed) is never held in memory whole; and at most this many slices in one
// write batch, so that such a store is not held from every other caller until all of it is done (about
// 90 microseconds a fact at 100,000 mails: 0.2 s a batch).
constexpr uint64_t kFactSlice = 500;
constexpr uint64_t kFactSlicesPerBatch = 4;

// What the proposals keep of one mail: its sender identity, and whether its text ("{subject} {preview}")
// carries a deadline, bill or code word. A sender's text is its mails' texts joined with spaces, and the
// only keyword with a space in it ("verification code") ends in a keyword of its own ("code"), so a
// match in the joined text is always a match in one mail's text: a sender carries a signal word exactly
// when one of its mails does.
// The word test is the store's own (`core::mail_scan_hints`), so a sender's flag and the tallies' hints
// never disagree.
core::MailSenderFact sender_fact(const core::MailEvent& e) {
    const core::MailScanHints hints = core::mail_scan_hints(e);
    return {e.id, service::sender_identity(e.sender), hints.deadline || hints.bill};
}

// The proposal for a sender no rule or candidate names yet, from its tally; none when no category fits.
std::optional<core::RuleCandidateDraft> cold_start_draft(const core::MailSenderTally& sender) {
    // Mail without a readable sender names nobody a rule could hold.
    if (sender.identity.empty() || sender.mails < 2) return std::nullopt;
    const std::string lowered = text::ascii_lowercase(sender.identity);
    const auto has = [&](std::initializer_list<std::string_view> words) {
        return std::ranges::any_of(words, [&](std::string_view w) { return lowered.find(w) != std::string::npos; });
    };
    core::RuleCandidateDraft draft;
    if (sender.flagged) {
        draft.result = core::RuleResult::Allow;
        draft.action = core::RuleAction::AiJudge;
        draft.priority = 80;
        draft.rationale = "命中截止、账单或验证码信号，建议让Pellora深读并复核";
    } else if (has({"noreply", "no-reply", "notify", "notification", "系统", "提醒"})) {
        draft.result = core::RuleResult::Protect;
        draft.action = core::RuleAction::NotifyOnly;
        draft.priority = 45;
        draft.rationale = "高频系统通知，建议只提醒不细读";
    } else if (sender.mails >= 3 && has({"newsletter", "marketing", "promo", "campaign", "digest", "weekly"})) {
        draft.result = core::RuleResult::Block;
        draft.action = core::RuleAction::Skip;
        draft.priority = 20;
        draft.rationale = "高频订阅/营销类发件人，建议请Pellora忽略";
    } else {
        return std::nullopt;
    }
    draft.predicate.sender = sender.identity;
    draft.source_utterance = fmt::format("首扫发现：{} 来了 {} 封，{}", sender.identity, sender.mails, draft.rationale);
    draft.parser_confidence = 0.86f;
    return draft;
}

// The identities that rules (of every type, enabled or not) and candidates (in any status) name: the user
// has already decided about those senders.
std::set<std::string> covered_identities(std::span<const core::MailRule> rules,
                                         std::span<const std::string> candidate_senders) {
    std::set<std::string> out;
    for (const auto& r : rules)
        if (auto p = r.effective_predicate(); p.sender) out.insert(service::sender_identity(*p.sender));
    for (const auto& sender : candidate_senders) out.insert(service::sender_identity(sender));
    return out;
}

// Every sender's tally from the mail itself, for a store that keeps no sender facts.
// Every sender's tally from one pass over the stored mail, holding no more than the current event.
core::CoreResult<std::vector<core::MailSenderTally>> tallies_of_every_mail(core::CoreStorage& store) {
    std::map<std::string, core::MailSenderTally> by_sender;
    auto visited = store.visit_mail_events_without_bodies([&](const core::MailEvent& e) {
        const core::MailSenderFact fact = sender_fact(e);
        auto& tally = by_sender[fact.identity];
        tally.identity = fact.identity;
        ++tally.mails;
        tally.flagged = tally.flagged || fact.flagged;
    });
    if (!visited) return std::unexpected(visited.error());
    std::vector<core::MailSenderTally> out;
    for (auto& [_, t] : by_sender) out.push_back(std::move(t));
    return out;
}

}  // namespace

// A pass looks only at the senders that may have become proposable since the last one: those with new
// or changed mail (their facts are refreshed first) and those a rule or candidate stopped naming. The
// first pass of a process, and the one after a failed pass, looks at every sender's tally instead.
AppResult<bool> AgentSteps::cold_start_pass(PelApp& app, uint64_t& created, std::set<std::string>& changed,
                                            std::span<const core::MailSenderFact> fresh) {
    auto& store = *app.storage();
    if (!fresh.empty()) {
        PELLORA_APP_CHECK(store.put_mail_sender_facts(fresh));
        for (const auto& fact : fresh) changed.insert(fact.identity);
    }
    bool keeps_facts = true;
    for (uint64_t slice = 0;; ++slice) {
        if (slice == kFactSlicesPerBatch) return false;
        PELLORA_APP_TRY(lacking, store.list_mail_events_lacking_sender_facts(kFactSlice));
        if (!lacking) {
            keeps_facts = false;
            break;
        }
        std::vector<core::MailSenderFact> facts;
        facts.reserve((lacking)->size());
        for (const auto& e : *lacking) {
            facts.push_back(sender_fact(e));
            changed.insert(facts.back().identity);
        }
        PELLORA_APP_CHECK(store.put_mail_sender_facts(facts));
        if ((lacking)->size() < kFactSlice) break;
    }

    PELLORA_APP_TRY(rules, store.list_mail_rules());
    // Of the candidates only the senders they name.
    PELLORA_APP_TRY(candidate_senders, store.list_rule_candidate_senders());
    std::set<std::string> covered = covered_identities(rules, candidate_senders);
    const std::optional<std::set<std::string>> before = app.cold_start_covered_.copy();

    std::vector<core::MailSenderTally> tallies;
    if (!keeps_facts) {
        PELLORA_APP_TRY(every, tallies_of_every_mail(store));
        tallies = std::move(every);
    } else if (!before) {
        PELLORA_APP_TRY(all, store.list_mail_sender_tallies(2));
        tallies = std::move(all);
    } else {
        std::ranges::set_difference(*before, covered, std::inserter(changed, changed.end()));
        std::erase_if(changed, [&](const std::string& identity) { return covered.contains(identity); });
        if (!changed.empty()) {
            const std::vector<std::string> asked(changed.begin(), changed.end());
            PELLORA_APP_TRY(some, store.tally_mail_senders(asked));
            tallies = std::move(some);
        }
    }

    for (const auto& sender : tallies) {
        if (covered.contains(sender.identity)) continue;
        auto draft = cold_start_draft(sender);
        if (!draft) continue;
        const core::RuleCandidate candidate = core::RuleCandidate::from_draft(std::string(kFirstScanRunId), *draft);
        PELLORA_APP_CHECK(store.insert_rule_candidate(candidate));
        covered.insert(sender.identity);
        ++created;
    }
    if (created > 0) {
        PELLORA_APP_CHECK(AgentSteps::ensure_candidate_agent_asks(app));
        if (auto r =
                PelApp::append_audit(store, "note", "首扫规则建议", fmt::format("生成 {} 条候选", created),
                                     "first-scan-rule-suggestions");
            !r)
            return std::unexpected(r.error());
    }
    app.cold_start_covered_.set(std::move(covered));
    return true;
}

AppResult<uint64_t> AgentSteps::propose_cold_start_rule_candidates(PelApp& app,
                                                                   std::span<const core::ProcessedMail> fresh) {
    // The pass's candidates, their asks and its audit entry commit together, with the last of the sender
    // facts it refreshed; a long backlog of facts commits a few slices at a time before. The ask lock is
    // taken before the batch, as every other holder of it takes it before the store.
    std::lock_guard ask_lock(app.ask_lock_);
    // The fresh mail's facts go with the first batch: the events in hand are what the store holds.
    std::vector<core::MailSenderFact> fresh_facts;
    fresh_facts.reserve(fresh.size());
    for (const auto& processed : fresh) fresh_facts.push_back(sender_fact(processed.event));
    uint64_t created = 0;
    std::set<std::string> changed;
    std::optional<AppError> failure;
    for (bool done = false; !done && !failure;) {
        auto batch = app.storage()->write_batch([&]() -> core::CoreResult<void> {
            // What was stored before a failure stays, as it would without the batch.
            auto r = AgentSteps::cold_start_pass(app, created, changed, std::exchange(fresh_facts, {}));
            if (!r)
                failure = r.error();
            else
                done = *r;
            return {};
        });
        if (!batch) failure = AppError(batch.error());
    }
    if (failure) {
        app.cold_start_covered_.set(std::nullopt);
        return std::unexpected(*failure);
    }
    return created;
}

// The candidate screens' pages come from the store page by page: the first scan proposes one rule per
// frequent sender, so the candidates grow with the mail.

namespace {

constexpr uint64_t kDefaultCandidatePage = 50;
constexpr uint64_t kLargestCandidatePage = 200;

template <class Status>
AppResult<Status> candidate_status_named(std::string_view given) {
    const std::string name = core::text::ascii_lowercase(core::text::trim(given));
    if (name.empty()) return Status::Pending;
    if (auto status = core::enum_from_text<Status>(name)) return *status;
    return std::unexpected(AppError::validation(fmt::format("未知的候选状态：{}", given)));
}

}  // namespace

AppResult<CandidatePageDto> PelApp::candidate_page(const CandidatePageQuery& query) {
    CandidatePageDto page;
    page.limit = query.limit == 0 ? kDefaultCandidatePage : std::min(query.limit, kLargestCandidatePage);
    const std::string kind = core::text::ascii_lowercase(core::text::trim(query.kind));
    if (kind.empty() || kind == "rule") {
        PELLORA_APP_TRY(status, candidate_status_named<core::RuleCandidateStatus>(query.status));
        const std::string origin_name = core::text::ascii_lowercase(core::text::trim(query.origin));
        core::CandidateOrigin origin = core::CandidateOrigin::Any;
        if (origin_name == "user")
            origin = core::CandidateOrigin::User;
        else if (origin_name == "system")
            origin = core::CandidateOrigin::System;
        else if (!origin_name.empty() && origin_name != "all")
            return std::unexpected(AppError::validation(fmt::format("未知的候选来源：{}", query.origin)));
        PELLORA_APP_TRY(read,
                        storage()->list_rule_candidate_page(status, origin, query.offset, page.limit, query.after_id));
        page.total = read.total;
        for (const auto& c : read.candidates) page.rule_candidates.push_back(RuleCandidateDto::from(c));
    } else if (kind == "assignment") {
        PELLORA_APP_TRY(status, candidate_status_named<core::AssignmentCandidateStatus>(query.status));
        PELLORA_APP_TRY(read,
                        storage()->list_assignment_candidate_page(status, query.offset, page.limit, query.after_id));
        page.total = read.total;
        for (const auto& c : read.candidates)
            page.assignment_candidates.push_back(AssignmentCandidateDto::from(c));
    } else {
        return std::unexpected(AppError::validation(fmt::format("未知的候选类型：{}", query.kind)));
    }
    page.offset = std::min(query.offset, page.total);
    return page;
}

}  // namespace pellora::app
