// A sync round as one write batch, against the real dovecot: a process killed in the middle of the round
// leaves the store's mail as it was before the round, and the next sync takes every mail exactly once.
// Every mail goes to the model, which is asked before the batch opens, never inside it; its answers are
// kept with their runs, so the next sync asks it nothing again.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "harness_service.hpp"
#include "pel_core.hpp"
#include "fake_openai_server.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "service_test_support.hpp"
#include "rule.hpp"
#include "imap_test_support.hpp"
#include "mime_fixtures.hpp"
#include "peers.hpp"
#include "service/mail/imap_fetch.hpp"
#include "storage/sqlite.hpp"
#include "storage/sqlite_codec.hpp"
#include "storage/sqlite_db.hpp"

namespace pellora::app {
namespace {

constexpr int kMessages = 30;
constexpr int kKilledAfter = 12;  // mails processed inside the round before the kill

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellora-sync-kill-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string message(int n) {
    return testing::crlf(fmt::format(
        "From: s{0}@example.org\nTo: r@example.org\nSubject: round message {0}\nMessage-ID: <round{0}@x>\n"
        "Date: Mon, 02 Mar 2026 08:00:00 +0000\n\nbody {0}\n",
        n));
}

// The model a rule sends every mail of the round to: it answers at once and counts its calls, and it
// must never be asked while the round's batch is open.
class CountingModel final : public core::ImportanceClassifier {
public:
    std::atomic<int>* calls = nullptr;
    std::atomic<bool>* in_batch = nullptr;
    core::CoreResult<core::ClassificationResult> classify(const core::ClassificationInput&) const override {
        if (in_batch != nullptr && in_batch->load())
            return std::unexpected(core::CoreError::classification("the model was asked inside the batch"));
        if (calls != nullptr) ++*calls;
        core::ClassificationResult r;
        r.importance = core::Importance::Normal;
        r.score = 0.3f;
        r.reason = "例行邮件";
        return r;
    }
    std::string_view provider_name() const override { return "counting"; }
    std::string model_label(const core::ClassificationInput&) const override { return "counting-model"; }
    bool uses_remote_ai() const override { return false; }
};

class NoBodies final : public core::MailBodyAccessor {
public:
    core::CoreResult<std::optional<core::MailBodyView>> view(std::string_view, core::HarnessAccessLevel) override {
        return std::optional<core::MailBodyView>();
    }
};

struct Engine {
    std::shared_ptr<core::CoreStorage> store;
    std::unique_ptr<core::PelCore> core;
    std::atomic<int> model_calls = 0;
    std::atomic<bool> in_batch = false;

