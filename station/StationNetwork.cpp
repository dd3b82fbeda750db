/*
 * Works out the station's IPv4 address from a setting or from the first usable adapter. From the
 * address's /24 network it derives each test window's address and the camera gateway, and it
 * formats the operator's lines. Addresses travel in network byte order and are turned into host
 * order only for arithmetic. FlushArpCache dumps the neighbour table over a netlink route socket
 * and sends one delete request for each dynamic entry on a non-loopback adapter.
 */
#include "station/StationNetwork.h"

#include "app/ConfigIni.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// inet_pton accepts only full dotted IPv4 text; the empty check turns an unset setting into a
// failure without parsing it.
bool ParseDotted(const std::string& text, uint32_t& address)
{
    in_addr a{};
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1) {
        return false;
    }
    address = a.s_addr;
    return true;
}

// RAII netlink route socket.
class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE))
    {
        if (fd_ >= 0) {
            // A one-second receive timeout keeps a dump or a silent kernel from blocking the
            // caller indefinitely.
            timeval tv{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
    }
    ~NetlinkSocket()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct NeighbourEntry {
    int ifindex;
    in_addr_t address;
};

std::vector<NeighbourEntry> DumpNeighbours(int fd)
{
    std::vector<NeighbourEntry> entries;
    struct {
        nlmsghdr nh;
        ndmsg nd;
    } req{};
    // The request carries only an ndmsg, and its AF_INET family limits the dump to IPv4 entries.
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    req.nh.nlmsg_type = RTM_GETNEIGH;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = 1;
    req.nd.ndm_family = AF_INET;
    if (::send(fd, &req, req.nh.nlmsg_len, 0) < 0) {
        return entries;
    }
    // A dump can span several recv calls. Each buffer may hold many messages, which are walked
    // with NLMSG_OK and NLMSG_NEXT until NLMSG_DONE arrives.
    std::vector<char> buf(32768);
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        // On a timeout, an error or a closed socket, the entries gathered so far are returned.
        if (n <= 0) {
            return entries;
        }
        int len = static_cast<int>(n);
        for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
            if (nh->nlmsg_type == NLMSG_DONE || nh->nlmsg_type == NLMSG_ERROR) {
                return entries;
            }
            if (nh->nlmsg_type != RTM_NEWNEIGH) {
                continue;
            }
            auto* nd = static_cast<ndmsg*>(NLMSG_DATA(nh));
            // Like "ip neigh flush": permanent and no-ARP entries stay.
            if ((nd->ndm_state & (NUD_PERMANENT | NUD_NOARP)) != 0) {
                continue;
            }
            // The attributes follow the aligned ndmsg, and their length is the message length
            // minus the header and the ndmsg.
            int attrLen = static_cast<int>(nh->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
            for (auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
                 RTA_OK(rta, attrLen); rta = RTA_NEXT(rta, attrLen)) {
                // Only a destination attribute of exactly four bytes is taken as an IPv4 address.
                if (rta->rta_type == NDA_DST && RTA_PAYLOAD(rta) == sizeof(in_addr_t)) {
                    in_addr_t a;
                    std::memcpy(&a, RTA_DATA(rta), sizeof a);
                    entries.push_back({nd->ndm_ifindex, a});
                }
            }
        }
    }
}

void DeleteNeighbour(int fd, const NeighbourEntry& e)
{
    struct {
        nlmsghdr nh;
        ndmsg nd;
        char attrs[RTA_SPACE(sizeof(in_addr_t))];
    } req{};
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    req.nh.nlmsg_type = RTM_DELNEIGH;
    req.nh.nlmsg_flags = NLM_F_REQUEST;
    req.nd.ndm_family = AF_INET;
    req.nd.ndm_ifindex = e.ifindex;
    // The destination attribute is placed right after the aligned header and ndmsg, inside the
    // attrs array.
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
    rta->rta_type = NDA_DST;
    rta->rta_len = RTA_LENGTH(sizeof(in_addr_t));
    std::memcpy(RTA_DATA(rta), &e.address, sizeof e.address);
    // The length grows to cover the attribute. No reply is read, and a failed send is ignored.
    req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_LENGTH(sizeof(in_addr_t));
    ::send(fd, &req, req.nh.nlmsg_len, 0);
}

} // namespace

