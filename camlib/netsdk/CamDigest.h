#pragma once

#include <string>
#include <string_view>

// Proof of a password without sending it: the camera hands out a fresh nonce, the client
// answers SHA-256 over "nonce:scope:user:password" in lower-case hex.
namespace camdigest {

std::string Make(std::string_view nonce, std::string_view scope, std::string_view user, std::string_view password);
// Constant-time comparison of two digests.
bool Equal(std::string_view a, std::string_view b);
// 128 random bits in hex.
std::string NewNonce();

} // namespace camdigest
