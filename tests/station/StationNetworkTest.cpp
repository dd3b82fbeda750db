/*
 * Tests the station address plan, the configuration readers and how ONVIF TLS is handed to a
 * library. A station address comes from a configured string, or from the adapters when the string
 * is empty or invalid. Its /24 network gives the camera gateway at .1 and window addresses from
 * .201 upward, with none past .254. DescribeAddressPlan turns that into one line, and the settings
 * readers normalise config.ini's Station values.
 */
#include "station/StationNetwork.h"
#include "app/ConfigIni.h"
#include "station/CameraProtocols.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <vector>

TEST(StationNetwork, AddressPlanOfAStationAt10_0_5_7)
{
    StationAddress station = LookUpStationAddress("10.0.5.7", "config.ini [Station] Address");
    EXPECT_EQ(DottedAddress(station.address), "10.0.5.7");
    EXPECT_EQ(station.from, "config.ini [Station] Address");
    uint32_t network = StationNetworkOf(station.address);
    EXPECT_EQ(DottedAddress(network), "10.0.5.0");
    EXPECT_EQ(CameraGateway(network), "10.0.5.1");
    const char* expected[] = {"10.0.5.201", "10.0.5.202", "10.0.5.203", "10.0.5.204"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(AssignedAddress(network, i), expected[i]);
    }
    EXPECT_EQ(AssignedAddress(network, 35), "10.0.5.236");
}

// A zero network makes window addresses use 192.168.1, but the gateway is computed from zero
// itself, giving 0.0.0.1.
TEST(StationNetwork, NoAddressFallsBackTo192_168_1)
{
    EXPECT_EQ(AssignedAddress(0, 0), "192.168.1.201");
    EXPECT_EQ(CameraGateway(0), "0.0.0.1");
}

TEST(StationNetwork, LoopbackSimulationAddress)
{
    uint32_t network = StationNetworkOf(LookUpStationAddress("127.0.0.1").address);
    EXPECT_EQ(AssignedAddress(network, 5), "127.0.0.206");
}

// Every window either has an address on the station's own /24 between .201 and .254, or none:
// never the broadcast address, .0, or an address of the next network.
TEST(StationNetwork, WindowAddressesNeverLeaveTheStationsNetwork)
{
    struct Case {
        const char* station;
        int windows;
        const char* last; // the last window's address; "" when it has none
        int addressed;    // windows with an address
    } cases[] = {
        {"10.0.5.7", 1, "10.0.5.201", 1},
        {"10.0.5.7", 36, "10.0.5.236", 36},
        {"10.0.5.7", 49, "10.0.5.249", 49},
        {"10.0.5.7", 54, "10.0.5.254", 54},
        {"10.0.5.7", 55, "", 54},     // was 10.0.5.255, the broadcast address
        {"10.0.5.7", 56, "", 54},     // was 10.0.6.0
        {"10.0.5.7", 64, "", 54},     // was 10.0.6.8
        {"10.0.255.250", 64, "", 54}, // was 10.1.0.8
        {"", 64, "", 54},             // no address: 192.168.1, same limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.station) + " x" + std::to_string(c.windows));
        // An empty station string stands for no address, which gives network 0 and the 192.168.1
        // fallback.
        const uint32_t station = *c.station != '\0' ? LookUpStationAddress(c.station).address : 0;
        const uint32_t network = StationNetworkOf(station);
        // inet_addr returns network byte order, so both sides go through ntohl before masking in
        // host order.
        const uint32_t net24 = ntohl(network == 0 ? inet_addr("192.168.1.0") : network);
        int addressed = 0;
        for (int w = 0; w < c.windows; ++w) {
            const std::string a = AssignedAddress(network, w);
            if (a.empty()) {
                // An empty address is allowed only from window kAddressedWindows on; the table's
                // 54 matches .201 through .254.
                EXPECT_GE(w, kAddressedWindows);
                continue;
            }
            ++addressed;
            const uint32_t host = ntohl(inet_addr(a.c_str()));
            EXPECT_EQ(host & 0xFFFFFF00u, net24) << a;
            // The last octet is always 201 plus the window index, e.g. window 53 gives 254, the
            // highest allowed.
            EXPECT_EQ(host & 0xFFu, 201u + static_cast<unsigned>(w)) << a;
            EXPECT_LE(host & 0xFFu, 254u) << a;
        }
        EXPECT_EQ(addressed, c.addressed);
        EXPECT_EQ(AssignedAddress(network, c.windows - 1), c.last);
    }
    // A negative window index gets no address.
    EXPECT_EQ(AssignedAddress(StationNetworkOf(LookUpStationAddress("10.0.5.7").address), -1), "");
}

