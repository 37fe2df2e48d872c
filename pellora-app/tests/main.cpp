// Test entry: the clients trust the peers' throwaway authority only through SSL_CERT_FILE, the same
// variable OpenSSL's default verify paths read on any machine.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "peers.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto& peers = pellora::app::testing::Peers::get();
    if (!peers.ca_file().empty()) setenv("SSL_CERT_FILE", peers.ca_file().c_str(), 1);
    return RUN_ALL_TESTS();
}
