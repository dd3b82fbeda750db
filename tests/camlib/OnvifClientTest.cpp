// The library's ONVIF transport through its C interface, against an ONVIF camera scripted on a
// loopback address (HTTP SOAP and WS-Discovery on real sockets) that checks every UsernameToken
// with its own SHA-1 and can misbehave (faults, 401, oversized answers, silence).

#include "camlib/netsdk/CamRecords.h"
#include "camlib/netsdk/OnvifXml.h"
#include "tests/camlib/NetSdkTestSupport.h"
#include "tests/camlib/OnvifTestText.h"

#include <asio.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

using namespace onviftest;

// An ONVIF camera on one loopback address: a device service (every service at one path), a
// WS-Discovery responder, canned answers per action, and a log of the actions it was asked.
class ScriptedOnvifCamera {
public:
    // Both sockets are bound to port 0 on the given IPv4 address, so the OS picks free ports and
    // Port() reads them back. io_ is declared before acceptor_ and udp_, so it already exists when
    // they are built.
    explicit ScriptedOnvifCamera(const std::string& ip)
        : ip_(ip), acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4(ip), 0)),
          udp_(io_, asio::ip::udp::endpoint(asio::ip::make_address_v4(ip), 0))
    {
        answers_["GetSystemDateAndTime"] =
            "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:UTCDateTime><tt:Date><tt:Year>2030"
            "</tt:Year><tt:Month>1</tt:Month><tt:Day>2</tt:Day></tt:Date><tt:Time><tt:Hour>3</tt:Hour><tt:Minute>4"
            "</tt:Minute><tt:Second>5</tt:Second></tt:Time></tt:UTCDateTime></tds:SystemDateAndTime>"
            "</tds:GetSystemDateAndTimeResponse>";
        answers_["GetDeviceInformation"] =
            "<tds:GetDeviceInformationResponse><tds:Manufacturer>TQ</tds:Manufacturer><tds:Model>IPC-ONVIF-1"
            "</tds:Model><tds:FirmwareVersion>V9.8.7</tds:FirmwareVersion><tds:SerialNumber>OV0001"
            "</tds:SerialNumber><tds:HardwareId>1</tds:HardwareId></tds:GetDeviceInformationResponse>";
        // Every service XAddr points back at this one path. Media, imaging and PTZ requests
        // therefore all reach the same acceptor, and ServeHttp tells them apart only by the first
        // element of the body.
        const std::string service = "http://" + ip + ":" + std::to_string(Port()) + "/onvif/device_service";
        answers_["GetCapabilities"] = "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>" + service +
                                      "</tt:XAddr></tt:Media><tt:Imaging><tt:XAddr>" + service +
                                      "</tt:XAddr></tt:Imaging><tt:PTZ><tt:XAddr>" + service +
                                      "</tt:XAddr></tt:PTZ></tds:Capabilities></tds:GetCapabilitiesResponse>";
        // The first profile, "main", has a video source and a PTZ configuration. The second,
        // "sub", has neither.
        answers_["GetProfiles"] =
            "<trt:GetProfilesResponse><trt:Profiles token=\"main\"><tt:VideoSourceConfiguration token=\"vsc\">"
            "<tt:SourceToken>vs0</tt:SourceToken></tt:VideoSourceConfiguration><tt:PTZConfiguration token=\"p\"/>"
            "</trt:Profiles><trt:Profiles token=\"sub\"/></trt:GetProfilesResponse>";
        // Names another host and carries a login: neither may reach the stream client.
        answers_["GetStreamUri"] = "<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>rtsp://x:y@192.0.2.9:7554/live/"
                                   "one?a=1</tt:Uri></trt:MediaUri></trt:GetStreamUriResponse>";
        // The manual IPv4 address is the camera's own, and prefix 24 is what the search later
        // reports as netmask 255.255.255.0. The MAC comes from this answer too.
        answers_["GetNetworkInterfaces"] =
            "<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth0\"><tt:Enabled>true</tt:Enabled>"
            "<tt:Info><tt:HwAddress>00:11:22:33:44:55</tt:HwAddress></tt:Info><tt:IPv4><tt:Enabled>true</tt:Enabled>"
            "<tt:Config><tt:Manual><tt:Address>" +
            ip +
            "</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:Config>"
            "</tt:IPv4></tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse>";
        answers_["GetNetworkDefaultGateway"] =
            "<tds:GetNetworkDefaultGatewayResponse><tds:NetworkGateway><tt:IPv4Address>10.1.2.1</tt:IPv4Address>"
            "</tds:NetworkGateway></tds:GetNetworkDefaultGatewayResponse>";
        // IrCutFilter ON is what the station reads as irCutMode 0 in the request-mapping test.
        answers_["GetImagingSettings"] =
            "<timg:GetImagingSettingsResponse><timg:ImagingSettings><tt:Brightness>50.0</tt:Brightness>"
            "<tt:IrCutFilter>ON</tt:IrCutFilter></timg:ImagingSettings></timg:GetImagingSettingsResponse>";
        // Each of these actions gets an empty response element in its own namespace. This is
        // enough for the action to succeed, and the test then inspects the logged request body
        // instead.
        for (const char* set : {"SetSystemDateAndTime", "SetImagingSettings", "ContinuousMove", "Stop", "GotoPreset",
                                "SystemReboot", "SetNetworkDefaultGateway", "SetSynchronizationPoint"})
            answers_[set] = "<x:" + std::string(set) + "Response xmlns:x=\"r\"/>";
        answers_["SetNetworkInterfaces"] = "<tds:SetNetworkInterfacesResponse><tds:RebootNeeded>false"
                                           "</tds:RebootNeeded></tds:SetNetworkInterfacesResponse>";
        // The threads start last, once the answers and sockets they use exist.
        http_ = std::thread([this] { ServeHttp(); });
        discovery_ = std::thread([this] { ServeDiscovery(); });
    }

    // stop_ is set first. Shutting down both sockets makes the blocked accept and receive_from
    // fail, and each loop then returns on the error or on stop_. Only after that are the threads
    // joined.
    ~ScriptedOnvifCamera()
    {
        stop_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        ::shutdown(udp_.native_handle(), SHUT_RDWR);
        http_.join();
        discovery_.join();
    }

    int Port() const { return acceptor_.local_endpoint().port(); }
    int DiscoveryPort() const { return udp_.local_endpoint().port(); }
    std::string Ip() const { return ip_; }

    // Read by both server threads. The HTTP thread also holds an open connection unanswered for as
    // long as this stays set.
    std::atomic<bool> silent{false};  // accepts, reads, never answers
    std::atomic<bool> http401{false}; // a wrong login is told with HTTP 401, not a fault
    // The camera recomputes every digest with this password, so it must match the password the
    // library logs in with. SetUp uses 580247.
    std::string password = "580247";  // set before the library talks to it
    // Echoed into every ProbeMatch. Setting it to a type without NetworkVideoTransmitter makes the
    // responder look like some other device.
    std::string types = "dn:NetworkVideoTransmitter";

    // Counts logged requests whose action equals the given name, under the same mutex the HTTP
    // thread logs under.
    int Count(const std::string& action)
    {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& [a, body] : log_)
            n += a == action;
        return n;
    }
    // Walks the log from the newest entry and returns the whole raw request, HTTP headers
    // included, or an empty string if the action was never asked.
    std::string LastBody(const std::string& action)
    {
        std::lock_guard lock(mutex_);
        for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
            if (it->first == action)
                return it->second;
        }
        return {};
    }
    // Replaces one canned answer. A body that starts with "<?xml" is sent as it stands; any other
    // body is wrapped in a SOAP envelope first.
    void SetAnswer(const std::string& action, const std::string& body)
    {
        std::lock_guard lock(mutex_);
        answers_[action] = body;
    }