TEST(StationNetwork, ThePlanInOneLine)
{
    const StationAddress at = LookUpStationAddress("10.0.5.7", "config.ini [Station] Address");
    // Windows are numbered from 1 in the text. The plan shows a range, or one address for one
    // window, and names the windows past .254 as a single number or a range.
    EXPECT_EQ(DescribeAddressPlan(at, 6),
              "本机地址10.0.5.7（config.ini [Station] Address），测试窗口地址10.0.5.201-10.0.5.206");
    EXPECT_EQ(DescribeAddressPlan(at, 1), "本机地址10.0.5.7（config.ini [Station] Address），测试窗口地址10.0.5.201");
    EXPECT_EQ(DescribeAddressPlan(at, 55), "本机地址10.0.5.7（config.ini [Station] Address），测试窗口地址10.0.5.201-"
                                           "10.0.5.254，窗口55超出可分配地址范围，不修改IP");
    EXPECT_EQ(DescribeAddressPlan(at, 64), "本机地址10.0.5.7（config.ini [Station] Address），测试窗口地址10.0.5.201-"
                                           "10.0.5.254，窗口55-64超出可分配地址范围，不修改IP");
    // Without an address the plan says so and uses 192.168.1. An ignored setting is named ahead of
    // that.
    EXPECT_EQ(DescribeAddressPlan(StationAddress{}, 4), "未找到本机地址，测试窗口地址192.168.1.201-192.168.1.204");
    StationAddress ignored;
    ignored.ignored = "config.ini [Station] Address=10.0.5";
    EXPECT_EQ(
        DescribeAddressPlan(ignored, 2),
        "config.ini [Station] Address=10.0.5不是有效的IP地址，未找到本机地址，测试窗口地址192.168.1.201-192.168.1.202");
    // NoAddressLine takes the zero-based index, so 54 names window 55.
    EXPECT_EQ(NoAddressLine(54), "窗口55超出可分配地址范围，不修改IP");
}

TEST(StationNetwork, InvalidConfiguredAddressIsIgnoredAndNamed)
{
    // An empty string asks the adapters directly. When they give an address, its source begins
    // with the adapter prefix, which rfind at 0 checks.
    const StationAddress adapters = LookUpStationAddress("");
    EXPECT_TRUE(adapters.ignored.empty());
    if (adapters.address != 0) {
        EXPECT_EQ(adapters.from.rfind("网卡", 0), 0u) << adapters.from;
    }
    // A short form, words, a trailing space and an octet over 255 are all rejected. The result
    // equals the adapters' own, and the source and value are recorded as "S=value".
    for (const char* bad : {"10.0.5", "not an address", "10.0.5.7 ", "300.1.1.1"}) {
        const StationAddress a = LookUpStationAddress(bad, "S");
        EXPECT_EQ(a.address, adapters.address) << bad; // the adapters decide
        EXPECT_EQ(a.from, adapters.from) << bad;
        EXPECT_EQ(a.ignored, std::string("S=") + bad);
    }
}

// config.ini's [Station] Address chooses the network; BENCHMATE_STATION_ADDRESS still wins.
TEST(StationNetwork, AddressFromConfigIniAndTheEnvironment)
{
    TempDir dir;
    CConfigIni ini(dir / "config.ini", dir / "work.ini", true);
    // The variable is saved so it can be restored at the end, then unset so the file alone
    // decides.
    const char* saved = std::getenv("BENCHMATE_STATION_ADDRESS");
    const std::string keep = saved != nullptr ? saved : "";
    unsetenv("BENCHMATE_STATION_ADDRESS");

    const StationAddress adapters = LookUpStationAddress("");
    StationAddress a = StationAddressFromSettings(ini);
    EXPECT_EQ(a.address, adapters.address);
    EXPECT_EQ(a.from, adapters.from);

    // Other sections do not interfere, and spaces around the equals sign are trimmed. The address
    // then drives the plan, here window 0 at 10.20.30.201.
    WriteFileBytes(dir / "config.ini", "[Cloud]\r\nBaseUrl=http://x\r\n[Station]\r\nAddress = 10.20.30.40\r\n");
    a = StationAddressFromSettings(ini);
    EXPECT_EQ(DottedAddress(a.address), "10.20.30.40");
    EXPECT_EQ(a.from, "config.ini [Station] Address");
    EXPECT_EQ(AssignedAddress(StationNetworkOf(a.address), 0), "10.20.30.201");

    // The environment variable overrides config.ini.
    setenv("BENCHMATE_STATION_ADDRESS", "127.0.0.1", 1);
    a = StationAddressFromSettings(ini);
    EXPECT_EQ(DottedAddress(a.address), "127.0.0.1");
    EXPECT_EQ(a.from, "BENCHMATE_STATION_ADDRESS");

    unsetenv("BENCHMATE_STATION_ADDRESS");
    // Section and key match regardless of case. A non-address value falls back to the adapters and
    // is named with the canonical spelling.
    WriteFileBytes(dir / "config.ini", "[station]\nADDRESS=eth0\n");
    a = StationAddressFromSettings(ini);
    EXPECT_EQ(a.address, adapters.address);
    EXPECT_EQ(a.ignored, "config.ini [Station] Address=eth0");

    // The variable is restored only when it held a value before.
    if (!keep.empty()) {
        setenv("BENCHMATE_STATION_ADDRESS", keep.c_str(), 1);
    }
}

