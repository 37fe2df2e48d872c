// What one commit per sync round buys, and what start-up costs as the mail grows.
//
// BM_SyncRoundIntake/<batched>: process_header with rules only (a block rule and a protect rule, most mail
// decided normal) on a file store that already holds 20,000 mail events, default journal. Headers arrive
// in rounds of 50 as a sync takes them; each round ends with the account's cursor saved. Batched: the
// round's intake and cursor save run in one write batch (one commit); unbatched: every write commits on
// its own. Reports mails per second and prints the ratio.
//
// BM_OpenMigrate/<events>: opening and migrating an existing store with nothing to backfill, at 20,000
// and 100,000 events with 2-20 KB bodies; the p50 should not grow with the count. The first open after
// the file was written by the older statements (no tier-key index yet) builds the index once and is
// printed apart.
//
// Generated files live in a temporary folder, removed afterwards (PELLORA_BENCH_DIR keeps and reuses
// them; PELLORA_BENCH_SIZES="20000,100000" changes the open sizes).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pel_core.hpp"
#include "ratio_reporter.hpp"
#include "storage/sqlite.hpp"
#include "storage/sqlite_db.hpp"
#include "stored_body_accessor.hpp"
#include "text.hpp"

namespace pellora::core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::StoredBodyAccessor;

// Size of the store that each intake run starts from. BM_OpenMigrate at 20000 events uses the same
// file name, so in a kept folder the two benchmarks share one generated file: intake works on a
// copy, the open benchmark on the file itself.
constexpr uint64_t kStoredForIntake = 20000;
constexpr size_t kRound = 50;

// A failed write ends the process at once, so no timing is reported for work that did not happen.
// The abort also skips the folder removal at the end of main.
void must(const CoreResult<void>& r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        std::abort();
    }
}

const char* kept_dir() { return std::getenv("PELLORA_BENCH_DIR"); }

fs::path bench_dir() {
    // Held in a static so the folder is chosen once, on the first call; without it every call
    // would get a new temporary folder and files written earlier would not be found again.
    static const fs::path dir = [] {
        if (kept_dir()) {
            fs::create_directories(kept_dir());
            return fs::path(kept_dir());
        }
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer;
        // afterwards the string holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "pellora-sync-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return dir;
}

// Hands the open store to the caller, who closes it by letting the pointer go. Callers that need
// only the side effects of opening wrap the call in a block of its own.
std::unique_ptr<SqliteStorage> open_store(const fs::path& file) {
    auto store = SqliteStorage::open(file);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().display().c_str());
        std::abort();
    }
    return std::move(*store);
}

// ---------------------------------------------------------------------------------------------------
// Stored mail

constexpr std::string_view kSentences[] = {
    "请在本周五之前确认附件中的预算表，并回复是否同意。",
    "Please review the attached document and let me know if you have any comments before Friday.",
    "上次会议提到的交付时间需要重新评估，供应商表示可能延迟两周。",
    "The quarterly numbers look good overall, but the marketing spend is above plan.",
    "Thanks for the quick turnaround on the contract draft; legal has a few small edits.",
};

// Builds mail n from n and the generator's next values, so the content depends on the order of
// calls as well as on n. Starting from the same seed and counting up from 0 gives the same mails
// again.
MailEvent stored_event(uint64_t n, std::mt19937_64& rng) {
    MailEvent e;
    e.id = fmt::format("event_{:032x}", n);
    e.mailbox_id = "mbx_seed";
    e.message_uid = std::to_string(n);
    e.message_id = fmt::format("<seed{}@bench>", n);
    e.sender = fmt::format("user{}@mail.example.org", rng() % 500);
    e.subject = fmt::format("周报 {} — status {}", n % 97, n);
    e.received_at = *Timestamp::from_unix(1700000000 + static_cast<int64_t>(n) * 37);
    e.created_at = e.received_at;
    e.updated_at = e.received_at;
    e.decision = MailDecision::Normal;
    e.processed_at = e.received_at;
    std::string body;
    // Between 2048 and 20479 bytes, drawn once before the loop so that the goal stays fixed while
    // the body grows. Whole sentences are appended, so the body ends at or slightly past it.
    const size_t target = 2048 + rng() % (18 * 1024);
    while (body.size() < target) body += std::string(kSentences[rng() % std::size(kSentences)]) + " ";
    // The preview has to be taken before the next line moves the body away.
    e.body_preview = std::string(text::take_chars(body, 240));
    e.body_text = std::move(body);
    e.ai_tier_used = "fast";
    return e;
}

