/*
 * Runs PelCore as a whole: a mail header goes in, rules and possibly the model decide it, and
 * events, audits, reminders and memory candidates come out in a real store. Fetcher, model server,
 * notification adapters and clock are scripted, so each test sets them up first, calls the core,
 * then reads the store back. Those reads use store->inner(), which goes round the injected faults
 * and the call counts of the wrapper. Later parts cover reminder dispatch, memory review and the
 * exact texts and hashes of the fingerprints.
 */
#include "pel_core.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_openai_server.hpp"
#include "faulty_storage.hpp"
#include "fingerprint.hpp"
#include "importance_classifier.hpp"
#include "storage_test_support.hpp"
#include "stored_body_accessor.hpp"

namespace pellora::core {
namespace {

using storage_test::ok;
using storage_test::open_store;
using storage_test::TempDir;
using storage_test::ts;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;
using test_support::StoredBodyAccessor;
using testing::FaultyStorage;
using json = nlohmann::json;

// Shared image payload. One test looks for its beginning in the sent request to prove that images
// stayed behind.
const std::string kImageData = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// The body the mail transport fetched together with the header.
class ScriptedFetcher final : public MailBodyFetcher {
public:
    // Three states matter to the tests: an error, success without a body (the default), and
    // success with a body.
    CoreResult<std::optional<MailBody>> result = std::optional<MailBody>{};
    // Counts requests for a body, which shows whether the account's policy kept the core from
    // asking at all.
    int calls = 0;
    CoreResult<std::optional<MailBody>> fetch(const MailHeader&) override {
        ++calls;
        return result;
    }
};

// Stands in for a notification channel. The payload is recorded before the scripted failure is
// returned, so sent counts attempts, not successes.
class RecordingAdapter final : public NotificationAdapter {
public:
    std::optional<CoreError> fails;
    std::vector<NotificationPayload> sent;
    CoreResult<NotificationReceipt> send(const NotificationPayload& payload) override {
        sent.push_back(payload);
        if (fails) return std::unexpected(*fails);
        return NotificationReceipt{"d1", time::now()};
    }
};

// The defaults are chosen to meet the rules used below: the sender is at partner.com and the
// subject contains 合同. The mail is received at 08:00, half an hour before the test clock starts,
// so it counts as fresh.
MailHeader header(std::string mailbox, std::string uid, std::optional<std::string> message_id,
                  std::string subject = "合同审批 Q3 budget", std::string sender = "李四 <li@partner.com>") {
    MailHeader h;
    h.mailbox_id = std::move(mailbox);
    h.message_uid = std::move(uid);
    h.message_id = std::move(message_id);
    h.sender = std::move(sender);
    h.subject = std::move(subject);
    h.received_at = ts("2025-03-01T08:00:00Z");
    h.recipients_to = {"me@example.com"};
    return h;
}

MailBody text_body(std::string text) {
    MailBody b;
    b.text = std::move(text);
    return b;
}

MailRule rule(RuleType type, RuleAction action, RulePredicate predicate, int32_t priority = 10) {
    return MailRule::with_predicate(type, "", std::move(predicate), action, priority);
}

// Sets the sender domain alone; the other conditions stay unset, so the domain decides the match.
RulePredicate by_domain(std::string domain) {
    RulePredicate p;
    p.sender_domain = std::move(domain);
    return p;
}

// Carries one action item and one memory candidate, so a mail judged with it ends with one
// reminder and one candidate.
const json kImportantAnswer = {
    {"importance", "important"},
    {"score", 0.9},
    {"reason", "需要审批合同"},
    {"action_items", json::array({{{"title", "审批合同"}}})},
    {"memory_candidates", json::array({{{"kind", "contact"},
                                        {"title", "李四"},
                                        {"summary", "合同联系人"},
                                        {"proposed_action", "remember"},
                                        {"confidence", 0.7}}})},
};
// Has neither action items nor candidates. Whatever a mail gets beyond the plain decision with
// this answer comes from the rule or from the core itself.
const json kNormalAnswer = {{"importance", "normal"}, {"score", 0.3}, {"reason", "例行通知"}};

// A real store in a temp folder (behind a wrapper that can fail chosen operations), the real
// OpenAI-compatible classifier against a fake model server, and a wall clock that only moves on demand.
class CoreTest : public ::testing::Test {
protected:
    // Members are built from top to bottom and destroyed in reverse. The folder comes first so
    // that it outlives the open database, and store, clock and server must exist before core is
    // made from them.
    TempDir dir;
    std::shared_ptr<FaultyStorage> store =
        std::make_shared<FaultyStorage>(std::shared_ptr<CoreStorage>(open_store(dir.path() / "pellora.sqlite3")));
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(ts("2025-03-01T08:30:00Z"));
    // Puts the fake clock in place of the process clock for the life of the fixture, so
    // time::now() in the tests and in the core agree.
    time::ScopedClock clock_guard{clock};
    FakeOpenAiServer server;
    PelCore core = make_core(CoreConfig{});
    ScriptedFetcher fetcher;
    // Reads stored bodies from the inner store, so a fault injected into the wrapper does not hit
    // this path.
    StoredBodyAccessor accessor{store->inner()};

    // Points both the text and the vision address at the fake server, so a mail with images is
    // answered there as well. The checks are EXPECT because the ASSERT macros need a function
    // returning void.
    PelCore make_core(CoreConfig config) {
        auto c = OpenAiClassifierConfig::create("sk-test", "text-model", "vision-model");
        c.base_url = server.base_url();
        c.vision_base_url = server.base_url();
        c.timeout_seconds = 5;
        auto classifier = OpenAiClassifier::create(std::move(c));
        EXPECT_TRUE(classifier) << classifier.error().display();
        auto made = PelCore::create(store, std::make_shared<OpenAiClassifier>(std::move(*classifier)), config);
        EXPECT_TRUE(made) << made.error().display();
        return std::move(*made);
    }

    // The address is built from the id before the id is moved into the account. Overwriting the
    // generated id lets headers name the account through their mailbox_id.
    void add_account(std::string id, BodyCachePolicy policy) {
        auto account = MailboxAccount::create(MailProvider::Imap, id + "@example.com", std::nullopt,
                                              MailAuthType::Password, std::nullopt);
        account.id = std::move(id);
        account.body_cache_policy = policy;
        ASSERT_TRUE(store->inner().upsert_mailbox_account(account));
    }

