// Which ONVIF devices the library touches: only those the factory names. Another maker's device
// and one that refuses the search's login stay listed (the station says what it left alone) but
// get no request, or no second one; a discovery answer is taken at the address it came from.

#include "camlib/onvif/WsDiscovery.h"
#include "sdk/TqNetSdk.h"
#include "tests/camlib/NetSdkTestSupport.h"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

// A device on the line network that is not ours: answers probes with the given scopes and
// device-service addresses ("{self}" is its own), refuses every HTTP request with 401 and
// counts the connections it was sent.
class ForeignDevice {
public:
    ForeignDevice(const std::string& ip, std::string scopes, std::string xaddrs)
        : ip_(ip), scopes_(std::move(scopes)), xaddrs_(std::move(xaddrs)), acceptor_(io_), udp_(io_)
    {
        // Both sockets bind to the given address with port 0, so each is given a free port. The
        // acceptor must be listening before the "{self}" substitution, because that URL is built
        // from Port().
        const auto address = asio::ip::make_address_v4(ip);
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind({address, 0});
        acceptor_.listen();
        udp_.open(asio::ip::udp::v4());
        udp_.bind({address, 0});
        const std::string self = "http://" + ip + ":" + std::to_string(Port()) + "/onvif/device_service";
        // Each search starts again from the front. This ends because the substituted URL contains
        // no "{self}". The 6 is the length of "{self}".
        for (size_t at = xaddrs_.find("{self}"); at != std::string::npos; at = xaddrs_.find("{self}"))
            xaddrs_.replace(at, 6, self);
        // Both loops are armed before the thread starts run(), so run() has work and does not
        // return at once.
        Accept();
        Receive();
        // Every handler runs on this one thread. The tests read connections_ from the main thread,
        // which is why it is atomic.
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ForeignDevice()
    {
        // stop() must come before join(): the accept and receive loops always keep an operation
        // pending, so run() would never return on its own.
        io_.stop();
        thread_.join();
    }
    ForeignDevice(const ForeignDevice&) = delete;
    ForeignDevice& operator=(const ForeignDevice&) = delete;

    int Port() const { return acceptor_.local_endpoint().port(); }
    // The "ip:udpport" string given to SetOnvifSearchTargets, so the library's probes reach this
    // device's UDP socket.
    std::string Targets() const { return ip_ + ":" + std::to_string(udp_.local_endpoint().port()); }
    int Connections() const { return connections_; }

private:
    void Accept()
    {
        // A connection is counted on accept, before anything is read. Even a connection that sends
        // nothing shows up in Connections().
        acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket s) {
            if (ec)
                return;
            ++connections_;
            auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(s));
            auto buffer = std::make_shared<std::array<char, 8192>>();
            // The socket and buffer are shared_ptrs captured by the handler, so they outlive
            // Accept(). Whatever arrives, including a read error, is answered with the same 401.
            socket->async_read_some(asio::buffer(*buffer), [socket, buffer](const asio::error_code&, size_t) {
                static const std::string refusal =
                    "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                asio::error_code ignored;
                asio::write(*socket, asio::buffer(refusal), ignored);
            });
            Accept();
        });
    }

    void Receive()
    {
        // Any datagram is answered, whatever it contains; rx_ is never read.
        udp_.async_receive_from(asio::buffer(rx_), from_, [this](const asio::error_code& ec, size_t) {
            if (ec)
                return;
            onvif::ProbeMatch m;
            // The endpoint ends in the TCP port, so two fake devices never share an endpoint.
            m.endpoint = "urn:uuid:6a7b8c9d-0000-4000-8000-" + std::to_string(Port());
            m.types = "dn:NetworkVideoTransmitter";
            m.scopes = scopes_;
            m.xaddrs = {};
            std::string all = xaddrs_;
            // Splits the xaddrs on spaces. The last piece has no space after it, so find gives
            // npos, which min clamps to the string's size. For "A B" this yields "A" and then "B".
            for (size_t at = 0; at < all.size();) {
                const size_t end = std::min(all.find(' ', at), all.size());
                m.xaddrs.push_back(all.substr(at, end - at));
                at = end + 1;
            }
            // The relates-to and message ids are fixed values, not taken from the probe.
            const std::string answer = onvif::BuildProbeMatches("urn:uuid:0", "urn:uuid:1", m);
            asio::error_code ignored;
            udp_.send_to(asio::buffer(answer), from_, 0, ignored);
            // Re-armed only after the synchronous send_to, so from_ is never overwritten while it
            // is still in use.
            Receive();
        });
    }

    std::string ip_;
    std::string scopes_;
    std::string xaddrs_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::udp::socket udp_;
    std::array<char, 4096> rx_{};
    asio::ip::udp::endpoint from_;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

