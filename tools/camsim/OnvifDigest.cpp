/*
 * Checks HTTP Digest answers for one camera. Challenge draws a random nonce, records when it was
 * issued and builds the WWW-Authenticate value. Verify parses the client's Authorization header
 * with ParseAuthorization, recomputes the expected response with Hash and looks the nonce up in
 * the same table, which mutex_ guards for both. The table holds at most kMaxNonces entries and
 * drops nonces older than kNonceLifetime. Each nonce remembers the highest nonce count accepted
 * with it, so each count is Ok only once, and the opaque value, drawn once per object, must come
 * back unchanged when a client sends it.
 */
#include "tools/camsim/OnvifDigest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

namespace {

std::string Hex(const unsigned char* bytes, size_t size)
{
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        // Each byte gives two digits, high nibble first: 0x3c gives "3c".
        hex += kHex[bytes[i] >> 4];
        hex += kHex[bytes[i] & 15];
    }
    return hex;
}

// Draws up to 32 random bytes from OpenSSL and returns twice as many hex digits, so 16 bytes give
// 32 digits. Larger requests are cut to 32 bytes, and a failed draw returns an empty string.
std::string RandomHex(size_t bytes)
{
    unsigned char raw[32];
    bytes = std::min(bytes, sizeof raw);
    if (RAND_bytes(raw, static_cast<int>(bytes)) != 1)
        return {};
    return Hex(raw, bytes);
}

std::string Lower(std::string_view s)
{
    std::string out(s);
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
    // which it does not accept.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Passes over blanks and the commas that end each name=value pair. The parser calls this before
// every field, so stray or doubled commas are skipped.
void SkipBlanks(std::string_view& s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == ','))
        s.remove_prefix(1);
}

} // namespace

// The opaque value is drawn once here and stays the same for every challenge this object issues.
OnvifDigest::OnvifDigest(Algorithm algorithm, std::string realm)
    : algorithm_(algorithm), realm_(std::move(realm)), opaque_(RandomHex(8))
{
}

const char* OnvifDigest::AlgorithmName(Algorithm a)
{
    return a == Algorithm::Sha256 ? "SHA-256" : "MD5";
}

// Returns empty when OpenSSL fails. EVP_MAX_MD_SIZE fits either digest: len becomes 16 for MD5 or
// 32 for SHA-256, giving 32 or 64 hex digits.
std::string OnvifDigest::Hash(Algorithm a, std::string_view text)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), out, &len, a == Algorithm::Sha256 ? EVP_sha256() : EVP_md5(), nullptr) !=
        1)
        return {};
    return Hex(out, len);
}

bool OnvifDigest::ParseAuthorization(std::string_view header, std::map<std::string, std::string>& fields)
{
    fields.clear();
    // Blanks before the scheme are allowed. The scheme must then read "digest " in any case,
    // followed by exactly one space.
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t'))
        header.remove_prefix(1);
    if (header.size() < 7 || Lower(header.substr(0, 7)) != "digest ")
        return false;
    header.remove_prefix(7);
    // Reads pairs until the header is used up. Once 16 distinct names are held the rest is
    // ignored, and a repeated name keeps its last value.
    for (SkipBlanks(header); !header.empty() && fields.size() < 16; SkipBlanks(header)) {
        const size_t eq = header.find('=');
        // A pair needs a name of 1 to 32 characters before its '='; otherwise the whole header is
        // rejected.
        if (eq == std::string_view::npos || eq == 0 || eq > 32)
            return false;
        std::string name = Lower(header.substr(0, eq));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        header.remove_prefix(eq + 1);
        std::string value;
        // In a quoted value a backslash makes the next character part of the value, and the first
        // unescaped quote ends it.
        if (!header.empty() && header.front() == '"') {
            header.remove_prefix(1);
            for (;;) {
                if (header.empty())
                    return false; // no closing quote
                const char c = header.front();
                header.remove_prefix(1);
                if (c == '"')
                    break;
                if (c == '\\' && !header.empty()) {
                    value += header.front();
                    header.remove_prefix(1);
                    continue;
                }
                value += c;
            }
        } else {
            // A bare value runs to the next comma or the end, with trailing blanks trimmed. The
            // comma is left for SkipBlanks.
            const size_t end = header.find(',');
            value = std::string(header.substr(0, end));
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
            header.remove_prefix(end == std::string_view::npos ? header.size() : end);
        }
        // A value over 1024 characters rejects the whole header.
        if (value.size() > 1024)
            return false;
        fields[name] = std::move(value);
    }
    // A Digest scheme with no pairs counts as no answer at all.
    return !fields.empty();
}