private:
    // Rebuilds the UsernameToken digest from the request's own nonce and Created with the camera's
    // password, and compares it with the digest sent. The user must also be admin and the nonce
    // non-empty.
    bool Authorized(const std::string& request)
    {
        const std::string user = Between(request, "<wsse:Username>", "</wsse:Username>");
        const std::string digest = Between(request, "<wsse:Password", "</wsse:Password>");
        const std::string nonce = Unb64(Between(request, "<wsse:Nonce", "</wsse:Nonce>"));
        const std::string created = Between(request, "<wsu:Created", "</wsu:Created>");
        // The order is nonce, then Created, then password; any other order gives a different
        // SHA-1.
        const std::string input = nonce + created + password;
        unsigned char sha[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), sha);
        // Created must be the camera's clock (2030), not ours.
        return user == "admin" && !nonce.empty() && created.rfind("2030-01-02T", 0) == 0 &&
               digest == B64(std::string(reinterpret_cast<const char*>(sha), sizeof sha));
    }

    // Handles one request per connection, one connection at a time. At the end of each iteration
    // the socket goes out of scope and closes.
    void ServeHttp()
    {
        while (!stop_) {
            asio::ip::tcp::socket s(io_);
            asio::error_code ec;
            acceptor_.accept(s, ec);
            if (ec || stop_)
                return;
            std::string request;
            char buf[8192];
            // need stays npos until both the blank line ending the headers and a Content-Length
            // header have been read. After that, need is the header end plus 4 plus the body
            // length. For example, a header ending at 200 with Content-Length 512 gives 716. If no
            // Content-Length ever arrives, reading stops only on an error.
            size_t need = std::string::npos;
            while (need == std::string::npos || request.size() < need) {
                const size_t n = s.read_some(asio::buffer(buf), ec);
                if (ec)
                    break;
                request.append(buf, n);
                const size_t head = request.find("\r\n\r\n");
                const size_t cl = request.find("Content-Length: ");
                if (head != std::string::npos && cl != std::string::npos)
                    need = head + 4 + std::stoul(request.substr(cl + 16));
            }
            // The action is the first element after "Body>", which fits any Body prefix. Up to 64
            // characters are taken and cut at a space, slash or '>'.
            const size_t body = request.find("Body>");
            const size_t tag = request.find('<', body == std::string::npos ? 0 : body);
            std::string action = tag == std::string::npos ? "" : request.substr(tag + 1, 64);
            action = action.substr(0, action.find_first_of(" />"));
            // The namespace prefix is dropped, so "tds:GetDeviceInformation" becomes
            // GetDeviceInformation. With no colon, find gives npos, npos + 1 wraps to 0, and the
            // name is kept whole.
            action = action.substr(action.find(':') + 1);
            std::string answer;
            int status = 200;
            {
                std::lock_guard lock(mutex_);
                // Every request is logged, including refused ones and ones that will get no reply,
                // so Count also sees failed attempts.
                log_.emplace_back(action, request);
                if (silent) {
                    // holds the connection, says nothing
                } else if (action != "GetSystemDateAndTime" && !Authorized(request)) {
                    // With http401 set, a bad login gets a bare 401 and no body. Otherwise it gets
                    // a 400 carrying the shared not-authorized SOAP fault.
                    status = http401 ? 401 : 400;
                    answer = http401 ? "" : NotAuthorizedFault();
                } else if (auto it = answers_.find(action); it != answers_.end()) {
                    answer = it->second.rfind("<?xml", 0) == 0 ? it->second : Soap(it->second);
                } else {
                    // Actions with no canned answer get a Receiver fault with the
                    // ActionNotSupported subcode.
                    status = 400;
                    answer = Soap("<env:Fault><env:Code><env:Value>env:Receiver</env:Value><env:Subcode><env:Value>"
                                  "ter:ActionNotSupported</env:Value></env:Subcode></env:Code></env:Fault>");
                }
            }
            // When silent, the request is already logged but never answered. The connection is
            // held until silent is cleared or the camera stops, then dropped without a reply.
            if (silent) {
                while (!stop_ && silent)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            // The reason phrase is a fixed X. Content-Length is the answer's byte size, and it is
            // 0 for the bare 401.
            const std::string reply =
                "HTTP/1.1 " + std::to_string(status) +
                " X\r\nContent-Type: application/soap+xml\r\nContent-Length: " + std::to_string(answer.size()) +
                "\r\n\r\n" + answer;
            asio::write(s, asio::buffer(reply), ec);
        }
    }

    // Any datagram containing "Probe" gets one ProbeMatch sent back to its sender, unless the
    // camera is silent.
    void ServeDiscovery()
    {
        char buf[4096];
        while (!stop_) {
            asio::ip::udp::endpoint from;
            asio::error_code ec;
            const size_t n = udp_.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec || stop_)
                return;
            const std::string probe(buf, n);
            if (probe.find("Probe") == std::string::npos || silent)
                continue;
            // The endpoint address ends in the HTTP port, so two scripted cameras would have
            // different endpoints. The XAddrs points at the device service on that port.
            const std::string match =
                "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
                "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
                "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Body><d:ProbeMatches><d:ProbeMatch>"
                "<a:EndpointReference><a:Address>urn:uuid:11111111-2222-3333-4444-" +
                std::to_string(Port()) + "</a:Address></a:EndpointReference><d:Types>" + types +
                "</d:Types><d:Scopes>onvif://www.onvif.org/hardware/IPC-ONVIF-1</d:Scopes><d:XAddrs>http://" + ip_ +
                ":" + std::to_string(Port()) +
                "/onvif/device_service</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
            udp_.send_to(asio::buffer(match), from, 0, ec);
        }
    }

    std::string ip_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::udp::socket udp_;
    std::atomic<bool> stop_{false};
    // Guards answers_ and log_, which are shared between the HTTP thread and the test thread.
    std::mutex mutex_;
    std::map<std::string, std::string> answers_;
    std::vector<std::pair<std::string, std::string>> log_;
    std::thread http_;
    std::thread discovery_;
};