    // "action=count" for every audit entry, in action order.
    std::string audit_counts() {
        // An ordered map gives the actions in name order, so the result can be compared as one
        // string such as "fetch=1 rule_hit=1".
        std::map<std::string, int> counts;
        for (const auto& entry : ok(store->inner().list_audit_logs(10000)))
            counts[std::string(enum_text(entry.action))]++;
        std::string out;
        for (const auto& [action, n] : counts) out += (out.empty() ? "" : " ") + action + "=" + std::to_string(n);
        return out;
    }
    // Narrows a target's audit entries to one action, since a single event or run can collect
    // several kinds.
    std::vector<AuditLog> audits_of(const std::string& target, AuditAction action) {
        std::vector<AuditLog> out;
        for (auto& entry : ok(store->inner().find_audit_logs_by_target(target)))
            if (entry.action == action) out.push_back(entry);
        return out;
    }
    // A missing event is reported and replaced by an empty one, so the caller's comparison fails
    // instead of the test stopping on a bad access.
    MailEvent stored_event(const std::string& id) {
        auto e = ok(store->inner().get_mail_event(id));
        EXPECT_TRUE(e.has_value());
        return e.value_or(MailEvent{});
    }
};

// ---------------------------------------------------------------------------------------------------
// Intake paths

TEST_F(CoreTest, IntakePathTable) {
    // One row is a complete intake: what the mailbox, rules, fetcher and model provide, then
    // everything expected in the store afterwards. answer doubles as the expectation that exactly
    // one model request is made; without it there must be none.
    struct Case {
        std::string name;
        std::string mailbox;
        std::vector<MailRule> rules;
        CoreResult<std::optional<MailBody>> body;
        std::optional<json> answer;
        bool duplicate;
        MailDecision decision;
        PrivacyLevel privacy;
        std::string audits;  // of the whole store after the case
        size_t rule_hits;
        size_t reminders;
        size_t candidates;
        int fetcher_calls;
        std::optional<std::string> body_fetch_error;
    };
    MailBody with_images = text_body("请见附图");
    with_images.images = {MailImage{"img1", std::string("chart.png"), "image/png", kImageData},
                          MailImage{"img2", std::nullopt, "image/png", kImageData}};
    // The rule decides how far a mail goes. Without a rule, or with a block, no step runs and no
    // reminder appears. Protect and notify_only make one reminder without the model, which is one
    // harness_run. Ai_judge and create_task go through the model and leave seven. A rule_hit audit
    // is written even when no rule matched, so it says that rules were evaluated, not that one
    // applied. A failed body fetch does not stop the intake.
    const std::vector<Case> cases = {
        {"no rule, headers-only account", "mbx_headers", {}, std::optional<MailBody>(text_body("正文")), std::nullopt,
         false, MailDecision::Normal, PrivacyLevel::S3MailHeader, "fetch=1 rule_hit=1", 0, 0, 0, 0, std::nullopt},
        {"body fetch error", "mbx_full", {}, std::unexpected(CoreError::adapter("imap gone")), std::nullopt, false,
         MailDecision::Normal, PrivacyLevel::S3MailHeader, "fetch=1 rule_hit=1", 0, 0, 0, 1,
         "adapter error: imap gone"},
        {"block", "mbx_full", {rule(RuleType::Block, RuleAction::Skip, by_domain("partner.com"))},
         std::optional<MailBody>(text_body("正文")), std::nullopt, false, MailDecision::Ignored,
         PrivacyLevel::S3MailHeader, "fetch=1 rule_hit=1", 1, 0, 0, 1, std::nullopt},
        {"protect", "mbx_full", {rule(RuleType::Protect, RuleAction::AiJudge, by_domain("partner.com"))},
         std::optional<MailBody>(text_body("正文")), std::nullopt, false, MailDecision::Protected,
         PrivacyLevel::S3MailHeader, "fetch=1 harness_run=1 rule_hit=1", 1, 1, 0, 1, std::nullopt},
        {"notify_only", "mbx_full", {rule(RuleType::Allow, RuleAction::NotifyOnly, by_domain("partner.com"))},
         std::optional<MailBody>(text_body("正文")), std::nullopt, false, MailDecision::Protected,
         PrivacyLevel::S3MailHeader, "fetch=1 harness_run=1 rule_hit=1", 1, 1, 0, 1, std::nullopt},
        {"ai_judge", "mbx_full", {rule(RuleType::Allow, RuleAction::AiJudge, by_domain("partner.com"))},
         std::optional<MailBody>(text_body("请审批附件中的合同")), kImportantAnswer, false, MailDecision::Important,
         PrivacyLevel::S4MailBody, "ai_call=1 fetch=1 harness_run=7 rule_hit=1", 1, 1, 1, 1, std::nullopt},
        {"create_task with images", "mbx_full",
         {rule(RuleType::Keyword, RuleAction::CreateTask, RulePredicate{{}, {}, {"合同"}, {}})},
         std::optional<MailBody>(with_images), kNormalAnswer, false, MailDecision::Important,
         PrivacyLevel::S5Attachment, "ai_call=1 fetch=1 harness_run=7 rule_hit=1", 1, 1, 1, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Audits and counts are compared for the whole store, so each row starts from nothing; the
        // accounts have to be added again after clearing.
        ASSERT_TRUE(store->inner().clear_all());
        add_account("mbx_full", BodyCachePolicy::StoreFull);
        add_account("mbx_headers", BodyCachePolicy::StoreHeadersOnly);
        for (const auto& r : c.rules) ASSERT_TRUE(store->inner().save_mail_rule(r));
        if (c.answer) server.push(chat_reply(c.answer->dump()));
        // The server lives as long as the fixture and its counter runs on, so each row compares
        // the difference.
        const size_t requests_before = server.request_count();
        fetcher.calls = 0;
        fetcher.result = c.body;

        // In the last row the model answers normal and proposes nothing, yet the mail ends as
        // Important with a reminder and a candidate: the create_task rule sets these by itself.
        auto out = core.process_header(header(c.mailbox, "101", "<m101@partner.com>"), fetcher, accessor);
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(out->duplicate, c.duplicate);
        EXPECT_EQ(out->event.decision, c.decision);
        EXPECT_EQ(out->event.privacy_level, c.privacy);
        // The returned event must equal the stored one, so a caller may use it without reading it
        // again.
        EXPECT_EQ(stored_event(out->event.id), out->event);
        EXPECT_EQ(audit_counts(), c.audits);
        EXPECT_EQ(ok(store->inner().list_rule_hit_events()).size(), c.rule_hits);
        EXPECT_EQ(ok(store->inner().list_reminder_tasks()).size(), c.reminders);
        EXPECT_EQ(out->reminder_ids.size(), c.reminders);
        EXPECT_EQ(ok(store->inner().list_memory_candidates()).size(), c.candidates);
        EXPECT_EQ(out->memory_candidate_ids.size(), c.candidates);
        EXPECT_EQ(fetcher.calls, c.fetcher_calls);
        EXPECT_EQ(server.request_count() - requests_before, c.answer ? 1u : 0u);
        ASSERT_TRUE(out->rule_decision.has_value());
        // A matched rule shows up twice, as a stored hit event and as an id in the returned
        // decision, and both must agree.
        EXPECT_EQ(out->rule_decision->matched_rule_ids.size(), c.rule_hits);
        EXPECT_EQ(out->classification_run_id.has_value(), c.answer.has_value());

        auto fetch = audits_of(out->event.id, AuditAction::Fetch);
        ASSERT_EQ(fetch.size(), 1u);
        EXPECT_EQ(fetch[0].metadata["body_cache_policy"],
                  c.mailbox == "mbx_headers" ? "store_headers_only" : "store_full");
        // The fetch error is kept in the audit entry as text, and is null when the fetch worked or
        // was not tried.
        EXPECT_EQ(fetch[0].metadata["body_fetch_error"],
                  c.body_fetch_error ? json(*c.body_fetch_error) : json(nullptr));
        // A body is cached when the fetcher was asked and succeeded. That holds for a blocked mail
        // too, since caching follows the account policy and not the rule decision.
        EXPECT_EQ(fetch[0].metadata["body_cached"], c.fetcher_calls == 1 && c.body.has_value());
        for (const auto& r : ok(store->inner().list_reminder_tasks())) EXPECT_EQ(r.channel, ReminderChannel::System);
    }
}

// Within a mailbox, either the UID or the Message-ID is enough to recognize a mail. The second row
// has a new UID and the third has no Message-ID; both are still found.
TEST_F(CoreTest, DuplicatesByUidOrMessageIdWithinTheMailboxOnly) {
    add_account("mbx_full", BodyCachePolicy::StoreFull);
    auto first = core.process_header(header("mbx_full", "7", "<a@x>"), fetcher, accessor);
    ASSERT_TRUE(first);
    // Taken after the first intake, so a duplicate that writes even one audit entry changes the
    // string.
    const std::string audits = audit_counts();
    struct Case {
        std::string name;
        MailHeader header;
        bool duplicate;
    };
    const std::vector<Case> cases = {
        {"same UID", header("mbx_full", "7", "<other@x>"), true},
        {"same Message-ID, new UID", header("mbx_full", "8", "<a@x>"), true},
        {"same UID, no Message-ID", header("mbx_full", "7", std::nullopt), true},
        {"same UID in another mailbox", header("mbx_other", "7", "<b@x>"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = core.process_header(c.header, fetcher, accessor);
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(out->duplicate, c.duplicate);
        if (c.duplicate) {
            // A duplicate returns the event stored earlier, with no reminder and no rule decision
            // of its own.
            EXPECT_EQ(out->event, first->event);
            EXPECT_TRUE(out->reminder_ids.empty());
            EXPECT_FALSE(out->rule_decision.has_value());
            EXPECT_EQ(audit_counts(), audits);
        }
    }
    // The first mail and the one in mbx_other; the three duplicates added no event.
    EXPECT_EQ(ok(store->inner().list_mail_events()).size(), 2u);
}

// A round's events stored ahead in one write, then each mail's other writes: every mail comes out as
// the mail-by-mail intake of the same round has it, in another mailbox of the same store.
TEST_F(CoreTest, RoundStoredAheadComesOutAsMailByMail) {
    add_account("mbx_ahead", BodyCachePolicy::StoreFull);
    add_account("mbx_serial", BodyCachePolicy::StoreFull);
    ASSERT_TRUE(store->inner().save_mail_rule(rule(RuleType::Block, RuleAction::Skip, by_domain("spam.example"))));
    ASSERT_TRUE(store->inner().save_mail_rule(rule(RuleType::Protect, RuleAction::AiJudge, by_domain("vip.example"))));
    server.set_fallback(chat_reply(kNormalAnswer.dump()));
    fetcher.result = std::optional<MailBody>(text_body("正文"));

    // What one mail's intake left, without what differs from mailbox to mailbox (ids, the mailbox).
    const auto summary = [&](const CoreResult<ProcessedMail>& out) -> std::string {
        if (!out) return "failed: " + out.error().display();
        const MailEvent& e = out->event;
        std::string text = fmt::format("{} {} {} {} [{}] reminders={} candidates={} run={}", out->duplicate,
                                       enum_text(e.decision), enum_text(e.privacy_level), e.subject,
                                       e.decision_reason.value_or("-"), out->reminder_ids.size(),
                                       out->memory_candidate_ids.size(), out->classification_run_id.has_value());
        // For a duplicate the event belongs to an earlier mail, so its audit entries say nothing
        // about this intake.
        if (out->duplicate) return text;
        EXPECT_EQ(stored_event(e.id), e);
        for (auto entry : ok(store->inner().find_audit_logs_by_target(e.id))) {
            // The mailbox id is the expected difference between the two runs; left in, it would
            // make equal intakes look unequal.
            entry.metadata.erase("mailbox_id");
            text += fmt::format(" {}:{}", enum_text(entry.action), entry.metadata.dump());
        }
        return text;
    };
    // Prepares a whole round before anything of it is stored, then optionally stores the events in
    // one go, then finishes each mail in order. The same headers are used for both mailboxes by
    // overwriting the mailbox id.
    const auto run = [&](const std::string& mailbox, bool ahead, std::vector<MailHeader> headers) {
        for (auto& h : headers) h.mailbox_id = mailbox;
        std::vector<CoreResult<PreparedHeader>> round;
        for (auto& h : headers) round.push_back(core.prepare_header(h, fetcher, false));
        // A round may contain a header whose preparation failed. store_prepared_events gets it
        // along with the good ones and has to pass over it.
        round.push_back(std::unexpected(CoreError::validation("not prepared")));
        if (ahead) core.store_prepared_events(round);
        std::vector<std::pair<bool, std::string>> out;
        for (auto& prepared : round) {
            if (!prepared) continue;
            // Read before the prepared header is moved into the next call.
            const bool stored = prepared->event_stored;
            out.emplace_back(stored, summary(core.store_prepared_header(std::move(*prepared), accessor)));
        }
        return out;
    };

    // Gives each mailbox one known mail with UID 9, which two headers of the mixed round then meet
    // again, one by Message-ID and one by UID.
    for (const char* mailbox : {"mbx_ahead", "mbx_serial"})
        ASSERT_TRUE(core.process_header(header(mailbox, "9", "<known@x>"), fetcher, accessor));
    const std::vector<MailHeader> mixed = {
        header("", "1", "<r1@x>", "广告", "Ads <ads@spam.example>"),
        header("", "2", "<r2@x>", "周报", "李四 <li@partner.com>"),
        header("", "3", "<known@x>"),  // stored before the round
        header("", "9", "<r4@x>"),     // the stored mail's UID
        header("", "5", std::nullopt, "合同", "Boss <boss@vip.example>"),
    };
    const auto ahead = run("mbx_ahead", true, mixed);
    const auto serial = run("mbx_serial", false, mixed);
    ASSERT_EQ(ahead.size(), serial.size());
    // The two known mails, at index 2 and 3, are not stored ahead; the three new ones around them
    // are, so duplicates from before the round do not spoil it.
    const std::vector<bool> stored_ahead = {true, true, false, false, true};
    for (size_t i = 0; i < ahead.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ahead[i].first, stored_ahead[i]);
        EXPECT_FALSE(serial[i].first);
        // The texts cover decision, privacy level, reason, counts and audit metadata, so the
        // faster route may not leave a different trace.
        EXPECT_EQ(ahead[i].second, serial[i].second);
    }
    EXPECT_TRUE(ahead[2].second.starts_with("true ")) << ahead[2].second;

    // The same mail twice in one round (by Message-ID, by UID), or a write that fails: nothing is stored
    // ahead, and each mail goes the whole way on its own.
    const std::vector<std::vector<MailHeader>> left_to_each = {
        {header("", "20", "<twice@x>"), header("", "21", "<twice@x>")},
        {header("", "30", std::nullopt), header("", "30", "<other@x>")},
    };
    for (const auto& headers : left_to_each) {
        const auto a = run("mbx_ahead", true, headers);
        const auto b = run("mbx_serial", false, headers);
        ASSERT_EQ(a.size(), 2u);
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_FALSE(a[i].first);
            EXPECT_EQ(a[i].second, b[i].second);
        }
        // Stored one after the other, the second mail now meets the first and comes out as its
        // duplicate.
        EXPECT_TRUE(a[1].second.starts_with("true ")) << a[1].second;
    }
    const size_t events = ok(store->inner().list_mail_events()).size();
    // One insert passes and the following ones fail. The first event of the batch is written, the
    // second is refused, and the later attempts mail by mail are refused as well, so both mails
    // report a failure.
    store->fail("insert_mail_event", 1);
    const auto failed = run("mbx_ahead", true, {header("", "40", "<f1@x>"), header("", "41", "<f2@x>")});
    ASSERT_EQ(failed.size(), 2u);
    for (const auto& [stored, text] : failed) {
        EXPECT_FALSE(stored);
        EXPECT_TRUE(text.starts_with("failed: ")) << text;
    }
    store->heal();
    // The first event, written ahead before the second failed, was undone with it.
    EXPECT_EQ(ok(store->inner().list_mail_events()).size(), events);
}

// A round's preparation reads the rules and each mailbox's account once, and prepares each mail as on
// its own: its own mailbox's body policy, the same rule decision; a failed read fails each mail needing it.
TEST_F(CoreTest, RoundPreparationSharesItsReads) {
    add_account("mbx_full", BodyCachePolicy::StoreFull);
    add_account("mbx_headers", BodyCachePolicy::StoreHeadersOnly);
    ASSERT_TRUE(store->inner().save_mail_rule(rule(RuleType::Block, RuleAction::Skip, by_domain("spam.example"))));
    ASSERT_TRUE(core.process_header(header("mbx_full", "9", "<known@x>"), fetcher, accessor));
    fetcher.result = std::optional<MailBody>(text_body("正文"));
    // Six headers over three mailboxes, with two facts per mail that must not leak to its
    // neighbours: the mailbox's body policy and the rule decision for its sender.
    const std::vector<MailHeader> headers = {
        header("mbx_full", "1", "<a@x>", "广告", "Ads <ads@spam.example>"), header("mbx_headers", "2", "<b@x>"),
        header("mbx_full", "9", std::nullopt),  // stored already
        header("mbx_none", "3", "<c@x>"),       // no such account
        header("mbx_headers", "4", std::nullopt, "广告", "Ads <ads@spam.example>"), header("mbx_full", "5", "<d@x>"),
    };
    // The counters of the wrapper run on from the set-up above, so the round is measured from
    // here.
    const size_t rule_reads = store->calls("list_mail_rules"), account_reads = store->calls("get_mailbox_account");
    auto round = core.prepare_headers(headers, fetcher, false);
    EXPECT_EQ(store->calls("list_mail_rules") - rule_reads, 1u);
    // One read each for mbx_full, mbx_headers and mbx_none. The account that does not exist is
    // asked for once as well.
    EXPECT_EQ(store->calls("get_mailbox_account") - account_reads, 3u);
    ASSERT_EQ(round.size(), headers.size());
    for (size_t i = 0; i < headers.size(); ++i) {
        SCOPED_TRACE(i);
        // The same header prepared alone is the reference. Nothing has been stored in between, so
        // both see the same state.
        auto alone = core.prepare_header(headers[i], fetcher, false);
        ASSERT_TRUE(round[i] && alone);
        EXPECT_EQ(round[i]->duplicate_of.has_value(), alone->duplicate_of.has_value());
        EXPECT_EQ(round[i]->policy, alone->policy);
        EXPECT_EQ(round[i]->body_cached, alone->body_cached);
        EXPECT_EQ(round[i]->decision.disposition, alone->decision.disposition);
        EXPECT_EQ(round[i]->decision.matched_rule_ids, alone->decision.matched_rule_ids);
    }
    EXPECT_EQ(round[1]->policy, BodyCachePolicy::StoreHeadersOnly);
    EXPECT_EQ(round[0]->decision.disposition, RuleDisposition::Ignored);

    store->fail("list_mail_rules");
    const size_t failing_reads = store->calls("list_mail_rules");
    round = core.prepare_headers(headers, fetcher, false);
    // The failed read is shared like a good one; it is not tried again for each mail.
    EXPECT_EQ(store->calls("list_mail_rules") - failing_reads, 1u);
    // Index 2 is the mail stored already. It is recognized as a duplicate without needing the
    // rules, so it is the one entry that still has a value.
    for (size_t i = 0; i < headers.size(); ++i) EXPECT_EQ(round[i].has_value(), i == 2) << i;
}

// An intake that breaks off returns an error but keeps the event it already stored, still Pending,
// so a later run can pick it up.
TEST_F(CoreTest, IntakeFailuresLeaveTheEventPending) {
    ASSERT_TRUE(store->inner().save_mail_rule(rule(RuleType::Allow, RuleAction::AiJudge, by_domain("partner.com"))));
    struct Case {
        std::string name;
        std::string op;
        // Number of calls of op that succeed before the fault sets in. With 1, the fetch audit is
        // written and the next one, for the rule hit, is refused.
        size_t pass_first;
        std::optional<test_support::ScriptedReply> reply;
        size_t rule_hits;
        std::optional<std::string> failed_code;  // of the classification run
    };
    // In both rows the rule hit event is already stored when the intake fails. The second row
    // needs no storage fault; the server answers 503, and the classification run is left as Failed
    // with an error code.
    const std::vector<Case> cases = {
        {"rule_hit audit refused", "append_audit_log", 1, std::nullopt, 1, std::nullopt},
        {"model down", "", 0, test_support::text_reply(503, "busy"), 1, "classification_error"},
    };
    uint64_t uid = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(store->inner().clear_all());
        ASSERT_TRUE(store->inner().save_mail_rule(rule(RuleType::Allow, RuleAction::AiJudge, by_domain("partner.com"))));
        // Removes the fault of the row before, ahead of arming the next one.
        store->heal();
        if (!c.op.empty()) store->fail(c.op, c.pass_first);
        if (c.reply) server.push(*c.reply);
        auto out = core.process_header(header("mbx", std::to_string(uid++), std::nullopt), fetcher, accessor);
        ASSERT_FALSE(out);
        store->heal();
        auto events = ok(store->inner().list_mail_events());
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].decision, MailDecision::Pending);
        EXPECT_EQ(ok(store->inner().list_rule_hit_events()).size(), c.rule_hits);
        if (c.failed_code) {
            auto failed = ok(store->inner().list_harness_runs(HarnessRunStatus::Failed));
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].task_type, HarnessTaskType::ClassifyImportance);
            EXPECT_EQ(failed[0].error_code, c.failed_code);
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Re-processing and the mail that must not stay undecided

TEST_F(CoreTest, ReprocessingAnUnchangedDecidedMailMakesNoModelRequest) {
    // The ai_judge rule sends this mail to the model at intake, so the single queued answer is
    // used up there.
    ASSERT_TRUE(store->inner().save_mail_rule(rule(RuleType::Allow, RuleAction::AiJudge, by_domain("partner.com"))));
    fetcher.result = std::optional<MailBody>(text_body("请审批"));
    server.push(chat_reply(kImportantAnswer.dump()));
    auto first = core.process_header(header("mbx", "1", "<1@x>"), fetcher, accessor);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(server.request_count(), 1u);
    const auto reminders = ok(store->inner().list_reminder_tasks());
    const auto candidates = ok(store->inner().list_memory_candidates());

    // The mail already has its classification and decision. The second run finds that, returns the
    // earlier run id and reports a duplicate.
    auto again = core.process_event_with_ai(first->event.id, accessor);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(again->duplicate);
    EXPECT_EQ(again->classification_run_id, first->classification_run_id);
    // Event, reminders and candidates are compared in full, so even a changed timestamp would
    // show.
    EXPECT_EQ(stored_event(first->event.id), first->event);
    EXPECT_EQ(ok(store->inner().list_reminder_tasks()), reminders);
    EXPECT_EQ(ok(store->inner().list_memory_candidates()), candidates);
    // The core must find the mail by its id and not by listing the whole table. The lists read by
    // the tests go through the inner store and are not counted here.
    EXPECT_EQ(store->calls("list_mail_events"), 0u);
}

TEST_F(CoreTest, MailThatFailedAfterClassificationIsDecidedOnTheNextRun) {
    ASSERT_TRUE(store->inner().save_mail_rule(rule(RuleType::Allow, RuleAction::AiJudge, by_domain("partner.com"))));
    fetcher.result = std::optional<MailBody>(text_body("请审批"));
    // A fallback answers however many requests arrive. The test leaves open whether the second run
    // asks the model again and fixes the count for the third run alone.
    server.set_fallback(chat_reply(kImportantAnswer.dump()));
    // Breaks the intake after the model has answered but before the decision is saved, which is
    // why the stored event is still Pending.
    store->fail("update_mail_event");
    auto first = core.process_header(header("mbx", "1", "<1@x>"), fetcher, accessor);
    ASSERT_FALSE(first);
    auto events = ok(store->inner().list_mail_events());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].decision, MailDecision::Pending);

    store->heal();
    auto second = core.process_event_with_ai(events[0].id, accessor);
    ASSERT_TRUE(second) << second.error().display();
    // A mail with a classification but no decision must not pass as already done; otherwise it
    // would stay Pending for good.
    EXPECT_FALSE(second->duplicate);
    EXPECT_EQ(stored_event(events[0].id).decision, MailDecision::Important);
    // The interrupted first run and the second together leave one reminder, not two.
    EXPECT_EQ(ok(store->inner().list_reminder_tasks()).size(), 1u);

    const size_t requests = server.request_count();
    auto third = core.process_event_with_ai(events[0].id, accessor);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->duplicate);
    EXPECT_EQ(server.request_count(), requests);
    EXPECT_EQ(store->calls("list_mail_events"), 0u);
}

