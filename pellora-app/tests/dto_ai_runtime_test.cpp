// Task overrides and their lenient readers, tier health, progress events and recorded runs.
#include <gtest/gtest.h>

#include "dto/ai_runtime.hpp"
#include "dto_test_support.hpp"

namespace pellora::app {
namespace {

using core::HarnessTaskType;
using core::ModelTier;

// Checks the AI runtime types from both sides: lenient readers that turn typed names into task
// kinds and tiers, and outgoing objects whose JSON is compared with fixed text. Time-dependent
// results take now as an argument, which lets the tests place events exactly on a boundary. The
// run builder feeds both the last-day counters and the per-run view, and the per-run view also
// draws focus hits from audit entries passed beside the run.
TEST(ParseTaskType, AcceptsEveryTaskNameAndRefusesOthers) {
    struct Case {
        std::string input;
        std::optional<HarnessTaskType> expected;
    };
    // Outer spaces and letter case are ignored, and a name may be written with its underscores or
    // with the words joined, so " Parse_Rule " and "PARSERULE" agree. A hyphen is not a separator,
    // and part of a name such as "rule" is not enough.
    const std::vector<Case> cases = {
        {" Parse_Rule ", HarnessTaskType::ParseRule},
        {"PARSERULE", HarnessTaskType::ParseRule},
        {"retrievememory", HarnessTaskType::RetrieveMemory},
        {"classify_importance", HarnessTaskType::ClassifyImportance},
        {"compose_reply", HarnessTaskType::ComposeReply},
        {"composereply", HarnessTaskType::ComposeReply},
        {"chat_tool_call", HarnessTaskType::ChatToolCall},
        {"synthesize_thread_line", HarnessTaskType::SynthesizeThreadLine},
        {"parse-rule", std::nullopt},
        {"", std::nullopt},
        {"rule", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(parse_task_type(c.input), c.expected);
    }
    // Every stored task name reads back as itself.
    for (auto name : core::json_enum_texts(HarnessTaskType{})) {
        // The names come from the enum's own text table, so a task added to that table is tested
        // here without a new row.
        SCOPED_TRACE(name);
        auto t = parse_task_type(name);
        // This has to stop the test on an empty result, because the next line dereferences it.
        ASSERT_TRUE(t);
        EXPECT_EQ(core::enum_text(*t), name);
    }
}

// Unlike the task reader, this one has no failure result: text it does not recognise, the empty
// string included, becomes Fast. Outer spaces and case are ignored, but a space inside the word is
// not, so "高 级" falls back to Fast.
TEST(ParseModelTier, Table) {
    const std::vector<std::pair<std::string, ModelTier>> cases = {
        {"高级", ModelTier::Capable},   {" advanced ", ModelTier::Capable}, {"CAPABLE", ModelTier::Capable},
        {"default", ModelTier::Fast}, {"高 级", ModelTier::Fast},         {"", ModelTier::Fast},
        {"fast", ModelTier::Fast},
    };
    for (const auto& [input, tier] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(parse_model_tier(input), tier);
    }
}

// The outgoing form holds plain strings, so to_record has to parse them again and can fail; the
// result is checked before it is dereferenced.
TEST(AiTaskOverrideDto, RoundTripKeepsEveryTaskKind) {
    const core::AiTaskOverride stored{HarnessTaskType::ComposeReply, ModelTier::Capable, true, false};
    const AiTaskOverrideDto dto = AiTaskOverrideDto::from(stored);
    EXPECT_EQ(text_of(dto), R"({"taskType":"compose_reply","tier":"capable","allowDegrade":true,"allowEscalate":false})");
    auto back = dto.to_record();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, stored);

    // An unknown task name is an error and not a default, and the message repeats the name as it
    // was given.
    auto unknown = AiTaskOverrideDto{"summarize", "fast", false, false}.to_record();
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), core::CoreErrorKind::Validation);
    EXPECT_EQ(unknown.error().message(), "未知 AI 任务类型：summarize");
}

