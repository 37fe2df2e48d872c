// The AI mail pipeline through PelApp over a real in-memory store, against fake model servers: one for
// the capable tier (importance classification) and one for the fast tier (decision extraction).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "credential.hpp"
#include "dto/snapshot.hpp"
#include "faulty_storage.hpp"
#include "service/pipeline/steps.hpp"
#include "storage/sqlite.hpp"
#include "fake_openai_server.hpp"
#include "rule.hpp"
#include "service/pipeline/ai_pipeline.hpp"
#include "service/pipeline/decision_extraction.hpp"
#include "service/core/pel_app.hpp"
#include "service_test_support.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using core::HarnessTaskType;
using core::MailDecision;
using core::ModelTier;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;

using testing::kStart;
const std::string kImportant = R"({"importance":"important","score":0.8,"reason":"需要确认"})";
const std::string kNoDecision =
    R"({"is_decision_request":false,"ask_text":"","urgency":null,"deadline":null,"deadline_source":null,)"
    R"("deadline_focus_id":null,"evidence_excerpt":""})";

std::string decision_reply(std::string_view ask, std::string_view evidence, std::string_view deadline = "") {
    nlohmann::json j = {{"is_decision_request", true}, {"ask_text", ask},       {"urgency", "normal"},
                        {"deadline", nullptr},        {"deadline_source", nullptr}, {"deadline_focus_id", nullptr},
                        {"evidence_excerpt", evidence}};
    if (!deadline.empty()) {
        j["deadline"] = deadline;
        j["deadline_source"] = "mail_text";
    }
    return j.dump();
}

using testing::at;

class ServiceAiPipelineTest : public testing::ServiceAppTest {
protected:
    FakeOpenAiServer capable;
    FakeOpenAiServer fast;
    std::vector<AiProgressDto> records;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ServiceAppTest::SetUp());
        capable.set_fallback(chat_reply(kImportant));
        use_remote_models();
    }

    void use_remote_models(std::string fast_provider = "openai_compatible",
                           std::optional<std::string> fast_key = "sk-fast-key") {
        std::unique_lock lock(app->ai_runtime()->mutex);
        AiRuntimeInfo& info = app->ai_runtime()->info;
        testing::apply_model_tiers(info, {.fast_provider = std::move(fast_provider),
                                          .capable_base_url = capable.base_url(),
                                          .fast_base_url = fast.base_url(),
                                          .capable_api_key = "sk-capable-key",
                                          .fast_api_key = fast_key});
        info.task_overrides = {core::AiTaskOverride{HarnessTaskType::ClassifyImportance, ModelTier::Capable, false, false}};
    }

    // A stored mail from boss@corp.example; `age` seconds older than the start.
    core::MailEvent store_mail(std::string id, std::string subject, int64_t age = 0,
                               MailDecision decision = MailDecision::Pending,
                               std::optional<Timestamp> processed = std::nullopt) {
        core::MailEvent e = testing::mail_event(id, "Boss <boss@corp.example>", std::move(subject), at(kStart - age));
        e.decision = decision;
        e.ai_processed_at = processed;
        e.body_preview = "请在周五前确认 Q2 预算";
        e.body_text = "请在周五前确认 Q2 预算。内部编号 BODY-ONLY-7781。";
        EXPECT_TRUE(store().insert_mail_event(e));
        return e;
    }

    // A mail already through the AI path, ready for its decision step.
    core::MailEvent judged_mail(std::string id, MailDecision decision = MailDecision::Normal) {
        return store_mail(std::move(id), "Q2 预算", 0, decision, at(kStart));
    }

    void allow_boss_body() {
        auto rule = core::MailRule::with_predicate(core::RuleType::Allow, "boss@corp.example", {},
                                                   core::RuleAction::AiJudge, 10);
        ASSERT_TRUE(store().save_mail_rule(rule));
    }

    PelApp::AiProgressCallback recorder() {
        return [this](const AiProgressDto& p) { records.push_back(p); };
    }

    std::optional<core::MailEvent> stored(const std::string& id) {
        auto e = store().get_mail_event(id);
        EXPECT_TRUE(e);
        return e ? *e : std::nullopt;
    }

    std::vector<core::HarnessRun> decision_runs() {
        std::vector<core::HarnessRun> out;
        auto runs = store().list_harness_runs(std::nullopt);
        EXPECT_TRUE(runs);
        if (runs)
            for (auto& r : *runs)
                if (r.task_type == HarnessTaskType::ExtractDecisionItem) out.push_back(r);
        return out;
    }

    TierHealth fast_health() { return app->ai_runtime()->clone().fast_health; }
};

AiProgressDto rec(std::optional<std::string> id, std::optional<std::string> subject, std::string stage,
                  uint64_t processed, uint64_t total, bool done, bool ok, std::optional<std::string> error = {}) {
    return AiProgressDto{std::move(id), std::move(subject), std::move(stage), processed, total, done, ok,
                         std::move(error)};
}

// ---------------------------------------------------------------------------------------------------
// Decision extraction

