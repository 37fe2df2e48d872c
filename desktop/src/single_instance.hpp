// One running program per data folder: a lock file held for the life of the process, and a socket in
// the user's runtime directory, named after the folder, through which a second start asks the running
// one to show its window.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellora::desktop {

// The lock of one data folder, held until the object goes (or the process ends: a lock of a process
// that died is free again, with no stale file to clear).
class InstanceLock {
public:
    // The lock, or nothing when a live process holds it; an error when the lock file cannot be opened.
    static std::expected<std::optional<InstanceLock>, std::string> take(const std::filesystem::path& dir);
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The data folder's socket: in $XDG_RUNTIME_DIR (or a private /tmp/pellora-<uid>), named by a hash of
// the folder's canonical path, so that a folder of any length has one that fits a socket address.
std::expected<std::filesystem::path, std::string> show_socket_path(const std::filesystem::path& dir);

// Listens on the data folder's socket while it lives; every connection calls `on_show` on the main
// loop's thread (the one that started it). Start it only while holding the folder's lock.
class ShowRequests {
public:
    static std::expected<std::unique_ptr<ShowRequests>, std::string> listen(const std::filesystem::path& dir,
                                                                           std::function<void()> on_show);
    ~ShowRequests();
    ShowRequests(const ShowRequests&) = delete;
    ShowRequests& operator=(const ShowRequests&) = delete;

    struct Impl;

private:
    ShowRequests() = default;
    std::unique_ptr<Impl> impl_;
};

// Asks the program holding the folder's lock to show its window. Tries for up to `patience` (it may be
// starting and not listen yet); false when nobody answered.
bool ask_running_instance_to_show(const std::filesystem::path& dir,
                                  std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace pellora::desktop
