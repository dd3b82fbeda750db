#include "station/StationNetwork.h"

#include <gtest/gtest.h>

TEST(StationNetwork, AddressPlanOfAStationAt10_0_5_7)
{
    uint32_t station = LookUpStationAddress("10.0.5.7");
    EXPECT_EQ(DottedAddress(station), "10.0.5.7");
    uint32_t network = StationNetworkOf(station);
    EXPECT_EQ(DottedAddress(network), "10.0.5.0");
    EXPECT_EQ(CameraGateway(network), "10.0.5.1");
    const char* expected[] = {"10.0.5.201", "10.0.5.202", "10.0.5.203", "10.0.5.204"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(AssignedAddress(network, i), expected[i]);
    }
    EXPECT_EQ(AssignedAddress(network, 35), "10.0.5.236");
}

TEST(StationNetwork, NoAddressFallsBackTo192_168_1)
{
    EXPECT_EQ(AssignedAddress(0, 0), "192.168.1.201");
    EXPECT_EQ(CameraGateway(0), "0.0.0.1");
}

TEST(StationNetwork, LoopbackSimulationAddress)
{
    uint32_t network = StationNetworkOf(LookUpStationAddress("127.0.0.1"));
    EXPECT_EQ(AssignedAddress(network, 5), "127.0.0.206");
}

TEST(StationNetwork, InvalidExplicitAddressIsIgnored)
{
    for (const char* bad : {"", "10.0.5", "not an address", "10.0.5.7 ", "300.1.1.1"}) {
        uint32_t a = LookUpStationAddress(bad);
        EXPECT_EQ(a, LookUpStationAddress("")) << bad; // the adapters decide
    }
}

TEST(StationNetwork, ArpFlushNeverFails)
{
    FlushArpCache();
    FlushArpCache();
}
