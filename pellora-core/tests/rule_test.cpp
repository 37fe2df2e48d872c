/*
 * Checks how mail rules are read from and written to JSON, normalised, matched against a mail
 * header and turned into one decision. The JSON tests start mostly from two sample records and
 * their exact texts, then drop or replace one key at a time, so a sample and its text must change
 * together. The later tests climb the path a rule takes: its predicate is cleaned, a legacy
 * pattern stands in when that predicate is blank, the result is compared with a header, and the
 * engine ranks the rules that match. Tests that stamp times run on a fixture clock they can move
 * forward.
 */
#include "rule.hpp"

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

// Fills each field with a value that differs from a plain default, so a key lost on the way
// through JSON shows up as a difference. The spaces around the pattern are deliberate: reading and
// writing must keep them, as trimming belongs to the matching step.
MailRule stored_rule() {
    MailRule r;
    r.id = "rule_1";
    r.rule_type = RuleType::SenderDomain;
    r.pattern = " example.com ";
    // The braces fill the fields by position: sender, sender domain, subject keywords, mailbox id.
    // Sender and domain are both optional strings, so swapping them would still compile.
    r.predicate = RulePredicate{"boss@example.com", "example.com", {"预算", "Q3"}, "mailbox_1"};
    r.action = RuleAction::NotifyOnly;
    r.priority = -5;
    r.enabled = false;
    r.source_utterance = "老板的邮件只提醒";
    r.source_candidate_id = "rule_candidate_1";
    r.created_at = ts("2024-05-01T08:30:15Z");
    r.updated_at = ts("2024-05-02T08:30:15Z");
    return r;
}

// Some tests compare this with the writer's output as a plain string, so key order and the absence
// of spaces count as much as the values. An edit here needs the same edit in stored_rule().
constexpr std::string_view kStoredRule =
    R"({"id":"rule_1","rule_type":"sender_domain","pattern":" example.com ","predicate":{"sender":"boss@example.com",)"
    R"("sender_domain":"example.com","subject_contains":["预算","Q3"],"mailbox_id":"mailbox_1"},)"
    R"("action":"notify_only","priority":-5,"enabled":false,"source_utterance":"老板的邮件只提醒",)"
    R"("source_candidate_id":"rule_candidate_1","created_at":"2024-05-01T08:30:15Z",)"
    R"("updated_at":"2024-05-02T08:30:15Z"})";

// Sits at the edges where stored_rule() does not: the priority is the largest 32-bit signed value,
// two predicate fields are unset and the keyword list is empty. It also supplies the draft for the
// from_draft() check further down.
RuleCandidate reviewed_rule_candidate() {
    RuleCandidate c;
    c.id = "rule_candidate_1";
    // Filled by position as well. The two neighbouring strings are the rationale and then the
    // source utterance, which the compiler could not tell apart if they were swapped.
    c.draft = RuleCandidateDraft{RulePredicate{std::nullopt, "corp.cn", {}, std::nullopt},
                                 RuleResult::Protect,
                                 RuleAction::AiJudge,
                                 2147483647,
                                 "常联系",
                                 "保护公司邮件",
                                 0.8f};
    c.status = RuleCandidateStatus::Approved;
    c.created_by_run_id = "first_scan_sender_cluster";
    c.created_at = ts("2024-05-01T08:30:15Z");
    c.reviewed_at = ts("2024-05-01T09:30:15Z");
    return c;
}

// Unset optionals appear as null and the empty list as [], so no key is left out. The confidence
// is written as 0.8, although 0.8f widened to a double would print as 0.800000011920929.
constexpr std::string_view kReviewedRuleCandidate =
    R"({"id":"rule_candidate_1","draft":{"predicate":{"sender":null,"sender_domain":"corp.cn","subject_contains":[],)"
    R"("mailbox_id":null},"result":"protect","action":"ai_judge","priority":2147483647,"rationale":"常联系",)"
    R"("source_utterance":"保护公司邮件","parser_confidence":0.8},"status":"approved",)"
    R"("created_by_run_id":"first_scan_sender_cluster","created_at":"2024-05-01T08:30:15Z",)"
    R"("reviewed_at":"2024-05-01T09:30:15Z"})";

