#include "fake_imap.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "peers.hpp"

extern char** environ;

namespace pellora::app::testing {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

FakeImap::FakeImap(const nlohmann::json& script) {
    char tmpl[] = "/tmp/pellora-fake-imap.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::ofstream(dir_ + "/script.json") << script.dump();
    auto& peers = Peers::get();
    std::string tls_dir = std::filesystem::path(peers.ca_file()).parent_path().string();
    std::vector<std::string> args = {"/usr/bin/python3",   peers.scripts_dir() + "/fake-imap.py",
                                     "--cert",             tls_dir + "/localhost.pem",
                                     "--key",              tls_dir + "/localhost.key",
                                     "--script",           dir_ + "/script.json",
                                     "--port-file",        dir_ + "/port",
                                     "--log",              dir_ + "/log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start fake-imap.py");
    }
    for (int i = 0; i < 200 && port_ == 0; ++i) {
        std::string p = read_file(dir_ + "/port");
        if (!p.empty()) port_ = static_cast<uint16_t>(std::stoi(p));
        else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (port_ == 0) throw std::runtime_error("fake-imap.py did not start");
}

FakeImap::~FakeImap() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
}

std::vector<std::string> FakeImap::commands() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ + "/log"));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::string FakeImap::appended() const { return read_file(dir_ + "/log.append"); }
std::string FakeImap::server_names() const { return read_file(dir_ + "/log.sni"); }

namespace {

[[noreturn]] void fail_with_errno(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A TCP socket bound to an ephemeral port on 127.0.0.1, with its address.
int bound_loopback_socket(sockaddr_in& addr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail_with_errno("socket");
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        fail_with_errno("bind");
    }
    return fd;
}

}  // namespace

std::string UnansweredPort::unavailable() {
    std::string setting = read_file("/proc/sys/net/ipv4/tcp_abort_on_overflow");
    if (!setting.empty() && setting[0] != '0') return "net.ipv4.tcp_abort_on_overflow is set";
    return {};
}

UnansweredPort::UnansweredPort() {
    try {
        sockaddr_in addr{};
        listener_ = bound_loopback_socket(addr);
        if (::listen(listener_, 0) != 0) fail_with_errno("listen");
        port_ = ntohs(addr.sin_port);

        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler_ < 0) fail_with_errno("socket");
        if (::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail_with_errno("connect");
        // The client side may be connected before the listener has queued the connection; a probe sent
        // in between would still be let in. Readable means queued, so the queue is full from here on.
        pollfd p{listener_, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, 10'000);
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0) throw std::runtime_error("the filler connection was never queued");
    } catch (...) {
        if (filler_ >= 0) ::close(filler_);
        if (listener_ >= 0) ::close(listener_);
        throw;
    }
}

UnansweredPort::~UnansweredPort() {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
}

RefusingPort::RefusingPort() {
    sockaddr_in addr{};
    fd_ = bound_loopback_socket(addr);
    port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace pellora::app::testing
