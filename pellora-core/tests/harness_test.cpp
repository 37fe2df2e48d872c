/*
 * Pins the JSON form of harness runs, their cost record and their enum texts. One sample run is
 * paired with its exact text; the read cases then remove or replace one key of that text, so a
 * failure points to a single cause. Runs written earlier must stay readable, so a change to a key,
 * an enum text or a default shown here also affects stored data. The last tests fix the order of
 * the enums, which comparisons between access levels depend on.
 */
#include "harness.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "record_test_support.hpp"

namespace pellora::core {
namespace {

using testing::ReadCase;
using testing::expect_golden;
using testing::run_read_cases;
using testing::ts;
using testing::with;
using testing::without;

// Must agree with kFinishedRun field by field; a change to one needs the same change in the other.
HarnessRun finished_run() {
    HarnessRun r;
    r.id = "run_00000000000000000000000000000001";
    r.event_id = "event_00000000000000000000000000000002";
    r.task_type = HarnessTaskType::ClassifyImportance;
    r.status = HarnessRunStatus::Failed;
    r.access_level = HarnessAccessLevel::SanitizedSummary;
    r.input_hash = "ab12";
    r.output_schema = "pellora.classification.v1";
    // The largest unsigned 64-bit value. Passing it through a double or a signed integer would
    // change it, so the exact digits in the text prove that neither happens.
    r.budget_ms = 18446744073709551615ull;
    r.retry_count = 4294967295u;
    r.error_code = "adapter_error";
    r.cost = default_harness_cost();
    r.cost.tier_used = ModelTier::Capable;
    // One time has milliseconds and the other nanoseconds: the text keeps the zero in .120 and all
    // nine digits of .123456789.
    r.started_at = ts("2024-05-01T08:30:15.120Z");
    r.finished_at = ts("2024-05-01T08:30:16.123456789Z");
    return r;
}

// Key order counts here as well as the values. Empty optional fields of the cost are written as
// null.
constexpr std::string_view kFinishedRun =
    R"({"id":"run_00000000000000000000000000000001","event_id":"event_00000000000000000000000000000002",)"
    R"("task_type":"classify_importance","status":"failed","access_level":"sanitized_summary",)"
    R"("input_hash":"ab12","output_schema":"pellora.classification.v1","budget_ms":18446744073709551615,)"
    R"("retry_count":4294967295,"error_code":"adapter_error","cost":{"model_used":"local_heuristic",)"
    R"("tier_used":"capable","degraded_from_tier":null,"degrade_reason":null,"escalated_from_run_id":null,)"
    R"("input_tokens_uncached":0,"input_tokens_cache_read":0,"input_tokens_cache_write":0,"output_tokens":0,)"
    R"("usage_source":"estimated","price_micros":0},"started_at":"2024-05-01T08:30:15.120Z",)"
    R"("finished_at":"2024-05-01T08:30:16.123456789Z"})";

TEST(HarnessRunJson, GoldenTextRoundTrips) { expect_golden(finished_run(), kFinishedRun); }

TEST(HarnessRunJson, QueuedShapeHasAllThirteenKeys) {
    HarnessRun r = finished_run();
    r.status = HarnessRunStatus::Queued;
    r.retry_count = 0;
    r.error_code.reset();
    r.started_at.reset();
    r.finished_at.reset();
    auto text = to_json_text(r).value();
    // The ordered parser keeps the keys as they stand in the text. The plain json type would sort
    // them and hide a change of order.
    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "event_id", "task_type", "status", "access_level", "input_hash",
                                              "output_schema", "budget_ms", "retry_count", "error_code", "cost",
                                              "started_at", "finished_at"}));
    // An empty optional is written as null and its key is kept, so a queued run has the same keys
    // as a finished one.
    EXPECT_TRUE(j["error_code"].is_null());
    EXPECT_TRUE(j["started_at"].is_null());
    EXPECT_TRUE(j["finished_at"].is_null());
    EXPECT_EQ(from_json_text<HarnessRun>(text).value(), r);
}

