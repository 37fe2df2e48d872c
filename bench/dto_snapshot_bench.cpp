// Compares writing an AppSnapshot with 10,000 mail rows (bodies of 2 to 20 KB) as reply text through the
// command-boundary writer, which streams into one buffer, against nlohmann::json::dump of an equivalent value
// tree built beforehand (so only the dump is timed). Reports MB/s for both and prints writer / dump; the
// writer should not be slower (ratio <= 1.0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "dto/snapshot.hpp"

namespace pellora::app::bench {

// Builds one large fixed value and times two ways of turning it into JSON text. The value and the
// nlohmann tree made from it are function statics, built on first use and then shared, so both
// benchmarks work on the same data. main touches both before it runs the benchmarks, then looks
// the two times up in the reporter by benchmark name to print their ratio.
constexpr size_t kRows = 10'000;

// Appends whole lines until the target is reached, so a body passes it by less than one line and
// the reserve covers the loop without a reallocation.
std::string body_of(size_t i) {
    static const std::string line =
        "请在周五前确认预算表并回复。Please confirm the budget sheet by Friday, \"final\" version\\v2.\n";
    // Varies the sizes without a random source, so each run gets the same data: row 0 aims at 2048
    // bytes, row 1 at 2048 + 7919 = 9967, row 3 at 2048 + 23757 % 18432 = 7373. 7919 and 18432
    // share no factor, so no two of the 10,000 rows have the same target.
    const size_t target = 2048 + (i * 7919) % (18 * 1024);  // 2 KB .. 20 KB
    std::string body;
    body.reserve(target + line.size());
    while (body.size() < target) body += line;
    return body;
}

AppSnapshot make_snapshot() {
    AppSnapshot s;
    s.account = AccountSummary::from_accounts({});
    s.rule_groups = rule_groups_from_rules({}, {}, {}, {});
    s.uptime = "12h 5m";
    s.version = "0.2.2-rc1";
    s.decisions.reserve(kRows);
    const core::Timestamp base = *core::Timestamp::from_unix(1772352000);
    for (size_t i = 0; i < kRows; ++i) {
        DecisionRowDto r;
        r.id = "event_" + std::to_string(i);
        r.mailbox_id = "mailbox_1";
        r.mailbox_email = "me@example.com";
        // Rows go back one minute each, newest first: the last one lies 9,999 minutes before base,
        // almost seven days.
        r.received_at = *base.add_seconds(-static_cast<int64_t>(i) * 60);
        r.created_at = r.received_at;
        r.time = format_utc(r.received_at, "%H:%M");
        r.from = "财务部 <finance@example.com>";
        r.from_name = "财务部";
        r.subject = "季度预算评审 Quarterly budget review #" + std::to_string(i);
        r.rule = "allow";
        r.rule_src = "规则 rule_1";
        r.verdict = i % 3 ? DecisionVerdict::Low : DecisionVerdict::Important;
        r.notified = {"桌面气泡 · 已送达"};
        r.ai_summary = "需要在周五前确认预算";
        r.body_text = body_of(i);
        // Cuts by bytes and needs body_text set first. With the 105-byte line the cut falls after
        // two lines and ten 3-byte characters (210 + 30), so it splits no character; a changed
        // line could.
        r.preview = r.body_text->substr(0, 240);
        r.recipients_to = {"me@example.com"};
        r.body_attachments = {{"attachment_1", "budget.xlsx", "application/vnd.ms-excel", 48213, "2"}};
        r.used_memory_ids = {"memory_1"};
        r.used_memory = {"财务部联系人"};
        r.ai_processed = true;
        r.ai_processed_at = r.received_at;
        r.ai_tier_used = "fast";
        r.ai_model_used = "fast-model";
        s.decisions.push_back(std::move(r));
    }
    return s;
}

const AppSnapshot& snapshot() {
    static const AppSnapshot s = make_snapshot();
    return s;
}

const nlohmann::json& snapshot_tree() {
    static const nlohmann::json tree = *reply_value(snapshot());
    return tree;
}

void BM_ReplyWriter(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        auto text = reply_text(snapshot());
        if (!text) state.SkipWithError(text.error().message.c_str());
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReplyWriter)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
    const nlohmann::json& tree = snapshot_tree();
    size_t bytes = 0;
    for (auto _ : state) {
        // -1 gives compact text, false keeps non-ASCII characters as UTF-8, and replace
        // substitutes U+FFFD for invalid UTF-8 where the default handler would throw.
        std::string text = tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);


}  // namespace pellora::app::bench

int main(int argc, char** argv) {
    using namespace pellora::app::bench;
    benchmark::Initialize(&argc, argv);
    // Also builds the snapshot ahead of the timing; without this the first pass of the writer's
    // loop would include it.
    std::printf("snapshot: %zu mail rows, %zu bytes of reply text\n", kRows, reply_text(snapshot())->size());
    snapshot_tree();
    pellora::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double writer = reporter.times["BM_ReplyWriter"];
    const double dump = reporter.times["BM_NlohmannDump"];
    if (writer > 0 && dump > 0)
        std::printf("reply writer / nlohmann::json::dump = %.3f (<= 1.0 means the writer is not slower)\n",
                    writer / dump);
    benchmark::Shutdown();
    return 0;
}
