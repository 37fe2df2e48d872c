/*
 * Finds or starts the mail peers and answers questions about them from one map of KEY=value lines.
 * The first call to Peers::get() fills that map, either from the description the environment names
 * or from one that start-all leaves in a temporary folder. The accessors only look keys up, so a
 * failed start surfaces as a reason in the missing texts, which have to be checked before a port
 * is asked for. new_imap_user and imap_account draw on the same instance.
 */
#include "peers.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace pellora::app::testing {
namespace {

// A file that cannot be opened gives an empty map, which the constructor takes as a failed start.
// A repeated key keeps its last value.
std::map<std::string, std::string> read_env(const std::string& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=' only, so a value may hold more of them: A=b=c gives key A and
        // value b=c.
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

std::string scripts_default() {
    if (const char* s = std::getenv("PELLORA_PEERS_SCRIPTS")) return s;
    // Run by hand, outside ctest: the build writes its source folder into a file beside this binary. The
    // folder is not compiled in, so a clone in another folder compiles this file as every other clone does
    // and the compiler cache serves it.
    std::error_code error;
    const auto binary = std::filesystem::read_symlink("/proc/self/exe", error);
    std::ifstream in(binary.parent_path() / "pellora-source-dir");
    std::string source;
    std::getline(in, source);
    return source + "/scripts/peers";
}

}  // namespace

int run(const std::string& command) {
    // std::system returns a wait status, which has to be unpacked to get the exit code. A child
    // ended by a signal gives -1.
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

Peers& Peers::get() {
    static Peers peers;
    return peers;
}

Peers::Peers() {
    std::string env_path;
    if (const char* p = std::getenv("PELLORA_PEERS_ENV")) {
        env_path = p;
    } else {
        char tmpl[] = "/tmp/pellora-app-tests.XXXXXX";
        if (mkdtemp(tmpl)) {
            // Set before start-all runs, so the destructor also cleans up after a start that
            // failed.
            own_dir_ = tmpl;
            run(fmt::format("'{}/start-all' '{}' >&2", scripts_default(), own_dir_));
            env_path = own_dir_ + "/env";
        }
    }
    env_ = read_env(env_path);
    // The same reason goes under all three keys, because an empty text would mean that the peer
    // runs.
    if (env_.empty()) {
        env_["IMAP_MISSING"] = fmt::format("no peer description at '{}' (scripts/peers/start-all failed?)", env_path);
        env_["SMTP_MISSING"] = env_["IMAP_MISSING"];
        env_["KEYCHAIN_MISSING"] = env_["IMAP_MISSING"];
    }
}

Peers::~Peers() {
    // Peers described from outside leave own_dir_ empty and stay up. stop-all needs the folder, so
    // it is removed last.
    if (!own_dir_.empty()) {
        run(fmt::format("'{}/stop-all' '{}'", scripts_default(), own_dir_));
        run(fmt::format("rm -rf '{}'", own_dir_));
    }
}

std::string Peers::value(const std::string& key) const {
    auto it = env_.find(key);
    return it == env_.end() ? std::string() : it->second;
}

std::string Peers::imap_missing() const { return value("IMAP_MISSING"); }
std::string Peers::smtp_missing() const { return value("SMTP_MISSING"); }
std::string Peers::keychain_missing() const {
    if (auto reason = value("KEYCHAIN_MISSING"); !reason.empty()) return reason;
    if (value("DBUS_SESSION_BUS_ADDRESS").empty()) return "no session bus address in the peer description";
    return {};
}
void Peers::use_keychain() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", value("DBUS_SESSION_BUS_ADDRESS").c_str(), 1); }
// std::stoi throws on the empty string that an absent key gives, so check imap_missing() first.
uint16_t Peers::imap_port() const { return static_cast<uint16_t>(std::stoi(value("IMAP_PORT"))); }
std::string Peers::imap_dir() const { return value("IMAP_DIR"); }
std::string Peers::ca_file() const { return value("CA_FILE"); }
std::string Peers::smtp_spool() const { return value("SMTP_SPOOL"); }
std::string Peers::smtp_user() const { return value("SMTP_USER"); }
std::string Peers::smtp_password() const { return value("SMTP_PASSWORD"); }
std::string Peers::scripts_dir() const { return scripts_default(); }

uint16_t Peers::smtp_port(std::string_view which) const {
    // Names other than "tls" and "starttls" fall through to the plain port.
    std::string key = which == "tls" ? "SMTP_TLS_PORT" : which == "starttls" ? "SMTP_STARTTLS_PORT" : "SMTP_PLAIN_PORT";
    return static_cast<uint16_t>(std::stoi(value(key)));
}

ImapUser new_imap_user() {
    auto& p = Peers::get();
    std::string command = fmt::format("'{}/dovecot-take-user' '{}'", p.scripts_dir(), p.imap_dir());
    FILE* out = popen(command.c_str(), "r");
    if (!out) throw std::runtime_error("dovecot-take-user failed");
    char buf[64] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, out);
    // pclose comes first in the condition, so the child is waited for even when it printed
    // nothing.
    if (pclose(out) != 0 || n == 0) throw std::runtime_error("dovecot-take-user failed");
    ImapUser u;
    u.name = std::string(buf, n);
    while (!u.name.empty() && (u.name.back() == '\n' || u.name.back() == '\r')) u.name.pop_back();
    u.password = "pw-" + u.name;
    u.maildir = p.imap_dir() + "/home/" + u.name + "/Maildir";
    return u;
}

core::MailboxAccount imap_account(const ImapUser& user) {
    auto a = core::MailboxAccount::create(core::MailProvider::Imap, user.name, std::nullopt,
                                          core::MailAuthType::Password, user.password);
    a.id = "mailbox_" + user.name;
    a.imap_host = "localhost";
    a.imap_port = Peers::get().imap_port();
    return a;
}

}  // namespace pellora::app::testing
