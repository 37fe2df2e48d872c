// Masking a secret in a failure text: replies made of a one-character secret repeated, 1 MiB and 4 MiB
// (the worst case of the in-place loops this replaced, which shifted the rest of the text on every hit
// and so took quadratic time: 37 s for 2 MiB). Prints the time per MiB of each; a linear pass keeps them
// of one order (the larger reply's output also needs fresh memory, which costs a little more).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ratio_reporter.hpp"
#include "text_replace.hpp"

namespace pellora::core::bench {
namespace {

void mask_repeated(benchmark::State& state, size_t bytes) {
    const std::string reply(bytes, 'k');
    const text::Replacement forms[] = {{"k", "******"}};
    for (auto _ : state) benchmark::DoNotOptimize(text::replace_all(reply, forms));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void BM_MaskRepeated1MiB(benchmark::State& state) { mask_repeated(state, 1u << 20); }
void BM_MaskRepeated4MiB(benchmark::State& state) { mask_repeated(state, 4u << 20); }

BENCHMARK(BM_MaskRepeated1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskRepeated4MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pellora::core::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    pellora::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double small = reporter.times["BM_MaskRepeated1MiB"];
    const double large = reporter.times["BM_MaskRepeated4MiB"];
    if (small > 0 && large > 0)
        std::printf("per MiB: 1 MiB reply %.1f ms, 4 MiB reply %.1f ms\n", small, large / 4);
    benchmark::Shutdown();
    return 0;
}