// ---- the library against the scripted camera ----------------------------------------------

class OnvifLibraryTest : public NetSdkTest {
protected:
    // The camera takes host 40 on the test network. The search is limited to ONVIF and its probes
    // are sent to the camera's own discovery address and port. The search login matches the
    // camera's password, so the search can read the device's details.
    void SetUp() override
    {
        NetSdkTest::SetUp();
        camera_ = std::make_unique<ScriptedOnvifCamera>(net_ + "40");
        ASSERT_EQ(TQ_NETSDK_IPC_SetSearchProtocols("onvif"), 0);
        ASSERT_EQ(TQ_NETSDK_IPC_SetOnvifSearchTargets(
                      (camera_->Ip() + ":" + std::to_string(camera_->DiscoveryPort())).c_str()),
                  0);
        ASSERT_EQ(TQ_NETSDK_IPC_SetOnvifSearchLogin("admin", "580247"), 0);
    }
    // Restores both search protocols and clears the probe targets, so later tests search as
    // before. The camera is destroyed last, after the library is torn down.
    void TearDown() override
    {
        NetSdkTest::TearDown();
        TQ_NETSDK_IPC_SetSearchProtocols("native,onvif");
        TQ_NETSDK_IPC_SetOnvifSearchTargets("");
        camera_.reset();
    }

