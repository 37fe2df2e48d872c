// One program per data folder: the lock between two processes, a dead holder's lock taken over, and the
// second start's request that the first shows its window.
#include <gtest/gtest.h>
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

TEST_F(SingleInstance, ASecondStartAsksTheFirstToShowItsWindow) {
    auto lock = InstanceLock::take(dir);
    ASSERT_TRUE(lock && *lock);
    int shown = 0;
    // A socket file left behind by a process that died is no obstacle.
    std::ofstream(dir / "pellora.sock") << "left behind";
    auto requests = ShowRequests::listen(dir, [&] { ++shown; });
    ASSERT_TRUE(requests) << requests.error();

    pid_t second = ::fork();
    if (second == 0) {
        auto held = InstanceLock::take(dir);
        const bool refused = held && !*held;
        ::_exit(refused && ask_running_instance_to_show(dir) ? 0 : 1);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shown == 0 && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
    int status = 0;
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(shown, 1);

    requests->reset();
    EXPECT_FALSE(ask_running_instance_to_show(dir, std::chrono::milliseconds(200))) << "nobody listens any more";
}

}  // namespace
}  // namespace pellora::desktop
