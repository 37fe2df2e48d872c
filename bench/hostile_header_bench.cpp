// What an outsized header costs next to an outsized body: a sync from a real dovecot on loopback through
// PelApp into a file store of 20 ordinary mails with one hostile mail beside them (a 10 MB body, a 10 MB
// Subject line, or 50,000 recipients in To), then the AI batch over what the sync stored (the model is a
// fake endpoint on loopback) and the snapshot the window reads. Each stage reports its time ("*_ms"),
// its process high-water mark ("*_peak_mb") and what it added to the memory it started with
// ("*_added_mb"), and the store file's size after the sync ("store_mb"). A 10 MB subject should cost no
// more than a 10 MB body: the intake stores headers cut to their bounds.
//
// Run by hand: build/bench/hostile_header_bench (needs dovecot-imapd and openssl; starts its own peers).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "dovecot_fixture.hpp"
#include "dto/snapshot.hpp"
#include "fake_model.hpp"
#include "fake_openai_server.hpp"
#include "hostile_mail.hpp"
#include "peak_memory.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "service/mail/imap_fetch.hpp"

namespace {

using namespace pellora;
using namespace pellora::bench;
using test_support::chat_reply;
using test_support::FakeOpenAiServer;

constexpr int kOrdinary = 20;

constexpr const char* label(Hostile h) {
    switch (h) {
        case Hostile::None: return "20 ordinary mails";
        case Hostile::Body: return "and one with a 10 MB body";
        case Hostile::Subject: return "and one with a 10 MB Subject";
        case Hostile::Recipients: return "and one with 50,000 recipients";
    }
    return "";
}

std::optional<core::MailboxAccount> mailbox(Hostile h) {
    return seeded_mailbox(kOrdinary, h == Hostile::None ? std::nullopt : std::optional(hostile_mail(h)));
}

// Runs one stage and writes its time and memory under `name`.
template <typename F>
bool stage(benchmark::State& state, const std::string& name, F&& run) {
    const double start = reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = run();
    const auto t1 = std::chrono::steady_clock::now();
    const double peak = status_mb("VmHWM:");
    state.counters[name + "_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.counters[name + "_peak_mb"] = peak;
    state.counters[name + "_added_mb"] = peak - start;
    return ok;
}

void BM_HostileHeader(benchmark::State& state) {
    const auto h = static_cast<Hostile>(state.range(0));
    auto account = mailbox(h);
    if (!account) {
        state.SkipWithError("the mailbox could not be seeded");
        return;
    }
    FakeOpenAiServer server;
    server.set_fallback(chat_reply(
        R"({"importance":"normal","score":0.4,"reason":"例行通知","is_decision_request":false,"ask_text":"",)"
        R"("urgency":null,"deadline":null,"deadline_source":null,"deadline_focus_id":null,"evidence_excerpt":""})"));
    const auto dir = std::filesystem::path(g_peers.out_dir) / fmt::format("hostile-header-{}", state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::string mailbox_id;
        auto app = app_with_account(*account, dir / "pellora.db", mailbox_id);
        if (!app) {
            state.SkipWithError("app or account failed");
            return;
        }
        use_model(*app, server.base_url());
        const uint64_t expected = kOrdinary + (h == Hostile::None ? 0 : 1);
        if (!stage(state, "sync", [&] {
                auto r = app->sync_mailbox_account_since(mailbox_id, yesterday(), app::service::noop_progress());
                return r && r->imported == expected;
            })) {
            state.SkipWithError("the sync did not import every mail");
            return;
        }
        std::error_code ec;
        state.counters["store_mb"] = static_cast<double>(std::filesystem::file_size(dir / "pellora.db", ec)) / (1 << 20);
        if (!stage(state, "ai", [&] {
                return app->process_unprocessed_with_ai_with_progress(app::PelApp::noop_ai_progress()).has_value();
            })) {
            state.SkipWithError("the AI batch failed");
            return;
        }
        if (!stage(state, "snapshot", [&] { return app->snapshot().has_value(); })) {
            state.SkipWithError("the snapshot failed");
            return;
        }
        app.reset();
        state.ResumeTiming();
    }
    state.SetLabel(label(h));
}
BENCHMARK(BM_HostileHeader)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return pellora::bench::run_with_dovecot(argc, argv, "hostile_header_bench");
}