    // Searches until the camera is listed.
    IpcInfo Found()
    {
        // Sends probes again on every poll until exactly one camera is listed and its first entry
        // reads back.
        IpcInfo info{};
        EXPECT_EQ(TQ_NETSDK_IPC_StartSearchIPC(1), 0);
        EXPECT_TRUE(Eventually([&] {
            TQ_NETSDK_IPC_SendSearchMsg();
            return TQ_NETSDK_IPC_GetSearchIPCCount() == 1 && TQ_NETSDK_IPC_GetIPCInfo(0, &info) == 0;
        }));
        return info;
    }

    // The handle comes back at once and is positive even for a wrong password. Whether the login
    // worked is reported later as an event.
    int LoggedIn(const IpcInfo& info, const char* password = "580247")
    {
        const int h = TQ_NETSDK_IPC_Login(info.ipAddr, info.controlPort, "admin", password, 0);
        EXPECT_GT(h, 0);
        return h;
    }

    std::unique_ptr<ScriptedOnvifCamera> camera_;
};

TEST_F(OnvifLibraryTest, SearchListsTheCameraWithItsFactsAndHowItWasFound)
{
    // Serial, model and firmware come from GetDeviceInformation; MAC and prefix 24 from
    // GetNetworkInterfaces; the gateway from GetNetworkDefaultGateway. controlPort is the HTTP
    // port from XAddrs.
    const IpcInfo info = Found();
    EXPECT_STREQ(info.serialNo, "OV0001");
    EXPECT_STREQ(info.deviceType, "IPC-ONVIF-1");
    EXPECT_STREQ(info.firmwareVersion, "V9.8.7");
    EXPECT_STREQ(info.protocol, TQ_PROTOCOL_ONVIF);
    EXPECT_STREQ(info.ipAddr, camera_->Ip().c_str());
    EXPECT_STREQ(info.mac, "00:11:22:33:44:55");
    EXPECT_STREQ(info.netmask, "255.255.255.0");
    EXPECT_STREQ(info.gateway, "10.1.2.1");
    EXPECT_EQ(info.controlPort, camera_->Port());
    EXPECT_EQ(info.factoryMode, 1);
}

