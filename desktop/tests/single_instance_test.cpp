// One program per data folder: the lock between two processes, a dead holder's lock taken over, and the
// second start's request that the first shows its window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "single_instance.hpp"

namespace pellora::desktop {
namespace {

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("pellora-instance-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A process of its own that takes the folder's lock, says so through a pipe and waits to be killed.
    pid_t holder() {
        int ready[2];
        if (::pipe(ready) != 0) return -1;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            auto lock = InstanceLock::take(dir);
            const char byte = lock && *lock ? 'y' : 'n';
            (void)::write(ready[1], &byte, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(byte, 'y');
        return pid;
    }

    std::filesystem::path dir;
};

TEST_F(SingleInstance, ALiveHoldersLockIsRefusedAndADeadOnesIsTakenOver) {
    const pid_t first = holder();
    ASSERT_GT(first, 0);
    auto second = InstanceLock::take(dir);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second) << "the first process holds the folder";

    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    auto after = InstanceLock::take(dir);
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(*after) << "a killed holder leaves the lock free";
    auto again = InstanceLock::take(dir);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "held by this process now";
}

// The folder's lock held here, a second process that finds it held and asks to be shown: how often the
// window was asked to show, after the second process ended (its exit status as well).
void second_start_shows(const std::filesystem::path& folder) {
    auto lock = InstanceLock::take(folder);
    ASSERT_TRUE(lock && *lock);
    int shown = 0;
    // A socket file left behind by a process that died is no obstacle.
    auto socket_path = show_socket_path(folder);
    ASSERT_TRUE(socket_path) << socket_path.error();
    EXPECT_LT(socket_path->string().size(), 108u);
    std::ofstream(*socket_path) << "left behind";
    auto requests = ShowRequests::listen(folder, [&] { ++shown; });
    ASSERT_TRUE(requests) << requests.error();
    struct stat st{};
    ASSERT_EQ(::stat(socket_path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the user's alone";

    pid_t second = ::fork();
    if (second == 0) {
        auto held = InstanceLock::take(folder);
        const bool refused = held && !*held;
        ::_exit(refused && ask_running_instance_to_show(folder) ? 0 : 1);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shown == 0 && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
    int status = 0;
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(shown, 1);

    requests->reset();
    EXPECT_FALSE(ask_running_instance_to_show(folder, std::chrono::milliseconds(200))) << "nobody listens any more";
    EXPECT_FALSE(std::filesystem::exists(*socket_path)) << "the socket goes with the listener";
}

TEST_F(SingleInstance, ASecondStartAsksTheFirstToShowItsWindow) {
    // A folder whose path alone is longer than a socket address can hold works as well.
    const auto deep = dir / std::string(60, 'a') / std::string(60, 'b');
    std::filesystem::create_directories(deep);
    ASSERT_GE(deep.string().size(), 120u);
    for (const auto& folder : {dir, deep}) {
        SCOPED_TRACE(folder.string());
        second_start_shows(folder);
    }
}

TEST_F(SingleInstance, EveryFolderHasASocketOfItsOwn) {
    const auto other = dir / "other";
    std::filesystem::create_directories(other);
    auto mine = show_socket_path(dir);
    auto theirs = show_socket_path(other);
    auto again = show_socket_path(dir / "other" / "..");
    ASSERT_TRUE(mine && theirs && again);
    EXPECT_NE(*mine, *theirs);
    EXPECT_EQ(*mine, *again) << "one folder, however it is written";

    // Two programs of two folders both listen, and each start reaches its own.
    auto lock_mine = InstanceLock::take(dir);
    auto lock_theirs = InstanceLock::take(other);
    ASSERT_TRUE(lock_mine && *lock_mine && lock_theirs && *lock_theirs);
    int shown_mine = 0, shown_theirs = 0;
    auto listening_mine = ShowRequests::listen(dir, [&] { ++shown_mine; });
    auto listening_theirs = ShowRequests::listen(other, [&] { ++shown_theirs; });
    ASSERT_TRUE(listening_mine && listening_theirs);
    EXPECT_TRUE(ask_running_instance_to_show(other, std::chrono::milliseconds(500)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (shown_theirs == 0 && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(shown_theirs, 1);
    EXPECT_EQ(shown_mine, 0);
}

}  // namespace
}  // namespace pellora::desktop
