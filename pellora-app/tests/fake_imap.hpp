// A scripted IMAP server (scripts/peers/fake-imap.py) for one test, for what dovecot cannot be made to do.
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

}  // namespace pellora::app::testing