// Three situations in which a rule outranks the model: a blocked mail, a blocked mail whose rule
// has been deleted, and a pending mail that a protecting rule matches. No reply is queued, and the
// request count stays 0 to the end.
TEST_F(CoreTest, RuleDecisionsStandAgainstTheAiPath) {
    fetcher.result = std::optional<MailBody>(text_body("机密正文"));
    auto blocked_rule = rule(RuleType::Block, RuleAction::Skip, by_domain("partner.com"));
    ASSERT_TRUE(store->inner().save_mail_rule(blocked_rule));
    auto blocked = core.process_header(header("mbx", "1", "<1@x>"), fetcher, accessor);
    ASSERT_TRUE(blocked);

    auto reprocessed = core.process_event_with_ai(blocked->event.id, accessor);
    ASSERT_TRUE(reprocessed) << reprocessed.error().display();
    EXPECT_EQ(server.request_count(), 0u);
    // The call succeeds without a run id, which is how a caller can tell that nothing was
    // classified.
    EXPECT_FALSE(reprocessed->classification_run_id.has_value());
    EXPECT_EQ(stored_event(blocked->event.id).decision, MailDecision::Ignored);

    // The rule is gone now, but the mail it blocked keeps its decision.
    ASSERT_TRUE(store->inner().delete_mail_rule(blocked_rule.id));
    ASSERT_TRUE(core.process_event_with_ai(blocked->event.id, accessor));
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(stored_event(blocked->event.id).decision, MailDecision::Ignored);

    // A mail left pending by a failed intake takes the protecting rule's decision, without the model.
    ASSERT_TRUE(store->inner().save_mail_rule(rule(RuleType::Protect, RuleAction::AiJudge, by_domain("boss.com"))));
    // Inserted directly, without intake, so the mail has no decision and no rule has looked at it
    // yet.
    MailEvent pending = MailEvent::from_header(header("mbx", "2", "<2@x>", "预算", "boss@boss.com"));
    ASSERT_TRUE(store->inner().insert_mail_event(pending));
    auto decided = core.process_event_with_ai(pending.id, accessor);
    ASSERT_TRUE(decided) << decided.error().display();
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(stored_event(pending.id).decision, MailDecision::Protected);
    EXPECT_EQ(decided->reminder_ids.size(), 1u);
}

