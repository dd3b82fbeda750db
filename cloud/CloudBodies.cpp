/*
 * Builds the two cloud request bodies as flat JSON objects whose members are all strings. Each
 * value is escaped byte by byte; its encoding is neither checked nor converted.
 */
#include "cloud/CloudBodies.h"

#include <cstdio>
#include <initializer_list>
#include <utility>

namespace {

// Members are written in the list's order. The list holds pointers, so the value strings are not
// copied into it.
std::string JsonObject(std::initializer_list<std::pair<const char*, const std::string*>> members)
{
    std::string out = "{";
    for (const auto& [key, value] : members) {
        // Before the first member, out holds only the opening brace, so a comma goes before every
        // later member.
        if (out.size() > 1) {
            out += ',';
        }
        out += '"';
        out += key;
        out += "\":\"";
        out += JsonEscape(*value);
        out += '"';
    }
    out += '}';
    return out;
}

} // namespace

std::string JsonEscape(const std::string& value)
{
    std::string out;
    // The eight extra bytes leave room for a few escapes before the string grows again.
    out.reserve(value.size() + 8);
    for (char c : value) {
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (u < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", u);
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string BuildReportBody(const std::string& id, const std::string& sn, const std::string& uuid,
                            const std::string& iccid, const std::string& isolationId, const std::string& oemModel)
{
    return JsonObject({{"id", &id},
                       {"sn", &sn},
                       {"uuid", &uuid},
                       {"iccid", &iccid},
                       {"isolationId", &isolationId},
                       {"oemModel", &oemModel}});
}

std::string BuildLoginBody(const std::string& accountName, const std::string& password, const std::string& clientId,
                           const std::string& clientSecret)
{
    // Copied into strings because JsonObject takes pointers to std::string.
    const std::string version = kCloudClientVersion;
    const std::string clientType = kCloudClientType;
    return JsonObject({{"accountName", &accountName},
                       {"password", &password},
                       {"version", &version},
                       {"clientType", &clientType},
                       {"clientId", &clientId},
                       {"clientSecret", &clientSecret}});
}