TEST_F(OnvifLibraryTest, NonCameraAnswersAreNotListed)
{
    // Without NetworkVideoTransmitter among the types, five probe rounds list nothing, and the
    // library never logs in to ask for details.
    camera_->types = "wsdp:Device pub:Computer";
    ASSERT_EQ(TQ_NETSDK_IPC_StartSearchIPC(1), 0);
    for (int i = 0; i < 5; ++i) {
        TQ_NETSDK_IPC_SendSearchMsg();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_EQ(TQ_NETSDK_IPC_GetSearchIPCCount(), 0);
    EXPECT_EQ(camera_->Count("GetDeviceInformation"), 0); // no login went out to it
}

TEST_F(OnvifLibraryTest, RequestsMapOntoOnvifAndTheRestAreUnsupported)
{
    const IpcInfo info = Found();
    const int h = LoggedIn(info);
    ASSERT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN));
    SdkRecorder::Response r;
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_GET_CAPABILITIES, r));
    EXPECT_EQ(r.text, "ptz");
    // The LAN configuration arrives after login without being asked for. Its gateway is the one
    // the camera reported.
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_GET_LAN_CONFIG, r));
    IpcLanCfg lan{};
    ASSERT_EQ(TQ_NETSDK_IPC_Network_getLANCfgByXml(&lan, r.text.c_str()), 0);
    EXPECT_STREQ(lan.gateway, "10.1.2.1");

    ASSERT_EQ(TQ_NETSDK_IPC_SystemControl(h, TQ_CMD_GET_FIRMWARE_VERSION, 0, ""), 0);
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_GET_FIRMWARE_VERSION, r));
    EXPECT_EQ(r.code, static_cast<unsigned>(TQ_CMD_GET_FIRMWARE_VERSION));
    // The camera's FirmwareVersion is reported back in the FileSystemVersion attribute.
    EXPECT_NE(r.text.find("FileSystemVersion=\"V9.8.7\""), std::string::npos);

    ASSERT_EQ(
        TQ_NETSDK_IPC_SystemControl(h, TQ_CMD_SET_TIME, 0, "<REQUEST_PARAM tv_sec=\"1700000000\" tv_usec=\"0\"/>"), 0);
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_SET_TIME, r));
    EXPECT_EQ(r.code, static_cast<unsigned>(TQ_CMD_SET_TIME));
    // tv_sec 1700000000 reaches the camera as a SetSystemDateAndTime with year 2023.
    EXPECT_NE(camera_->LastBody("SetSystemDateAndTime").find("<tt:Year>2023</tt:Year>"), std::string::npos);

    ASSERT_EQ(TQ_NETSDK_IPC_GetDVRConfig(h, TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, 0, "", 0, nullptr), 0);
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_GET_VIDEO_CAPTURE_CONFIG, r));
    IpcVideoCaptureCfg cfg{};
    ASSERT_EQ(TQ_NETSDK_IPC_Media_getVideoCaptureByXml(&cfg, r.text.c_str()), 0);
    // The camera reported ON, which reads as 0. Writing 2 back sends AUTO in SetImagingSettings.
    EXPECT_EQ(cfg.irCutMode, 0); // ON: not passive yet
    cfg.irCutMode = 2;
    ASSERT_EQ(TQ_NETSDK_IPC_SET_VideoCaptureConfig(h, &cfg), 0);
    ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_SET_VIDEO_CAPTURE_CONFIG, r));
    EXPECT_EQ(r.code, static_cast<unsigned>(TQ_CMD_SET_VIDEO_CAPTURE_CONFIG));
    EXPECT_NE(camera_->LastBody("SetImagingSettings").find(">AUTO<"), std::string::npos);

    // What ONVIF cannot tell fails with the library's "unsupported", never as a pass.
    for (int command : {TQ_CMD_GET_STORAGE, TQ_CMD_WIFI_SCAN, TQ_CMD_GET_WIFI_CONFIG, TQ_CMD_GET_AUDIO_CONFIG,
                        TQ_CMD_GET_4G_STATUS, TQ_CMD_AUDIO_TEST}) {
        ASSERT_EQ(TQ_NETSDK_IPC_SystemControl(h, command, 0, ""), 0);
        ASSERT_TRUE(rec_.WaitResponse(h, static_cast<unsigned>(command), r)) << command;
        // Each of these commands is accepted for sending (return 0) but answered with a code whose
        // top byte is 3, and with Result="3" in the text.
        EXPECT_EQ(r.code >> 24, 3U) << command;
        EXPECT_NE(r.text.find("Result=\"3\""), std::string::npos);
    }

    ASSERT_EQ(TQ_NETSDK_IPC_PTZControl(h, TQ_PTZ_LEFT, 5, 5), 0);
    ASSERT_EQ(TQ_NETSDK_IPC_PTZControl(h, TQ_PTZ_STOP, 0, 0), 0);
    ASSERT_EQ(TQ_NETSDK_IPC_PTZPreset(h, TQ_PRESET_GOTO, 2), 0);
    ASSERT_TRUE(Eventually([&] { return camera_->Count("GotoPreset") == 1; }));
    // LEFT at speed 5 sends pan -0.5, written with two decimals. STOP sends a Stop for pan and
    // tilt, and preset 2 is sent as token 2. The wait is on GotoPreset, the last of the three
    // requests sent.
    EXPECT_NE(camera_->LastBody("ContinuousMove").find("x=\"-0.50\""), std::string::npos);
    EXPECT_NE(camera_->LastBody("Stop").find("<tptz:PanTilt>true"), std::string::npos);
    EXPECT_NE(camera_->LastBody("GotoPreset").find(">2</tptz:PresetToken>"), std::string::npos);

    // The stream's URL names the camera itself and no login, whatever the camera said.
    char url[256];
    ASSERT_EQ(TQ_NETSDK_IPC_GetStreamUrl(h, 0, 0, url, sizeof url), 0);
    // The host is replaced by the camera's own address and the x:y login is dropped. Port 7554,
    // path and query are kept from the camera's answer.
    EXPECT_EQ(std::string(url), "rtsp://" + camera_->Ip() + ":7554/live/one?a=1");
    EXPECT_EQ(TQ_NETSDK_IPC_GetStreamUrl(h, 0, 0, url, 10), -1); // too small
    // A 10-byte buffer cannot hold the URL, and an unknown handle is refused; both return -1.
    EXPECT_EQ(TQ_NETSDK_IPC_GetStreamUrl(h + 100, 0, 0, url, sizeof url), -1);

    ASSERT_EQ(TQ_NETSDK_IPC_RebootDVR(h), 0);
    EXPECT_TRUE(Eventually([&] { return camera_->Count("SystemReboot") == 1; }));
}