std::string OnvifDigest::Challenge(bool stale)
{
    // The nonce is 32 hex digits, drawn before the lock is taken.
    std::string nonce = RandomHex(16);
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // Cleanup runs on each challenge. Expired nonces go first, then the oldest ones until
        // there is room, so the table never exceeds kMaxNonces after the insert.
        std::erase_if(nonces_, [&](const auto& n) { return now - n.second.issued > kNonceLifetime; });
        while (nonces_.size() >= kMaxNonces) {
            auto oldest = std::min_element(nonces_.begin(), nonces_.end(), [](const auto& a, const auto& b) {
                return a.second.issued < b.second.issued;
            });
            nonces_.erase(oldest);
        }
        // A new nonce starts at count 0, so the first answer must carry nc 00000001 or higher.
        nonces_[nonce] = Nonce{now, 0};
    }
    return "Digest realm=\"" + realm_ + "\", qop=\"auth\", algorithm=" + AlgorithmName(algorithm_) + ", nonce=\"" +
           nonce + "\", opaque=\"" + opaque_ + "\"" + (stale ? ", stale=true" : "");
}

OnvifDigest::Check OnvifDigest::Verify(std::string_view authorization, std::string_view method, std::string_view target,
                                       std::string_view user, std::string_view password)
{
    std::map<std::string, std::string> f;
    if (!ParseAuthorization(authorization, f))
        return authorization.empty() ? Check::Missing : Check::Refused;
    // A client that names no algorithm is taken to mean MD5, which matches only a camera set for
    // MD5.
    const std::string algorithm = f.count("algorithm") != 0 ? Lower(f["algorithm"]) : "md5";
    const std::string& nc = f["nc"];
    // One qop, one algorithm, the request's own URI, no hashed user names: anything else is refused.
    if (f["realm"] != realm_ || algorithm != Lower(AlgorithmName(algorithm_)) || f["qop"] != "auth" ||
        f["uri"] != target || f["cnonce"].empty() || nc.size() != 8 ||
        nc.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos || Lower(f["userhash"]) == "true" ||
        (f.count("opaque") != 0 && f["opaque"] != opaque_) || f["username"] != user)
        return Check::Refused;
    // Eight hex digits always fit an unsigned long, so stoul cannot throw here; 0000000a reads as
    // 10.
    const unsigned long count = std::stoul(nc, nullptr, 16);
    // HA1 comes from the camera's login and HA2 from method and URI. The qop=auth response is then
    // hashed over nonce, count and client nonce, all in the configured algorithm.
    const std::string ha1 = Hash(algorithm_, std::string(user) + ":" + realm_ + ":" + std::string(password));
    const std::string ha2 = Hash(algorithm_, std::string(method) + ":" + f["uri"]);
    const std::string expected =
        Hash(algorithm_, ha1 + ":" + f["nonce"] + ":" + nc + ":" + f["cnonce"] + ":auth:" + ha2);
    const std::string response = Lower(f["response"]);
    // The length test comes first because CRYPTO_memcmp compares a fixed number of bytes, taking
    // the same time wherever they differ. The client's hex is lowered because Hash writes lower
    // case.
    const bool match =
        response.size() == expected.size() && CRYPTO_memcmp(response.data(), expected.data(), expected.size()) == 0;
    // Only the nonce table needs the lock; the hashing above runs without it.
    std::lock_guard lock(mutex_);
    auto it = nonces_.find(f["nonce"]);
    // A correct answer to a nonce no longer held is Stale, so the client fetches a fresh one. That
    // covers nonces evicted, expired and erased, or issued by an earlier object.
    if (it == nonces_.end())
        return match ? Check::Stale : Check::Refused; // ours once, perhaps: a fresh one is due
    if (!match)
        return Check::Refused;
    // An expired nonce is erased on first use, so a later answer with it falls to the
    // unknown-nonce case above.
    if (std::chrono::steady_clock::now() - it->second.issued > kNonceLifetime) {
        nonces_.erase(it);
        return Check::Stale;
    }
    // The count must rise strictly. After nc 00000003 is accepted, 00000003 or 00000002 is
    // refused, while 00000005 passes.
    if (count <= it->second.lastCount)
        return Check::Refused; // a replay
    it->second.lastCount = count;
    return Check::Ok;
}
