/*
 * Checks how memory items, candidates and drafts turn into JSON and back, and how one record gives
 * rise to the next. Two builder functions and two literal texts describe the same records, and the
 * key tests derive their partial or wrong inputs by changing one key in those texts. The fixture
 * tests then follow a draft into a candidate, a candidate into an item and an item into a
 * reference, stepping a shared clock by hand so that timestamps can be compared.
 */
#include "memory.hpp"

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

// Must stay in step with kDoneItem field by field. The optional scope_value, last_used_at and
// due_at are all filled, so the golden text shows them with real values; their empty state is
// covered by the key cases.
MemoryItem done_item() {
    MemoryItem m;
    m.id = "memory_1";
    m.kind = MemoryKind::FocusLinkCorrection;
    m.title = "张三";
    // This is a real tab character, while the raw string in kDoneItem holds a backslash and a t,
    // so the pair exercises JSON escaping.
    m.summary = "财务\t联系人";
    m.scope = MemoryScope::Domain;
    m.scope_value = "example.com";
    m.sensitivity = MemorySensitivity::Sensitive;
    m.source_event_id = "event_1";
    m.source_event_ids = {"event_1", "event_2"};
    m.source_run_id = "run_1";
    m.confidence = 0.8f;
    m.approved_by_user = true;
    m.last_used_at = ts("2024-05-02T00:00:00Z");
    m.status = MemoryStatus::Done;
    m.due_at = ts("2024-05-03T00:00:00Z");
    m.created_at = ts("2024-05-01T08:30:15Z");
    m.updated_at = ts("2024-05-01T08:30:16Z");
    return m;
}

// Adjacent raw literals join into one text with no blanks between tokens. The key cases edit this
// text, so renaming a key here means renaming it in their lists too.
constexpr std::string_view kDoneItem =
    R"({"id":"memory_1","kind":"focus_link_correction","title":"张三","summary":"财务\t联系人","scope":"domain",)"
    R"("scope_value":"example.com","sensitivity":"sensitive","source_event_id":"event_1",)"
    R"("source_event_ids":["event_1","event_2"],"source_run_id":"run_1","confidence":0.8,"approved_by_user":true,)"
    R"("last_used_at":"2024-05-02T00:00:00Z","status":"done","due_at":"2024-05-03T00:00:00Z",)"
    R"("created_at":"2024-05-01T08:30:15Z","updated_at":"2024-05-01T08:30:16Z"})";

MemoryCandidate reviewed_candidate() {
    MemoryCandidate c;
    c.id = "candidate_1";
    c.event_id = "event_1";
    c.kind = MemoryKind::RuleHint;
    c.title = "t";
    c.summary = "s";
    c.proposed_action = ProposedMemoryAction::CreateRuleHint;
    // Lies above 1 on purpose of the check: the golden text expects 1.5, so clamping to 1 on write
    // or read would show up. The value is exact in binary, which keeps equality comparisons
    // reliable.
    c.confidence = 1.5f;
    c.status = MemoryCandidateStatus::Edited;
    c.created_by_run_id = "first_scan";
    c.created_at = ts("2024-05-01T08:30:15Z");
    c.reviewed_at = ts("2024-05-01T09:00:00Z");
    return c;
}

// The closing brace has to remain the last character, because the duplicate key case cuts off
// exactly one character and appends to the rest.
constexpr std::string_view kReviewedCandidate =
    R"({"id":"candidate_1","event_id":"event_1","kind":"rule_hint","title":"t","summary":"s",)"
    R"("proposed_action":"create_rule_hint","confidence":1.5,"status":"edited","created_by_run_id":"first_scan",)"
    R"("created_at":"2024-05-01T08:30:15Z","reviewed_at":"2024-05-01T09:00:00Z"})";

TEST(MemoryJson, GoldenTextsRoundTrip) {
    expect_golden(done_item(), kDoneItem);
    expect_golden(reviewed_candidate(), kReviewedCandidate);
    expect_golden(MemoryCandidateDraft{MemoryKind::Todo, "t", "s", ProposedMemoryAction::CreateTask, 0.85f},
                  R"({"kind":"todo","title":"t","summary":"s","proposed_action":"create_task","confidence":0.85})");
}

