/*
 * Holds the helpers for the search state that SearchService, NonceRequests and OnvifDiscovery
 * share under one mutex. Every address-change result passes through FinishModifyLocked. It records
 * the first result only and moves the camera's entry on acceptance. It then wakes any Modify
 * waiting on answered, tells the listener of async results, and trims old async results that
 * nobody has read.
 */
#include "camlib/netsdk/SearchState.h"

#include "camlib/netsdk/CamRecords.h"
#include "camlib/netsdk/XmlElementWriter.h"

#include <cstring>

using asio::ip::udp;

namespace {

// Results of ModifyAsync nobody has read are dropped beyond this, the oldest first.
constexpr size_t kMaxKeptResults = 1024;

} // namespace

std::string SearchState::FieldText(const char* field, size_t size)
{
    // strnlen stops at size, so a field filled to its end without a terminator is not read past.
    return std::string(field, strnlen(field, size));
}

std::string SearchState::EndpointKey(const std::string& ip, int port)
{
    return ip + ":" + std::to_string(port);
}

SearchState::Entry* SearchState::FindLocked(const std::string& serial)
{
    for (Entry& e : entries) {
        if (serial == e.info.serialNo)
            return &e;
    }
    return nullptr;
}

SearchState::Entry* SearchState::FindOnvifLocked(const std::string& endpoint)
{
    for (Entry& e : entries) {
        if (e.onvifEndpoint == endpoint)
            return &e;
    }
    return nullptr;
}

uint64_t SearchState::NextIdLocked()
{
    // Request numbers are handed out as positive ints.
    if (nextRequestId > static_cast<uint64_t>(INT32_MAX))
        nextRequestId = 1;
    // After INT32_MAX the count wraps to 1, so 0 is never handed out and stays free to mean
    // "refused".
    return nextRequestId++;
}

void SearchState::FinishModifyLocked(uint64_t id, int result)
{
    auto it = modifyResults.find(id);
    // The first answer counts: a second copy of the request is refused for its used nonce.
    if (it == modifyResults.end() || it->second.result != TQ_MODIFY_WAITING)
        return;
    ModifyState& state = it->second;
    state.result = result;
    if (result == TQ_MODIFY_ACCEPTED) {
        // The list follows the camera at once: its next request goes to the new address.
        if (Entry* moved = FindLocked(state.serial)) {
            camrec::CopyText(moved->info.ipAddr, sizeof moved->info.ipAddr, state.ip);
            camrec::CopyText(moved->info.netmask, sizeof moved->info.netmask, state.netmask);
            camrec::CopyText(moved->info.gateway, sizeof moved->info.gateway, state.gateway);
            asio::error_code ec;
            auto addr = asio::ip::make_address_v4(state.ip, ec);
            if (!ec)
                moved->from = udp::endpoint(addr, moved->from.port());
            if (!moved->onvifEndpoint.empty()) {
                moved->onvifDevice.host = state.ip;
                // The device is added under its new "ip:port" key, and the entry under the old key
                // stays.
                onvifDevices[EndpointKey(state.ip, moved->onvifDevice.port)] = moved->onvifDevice;
            }
        }
    }
    answered.notify_all();
    // Synchronous results stay in the map for Modify to read and erase.
    if (!state.async)
        return;
    if (modifyListener) {
        modifyListener(static_cast<int>(id), result,
                       XmlElementWriter("MODIFY")
                           .Attr("Request", static_cast<long long>(id))
                           .Attr("Serial", state.serial)
                           .Attr("Ip", state.ip)
                           .Attr("Result", result)
                           .Str());
    }
    size_t kept = 0;
    for (const auto& [rid, s] : modifyResults)
        kept += s.async && s.result != TQ_MODIFY_WAITING;
    // The map is ordered by id, so the finished async results with the lowest ids go first. For
    // example, 1025 kept results lose one.
    for (auto k = modifyResults.begin(); kept > kMaxKeptResults && k != modifyResults.end();) {
        if (k->second.async && k->second.result != TQ_MODIFY_WAITING) {
            k = modifyResults.erase(k);
            --kept;
        } else {
            ++k;
        }
    }
}
