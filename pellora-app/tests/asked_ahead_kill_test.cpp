// The classification answers a sync round asks before its batch, against the real dovecot: each answer
// is stored as its run the moment it comes, so a process killed before the batch commits costs no call
// that had come back, and a round killed again and again still gets through its mail.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>

#include "harness_service.hpp"
#include "imap_test_support.hpp"
#include "mime_fixtures.hpp"
#include "pel_core.hpp"
#include "peers.hpp"
#include "rule.hpp"
#include "service/core/util.hpp"
#include "service/mail/imap_fetch.hpp"
#include "service_test_support.hpp"
#include "storage/sqlite.hpp"

namespace pellora::app {
namespace {

std::string budget_mail(int n) {
    return testing::crlf(fmt::format(
        "From: Boss <boss@example.org>\nTo: me@example.org\nSubject: 预算{0}号\nMessage-ID: <ahead{0}@x>\n"
        "Date: Tue, 03 Mar 2026 10:00:00 +0800\nContent-Type: text/plain; charset=utf-8\n\n请确认预算{0}号。\n",
        n));
}

// The model a rule sends every mail to. It counts its calls; at call `stop_at` (when set) it tells the
// test through `ready` and waits on `hold` for the kill, so the kill lands while that call is out.
class StoppingModel final : public core::ImportanceClassifier {
public:
    mutable std::atomic<int> calls = 0;
    int stop_at = 0;
    int ready = -1;
    int hold = -1;
    core::CoreResult<core::ClassificationResult> classify(const core::ClassificationInput&) const override {
        if (++calls == stop_at) {
            char c = 'k';
            if (write(ready, &c, 1) != 1) _exit(3);
            (void)read(hold, &c, 1);  // never answered: the kill comes first
            _exit(4);
        }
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
    std::shared_ptr<StoppingModel> model = std::make_shared<StoppingModel>();
    std::unique_ptr<core::PelCore> core;

    explicit Engine(const std::filesystem::path& file) {
        auto opened = core::SqliteStorage::open(file);
        if (!opened) throw std::runtime_error(opened.error().display());
        store = std::shared_ptr<core::CoreStorage>(std::move(*opened));
        auto made = core::PelCore::create(store, model, core::CoreConfig{});
        if (!made) throw std::runtime_error(made.error().display());
        core = std::make_unique<core::PelCore>(std::move(*made));
        // As the application's start does.
        if (!core->harness().close_interrupted_runs()) throw std::runtime_error("closing runs failed");
    }
};

// One sync round as the service runs it: the intake, the round's triage with its answers asked ahead
// (no batch open), then one batch with the round's mail and the cursor.
std::expected<void, std::string> sync_round(Engine& engine, const std::string& account_id) {
    auto stored = engine.store->get_mailbox_account(account_id);
    if (!stored || !*stored) return std::unexpected(std::string("account missing"));
    core::MailboxAccount account = **stored;
    core::InMemoryCredentialStore credentials;
    auto intake = fetch_imap_messages(account, std::nullopt, {}, credentials);
    if (!intake) return std::unexpected(intake.error());
    auto fetcher = StaticBodyFetcher::from_intake(intake->messages);
    NoBodies accessor;
    std::vector<core::MailHeader> headers;
    for (const auto& m : intake->messages) headers.push_back(m.header);
    auto prepared = engine.core->prepare_headers(headers, fetcher, true);
    auto batch = engine.store->write_batch([&]() -> core::CoreResult<void> {
        engine.core->store_prepared_events(prepared);
        for (auto& p : prepared) {
            if (!p) return std::unexpected(p.error());
            auto out = engine.core->store_prepared_header(std::move(*p), accessor);
            if (!out) return std::unexpected(out.error());
        }
        advance_uid_cursor(account, *intake);
        account.updated_at = core::time::now();
        return engine.store->upsert_mailbox_account(account);
    });
    if (!batch) return std::unexpected(batch.error().display());
    return {};
}

// What a child's round came to: killed while its call `stop_at` was out, or through, with its calls.
struct ChildRound {
    bool killed = false;
    int calls = 0;
};

// Runs a round in a child whose model stops at its call `stop_at`, and kills the child there. A child
// whose round needs fewer calls ends by itself and says how many it made in its exit code.
std::optional<ChildRound> round_killed_at_call(const std::filesystem::path& file, const std::string& account_id,
                                               int stop_at) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        close(ready[0]);
        close(hold[1]);
        try {
            Engine engine(file);
            engine.model->stop_at = stop_at;
            engine.model->ready = ready[1];
            engine.model->hold = hold[0];
            if (sync_round(engine, account_id)) _exit(10 + engine.model->calls.load());
        } catch (...) {
        }
        _exit(2);
    }
    close(ready[1]);
    close(hold[0]);
    char c = 0;
    const bool reached = read(ready[0], &c, 1) == 1;  // end of file: the child ended by itself
    if (reached) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(hold[1]);
    if (reached && WIFSIGNALED(status)) return ChildRound{true, stop_at};
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 10) return ChildRound{false, WEXITSTATUS(status) - 10};
    return std::nullopt;
}

struct RunCounts {
    std::map<std::string, int> succeeded;  // classification runs by event
    int interrupted = 0;
    int open = 0;
};

