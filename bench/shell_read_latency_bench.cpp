// The interface's read latency: `cmd_snapshot` through the command router and the production shell state
// (pool, task runtime) at 10,000 stored mails, first on an idle program, then while 4 chats wait on a
// slow fake planner (2 s per answer, sent again as soon as one ends) and 4 browser sign-ins wait for
// their callback. Prints both wall times per read, their ratio (the goal is at most 1.5), the machine's
// cores and load average, and the process's CPU time in each phase. Run it alone:
//   build/bench/shell_read_latency_bench
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "storage/core_storage.hpp"
#include "blocking_pool.hpp"
#include "commands.hpp"
#include "credential.hpp"
#include "fake_openai_server.hpp"
#include "ratio_reporter.hpp"
#include "startup.hpp"

namespace pellora::desktop::bench {
namespace {

using nlohmann::json;

constexpr size_t kMails = 10'000;
constexpr int kChats = 4;
constexpr int kSignIns = 4;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// User plus system time of all the process's threads so far, so the difference of two calls
// includes work done on pool threads. For example 1 s and 250,000 µs of user time with 50,000 µs
// of system time give 1.3.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One command answered, waited for on the calling thread.
CommandReply call(const CommandRouter& router, std::string_view name, json args = json::object()) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<CommandReply> reply;
    const bool handled = router.dispatch(name, app::CommandPayload::json(std::move(args)), [&](CommandReply r) {
        std::lock_guard lock(mutex);
        reply = std::move(r);
        // Notified with the mutex still held: the waiter cannot return and destroy these locals,
        // which the callback uses by reference, until the mutex is released.
        done.notify_all();
    });
    if (!handled) die(std::string("no command ") + std::string(name));
    std::unique_lock lock(mutex);
    // The predicate covers a reply that came before the wait began. The mutex is taken only after
    // dispatch, so a callback run inside dispatch does not deadlock either.
    done.wait(lock, [&] { return reply.has_value(); });
    return std::move(*reply);
}

struct Program {
    test_support::FakeOpenAiServer planner;
    std::filesystem::path dir;
    std::shared_ptr<AppState> state;
    std::unique_ptr<CommandRouter> router;

    Program() {
        char pattern[] = "/tmp/pellora-read-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) die("mkdtemp failed");
        dir = pattern;
        // Sign-ins are started and waited for, never finished: no request leaves the loopback.
        ::setenv("PELLORA_TOVARINE_ACCOUNT_URL", "https://account.invalid", 1);
        ::setenv("PELLORA_TOVARINE_PELLORA_URL", "https://cloud.invalid", 1);
        ShellStateOptions options;
        options.service.credential_store = std::make_shared<core::InMemoryCredentialStore>();
        options.cloud_dir = dir;
        auto built = build_shell_state(std::move(options));
        if (!built) die(built.error().display());
        state = *built;
        router = std::make_unique<CommandRouter>(ShellPorts{});
        router->manage(state);
        seed();
        // The lambda is called on the spot, so the fallback is one reply, not a function. At 2 s
        // per answer the four chats together get at most about two answers a second.
        planner.set_fallback([] {
            auto reply = test_support::chat_reply("好的，我看过了。");
            reply.delay = std::chrono::milliseconds(2000);
            return reply;
        }());
        // Held to the end of the constructor, so a thread that takes this mutex sees the planner
        // settings all together or not at all.
        std::unique_lock lock(state->app->ai_runtime()->mutex);
        app::AiRuntimeInfo& info = state->app->ai_runtime()->info;
        info.capable_provider = "openai_compatible";
        info.capable_base_url = planner.base_url();
        info.capable_model = "planner-model";
        info.capable_api_key = "sk-planner";
        info.capable_has_key = true;
        info.enabled = true;
    }

