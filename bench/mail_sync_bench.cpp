// A sync of 500 new messages from a real dovecot on loopback through PelApp: fetch, triage by the engine
// (rules and the local classifier, no model endpoint), decision items and the cursor save, in one round.
//
// Compares the whole sync with its two halves measured apart: the transport alone (the same intake the
// sync makes) and the engine alone (the same fetched messages through process_header in one store batch).
// Reports messages per second and the process's peak resident memory, and the ratios of the three.
//
// Run by hand: build/bench/mail_sync_bench (needs dovecot-imapd and openssl; starts its own peers).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>

#include "dovecot_fixture.hpp"
#include "service/imap_fetch.hpp"
#include "service/pel_app.hpp"
#include "service/ai_pipeline.hpp"

namespace {

using namespace pellora;
using namespace pellora::bench;

std::map<std::string, double> g_rates;

void count(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kMessages),
                                                      benchmark::Counter::kIsRate);
}

// An app on a fresh in-memory store with the bench account added the way the form adds it.
std::shared_ptr<app::PelApp> fresh_app(std::string& mailbox_id) {
    app::PelAppOptions options;
    options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
    auto created = app::PelApp::create(std::move(options));
    if (!created) return nullptr;
    app::MailboxDraftDto d;
    d.email = g_account.email;
    d.imap_host = g_account.imap_host;
    d.imap_port = g_account.imap_port;
    d.credential_ref = g_account.credential_ref;
    auto added = (*created)->add_mailbox_account(d);
    if (!added) return nullptr;
    mailbox_id = added->id;
    return *created;
}

void BM_SyncThroughPelApp(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::string id;
        auto app = fresh_app(id);
        state.ResumeTiming();
        if (!app) {
            state.SkipWithError("app failed");
            return;
        }
        auto r = app->sync_mailbox_account_since(id, yesterday(), app::service::noop_progress());
        if (!r || r->imported != kMessages) {
            state.SkipWithError("sync failed");
            return;
        }
        state.PauseTiming();
        app.reset();
        state.ResumeTiming();
    }
    count(state);
}

void BM_TransportOnly(benchmark::State& state) {
    core::InMemoryCredentialStore store;
    for (auto _ : state) {
        auto intake = app::fetch_imap_messages(g_account, yesterday(), {}, store);
        if (!intake || intake->messages.size() != kMessages) {
            state.SkipWithError("intake failed");
            return;
        }
        benchmark::DoNotOptimize(intake->messages.data());
    }
    count(state);
}

void BM_EngineOnly(benchmark::State& state) {
    core::InMemoryCredentialStore store;
    auto intake = app::fetch_imap_messages(g_account, yesterday(), {}, store);
    if (!intake) {
        state.SkipWithError("intake failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::string id;
        auto app = fresh_app(id);
        auto messages = intake->messages;
        for (auto& m : messages) m.header.mailbox_id = id;
        state.ResumeTiming();
        if (!app) {
            state.SkipWithError("app failed");
            return;
        }
        auto fetcher = app::StaticBodyFetcher::from_intake(messages);
        app::EventBackedBodyAccessor accessor(app->storage());
        auto r = app->storage()->write_batch([&]() -> core::CoreResult<void> {
            for (const auto& m : messages) {
                auto p = app->core().process_header(m.header, fetcher, accessor);
                if (!p) return std::unexpected(p.error());
            }
            return {};
        });
        if (!r) {
            state.SkipWithError("engine failed");
            return;
        }
        state.PauseTiming();
        app.reset();
        state.ResumeTiming();
    }
    count(state);
}

class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto rate = r.counters.find("msgs_per_s");
            if (rate != r.counters.end()) g_rates[r.benchmark_name()] = rate->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_SyncThroughPelApp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TransportOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EngineOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!start_peers()) {
        std::fprintf(stderr, "mail_sync_bench: the dovecot peer could not be started or seeded\n");
        stop_peers();
        return 1;
    }
    std::printf("Sync of %d new messages from dovecot through PelApp vs the transport alone and the engine alone\n",
                kMessages);
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto rate = [](const char* name) {
        auto it = g_rates.find(fmt::format("{}/min_time:2.000/real_time", name));
        return it == g_rates.end() ? 0.0 : it->second;
    };
    const double sync = rate("BM_SyncThroughPelApp");
    const double transport = rate("BM_TransportOnly");
    const double engine = rate("BM_EngineOnly");
    if (sync > 0 && transport > 0 && engine > 0) {
        std::printf("ratio messages/s (transport alone / whole sync): %.2f\n", transport / sync);
        std::printf("ratio messages/s (engine alone / whole sync): %.2f\n", engine / sync);
        // Per message: the whole sync against the sum of its halves; the rest is the service's own work.
        std::printf("time per message: sync %.3f ms = transport %.3f ms + engine %.3f ms + rest %.3f ms\n",
                    1000 / sync, 1000 / transport, 1000 / engine, 1000 / sync - 1000 / transport - 1000 / engine);
    }
    stop_peers();
    benchmark::Shutdown();
    return 0;
}
