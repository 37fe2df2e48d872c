// The cold-start rule proposals over a file store that changes between passes: every pass proposes
// exactly what a full read of the stored mail, rules and candidates would (computed here the plain way),
// while it reads only the mail that changed; across a restart, a failed pass and mail removed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "credential.hpp"
#include "faulty_storage.hpp"
#include "service/agent/steps.hpp"
#include "service/views/first_scan.hpp"
#include "service/core/pel_app.hpp"
#include "service/agent/rule_authoring.hpp"
#include "service/core/util.hpp"
#include "service_test_support.hpp"
#include "storage/sqlite.hpp"
#include "storage/sqlite_db.hpp"
#include "text.hpp"

namespace pellora::app {
namespace {

using core::testing::FaultyStorage;
using Proposals = std::map<std::string, core::RuleCandidateDraft>;

// The proposals a pass must make now, read the plain way: every stored mail with its bodies, grouped by
// sender, each sender's texts joined and tested as one.
Proposals full_read_proposals(core::CoreStorage& store) {
    const auto events = store.list_mail_events().value();
    const auto rules = store.list_mail_rules().value();
    const auto candidates = store.list_rule_candidates().value();
    std::map<std::string, std::vector<const core::MailEvent*>> by_sender;
    for (const auto& e : events) by_sender[service::sender_identity(e.sender)].push_back(&e);
    const auto names = [](const core::RulePredicate& p, const std::string& identity) {
        return p.sender && service::sender_identity(*p.sender) == identity;
    };
    Proposals out;
    for (const auto& [identity, mails] : by_sender) {
        if (identity.empty() || mails.size() < 2) continue;
        if (std::ranges::any_of(rules, [&](const auto& r) { return names(r.effective_predicate(), identity); })) continue;
        if (std::ranges::any_of(candidates, [&](const auto& c) { return names(c.draft.predicate, identity); })) continue;
        std::string text;
        for (const auto* e : mails) {
            if (!text.empty()) text += " ";
            text += fmt::format("{} {}", e->subject, e->body_preview.value_or(""));
        }
        const std::string lowered = core::text::ascii_lowercase(identity);
        const auto has = [&](std::initializer_list<std::string_view> words) {
            return std::ranges::any_of(words, [&](std::string_view w) { return lowered.find(w) != std::string::npos; });
        };
        core::RuleCandidateDraft d;
        if (service::contains_any_keyword(text, service::kDeadlineKeywords) ||
            service::contains_any_keyword(text, service::kBillOrCodeKeywords)) {
            d = {{}, core::RuleResult::Allow, core::RuleAction::AiJudge, 80, "命中截止、账单或验证码信号，建议让Pellora深读并复核"};
        } else if (has({"noreply", "no-reply", "notify", "notification", "系统", "提醒"})) {
            d = {{}, core::RuleResult::Protect, core::RuleAction::NotifyOnly, 45, "高频系统通知，建议只提醒不细读"};
        } else if (mails.size() >= 3 && has({"newsletter", "marketing", "promo", "campaign", "digest", "weekly"})) {
            d = {{}, core::RuleResult::Block, core::RuleAction::Skip, 20, "高频订阅/营销类发件人，建议请Pellora忽略"};
        } else {
            continue;
        }
        d.predicate.sender = identity;
        d.source_utterance = fmt::format("首扫发现：{} 来了 {} 封，{}", identity, mails.size(), d.rationale);
        d.parser_confidence = 0.86f;
        out.emplace(identity, std::move(d));
    }
    return out;
}

// Senders of every kind the categories tell apart, with names written the ways mail writes them.
const std::vector<std::string> kSenders = {
    "Bank <NoReply@Bank.example>", "noreply@bank.example", "notification-weekly@ops.example",
    "Shop News <newsletter@shop.example>", "digest@news.example", "promo@deals.example",
    "colleague@work.example", "Boss <boss@corp.example>", "系统提醒 <sys@intra.example>", "alerts-notify@mon.example",
    "", "  ", "Nobody <>", "weekly@team.example", "billing@utility.example", "friend@home.example",
};
// Subjects and previews, some with a deadline, bill or code word (in any case, in either field, or split
// over the two fields, which matches nothing).
const std::vector<std::string> kSubjects = {"周报", "Meeting notes", "Your INVOICE", "验证码 1234", "Lunch?",
                                            "Project verification", "Hello", "截止提醒"};
const std::vector<std::optional<std::string>> kPreviews = {std::nullopt, "see you", "code inside",
                                                           "please reply before Friday", "", "nothing here"};

class ServiceColdStartRules : public ::testing::Test {
protected:
    std::shared_ptr<core::FakeClock> clock =
        std::make_shared<core::FakeClock>(Timestamp::from_unix(testing::kTestStart).value());
    core::time::ScopedClock scoped{clock};
    testing::TempDb db;
    std::shared_ptr<core::CoreStorage> inner;
    std::shared_ptr<FaultyStorage> counted;
    std::shared_ptr<PelApp> app;
    int next_mail = 0;

