// What a click on a dashboard figure costs as the mailbox grows: the trend and the breakdown the page
// asks for together when a figure opens, over file stores of 10,000, 50,000 and 100,000 mails, once as
// the commands answer now (the store's day counts, tallies and totals) and once from every table read
// whole, as they were answered before (the same pure builders over the full listings).
//
// The stores: copies of the mailbox-scale benchmark's files (PELLORA_BENCH_DIR, default
// /tmp/pellora-mailbox-scale; run build/bench/mailbox_scale_bench first to build them), kept under
// PELLORA_DASHBOARD_BENCH_DIR (default /tmp/pellora-dashboard-scale) so the originals stay as they are,
// and once per copy given what the assistant adds beside the mail in proportion to it: an AI run per
// five mails (both tiers, several kinds, succeeded and failed, degraded now and then), a rule hit per four
// over four rules, a decision item per twenty and a reminder per ten, spread back over as long as the
// mail spans. PELLORA_BENCH_SIZES="10000,50000" changes the sizes.
//
// Prints Google Benchmark's table with the process CPU time per run beside the wall time; on a shared
// machine --benchmark_repetitions=N gives medians, and the core count is printed first.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "credential.hpp"
#include "service/core/pel_app.hpp"
#include "service/views/dashboard.hpp"
#include "service/views/dashboard_tables.hpp"

namespace fs = std::filesystem;
using namespace pellora;
using namespace pellora::app;

namespace {

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "dashboard_scale_bench: %s\n", why.c_str());
    std::exit(1);
}

