#pragma once

#include "camlib/netsdk/NetSdkTimings.h"
#include "sdk/IpcRecords.h"

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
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

    void Receive();
    void OnDatagram(size_t size);
    void OnSearchAnswer(const std::string& payload);
    void OnActionAnswer(bool modify, uint32_t result, const std::string& payload);
    void SendTo(const std::vector<asio::ip::udp::endpoint>& to, std::string datagram);
    void ExpireLocked();
    std::vector<asio::ip::udp::endpoint> ActionTargetsLocked(const Entry& e) const;
    Entry* FindLocked(const std::string& serial);

    asio::io_context& io_;
    const NetSdkTimings timings_;
    asio::ip::udp::socket socket_;
    std::array<uint8_t, 65536> rx_{};
    asio::ip::udp::endpoint rxFrom_;
    unsigned rxGen_ = 0;  // network thread only; a receive of a closed socket ends quietly

    std::mutex mutex_;
    std::condition_variable answered_;
    bool running_ = false;
    std::vector<asio::ip::udp::endpoint> targets_;
    std::vector<Entry> entries_;
    // Address-change answers by serial number, waited for by Modify.
    std::map<std::string, int> modifyResults_;
};
