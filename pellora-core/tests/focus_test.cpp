/*
 * Checks the life of focus projects: how they are written to and read from JSON, created,
 * archived, validated, matched against mail events and used to raise a mail's importance. One
 * archived project and its golden text feed the JSON tests, which derive bad input by removing or
 * replacing a key. The later tests are mostly tables of named cases, run in a loop with the case
 * name in the trace. Small builders fill only the fields a case depends on and leave the rest at
 * their defaults.
 */
#include "focus.hpp"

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

// Field by field the twin of kArchivedProject, so the two must be changed together. The optional
// fields are all filled, which gives the read cases a real key to remove. updated_at lies one
// microsecond after archived_at, so the text also covers fractional seconds.
FocusProject archived_project() {
    FocusProject p;
    p.id = "focus_1";
    p.title = "Q3 预算";
    p.waiting_on = WaitingOn::person("王经理");
    p.desired_outcome = "预算获批";
    p.due_at = ts("2024-06-30T10:00:00Z");
    p.priority = FocusPriority::Top;
    p.status = FocusStatus::Archived;
    p.keywords = {"Budget", "预算"};
    p.mailbox_scope = "mailbox_1";
    p.created_at = ts("2024-05-01T08:30:15Z");
    p.updated_at = ts("2024-05-02T08:30:15.000001Z");
    p.archived_at = ts("2024-05-02T08:30:15Z");
    return p;
}

// The key order matters, because this is compared as golden text. The read cases also edit it one
// key at a time, so it has to stay valid JSON.
constexpr std::string_view kArchivedProject =
    R"({"id":"focus_1","title":"Q3 预算","waiting_on":{"kind":"person","value":"王经理"},)"
    R"("desired_outcome":"预算获批","due_at":"2024-06-30T10:00:00Z","priority":"top","status":"archived",)"
    R"("keywords":["Budget","预算"],"mailbox_scope":"mailbox_1","created_at":"2024-05-01T08:30:15Z",)"
    R"("updated_at":"2024-05-02T08:30:15.000001Z","archived_at":"2024-05-02T08:30:15Z"})";

TEST(FocusJson, GoldenTextsRoundTrip) {
    expect_golden(archived_project(), kArchivedProject);
    expect_golden(FocusHit{"focus_1", FocusPriority::Top, HitKind::Keyword, "budget"},
                  R"({"focus_id":"focus_1","priority":"top","hit_kind":"keyword","matched_term":"budget"})");
    // An absent term is written as null and the key is kept.
    expect_golden(FocusHit{"focus_2", FocusPriority::Normal, HitKind::AiSemantic, std::nullopt},
                  R"({"focus_id":"focus_2","priority":"normal","hit_kind":"ai_semantic","matched_term":null})");
    // Kinds without a payload are written with no value key at all. The trailing underscore in
    // self_ belongs to the stored format.
    expect_golden(WaitingOn::self(), R"({"kind":"self_"})");
    expect_golden(WaitingOn::nothing(), R"({"kind":"nothing"})");
    expect_golden(WaitingOn::external("供应商"), R"({"kind":"external","value":"供应商"})");
}