// A mail decided without a matching rule may be shown to the model by header alone. The fetcher
// delivers both a body and an image, so there is something to leak if the access level were
// ignored.
TEST_F(CoreTest, HeaderLevelMailNeverSendsItsBodyOrImages) {
    MailBody body = text_body("SECRET-BODY-TEXT");
    body.images = {MailImage{"img1", std::nullopt, "image/png", kImageData}};
    fetcher.result = std::optional<MailBody>(body);
    auto intake = core.process_header(header("mbx", "1", "<1@x>"), fetcher, accessor);  // no rule: header level
    ASSERT_TRUE(intake);
    ASSERT_EQ(intake->event.decision, MailDecision::Normal);

    server.push(chat_reply(kNormalAnswer.dump()));
    // Unlike a blocked mail, one that came out Normal for lack of a rule does go to the model when
    // asked for, with exactly one request.
    auto out = core.process_event_with_ai(intake->event.id, accessor);
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(server.request_count(), 1u);
    const std::string sent = server.last_request().body;
    // The marker is plain ASCII, so JSON escaping cannot hide it from a text search. For the
    // image, the first 20 characters are enough.
    EXPECT_EQ(sent.find("SECRET-BODY-TEXT"), std::string::npos);
    EXPECT_EQ(sent.find(kImageData.substr(0, 20)), std::string::npos);
    EXPECT_EQ(out->event.privacy_level, PrivacyLevel::S3MailHeader);
    auto classification = audits_of(*out->classification_run_id, AuditAction::AiCall);
    // The audit entry hangs on the run, not on the event, and has to describe what was really
    // sent.
    ASSERT_EQ(classification.size(), 1u);
    EXPECT_EQ(classification[0].metadata["has_body_text"], false);
    EXPECT_EQ(classification[0].metadata["image_count"], 0);
    EXPECT_EQ(classification[0].metadata["access_level"], "header");
}

