#include "service/mail/imap_fetch/net.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_imap.hpp"

namespace pellora::app {
namespace {

using namespace std::chrono_literals;
using testing::RefusingPort;
using testing::UnansweredPort;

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
        {"connection refused", refusing.port(), "连接被拒绝", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = connect_tcp_with_timeout("127.0.0.1", c.port, 150ms);
        ASSERT_FALSE(r.has_value());
        // The user's words; the system's own follow for the audit.
        EXPECT_EQ(failure_words(r.error().text), c.text);
        EXPECT_EQ(r.error().timed_out, c.timed_out);
    }
}

}  // namespace
}  // namespace pellora::app