TEST(RuleJson, GoldenTextsRoundTrip) {
    expect_golden(stored_rule(), kStoredRule);
    expect_golden(reviewed_rule_candidate(), kReviewedRuleCandidate);
    expect_golden(RuleHitEvent{"rule_hit_1", "rule_1", "event_1", ts("2024-05-01T08:30:15Z")},
                  R"({"id":"rule_hit_1","rule_id":"rule_1","event_id":"event_1","hit_at":"2024-05-01T08:30:15Z"})");
}

// nlohmann::json keeps object keys sorted, so this comparison covers keys and values but says
// nothing about their order; KeysComeInTableOrderWhateverTheReadOrder covers that.
TEST(RuleJson, ValueTreeHasTheSameKeysAndValues) {
    auto tree = to_json_value(stored_rule()).value();
    EXPECT_EQ(tree, nlohmann::json::parse(kStoredRule));
    EXPECT_EQ(from_json_value<MailRule>(tree).value(), stored_rule());
}

// Each case holds a name, a JSON text, the expected error text and an optional check. With
// std::nullopt as the error the read must succeed, and the check then looks at the resulting rule.
TEST(RuleJson, MailRuleKeys) {
    std::vector<ReadCase<MailRule>> cases;
    // These keys are required. The predicate and the two source keys are missing from the list
    // because a rule may be read without them, as the cases below show.
    for (auto key : {"id", "rule_type", "pattern", "action", "priority", "enabled", "created_at", "updated_at"})
        cases.push_back({std::string("missing ") + key, without(kStoredRule, key),
                         std::string("missing field `") + key + "`"});
    // A rule text with no predicate key still reads, and gets a default predicate. Writing it back
    // produces the full nested object with nulls and an empty list, so the text gains a key it did
    // not have.
    cases.push_back({"missing predicate", without(kStoredRule, "predicate"), std::nullopt, [](const MailRule& r) {
                         EXPECT_EQ(r.predicate, RulePredicate{});
                         EXPECT_EQ(r.pattern, " example.com ");
                         auto j = nlohmann::json::parse(to_json_text(r).value());
                         EXPECT_EQ(j["predicate"], nlohmann::json::parse(
                                                       R"({"sender":null,"sender_domain":null,)"
                                                       R"("subject_contains":[],"mailbox_id":null})"));
                     }});
    // Null is not the same as missing here: leaving the key out gives the default, while an
    // explicit null is a type error.
    cases.push_back({"null predicate", with(kStoredRule, "predicate", "null"), "invalid type"});
    // The keys inside the predicate are optional too, so an empty object equals the default
    // predicate.
    cases.push_back({"empty predicate object", with(kStoredRule, "predicate", "{}"), std::nullopt,
                     [](const MailRule& r) { EXPECT_EQ(r.predicate, RulePredicate{}); }});
    // The keyword list follows the same rule as the predicate: it may be absent, but it may not be
    // null.
    cases.push_back({"null subject_contains", with(kStoredRule, "predicate", R"({"subject_contains":null})"),
                     "invalid type"});
    // Both source keys may be absent and then read as unset. On writing they come back as null
    // instead of being skipped, hence the check for contains() as well as is_null().
    cases.push_back({"without the source keys",
                     without(without(kStoredRule, "source_utterance"), "source_candidate_id"), std::nullopt,
                     [](const MailRule& r) {
                         EXPECT_FALSE(r.source_utterance);
                         EXPECT_FALSE(r.source_candidate_id);
                         auto j = nlohmann::json::parse(to_json_text(r).value());
                         EXPECT_TRUE(j.contains("source_utterance") && j["source_utterance"].is_null());
                         EXPECT_TRUE(j.contains("source_candidate_id") && j["source_candidate_id"].is_null());
                     }});
    cases.push_back({"priority max", with(kStoredRule, "priority", "2147483647"), std::nullopt,
                     [](const MailRule& r) { EXPECT_EQ(r.priority, 2147483647); }});
    // One past the 32-bit limit is still an integer, so the fault lies in the value: 2147483647
    // reads and 2147483648 does not. A fraction such as 1.5 is instead reported as the wrong type.
    cases.push_back({"priority beyond 32 bits", with(kStoredRule, "priority", "2147483648"), "invalid value"});
    cases.push_back({"priority fraction", with(kStoredRule, "priority", "1.5"), "invalid type"});
    // 1e2 equals 100, but a JSON number with an exponent parses as floating point and is refused
    // for an integer field. The record is spelled out in full so that the literal stays exactly as
    // typed.
    cases.push_back({"priority with exponent", R"({"id":"r","rule_type":"allow","pattern":"p","action":"skip",)"
                                               R"("priority":1e2,"enabled":true,"created_at":"2024-05-01T08:30:15Z",)"
                                               R"("updated_at":"2024-05-01T08:30:15Z"})",
                     "invalid type"});
    // Variant names are matched with their case, and the error quotes the name as it was found.
    cases.push_back({"Allow with a capital", with(kStoredRule, "rule_type", R"("Allow")"), "unknown variant `Allow`"});
    // Unknown keys do not fail the read, but they are not kept either: writing the rule again
    // gives the stored text without them.
    cases.push_back({"extra key is dropped", with(kStoredRule, "legacy", "1"), std::nullopt, [](const MailRule& r) {
                         EXPECT_EQ(to_json_text(r).value(), kStoredRule);
                     }});
    run_read_cases(cases);
}

