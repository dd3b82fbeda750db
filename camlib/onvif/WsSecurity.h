#pragma once

#include "camlib/onvif/OnvifSoap.h"

#include <ctime>
#include <string>
#include <string_view>

// WS-Security UsernameToken with a password digest, as ONVIF devices check it:
//   PasswordDigest = Base64(SHA-1(nonce bytes + Created text + password)).
// The password itself never travels.
namespace onvif {

inline constexpr std::string_view kPasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
inline constexpr std::string_view kPasswordTextType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText";

std::string Base64Encode(std::string_view bytes);
// False on text that is not Base64 (blanks and line ends are skipped).
bool Base64Decode(std::string_view text, std::string& bytes);

// UTC time as xsd:dateTime, "2024-01-05T08:30:00Z" (milliseconds when ms >= 0: "…:00.123Z").
std::string FormatUtc(std::time_t t, int ms = -1);
// Reads "YYYY-MM-DDThh:mm:ss[.fff][Z|±hh:mm]"; false when it is not such a time.
bool ParseUtc(std::string_view text, std::time_t& t);

std::string PasswordDigest(std::string_view nonceBytes, std::string_view created, std::string_view password);

// The <wsse:Security> header element for user/password with a fresh random nonce and the
// given creation time (the camera's clock as the client knows it).
std::string SecurityHeader(std::string_view user, std::string_view password, std::time_t created);

struct UsernameToken {
    bool present = false;
    std::string user;
    std::string password; // digest (Base64) or, for a text token, the password itself
    bool digest = false;  // the Type says PasswordDigest
    std::string nonce;    // decoded bytes
    std::string created;  // as sent
};

// The UsernameToken of the message's Security header (present false when there is none).
UsernameToken FindUsernameToken(const SoapMessage& message);

enum class TokenCheck {
    Ok,
    Missing,   // no token at all
    Refused,   // wrong user or digest
    PlainText, // a clear-text password: never accepted over plain HTTP
    Stale,     // Created too far from the device's clock
};

// Checks the token against the device's login. now is the device's clock; maxSkewSeconds <= 0
// skips the freshness check. The digest is compared in constant time.
TokenCheck CheckUsernameToken(const UsernameToken& token, std::string_view user, std::string_view password,
                              std::time_t now, long maxSkewSeconds);

} // namespace onvif
