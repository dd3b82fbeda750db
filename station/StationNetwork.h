#pragma once

#include <cstdint>
#include <string>

class CConfigIni;

// The address plan of the test windows: which address the station is on, the address of each
// window (its network .201 + i) and the gateway handed to cameras. Windows past .254 have no
// address: a camera never gets the broadcast address or one of another network.

// Windows 0 .. 53 have addresses (.201 .. .254).
constexpr int kAddressedWindows = 54;

// The address the plan uses and where it came from.
struct StationAddress {
    uint32_t address = 0; // network byte order; 0 when the station has none
    std::string from;     // the setting's name, or the adapter's with its label (GBK)
    std::string ignored;  // a setting that is set but holds no address: "name=value"
};

// configured (from the setting named by from) wins when it is a valid dotted address;
// otherwise the first adapter (loopback skipped) whose first IPv4 address is neither 0.0.0.0
// nor 255.255.255.255.
StationAddress LookUpStationAddress(const std::string& configured, const std::string& from = std::string());

// BENCHMATE_STATION_ADDRESS (tests and the demo) when set, else config.ini's [Station] Address,
// else the adapters.
StationAddress StationAddressFromSettings(const CConfigIni& ini);

// The address's first three octets with host byte 0 (network byte order in and out).
uint32_t StationNetworkOf(uint32_t address);

// Window i's assigned address: network .201 + i, on 192.168.1.0 when the network is 0; empty
// for a window without one (i outside 0 .. kAddressedWindows - 1).
std::string AssignedAddress(uint32_t network, int windowIndex);

// Gateway handed to cameras: the network with host byte 1.
std::string CameraGateway(uint32_t network);

// Dotted text of an address in network byte order.
std::string DottedAddress(uint32_t address);

// The plan in one line for the operator and the debug log (GBK): the station's address and
// where it came from, and the windows' addresses.
std::string DescribeAddressPlan(const StationAddress& station, int windowCount);

// The line of a window that has no address of its own (index from 0).
std::string NoAddressLine(int windowIndex);

// The line of a window whose address is the station's own: it takes no camera.
std::string OwnAddressLine(int windowIndex, const std::string& address);

// Forgets every learned IPv4 neighbour (ARP) entry of the station's adapters, so cameras
// just moved to a new address are reached without stale entries. Failures are ignored.
void FlushArpCache();
