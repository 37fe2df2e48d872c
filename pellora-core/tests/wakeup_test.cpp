/*
 * Checks how wakeup records are created, changed, derived from a decision's deadline, and written
 * to and read from JSON. The fixture tests run under a fake clock that stands still, so creation
 * times can be compared exactly. The JSON tests need no clock: they start from one fixed record
 * and its exact text, which must be kept in step with each other. Refused input is made by editing
 * that text in one place, and the resulting error message is searched for the part that names the
 * cause.
 */
#include "wakeup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "decision_item.hpp"
#include "record_test_support.hpp"

namespace pellora::core {
namespace {

using ::testing::HasSubstr;
using testing::is_record_id;

using testing::at;
using testing::plus;

// Returns the message of the refusal for the caller to match. The expectation inside is what
// reports a text that was wrongly accepted, and it prints that text; the caller looks only at the
// message.
std::string read_error(std::string_view text) {
    auto r = from_json_text<AgentWakeup>(text);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error().message;
}

// A fixed wakeup so its written form can be compared byte for byte.
AgentWakeup sample_wakeup() {
    // The source, the status and the four optional fields keep their defaults, which kSampleText
    // shows as deterministic, pending and null. Changing a default therefore breaks the byte
    // comparison.
    AgentWakeup w;
    w.id = "wakeup_0123456789abcdef0123456789abcdef";
    w.kind = WakeupKind::ThreadRescan;
    w.target_kind = WakeupTargetKind::Global;
    w.target_id = "chat:chat_1";
    w.wake_at = at("2024-05-01T09:00:00Z");
    w.reason = "chat rescan";
    w.min_gap_seconds = 0;
    w.created_at = at("2024-05-01T08:30:15.120Z");
    return w;
}

// The adjacent literals join into one line with no spaces between tokens. The refusal cases search
// this text for exact fragments, so a change of key, value or spacing here has to be carried over
// to them as well.
constexpr std::string_view kSampleText =
    R"({"id":"wakeup_0123456789abcdef0123456789abcdef","kind":"thread_rescan","target_kind":"global",)"
    R"("target_id":"chat:chat_1","wake_at":"2024-05-01T09:00:00Z","reason":"chat rescan","min_gap_seconds":0,)"
    R"("source":"deterministic","status":"pending","created_by_run_id":null,"created_at":"2024-05-01T08:30:15.120Z",)"
    R"("fired_at":null,"last_error":null,"origin_session_id":null})";

// GoogleTest builds a new fixture for each test, so each one starts with its own clock set to the
// same time. Member order matters: clock is initialised from clock_time, and guard from clock.
class WakeupTest : public ::testing::Test {
protected:
    Timestamp clock_time = at("2024-05-01T08:30:15Z");
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(clock_time);
    // Declared last, so it is destroyed first and the fake clock is taken out of use before the
    // fixture lets go of its pointer.
    time::ScopedClock guard{clock};
};

TEST_F(WakeupTest, DeterministicMakesAPendingWakeupStampedByTheClock) {
    auto w = AgentWakeup::deterministic(WakeupKind::FocusReview, WakeupTargetKind::FocusProject, "focus_1",
                                        at("2024-06-01T00:00:00Z"), "focus due tomorrow", 3600);
    EXPECT_TRUE(is_record_id(w.id, "wakeup")) << w.id;
    EXPECT_EQ(w.kind, WakeupKind::FocusReview);
    EXPECT_EQ(w.target_kind, WakeupTargetKind::FocusProject);
    EXPECT_EQ(w.target_id, "focus_1");
    EXPECT_EQ(w.wake_at, at("2024-06-01T00:00:00Z"));
    EXPECT_EQ(w.reason, "focus due tomorrow");
    EXPECT_EQ(w.min_gap_seconds, 3600u);
    EXPECT_EQ(w.source, WakeupSource::Deterministic);
    EXPECT_EQ(w.status, WakeupStatus::Pending);
    // Exact equality works because the fake clock does not advance by itself.
    EXPECT_EQ(w.created_at, clock_time);
    EXPECT_FALSE(w.created_by_run_id || w.fired_at || w.last_error || w.origin_session_id);

    auto other =
        AgentWakeup::deterministic(WakeupKind::FocusReview, WakeupTargetKind::FocusProject, "focus_1",
                                   at("2024-06-01T00:00:00Z"), "focus due tomorrow", 3600);
    // Identical arguments still give a new id, so two wakeups for the same target and time remain
    // separate records.
    EXPECT_NE(other.id, w.id);
}

TEST_F(WakeupTest, WithOriginSessionKeepsOnlyTheLastSession) {
    auto base = sample_wakeup();
    // Returns a changed copy, so the result has to be kept; base itself stays without a session.
    auto first = base.with_origin_session("chat_a");
    auto second = first.with_origin_session("chat_b");
    EXPECT_EQ(second.origin_session_id, "chat_b");
    // With the one field that should differ cleared, comparing whole records proves that nothing
    // else was touched.
    second.origin_session_id.reset();
    EXPECT_EQ(second, base);
    EXPECT_FALSE(base.origin_session_id) << "the source is left alone";
}

TEST_F(WakeupTest, MarkFiredClearsAnEarlierErrorWhateverTheStatus) {
    auto w = sample_wakeup();
    w.status = WakeupStatus::FiredWithError;
    w.fired_at = at("2024-05-01T09:00:01Z");
    w.last_error = "adapter error: timed out";
    // Copied before the call, so that the final comparison also covers the fields mark_fired must
    // leave alone. Only the status, the firing time and the error are adjusted by hand.
    auto expected = w;

    w.mark_fired(at("2024-05-02T10:00:00Z"));
    expected.status = WakeupStatus::Fired;
    expected.fired_at = at("2024-05-02T10:00:00Z");
    expected.last_error.reset();
    EXPECT_EQ(w, expected);
}

TEST_F(WakeupTest, DeadlineWakeupsAtTheirBoundaries) {
    const Timestamp now = at("2024-05-10T12:00:00Z");
    const Timestamp min_time = Timestamp::from_unix(Timestamp::kMinUnixSeconds).value();
    struct Case {
        std::string name;
        DecisionStatus status;
        std::optional<Timestamp> deadline;
        Timestamp now;
        std::vector<std::string> reasons;
    };
    // A wakeup is kept only if its time lies strictly after now. With a deadline 259200 s ahead,
    // T-72h falls exactly on now and is dropped; at 259201 s it is one second ahead and is kept.
    // The comparison goes down to the nanosecond. The resolved and dismissed rows use 400000 s,
    // far enough for all three, so their empty result comes from the status alone.
    const std::vector<Case> cases = {
        {"exactly 72 h ahead drops T-72h",
         DecisionStatus::Pending,
         plus(now, 259200),
         now,
         {"deadline T-24h", "deadline T-1h"}},
        {"just over 72 h ahead gives all three",
         DecisionStatus::Pending,
         plus(now, 259201),
         now,
         {"deadline T-72h", "deadline T-24h", "deadline T-1h"}},
        {"exactly 24 h ahead keeps T-1h only",
         DecisionStatus::Pending,
         plus(now, 86400),
         now,
         {"deadline T-1h"}},
        {"exactly 1 h ahead gives none", DecisionStatus::Pending, plus(now, 3600), now, {}},
        {"one nanosecond past 1 h ahead",
         DecisionStatus::Pending,
         plus(now, 3600).add_nanos(1).value(),
         now,
         {"deadline T-1h"}},
        {"30 minutes ahead gives none", DecisionStatus::Pending, plus(now, 1800), now, {}},
        {"a passed deadline gives none", DecisionStatus::Pending, plus(now, -60), now, {}},
        {"resolved item", DecisionStatus::Resolved, plus(now, 400000), now, {}},
        {"dismissed item", DecisionStatus::Dismissed, plus(now, 400000), now, {}},
        {"no deadline", DecisionStatus::Pending, std::nullopt, now, {}},
        // T-72h and T-24h would leave the time-stamp range; T-1h is representable but not ahead.
        {"deadline near the earliest time", DecisionStatus::Pending, plus(min_time, 3600), min_time, {}},
        {"deadline near the earliest time, now earlier still",
         DecisionStatus::Pending,
         plus(min_time, 7200),
         min_time,
         {"deadline T-1h"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecisionItem item;
        item.id = "decision_1";
        item.status = c.status;
        item.deadline = c.deadline;
        auto wakeups = wakeup::expected_deadline_wakeups(item, c.now);
        std::vector<std::string> reasons;
        for (const auto& w : wakeups) reasons.push_back(w.reason);
        // Comparing the vectors checks the order too: the wakeup furthest from the deadline comes
        // first.
        EXPECT_EQ(reasons, c.reasons);
    }
}

TEST_F(WakeupTest, DeadlineWakeupsCarryTheCheckSettings) {
    const Timestamp now = at("2024-05-10T12:00:00Z");
    // Five days is 432000 s, more than the largest offset of 259200 s, so all three wakeups are
    // due to appear.
    const Timestamp deadline = plus(now, 5 * 86400);
    DecisionItem item;
    item.id = "decision_42";
    item.status = DecisionStatus::Pending;
    item.deadline = deadline;

    auto wakeups = wakeup::expected_deadline_wakeups(item, now);
    // Fatal on purpose: the loop below indexes offsets by wakeup position, and a fourth wakeup
    // would read past the end of the array.
    ASSERT_EQ(wakeups.size(), 3u);
    // Seconds before the deadline, in the order the wakeups are returned. For the deadline of 15
    // May 12:00, the first wake time is 12 May 12:00 and the last is 15 May 11:00.
    const int64_t offsets[] = {259200, 86400, 3600};
    std::set<std::string> ids;
    for (size_t i = 0; i < wakeups.size(); ++i) {
        const auto& w = wakeups[i];
        SCOPED_TRACE(w.reason);
        EXPECT_EQ(w.wake_at, plus(deadline, -offsets[i]));
        EXPECT_EQ(w.kind, WakeupKind::DeadlineCheck);
        EXPECT_EQ(w.target_kind, WakeupTargetKind::DecisionItem);
        EXPECT_EQ(w.target_id, "decision_42");
        // 21600 s is six hours, and the same gap applies to all three wakeups, even the one an
        // hour before the deadline.
        EXPECT_EQ(w.min_gap_seconds, 21600u);
        EXPECT_EQ(w.source, WakeupSource::Deterministic);
        EXPECT_EQ(w.status, WakeupStatus::Pending);
        // Creation time comes from the clock, not from the `now` passed in.
        EXPECT_EQ(w.created_at, clock_time);
        EXPECT_FALSE(w.created_by_run_id || w.fired_at || w.last_error || w.origin_session_id);
        EXPECT_TRUE(is_record_id(w.id, "wakeup"));
        ids.insert(w.id);
    }
    EXPECT_EQ(ids.size(), 3u);
}

TEST(WakeupJson, WritesEveryKeyInOrderAndReadsBackEqual) {
    auto w = sample_wakeup();
    // Compares text, not parsed trees, so key order and spacing are part of what is checked.
    EXPECT_EQ(to_json_text(w).value(), kSampleText);
    EXPECT_EQ(from_json_text<AgentWakeup>(kSampleText).value(), w);

    auto tree = to_json_value(w).value();
    // Absent optional fields are written as null instead of being left out, so the number of keys
    // stays at 14 whatever the record holds.
    EXPECT_EQ(tree.size(), 14u);
    EXPECT_TRUE(tree.at("fired_at").is_null());
    EXPECT_EQ(from_json_value<AgentWakeup>(tree).value(), w);

    w.created_by_run_id = "run_1";
    w.fired_at = at("2024-05-01T09:00:00.000001Z");
    w.last_error = "catch_up_collapsed";
    w.origin_session_id = "chat_1";
    w.status = WakeupStatus::Superseded;
    w.source = WakeupSource::AiSuggested;
    // The largest value an unsigned 32-bit field can hold; it must be written in full and read
    // back without loss.
    w.min_gap_seconds = 4294967295u;
    auto text = to_json_text(w).value();
    // The fragment spans several neighbouring keys, so it confirms their order along with the enum
    // texts.
    EXPECT_THAT(text,
                HasSubstr(R"("min_gap_seconds":4294967295,"source":"ai_suggested","status":"superseded",)"
                          R"("created_by_run_id":"run_1")"));
    EXPECT_EQ(from_json_text<AgentWakeup>(text).value(), w);
}

TEST(WakeupJson, ReadsOptionalKeysAsAbsentAndSkipsUnknownKeys) {
    // The unknown key comes first and holds a nested object with an array, so the reader has to
    // skip a whole value to reach the id. The four optional keys are missing altogether, which
    // must read the same as null.
    auto r = from_json_text<AgentWakeup>(
        R"({"note":{"x":[1,2]},"id":"wakeup_1","kind":"backstop_sweep","target_kind":"global","target_id":"global",)"
        R"("wake_at":"2024-05-02T08:00:00+08:00","reason":"daily","min_gap_seconds":0,"source":"deterministic",)"
        R"("status":"pending","created_at":"2024-05-01T08:30:15Z"})");
    ASSERT_TRUE(r) << r.error().display();
    // 08:00 at +08:00 is midnight UTC on the same day.
    EXPECT_EQ(r->wake_at, at("2024-05-02T00:00:00Z"));
    EXPECT_FALSE(r->created_by_run_id || r->fired_at || r->last_error || r->origin_session_id);
}

TEST(WakeupJson, RefusesWhatTheRecordDoesNotAllow) {
    // Edits the first match in a fresh copy of the sample. If the fragment is not found,
    // std::string::replace throws std::out_of_range, so an outdated fragment cannot silently leave
    // the text unchanged.
    auto replace = [](std::string_view from, std::string_view to) {
        std::string text(kSampleText);
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    // Each row breaks one rule. 4294967296 is one past the 32-bit limit, and 300.0 is refused
    // although its value is whole, because the gap must be written as an integer. A repeated key
    // is an error rather than the last one winning. Enum texts are case-sensitive, and the message
    // for an unknown kind lists accepted names, which is why that row looks for deadline_check.
    // The two-element array shows that the message gives the 14 elements required.
    const std::vector<Case> cases = {
        {"missing min_gap_seconds", replace(R"("min_gap_seconds":0,)", ""),
         "missing field `min_gap_seconds`"},
        {"negative gap", replace(R"("min_gap_seconds":0)", R"("min_gap_seconds":-1)"), "-1"},
        {"gap beyond 32 bits", replace(R"("min_gap_seconds":0)", R"("min_gap_seconds":4294967296)"),
         "4294967296"},
        {"fractional gap", replace(R"("min_gap_seconds":0)", R"("min_gap_seconds":300.0)"), "invalid type"},
        {"repeated key", replace(R"("reason":)", R"("reason":"a","reason":)"), "duplicate field `reason`"},
        {"status in other case", replace(R"("status":"pending")", R"("status":"Pending")"),
         "unknown variant `Pending`"},
        {"unknown kind", replace(R"("kind":"thread_rescan")", R"("kind":"rescan")"), "`deadline_check`"},
        {"bad time stamp", replace(R"("2024-05-01T09:00:00Z")", R"("2024-05-01 25:00")"), ""},
        {"kind as a number", replace(R"("kind":"thread_rescan")", R"("kind":3)"), ""},
        {"not an object", "\"wakeup\"", "struct AgentWakeup"},
        {"short array", R"(["wakeup_1","thread_rescan"])", "struct AgentWakeup with 14 elements"},
        {"trailing text", std::string(kSampleText) + ",", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(read_error(c.text), HasSubstr(c.expected));
    }
}

TEST(WakeupJson, EnumTextsAndDiagnosticNames) {
    // Each target kind has two spellings: the snake_case text stored in JSON, which must also read
    // back, and the name used for diagnostics. A new kind needs its own row here to be covered.
    const std::vector<std::pair<WakeupTargetKind, std::pair<std::string, std::string>>> targets = {
        {WakeupTargetKind::DecisionItem, {"decision_item", "DecisionItem"}},
        {WakeupTargetKind::ThreadLine, {"thread_line", "ThreadLine"}},
        {WakeupTargetKind::SenderPattern, {"sender_pattern", "SenderPattern"}},
        {WakeupTargetKind::FocusProject, {"focus_project", "FocusProject"}},
        {WakeupTargetKind::Assignment, {"assignment", "Assignment"}},
        {WakeupTargetKind::Global, {"global", "Global"}},
    };
    for (const auto& [kind, texts] : targets) {
        SCOPED_TRACE(texts.first);
        EXPECT_EQ(to_json_text(kind).value(), "\"" + texts.first + "\"");
        EXPECT_EQ(diagnostic_name(kind), texts.second);
        EXPECT_EQ(from_json_text<WakeupTargetKind>("\"" + texts.first + "\"").value(), kind);
    }
    EXPECT_EQ(to_json_text(WakeupStatus::FiredWithError).value(), "\"fired_with_error\"");
    EXPECT_EQ(to_json_text(WakeupKind::SenderPatternScan).value(), "\"sender_pattern_scan\"");
    // An enum value may also arrive as an object with the variant as its single key and null as
    // the value, not just as a plain string.
    EXPECT_EQ(from_json_text<WakeupSource>(R"({"ai_suggested":null})").value(), WakeupSource::AiSuggested);
}

}  // namespace
}  // namespace pellora::core