// The sorted input starts with "action", while the output must start with "id" again. The writer
// therefore fixes the order itself and does not carry over the order it read.
TEST(RuleJson, KeysComeInTableOrderWhateverTheReadOrder) {
    auto shuffled = nlohmann::json::parse(kStoredRule).dump();  // sorted keys
    EXPECT_EQ(to_json_text(from_json_text<MailRule>(shuffled).value()).value(), kStoredRule);
}

TEST(RuleJson, DraftAndCandidateKeys) {
    // The draft is cut out of the candidate sample so that the two cannot drift apart.
    // ordered_json keeps the keys in the order of that text.
    auto draft_text = nlohmann::ordered_json::parse(kReviewedRuleCandidate)["draft"].dump();
    std::vector<ReadCase<RuleCandidateDraft>> drafts;
    // Here the predicate is required, unlike in MailRule, where a missing one falls back to the
    // default.
    for (auto key : {"predicate", "result", "action", "priority", "rationale", "source_utterance",
                     "parser_confidence"})
        drafts.push_back({std::string("missing ") + key, without(draft_text, key),
                          std::string("missing field `") + key + "`"});
    // A whole number is accepted for a float field, so 1 reads as 1.0f. The reverse does not hold:
    // the integer priority refuses 1.5.
    drafts.push_back({"integer confidence", with(draft_text, "parser_confidence", "1"), std::nullopt,
                      [](const RuleCandidateDraft& d) { EXPECT_EQ(d.parser_confidence, 1.0f); }});
    drafts.push_back({"null predicate", with(draft_text, "predicate", "null"), "invalid type"});
    // A draft's result has its own set of names. RuleType has a Keyword member, yet "keyword" is
    // not a valid result.
    drafts.push_back({"result keyword", with(draft_text, "result", R"("keyword")"), "unknown variant `keyword`"});
    run_read_cases(drafts);

    std::vector<ReadCase<RuleCandidate>> candidates;
    // The review time is the one candidate key left out of this list, since a pending candidate
    // has none. The two cases below show that null and a missing key both read as unset.
    for (auto key : {"id", "draft", "status", "created_by_run_id", "created_at"})
        candidates.push_back({std::string("missing ") + key, without(kReviewedRuleCandidate, key),
                              std::string("missing field `") + key + "`"});
    candidates.push_back({"null reviewed_at", with(kReviewedRuleCandidate, "reviewed_at", "null"), std::nullopt,
                          [](const RuleCandidate& c) { EXPECT_FALSE(c.reviewed_at); }});
    candidates.push_back({"missing reviewed_at", without(kReviewedRuleCandidate, "reviewed_at"), std::nullopt,
                          [](const RuleCandidate& c) { EXPECT_FALSE(c.reviewed_at); }});
    run_read_cases(candidates);

    auto hit = from_json_text<RuleHitEvent>(R"({"id":"h","rule_id":"r","hit_at":"2024-05-01T08:30:15Z"})");
    // ASSERT stops the test here if the read succeeds, because the next line asks for an error
    // that would not exist.
    ASSERT_FALSE(hit);
    EXPECT_NE(hit.error().message.find("missing field `event_id`"), std::string::npos);
}

