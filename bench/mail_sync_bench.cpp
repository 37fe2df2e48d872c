// A sync of 500 new messages from a real dovecot on loopback through PelApp: fetch, triage by the engine
// (rules and the local classifier, no model endpoint), decision items and the cursor save, in one round.
//
// Compares the whole sync with its two halves measured apart: the transport alone (the same intake the
// sync makes) and the engine alone (the same fetched messages through process_header in one store batch).
// Reports messages per second and the process's peak resident memory, and the ratios of the three.
//
// BM_SyncFromEmpty/<N>: N generated messages (a few hundred correspondents, some automated, plain and
// HTML parts, a deadline, bill or code word now and then) arrive in dovecot 50 at a time, and after each
// arrival PelApp syncs the account into a file store that started empty, as the background sync does.
// Prints mails per second over the first and the last 1,000 (and their ratio), the wall and CPU time of
// the whole import, and `notmuch new` over the same messages as a maildir in the same run, with the
// ratio of the two, when notmuch is installed. N = 5,000, 20,000 and 50,000; PELLORA_BENCH_SYNC_SIZES
// ("5000,20000") changes them. The CPU time of this process and that of dovecot's imap processes are
// counted apart, and the machine's load is printed beside them; so are both CPU times per mail over the
// first and the last 1,000, which tell the sync's own growth from the server's.
//
// The server keeps its mail in a dbox, by default mdbox (dovecot's multi-message files with an index,
// the storage it advises for large mailboxes; PELLORA_BENCH_SYNC_SERVER=sdbox takes the one-file-per-mail
// dbox). Each round's mail reaches it through doveadm import, which writes the mail and the mailbox's index
// as a delivery to a dbox does; the delivery stays outside the timed sync and its CPU is printed apart, as
// is what dovecot's processes other than imap (the TLS of imap-login, auth, the log) spend. With an index
// that the delivery keeps, a SELECT reads only what changed since the session last looked, so what the
// server spends on a round follows the round, not the mailbox, as on any indexed server. Both dbox
// storages keep it nearly flat; mdbox measured the cheaper and flatter of the two (imap CPU per round of
// 50 with 1,000 / 50,000 stored: mdbox 3 / 6-7 ms, sdbox 4-4.5 / 6.5-10 ms; a maildir 6 ms at 1,000).
//
// PELLORA_BENCH_SYNC_SERVER=maildir keeps the mail as a maildir, delivered as a local delivery agent does
// (files linked into new/), for contrast: each SELECT after new mail moves the files from new/ to cur/
// and, since cur/ has changed, reads the whole of cur/ again and looks every name up in its UID list.
// That costs the server about 3-4 microseconds per stored mail and round (about 60-75 ms at 20,000),
// whatever the client, so there the server's share of the wall time grows with the mailbox.
//
// Every round checks that the sync imported exactly the round's mail under the next UIDs and the same
// UIDVALIDITY, and the end of the run that the server holds all of it, unseen. The table names the
// storage the run used.
//
// BM_KeptSessionIntake/<N>: the IMAP side of those rounds alone. N mails arrive 50 at a time as above,
// and after each arrival the intake takes them in on the session kept from the round before (no store:
// nothing is stored above the cursor), the cursor moved as a sync moves it. Prints its wall and CPU
// seconds, dovecot's imap CPU seconds and the milliseconds of one round; N = 5,000
// (PELLORA_BENCH_INTAKE_SIZE changes it).
//
// Run by hand: build/bench/mail_sync_bench (needs dovecot-imapd, with its doveadm, and openssl; starts its
// own peers). The large runs take many minutes of a core: run them under nice, e.g.
//   nice -n 15 build/bench/mail_sync_bench --benchmark_filter=BM_SyncFromEmpty
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dovecot_fixture.hpp"
#include "dto/mailboxes.hpp"
#include "pel_core.hpp"
#include "service/core/util.hpp"
#include "service/mail/imap_fetch.hpp"
#include "service/core/pel_app.hpp"
#include "service/pipeline/ai_pipeline.hpp"

