/*
 * Implements the pieces of a WS-Security UsernameToken with a password digest: Base64,
 * xsd:dateTime formatting and parsing in UTC, and the SHA-1 digest itself. A client calls
 * SecurityHeader, which draws a nonce and digests it together with the Created text and the
 * password. A device calls FindUsernameToken to pull the token out of a parsed message, then
 * CheckUsernameToken, which recomputes the digest from the nonce and Created text as sent.
 * ParseUtc and DaysFromCivil turn Created into a time_t without going through the local time zone,
 * so the freshness check compares true UTC seconds.
 */
#include "camlib/onvif/WsSecurity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace onvif {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both the standard '+' '/' and the URL-safe '-' '_' map to 62 and 63, so decoding accepts either
// alphabet.
int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian), without the local time zone.
long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    // Counting the year from March puts February's leap day at the end. Traced for 1970-01-01: y
    // 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2 ? 1 : 0;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Reads exactly n decimal digits at pos; false when the text is too short or any of them is not a
// digit.
bool Digits(std::string_view s, size_t pos, size_t n, int& value)
{
    if (pos + n > s.size())
        return false;
    value = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

} // namespace

std::string Base64Encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Each group of three bytes gives four characters; one or two bytes left over are handled
    // below with '=' padding.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        // One byte left gives two characters and "==", two bytes give three characters and "=".
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool Base64Decode(std::string_view text, std::string& bytes)
{
    bytes.clear();
    unsigned acc = 0;
    int bits = 0;
    bool padded = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
            continue;
        // Once a '=' has been seen, any later Base64 character refuses the whole text; blanks may
        // still follow.
        if (c == '=') {
            padded = true;
            continue;
        }
        int v = Base64Value(c);
        if (v < 0 || padded)
            return false;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        // Each time eight bits have gathered, one byte is written; leftover low bits, such as the
        // padding bits before '=', are dropped.
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return bits < 6; // a lone 6-bit group cannot end a Base64 text
}

std::string FormatUtc(std::time_t t, int ms)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[48];
    if (ms >= 0) {
        // The milliseconds are reduced modulo 1000, so 1234 is written as ".234".
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    return buf;
}

bool ParseUtc(std::string_view s, std::time_t& t)
{
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // The fixed part "YYYY-MM-DDThh:mm:ss" takes 19 characters; each separator is checked at its
    // exact position.
    if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
        !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
        !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second))
        return false;
    // A second of 60 is allowed for a leap second; the day is not checked against the month, so
    // DaysFromCivil rolls it onward.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        // Fractional digits are skipped and not used: the result has whole seconds only.
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
            ++pos;
    }
    long offset = 0;
    if (pos < s.size()) {
        if (s[pos] == 'Z' || s[pos] == 'z') {
            ++pos;
        } else if (s[pos] == '+' || s[pos] == '-') {
            int oh = 0;
            int om = 0;
            // The offset must be "+hh:mm" or "-hh:mm" with the colon.
            if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om))
                return false;
            // The offset is subtracted below, so "08:30:00+02:00" gives 06:30 UTC.
            offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
            pos += 6;
        }
    }
    // Anything left over fails the parse, including a character that is neither 'Z' nor a sign,
    // since pos did not move past it.
    if (pos != s.size())
        return false;
    long long days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    t = static_cast<std::time_t>(days * 86400 + hour * 3600LL + minute * 60LL + second - offset);
    return true;
}

std::string PasswordDigest(std::string_view nonceBytes, std::string_view created, std::string_view password)
{
    std::string text;
    text.reserve(nonceBytes.size() + created.size() + password.size());
    // The raw nonce bytes come first, then the Created text exactly as sent, then the password;
    // any change to that text changes the digest.
    text.append(nonceBytes).append(created).append(password);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // An empty digest on a hashing failure can never equal a received one, since
    // CheckUsernameToken refuses an empty expected value.
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) != 1)
        return {};
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string SecurityHeader(std::string_view user, std::string_view password, std::time_t created)
{
    std::array<unsigned char, 16> nonce{};
    // A failed random draw gives an empty header instead of one with a predictable nonce.
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        return {};
    std::string nonceBytes(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    // The same Created string is digested and sent, because the device recomputes the digest from
    // the text it receives.
    std::string when = FormatUtc(created);
    std::string out = "<wsse:Security s:mustUnderstand=\"1\"><wsse:UsernameToken><wsse:Username>";
    out += Escape(user);
    out += "</wsse:Username><wsse:Password Type=\"";
    out += kPasswordDigestType;
    out += "\">";
    out += PasswordDigest(nonceBytes, when, password);
    out += "</wsse:Password><wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">";
    out += Base64Encode(nonceBytes);
    out += "</wsse:Nonce><wsu:Created>";
    out += when;
    out += "</wsu:Created></wsse:UsernameToken></wsse:Security>";
    return out;
}

UsernameToken FindUsernameToken(const SoapMessage& message)
{
    UsernameToken token;
    const TiXmlElement* t = Path(message.Header(), "Security/UsernameToken");
    if (t == nullptr)
        return token;
    token.present = true;
    token.user = ChildText(t, "Username");
    const TiXmlElement* password = Child(t, "Password");
    token.password = Text(password);
    // 15 is the length of "#PasswordDigest"; any Type ending that way is taken as a digest.
    std::string type = password ? AttrByLocalName(password, "Type") : std::string();
    // No Type means text by the token profile's default.
    token.digest = type.size() >= 15 && type.compare(type.size() - 15, 15, "#PasswordDigest") == 0;
    // A nonce that is not Base64 ends up empty, so the digest check is made with no nonce.
    if (!Base64Decode(ChildText(t, "Nonce"), token.nonce))
        token.nonce.clear();
    token.created = ChildText(t, "Created");
    return token;
}

TokenCheck CheckUsernameToken(const UsernameToken& token, std::string_view user, std::string_view password,
                              std::time_t now, long maxSkewSeconds)
{
    // The checks run in this order, so a wrong digest reports Refused even when Created is also
    // stale.
    if (!token.present)
        return TokenCheck::Missing;
    if (!token.digest)
        return TokenCheck::PlainText;
    std::string expected = PasswordDigest(token.nonce, token.created, password);
    // The sizes are compared first because CRYPTO_memcmp compares a fixed length; the comparison
    // time then does not depend on where the bytes differ.
    bool match = token.user == user && !expected.empty() && token.password.size() == expected.size() &&
                 CRYPTO_memcmp(token.password.data(), expected.data(), expected.size()) == 0;
    if (!match)
        return TokenCheck::Refused;
    if (maxSkewSeconds > 0) {
        std::time_t created = 0;
        // Freshness is checked only for a matching digest, in either direction: Created 90 seconds
        // ahead of or behind now fails a 60-second limit.
        if (!ParseUtc(token.created, created) || std::labs(static_cast<long>(created - now)) > maxSkewSeconds)
            return TokenCheck::Stale;
    }
    return TokenCheck::Ok;
}

} // namespace onvif
