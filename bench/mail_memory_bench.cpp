// What one outsized mail costs the reads that do not show its body: the snapshot and the AI batch over a
// file store of 300 ordinary mails, with one mail of 60 MB (a scan whose pages the HTML shows inline, so
// the body is 60 MB of data URIs beside a short text) and without it. Reports each case's peak resident
// memory ("peak_mb", the process's high-water mark from the operation's start) and what the operation
// added to the memory it started with ("added_mb"); the two cases should cost about the same. Then the
// AI batch's two store steps on the big mail alone, and the opening of the big mail.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "credential.hpp"
#include "dto/snapshot.hpp"
#include "storage/core_storage.hpp"
#include "fake_openai_server.hpp"
#include "peak_memory.hpp"
#include "service/core/pel_app.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using test_support::chat_reply;
using test_support::FakeOpenAiServer;
using bench::reset_peak;
using bench::status_mb;

constexpr size_t kOrdinary = 300;
constexpr size_t kPending = 20;  // of the ordinary mails, those the AI batch still has to read
constexpr size_t kBigBytes = 60u << 20;

core::MailEvent mail(const std::string& id, bool pending, Timestamp at) {
    core::MailEvent e;
    e.id = id;
    e.mailbox_id = "mbx_bench";
    e.message_uid = id;
    e.sender = "colleague@work.example";
    e.subject = "Weekly status report " + id;
    e.received_at = e.created_at = e.updated_at = at;
    e.decision = pending ? core::MailDecision::Pending : core::MailDecision::Normal;
    if (!pending) e.ai_processed_at = at;
    e.body_preview = "您好，附件是本周的进度报告，请查收。";
    e.body_text = "您好，附件是本周的进度报告，请查收。\n" + std::string(2000, 'x');
    e.body_html = "<p>您好，附件是本周的进度报告，请查收。</p>";
    return e;
}

// The store file for one case, seeded by an app that is closed before the case opens its own.
std::filesystem::path seeded_store(bool with_big) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("pellora-mail-memory-" + std::to_string(::getpid()) + (with_big ? "-big" : "-none"));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto path = dir / "pellora.db";
    PelAppOptions options;
    options.db_path = path;
    options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
    auto created = PelApp::create(std::move(options));
    if (!created) throw std::runtime_error(created.error().display());
    auto& store = *(*created)->storage();
    const Timestamp now = core::time::now();
    auto seeded = store.write_batch([&]() -> core::CoreResult<void> {
        for (size_t n = 0; n < kOrdinary; ++n) {
            auto e = mail("m_" + std::to_string(n), n < kPending, *now.sub_seconds(static_cast<int64_t>(n) + 10));
            if (auto r = store.insert_mail_event(e); !r) return r;
        }
        return {};
    });
    if (!seeded) throw std::runtime_error(seeded.error().display());
    // The newest mail, so that it sits among the rows that carry bodies, and not yet read by the AI.
    auto big = mail("m_big", true, now);
    if (with_big) {
        std::string html = "<p>扫描件</p><img src=\"data:image/png;base64,";
        html.reserve(kBigBytes + 64);
        while (html.size() < kBigBytes) html += "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";
        html += "\">";
        big.body_html = std::move(html);
    }
    if (auto r = store.insert_mail_event(big); !r) throw std::runtime_error(r.error().display());
    return path;
}

std::shared_ptr<PelApp> open_app(const std::filesystem::path& path, const FakeOpenAiServer* server) {
    PelAppOptions options;
    options.db_path = path;
    options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
    auto created = PelApp::create(std::move(options));
    if (!created) throw std::runtime_error(created.error().display());
    auto app = *created;
    if (server) {
        std::unique_lock lock(app->ai_runtime()->mutex);
        AiRuntimeInfo& info = app->ai_runtime()->info;
        info.capable_provider = info.fast_provider = "openai_compatible";
        info.capable_base_url = info.fast_base_url = server->base_url();
        info.capable_model = info.fast_model = "bench-model";
        info.capable_api_key = info.fast_api_key = "sk-bench";
        info.capable_has_key = info.fast_has_key = true;
        info.enabled = true;
    }
    return app;
}

void report(benchmark::State& state, double start_mb, bool with_big) {
    const double peak = status_mb("VmHWM:");
    state.counters["peak_mb"] = peak;
    state.counters["added_mb"] = peak - start_mb;
    state.SetLabel(with_big ? "one 60 MB mail among 300" : "300 ordinary mails");
}

void BM_Snapshot(benchmark::State& state) {
    const bool with_big = state.range(0) != 0;
    const auto path = seeded_store(with_big);
    auto app = open_app(path, nullptr);
    const double start = reset_peak();
    for (auto _ : state) {
        auto s = app->snapshot();
        if (!s) state.SkipWithError(s.error().display().c_str());
        benchmark::DoNotOptimize(s);
    }
    report(state, start, with_big);
    app.reset();
    std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_Snapshot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One batch over the pending mails (the 60 MB one among them when it is there); each run starts from a
// fresh store, as the batch marks the mail it read.
void BM_AiBatch(benchmark::State& state) {
    const bool with_big = state.range(0) != 0;
    FakeOpenAiServer server;
    server.set_fallback(chat_reply(
        R"({"importance":"normal","score":0.4,"reason":"例行通知","is_decision_request":false,"ask_text":"",)"
        R"("urgency":null,"deadline":null,"deadline_source":null,"deadline_focus_id":null,"evidence_excerpt":""})"));
    double start = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto path = seeded_store(with_big);
        auto app = open_app(path, &server);
        start = reset_peak();
        state.ResumeTiming();
        auto done = app->process_unprocessed_with_ai_with_progress(PelApp::noop_ai_progress());
        if (!done || *done != kPending + 1) state.SkipWithError("the batch did not process every pending mail");
        state.PauseTiming();
        report(state, start, with_big);
        app.reset();
        std::filesystem::remove_all(path.parent_path());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AiBatch)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The two store steps the AI batch takes on the 60 MB mail, alone: its read without the HTML, and the
// write of its decision that keeps the bodies (in a row of their own, which the write leaves alone).
void BM_BigMailSteps(benchmark::State& state) {
    const bool write = state.range(0) != 0;
    const auto path = seeded_store(true);
    auto app = open_app(path, nullptr);
    auto& store = *app->storage();
    const double start = reset_peak();
    for (auto _ : state) {
        auto read = store.get_mail_event_without_html("m_big");
        if (!read || !*read) state.SkipWithError("the mail could not be read");
        if (write && read && *read) {
            (*read)->decision = core::MailDecision::Normal;
            if (!store.update_mail_event_keeping_bodies(**read)) state.SkipWithError("the mail could not be written");
        }
    }
    report(state, start, true);
    state.SetLabel(write ? "read without the HTML, then the decision written" : "read without the HTML");
    app.reset();
    std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_BigMailSteps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What opening the 60 MB mail costs: its row with each body cut to the first 256 KB, as an opened mail
// asks for it first.
void BM_BigMailOpened(benchmark::State& state) {
    const auto path = seeded_store(true);
    auto app = open_app(path, nullptr);
    const double start = reset_peak();
    for (auto _ : state) {
        auto row = app->get_decision("m_big", size_t{256} << 10);
        if (!row || !*row || !(*row)->body_cut) state.SkipWithError("the mail's start could not be read");
        benchmark::DoNotOptimize(row);
    }
    report(state, start, true);
    state.SetLabel("its first 256 KB");
    app.reset();
    std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_BigMailOpened)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellora::app

BENCHMARK_MAIN();
