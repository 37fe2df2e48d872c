// The extraction of an HTML mail whose body is nothing but `&` (no reference ever closes), at 100 KB and
// at 1 MB: a text pass that looked for the `;` from every `&` to the end grew fourfold per doubling.
// Linear cost keeps the ratio of the two near 10.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ratio_reporter.hpp"
#include "service/mail/imap_fetch/mime.hpp"

namespace {

std::string ampersand_mail(size_t bytes) {
    std::string raw = "From: a@example.org\r\nSubject: ampersands\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: text/html; charset=utf-8\r\n\r\n<p>";
    raw.append(bytes, '&');
    raw += "</p>\r\n";
    return raw;
}

void extract(benchmark::State& state, size_t bytes) {
    auto parsed = pellora::app::ParsedMessage::parse(ampersand_mail(bytes));
    if (!parsed) {
        state.SkipWithError("the mail does not parse");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(pellora::app::body_from_parsed(parsed->root()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void text_only(benchmark::State& state, size_t bytes) {
    const std::string html = "<p>" + std::string(bytes, '&') + "</p>";
    for (auto _ : state) benchmark::DoNotOptimize(pellora::app::html_to_text(html));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void print_ratio(const pellora::bench::RatioReporter& reporter, const std::string& name) {
    auto small = reporter.times.find(name + "/100KB");
    auto large = reporter.times.find(name + "/1MB");
    if (small != reporter.times.end() && large != reporter.times.end() && small->second > 0)
        std::printf("%s: time(1 MB) / time(100 KB) = %.1f  (input ratio 10.24; linear cost keeps it near 10)\n",
                    name.c_str(), large->second / small->second);
}

}  // namespace

int main(int argc, char** argv) {
    for (auto [label, bytes] : {std::pair{"100KB", size_t{100 * 1024}}, std::pair{"1MB", size_t{1024 * 1024}}}) {
        benchmark::RegisterBenchmark((std::string("html_to_text/") + label).c_str(), text_only, bytes)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("body_from_parsed/") + label).c_str(), extract, bytes)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    pellora::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratio(reporter, "html_to_text");
    print_ratio(reporter, "body_from_parsed");
    benchmark::Shutdown();
    return 0;
}