namespace {

using namespace pellora;
using namespace pellora::bench;

std::map<std::string, double> g_rates;

void count(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kMessages);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kMessages),
                                                      benchmark::Counter::kIsRate);
}

// An app on a fresh in-memory store with the bench account added the way the form adds it.
std::shared_ptr<app::PelApp> fresh_app(std::string& mailbox_id) {
    return app_with_account(g_account, std::nullopt, mailbox_id);
}

void BM_SyncThroughPelApp(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::string id;
        auto app = fresh_app(id);
        state.ResumeTiming();
        if (!app) {
            state.SkipWithError("app failed");
            return;
        }
        auto r = app->sync_mailbox_account_since(id, yesterday(), app::service::noop_progress());
        if (!r || r->imported != kMessages) {
            state.SkipWithError("sync failed");
            return;
        }
        state.PauseTiming();
        app.reset();
        state.ResumeTiming();
    }
    count(state);
}

void BM_TransportOnly(benchmark::State& state) {
    core::InMemoryCredentialStore store;
    for (auto _ : state) {
        auto intake = app::fetch_imap_messages(g_account, yesterday(), {}, store);
        if (!intake || intake->messages.size() != kMessages) {
            state.SkipWithError("intake failed");
            return;
        }
        benchmark::DoNotOptimize(intake->messages.data());
    }
    count(state);
}