// The model finds nothing (unknown, 0.2), yet the subject contains the keyword 合同 of an active top
// focus. That lifts the mail to Important, adds a note to the reason and creates a reminder.
TEST_F(CoreTest, FocusBoostNoSignalReasonAndUsedMemory) {
    MemoryItem memory;
    memory.id = "memory_partner";
    memory.title = "合作方";
    memory.summary = "partner.com 是重要合作方";
    // The scope names the sender's domain, which makes this item one that is retrieved for the
    // mail.
    memory.scope = MemoryScope::Domain;
    memory.scope_value = "partner.com";
    memory.created_at = memory.updated_at = time::now();
    ASSERT_TRUE(store->inner().insert_memory_item(memory));
    FocusProject focus = FocusProject::active("合同签署", WaitingOn::nothing(), std::nullopt, std::nullopt,
                                              FocusPriority::Top, {"合同"}, std::nullopt);
    ASSERT_TRUE(store->inner().upsert_focus_project(focus));
    ASSERT_TRUE(store->inner().save_mail_rule(rule(RuleType::Allow, RuleAction::AiJudge, by_domain("partner.com"))));
    fetcher.result = std::optional<MailBody>(text_body("请审批"));
    server.push(chat_reply(json({{"importance", "unknown"},
                                 {"score", 0.2},
                                 {"reason", std::string(kNoSignalReason)},
                                 {"used_memory_ids", json::array({"memory_partner", "memory_unknown"})}})
                               .dump()));
    // Moves time on after the memory item was created, so that last_used_at can be told from its
    // creation time.
    ASSERT_TRUE(clock->advance_seconds(10));

    auto out = core.process_header(header("mbx", "1", "<1@x>"), fetcher, accessor);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->event.decision, MailDecision::Important);
    EXPECT_EQ(out->event.decision_reason, std::string(kNoSignalReason) + "；命中当前焦点");
    // The fixed no-signal reason is not worth showing as a summary, so the summary stays unset.
    // With a real reason the summary takes its text, as the cost test below shows.
    EXPECT_EQ(out->event.ai_summary, std::nullopt);
    EXPECT_EQ(out->reminder_ids.size(), 1u);
    EXPECT_EQ(ok(store->inner().get_memory_item("memory_partner"))->last_used_at, time::now());

    json classification;
    // A run has harness_run entries of two kinds. Those with a status follow its life cycle; the
    // one without it holds the classification details wanted here.
    for (auto& e : audits_of(*out->classification_run_id, AuditAction::HarnessRun))
        if (!e.metadata.contains("status")) classification = e.metadata;
    EXPECT_EQ(classification["retrieved_memory_ids"], json::array({"memory_partner"}));
    // The model also claimed memory_unknown, which was never retrieved for this mail, so that id
    // is left out of the record.
    EXPECT_EQ(classification["used_memory_ids"], json::array({"memory_partner"}));
    ASSERT_EQ(classification["focus_hits"].size(), 1u);
    EXPECT_EQ(classification["focus_hits"][0]["focus_id"], focus.id);
    EXPECT_EQ(classification["focus_hits"][0]["hit_kind"], "keyword");
}

// A missing id is a not-found error that names the id, not an empty success.
TEST_F(CoreTest, UnknownEventIsNotFound) {
    auto out = core.process_event_with_ai("event_missing", accessor);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "not found: mail event event_missing");
}

TEST_F(CoreTest, RunCostRecordsTheProviderUsageAndClassificationAudit) {
    ASSERT_TRUE(store->inner().save_mail_rule(rule(RuleType::Allow, RuleAction::AiJudge, by_domain("partner.com"))));
    fetcher.result = std::optional<MailBody>(text_body("请审批"));
    // The reply carries usage numbers, so the run takes them from the provider; the third one,
    // 300, becomes the output tokens.
    server.push(chat_reply(kImportantAnswer.dump(), test_support::openai_usage(900, 200, 300)));
    auto out = core.process_header(header("mbx", "1", "<1@x>"), fetcher, accessor);
    ASSERT_TRUE(out) << out.error().display();
    HarnessRun run;
    for (auto& r : ok(store->inner().list_harness_runs(std::nullopt)))
        if (r.id == *out->classification_run_id) run = r;
    EXPECT_EQ(run.status, HarnessRunStatus::Succeeded);
    EXPECT_EQ(run.access_level, HarnessAccessLevel::Body);
    EXPECT_EQ(run.cost.model_used, "text-model");
    EXPECT_EQ(run.cost.usage_source, UsageSource::Provider);
    EXPECT_EQ(run.cost.output_tokens, 300u);
    EXPECT_EQ(out->event.ai_summary, "需要审批合同");
    EXPECT_EQ(out->event.ai_model_used, "text-model");
    EXPECT_TRUE(out->event.ai_processed_at.has_value());

    auto entries = audits_of(run.id, AuditAction::HarnessRun);
    std::vector<json> pipeline;
    for (auto& e : entries)
        if (!e.metadata.contains("status")) pipeline.push_back(e.metadata);
    ASSERT_EQ(pipeline.size(), 1u);
    EXPECT_EQ(pipeline[0]["task_type"], "classify_importance");
    EXPECT_EQ(pipeline[0]["has_body_text"], true);
    EXPECT_EQ(pipeline[0]["focus_hits"], json::array());
    // The estimate is only held to be positive, because its exact value depends on the wording of
    // the prompt.
    EXPECT_GE(pipeline[0]["estimated_input_tokens"].get<uint64_t>(), 1u);
}

// ---------------------------------------------------------------------------------------------------
// Reminder dispatch

TEST_F(CoreTest, FailedDeliveriesRetryAfter30And300SecondsAndStopAtTheLimit) {
    MailEvent event = MailEvent::from_header(header("mbx", "1", "<1@x>"));
    auto draft = ReminderDraft::system_now("来自 李四 的邮件", "合同");
    auto task = ok(core.create_reminder_for_event(event, draft));
    ASSERT_TRUE(task.has_value());

    auto adapter = std::make_shared<RecordingAdapter>();
    adapter->fails = CoreError::adapter("bubble closed");
    NotificationAdapters adapters{{ReminderChannel::System, adapter}};
    const Timestamp t0 = time::now();
    // Counts from the fixed start t0; the clock itself moves during the steps and would add the
    // offsets up.
    auto at = [&](int64_t seconds) { return ok(t0.add_seconds(seconds)); };

    struct Step {
        int64_t at_seconds;
        size_t attempted;
        uint32_t retry_count;
    };
    // The steps at 29 and 329 lie one second before a retry is due and must attempt nothing; 30
    // and 330 are the first seconds at which one is allowed.
    const std::vector<Step> steps = {
        {0, 1, 1}, {29, 0, 1}, {30, 1, 2}, {329, 0, 2}, {330, 1, 3}, {5000, 0, 3},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE("at +" + std::to_string(s.at_seconds) + "s");
        clock->set(at(s.at_seconds));
        auto out = core.dispatch_due_reminders(time::now(), adapters);
        ASSERT_TRUE(out) << out.error().display();
        ASSERT_EQ(out->size(), s.attempted);
        auto stored = ok(store->inner().list_reminder_tasks());
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].retry_count, s.retry_count);
        EXPECT_EQ(stored[0].status, ReminderStatus::Failed);
        EXPECT_EQ(stored[0].last_error, "adapter error: bubble closed");
    }
    // Three attempts reached the adapter. The Notify audit is reserved for a delivery that worked,
    // so there is none.
    EXPECT_EQ(adapter->sent.size(), 3u);
    EXPECT_TRUE(audits_of(task->id, AuditAction::Notify).empty());
}

TEST_F(CoreTest, DeliveryOutcomes) {
    MailEvent event = MailEvent::from_header(header("mbx", "1", "<1@x>"));
    auto task = ok(core.create_reminder_for_event(event, ReminderDraft::system_now("标题", "正文")));
    ASSERT_TRUE(task);

    // No adapter for the channel (it is off): no delivery and no failure; the reminder waits, unchanged
    // but for its note, and is written once, not on every pass.
    const size_t runs_before = ok(store->inner().list_harness_runs(std::nullopt)).size();
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        // An empty adapter map means that the channel is switched off, which is not an error and
        // costs no retry.
        auto missing = core.dispatch_due_reminders(time::now(), {});
        ASSERT_TRUE(missing);
        EXPECT_TRUE(missing->empty());
        auto waiting = ok(store->inner().list_reminder_tasks());
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting[0].status, ReminderStatus::Pending);
        EXPECT_EQ(waiting[0].last_error, std::string(kReminderChannelOff));
        EXPECT_EQ(waiting[0].retry_count, 0u);
        EXPECT_EQ(waiting[0].scheduled_at, task->scheduled_at);
        // The first pass writes the note and the clock moves 30 seconds. On the second pass
        // updated_at still shows the earlier time, so the reminder was not written again.
        if (pass == 0) ASSERT_TRUE(clock->advance_seconds(30));
        else EXPECT_EQ(waiting[0].updated_at, ok(time::now().add_seconds(-30)));
    }
    // A pass that delivers nothing must not leave a run behind, or a channel that stays off would
    // fill the store.
    EXPECT_EQ(ok(store->inner().list_harness_runs(std::nullopt)).size(), runs_before);

    // Switched on within the reminder's window: it goes out.
    auto adapter = std::make_shared<RecordingAdapter>();
    auto sent = core.dispatch_due_reminders(time::now(), {{ReminderChannel::System, adapter}});
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ((*sent)[0].status, ReminderStatus::Sent);
    EXPECT_EQ((*sent)[0].sent_at, time::now());
    // Delivery clears the waiting note along with setting the time.
    EXPECT_EQ((*sent)[0].last_error, std::nullopt);
    ASSERT_EQ(adapter->sent.size(), 1u);
    EXPECT_EQ(adapter->sent[0].metadata, json({{"channel", "system"}}));
    auto notify = audits_of(task->id, AuditAction::Notify);
    ASSERT_EQ(notify.size(), 1u);
    EXPECT_EQ(notify[0].metadata, json({{"channel", "system"}, {"status", "sent"}}));

    // Sent reminders are never due again.
    auto later = core.dispatch_due_reminders(ok(time::now().add_seconds(9999)), {{ReminderChannel::System, adapter}});
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->empty());
}

