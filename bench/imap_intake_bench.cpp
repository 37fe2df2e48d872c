// IMAP intake of 500 fixture messages from a real dovecot on loopback.
//
// Compares the intake as built (each FETCH literal parsed as soon as it has arrived, then dropped) with
// holding the whole FETCH response first and parsing afterwards. Reports messages per second, the raw
// bytes held at once by each, the process's peak resident memory, and the ratios of the two.
//
// Run by hand: build/bench/imap_intake_bench (needs dovecot-imapd and openssl; starts its own peers).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>

#include "service/imap_fetch.hpp"

namespace {

using namespace pellora;

constexpr int kMessages = 500;

struct Peers {
    std::string out_dir;
    std::string scripts;
    std::map<std::string, std::string> env;
};
Peers g_peers;
core::MailboxAccount g_account;

std::string fixture(int n) {
    std::string body;
    for (int line = 0; line < 60; ++line) body += fmt::format("第 {} 封邮件的第 {} 行：项目进度与会议安排。\r\n", n, line);
    std::string html = "<html><body><p>" + std::string(2000, 'h') + "</p></body></html>";
    return fmt::format(
        "From: \"Sender {0}\" <s{0}@example.org>\r\nTo: a@example.org, b@example.org\r\nSubject: =?UTF-8?B?"
        "5L2g5aW977yM5LiW55WM?= {0}\r\nMessage-ID: <bench{0}@x>\r\nDate: Mon, 02 Mar 2026 08:00:00 +0000\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\n"
        "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: 8bit\r\n\r\n{1}\r\n--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n{2}\r\n--a--\r\n"
        "--o\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n{3}\r\n--o--\r\n",
        n, body, html, std::string(4000, 'A'));
}

bool start_peers() {
    g_peers.scripts = (std::filesystem::path(__FILE__).parent_path().parent_path() / "scripts" / "peers").string();
    char tmpl[] = "/tmp/pellora-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    g_peers.out_dir = tmpl;
    if (std::system(fmt::format("'{}/start-all' '{}' >&2", g_peers.scripts, g_peers.out_dir).c_str()) != 0) return false;
    std::ifstream in(g_peers.out_dir + "/env");
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) g_peers.env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (g_peers.env.contains("IMAP_MISSING") || !g_peers.env.contains("IMAP_PORT")) return false;
    setenv("SSL_CERT_FILE", g_peers.env["CA_FILE"].c_str(), 1);

    FILE* take = popen(fmt::format("'{}/dovecot-take-user' '{}'", g_peers.scripts, g_peers.env["IMAP_DIR"]).c_str(), "r");
    char name[64] = {};
    size_t n = take ? fread(name, 1, sizeof name - 1, take) : 0;
    if (!take || pclose(take) != 0 || n == 0) return false;
    std::string user(name, n);
    while (!user.empty() && user.back() == '\n') user.pop_back();
    g_account = core::MailboxAccount::create(core::MailProvider::Imap, user, std::nullopt,
                                             core::MailAuthType::Password, "pw-" + user);
    g_account.id = "mailbox_bench";
    g_account.imap_host = "localhost";
    g_account.imap_port = static_cast<uint16_t>(std::stoi(g_peers.env["IMAP_PORT"]));

    core::InMemoryCredentialStore store;
    auto opened = app::open_imap_session_unselected(g_account, store);
    if (!opened) return false;
    for (int i = 1; i <= kMessages; ++i) {
        if (!opened->session->append("INBOX", "", fixture(i))) return false;
    }
    (void)opened->session->logout();
    return true;
}

void stop_peers() {
    if (g_peers.out_dir.empty()) return;
    std::system(fmt::format("'{}/stop-all' '{}'", g_peers.scripts, g_peers.out_dir).c_str());
    std::filesystem::remove_all(g_peers.out_dir);
}

double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

std::chrono::year_month_day yesterday() {
    return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) -
                                       std::chrono::days{1}};
}

struct Result {
    double messages_per_second = 0;
    double held_mib = 0;
};
std::map<std::string, Result> g_results;

void BM_IntakeParseAsItArrives(benchmark::State& state) {
    core::InMemoryCredentialStore store;
    size_t largest = 0;
    for (auto _ : state) {
        auto intake = app::fetch_imap_messages(g_account, yesterday(), {}, store);
        if (!intake || intake->messages.size() != kMessages) {
            state.SkipWithError("intake failed");
            return;
        }
        benchmark::DoNotOptimize(intake->messages.data());
    }
    // One raw message at a time: the largest fixture is what is held.
    largest = fixture(kMessages).size();
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.counters["held_raw_MiB"] = static_cast<double>(largest) / (1 << 20);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kMessages),
                                                      benchmark::Counter::kIsRate);
}

void BM_IntakeHoldWholeResponse(benchmark::State& state) {
    core::InMemoryCredentialStore store;
    size_t held = 0;
    for (auto _ : state) {
        auto opened = app::open_imap_session_for_intake(g_account, {}, store);
        if (!opened) {
            state.SkipWithError("open failed");
            return;
        }
        auto uids = opened->session->uid_search(app::intake_search_criteria(yesterday(), 0));
        if (!uids) {
            state.SkipWithError("search failed");
            return;
        }
        std::string set;
        for (uint32_t u : *uids) set += (set.empty() ? "" : ",") + std::to_string(u);
        std::vector<app::ImapFetch> all;
        (void)opened->session->uid_fetch(set, "(UID BODY.PEEK[])", [&](app::ImapFetch&& f) { all.push_back(std::move(f)); });
        held = 0;
        for (const auto& f : all) held += f.body ? f.body->size() : 0;
        std::vector<app::ImapFetchedMessage> out;
        for (auto& f : all) {
            auto parsed = app::ParsedMessage::parse(*f.body);
            if (parsed) out.push_back(app::imap_message_from_parsed(g_account, *f.uid, *parsed));
        }
        (void)opened->session->logout();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.counters["held_raw_MiB"] = static_cast<double>(held) / (1 << 20);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kMessages),
                                                      benchmark::Counter::kIsRate);
}

class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto rate = r.counters.find("msgs_per_s");
            auto held = r.counters.find("held_raw_MiB");
            if (rate != r.counters.end() && held != r.counters.end()) {
                g_results[r.benchmark_name()] = {rate->second.value, held->second.value};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_IntakeParseAsItArrives)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_IntakeHoldWholeResponse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!start_peers()) {
        std::fprintf(stderr, "imap_intake_bench: the dovecot peer could not be started or seeded\n");
        stop_peers();
        return 1;
    }
    std::printf("IMAP intake of %d messages from dovecot on loopback: parse each literal as it arrives "
                "vs hold the whole FETCH response, then parse\n",
                kMessages);
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto a = g_results.find("BM_IntakeParseAsItArrives/min_time:2.000/real_time");
    auto b = g_results.find("BM_IntakeHoldWholeResponse/min_time:2.000/real_time");
    if (a != g_results.end() && b != g_results.end() && b->second.messages_per_second > 0 && a->second.held_mib > 0) {
        std::printf("ratio messages/s (as it arrives / hold all): %.2f\n",
                    a->second.messages_per_second / b->second.messages_per_second);
        std::printf("ratio raw bytes held at once (hold all / as it arrives): %.1f\n", b->second.held_mib / a->second.held_mib);
    }
    stop_peers();
    benchmark::Shutdown();
    return 0;
}
