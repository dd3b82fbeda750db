#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The ONVIF devices the factory names as cameras under test (TQ_NETSDK_IPC_SetOnvifDevices):
// addresses, address ranges and NAME/HARDWARE patterns. Decided from the discovery answer alone,
// so that a device that is not ours never sees our login.
class NamedDevices {
public:
    // Every device: a program that never names any keeps finding all of them.
    static NamedDevices All();
    // None when an entry is neither an address, a range nor a pattern.
    static std::optional<NamedDevices> Parse(std::string_view text);

    // ip: the address the answer came from; scopes: its blank-separated scope list.
    bool Names(const std::string& ip, std::string_view scopes) const;

private:
    struct Range {
        uint32_t first = 0;
        uint32_t last = 0;
    };
    struct Pattern {
        std::string name; // folded to lower case
        std::string hardware;
    };
    bool all_ = false;
    std::vector<Range> ranges_;
    std::vector<Pattern> patterns_;
};
