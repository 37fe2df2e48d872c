/*
 * Makes a P-256 key and a certificate signed with that same key, writes both as PEM files into a
 * new temporary folder, and removes them again with the object that owns the folder. The order of
 * the steps counts: names and public key are in place before the extensions derived from them, and
 * signing comes last because it covers everything set before. A failed check throws.
 */
#include "test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace pellora::test_support {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test TLS identity: ") + what);
}

// The certificate is passed as both subject and issuer, as it signs itself. "hash" is computed
// from its public key, so the key must be set before this is called. X509_add_ext stores a copy,
// so the extension is freed here, before the check that may throw.
void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    const int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    check(added == 1, "add extension");
}

template <class Write>
void write_pem(const std::string& path, Write write) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open PEM file");
    const bool ok = write(f) == 1;
    std::fclose(f);
    check(ok, "write PEM file");
}

}  // namespace

TestTlsIdentity TestTlsIdentity::for_localhost() {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    std::unique_ptr<X509, CertFree> cert(X509_new());
    check(cert != nullptr, "certificate");
    X509* x = cert.get();
    // The version field counts from zero: 2 means X.509 v3, which extensions need.
    check(X509_set_version(x, 2) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(::getpid()));
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    check(X509_set_pubkey(x, key.get()) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    check(X509_set_issuer_name(x, name) == 1, "issuer");
    add_extension(x, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, NID_key_usage, "critical,digitalSignature,keyCertSign");
    add_extension(x, NID_subject_key_identifier, "hash");
    add_extension(x, NID_subject_alt_name, "DNS:localhost");
    check(X509_sign(x, key.get(), EVP_sha256()) > 0, "sign");

    TestTlsIdentity identity;
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char dir[] = "/tmp/pellora-tls-XXXXXX";
    check(::mkdtemp(dir) != nullptr, "temporary folder");
    // From here on the destructor cleans up, also when writing a PEM file throws.
    identity.dir_ = dir;
    identity.certificate_file_ = identity.dir_ + "/cert.pem";
    identity.private_key_file_ = identity.dir_ + "/key.pem";
    write_pem(identity.certificate_file_, [&](FILE* f) { return PEM_write_X509(f, x); });
    write_pem(identity.private_key_file_, [&](FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return identity;
}

TestTlsIdentity::TestTlsIdentity(TestTlsIdentity&& other) noexcept
    : dir_(std::move(other.dir_)),
      certificate_file_(std::move(other.certificate_file_)),
      private_key_file_(std::move(other.private_key_file_)) {
    // A moved-from string has no guaranteed content; an empty folder name marks an object that
    // owns nothing.
    other.dir_.clear();
}

TestTlsIdentity::~TestTlsIdentity() {
    if (dir_.empty()) return;
    ::unlink(certificate_file_.c_str());
    ::unlink(private_key_file_.c_str());
    ::rmdir(dir_.c_str());
}

}  // namespace pellora::test_support