TEST(FocusJson, ProjectKeys) {
    // The third entry of a case is the expected error text, or nullopt where reading must succeed
    // and the check that follows looks at the result.
    std::vector<ReadCase<FocusProject>> cases;
    for (auto key : {"id", "title", "waiting_on", "priority", "status", "created_at", "updated_at"})
        cases.push_back({std::string("missing ") + key, without(kArchivedProject, key),
                         std::string("missing field `") + key + "`"});
    // A missing list reads as empty, while an explicit null is an error. Stored projects without
    // the key therefore still load.
    cases.push_back({"missing keywords", without(kArchivedProject, "keywords"), std::nullopt,
                     [](const FocusProject& p) { EXPECT_TRUE(p.keywords.empty()); }});
    cases.push_back({"null keywords", with(kArchivedProject, "keywords", "null"), "invalid type"});
    // Reading keeps spaces and duplicates as stored. Cleaning happens in FocusProject::active, so
    // a project that came from JSON can hold raw keywords.
    cases.push_back({"keywords not normalised on read", with(kArchivedProject, "keywords", R"([" a ","a"," a "])"),
                     std::nullopt, [](const FocusProject& p) {
                         EXPECT_EQ(p.keywords, (std::vector<std::string>{" a ", "a", " a "}));
                     }});
    // These keys may be absent and then read as empty optionals. The capture turns key into a
    // std::string, because == on two const char pointers would compare addresses and not the text.
    for (auto key : {"desired_outcome", "due_at", "mailbox_scope", "archived_at"})
        cases.push_back({std::string("missing ") + key, without(kArchivedProject, key), std::nullopt,
                         [key = std::string(key)](const FocusProject& p) {
                             if (key == "desired_outcome") {EXPECT_FALSE(p.desired_outcome);}
                             if (key == "due_at") {EXPECT_FALSE(p.due_at);}
                             if (key == "mailbox_scope") {EXPECT_FALSE(p.mailbox_scope);}
                             if (key == "archived_at") {EXPECT_FALSE(p.archived_at);}
                         }});
    // Variant names are matched exactly, including case.
    cases.push_back({"status capital", with(kArchivedProject, "status", R"("Active")"), "unknown variant `Active`"});
    cases.push_back({"priority high", with(kArchivedProject, "priority", R"("high")"), "unknown variant `high`"});
    run_read_cases(cases);

    std::vector<ReadCase<FocusHit>> hits{
        {"hit without matched_term", R"({"focus_id":"f","priority":"top","hit_kind":"keyword"})", std::nullopt,
         [](const FocusHit& h) { EXPECT_FALSE(h.matched_term); }},
        {"hit without hit_kind", R"({"focus_id":"f","priority":"top"})", "missing field `hit_kind`"},
        {"hit kind semantic", R"({"focus_id":"f","priority":"top","hit_kind":"semantic"})", "unknown variant"},
    };
    run_read_cases(hits);
}

TEST(FocusJson, WaitingOnReading) {
    // The cases with value before kind and with an extra key show that the reader may not depend
    // on key order and must skip keys it does not know. An explicit null value is accepted for a
    // kind that carries none.
    std::vector<ReadCase<WaitingOn>> cases{
        {"nothing", R"({"kind":"nothing"})", std::nullopt,
         [](const WaitingOn& w) { EXPECT_EQ(w, WaitingOn::nothing()); }},
        {"nothing with null value", R"({"kind":"nothing","value":null})", std::nullopt,
         [](const WaitingOn& w) { EXPECT_EQ(w, WaitingOn::nothing()); }},
        {"self with a value", R"({"kind":"self_","value":"me"})", ""},
        {"person without value", R"({"kind":"person"})", "missing field `value`"},
        {"person with a number", R"({"kind":"person","value":5})", "invalid type"},
        {"external value first", R"({"value":"ACME","kind":"external"})", std::nullopt,
         [](const WaitingOn& w) { EXPECT_EQ(w, WaitingOn::external("ACME")); }},
        {"extra key ignored", R"({"kind":"external","note":1,"value":"ACME"})", std::nullopt,
         [](const WaitingOn& w) { EXPECT_EQ(w, WaitingOn::external("ACME")); }},
        {"no kind", R"({"value":"ACME"})", "missing field `kind`"},
        {"self without underscore", R"({"kind":"self"})", "unknown variant `self`"},
    };
    run_read_cases(cases);
    auto bad = from_json_text<WaitingOn>(R"({"kind":"someone"})");
    ASSERT_FALSE(bad);
    // The message has to list each accepted kind. Checking the names one by one leaves their order
    // and the wording around them free.
    for (auto name : {"`self_`", "`person`", "`external`", "`nothing`"})
        EXPECT_NE(bad.error().message.find(name), std::string::npos) << name;
}

