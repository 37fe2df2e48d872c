#include "fake_imap.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace pellora::app::testing
