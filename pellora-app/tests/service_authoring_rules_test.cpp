// Rule authoring through PelApp over a real in-memory store: the keyword parser, the model parse with its
// fallback and escalation against fake model servers, the rule form and its validation, candidate review
// and the cold-start proposals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "credential.hpp"
#include "fake_openai_server.hpp"
#include "service/agent/steps.hpp"
#include "service/core/pel_app.hpp"
#include "service/agent/rule_authoring.hpp"
#include "service_test_support.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using core::RuleAction;
using core::RulePredicate;
using core::RuleResult;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;

using testing::kStart;
using testing::at;

// Builds the JSON text a fake model answers with. Confidence decides whether a fast answer is
// escalated, and the sender marks which server's answer ended up in the candidate.
std::string model_rule(double confidence, std::string sender = "bills@bank.example") {
    return nlohmann::json{{"predicate", {{"sender", sender}, {"sender_domain", nullptr}, {"subject_contains", nlohmann::json::array()}, {"mailbox_id", nullptr}}},
                          {"result", "allow"},
                          {"action", "ai_judge"},
                          {"priority", 100},
                          {"rationale", "账单发件人"},
                          {"parser_confidence", confidence}}
        .dump();
}

// The text is kept as given, without trimming or lower-casing, so a test can pass a raw form such
// as one with a display name; comparisons with parser output go through normalized().
RulePredicate sender_only(std::string s) {
    RulePredicate p;
    p.sender = std::move(s);
    return p;
}

// Two fake servers stand for the capable and the fast tier. Replies are queued on them before the
// call under test, and the request counts and stored runs then show which tier was asked.
class ServiceRuleAuthoring : public testing::ServiceAppTest {
protected:
    FakeOpenAiServer capable;
    FakeOpenAiServer fast;
    // The order matters: where a sentence fits both accounts, the keyword parser takes the first,
    // mbx_work.
    std::vector<core::MailboxAccount> accounts;

    void SetUp() override {
        // A fatal failure in the base SetUp returns from that function alone. The wrapper stops
        // here as well, before store() is used on a fixture that is not ready.
        ASSERT_NO_FATAL_FAILURE(ServiceAppTest::SetUp());
        auto work = testing::account("mbx_work", "me@corp.example", std::nullopt);
        work.display_name = "Work";
        accounts = {work, testing::account("mbx_home", "me@home.example", std::nullopt)};
        for (const auto& a : accounts) ASSERT_TRUE(store().upsert_mailbox_account(a));
        use_models("openai_compatible");
    }

    // Points both tiers at the fake servers and replaces the whole list of task overrides, so a
    // call without the second argument removes those set earlier.
    void use_models(std::string capable_provider, std::vector<core::AiTaskOverride> overrides = {}) {
        // The runtime info is shared with the app, so it is changed under the app's own mutex.
        std::unique_lock lock(app->ai_runtime()->mutex);
        AiRuntimeInfo& info = app->ai_runtime()->info;
        testing::apply_model_tiers(info, {.capable_provider = std::move(capable_provider),
                                          .capable_base_url = capable.base_url(),
                                          .fast_base_url = fast.base_url(),
                                          .capable_api_key = "sk-capable",
                                          .fast_api_key = "sk-fast"});
        info.task_overrides = std::move(overrides);
    }

    void mail(std::string id, std::string sender, std::string subject) {
        core::MailEvent e = testing::mail_event(id, std::move(sender), std::move(subject), at(kStart), "mbx_work");
        ASSERT_TRUE(store().insert_mail_event(e));
    }

    // Stores a candidate directly, without a parse. EXPECT is used because ASSERT cannot appear in
    // a function that returns a value.
    core::RuleCandidate candidate(core::RuleCandidateDraft draft) {
        auto c = core::RuleCandidate::from_draft("run_x", std::move(draft));
        EXPECT_TRUE(store().insert_rule_candidate(c));
        return c;
    }
};