TEST(HarnessRunJson, RequiredOptionalAndDefaultedKeys) {
    std::vector<ReadCase<HarnessRun>> cases;
    // Without any of these keys the read fails, with an error that names the missing one.
    for (auto key : {"id", "event_id", "task_type", "status", "access_level", "input_hash", "output_schema",
                     "budget_ms", "retry_count"})
        cases.push_back({std::string("missing ") + key, without(kFinishedRun, key),
                         std::string("missing field `") + key + "`"});
    // A case with no expected error must read successfully and then pass its own check. For these
    // three keys, missing means empty.
    cases.push_back({"missing error_code", without(kFinishedRun, "error_code"), std::nullopt,
                     [](const HarnessRun& r) { EXPECT_FALSE(r.error_code); }});
    cases.push_back({"missing started_at", without(kFinishedRun, "started_at"), std::nullopt,
                     [](const HarnessRun& r) { EXPECT_FALSE(r.started_at); }});
    cases.push_back({"missing finished_at", without(kFinishedRun, "finished_at"), std::nullopt,
                     [](const HarnessRun& r) { EXPECT_FALSE(r.finished_at); }});
    // A stored run from before the cost record: the default cost, fast even for a capable-tier task.
    cases.push_back({"missing cost", without(kFinishedRun, "cost"), std::nullopt, [](const HarnessRun& r) {
                         EXPECT_EQ(r.cost, default_harness_cost());
                         EXPECT_EQ(r.cost.tier_used, ModelTier::Fast);
                     }});
    // Only a missing cost falls back to the default; an explicit null is refused.
    cases.push_back({"null cost", with(kFinishedRun, "cost", "null"), "invalid type"});
    // Once a cost is present, its own keys are required: the default does not fill gaps inside it.
    cases.push_back({"cost without usage_source",
                     with(kFinishedRun, "cost",
                          without(nlohmann::ordered_json::parse(kFinishedRun)["cost"].dump(), "usage_source")),
                     "missing field `usage_source`"});
    cases.push_back({"budget -1", with(kFinishedRun, "budget_ms", "-1"), "invalid value"});
    // 4294967296 is 2 to the 32nd, one more than the field can hold. It must be refused, since
    // wrapping would turn it into 0.
    cases.push_back({"retry_count beyond 32 bits", with(kFinishedRun, "retry_count", "4294967296"), "invalid value"});
    // A number written with a fraction counts as the wrong type even when its value is whole,
    // while -1 above has the right type but a value out of range.
    cases.push_back({"retry_count fraction", with(kFinishedRun, "retry_count", "1.0"), "invalid type"});
    cases.push_back({"unknown task type", with(kFinishedRun, "task_type", R"("classify")"),
                     "unknown variant `classify`"});
    cases.push_back({"status in capitals", with(kFinishedRun, "status", R"("Queued")"), "unknown variant"});
    run_read_cases(cases);
}

TEST(HarnessRunJson, DefaultCostIsLocalHeuristicOnFast) {
    // The same cost as in the sample run except for the tier, which the sample sets to capable.
    EXPECT_EQ(to_json_text(default_harness_cost()).value(),
              R"({"model_used":"local_heuristic","tier_used":"fast","degraded_from_tier":null,)"
              R"("degrade_reason":null,"escalated_from_run_id":null,"input_tokens_uncached":0,)"
              R"("input_tokens_cache_read":0,"input_tokens_cache_write":0,"output_tokens":0,)"
              R"("usage_source":"estimated","price_micros":0})");
}

TEST(HarnessEnums, TextsInDeclarationOrder) {
    std::vector<std::string_view> tasks;
    // Casting 0 to 16 walks the enum in declaration order, so moving an entry fails the test as
    // surely as renaming its text.
    for (size_t i = 0; i < 17; ++i) tasks.push_back(enum_text(static_cast<HarnessTaskType>(i)));
    EXPECT_EQ(tasks, (std::vector<std::string_view>{
                         "retrieve_memory", "classify_importance", "extract_action", "create_reminder",
                         "propose_memory", "parse_rule", "send_notification", "extract_decision_item",
                         "synthesize_thread_line", "compose_reply", "review_active_items", "review_sender_pattern",
                         "review_focus_project", "parse_assignment", "review_assignment", "chat_plan_turn",
                         "chat_tool_call"}));
    // Catches a task type added at the end, which the loop above would not reach. Adding one means
    // changing this count, the loop bound and the list.
    EXPECT_EQ(json_enum_texts(HarnessTaskType{}).size(), 17u);
    EXPECT_EQ(to_json_text(HarnessRunStatus::Queued).value(), R"("queued")");
    EXPECT_EQ(to_json_text(HarnessRunStatus::Cancelled).value(), R"("cancelled")");
}

TEST(HarnessAccessLevelOrder, SortsByDeclarationOrder) {
    std::vector<HarnessAccessLevel> levels{HarnessAccessLevel::Attachment, HarnessAccessLevel::SanitizedSummary,
                                           HarnessAccessLevel::Metadata, HarnessAccessLevel::Body,
                                           HarnessAccessLevel::Header};
    // Sorting uses the enum's own order, from least to most access. Order by text would put
    // attachment first.
    std::sort(levels.begin(), levels.end());
    std::vector<std::string_view> texts;
    for (auto l : levels) texts.push_back(enum_text(l));
    EXPECT_EQ(texts, (std::vector<std::string_view>{"metadata", "header", "sanitized_summary", "body", "attachment"}));
    // Code that compares levels with < or >= relies on this ranking, so a new level must be
    // declared at its proper rank and not simply added at the end.
    EXPECT_LT(HarnessAccessLevel::SanitizedSummary, HarnessAccessLevel::Body);
    EXPECT_GE(HarnessAccessLevel::Attachment, HarnessAccessLevel::Body);
}

}  // namespace
}  // namespace pellora::core
