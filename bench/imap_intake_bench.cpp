// IMAP intake of 500 fixture messages from a real dovecot on loopback.
//
// Compares the intake as built (each FETCH literal parsed as soon as it has arrived, then dropped) with
// holding the whole FETCH response first and parsing afterwards. Reports messages per second, the raw
// bytes held at once by each, the process's peak resident memory, and the ratios of the two.
//
// Run by hand: build/bench/imap_intake_bench (needs dovecot-imapd and openssl; starts its own peers).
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
#include "service/mail/imap_fetch.hpp"

namespace {

using namespace pellora;
using namespace pellora::bench;

// Times two ways of taking the same mailbox in from a running IMAP server and compares their speed
// and the raw bytes they hold. Each benchmark leaves its figures in counters, the reporter copies
// those into a shared map as runs finish, and main's callback reads the map to print the ratios.
// The callback has to do all of this itself, because the server and the seeded account exist only
// while run_with_dovecot is inside it.
struct Result {
    // Filled by position in Collector::ReportRuns, so the order of these two fields matters.
    double messages_per_second = 0;
    double held_mib = 0;
};
std::map<std::string, Result> g_results;

void BM_IntakeParseAsItArrives(benchmark::State& state) {
    core::InMemoryCredentialStore store;
    // Worked out from the fixture, not measured during the intake. A fixture's length depends only
    // on the digits in its number, which appears 64 times: message 9 is 128 bytes shorter than
    // message 500, and none is longer than 500.
    size_t largest = 0;
    for (auto _ : state) {
        auto intake = app::fetch_imap_messages(g_account, yesterday(), {}, store);
        if (!intake || intake->messages.size() != kMessages) {
            state.SkipWithError("intake failed");
            return;
        }
        benchmark::DoNotOptimize(intake->messages.data());
    }
    // One raw message at a time: the largest fixture is what is held.
    largest = fixture(kMessages).size();
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.counters["held_raw_MiB"] = static_cast<double>(largest) / (1 << 20);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kMessages),
                                                      benchmark::Counter::kIsRate);
}

void BM_IntakeHoldWholeResponse(benchmark::State& state) {
    core::InMemoryCredentialStore store;
    size_t held = 0;
    for (auto _ : state) {
        // Opening, searching and logging out are inside the timed loop, since the other benchmark
        // also starts from an account and not from an open session.
        auto opened = app::open_imap_session_for_intake(g_account, {}, store);
        if (!opened) {
            state.SkipWithError("open failed");
            return;
        }
        auto uids = opened->session->uid_search(app::intake_search_criteria(yesterday(), 0));
        if (!uids) {
            state.SkipWithError("search failed");
            return;
        }
        std::string set;
        // Joins the UIDs with commas, so 1, 2 and 3 become "1,2,3" and one FETCH asks for them
        // all. BODY.PEEK[] leaves the \Seen flag alone, so a pass does not mark the mails as read.
        for (uint32_t u : *uids) set += (set.empty() ? "" : ",") + std::to_string(u);
        std::vector<app::ImapFetch> all;
        (void)opened->session->uid_fetch(set, "(UID BODY.PEEK[])", [&](app::ImapFetch&& f) { all.push_back(std::move(f)); });
        // Reset on each pass, so the counter reports one response and not the sum over the
        // iterations.
        held = 0;
        for (const auto& f : all) held += f.body ? f.body->size() : 0;
        // The raw bodies in `all` stay alive while the parsed messages pile up here, so both sets
        // are in memory at the end of a pass. A message that does not parse is left out.
        std::vector<app::ImapFetchedMessage> out;
        for (auto& f : all) {
            auto parsed = app::ParsedMessage::parse(*f.body);
            if (parsed) out.push_back(app::imap_message_from_parsed(g_account, *f.uid, *parsed));
        }
        (void)opened->session->logout();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.counters["held_raw_MiB"] = static_cast<double>(held) / (1 << 20);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kMessages),
                                                      benchmark::Counter::kIsRate);
}

class Collector : public benchmark::ConsoleReporter {
public:
    // Keeps the two counters of each run, then hands the runs on so that the usual table is still
    // printed. A benchmark that stopped early with an error never set its counters and so gets no
    // entry.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto rate = r.counters.find("msgs_per_s");
            auto held = r.counters.find("held_raw_MiB");
            if (rate != r.counters.end() && held != r.counters.end()) {
                g_results[r.benchmark_name()] = {rate->second.value, held->second.value};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

// Real time makes the rates count the waiting for the server, which CPU time would miss. The order
// matters too: peak RSS is a high-water mark of the whole process, so the second benchmark's
// figure includes whatever the first one reached.
BENCHMARK(BM_IntakeParseAsItArrives)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_IntakeHoldWholeResponse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
    return pellora::bench::run_with_dovecot(argc, argv, "imap_intake_bench", [] {
        std::printf("IMAP intake of %d messages from dovecot on loopback: parse each literal as it arrives "
                    "vs hold the whole FETCH response, then parse\n",
                    kMessages);
        Collector reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        // The library appends the minimum time and the real_time mark to the name. A change to
        // MinTime or UseRealTime above must be repeated in these keys, or the lookup finds nothing
        // and no ratio is printed.
        auto a = g_results.find("BM_IntakeParseAsItArrives/min_time:2.000/real_time");
        auto b = g_results.find("BM_IntakeHoldWholeResponse/min_time:2.000/real_time");
        if (a != g_results.end() && b != g_results.end() && b->second.messages_per_second > 0 &&
            a->second.held_mib > 0) {
            std::printf("ratio messages/s (as it arrives / hold all): %.2f\n",
                        a->second.messages_per_second / b->second.messages_per_second);
            std::printf("ratio raw bytes held at once (hold all / as it arrives): %.1f\n",
                        b->second.held_mib / a->second.held_mib);
        }
    });
}