TEST_F(ServiceRuleAuthoring, KeywordParserReadsTheSentence) {
    // The table pins the values a sentence leads to: blocking gives priority 110, protecting 90
    // and the rest 100, while confidence is 0.86 when a predicate was recognised and 0.32 when
    // none was.
    struct Case {
        std::string sentence;
        RulePredicate predicate;
        RuleResult result;
        RuleAction action;
        int32_t priority;
        float confidence;
    };
    RulePredicate domain;
    domain.sender_domain = "mail.vendor.com";
    RulePredicate quoted;
    quoted.subject_contains = {"周报", "digest"};
    RulePredicate invoice;
    invoice.subject_contains = {"发票"};
    RulePredicate work;
    work.mailbox_id = "mbx_work";
    RulePredicate with_chinese = sender_only("来自boss@corp.example的");
    // Some rows show which reading wins. A sentence that asks both to block and to make a to-do
    // gets Skip, the malformed a@@b.example is passed over in favour of @team, and the version
    // number 1.2.3 is not taken for a domain.
    const std::vector<Case> cases = {
        {"", {}, RuleResult::Allow, RuleAction::AiJudge, 100, 0.32f},
        {"（Boss@Corp.Example）的邮件拦截并待办", sender_only("boss@corp.example"), RuleResult::Block, RuleAction::Skip,
         110, 0.86f},
        {"保护 alice@corp.example。", sender_only("alice@corp.example"), RuleResult::Protect, RuleAction::NotifyOnly, 90,
         0.86f},
        {"a@@b.example 和 @team 做成任务", sender_only("@team"), RuleResult::Allow, RuleAction::CreateTask, 100, 0.86f},
        {"*.Mail.Vendor.COM. 的邮件", domain, RuleResult::Allow, RuleAction::AiJudge, 100, 0.86f},
        {"版本 1.2.3 的说明", {}, RuleResult::Allow, RuleAction::AiJudge, 100, 0.32f},
        {"来自boss@corp.example的", with_chinese, RuleResult::Allow, RuleAction::AiJudge, 100, 0.86f},
        {"把“周报”和『Digest』都静默", quoted, RuleResult::Block, RuleAction::Skip, 110, 0.86f},
        {"Invoice 要看", {}, RuleResult::Allow, RuleAction::AiJudge, 100, 0.32f},
        {"invoice 要看", invoice, RuleResult::Allow, RuleAction::AiJudge, 100, 0.86f},
        {"work email 里 me@home.example 的", work, RuleResult::Allow, RuleAction::AiJudge, 100, 0.86f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        auto d = rule_authoring::parse_rule_utterance_heuristic(c.sentence, accounts);
        if (c.sentence.starts_with("work email")) {
            // The address also names the second account as sender; the first account wins the mailbox.
            EXPECT_EQ(d.predicate.mailbox_id, c.predicate.mailbox_id);
        } else {
            // The parser returns its predicate already normalised, so the table's value is brought
            // to the same form first.
            EXPECT_EQ(d.predicate, c.predicate.normalized());
        }
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(d.action, c.action);
        EXPECT_EQ(d.priority, c.priority);
        // The floats are compared exactly, so the parser has to return these very constants and
        // not a computed score near them.
        EXPECT_EQ(d.parser_confidence, c.confidence);
        // The check accepts drafts with an empty predicate as well, as in the rows with 0.32. Such
        // a draft may be stored as a candidate; it is approval that refuses it.
        EXPECT_TRUE(rule_authoring::validate_rule_parse_output(d));
    }
    // Blanks, leading @ signs, repeated "*." prefixes and trailing dots are stripped and the rest
    // is lower-cased. Input made of nothing else ends up as an empty string, not as an error.
    EXPECT_EQ(rule_authoring::clean_domain(" @@*.*.Example.ORG.. "), "example.org");
    EXPECT_EQ(rule_authoring::clean_domain("@@.."), "");
}

TEST_F(ServiceRuleAuthoring, LocalProviderParsesWithKeywords) {
    use_models("local");
    auto parsed = app->parse_rule_utterance("  静默 news@promo.example  ");
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->draft.predicate.sender, "news@promo.example");
    EXPECT_EQ(parsed->draft.source_utterance, "静默 news@promo.example");
    // The keyword parse is recorded as a run like a model call would be, with estimated usage and
    // no price, so the candidate can still point to the run that made it.
    const auto runs = store().list_harness_runs(std::nullopt).value();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, core::HarnessRunStatus::Succeeded);
    EXPECT_EQ(runs[0].cost.usage_source, core::UsageSource::Estimated);
    EXPECT_EQ(runs[0].cost.price_micros, 0u);
    EXPECT_EQ(parsed->created_by_run_id, runs[0].id);
    const auto audits = store().find_audit_logs_by_target(parsed->id).value();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].metadata["run_id"], runs[0].id);
    // The audit entry carries the configured model name even though, as the request counts below
    // show, neither server was called.
    EXPECT_EQ(audits[0].metadata["model_used"], "big-model");
    EXPECT_EQ(capable.request_count() + fast.request_count(), 0u);

    // Blank input is refused before a run is recorded, so the count stays at the one from the
    // first parse.
    auto blank = app->parse_rule_utterance("   ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().display(), "validation: 规则描述不能为空");
    EXPECT_EQ(store().list_harness_runs(std::nullopt).value().size(), 1u);
}

// No override is set here, so a failing capable tier neither degrades to the fast one nor falls
// back to keywords: the caller gets the error.
TEST_F(ServiceRuleAuthoring, FailedModelParseIsPausedWithoutACandidate) {
    capable.push(test_support::text_reply(503, "busy"));
    auto r = app->parse_rule_utterance("银行账单要细看");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("core: adapter error: ")) << r.error().display();
    // The failure still leaves its traces: a failed run, an audit entry and a count in the tier's
    // health. Just the candidate is missing.
    EXPECT_EQ(store().list_harness_runs(core::HarnessRunStatus::Failed).value().size(), 1u);
    EXPECT_EQ(testing::audits_with_action(*app, "规则解析暂停").size(), 1u);
    EXPECT_TRUE(store().list_rule_candidates().value().empty());
    EXPECT_EQ(app->ai_runtime()->clone().capable_health.failure_count, 1u);
}