void BM_EngineOnly(benchmark::State& state) {
    core::InMemoryCredentialStore store;
    auto intake = app::fetch_imap_messages(g_account, yesterday(), {}, store);
    if (!intake) {
        state.SkipWithError("intake failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::string id;
        auto app = fresh_app(id);
        auto messages = intake->messages;
        for (auto& m : messages) m.header.mailbox_id = id;
        state.ResumeTiming();
        if (!app) {
            state.SkipWithError("app failed");
            return;
        }
        auto fetcher = app::StaticBodyFetcher::from_intake(messages);
        app::EventBackedBodyAccessor accessor(app->storage());
        auto r = app->storage()->write_batch([&]() -> core::CoreResult<void> {
            for (const auto& m : messages) {
                auto p = app->core().process_header(m.header, fetcher, accessor);
                if (!p) return std::unexpected(p.error());
            }
            return {};
        });
        if (!r) {
            state.SkipWithError("engine failed");
            return;
        }
        state.PauseTiming();
        app.reset();
        state.ResumeTiming();
    }
    count(state);
}

// ---------------------------------------------------------------------------------------------------
// From an empty store, in rounds

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRound = 50;
constexpr int kWindow = 1000;

std::string varied_message(int n) {
    const int who = (n * 7919) % 400;
    std::string from = who < 15   ? fmt::format("\"Service {0}\" <noreply{0}@service.example>", who)
                       : who < 30 ? fmt::format("\"Shop {0}\" <newsletter{0}@shop.example>", who)
                       : who < 40 ? fmt::format("\"Bank {0}\" <bills{0}@bank.example>", who)
                                  : fmt::format("\"Person {0}\" <person{0}@corp.example>", who);
    static constexpr std::string_view kSubjects[] = {"项目进度同步", "Meeting notes", "Invoice for March", "Re: 方案评审",
                                                     "Weekly digest", "Lunch on Friday?", "Your verification code",
                                                     "合同续签事宜", "Trip photos", "Quarterly numbers"};
    const std::string_view subject = kSubjects[(n / 3 + who) % std::size(kSubjects)];
    std::string body;
    for (int line = 0; line < 24; ++line)
        body += fmt::format("第 {} 封邮件第 {} 行：关于项目的进度、预算与会议安排，请查收并回复。\r\n", n, line);
    std::string html = "<html><body><p>" + body.substr(0, 600) + "</p><p>" + std::string(400, 'h') + "</p></body></html>";
    const int minutes = n % 60, hours = (n / 60) % 24, day = 1 + (n / 1440) % 28;
    return fmt::format(
        "From: {0}\r\nTo: me@example.org\r\nSubject: {1} {2}\r\nMessage-ID: <scale{2}@bench.example>\r\n"
        "Date: {3:02} Mar 2026 {4:02}:{5:02}:00 +0000\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\n"
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n{6}\r\n--a\r\n"
        "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n{7}\r\n--a--\r\n",
        from, subject, n, day, hours, minutes, body, html);
}

double load_now() {
    double load[1] = {};
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A file name as a delivery agent makes one: "{seconds}.M{microseconds}P{pid}.{host}", a few mails a second.
// (A name that repeats its counter, such as "{t+n}.M{n}P1", hashes so badly in dovecot's maildir index that
// every look-up walks thousands of names: the benchmark would measure that instead of the sync.)
std::string maildir_name(int n) {
    return fmt::format("{}.M{}P{}.pellora-bench", 1770000000 + n / 4, (int64_t{n} * 390625 + n / 4 * 7) % 1000000,
                       3000 + (n * 37) % 3000);
}

// CPU seconds so far of the started dovecot. `imap`: its imap processes (the children of its master named
// "imap", which do a session's mailbox work), each counted at the most it was seen with, so that one that
// has ended since its last look keeps that (the sync's pooled session keeps one process through the run).
// `all`: the whole server, the master with every live child and every child it has reaped (imap-login's
// TLS, auth, the log, ...).
struct DovecotCpuSeen {
    double imap = 0, all = 0;
};
class DovecotCpu {
public:
    DovecotCpuSeen look() {
        DovecotCpuSeen out;
        std::ifstream master_file(fs::path(g_peers.env["IMAP_DIR"]) / "run" / "master.pid");
        long master = 0;
        if (!(master_file >> master)) return out;
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string pid = entry.path().filename().string();
            if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            const auto open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            std::string field;
            std::vector<std::string> fields;
            while (rest >> field) fields.push_back(field);
            // After the name: state, ppid, ..., utime, stime, cutime and cstime are the 12th to the 15th.
            if (fields.size() < 15) continue;
            const double own = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
            if (std::stol(pid) == master) {
                out.all += own + (std::stod(fields[13]) + std::stod(fields[14])) / tick;
                continue;
            }
            if (std::stol(fields[1]) != master) continue;
            out.all += own;
            if (line.substr(open + 1, close - open - 1) == "imap") {
                auto& seen = seen_[pid];
                seen = std::max(seen, own);
            }
        }
        for (const auto& [_, s] : seen_) out.imap += s;
        return out;
    }

private:
    std::map<std::string, double> seen_;
};

// The messages as one maildir (the notmuch side reads it; the dovecot side is given the same files).
// Message n is the file `maildir_file(root, n)`; only the folder is kept, so that the benchmark's own
// memory does not grow with the mailbox it measures.
fs::path maildir_file(const fs::path& root, int n) { return root / "cur" / (maildir_name(n) + ":2,"); }

void write_maildir(const fs::path& root, int count) {
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(root / sub);
    for (int n = 0; n < count; ++n) std::ofstream(maildir_file(root, n), std::ios::binary) << varied_message(n);
}

// The server's mail storage, chosen by PELLORA_BENCH_SYNC_SERVER ("mdbox", the default; "sdbox";
// "maildir"), and how each round's mail reaches it.
struct SyncServer {
    std::string name;
    std::string mail_location;  // for dovecot-start; empty: its default maildir
    std::string delivery;
};
std::optional<SyncServer> sync_server() {
    const char* env = std::getenv("PELLORA_BENCH_SYNC_SERVER");
    const std::string name = env && *env ? env : "mdbox";
    if (name == "maildir") return SyncServer{name, "", "files linked into new/"};
    if (name == "mdbox" || name == "sdbox")
        return SyncServer{name, fmt::format("{0}:~/{0}", name), "doveadm import of each round"};
    return std::nullopt;
}
SyncServer g_server;

bool owned_by_dovecot(std::initializer_list<fs::path> dirs) {
    for (const auto& p : dirs) {
        fs::create_directories(p);
        if (::chown(p.c_str(), 65534, 65534) != 0) return false;
    }
    return true;
}

// Hands one round's files to dovecot as new mail of the user. A maildir server is given them as a local
// delivery agent does, linked into new/; a dbox server through its own tools: the round as a small maildir
// of its own, imported by doveadm into the user's INBOX, which writes the mail and the mailbox's index as
// any delivery to a dbox does.
bool deliver(const core::MailboxAccount& account, const fs::path& work, const fs::path& maildir, int first,
             int count) {
    std::vector<fs::path> files;
    for (int n = first; n < first + count; ++n) files.push_back(maildir_file(maildir, n));
    std::error_code ec;
    const auto link = [&](const fs::path& from, const fs::path& to) {
        fs::create_hard_link(from, to, ec);
        if (ec) fs::copy_file(from, to, ec);
        return !ec;
    };
    if (g_server.mail_location.empty()) {
        const fs::path inbox = maildir_of(account);
        for (const auto& f : files) {
            const fs::path target = inbox / "new" / f.filename().string().substr(0, f.filename().string().find(':'));
            if (!link(f, target) || ::chown(target.c_str(), 65534, 65534) != 0) return false;
        }
        return true;
    }
    const fs::path round = work / "round";
    fs::remove_all(round, ec);
    if (!owned_by_dovecot({round, round / "cur", round / "new", round / "tmp"})) return false;
    for (const auto& f : files)
        if (!link(f, round / "cur" / f.filename())) return false;
    const int rc = std::system(fmt::format("doveadm -c '{}' import -u '{}' 'maildir:{}:INDEX=MEMORY' '' all >&2",
                                           dovecot_conf().string(), account.email, round.string())
                                   .c_str());
    fs::remove_all(round, ec);
    return rc == 0;
}

// What dovecot says of the user's INBOX (e.g. "messages", "uidnext", "uidvalidity", "unseen").
std::map<std::string, uint64_t> inbox_status(const core::MailboxAccount& account) {
    std::map<std::string, uint64_t> out;
    FILE* status = popen(fmt::format("doveadm -c '{}' mailbox status -u '{}' 'messages uidnext uidvalidity unseen' INBOX",
                                     dovecot_conf().string(), account.email)
                             .c_str(),
                         "r");
    if (!status) return out;
    std::string text;
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, status)) > 0;) text.append(buf, n);
    pclose(status);
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        const auto eq = word.find('=');
        if (eq != std::string::npos) out[word.substr(0, eq)] = std::stoull(word.substr(eq + 1));
    }
    return out;
}