    void SetUp() override { start(); }

    // A new app (as after a restart) over the same file.
    void start() {
        app.reset();
        counted.reset();
        inner.reset();
        inner = std::shared_ptr<core::CoreStorage>(core::SqliteStorage::open(db.path()).value());
        counted = std::make_shared<FaultyStorage>(inner);
        PelAppOptions options;
        options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
        options.storage = counted;
        app = testing::make_app(std::move(options));
        ASSERT_TRUE(app);
    }

    core::MailEvent next_event(size_t sender_stride) {
        const size_t n = static_cast<size_t>(next_mail++);
        auto e = testing::mail_event(fmt::format("m{:04}", n), kSenders[(n * sender_stride) % kSenders.size()],
                                     kSubjects[(n * 5 + n / 3) % kSubjects.size()],
                                     Timestamp::from_unix(testing::kTestStart + next_mail).value(),
                                     n % 3 == 0 ? "mbx_a" : "mbx_b");
        e.body_preview = kPreviews[(n * 7) % kPreviews.size()];
        e.body_text = "body text that is never read by the proposals: invoice due deadline";
        return e;
    }

    void add_mail(size_t count, size_t sender_stride) {
        for (size_t i = 0; i < count; ++i) ASSERT_TRUE(inner->insert_mail_event(next_event(sender_stride)));
    }

    // Mail as a sync round stores it: together, and kept in hand for the round's pass.
    // Every third of its mail comes from `newcomer` when one is given.
    std::vector<core::ProcessedMail> add_round(size_t count, size_t sender_stride, const std::string& newcomer = "") {
        std::vector<core::MailEvent> events;
        for (size_t i = 0; i < count; ++i) {
            events.push_back(next_event(sender_stride));
            if (!newcomer.empty() && i % 3 == 0) events.back().sender = newcomer;
        }
        EXPECT_TRUE(inner->insert_mail_events(events));
        std::vector<core::ProcessedMail> out;
        for (auto& e : events) out.emplace_back().event = std::move(e);
        return out;
    }

    std::vector<core::RuleCandidate> first_scan_candidates() {
        std::vector<core::RuleCandidate> out = inner->list_rule_candidates().value();
        std::erase_if(out, [](const core::RuleCandidate& c) { return c.created_by_run_id != kFirstScanRunId; });
        return out;
    }

