#include "service/imap_fetch/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_imap.hpp"

namespace pellora::app {
namespace {

using namespace std::chrono_literals;
using testing::UnansweredPort;

// A port on 127.0.0.1 that is bound but not listening: the kernel answers a SYN with a reset.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    ~RefusingPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_ = 0;
};

// The injected limit, not the production 20 s, ends the wait on a peer that swallows the handshake, and
// the error says it was a time-out; a peer that refuses is a failure of another kind.
TEST(ConnectTcp, SilentPeerTimesOutAndRefusingPeerDoesNot) {
    if (auto why = UnansweredPort::unavailable(); !why.empty()) GTEST_SKIP() << why;
    UnansweredPort silent;
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);

    struct Case {
        std::string name;
        uint16_t port;
        std::string text;
        bool timed_out;
    };
    const std::vector<Case> cases = {
        {"handshake never completes", silent.port(), "连接超时", true},
        {"connection refused", refusing.port(), "Connection refused (os error 111)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = connect_tcp_with_timeout("127.0.0.1", c.port, 150ms);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text, c.text);
        EXPECT_EQ(r.error().timed_out, c.timed_out);
    }
}

}  // namespace
}  // namespace pellora::app