TEST(NormalizeKeywords, TrimsDropsEmptiesAndExactDuplicates) {
    struct Case {
        std::string name;
        std::vector<std::string> input;
        std::vector<std::string> expected;
    };
    // Trimming has to come before the other two steps: " Budget " equals "Budget" only once
    // trimmed, and "  " becomes empty only then. Comparison is case-sensitive, so "budget"
    // survives next to "Budget". The third case uses an ideographic space and a no-break space,
    // which an ASCII-only trim would leave in place.
    std::vector<Case> cases{
        {"mixed", {" Budget ", "budget", "", "Budget", "  "}, {"Budget", "budget"}},
        {"empty", {}, {}},
        {"unicode white space", {"\u3000预算\u00a0", "预算"}, {"预算"}},
        {"order of first appearance", {"b", "a", "b"}, {"b", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize_keywords(c.input), c.expected);
    }
}

// The fixture supplies the clock that the test moves forward by hand, which makes the timestamps
// predictable.
class FocusProjectTest : public ClockFixture {};

TEST_F(FocusProjectTest, ActiveNormalisesKeywordsAndStampsOnce) {
    auto p = FocusProject::active("  title  ", WaitingOn::self(), std::nullopt, std::nullopt, FocusPriority::Top,
                                  {" Budget ", "budget", "", "Budget", "  "}, std::nullopt);
    EXPECT_TRUE(is_record_id(p.id, "focus"));
    // The title is kept as given, unlike the keywords. Surrounding spaces are only disregarded
    // when validation counts its length.
    EXPECT_EQ(p.title, "  title  ");
    EXPECT_EQ(p.status, FocusStatus::Active);
    EXPECT_EQ(p.keywords, (std::vector<std::string>{"Budget", "budget"}));
    // Equality holds only if both fields come from the same instant, so creation should read the
    // clock once.
    EXPECT_EQ(p.created_at, p.updated_at);
    EXPECT_FALSE(p.archived_at);

    // Moving the clock between creation and archiving lets the next checks tell a kept created_at
    // from one stamped again.
    ASSERT_TRUE(clock->advance_seconds(3));
    p.archive();
    EXPECT_EQ(p.status, FocusStatus::Archived);
    EXPECT_EQ(p.created_at, ts("2024-05-01T08:30:15Z"));
    // Archiving must keep the order created_at <= archived_at <= updated_at. Equal times are
    // allowed.
    EXPECT_GE(*p.archived_at, p.created_at);
    EXPECT_GE(p.updated_at, *p.archived_at);
}

// Leaves keywords, scope, outcome and times at their defaults. The default title "t" passes the
// length rule, so a case fails only for the reason it names.
FocusProject project(std::string id, FocusPriority priority, FocusStatus status, std::string title = "t") {
    FocusProject p;
    p.id = std::move(id);
    p.title = std::move(title);
    p.priority = priority;
    p.status = status;
    return p;
}

TEST(ValidateFocusProject, TitleOutcomeAndTopLimit) {
    const std::string kTitleError = "focus project title must be 1..=60 chars";
    const std::string kOutcomeError = "focus project desired_outcome must be <= 200 chars";
    const std::string kTopError = "active top focus projects are limited to 2";
    // Only a and b use up the limit of two. c is top but paused and d is active but normal, so
    // neither may be counted.
    std::vector<FocusProject> stored{project("a", FocusPriority::Top, FocusStatus::Active),
                                     project("b", FocusPriority::Top, FocusStatus::Active),
                                     project("c", FocusPriority::Top, FocusStatus::Paused),
                                     project("d", FocusPriority::Normal, FocusStatus::Active)};
    // Repeats a character that takes three bytes in UTF-8. Sixty of them are 180 bytes, so a limit
    // counted in bytes would reject a title that must pass.
    auto chinese = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += "预";
        return s;
    };
    auto with_outcome = [](std::string outcome) {
        auto p = project("x", FocusPriority::Normal, FocusStatus::Active);
        p.desired_outcome = std::move(outcome);
        return p;
    };
    struct Case {
        std::string name;
        FocusProject project;
        std::optional<std::string> error;
    };
    // The title is trimmed before counting, so 60 characters with spaces around them pass. The
    // outcome is not trimmed, so 200 characters plus a space make 201 and fail. Project a is
    // already stored, so validating it again must not count it twice: b and a itself make two. The
    // last case breaks both the title rule and the top limit, and the title error must win.
    std::vector<Case> cases{
        {"60 Chinese characters", project("x", FocusPriority::Normal, FocusStatus::Active, chinese(60)), std::nullopt},
        {"61 Chinese characters", project("x", FocusPriority::Normal, FocusStatus::Active, chinese(61)), kTitleError},
        {"spaces only", project("x", FocusPriority::Normal, FocusStatus::Active, "   "), kTitleError},
        {"surrounding spaces do not count",
         project("x", FocusPriority::Normal, FocusStatus::Active, "  " + chinese(60) + "  "), std::nullopt},
        {"outcome of 200", with_outcome(std::string(200, 'o')), std::nullopt},
        {"outcome of 201", with_outcome(std::string(201, 'o')), kOutcomeError},
        {"outcome of 200 and a space", with_outcome(std::string(200, 'o') + " "), kOutcomeError},
        {"empty outcome", with_outcome(""), std::nullopt},
        {"third active top", project("x", FocusPriority::Top, FocusStatus::Active), kTopError},
        {"one of the two again", project("a", FocusPriority::Top, FocusStatus::Active), std::nullopt},
        {"third as paused", project("x", FocusPriority::Top, FocusStatus::Paused), std::nullopt},
        {"third as normal", project("x", FocusPriority::Normal, FocusStatus::Active), std::nullopt},
        {"title reported before the limit", project("x", FocusPriority::Top, FocusStatus::Active, ""), kTitleError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = validate_focus_project(c.project, stored);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << r.error().display();
        } else {
            // ASSERT ends the test here if validation passed, since the next line reads an error
            // that would not exist.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), CoreError::validation(*c.error));
        }
    }
}

