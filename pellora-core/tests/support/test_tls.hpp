// A throwaway self-signed TLS identity for loopback servers in tests.
#pragma once

#include <string>

namespace pellora::test_support {

class TestTlsIdentity {
public:
    // A fresh P-256 key and a self-signed certificate for the host name "localhost" only (no IP address),
    // valid from an hour ago for a day, written as PEM files into a temporary folder.
    static TestTlsIdentity for_localhost();

    ~TestTlsIdentity();
    TestTlsIdentity(TestTlsIdentity&& other) noexcept;
    TestTlsIdentity& operator=(TestTlsIdentity&&) = delete;
    TestTlsIdentity(const TestTlsIdentity&) = delete;
    TestTlsIdentity& operator=(const TestTlsIdentity&) = delete;

    // The certificate: what a client names as its trusted CA file.
    const std::string& certificate_file() const { return certificate_file_; }
    const std::string& private_key_file() const { return private_key_file_; }

private:
    TestTlsIdentity() = default;
    std::string dir_;
    std::string certificate_file_;
    std::string private_key_file_;
};

}  // namespace pellora::test_support
