// Recording stand-ins for the shell's windows, opener, event bridge and tray, and a router over a real
// service on an in-memory store.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "blocking_pool.hpp"
#include "commands.hpp"
#include "credential.hpp"
#include "startup.hpp"

namespace pellora::desktop::testing {

struct RecordingWindows final : ShellWindows {
    std::vector<std::string> calls;
    std::optional<bool> focused = false;
    ShellResult bubble_result{};
    void show_main_window() override { calls.push_back("show_main"); }
    void hide_main_window() override { calls.push_back("hide_main"); }
    std::optional<bool> main_window_focused() override { return focused; }
    ShellResult apply_bubble_window_state(bool visible, double height) override {
        calls.push_back(visible ? "bubble " + std::to_string(static_cast<int>(height)) : "bubble hidden");
        return bubble_result;
    }
};

struct RecordingOpener final : UrlOpener {
    std::vector<std::string> opened;
    ShellResult open(std::string_view url) override {
        opened.emplace_back(url);
        return {};
    }
};

// Answers the save dialog with a fixed choice and records the names it was offered.
struct RecordingSaveDialog final : SaveDialog {
    std::mutex mutex;
    std::vector<std::string> offered;
    std::optional<std::string> choice;
    std::optional<std::string> choose_save_path(const std::string& suggested_name) override {
        std::lock_guard lock(mutex);
        offered.push_back(suggested_name);
        return choice;
    }
};

struct RecordingBlink final : TrayBlink {
    std::vector<bool> switches;
    void set_active(bool active) override { switches.push_back(active); }
};

struct RecordingEvents final : EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> emitted;
    ShellResult result{};
    ShellResult emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex);
        emitted.emplace_back(std::string(event), std::move(payload));
        return result;
    }
};

// Holds posted jobs until the test runs them, as the main loop would later.
struct ManualQueue final : MainQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    ShellResult result{};
    ShellResult post(std::function<void()> job) override {
        std::lock_guard lock(mutex);
        if (!result) return result;
        jobs.push_back(std::move(job));
        return {};
    }
    void run_all() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(jobs);
        }
        for (auto& j : now) j();
    }
};

// The service's own reply value, written as the command boundary writes it.
template <class T>
nlohmann::json as_json(const T& v) {
    return nlohmann::json::parse(app::reply_text(v).value());
}

// Comes back from the browser to a started sign-in (the reply of `cmd_cloud_start_pkce`) with a refusal,
// on its loopback callback; the wait then fails with "server: -1 authorize denied: access_denied".
inline void refuse_browser_sign_in(const nlohmann::json& started) {
    const std::string url = started["authorizeUrl"];
    const std::string redirect = started["redirectUri"];
    const auto port = static_cast<uint16_t>(std::stoi(redirect.substr(17, redirect.rfind('/') - 17)));
    const std::string state_param = url.substr(url.find("&state=") + 7, 22);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET /cb?error=access_denied&state=" + state_param + " HTTP/1.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), 0);
    char buf[256];
    EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
}

// One command call answered synchronously: the reply, or nothing when the router did not handle it.
struct Answer {
    bool handled = false;
    CommandReply reply;
};

class RouterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_MODEL", "PELLORA_OPENAI_API_KEY",
                                 "PELLORA_OPENAI_BASE_URL", "PELLORA_OPENAI_MODEL", "OPENAI_VISION_API_KEY",
                                 "PELLORA_OPENAI_VISION_API_KEY"})
            ::unsetenv(name);
        // The program's own state builder: the production pool and task runtime.
        ShellStateOptions options;
        options.service.credential_store = std::make_shared<core::InMemoryCredentialStore>();
        options.blinker = blink;
        auto built = build_shell_state(std::move(options));
        ASSERT_TRUE(built) << built.error().display();
        state = *built;
        router.manage(state);
    }

    Answer call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        return call_payload(name, app::CommandPayload::json(std::move(args)));
    }
    // Waits for the reply of a blocking-pool command, which arrives on a pool thread.
    Answer call_payload(std::string_view name, const app::CommandPayload& payload) {
        struct Replies {
            std::mutex mutex;
            std::condition_variable done;
            int count = 0;
            CommandReply reply;
        };
        auto replies = std::make_shared<Replies>();
        Answer a;
        a.handled = router.dispatch(name, payload, [replies](CommandReply r) {
            std::lock_guard lock(replies->mutex);
            ++replies->count;
            replies->reply = std::move(r);
            replies->done.notify_all();
        });
        std::unique_lock lock(replies->mutex);
        if (a.handled) replies->done.wait(lock, [&] { return replies->count > 0; });
        EXPECT_EQ(replies->count, a.handled ? 1 : 0) << name;
        a.reply = replies->reply;
        return a;
    }
    // The parsed success value of a call that must succeed.
    nlohmann::json ok(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        auto a = call(name, std::move(args));
        EXPECT_TRUE(a.handled) << name;
        EXPECT_TRUE(a.reply.has_value()) << name << ": " << (a.reply ? "" : a.reply.error());
        return a.reply ? nlohmann::json::parse(*a.reply) : nlohmann::json();
    }
    std::string failure(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        auto a = call(name, std::move(args));
        EXPECT_TRUE(a.handled) << name;
        EXPECT_FALSE(a.reply.has_value()) << name << " answered " << (a.reply ? *a.reply : "");
        return a.reply ? std::string() : a.reply.error();
    }

    RecordingWindows windows;
    RecordingOpener opener;
    RecordingEvents events;
    RecordingSaveDialog save_dialog;
    std::shared_ptr<RecordingBlink> blink = std::make_shared<RecordingBlink>();
    CommandRouter router{ShellPorts{&windows, &events, &opener, &save_dialog}};
    std::shared_ptr<AppState> state;
};

}  // namespace pellora::desktop::testing
