// The extraction of a 4.3 MB mail whose one 3 MiB inline image the HTML references 300 times: the cost
// and the size of the resolved HTML ("html_bytes"), which must stay a few megabytes.
#include <benchmark/benchmark.h>

#include <string>

#include "service/mail/imap_fetch/mime.hpp"

namespace {

std::string hostile_mail() {
    std::string image(3u << 20, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7919u) >> 3);
    std::string b64 = pellora::app::base64_encode(image);
    std::string html = "<p>";
    for (int i = 0; i < 300; ++i) html += "<img src=\"cid:big@x\">";
    html += "</p>";
    std::string raw = "From: a@example.org\r\nSubject: many references\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/related; boundary=\"r\"\r\n\r\n--r\r\n"
                      "Content-Type: text/html; charset=utf-8\r\n\r\n" + html +
                      "\r\n--r\r\nContent-Type: image/png\r\nContent-ID: <big@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    for (size_t i = 0; i < b64.size(); i += 76) raw += b64.substr(i, 76) + "\r\n";
    raw += "--r--\r\n";
    return raw;
}

void extract(benchmark::State& state) {
    auto parsed = pellora::app::ParsedMessage::parse(hostile_mail());
    if (!parsed) {
        state.SkipWithError("the mail does not parse");
        return;
    }
    size_t html_bytes = 0;
    for (auto _ : state) {
        auto body = pellora::app::body_from_parsed(parsed->root());
        html_bytes = body.html ? body.html->size() : 0;
        benchmark::DoNotOptimize(body);
    }
    state.counters["html_bytes"] = static_cast<double>(html_bytes);
}

}  // namespace

BENCHMARK(extract)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