    explicit Engine(const std::filesystem::path& file) {
        auto opened = core::SqliteStorage::open(file);
        if (!opened) throw std::runtime_error(opened.error().display());
        store = std::shared_ptr<core::CoreStorage>(std::move(*opened));
        auto model = std::make_shared<CountingModel>();
        model->calls = &model_calls;
        model->in_batch = &in_batch;
        auto made = core::PelCore::create(store, model, core::CoreConfig{});
        if (!made) throw std::runtime_error(made.error().display());
        core = std::make_unique<core::PelCore>(std::move(*made));
    }
};

// One sync round as the service runs it: the intake is fetched first (no store lock held over the
// network), then each mail is prepared and judged by the model with no batch open, then the round's mail,
// the cursor move and the account save are written in one batch. `after_each` runs after every stored
// mail inside the batch. The number of mails that were new.
std::expected<int, std::string> sync_round(Engine& engine, const std::string& account_id,
                                           const std::function<void(int)>& after_each = {}) {
    auto stored = engine.store->get_mailbox_account(account_id);
    if (!stored || !*stored) return std::unexpected(std::string("account missing"));
    core::MailboxAccount account = **stored;
    core::InMemoryCredentialStore credentials;
    auto intake = fetch_imap_messages(account, std::nullopt, {}, credentials);
    if (!intake) return std::unexpected(intake.error());
    auto fetcher = StaticBodyFetcher::from_intake(intake->messages);
    NoBodies accessor;
    std::vector<core::PreparedHeader> prepared;
    for (const auto& m : intake->messages) {
        auto p = engine.core->prepare_header(m.header, fetcher, true);
        if (!p) return std::unexpected(p.error().display());
        prepared.push_back(std::move(*p));
    }
    int fresh = 0;
    auto batch = engine.store->write_batch([&]() -> core::CoreResult<void> {
        engine.in_batch = true;
        int processed = 0;
        for (auto& p : prepared) {
            auto out = engine.core->store_prepared_header(std::move(p), accessor);
            if (!out) return std::unexpected(out.error());
            if (!out->duplicate) ++fresh;
            if (after_each) after_each(++processed);
        }
        advance_uid_cursor(account, *intake);
        account.updated_at = core::time::now();
        engine.in_batch = false;
        return engine.store->upsert_mailbox_account(account);
    });
    if (!batch) return std::unexpected(batch.error().display());
    return fresh;
}

// Every stored event's UID, with repeats kept.
std::multiset<std::string> stored_uids(core::CoreStorage& store) {
    std::multiset<std::string> out;
    const auto events = store.list_mail_events().value();
    for (const auto& e : events) out.insert(e.message_uid);
    return out;
}

TEST(SyncRoundBatch, AKillInTheMiddleOfARoundLosesNoMailAndImportsNoneTwice) {
    PELLORA_REQUIRE_IMAP();
    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    std::vector<std::string> messages;
    for (int i = 1; i <= kMessages; ++i) messages.push_back(message(i));
    testing::seed(account, messages);

    TempDir dir;
    const auto file = dir.path() / "pellora.sqlite3";
    {
        Engine engine(file);
        ASSERT_TRUE(engine.store->upsert_mailbox_account(account));
        // Every mail of the round goes to the model.
        ASSERT_TRUE(engine.store->save_mail_rule(core::MailRule::with_predicate(
            core::RuleType::SenderDomain, "example.org", {}, core::RuleAction::AiJudge, 10)));
    }

    // The child runs a round and stops inside its batch; the parent kills it there.
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(hold[1]);
        try {
            Engine engine(file);
            (void)sync_round(engine, account.id, [&](int processed) {
                if (processed != kKilledAfter) return;
                char c = 'k';
                if (write(ready[1], &c, 1) != 1) _exit(3);
                (void)read(hold[0], &c, 1);  // never answered: the kill comes first
                _exit(4);
            });
        } catch (...) {
        }
        _exit(2);  // the round ended without reaching the kill point
    }
    close(ready[1]);
    close(hold[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the child never reached the middle of its round";
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(ready[0]);
    close(hold[1]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    Engine engine(file);
    // Nothing of the cut round's mail is stored: no event, no audit entry but those of the answers' runs,
    // the cursor where it was.
    EXPECT_TRUE(stored_uids(*engine.store).empty());
    const auto entries = engine.store->list_audit_logs(100).value();
    EXPECT_EQ(entries.size(), static_cast<size_t>(kMessages));
    for (const auto& e : entries) EXPECT_EQ(e.target_type, core::AuditTargetType::HarnessRun);
    EXPECT_EQ(engine.store->get_mailbox_account(account.id).value().value().last_seen_uid, std::nullopt);

    // The next sync takes the round again, whole, with the answers the cut round had: no mail goes to the
    // model again.
    auto first = sync_round(engine, account.id);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, kMessages);
    EXPECT_EQ(engine.model_calls.load(), 0);
    const auto events = engine.store->list_mail_events();
    ASSERT_TRUE(events);
    for (const auto& e : *events) {
        SCOPED_TRACE(e.message_uid);
        EXPECT_EQ(e.decision, core::MailDecision::Normal);
    }
    std::multiset<std::string> expected;
    for (int i = 1; i <= kMessages; ++i) expected.insert(std::to_string(i));
    EXPECT_EQ(stored_uids(*engine.store), expected);
    EXPECT_EQ(engine.store->get_mailbox_account(account.id).value().value().last_seen_uid,
              std::to_string(kMessages));

    // Fetched again from the start (as after a cursor that was never saved), every mail is a duplicate.
    auto stored = engine.store->get_mailbox_account(account.id).value().value();
    stored.last_seen_uid.reset();
    ASSERT_TRUE(engine.store->upsert_mailbox_account(stored));
    auto again = sync_round(engine, account.id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 0);
    EXPECT_EQ(engine.model_calls.load(), 0) << "a known mail went to the model again";
    EXPECT_EQ(stored_uids(*engine.store), expected);
}


// The whole way of new mail (sync, classification, reminder, decision extraction) through one app on a
// database file, in a child process killed with SIGKILL at random moments, over and over, with more mail
// arriving between the kills; then one last run to the end. Every mail ends with its decision, its
// reminder and its decision step, once each: a kill costs at most the work it cut short.
using test_support::chat_reply;
using test_support::FakeOpenAiServer;

std::string kill_loop_mail(int n) {
    return testing::crlf(fmt::format(
        "From: Boss <boss@example.org>\nTo: me@example.org\nSubject: 预算 {0}\nMessage-ID: <kill{0}@x>\n"
        "Date: Tue, 03 Mar 2026 10:00:00 +0800\nContent-Type: text/plain; charset=utf-8\n\n请确认预算 {0}。\n",
        n));
}

// Each process keeps the account's password in a keychain of its own, as the desktop's keychain would.
std::shared_ptr<PelApp> open_file_app(const std::filesystem::path& file, const FakeOpenAiServer& capable,
                                      const FakeOpenAiServer& fast, const core::MailboxAccount& account) {
    auto keychain = std::make_shared<core::InMemoryCredentialStore>();
    if (!keychain->put({"pellora", core::CredentialCategory::Imap, account.id}, account.credential_ref.value_or("")))
        return nullptr;
    auto app = PelApp::create({.db_path = file, .credential_store = keychain});
    if (!app) return nullptr;
    testing::use_fake_model_servers(**app, capable.base_url(), fast.base_url());
    return *app;
}

// Syncs and runs AI batches until nothing is left: what the tick does, without the rest of it.
void run_to_the_end(PelApp& app, const std::string& account_id) {
    for (int i = 0; i < 20; ++i) {
        auto synced = app.sync_mailbox_account_with_progress(account_id, service::noop_progress());
        auto done = app.process_unprocessed_with_ai_with_progress(PelApp::noop_ai_progress());
        const bool idle = synced && synced->ok && synced->fetched == 0 && done && *done == 0 &&
                          PelApp::count_unprocessed_mail_events(*app.storage()).value_or(1) == 0;
        if (idle) return;
    }
}

// The store of a kill loop: the account, a rule that sends its mail to the model, and its one mail taken.
// That first mail sets the cursor, so that every later mail is taken (a sync without a cursor takes only
// the newest 50).
void prepare_kill_store(const std::filesystem::path& file, const FakeOpenAiServer& capable,
                        const FakeOpenAiServer& fast, const core::MailboxAccount& account) {
    auto app = open_file_app(file, capable, fast, account);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->storage()->upsert_mailbox_account(account));
    ASSERT_TRUE(app->storage()->save_mail_rule(core::MailRule::with_predicate(
        core::RuleType::SenderDomain, "example.org", {}, core::RuleAction::AiJudge, 10)));
    run_to_the_end(*app, account.id);
    ASSERT_EQ(app->storage()->get_mailbox_account(account.id).value().value().last_seen_uid, "1");
}

// Runs the app to the end in a child process killed with SIGKILL at a random moment (10 ms to
// `latest_ms`), until `kills_wanted` children met the kill (at most three times as many tries);
// `between` runs after each child. How many children the kill met.
int kill_children(const std::filesystem::path& file, const FakeOpenAiServer& capable, const FakeOpenAiServer& fast,
                  const core::MailboxAccount& account, int kills_wanted, unsigned seed, int latest_ms,
                  const std::function<void()>& between) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(10, latest_ms);
    int kills = 0;
    for (int attempt = 0; kills < kills_wanted && attempt < kills_wanted * 3; ++attempt) {
        const pid_t child = fork();
        if (child < 0) {
            ADD_FAILURE() << "fork failed";
            break;
        }
        if (child == 0) {
            try {
                auto app = open_file_app(file, capable, fast, account);
                if (app) run_to_the_end(*app, account.id);
            } catch (...) {
            }
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        kill(child, SIGKILL);
        int status = 0;
        if (waitpid(child, &status, 0) != child) {
            ADD_FAILURE() << "waitpid failed";
            break;
        }
        if (WIFSIGNALED(status)) ++kills;
        between();
    }
    return kills;
}

TEST(FollowUpKill, RandomKillsDuringSyncsAndBatchesLeaveNoMailWithoutItsSteps) {
    PELLORA_REQUIRE_IMAP();
    const char* kills_env = std::getenv("PELLORA_KILL_LOOP_KILLS");
    const int kills_wanted = kills_env ? std::atoi(kills_env) : 12;
    constexpr int kFirstMails = 20;
    constexpr int kMailsPerKill = 3;

    FakeOpenAiServer capable;
    FakeOpenAiServer fast;
    auto important = chat_reply(R"({"importance":"important","score":0.8,"reason":"需要确认预算"})");
    important.delay = std::chrono::milliseconds(40);
    capable.set_fallback(important);
    auto no_decision = chat_reply(R"({"is_decision_request":false})");
    no_decision.delay = std::chrono::milliseconds(20);
    fast.set_fallback(no_decision);

    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    int mails = 1;
    testing::seed(account, {kill_loop_mail(1)});
    testing::TempDb db;
    ASSERT_NO_FATAL_FAILURE(prepare_kill_store(db.path(), capable, fast, account));
    std::vector<std::string> first;
    for (; mails < kFirstMails; ++mails) first.push_back(kill_loop_mail(mails + 1));
    testing::seed(account, first);

    const int kills = kill_children(db.path(), capable, fast, account, kills_wanted, 50, 1500, [&] {
        // New mail comes in between the runs.
        std::vector<std::string> more;
        for (int i = 0; i < kMailsPerKill; ++i) more.push_back(kill_loop_mail(++mails));
        testing::seed(account, more);
    });
    ASSERT_EQ(kills, kills_wanted) << "the children ended before the kill";

    auto app = open_file_app(db.path(), capable, fast, account);
    ASSERT_TRUE(app);
    run_to_the_end(*app, account.id);

    auto& store = *app->storage();
    const auto events = store.list_mail_events().value();
    std::map<std::string, int> reminders;
    const auto listed_r = store.list_reminder_tasks().value();
    for (const auto& r : listed_r) ++reminders[r.event_id];
    std::map<std::string, int> decision_steps;
    const auto succeeded = store.list_harness_runs(core::HarnessRunStatus::Succeeded).value();
    for (const auto& r : succeeded)
        if (r.task_type == core::HarnessTaskType::ExtractDecisionItem) ++decision_steps[r.event_id];
    int without_steps = 0;
    std::set<std::string> uids;
    for (const auto& e : events) {
        SCOPED_TRACE(e.subject);
        uids.insert(e.message_uid);
        const bool whole = e.decision == core::MailDecision::Important && e.ai_processed_at.has_value() &&
                           reminders[e.id] == 1 && decision_steps[e.id] >= 1;
        if (!whole) ++without_steps;
        EXPECT_TRUE(whole) << "decision " << core::enum_text(e.decision) << ", reminders " << reminders[e.id]
                           << ", decision steps " << decision_steps[e.id];
    }
    EXPECT_EQ(events.size(), static_cast<size_t>(mails));
    EXPECT_EQ(uids.size(), events.size()) << "a mail was stored twice";
    EXPECT_EQ(without_steps, 0);
    std::cout << fmt::format("kill loop: {} kills, {} mails, {} without their steps\n", kills, mails, without_steps);
}


// The same kills with a decision model that finds a decision in every mail: each mail ends with exactly
// one decision item from exactly one succeeded decision run, no run stays queued or running, and the
// decision model is asked about a mail again only where a kill cut its earlier call short.
std::string decision_mail(int n) {
    return testing::crlf(fmt::format(
        "From: Boss <boss@example.org>\nTo: me@example.org\nSubject: 请批准方案{0}号\nMessage-ID: <decide{0}@x>\n"
        "Date: Tue, 03 Mar 2026 10:00:00 +0800\nContent-Type: text/plain; charset=utf-8\n\n请在周五前批准方案{0}号。\n",
        n));
}

// How often each mail (by its number) was sent to the model.
std::map<int, int> calls_per_mail(const FakeOpenAiServer& server, int mails) {
    std::map<int, int> calls;
    const auto requests = server.requests();
    for (const auto& r : requests)
        for (int n = 1; n <= mails; ++n)
            if (r.body.find(fmt::format("方案{}号", n)) != std::string::npos) {
                ++calls[n];
                break;
            }
    return calls;
}

// What a kill left in the file, read straight from it as another process would: opening a store between
// the kills would migrate the file again, work the next child's start does anyway.
std::set<std::string> kill_loop_open_run_ids(const std::filesystem::path& file) {
    std::set<std::string> out;
    auto db = core::sqlite::Database::open(file.native(), 5000);
    EXPECT_TRUE(db) << db.error().display();
    if (!db) return out;
    for (const auto status : {core::HarnessRunStatus::Queued, core::HarnessRunStatus::Running}) {
        auto stmt = db->prepare("SELECT id FROM harness_run WHERE status = ?1");
        EXPECT_TRUE(stmt) << stmt.error().display();
        if (!stmt) return out;
        stmt->bind(1, core::sqlite_codec::json_key(status).value());
        while (stmt->step().value_or(false)) out.insert(std::string(stmt->column_text(0)));
    }
    return out;
}

size_t kill_loop_stored_mails(const std::filesystem::path& file) {
    auto db = core::sqlite::Database::open(file.native(), 5000);
    EXPECT_TRUE(db) << db.error().display();
    if (!db) return 0;
    auto stmt = db->prepare("SELECT count(*) FROM mail_event");
    EXPECT_TRUE(stmt) << stmt.error().display();
    if (!stmt || !stmt->step().value_or(false)) return 0;
    return static_cast<size_t>(stmt->column_int64(0));
}

size_t open_runs(core::CoreStorage& store) {
    return store.list_harness_runs(core::HarnessRunStatus::Queued).value().size() +
           store.list_harness_runs(core::HarnessRunStatus::Running).value().size();
}

TEST(DecisionKill, RandomKillsLeaveEveryMailWithOneDecisionItemAndNoRunOpen) {
    PELLORA_REQUIRE_IMAP();
    const char* kills_env = std::getenv("PELLORA_KILL_LOOP_KILLS");
    const int kills_wanted = kills_env ? std::atoi(kills_env) : 12;
    constexpr int kFirstMails = 12;
    constexpr int kMailsPerKill = 3;

    FakeOpenAiServer capable;
    FakeOpenAiServer fast;
    auto important = chat_reply(R"({"importance":"important","score":0.8,"reason":"需要批准"})");
    important.delay = std::chrono::milliseconds(30);
    capable.set_fallback(important);
    nlohmann::json decision = {{"is_decision_request", true}, {"ask_text", "批准方案"},
                               {"urgency", "normal"},         {"deadline", nullptr},
                               {"deadline_source", nullptr},  {"deadline_focus_id", nullptr},
                               {"evidence_excerpt", "请在周五前批准方案"}};
    auto decides = chat_reply(decision.dump());
    decides.delay = std::chrono::milliseconds(60);
    fast.set_fallback(decides);

    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    int mails = 1;
    testing::seed(account, {decision_mail(1)});
    testing::TempDb db;
    ASSERT_NO_FATAL_FAILURE(prepare_kill_store(db.path(), capable, fast, account));
    std::vector<std::string> first;
    for (; mails < kFirstMails; ++mails) first.push_back(decision_mail(mails + 1));
    testing::seed(account, first);

    std::set<std::string> left_open;  // runs a kill left queued or running, before a start closed them
    const int kills = kill_children(db.path(), capable, fast, account, kills_wanted, 61, 1200, [&] {
        left_open.merge(kill_loop_open_run_ids(db.path()));
        std::vector<std::string> more;
        for (int i = 0; i < kMailsPerKill; ++i) more.push_back(decision_mail(++mails));
        testing::seed(account, more);
    });
    ASSERT_EQ(kills, kills_wanted) << "the children ended before the kill";

    auto app = open_file_app(db.path(), capable, fast, account);
    ASSERT_TRUE(app);
    auto& store = *app->storage();
    EXPECT_EQ(open_runs(store), 0u) << "the start left an interrupted run open";
    run_to_the_end(*app, account.id);
    EXPECT_EQ(open_runs(store), 0u);

    const auto events = store.list_mail_events().value();
    std::map<std::string, int> items;
    const auto listed_items = store.list_decision_items(std::nullopt).value();
    for (const auto& item : listed_items) ++items[item.event_id];
    std::map<std::string, int> decision_runs;
    const auto succeeded = store.list_harness_runs(core::HarnessRunStatus::Succeeded).value();
    for (const auto& r : succeeded)
        if (r.task_type == core::HarnessTaskType::ExtractDecisionItem) ++decision_runs[r.event_id];
    int without_item = 0;
    for (const auto& e : events) {
        SCOPED_TRACE(e.subject);
        EXPECT_TRUE(e.ai_processed_at.has_value());
        EXPECT_EQ(items[e.id], 1);
        EXPECT_EQ(decision_runs[e.id], 1) << "a decision step ran whole twice, or never";
        if (items[e.id] != 1) ++without_item;
    }
    EXPECT_EQ(events.size(), static_cast<size_t>(mails));
    EXPECT_EQ(without_item, 0);

    // A mail goes to the decision model again only after a kill cut its call short: each repeat has a run
    // of the mail's decision step that a kill left open and the next start closed as interrupted. One
    // call is in flight at a time, so a kill cuts at most one.
    std::map<std::string, int> interrupted;
    const auto failed = store.list_harness_runs(core::HarnessRunStatus::Failed).value();
    for (const auto& r : failed)
        if (r.task_type == core::HarnessTaskType::ExtractDecisionItem &&
            r.error_code == std::string(core::kInterruptedRunCode))
            ++interrupted[r.event_id];
    std::map<int, std::string> event_of;
    for (const auto& e : events)
        for (int n = 1; n <= mails; ++n)
            if (e.subject == fmt::format("请批准方案{}号", n)) event_of[n] = e.id;
    int decision_repeats = 0;
    for (const auto& [n, calls] : calls_per_mail(fast, mails)) {
        SCOPED_TRACE(n);
        decision_repeats += calls - 1;
        EXPECT_LE(calls - 1, interrupted[event_of[n]]) << "asked again though no kill cut its call short";
    }
    int classification_repeats = 0;
    for (const auto& [n, calls] : calls_per_mail(capable, mails)) classification_repeats += calls - 1;
    EXPECT_EQ(calls_per_mail(fast, mails).size(), static_cast<size_t>(mails));
    EXPECT_LE(decision_repeats, kills);
    std::cout << fmt::format(
        "decision kill loop: {} kills, {} mails, {} items, {} decision repeats, {} classification repeats, "
        "{} runs left open by kills (closed at the next start), {} left running\n",
        kills, mails, items.size(), decision_repeats, classification_repeats, left_open.size(), open_runs(store));
}


// Kills at random moments of rounds whose classification takes about as long as a child is given, with
// new mail between the kills. The answers are kept as they come, so a mail goes to the classification
// model again only where a kill cut a call short (a run the next start closed as interrupted), and every
// mail ends with exactly one classification run.
TEST(ClassificationKill, RoundsKilledBeforeTheirBatchKeepTheirAnswersAndGetThrough) {
    PELLORA_REQUIRE_IMAP();
    constexpr int kFirstMails = 16;
    constexpr int kMailsPerKill = 2;
    constexpr int kKills = 8;

    FakeOpenAiServer capable;
    FakeOpenAiServer fast;
    auto normal = chat_reply(R"({"importance":"normal","score":0.3,"reason":"例行邮件"})");
    normal.delay = std::chrono::milliseconds(60);
    capable.set_fallback(normal);
    fast.set_fallback(chat_reply(R"({"is_decision_request":false})"));

    auto user = testing::new_imap_user();
    auto account = testing::imap_account(user);
    int mails = 1;
    testing::seed(account, {decision_mail(1)});
    testing::TempDb db;
    ASSERT_NO_FATAL_FAILURE(prepare_kill_store(db.path(), capable, fast, account));
    std::vector<std::string> first;
    for (; mails < kFirstMails; ++mails) first.push_back(decision_mail(mails + 1));
    testing::seed(account, first);

    std::vector<size_t> stored_after_kill;
    const int kills = kill_children(db.path(), capable, fast, account, kKills, 73, 900, [&] {
        stored_after_kill.push_back(kill_loop_stored_mails(db.path()));
        std::vector<std::string> more;
        for (int i = 0; i < kMailsPerKill; ++i) more.push_back(decision_mail(++mails));
        testing::seed(account, more);
    });
    ASSERT_EQ(kills, kKills) << "the children ended before the kill";

    auto app = open_file_app(db.path(), capable, fast, account);
    ASSERT_TRUE(app);
    auto& store = *app->storage();
    EXPECT_EQ(open_runs(store), 0u) << "the start left an interrupted run open";
    run_to_the_end(*app, account.id);

    const auto events = store.list_mail_events().value();
    std::map<std::string, int> classification_runs;
    int interrupted = 0;
    const auto runs = store.list_harness_runs(std::nullopt).value();
    for (const auto& r : runs) {
        if (r.task_type != core::HarnessTaskType::ClassifyImportance) continue;
        if (r.status == core::HarnessRunStatus::Succeeded) ++classification_runs[r.event_id];
        if (r.status == core::HarnessRunStatus::Failed && r.error_code == std::string(core::kInterruptedRunCode))
            ++interrupted;
    }
    for (const auto& e : events) {
        SCOPED_TRACE(e.subject);
        EXPECT_EQ(e.decision, core::MailDecision::Normal);
        EXPECT_EQ(classification_runs[e.id], 1) << "a mail without exactly one classification run";
    }
    EXPECT_EQ(events.size(), static_cast<size_t>(mails));
    int calls = 0;
    int repeats = 0;
    const auto per_mail = calls_per_mail(capable, mails);
    for (const auto& [n, made] : per_mail) {
        calls += made;
        repeats += made - 1;
    }
    EXPECT_EQ(per_mail.size(), static_cast<size_t>(mails));
    EXPECT_LE(repeats, interrupted) << "an answer that came back was asked for again";
    std::string progress;
    for (const size_t n : stored_after_kill) progress += fmt::format(" {}", n);
    std::cout << fmt::format(
        "classification kill loop: {} kills, {} mails, {} classification calls, {} repeated, {} cut short by a "
        "kill; mail stored after each kill:{}\n",
        kills, mails, calls, repeats, interrupted, progress);
}

}  // namespace
}  // namespace pellora::app