TEST_F(ServiceAiPipelineTest, ADecisionIsStoredOnceWithItsRunAuditAndDeadlineChecks) {
    allow_boss_body();
    const auto mail = judged_mail("evt_a");
    // 30 hours ahead: the 24 h and 1 h checks are still to come, the 72 h one has passed.
    const std::string deadline = at(kStart + 30 * 3600).to_rfc3339();
    fast.push(chat_reply(decision_reply("确认 Q2 预算", "请在周五前确认 Q2 预算", deadline)));

    auto item = PipelineSteps::run_decision_extraction_for_event(*app, mail);
    ASSERT_TRUE(item) << item.error().display();
    ASSERT_TRUE(item->has_value());
    EXPECT_EQ((*item)->ask_text, "确认 Q2 预算");
    EXPECT_EQ((*item)->status, core::DecisionStatus::Pending);
    EXPECT_EQ((*item)->deadline_source, core::DecisionDeadlineSource::MailText);

    const auto runs = decision_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ((*item)->source_run_id, runs[0].id);
    EXPECT_EQ(runs[0].status, core::HarnessRunStatus::Succeeded);
    EXPECT_EQ(runs[0].access_level, core::HarnessAccessLevel::Body);
    EXPECT_EQ(runs[0].cost.usage_source, core::UsageSource::Estimated);
    EXPECT_EQ(runs[0].cost.model_used, "small-model");

    auto logs = store().find_audit_logs_by_target(runs[0].id);
    ASSERT_TRUE(logs);
    const core::AuditLog* outcome = nullptr;
    for (const auto& l : *logs)
        if (l.metadata.contains("is_decision_request")) outcome = &l;
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->metadata["decision_id"], (*item)->id);
    EXPECT_EQ(outcome->metadata["event_id"], "evt_a");
    EXPECT_EQ(outcome->metadata["task_type"], "extract_decision_item");
    EXPECT_EQ(outcome->metadata["urgency"], "normal");
    EXPECT_EQ(outcome->metadata["deadline_source"], "mail_text");
    EXPECT_EQ(outcome->metadata["is_decision_request"], true);

    auto wakeups = store().list_agent_wakeups_for_target(core::WakeupTargetKind::DecisionItem, (*item)->id,
                                                         core::WakeupStatus::Pending);
    ASSERT_TRUE(wakeups);
    std::vector<std::string> reasons;
    for (const auto& w : *wakeups) reasons.push_back(w.reason);
    EXPECT_EQ(reasons, (std::vector<std::string>{"deadline T-24h", "deadline T-1h"}));
    EXPECT_EQ(fast_health().failure_count, 0u);

    // Asked again: the stored item, with no request and no run; the wakeups are not doubled.
    auto again = PipelineSteps::run_decision_extraction_for_event(*app, mail);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *item);
    EXPECT_EQ(fast.request_count(), 1u);
    EXPECT_EQ(decision_runs().size(), 1u);
    ASSERT_TRUE(PipelineSteps::ensure_decision_item_wakeups(*app, **item));
    wakeups = store().list_agent_wakeups_for_target(core::WakeupTargetKind::DecisionItem, (*item)->id,
                                                    core::WakeupStatus::Pending);
    ASSERT_TRUE(wakeups);
    EXPECT_EQ(wakeups->size(), 2u);
}

TEST_F(ServiceAiPipelineTest, AMailThatAsksNothingIsNotAskedAgainUntilTheFocusChanges) {
    const auto mail = judged_mail("evt_b");
    fast.push(chat_reply(kNoDecision));
    auto first = PipelineSteps::run_decision_extraction_for_event(*app, mail);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_FALSE(first->has_value());
    ASSERT_EQ(decision_runs().size(), 1u);
    EXPECT_EQ(decision_runs()[0].cost.output_tokens, 32u);

    auto second = PipelineSteps::run_decision_extraction_for_event(*app, mail);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(fast.request_count(), 1u);
    EXPECT_EQ(decision_runs().size(), 1u);

    auto project = core::FocusProject::active("预算季", core::WaitingOn::self(), std::nullopt, std::nullopt,
                                              core::FocusPriority::Normal, {"预算"}, std::nullopt);
    ASSERT_TRUE(store().upsert_focus_project(project));
    fast.push(chat_reply(kNoDecision));
    auto third = PipelineSteps::run_decision_extraction_for_event(*app, mail);
    ASSERT_TRUE(third) << third.error().display();
    EXPECT_EQ(fast.request_count(), 2u);
    EXPECT_EQ(decision_runs().size(), 2u);
    // The focus hit went to the model.
    EXPECT_NE(fast.last_request().body.find(project.id), std::string::npos);
}