struct NotmuchRun {
    double wall_s = 0, cpu_s = 0;
};
std::optional<NotmuchRun> notmuch_new(const fs::path& maildir, std::string& why_not) {
    if (std::system("command -v notmuch >/dev/null 2>&1") != 0) {
        why_not = "notmuch is not installed (Debian package notmuch): the notmuch column is skipped";
        return std::nullopt;
    }
    const fs::path config = maildir.parent_path() / "notmuch-config";
    std::ofstream(config) << "[database]\npath=" << maildir.string()
                          << "\n[user]\nname=Bench\nprimary_email=me@example.org\n[new]\ntags=unread;inbox;\n"
                             "[maildir]\nsynchronize_flags=false\n";
    const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    const int rc = std::system(fmt::format("NOTMUCH_CONFIG='{}' notmuch new --quiet >/dev/null 2>&1", config.string()).c_str());
    NotmuchRun run{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds(RUSAGE_CHILDREN) - cpu0};
    if (rc != 0) {
        why_not = fmt::format("notmuch new failed (exit {}): the notmuch column is skipped", rc);
        return std::nullopt;
    }
    return run;
}

struct ScaleRow {
    int n = 0;
    double wall_s = 0, cpu_s = 0, dovecot_cpu_s = 0, first_rate = 0, last_rate = 0, peak_mib = 0;
    // Milliseconds of CPU per mail over the first and the last 1,000: this process, dovecot's imap.
    double cpu_first_ms = 0, cpu_last_ms = 0, dovecot_first_ms = 0, dovecot_last_ms = 0;
    // dovecot's other processes during the syncs (seconds; ms per mail over the first and the last 1,000).
    double other_cpu_s = 0, other_first_ms = 0, other_last_ms = 0;
    // Between the syncs: the delivery's own processes (doveadm) and dovecot meanwhile.
    double delivery_cpu_s = 0, delivery_dovecot_s = 0;
    double load_before = 0, load_after = 0;
    uint32_t uid_validity = 0;
    std::optional<NotmuchRun> notmuch;
    std::string notmuch_note;
};
std::vector<ScaleRow> g_scale;

