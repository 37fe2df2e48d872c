// Rule lines and groups, decision source labels, memory figures and the memory a classification used.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "service/views/memories.hpp"
#include "service/views/rules.hpp"
#include "service_views_support.hpp"

namespace pellora::app {
namespace {

using core::MailDecision;
using core::RuleAction;
using core::RuleType;
using testing::audit;
using testing::mail;
using testing::mailbox;
using testing::rule;

core::RuleHitEvent hit(std::string rule_id, std::string_view at = "2026-03-01T08:00:00Z") {
    // Braced initializers are evaluated from left to right, so the "hit_" id is built from rule_id
    // before the next element moves it away. Swapping the two would read a moved-from string.
    return {"hit_" + rule_id, std::move(rule_id), "event_1", ts(at)};
}

TEST(ServiceRuleViews, GroupsAndLines) {
    // The three groups exist even without rules and come in the order allow, protect, block. The
    // indexes 0, 1 and 2 used further down rely on that order.
    EXPECT_EQ(text_of(views::rule_groups_from_storage({}, {}, {}, {})),
              R"([{"title":"白名单 · AI 判断","id":"allow","result":"allow","rules":[]},)"
              R"({"title":"保护规则 · 不读正文","id":"protect","result":"protect","rules":[]},)"
              R"({"title":"黑名单 · 静默归档","id":"block","result":"block","rules":[]}])");

    // Has both a mailbox and a sender in its predicate. The mailbox decides the kind and the shown
    // value, while the sender is still passed on in the predicate of the DTO.
    auto by_mailbox = rule("rule_mb", RuleType::Mailbox, RuleAction::Skip, "", 10);
    by_mailbox.predicate.mailbox_id = "mailbox_a";
    by_mailbox.predicate.sender = "x@y.com";
    auto keywords = rule("rule_kw", RuleType::Keyword, RuleAction::Skip, "发票");
    keywords.predicate.subject_contains = {"发票", "报销", "月结"};
    // The NotifyOnly action puts this mailbox rule into the protect group, and disabling it does
    // not remove it from the list.
    auto notify = rule("rule_pr", RuleType::Mailbox, RuleAction::NotifyOnly, "", -3);
    notify.predicate.sender_domain = "bank.com";
    notify.enabled = false;
    // The same action on a Block rule does not lead to the protect group: here the type decides.
    // The mailbox and keyword rules above differ in the other direction, as Skip moves the first
    // to block but leaves the second in allow.
    auto spoken = rule("rule_nl", RuleType::Block, RuleAction::NotifyOnly, "ads@", 10);
    spoken.source_utterance = "别再给我看广告, 谢谢";
    const std::vector<core::MailRule> rules = {by_mailbox, keywords, notify, spoken};
    const std::vector<core::MailboxAccount> accounts = {mailbox("mailbox_a", "me@example.com")};

    const auto groups = views::rule_groups_from_storage(rules, accounts, {}, {});
    ASSERT_EQ(groups.size(), 3u);
    ASSERT_EQ(groups[0].rules.size(), 1u);  // a legacy keyword rule with action skip stays in allow
    EXPECT_EQ(groups[0].rules[0].id, "rule_kw");
    EXPECT_EQ(groups[0].rules[0].kind, "关键词");
    // All subject words are joined with " + ", so the value shows three words although the rule
    // was created with one pattern.
    EXPECT_EQ(groups[0].rules[0].value, "发票 + 报销 + 月结");
    ASSERT_EQ(groups[1].rules.size(), 1u);
    EXPECT_EQ(groups[1].rules[0].note, "仅通知 · 优先级 -3");
    EXPECT_FALSE(groups[1].rules[0].enabled);
    ASSERT_EQ(groups[2].rules.size(), 2u);  // mailbox rule with skip, then the block rule, in input order
    // The account address replaces the mailbox id in the value, while the predicate keeps the id
    // itself.
    EXPECT_EQ(text_of(groups[2].rules[0]),
              R"({"id":"rule_mb","kind":"邮箱","value":"me@example.com","result":"block","hits":0,"enabled":true,)"
              R"("note":"跳过处理 · 优先级 10","predicate":{"sender":"x@y.com","senderDomain":null,"subjectContains":[],)"
              R"("mailboxId":"mailbox_a"},"sourceUtterance":null,"sourceCandidateId":null})");
    // The user's own sentence takes the place of the usual note made of action and priority, so
    // the 10 of this rule is not shown.
    EXPECT_EQ(groups[2].rules[1].note, "来自：别再给我看广告, 谢谢");
    EXPECT_EQ(groups[2].rules[1].kind, "联系人");  // the legacy pattern of a block rule names a sender

    // With the account gone, a mailbox predicate shows its raw id.
    EXPECT_EQ(views::rule_to_dto(by_mailbox, {}, {}, {}).value, "mailbox_a");
    // With neither a pattern nor a predicate there is nothing to name, so the kind is 自定义 and the
    // value is empty.
    const auto custom = views::rule_to_dto(rule("rule_c", RuleType::Allow, RuleAction::AiJudge, ""), {}, {}, {});
    EXPECT_EQ(custom.kind, "自定义");
    EXPECT_EQ(custom.value, "");
}

TEST(ServiceRuleViews, HitsAreTheLargerCount) {
    const auto r = rule("rule_7", RuleType::Allow, RuleAction::AiJudge, "a@b.com");
    std::vector<core::MailEvent> events;
    for (int i = 0; i < 6; ++i) {
        // Six mails, of which the first five name the rule in their reason; the sixth must not be
        // counted.
        events.push_back(mail(fmt::format("e{}", i), "2026-03-01T08:00:00Z"));
        if (i < 5) events.back().decision_reason = "matched rule rule_7";
    }
    struct Case {
        size_t hit_records;
        uint32_t expected;
    };
    // The two counts may describe the same hits, so they are compared and not added: 5 mails and 2
    // records give 5, not 7, and 7 records beat the 5 mails.
    for (const Case c : {Case{0, 5}, Case{2, 5}, Case{7, 7}}) {
        SCOPED_TRACE(c.hit_records);
        std::vector<core::RuleHitEvent> hits(c.hit_records, hit("rule_7"));
        // A record of another rule, which would turn the expected 7 into 8 if records were not
        // filtered by rule id.
        hits.push_back(hit("rule_8"));
        EXPECT_EQ(views::rule_to_dto(r, {}, events, hits).hits, c.expected);
        // The grouped view has to give the same count as the single conversion. The span covers
        // just this one rule, and as an allow rule it lands in group 0.
        EXPECT_EQ(views::rule_groups_from_storage(std::span(&r, 1), {}, events, hits)[0].rules[0].hits, c.expected);
    }
}

TEST(ServiceRuleViews, SourceLabels) {
    struct Case {
        std::optional<std::string> reason;
        core::PrivacyLevel level;
        std::string_view expected;
    };
    using P = core::PrivacyLevel;
    // The reason is trimmed first. A matched rule is reduced to its id, two known phrases get
    // their own wording, and other text is shown as it is. A blank reason counts as missing, and
    // then the privacy level supplies the label.
    const Case cases[] = {
        {"matched rule rule_42", P::S3MailHeader, "规则 rule_42"},
        {"  no allow rule matched ", P::S3MailHeader, "未匹配规则"},
        {"未发现重要性信号", P::S3MailHeader, "未发现重要信号"},
        {" 命中关注项目 ", P::S3MailHeader, "命中关注项目"},
        {"   ", P::S3MailHeader, "S3 邮件头"},
        {std::nullopt, P::S4MailBody, "S4 邮件正文"},
        {std::nullopt, P::C3CloudAttachment, "C3 云端附件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto e = mail("e", "2026-03-01T08:00:00Z");
        e.decision_reason = c.reason;
        e.privacy_level = c.level;
        EXPECT_EQ(views::rule_source_label(e), c.expected);
    }
}

TEST(ServiceMemoryViews, Metrics) {
    // The count is passed as JSON so that the cases below can also store a negative number, a
    // float or a string.
    const auto retrieve = [](nlohmann::json count) {
        return audit("a", "run", {{"task_type", "retrieve_memory"}, {"returned_count", count}});
    };
    const auto classify = [](nlohmann::json tokens) {
        return audit("a", "run", {{"task_type", "classify_importance"}, {"estimated_input_tokens", tokens}});
    };
    EXPECT_EQ(views::memory_metrics_from_storage({}, {}), MemoryMetricsDto{});

    // The retrievals 0, 2 and 4 make three calls, two of which found something: hit rate 2/3,
    // average 2. The token average is (100 + 300 + 0) / 3. The last entry is an array and not an
    // object, so reading a key from it must not throw.
    const std::vector<core::AuditLog> logs = {
        retrieve(0), retrieve(2), retrieve(4),
        classify(100), classify(300), classify(-5),  // a negative count takes part as 0
        audit("a", "run", {{"task_type", "retrieve_memory"}}),       // no count: not a call
        audit("a", "run", {{"task_type", "classify_importance"}}),   // no tokens: not a call
        audit("a", "run", nlohmann::json::array()),
    };
    // One candidate per status. Edited counts as approved, which gives 2, and Pending appears in
    // none of the three figures.
    std::vector<core::MemoryCandidate> candidates(5);
    candidates[0].status = core::MemoryCandidateStatus::Approved;
    candidates[1].status = core::MemoryCandidateStatus::Edited;
    candidates[2].status = core::MemoryCandidateStatus::Rejected;
    candidates[3].status = core::MemoryCandidateStatus::Expired;
    candidates[4].status = core::MemoryCandidateStatus::Pending;
    const auto m = views::memory_metrics_from_storage(logs, candidates);
    EXPECT_EQ(m.retrieve_calls, 3u);
    EXPECT_FLOAT_EQ(m.retrieve_hit_rate, 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(m.average_retrieved_memory, 2.0f);
    EXPECT_FLOAT_EQ(m.average_input_tokens, 400.0f / 3.0f);
    EXPECT_EQ(m.candidates_approved, 2u);
    EXPECT_EQ(m.candidates_rejected, 1u);
    EXPECT_EQ(m.candidates_expired, 1u);

    // A float or a text count is 0 but still a call.
    const std::vector<core::AuditLog> odd = {retrieve(1.5), retrieve("3"), retrieve(1)};
    // 1.5 and "3" are read as 0 and 1 as 1, so one of three calls is a hit. Dropping the odd
    // entries would give 1/1 instead.
    const auto o = views::memory_metrics_from_storage(odd, {});
    EXPECT_EQ(o.retrieve_calls, 3u);
    EXPECT_FLOAT_EQ(o.retrieve_hit_rate, 1.0f / 3.0f);
}

TEST(ServiceMemoryViews, LatestUsedMemoryIds) {
    const auto classified = [](std::string event, nlohmann::json ids) {
        return audit("a", "run", {{"task_type", "classify_importance"}, {"event_id", event}, {"used_memory_ids", ids}});
    };
    // The order matters, because the search stops at the first usable entry for the event. An
    // entry without the ids key is passed over, but one whose ids are not a list ends the search,
    // so e2 yields nothing although an older entry names m5.
    const std::vector<core::AuditLog> newest_first = {
        audit("a", "run", {{"task_type", "classify_importance"}, {"event_id", "e1"}}),  // no ids: skipped
        classified("e2", "not a list"),
        classified("e1", {"m3", 4, "m1"}),
        classified("e1", {"m9"}),
        classified("e2", {"m5"}),
    };
    // The number 4 is dropped from the list, the stored order m3, m1 is kept, and m9 of the older
    // run is not merged in.
    EXPECT_EQ(views::latest_used_memory_ids(newest_first, "e1"), (std::vector<std::string>{"m3", "m1"}));
    EXPECT_TRUE(views::latest_used_memory_ids(newest_first, "e2").empty());
    EXPECT_TRUE(views::latest_used_memory_ids(newest_first, "e3").empty());
}

TEST(ServiceMemoryViews, ViewTodosAndCandidates) {
    using K = core::MemoryKind;
    auto done = testing::memory_item("m1", K::Todo, "交报价", "e1", "2026-03-05T23:30:00Z");
    done.status = core::MemoryStatus::Done;
    auto open = testing::memory_item("m2", K::Todo, "回电话", "e1", "2026-03-04T08:00:00Z");
    open.due_at = ts("2026-03-06T09:15:00Z");
    auto archived = testing::memory_item("m3", K::Contact, "旧同事");
    // An archived item must appear nowhere in the view; the contact list below has one entry, the
    // one with the empty title.
    archived.status = core::MemoryStatus::Archived;
    // The empty title is deliberate input: the initial then comes out as 记, the same character
    // util::first_char gives for an empty string.
    auto contact = testing::memory_item("m4", K::Contact, "", "", "2026-03-05T23:30:00Z");
    auto project = testing::memory_item("m5", K::Project, "年度审计");
    // The members figure of a project is the number of its source events, here 3.
    project.source_event_ids = {"e1", "e2", "e3"};
    const std::vector<core::MemoryItem> items = {done, open, archived, contact, project};
    const auto v = views::memory_view_from_storage(items);
    ASSERT_EQ(v.contacts.size(), 1u);
    EXPECT_EQ(v.contacts[0].initial, "记");
    EXPECT_EQ(v.contacts[0].last_seen, "03-05 23:30");
    ASSERT_EQ(v.completed_todos.size(), 1u);
    EXPECT_EQ(v.completed_todos[0].due, "已完成");
    EXPECT_TRUE(v.completed_todos[0].done);
    ASSERT_EQ(v.todos.size(), 1u);
    EXPECT_EQ(v.todos[0].due, "03-06 09:15");
    ASSERT_EQ(v.projects.size(), 1u);
    EXPECT_EQ(v.projects[0].members, 3u);

    struct Priority {
        float confidence;
        core::MemorySensitivity sensitivity;
        std::string_view expected;
    };
    using S = core::MemorySensitivity;
    // The limits 0.9 and 0.6 are inclusive, and 0.89 and 0.59 fall one level lower. A sensitive
    // item is "high" even at 0.1. The values are floats: 0.9f is slightly below the double 0.9, so
    // comparing against a double limit would turn the first case into "med".
    for (const auto& c : {Priority{0.9f, S::Normal, "high"}, Priority{0.89f, S::Normal, "med"},
                          Priority{0.6f, S::Normal, "med"}, Priority{0.59f, S::Normal, "low"},
                          Priority{0.1f, S::Sensitive, "high"}}) {
        SCOPED_TRACE(c.confidence);
        // A fresh copy for each case, so that the sensitivity of one does not carry over to the
        // next.
        auto m = open;
        m.confidence = c.confidence;
        m.sensitivity = c.sensitivity;
        EXPECT_EQ(views::todo_from_memory_item(m).priority, c.expected);
    }

    core::MemoryCandidate candidate;
    candidate.id = "cand_1";
    candidate.event_id = "e1";
    candidate.created_at = ts("2026-03-01T08:00:00Z");
    const std::vector<core::MailEvent> events = {mail("e1", "2026-03-01T08:00:00Z")};
    // The candidate stores only the event id; subject and sender are looked up in the mails passed
    // in. When the mail is no longer there, both fields are null and the candidate itself is still
    // converted.
    const auto found = views::memory_candidate_dto_from_storage(candidate, events);
    EXPECT_EQ(found.source_subject, "报价单");
    EXPECT_EQ(found.source_sender, "alice@example.com");
    const auto gone = views::memory_candidate_dto_from_storage(candidate, {});
    EXPECT_FALSE(gone.source_subject);
    EXPECT_FALSE(gone.source_sender);
}

}  // namespace
}  // namespace pellora::app