// Normalising trims each text, turns blank ones into unset and drops blank keywords. The domain
// also loses its leading @ and *. prefixes, however many there are, and is lowercased: "
// @@*.*.Example.COM " becomes "example.com". The sender keeps its capitals.
TEST(RulePredicateNormalized, Cases) {
    struct Case {
        std::string name;
        RulePredicate input;
        RulePredicate expected;
        // Cleared for the one input where a second pass still changes something: "@*." is not
        // blank, so it first becomes a present empty string, and the next pass turns that into
        // unset.
        bool idempotent = true;
    };
    std::vector<Case> cases{
        {"trims and drops blanks",
         {"  Boss@Example.com ", " ", {" 预算 ", "  ", "Q3"}, " mb "},
         {"Boss@Example.com", std::nullopt, {"预算", "Q3"}, "mb"}},
        {"domain prefixes and case", {std::nullopt, " @@*.*.Example.COM ", {}, std::nullopt},
         {std::nullopt, "example.com", {}, std::nullopt}},
        {"domain of prefixes only stays present and empty", {std::nullopt, "@*.", {}, std::nullopt},
         {std::nullopt, "", {}, std::nullopt},
         // The empty domain is trimmed away by a second pass; it counts as blank either way.
         false},
        {"already normal", {"a", "b.com", {"k"}, "m"}, {"a", "b.com", {"k"}, "m"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto once = c.input.normalized();
        EXPECT_EQ(once, c.expected);
        if (c.idempotent) {
            EXPECT_EQ(once.normalized(), once) << "normalising twice changes nothing";
        }
        // Holds for the non-idempotent case too, so callers get the same answer from is_empty()
        // whether a predicate was normalised once or twice.
        EXPECT_EQ(once.is_empty(), once.normalized().is_empty());
    }
}

// Emptiness goes by content, not by presence: set fields with nothing but white space count as
// empty, and that includes tabs and the ideographic space U+3000. A single non-blank keyword among
// blank ones is enough to make the predicate count.
TEST(RulePredicateIsEmpty, Cases) {
    struct Case {
        std::string name;
        RulePredicate predicate;
        bool empty;
    };
    std::vector<Case> cases{
        {"default", {}, true},
        {"white space only", {" ", "\t", {" ", ""}, "\u3000"}, true},
        {"one keyword", {std::nullopt, std::nullopt, {" ", "k"}, std::nullopt}, false},
        {"sender", {"a", std::nullopt, {}, std::nullopt}, false},
        {"mailbox", {std::nullopt, std::nullopt, {}, "m"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.predicate.is_empty(), c.empty);
    }
}

// The rule type decides which field the old single pattern fills: keyword goes to the subject
// list, sender domain and mailbox to their own fields, and allow, block and protect to the sender.
// The result is normalised, so " @Corp.CN " gives "corp.cn".
TEST(MailRuleEffectivePredicate, LegacyPatternPlacedByType) {
    auto rule = [](RuleType type, std::string pattern, RulePredicate predicate = {}) {
        MailRule r;
        r.rule_type = type;
        r.pattern = std::move(pattern);
        r.predicate = std::move(predicate);
        return r;
    };
    struct Case {
        std::string name;
        MailRule rule;
        RulePredicate expected;
    };
    // Pattern and predicate are never merged in these cases. A predicate with any content is used
    // alone, so "ignored" does not turn up as a keyword; a predicate of blanks counts as absent
    // and the pattern takes over. If both are blank the result is an empty predicate.
    std::vector<Case> cases{
        {"keyword", rule(RuleType::Keyword, "  budget plan  "), {std::nullopt, std::nullopt, {"budget plan"}, std::nullopt}},
        {"sender domain", rule(RuleType::SenderDomain, " @Corp.CN "), {std::nullopt, "corp.cn", {}, std::nullopt}},
        {"mailbox", rule(RuleType::Mailbox, " mb "), {std::nullopt, std::nullopt, {}, "mb"}},
        {"allow", rule(RuleType::Allow, " a@b.com "), {"a@b.com", std::nullopt, {}, std::nullopt}},
        {"block", rule(RuleType::Block, "x"), {"x", std::nullopt, {}, std::nullopt}},
        {"protect", rule(RuleType::Protect, "y"), {"y", std::nullopt, {}, std::nullopt}},
        {"blank pattern gives an empty predicate", rule(RuleType::Keyword, "   "), {}},
        {"predicate wins over pattern",
         rule(RuleType::Keyword, "ignored", {std::nullopt, " *.Ex.com", {}, std::nullopt}),
         {std::nullopt, "ex.com", {}, std::nullopt}},
        {"blank predicate falls back to the pattern",
         rule(RuleType::Block, "s@x.com", {" ", std::nullopt, {" "}, std::nullopt}),
         {"s@x.com", std::nullopt, {}, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rule.effective_predicate(), c.expected);
    }
}

// Supplies the clock that the records below take their times from, which is why those times can be
// compared for exact equality.
class RuleRecordTest : public ClockFixture {};

TEST_F(RuleRecordTest, ConstructorsAndReview) {
    // The predicate is normalised as the rule is built, so "@X.com" is stored as "x.com" and " k "
    // as "k", whereas the pattern is stored exactly as given.
    auto rule = MailRule::with_predicate(RuleType::Keyword, " pattern ", {std::nullopt, "@X.com", {" k "}, std::nullopt},
                                         RuleAction::CreateTask, 7);
    EXPECT_TRUE(is_record_id(rule.id, "rule"));
    EXPECT_EQ(rule.pattern, " pattern ");
    EXPECT_EQ(rule.predicate, (RulePredicate{std::nullopt, "x.com", {"k"}, std::nullopt}));
    EXPECT_TRUE(rule.enabled);
    EXPECT_FALSE(rule.source_utterance);
    EXPECT_FALSE(rule.source_candidate_id);
    EXPECT_EQ(rule.created_at, rule.updated_at);

    auto candidate = RuleCandidate::from_draft("run_1", reviewed_rule_candidate().draft);
    EXPECT_TRUE(is_record_id(candidate.id, "rule_candidate"));
    EXPECT_EQ(candidate.status, RuleCandidateStatus::Pending);
    EXPECT_EQ(candidate.created_by_run_id, "run_1");
    EXPECT_EQ(candidate.draft, reviewed_rule_candidate().draft);
    EXPECT_FALSE(candidate.reviewed_at);
    // Moves time on before the review, so that a reviewed_at copied from the creation time would
    // fail the comparison below.
    ASSERT_TRUE(clock->advance_seconds(3));
    candidate.mark_reviewed(RuleCandidateStatus::Expired);
    EXPECT_EQ(candidate.status, RuleCandidateStatus::Expired);
    EXPECT_EQ(candidate.reviewed_at, clock->now());
    // mark_reviewed() does not enforce an order of states: an expired candidate can go back to
    // pending. A caller that needs such a rule has to check it first.
    candidate.mark_reviewed(RuleCandidateStatus::Pending);
    EXPECT_EQ(candidate.status, RuleCandidateStatus::Pending) << "any status over any other";

    auto hit = RuleHitEvent::create("rule_1", "event_1");
    EXPECT_TRUE(is_record_id(hit.id, "rule_hit"));
    EXPECT_EQ(hit.hit_at, clock->now());
}

// The default mailbox id is the one the mailbox cases compare against, so changing it would alter
// their outcome.
MailHeader header(std::string sender, std::string subject, std::string mailbox_id = "mailbox_work") {
    MailHeader h;
    h.mailbox_id = std::move(mailbox_id);
    h.message_uid = "1";
    h.sender = std::move(sender);
    h.subject = std::move(subject);
    return h;
}

// Criteria that are set must hold together, keywords included, and a predicate with no content
// matches nothing rather than everything. Sender and keywords are substring tests and the mailbox
// id must match in full; these ignore case for ASCII letters, while Chinese text must be
// identical, so "预 算" does not find "预算".
TEST(RulePredicateMatchesHeader, Cases) {
    struct Case {
        std::string name;
        RulePredicate predicate;
        MailHeader header;
        bool matches;
    };
    const auto none = std::nullopt;
    // Combines a display name, capitals, a subdomain and mixed scripts, so one header can serve
    // most of the cases.
    const MailHeader boss = header("王总 <Boss@Mail.Example.COM>", "Q3 预算 Review");
    // Domains match whole or at a dot: "example.com" fits mail.example.com, but "ample.com" does
    // not, as the character before it is an x. The domain comes from the address in angle
    // brackets, not from a display name that looks like one. In the last case the sender does
    // match, so the false result shows that an emptied domain still counts as a criterion and is
    // not skipped.
    std::vector<Case> cases{
        {"empty predicate matches nothing", {}, boss, false},
        {"blank texts and keywords are empty", {" ", "\t", {" "}, " "}, boss, false},
        {"sender substring in any ASCII case", {"boss@mail", none, {}, none}, boss, true},
        {"sender includes the display name", {"王总", none, {}, none}, boss, true},
        {"sender not contained", {"ceo@", none, {}, none}, boss, false},
        {"domain itself", {none, "mail.example.com", {}, none}, boss, true},
        {"parent domain matches its subdomain", {none, "example.com", {}, none}, boss, true},
        {"domain with at sign, star prefix and capitals", {none, " @*.Example.COM ", {}, none}, boss, true},
        {"longer label with the same ending", {none, "ample.com", {}, none}, boss, false},
        {"domain longer than the sender's", {none, "x.mail.example.com", {}, none}, boss, false},
        {"sender without an at sign", {none, "example.com", {}, none}, header("example.com", "s"), false},
        {"domain taken inside the angle brackets",
         {none, "corp.cn", {}, none},
         header("a@corp.cn.evil.org <b@corp.cn>", "s"),
         true},
        {"display name domain is not the address",
         {none, "corp.cn", {}, none},
         header("b@corp.cn <a@evil.org>", "s"),
         false},
        {"one keyword in any ASCII case", {none, none, {"review"}, none}, boss, true},
        {"both keywords present", {none, none, {"q3", "预算"}, none}, boss, true},
        {"one of two keywords missing", {none, none, {"q3", "合同"}, none}, boss, false},
        {"Chinese compared exactly", {none, none, {"预 算"}, none}, boss, false},
        {"mailbox in another ASCII case", {none, none, {}, "MAILBOX_Work"}, boss, true},
        {"mailbox substring is not enough", {none, none, {}, "mailbox"}, boss, false},
        {"mailbox id longer than the header's", {none, none, {}, "mailbox_work2"}, boss, false},
        {"every criterion must hold", {"boss", "example.com", {"预算"}, "mailbox_work"}, boss, true},
        {"one criterion fails", {"boss", "example.com", {"预算"}, "mailbox_home"}, boss, false},
        {"present but emptied domain matches no real domain", {"boss", "@*.", {}, none}, boss, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.predicate.matches_header(c.header), c.matches);
    }
}

// Trimming leaves the case alone, so " Ab " becomes "Ab". A text of white space turns into unset
// rather than an empty string.
TEST(NormalizeOptional, TrimsAndDropsBlank) {
    EXPECT_EQ(normalize_optional(std::nullopt), std::nullopt);
    EXPECT_EQ(normalize_optional(std::string(" \u3000 ")), std::nullopt);
    EXPECT_EQ(normalize_optional(std::string(" Ab ")), "Ab");
    EXPECT_EQ(normalize_optional(std::string("Ab")), "Ab");
}

// The pattern defaults to empty, so a rule given an empty predicate can match only when the test
// also passes a pattern.
MailRule engine_rule(std::string id, RuleType type, RuleAction action, int32_t priority, RulePredicate predicate,
                     bool enabled = true, std::string pattern = "") {
    MailRule r;
    r.id = std::move(id);
    r.rule_type = type;
    r.action = action;
    r.priority = priority;
    r.predicate = std::move(predicate);
    r.enabled = enabled;
    r.pattern = std::move(pattern);
    return r;
}

// Disabled and non-matching rules drop out first. Among the rest blocking comes before protecting,
// and protecting before the others, whatever their priorities; within one of these groups the
// highest priority decides and ties go to the rule listed first.
TEST(RuleEngineEvaluate, Cases) {
    const auto none = std::nullopt;
    const RulePredicate by_domain{none, "example.com", {}, none};
    const RulePredicate other_domain{none, "other.org", {}, none};
    const MailHeader mail = header("Alice <alice@example.com>", "Weekly Budget report", "mailbox_work");

    struct Case {
        std::string name;
        std::vector<MailRule> rules;
        RuleDecision expected;
    };
    // Builds the decision expected from a single deciding rule. The id is glued to the reason, so
    // "blocked by rule " needs its trailing space to give "blocked by rule b9".
    auto decided = [](std::string id, std::string reason_head, HarnessAccessLevel level, RuleDisposition d) {
        return RuleDecision{{id}, reason_head + id, level, d};
    };
    // The fallback when no rule matches: no ids, header access only and a metadata-only
    // disposition. Reading the body therefore has to be granted by a matching rule.
    const RuleDecision nothing{{}, "no allow rule matched", HarnessAccessLevel::Header, RuleDisposition::MetadataOnly};
    using A = RuleAction;
    using T = RuleType;
    using L = HarnessAccessLevel;
    using D = RuleDisposition;

    // The group depends on type and action together. Action skip blocks even on a protect rule,
    // and a block rule blocks even with ai_judge; notify_only protects on allow and keyword rules.
    // What remains is decided by its action, and in these cases only that group, with ai_judge or
    // create_task, gets access to the body.
    std::vector<Case> cases{
        {"no rules", {}, nothing},
        {"no rule matches", {engine_rule("r1", T::Block, A::Skip, 5, other_domain)}, nothing},
        {"a disabled rule never decides",
         {engine_rule("off", T::Block, A::Skip, 1000, by_domain, false)},
         nothing},
        {"block at priority 1 beats protect at 100",
         {engine_rule("protect", T::Protect, A::NotifyOnly, 100, by_domain),
          engine_rule("block", T::Block, A::Skip, 1, by_domain)},
         decided("block", "blocked by rule ", L::Header, D::Ignored)},
        {"protect beats a higher allow",
         {engine_rule("allow", T::Allow, A::AiJudge, 500, by_domain),
          engine_rule("protect", T::Protect, A::AiJudge, 1, by_domain)},
         decided("protect", "protected by rule ", L::Header, D::Protected)},
        {"a protect-type rule with action skip blocks",
         {engine_rule("p", T::Protect, A::Skip, 1, by_domain)},
         decided("p", "blocked by rule ", L::Header, D::Ignored)},
        {"an allow-type rule with notify_only protects",
         {engine_rule("a", T::Allow, A::NotifyOnly, 1, by_domain)},
         decided("a", "protected by rule ", L::Header, D::Protected)},
        {"a keyword rule with notify_only protects",
         {engine_rule("k", T::Keyword, A::NotifyOnly, 1, {none, none, {"budget"}, none})},
         decided("k", "protected by rule ", L::Header, D::Protected)},
        {"the higher of two block rules decides",
         {engine_rule("b5", T::Block, A::Skip, 5, by_domain), engine_rule("b9", T::Block, A::Skip, 9, by_domain)},
         decided("b9", "blocked by rule ", L::Header, D::Ignored)},
        {"equal priorities keep the input order",
         {engine_rule("first", T::Block, A::Skip, 5, by_domain),
          engine_rule("second", T::Block, A::Skip, 5, by_domain)},
         decided("first", "blocked by rule ", L::Header, D::Ignored)},
        {"allow with ai_judge reads the body",
         {engine_rule("allow", T::Allow, A::AiJudge, 1, by_domain)},
         decided("allow", "matched rule ", L::Body, D::AiJudge)},
        {"create_task reads the body",
         {engine_rule("task", T::SenderDomain, A::CreateTask, 1, by_domain)},
         decided("task", "matched rule ", L::Body, D::CreateTask)},
        {"a block-type rule with ai_judge still blocks",
         {engine_rule("b", T::Block, A::AiJudge, 1, by_domain)},
         decided("b", "blocked by rule ", L::Header, D::Ignored)},
        {"highest matching allow decides; non-matching and disabled ones are passed over",
         {engine_rule("low", T::Allow, A::AiJudge, 1, by_domain),
          engine_rule("nomatch", T::Allow, A::CreateTask, 50, other_domain),
          engine_rule("disabled", T::Allow, A::CreateTask, 40, by_domain, false),
          engine_rule("high", T::Keyword, A::CreateTask, 10, {none, none, {"BUDGET"}, none})},
         decided("high", "matched rule ", L::Body, D::CreateTask)},
        {"negative priorities sort below zero",
         {engine_rule("neg", T::Allow, A::AiJudge, -1, by_domain),
          engine_rule("zero", T::Allow, A::CreateTask, 0, by_domain)},
         decided("zero", "matched rule ", L::Body, D::CreateTask)},
        {"legacy keyword pattern padded with spaces matches in any case",
         {engine_rule("legacy", T::Keyword, A::AiJudge, 1, {}, true, "  BUDGET  ")},
         decided("legacy", "matched rule ", L::Body, D::AiJudge)},
        {"legacy sender pattern of a block rule",
         {engine_rule("legacy", T::Block, A::Skip, 1, {" ", none, {" "}, none}, true, "alice@")},
         decided("legacy", "blocked by rule ", L::Header, D::Ignored)},
        {"legacy domain pattern matches a subdomain sender only as a domain",
         {engine_rule("legacy", T::SenderDomain, A::AiJudge, 1, {}, true, "*.EXAMPLE.com")},
         decided("legacy", "matched rule ", L::Body, D::AiJudge)},
        {"legacy mailbox pattern",
         {engine_rule("legacy", T::Mailbox, A::CreateTask, 1, {}, true, " Mailbox_Work ")},
         decided("legacy", "matched rule ", L::Body, D::CreateTask)},
        {"blank predicate and blank pattern match nothing",
         {engine_rule("blank", T::Block, A::Skip, 1, {" ", " ", {" "}, " "}, true, "   ")},
         nothing},
        {"a predicate wins over its pattern",
         {engine_rule("both", T::Keyword, A::Skip, 1, other_domain, true, "budget")},
         nothing},
    };
    const RuleEngine engine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine.evaluate(c.rules, mail), c.expected);
    }
}

// Guards the dot boundary for legacy patterns as well. "badexample.com" ends with the pattern's
// text, but the character before it is a d, so the rule must not fire; in "mx.example.com" it is a
// dot, so it does.
TEST(RuleEngineEvaluate, LegacyDomainPatternIsNotASuffixMatch) {
    const RuleEngine engine;
    const std::vector<MailRule> rules{engine_rule("legacy", RuleType::SenderDomain, RuleAction::Skip, 1, {}, true,
                                                  "example.com")};
    EXPECT_EQ(engine.evaluate(rules, header("x@badexample.com", "s")).matched_rule_ids, std::vector<std::string>{});
    EXPECT_EQ(engine.evaluate(rules, header("x@mx.example.com", "s")).matched_rule_ids,
              std::vector<std::string>{"legacy"});
}

// Enums have two spellings that must not be mixed: display names such as SenderDomain, and
// snake_case names such as metadata_only in JSON. to_json_text() returns the name with its JSON
// quotes, while to_json_value() holds the bare string.
TEST(RuleEnums, DisplayNamesAndWriterOnlyDisposition) {
    EXPECT_EQ(display_name(RuleType::SenderDomain), "SenderDomain");
    EXPECT_EQ(display_name(RuleType::Allow), "Allow");
    EXPECT_EQ(display_name(RuleCandidateStatus::Edited), "Edited");
    EXPECT_EQ(to_json_text(RuleDisposition::MetadataOnly).value(), R"("metadata_only")");
    EXPECT_EQ(to_json_value(RuleDisposition::CreateTask).value(), "create_task");
    EXPECT_EQ(to_json_text(RuleType::Mailbox).value(), R"("mailbox")");
}

}  // namespace
}  // namespace pellora::core
