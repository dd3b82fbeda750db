#pragma once

#include <cstdint>
#include <string>

// The station's own IPv4 address, in network byte order, or 0 when it has none.
// explicitAddress (from BENCHMATE_STATION_ADDRESS or the Station/Address setting) wins when it
// is a valid dotted address; otherwise the first adapter (loopback skipped) whose first IPv4
// address is neither 0.0.0.0 nor 255.255.255.255.
uint32_t LookUpStationAddress(const std::string& explicitAddress);

// The address's first three octets with host byte 0 (network byte order in and out).
uint32_t StationNetworkOf(uint32_t address);

// Window i's assigned address: network .201 + i, on 192.168.1.0 when the network is 0.
std::string AssignedAddress(uint32_t network, int windowIndex);

// Gateway handed to cameras: the network with host byte 1.
std::string CameraGateway(uint32_t network);

// Dotted text of an address in network byte order.
std::string DottedAddress(uint32_t address);

// Forgets every learned IPv4 neighbour (ARP) entry of the station's adapters, so cameras
// just moved to a new address are reached without stale entries. Failures are ignored.
void FlushArpCache();