class OnvifNamedDevicesTest : public NetSdkTest {
protected:
    void SetUp() override
    {
        NetSdkTest::SetUp();
        // Restricts the search to ONVIF and sets the login the search tries on devices it may
        // touch.
        ASSERT_EQ(TQ_NETSDK_IPC_SetSearchProtocols("onvif"), 0);
        ASSERT_EQ(TQ_NETSDK_IPC_SetOnvifSearchLogin("admin", "580247"), 0);
    }
    void TearDown() override
    {
        NetSdkTest::TearDown();
        // Restores the defaults after the base teardown, so later tests see both protocols, no
        // explicit targets and the "*" device list.
        TQ_NETSDK_IPC_SetSearchProtocols("native,onvif");
        TQ_NETSDK_IPC_SetOnvifSearchTargets("");
        TQ_NETSDK_IPC_SetOnvifDevices("*");
    }

    // Searches until the device is listed, then a few rounds more.
    IpcInfo Listed(const ForeignDevice& device)
    {
        // Points the ONVIF probes at the fake's own UDP port.
        EXPECT_EQ(TQ_NETSDK_IPC_SetOnvifSearchTargets(device.Targets().c_str()), 0);
        EXPECT_EQ(TQ_NETSDK_IPC_StartSearchIPC(1), 0);
        IpcInfo info{};
        // Keeps probing until exactly one device is listed and its entry reads back into info.
        EXPECT_TRUE(Eventually([&] {
            TQ_NETSDK_IPC_SendSearchMsg();
            return TQ_NETSDK_IPC_GetSearchIPCCount() == 1 && TQ_NETSDK_IPC_GetIPCInfo(0, &info) == 0;
        }));
        // About 200 ms of further rounds, so the library gets the chance to contact the device
        // again before the test counts connections.
        for (int i = 0; i < 5; ++i) {
            TQ_NETSDK_IPC_SendSearchMsg();
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        return info;
    }

    static std::string Scopes(const char* name, const char* hardware)
    {
        // The library reads the name scope as the manufacturer and the hardware scope as the
        // device type, as the expectations below check.
        return onvif::Scope("name", name) + " " + onvif::Scope("hardware", hardware);
    }
};

TEST_F(OnvifNamedDevicesTest, AnotherMakersDeviceIsListedUntouchedAndSentNothing)
{
    // The advertised URL is the device's own, so any request the library made would be counted.
    ForeignDevice nvr(net_ + "61", Scopes("Acme Security", "NVR-16"), "{self}");
    // Neither pattern matches this device's maker name and hardware together.
    ASSERT_EQ(TQ_NETSDK_IPC_SetOnvifDevices("TQ/IPC-*; Acme/IPC-*"), 0);
    IpcInfo info = Listed(nvr);
    EXPECT_EQ(info.untouched, TQ_UNTOUCHED_NOT_NAMED);
    EXPECT_STREQ(info.protocol, TQ_PROTOCOL_ONVIF);
    EXPECT_STREQ(info.manufacturer, "Acme Security");
    EXPECT_STREQ(info.deviceType, "NVR-16");
    EXPECT_STREQ(info.ipAddr, (net_ + "61").c_str());

    // Asks for an address change, by blocking call and by async call, then tries a direct login.
    // All are refused, and no TCP connection reaches the device.
    std::strcpy(info.ipAddr, (net_ + "201").c_str());
    EXPECT_EQ(TQ_NETSDK_IPC_ModifyIPC(0, &info, "admin", "580247"), TQ_MODIFY_REFUSED);
    EXPECT_EQ(TQ_NETSDK_IPC_ModifyIPCAsync(0, &info, "admin", "580247"), -1);
    EXPECT_LT(TQ_NETSDK_IPC_Login((net_ + "61").c_str(), nvr.Port(), "admin", "580247", 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(nvr.Connections(), 0);

    // Named by its address, it is read like any camera of ours.
    ASSERT_EQ(TQ_NETSDK_IPC_SetOnvifDevices((net_ + "60-62").c_str()), 0);
    // The address range covers .61, and naming it there is enough for the search to start sending
    // it requests.
    EXPECT_TRUE(Eventually([&] {
        TQ_NETSDK_IPC_SendSearchMsg();
        return nvr.Connections() > 0;
    }));
}

// The device names itself at another address first: the answer is taken at the address it came
// from. It then refuses the login: asked once, never sent an address change, asked again only
// with another login.
TEST_F(OnvifNamedDevicesTest, ARefusedLoginIsAskedOnceAndTheAnswerIsTakenAtItsSender)
{
    // The first URL points elsewhere and the second is the device's own; the listed address must
    // still be the sender's.
    ForeignDevice camera(net_ + "63", Scopes("TQ", "IPC-T20"), "http://10.255.255.1/onvif/device_service {self}");
    // The lower-case pattern matches "TQ"/"IPC-T20", so names are matched without regard to case.
    ASSERT_EQ(TQ_NETSDK_IPC_SetOnvifDevices("tq/ipc-*"), 0);
    IpcInfo info = Listed(camera);
    EXPECT_EQ(info.untouched, TQ_UNTOUCHED_LOGIN_REFUSED);
    EXPECT_STREQ(info.ipAddr, (net_ + "63").c_str());
    // The refused login attempts made so far; later rounds must not add to this count.
    const int asked = camera.Connections();
    EXPECT_GE(asked, 1);

    std::strcpy(info.ipAddr, (net_ + "201").c_str());
    EXPECT_EQ(TQ_NETSDK_IPC_ModifyIPC(0, &info, "admin", "580247"), TQ_MODIFY_REFUSED);
    // Further search rounds with the same login must not ask the device again.
    for (int i = 0; i < 5; ++i) {
        TQ_NETSDK_IPC_SendSearchMsg();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_EQ(camera.Connections(), asked);

    // A different search login is reason enough to ask again.
    ASSERT_EQ(TQ_NETSDK_IPC_SetOnvifSearchLogin("admin", "another"), 0);
    EXPECT_TRUE(Eventually([&] {
        TQ_NETSDK_IPC_SendSearchMsg();
        return camera.Connections() > asked;
    }));
}

TEST_F(OnvifNamedDevicesTest, NoDeviceIsNamedByABadListOrAnEmptyOne)
{
    ForeignDevice camera(net_ + "64", Scopes("TQ", "IPC-T20"), "{self}");
    // The empty list is accepted yet names nothing. The other two are refused: one has an octet
    // above 255, the other a range whose end is below its start. After a refusal the device is
    // still not named.
    for (const char* list : {"", "TQ/*, 10.0.0.300", "TQ/*; 10.0.0.9-8"}) {
        SCOPED_TRACE(list);
        EXPECT_EQ(TQ_NETSDK_IPC_SetOnvifDevices(list), *list == '\0' ? 0 : -1);
        EXPECT_EQ(Listed(camera).untouched, TQ_UNTOUCHED_NOT_NAMED);
        // Stopping the search lets the next round's Listed start fresh and again see a count of
        // exactly one.
        TQ_NETSDK_IPC_StopSearchIPC();
    }
    EXPECT_EQ(camera.Connections(), 0);
}

} // namespace
