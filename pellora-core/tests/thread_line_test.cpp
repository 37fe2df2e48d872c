/*
 * Pins the JSON form of a thread line and the values its constructors and archiving give. One
 * filled-in line and its golden text serve the JSON tests, which cut out or replace single keys of
 * that text to see which ones reading insists on. The fixture test then builds lines in each
 * starting state and moves the clock on before archiving them.
 */
#include "thread_line.hpp"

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

// Must hold the same values as kWatchedLine. The absent next_step appears there as null, and the
// two times cover one without a fraction and one with microseconds.
ThreadLine watched_line() {
    ThreadLine l;
    l.id = "thread_1";
    l.title = "Q3 预算";
    l.status_summary = "等待财务确认";
    l.waiting_on = "财务部";
    l.last_progress = "已发送草案";
    l.next_step = std::nullopt;
    l.urgency = ThreadUrgency::Watch;
    l.member_event_ids = {"event_1", "event_2"};
    l.focus_hits = {FocusHit{"focus_1", FocusPriority::Top, HitKind::Keyword, "预算"}};
    l.source_run_id = "run_1";
    l.state = ThreadLineState::Active;
    l.created_at = ts("2024-05-01T08:30:15Z");
    l.updated_at = ts("2024-05-01T08:30:15.123456Z");
    return l;
}

constexpr std::string_view kWatchedLine =
    R"({"id":"thread_1","title":"Q3 预算","status_summary":"等待财务确认","waiting_on":"财务部",)"
    R"("last_progress":"已发送草案","next_step":null,"urgency":"watch","member_event_ids":["event_1","event_2"],)"
    R"("focus_hits":[{"focus_id":"focus_1","priority":"top","hit_kind":"keyword","matched_term":"预算"}],)"
    R"("source_run_id":"run_1","state":"active","created_at":"2024-05-01T08:30:15Z",)"
    R"("updated_at":"2024-05-01T08:30:15.123456Z"})";

TEST(ThreadLineJson, GoldenTextRoundTrips) { expect_golden(watched_line(), kWatchedLine); }

// Each case changes one key of the golden text. An error text means that reading must fail with
// it; std::nullopt means that it must succeed, after which the function looks at the result.
TEST(ThreadLineJson, Keys) {
    std::vector<ReadCase<ThreadLine>> cases;
    for (auto key : {"id", "title", "status_summary", "urgency", "member_event_ids", "source_run_id", "state",
                     "created_at", "updated_at"})
        cases.push_back({std::string("missing ") + key, without(kWatchedLine, key),
                         std::string("missing field `") + key + "`"});
    cases.push_back({"missing focus_hits", without(kWatchedLine, "focus_hits"), std::nullopt,
                     [](const ThreadLine& l) { EXPECT_TRUE(l.focus_hits.empty()); }});
    // A list may be left out, which reads as empty, but null in its place is refused. The optional
    // waiting_on below takes both.
    cases.push_back({"null focus_hits", with(kWatchedLine, "focus_hits", "null"), "invalid type"});
    cases.push_back({"null waiting_on", with(kWatchedLine, "waiting_on", "null"), std::nullopt,
                     [](const ThreadLine& l) { EXPECT_FALSE(l.waiting_on); }});
    cases.push_back({"missing waiting_on", without(kWatchedLine, "waiting_on"), std::nullopt,
                     [](const ThreadLine& l) { EXPECT_FALSE(l.waiting_on); }});
    // Variants are matched by their exact written form, so the capitalised name is refused
    // although "active" is a state.
    cases.push_back({"state Active", with(kWatchedLine, "state", R"("Active")"), "unknown variant `Active`"});
    cases.push_back({"urgency high", with(kWatchedLine, "urgency", R"("high")"), "unknown variant `high`"});
    run_read_cases(cases);
}

class ThreadLineTest : public ClockFixture {};

TEST_F(ThreadLineTest, ConstructorsAndArchive) {
    auto active = ThreadLine::active("t", "s", ThreadUrgency::Urgent, {"event_1"}, "run_1");
    EXPECT_TRUE(is_record_id(active.id, "thread"));
    EXPECT_EQ(active.state, ThreadLineState::Active);
    EXPECT_EQ(active.urgency, ThreadUrgency::Urgent);
    EXPECT_EQ(active.created_at, active.updated_at);
    EXPECT_FALSE(active.waiting_on);

    struct Case {
        std::string name;
        ThreadLine line;
        ThreadLineState state;
    };
    std::vector<Case> cases{
        {"no thread line", ThreadLine::no_thread_line({"event_1", "event_2"}, "run_2"), ThreadLineState::NoThreadLine},
        {"extraction failed", ThreadLine::extraction_failed({"event_1"}, "run_3"), ThreadLineState::ExtractionFailed},
    };
    // Not const, because archive() changes the line in place.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(c.line.id, active.id);
        EXPECT_EQ(c.line.state, c.state);
        auto j = nlohmann::json::parse(to_json_text(c.line).value());
        EXPECT_EQ(j["title"], "");
        EXPECT_EQ(j["status_summary"], "");
        EXPECT_EQ(j["urgency"], "calm");
        EXPECT_TRUE(j["waiting_on"].is_null());
        EXPECT_TRUE(j["last_progress"].is_null());
        EXPECT_TRUE(j["next_step"].is_null());
        EXPECT_EQ(j["focus_hits"], nlohmann::json::array());
        EXPECT_EQ(c.line.created_at, c.line.updated_at);

        auto created = c.line.created_at;
        // archive() must give a strictly later updated_at, so time has to pass first; with the
        // clock at the creation instant the EXPECT_GT below could not hold.
        ASSERT_TRUE(clock->advance_seconds(1));
        c.line.archive();
        EXPECT_EQ(c.line.state, ThreadLineState::Archived);
        EXPECT_GT(c.line.updated_at, created);
        EXPECT_EQ(c.line.created_at, created);
    }
    EXPECT_EQ(to_json_text(ThreadLineState::Active).value(), R"("active")");
}

}  // namespace
}  // namespace pellora::core
