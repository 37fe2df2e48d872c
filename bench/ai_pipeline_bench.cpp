// The AI mail pipeline's cost per mail through PelApp.
//
// BM_UnprocessedBatch: one batch of 1,000 unprocessed mails (classification, decision extraction and
// their runs, store writes and audit entries) against a fake model server that answers at once, beside
// 1,000 or 20,000 already processed mails in the store. Time per mail should stay flat across the two
// sizes: each mail is read and written by single-row look-ups, and the store is listed once per batch.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "storage/core_storage.hpp"
#include "credential.hpp"
#include "fake_model.hpp"
#include "fake_openai_server.hpp"
#include "service/core/pel_app.hpp"
#include "time.hpp"

namespace pellora::app {
namespace {

using test_support::chat_reply;
using test_support::FakeOpenAiServer;

constexpr uint64_t kBatch = 1000;

core::MailEvent mail(const std::string& id, bool processed, Timestamp now) {
    core::MailEvent e;
    e.id = id;
    e.mailbox_id = "mbx_bench";
    e.message_uid = id;
    e.sender = "colleague@work.example";
    e.subject = "Weekly status report " + id;
    e.received_at = e.created_at = e.updated_at = now;
    e.decision = processed ? core::MailDecision::Normal : core::MailDecision::Pending;
    if (processed) e.ai_processed_at = now;
    e.body_preview = "您好，附件是本周的进度报告，请查收。";
    return e;
}

void BM_UnprocessedBatch(benchmark::State& state) {
    const uint64_t stored = static_cast<uint64_t>(state.range(0));
    FakeOpenAiServer server;
    server.set_fallback(chat_reply(
        R"({"importance":"normal","score":0.4,"reason":"例行通知","is_decision_request":false,"ask_text":"",)"
        R"("urgency":null,"deadline":null,"deadline_source":null,"deadline_focus_id":null,"evidence_excerpt":""})"));
    for (auto _ : state) {
        state.PauseTiming();
        PelAppOptions options;
        options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
        auto created = PelApp::create(std::move(options));
        if (!created) throw std::runtime_error(created.error().display());
        auto app = *created;
        bench::use_model(*app, server.base_url());
        const Timestamp now = core::time::now();
        for (uint64_t n = 0; n < stored; ++n)
            if (!app->storage()->insert_mail_event(mail("old_" + std::to_string(n), true, now)))
                throw std::runtime_error("seeding failed");
        for (uint64_t n = 0; n < kBatch; ++n)
            if (!app->storage()->insert_mail_event(mail("new_" + std::to_string(n), false, now)))
                throw std::runtime_error("seeding failed");
        state.ResumeTiming();
        auto done = app->process_unprocessed_with_ai_with_progress(PelApp::noop_ai_progress());
        if (!done || *done != kBatch) state.SkipWithError("the batch did not process every mail");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    state.SetLabel("stored events = " + std::to_string(stored) + "; compare time per mail across the two sizes");
}
BENCHMARK(BM_UnprocessedBatch)->Arg(1000)->Arg(20000)->Iterations(1)->Unit(benchmark::kSecond);

// The batch's one listing of the store, alone, at the same sizes: the part of the batch that grows with it.
void BM_BatchListing(benchmark::State& state) {
    const uint64_t stored = static_cast<uint64_t>(state.range(0));
    PelAppOptions options;
    options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
    auto created = PelApp::create(std::move(options));
    if (!created) throw std::runtime_error(created.error().display());
    auto app = *created;
    const Timestamp now = core::time::now();
    for (uint64_t n = 0; n < stored + kBatch; ++n)
        if (!app->storage()->insert_mail_event(mail("m_" + std::to_string(n), n < stored, now)))
            throw std::runtime_error("seeding failed");
    for (auto _ : state) {
        auto all = app->storage()->list_mail_events();
        if (!all) state.SkipWithError(all.error().display().c_str());
        benchmark::DoNotOptimize(all);
    }
    state.SetLabel("stored events = " + std::to_string(stored + kBatch));
}
BENCHMARK(BM_BatchListing)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellora::app

BENCHMARK_MAIN();
