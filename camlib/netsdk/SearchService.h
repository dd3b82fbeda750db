#pragma once

#include "camlib/netsdk/NamedDevices.h"
#include "camlib/netsdk/NetSdkTimings.h"
#include "camlib/netsdk/NonceRequests.h"
#include "camlib/netsdk/OnvifDiscovery.h"
#include "camlib/netsdk/OnvifXml.h"
#include "camlib/netsdk/SearchState.h"
#include "sdk/TqNetSdk.h"

#include <asio.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The UDP side of the library: search, factory mode, address change. The socket lives on the
// library's network thread; callers on other threads only touch the search list under its lock.
// The native search is here; the nonce-signed requests are NonceRequests, the ONVIF cameras
// OnvifDiscovery, all three under SearchState::mutex.
class SearchService {
public:
    SearchService(asio::io_context& io, const NetSdkTimings& timings);
    ~SearchService();
    SearchService(const SearchService&) = delete;
    SearchService& operator=(const SearchService&) = delete;

    // "host[-last][:port]" entries separated by commas or blanks. False when an entry is bad
    // (the old targets stay).
    bool SetTargets(const std::string& targets);

    // Ends the ONVIF workers (their calls are cancelled); before the listener's target goes.
    void StopWorkers() { onvif_.StopWorkers(); }

    int Start(bool searchNow);
    int Stop();
    int SendSearch();

    int Count();
    int Get(int index, IpcInfo& info);
    int OpenFactory(const IpcInfo& info, const std::string& user, const std::string& password);
    // Waits for the answer, within the change's time.
    int Modify(const IpcInfo& info, const std::string& user, const std::string& password);
    // Returns a request number at once (-1 when nothing is sent); its result is announced to the
    // listener and kept for ModifyResult.
    int ModifyAsync(const IpcInfo& info, const std::string& user, const std::string& password);
    // TQ_MODIFY_WAITING, the final result (handed out once), or TQ_MODIFY_UNKNOWN.
    int ModifyResult(int request);
    // Told of every result of ModifyAsync: the request number, the result and the event text.
    // Set before the network thread runs; called on it, under the service's lock.
    void SetModifyListener(std::function<void(int request, int result, const std::string& text)> listener);

    // Which cameras the search looks for: native ones (our protocol), ONVIF ones (WS-Discovery)
    // or both (the default).
    void SetProtocols(bool native, bool onvif);
    // Where WS-Discovery probes go, same syntax (default port 3702). Until set, port 3702 of
    // the search targets' hosts, the multicast group 239.255.255.250 for a broadcast target;
    // an empty text goes back to that.
    bool SetOnvifTargets(const std::string& targets);
    // The login the search reads an ONVIF camera's facts with (serial number, model, address).
    void SetOnvifLogin(const std::string& user, const std::string& password);
    // The ONVIF devices that are cameras under test; others are listed untouched.
    void SetOnvifDevices(NamedDevices named);
    // The device service of an ONVIF camera the search found at ip and port (its control port
    // in the list); false for a native camera.
    bool OnvifDevice(const std::string& ip, int port, onvifc::Url& device);
    // A device listed at ip and port that the library sends nothing (IpcInfo.untouched).
    bool Untouched(const std::string& ip, int port);

    // Parses a target list; exposed for tests.
    static bool ParseTargets(const std::string& targets, std::vector<asio::ip::udp::endpoint>& out,
                             unsigned short defaultPort = 0);

private:
    using Entry = SearchState::Entry;

    void Receive();
    void OnDatagram(size_t size);
    void OnSearchAnswer(const std::string& payload);
    void SendTo(const std::vector<asio::ip::udp::endpoint>& to, std::string datagram);
    void ExpireLocked();
    // Queues an address change; 0 when the camera is not listed or the search stopped.
    uint64_t StartModifyLocked(const IpcInfo& info, const std::string& user, const std::string& password, bool async);

    asio::io_context& io_;
    const NetSdkTimings timings_;

    // Network thread only.
    asio::ip::udp::socket socket_;
    std::array<uint8_t, 65536> rx_{};
    asio::ip::udp::endpoint rxFrom_;
    unsigned rxGen_ = 0; // a receive of a closed socket ends quietly

    SearchState state_;
    bool searchNative_ = true; // guarded by SearchState::mutex

    NonceRequests nonce_;
    // Last: it ends first, and with it its ONVIF workers, whose jobs use state_ (the destructor
    // stops them even before that).
    OnvifDiscovery onvif_;
};
