// The first open of a store an older release wrote: a store of 100,000 generated mails (Chinese and
// English subjects and previews, a pool of senders, 2-4 KB bodies) is taken back to the older layout
// once, and a copy of it is opened and migrated, three times; prints each step's time and the whole
// (goal: a few seconds), with the machine's core count and load. A second open of the migrated file is
// timed beside it. PELLORA_BENCH_MAILS changes the count; PELLORA_BENCH_DIR keeps the generated files
// there and reuses them on the next run.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "event.hpp"
#include "storage/sqlite.hpp"
#include "storage/sqlite_db.hpp"
#include "storage_older_layout.hpp"

namespace pellora::core::bench {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kWords[] = {"预算", "合同", "invoice", "meeting", "周报", "review", "客户", "release",
                                       "培训", "security", "采购", "roadmap", "确认", "schedule"};

MailEvent generated(uint64_t n, std::mt19937_64& rng) {
    auto pick = [&] { return kWords[rng() % std::size(kWords)]; };
    MailEvent e;
    e.id = fmt::format("event_{:032x}", n);
    e.mailbox_id = n % 3 == 0 ? "mailbox_work" : "mailbox_home";
    e.message_uid = std::to_string(n);
    e.message_id = fmt::format("<{}@example.org>", n);
    e.sender = fmt::format("User {} <user{}@example.org>", rng() % 500, rng() % 500);
    e.subject = fmt::format("{} {} No.{}", pick(), pick(), n);
    e.received_at = *Timestamp::from_unix(1700000000 + static_cast<int64_t>(n) * 37);
    e.created_at = e.received_at;
    e.updated_at = e.received_at;
    e.decision = n % 4 == 0 ? MailDecision::Important : MailDecision::Normal;
    e.processed_at = e.received_at;
    std::string body;
    while (body.size() < 2048 + rng() % 2048) body += std::string(pick()) + " ";
    e.body_preview = body.substr(0, 200);
    e.body_text = std::move(body);
    if (rng() % 3 == 0) e.ai_summary = fmt::format("{}：需要在本周内回复。", e.subject);
    e.ai_tier_used = "fast";
    return e;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "store_upgrade_bench: %s\n", what.c_str());
    std::exit(1);
}

// The older file of `mails` mails, made once.
fs::path older_store(const fs::path& dir, uint64_t mails) {
    const auto file = dir / fmt::format("older-{}.sqlite3", mails);
    if (fs::exists(file)) return file;
    const auto making = dir / "making.sqlite3";
    fs::remove(making);
    {
        auto store = SqliteStorage::open(making);
        if (!store) fail(store.error().display());
        std::mt19937_64 rng(20250301);
        std::vector<MailEvent> batch;
        for (uint64_t n = 0; n < mails; ++n) {
            batch.push_back(generated(n, rng));
            if (batch.size() == 1000 || n + 1 == mails) {
                if (auto r = (*store)->insert_mail_events(batch); !r) fail(r.error().display());
                batch.clear();
            }
        }
    }
    auto db = sqlite::Database::open(making.string(), 5000);
    if (!db) fail(db.error().display());
    if (auto e = storage_test::to_older_layout(*db); !e.empty()) fail(e);
    fs::rename(making, file);
    return file;
}

double seconds_since(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

}  // namespace
}  // namespace pellora::core::bench

int main() {
    using namespace pellora::core;
    using namespace pellora::core::bench;
    const char* kept = std::getenv("PELLORA_BENCH_DIR");
    const char* count = std::getenv("PELLORA_BENCH_MAILS");
    const uint64_t mails = count ? std::stoull(count) : 100'000;
    fs::path dir;
    if (kept) {
        dir = kept;
        fs::create_directories(dir);
    } else {
        std::string pattern = (fs::temp_directory_path() / "pellora-upgrade-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) fail("mkdtemp failed");
        dir = pattern;
    }
    const auto made = Steady::now();
    const auto older = older_store(dir, mails);
    std::printf("older store of %llu mails ready (%.1f s)\n", static_cast<unsigned long long>(mails),
                seconds_since(made));
    std::vector<double> totals;
    for (int run = 0; run < 3; ++run) {
        const auto file = dir / "upgrading.sqlite3";
        // A journal left by a run killed mid-migration would be rolled into the new copy.
        fs::remove(file);
        fs::remove(file.string() + "-journal");
        fs::copy_file(older, file);
        std::vector<double> steps;
        auto last = Steady::now();
        const auto start = last;
        auto store = SqliteStorage::open(file, [&](size_t, size_t) {
            steps.push_back(seconds_since(last));
            last = Steady::now();
        });
        if (!store) fail(store.error().display());
        totals.push_back(seconds_since(start));
        std::string each;
        for (size_t i = 0; i < steps.size(); ++i) each += fmt::format(" {}:{:.2f}", i + 1, steps[i]);
        std::printf("run %d: migration %.2f s; steps (s):%s\n", run + 1, totals.back(), each.c_str());
        store->reset();
        const auto again = Steady::now();
        if (auto reopened = SqliteStorage::open(file); !reopened) fail(reopened.error().display());
        std::printf("run %d: second open %.2f s\n", run + 1, seconds_since(again));
    }
    std::ranges::sort(totals);
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("median migration of %llu mails: %.2f s (%u cores, load %.2f %.2f %.2f)\n",
                static_cast<unsigned long long>(mails), totals[1], std::thread::hardware_concurrency(), load[0],
                load[1], load[2]);
    if (!kept) fs::remove_all(dir);
    return 0;
}
