// Triage engine throughput on a file store.
//
// BM_RulesOnlyIntake: 10,000 fetched headers through process_header with rules that decide every mail
// locally (no model step); reports headers per second.
// BM_AiJudgedMailOverhead: the engine's own cost per AI-judged mail (intake, memory retrieval, the
// classification run, follow-up steps, all their store writes and audit entries) with a classifier that
// answers at once, so the model's time is excluded. Run at 1,000 and 20,000 stored events: the time per
// mail should stay flat, because intake reads single rows and never lists the stored mail.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "pel_core.hpp"
#include "storage/sqlite.hpp"
#include "stored_body_accessor.hpp"

namespace pellora::core {
namespace {

using test_support::StoredBodyAccessor;

// Times PelCore::process_header on made-up headers against a SQLite file in a temporary directory,
// with a classifier and a body fetcher that return fixed values in place of a model and a mail
// server. A benchmark builds an Engine, saves the rules that steer its senders down the path to be
// timed, then passes headers in one by one with the fetcher and a body accessor bound to the
// engine's store. The rules have to be in the store before the first header, because the sender
// domains are chosen to meet or miss them.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellora-bench-XXXXXX").string();
        // mkdtemp replaces the six X characters inside the string's own buffer, so the pattern
        // holds the real directory name only after this call succeeds.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // The error_code overload reports a failed removal through ec instead of throwing, which
    // matters because an exception leaving a destructor ends the program.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Ignores its input and gives the same verdict, Normal with score 0.4, so differences in time
// between runs cannot come from the judgement itself.
class InstantClassifier final : public ImportanceClassifier {
public:
    CoreResult<ClassificationResult> classify(const ClassificationInput&) const override {
        ClassificationResult r;
        r.importance = Importance::Normal;
        r.score = 0.4f;
        r.reason = "例行通知";
        return r;
    }
    std::string_view provider_name() const override { return "local"; }
    std::string model_label(const ClassificationInput&) const override { return "instant"; }
    bool uses_remote_ai() const override { return false; }
};

class SmallBodyFetcher final : public MailBodyFetcher {
public:
    CoreResult<std::optional<MailBody>> fetch(const MailHeader&) override {
        MailBody body;
        body.text = "您好，附件是本周的进度报告，请查收。";
        return std::optional<MailBody>(std::move(body));
    }
};

// The number n sets both the UID and the Message-ID, so a caller must pass a new n for each new
// mail in a mailbox. Subjects repeat after 97 mails: n = 0 and n = 97 both end in "report 0".
MailHeader header(const std::string& mailbox, uint64_t n, const std::string& sender) {
    MailHeader h;
    h.mailbox_id = mailbox;
    h.message_uid = std::to_string(n);
    h.message_id = "<m" + std::to_string(n) + "@bench>";
    h.sender = sender;
    h.subject = "Weekly status report " + std::to_string(n % 97);
    h.received_at = time::now();
    return h;
}

// Sets just the sender domain in the predicate and leaves its other fields at their defaults.
MailRule rule(RuleType type, RuleAction action, std::string domain, int32_t priority) {
    RulePredicate p;
    p.sender_domain = std::move(domain);
    return MailRule::with_predicate(type, "", std::move(p), action, priority);
}

// Member order matters: members are destroyed in reverse, so the core goes first, then this
// reference to the store, and the directory is removed last, after the database file is no longer
// in use. If the constructor throws, the members already built are still destroyed, so the
// directory is removed then too.
struct Engine {
    TempDir dir;
    std::shared_ptr<CoreStorage> store;
    std::unique_ptr<PelCore> core;

    Engine() {
        auto opened = SqliteStorage::open(dir.path() / "pellora.sqlite3");
        if (!opened) throw std::runtime_error(opened.error().display());
        store = std::shared_ptr<CoreStorage>(std::move(*opened));
        auto made = PelCore::create(store, std::make_shared<InstantClassifier>(), CoreConfig{});
        if (!made) throw std::runtime_error(made.error().display());
        core = std::make_unique<PelCore>(std::move(*made));
    }
};

// Setup runs with the timer paused, and an iteration starts from an empty store. With 10,000
// headers, those where n is a multiple of 10 come from spam.example, giving 1,000 blocked mails
// and 9,000 that match neither rule.
void BM_RulesOnlyIntake(benchmark::State& state) {
    const uint64_t headers = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Engine engine;
        engine.store->save_mail_rule(rule(RuleType::Block, RuleAction::Skip, "spam.example", 50));
        // No generated sender uses boss.example, so this rule is present but never matches.
        engine.store->save_mail_rule(rule(RuleType::Protect, RuleAction::NotifyOnly, "boss.example", 40));
        SmallBodyFetcher fetcher;
        StoredBodyAccessor accessor(*engine.store);
        state.ResumeTiming();
        for (uint64_t n = 0; n < headers; ++n) {
            // Mostly mail no rule matches (decided normal), some blocked.
            const char* sender = n % 10 == 0 ? "ads@spam.example" : "colleague@work.example";
            auto out = engine.core->process_header(header("mbx_bench", n, sender), fetcher, accessor);
            if (!out) state.SkipWithError(out.error().display().c_str());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetLabel("items_per_second = headers per second");
}
BENCHMARK(BM_RulesOnlyIntake)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

// Seeding happens before the timed loop, and the loop adds its mail to the same store, so the
// store holds the seeded count at the start and grows from there. The library may call this
// function several times while it settles on an iteration count, and each call seeds a new engine.
void BM_AiJudgedMailOverhead(benchmark::State& state) {
    const uint64_t stored = static_cast<uint64_t>(state.range(0));
    Engine engine;
    engine.store->save_mail_rule(rule(RuleType::Allow, RuleAction::AiJudge, "work.example", 10));
    for (uint64_t n = 0; n < stored; ++n) {
        // Seeded mail goes straight into the store without passing through the engine, under its
        // own mailbox id, so its UIDs do not clash with the timed mail, which also counts from 0.
        MailEvent event = MailEvent::from_header(header("mbx_seed", n, "someone@elsewhere.example"));
        if (auto r = engine.store->insert_mail_event(event); !r) {
            state.SkipWithError(r.error().display().c_str());
            return;
        }
    }
    SmallBodyFetcher fetcher;
    StoredBodyAccessor accessor(*engine.store);
    uint64_t n = 0;
    for (auto _ : state) {
        // n++ makes each iteration a new message; a fixed number would offer the engine the same
        // mail again.
        auto out = engine.core->process_header(header("mbx_bench", n++, "colleague@work.example"), fetcher, accessor);
        if (!out) state.SkipWithError(out.error().display().c_str());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel("stored events = " + std::to_string(stored) + "; compare time per mail across the two sizes");
}
BENCHMARK(BM_AiJudgedMailOverhead)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellora::core

BENCHMARK_MAIN();
