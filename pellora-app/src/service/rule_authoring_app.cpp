// Rules through the service: a sentence parsed into a candidate, the rule form and its import, switching
// and listing rules, reviewing candidates, and the rules proposed from the first mail a user has.
#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audit.hpp"
#include "fingerprint.hpp"
#include "harness_service.hpp"
#include "service/first_scan.hpp"
#include "service/model_route.hpp"
#include "service/pel_app.hpp"
#include "service/rule_authoring.hpp"
#include "service/thread_lines.hpp"
#include "service/util.hpp"
#include "service/views_rules.hpp"
#include "text.hpp"

namespace pellora::app {

namespace text = core::text;

namespace {

// An absent value becomes JSON null, so the key still appears in the audit details.
nlohmann::json opt_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

// Runs one parse attempt on the given route and returns the run with its draft. The harness either
// calls the body below, which asks the endpoint, or reuses an earlier run. Nothing here chooses
// another tier; parse_rule_utterance does that and may call this up to three times for one
// sentence: first try, fallback and escalation.
AppResult<ParsedRuleCandidateRun> PelApp::run_rule_parse_route(RuntimeModelRoute route, std::string_view utterance,
                                                               std::span<const core::MailboxAccount> accounts) {
    // The hash covers the sentence and the mailbox ids in list order. The route is not part of it,
    // so the same sentence gives the same input hash on either tier.
    RuleParseFingerprint fp;
    fp.utterance = std::string(utterance);
    for (const auto& a : accounts) fp.mailbox_ids.push_back(a.id);
    auto hash = core::harness::fingerprint(fp);
    if (!hash) return std::unexpected(AppError(hash.error()));

    core::HarnessRequest request;
    request.event_id = std::string(kRuleAuthoringEventId);
    request.input_hash = std::move(*hash);
    request.output_schema = std::string(kRuleCandidateSchemaId);
    request.budget_ms = kRuleParseBudgetMs;
    request.access_level = core::HarnessAccessLevel::Metadata;
    request.task_type = core::HarnessTaskType::ParseRule;

    const RuntimeModelEndpoint endpoint = route.endpoint;
    // The body captures its own copies of the sentence, mailboxes and endpoint, so it does not
    // depend on the caller's view and span staying valid.
    const std::string sentence(utterance);
    const std::vector<core::MailboxAccount> mailboxes(accounts.begin(), accounts.end());
    auto body = [endpoint, sentence, mailboxes]() -> core::CoreResult<RuleParseHarnessOutput> {
        auto output = rule_authoring::parse_rule_with_runtime_endpoint(endpoint, sentence, mailboxes);
        if (!output) return output;
        // Validation sits inside the body so that a malformed draft reaches the harness as a
        // failed run, in the same way as an endpoint error, and the caller can then try its
        // fallback.
        if (auto valid = rule_authoring::validate_rule_parse_output(output->draft); !valid)
            return std::unexpected(valid.error());
        return output;
    };
    core::HarnessService harness(storage());
    auto outcome = model_route::run_on_route(harness, *ai_runtime_, std::move(request), route, body);
    if (!outcome) return std::unexpected(AppError(outcome.error()));
    // A reused run brings no model output, so the draft is worked out again from the sentence by
    // the heuristic parser. The code below may dereference the output only because this case has
    // already returned.
    if (outcome->is_reused())
        return ParsedRuleCandidateRun{std::move(outcome->run),
                                      rule_authoring::parse_rule_utterance_heuristic(utterance, accounts)};
    core::HarnessRun run = std::move(outcome->run);
    RuleParseHarnessOutput output = std::move(*outcome->output);
    // The cost must be filled in before the run is stored, or the saved record would lack it;
    // parse_rule_utterance also reads the tier and model from it.
    rule_authoring::apply_rule_parse_cost(run.cost, endpoint.provider, endpoint.model, output, utterance, accounts);
    if (auto stored = model_route::store_routed_run(*storage(), *ai_runtime_, run, endpoint.tier); !stored)
        return std::unexpected(stored.error());
    return ParsedRuleCandidateRun{std::move(run), std::move(output.draft)};
}

// Turns a sentence into a stored candidate awaiting review; no rule takes effect here. The
// selected route is tried first, then at most one fallback on the other tier if the policy permits
// it, and a weak fast answer may be asked again. Whichever result remains becomes the candidate,
// and its run id links the candidate to the run that produced it.
AppResult<RuleCandidateDto> PelApp::parse_rule_utterance(std::string_view utterance_in) {
    auto utterance = util::required(utterance_in, "规则描述");
    if (!utterance) return std::unexpected(utterance.error());
    auto& store = *storage();
    auto accounts = store.list_mailbox_accounts();
    if (!accounts) return std::unexpected(AppError(accounts.error()));

    // Records why parsing stopped and hands the same error back for the caller to return. If the
    // audit entry itself cannot be written, that storage error is returned instead.
    const auto pause = [&](AppError error) -> AppError {
        if (auto r = append_audit(store, "protect", "规则解析暂停", error.display(), "parse-rule"); !r) return r.error();
        return error;
    };
    auto route = ai_runtime_->select_route(core::HarnessTaskType::ParseRule);
    if (!route) return std::unexpected(pause(route.error()));
    // The first route's policy governs the whole call, so the permission to degrade or escalate
    // stays the same after a fallback has replaced the result.
    const core::TaskPolicy policy = route->route.policy;

    auto result = run_rule_parse_route(*route, *utterance, *accounts);
    if (!result) {
        // There are three states to tell apart: no fallback permitted (empty optional), a fallback
        // whose route could not be had (an error inside), and a usable route.
        std::optional<AppResult<RuntimeModelRoute>> fallback;
        const std::string code(util::error_code_for_app(result.error()));
        // The direction depends on the tier that failed. Capable may step down to Fast, passing
        // along the tier it left and the error code as the reason; Fast may step up to Capable and
        // passes neither.
        if (policy.tier == core::ModelTier::Capable && policy.allow_degrade)
            fallback = ai_runtime_->forced_route(core::HarnessTaskType::ParseRule, core::ModelTier::Fast,
                                                 core::ModelTier::Capable, code, std::nullopt);
        else if (policy.tier == core::ModelTier::Fast && policy.allow_escalate)
            fallback = ai_runtime_->forced_route(core::HarnessTaskType::ParseRule, core::ModelTier::Capable,
                                                 std::nullopt, std::nullopt, std::nullopt);
        // A pause is logged when no fallback is permitted. Errors from the fallback itself go back
        // to the caller without that entry.
        if (!fallback) return std::unexpected(pause(result.error()));
        if (!*fallback) return std::unexpected(fallback->error());
        result = run_rule_parse_route(**fallback, *utterance, *accounts);
        if (!result) return std::unexpected(result.error());
    }

    // An unsure answer from the fast tier is asked once more of the capable tier.
    if (result->draft.parser_confidence < 0.5f && policy.allow_escalate &&
        result->run.cost.tier_used == core::ModelTier::Fast) {
        // The id of the unsure run goes with the new route, so the second run can be traced to the
        // first. A fast answer at 0.4 comes here; one at exactly 0.5 does not, nor does any answer
        // from the capable tier.
        auto capable = ai_runtime_->forced_route(core::HarnessTaskType::ParseRule, core::ModelTier::Capable,
                                                 std::nullopt, std::nullopt, result->run.id);
        // The second opinion is optional: if its route or its run fails, the fast answer already
        // in hand is kept and no error is raised. If it succeeds it replaces the first answer
        // without their confidences being compared.
        if (capable) {
            auto escalated = run_rule_parse_route(*capable, *utterance, *accounts);
            if (escalated) result = std::move(escalated);
        }
    }

    // Bound only now because the fallback and the escalation assign to result; from here on it
    // must not be reassigned.
    const core::HarnessRun& run = result->run;
    core::RuleCandidate candidate = core::RuleCandidate::from_draft(run.id, result->draft);
    // Stored before the audit entry, so the log never names a candidate that could not be saved.
    if (auto r = store.insert_rule_candidate(candidate); !r) return std::unexpected(AppError(r.error()));
    nlohmann::json details = nlohmann::json::object();
    details["category"] = "note";
    details["action"] = "解析规则候选";
    details["emphasis"] = candidate.draft.source_utterance;
    details["target"] = candidate.id;
    details["task_type"] = "parse_rule";
    details["run_id"] = run.id;
    details["parser_confidence"] = static_cast<double>(candidate.draft.parser_confidence);
    details["tier_used"] = std::string(core::enum_text(run.cost.tier_used));
    details["model_used"] = run.cost.model_used;
    // The flag is derived from whether a tier was stepped down from, so it agrees with the
    // fallback path above and not with the confidence.
    details["degraded"] = run.cost.degraded_from_tier.has_value();
    details["degrade_reason"] = opt_json(run.cost.degrade_reason);
    details["escalated_from_run_id"] = opt_json(run.cost.escalated_from_run_id);
    auto entry = core::AuditLog::create(core::AuditAction::HarnessRun, core::AuditTargetType::RuleCandidate,
                                        candidate.id, std::move(details));
    if (auto r = store.append_audit_log(entry); !r) return std::unexpected(AppError(r.error()));
    return RuleCandidateDto::from(candidate);
}

AppResult<RuleDto> PelApp::add_rule(const RuleDraftDto& draft) { return add_rule_inner(draft); }

// Does the work for both the single form and the import. The checks and conversions all come
// before the save, so a draft with a missing result, missing content or an unusable predicate
// leaves no rule behind. The form kind and content become the predicate, while the result text
// decides the rule type, action and priority.
AppResult<RuleDto> PelApp::add_rule_inner(const RuleDraftDto& draft) {
    auto result = util::required(draft.result, "规则结果");
    if (!result) return std::unexpected(result.error());
    auto value = util::required(draft.value, "规则内容");
    if (!value) return std::unexpected(value.error());
    const std::string kind = util::value_or(draft.kind, "自定义");
    const std::string id = core::time::new_id("rule");
    auto& store = *storage();
    auto accounts = store.list_mailbox_accounts();
    if (!accounts) return std::unexpected(AppError(accounts.error()));
    auto predicate = rule_authoring::predicate_from_form_kind(kind, *value, *accounts);
    if (!predicate) return std::unexpected(predicate.error());
    // The predicate may have a better readable form than what was typed; when it has none, the
    // typed content is shown.
    const std::string display = rule_authoring::display_value_for_predicate(*predicate, *accounts).value_or(*value);
    auto components = rule_authoring::rule_components_from_result(*result);
    if (!components) return std::unexpected(components.error());

    core::MailRule rule = core::MailRule::with_predicate(components->rule_type, display, std::move(*predicate),
                                                         components->action, components->priority);
    // Replaces the id the rule was built with, so the saved rule, the audit entry and the returned
    // view share this one.
    rule.id = id;
    if (auto r = store.save_mail_rule(rule); !r) return std::unexpected(AppError(r.error()));
    if (auto r = append_audit(store, "note", "新建规则", display, rule.id); !r) return std::unexpected(r.error());
    RuleDto dto = views::rule_to_dto(rule, *accounts, {}, {});
    // The note is put on the returned view, and only when it has text; otherwise the view keeps
    // its own.
    if (draft.note) {
        if (auto note = util::non_empty(*draft.note)) dto.note = std::move(*note);
    }
    return dto;
}

AppResult<uint64_t> PelApp::import_rules(const std::vector<RuleDraftDto>& drafts) {
    // An empty import is an error, not a success with a count of zero.
    if (drafts.empty()) return std::unexpected(AppError::validation("没有可导入的规则"));
    uint64_t count = 0;
    for (const auto& d : drafts) {
        // Rules are saved one at a time and the loop stops at the first bad draft. Of three drafts
        // with a faulty second, the first stays saved, the third is not tried, and the caller gets
        // the error with no summary entry in the audit log.
        if (auto r = add_rule_inner(d); !r) return std::unexpected(r.error());
        ++count;
    }
    // This is a summary on top of the entry that add_rule_inner writes for each rule.
    if (auto r = append_audit(*storage(), "note", "导入规则", fmt::format("{} 条", count), "rules-import"); !r)
        return std::unexpected(r.error());
    return count;
}

// Flips whatever state is stored and returns the new one, so calling it twice restores the first
// state; a caller who wants a definite state must look at the returned value.
AppResult<bool> PelApp::toggle_rule(std::string_view id) {
    auto& store = *storage();
    auto stored = store.get_mail_rule(id);
    if (!stored) return std::unexpected(AppError(stored.error()));
    if (!*stored) return std::unexpected(AppError::not_found(fmt::format("rule {}", id)));
    core::MailRule rule = std::move(**stored);
    rule.enabled = !rule.enabled;
    // The new time also matters to the cold-start proposals, whose remembered inputs include each
    // rule's update time; without it a switched rule would look unchanged there.
    rule.updated_at = core::time::now();
    if (auto r = store.save_mail_rule(rule); !r) return std::unexpected(AppError(r.error()));
    if (auto r = append_audit(store, "note", rule.enabled ? "启用规则" : "停用规则", rule.pattern, id); !r)
        return std::unexpected(r.error());
    return rule.enabled;
}

// A failed snapshot yields an empty list, so the caller cannot tell it from a user without rules.
std::vector<RuleGroupDto> PelApp::list_rule_groups() {
    auto s = snapshot();
    if (!s) return {};
    return std::move(s->rule_groups);
}

// Turns a reviewed candidate into a live rule, taking the user's edited draft in place of the
// parsed one if given. Everything that can be refused is checked on the local copy first; then the
// rule is saved, the candidate marked in storage and the decision logged.
AppResult<RuleDto> PelApp::approve_rule_candidate(std::string_view id, const std::optional<RuleCandidateDraftDto>& edited) {
    auto& store = *storage();
    auto stored = store.get_rule_candidate(id);
    if (!stored) return std::unexpected(AppError(stored.error()));
    if (!*stored) return std::unexpected(AppError::not_found(fmt::format("rule candidate {}", id)));
    core::RuleCandidate candidate = std::move(**stored);
    // Only a pending candidate may pass, so approving the same one again does not create a second
    // rule.
    if (candidate.status != core::RuleCandidateStatus::Pending)
        return std::unexpected(AppError::validation("该规则候选已经处理过"));

    core::RuleCandidateStatus status = core::RuleCandidateStatus::Approved;
    if (edited) {
        auto draft = rule_authoring::rule_candidate_draft_from_dto(*edited);
        if (!draft) return std::unexpected(draft.error());
        // Checked separately so that an edit that removed every condition gets its own message
        // before the general validation runs.
        if (draft->predicate.is_empty())
            return std::unexpected(AppError(core::CoreError::validation("rule predicate is required")));
        if (auto valid = rule_authoring::validate_rule_parse_output(*draft); !valid)
            return std::unexpected(AppError(valid.error()));
        candidate.draft = std::move(*draft);
        // An edited approval is recorded as Edited, not Approved, which keeps it visible that the
        // rule differs from the proposal.
        status = core::RuleCandidateStatus::Edited;
    }
    // Built before the candidate is marked: a candidate without criteria stays pending.
    auto rule = rule_authoring::rule_from_candidate(candidate);
    if (!rule) return std::unexpected(rule.error());
    candidate.mark_reviewed(status);
    // Links the rule back to the candidate and sentence it came from; both must be set before the
    // save to be stored with it.
    rule->source_candidate_id = candidate.id;
    rule->source_utterance = candidate.draft.source_utterance;

    // The rule goes first: if it cannot be saved, the stored candidate is still pending and the
    // approval can be repeated.
    if (auto r = store.save_mail_rule(*rule); !r) return std::unexpected(AppError(r.error()));
    if (auto r = store.update_rule_candidate(candidate); !r) return std::unexpected(AppError(r.error()));
    nlohmann::json details = nlohmann::json::object();
    details["category"] = "allow";
    details["action"] = "批准规则候选";
    details["emphasis"] = candidate.draft.rationale;
    details["target"] = rule->id;
    details["candidate_id"] = candidate.id;
    details["status"] = std::string(core::enum_text(status));
    auto entry = core::AuditLog::create(core::AuditAction::MemoryReview, core::AuditTargetType::RuleCandidate,
                                        candidate.id, std::move(details));
    if (auto r = store.append_audit_log(entry); !r) return std::unexpected(AppError(r.error()));
    auto accounts = store.list_mailbox_accounts();
    if (!accounts) return std::unexpected(AppError(accounts.error()));
    return views::rule_to_dto(*rule, *accounts, {}, {});
}

// The candidate is marked, not deleted. It has to remain in the store because the cold-start pass
// looks through all candidates, whatever their status, and would otherwise propose the same sender
// again.
AppResult<RuleCandidateDto> PelApp::reject_rule_candidate(std::string_view id) {
    auto& store = *storage();
    auto stored = store.get_rule_candidate(id);
    if (!stored) return std::unexpected(AppError(stored.error()));
    if (!*stored) return std::unexpected(AppError::not_found(fmt::format("rule candidate {}", id)));
    core::RuleCandidate candidate = std::move(**stored);
    candidate.mark_reviewed(core::RuleCandidateStatus::Rejected);
    if (auto r = store.update_rule_candidate(candidate); !r) return std::unexpected(AppError(r.error()));
    nlohmann::json details = nlohmann::json::object();
    details["category"] = "block";
    details["action"] = "驳回规则候选";
    details["emphasis"] = candidate.draft.source_utterance;
    details["target"] = candidate.id;
    details["status"] = "rejected";
    auto entry = core::AuditLog::create(core::AuditAction::MemoryReview, core::AuditTargetType::RuleCandidate,
                                        candidate.id, std::move(details));
    if (auto r = store.append_audit_log(entry); !r) return std::unexpected(AppError(r.error()));
    return RuleCandidateDto::from(candidate);
}

namespace {

// The inputs of one proposal pass, as one comparable text; none when the store cannot version its mail.
std::optional<std::string> cold_start_inputs(const std::optional<uint64_t>& mail_version,
                                             const std::vector<core::MailRule>& rules,
                                             const std::vector<core::RuleCandidate>& candidates) {
    // Without a version there is no key, so the early return in the proposal pass cannot apply and
    // each pass reads the mail.
    if (!mail_version) return std::nullopt;
    // With mail version 7, rule r1 updated at T and candidate c1, the key is "7|r1@T|c1". Lists
    // are taken in storage order, so a changed order also counts as a change.
    std::string key = std::to_string(*mail_version);
    for (const auto& r : rules) key += fmt::format("|{}@{}", r.id, r.updated_at.to_rfc3339());
    // The id is enough here: the pass ignores a candidate's status, and an approval with edits
    // also saves a rule, which changes the key by itself.
    for (const auto& c : candidates) key += fmt::format("|{}", c.id);
    return key;
}

}  // namespace

// Proposes rules for senders found in the stored mail. It groups mail by sender, leaves out
// senders already covered by a rule or candidate, sorts the rest into three kinds of proposal by
// signal, name and count, and stores each as a candidate for the user to decide. The result is the
// number of new candidates, with zero both for a skipped pass and for one that found nothing.
AppResult<uint64_t> PelApp::propose_cold_start_rule_candidates() {
    auto& store = *storage();
    // The tick calls this every minute: when neither the mail nor the rules nor the proposals changed
    // since the last pass, that pass's answer (nothing new) still holds and the mail is not read again.
    auto version = store.mail_events_version();
    // The version is read before the mail is visited. Mail arriving during the visit then belongs
    // to a newer version than the remembered one, and the next pass reads again.
    if (!version) return std::unexpected(AppError(version.error()));
    auto rules = store.list_mail_rules();
    if (!rules) return std::unexpected(AppError(rules.error()));
    auto candidates = store.list_rule_candidates();
    if (!candidates) return std::unexpected(AppError(candidates.error()));
    const auto inputs = cold_start_inputs(*version, *rules, *candidates);
    // Suppose a pass creates two candidates: it remembers no key. The next pass reads the mail
    // again, finds both senders covered, creates nothing and stores its key. The one after that
    // returns here as long as the key is unchanged.
    if (inputs && cold_start_inputs_.copy() == inputs) return uint64_t{0};
    // One pass over the mail keeps what each sender adds up to, not the mail itself: how many came and
    // whether any of them names a deadline, a bill or a code.
    struct SenderMail {
        size_t count = 0;
        bool signal = false;
    };
    std::map<std::string, SenderMail> by_sender;
    std::string mail_text;
    auto visited = store.visit_mail_events_without_bodies([&](const core::MailEvent& e) {
        // The same sender_identity is applied to the senders in predicates below, so both sides
        // are compared in one form.
        SenderMail& sender = by_sender[service::sender_identity(e.sender)];
        ++sender.count;
        // One hit settles the signal, so later mail from the sender skips the keyword search; the
        // count above has already been raised and stays complete.
        if (sender.signal) return;
        // Bodies are not loaded in this visit, so only the subject and the preview can reveal a
        // signal.
        mail_text = fmt::format("{} {}", e.subject, e.body_preview.value_or(""));
        sender.signal = service::contains_any_keyword(mail_text, service::kDeadlineKeywords) ||
                        service::contains_any_keyword(mail_text, service::kBillOrCodeKeywords);
    });
    if (!visited) return std::unexpected(AppError(visited.error()));

    // A predicate without a sender never matches, so a rule on other conditions does not keep a
    // sender from being proposed.
    const auto names = [](const core::RulePredicate& p, const std::string& identity) {
        return p.sender && service::sender_identity(*p.sender) == identity;
    };
    uint64_t created = 0;
    for (const auto& [identity, mails] : by_sender) {
        // Mail without a readable sender names nobody a rule could hold.
        if (identity.empty() || mails.count < 2) continue;
        // Disabled or rejected, a rule or proposal for the sender means the user has already decided.
        if (std::ranges::any_of(*rules, [&](const core::MailRule& r) { return names(r.effective_predicate(), identity); }))
            continue;
        // Needed besides the rule check because a pending or rejected candidate has no rule to
        // show for it.
        if (std::ranges::any_of(*candidates,
                                [&](const core::RuleCandidate& c) { return names(c.draft.predicate, identity); }))
            continue;

        // Only ASCII letters change, so "NoReply" is found as "noreply" while the Chinese keywords
        // still match as written.
        const std::string lowered = text::ascii_lowercase(identity);
        // Matches anywhere in the identity, not whole words: "promo" is also found within
        // "promotions".
        const auto has = [&](std::initializer_list<std::string_view> words) {
            return std::ranges::any_of(words, [&](std::string_view w) { return lowered.find(w) != std::string::npos; });
        };

        core::RuleCandidateDraft draft;
        // The order of the branches decides mixed cases. A no-reply sender whose mail mentions a
        // code is proposed for reading at priority 80, not for notification only at 45, so
        // important mail is not lost to the sender's name.
        if (mails.signal) {
            draft.result = core::RuleResult::Allow;
            draft.action = core::RuleAction::AiJudge;
            draft.priority = 80;
            draft.rationale = "命中截止、账单或验证码信号，建议让Pellora深读并复核";
        } else if (has({"noreply", "no-reply", "notify", "notification", "系统", "提醒"})) {
            // Tested before the newsletter words, so a sender containing both "noreply" and
            // "newsletter" is proposed for notification and not for skipping.
            draft.result = core::RuleResult::Protect;
            draft.action = core::RuleAction::NotifyOnly;
            draft.priority = 45;
            draft.rationale = "高频系统通知，建议只提醒不细读";
        } else if (mails.count >= 3 && has({"newsletter", "marketing", "promo", "campaign", "digest", "weekly"})) {
            // Ignoring a sender needs three mails where the other proposals need two: a "weekly"
            // sender with two mails and no signal gets no proposal yet, and the third mail brings
            // it here.
            draft.result = core::RuleResult::Block;
            draft.action = core::RuleAction::Skip;
            draft.priority = 20;
            draft.rationale = "高频订阅/营销类发件人，建议请Pellora忽略";
        } else {
            // Ordinary senders get no proposal, however much they write.
            continue;
        }
        // This is the field the candidate check reads through names, so it is what makes the next
        // pass recognise the sender as already proposed.
        draft.predicate.sender = identity;
        draft.source_utterance = fmt::format("首扫发现：{} 来了 {} 封，{}", identity, mails.count, draft.rationale);
        // No parser ran for these drafts, so the confidence is a constant and says nothing about
        // the single sender.
        draft.parser_confidence = 0.86f;
        // There is no harness run behind these candidates; they share one fixed run id in place of
        // a real one.
        const core::RuleCandidate candidate = core::RuleCandidate::from_draft(std::string(kFirstScanRunId), draft);
        if (auto r = store.insert_rule_candidate(candidate); !r) return std::unexpected(AppError(r.error()));
        ++created;
    }
    if (created > 0) {
        // The asks are made once, after all candidates are stored, and not at all when the pass
        // found nothing new. An error here or in the audit entry leaves the stored candidates in
        // place and the remembered inputs untouched.
        if (auto r = ensure_candidate_agent_asks(); !r) return std::unexpected(r.error());
        if (auto r = append_audit(store, "note", "首扫规则建议", fmt::format("生成 {} 条候选", created),
                                  "first-scan-rule-suggestions");
            !r)
            return std::unexpected(r.error());
    }
    // A pass that proposed something changed its own inputs; the next pass looks again and settles.
    cold_start_inputs_.set(created == 0 ? inputs : std::nullopt);
    return created;
}

}  // namespace pellora::app
