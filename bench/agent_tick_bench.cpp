// One idle background tick (no account to sync, every mail already judged, nothing due) at 20,000 and
// 100,000 stored mails, with AI off and with AI on. The tick runs every minute for the life of the
// program, so an idle one must cost the same whatever the number of stored mails: the output compares
// the two counts and prints the ratio (near 1 when the tick does not read the mail table).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "storage/core_storage.hpp"
#include "credential.hpp"
#include "ratio_reporter.hpp"
#include "service/core/pel_app.hpp"

namespace pellora::app::bench {

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
}

// One in-memory service per (mail count, AI switch), seeded once and ticked once so the backstop exists.
PelApp& app_with(size_t mails, bool ai_on) {
    static std::map<std::pair<size_t, bool>, std::shared_ptr<PelApp>> apps;
    auto& app = apps[{mails, ai_on}];
    if (app) return *app;
    auto created = PelApp::create({.credential_store = std::make_shared<core::InMemoryCredentialStore>()});
    if (!created) die(created.error().display());
    app = *created;
    if (ai_on) {
        SettingsUpdateDto f;
        f.imap_port = 993;
        f.poll_seconds = 60;
        f.scan_window_days = 30;
        f.ai_provider = f.ai_vision_provider = f.ai_capable_provider = "local";
        f.ai_base_url = f.ai_vision_base_url = "local";
        f.ai_model = f.ai_vision_model = f.ai_capable_model = "local-model";
        f.privacy_level = "standard";
        f.ai_enabled = true;
        if (auto r = app->update_settings(f); !r) die(r.error().display());
    }
    // A paused account: the tick lists it and syncs nothing.
    auto account = core::MailboxAccount::create(core::MailProvider::Imap, "me@example.com", std::nullopt,
                                                core::MailAuthType::Password, std::nullopt);
    account.id = "mailbox_1";
    account.status = core::MailboxStatus::Paused;
    if (auto r = app->storage()->upsert_mailbox_account(account); !r) die(r.error().display());
    const core::Timestamp base = *core::Timestamp::from_unix(1772352000);
    auto seeded = app->storage()->write_batch([&]() -> core::CoreResult<void> {
        for (size_t i = 0; i < mails; ++i) {
            core::MailEvent e;
            e.id = "event_" + std::to_string(i);
            e.mailbox_id = "mailbox_1";
            e.message_uid = std::to_string(i);
            e.sender = "finance" + std::to_string(i % 50) + "@example.com";
            e.subject = "季度预算评审 Quarterly budget review #" + std::to_string(i);
            e.received_at = *base.add_seconds(-static_cast<int64_t>(i) * 60);
            e.created_at = e.updated_at = e.received_at;
            e.decision = core::MailDecision::Normal;
            e.body_preview = "请在周五前确认预算表并回复。Please confirm the budget sheet by Friday.";
            e.ai_processed_at = e.received_at;
            if (auto r = app->storage()->insert_mail_event(e); !r) return r;
        }
        return {};
    });
    if (!seeded) die(seeded.error().display());
    if (auto first = app->background_tick(); !first) die(first.error().display());
    return *app;
}

void BM_IdleTick(benchmark::State& state) {
    PelApp& app = app_with(static_cast<size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        auto summary = app.background_tick();
        if (!summary) state.SkipWithError(summary.error().display().c_str());
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_IdleTick)
    ->ArgsProduct({{20000, 100000}, {0, 1}})
    ->ArgNames({"mails", "ai"})
    ->Unit(benchmark::kMillisecond);

// The tick's AI step alone, AI on and every mail judged: the batch finds nothing to do and the count of
// mail still waiting is zero. Both must cost the same at either mail count, whatever the rest of the
// tick reads.
void BM_IdleAiBatchAndCount(benchmark::State& state) {
    PelApp& app = app_with(static_cast<size_t>(state.range(0)), true);
    for (auto _ : state) {
        auto done = app.process_unprocessed_with_ai_with_progress(PelApp::noop_ai_progress());
        if (!done) state.SkipWithError(done.error().display().c_str());
        auto pending = PelApp::count_unprocessed_mail_events(*app.storage());
        if (!pending) state.SkipWithError(pending.error().display().c_str());
        benchmark::DoNotOptimize(done);
        benchmark::DoNotOptimize(pending);
    }
}
BENCHMARK(BM_IdleAiBatchAndCount)->Arg(20000)->Arg(100000)->ArgName("mails")->Unit(benchmark::kMicrosecond);

}  // namespace pellora::app::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    pellora::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* ai : {"0", "1"}) {
        const double small = reporter.times[std::string("BM_IdleTick/mails:20000/ai:") + ai];
        const double large = reporter.times[std::string("BM_IdleTick/mails:100000/ai:") + ai];
        if (small > 0 && large > 0)
            std::printf("AI %s: idle tick at 100,000 mails / at 20,000 mails = %.2f\n", *ai == '1' ? "on" : "off",
                        large / small);
    }
    const double batch_small = reporter.times["BM_IdleAiBatchAndCount/mails:20000"];
    const double batch_large = reporter.times["BM_IdleAiBatchAndCount/mails:100000"];
    if (batch_small > 0 && batch_large > 0)
        std::printf("AI batch and count: at 100,000 mails / at 20,000 mails = %.2f\n", batch_large / batch_small);
    benchmark::Shutdown();
    return 0;
}