// What a run from an empty mailbox works in: a folder of its own with the run's mail as a maildir, and a
// dovecot user of its own whose home dovecot owns. None (the benchmark skipped with the reason) when one
// of them cannot be had.
struct EmptyRun {
    fs::path dir, home;
    core::MailboxAccount account;
};
std::optional<EmptyRun> empty_run(benchmark::State& state, int count) {
    char tmpl[] = "/tmp/pellora-sync-scale.XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no temporary folder");
        return std::nullopt;
    }
    const fs::path dir = tmpl;
    auto account = take_account();
    if (!account) {
        state.SkipWithError("no dovecot user left");
        return std::nullopt;
    }
    // dovecot (uid 65534) reads each round's files from here when it imports them.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const fs::path home = home_of(*account), inbox = maildir_of(*account);
    if (!(g_server.mail_location.empty()
              ? owned_by_dovecot({home, inbox, inbox / "cur", inbox / "new", inbox / "tmp"})
              : owned_by_dovecot({home}))) {
        state.SkipWithError("cannot hand the user's home to dovecot");
        return std::nullopt;
    }
    write_maildir(dir / "maildir", count);
    return EmptyRun{dir, home, std::move(*account)};
}

void BM_SyncFromEmpty(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto run = empty_run(state, count);
        if (!run) return;
        const fs::path& dir = run->dir;
        const fs::path& home = run->home;
        auto* account = &run->account;

        std::string mailbox_id;
        auto app = app_with_account(*account, dir / "pellora.sqlite3", mailbox_id);
        if (!app) {
            state.SkipWithError("app or account failed");
            return;
        }

        // Seconds (wall) and CPU seconds of each round's sync, delivery left out; dovecot's CPU seconds
        // during it (imap, the rest of the server).
        ScaleRow row;
        row.n = count;
        row.load_before = load_now();
        std::vector<double> wall, cpu, served, other;
        DovecotCpu dovecot;
        DovecotCpuSeen seen = dovecot.look();
        for (int first = 0; first < count; first += kRound) {
            const int size = std::min(kRound, count - first);
            const double delivery0 = cpu_seconds(RUSAGE_CHILDREN);
            if (!deliver(*account, dir, dir / "maildir", first, size)) {
                state.SkipWithError("delivery failed");
                return;
            }
            row.delivery_cpu_s += cpu_seconds(RUSAGE_CHILDREN) - delivery0;
            const DovecotCpuSeen before = dovecot.look();
            row.delivery_dovecot_s += before.all - seen.all;
            const double c0 = cpu_seconds(RUSAGE_SELF);
            const auto t0 = Clock::now();
            auto r = app->sync_mailbox_account_with_progress(mailbox_id, app::service::noop_progress());
            wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            cpu.push_back(cpu_seconds(RUSAGE_SELF) - c0);
            seen = dovecot.look();
            served.push_back(seen.imap - before.imap);
            other.push_back((seen.all - seen.imap) - (before.all - before.imap));
            if (!r || !r->ok || r->imported != static_cast<uint64_t>(size)) {
                state.SkipWithError(fmt::format("round at {} imported {}", first, r ? r->imported : 0).c_str());
                return;
            }
            // Each round is new mail under the next UIDs (the cursor is the highest UID synced, and the
            // mailbox started empty), under the UIDVALIDITY of the first round.
            auto stored = app->storage()->get_mailbox_account(mailbox_id);
            if (!stored || !*stored || (*stored)->last_seen_uid != std::to_string(first + size) ||
                !(*stored)->uid_validity || (first > 0 && *(*stored)->uid_validity != row.uid_validity)) {
                state.SkipWithError(fmt::format("round at {}: the cursor or the UIDVALIDITY is not the server's", first).c_str());
                return;
            }
            row.uid_validity = *(*stored)->uid_validity;
        }
        // And the server holds the mail as delivered: all of it, still unseen, under that UIDVALIDITY.
        const auto status = inbox_status(*account);
        const auto at = [&](const char* key) { return status.contains(key) ? status.at(key) : UINT64_MAX; };
        const auto n = static_cast<uint64_t>(count);
        if (at("messages") != n || at("unseen") != n || at("uidnext") != n + 1 || at("uidvalidity") != row.uid_validity) {
            state.SkipWithError("the server's INBOX is not the delivered mail");
            return;
        }
        for (double w : wall) row.wall_s += w;
        for (double c : cpu) row.cpu_s += c;
        const size_t window = static_cast<size_t>(std::min(kWindow, count) / kRound);
        double head = 0, tail = 0, cpu_head = 0, cpu_tail = 0, served_head = 0, served_tail = 0, other_head = 0,
               other_tail = 0;
        for (size_t i = 0; i < window; ++i) {
            const size_t last = wall.size() - 1 - i;
            head += wall[i];
            tail += wall[last];
            cpu_head += cpu[i];
            cpu_tail += cpu[last];
            served_head += served[i];
            served_tail += served[last];
            other_head += other[i];
            other_tail += other[last];
        }
        const double mails = static_cast<double>(window * kRound);
        row.first_rate = mails / head;
        row.last_rate = mails / tail;
        row.cpu_first_ms = 1000 * cpu_head / mails;
        row.cpu_last_ms = 1000 * cpu_tail / mails;
        row.dovecot_first_ms = 1000 * served_head / mails;
        row.dovecot_last_ms = 1000 * served_tail / mails;
        row.other_first_ms = 1000 * other_head / mails;
        row.other_last_ms = 1000 * other_tail / mails;
        for (double o : other) row.other_cpu_s += o;
        row.peak_mib = peak_rss_mib();
        for (double d : served) row.dovecot_cpu_s += d;
        app.reset();
        row.notmuch = notmuch_new(dir / "maildir", row.notmuch_note);
        row.load_after = load_now();
        state.SetIterationTime(row.wall_s);
        g_scale.push_back(std::move(row));
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::remove_all(home, ec);
    }
    state.SetItemsProcessed(state.iterations() * count);
}

