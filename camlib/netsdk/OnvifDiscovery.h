#pragma once

#include "camlib/netsdk/NamedDevices.h"
#include "camlib/netsdk/NetSdkTimings.h"
#include "camlib/netsdk/OnvifWorkers.h"
#include "camlib/netsdk/OnvifXml.h"
#include "camlib/netsdk/SearchState.h"
#include "sdk/TqNetSdk.h"

#include <asio.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// WS-Discovery: its own socket (network thread), the facts of a found camera read and its
// address changed on workers, so the network thread never waits on HTTP. Lists what it finds in
// SearchState::entries; every *Locked method runs under SearchState::mutex.
class OnvifDiscovery {
public:
    OnvifDiscovery(asio::io_context& io, const NetSdkTimings& timings, SearchState& state);
    ~OnvifDiscovery();
    OnvifDiscovery(const OnvifDiscovery&) = delete;
    OnvifDiscovery& operator=(const OnvifDiscovery&) = delete;

    // Ends the workers (their calls are cancelled); before what their jobs use goes.
    void StopWorkers() { workers_.Stop(); }

    // Network thread only: opens the socket (if not open) and receives.
    void Open();
    // Network thread only: a receive of the closed socket ends quietly.
    void Close();
    // Posts a probe to each endpoint; the message id is drawn on the caller's thread.
    void SendProbes(std::vector<asio::ip::udp::endpoint> to);

    // Where the next search probes: none when ONVIF cameras are not searched.
    std::vector<asio::ip::udp::endpoint> ProbeTargetsLocked() const;
    void SetSearchingLocked(bool onvif) { searchOnvif_ = onvif; }
    // The search targets changed: the probes follow them unless their own were set.
    void SearchTargetsChangedLocked();
    // Probes follow the search targets again.
    void FollowSearchTargetsLocked();
    void SetTargetsLocked(std::vector<asio::ip::udp::endpoint> targets);
    // A new search asks the devices that refused the login once more.
    void ForgetRefusedLocked() { onvifRefused_.clear(); }
    // Queues the address change of a listed, named ONVIF camera on a worker; 0 when the
    // workers take no more.
    uint64_t StartModifyLocked(const SearchState::Entry& found, const IpcInfo& info, const std::string& user,
                               const std::string& password, bool async);

    // Take the lock.
    void SetLogin(const std::string& user, const std::string& password);
    void SetDevices(NamedDevices named);

private:
    using Entry = SearchState::Entry;

    void ReceiveOnvif();
    void OnProbeMatches(size_t size, const asio::ip::udp::endpoint& from);
    // On a worker: reads the camera's facts and lists it.
    void ListOnvifCamera(const onvifc::DiscoveredCamera& match, const asio::ip::udp::endpoint& from, int cancelFd);
    void ChangeOnvifAddress(uint64_t id, const onvifc::Url& device, int cancelFd);
    // An ONVIF device's entry from its discovery answer alone.
    static Entry UntouchedOnvifEntry(const onvifc::DiscoveredCamera& match, const asio::ip::udp::endpoint& from,
                                     uint8_t untouched);
    void FollowTargetsLocked();

    asio::io_context& io_;
    const NetSdkTimings timings_;
    SearchState& state_;

    // Network thread only.
    asio::ip::udp::socket onvifSocket_;
    std::array<uint8_t, 65536> onvifRx_{};
    asio::ip::udp::endpoint onvifRxFrom_;
    unsigned rxGen_ = 0; // a receive of a closed socket ends quietly

    // Guarded by SearchState::mutex.
    bool searchOnvif_ = true;
    std::vector<asio::ip::udp::endpoint> onvifTargets_;
    bool onvifTargetsSet_ = false; // else they follow the search targets
    std::string onvifUser_;
    std::string onvifPassword_;
    NamedDevices onvifNamed_ = NamedDevices::All();
    std::set<std::string> onvifReading_; // endpoints whose facts are being read
    std::set<std::string> onvifRefused_; // endpoints that refused the login, until the next start
    std::map<uint64_t, std::pair<std::string, std::string>> onvifModifyLogins_; // until the worker takes it

    // Last: its jobs use the members above and SearchState, so it ends first (the owner keeps
    // SearchState declared before this class for the same reason).
    OnvifWorkers workers_;
};
