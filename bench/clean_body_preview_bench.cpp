// Compares the cost of clean_body_preview on 10 KB and on 1 MB of style-sheet noise (a leading style block on
// every line, no CJK text, so the scan tests a window at every letter). Linear cost gives a ratio near 100.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "ratio_reporter.hpp"
#include "mailbox.hpp"

namespace {

std::string noisy_body(size_t bytes) {
    const std::string block =
        "<style>.wrap{font-family:Arial;font-size:12px;line-height:1.5} @media screen{.x{-webkit-text:0!important}}"
        "</style>\n";
    std::string body;
    body.reserve(bytes + block.size());
    while (body.size() < bytes) body += block;
    body.resize(bytes);
    body += " Hello, the budget is ready.";
    return body;
}

void run(benchmark::State& state, size_t bytes) {
    auto body = noisy_body(bytes);
    for (auto _ : state) benchmark::DoNotOptimize(pellora::core::clean_body_preview(body, "subject"));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}


}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("clean_body_preview/10KB", run, size_t{10 * 1024})->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("clean_body_preview/1MB", run, size_t{1024 * 1024})->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    pellora::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto small = reporter.times.find("clean_body_preview/10KB");
    auto large = reporter.times.find("clean_body_preview/1MB");
    if (small != reporter.times.end() && large != reporter.times.end() && small->second > 0) {
        std::printf("time(1 MB) / time(10 KB) = %.1f  (input ratio 102.4; linear cost keeps it near 100)\n",
                    large->second / small->second);
    }
    benchmark::Shutdown();
    return 0;
}