// The model reads the preview and the body of a mail no rule speaks of, as of one a rule allows; a rule
// that protects (or blocks) the mail leaves it the header.
TEST_F(ServiceAiPipelineTest, TheModelReadsTheBodyUnlessARuleWithholdsIt) {
    struct Case {
        const char* name;
        std::optional<core::RuleType> rule;  // added for the boss, on top of those of the cases before
        bool body_sent;
        core::HarnessAccessLevel level;
    };
    for (const Case& c : {Case{"no rule: the body", std::nullopt, true, core::HarnessAccessLevel::Body},
                          Case{"allow rule: the body", core::RuleType::Allow, true, core::HarnessAccessLevel::Body},
                          Case{"protect rule: the header only", core::RuleType::Protect, false,
                               core::HarnessAccessLevel::Header}}) {
        SCOPED_TRACE(c.name);
        if (c.rule) {
            const auto action =
                *c.rule == core::RuleType::Allow ? core::RuleAction::AiJudge : core::RuleAction::NotifyOnly;
            auto rule = core::MailRule::with_predicate(*c.rule, "boss@corp.example", {}, action, 10);
            ASSERT_TRUE(store().save_mail_rule(rule));
        }
        const auto mail = judged_mail(std::string("evt_") + c.name);
        fast.push(chat_reply(kNoDecision));
        auto item = PipelineSteps::run_decision_extraction_for_event(*app, mail);
        ASSERT_TRUE(item) << item.error().display();
        const std::string body = fast.last_request().body;
        EXPECT_EQ(body.find("BODY-ONLY-7781") != std::string::npos, c.body_sent);
        EXPECT_EQ(body.find("周五前确认") != std::string::npos, c.body_sent);  // the preview goes with it
        EXPECT_EQ(body.find("无授权正文") == std::string::npos, c.body_sent);
        EXPECT_EQ(body.find("Q2 预算") != std::string::npos, true);  // the subject always goes
        for (const auto& run : decision_runs()) {
            if (run.event_id == mail.id) {
                EXPECT_EQ(run.access_level, c.level);
            }
        }
    }
}

TEST_F(ServiceAiPipelineTest, RefusalsAndBadDraftsFailTheRunAndCountAgainstTheTier) {
    struct Case {
        const char* name;
        std::string provider;
        std::optional<std::string> key;
        std::optional<std::string> reply;
        std::string error;
        bool run_failed = true;
    };
    const std::vector<Case> cases = {
        {"local provider", "local_heuristic", "sk-fast-key", std::nullopt,
         "core: adapter error: AI 不可用：决断抽取当前路由到本地启发式；请配置远端模型，或停用 AI"},
        // Without a key the tier is not usable: the router refuses before any run.
        {"no key", "openai_compatible", std::nullopt, std::nullopt, "validation: fast_unavailable", false},
        // The adapter refuses a blank ask before the service's own check sees it.
        {"blank ask text", "openai_compatible", "sk-fast-key", decision_reply("   ", "请在周五前确认 Q2 预算"),
         "core: validation error: decision extractor returned is_decision_request=true but ask_text is empty"},
    };
    uint32_t failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_remote_models(c.provider, c.key);
        if (c.reply) fast.push(chat_reply(*c.reply));
        const auto before = fast.request_count();
        auto item =
            PipelineSteps::run_decision_extraction_for_event(*app, judged_mail(std::string("evt_") + c.name));
        ASSERT_FALSE(item);
        EXPECT_EQ(item.error().display(), c.error);
        EXPECT_EQ(fast.request_count(), before + (c.reply ? 1 : 0));
        if (c.run_failed) ++failures;
        EXPECT_EQ(fast_health().failure_count, failures);
        EXPECT_EQ(decision_runs().size(), failures);
        for (const auto& run : decision_runs()) EXPECT_EQ(run.status, core::HarnessRunStatus::Failed);
    }
}