TEST_F(ServiceRuleAuthoring, UnsureFastAnswerIsAskedOfTheCapableTier) {
    // The last flag asks for escalation from fast to capable, and the one before it permits
    // degrading the other way; the degrade test below sets them the opposite way round.
    const core::AiTaskOverride fast_escalating{core::HarnessTaskType::ParseRule, core::ModelTier::Fast, false, true};
    struct Case {
        double fast_confidence;
        bool capable_fails;
        std::string expected_sender;
        size_t runs;
    };
    // The threshold is 0.5 and belongs to the sure side: 0.49 is escalated, 0.5 is kept. In the
    // middle row the capable tier is asked and fails, so the unsure fast answer is used after all,
    // with two runs recorded.
    const std::vector<Case> cases = {
        {0.49, false, "capable@bank.example", 2},
        {0.2, true, "fast@bank.example", 2},
        {0.5, false, "fast@bank.example", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.fast_confidence, c.capable_fails));
        use_models("openai_compatible", {fast_escalating});
        // The rows share one store, so runs are counted as the growth since this point.
        const size_t runs_before = store().list_harness_runs(std::nullopt).value().size();
        fast.push(chat_reply(model_rule(c.fast_confidence, "fast@bank.example")));
        // The capable server gets a reply queued just for the rows that should reach it.
        if (c.capable_fails)
            capable.push(test_support::text_reply(500, "down"));
        else if (c.runs == 2)
            capable.push(chat_reply(model_rule(0.9, "capable@bank.example")));
        auto parsed = app->parse_rule_utterance("银行账单");
        ASSERT_TRUE(parsed) << parsed.error().display();
        EXPECT_EQ(parsed->draft.predicate.sender, c.expected_sender);
        const auto runs = store().list_harness_runs(std::nullopt).value();
        EXPECT_EQ(runs.size() - runs_before, c.runs);
        if (c.expected_sender.starts_with("capable")) {
            // The run is found by the id the candidate names, without relying on the order of the
            // list.
            const auto used = std::ranges::find_if(runs, [&](const auto& r) { return r.id == parsed->created_by_run_id; });
            ASSERT_NE(used, runs.end());
            // The capable run links back to the run it was escalated from, so both calls behind
            // one candidate can be followed.
            ASSERT_TRUE(used->cost.escalated_from_run_id);
            EXPECT_NE(*used->cost.escalated_from_run_id, used->id);
        }
    }
}

TEST_F(ServiceRuleAuthoring, FailedCapableParseMayDegradeToTheFastTier) {
    // Capable is the preferred tier here and degrading is allowed, so its error moves the parse to
    // the fast tier.
    use_models("openai_compatible",
               {core::AiTaskOverride{core::HarnessTaskType::ParseRule, core::ModelTier::Capable, true, false}});
    capable.push(test_support::text_reply(500, "down"));
    fast.push(chat_reply(model_rule(0.9, "fast@bank.example")));
    auto parsed = app->parse_rule_utterance("银行账单");
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->draft.predicate.sender, "fast@bank.example");
    // A degraded parse counts as a success, so it is audited on the candidate with the reason and
    // the tier used, and no paused entry is written.
    const auto audits = store().find_audit_logs_by_target(parsed->id).value();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].metadata["degraded"], true);
    EXPECT_EQ(audits[0].metadata["degrade_reason"], "adapter_error");
    EXPECT_EQ(audits[0].metadata["tier_used"], "fast");
    EXPECT_TRUE(testing::audits_with_action(*app, "规则解析暂停").empty());

    // Without a usable fast tier the fallback's own error is returned.
    {
        // The enclosing block releases the mutex before the next parse, which needs the same
        // runtime info.
        std::unique_lock lock(app->ai_runtime()->mutex);
        // The key and its has-key flag describe the same fact and are cleared together.
        app->ai_runtime()->info.fast_api_key.reset();
        app->ai_runtime()->info.fast_has_key = false;
    }
    // The fast server gets no reply queued, since the tier is refused before a request is made.
    capable.push(test_support::text_reply(500, "down"));
    auto failed = app->parse_rule_utterance("银行账单");
    ASSERT_FALSE(failed);
    // The caller sees why the fallback failed, not the capable tier's 500.
    EXPECT_EQ(failed.error().display(), "validation: 快速模型不可用");
}

