#pragma once

#include "storage/IdTypes.h"

#include <cstddef>
#include <string>

// What a service needs from an ID-apply request; values are the request's bytes as they came.
struct IdApplyRequest {
    std::string deviceType;
    std::string serial;
    std::string uuid; // empty when the request has none
    std::string type; // the TYPE value, not yet mapped
};

// Reads a request: the first top-level ENCRYPT, its first MESSAGE_BODY, that one's first
// DEVICE, whose DeviceType, SERIALID and TYPE must be present and non-empty. Names are
// case-sensitive. Returns 0 when the request is complete, -1 when it must be dropped.
int ParseIdApplyRequest(const char* text, IdApplyRequest& out);

// TYPE value to type code (exact, whole-value match, storage/IdTypes.h); -1 for any other value.
int TypeCodeFromWireName(const std::string& name);
// Type code to TYPE value; nullptr for a code without one.
const char* WireNameOfType(int type);

// The reply as TinyXML prints it: tab indent, LF after every line, no declaration.
std::string PrintIdApplyReply(const std::string& serial, const std::string& serialData, int type);

// The camera's side, for the tools and tests: a request as a camera sends it, and the items
// of a reply (0, or -1 when the text is not a complete reply).
std::string PrintIdApplyRequest(const IdApplyRequest& req);
struct IdApplyReply {
    std::string serial;
    std::string serialData;
    std::string type;
};
int ParseIdApplyReply(const char* text, IdApplyReply& out);
