#include "single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace pellora::desktop {
namespace {

constexpr const char* kLockFile = "pellora.lock";

// FNV-1a over the bytes: a name for the folder that fits a socket address whatever the folder's length.
uint64_t folder_hash(std::string_view text) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// A folder of this user's own that nobody else may enter: a directory (not a link), owned by us, with
// no rights for group or others.
bool private_directory(const std::string& dir) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The runtime directory when it is usable, else a folder of this user's own under /tmp, made on demand.
std::expected<std::string, std::string> socket_directory() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/' && private_directory(runtime))
        return std::string(runtime);
    const std::string fallback = fmt::format("/tmp/pellora-{}", ::getuid());
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("{}: {}", fallback, std::strerror(errno)));
    if (!private_directory(fallback)) return std::unexpected(fmt::format("{}: not a private folder of this user", fallback));
    return fallback;
}

}  // namespace

std::expected<std::filesystem::path, std::string> show_socket_path(const std::filesystem::path& dir) {
    std::error_code ec;
    auto folder = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, ec), ec);
    if (ec) folder = dir;
    auto where = socket_directory();
    if (!where) return std::unexpected(where.error());
    auto path = std::filesystem::path(*where) / fmt::format("pellora-{:016x}.sock", folder_hash(folder.string()));
    if (path.string().size() >= sizeof(sockaddr_un::sun_path))
        return std::unexpected(fmt::format("{}: path too long", path.string()));
    return path;
}

std::expected<std::optional<InstanceLock>, std::string> InstanceLock::take(const std::filesystem::path& dir) {
    const auto path = dir / kLockFile;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return std::optional<InstanceLock>(InstanceLock(fd));
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<InstanceLock>();
    return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(err)));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

struct ShowRequests::Impl {
    GSocketService* service = nullptr;
    std::function<void()> on_show;
    std::filesystem::path path;
};

namespace {

gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer user) {
    auto* impl = static_cast<ShowRequests::Impl*>(user);
    if (impl->on_show) impl->on_show();
    return TRUE;  // the connection closes once dropped: nothing is read from it
}

}  // namespace

std::expected<std::unique_ptr<ShowRequests>, std::string> ShowRequests::listen(const std::filesystem::path& dir,
                                                                             std::function<void()> on_show) {
    std::unique_ptr<ShowRequests> out(new ShowRequests());
    out->impl_ = std::make_unique<Impl>();
    out->impl_->on_show = std::move(on_show);
    auto socket_path = show_socket_path(dir);
    if (!socket_path) return std::unexpected(socket_path.error());
    out->impl_->path = std::move(*socket_path);
    const std::string path = out->impl_->path.string();
    // A socket file left by a process that died; whoever holds the lock owns the name.
    ::unlink(path.c_str());
    GSocketAddress* address = g_unix_socket_address_new(path.c_str());
    out->impl_->service = g_socket_service_new();
    GError* error = nullptr;
    const gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(out->impl_->service), address,
                                                         G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                                         nullptr, &error);
    g_object_unref(address);
    if (!added) {
        std::string text = fmt::format("{}: {}", path, error ? error->message : "listen failed");
        if (error) g_error_free(error);
        return std::unexpected(std::move(text));
    }
    ::chmod(path.c_str(), 0600);
    g_signal_connect(out->impl_->service, "incoming", G_CALLBACK(on_incoming), out->impl_.get());
    g_socket_service_start(out->impl_->service);
    return out;
}

ShowRequests::~ShowRequests() {
    if (!impl_ || !impl_->service) return;
    g_socket_service_stop(impl_->service);
    g_socket_listener_close(G_SOCKET_LISTENER(impl_->service));
    g_signal_handlers_disconnect_by_data(impl_->service, impl_.get());
    g_object_unref(impl_->service);
    ::unlink(impl_->path.c_str());
}

bool ask_running_instance_to_show(const std::filesystem::path& dir, std::chrono::milliseconds patience) {
    const auto socket_path = show_socket_path(dir);
    if (!socket_path) return false;
    const std::string path = socket_path->string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            // The running program shows its window when it takes the connection and drops it unread, so
            // the line may find the connection closed already: the connection is the request.
            const char request[] = "show\n";
            (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
            ::close(fd);
            return true;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace pellora::desktop