TEST_F(ServiceRuleAuthoring, RuleFormValidatesAndImportStopsAtTheFirstFault) {
    // Expected serves both outcomes, so ok says which one is meant; without it an error text could
    // be mistaken for a pattern.
    struct Case {
        RuleDraftDto draft;
        std::string expected;  // error display, or the stored pattern
        bool ok;
    };
    // Each kind has its own treatment: an account address has to match a stored account but not
    // its case, keywords and projects are split at separators and joined with " + ", and a domain
    // loses its @ and "*.". A value of separators alone passes the blank check but yields no
    // terms, hence a different error from the one for blanks.
    const std::vector<Case> cases = {
        {{"邮箱", "ME@CORP.EXAMPLE", "allow", std::nullopt}, "me@corp.example", true},
        {{"关键词", "账单，发票+合同、", "protect", std::nullopt}, "账单 + 发票 + 合同", true},
        {{"项目", "Alpha;Beta", "allow", std::nullopt}, "alpha + beta", true},
        {{"域名", " @*.Vendor.COM ", "allow", std::nullopt}, "vendor.com", true},
        {{"", "Boss@Corp.Example", " BLOCK ", std::nullopt}, "boss@corp.example", true},
        {{"联系人", "  ", "allow", std::nullopt}, "validation: 规则内容不能为空", false},
        {{"联系人", "x", " ", std::nullopt}, "validation: 规则结果不能为空", false},
        {{"联系人", "x", "maybe", std::nullopt}, "validation: 未知规则结果：maybe", false},
        {{"邮箱", "nobody@corp.example", "allow", std::nullopt}, "validation: 请选择有效邮箱账户", false},
        {{"关键词", "，、", "allow", std::nullopt}, "validation: 规则谓词不能为空", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.draft.kind + " " + c.draft.value);
        auto r = app->add_rule(c.draft);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? r->value : r.error().display());
        if (!c.ok) {
            EXPECT_EQ(r.error().display(), c.expected);
            continue;
        }
        // The rule is read back from the store, so the check covers what was saved and not just
        // what the call returned.
        auto rule = store().get_mail_rule(r->id).value();
        ASSERT_TRUE(rule);
        EXPECT_EQ(rule->pattern, c.expected);
        EXPECT_TRUE(rule->enabled);
    }
    // The list holds the rules of all accepted rows; the " BLOCK " row is the one of type Block,
    // which also shows that the result text is trimmed and matched without case.
    const auto blocked = store().list_mail_rules().value();
    const auto block = std::ranges::find_if(blocked, [](const auto& r) { return r.rule_type == core::RuleType::Block; });
    ASSERT_NE(block, blocked.end());
    // The form had no action or priority; both follow from the block result, with the same values
    // the keyword parser gives.
    EXPECT_EQ(block->action, RuleAction::Skip);
    EXPECT_EQ(block->priority, 110);

    // The import is not undone at a fault: the first rule stays, the second is refused and the
    // third is not reached, which makes before + 1. The summary entry for an import is not written
    // then.
    const size_t before = store().list_mail_rules().value().size();
    auto imported = app->import_rules({{"联系人", "a@x.example", "allow", std::nullopt},
                                       {"联系人", "b@x.example", "perhaps", std::nullopt},
                                       {"联系人", "c@x.example", "allow", std::nullopt}});
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().display(), "validation: 未知规则结果：perhaps");
    EXPECT_EQ(store().list_mail_rules().value().size(), before + 1);
    EXPECT_TRUE(testing::audits_with_action(*app, "导入规则").empty());
    EXPECT_EQ(app->import_rules({}).error().display(), "validation: 没有可导入的规则");

    auto noted = app->add_rule({"联系人", "d@x.example", "allow", " 备注 "});
    ASSERT_TRUE(noted);
    EXPECT_EQ(noted->note, "备注");
    // The call returns the new state. A rule starts enabled, so the first toggle gives false and
    // the second true, with one audit entry for either direction.
    EXPECT_TRUE(app->toggle_rule(noted->id).value() == false);
    EXPECT_TRUE(app->toggle_rule(noted->id).value() == true);
    EXPECT_EQ(testing::audits_with_action(*app, "停用规则").size(), 1u);
    EXPECT_EQ(testing::audits_with_action(*app, "启用规则").size(), 1u);
    EXPECT_EQ(app->toggle_rule("rule_x").error().display(), "not found: rule rule_x");
    EXPECT_EQ(app->list_rule_groups().size(), 3u);
}

TEST_F(ServiceRuleAuthoring, CandidateReviewNeverEnablesAnEmptyPredicate) {
    core::RuleCandidateDraft empty;
    empty.rationale = "未识别出可执行谓词";
    empty.source_utterance = "帮我处理一下邮件";
    // An empty draft can be stored as a candidate, so approval is the gate that keeps a rule
    // without criteria from coming into being.
    const auto vague = candidate(empty);
    auto refused = app->approve_rule_candidate(vague.id, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "core: validation error: rule predicate is required");
    // A refused approval leaves the candidate pending, so it can still be edited and approved
    // later.
    EXPECT_EQ(store().get_rule_candidate(vague.id).value()->status, core::RuleCandidateStatus::Pending);
    EXPECT_TRUE(store().list_mail_rules().value().empty());

    RuleCandidateDraftDto edited;
    // The edited result is trimmed and matched without case, so the accepted rows below give a
    // Protect rule.
    edited.result = " Protect ";
    edited.rationale = "只提醒";
    edited.source_utterance = "帮我处理一下邮件";
    edited.parser_confidence = 0.7f;
    struct Case {
        std::string action;
        std::optional<std::string> sender;
        std::string expected;  // error, or the action text stored
    };
    // Short forms are accepted for the action, in any case: "notify" is stored as notify_only and
    // "TASK" as create_task. A sender of blanks counts as no sender, so it runs into the same
    // refusal as an empty predicate.
    const std::vector<Case> cases = {
        {"notify", "alerts@bank.example", "notify_only"},
        {"TASK", "alerts@bank.example", "create_task"},
        {"maybe", "alerts@bank.example", "validation: 未知规则动作：maybe"},
        {"notify", "  ", "core: validation error: rule predicate is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // An approval uses its candidate up, so each row needs a fresh one.
        const auto pending = candidate(empty);
        auto e = edited;
        e.action = c.action;
        e.predicate.sender = c.sender;
        auto r = app->approve_rule_candidate(pending.id, e);
        // The branch follows the actual outcome. A row that fails or succeeds against expectation
        // is still caught, because an error text never equals an action text in the table.
        if (!r) {
            EXPECT_EQ(r.error().display(), c.expected);
            EXPECT_EQ(store().get_rule_candidate(pending.id).value()->status, core::RuleCandidateStatus::Pending);
            continue;
        }
        const auto rule = store().get_mail_rule(r->id).value().value();
        EXPECT_EQ(core::enum_text(rule.action), c.expected);
        EXPECT_EQ(rule.rule_type, core::RuleType::Protect);
        EXPECT_EQ(rule.source_candidate_id, pending.id);
        // Approval with changes ends in Edited, not Approved, which keeps the two apart in the
        // candidate's history.
        EXPECT_EQ(store().get_rule_candidate(pending.id).value()->status, core::RuleCandidateStatus::Edited);
    }
}

// A candidate without criteria cannot be approved from an ask, so it gets none, pass after pass; one that
// names a sender gets its ask once.
TEST_F(ServiceRuleAuthoring, ACandidateWithoutCriteriaGetsNoApprovalAsk) {
    core::RuleCandidateDraft empty;
    empty.rationale = "未识别出可执行谓词";
    empty.source_utterance = "帮我处理一下邮件";
    const auto vague = candidate(empty);
    core::RuleCandidateDraft named = empty;
    named.predicate.sender = "alerts@bank.example";
    const auto sound = candidate(named);

    // Listing the asks and the background tick both run twice, so an ask made again for the same
    // candidate would show up as a count of two.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(app->list_agent_asks());
        auto tick = app->background_tick();
        ASSERT_TRUE(tick) << tick.error().display();
    }
    // Asks are matched by their origin, which carries the candidate's id, so asks about other
    // things do not disturb the count.
    auto asks_for = [&](const std::string& id) {
        return std::ranges::count_if(store().list_agent_asks(std::nullopt).value(), [&](const core::AgentAsk& a) {
            return a.origin == core::AskOrigin(core::AskOrigin::Candidate{id});
        });
    };
    EXPECT_EQ(asks_for(vague.id), 0);
    EXPECT_EQ(asks_for(sound.id), 1);
    EXPECT_EQ(store().get_rule_candidate(vague.id).value()->status, core::RuleCandidateStatus::Pending);
}