RunCounts classification_runs(core::CoreStorage& store) {
    RunCounts out;
    const auto runs = store.list_harness_runs(std::nullopt).value();
    for (const auto& r : runs) {
        if (r.task_type != core::HarnessTaskType::ClassifyImportance) continue;
        if (r.status == core::HarnessRunStatus::Succeeded) ++out.succeeded[r.event_id];
        if (r.status == core::HarnessRunStatus::Failed && r.error_code == std::string(core::kInterruptedRunCode))
            ++out.interrupted;
        if (r.status == core::HarnessRunStatus::Queued || r.status == core::HarnessRunStatus::Running) ++out.open;
    }
    return out;
}

class AskedAhead : public ::testing::Test {
protected:
    void SetUp() override {
        PELLORA_REQUIRE_IMAP();
        user_ = testing::new_imap_user();
        account_ = testing::imap_account(user_);
        file_ = db_.path();
        Engine engine(file_);
        ASSERT_TRUE(engine.store->upsert_mailbox_account(account_));
        ASSERT_TRUE(engine.store->save_mail_rule(core::MailRule::with_predicate(
            core::RuleType::SenderDomain, "example.org", {}, core::RuleAction::AiJudge, 10)));
    }

    void seed(int from, int to) {
        std::vector<std::string> mails;
        for (int n = from; n <= to; ++n) mails.push_back(budget_mail(n));
        testing::seed(account_, mails);
    }

    // Every mail stored once, decided, with exactly one succeeded classification run; no run open.
    void expect_whole(core::CoreStorage& store, int mails) {
        const auto events = store.list_mail_events().value();
        const auto runs = classification_runs(store);
        std::set<std::string> uids;
        for (const auto& e : events) {
            SCOPED_TRACE(e.subject);
            uids.insert(e.message_uid);
            EXPECT_EQ(e.decision, core::MailDecision::Normal);
            EXPECT_EQ(runs.succeeded.count(e.id) ? runs.succeeded.at(e.id) : 0, 1);
        }
        EXPECT_EQ(events.size(), static_cast<size_t>(mails));
        EXPECT_EQ(uids.size(), events.size()) << "a mail was stored twice";
        EXPECT_EQ(runs.succeeded.size(), events.size()) << "a classification run without its mail";
        EXPECT_EQ(runs.open, 0);
        // No answer is left on a run once its mail holds it.
        for (const auto& e : events) {
            const auto of_event = store.list_harness_runs_for_event(e.id).value();
            for (const auto& r : of_event) EXPECT_FALSE(store.get_harness_run_output(r.id).value()) << r.id;
        }
    }

    testing::ImapUser user_;
    core::MailboxAccount account_;
    testing::TempDb db_;
    std::filesystem::path file_;
};

TEST_F(AskedAhead, ARoundKilledWithItsAnswersInAsksNoneAgain) {
    // Killed while the last mail's call is out: every answer but that one had come back.
    constexpr int kMails = 12;
    seed(1, kMails);
    auto killed = round_killed_at_call(file_, account_.id, kMails);
    ASSERT_TRUE(killed && killed->killed) << "the child never reached its last call";

    Engine engine(file_);
    EXPECT_TRUE(engine.store->list_mail_events().value().empty()) << "the killed round stored mail";
    const auto before = classification_runs(*engine.store);
    int answered = 0;
    for (const auto& [event, n] : before.succeeded) answered += n;
    EXPECT_EQ(answered, kMails - 1) << "an answer that came back was not stored as its run";
    EXPECT_EQ(before.interrupted, 1) << "the call the kill cut short is recorded";
    for (const auto& [event, n] : before.succeeded) {
        const auto runs = engine.store->list_harness_runs_for_event(event).value();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].cost.model_used, "counting-model") << "the answer's run is stored without its price";
        EXPECT_TRUE(engine.store->get_harness_run_output(runs[0].id).value()) << "the answer is not kept";
    }

    ASSERT_TRUE(sync_round(engine, account_.id)) << "the next round failed";
    EXPECT_EQ(engine.model->calls.load(), 1) << "an answer that had come back was asked for again";
    expect_whole(*engine.store, kMails);
}

TEST_F(AskedAhead, ARoundKilledAgainAndAgainGetsThroughItsMail) {
    // Each child is killed at its fifth call: four answers come back per child and are kept, and new
    // mail comes between the kills. A round that started over each time would never store a mail.
    constexpr int kStopAt = 5;
    int mails = 16;
    seed(1, mails);
    int kills = 0;
    int calls = 0;
    for (int child = 0; child < 12; ++child) {
        auto round = round_killed_at_call(file_, account_.id, kStopAt);
        ASSERT_TRUE(round) << "child " << child << " neither reached its call nor got through";
        calls += round->calls;
        if (!round->killed) break;
        ++kills;
        if (kills % 2 == 0) {
            seed(mails + 1, mails + 2);
            mails += 2;
        }
    }
    EXPECT_GE(kills, 3);
    EXPECT_LT(kills, 12) << "the killed rounds made no progress";

    Engine engine(file_);
    EXPECT_EQ(classification_runs(*engine.store).interrupted, kills) << "each kill cut one call short";
    ASSERT_TRUE(sync_round(engine, account_.id));
    calls += engine.model->calls.load();
    // Each mail's call made once, and once more only where a kill cut it short.
    EXPECT_EQ(calls, mails + kills);
    expect_whole(*engine.store, mails);
    std::cout << fmt::format("asked-ahead kill loop: {} kills, {} mails, {} calls, {} repeated (each cut short "
                             "by its kill)\n",
                             kills, mails, calls, calls - mails);
}

}  // namespace
}  // namespace pellora::app