// A store file with `count` events, written in one transaction straight through SQL (the insert trigger
// fills the full-text rows), reused when the folder is kept.
fs::path stored_file(uint64_t count) {
    // Only a kept folder reuses the file. In a temporary one, each call deletes and regenerates
    // it, which also undoes whatever an earlier benchmark did to it.
    const fs::path file = bench_dir() / fmt::format("stored-{}.sqlite3", count);
    if (kept_dir() && fs::exists(file)) return file;
    fs::remove(file);
    { auto store = open_store(file); }
    // The store opened and closed just above has created the tables; this plain connection then
    // fills them without going through the storage class.
    auto db = sqlite::Database::open(file.string(), 5000);
    if (!db) std::abort();
    // Without an explicit transaction every insert would be a commit of its own, and filling the
    // larger stores would take far longer.
    must(db->exec("BEGIN"));
    std::mt19937_64 rng(20250301);
    for (uint64_t n = 0; n < count; ++n) {
        const MailEvent e = stored_event(n, rng);
        const std::string received = e.received_at.to_rfc3339_offset();
        auto insert = db->prepare(
            "INSERT INTO mail_event (id, mailbox_id, message_uid, message_id, decision, received_at, processed_at, "
            "payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!insert) std::abort();
        insert->bind(1, e.id).bind(2, e.mailbox_id).bind(3, e.message_uid).bind(4, e.message_id);
        // The decision column takes the value as JSON text, quotes included, and must agree with
        // the decision stored_event sets in the payload. The received time is bound twice because
        // those events are processed at the moment they arrive.
        insert->bind(5, "\"normal\"").bind(6, received).bind(7, received).bind(8, *to_json_text(e));
        must(insert->run());
    }
    must(db->exec("COMMIT"));
    return file;
}

// ---------------------------------------------------------------------------------------------------
// Intake

// Never asked: the rules decide every mail here.
class RuleOnlyClassifier final : public ImportanceClassifier {
public:
    CoreResult<ClassificationResult> classify(const ClassificationInput&) const override {
        ClassificationResult r;
        r.importance = Importance::Normal;
        r.score = 0.4f;
        r.reason = "例行通知";
        return r;
    }
    std::string_view provider_name() const override { return "local"; }
    std::string model_label(const ClassificationInput&) const override { return "none"; }
    bool uses_remote_ai() const override { return false; }
};

// Answers every header with the same short text and no I/O, so the intake timing contains no mail
// server wait.
class SmallBodyFetcher final : public MailBodyFetcher {
public:
    CoreResult<std::optional<MailBody>> fetch(const MailHeader&) override {
        MailBody body;
        body.text = "您好，附件是本周的进度报告，请查收。";
        return std::optional<MailBody>(std::move(body));
    }
};

// The uid is n + 1, so the first round (n = 0 to 49) carries uids 1 to 50 and the cursor saved
// after it, "50", is the uid of its last mail. Every tenth mail, starting with n = 0, comes from
// the blocked domain; the hit check after the run relies on that share.
MailHeader header(uint64_t n) {
    MailHeader h;
    h.mailbox_id = "mbx_bench";
    h.message_uid = std::to_string(n + 1);
    h.message_id = "<m" + std::to_string(n) + "@bench>";
    h.sender = n % 10 == 0 ? "ads@spam.example" : "colleague@work.example";
    h.subject = "Weekly status report " + std::to_string(n % 97);
    h.received_at = time::now();
    return h;
}

MailRule rule(RuleType type, RuleAction action, std::string domain, int32_t priority) {
    RulePredicate p;
    p.sender_domain = std::move(domain);
    return MailRule::with_predicate(type, "", std::move(p), action, priority);
}

void BM_SyncRoundIntake(benchmark::State& state) {
    const bool batched = state.range(0) != 0;
    const uint64_t mails = static_cast<uint64_t>(state.range(1));
    const fs::path seed = stored_file(kStoredForIntake);
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path file = bench_dir() / fmt::format("intake-{}.sqlite3", batched ? "batched" : "single");
        // copy_file fails if the target exists, and a kept folder still holds the copy from the
        // previous run.
        fs::remove(file);
        fs::copy_file(seed, file);
        std::shared_ptr<CoreStorage> store = open_store(file);
        auto made = PelCore::create(store, std::make_shared<RuleOnlyClassifier>(), CoreConfig{});
        if (!made) std::abort();
        PelCore core = std::move(*made);
        must(store->save_mail_rule(rule(RuleType::Block, RuleAction::Skip, "spam.example", 50)));
        // No generated header comes from this domain, so the rule is there to be checked against
        // each mail without ever matching.
        must(store->save_mail_rule(rule(RuleType::Protect, RuleAction::NotifyOnly, "boss.example", 40)));
        MailboxAccount account = MailboxAccount::create(MailProvider::Imap, "me@work.example", std::nullopt,
                                                        MailAuthType::Password, "pw-ref");
        // Must equal the mailbox_id that header() writes, so that the mails and the saved cursor
        // belong to the same account.
        account.id = "mbx_bench";
        must(store->upsert_mailbox_account(account));
        SmallBodyFetcher fetcher;
        StoredBodyAccessor accessor(*store);
        state.ResumeTiming();

        for (uint64_t first = 0; first < mails; first += kRound) {
            // One round, written so that it can run directly or inside a write batch. It returns
            // at the first failed mail, before the cursor is touched, so the cursor never moves
            // past a mail that was not taken in.
            auto round = [&]() -> CoreResult<void> {
                for (uint64_t n = first; n < std::min(mails, first + kRound); ++n)
                    if (auto out = core.process_header(header(n), fetcher, accessor); !out)
                        return std::unexpected(out.error());
                account.last_seen_uid = std::to_string(std::min(mails, first + kRound));
                account.updated_at = time::now();
                return store->upsert_mailbox_account(account);
            };
            // Both arms do the same writes in the same order; only the number of commits differs,
            // which is what the ratio in the summary measures.
            must(batched ? store->write_batch(round) : round());
        }

        state.PauseTiming();
        // One hit is expected for each blocked mail and none for the others: 50 for 500 mails, 200
        // for 2000. The division is exact only for multiples of ten, so keep the registered mail
        // counts to those.
        if (store->list_rule_hit_events()->size() != mails / 10) std::abort();
        // The timer has to be running again when the loop body ends, because the benchmark library
        // stops it itself after the last iteration.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * mails));
    state.SetLabel(fmt::format("{} stored, rounds of {}, {}", kStoredForIntake, kRound,
                               batched ? "one write batch per round" : "a commit per write"));
}
BENCHMARK(BM_SyncRoundIntake)
    ->ArgNames({"batched", "mails"})
    ->Args({0, 500})
    ->Args({1, 2000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------------
// Start-up

std::vector<uint64_t> open_sizes() {
    std::vector<uint64_t> out;
    const char* env = std::getenv("PELLORA_BENCH_SIZES");
    std::string text = env ? env : "20000,100000";
    // For "20000,100000" the first pass takes characters 0 to 4 and moves to 6; the second finds
    // no comma, takes the rest and ends the loop. A trailing comma is harmless, but an empty or
    // non-numeric piece makes stoull throw.
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(std::stoull(text.substr(pos, end - pos)));
        pos = end + 1;
    }
    return out;
}

std::map<uint64_t, double> g_first_open_ms;

void BM_OpenMigrate(benchmark::State& state) {
    const uint64_t count = static_cast<uint64_t>(state.range(0));
    const fs::path file = stored_file(count);
    {
        // As the older statements left it: no tier-key index. The first open builds it.
        auto db = sqlite::Database::open(file.string(), 5000);
        must(db->exec("DROP INDEX IF EXISTS idx_mail_event_lacking_tier_keys"));
    }
    const auto t0 = Clock::now();
    { auto store = open_store(file); }
    // The store is already closed again here, so this figure includes closing it. The repeated
    // opens below stop their clock while the store is still open.
    g_first_open_ms[count] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto store = open_store(file);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // The benchmark is registered with manual time, so the library counts only this value and
        // leaves out the close at the end of each pass.
        state.SetIterationTime(elapsed);
        ms.push_back(elapsed * 1e3);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
    state.SetLabel(fmt::format("{} events, nothing to backfill", count));
}

}  // namespace
}  // namespace pellora::core

