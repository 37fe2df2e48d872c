// The first open of a store an older release wrote: a store of 100,000 generated mails (Chinese and
// English subjects and previews, a pool of senders, 2-4 KB bodies) is taken back to an older layout
// once, and a copy of it is opened and migrated, three times; prints each step's time and the whole, in
// wall and CPU seconds (goal: a few seconds), with the machine's core count and load. A second open of
// the migrated file is timed beside it. PELLORA_BENCH_LAYOUT=1 takes the store back to the previous
// release's layout instead of the oldest (0); PELLORA_BENCH_MAILS changes the count; PELLORA_BENCH_DIR
// keeps the generated files there and reuses them on the next run.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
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

// A store of `mails` mails in this release's layout, made once.
fs::path fresh_store(const fs::path& dir, uint64_t mails) {
    const auto file = dir / fmt::format("fresh-{}.sqlite3", mails);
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
    fs::rename(making, file);
    return file;
}

// That store taken back to layout `layout` (0 or 1), made once.
fs::path older_store(const fs::path& dir, uint64_t mails, int layout) {
    const auto file = dir / fmt::format("older-{}-layout{}.sqlite3", mails, layout);
    if (fs::exists(file)) return file;
    const auto making = dir / "making.sqlite3";
    fs::remove(making);
    fs::copy_file(fresh_store(dir, mails), making);
    auto db = sqlite::Database::open(making.string(), 5000);
    if (!db) fail(db.error().display());
    if (auto e = storage_test::to_older_layout(*db, layout == 1); !e.empty()) fail(e);
    fs::rename(making, file);
    return file;
}

double seconds_since(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// The CPU time this process has used, user and system.
double cpu_seconds() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// A time in wall and CPU seconds.
struct Spent {
    double wall = 0;
    double cpu = 0;
};

struct Stopwatch {
    Steady::time_point wall = Steady::now();
    double cpu = cpu_seconds();
    Spent since() const { return {seconds_since(wall), cpu_seconds() - cpu}; }
};

}  // namespace
}  // namespace pellora::core::bench

int main() {
    using namespace pellora::core;
    using namespace pellora::core::bench;
    const char* kept = std::getenv("PELLORA_BENCH_DIR");
    const char* count = std::getenv("PELLORA_BENCH_MAILS");
    const char* layout_text = std::getenv("PELLORA_BENCH_LAYOUT");
    const uint64_t mails = count ? std::stoull(count) : 100'000;
    const int layout = layout_text ? std::stoi(layout_text) : 0;
    if (layout != 0 && layout != 1) fail("PELLORA_BENCH_LAYOUT is 0 or 1");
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
    const auto older = older_store(dir, mails, layout);
    std::printf("store of %llu mails in layout %d ready (%.1f s)\n", static_cast<unsigned long long>(mails), layout,
                seconds_since(made));
    std::vector<double> walls;
    std::vector<double> cpus;
    for (int run = 0; run < 3; ++run) {
        const auto file = dir / "upgrading.sqlite3";
        // A journal left by a run killed mid-migration would be rolled into the new copy.
        fs::remove(file);
        fs::remove(file.string() + "-journal");
        fs::copy_file(older, file);
        // Written out before the clock starts: the first commit's sync would otherwise write the whole copy.
        if (const int fd = ::open(file.c_str(), O_RDONLY); fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        std::vector<Spent> steps;
        Stopwatch step;
        const Stopwatch whole;
        auto store = SqliteStorage::open(file, [&](size_t, size_t) {
            steps.push_back(step.since());
            step = Stopwatch{};
        });
        if (!store) fail(store.error().display());
        const Spent spent = whole.since();
        walls.push_back(spent.wall);
        cpus.push_back(spent.cpu);
        std::string each;
        for (size_t i = 0; i < steps.size(); ++i)
            if (steps[i].wall >= 0.005) each += fmt::format(" {}:{:.2f}/{:.2f}", i + 1, steps[i].wall, steps[i].cpu);
        std::printf("run %d: migration %.2f s wall, %.2f CPU-s; steps of 5 ms or more (wall/CPU s):%s\n", run + 1,
                    spent.wall, spent.cpu, each.c_str());
        store->reset();
        const Stopwatch again;
        if (auto reopened = SqliteStorage::open(file); !reopened) fail(reopened.error().display());
        const Spent second = again.since();
        std::printf("run %d: second open %.2f s wall, %.2f CPU-s\n", run + 1, second.wall, second.cpu);
    }
    std::ranges::sort(walls);
    std::ranges::sort(cpus);
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("median migration of %llu mails from layout %d: %.2f s wall, %.2f CPU-s (%u cores, load %.2f %.2f "
                "%.2f)\n",
                static_cast<unsigned long long>(mails), layout, walls[1], cpus[1], std::thread::hardware_concurrency(),
                load[0], load[1], load[2]);
    if (!kept) fs::remove_all(dir);
    return 0;
}