// The float nearest 0.8 becomes 0.800000011920929 once stored as a double in the value tree,
// whereas the direct text form in kDoneItem reads 0.8. The two output paths therefore give
// different digits for the same record.
TEST(MemoryJson, ValueTreeWidensTheConfidence) {
    auto tree = to_json_value(done_item()).value();
    EXPECT_EQ(write_value_text(tree["confidence"]), "0.800000011920929");
}

TEST(MemoryJson, ItemKeys) {
    std::vector<ReadCase<MemoryItem>> cases;
    // Fourteen of the seventeen keys in kDoneItem are required. The other three, scope_value,
    // last_used_at and due_at, may be absent or null and get their own cases below.
    for (auto key : {"id", "kind", "title", "summary", "scope", "sensitivity", "source_event_id", "source_event_ids",
                     "source_run_id", "confidence", "approved_by_user", "status", "created_at", "updated_at"})
        cases.push_back({std::string("missing ") + key, without(kDoneItem, key),
                         std::string("missing field `") + key + "`"});
    // In a ReadCase, nullopt in place of an error text means the read should succeed, and the
    // lambda then inspects the record.
    cases.push_back({"missing due_at", without(kDoneItem, "due_at"), std::nullopt,
                     [](const MemoryItem& m) { EXPECT_FALSE(m.due_at); }});
    cases.push_back({"null scope_value", with(kDoneItem, "scope_value", "null"), std::nullopt,
                     [](const MemoryItem& m) { EXPECT_FALSE(m.scope_value); }});
    cases.push_back({"missing last_used_at", without(kDoneItem, "last_used_at"), std::nullopt,
                     [](const MemoryItem& m) { EXPECT_FALSE(m.last_used_at); }});
    cases.push_back({"approved_by_user as number", with(kDoneItem, "approved_by_user", "1"), "invalid type"});
    cases.push_back({"source_event_ids of numbers", with(kDoneItem, "source_event_ids", "[1]"), "invalid type"});
    // Null in a required field counts as a wrong type, not as a missing field, so the expected
    // message differs from the loop above.
    cases.push_back({"null sensitivity", with(kDoneItem, "sensitivity", "null"), "invalid type"});
    // A JSON integer is accepted for a float field, unlike the number given for a bool above,
    // which is refused.
    cases.push_back({"integer confidence", with(kDoneItem, "confidence", "1"), std::nullopt,
                     [](const MemoryItem& m) { EXPECT_EQ(m.confidence, 1.0f); }});
    // Variant names are matched by case: the C++ enumerator spelling is rejected and quoted back
    // in the message.
    cases.push_back({"kind capitalised", with(kDoneItem, "kind", R"("Contact")"), "unknown variant `Contact`"});
    run_read_cases(cases);
}

TEST(MemoryJson, CandidateKeys) {
    std::vector<ReadCase<MemoryCandidate>> cases;
    for (auto key : {"id", "event_id", "kind", "title", "summary", "proposed_action", "confidence", "status",
                     "created_by_run_id", "created_at"})
        cases.push_back({std::string("missing ") + key, without(kReviewedCandidate, key),
                         std::string("missing field `") + key + "`"});
    cases.push_back({"missing reviewed_at", without(kReviewedCandidate, "reviewed_at"), std::nullopt,
                     [](const MemoryCandidate& c) { EXPECT_FALSE(c.reviewed_at); }});
    cases.push_back({"action capitalised", with(kReviewedCandidate, "proposed_action", R"("Remember")"),
                     "unknown variant `Remember`"});
    cases.push_back({"action outside the four", with(kReviewedCandidate, "proposed_action", R"("forget")"),
                     "unknown variant `forget`"});
    // Drops the final brace and appends a second title, giving an object that is valid JSON syntax
    // but repeats a key. The reader must refuse it instead of letting either value win.
    cases.push_back({"key twice", std::string(kReviewedCandidate.substr(0, kReviewedCandidate.size() - 1)) +
                                      R"(,"title":"again"})",
                     "duplicate field `title`"});
    run_read_cases(cases);
}

class MemoryTest : public ClockFixture {};

