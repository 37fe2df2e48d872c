/*
 * Checks how AuditLog records are created, written as JSON text and read back. One test builds an
 * entry through AuditLog::create under the clock fixture, compares its exact text and round-trips
 * it. The other starts from the kEntry text, alters members of it and states for each variant
 * either the error text or, through nullopt, that reading succeeds, sometimes with a check on the
 * parsed record.
 */
#include "audit.hpp"

#include <gtest/gtest.h>

#include "record_test_support.hpp"

namespace pellora::core {
namespace {

using testing::ClockFixture;
using testing::ReadCase;
using testing::expect_golden;
using testing::is_record_id;
using testing::run_read_cases;
using testing::ts;
using testing::with;
using testing::without;

class AuditLogTest : public ClockFixture {};

TEST_F(AuditLogTest, NewEntrySortsItsMetadata) {
    nlohmann::json metadata;
    // Keys go in unsorted, the nested ones too (z before a). The default nlohmann object is
    // ordered by key, so the expected text lists them alphabetically at both levels.
    metadata["target"] = "t";
    metadata["action"] = "保存系统设置";
    metadata["emphasis"] = "e";
    metadata["category"] = "c";
    metadata["nested"] = {{"z", 1}, {"a", 2}};
    auto entry = AuditLog::create(AuditAction::Export, AuditTargetType::Settings, "settings", metadata);
    EXPECT_TRUE(is_record_id(entry.id, "audit"));
    EXPECT_EQ(entry.created_at, clock->now());
    auto text = to_json_text(entry).value();
    // The id differs per entry and is spliced in, while the timestamp can be a literal because the
    // clock comes from the fixture.
    EXPECT_EQ(text, R"({"id":")" + entry.id +
                        R"(","action":"export","target_type":"settings","target_id":"settings","metadata":)"
                        R"({"action":"保存系统设置","category":"c","emphasis":"e","nested":{"a":2,"z":1},"target":"t"},)"
                        R"("created_at":"2024-05-01T08:30:15Z"})");
    EXPECT_EQ(from_json_text<AuditLog>(text).value(), entry);
}

constexpr std::string_view kEntry =
    R"({"id":"audit_1","action":"harness_run","target_type":"harness_run","target_id":"run_1",)"
    R"("metadata":{"task_type":"parse_rule"},"created_at":"2024-05-01T08:30:15Z"})";

TEST(AuditLogJson, GoldenAndKeys) {
    AuditLog entry{"audit_1", AuditAction::HarnessRun, AuditTargetType::HarnessRun, "run_1",
                   nlohmann::json{{"task_type", "parse_rule"}}, ts("2024-05-01T08:30:15Z")};
    expect_golden(entry, kEntry);

    std::vector<ReadCase<AuditLog>> cases;
    // Metadata is as mandatory as the rest: leaving the key out is an error, whereas an explicit
    // null, tested next, is accepted and kept as null.
    for (auto key : {"id", "action", "target_type", "target_id", "metadata", "created_at"})
        cases.push_back({std::string("missing ") + key, without(kEntry, key),
                         std::string("missing field `") + key + "`"});
    cases.push_back({"null metadata", with(kEntry, "metadata", "null"), std::nullopt,
                     [](const AuditLog& a) { EXPECT_TRUE(a.metadata.is_null()); }});
    // The later k wins, so k:1, b:0, k:2 reads as b:0, k:2 instead of failing as a duplicate.
    cases.push_back({"metadata with a repeated key keeps the last", 
                     R"({"id":"a","action":"fetch","target_type":"event","target_id":"e",)"
                     R"("metadata":{"k":1,"b":0,"k":2},"created_at":"2024-05-01T08:30:15Z"})",
                     std::nullopt, [](const AuditLog& a) {
                         EXPECT_EQ(a.metadata, (nlohmann::json{{"b", 0}, {"k", 2}}));
                     }});
    cases.push_back({"connect action", with(kEntry, "action", R"("connect")"), std::nullopt});
    cases.push_back({"storage_migration on storage",
                     with(with(kEntry, "action", R"("storage_migration")"), "target_type", R"("storage")"),
                     std::nullopt, [](const AuditLog& a) {
                         EXPECT_EQ(a.action, AuditAction::StorageMigration);
                         EXPECT_EQ(a.target_type, AuditTargetType::Storage);
                     }});
    cases.push_back({"Fetch is not an action", with(kEntry, "action", R"("Fetch")"), "unknown variant `Fetch`"});
    // An action may also arrive as an object whose single key is the variant name and whose value
    // is null.
    cases.push_back({"one-key object action", with(kEntry, "action", R"({"notify":null})"), std::nullopt,
                     [](const AuditLog& a) { EXPECT_EQ(a.action, AuditAction::Notify); }});
    cases.push_back({"extra key", with(kEntry, "note", "[1,2]"), std::nullopt,
                     [](const AuditLog& a) { EXPECT_EQ(a.target_id, "run_1"); }});
    run_read_cases(cases);
    EXPECT_EQ(to_json_text(AuditAction::Fetch).value(), R"("fetch")");
}

}  // namespace
}  // namespace pellora::core