    // Stores one mailbox, then the mails that refer to it by mailbox_id. A failed insert ends the
    // run, since the printed times stand for exactly kMails stored mails.
    void seed() {
        auto& store = *state->app->storage();
        core::MailboxAccount account = core::MailboxAccount::create(
            core::MailProvider::Imap, "me@example.com", std::nullopt, core::MailAuthType::Password, std::nullopt);
        account.id = "mailbox_1";
        if (auto r = store.upsert_mailbox_account(account); !r) die(r.error().display());
        const core::Timestamp base = *core::Timestamp::from_unix(1772352000);
        const std::string body(2048, 'x');
        for (size_t i = 0; i < kMails; ++i) {
            core::MailEvent e;
            e.id = "event_" + std::to_string(i);
            e.mailbox_id = account.id;
            e.message_uid = std::to_string(i);
            e.sender = "finance@example.com";
            e.subject = "季度预算评审 #" + std::to_string(i);
            // One mail a minute, going back from a fixed base: mail 0 is at the base, mail 9,999
            // is 599,940 s before it, just under seven days.
            e.received_at = e.created_at = e.updated_at = *base.add_seconds(-static_cast<int64_t>(i) * 60);
            e.decision = i % 3 ? core::MailDecision::Normal : core::MailDecision::Important;
            e.body_text = body;
            e.body_preview = body.substr(0, 240);
            if (auto r = store.insert_mail_event(e); !r) die(r.error().display());
        }
    }
};

Program& program() {
    static Program* p = new Program();  // lives until the process ends, waits and chats included
    return *p;
}

// The load: chats sent again as soon as they are answered, and sign-ins that wait for good.
class Load {
public:
    void start(Program& p) {
        for (int i = 0; i < kSignIns; ++i) {
            auto started = call(*p.router, "cmd_cloud_start_pkce");
            if (!started) die(started.error());
            const json session = json::parse(*started);
            // Sent without waiting, unlike the start above: call would block this thread for as
            // long as the sign-in waits.
            p.router->dispatch("cmd_cloud_wait_pkce",
                               app::CommandPayload::json({{"sessionId", session["sessionId"]}, {"deadlineSecs", 3600}}),
                               [](CommandReply) {});
        }
        for (int i = 0; i < kChats; ++i) send_chat(p, i);
    }
    // Does not wait for chats in flight: each still counts its answer, then ends at the check in
    // send_chat.
    void stop() { stopping_ = true; }
    long chats_answered() const { return answered_.load(); }

private:
    // The callback sends the next message of the same chat n, so a chat has at most one message
    // open and the load stays at kChats. It keeps this and p, so both objects must outlive the
    // last reply.
    void send_chat(Program& p, int n) {
        if (stopping_) return;
        p.router->dispatch("cmd_send_chat_message",
                           app::CommandPayload::json({{"request", {{"text", "看看预算邮件 " + std::to_string(n)}}}}),
                           [this, &p, n](CommandReply) {
                               ++answered_;
                               send_chat(p, n);
                           });
    }
    std::atomic<bool> stopping_ = false;
    std::atomic<long> answered_ = 0;
};

Load& load() {
    static Load* l = new Load();
    return *l;
}

// CPU seconds per read. The library may call a benchmark function several times while it looks for
// an iteration count; each call overwrites the value, so the last one stays.
double idle_cpu = 0;
double loaded_cpu = 0;

void read_snapshots(benchmark::State& state, double& cpu) {
    Program& p = program();
    // Taken after program(), so building and seeding are not counted. It covers the whole process,
    // so under load the chats' work is part of the figure.
    const double before = cpu_seconds();
    for (auto _ : state) {
        auto reply = call(*p.router, "cmd_snapshot");
        if (!reply) {
            state.SkipWithError(reply.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    cpu = (cpu_seconds() - before) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_SnapshotIdle(benchmark::State& state) { read_snapshots(state, idle_cpu); }

void BM_SnapshotUnderLoad(benchmark::State& state) {
    // A static initializer runs once however often the library calls this function; otherwise each
    // call would add four more chats and four more sign-ins.
    static bool started = [] {
        load().start(program());
        // The chats reach the planner before the first read.
        program().planner.wait_for_requests(1);
        return true;
    }();
    (void)started;
    read_snapshots(state, loaded_cpu);
    // Counted since the load began, not for this call alone.
    state.counters["chats_answered"] = static_cast<double>(load().chats_answered());
}

// Measured by wall time, as the calling thread mostly sleeps in call. Idle is registered first
// because the load, once started, goes on until main stops it.
BENCHMARK(BM_SnapshotIdle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_SnapshotUnderLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6.0);

}  // namespace
}  // namespace pellora::desktop::bench

int main(int argc, char** argv) {
    using namespace pellora::desktop::bench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)program();
    pellora::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    load().stop();
    double loadavg[3] = {0, 0, 0};
    (void)getloadavg(loadavg, 3);
    // The library adds suffixes such as "/real_time" to the names, so a time is found by prefix:
    // lower_bound gives the first key not below it, and starts_with rejects another benchmark's
    // key.
    auto named = [&](const std::string& prefix) {
        auto it = reporter.times.lower_bound(prefix);
        return it != reporter.times.end() && it->first.starts_with(prefix) ? it : reporter.times.end();
    };
    const auto idle = named("BM_SnapshotIdle");
    const auto loaded = named("BM_SnapshotUnderLoad");
    std::printf("cores %u, load average %.2f %.2f %.2f\n", std::thread::hardware_concurrency(), loadavg[0], loadavg[1],
                loadavg[2]);
    if (idle != reporter.times.end() && loaded != reporter.times.end()) {
        std::printf("cmd_snapshot at %zu mails: idle %.2f ms, under load (%d chats, %d sign-in waits) %.2f ms, "
                    "ratio %.2f (goal <= 1.5)\n",
                    kMails, idle->second, kChats, kSignIns, loaded->second, loaded->second / idle->second);
        std::printf("process CPU time per read (all threads): idle %.2f ms, under load %.2f ms\n", idle_cpu * 1e3,
                    loaded_cpu * 1e3);
    }
    // _Exit does not flush stdio, so without this, output buffered for a pipe or a file would be
    // lost.
    std::fflush(stdout);
    // The sign-ins wait for a callback that never comes, the chats for the planner: they end with the process.
    std::_Exit(0);
}