TEST_F(ServiceRuleAuthoring, ApprovedCandidateBecomesARuleOnce) {
    core::RuleCandidateDraft draft;
    draft.predicate.mailbox_id = "mbx_work";
    draft.result = RuleResult::Protect;
    draft.action = RuleAction::NotifyOnly;
    // This priority is not carried over: the approved rule has 90, the value that goes with
    // Protect.
    draft.priority = 50;
    draft.rationale = "工作邮箱只提醒";
    draft.source_utterance = "工作邮箱只提醒";
    const auto c = candidate(draft);
    auto approved = app->approve_rule_candidate(c.id, std::nullopt);
    ASSERT_TRUE(approved) << approved.error().display();
    const auto rule = store().get_mail_rule(approved->id).value().value();
    EXPECT_EQ(rule.priority, 90);
    // With a mailbox as the sole criterion the rule's pattern is the mailbox id.
    EXPECT_EQ(rule.pattern, "mbx_work");
    EXPECT_EQ(rule.source_utterance, "工作邮箱只提醒");
    const auto audits = store().find_audit_logs_by_target(c.id).value();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].metadata["target"], rule.id);
    EXPECT_EQ(audits[0].metadata["status"], "approved");

    // A second approval is refused, since it would make the rule again. Rejecting the approved
    // candidate is still accepted, but it changes the candidate alone and the rule stays.
    EXPECT_EQ(app->approve_rule_candidate(c.id, std::nullopt).error().display(), "validation: 该规则候选已经处理过");
    auto rejected = app->reject_rule_candidate(c.id);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->status, "rejected");
    EXPECT_TRUE(store().get_mail_rule(rule.id).value());
    EXPECT_EQ(app->reject_rule_candidate("rule_candidate_x").error().display(),
              "not found: rule candidate rule_candidate_x");
}