// A reminder that waited for its channel: when the channel comes on, delivered while it is still within
// its window after its due time, closed as expired past it; past the window it closes even while the
// channel stays off, so waiting reminders never pile up. One that never waited is delivered however late.
TEST_F(CoreTest, RemindersWaitingForTheirChannelGoOutWithinTheWindowOnly) {
    // due_ago_seconds puts the due time in the past, and waited says whether an earlier pass had
    // already marked the reminder as waiting.
    struct Case {
        std::string name;
        bool waited;
        int64_t due_ago_seconds;
        bool channel_on;
        ReminderStatus status;
        std::optional<std::string> note;
        size_t delivered;
    };
    const std::string off(kReminderChannelOff), expired(kReminderExpiredChannelOff);
    // The window is 1800 seconds and includes its edge: 1800 is delivered, 1801 is closed. The
    // rows share one store, and the last one leaves a Pending reminder, so it has to stay last;
    // further up, the next row would pick that reminder up and get wrong counts.
    const std::vector<Case> cases = {
        {"waited, due a minute ago", true, 60, true, ReminderStatus::Sent, std::nullopt, 1},
        {"waited, at the window's edge", true, 1800, true, ReminderStatus::Sent, std::nullopt, 1},
        {"waited, just past the window", true, 1801, true, ReminderStatus::Dismissed, expired, 0},
        {"waited a day, channel still off", true, 86400, false, ReminderStatus::Dismissed, expired, 0},
        {"never waited, a day late", false, 86400, true, ReminderStatus::Sent, std::nullopt, 1},
        {"new, channel off", false, 0, false, ReminderStatus::Pending, off, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uid = std::to_string(++n);
        MailEvent event = MailEvent::from_header(header("mbx", uid, "<w" + uid + "@x>"));
        // Built and inserted by hand, because the test needs a due time in the past and a waiting
        // mark that the usual step would not set.
        auto task = ReminderTask::from_draft(
            event.id, ReminderDraft{ReminderChannel::System, "标题", "正文", ok(time::now().add_seconds(-c.due_ago_seconds))});
        if (c.waited) task.mark_waiting_for_channel();
        ASSERT_TRUE(store->inner().insert_reminder_task(task));
        auto adapter = std::make_shared<RecordingAdapter>();
        NotificationAdapters adapters;
        if (c.channel_on) adapters[ReminderChannel::System] = adapter;
        auto out = core.dispatch_due_reminders(time::now(), adapters);
        ASSERT_TRUE(out) << out.error().display();
        // Just deliveries are returned. A reminder that was closed or left waiting is not among
        // the results, though its stored row has changed.
        EXPECT_EQ(out->size(), c.delivered);
        EXPECT_EQ(adapter->sent.size(), c.delivered);
        auto stored = ok(store->inner().find_reminder_task(task.id));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, c.status);
        EXPECT_EQ(stored->last_error, c.note);
        EXPECT_EQ(stored->retry_count, 0u);
        // Closed ones are never due again.
        if (c.status == ReminderStatus::Dismissed) {
            EXPECT_TRUE(ok(core.dispatch_due_reminders(time::now(), adapters)).empty());
        }
    }
}

// More due at once on one channel than a person reads: the first three go out, the rest are kept in the
// list, and one summary on that channel says how many; a later pass sends none of the kept ones. The
// limit counts per channel, so a few due on another channel still go out one by one.
TEST_F(CoreTest, ABurstOfDueRemindersSendsThreeAndOneSummaryPerChannel) {
    // Each reminder gets its own event id and is due i seconds ago, so a higher number means an
    // older one. The longest wait is 201 seconds, far inside the 1800 second window, so none is
    // closed as expired.
    auto due = [&](ReminderChannel channel, int i) {
        auto task = ReminderTask::from_draft("burst-" + std::to_string(i),
                                             ReminderDraft{channel, "标题 " + std::to_string(i), "正文",
                                                           ok(time::now().add_seconds(-i))});
        // Half of them waited for the channel that has just come on.
        if (i % 2 == 0) task.mark_waiting_for_channel();
        EXPECT_TRUE(store->inner().insert_reminder_task(task));
        return task.id;
    };
    for (int i = 0; i < 200; ++i) due(ReminderChannel::System, i);
    for (int i = 200; i < 202; ++i) due(ReminderChannel::Bubble, i);
    auto system = std::make_shared<RecordingAdapter>();
    auto bubble = std::make_shared<RecordingAdapter>();
    const NotificationAdapters adapters{{ReminderChannel::System, system}, {ReminderChannel::Bubble, bubble}};

    std::vector<std::string> changed;
    auto out = core.dispatch_due_reminders(time::now(), adapters, &changed);
    ASSERT_TRUE(out) << out.error().display();
    // Three single reminders and the summary. The summary names 200 - 3 = 197.
    ASSERT_EQ(system->sent.size(), 4u);
    EXPECT_EQ(system->sent[3].title, "另有 197 条提醒未逐条弹出");
    EXPECT_NE(system->sent[3].body.find("197"), std::string::npos);
    EXPECT_EQ(bubble->sent.size(), 2u);
    // Three from the System channel, its summary, and two from Bubble. The two on Bubble stay
    // below the limit and need no summary.
    EXPECT_EQ(out->size(), 6u);
    // Held reminders are not deliveries, so their changes are handed out through the extra list,
    // which a caller needs to refresh what it shows.
    EXPECT_EQ(changed.size(), 197u);

    auto stored = ok(store->inner().list_reminder_tasks());
    const auto held = std::ranges::count_if(stored, [](const ReminderTask& t) {
        return t.status == ReminderStatus::Dismissed && t.last_error == std::string(kReminderHeldInSummary);
    });
    EXPECT_EQ(held, 197);
    // The summary is stored as a sent reminder of its own, which brings the stored count to the
    // same 6.
    EXPECT_EQ(std::ranges::count(stored, ReminderStatus::Sent, &ReminderTask::status), 6);
    // The oldest due went first.
    EXPECT_EQ(system->sent[0].title, "标题 199");

    // A minute later none is due: the held ones were closed as Dismissed, not put off.
    auto again = core.dispatch_due_reminders(ok(time::now().add_seconds(60)), adapters);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(system->sent.size(), 4u);
}

// The reminder of a mail that was already old when it was stored is recorded, never delivered; one that
// came in within a day is delivered as usual.
TEST_F(CoreTest, ReminderOfMailOldOnArrivalIsRecordedNotDelivered) {
    struct Case {
        std::string name;
        int64_t received_before_import_seconds;
        ReminderStatus status;
        std::optional<std::string> note;
    };
    // The limit of a day includes its edge, so 86400 seconds still goes out. The last row
    // subtracts 25 times 365 days, which lands in March 2000.
    const std::vector<Case> cases = {
        {"received a minute before", 60, ReminderStatus::Sent, std::nullopt},
        {"received exactly a day before", 86400, ReminderStatus::Sent, std::nullopt},
        {"received weeks before (a history pull)", 21 * 86400, ReminderStatus::Dismissed,
         std::string(kReminderOldMail)},
        {"from 2000", 25LL * 365 * 86400, ReminderStatus::Dismissed, std::string(kReminderOldMail)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uid = "old" + std::to_string(++n);
        MailHeader h = header("mbx", uid, "<" + uid + "@x>");
        // Changes when the mail was received, while the event is created at the current test time;
        // the gap between the two decides.
        h.received_at = ok(time::now().add_seconds(-c.received_before_import_seconds));
        MailEvent event = MailEvent::from_header(h);
        auto task = ok(core.create_reminder_for_event(event, ReminderDraft::system_now("标题", "正文")));
        ASSERT_TRUE(task);
        auto adapter = std::make_shared<RecordingAdapter>();
        ASSERT_TRUE(core.dispatch_due_reminders(time::now(), {{ReminderChannel::System, adapter}}));
        // Checked after a dispatch pass, since a task in the store is not yet proof that it was
        // held back.
        auto stored = ok(store->inner().find_reminder_task(task->id));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, c.status);
        EXPECT_EQ(stored->last_error, c.note);
        EXPECT_EQ(adapter->sent.size(), c.status == ReminderStatus::Sent ? 1u : 0u);
    }
}