TEST(StationNetwork, ArpFlushNeverFails)
{
    // The test only requires both calls to return.
    FlushArpCache();
    FlushArpCache();
}

TEST(StationNetwork, CameraProtocolsFromConfigIni)
{
    TempDir dir;
    CConfigIni ini(dir / "config.ini", dir / "work.ini", true);
    // Values are lower-cased and split on commas, semicolons or spaces, and duplicates and unknown
    // names are dropped. The result lists native before onvif, and an empty outcome means both.
    EXPECT_EQ(CameraProtocolsFromSettings(ini), "native,onvif"); // no file: both
    const std::pair<const char*, const char*> cases[] = {
        {"native", "native"},
        {"ONVIF", "onvif"},
        {"onvif, native", "native,onvif"},
        {"native;onvif;native", "native,onvif"},
        {"  ", "native,onvif"},
        {"psia", "native,onvif"},
        {"psia onvif", "onvif"},
    };
    for (const auto& [value, expected] : cases) {
        WriteFileBytes(dir / "config.ini", std::string("[Station]\r\nCameraProtocols=") + value + "\r\n");
        EXPECT_EQ(CameraProtocolsFromSettings(ini), expected) << value;
    }
}

TEST(StationNetwork, OnvifTlsFromConfigIniNeverWeakerThanAsked)
{
    TempDir dir;
    CConfigIni ini(dir / "config.ini", dir / "work.ini", true);
    // The default and an empty value are trust-first. Case and surrounding spaces are ignored, and
    // any unknown word becomes verify, the strictest. OnvifCaFile is read alongside.
    EXPECT_EQ(OnvifTlsFromSettings(ini).policy, "trust-first"); // no file
    const std::pair<const char*, const char*> cases[] = {
        {"verify", "verify"}, {" Trust-First ", "trust-first"},
        {"ANY", "any"},       {"", "trust-first"},
        {"verfy", "verify"},  {"none", "verify"}, // a typo is the strictest
    };
    for (const auto& [value, expected] : cases) {
        WriteFileBytes(dir / "config.ini",
                       std::string("[Station]\r\nOnvifTls=") + value + "\r\nOnvifCaFile=/etc/ca.pem\r\n");
        EXPECT_EQ(OnvifTlsFromSettings(ini).policy, expected) << value;
        EXPECT_EQ(OnvifTlsFromSettings(ini).caFile, "/etc/ca.pem");
    }

    // What the library is handed: the setting; verify against the system's CAs when it cannot
    // read the CA file; nothing more from a library without the setting.
    std::vector<std::string> calls;
    // library(result) builds a fake setter that records each call as "policy,ca". It returns
    // result on the first call and 0 after.
    auto library = [&calls](int result) {
        return [&calls, result](const char* policy, const char* ca) {
            calls.push_back(std::string(policy) + "," + ca);
            return calls.size() == 1 ? result : 0;
        };
    };
    // A setter that succeeds first time is called once, and no line is returned.
    EXPECT_EQ(ApplyOnvifTls({"trust-first", ""}, library(0)), "");
    EXPECT_EQ(calls, (std::vector<std::string>{"trust-first,"}));
    calls.clear();
    // When the CA file fails, verify is retried with an empty CA, meaning the system's CAs. The
    // returned line names the unreadable file.
    const std::string line = ApplyOnvifTls({"verify", "/missing/ca.pem"}, library(-1));
    EXPECT_EQ(calls, (std::vector<std::string>{"verify,/missing/ca.pem", "verify,"}));
    EXPECT_NE(line.find("/missing/ca.pem"), std::string::npos);
    calls.clear();
    // A setter that always fails yields no line for a policy other than verify.
    EXPECT_EQ(ApplyOnvifTls({"any", ""}, [](const char*, const char*) { return -1; }), "");
}
