/*
 * Runs the session bus and the notification mock as background processes through shell commands,
 * and reads their pids back from the commands' output. A failed start does not throw: the
 * constructor puts the reason in missing_ and returns. The bus has to come first, because it sets
 * the environment variable that the mock's constructor checks and that the commands started later
 * inherit.
 */
#include "session_bus.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "peers.hpp"

namespace pellora::app::testing {

namespace {

std::string read_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // A failed popen looks the same to callers as a command that printed nothing.
    if (!pipe) return out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    return out;
}

}  // namespace

PrivateSessionBus& PrivateSessionBus::get() {
    static PrivateSessionBus bus;
    return bus;
}

PrivateSessionBus::PrivateSessionBus() {
    if (run("command -v dbus-daemon >/dev/null 2>&1") != 0) {
        missing_ = "dbus-daemon is not installed (package dbus)";
        return;
    }
    // With --fork the command returns once the daemon is in the background, so the read ends. The
    // address is taken from the first line, the pid from the second.
    std::istringstream lines(read_command("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null"));
    std::string address, pid;
    std::getline(lines, address);
    std::getline(lines, pid);
    if (address.empty() || pid.empty()) {
        missing_ = "dbus-daemon --session did not start";
        return;
    }
    pid_ = std::atoi(pid.c_str());
    // The final 1 replaces an address inherited from the desktop session.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
    // Forked by dbus-daemon itself, so not our child: a plain kill is all it takes.
    if (pid_ > 0) kill(pid_, SIGTERM);
}

bool session_name_has_owner(const std::string& name) {
    const std::string reply = read_command(
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:" + name + " 2>/dev/null");
    return reply.find("boolean true") != std::string::npos;
}

NotificationDaemonMock::NotificationDaemonMock() {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        missing_ = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
        return;
    }
    if (run("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0) {
        missing_ = "python3-dbusmock is not installed";
        return;
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/pellora-dbusmock-XXXXXX";
    if (!mkdtemp(pattern)) {
        missing_ = "no temporary folder for the dbusmock log";
        return;
    }
    dir_ = pattern;
    // Without the redirect the mock would hold the pipe open and read_command would wait for it to
    // exit.
    const std::string pid = read_command("/usr/bin/python3 -m dbusmock --template notification_daemon -l " + dir_ +
                                         "/calls.log >/dev/null 2>&1 & echo $!");
    pid_ = std::atoi(pid.c_str());
    // 200 waits of 50 ms give about 10 seconds, plus the time of the queries.
    for (int i = 0; i < 200; ++i) {
        if (session_name_has_owner("org.freedesktop.Notifications")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    missing_ = "dbusmock did not claim org.freedesktop.Notifications";
}

NotificationDaemonMock::~NotificationDaemonMock() {
    stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

void NotificationDaemonMock::stop() {
    // The shell that started it has exited; the mock is no child of ours either.
    if (pid_ > 0) kill(pid_, SIGTERM);
    for (int i = 0; i < 200 && session_name_has_owner("org.freedesktop.Notifications"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A second stop(), as from the destructor, then signals no pid that may have been reused.
    pid_ = 0;
}

std::string NotificationDaemonMock::calls() const {
    // A log that cannot be opened gives an empty string.
    std::ifstream in(dir_ + "/calls.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace pellora::app::testing