// Ten groups minus the ones held back leave four. Two mails are enough for code and system senders
// but marketing needs three, so "few" drops out, as does "once" with a single mail; "old" has a
// rule of its own and "rej" an earlier candidate.
TEST_F(ServiceRuleAuthoring, ColdStartProposesOncePerSender) {
    for (int i = 0; i < 2; ++i) mail(fmt::format("otp{}", i), "Bank <noreply@bank.example>", "您的验证码");
    for (int i = 0; i < 2; ++i) mail(fmt::format("sys{}", i), "notification-weekly@ops.example", "巡检结果");
    for (int i = 0; i < 3; ++i) mail(fmt::format("mkt{}", i), "newsletter@shop.example", "新品上架");
    for (int i = 0; i < 2; ++i) mail(fmt::format("few{}", i), "newsletter@tiny.example", "新品");
    for (int i = 0; i < 2; ++i) mail(fmt::format("old{}", i), "old@ruled.example", "验证码");
    for (int i = 0; i < 2; ++i) mail(fmt::format("dom{}", i), "noreply@domain-ruled.example", "通知");
    for (int i = 0; i < 2; ++i) mail(fmt::format("rej{}", i), "noreply@rejected.example", "通知");
    mail("once", "noreply@once.example", "验证码");

    auto disabled = core::MailRule::with_predicate(core::RuleType::Allow, "", sender_only("old@ruled.example"),
                                                   RuleAction::AiJudge, 100);
    // A disabled rule still counts as a decision about its sender, so no new proposal is made.
    disabled.enabled = false;
    ASSERT_TRUE(store().save_mail_rule(disabled));
    RulePredicate by_domain;
    // A rule for the whole domain does not settle the single sender, so
    // noreply@domain-ruled.example is proposed all the same.
    by_domain.sender_domain = "domain-ruled.example";
    ASSERT_TRUE(store().save_mail_rule(
        core::MailRule::with_predicate(core::RuleType::Block, "", by_domain, RuleAction::Skip, 100)));
    core::RuleCandidateDraft old_draft;
    old_draft.predicate = sender_only("noreply@rejected.example");
    auto old = candidate(old_draft);
    // A rejected candidate blocks a new proposal for good here, unlike contact memory, where a
    // rejected sender may be proposed again.
    old.mark_reviewed(core::RuleCandidateStatus::Rejected);
    ASSERT_TRUE(store().update_rule_candidate(old));

    auto first = AgentSteps::propose_cold_start_rule_candidates(*app);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, 4u);
    struct Expected {
        RuleResult result;
        RuleAction action;
        int32_t priority;
    };
    const std::map<std::string, Expected> expected = {
        {"noreply@bank.example", {RuleResult::Allow, RuleAction::AiJudge, 80}},
        {"notification-weekly@ops.example", {RuleResult::Protect, RuleAction::NotifyOnly, 45}},
        {"newsletter@shop.example", {RuleResult::Block, RuleAction::Skip, 20}},
        {"noreply@domain-ruled.example", {RuleResult::Protect, RuleAction::NotifyOnly, 45}},
    };
    const auto proposed = store().list_rule_candidates().value();
    for (const auto& c : proposed) {
        // The rejected candidate set up above is in the same list; it carries run_x and is passed
        // over.
        if (c.created_by_run_id != kFirstScanRunId) continue;
        const std::string sender = c.draft.predicate.sender.value();
        SCOPED_TRACE(sender);
        ASSERT_TRUE(expected.contains(sender));
        const auto& e = expected.at(sender);
        EXPECT_EQ(c.draft.result, e.result);
        EXPECT_EQ(c.draft.action, e.action);
        EXPECT_EQ(c.draft.priority, e.priority);
        // The sentence shown to the user quotes the number of mails found, three for this sender.
        if (sender == "newsletter@shop.example") {
            EXPECT_EQ(c.draft.source_utterance,
                      "首扫发现：newsletter@shop.example 来了 3 封，高频订阅/营销类发件人，建议请Pellora忽略");
        }
    }
    // One entry covers the whole pass, however many candidates it made.
    EXPECT_EQ(testing::audits_with_action(*app, "首扫规则建议").size(), 1u);

    // Later syncs find every sender already proposed.
    mail("mkt3", "newsletter@shop.example", "再来一封");
    // The new mail makes this a real pass and not one skipped for lack of changes, so the zero
    // comes from finding the senders already proposed.
    auto second = AgentSteps::propose_cold_start_rule_candidates(*app);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 0u);
    // A pass that proposes nothing writes no audit entry.
    EXPECT_EQ(testing::audits_with_action(*app, "首扫规则建议").size(), 1u);
}

// A pass that found nothing is not repeated over the same mail, rules and proposals, but any change of
// those brings the next pass back: a new mail, a removed rule.
TEST_F(ServiceRuleAuthoring, ColdStartLooksAgainWhenMailOrRulesChange) {
    // One mail is below the two needed, and the other sender has two but is covered by a rule, so
    // nothing can be proposed yet.
    mail("n0", "noreply@alerts.example", "巡检结果");
    mail("r0", "noreply@ruled.example", "巡检结果");
    mail("r1", "noreply@ruled.example", "巡检结果");
    auto rule = core::MailRule::with_predicate(core::RuleType::Allow, "", sender_only("noreply@ruled.example"),
                                               RuleAction::NotifyOnly, 50);
    ASSERT_TRUE(store().save_mail_rule(rule));
    // The second round meets unchanged data and must give the same zero without an error.
    for (int pass = 0; pass < 2; ++pass) {
        auto nothing = AgentSteps::propose_cold_start_rule_candidates(*app);
        ASSERT_TRUE(nothing) << nothing.error().display();
        EXPECT_EQ(*nothing, 0u);
    }

    // The second mail from this sender reaches the minimum, so the earlier empty result must not
    // be reused.
    mail("n1", "noreply@alerts.example", "巡检结果");
    auto after_mail = AgentSteps::propose_cold_start_rule_candidates(*app);
    ASSERT_TRUE(after_mail) << after_mail.error().display();
    EXPECT_EQ(*after_mail, 1u);
    EXPECT_EQ(AgentSteps::propose_cold_start_rule_candidates(*app).value(), 0u);

    // Without its rule the other sender has two mails and neither a rule nor a proposal. No mail
    // arrived in between, so the removed rule alone has to bring the pass back.
    ASSERT_TRUE(store().delete_mail_rule(rule.id));
    auto after_rule = AgentSteps::propose_cold_start_rule_candidates(*app);
    ASSERT_TRUE(after_rule) << after_rule.error().display();
    EXPECT_EQ(*after_rule, 1u);
}