// Sets the keywords directly and skips the cleaning done by FocusProject::active, so a keyword
// such as " Budget " reaches match_focus with its spaces.
FocusProject keyword_project(std::string id, std::vector<std::string> keywords,
                             FocusPriority priority = FocusPriority::Normal) {
    auto p = project(std::move(id), priority, FocusStatus::Active);
    p.keywords = std::move(keywords);
    return p;
}

// The default mailbox_1 differs from the mailbox_2 scope used below, so a scoped project matches
// only when a case passes the mailbox explicitly.
MailEvent mail(std::string subject, std::string sender = "", std::optional<std::string> summary = std::nullopt,
               std::string mailbox = "mailbox_1") {
    MailEvent e;
    e.subject = std::move(subject);
    e.sender = std::move(sender);
    e.ai_summary = std::move(summary);
    e.mailbox_id = std::move(mailbox);
    return e;
}

TEST(MatchFocus, Cases) {
    // These projects carry a keyword that would match. Their cases also pass their ids as
    // suggestions, so status and scope must block both ways of getting a hit.
    auto paused = keyword_project("paused", {"budget"});
    paused.status = FocusStatus::Paused;
    auto archived = keyword_project("archived", {"budget"});
    archived.status = FocusStatus::Archived;
    auto scoped = keyword_project("scoped", {"budget"});
    scoped.mailbox_scope = "mailbox_2";
    using Hits = std::vector<FocusHit>;
    // The expected term is the trimmed, ASCII-lowercased keyword, not the spelling in the project
    // or in the mail: "Two" is reported as "two".
    auto kw = [](std::string id, std::string term, FocusPriority p = FocusPriority::Normal) {
        return FocusHit{std::move(id), p, HitKind::Keyword, std::move(term)};
    };
    auto ai = [](std::string id) { return FocusHit{std::move(id), FocusPriority::Normal, HitKind::AiSemantic, {}}; };
    struct Case {
        std::string name;
        std::vector<FocusProject> projects;
        MailEvent event;
        std::vector<std::string> suggested;
        Hits expected;
    };
    // Each project gives at most one hit. Its keywords are tried in their own order, so "zzz",
    // "Two", "one" against "one two" yields "two" although "one" stands first in the mail. A
    // suggestion counts only if no keyword matched and its id equals a listed project's id
    // exactly. Matching is by substring, so "art" is found in "start". Hits follow project order:
    // b with normal priority stays ahead of a with top.
    std::vector<Case> cases{
        {"keyword ignores ASCII case", {keyword_project("f", {" Budget "})}, mail("Q3 BUDGET review"), {},
         {kw("f", "budget")}},
        {"non-ASCII case is exact", {keyword_project("f", {"Ä"})}, mail("ä"), {}, {}},
        {"substring match", {keyword_project("f", {"art"})}, mail("start now"), {}, {kw("f", "art")}},
        {"keyword only in the summary", {keyword_project("f", {"合同"})}, mail("hi", "a@b", "关于合同"), {},
         {kw("f", "合同")}},
        {"keyword in the sender", {keyword_project("f", {"acme"})}, mail("hi", "Bob <bob@ACME.com>"), {},
         {kw("f", "acme")}},
        {"everything empty", {keyword_project("f", {"x"})}, mail(""), {}, {}},
        {"first matching keyword counts", {keyword_project("f", {"zzz", "Two", "one"})}, mail("one two"), {},
         {kw("f", "two")}},
        {"paused and archived give nothing", {paused, archived}, mail("budget"), {"paused", "archived"}, {}},
        {"other mailbox gives nothing", {scoped}, mail("budget"), {"scoped"}, {}},
        {"same mailbox matches", {scoped}, mail("budget", "", std::nullopt, "mailbox_2"), {}, {kw("scoped", "budget")}},
        {"keyword beats suggestion", {keyword_project("f", {"budget"})}, mail("budget"), {"f"}, {kw("f", "budget")}},
        {"suggestion without keyword", {keyword_project("f", {"zzz"})}, mail("budget"), {"f"}, {ai("f")}},
        {"suggestion differs in case", {keyword_project("f", {})}, mail("x"), {"F"}, {}},
        {"suggestion of an unknown id", {keyword_project("f", {})}, mail("x"), {"g"}, {}},
        {"hits in project order",
         {keyword_project("b", {}), keyword_project("a", {"x"}, FocusPriority::Top)},
         mail("x"),
         {"b"},
         {ai("b"), kw("a", "x", FocusPriority::Top)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(match_focus(c.projects, c.event, c.suggested), c.expected);
    }
}

TEST(ApplyFocusBoost, Table) {
    FocusHit top{"t", FocusPriority::Top, HitKind::Keyword, "x"};
    FocusHit normal{"n", FocusPriority::Normal, HitKind::AiSemantic, std::nullopt};
    struct Case {
        std::string name;
        Importance given;
        std::vector<FocusHit> hits;
        Importance expected;
    };
    // A top hit raises unknown or normal to important. Normal hits raise only unknown, and only to
    // normal, however many there are. Importance is never lowered, and without hits it stays as
    // given. In the first case the top hit comes second, so looking at the first hit alone would
    // fail.
    std::vector<Case> cases{
        {"unknown with a top hit", Importance::Unknown, {normal, top}, Importance::Important},
        {"unknown with normal hits", Importance::Unknown, {normal, normal}, Importance::Normal},
        {"normal with a top hit", Importance::Normal, {top}, Importance::Important},
        {"normal with normal hits", Importance::Normal, {normal}, Importance::Normal},
        {"important with hits", Importance::Important, {normal}, Importance::Important},
        {"unknown without hits", Importance::Unknown, {}, Importance::Unknown},
        {"normal without hits", Importance::Normal, {}, Importance::Normal},
        {"important without hits", Importance::Important, {}, Importance::Important},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apply_focus_boost(c.given, c.hits), c.expected);
    }
}

// The display names are capitalised, while the JSON form of the same status is lowercase, so the
// two are not interchangeable.
TEST(FocusStatusDisplay, UpperCamelNames) {
    EXPECT_EQ(display_name(FocusStatus::Active), "Active");
    EXPECT_EQ(display_name(FocusStatus::Archived), "Archived");
}

}  // namespace
}  // namespace pellora::core
