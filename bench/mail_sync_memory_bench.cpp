// What one outsized mail costs the sync: a sync from a real dovecot on loopback through PelApp into a
// file store, of 20 ordinary mails, with one mail of 60 MB beside them (a scan sent as three attachments
// of 20 MB of base64 each) and without it. Reports each case's peak resident memory ("peak_mb", the
// process's high-water mark from the sync's start) and what the sync added to the memory it started with
// ("added_mb"); with the big mail that should stay within about twice its size.
//
// Run by hand: build/bench/mail_sync_memory_bench (needs dovecot-imapd and openssl; starts its own peers).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "dovecot_fixture.hpp"
#include "peak_memory.hpp"
#include "service/core/pel_app.hpp"
#include "service/core/util.hpp"
#include "service/mail/imap_fetch.hpp"

namespace {

using namespace pellora;
using namespace pellora::bench;

constexpr int kOrdinary = 20;
constexpr size_t kAttachmentBase64 = 20u << 20;

std::string big_mail() {
    std::string raw =
        "From: Scanner <scan@example.org>\r\nTo: a@example.org\r\nSubject: scan\r\nMessage-ID: <bigscan@x>\r\n"
        "Date: Mon, 02 Mar 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
        "boundary=\"o\"\r\n\r\n--o\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n扫描件见附件。\r\n";
    const std::string line = std::string(76, 'Q') + "\r\n";
    for (int a = 0; a < 3; ++a) {
        raw += fmt::format("--o\r\nContent-Type: application/pdf; name=\"scan{0}.pdf\"\r\nContent-Disposition: "
                           "attachment; filename=\"scan{0}.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n",
                           a);
        for (size_t n = 0; n < kAttachmentBase64; n += line.size()) raw += line;
    }
    raw += "--o--\r\n";
    return raw;
}

// A mailbox of its own on the started dovecot with the ordinary mails, and the big one when asked.
std::optional<core::MailboxAccount> mailbox(bool with_big) {
    return seeded_mailbox(kOrdinary, with_big ? std::optional(big_mail()) : std::nullopt);
}

void BM_Sync(benchmark::State& state) {
    const bool with_big = state.range(0) != 0;
    auto account = mailbox(with_big);
    if (!account) {
        state.SkipWithError("the mailbox could not be seeded");
        return;
    }
    const auto dir = std::filesystem::path(g_peers.out_dir) / (with_big ? "store-big" : "store-none");
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::string mailbox_id;
        auto app = app_with_account(*account, dir / "pellora.db", mailbox_id);
        if (!app) {
            state.SkipWithError("app or account failed");
            return;
        }
        const double start = reset_peak();
        state.ResumeTiming();
        auto r = app->sync_mailbox_account_since(mailbox_id, yesterday(), app::service::noop_progress());
        state.PauseTiming();
        const double peak = status_mb("VmHWM:");
        if (!r || r->imported != static_cast<uint64_t>(kOrdinary + (with_big ? 1 : 0))) {
            state.SkipWithError("the sync did not import every mail");
            return;
        }
        state.counters["peak_mb"] = peak;
        state.counters["added_mb"] = peak - start;
        app.reset();
        state.ResumeTiming();
    }
    state.SetLabel(with_big ? "20 mails and one of 60 MB" : "20 ordinary mails");
}
BENCHMARK(BM_Sync)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return pellora::bench::run_with_dovecot(argc, argv, "mail_sync_memory_bench");
}
