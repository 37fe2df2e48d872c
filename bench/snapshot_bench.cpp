// PelApp::snapshot built and written as reply text at 1,000, 10,000 and 50,000 stored mails, with bodies
// on the newest 200 decision rows (as the snapshot sends them) and on every row; and over a busy store,
// where each mail also has three audit records and every tenth a thread line that found no thread or
// failed (the lines whose view reads their run's audit records). Reports the time per
// snapshot and the bytes of reply text (counter "bytes"), and the mail-event read it starts from, whole
// and without bodies; prints the process's peak resident memory after
// seeding and at the end, so run one case at a time (--benchmark_filter) to read a case's peak.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "audit.hpp"
#include "credential.hpp"
#include "service/views/steps.hpp"
#include "thread_line.hpp"
#include "dto/codec.hpp"
#include "service/core/pel_app.hpp"

namespace pellora::app::bench {

std::string body_of(size_t i) {
    static const std::string line =
        "请在周五前确认预算表并回复。Please confirm the budget sheet by Friday, \"final\" version\\v2.\n";
    const size_t target = 1024 + (i * 7919) % (3 * 1024);  // 1 KB .. 4 KB
    std::string body;
    body.reserve(target + line.size());
    while (body.size() < target) body += line;
    return body;
}

void must(core::CoreResult<void> r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().display().c_str());
        std::abort();
    }
}

// What a mailbox that the AI has worked through keeps beside each mail.
void seed_around(core::CoreStorage& store, const core::MailEvent& e, size_t i) {
    for (int k = 0; k < 3; ++k)
        must(store.append_audit_log(core::AuditLog::create(
            core::AuditAction::HarnessRun, core::AuditTargetType::Event, e.id,
            nlohmann::json{{"event_id", e.id}, {"task_type", "classify_importance"}, {"used_memory_ids", nlohmann::json::array()}})));
    if (i % 10 != 0) return;
    core::ThreadLine line;
    line.id = "line_" + std::to_string(i);
    line.title = "预算";
    line.status_summary = "等待确认";
    line.member_event_ids = {e.id};
    line.source_run_id = "run_" + std::to_string(i);
    line.state = i % 20 == 0 ? core::ThreadLineState::NoThreadLine : core::ThreadLineState::ExtractionFailed;
    line.created_at = e.received_at;
    line.updated_at = e.received_at;
    must(store.insert_thread_line(line));
    must(store.append_audit_log(core::AuditLog::create(core::AuditAction::HarnessRun, core::AuditTargetType::Event,
                                                       line.source_run_id,
                                                       nlohmann::json{{"state", "no_thread_line"}, {"reason", "x"}})));
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One in-memory service per mail count (and busy or not), seeded once.
PelApp& app_with(size_t mails, bool busy = false) {
    static std::map<std::pair<size_t, bool>, std::shared_ptr<PelApp>> apps;
    auto& app = apps[{mails, busy}];
    if (app) return *app;
    auto created = PelApp::create({.credential_store = std::make_shared<core::InMemoryCredentialStore>()});
    if (!created) {
        std::fprintf(stderr, "%s\n", created.error().display().c_str());
        std::abort();
    }
    app = *created;
    core::MailboxAccount account = core::MailboxAccount::create(core::MailProvider::Imap, "me@example.com", std::nullopt,
                                                                core::MailAuthType::Password, std::nullopt);
    account.id = "mailbox_1";
    (void)app->storage()->upsert_mailbox_account(account);
    const core::Timestamp base = *core::Timestamp::from_unix(1772352000);
    for (size_t i = 0; i < mails; ++i) {
        core::MailEvent e;
        e.id = "event_" + std::to_string(i);
        e.mailbox_id = "mailbox_1";
        e.message_uid = std::to_string(i);
        e.sender = "finance@example.com";
        e.subject = "季度预算评审 Quarterly budget review #" + std::to_string(i);
        e.received_at = *base.add_seconds(-static_cast<int64_t>(i) * 60);
        e.created_at = e.received_at;
        e.updated_at = e.received_at;
        e.decision = i % 3 ? core::MailDecision::Normal : core::MailDecision::Important;
        e.decision_reason = "matched rule rule_1";
        e.body_text = body_of(i);
        e.body_preview = e.body_text->substr(0, 240);
        e.body_html = "<html><body><p>" + *e.body_text + "</p></body></html>" + *e.body_text;
        e.recipients_to = {"me@example.com"};
        if (auto r = app->storage()->insert_mail_event(e); !r) {
            std::fprintf(stderr, "%s\n", r.error().display().c_str());
            std::abort();
        }
        if (busy) seed_around(*app->storage(), e, i);
    }
    std::printf("seeded %zu mails%s, peak RSS %ld KiB\n", mails, busy ? " (busy)" : "", peak_rss_kib());
    return *app;
}

void BM_Snapshot(benchmark::State& state) {
    PelApp& app = app_with(static_cast<size_t>(state.range(0)), state.range(2) != 0);
    const std::optional<size_t> body_rows =
        state.range(1) ? std::optional<size_t>(200) : std::nullopt;
    size_t bytes = 0;
    for (auto _ : state) {
        auto snapshot = ViewSteps::snapshot_with_body_rows(app, body_rows);
        if (!snapshot) {
            state.SkipWithError(snapshot.error().display().c_str());
            break;
        }
        auto text = reply_text(*snapshot);
        if (!text) {
            state.SkipWithError(text.error().message.c_str());
            break;
        }
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetLabel(std::string(state.range(1) ? "bodies on the newest 200 rows" : "bodies on every row") +
                   (state.range(2) ? ", busy store" : ""));
}
BENCHMARK(BM_Snapshot)
    ->ArgsProduct({{1'000, 10'000, 50'000}, {1, 0}, {0}})
    ->ArgsProduct({{1'000, 10'000}, {1}, {1}})
    ->ArgNames({"mails", "limited", "busy"})
    ->Unit(benchmark::kMillisecond);

// The store read the snapshot starts from: every mail event whole, and without the bodies (what the
// snapshot reads since the rows beyond the newest carry none).
void BM_ListMailEvents(benchmark::State& state) {
    PelApp& app = app_with(static_cast<size_t>(state.range(0)));
    const bool without_bodies = state.range(1) != 0;
    size_t listed = 0;
    for (auto _ : state) {
        auto events = without_bodies ? app.storage()->list_mail_events_without_bodies() : app.storage()->list_mail_events();
        if (!events) {
            state.SkipWithError(events.error().display().c_str());
            break;
        }
        listed = events->size();
        benchmark::DoNotOptimize(events);
    }
    state.counters["events"] = static_cast<double>(listed);
    state.SetLabel(without_bodies ? "without bodies" : "whole events");
}
BENCHMARK(BM_ListMailEvents)
    ->ArgsProduct({{1'000, 10'000}, {1, 0}})
    ->ArgNames({"mails", "without_bodies"})
    ->Unit(benchmark::kMillisecond);

}  // namespace pellora::app::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("peak RSS at the end %ld KiB\n", pellora::app::bench::peak_rss_kib());
    benchmark::Shutdown();
    return 0;
}
