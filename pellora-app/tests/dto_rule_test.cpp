// Rules, rule groups and rule proposals at the command boundary.
#include <gtest/gtest.h>

#include "dto/rules.hpp"
#include "dto_test_support.hpp"

namespace pellora::app {
namespace {

using core::MailRule;
using core::RuleAction;
using core::RuleType;

// Only the action varies. The result stays Protect whatever action is passed, so the texts below
// show that the two are written independently. The status is left at its default, which comes out
// as pending.
core::RuleCandidate candidate(RuleAction action) {
    core::RuleCandidate c;
    c.id = "rule_candidate_1";
    c.draft.predicate.sender_domain = "example.com";
    c.draft.result = core::RuleResult::Protect;
    c.draft.action = action;
    c.draft.priority = 90;
    c.draft.rationale = "银行通知";
    c.draft.source_utterance = "银行的邮件不要读正文";
    c.draft.parser_confidence = 0.6f;
    c.created_by_run_id = "run_1";
    c.created_at = ts("2026-03-01T08:00:00Z");
    return c;
}

// Checks the direct text for a fresh and an edited proposal, and the value form for the fresh one.
TEST(RuleCandidateDto, GoldenTextsAndValueForm) {
    // NotifyOnly is written as the shorter "notify".
    const auto pending = RuleCandidateDto::from(candidate(RuleAction::NotifyOnly));
    EXPECT_EQ(text_of(pending),
              R"({"id":"rule_candidate_1","draft":{"predicate":{"sender":null,"senderDomain":"example.com",)"
              R"("subjectContains":[],"mailboxId":null},"result":"protect","action":"notify","priority":90,)"
              R"("rationale":"银行通知","sourceUtterance":"银行的邮件不要读正文","parserConfidence":0.6},)"
              R"("status":"pending","createdByRunId":"run_1","createdAt":"2026-03-01T08:00:00Z","reviewedAt":null})");
    // In this form the keys are sorted at each level, including the draft and its predicate, and
    // the float 0.6 is widened to the double 0.6000000238418579. The direct text keeps its own key
    // order and the short number.
    EXPECT_EQ(value_text_of(pending),
              R"({"createdAt":"2026-03-01T08:00:00Z","createdByRunId":"run_1","draft":{"action":"notify",)"
              R"("parserConfidence":0.6000000238418579,"predicate":{"mailboxId":null,"sender":null,)"
              R"("senderDomain":"example.com","subjectContains":[]},"priority":90,"rationale":"银行通知",)"
              R"("result":"protect","sourceUtterance":"银行的邮件不要读正文"},"id":"rule_candidate_1",)"
              R"("reviewedAt":null,"status":"pending"})");

    core::RuleCandidate edited = candidate(RuleAction::CreateTask);
    edited.status = core::RuleCandidateStatus::Edited;
    edited.reviewed_at = ts("2026-03-02T09:00:00Z");
    // The order is sender, sender domain, subject keywords, mailbox. The first version had only
    // the domain set; this one sets the other three, so between them each predicate key is seen
    // filled.
    edited.draft.predicate = {"boss@example.com", std::nullopt, {"合同", "报价"}, "mailbox_1"};
    EXPECT_EQ(text_of(RuleCandidateDto::from(edited)),
              R"({"id":"rule_candidate_1","draft":{"predicate":{"sender":"boss@example.com","senderDomain":null,)"
              R"("subjectContains":["合同","报价"],"mailboxId":"mailbox_1"},"result":"protect","action":"task",)"
              R"("priority":90,"rationale":"银行通知","sourceUtterance":"银行的邮件不要读正文","parserConfidence":0.6},)"
              R"("status":"edited","createdByRunId":"run_1","createdAt":"2026-03-01T08:00:00Z",)"
              R"("reviewedAt":"2026-03-02T09:00:00Z"})");
}

// These short words are a contract with the interface, which sends the same texts back when a
// proposal is edited. Changing one here means changing what the edit command accepts.
TEST(RuleCandidateDraftDto, ShortActionTexts) {
    const std::vector<std::pair<RuleAction, std::string>> cases = {
        {RuleAction::Skip, "skip"}, {RuleAction::NotifyOnly, "notify"}, {RuleAction::AiJudge, "ai"},
        {RuleAction::CreateTask, "task"}};
    for (const auto& [action, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(RuleCandidateDraftDto::from(candidate(action).draft).action, text);
    }
}

// Fills the fields the rule tests vary. The source sentence and the source proposal stay unset,
// and a test adds them afterwards where it needs them.
MailRule rule(std::string id, RuleType type, std::string pattern, core::RulePredicate predicate, RuleAction action,
              int32_t priority) {
    MailRule r;
    r.id = std::move(id);
    r.rule_type = type;
    r.pattern = std::move(pattern);
    r.predicate = std::move(predicate);
    r.action = action;
    r.priority = priority;
    return r;
}

// Follows how a stored rule turns into the words on screen: the kind and value come from what the
// rule matches, the result from its type or action, and the note from its origin.
TEST(RuleDto, KindValueGroupAndNote) {
    core::MailboxAccount account;
    account.id = "mailbox_1";
    account.email = "me@example.com";
    const std::vector<core::MailboxAccount> accounts = {account};
    struct Case {
        std::string name;
        MailRule rule;
        std::string kind;
        std::string value;
        std::string result;
        std::string note;
    };
    // A rule made from a sentence shows that sentence as its note, in place of the action and
    // priority the other rows show.
    MailRule from_sentence = rule("rule_6", RuleType::Allow, "", {"boss@x.com", {}, {}, {}}, RuleAction::AiJudge, 100);
    from_sentence.source_utterance = "老板的邮件要提醒我";
    const std::vector<Case> cases = {
        {"mailbox known", rule("rule_1", RuleType::Mailbox, "", {{}, {}, {}, "mailbox_1"}, RuleAction::Skip, 110), "邮箱",
         "me@example.com", "block", "跳过处理 · 优先级 110"},
        {"mailbox unknown", rule("rule_2", RuleType::Mailbox, "", {{}, {}, {}, "mailbox_9"}, RuleAction::NotifyOnly, 90),
         "邮箱", "mailbox_9", "protect", "仅通知 · 优先级 90"},
        {"domain", rule("rule_3", RuleType::SenderDomain, "", {{}, "example.com", {}, {}}, RuleAction::AiJudge, 100),
         "域名", "example.com", "allow", "AI 判断 · 优先级 100"},
        {"keywords", rule("rule_4", RuleType::Keyword, "", {{}, {}, {"合同", "报价"}, {}}, RuleAction::CreateTask, -5),
         "关键词", "合同 + 报价", "allow", "创建待办 · 优先级 -5"},
        {"legacy pattern of a block rule", rule("rule_5", RuleType::Block, " spam@x.com ", {}, RuleAction::Skip, 110),
         "联系人", "spam@x.com", "block", "跳过处理 · 优先级 110"},
        {"from a sentence", from_sentence, "联系人", "boss@x.com", "allow", "来自：老板的邮件要提醒我"},
        {"nothing to show", rule("rule_7", RuleType::Protect, "   ", {}, RuleAction::NotifyOnly, 90), "自定义", "   ",
         "protect", "仅通知 · 优先级 90"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two empty lists are the hit records and the mail events, which matter only for the
        // hit count checked in the next test.
        const RuleDto d = rule_to_dto(c.rule, accounts, {}, {});
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.value, c.value);
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(d.note, c.note);
    }
}

// Hits are known from two places, the hit records and the reasons kept on mail events. The larger
// count is used, not the sum, so a mail found in both is not counted twice.
TEST(RuleDto, HitsAreTheLargerCountAndTheTextIsComplete) {
    MailRule r = rule("rule_abc", RuleType::Keyword, "invoice", {}, RuleAction::AiJudge, 100);
    r.source_candidate_id = "rule_candidate_1";
    // One of the two records belongs to another rule, so this source gives 1 for rule_abc.
    std::vector<core::RuleHitEvent> hits = {{"hit_1", "rule_abc", "event_1", {}}, {"hit_2", "rule_other", "event_2", {}}};
    std::vector<core::MailEvent> events(3);
    // Two reasons name the rule, one of them with extra text behind the id, and the event without
    // a reason adds nothing. This source gives 2, so the result is the larger of 1 and 2, where a
    // sum would give 3.
    events[0].decision_reason = "matched rule rule_abc";
    events[1].decision_reason = "matched rule rule_abc (keyword)";
    events[2].decision_reason = std::nullopt;
    const RuleDto d = rule_to_dto(r, {}, hits, events);
    EXPECT_EQ(d.hits, 2u);
    EXPECT_EQ(key_count(d), 10u);
    // The rule was stored with an empty predicate, yet the text shows invoice under
    // subjectContains: the old pattern of a keyword rule is converted on the way out.
    EXPECT_EQ(text_of(d), R"({"id":"rule_abc","kind":"关键词","value":"invoice","result":"allow","hits":2,)"
                          R"("enabled":true,"note":"AI 判断 · 优先级 100","predicate":{"sender":null,"senderDomain":null,)"
                          R"("subjectContains":["invoice"],"mailboxId":null},"sourceUtterance":null,)"
                          R"("sourceCandidateId":"rule_candidate_1"})");
}

// The interface can rely on getting allow, protect and block in this order, with empty groups
// included.
TEST(RuleGroupDto, AlwaysThreeGroupsInOrder) {
    EXPECT_EQ(text_of(rule_groups_from_rules({}, {}, {}, {})),
              R"([{"title":"白名单 · AI 判断","id":"allow","result":"allow","rules":[]},)"
              R"({"title":"保护规则 · 不读正文","id":"protect","result":"protect","rules":[]},)"
              R"({"title":"黑名单 · 静默归档","id":"block","result":"block","rules":[]}])");
    // Two of these rules have the type Mailbox, which says nothing about the outcome, so the
    // action decides: Skip puts rule_1 into block and CreateTask puts rule_3 into allow. With
    // equal priorities, rule_2 and rule_3 keep their order from the input.
    const std::vector<MailRule> rules = {
        rule("rule_1", RuleType::Mailbox, "mailbox_1", {}, RuleAction::Skip, 1),
        rule("rule_2", RuleType::Allow, "a@x", {}, RuleAction::AiJudge, 1),
        rule("rule_3", RuleType::Mailbox, "mailbox_2", {}, RuleAction::CreateTask, 1),
    };
    const auto groups = rule_groups_from_rules(rules, {}, {}, {});
    // Has to hold before the groups are indexed; the same goes for the size checks ahead of the
    // rules inside a group.
    ASSERT_EQ(groups.size(), 3u);
    ASSERT_EQ(groups[0].rules.size(), 2u);
    EXPECT_EQ(groups[0].rules[0].id, "rule_2");
    EXPECT_EQ(groups[0].rules[1].id, "rule_3");
    EXPECT_TRUE(groups[1].rules.empty());
    ASSERT_EQ(groups[2].rules.size(), 1u);
    EXPECT_EQ(groups[2].rules[0].id, "rule_1");
}

// Reads the two shapes the interface sends, a rule typed by hand and an edited proposal, and fixes
// the exact error texts for bad input.
TEST(RuleInputs, ReaderCases) {
    struct Case {
        std::string name;
        std::string json;
        std::string expected;
    };
    // An empty kind is accepted but a missing one is not, so the reader checks that the key is
    // there and leaves its content alone. The note may be absent in an object, but in an array it
    // needs its place, even as null.
    const std::vector<Case> drafts = {
        {"without note", R"({"kind":"","value":"a@x","result":"allow"})", "ok"},
        {"without kind", R"({"value":"a@x","result":"allow"})", "missing field `kind`"},
        {"note as number", R"({"kind":"域名","value":"x","result":"block","note":1})",
         "invalid type: integer `1`, expected a string"},
        {"positional", R"(["域名","x","block",null])", "ok"},
        {"positional short", R"(["域名","x","block"])", "invalid length 3, expected struct RuleDraftDto with 4 elements"},
    };
    for (const auto& c : drafts) {
        SCOPED_TRACE(c.name);
        auto r = read_input_value<RuleDraftDto>(nlohmann::json::parse(c.json));
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected);
    }
    const std::string predicate = R"({"sender":"a@x","subjectContains":[]})";
    // Builds a draft that lacks only the priority and the confidence. The fields passed in follow
    // the last value directly, so they must begin with a comma or the JSON does not parse.
    const auto edited = [&](std::string fields) {
        return R"({"predicate":)" + predicate + R"(,"result":"protect","action":"notify","rationale":"r",)"
                                                R"("sourceUtterance":"s")" + fields + "}";
    };
    // The priority must be a whole number that fits 32 signed bits: 1.5 fails on its type and
    // 3000000000 on its value, as the limit is 2147483647. The confidence is looser and takes the
    // integer 1. An object predicate needs subjectContains even when there are no keywords, and
    // the last row gives the predicate as an array in the order sender, domain, keywords, mailbox.
    const std::vector<Case> edits = {
        {"round trip of the written draft", edited(R"(,"priority":90,"parserConfidence":0.6)"), "ok"},
        {"confidence as an integer", edited(R"(,"priority":90,"parserConfidence":1)"), "ok"},
        {"priority with a fraction", edited(R"(,"priority":1.5,"parserConfidence":1)"),
         "invalid type: floating point `1.5`, expected i32"},
        {"priority beyond i32", edited(R"(,"priority":3000000000,"parserConfidence":1)"),
         "invalid value: integer `3000000000`, expected i32"},
        {"predicate without subject keywords",
         R"({"predicate":{"sender":"a@x"},"result":"allow","action":"ai","priority":1,"rationale":"r","sourceUtterance":"s","parserConfidence":1})",
         "missing field `subjectContains`"},
        {"missing confidence", edited(R"(,"priority":90)"), "missing field `parserConfidence`"},
        {"predicate positional", R"({"predicate":[null,"x.com",[],null],"result":"allow","action":"ai","priority":1,"rationale":"r","sourceUtterance":"s","parserConfidence":1})",
         "ok"},
    };
    for (const auto& c : edits) {
        SCOPED_TRACE(c.name);
        auto r = read_input_value<RuleCandidateDraftDto>(nlohmann::json::parse(c.json));
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected);
    }
    // The table above only shows that reading succeeds; this looks at the values. An integer
    // confidence arrives as 1.0.
    auto one = read_input_value<RuleCandidateDraftDto>(nlohmann::json::parse(edited(R"(,"priority":90,"parserConfidence":1)")));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->parser_confidence, 1.0f);
    // The action is still the text from the interface at this point, not a RuleAction.
    EXPECT_EQ(one->action, "notify");
    EXPECT_EQ(one->predicate.to_record().sender, "a@x");
}

}  // namespace
}  // namespace pellora::app
