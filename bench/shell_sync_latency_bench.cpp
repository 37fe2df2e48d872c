// How long the window waits for its reads while outsized mail syncs: a real dovecot on loopback holds 20
// ordinary mails and four hostile ones (each a 10 MB Subject, or each a 10 MB body), the production shell
// state (pool, task runtime, a file store) syncs them by the window's own command, and the thread that plays
// the window sends a read every 100 ms until the sync has ended, in turn the inbox page with a search, the
// snapshot and the decision list (which runs on the window's thread itself). Each read's latency is counted
// from the moment it was due, so a read that waits behind a held one counts its wait too. Prints, per read
// and for the idle window before the sync, the count, median, p95 and maximum, with the sync's time, the
// machine's cores and load average. Run it alone:
//   build/bench/shell_sync_latency_bench [--rounds=N]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "credential.hpp"
#include "dovecot_fixture.hpp"
#include "hostile_mail.hpp"
#include "startup.hpp"

namespace pellora::desktop::bench {
namespace {

using namespace pellora::bench;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kOrdinary = 20;
constexpr int kHostileCopies = 4;
constexpr auto kReadEvery = std::chrono::milliseconds(100);

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "shell_sync_latency_bench: %s\n", what.c_str());
    stop_peers();
    std::exit(1);
}

struct Read {
    const char* name;
    json args;
};

const std::vector<Read>& reads() {
    static const std::vector<Read> all = {
        {"cmd_list_decision_page",
         {{"query", {{"filter", "inbox"}, {"mailboxId", nullptr}, {"search", "Rechnung"}, {"offset", 0}, {"limit", 0}}}}},
        {"cmd_snapshot", json::object()},
        {"cmd_list_decisions", {{"filter", "all"}}},
    };
    return all;
}

// Latencies in milliseconds by read name, filled from the pool's threads.
class Latencies {
public:
    void add(const std::string& name, double ms) {
        std::lock_guard lock(mutex_);
        by_name_[name].push_back(ms);
        ++answered_;
        changed_.notify_all();
    }
    void wait_for(size_t answered) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return answered_ >= answered; });
    }
    std::map<std::string, std::vector<double>> take() {
        std::lock_guard lock(mutex_);
        answered_ = 0;
        return std::exchange(by_name_, {});
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<double>> by_name_;
    size_t answered_ = 0;
};

struct Program {
    std::filesystem::path dir;
    std::shared_ptr<AppState> state;
    std::unique_ptr<CommandRouter> router;
    std::string mailbox_id;

    explicit Program(const core::MailboxAccount& account, const std::filesystem::path& where) : dir(where) {
        std::filesystem::create_directories(dir);
        ShellStateOptions options;
        options.service.db_path = dir / "pellora.db";
        options.service.credential_store = std::make_shared<core::InMemoryCredentialStore>();
        auto built = build_shell_state(std::move(options));
        if (!built) die(built.error().display());
        state = *built;
        router = std::make_unique<CommandRouter>(ShellPorts{});
        router->manage(state);
        app::MailboxDraftDto d;
        d.email = account.email;
        d.imap_host = account.imap_host;
        d.imap_port = account.imap_port;
        d.credential_ref = account.credential_ref;
        auto added = state->app->add_mailbox_account(d);
        if (!added) die(added.error().display());
        mailbox_id = added->id;
    }
};

// Sends the reads in turn, one every kReadEvery, until `until` says stop; returns how many were sent.
size_t send_reads(const CommandRouter& router, Latencies& latencies, const std::function<bool()>& until) {
    size_t sent = 0;
    auto due = Clock::now();
    while (!until()) {
        const Read& read = reads()[sent % reads().size()];
        const auto at = due;
        const bool handled = router.dispatch(read.name, app::CommandPayload::json(read.args),
                                             [&latencies, name = std::string(read.name), at](CommandReply reply) {
                                                 if (!reply) std::fprintf(stderr, "%s: %s\n", name.c_str(), reply.error().c_str());
                                                 latencies.add(name, std::chrono::duration<double, std::milli>(
                                                                         Clock::now() - at)
                                                                         .count());
                                             });
        if (!handled) die(std::string("no command ") + read.name);
        ++sent;
        due += kReadEvery;
        std::this_thread::sleep_until(due);
    }
    return sent;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::ranges::sort(v);
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void print(const char* phase, std::map<std::string, std::vector<double>> by_name) {
    std::vector<double> all;
    for (const auto& [name, v] : by_name) {
        std::printf("  %-8s %-24s n=%4zu  median %8.1f ms  p95 %8.1f ms  max %8.1f ms\n", phase, name.c_str(), v.size(),
                    quantile(v, 0.5), quantile(v, 0.95), quantile(v, 1.0));
        all.insert(all.end(), v.begin(), v.end());
    }
    std::printf("  %-8s %-24s n=%4zu  median %8.1f ms  p95 %8.1f ms  max %8.1f ms\n", phase, "every read", all.size(),
                quantile(all, 0.5), quantile(all, 0.95), quantile(all, 1.0));
}

void round(Hostile kind, int n) {
    auto account = seeded_mailbox(kOrdinary, hostile_mail(kind), kHostileCopies);
    if (!account) die("the mailbox could not be seeded");
    Program p(*account, std::filesystem::path(g_peers.out_dir) / fmt::format("shell-sync-{}-{}", static_cast<int>(kind), n));
    Latencies latencies;

    const auto idle_end = Clock::now() + std::chrono::seconds(2);
    size_t sent = send_reads(*p.router, latencies, [&] { return Clock::now() >= idle_end; });
    latencies.wait_for(sent);
    auto idle = latencies.take();

    std::atomic<bool> synced = false;
    std::string outcome;
    const auto t0 = Clock::now();
    const auto day = yesterday();
    const std::string since = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()),
                                          static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    p.router->dispatch("cmd_sync_mailbox_since", app::CommandPayload::json({{"id", p.mailbox_id}, {"since", since}}),
                       [&](CommandReply reply) {
                           outcome = reply ? "ok" : reply.error();
                           synced = true;
                       });
    sent = send_reads(*p.router, latencies, [&] { return synced.load(); });
    const double sync_s = std::chrono::duration<double>(Clock::now() - t0).count();
    latencies.wait_for(sent);
    auto during = latencies.take();

    std::printf("round %d, %d ordinary mails and %d with a 10 MB %s: sync %.1f s (%s)\n", n, kOrdinary, kHostileCopies,
                kind == Hostile::Subject ? "Subject" : "body", sync_s, outcome.c_str());
    print("idle", std::move(idle));
    print("syncing", std::move(during));
}

}  // namespace
}  // namespace pellora::desktop::bench

int main(int argc, char** argv) {
    using namespace pellora::desktop::bench;
    int rounds = 1;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a.starts_with("--rounds=")) rounds = std::max(1, std::atoi(argv[i] + 9));
    }
    return pellora::bench::run_with_dovecot(argc, argv, "shell_sync_latency_bench", [rounds] {
        for (int n = 1; n <= rounds; ++n) {
            for (auto kind : {pellora::bench::Hostile::Subject, pellora::bench::Hostile::Body}) round(kind, n);
            double load[3] = {0, 0, 0};
            (void)getloadavg(load, 3);
            std::printf("cores %u, load average %.2f %.2f %.2f\n", std::thread::hardware_concurrency(), load[0], load[1],
                        load[2]);
            std::fflush(stdout);
        }
    });
}
