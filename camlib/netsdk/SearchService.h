#pragma once

#include "camlib/netsdk/NetSdkTimings.h"
#include "sdk/IpcRecords.h"

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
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
    bool SetTargets(const std::string& spec);

    int Start(bool searchNow);
    int Stop();
    int SendSearch();

    int Count();
    int Get(int index, IpcInfo& info);
    int OpenFactory(const IpcInfo& info, const std::string& user, const std::string& password);
    int Modify(const IpcInfo& info, const std::string& user, const std::string& password);

    // Parses a target list; exposed for tests.
    static bool ParseTargets(const std::string& spec, std::vector<asio::ip::udp::endpoint>& out);

private:
    struct Entry {
        IpcInfo info{};
        std::string nonce;
        asio::ip::udp::endpoint from;
        std::chrono::steady_clock::time_point seen;
    };

    // A factory-mode or address-change request: signed with the camera's search nonce, which
    // the camera replaces after every request it accepts.
    struct NonceRequest {
        uint64_t id = 0;
        bool modify = false;
        std::string user;
        std::string password;
        std::string ip;  // address change: the new address and its settings
        std::string netmask;
        std::string gateway;
        int addrMode = 0;
        int sendsLeft = 1;           // an unanswered address change goes out once more
        bool staleRetried = false;   // a refusal for a replaced nonce is sent again once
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
    void FinishModifyLocked(uint64_t id, int result);
    void ArmActionTimerLocked();
    std::vector<asio::ip::udp::endpoint> ActionTargetsLocked(const Entry& e) const;
    Entry* FindLocked(const std::string& serial);

    asio::io_context& io_;
    const NetSdkTimings timings_;
    asio::ip::udp::socket socket_;
    std::array<uint8_t, 65536> rx_{};
    asio::ip::udp::endpoint rxFrom_;
    unsigned rxGen_ = 0;  // network thread only; a receive of a closed socket ends quietly
    asio::steady_timer actionTimer_;  // network thread only: the next unanswered request

    std::mutex mutex_;
    std::condition_variable answered_;
    bool running_ = false;
    std::vector<asio::ip::udp::endpoint> targets_;
    std::vector<Entry> entries_;
    std::map<std::string, NonceQueue> nonceQueues_;  // by serial number
    uint64_t nextRequestId_ = 1;
    // Address-change results by request id, waited for by Modify.
    std::map<uint64_t, int> modifyResults_;
};