struct IntakeRow {
    int n = 0, rounds = 0;
    double wall_s = 0, cpu_s = 0, dovecot_cpu_s = 0, load_before = 0, load_after = 0;
};
std::vector<IntakeRow> g_intake;

// The rounds of one run: each round's mail delivered, then taken in on the kept session. None (the
// benchmark skipped) when a delivery or a round fails.
std::optional<IntakeRow> intake_rounds(benchmark::State& state, EmptyRun& run, int count) {
    core::InMemoryCredentialStore credentials;
    app::ImapSessionPool pool;
    IntakeRow row;
    row.n = count;
    row.load_before = load_now();
    DovecotCpu dovecot;
    dovecot.look();
    for (int first = 0; first < count; first += kRound) {
        const int size = std::min(kRound, count - first);
        if (!deliver(run.account, run.dir, run.dir / "maildir", first, size)) {
            state.SkipWithError("delivery failed");
            return std::nullopt;
        }
        const DovecotCpuSeen before = dovecot.look();
        const double c0 = cpu_seconds(RUSAGE_SELF);
        const auto t0 = Clock::now();
        auto intake = app::fetch_imap_messages(run.account, std::nullopt, {}, credentials, {}, &pool);
        row.wall_s += std::chrono::duration<double>(Clock::now() - t0).count();
        row.cpu_s += cpu_seconds(RUSAGE_SELF) - c0;
        row.dovecot_cpu_s += dovecot.look().imap - before.imap;
        ++row.rounds;
        if (!intake || intake->messages.size() != static_cast<size_t>(size)) {
            state.SkipWithError(
                fmt::format("round at {} took {}", first, intake ? intake->messages.size() : 0).c_str());
            return std::nullopt;
        }
        app::advance_uid_cursor(run.account, *intake);
        run.account.left_past_cursor = intake->left_on_server;
    }
    row.load_after = load_now();
    return row;
}