TEST(ServiceDecisionCostTest, EstimatesWithoutProviderUsage) {
    struct Case {
        const char* name;
        std::optional<core::DecisionExtractionDraft> draft;
        uint64_t input_bytes;
        uint64_t input_tokens;
        uint64_t output_tokens;
    };
    core::DecisionExtractionDraft short_draft;
    short_draft.ask_text = "0123456789";
    short_draft.evidence_excerpt = "abcdefghij";
    core::DecisionExtractionDraft long_draft = short_draft;
    long_draft.ask_text = std::string(40, 'a');
    const std::vector<Case> cases = {
        {"tiny input, no draft", std::nullopt, 3, 1, 32},
        {"short draft", short_draft, 400, 100, 8},
        {"long draft", long_draft, 8, 2, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::HarnessRun run;
        decision_synthesis::apply_decision_cost(run, "local", "m", core::DecisionExtractionOutput{c.draft, {}},
                                                c.input_bytes);
        EXPECT_EQ(run.cost.input_tokens_uncached, c.input_tokens);
        EXPECT_EQ(run.cost.output_tokens, c.output_tokens);
        EXPECT_EQ(run.cost.usage_source, core::UsageSource::Estimated);
        EXPECT_EQ(run.cost.price_micros, 0u);
    }
    core::HarnessRun run;
    decision_synthesis::apply_decision_cost(run, "openai", "gpt-4o-mini",
                                            core::DecisionExtractionOutput{std::nullopt, core::UsageFields{5, 2, 0, 7}}, 9);
    EXPECT_EQ(run.cost.usage_source, core::UsageSource::Provider);
    EXPECT_EQ(run.cost.input_tokens_uncached, 5u);
    EXPECT_EQ(run.cost.input_tokens_cache_read, 2u);
    EXPECT_EQ(run.cost.output_tokens, 7u);
}

TEST(ServiceDecisionCheckTest, ADraftNeedsAnAskAndEvidence) {
    struct Case {
        const char* name;
        std::string ask;
        std::string evidence;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"both present", "确认预算", "请确认", std::nullopt},
        {"blank ask", " \t", "请确认", "validation error: decision ask_text is required"},
        {"blank evidence", "确认预算", "  ", "validation error: decision evidence_excerpt is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::DecisionExtractionDraft draft;
        draft.ask_text = c.ask;
        draft.evidence_excerpt = c.evidence;
        auto r = decision_synthesis::validate_decision_output(core::DecisionExtractionOutput{draft, {}});
        EXPECT_EQ(r ? std::nullopt : std::optional(r.error().display()), c.error);
    }
    EXPECT_TRUE(decision_synthesis::validate_decision_output(core::DecisionExtractionOutput{}));
}

// ---------------------------------------------------------------------------------------------------
// The decision step after a mail's AI judgement

TEST_F(ServiceAiPipelineTest, OnlyJudgedImportantOrNormalMailGetsTheDecisionStep) {
    struct Case {
        const char* name;
        MailDecision decision;
        bool processed;
    };
    for (const Case& c : {Case{"ignored", MailDecision::Ignored, true}, Case{"protected", MailDecision::Protected, true},
                          Case{"pending", MailDecision::Pending, true}, Case{"not processed", MailDecision::Important, false}}) {
        SCOPED_TRACE(c.name);
        core::ProcessedMail processed;
        processed.event = store_mail(std::string("evt_") + c.name, "Q2 预算", 0, c.decision,
                                     c.processed ? std::optional(at(kStart)) : std::nullopt);
        auto ran = PipelineSteps::extract_decision_after_classification(*app, processed);
        ASSERT_TRUE(ran) << ran.error().display();
        EXPECT_FALSE(*ran);
    }
    EXPECT_EQ(fast.request_count(), 0u);

    core::ProcessedMail processed;
    processed.event = judged_mail("evt_important", MailDecision::Important);
    fast.push(chat_reply(kNoDecision));
    auto ran = PipelineSteps::extract_decision_after_classification(*app, processed);
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_TRUE(*ran);
}

TEST_F(ServiceAiPipelineTest, AFailedExtractionMakesTheMailUnprocessedAgainAndIsAudited) {
    core::ProcessedMail processed;
    processed.event = judged_mail("evt_fail");
    fast.push(test_support::text_reply(500, "model down"));
    clock->set(at(kStart + 60));
    auto ran = PipelineSteps::extract_decision_after_classification(*app, processed);
    ASSERT_FALSE(ran);
    const std::string text = ran.error().display();
    EXPECT_EQ(text.rfind("core: adapter error: ", 0), 0u) << text;

    const auto after = stored("evt_fail");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->ai_processed_at, std::nullopt);
    EXPECT_EQ(after->updated_at, at(kStart + 60));
    const auto audits = testing::audits_with_action(*app, "决断抽取失败回退");
    ASSERT_EQ(audits.size(), 1u);
    auto count = PelApp::count_unprocessed_mail_events(store());
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1u);
    EXPECT_EQ(fast_health().failure_count, 1u);
    EXPECT_EQ(fast_health().last_failure_reason, "adapter_error");
}

// ---------------------------------------------------------------------------------------------------
// Batches and single mails

TEST_F(ServiceAiPipelineTest, ABatchReportsEachMailAndRepeatsAMailWhoseDecisionFailed) {
    store_mail("evt_new", "新邮件", 0);
    store_mail("evt_old", "旧邮件", 100);
    store_mail("evt_done", "已处理", 50, MailDecision::Normal, at(kStart - 50));
    fast.push(chat_reply(kNoDecision));
    fast.push(test_support::text_reply(500, "model down"));

    auto done = app->process_unprocessed_with_ai_with_progress(recorder());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(*done, 1u);
    ASSERT_EQ(records.size(), 6u);
    ASSERT_TRUE(records[4].error);
    const std::string failure = *records[4].error;
    // The page reads a Chinese sentence; the audit keeps the engine's wording.
    EXPECT_EQ(failure, "模型接口返回 HTTP 500，请稍后重试；若一直如此，请检查设置里的接口地址与 API Key。");
    EXPECT_EQ(records, (std::vector<AiProgressDto>{
                           rec({}, {}, "queued", 0, 2, false, true),
                           rec("evt_new", "新邮件", "processing", 0, 2, false, true),
                           rec("evt_new", "新邮件", "succeeded", 1, 2, false, true),
                           rec("evt_old", "旧邮件", "processing", 1, 2, false, true),
                           rec("evt_old", "旧邮件", "failed", 2, 2, false, false, failure),
                           rec({}, {}, "completed", 1, 2, true, false, failure),
                       }));
    auto batch = testing::audits_with_action(*app, "AI 处理未处理邮件");
    ASSERT_EQ(batch.size(), 1u);
    const auto fallback = testing::audits_with_action(*app, "决断抽取失败回退");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].emphasis,
              "core: adapter error: decision extractor API returned HTTP 500: model down");
    EXPECT_EQ(fallback[0].target, "evt_old");
    EXPECT_EQ(stored("evt_new")->decision, MailDecision::Important);
    EXPECT_EQ(stored("evt_old")->ai_processed_at, std::nullopt);

    // The next batch takes up the failed mail again, and only it.
    records.clear();
    clock->set(at(kStart + 600));
    fast.push(chat_reply(kNoDecision));
    done = app->process_unprocessed_with_ai_with_progress(recorder());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(*done, 1u);
    EXPECT_EQ(records.front(), rec({}, {}, "queued", 0, 1, false, true));
    EXPECT_EQ(records.back(), rec({}, {}, "completed", 1, 1, true, true));
    batch = testing::audits_with_action(*app, "AI 处理未处理邮件");
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].emphasis, "成功 1 封，失败 1 封");
    EXPECT_EQ(batch[1].emphasis, "1 封");
    EXPECT_EQ(batch[0].target, "ai-batch");
}