TEST_F(ServiceRuleAuthoring, OnlyAnEnabledAiJudgeRuleNamesASender) {
    // The rule names the sender with a display name, while the identity asked for is the bare
    // address; the two must still match.
    auto allow = core::MailRule::with_predicate(core::RuleType::Allow, "", sender_only("Boss <boss@corp.example>"),
                                                RuleAction::AiJudge, 100);
    // This rule has an empty predicate and keeps the address in its pattern, and it must be
    // recognised from there.
    auto legacy = core::MailRule::with_predicate(core::RuleType::Allow, "legacy@corp.example", {}, RuleAction::AiJudge, 100);
    auto notify = core::MailRule::with_predicate(core::RuleType::Allow, "", sender_only("n@corp.example"),
                                                 RuleAction::NotifyOnly, 100);
    // A copy that differs in the enabled flag alone, so the false result can have no other cause.
    auto off = allow;
    off.enabled = false;
    struct Case {
        std::vector<core::MailRule> rules;
        std::string identity;
        bool expected;
    };
    const std::vector<Case> cases = {
        {{allow}, "boss@corp.example", true},
        {{legacy}, "legacy@corp.example", true},
        {{off}, "boss@corp.example", false},
        {{notify}, "n@corp.example", false},
        {{allow}, "other@corp.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        EXPECT_EQ(service::has_ai_judge_rule_for_sender(c.rules, c.identity), c.expected);
    }
}


// Both kinds of candidate through the one review, over a store that can be made to fail: the target and
// the reviewed candidate are stored together or not at all, and every review entry has one form.
class ServiceCandidateReview : public ::testing::Test {
protected:
    // Members are set up in this order and destroyed in reverse: scoped needs the clock, and the
    // app, declared last, goes before the store and the clock it runs on.
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>(at(kStart));
    core::time::ScopedClock scoped{clock};
    std::shared_ptr<core::testing::FaultyStorage> faulty = testing::faulty_memory_store();
    std::shared_ptr<PelApp> app;

    void SetUp() override {
        app = testing::app_over(faulty);
        ASSERT_TRUE(app);
    }
    // Reads and set-up writes go to the inner store, past the injected faults, so a planned
    // failure hits the app's own write.
    core::CoreStorage& store() { return faulty->inner(); }

    // Gives both kinds of candidate one shape, so a test can run the same steps over them. The
    // functions capture the fixture and are valid as long as it lives.
    struct Kind {
        std::string name;
        std::function<std::string()> propose;  // a new pending candidate's id
        std::function<AppResult<std::string>(const std::string&)> approve;  // the new target's id
        std::function<std::string(const std::string&)> status;
        std::function<size_t()> targets;
        std::vector<std::string> writes;  // the target's, then the candidate's
        std::string approved_again;       // what a second approval of the same candidate gives
    };

    // The candidate is inserted directly, with a rationale that differs from the utterance, so the
    // audit test can tell which of the two an entry quotes.
    Kind rules() {
        return {"rule",
                [this] {
                    core::RuleCandidateDraft d;
                    d.predicate.sender = "bills@bank.example";
                    d.result = RuleResult::Protect;
                    d.action = RuleAction::NotifyOnly;
                    d.rationale = "账单只提醒";
                    d.source_utterance = "银行账单只提醒我";
                    auto c = core::RuleCandidate::from_draft("run_x", d);
                    EXPECT_TRUE(store().insert_rule_candidate(c));
                    return c.id;
                },
                [this](const std::string& id) -> AppResult<std::string> {
                    PELLORA_APP_TRY(rule, app->approve_rule_candidate(id, std::nullopt));
                    return rule.id;
                },
                [this](const std::string& id) {
                    return std::string(core::enum_text(store().get_rule_candidate(id).value()->status));
                },
                [this] { return store().list_mail_rules().value().size(); },
                {"save_mail_rule", "update_rule_candidate"},
                "validation: 该规则候选已经处理过"};
    }

    // Unlike the rule candidate, this one is created through the app.
    Kind assignments() {
        return {"assignment",
                [this] {
                    UserAssignmentInputDto in;
                    in.title = "跟进报价";
                    in.instruction = "盯紧报价回复";
                    in.trigger = core::AssignmentTrigger::Before{at(kStart + 86400), 3600};
                    in.watch_scope = core::WatchScope::FromSender{"vendor@supply.example"};
                    in.success_condition = core::SuccessCondition::ManualMark{};
                    auto c = app->create_assignment_candidate(in, "帮我跟进报价");
                    EXPECT_TRUE(c) << c.error().display();
                    // EXPECT does not stop the function, so the failed case returns an empty id
                    // instead of reading a missing value.
                    return c ? c->id : std::string();
                },
                [this](const std::string& id) -> AppResult<std::string> {
                    PELLORA_APP_TRY(assignment, app->approve_assignment_candidate(id));
                    return assignment.id;
                },
                [this](const std::string& id) {
                    return std::string(core::enum_text(store().get_assignment_candidate(id).value()->status));
                },
                [this] { return store().list_user_assignments(std::nullopt).value().size(); },
                {"upsert_user_assignment", "update_assignment_candidate"},
                "validation: 该嘱托候选已经批准过"};
    }

    // The limit is far above what these tests write; at 1000 entries the count would stop growing
    // and a comparison would prove nothing.
    size_t audit_count() { return store().list_audit_logs(1000).value().size(); }
};

// A write that fails (the candidate's, after the target's; or the target's) leaves neither: no target
// without its approved candidate, no pending candidate beside its target that a second approval would
// make again.
TEST_F(ServiceCandidateReview, TargetAndReviewedCandidateAreStoredTogether) {
    for (const auto& kind : {rules(), assignments()}) {
        for (const auto& write : kind.writes) {
            SCOPED_TRACE(kind.name + " " + write);
            // The candidate is made before the counts are taken, so whatever creating it adds is
            // part of the baseline.
            const std::string id = kind.propose();
            const size_t targets = kind.targets();
            const size_t audits = audit_count();
            // The fault is used up after one failure, which is why the second approval below goes
            // through without clearing it.
            faulty->fail(write, 0, core::CoreError::storage("injected failure"), 1);
            auto failed = kind.approve(id);
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().display(), "core: storage error: injected failure");
            // When the candidate's write is the one that fails, the target has already been
            // written, so an unchanged count shows that it was rolled back.
            EXPECT_EQ(kind.targets(), targets);
            EXPECT_EQ(kind.status(id), "pending");
            EXPECT_EQ(audit_count(), audits) << "a failed approval is not audited";

            // The same candidate is approved again, which would be refused if the failed attempt
            // had left it reviewed.
            auto approved = kind.approve(id);
            ASSERT_TRUE(approved) << approved.error().display();
            EXPECT_EQ(kind.status(id), "approved");
            auto again = kind.approve(id);
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().display(), kind.approved_again);
            // One target more than at the start: the failed approval left none and the refused
            // repeat added none.
            EXPECT_EQ(kind.targets(), targets + 1);
        }
    }
}

