/*
 * Tests the named-devices list, which decides whether a device is named by its IPv4 address or by
 * the name and hardware it announces in its ONVIF scopes. NamedDevices::Parse takes a list split
 * by commas or semicolons and returns no value if any entry is bad. Names(ip, scopes) then checks
 * single addresses, ranges and case-folded whole-text glob patterns of the form name or
 * name/hardware.
 */
#include "camlib/netsdk/NamedDevices.h"

#include "camlib/onvif/WsDiscovery.h"

#include <gtest/gtest.h>

namespace {

// Builds a scope string like a device's WS-Discovery announcement: a video_encoder type followed
// by name and hardware scopes made by onvif::Scope.
std::string Scopes(const char* name, const char* hardware)
{
    return "onvif://www.onvif.org/type/video_encoder " + onvif::Scope("name", name) + " " +
           onvif::Scope("hardware", hardware);
}

TEST(NamedDevices, AddressesRangesAndNameHardwarePatterns)
{
    const std::string tq = Scopes("TQ", "IPC-T20");
    const std::string acme = Scopes("Acme Security", "NVR-16");
    struct Case {
        const char* list;
        const char* ip;
        // A reference is enough because tq and acme outlive the cases array.
        const std::string& scopes;
        bool named;
    } cases[] = {
        {"", "192.168.1.10", tq, false},
        {"*", "10.0.0.1", acme, true},
        {"TQ/*", "192.168.1.10", tq, true},
        {"TQ/*", "192.168.1.10", acme, false},
        {"tq", "192.168.1.10", tq, true}, // no hardware: any; case folded
        {"TQ/IPC-T2?", "192.168.1.10", tq, true},
        {"TQ/IPC-T2", "192.168.1.10", tq, false}, // the whole text must match
        {"Acme*/NVR-*", "192.168.1.10", acme, true},
        {" Acme Security / nvr-16 ; TQ/X", "192.168.1.10", acme, true},
        {"192.168.1.10", "192.168.1.10", acme, true},
        {"192.168.1.10", "192.168.1.11", tq, false},
        {"192.168.1.10-20", "192.168.1.20", acme, true},
        {"192.168.1.10-20", "192.168.1.21", tq, false},
        {"192.168.1.250-192.168.2.5", "192.168.2.1", acme, true},
        {"192.168.1.250-192.168.2.5", "192.168.2.6", tq, false},
        {"TQ/*, 192.168.9.1", "192.168.9.1", acme, true},
    };
    // Each list is parsed on its own, and each must parse. Only the Names answer differs between
    // cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " @ " + c.ip);
        const auto named = NamedDevices::Parse(c.list);
        ASSERT_TRUE(named.has_value());
        EXPECT_EQ(named->Names(c.ip, c.scopes), c.named);
    }
    // All() names even a device that announces no scopes.
    EXPECT_TRUE(NamedDevices::All().Names("1.2.3.4", ""));
    // A name pattern has nothing to match when the scopes are empty, so the device is not named.
    EXPECT_FALSE(NamedDevices::Parse("TQ/*")->Names("1.2.3.4", "")); // announces nothing
}

TEST(NamedDevices, ABadEntryNamesNothing)
{
    // The bad entries are an octet of 300, a reversed short range, a range end of 256, a reversed
    // full-address range, a pattern with two slashes, an empty name, an empty hardware, and a bare
    // number.
    for (const char* bad :
         {"192.168.1.300", "192.168.1.20-10", "192.168.1.10-256", "10.0.0.1-10.0.0.0", "TQ/a/b", "/IPC", "TQ/", "12"}) {
        SCOPED_TRACE(bad);
        // Any one of these makes Parse return no value at all, not a list missing that entry.
        EXPECT_FALSE(NamedDevices::Parse(bad).has_value());
    }
}

TEST(NamedDevices, ALongNameDoesNotTakeLong)
{
    const std::string name(4000, 'a');
    // Ten stars each followed by a, then a b. The 4000-character name holds no b, so it cannot
    // match. A backtracking matcher could try a very large number of ways to share those
    // characters among the stars.
    const auto named = NamedDevices::Parse("*a*a*a*a*a*a*a*a*a*a*b/*");
    ASSERT_TRUE(named.has_value());
    // The test has no timer of its own: only a slow run of the runner would show excess matching
    // work.
    EXPECT_FALSE(named->Names("1.2.3.4", onvif::Scope("name", name) + " " + onvif::Scope("hardware", "x")));
}

} // namespace