StationAddress LookUpStationAddress(const std::string& configured, const std::string& from)
{
    StationAddress result;
    // A valid configured address wins, and the adapters are not looked at.
    if (ParseDotted(configured, result.address)) {
        result.from = from;
        return result;
    }
    if (!configured.empty()) {
        // A setting that is set but is not an address is kept as name=value for the plan line, and
        // the adapters are tried next.
        result.ignored.append(from).append("=").append(configured);
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return result;
    }
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET || (ifa->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        uint32_t a = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
        // The first IPv4 entry on a non-loopback adapter that is neither all zeros nor all ones is
        // taken. If there is none, the address stays 0 and from stays empty.
        if (a != 0 && a != 0xFFFFFFFFu) {
            result.address = a;
            result.from = "网卡";
            result.from += ifa->ifa_name;
            break;
        }
    }
    ::freeifaddrs(list);
    return result;
}

StationAddress StationAddressFromSettings(const CConfigIni& ini)
{
    // the environment wins, so tests and the demo never depend on the machine's config.ini
    if (const char* env = std::getenv("BENCHMATE_STATION_ADDRESS"); env != nullptr && *env != '\0') {
        return LookUpStationAddress(env, "BENCHMATE_STATION_ADDRESS");
    }
    return LookUpStationAddress(ini.Get("Station", "Address"), "config.ini [Station] Address");
}

uint32_t StationNetworkOf(uint32_t address)
{
    return htonl(ntohl(address) & 0xFFFFFF00u);
}

std::string DottedAddress(uint32_t address)
{
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string AssignedAddress(uint32_t network, int windowIndex)
{
    if (windowIndex < 0 || windowIndex >= kAddressedWindows) {
        return {}; // past .254: the broadcast address, then another network
    }
    uint32_t host = network == 0 ? 0xC0A80100u : ntohl(network); // 192.168.1.0
    return DottedAddress(htonl(host + 201u + static_cast<uint32_t>(windowIndex)));
}

std::string CameraGateway(uint32_t network)
{
    return DottedAddress(htonl(ntohl(network) + 1u));
}

std::string DescribeAddressPlan(const StationAddress& station, int windowCount)
{
    std::string text;
    if (!station.ignored.empty()) {
        text.append(station.ignored).append("不是有效的IP地址，");
    }
    if (station.address != 0) {
        text.append("本机地址").append(DottedAddress(station.address)).append("（").append(station.from).append("）");
    } else {
        text.append("未找到本机地址");
    }
    const uint32_t network = StationNetworkOf(station.address);
    // With 60 windows, addressed is 54, so the line shows .201 to .254, and windows 55-60 are
    // reported as having no address.
    const int addressed = std::min(windowCount, kAddressedWindows);
    if (addressed > 0) {
        text.append("，测试窗口地址").append(AssignedAddress(network, 0));
        // A single window shows one address instead of a range.
        if (addressed > 1) {
            text.append("-").append(AssignedAddress(network, addressed - 1));
        }
    }
    if (windowCount > kAddressedWindows) {
        text.append("，窗口").append(std::to_string(kAddressedWindows + 1));
        if (windowCount > kAddressedWindows + 1) {
            text.append("-").append(std::to_string(windowCount));
        }
        text.append("超出可分配地址范围，不修改IP");
    }
    return text;
}

std::string NoAddressLine(int windowIndex)
{
    char line[128];
    // Windows are numbered from 1 in the text, so index 54 prints as window 55.
    std::snprintf(line, sizeof line, "窗口%d超出可分配地址范围，不修改IP", windowIndex + 1);
    return line;
}

void FlushArpCache()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return;
    }
    std::vector<int> adapters;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if ((ifa->ifa_flags & IFF_LOOPBACK) == 0) {
            // An adapter with several addresses adds its index once for each address; the repeats
            // only repeat the membership check.
            int index = static_cast<int>(if_nametoindex(ifa->ifa_name));
            if (index > 0) {
                adapters.push_back(index);
            }
        }
    }
    ::freeifaddrs(list);
    NetlinkSocket nl;
    if (nl.fd() < 0) {
        return;
    }
    // Entries on loopback, or on adapters not in the list, are left in place.
    for (const NeighbourEntry& e : DumpNeighbours(nl.fd())) {
        for (int index : adapters) {
            if (index == e.ifindex) {
                DeleteNeighbour(nl.fd(), e);
                break;
            }
        }
    }
}

std::string OwnAddressLine(int windowIndex, const std::string& address)
{
    char line[160];
    std::snprintf(line, sizeof line, "窗口%d的地址%s是本机地址，不修改IP", windowIndex + 1, address.c_str());
    return line;
}