TEST_F(ServiceCandidateReview, ReviewEntriesOfBothKindsHaveOneForm) {
    using core::AuditAction;
    using core::AuditTargetType;
    struct Expected {
        AuditAction action;
        AuditTargetType target_type;
        std::string target_id;
        nlohmann::json details;
    };
    // Compares the review entries of one candidate with the expected ones, in any order. Its
    // ASSERTs leave the lambda, not the test.
    const auto check = [&](const std::string& candidate_id, const std::vector<Expected>& expected) {
        std::vector<core::AuditLog> reviews;
        const auto entries = store().list_audit_logs(1000).value();
        for (const auto& entry : entries)
            if (entry.metadata.contains("candidate_id") && entry.metadata.at("candidate_id") == candidate_id)
                reviews.push_back(entry);
        ASSERT_EQ(reviews.size(), expected.size());
        for (const auto& e : expected) {
            SCOPED_TRACE(e.details.dump());
            // The whole metadata object is compared, so an extra or missing key fails as much as a
            // wrong value does.
            auto found = std::ranges::find(reviews, e.details, &core::AuditLog::metadata);
            ASSERT_NE(found, reviews.end());
            EXPECT_EQ(found->action, e.action);
            EXPECT_EQ(found->target_type, e.target_type);
            EXPECT_EQ(found->target_id, e.target_id);
        }
    };
    // Builds the six keys that entries of both kinds must have; together with the full comparison
    // this is what holds them to one form.
    const auto details = [](std::string category, std::string action, std::string emphasis, std::string target,
                            std::string candidate, std::string status) {
        return nlohmann::json{{"category", category}, {"action", action},        {"emphasis", emphasis},
                              {"target", target},     {"candidate_id", candidate}, {"status", status}};
    };

    const auto rule_kind = rules();
    const std::string rule_candidate = rule_kind.propose();
    const std::string rule = rule_kind.approve(rule_candidate).value();
    // Rejecting after approval is allowed, so a single candidate supplies both entries.
    ASSERT_TRUE(app->reject_rule_candidate(rule_candidate));
    // Both entries are filed under the candidate, while the target in the details is the rule
    // after approval and the candidate after rejection. Approval quotes the rationale, rejection
    // the user's sentence.
    check(rule_candidate,
          {{AuditAction::MemoryReview, AuditTargetType::RuleCandidate, rule_candidate,
            details("allow", "批准规则候选", "账单只提醒", rule, rule_candidate, "approved")},
           {AuditAction::MemoryReview, AuditTargetType::RuleCandidate, rule_candidate,
            details("block", "驳回规则候选", "银行账单只提醒我", rule_candidate, rule_candidate, "rejected")}});

    const auto assignment_kind = assignments();
    const std::string assignment_candidate = assignment_kind.propose();
    const std::string assignment = assignment_kind.approve(assignment_candidate).value();
    ASSERT_TRUE(app->reject_assignment_candidate(assignment_candidate));
    // Here the entry's own target changes as well: the assignment after approval, the candidate
    // after rejection. The title is quoted both times.
    check(assignment_candidate,
          {{AuditAction::Export, AuditTargetType::Settings, assignment,
            details("note", "创建嘱托候选", "跟进报价", assignment, assignment_candidate, "approved")},
           {AuditAction::Export, AuditTargetType::Settings, assignment_candidate,
            details("note", "拒绝嘱托候选", "跟进报价", assignment_candidate, assignment_candidate, "rejected")}});
}

}  // namespace
}  // namespace pellora::app
