/*
 * Builds and checks the login digest of CamDigest.h with OpenSSL: Make hashes the joined text with
 * SHA-256 and hex-encodes it, Equal compares in constant time, and NewNonce turns 16 random bytes
 * into hex.
 */
#include "camlib/netsdk/CamDigest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>

namespace camdigest {

namespace {

// Two lower-case digits per byte, high nibble first: byte 0xa5 gives "a5".
std::string Hex(const unsigned char* bytes, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

} // namespace

std::string Make(std::string_view nonce, std::string_view scope, std::string_view user, std::string_view password)
{
    std::string text;
    text.append(nonce).append(":").append(scope).append(":").append(user).append(":").append(password);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A failed hash yields an empty string, which Equal never accepts.
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1)
        return std::string();
    return Hex(md, len);
}

bool Equal(std::string_view a, std::string_view b)
{
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string NewNonce()
{
    unsigned char bytes[16];
    // If OpenSSL's generator fails, falls back to std::random_device, keeping the low 8 bits of
    // each draw.
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::random_device rd;
        for (auto& b : bytes)
            b = static_cast<unsigned char>(rd());
    }
    return Hex(bytes, sizeof bytes);
}

} // namespace camdigest
