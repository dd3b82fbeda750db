#pragma once

#include "camlib/netsdk/OnvifXml.h"
#include "sdk/TqNetSdk.h"

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// What the search's parts share (SearchService, NonceRequests, OnvifDiscovery): the search list
// and the address changes' results. One mutex guards all of it and every part's own guarded
// fields, so an answer, a worker's result and a caller always see one state, and no part can
// take two locks in different orders.
struct SearchState {
    struct Entry {
        IpcInfo info{};
        std::string nonce;
        asio::ip::udp::endpoint from;
        std::chrono::steady_clock::time_point seen;
        std::string onvifEndpoint; // set for a camera found by WS-Discovery
        onvifc::Url onvifDevice;
    };

    // An address change, until Modify or ModifyResult takes its result.
    struct ModifyState {
        int result = TQ_MODIFY_WAITING;
        bool async = false;
        std::chrono::steady_clock::time_point deadline;
        std::string serial;
        std::string ip;
        std::string netmask;
        std::string gateway;
    };

    // A fixed field's text, up to its terminator.
    static std::string FieldText(const char* field, size_t size);
    // The key of onvifDevices.
    static std::string EndpointKey(const std::string& ip, int port);

    // Under mutex.
    Entry* FindLocked(const std::string& serial);
    Entry* FindOnvifLocked(const std::string& endpoint);
    uint64_t NextIdLocked();
    // The first result counts; an accepted change moves the camera's entry at once.
    void FinishModifyLocked(uint64_t id, int result);

    std::mutex mutex;
    std::condition_variable answered; // an address change has its result

    // Guarded by mutex.
    bool running = false;
    std::vector<asio::ip::udp::endpoint> targets;
    std::vector<Entry> entries;
    uint64_t nextRequestId = 1;                    // one count for native and ONVIF requests
    std::map<uint64_t, ModifyState> modifyResults; // by request id
    std::function<void(int, int, const std::string&)> modifyListener;
    // "ip:port" -> device service, kept after expiry. Here rather than in OnvifDiscovery: an
    // accepted address change moves a device too (FinishModifyLocked).
    std::map<std::string, onvifc::Url> onvifDevices;
};
