#pragma once

#include "camlib/netsdk/NetSdkTimings.h"
#include "camlib/netsdk/SearchState.h"
#include "sdk/TqNetSdk.h"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Factory mode and address changes of native cameras, signed with the camera's search nonce.
// Its timer also gives up any address change whose time is up, an ONVIF one's too. Every
// *Locked method runs under SearchState::mutex.
class NonceRequests {
public:
    // Posts one datagram to the endpoints from the search's socket.
    using SendFn = std::function<void(const std::vector<asio::ip::udp::endpoint>& to, std::string datagram)>;

    NonceRequests(asio::io_context& io, const NetSdkTimings& timings, SearchState& state, SendFn send);
    NonceRequests(const NonceRequests&) = delete;
    NonceRequests& operator=(const NonceRequests&) = delete;

    // The camera is listed and native; the request goes out from the network thread.
    void OpenFactoryLocked(const std::string& serial, const std::string& user, const std::string& password);
    // Queues an address change of a listed native camera; its request id.
    uint64_t StartModifyLocked(const std::string& serial, const IpcInfo& info, const std::string& user,
                               const std::string& password, bool async);
    // Network thread; takes the lock.
    void OnActionAnswer(bool modify, uint32_t result, const std::string& payload);
    // Its time is up: a request not sent yet stays unsent, one in flight is not sent again.
    void GiveUpModifyLocked(uint64_t id);
    // Network thread only, under the lock.
    void ArmActionTimerLocked();
    // The search stopped: nothing more goes out.
    void ClearLocked() { nonceQueues_.clear(); }
    // Network thread only.
    void CancelTimer() { actionTimer_.cancel(); }

private:
    using Entry = SearchState::Entry;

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

    // Under the lock; the request goes out from the network thread.
    void EnqueueLocked(const std::string& serial, NonceRequest request);
    // Network thread only, under the lock.
    void PumpLocked(const std::string& serial);
    void SendLocked(const Entry& e, NonceRequest& request);
    void GiveUpOverdueLocked();
    std::vector<asio::ip::udp::endpoint> ActionTargetsLocked(const Entry& e) const;

    asio::io_context& io_;
    const NetSdkTimings timings_;
    SearchState& state_;
    const SendFn send_;
    asio::steady_timer actionTimer_; // network thread only: the next unanswered request

    std::map<std::string, NonceQueue> nonceQueues_; // by serial number; guarded by SearchState::mutex
};
