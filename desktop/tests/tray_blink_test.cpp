// The blinker's alert image and its switching, with icon changes run by the test as the main loop would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "shell_test_support.hpp"
#include "tray_blink.hpp"
#include "tray_menu.hpp"

namespace pellora::desktop {
namespace {

TEST(ShellTrayBlink, AlertImageTintsVisiblePixels) {
    struct Case {
        std::vector<uint8_t> normal;
        std::vector<uint8_t> alert;
    };
    const std::vector<Case> cases = {
        {{0, 255, 255, 255}, {110, 153, 102, 255}},
        {{255, 255, 255, 200}, {237, 153, 102, 200}},
        {{100, 50, 10, 1}, {160, 30, 4, 1}},
        {{90, 90, 90, 0}, {90, 90, 90, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.normal));
        EXPECT_EQ(alert_icon_from({1, 1, c.normal}).pixels, c.alert);
    }
    // A trailing partial pixel is left alone.
    EXPECT_EQ(alert_icon_from({1, 1, {0, 0, 0, 9, 7, 7}}).pixels, (std::vector<uint8_t>{110, 0, 0, 9, 7, 7}));
}

TEST(ShellTrayIcon, PixmapIsArgbInNetworkOrder) {
    EXPECT_EQ(argb_network_order({2, 1, {1, 2, 3, 4, 5, 6, 7, 8}}), (std::vector<uint8_t>{4, 1, 2, 3, 8, 5, 6, 7}));
    std::vector<std::string> ids;
    for (const auto& e : tray_menu()) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"tray-show-main", "tray-hide-main", "", "tray-quit"}));
}

class ShellTrayBlinker : public ::testing::Test {
protected:
    // Waits (without a deadline of its own; ctest's time-out bounds it) until the blink thread posted.
    void wait_for_post() {
        for (;;) {
            {
                std::lock_guard lock(queue.mutex);
                if (!queue.jobs.empty()) return;
            }
            std::this_thread::yield();
        }
    }
    size_t pending() {
        std::lock_guard lock(queue.mutex);
        return queue.jobs.size();
    }

    testing::ManualQueue queue;
    std::vector<RgbaImage> shown;
    RgbaImage normal{2, 1, {0, 255, 255, 255, 1, 2, 3, 0}};
    TrayBlinker blinker{queue, [this](const RgbaImage& i) { shown.push_back(i); }, normal,
                        std::chrono::milliseconds(1)};
};

TEST_F(ShellTrayBlinker, SwitchingOnShowsTheAlertAndOffAlwaysEndsOnTheNormalIcon) {
    blinker.set_active(false);  // never blinked: nothing changes
    EXPECT_EQ(pending(), 0u);

    blinker.set_active(true);
    blinker.set_active(true);
    EXPECT_EQ(blinker.threads_started(), 1u);
    EXPECT_TRUE(blinker.active());
    wait_for_post();
    queue.run_all();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), blinker.alert_icon());

    // Whatever the thread posted before it saw the switch-off, the normal icon is the last one set.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        blinker.set_active(true);
        wait_for_post();
        blinker.set_active(false);
        shown.clear();
        queue.run_all();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), normal);
        queue.run_all();
        EXPECT_EQ(shown.back(), normal);
    }
    EXPECT_FALSE(blinker.active());
    shown.clear();
    queue.run_all();
    blinker.set_active(false);  // a second switch-off restores nothing more
    queue.run_all();
    EXPECT_TRUE(shown.empty());
}

TEST_F(ShellTrayBlinker, BlinksOnAThreadOfItsOwnName) {
    std::string name;
    blinker.set_active(true);
    wait_for_post();
    // The thread's name as the system shows it, read through the /proc entry of each thread.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n == kBlinkThreadName) name = n;
    }
    blinker.set_active(false);
    EXPECT_EQ(name, kBlinkThreadName);
}

}  // namespace
}  // namespace pellora::desktop