TEST_F(OnvifLibraryTest, WrongPasswordIsAFailedLoginEitherWay)
{
    const IpcInfo info = Found();
    // The 400 with a SOAP fault and the bare 401 must both end in LOGIN_FAILED and never
    // LOGGED_IN. Each handle is logged out before the next round.
    for (bool http401 : {false, true}) {
        camera_->http401 = http401;
        const int h = LoggedIn(info, "wrong");
        EXPECT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGIN_FAILED)) << http401;
        EXPECT_EQ(rec_.CountEvents(h, TQ_EVENT_LOGGED_IN), 0);
        TQ_NETSDK_IPC_Logout(h);
    }
}

TEST_F(OnvifLibraryTest, CameraThatStopsAnsweringIsLostOnceAndComesBack)
{
    const IpcInfo info = Found();
    const int h = LoggedIn(info);
    ASSERT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN));
    camera_->silent = true;
    ASSERT_TRUE(rec_.WaitEvent(h, TQ_EVENT_CONNECTION_LOST));
    // During the pause the library keeps failing to reach the camera, yet CONNECTION_LOST must be
    // reported only once. Requests on the lost handle are refused with -1.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // several reconnection attempts
    EXPECT_EQ(rec_.CountEvents(h, TQ_EVENT_CONNECTION_LOST), 1);
    EXPECT_EQ(TQ_NETSDK_IPC_SystemControl(h, TQ_CMD_GET_FIRMWARE_VERSION, 0, ""), -1);
    camera_->silent = false;
    // Once the camera answers again, the same handle logs in again without a new Login call.
    EXPECT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN, 2));
}