template <class T>
T must(core::CoreResult<T> r) {
    if (!r) die(r.error().display());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::vector<size_t> sizes() {
    std::vector<size_t> out;
    const char* env = std::getenv("PELLORA_BENCH_SIZES");
    std::stringstream in(env ? env : "10000,50000,100000");
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(std::stoul(item));
    return out;
}

fs::path env_dir(const char* name, const char* fallback) {
    const char* env = std::getenv(name);
    return env ? env : fallback;
}

std::shared_ptr<PelApp> open_app(const fs::path& file) {
    auto app = PelApp::create({.db_path = file, .credential_store = std::make_shared<core::InMemoryCredentialStore>()});
    if (!app) die(app.error().display());
    return *app;
}

// The copy of the mailbox-scale store of `mails`, with the assistant's records added once.
fs::path enriched_copy(size_t mails) {
    const fs::path source = env_dir("PELLORA_BENCH_DIR", "/tmp/pellora-mailbox-scale") /
                            fmt::format("mailbox-{}.sqlite3", mails);
    const fs::path dir = env_dir("PELLORA_DASHBOARD_BENCH_DIR", "/tmp/pellora-dashboard-scale");
    const fs::path file = dir / source.filename();
    const fs::path done = fs::path(file).concat(".enriched");
    if (fs::exists(done)) return file;
    if (!fs::exists(fs::path(source).concat(".done")))
        die(fmt::format("{} is not built: run build/bench/mailbox_scale_bench first", source.string()));
    fs::create_directories(dir);
    fs::copy_file(source, file, fs::copy_options::overwrite_existing);
    auto app = open_app(file);
    core::CoreStorage& store = *app->storage();
    std::vector<std::string> ids;
    must(store.visit_mail_events_without_bodies([&](const core::MailEvent& e) { ids.push_back(e.id); }));
    std::sort(ids.begin(), ids.end());
    if (ids.empty()) die("no mail to enrich");
    std::vector<std::string> rule_ids;
    for (const auto& r : must(store.list_mail_rules())) rule_ids.push_back(r.id);
    for (int n = 0; rule_ids.size() < 4; ++n) {
        auto rule = app->add_rule({"关键词", fmt::format("账单{}", n), "protect", std::nullopt});
        if (!rule) die(rule.error().display());
        rule_ids.push_back(rule->id);
    }
    const core::Timestamp now = core::time::now();
    const auto back = [&](size_t seconds) { return now.sub_seconds(static_cast<int64_t>(seconds)).value(); };
    const core::HarnessTaskType tasks[] = {core::HarnessTaskType::ClassifyImportance,
                                           core::HarnessTaskType::ExtractDecisionItem,
                                           core::HarnessTaskType::SynthesizeThreadLine, core::HarnessTaskType::ComposeReply};
    constexpr size_t kChunk = 2000;
    const size_t runs = mails / 5, hits = mails / 4, items = mails / 20, reminders = mails / 10;
    for (size_t from = 0; from < hits; from += kChunk) {
        must(store.write_batch([&]() -> core::CoreResult<void> {
            for (size_t k = from; k < from + kChunk; ++k) {
                if (k < runs) {
                    core::HarnessRun run = core::HarnessRun::queued(
                        {.event_id = ids[(k * 7) % ids.size()], .task_type = tasks[k % std::size(tasks)],
                         .access_level = core::HarnessAccessLevel::Header,
                         .input_hash = fmt::format("dash_input_{}", k), .output_schema = "bench"});
                    run.id = fmt::format("run_dash_{}", k);
                    run.status = k % 17 == 0 ? core::HarnessRunStatus::Failed : core::HarnessRunStatus::Succeeded;
                    core::HarnessRunCost& c = run.cost;
                    c.tier_used = k % 3 == 0 ? core::ModelTier::Capable : core::ModelTier::Fast;
                    c.input_tokens_uncached = 600 + k % 900;
                    c.output_tokens = 120 + k % 250;
                    c.price_micros = c.input_tokens_uncached + c.output_tokens * 4;
                    if (k % 23 == 0) c.degraded_from_tier = core::ModelTier::Capable;
                    run.started_at = back(k * 4500);
                    run.finished_at = run.started_at->add_seconds(2).value();
                    if (auto r = store.insert_harness_run(run); !r) return r;
                }
                if (k < hits) {
                    core::RuleHitEvent hit = core::RuleHitEvent::create(rule_ids[k % 4], ids[(k * 11) % ids.size()]);
                    hit.id = fmt::format("hit_dash_{}", k);
                    hit.hit_at = back(k * 3600);
                    if (auto r = store.insert_rule_hit_event(hit); !r) return r;
                }
                if (k < items) {
                    core::DecisionItem item = core::DecisionItem::pending(
                        ids[(k * 13) % ids.size()], "请确认预算表", "请在周五前确认预算表", core::DecisionUrgency::Normal,
                        std::nullopt, fmt::format("run_dash_{}", k));
                    item.id = fmt::format("item_dash_{}", k);
                    item.created_at = back(k * 18000);
                    if (k >= 30) k % 3 ? item.resolve() : item.dismiss();
                    if (auto r = store.insert_decision_item(item); !r) return r;
                }
                if (k < reminders) {
                    core::ReminderTask t;
                    t.id = fmt::format("reminder_dash_{}", k);
                    t.event_id = ids[k % ids.size()];
                    t.channel = core::ReminderChannel::System;
                    t.status = k % 9 == 0 ? core::ReminderStatus::Pending : core::ReminderStatus::Sent;
                    t.scheduled_at = back(k * 9000);
                    t.created_at = t.updated_at = t.scheduled_at;
                    if (auto r = store.insert_reminder_task(t); !r) return r;
                }
            }
            return {};
        }));
    }
    app.reset();
    std::ofstream(done) << "ok\n";
    std::printf("enriched a copy of %zu mails with %zu runs, %zu rule hits, %zu decision items, %zu reminders\n",
                mails, runs, hits, items, reminders);
    return file;
}

struct Click {
    const char* name;
    const char* metric;
    const char* trend_range;
    const char* range;
    const char* dimension;
};
// A mail figure by mailbox, the rule hits over twelve months by rule for all time, the AI runs by tier
// this month, and the AI cost by tier for all time.
constexpr Click kClicks[] = {{"mail", "scanned", "30d", "month", "mailbox"},
                             {"rule_hits", "rule_hits", "12m", "all", "rule"},
                             {"runs", "harness_runs", "30d", "month", "tier"},
                             {"cost_all", "ai_cost", "12m", "all", "tier"}};

std::map<size_t, std::shared_ptr<PelApp>>& apps() {
    static std::map<size_t, std::shared_ptr<PelApp>> open;
    return open;
}

PelApp& app_for(size_t mails) {
    auto& slot = apps()[mails];
    if (!slot) slot = open_app(enriched_copy(mails));
    return *slot;
}

// The two commands as they answer now.
size_t bounded_click(PelApp& app, const Click& c) {
    auto trend = app.dashboard_trend(c.metric, c.trend_range);
    auto items = app.dashboard_breakdown(c.metric, c.range, c.dimension);
    if (!trend || !items) die("a drill-down failed");
    return trend->size() + items->size();
}

// The same from every table read whole, as the commands read them before.
size_t whole_click(PelApp& app, const Click& c) {
    core::CoreStorage& store = *app.storage();
    auto tables = read_dashboard_tables(store, DashboardRead::Whole);
    if (!tables) die(tables.error().display());
    auto trend = dashboard::dashboard_trend_from_storage(tables->trend_sources(), c.metric, c.trend_range);
    // The breakdown read its tables again.
    DashboardTables again;
    again.events = must(store.list_mail_events_without_bodies());
    again.hits = must(store.list_rule_hit_events());
    again.runs = must(store.list_harness_runs(std::nullopt));
    auto rules = must(store.list_mail_rules());
    auto accounts = must(store.list_mailbox_accounts());
    auto items = dashboard::dashboard_breakdown_from_storage(again.breakdown_sources(rules, accounts), c.metric,
                                                             c.range, c.dimension);
    return trend.size() + items.size();
}

void register_all() {
    for (size_t mails : sizes())
        for (const Click& c : kClicks)
            for (bool whole : {false, true})
                benchmark::RegisterBenchmark(
                    fmt::format("dashboard_click/{}/{}/{}", c.name, whole ? "whole_tables" : "bounded", mails).c_str(),
                    [mails, c, whole](benchmark::State& state) {
                        PelApp& app = app_for(mails);
                        (whole ? whole_click : bounded_click)(app, c);  // a warm page cache, as in use
                        for (auto _ : state) benchmark::DoNotOptimize((whole ? whole_click : bounded_click)(app, c));
                    })
                    ->Unit(benchmark::kMillisecond)
                    ->MeasureProcessCPUTime()
                    ->UseRealTime()
                    ->Iterations(whole ? 2 : 5);
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("dashboard_scale_bench: %u cores\n", std::thread::hardware_concurrency());
    for (size_t mails : sizes()) enriched_copy(mails);
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    apps().clear();
    benchmark::Shutdown();
    return 0;
}
