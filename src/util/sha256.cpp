/*
 * Hashes a buffer with libcrypto's one-shot digest call and spells the raw bytes as lowercase hex;
 * a failing library call becomes an exception.
 */
#include "util/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace webserver::util {

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("libcrypto could not compute a SHA-256 digest");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // The high nibble goes first: byte 0x5a gives '5', then 'a'.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xf];
    }
    return out;
}

}  // namespace webserver::util
