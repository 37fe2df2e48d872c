/*
 * Checks how a DecisionItem is written to and read from JSON, and how its status and times change.
 * One fixed item and its expected text serve as the base: the read cases cut or swap keys of that
 * text and state the error or the field that must result. The tests of pending(), resolve() and
 * dismiss() run on a test clock that is moved by hand, so the times those methods set can be
 * compared exactly.
 */
#include "decision_item.hpp"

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

// Must stay in step with kResolvedItem. The optional fields are filled, but the second focus hit
// has no matched term, so the text shows null there. The half second in resolved_at comes out as
// .500Z, while whole seconds carry no fraction.
DecisionItem resolved_item() {
    DecisionItem d;
    d.id = "decision_0123456789abcdef0123456789abcdef";
    d.event_id = "event_1";
    d.ask_text = "确认预算";
    d.deadline = ts("2024-05-03T09:00:00Z");
    d.deadline_source = DecisionDeadlineSource::MailText;
    d.urgency = DecisionUrgency::Urgent;
    d.evidence_excerpt = "请在周五前\n确认";
    d.focus_hits = {FocusHit{"focus_1", FocusPriority::Top, HitKind::Keyword, "budget"},
                    FocusHit{"focus_2", FocusPriority::Normal, HitKind::AiSemantic, std::nullopt}};
    d.source_run_id = "run_1";
    d.status = DecisionStatus::Resolved;
    d.resolved_at = ts("2024-05-02T10:00:00.5Z");
    d.created_at = ts("2024-05-01T08:30:15Z");
    return d;
}

// Raw strings keep the \n in evidence_excerpt as a backslash and an n, which is the JSON escape
// for the real line break in resolved_item(). The adjacent pieces join into one text.
constexpr std::string_view kResolvedItem =
    R"({"id":"decision_0123456789abcdef0123456789abcdef","event_id":"event_1","ask_text":"确认预算",)"
    R"("deadline":"2024-05-03T09:00:00Z","deadline_source":"mail_text","urgency":"urgent",)"
    R"("evidence_excerpt":"请在周五前\n确认","focus_hits":[{"focus_id":"focus_1","priority":"top",)"
    R"("hit_kind":"keyword","matched_term":"budget"},{"focus_id":"focus_2","priority":"normal",)"
    R"("hit_kind":"ai_semantic","matched_term":null}],"source_run_id":"run_1","status":"resolved",)"
    R"("resolved_at":"2024-05-02T10:00:00.500Z","created_at":"2024-05-01T08:30:15Z"})";

TEST(DecisionItemJson, GoldenTextRoundTrips) { expect_golden(resolved_item(), kResolvedItem); }

TEST(DecisionItemJson, RequiredOptionalAndDefaultedKeys) {
    std::vector<ReadCase<DecisionItem>> cases;
    // These keys have no default: taking one out must fail with an error that names it.
    for (auto key : {"id", "event_id", "ask_text", "urgency", "evidence_excerpt", "source_run_id", "status",
                     "created_at"})
        cases.push_back({std::string("missing ") + key, without(kResolvedItem, key),
                         std::string("missing field `") + key + "`"});
    cases.push_back({"missing deadline", without(kResolvedItem, "deadline"), std::nullopt,
                     [](const DecisionItem& d) { EXPECT_FALSE(d.deadline); }});
    cases.push_back({"null deadline_source", with(kResolvedItem, "deadline_source", "null"), std::nullopt,
                     [](const DecisionItem& d) { EXPECT_FALSE(d.deadline_source); }});
    cases.push_back({"missing resolved_at", without(kResolvedItem, "resolved_at"), std::nullopt,
                     [](const DecisionItem& d) { EXPECT_FALSE(d.resolved_at); }});
    // A missing list reads as an empty one, but an explicit null is refused, unlike
    // deadline_source, where null means no value.
    cases.push_back({"missing focus_hits", without(kResolvedItem, "focus_hits"), std::nullopt,
                     [](const DecisionItem& d) { EXPECT_TRUE(d.focus_hits.empty()); }});
    cases.push_back({"null focus_hits", with(kResolvedItem, "focus_hits", "null"), "invalid type"});
    cases.push_back({"focus hit without priority", with(kResolvedItem, "focus_hits", R"([{"focus_id":"f","hit_kind":"keyword"}])"),
                     "missing field `priority`"});
    cases.push_back({"urgency high", with(kResolvedItem, "urgency", R"("high")"), "unknown variant `high`"});
    cases.push_back({"urgency capital", with(kResolvedItem, "urgency", R"("Urgent")"), "unknown variant `Urgent`"});
    cases.push_back({"deadline source user", with(kResolvedItem, "deadline_source", R"("user")"),
                     "unknown variant `user`"});
    // status is cut first, yet the error names ask_text: what counts is the order of the record's
    // keys, not the order of removal.
    cases.push_back({"first missing key named", without(without(kResolvedItem, "status"), "ask_text"),
                     "missing field `ask_text`"});
    run_read_cases(cases);
}

