#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

// HTTP Digest (RFC 7616) as a camera that demands it checks it: MD5 or SHA-256, qop=auth, nonces
// of its own that expire, and a nonce count that must go up, so a recorded answer is no good
// twice. Safe to call from the HTTP server's workers.
class OnvifDigest {
public:
    enum class Algorithm { Md5, Sha256 };
    enum class Check {
        Ok,
        Missing, // no Digest answer at all
        Refused, // wrong user, response, realm, URI, or a count already seen
        Stale,   // a nonce of ours that expired: the client may answer a fresh one
    };

    OnvifDigest(Algorithm algorithm, std::string realm);

    // The WWW-Authenticate value of a 401, with a new nonce.
    std::string Challenge(bool stale);
    // The Authorization header of a request to target (its request-target) with method.
    Check Verify(std::string_view authorization, std::string_view method, std::string_view target,
                 std::string_view user, std::string_view password);

    static const char* AlgorithmName(Algorithm a);
    // Lower-case hex of the algorithm's hash of text.
    static std::string Hash(Algorithm a, std::string_view text);
    // The name=value pairs of a "Digest ..." header (values unquoted); false when it is none.
    static bool ParseAuthorization(std::string_view header, std::map<std::string, std::string>& fields);

    static constexpr size_t kMaxNonces = 64;
    static constexpr std::chrono::seconds kNonceLifetime{300};

private:
    const Algorithm algorithm_;
    const std::string realm_;
    const std::string opaque_;
    std::mutex mutex_;
    struct Nonce {
        std::chrono::steady_clock::time_point issued;
        unsigned long lastCount = 0;
    };
    std::map<std::string, Nonce> nonces_;
};