void BM_KeptSessionIntake(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto run = empty_run(state, count);
        if (!run) return;
        auto row = intake_rounds(state, *run, count);
        if (!row) return;
        state.SetIterationTime(row->wall_s);
        g_intake.push_back(*row);
        std::error_code ec;
        fs::remove_all(run->dir, ec);
        fs::remove_all(run->home, ec);
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void print_intake() {
    if (g_intake.empty()) return;
    std::printf(
        "\nIntake alone, on a kept session, in rounds of %d from dovecot with %s storage, %u cores:\n",
        kRound, g_server.name.c_str(), std::thread::hardware_concurrency());
    std::printf("%8s %8s %8s %10s %10s %11s %12s %12s %11s\n", "server", "mails", "rounds", "wall s", "CPU s",
                "dovecot s", "ms/round", "CPU ms/round", "load");
    for (const auto& r : g_intake) {
        const std::string load = fmt::format("{:.1f}->{:.1f}", r.load_before, r.load_after);
        std::printf("%8s %8d %8d %10.2f %10.2f %11.2f %12.2f %12.2f %11s\n", g_server.name.c_str(), r.n,
                    r.rounds, r.wall_s, r.cpu_s, r.dovecot_cpu_s, 1000 * r.wall_s / r.rounds,
                    1000 * r.cpu_s / r.rounds, load.c_str());
    }
}

std::vector<int> scale_sizes() {
    std::vector<int> out;
    const char* env = std::getenv("PELLORA_BENCH_SYNC_SIZES");
    const std::string text = env ? env : "5000,20000,50000";
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(std::stoi(text.substr(pos, end - pos)));
        pos = end + 1;
    }
    return out;
}