int main(int argc, char** argv) {
    using namespace pellora::core;
    benchmark::Initialize(&argc, argv);
    const auto sizes = open_sizes();
    // Registered at run time because the sizes come from the environment; this has to happen
    // before the benchmarks are run.
    for (auto size : sizes)
        benchmark::RegisterBenchmark("BM_OpenMigrate", BM_OpenMigrate)
            ->Arg(static_cast<int64_t>(size))
            ->Iterations(9)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);

    pellora::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Matches by prefix because the library appends parts such as the iteration count to the name.
    // A time of -1 means that benchmark did not run, for example because a filter left it out.
    auto find = [&](const std::string& prefix) {
        for (const auto& [name, t] : reporter.times)
            if (name.starts_with(prefix)) return std::make_pair(name, t);
        return std::make_pair(std::string(), -1.0);
    };
    std::printf("\nSummary:\n");
    const auto single = find("BM_SyncRoundIntake/batched:0/mails:500");
    const auto batched = find("BM_SyncRoundIntake/batched:1/mails:2000");
    // Adjusted real time is per iteration (one whole run of N mails) in milliseconds.
    if (single.second > 0 && batched.second > 0) {
        const double single_rate = 500.0 / (single.second / 1e3);
        const double batched_rate = 2000.0 / (batched.second / 1e3);
        std::printf("process_header, rules only, %llu stored, default journal:\n",
                    static_cast<unsigned long long>(kStoredForIntake));
        std::printf("  a commit per write      %8.0f mails/s\n", single_rate);
        std::printf("  one batch per round     %8.0f mails/s   (goal >= 900)\n", batched_rate);
        std::printf("  batched/unbatched       %8.2f\n", batched_rate / single_rate);
    }
    // These hold the first and last sizes that ran, in list order rather than by value, so the
    // sizes must be given in ascending order for the ratio to mean largest to smallest.
    double smallest = -1, largest = -1;
    for (auto size : sizes) {
        // The closing slash keeps 20000 from also matching 200000.
        const auto run = find(fmt::format("BM_OpenMigrate/{}/", size));
        if (run.second < 0) continue;
        std::printf("open + migrate, %6llu events: %8.2f ms (first open after the upgrade, building the index: "
                    "%.0f ms)\n",
                    static_cast<unsigned long long>(size), run.second, g_first_open_ms[size]);
        if (smallest < 0) smallest = run.second;
        largest = run.second;
    }
    if (sizes.size() >= 2 && smallest > 0)
        std::printf("open + migrate, largest/smallest: %.2f (1.0 = independent of the mail count)\n",
                    largest / smallest);

    benchmark::Shutdown();
    if (!kept_dir()) {
        // With an error code the removal does not throw, so a leftover file cannot turn a finished
        // run into a failure.
        std::error_code ec;
        std::filesystem::remove_all(bench_dir(), ec);
    }
    return 0;
}
