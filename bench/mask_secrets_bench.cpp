// Masking a secret in a failure text: a 4 MiB reply made of the secret repeated (the worst case of the
// in-place loops this replaced, which shifted the rest of the text on every hit) against a 4 MiB reply
// with no hit. Prints repeated / clean; a linear pass keeps the ratio small (a few times at most).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ratio_reporter.hpp"
#include "text.hpp"

namespace pellora::core::bench {
namespace {

constexpr size_t kReplyBytes = 4u << 20;

void mask(benchmark::State& state, const std::string& reply, std::string_view secret) {
    const text::Replacement forms[] = {{secret, "******"}};
    for (auto _ : state) benchmark::DoNotOptimize(text::replace_all(reply, forms));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void BM_MaskRepeatedSecret(benchmark::State& state) { mask(state, std::string(kReplyBytes, 'k'), "k"); }
void BM_MaskCleanReply(benchmark::State& state) { mask(state, std::string(kReplyBytes, 'x'), "k"); }

BENCHMARK(BM_MaskRepeatedSecret)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskCleanReply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellora::core::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    pellora::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double repeated = reporter.times["BM_MaskRepeatedSecret"];
    const double clean = reporter.times["BM_MaskCleanReply"];
    if (repeated > 0 && clean > 0) std::printf("repeated secret / clean reply = %.3f\n", repeated / clean);
    benchmark::Shutdown();
    return 0;
}
