// Misbehaving peers for one test, for what dovecot cannot be made to do: a scripted IMAP server
// (scripts/peers/fake-imap.py) and a port that never completes a TCP handshake.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pellora::app::testing {

class FakeImap {
public:
    explicit FakeImap(const nlohmann::json& script);
    ~FakeImap();
    FakeImap(const FakeImap&) = delete;
    FakeImap& operator=(const FakeImap&) = delete;

    uint16_t port() const { return port_; }
    // Every command line the server received, in order.
    std::vector<std::string> commands() const;
    // The bytes of every APPEND, concatenated.
    std::string appended() const;
    // The server name of each TLS handshake (SNI), one per line.
    std::string server_names() const;

private:
    std::string dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 whose TCP handshake never completes: a listener with a backlog of 0 that never
// accepts, its one queue place taken by a connection of its own, so that the kernel drops every further
// SYN and the client keeps waiting, as behind a firewall that swallows packets.
class UnansweredPort {
public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    uint16_t port() const { return port_; }
    // Empty when the trick works on this machine, else why not (the kernel answers a full queue with
    // a reset when net.ipv4.tcp_abort_on_overflow is set).
    static std::string unavailable();

private:
    int listener_ = -1;
    int filler_ = -1;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 that is bound but not listening: the kernel answers a SYN with a reset.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace pellora::app::testing