// ---------------------------------------------------------------------------------------------------
// Follow-up steps

TEST_F(CoreTest, ReminderStepKeepsOnePerMailAndChannel) {
    MailEvent event = MailEvent::from_header(header("mbx", "1", "<1@x>"));
    auto blank = core.create_reminder_for_event(event, ReminderDraft::bubble_now("   ", "x"));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().display(), "validation error: reminder title is required");
    auto first = ok(core.create_reminder_for_event(event, ReminderDraft::bubble_now("标题", "")));
    ASSERT_TRUE(first);
    // The draft came from bubble_now, yet the task is stored for the System channel.
    EXPECT_EQ(first->channel, ReminderChannel::System);
    const size_t runs = ok(store->inner().list_harness_runs(std::nullopt)).size();
    auto second = ok(core.create_reminder_for_event(event, ReminderDraft::bubble_now("另一个", "")));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(ok(store->inner().list_harness_runs(std::nullopt)).size(), runs);
}

TEST_F(CoreTest, MemoryProposalValidatesAndStoresInOrder) {
    MailEvent event = MailEvent::from_header(header("mbx", "1", "<1@x>"));
    // The first draft sits on the upper limit of 1.0 and is accepted; 1.5 is beyond it. Drafts are
    // checked and stored one after the other, so the first remains when the second fails.
    std::vector<MemoryCandidateDraft> drafts = {
        {MemoryKind::Contact, "李四", "联系人", ProposedMemoryAction::Remember, 1.0f},
        {MemoryKind::Todo, "付款", "x", ProposedMemoryAction::CreateTask, 1.5f},
    };
    auto out = core.create_memory_candidates_for_event(event, std::nullopt, drafts);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "validation error: memory candidate confidence must be 0..1");
    auto stored = ok(store->inner().list_memory_candidates());
    ASSERT_EQ(stored.size(), 1u);
    // Without a source run the candidate is marked as manual, so the field is filled either way.
    EXPECT_EQ(stored[0].created_by_run_id, "manual");

    auto none = core.create_memory_candidates_for_event(event, std::nullopt, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// The last argument tells whether the mail is important. If it is and no draft came along, a
// reminder is made from the mail: the subject goes into the title, the sender and the first action
// item into the body.
TEST_F(CoreTest, ExtractionDerivesAReminderForImportantMailOnly) {
    MailEvent event = MailEvent::from_header(header("mbx", "1", "<1@x>", "合同", "li@partner.com"));
    std::vector<ActionItem> items = {{"审批", std::nullopt}, {"回复", std::nullopt}};
    auto important = ok(core.extract_action_for_event(event, "run_a", items, std::nullopt, {}, true));
    ASSERT_TRUE(important.reminder);
    EXPECT_EQ(important.reminder->title, "重要邮件：合同");
    EXPECT_EQ(important.reminder->body, "li@partner.com：审批");
    auto normal = ok(core.extract_action_for_event(event, "run_b", items, std::nullopt, {}, false));
    EXPECT_FALSE(normal.reminder);
    // A draft that is given but blank is an error; the derived reminder does not step in for it.
    auto blank = core.extract_action_for_event(event, "run_c", items, ReminderDraft::bubble_now("t", " "), {}, true);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "extracted reminder title/body is required");
}

// ---------------------------------------------------------------------------------------------------
// Memory review

class MemoryReviewTest : public CoreTest {
protected:
    MemoryCandidate candidate(std::string title, std::string event_id, float confidence = 0.6f) {
        // Inserted directly and returned with its generated id, which the review calls take as
        // their argument.
        auto c = MemoryCandidate::from_draft(
            std::move(event_id), "run_src",
            MemoryCandidateDraft{MemoryKind::Contact, std::move(title), "summary", ProposedMemoryAction::Remember,
                                 confidence});
        EXPECT_TRUE(store->inner().insert_memory_candidate(c));
        return c;
    }
};

TEST_F(MemoryReviewTest, ApprovalMergesIntoAMatchingActiveItem) {
    auto first = ok(core.approve_memory_candidate(candidate("Li Si", "event_a", 0.5f).id, std::nullopt));
    ASSERT_TRUE(clock->advance_seconds(5));
    // Differs from the first title in case and surrounding blanks, which the comparison ignores,
    // so approving it extends the existing item.
    auto c2 = candidate("  li si ", "event_b", 0.9f);
    auto merged = ok(core.approve_memory_candidate(c2.id, std::nullopt));
    EXPECT_EQ(merged.id, first.id);
    // The existing title stays, the new event is appended to the sources, and the higher
    // confidence wins: 0.5 and 0.9 give 0.9.
    EXPECT_EQ(merged.title, "Li Si");
    EXPECT_EQ(merged.source_event_ids, (std::vector<std::string>{"event_a", "event_b"}));
    EXPECT_FLOAT_EQ(merged.confidence, 0.9f);
    EXPECT_EQ(ok(store->inner().list_memory_items()).size(), 1u);
    auto review = audits_of(first.id, AuditAction::MemoryReview);
    // Both approvals are recorded under the same item id, which confirms that the merge created no
    // second item.
    ASSERT_EQ(review.size(), 2u);

    // The same event approved again is listed once.
    auto c3 = candidate("LI SI", "event_b", 0.1f);
    auto again = ok(core.approve_memory_candidate(c3.id, std::nullopt));
    EXPECT_EQ(again.source_event_ids.size(), 2u);
    // The weaker 0.1 of the later candidate does not pull the value down.
    EXPECT_FLOAT_EQ(again.confidence, 0.9f);
}