TEST_F(MemoryTest, CandidateFromDraftAndReview) {
    MemoryCandidateDraft draft{MemoryKind::Contact, "t", "s", ProposedMemoryAction::Remember, 1.5f};
    // Same draft, same event and no clock step between the two calls, so the ids have to differ by
    // something other than input or time.
    auto a = MemoryCandidate::from_draft("event_1", "run_1", draft);
    auto b = MemoryCandidate::from_draft("event_1", "run_1", draft);
    EXPECT_TRUE(is_record_id(a.id, "candidate"));
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.confidence, 1.5f);
    EXPECT_EQ(a.status, MemoryCandidateStatus::Pending);
    EXPECT_EQ(a.created_by_run_id, "run_1");
    EXPECT_EQ(a.created_at, clock->now());
    EXPECT_FALSE(a.reviewed_at);

    ASSERT_TRUE(clock->advance_seconds(10));
    a.mark_reviewed(MemoryCandidateStatus::Rejected);
    EXPECT_EQ(a.status, MemoryCandidateStatus::Rejected);
    // Copies the first review time, since the next mark_reviewed call overwrites the field.
    auto first = *a.reviewed_at;
    ASSERT_TRUE(clock->advance_seconds(10));
    // A second review is allowed to replace the first, even from Rejected to Approved. The strict
    // comparison below needs the clock step just before this call.
    a.mark_reviewed(MemoryCandidateStatus::Approved);
    EXPECT_EQ(a.status, MemoryCandidateStatus::Approved);
    EXPECT_GT(*a.reviewed_at, first);
    EXPECT_EQ(a.title, "t");
}

TEST_F(MemoryTest, ItemFromCandidateArchiveAndRef) {
    auto candidate = reviewed_candidate();
    // A rejected candidate still yields an Active item, which shows that from_candidate leaves the
    // status check to its caller.
    candidate.status = MemoryCandidateStatus::Rejected;
    auto item = MemoryItem::from_candidate(candidate, false);
    EXPECT_TRUE(is_record_id(item.id, "memory"));
    EXPECT_EQ(item.kind, candidate.kind);
    EXPECT_EQ(item.confidence, candidate.confidence);
    EXPECT_EQ(item.scope, MemoryScope::Global);
    EXPECT_FALSE(item.scope_value);
    EXPECT_EQ(item.sensitivity, MemorySensitivity::Private);
    EXPECT_EQ(item.status, MemoryStatus::Active);
    EXPECT_EQ(item.source_event_id, "event_1");
    EXPECT_EQ(item.source_event_ids, std::vector<std::string>{"event_1"});
    EXPECT_EQ(item.source_run_id, "first_scan");
    EXPECT_FALSE(item.approved_by_user);
    EXPECT_FALSE(item.last_used_at);
    EXPECT_FALSE(item.due_at);
    EXPECT_EQ(item.created_at, item.updated_at);

    auto approved = MemoryItem::from_candidate(candidate, true);
    // Aligns the id and the approval flag so that whole-record equality covers all the other
    // fields. The timestamps agree because the clock has not been stepped between the two
    // from_candidate calls.
    approved.id = item.id;
    approved.approved_by_user = false;
    EXPECT_EQ(approved, item) << "only approved_by_user differs";

    auto ref = item.to_ref();
    // The extra parentheses keep the macro from splitting the braced initializer at its commas.
    EXPECT_EQ(ref, (MemoryRef{item.id, item.kind, item.title, item.summary, item.confidence, std::nullopt}));

    // Starts from Done to show that archiving is not limited to Active items. The one-second step
    // then lets updated_at move strictly past created_at, which must stay as it was.
    item.status = MemoryStatus::Done;
    auto created = item.created_at;
    ASSERT_TRUE(clock->advance_seconds(1));
    item.archive();
    EXPECT_EQ(item.status, MemoryStatus::Archived);
    EXPECT_GT(item.updated_at, created);
    EXPECT_EQ(item.created_at, created);
}

// Two spellings exist for one enumerator: display_name returns the C++ name, while the JSON text
// is lower case and includes its quotes, so Pending becomes nine characters.
TEST(MemoryEnums, DisplayNamesAndColumnForm) {
    EXPECT_EQ(display_name(MemoryKind::FocusLinkCorrection), "FocusLinkCorrection");
    EXPECT_EQ(display_name(MemoryKind::RuleHint), "RuleHint");
    EXPECT_EQ(display_name(MemoryCandidateStatus::Expired), "Expired");
    EXPECT_EQ(to_json_text(MemoryCandidateStatus::Pending).value(), R"("pending")");
    EXPECT_EQ(to_json_text(MemoryStatus::Archived).value(), R"("archived")");
}

}  // namespace
}  // namespace pellora::core