// A model that refuses every call: once its circuit opens, the passes leave the mail for later instead of
// asking it again for each one, and the same failure is audited once. Both steps: the decision step of
// judged mail (fast tier) and the classification of new mail (capable tier).
TEST_F(ServiceAiPipelineTest, AModelThatKeepsFailingIsNotAskedForEveryMailOnEveryPass) {
    fast.set_fallback(test_support::text_reply(401, "bad key"));
    capable.set_fallback(test_support::text_reply(401, "bad key"));
    constexpr int kMails = 8;
    for (int i = 0; i < kMails; ++i) {
        core::MailEvent e = store_mail(fmt::format("evt_judged_{}", i), "Q2 预算", i, MailDecision::Normal);
        e.ai_model_used = "gpt-test";
        ASSERT_TRUE(store().update_mail_event(e));
        store_mail(fmt::format("evt_new_{}", i), "新邮件", 100 + i);
    }
    const size_t audits_before = store().list_audit_logs(10000).value().size();
    for (int pass = 0; pass < 5; ++pass) {
        SCOPED_TRACE(pass);
        clock->set(at(kStart + 60 * (pass + 1)));
        records.clear();
        auto done = app->process_unprocessed_with_ai_with_progress(recorder());
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_EQ(*done, 0u);
    }
    EXPECT_EQ(fast.request_count(), static_cast<size_t>(kCircuitOpenFailures));
    EXPECT_EQ(capable.request_count(), static_cast<size_t>(kCircuitOpenFailures));
    EXPECT_EQ(testing::audits_with_action(*app, "决断抽取失败回退").size(), 1u);
    EXPECT_EQ(testing::audits_with_action(*app, "AI 处理未处理邮件").size(), 1u) << "a pass that asked nobody is audited";
    // The last pass left every mail for later.
    EXPECT_EQ(std::ranges::count_if(records, [](const AiProgressDto& p) { return p.stage == "skipped"; }),
              2 * kMails);
    // Three failed runs per tier with their entries, the batch entry, the one fallback entry.
    EXPECT_LE(store().list_audit_logs(10000).value().size() - audits_before, 4u * kCircuitOpenFailures + 2);
    auto count = PelApp::count_unprocessed_mail_events(store());
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, static_cast<uint64_t>(2 * kMails));
}

// The batch's own entry is an AI step's, not a settings export.
TEST_F(ServiceAiPipelineTest, TheBatchIsAuditedUnderItsOwnAction) {
    store_mail("evt_a", "新邮件", 0);
    fast.set_fallback(chat_reply(kNoDecision));
    ASSERT_TRUE(app->process_unprocessed_with_ai_with_progress(recorder()));
    const auto logs = store().find_audit_logs_by_target(kAiBatchTarget).value();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].action, core::AuditAction::HarnessRun);
    EXPECT_EQ(logs[0].target_type, core::AuditTargetType::HarnessRun);
    EXPECT_EQ(testing::audits_with_action(*app, "AI 处理未处理邮件").size(), 1u);
}

TEST_F(ServiceAiPipelineTest, AnEmptyBatchReportsQueuedAndCompletedAndAuditsNothing) {
    auto done = app->process_unprocessed_with_ai_with_progress(recorder());
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, 0u);
    EXPECT_EQ(records, (std::vector<AiProgressDto>{rec({}, {}, "queued", 0, 0, true, true),
                                                   rec({}, {}, "completed", 0, 0, true, true)}));
    EXPECT_TRUE(testing::audits_with_action(*app, "AI 处理未处理邮件").empty());
}