TEST_F(MemoryReviewTest, MatchTable) {
    struct Case {
        std::string name;
        std::string existing;
        std::string incoming;
        bool match;
    };
    // Letter case is folded for ASCII alone, so Ä and ä remain different titles. Blanks at either
    // end do not count, tabs included.
    const std::vector<Case> cases = {
        {"ASCII case and spaces", "Budget Owner", "  budget owner\t", true},
        {"non-ASCII case", "Ärger", "ärger", false},
        {"different title", "Budget", "Budgets", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryItem a;
        a.title = c.existing;
        MemoryItem b;
        b.title = c.incoming;
        EXPECT_EQ(memory_items_match_for_merge(a, b), c.match);
    }
    MemoryItem a;
    a.title = "x";
    // Starts from equal items and changes one field at a time: the kind, and then the scope value,
    // must agree as well as the title.
    MemoryItem b = a;
    b.kind = MemoryKind::Todo;
    EXPECT_FALSE(memory_items_match_for_merge(a, b));
    b = a;
    b.scope_value = "v";
    EXPECT_FALSE(memory_items_match_for_merge(a, b));
}

// Merging looks at active items only. An archived item with the same title is neither revived nor
// given the new source event; approval creates a separate item.
TEST_F(MemoryReviewTest, ArchivedMatchGetsANewActiveItem) {
    auto first = ok(core.approve_memory_candidate(candidate("Li Si", "event_a").id, std::nullopt));
    auto archived = ok(core.archive_memory_item(first.id));
    EXPECT_EQ(archived.status, MemoryStatus::Archived);
    auto second = ok(core.approve_memory_candidate(candidate("Li Si", "event_b").id, std::nullopt));
    EXPECT_NE(second.id, first.id);
    EXPECT_EQ(second.status, MemoryStatus::Active);
    EXPECT_EQ(ok(store->inner().get_memory_item(first.id))->status, MemoryStatus::Archived);
    EXPECT_EQ(ok(store->inner().get_memory_item(first.id))->source_event_ids,
              (std::vector<std::string>{"event_a"}));
}

TEST_F(MemoryReviewTest, EditRejectAndUnknownIds) {
    auto c = candidate("Old", "event_a");
    MemoryCandidateDraft edit{MemoryKind::Project, "New title", "edited", ProposedMemoryAction::Remember, 0.4f};
    // The edited draft replaces the candidate's own kind and text before the item is made.
    auto item = ok(core.approve_memory_candidate(c.id, edit));
    EXPECT_EQ(item.title, "New title");
    EXPECT_EQ(item.kind, MemoryKind::Project);
    auto review = audits_of(item.id, AuditAction::MemoryReview);
    ASSERT_EQ(review.size(), 1u);
    // The audit says edited instead of a plain approval and names the candidate, which links the
    // item back to it.
    EXPECT_EQ(review[0].metadata, json({{"candidate_id", c.id}, {"status", "edited"}}));

    // Rejecting after approval changes the candidate alone; the item made from it stays in the
    // store.
    auto rejected = ok(core.reject_memory_candidate(c.id));
    EXPECT_EQ(rejected.status, MemoryCandidateStatus::Rejected);
    // The approval was recorded under the item's id, so the rejection is the first review entry
    // under the candidate's id.
    EXPECT_EQ(audits_of(c.id, AuditAction::MemoryReview)[0].metadata, json({{"status", "rejected"}}));
    EXPECT_TRUE(ok(store->inner().get_memory_item(item.id)).has_value());

    struct Case {
        std::string name;
        CoreResult<void> result;
        std::string display;
    };
    // The three calls return different value types. Dropping the value lets one table hold them,
    // with the error kept.
    auto as_void = [](auto r) -> CoreResult<void> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    const std::vector<Case> cases = {
        {"approve", as_void(core.approve_memory_candidate("nope", std::nullopt)), "not found: memory candidate nope"},
        {"reject", as_void(core.reject_memory_candidate("nope")), "not found: memory candidate nope"},
        {"archive", as_void(core.archive_memory_item("nope")), "not found: memory item nope"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_FALSE(k.result);
        EXPECT_EQ(k.result.error().display(), k.display);
    }
}

// ---------------------------------------------------------------------------------------------------
// Engine helpers and the golden fingerprints of its inputs

TEST(CoreHelpers, SubjectKeywords) {
    struct Case {
        std::string name;
        std::string subject;
        std::vector<std::string> expected;
    };
    // Keywords are lower-cased pieces of at least three characters, cut at blanks and punctuation.
    // Length is counted in characters, not bytes: 合同 takes six bytes in UTF-8 but is two
    // characters and is dropped, like Re, Q3 and ok. From fourteen pieces the first twelve are
    // kept, and equal ones are not merged.
    const std::vector<Case> cases = {
        {"short chunks dropped", "Re: Q3 budget-Review, 2024!", {"budget", "review", "2024"}},
        {"CJK run is one chunk", "关于合同审批的通知 ok", {"关于合同审批的通知"}},
        {"two CJK characters are too short", "合同", {}},
        {"first twelve", "aaa bbb ccc ddd eee fff ggg hhh iii jjj kkk lll mmm nnn",
         {"aaa", "bbb", "ccc", "ddd", "eee", "fff", "ggg", "hhh", "iii", "jjj", "kkk", "lll"}},
        {"repeats kept", "ABC abc", {"abc", "abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(subject_keywords(c.subject), c.expected);
    }
}

// The level numbers do not simply rise with access: a sanitized summary maps to S2, below the
// header's S3. A mapping by position would therefore be wrong.
TEST(CoreHelpers, PrivacyLevelPerAccessLevel) {
    EXPECT_EQ(privacy_level_for(HarnessAccessLevel::Metadata), PrivacyLevel::S1Rules);
    EXPECT_EQ(privacy_level_for(HarnessAccessLevel::Header), PrivacyLevel::S3MailHeader);
    EXPECT_EQ(privacy_level_for(HarnessAccessLevel::SanitizedSummary), PrivacyLevel::S2Memory);
    EXPECT_EQ(privacy_level_for(HarnessAccessLevel::Body), PrivacyLevel::S4MailBody);
    EXPECT_EQ(privacy_level_for(HarnessAccessLevel::Attachment), PrivacyLevel::S5Attachment);
}

// Pins the serialized text as well as the hash. The hash alone would say that something changed;
// the text shows which field, its order or its null handling did. A change here also means that
// fingerprints stored earlier no longer match.
TEST(CoreHelpers, GoldenFingerprints) {
    ClassificationFingerprint cls;
    cls.event_id = "event_1";
    cls.message_uid = "42";
    cls.subject = "合同";
    cls.sender = "li@partner.com";
    // The mail body enters as a hash, so the serialized fingerprint does not contain its text.
    cls.body_text_hash = hash_text("正文");
    // The data hash is taken over the image string exactly as it is held, which is why the
    // expected text can use hash_text on the same four letters.
    cls.image_hashes = {hash_image(MailImage{"img1", std::nullopt, "image/png", "AAAA"})};
    cls.retrieved_memory_ids = {"memory_1"};
    cls.focus_project_refs = {FocusFingerprintRef{"focus_1", ts("2025-03-01T08:30:00Z")}};

    // The confidence is a 32-bit float and has to be written as 0.8. Widened to a double first, it
    // would print extra digits and change the hash.
    MemoryCandidateFingerprint candidates{
        "event_1", "run_1", {MemoryCandidateDraft{MemoryKind::Todo, "付款", "月底", ProposedMemoryAction::CreateTask, 0.8f}}};

    struct Case {
        std::string name;
        CoreResult<std::string> text;
        CoreResult<std::string> hash;
        std::string expected_text;
        std::string expected_hash;
    };
    const std::vector<Case> cases = {
        {"retrieval",
         record_to_text(MemoryRetrievalFingerprint{"event_1", "mbx", "li@partner.com", "partner.com", {"budget"}}),
         harness::fingerprint(MemoryRetrievalFingerprint{"event_1", "mbx", "li@partner.com", "partner.com", {"budget"}}),
         R"({"event_id":"event_1","mailbox_id":"mbx","sender":"li@partner.com","domain":"partner.com","subject_keywords":["budget"]})",
         "cd9dc1f3afba2eb9ac348296ba6cc00a23010d28c12f7484004675969bcb8360"},
        {"classification", record_to_text(cls), harness::fingerprint(cls),
         R"({"event_id":"event_1","message_uid":"42","message_id":null,"subject":"合同","sender":"li@partner.com",)"
         R"("body_text_hash":")" + hash_text("正文") + R"(","sanitized_preview_hash":null,)"
         R"("image_hashes":[{"id":"img1","filename":null,"mime_type":"image/png","data_hash":")" + hash_text("AAAA") +
             R"("}],"retrieved_memory_ids":["memory_1"],)"
             R"("focus_project_refs":[{"id":"focus_1","updated_at":"2025-03-01T08:30:00Z"}]})",
         "49b9c2301b9b87a72128a5218475d44356bd34bcb39ef341f388a0478dbacd46"},
        {"action", record_to_text(ActionExtractionFingerprint{"event_1", ""}),
         harness::fingerprint(ActionExtractionFingerprint{"event_1", ""}),
         R"({"event_id":"event_1","classification_run_id":""})", "51ac6b658fdfce565cd59336366cdf7d891e59cf7447ae17e9cbd75cd8010b5e"},
        {"reminder", record_to_text(ReminderFingerprint{"event_1", ReminderChannel::System}),
         harness::fingerprint(ReminderFingerprint{"event_1", ReminderChannel::System}),
         R"({"event_id":"event_1","channel":"system"})", "036962efc40b8d22504ef8319a2b13578d93dce1c0ca77ef391d3499343b4e85"},
        {"candidates", record_to_text(candidates), harness::fingerprint(candidates),
         R"({"event_id":"event_1","source_run_id":"run_1","drafts":[{"kind":"todo","title":"付款","summary":"月底",)"
         R"("proposed_action":"create_task","confidence":0.8}]})",
         "3f162f9fd4c62c2490ba24c60dd1fb091a5d134b80e48aa6c433477f3b379eae"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both results may hold an error, so this has to pass before they are dereferenced.
        ASSERT_TRUE(c.text && c.hash);
        EXPECT_EQ(*c.text, c.expected_text);
        EXPECT_EQ(*c.hash, c.expected_hash);
    }
}

// The references are sorted, so the order in which projects are read cannot change the fingerprint
// of the same set.
TEST(CoreHelpers, FocusRefsSortedById) {
    FocusProject b;
    b.id = "focus_b";
    FocusProject a;
    a.id = "focus_a";
    std::vector<FocusProject> projects = {b, a};
    auto refs = focus_fingerprint_refs(projects);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].id, "focus_a");
}

TEST(CoreConstruction, FailedMigrationBuildsNothing) {
    TempDir dir;
    auto store = std::make_shared<FaultyStorage>(std::shared_ptr<CoreStorage>(open_store(dir.path() / "db.sqlite3")));
    // Armed after open_store has finished, so the fault hits the migration that PelCore::create
    // runs and not the opening of the database.
    store->fail("run_migrations");
    // Just enough of a classifier to call create. Its own error text differs from the injected
    // one, so the message checked below can come from the store alone.
    struct NoClassifier final : ImportanceClassifier {
        CoreResult<ClassificationResult> classify(const ClassificationInput&) const override {
            return std::unexpected(CoreError::classification("unused"));
        }
        std::string_view provider_name() const override { return "none"; }
        std::string model_label(const ClassificationInput&) const override { return "none"; }
        bool uses_remote_ai() const override { return false; }
    };
    auto core = PelCore::create(store, std::make_shared<NoClassifier>(), CoreConfig{});
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().display(), "storage error: injected failure");
}

}  // namespace
}  // namespace pellora::core