    // Runs a pass and checks it against the full read made just before it. The number of calls of the
    // whole-tally listing this pass made is returned.
    size_t pass_matches_full_read(const std::string& step, std::span<const core::ProcessedMail> fresh = {}) {
        SCOPED_TRACE(step);
        const Proposals expected = full_read_proposals(*inner);
        std::set<std::string> before;
        const auto earlier = inner->list_rule_candidates().value();
        for (const auto& c : earlier) before.insert(c.id);
        const size_t audits = testing::audits_with_action(*app, "首扫规则建议").size();
        const size_t full_listings = counted->calls("list_mail_events");
        const size_t tallies = counted->calls("list_mail_sender_tallies");

        auto created = AgentSteps::propose_cold_start_rule_candidates(*app, fresh);
        EXPECT_TRUE(created) << created.error().display();
        // Every stored mail has its facts now.
        EXPECT_EQ(inner->list_mail_events_lacking_sender_facts(1).value()->size(), 0u);
        Proposals actual;
        const auto asks = inner->list_agent_asks(std::nullopt).value();
        const auto now = inner->list_rule_candidates().value();
        for (const auto& c : now)
            if (!before.contains(c.id)) {
                EXPECT_EQ(c.created_by_run_id, kFirstScanRunId);
                EXPECT_EQ(c.status, core::RuleCandidateStatus::Pending);
                actual.emplace(c.draft.predicate.sender.value_or(""), c.draft);
                // With its approval ask.
                EXPECT_TRUE(std::ranges::any_of(asks, [&](const core::AgentAsk& a) {
                    return a.origin == core::AskOrigin(core::AskOrigin::Candidate{c.id});
                })) << c.id;
            }
        EXPECT_EQ(actual, expected);
        EXPECT_EQ(created.value_or(0), expected.size());
        EXPECT_EQ(testing::audits_with_action(*app, "首扫规则建议").size(), audits + (expected.empty() ? 0 : 1));
        // The mail is never read whole.
        EXPECT_EQ(counted->calls("list_mail_events"), full_listings);
        return counted->calls("list_mail_sender_tallies") - tallies;
    }
};

TEST_F(ServiceColdStartRules, EveryPassProposesWhatAFullReadWouldWhileReadingOnlyWhatChanged) {
    // Decided senders: a disabled rule, a rejected candidate.
    core::RulePredicate boss;
    boss.sender = "BOSS@corp.example";
    auto rule = core::MailRule::with_predicate(core::RuleType::Allow, "", boss, core::RuleAction::AiJudge, 100);
    rule.enabled = false;
    ASSERT_TRUE(inner->save_mail_rule(rule));
    core::RuleCandidateDraft rejected;
    rejected.predicate.sender = "billing@utility.example";
    auto old = core::RuleCandidate::from_draft("run_x", rejected);
    old.mark_reviewed(core::RuleCandidateStatus::Rejected);
    ASSERT_TRUE(inner->insert_rule_candidate(old));

    // The first pass of a process tallies every sender once; later ones only those that changed.
    EXPECT_EQ(pass_matches_full_read("empty store"), 1u);
    add_mail(3, 1);
    EXPECT_EQ(pass_matches_full_read("three mails"), 0u);
    for (size_t round = 0; round < 6; ++round) {
        add_mail(17, round + 1);
        EXPECT_EQ(pass_matches_full_read(fmt::format("round {}", round)), 0u);
    }
    // Sync rounds hand their new mail to the pass, which makes its facts from it; mail stored meanwhile
    // by another writer (or a round's mail whose steps failed) is read back as before.
    for (size_t round = 0; round < 4; ++round) {
        const auto fresh = add_round(13, round + 2, fmt::format("Alerts <NoReply-{}@new.example>", round));
        if (round % 2 == 1) add_mail(5, round + 3);
        EXPECT_EQ(pass_matches_full_read(fmt::format("sync round {}", round), fresh), 0u);
    }
    // Nothing changed: no sender is looked up.
    const size_t lookups = counted->calls("tally_mail_senders");
    EXPECT_EQ(pass_matches_full_read("nothing changed"), 0u);
    EXPECT_EQ(pass_matches_full_read("still nothing"), 0u);
    EXPECT_EQ(counted->calls("tally_mail_senders"), lookups);

    // A removed rule, and a candidate edited to name someone else, give their senders back.
    ASSERT_TRUE(inner->delete_mail_rule(rule.id));
    auto proposed = first_scan_candidates();
    ASSERT_FALSE(proposed.empty());
    proposed.front().draft.predicate.sender = "someone-else@example.org";
    ASSERT_TRUE(inner->update_rule_candidate(proposed.front()));
    EXPECT_EQ(pass_matches_full_read("rule removed, candidate edited"), 0u);

    // A mail whose preview now carries a code word; a mailbox's mail removed.
    auto mail = inner->get_mail_event("m0006").value().value();
    mail.body_preview = "your verification code";
    ASSERT_TRUE(inner->update_mail_event(mail));
    EXPECT_EQ(pass_matches_full_read("preview changed"), 0u);
    ASSERT_TRUE(inner->delete_mailbox_local_data("mbx_a"));
    add_mail(20, 3);
    EXPECT_EQ(pass_matches_full_read("mailbox removed, more mail"), 0u);

    // After a restart the first pass tallies every sender again, then only what changed.
    start();
    add_mail(9, 5);
    EXPECT_EQ(pass_matches_full_read("after restart"), 1u);
    add_mail(30, 7);
    EXPECT_EQ(pass_matches_full_read("after restart, more mail"), 0u);
}

// Each stored mail's fact (its sender identity, and whether it is flagged), read from the file itself.
std::map<std::string, std::pair<std::string, int64_t>> stored_facts(const std::filesystem::path& file) {
    auto db = core::sqlite::Database::open(file.native(), 1000);
    EXPECT_TRUE(db) << db.error().display();
    if (!db) return {};
    auto stmt = db->prepare("SELECT m.id, f.identity, f.flagged FROM mail_sender_fact f JOIN mail_event m ON "
                            "m.rowid = f.event_rowid");
    EXPECT_TRUE(stmt) << stmt.error().display();
    std::map<std::string, std::pair<std::string, int64_t>> out;
    while (stmt && stmt->step().value_or(false))
        out[std::string(stmt->column_text(0))] = {std::string(stmt->column_text(1)), stmt->column_int64(2)};
    return out;
}

// The facts a sync round makes from the mail in hand are those the store's read-back makes of the same
// mail, mail by mail: display names, case, blanks, brackets, a NUL, signal words in either field or split
// over both. So are the tallies and the proposals made of them.
TEST_F(ServiceColdStartRules, FactsMadeFromTheMailInHandEqualThoseReadBack) {
    using namespace std::string_literals;
    struct Row {
        std::string sender, subject;
        std::optional<std::string> preview;
    };
    std::vector<Row> rows;
    for (size_t i = 0; i < kSenders.size() * 2; ++i)
        rows.push_back({kSenders[i % kSenders.size()], kSubjects[(i * 3) % kSubjects.size()],
                        kPreviews[(i * 5) % kPreviews.size()]});
    rows.push_back({"A\0B <Odd\0Case@X.example>"s, "bill\0due"s, "co\0de"s});
    rows.push_back({"A\0B <Odd\0Case@X.example>"s, "hello"s, "veri\0fication code"s});
    rows.push_back({" Spaced <  Inner@Example.ORG  > ", "DEADLINE tomorrow", "x"});
    rows.push_back({"<a@b.example> then <C@D.example>", "  ", std::nullopt});
    rows.push_back({"Unclosed <x@y.example", "Verification", "Code"});
    rows.push_back({"Unclosed <x@y.example", "截止", std::nullopt});
    std::vector<core::MailEvent> events;
    for (size_t i = 0; i < rows.size(); ++i) {
        auto e = testing::mail_event(fmt::format("t{:03}", i), rows[i].sender, rows[i].subject,
                                     Timestamp::from_unix(testing::kTestStart + static_cast<int64_t>(i)).value());
        e.body_preview = rows[i].preview;
        e.body_text = "invoice due deadline";
        events.push_back(std::move(e));
    }

    // This store gets the mail as a round does; the other one reads it back.
    ASSERT_TRUE(inner->insert_mail_events(events));
    std::vector<core::ProcessedMail> fresh;
    for (const auto& e : events) fresh.emplace_back().event = e;
    testing::TempDb other_db;
    std::shared_ptr<core::CoreStorage> other(core::SqliteStorage::open(other_db.path()).value());
    PelAppOptions options;
    options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
    options.storage = other;
    auto other_app = testing::make_app(std::move(options));
    ASSERT_TRUE(other_app);
    ASSERT_TRUE(other->insert_mail_events(events));

    const size_t read_back = counted->calls("list_mail_events_lacking_sender_facts");
    auto in_hand = AgentSteps::propose_cold_start_rule_candidates(*app, fresh);
    ASSERT_TRUE(in_hand) << in_hand.error().display();
    auto from_store = AgentSteps::propose_cold_start_rule_candidates(*other_app);
    ASSERT_TRUE(from_store) << from_store.error().display();

    const auto facts = stored_facts(db.path());
    EXPECT_EQ(facts.size(), rows.size());
    EXPECT_EQ(facts, stored_facts(other_db.path()));
    for (const auto& e : events) {
        SCOPED_TRACE(e.id);
        ASSERT_TRUE(facts.contains(e.id));
        EXPECT_EQ(facts.at(e.id).first, service::sender_identity(e.sender));
    }
    EXPECT_EQ(inner->list_mail_sender_tallies(1).value(), other->list_mail_sender_tallies(1).value());
    EXPECT_EQ(*in_hand, *from_store);
    const auto drafts = [](core::CoreStorage& store) {
        Proposals out;
        const auto candidates = store.list_rule_candidates().value();
        for (const auto& c : candidates) out.emplace(c.draft.predicate.sender.value_or(""), c.draft);
        return out;
    };
    EXPECT_EQ(drafts(*inner), drafts(*other));
    EXPECT_FALSE(drafts(*inner).empty());
    // Nothing was left for the read-back, which found none to read.
    EXPECT_EQ(inner->list_mail_events_lacking_sender_facts(1).value()->size(), 0u);
    EXPECT_EQ(counted->calls("list_mail_events_lacking_sender_facts") - read_back, 1u);
}

// A store where many mails lack their sender facts (a file from before they were kept, or a long import)
// has them refreshed a few thousand per commit, so that other callers get the store in between, and the
// pass still proposes exactly what a full read would, once, after the last of them.
TEST_F(ServiceColdStartRules, ALongBacklogOfSenderFactsCommitsInPartsAndProposesOnce) {
    // Stored in one call, as one transaction: the same rows as storing them one by one in a batch.
    std::vector<core::MailEvent> backlog;
    for (size_t i = 0; i < 4500; ++i) backlog.push_back(next_event(1));
    ASSERT_TRUE(inner->insert_mail_events(backlog));
    const size_t batches = counted->calls("write_batch");
    EXPECT_EQ(pass_matches_full_read("backlog of 4,500"), 1u);
    // 2,000, 2,000, then the last 500 with the proposals.
    EXPECT_EQ(counted->calls("write_batch") - batches, 3u);
    EXPECT_EQ(testing::audits_with_action(*app, "首扫规则建议").size(), 1u);
    add_mail(40, 3);
    EXPECT_EQ(pass_matches_full_read("then a round of new mail"), 0u);
    EXPECT_EQ(counted->calls("write_batch") - batches, 4u);
}

// A pass that fails half way keeps the candidates it stored, as without the batch, and the next pass
// proposes the rest.
TEST_F(ServiceColdStartRules, FailedPassKeepsWhatItStoredAndTheNextOneProposesTheRest) {
    add_mail(80, 1);
    const Proposals expected = full_read_proposals(*inner);
    ASSERT_GE(expected.size(), 3u);
    counted->fail("insert_rule_candidate", 1);
    auto failed = AgentSteps::propose_cold_start_rule_candidates(*app);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "core: storage error: injected failure");
    EXPECT_EQ(first_scan_candidates().size(), 1u);
    EXPECT_TRUE(testing::audits_with_action(*app, "首扫规则建议").empty());
    counted->heal();
    EXPECT_EQ(pass_matches_full_read("after the failure"), 1u);
    EXPECT_EQ(first_scan_candidates().size(), expected.size());
}

}  // namespace
}  // namespace pellora::app
