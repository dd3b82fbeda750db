#pragma once

#include "camlib/netsdk/NamedDevices.h"
#include "camlib/netsdk/NetSdkTimings.h"
#include "camlib/netsdk/OnvifWorkers.h"
#include "camlib/netsdk/OnvifXml.h"
#include "sdk/TqNetSdk.h"

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The UDP side of the library: search, factory mode, address change. The socket lives on the
// library's network thread; callers on other threads only touch the search list under its lock.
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
    void StopWorkers() { workers_.Stop(); }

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
    struct Entry {
        IpcInfo info{};
        std::string nonce;
        asio::ip::udp::endpoint from;
        std::chrono::steady_clock::time_point seen;
        std::string onvifEndpoint; // set for a camera found by WS-Discovery
        onvifc::Url onvifDevice;
    };

    // A factory-mode or address-change request: signed with the camera's search nonce, which
    // the camera replaces after every request it accepts.
    struct NonceRequest {
        uint64_t id = 0;
        bool modify = false;
        std::string user;
        std::string password;
        std::string ip; // address change: the new address and its settings
        std::string netmask;
        std::string gateway;
        int addrMode = 0;
        int sendsLeft = 1;         // an unanswered address change goes out once more
        bool staleRetried = false; // a refusal for a replaced nonce is sent again once
        std::string signedNonce;
    };
    // One camera's requests, one in flight at a time: the next is signed only once the answer
    // to the previous one has brought the camera's new nonce, or it had its time to come.
    struct NonceQueue {
        std::deque<NonceRequest> waiting;
        std::optional<NonceRequest> inFlight;
        std::chrono::steady_clock::time_point answerBy;
    };

    void Receive();
    void ReceiveOnvif();
    void OnProbeMatches(size_t size, const asio::ip::udp::endpoint& from);
    // On a worker: reads the camera's facts and lists it.
    void ListOnvifCamera(const onvifc::DiscoveredCamera& match, const asio::ip::udp::endpoint& from, int cancelFd);
    void ChangeOnvifAddress(uint64_t id, const onvifc::Url& device, int cancelFd);
    // An ONVIF device's entry from its discovery answer alone.
    static Entry UntouchedOnvifEntry(const onvifc::DiscoveredCamera& match, const asio::ip::udp::endpoint& from,
                                     uint8_t untouched);
    Entry* FindOnvifLocked(const std::string& endpoint);
    void FollowTargetsLocked();
    void OnDatagram(size_t size);
    void OnSearchAnswer(const std::string& payload);
    void OnActionAnswer(bool modify, uint32_t result, const std::string& payload);
    void SendTo(const std::vector<asio::ip::udp::endpoint>& to, std::string datagram);
    void ExpireLocked();
    // Under the lock; the request goes out from the network thread.
    void EnqueueLocked(const std::string& serial, NonceRequest request);
    // Network thread only, under the lock.
    void PumpLocked(const std::string& serial);
    void SendLocked(const Entry& e, NonceRequest& request);
    // Queues an address change; 0 when the camera is not listed or the search stopped.
    uint64_t StartModifyLocked(const IpcInfo& info, const std::string& user, const std::string& password, bool async);
    void FinishModifyLocked(uint64_t id, int result);
    // Its time is up: a request not sent yet stays unsent, one in flight is not sent again.
    void GiveUpModifyLocked(uint64_t id);
    void GiveUpOverdueLocked();
    uint64_t NextIdLocked();
    void ArmActionTimerLocked();
    std::vector<asio::ip::udp::endpoint> ActionTargetsLocked(const Entry& e) const;
    Entry* FindLocked(const std::string& serial);

    asio::io_context& io_;
    const NetSdkTimings timings_;
    asio::ip::udp::socket socket_;
    std::array<uint8_t, 65536> rx_{};
    asio::ip::udp::endpoint rxFrom_;
    unsigned rxGen_ = 0;             // network thread only; a receive of a closed socket ends quietly
    asio::steady_timer actionTimer_; // network thread only: the next unanswered request

    std::mutex mutex_;
    std::condition_variable answered_;
    bool running_ = false;
    std::vector<asio::ip::udp::endpoint> targets_;
    std::vector<Entry> entries_;
    std::map<std::string, NonceQueue> nonceQueues_; // by serial number
    uint64_t nextRequestId_ = 1;
    // Address changes by request id, until Modify or ModifyResult takes their result.
    struct ModifyState {
        int result = TQ_MODIFY_WAITING;
        bool async = false;
        std::chrono::steady_clock::time_point deadline;
        std::string serial;
        std::string ip;
        std::string netmask;
        std::string gateway;
    };
    std::map<uint64_t, ModifyState> modifyResults_;
    std::function<void(int, int, const std::string&)> modifyListener_;

    // WS-Discovery: its own socket (network thread), the facts read on workers.
    asio::ip::udp::socket onvifSocket_;
    std::array<uint8_t, 65536> onvifRx_{};
    asio::ip::udp::endpoint onvifRxFrom_;
    bool searchNative_ = true;
    bool searchOnvif_ = true;
    std::vector<asio::ip::udp::endpoint> onvifTargets_;
    bool onvifTargetsSet_ = false; // else they follow the search targets
    std::string onvifUser_;
    std::string onvifPassword_;
    NamedDevices onvifNamed_ = NamedDevices::All();
    std::set<std::string> onvifReading_;              // endpoints whose facts are being read
    std::set<std::string> onvifRefused_;              // endpoints that refused the login, until the next start
    std::map<std::string, onvifc::Url> onvifDevices_; // "ip:port" -> device service, kept after expiry
    std::map<uint64_t, std::pair<std::string, std::string>> onvifModifyLogins_; // until the worker takes it
    OnvifWorkers workers_; // last: its jobs use the members above, so it ends first
};
