#pragma once

#include "tools/camsim/CamSimConfig.h"
#include "tools/camsim/SimCamera.h"

#include <asio.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class SimConnection;
class OnvifHttp;
class OnvifService;

// The network side of the simulated fleet: one UDP socket per address in use (cameras that
// share a factory address share it), one control listener per camera at its current address,
// address changes and reboots. One thread runs all of it.
class CamSimFleet {
public:
    explicit CamSimFleet(CamSimConfig config);
    ~CamSimFleet();
    CamSimFleet(const CamSimFleet&) = delete;
    CamSimFleet& operator=(const CamSimFleet&) = delete;

    void Start();
    void Stop();

    const CamSimConfig& Config() const { return config_; }
    int Count() const { return static_cast<int>(cameras_.size()); }
    SimCamera& Camera(int index) { return *cameras_.at(index); }
    // Whether the camera is up and listening (not rebooting, listener bound).
    bool Listening(int index);

    // All post to the network thread.
    void Reboot(int index);
    void DropLinks(int index);
    // An address change as the native one makes it (applyAddressMs later); empty netmask keeps it.
    void MoveAddress(int index, const std::string& ip, const std::string& netmask);

    // The camera's ONVIF face (null for a camera without one).
    OnvifService* Onvif(int index);

    // Called on the network thread when a camera goes down (ip empty) or comes up at an address.
    void SetPresenceListener(std::function<void(int index, const std::string& ip)> listener);
    void SetLog(std::function<void(const std::string&)> log);

    // For SimConnection, on the network thread.
    void Log(const std::string& line);
    void Forget(int index, SimConnection* link);

private:
    struct UdpEndpoint {
        explicit UdpEndpoint(asio::io_context& io) : socket(io) {}
        asio::ip::udp::socket socket;
        std::array<uint8_t, 65536> rx{};
        asio::ip::udp::endpoint from;
        std::vector<int> cameras;
    };
    struct CameraNet {
        std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
        std::map<SimConnection*, std::shared_ptr<SimConnection>> links;
        std::unique_ptr<asio::steady_timer> timer; // reboot, address change, bind retry
        bool up = false;
        bool listening = false;
    };

    void Attach(int index);
    void Detach(int index);
    void Listen(int index);
    void Accept(int index);
    static asio::error_code BindUdp(UdpEndpoint& ep, const std::string& ip, unsigned short port);
    void Receive(const std::string& ip);
    void OnDatagram(UdpEndpoint& ep, size_t size);
    // WS-Discovery: one socket per address of ONVIF cameras, one on the multicast group.
    void AttachOnvif(int index);
    void DetachOnvif(int index);
    void ReceiveProbe(UdpEndpoint* ep, const std::string& ip); // empty ip: the multicast socket
    void OnProbe(UdpEndpoint& ep, size_t size, bool multicast);
    void OpenMulticast();
    void ScheduleMove(int index, std::string ip, std::string netmask, std::string gateway);
    void CloseLinks(int index);

    CamSimConfig config_;
    std::vector<std::unique_ptr<SimCamera>> cameras_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::map<std::string, std::unique_ptr<UdpEndpoint>> udp_;
    std::map<std::string, std::unique_ptr<UdpEndpoint>> discovery_;
    std::unique_ptr<UdpEndpoint> multicast_;
    std::vector<std::unique_ptr<OnvifService>> onvif_;
    std::vector<std::unique_ptr<OnvifHttp>> http_;
    std::vector<std::unique_ptr<asio::steady_timer>> httpRetry_;
    std::vector<CameraNet> nets_;
    std::mutex listenerMutex_;
    std::function<void(int, const std::string&)> presence_;
    std::function<void(const std::string&)> log_;
    std::mutex stateMutex_;
    std::vector<bool> listeningSnapshot_;
    std::thread thread_;
};
