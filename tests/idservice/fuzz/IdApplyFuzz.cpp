// libFuzzer target for the ID-apply request parser: any datagram a camera (or anyone on the
// LAN) sends. Beyond not crashing, a serial that parses must come back unchanged through the
// reply, as the camera reads it.
#include "idservice/IdApplyProtocol.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The receiving thread hands over at most 5119 bytes, zero-terminated.
    if (size > 5119) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    IdApplyRequest req;
    if (ParseIdApplyRequest(text.c_str(), req) != 0) {
        return 0;
    }
    if (req.deviceType.empty() || req.serial.empty() || req.type.empty()) {
        __builtin_trap();
    }
    const int type = TypeCodeFromWireName(req.type);
    const std::string reply = PrintIdApplyReply(req.serial, "00", type < 0 ? 0 : type);
    IdApplyReply back;
    if (ParseIdApplyReply(reply.c_str(), back) != 0 || back.serial != req.serial) {
        __builtin_trap();
    }
    return 0;
}