TEST(AiTierStatusDto, CircuitAndConfiguration) {
    const Timestamp now = ts("2026-03-01T08:00:00Z");
    struct Case {
        std::string name;
        std::string provider;
        std::string model;
        bool ai_enabled;
        bool has_key;
        std::optional<Timestamp> opened;
        // A remote provider needs AI switched on, a key and a model that is not blank. The local
        // one needs only a model, so it stays configured with AI off and no key. An open circuit
        // turns this false in either case.
        bool configured;
        bool open;
    };
    // The circuit stays open for five minutes. Opened at 07:59 it lasts until 08:04 and is still
    // open at 08:00; opened at 07:50 it ended at 07:55. An opening time of 09:00, ahead of now,
    // also counts as open.
    const std::vector<Case> cases = {
        {"remote with key and model", "openai_compatible", "m", true, true, std::nullopt, true, false},
        {"remote while AI is off", "openai_compatible", "m", false, true, std::nullopt, false, false},
        {"remote without key", "openai_compatible", "m", true, false, std::nullopt, false, false},
        {"remote with blank model", "openai_compatible", " ", true, true, std::nullopt, false, false},
        {"local with a model", " Local ", "heuristic-v1", false, false, std::nullopt, true, false},
        {"local without a model", "offline", "", true, true, std::nullopt, false, false},
        {"circuit opened a minute ago", "openai_compatible", "m", true, true, ts("2026-03-01T07:59:00Z"), false, true},
        {"circuit opened ten minutes ago", "openai_compatible", "m", true, true, ts("2026-03-01T07:50:00Z"), true, false},
        {"circuit opened in the future", "local", "m", true, true, ts("2026-03-01T09:00:00Z"), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The braced argument holds the circuit's opening time, the last failure reason and the
        // last failure time, in that order.
        auto s = AiTierStatusDto::make(c.provider, c.model, c.ai_enabled, c.has_key, {c.opened, std::nullopt, std::nullopt},
                                       now);
        EXPECT_EQ(s.configured, c.configured);
        EXPECT_EQ(s.circuit_open, c.open);
        // The end time is reported whenever an opening time exists, even after it has passed, so
        // readers must use circuitOpen to tell whether the circuit is open now.
        EXPECT_EQ(s.circuit_opens_until.has_value(), c.opened.has_value());
    }
    auto past = AiTierStatusDto::make("openai_compatible", "gpt", true, true,
                                      {ts("2026-03-01T07:50:00Z"), "timeout", ts("2026-03-01T07:50:00Z")}, now);
    EXPECT_EQ(text_of(past), R"({"provider":"openai_compatible","model":"gpt","configured":true,"hasKey":true,)"
                             R"("circuitOpen":false,"circuitOpensUntil":"2026-03-01T07:55:00Z",)"
                             R"("lastFailureReason":"timeout","lastFailureAt":"2026-03-01T07:50:00Z"})");
}

// Sets only what the tests vary. The remaining fields keep their defaults, which the first golden
// text below makes visible: queued status, fast tier, estimated usage and zero counts.
core::HarnessRun run(std::string id, HarnessTaskType task, std::optional<Timestamp> started,
                     std::optional<Timestamp> finished, std::optional<std::string> degrade_reason = std::nullopt) {
    core::HarnessRun r;
    r.id = std::move(id);
    r.event_id = "event_1";
    r.task_type = task;
    r.started_at = started;
    r.finished_at = finished;
    r.cost.degrade_reason = std::move(degrade_reason);
    return r;
}

TEST(AiRuntimeStatusDto, CountsRunsOfTheLastDay) {
    const Timestamp now = ts("2026-03-02T08:00:00Z");
    // The window reaches back 24 hours from now and includes its edge: run_c started exactly then
    // and counts, run_d is one second older and does not. run_b has no start, so its finish time
    // places it in the window, and run_e has neither time and is left out.
    const std::vector<core::HarnessRun> runs = {
        run("run_a", HarnessTaskType::ClassifyImportance, ts("2026-03-02T07:00:00Z"), std::nullopt,
            "remote_model_unavailable"),
        run("run_b", HarnessTaskType::ClassifyImportance, std::nullopt, ts("2026-03-02T07:30:00Z"), "primary_unconfigured"),
        run("run_c", HarnessTaskType::ParseRule, ts("2026-03-01T08:00:00Z"), std::nullopt, "remote_model_unavailable"),
        run("run_d", HarnessTaskType::ParseRule, ts("2026-03-01T07:59:59Z"), std::nullopt),
        run("run_e", HarnessTaskType::ClassifyImportance, std::nullopt, std::nullopt),
    };
    AiRuntimeStatusDto s;
    s.count_runs(runs, now);
    // run_b wins with its finish at 07:30 over run_a's start at 07:00. The ParseRule runs play no
    // part in this time.
    EXPECT_EQ(s.last_classification_at, ts("2026-03-02T07:30:00Z"));
    EXPECT_EQ(s.recent_runs_total, 3u);
    // The three counted runs all have a degrade reason, yet the total is 2: it matches run_a and
    // run_c, which share remote_model_unavailable, while primary_unconfigured on run_b adds
    // nothing.
    EXPECT_EQ(s.recent_runs_fallback, 2u);

    AiRuntimeStatusDto empty;
    empty.count_runs({}, now);
    EXPECT_EQ(key_count(empty), 6u);
    // The searched text ends with the closing brace, so it pins the last four of the six keys and
    // their order.
    EXPECT_NE(text_of(empty).find(R"("lastClassificationAt":null,"recentRunsTotal":0,"recentRunsFallback":0,)"
                                  R"("aiDisabledPendingCount":0})"),
              std::string::npos);
}

TEST(RecentHarnessRunDto, GoldenTexts) {
    core::HarnessRun bare = run("run_1", HarnessTaskType::ClassifyImportance, std::nullopt, std::nullopt);
    bare.cost.model_used = "local-heuristic";
    EXPECT_EQ(text_of(RecentHarnessRunDto::from_run(bare, {})),
              R"({"id":"run_1","eventId":"event_1","taskType":"classify_importance","tierUsed":"fast",)"
              R"("modelUsed":"local-heuristic","tokens":0,"inputTokensUncached":0,"inputTokensCacheRead":0,)"
              R"("inputTokensCacheWrite":0,"outputTokens":0,"priceMicros":0,"usageSource":"estimated",)"
              R"("durationMs":null,"status":"queued","startedAt":null,"degradedFromTier":null,"degradeReason":null,)"
              R"("errorCode":null,"retryCount":0,"focusHits":[]})");

    // The finish lies 1.5 seconds before the start, so durationMs is -1500: the difference is
    // passed on with its sign and is not clamped to zero.
    core::HarnessRun full = run("run_2", HarnessTaskType::SynthesizeThreadLine, ts("2026-03-01T08:00:01.500Z"),
                                ts("2026-03-01T08:00:00Z"), "capable_circuit_open");
    full.status = core::HarnessRunStatus::Failed;
    full.error_code = "adapter_error";
    full.retry_count = 2;
    // This replaces the whole cost, including the degrade reason set by run, so the reason is
    // given again. The four token counts are uncached input, cache read, cache write and output;
    // tokens is their sum, 10 + 20 + 30 + 40 = 100. The "run_0" value does not reach the output.
    full.cost = {"gpt-x", ModelTier::Fast, ModelTier::Capable, "capable_circuit_open", "run_0", 10, 20, 30, 40,
                 core::UsageSource::Provider, 1234};
    std::vector<core::AuditLog> audit(2);
    audit[0].metadata = {{"note", "no hits here"}};
    // json::array forces a list here, because nlohmann reads a bare brace list of string-keyed
    // pairs as an object.
    audit[1].metadata = {{"focus_hits", nlohmann::json::array({{{"focus_id", "focus_1"},
                                                                {"priority", "top"},
                                                                {"hit_kind", "keyword"},
                                                                {"matched_term", "合同"}}})}};
    const auto dto = RecentHarnessRunDto::from_run(full, audit);
    EXPECT_EQ(key_count(dto), 20u);
    EXPECT_EQ(text_of(dto),
              R"({"id":"run_2","eventId":"event_1","taskType":"synthesize_thread_line","tierUsed":"fast",)"
              R"("modelUsed":"gpt-x","tokens":100,"inputTokensUncached":10,"inputTokensCacheRead":20,)"
              R"("inputTokensCacheWrite":30,"outputTokens":40,"priceMicros":1234,"usageSource":"provider",)"
              R"("durationMs":-1500,"status":"failed","startedAt":"2026-03-01T08:00:01.500Z","degradedFromTier":"capable",)"
              R"("degradeReason":"capable_circuit_open","errorCode":"adapter_error","retryCount":2,)"
              R"("focusHits":[{"focusId":"focus_1","priority":"top","hitKind":"keyword","matchedTerm":"合同"}]})");
}

// The search stops at the first audit entry that has a focus_hits key, whatever its value is. A
// value that is not a list gives no hits, and the good list in the next entry is not consulted.
TEST(RecentHarnessRunDto, FocusHitsComeFromTheFirstEntryThatHasThem) {
    const core::HarnessRun r = run("run_1", HarnessTaskType::ExtractAction, std::nullopt, std::nullopt);
    std::vector<core::AuditLog> audit(2);
    audit[0].metadata = {{"focus_hits", "not a list"}};
    audit[1].metadata = {{"focus_hits", nlohmann::json::array({{{"focus_id", "f"}, {"priority", "normal"},
                                                                {"hit_kind", "ai_semantic"}}})}};
    EXPECT_TRUE(RecentHarnessRunDto::from_run(r, audit).focus_hits.empty());
    // With the first entry gone the list is reached, and its missing matched_term is read as an
    // empty optional.
    audit.erase(audit.begin());
    const auto hits = RecentHarnessRunDto::from_run(r, audit).focus_hits;
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0], (FocusHitDto{"f", "normal", "ai_semantic", std::nullopt}));
}

// Absent optionals print as null and keep their keys, so a receiver sees the same set of keys at
// each stage.
TEST(AiProgressAndProbe, GoldenTexts) {
    EXPECT_EQ(text_of(AiProgressDto{std::nullopt, std::nullopt, "queued", 0, 0, true, true, std::nullopt}),
              R"({"eventId":null,"subject":null,"stage":"queued","processed":0,"total":0,"done":true,"ok":true,"error":null})");
    EXPECT_EQ(text_of(AiProgressDto{"event_1", "周报", "failed", 1, 3, false, false, "core: adapter error: x"}),
              R"({"eventId":"event_1","subject":"周报","stage":"failed","processed":1,"total":3,"done":false,"ok":false,)"
              R"("error":"core: adapter error: x"})");
    EXPECT_EQ(text_of(AiDiagnosticProbeDto{false, "adapter_error", "fast", "openai_compatible", "m"}),
              R"({"ok":false,"reason":"adapter_error","tierUsed":"fast","provider":"openai_compatible","modelUsed":"m"})");
}

}  // namespace
}  // namespace pellora::app