TEST_F(ServiceAiPipelineTest, TheQuietBatchRunsOnlyWhileAiIsOn) {
    store_mail("evt_q", "静默", 0);
    {
        std::unique_lock lock(app->ai_runtime()->mutex);
        app->ai_runtime()->info.enabled = false;
    }
    auto off = PipelineSteps::process_unprocessed_with_ai_if_enabled(*app, "background");
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, 0u);
    EXPECT_EQ(capable.request_count() + fast.request_count(), 0u);
    EXPECT_TRUE(app->list_audit().empty());
    EXPECT_EQ(stored("evt_q")->ai_processed_at, std::nullopt);

    use_remote_models();
    fast.push(chat_reply(kNoDecision));
    auto on = PipelineSteps::process_unprocessed_with_ai_if_enabled(*app, "background");
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, 1u);
    EXPECT_TRUE(stored("evt_q")->ai_processed_at.has_value());
}

// Blocked or protected mail keeps its rule's decision, reaches no model, and counts as handled: the next
// batch has nothing left to do.
TEST_F(ServiceAiPipelineTest, ABlockedOrProtectedMailKeepsItsRuleDecisionAndReachesNoModel) {
    struct Case {
        std::string name;
        core::RuleType type;
        core::RuleAction action;
        MailDecision stored_as;  // before the batch
        MailDecision decision;   // after it
    };
    const std::vector<Case> cases = {
        {"blocked, never decided", core::RuleType::Block, core::RuleAction::Skip, MailDecision::Pending,
         MailDecision::Ignored},
        {"protected, never decided", core::RuleType::Protect, core::RuleAction::NotifyOnly, MailDecision::Pending,
         MailDecision::Protected},
        {"blocked at intake", core::RuleType::Block, core::RuleAction::Skip, MailDecision::Ignored,
         MailDecision::Ignored},
        {"protected at intake", core::RuleType::Protect, core::RuleAction::NotifyOnly, MailDecision::Protected,
         MailDecision::Protected},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto earlier = store().list_mail_rules().value();
        for (auto r : earlier) {
            r.enabled = false;
            ASSERT_TRUE(store().save_mail_rule(r));
        }
        auto rule = core::MailRule::with_predicate(c.type, "boss@corp.example", {}, c.action, 10);
        ASSERT_TRUE(store().save_mail_rule(rule));
        const std::string id = "evt_ruled_" + std::to_string(n++);
        store_mail(id, "规则管住的", 0, c.stored_as);
        auto done = app->process_unprocessed_with_ai_with_progress(recorder());
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_EQ(*done, 1u);
        EXPECT_EQ(capable.request_count() + fast.request_count(), 0u);
        EXPECT_EQ(stored(id)->decision, c.decision);
        EXPECT_TRUE(stored(id)->ai_processed_at.has_value());
        EXPECT_EQ(store().count_mail_events_without_ai_result().value(), 0u);
        auto again = app->process_unprocessed_with_ai_with_progress(recorder());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, 0u);
    }
}

// A protected mail brings a reminder; one that was already weeks old when it was stored (a history
// pull's) has it recorded, never alerted, and the delivery list says so.
TEST_F(ServiceAiPipelineTest, AProtectedMailOldOnArrivalHasItsReminderRecordedNotAlerted) {
    auto rule = core::MailRule::with_predicate(core::RuleType::Protect, "boss@corp.example", {},
                                               core::RuleAction::NotifyOnly, 10);
    ASSERT_TRUE(store().save_mail_rule(rule));
    store_mail("evt_fresh", "新邮件", 60);
    auto old = store_mail("evt_old", "旧邮件", 40 * 86400);
    old.created_at = at(kStart);
    ASSERT_TRUE(store().update_mail_event(old));
    ASSERT_TRUE(app->toggle_channel("desktop").value());

    auto done = app->process_unprocessed_with_ai_with_progress(recorder());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(*done, 2u);
    auto reminder = [&](std::string_view event) {
        auto r = store().find_reminder_for_event(event, core::ReminderChannel::System).value();
        EXPECT_TRUE(r);
        return r.value_or(core::ReminderTask{});
    };
    EXPECT_EQ(reminder("evt_fresh").status, core::ReminderStatus::Sent);
    const auto recorded = reminder("evt_old");
    EXPECT_EQ(recorded.status, core::ReminderStatus::Dismissed);
    EXPECT_EQ(recorded.last_error, std::string(core::kReminderOldMail));
    EXPECT_EQ(NotifyHistoryDto::from(recorded).status, "仅记录");
}

TEST_F(ServiceAiPipelineTest, OneMailReportsItsOwnProgress) {
    auto missing = app->process_event_with_ai_with_progress("evt_nope", recorder());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "not found: event evt_nope");
    EXPECT_TRUE(records.empty());

    store_mail("evt_one", "单封", 0);
    fast.push(chat_reply(kNoDecision));
    auto ok = app->process_event_with_ai_with_progress("evt_one", recorder());
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(records, (std::vector<AiProgressDto>{rec("evt_one", "单封", "processing", 0, 1, false, true),
                                                   rec("evt_one", "单封", "succeeded", 1, 1, true, true)}));
    const auto audits = testing::audits_with_action(*app, "AI 处理邮件");
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].emphasis, "单封");
    EXPECT_EQ(audits[0].target, "evt_one");

    records.clear();
    store_mail("evt_two", "失败", 0);
    fast.push(test_support::text_reply(500, "model down"));
    auto failed = app->process_event_with_ai_with_progress("evt_two", recorder());
    ASSERT_FALSE(failed);
    EXPECT_EQ(records, (std::vector<AiProgressDto>{
                           rec("evt_two", "失败", "processing", 0, 1, false, true),
                           rec("evt_two", "失败", "failed", 0, 1, true, false, failed.error().user_text())}));
}

