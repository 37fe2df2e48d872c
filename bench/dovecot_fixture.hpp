// A real dovecot on loopback with one user whose INBOX holds 500 fixture messages, for the benchmarks
// that fetch mail: started by the benchmark itself through scripts/peers, stopped when it ends. The mail is
// kept as a maildir unless the benchmark asks for another of dovecot's storages.
#pragma once

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "credential.hpp"
#include "dto/mailboxes.hpp"
#include "service/core/pel_app.hpp"
#include "service/mail/imap_fetch.hpp"

namespace pellora::bench {


inline constexpr int kMessages = 500;

struct Peers {
    std::string out_dir;
    std::string scripts;
    std::map<std::string, std::string> env;
};
inline Peers g_peers;
inline core::MailboxAccount g_account;

inline std::string fixture(int n) {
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

// The next unused mail user of the started dovecot, as an account of the bench (its password is its
// credential reference). None when every user is taken.
inline std::optional<core::MailboxAccount> take_account() {
    FILE* take = popen(fmt::format("'{}/dovecot-take-user' '{}'", g_peers.scripts, g_peers.env["IMAP_DIR"]).c_str(), "r");
    char name[64] = {};
    size_t n = take ? fread(name, 1, sizeof name - 1, take) : 0;
    if (!take || pclose(take) != 0 || n == 0) return std::nullopt;
    std::string user(name, n);
    while (!user.empty() && user.back() == '\n') user.pop_back();
    auto account = core::MailboxAccount::create(core::MailProvider::Imap, user, std::nullopt,
                                                core::MailAuthType::Password, "pw-" + user);
    account.id = "mailbox_bench";
    account.imap_host = "localhost";
    account.imap_port = static_cast<uint16_t>(std::stoi(g_peers.env["IMAP_PORT"]));
    return account;
}

// A mailbox of its own on the started dovecot holding `ordinary` fixture messages, then `copies` of
// `extra` when given; none when it cannot be seeded.
inline std::optional<core::MailboxAccount> seeded_mailbox(int ordinary, const std::optional<std::string>& extra,
                                                          int copies = 1) {
    auto account = take_account();
    if (!account) return std::nullopt;
    core::InMemoryCredentialStore store;
    auto opened = app::open_imap_session_unselected(*account, store);
    if (!opened) return std::nullopt;
    for (int i = 1; i <= ordinary; ++i)
        if (!opened->session->append("INBOX", "", fixture(i))) return std::nullopt;
    for (int i = 0; extra && i < copies; ++i)
        if (!opened->session->append("INBOX", "", *extra)) return std::nullopt;
    (void)opened->session->logout();
    return account;
}

// The user's home, where dovecot keeps its mail (dovecot runs as uid 65534).
inline std::filesystem::path home_of(const core::MailboxAccount& account) {
    return std::filesystem::path(g_peers.env["IMAP_DIR"]) / "home" / account.email;
}

// Where dovecot keeps the user's INBOX when the mail is a maildir (the default storage).
inline std::filesystem::path maildir_of(const core::MailboxAccount& account) { return home_of(account) / "Maildir"; }

// The started dovecot's configuration, for doveadm -c.
inline std::filesystem::path dovecot_conf() { return std::filesystem::path(g_peers.env["IMAP_DIR"]) / "dovecot.conf"; }

// Starts the peers and seeds the bench user. `mail_location` (as dovecot writes it, e.g. "mdbox:~/mdbox")
// chooses the server's mail storage; empty keeps the maildir, whatever the caller's environment says.
inline bool start_peers(const std::string& mail_location = {}) {
    g_peers.scripts = PELLORA_PEERS_SCRIPTS;
    char tmpl[] = "/tmp/pellora-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    g_peers.out_dir = tmpl;
    const std::string location = fmt::format("PELLORA_DOVECOT_MAIL_LOCATION='{}' ", mail_location);
    if (std::system(fmt::format("{}'{}/start-all' '{}' >&2", location, g_peers.scripts, g_peers.out_dir).c_str()) != 0)
        return false;
    std::ifstream in(g_peers.out_dir + "/env");
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) g_peers.env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (g_peers.env.contains("IMAP_MISSING") || !g_peers.env.contains("IMAP_PORT")) return false;
    setenv("SSL_CERT_FILE", g_peers.env["CA_FILE"].c_str(), 1);

    auto taken = take_account();
    if (!taken) return false;
    g_account = std::move(*taken);

    core::InMemoryCredentialStore store;
    auto opened = app::open_imap_session_unselected(g_account, store);
    if (!opened) return false;
    for (int i = 1; i <= kMessages; ++i) {
        if (!opened->session->append("INBOX", "", fixture(i))) return false;
    }
    (void)opened->session->logout();
    return true;
}

inline void stop_peers() {
    if (g_peers.out_dir.empty()) return;
    std::system(fmt::format("'{}/stop-all' '{}'", g_peers.scripts, g_peers.out_dir).c_str());
    std::filesystem::remove_all(g_peers.out_dir);
}

// The main of a benchmark against dovecot: the flags read, the peers started and seeded (with the storage
// `mail_location` names, see start_peers), `run` (by default the benchmarks the flags select) run, the
// peers stopped. `name` is what a failure to start is reported under; the exit code is 1 for that.
inline int run_with_dovecot(int argc, char** argv, const char* name, const std::function<void()>& run = {},
                            const std::string& mail_location = {}) {
    benchmark::Initialize(&argc, argv);
    if (!start_peers(mail_location)) {
        std::fprintf(stderr, "%s: the dovecot peer could not be started or seeded\n", name);
        stop_peers();
        return 1;
    }
    if (run) {
        run();
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    stop_peers();
    benchmark::Shutdown();
    return 0;
}

// A service on a store (a file at `db_path`, else in memory) with `account` added the way the form adds
// it; `mailbox_id` is set to the added account's id. None when either fails.
inline std::shared_ptr<app::PelApp> app_with_account(const core::MailboxAccount& account,
                                                     std::optional<std::filesystem::path> db_path,
                                                     std::string& mailbox_id) {
    app::PelAppOptions options;
    options.db_path = std::move(db_path);
    options.credential_store = std::make_shared<core::InMemoryCredentialStore>();
    auto created = app::PelApp::create(std::move(options));
    if (!created) return nullptr;
    app::MailboxDraftDto d;
    d.email = account.email;
    d.imap_host = account.imap_host;
    d.imap_port = account.imap_port;
    d.credential_ref = account.credential_ref;
    auto added = (*created)->add_mailbox_account(d);
    if (!added) return nullptr;
    mailbox_id = added->id;
    return *created;
}

inline double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

inline std::chrono::year_month_day yesterday() {
    return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) -
                                       std::chrono::days{1}};
}

}  // namespace pellora::bench