void print_scale() {
    if (g_scale.empty()) return;
    std::printf("\nSync from an empty store in rounds of %d from dovecot with %s storage (delivered by %s), %u cores, "
                "load now %.1f (CPU s: this process; dovecot's imap processes apart):\n",
                kRound, g_server.name.c_str(), g_server.delivery.c_str(), std::thread::hardware_concurrency(), load_now());
    std::printf("%8s %8s %10s %10s %11s %10s %12s %12s %10s %12s %12s %14s %9s %11s\n", "server", "mails", "wall s",
                "CPU s", "dovecot s", "mails/s", "first 1k/s", "last 1k/s", "last/first", "notmuch s", "notmuch CPU",
                "pellora/notmuch", "peak MiB", "load");
    for (const auto& r : g_scale) {
        const std::string nm_wall = r.notmuch ? fmt::format("{:.1f}", r.notmuch->wall_s) : "-";
        const std::string nm_cpu = r.notmuch ? fmt::format("{:.1f}", r.notmuch->cpu_s) : "-";
        const std::string ratio = r.notmuch ? fmt::format("{:.2f}", r.wall_s / r.notmuch->wall_s) : "-";
        const std::string load = fmt::format("{:.1f}->{:.1f}", r.load_before, r.load_after);
        std::printf("%8s %8d %10.1f %10.1f %11.1f %10.0f %12.0f %12.0f %10.2f %12s %12s %14s %9.0f %11s\n",
                    g_server.name.c_str(), r.n, r.wall_s, r.cpu_s, r.dovecot_cpu_s, r.n / r.wall_s, r.first_rate,
                    r.last_rate, r.last_rate / r.first_rate, nm_wall.c_str(), nm_cpu.c_str(), ratio.c_str(), r.peak_mib,
                    load.c_str());
        if (!r.notmuch) std::printf("         %s\n", r.notmuch_note.c_str());
        std::printf("         CPU ms per mail, first 1k / last 1k: this process %.2f / %.2f, dovecot's imap %.2f / %.2f, "
                    "dovecot's other processes %.2f / %.2f\n",
                    r.cpu_first_ms, r.cpu_last_ms, r.dovecot_first_ms, r.dovecot_last_ms, r.other_first_ms,
                    r.other_last_ms);
        std::printf("         dovecot's other processes during the syncs %.1f CPU s; delivery, outside the timed sync: "
                    "%.1f CPU s its own, dovecot meanwhile %.1f CPU s; UIDVALIDITY %u throughout\n",
                    r.other_cpu_s, r.delivery_cpu_s, r.delivery_dovecot_s, r.uid_validity);
    }
    std::printf("goals: last/first >= 0.90 at 50,000; pellora/notmuch (wall) <= 1.00 at 20,000\n");
}

class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto rate = r.counters.find("msgs_per_s");
            if (rate != r.counters.end()) g_rates[r.benchmark_name()] = rate->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_SyncThroughPelApp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TransportOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EngineOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
    if (auto server = sync_server()) {
        g_server = std::move(*server);
    } else {
        std::fprintf(stderr, "mail_sync_bench: PELLORA_BENCH_SYNC_SERVER is mdbox, sdbox or maildir\n");
        return 2;
    }
    for (int size : scale_sizes())
        benchmark::RegisterBenchmark("BM_SyncFromEmpty", BM_SyncFromEmpty)
            ->Arg(size)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    const char* intake_size = std::getenv("PELLORA_BENCH_INTAKE_SIZE");
    benchmark::RegisterBenchmark("BM_KeptSessionIntake", BM_KeptSessionIntake)
        ->Arg(intake_size && *intake_size ? std::stoi(intake_size) : 5000)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    auto run = [] {
        std::printf("Sync of %d new messages from dovecot (%s storage) through PelApp vs the transport alone and the "
                    "engine alone\n",
                    kMessages, g_server.name.c_str());
        Collector reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        auto rate = [](const char* name) {
            auto it = g_rates.find(fmt::format("{}/min_time:2.000/real_time", name));
            return it == g_rates.end() ? 0.0 : it->second;
        };
        const double sync = rate("BM_SyncThroughPelApp");
        const double transport = rate("BM_TransportOnly");
        const double engine = rate("BM_EngineOnly");
        print_scale();
        print_intake();
        if (sync > 0 && transport > 0 && engine > 0) {
            std::printf("ratio messages/s (transport alone / whole sync): %.2f\n", transport / sync);
            std::printf("ratio messages/s (engine alone / whole sync): %.2f\n", engine / sync);
            // Per message: the whole sync against the sum of its halves; the rest is the service's own work.
            std::printf("time per message: sync %.3f ms = transport %.3f ms + engine %.3f ms + rest %.3f ms\n",
                        1000 / sync, 1000 / transport, 1000 / engine, 1000 / sync - 1000 / transport - 1000 / engine);
        }
    };
    return pellora::bench::run_with_dovecot(argc, argv, "mail_sync_bench", run, g_server.mail_location);
}