// ---------------------------------------------------------------------------------------------------
// A mail's work after its classification (decision, reminder, memory candidates, decision extraction)
// is never lost to a failed call or a failed write: what did not run is run by the next batch, and a
// batch counts as done only the mail whose steps all ran.

class ServiceFollowUpDurability : public ::testing::Test {
protected:
    std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>(at(kStart));
    core::time::ScopedClock scoped{clock};
    std::shared_ptr<core::testing::FaultyStorage> faulty = testing::faulty_memory_store();
    FakeOpenAiServer capable;
    FakeOpenAiServer fast;
    std::shared_ptr<PelApp> app;

    void SetUp() override {
        app = testing::app_over(faulty);
        ASSERT_TRUE(app);
        testing::use_fake_model_servers(*app, capable.base_url(), fast.base_url());
        capable.set_fallback(chat_reply(kImportant));
        fast.set_fallback(chat_reply(kNoDecision));
    }
    core::CoreStorage& store() { return faulty->inner(); }

    void store_mail(const std::string& id) {
        core::MailEvent e = testing::mail_event(id, "Boss <boss@corp.example>", "Q2 预算", at(kStart));
        e.body_text = "请在周五前确认 Q2 预算。";
        ASSERT_TRUE(store().insert_mail_event(e));
    }
    core::MailEvent stored(const std::string& id) { return store().get_mail_event(id).value().value(); }
    size_t runs_of(HarnessTaskType task, const std::string& event_id, core::HarnessRunStatus status) {
        size_t n = 0;
        const auto listed_r = store().list_harness_runs(status).value();
        for (const auto& r : listed_r)
            if (r.task_type == task && r.event_id == event_id) ++n;
        return n;
    }
    size_t reminders_of(const std::string& event_id) {
        size_t n = 0;
        const auto listed_r = store().list_reminder_tasks().value();
        for (const auto& r : listed_r) n += r.event_id == event_id;
        return n;
    }
    uint64_t batch() {
        auto done = app->process_unprocessed_with_ai_with_progress(PelApp::noop_ai_progress());
        EXPECT_TRUE(done) << done.error().display();
        return done ? *done : 0;
    }
};

TEST_F(ServiceFollowUpDurability, AFailedDecisionStepIsRetriedWithTheModelAndWithoutANewClassification) {
    store_mail("evt_a");
    fast.push(test_support::text_reply(500, "model down"));

    EXPECT_EQ(batch(), 0u) << "a mail whose decision step failed is not a success";
    EXPECT_EQ(stored("evt_a").decision, MailDecision::Important);
    EXPECT_EQ(stored("evt_a").ai_processed_at, std::nullopt);
    EXPECT_EQ(reminders_of("evt_a"), 1u);

    // Each later batch asks the decision model again until it answers; the classification stands.
    for (int round = 2; round <= 4; ++round) {
        SCOPED_TRACE(round);
        const size_t asked = fast.request_count();
        const uint64_t done = batch();
        if (round == 2) {
            EXPECT_EQ(done, 1u);
            EXPECT_EQ(fast.request_count(), asked + 1) << "the retry called no model";
        } else {
            EXPECT_EQ(done, 0u) << "a finished mail is taken up again";
            EXPECT_EQ(fast.request_count(), asked);
        }
    }
    EXPECT_TRUE(stored("evt_a").ai_processed_at.has_value());
    EXPECT_EQ(capable.request_count(), 1u);
    EXPECT_EQ(runs_of(HarnessTaskType::ExtractDecisionItem, "evt_a", core::HarnessRunStatus::Succeeded), 1u);
    EXPECT_EQ(reminders_of("evt_a"), 1u);
    EXPECT_EQ(PelApp::count_unprocessed_mail_events(store()).value(), 0u);
}