TEST_F(OnvifLibraryTest, FaultsAndBrokenAnswersFailTheRequestOnly)
{
    const IpcInfo info = Found();
    const int h = LoggedIn(info);
    ASSERT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN));
    SdkRecorder::Response r;
    struct Case {
        std::string answer;
    } cases[] = {
        {"<env:Fault><env:Code><env:Value>env:Receiver</env:Value></env:Code><env:Reason><env:Text>broken</env:Text>"
         "</env:Reason></env:Fault>"},
        {"<?xml version=\"1.0\"?><not-soap/>"},
        {"<tds:GetDeviceInformationResponse>" + std::string(onvifc::kMaxReplyBytes, ' ') +
         "</tds:GetDeviceInformationResponse>"},
    };
    // A fault, a body that is not SOAP, and an answer over kMaxReplyBytes each fail only this one
    // request. The failure shows as a nonzero top byte and no firmware text, and the connection is
    // kept.
    for (const Case& c : cases) {
        rec_.Clear();
        camera_->SetAnswer("GetDeviceInformation", c.answer);
        ASSERT_EQ(TQ_NETSDK_IPC_SystemControl(h, TQ_CMD_GET_FIRMWARE_VERSION, 0, ""), 0);
        ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_GET_FIRMWARE_VERSION, r)) << c.answer.substr(0, 80);
        EXPECT_NE(r.code >> 24, 0U);
        EXPECT_EQ(r.text.find("FileSystemVersion"), std::string::npos);
    }
    EXPECT_EQ(rec_.CountEvents(h, TQ_EVENT_CONNECTION_LOST), 0); // the camera answered, badly
}

TEST_F(OnvifLibraryTest, AddressChangeSetsGatewayThenInterfaceAndMovesTheListEntry)
{
    IpcInfo info = Found();
    camrec::CopyText(info.ipAddr, sizeof info.ipAddr, net_ + "41");
    camrec::CopyText(info.netmask, sizeof info.netmask, "255.255.255.0");
    camrec::CopyText(info.gateway, sizeof info.gateway, net_ + "1");
    int result = TQ_MODIFY_WAITING;
    // A wrong login is a refusal, not a lost answer, and changes nothing.
    const int refused = TQ_NETSDK_IPC_ModifyIPCAsync(0, &info, "admin", "wrong");
    ASSERT_GT(refused, 0);
    // A wrong password ends as REFUSED, and no SetNetworkInterfaces is sent.
    ASSERT_TRUE(Eventually([&] { return (result = TQ_NETSDK_IPC_GetModifyIPCResult(refused)) != TQ_MODIFY_WAITING; }));
    EXPECT_EQ(result, TQ_MODIFY_REFUSED);
    EXPECT_EQ(camera_->Count("SetNetworkInterfaces"), 0);

    const int request = TQ_NETSDK_IPC_ModifyIPCAsync(0, &info, "admin", "580247");
    ASSERT_GT(request, 0);
    ASSERT_TRUE(Eventually([&] { return (result = TQ_NETSDK_IPC_GetModifyIPCResult(request)) != TQ_MODIFY_WAITING; }));
    EXPECT_EQ(result, TQ_MODIFY_ACCEPTED);
    // The interface token eth0 is the one the camera reported. The mask goes out as PrefixLength
    // 24, and list entry 0 moves to the new address.
    EXPECT_NE(camera_->LastBody("SetNetworkDefaultGateway").find(net_ + "1<"), std::string::npos);
    const std::string set = camera_->LastBody("SetNetworkInterfaces");
    EXPECT_NE(set.find("<tds:InterfaceToken>eth0<"), std::string::npos);
    EXPECT_NE(set.find(net_ + "41<"), std::string::npos);
    EXPECT_NE(set.find("<tt:PrefixLength>24<"), std::string::npos);
    IpcInfo moved{};
    ASSERT_EQ(TQ_NETSDK_IPC_GetIPCInfo(0, &moved), 0);
    EXPECT_STREQ(moved.ipAddr, (net_ + "41").c_str());
}

} // namespace
