/*
 * Wraps a body in a SOAP 1.2 envelope or an ONVIF NotAuthorized fault, converts to and from Base64
 * through OpenSSL's EVP block calls, and cuts out the text between a tag and a closing marker.
 * Each helper is a free inline function that shares no state with the others.
 */
#pragma once

// SOAP texts and Base64 of the ONVIF tests, written without the library's own helpers.

#include <openssl/evp.h>

#include <string>

namespace onviftest {

// The body goes straight into env:Body, and the other prefixes are bound to one-letter namespace
// URIs, so a reader that matches on prefixes sees the usual ONVIF names.
inline std::string Soap(const std::string& body)
{
    return "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:tds=\"d\" xmlns:tt=\"t\" xmlns:trt=\"m\" xmlns:timg=\"i\"><env:Body>" +
           body + "</env:Body></env:Envelope>";
}

inline std::string NotAuthorizedFault()
{
    return Soap("<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>ter:NotAuthorized"
                "</env:Value></env:Subcode></env:Code><env:Reason><env:Text>Sender not authorized</env:Text>"
                "</env:Reason></env:Fault>");
}

// EVP_EncodeBlock writes four characters for each started group of three bytes, plus a terminating
// NUL. For 5 bytes that is 4*((5+2)/3)+1 = 9, and the resize to the returned 8 drops the NUL.
inline std::string B64(const std::string& raw)
{
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Returns empty when EVP_DecodeBlock fails. Its count includes the zero bytes it writes for '='
// padding, so a 4-character text ending in "==" gives 3 of which only 1 is real. The trailing '='
// are counted to cut that off.
inline std::string Unb64(const std::string& text)
{
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return {};
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Finds open, then skips to the first '>' after it, so open can be a tag name whose attributes
// follow. Returns empty when open or close is absent.
inline std::string Between(const std::string& s, const std::string& open, const std::string& close)
{
    size_t a = s.find(open);
    if (a == std::string::npos)
        return {};
    a = s.find('>', a) + 1;
    const size_t b = s.find(close, a);
    return b == std::string::npos ? std::string() : s.substr(a, b - a);
}

} // namespace onviftest