TEST_F(ServiceFollowUpDurability, AFailedWriteAmongTheFollowUpsLeavesTheMailUndecidedForTheNextBatch) {
    struct Case {
        const char* op;
    };
    const std::vector<Case> cases = {{"insert_reminder_task"}, {"insert_memory_candidate"}, {"update_mail_event"}};
    // The classifier proposes a memory item, so that every follow-up writes something.
    capable.set_fallback(chat_reply(
        R"({"importance":"important","score":0.8,"reason":"需要确认","memory_candidates":[{"kind":"todo",)"
        R"("title":"确认预算","summary":"周五前","proposed_action":"create_task","confidence":0.7}]})"));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const std::string id = "evt_" + std::to_string(++n);
        store_mail(id);
        faulty->fail(c.op, 0, core::CoreError::storage("disk full"), 1);
        EXPECT_EQ(batch(), 0u);
        const auto after = stored(id);
        EXPECT_EQ(after.decision, MailDecision::Pending) << "decided without its follow-ups";
        EXPECT_EQ(reminders_of(id), 0u);
        EXPECT_EQ(after.ai_processed_at, std::nullopt);

        EXPECT_EQ(batch(), 1u);
        EXPECT_EQ(stored(id).decision, MailDecision::Important);
        EXPECT_TRUE(stored(id).ai_processed_at.has_value());
        EXPECT_EQ(reminders_of(id), 1u);
        size_t candidates = 0;
        const auto listed_m = store().list_memory_candidates().value();
        for (const auto& m : listed_m) candidates += m.event_id == id;
        EXPECT_EQ(candidates, 1u);
        EXPECT_EQ(runs_of(HarnessTaskType::ExtractDecisionItem, id, core::HarnessRunStatus::Succeeded), 1u);
    }
}

// The decision step's run and its result commit together: a failed write of any part of the result
// (the item, its deadline checks, its entry) leaves no run that looks done, and the next batch asks the
// model again and stores the item. A succeeded run stored without its result (as a kill between the two
// writes left it before) is run again, not taken as done.
TEST_F(ServiceFollowUpDurability, ADecisionStepsRunCommitsWithItsItemOrIsRunAgain) {
    const std::string deadline = at(kStart + 3 * 86400).to_rfc3339();
    fast.set_fallback(chat_reply(decision_reply("确认 Q2 预算", "请在周五前确认 Q2 预算", deadline)));
    int n = 0;
    for (const char* op : {"insert_decision_item", "upsert_agent_wakeup", "append_audit_log"}) {
        SCOPED_TRACE(op);
        const std::string id = "evt_w" + std::to_string(++n);
        store_mail(id);
        auto e = stored(id);
        e.decision = MailDecision::Important;
        e.ai_model_used = "big-model";
        ASSERT_TRUE(store().update_mail_event(e));
        // The first write of that kind after the run was stored as succeeded.
        faulty->fail(op, std::string(op) == "append_audit_log" ? 1 : 0, core::CoreError::storage("disk full"), 1);
        EXPECT_EQ(batch(), 0u);
        EXPECT_FALSE(store().find_decision_item_for_event(id).value().has_value());
        EXPECT_EQ(runs_of(HarnessTaskType::ExtractDecisionItem, id, core::HarnessRunStatus::Succeeded), 0u)
            << "a run looks done without its item";
        faulty->heal();
        const size_t asked = fast.request_count();
        EXPECT_EQ(batch(), 1u);
        EXPECT_EQ(fast.request_count(), asked + 1);
        EXPECT_TRUE(store().find_decision_item_for_event(id).value().has_value());
        EXPECT_EQ(runs_of(HarnessTaskType::ExtractDecisionItem, id, core::HarnessRunStatus::Succeeded), 1u);
    }

    // Half done: the newest succeeded run of the mail's step has no result stored with it.
    store_mail("evt_half");
    auto e = stored("evt_half");
    e.decision = MailDecision::Important;
    e.ai_model_used = "big-model";
    ASSERT_TRUE(store().update_mail_event(e));
    fast.push(chat_reply(kNoDecision));
    ASSERT_EQ(batch(), 1u);
    const auto done = store().list_harness_runs_for_event("evt_half").value();
    auto found = std::ranges::find(done, HarnessTaskType::ExtractDecisionItem, &core::HarnessRun::task_type);
    ASSERT_NE(found, done.end());
    core::HarnessRun half = *found;
    half.id = "run_half_done";
    half.finished_at = at(kStart + 60);
    ASSERT_TRUE(store().insert_harness_run(half));
    e = stored("evt_half");
    e.ai_processed_at.reset();
    ASSERT_TRUE(store().update_mail_event(e));
    const size_t asked = fast.request_count();
    EXPECT_EQ(batch(), 1u);
    EXPECT_EQ(fast.request_count(), asked + 1) << "the half-done run was taken as done";
    EXPECT_TRUE(store().find_decision_item_for_event("evt_half").value().has_value());
}

TEST_F(ServiceFollowUpDurability, MailDecidedEarlierWithoutItsMarkGetsOnlyItsDecisionStep) {
    // As a crash after the classification's commit leaves it (and as older versions left a mail whose
    // decision step failed): decided by the model, its reminder stored, not marked processed.
    store_mail("evt_b");
    auto e = stored("evt_b");
    e.decision = MailDecision::Important;
    e.ai_model_used = "big-model";
    ASSERT_TRUE(store().update_mail_event(e));

    EXPECT_EQ(batch(), 1u);
    EXPECT_EQ(capable.request_count(), 0u) << "classified again";
    EXPECT_EQ(fast.request_count(), 1u);
    EXPECT_TRUE(stored("evt_b").ai_processed_at.has_value());
    EXPECT_EQ(stored("evt_b").decision, MailDecision::Important);
}

}  // namespace
}  // namespace pellora::app
