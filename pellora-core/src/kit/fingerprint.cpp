#include "fingerprint.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "text.hpp"

namespace pellora::core {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest only fails when the library cannot allocate; a digest of nothing would be worse than a stop.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
    return text::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace pellora::core