// GoogleTest does not allow TEST and TEST_F in one suite, so tests that need the clock have a
// suite apart from DecisionItemJson.
class DecisionItemTest : public ClockFixture {};

TEST_F(DecisionItemTest, PendingStartsWithoutSourceHitsOrResolution) {
    auto a = DecisionItem::pending("event_1", "", "", DecisionUrgency::Low, ts("2024-06-01T00:00:00Z"), "run_1");
    auto b = DecisionItem::pending("event_1", "ask", "evidence", DecisionUrgency::Normal, std::nullopt, "run_1");
    EXPECT_TRUE(is_record_id(a.id, "decision"));
    // The same event and the same run still give different ids.
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.status, DecisionStatus::Pending);
    EXPECT_EQ(a.deadline, ts("2024-06-01T00:00:00Z"));
    EXPECT_FALSE(a.deadline_source);
    EXPECT_TRUE(a.focus_hits.empty());
    EXPECT_FALSE(a.resolved_at);
    EXPECT_EQ(a.created_at, clock->now());
    auto j = nlohmann::json::parse(to_json_text(a).value());
    EXPECT_EQ(j["status"], "pending");
    EXPECT_TRUE(j["deadline_source"].is_null());
    EXPECT_TRUE(j["resolved_at"].is_null());
    EXPECT_EQ(j["focus_hits"], nlohmann::json::array());
    EXPECT_EQ(j["ask_text"], "");
}

// Closing an item again is allowed and sets resolved_at anew: 5, 10 and 11 seconds after creation
// here. created_at stays as it was.
TEST_F(DecisionItemTest, ResolveThenDismissRenewsTheTime) {
    auto item = DecisionItem::pending("event_1", "ask", "evidence", DecisionUrgency::Normal, std::nullopt, "run_1");
    auto created = item.created_at;
    ASSERT_TRUE(clock->advance_seconds(5));
    item.resolve();
    EXPECT_EQ(item.status, DecisionStatus::Resolved);
    // A copy, because dismiss() overwrites item.resolved_at and the comparison below needs the
    // earlier time.
    auto first = item.resolved_at.value();
    EXPECT_EQ(first, clock->now());
    ASSERT_TRUE(clock->advance_seconds(5));
    item.dismiss();
    EXPECT_EQ(item.status, DecisionStatus::Dismissed);
    EXPECT_GT(item.resolved_at.value(), first);
    ASSERT_TRUE(clock->advance_seconds(1));
    item.resolve();
    EXPECT_EQ(item.status, DecisionStatus::Resolved);
    EXPECT_EQ(item.resolved_at, clock->now());
    EXPECT_EQ(item.created_at, created);
}

// The column form is the JSON text, quotation marks included.
TEST(DecisionStatusJson, ColumnForm) {
    EXPECT_EQ(to_json_text(DecisionStatus::Pending).value(), R"("pending")");
    EXPECT_EQ(to_json_text(DecisionStatus::Dismissed).value(), R"("dismissed")");
}

}  // namespace
}  // namespace pellora::core
