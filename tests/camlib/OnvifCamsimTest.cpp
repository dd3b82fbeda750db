// camsim's ONVIF face over real sockets on loopback: SOAP over HTTP, digests, the camera state
// the native requests share, WS-Discovery probes.

#include "camlib/onvif/OnvifSoap.h"
#include "camlib/onvif/WsDiscovery.h"
#include "camlib/onvif/WsSecurity.h"
#include "tests/camlib/NetSdkTestSupport.h"
#include "tools/camsim/CamSimFleet.h"
#include "tools/camsim/OnvifService.h"

#include <asio.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

using namespace onvif;

namespace {

// One HTTP exchange. A status of 0 with parsed false means no HTTP response arrived. soap is
// allocated up front, so FaultSubcode and Text can be called even when nothing was parsed.
struct Answer {
    int status = 0;
    std::string body;
    std::unique_ptr<SoapMessage> soap = std::make_unique<SoapMessage>();
    bool parsed = false;
    // Looks up a slash-separated path under the SOAP payload and returns its text.
    std::string Text(std::string_view path) const { return onvif::Text(Path(soap->Payload(), path)); }
};

class OnvifCamsimTest : public ::testing::Test {
protected:
    // Camera 0: ONVIF only, default login, at .20; camera 1: both faces, own login, also at .20;
    // camera 2: native only at .21.
    CamSimConfig Fleet()
    {
        // Everything set after this overrides what MakeFleet produced; the addresses sit under
        // this process's own prefix, so the fixed ports below do not clash with test programs
        // running alongside.
        CamSimConfig c = MakeFleet(3, net_ + "20", false);
        c.rtsp = false;
        c.rebootMs = 300;
        c.applyAddressMs = 50;
        // Cameras 0 and 1 share one address, so they are told apart by port; the discovery test
        // expects 18080 and 18081.
        c.onvifPort = 18080;
        c.discoveryPort = 13702;
        // Without multicast, the discovery test sends its probes straight to each camera address
        // on port 13702.
        c.discoveryMulticast = false;
        c.cameras[0].ip = c.cameras[1].ip = net_ + "20";
        c.cameras[0].native = false;
        c.cameras[0].onvif = true;
        // Native mode 0 reads back as "ON" in the IR-cut test's mapping.
        c.cameras[0].irCutMode = 0;
        c.cameras[1].onvif = true;
        c.cameras[1].user = "owner";
        c.cameras[1].password = "s3cret";
        c.cameras[2].ip = net_ + "21";
        return c;
    }

    void Start(CamSimConfig c = {})
    {
        // A default config has no cameras, so Start() uses Fleet(); any config that has cameras is
        // used as given.
        fleet_ = std::make_unique<CamSimFleet>(c.cameras.empty() ? Fleet() : std::move(c));
        fleet_->Start();
        // A failing ASSERT here ends only Start; the calling test goes on.
        ASSERT_TRUE(Eventually([&] { return fleet_->Listening(0) && fleet_->Listening(1); }));
    }

    void TearDown() override
    {
        // fleet_ is null if the test failed before Start.
        if (fleet_)
            fleet_->Stop();
    }

    Answer Post(const std::string& ip, int port, const std::string& text)
    {
        httplib::Client client(ip, port);
        client.set_connection_timeout(2, 0);
        client.set_read_timeout(5, 0);
        Answer a;
        auto res = client.Post("/onvif/device_service", text, "application/soap+xml; charset=utf-8");
        // A transport failure returns status 0; the address-change test relies on this to show
        // that nobody is listening.
        if (!res)
            return a;
        a.status = res->status;
        a.body = res->body;
        std::string error;
        // The parse error text is dropped; callers only check parsed.
        a.parsed = a.soap->Parse(a.body, error);
        return a;
    }

    // A request to camera i at its current address, signed with the given login.
    Answer Call(int i, const std::string& body, const std::string& user = "admin",
                const std::string& password = "580247")
    {
        // An empty user sends no security header. Otherwise the header is signed with the host's
        // current time.
        std::string header = user.empty() ? std::string() : SecurityHeader(user, password, std::time(nullptr));
        // The camera's current address is used, so calls follow an address change.
        return Post(fleet_->Camera(i).Ip(), OnvifPortOf(fleet_->Config(), i), Envelope(body, header));
    }

    std::string net_ = TestNetPrefix();
    std::unique_ptr<CamSimFleet> fleet_;
};

TEST_F(OnvifCamsimTest, LoginIsCheckedOnEveryRequestButTheOpenOnes)
{
    Start();
    const std::string info = "<tds:GetDeviceInformation/>";
    std::time_t now = std::time(nullptr);
    struct Case {
        const char* what;
        int camera;
        std::string body;
        std::string header;
        int status;
        const char* subcode;
    } cases[] = {
        {"default login", 0, info, SecurityHeader("admin", "580247", now), 200, ""},
        {"no token", 0, info, "", 401, "ter:NotAuthorized"},
        {"wrong password", 0, info, SecurityHeader("admin", "580248", now), 401, "ter:NotAuthorized"},
        {"clear-text password", 0, info,
         "<wsse:Security><wsse:UsernameToken><wsse:Username>admin</wsse:Username><wsse:Password>580247</wsse:Password>"
         "</wsse:UsernameToken></wsse:Security>",
         401, "ter:NotAuthorized"},
        {"an hour old", 0, info, SecurityHeader("admin", "580247", now - 3600), 401, "ter:NotAuthorized"},
        {"own login", 1, info, SecurityHeader("owner", "s3cret", now), 200, ""},
        {"default login on a camera with its own", 1, info, SecurityHeader("admin", "580247", now), 401,
         "ter:NotAuthorized"},
        {"time without a login", 0, "<tds:GetSystemDateAndTime/>", "", 200, ""},
        {"services without a login", 1,
         "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability>"
         "</tds:GetServices>",
         "", 200, ""},
        {"unknown action", 0, "<tds:GetCertificates/>", SecurityHeader("admin", "580247", now), 500,
         "ter:ActionNotSupported"},
        {"unknown action without a login", 0, "<tds:GetCertificates/>", "", 401, "ter:NotAuthorized"},
    };
    for (const auto& c : cases) {
        Answer a =
            Post(fleet_->Camera(c.camera).Ip(), OnvifPortOf(fleet_->Config(), c.camera), Envelope(c.body, c.header));
        EXPECT_EQ(a.status, c.status) << c.what;
        // Every answer, faults included, must be SOAP, so an unparsable one stops the test.
        ASSERT_TRUE(a.parsed) << c.what << ": " << a.body;
        EXPECT_EQ(a.soap->FaultSubcode(), c.subcode) << c.what;
    }
    // On camera 0, only "default login" got through with GetDeviceInformation. Five cases were
    // refused: no token, wrong password, clear-text, an hour old and the unknown action without a
    // login. Camera 1's refusal is counted on camera 1.
    EXPECT_EQ(fleet_->Camera(0).OnvifRequests("GetDeviceInformation"), 1);
    EXPECT_EQ(fleet_->Camera(0).OnvifRequests("refused"), 5);
    // The faults a fleet file can set: a camera refusing every login refuses the right one
    // too; one naming another host in its stream URIs.
    CamSimConfig faulty = Fleet();
    faulty.cameras[0].refuseLogin = true;
    faulty.cameras[1].onvifStreamHost = "192.0.2.99";
    // The old fleet is stopped before Start replaces fleet_ with one built from the faulty config.
    fleet_->Stop();
    Start(faulty);
    // refuseLogin turns away the correct login, yet the open time request still answers 200.
    EXPECT_EQ(Call(0, info).status, 401);
    EXPECT_EQ(Call(0, "<tds:GetSystemDateAndTime/>", "").status, 200);
    Answer uri = Call(1, "<trt:GetStreamUri><trt:ProfileToken>ch0_main</trt:ProfileToken></trt:GetStreamUri>", "owner",
                      "s3cret");
    // The URI takes its host from onvifStreamHost and its port from rtspPort, even though rtsp is
    // off in this fleet.
    EXPECT_EQ(uri.Text("MediaUri/Uri"), "rtsp://192.0.2.99:" + std::to_string(faulty.rtspPort) + "/ch0/main");
    Answer info1 = Call(1, info, "owner", "s3cret");
    EXPECT_EQ(info1.Text("SerialNumber"), "SIM000002");
    EXPECT_EQ(info1.Text("FirmwareVersion"), "V1.0.0");
}

TEST_F(OnvifCamsimTest, BadMessagesGetFaultsAndTheCameraKeepsAnswering)
{
    Start();
    std::string ip = fleet_->Camera(0).Ip();
    int port = OnvifPortOf(fleet_->Config(), 0);
    std::string deep;
    // 5000 unclosed levels of nesting inside the envelope must be refused with 400.
    for (int i = 0; i < 5000; ++i)
        deep += "<a>";
    struct Case {
        const char* what;
        std::string text;
        int status;
    } cases[] = {
        {"not XML", "<<<>>>&&", 400},
        {"not SOAP", "<html><body/></html>", 400},
        {"empty body", Envelope(""), 400},
        {"nested deep", Envelope(deep), 400},
        {"over 1 MiB", Envelope("<tds:GetScopes/><!--" + std::string(2 * 1024 * 1024, 'x') + "-->"), 413},
    };
    for (const auto& c : cases) {
        Answer a = Post(ip, port, c.text);
        EXPECT_EQ(a.status, c.status) << c.what;
    }
    // After all the bad input, a correct request is still served.
    Answer fine = Call(0, "<tds:GetScopes/>");
    EXPECT_EQ(fine.status, 200);
    EXPECT_NE(fine.body.find("onvif://www.onvif.org/name/TQ"), std::string::npos); // the maker's name
}

TEST_F(OnvifCamsimTest, PtzAndIrCutChangeWhatTheNativeRequestsChange)
{
    Start();
    EXPECT_EQ(Call(0, "<tptz:ContinuousMove><tptz:ProfileToken>ch0_main</tptz:ProfileToken><tptz:Velocity>"
                      "<tt:PanTilt x=\"0\" y=\"0.5\"/></tptz:Velocity></tptz:ContinuousMove>")
                  .status,
              200);
    EXPECT_EQ(Call(0, "<tptz:ContinuousMove><tptz:ProfileToken>ch0_main</tptz:ProfileToken><tptz:Velocity>"
                      "<tt:PanTilt x=\"-0.3\" y=\"-1\"/><tt:Zoom x=\"0\"/></tptz:Velocity></tptz:ContinuousMove>")
                  .status,
              200);
    EXPECT_EQ(Call(0, "<tptz:ContinuousMove><tptz:ProfileToken>ch0_main</tptz:ProfileToken><tptz:Velocity>"
                      "<tt:Zoom x=\"1\"/></tptz:Velocity></tptz:ContinuousMove>")
                  .status,
              200);
    EXPECT_EQ(Call(0, "<tptz:Stop><tptz:ProfileToken>ch0_main</tptz:ProfileToken></tptz:Stop>").status, 200);
    EXPECT_EQ(Call(0, "<tptz:GotoPreset><tptz:ProfileToken>ch0_main</tptz:ProfileToken><tptz:PresetToken>2"
                      "</tptz:PresetToken></tptz:GotoPreset>")
                  .status,
              200);
    // Refused: a preset the camera lacks, a velocity out of range, one that is no number.
    Answer noPreset = Call(0, "<tptz:GotoPreset><tptz:ProfileToken>ch0_main</tptz:ProfileToken><tptz:PresetToken>99"
                              "</tptz:PresetToken></tptz:GotoPreset>");
    // An unknown preset gives the NoToken fault.
    EXPECT_EQ(noPreset.soap->FaultSubcode(), "ter:NoToken");
    EXPECT_EQ(Call(0, "<tptz:ContinuousMove><tptz:Velocity><tt:PanTilt x=\"2\" y=\"0\"/></tptz:Velocity>"
                      "</tptz:ContinuousMove>")
                  .status,
              400);
    EXPECT_EQ(Call(0, "<tptz:ContinuousMove><tptz:Velocity><tt:PanTilt x=\"nan\" y=\"0\"/></tptz:Velocity>"
                      "</tptz:ContinuousMove>")
                  .status,
              400);
    // The five accepted calls appear in order, one entry each; the three refused calls add
    // nothing.
    std::vector<std::string> expected = {"ptz command=17 speed=5,5", "ptz command=23 speed=3,10",
                                         "ptz command=11 speed=10,10", "ptz command=26 speed=0,0",
                                         "preset operation=39 preset=2"};
    EXPECT_EQ(fleet_->Camera(0).ControlLog(), expected);

    // IR-cut: ONVIF's three modes onto the native mode (2 = passive = automatic).
    struct Case {
        const char* mode;
        int status;
        int native;
    } cases[] = {{"OFF", 200, 1}, {"AUTO", 200, 2}, {"sometimes", 400, 2}, {"ON", 200, 0}};
    for (const auto& c : cases) {
        Answer set = Call(0, std::string("<timg:SetImagingSettings><timg:VideoSourceToken>vs0</timg:VideoSourceToken>"
                                         "<timg:ImagingSettings><tt:IrCutFilter>") +
                                 c.mode + "</tt:IrCutFilter></timg:ImagingSettings></timg:SetImagingSettings>");
        EXPECT_EQ(set.status, c.status) << c.mode;
        EXPECT_EQ(fleet_->Camera(0).VideoCapture().irCutMode, c.native) << c.mode;
        Answer get = Call(0, "<timg:GetImagingSettings><timg:VideoSourceToken>vs0</timg:VideoSourceToken>"
                             "</timg:GetImagingSettings>");
        // Native 0 reads back as ON, 1 as OFF, anything else as AUTO.
        EXPECT_EQ(get.Text("ImagingSettings/IrCutFilter"), c.native == 0 ? "ON" : c.native == 1 ? "OFF" : "AUTO");
    }
}

TEST_F(OnvifCamsimTest, AddressChangeMovesBothFacesAndTheStream)
{
    Start();
    const std::string to = net_ + "30";
    int port = OnvifPortOf(fleet_->Config(), 1);
    Answer set = Call(1,
                      "<tds:SetNetworkInterfaces><tds:InterfaceToken>eth0</tds:InterfaceToken><tds:NetworkInterface>"
                      "<tt:Enabled>true</tt:Enabled><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Manual><tt:Address>" +
                          to +
                          "</tt:Address><tt:PrefixLength>16</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP>"
                          "</tt:IPv4></tds:NetworkInterface></tds:SetNetworkInterfaces>",
                      "owner", "s3cret");
    EXPECT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(set.Text("RebootNeeded"), "false");
    // The gateway goes in before the move takes effect and survives it.
    EXPECT_EQ(Call(1,
                   "<tds:SetNetworkDefaultGateway><tds:IPv4Address>" + net_ +
                       "1</tds:IPv4Address></tds:SetNetworkDefaultGateway>",
                   "owner", "s3cret")
                  .status,
              200);
    // The move is applied after applyAddressMs (50 ms), so this waits for both the new address and
    // the listener.
    ASSERT_TRUE(Eventually([&] { return fleet_->Camera(1).Ip() == to && fleet_->Listening(1); }));
    EXPECT_EQ(fleet_->Camera(1).Netmask(), "255.255.0.0");
    EXPECT_EQ(fleet_->Camera(1).Gateway(), net_ + "1");
    // Camera 1's port at its old address now gives no HTTP answer; camera 0 stays at that address
    // on its own port.
    EXPECT_EQ(Post(net_ + "20", port, Envelope("<tds:GetSystemDateAndTime/>")).status, 0); // nobody there
    Answer uri =
        Call(1, "<trt:GetStreamUri><trt:ProfileToken>ch0_sub</trt:ProfileToken></trt:GetStreamUri>", "owner", "s3cret");
    EXPECT_EQ(uri.Text("MediaUri/Uri"), "rtsp://" + to + ":" + std::to_string(fleet_->Config().rtspPort) + "/ch0/sub");
    Answer net = Call(1, "<tds:GetNetworkInterfaces/>", "owner", "s3cret");
    EXPECT_EQ(net.Text("NetworkInterfaces/IPv4/Config/Manual/Address"), to);
    // The native face moved too: its search answer names the new address.
    EXPECT_NE(fleet_->Camera(1).SearchAnswer().find("Ip=\"" + to + "\""), std::string::npos);

    // Refused changes leave the camera where it is.
    for (const char* bad : {"300.1.1.1", "", "1.2.3"}) {
        Answer refused = Call(1,
                              std::string("<tds:SetNetworkInterfaces><tds:InterfaceToken>eth0</tds:InterfaceToken>"
                                          "<tds:NetworkInterface><tt:IPv4><tt:Manual><tt:Address>") +
                                  bad +
                                  "</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual></tt:IPv4>"
                                  "</tds:NetworkInterface></tds:SetNetworkInterfaces>",
                              "owner", "s3cret");
        EXPECT_EQ(refused.soap->FaultSubcode(), "ter:InvalidArgVal") << bad;
    }
    EXPECT_EQ(Call(1,
                   "<tds:SetNetworkDefaultGateway><tds:IPv4Address>gw</tds:IPv4Address>"
                   "</tds:SetNetworkDefaultGateway>",
                   "owner", "s3cret")
                  .status,
              400);
    // 150 ms is longer than the 50 ms apply delay, so any move wrongly scheduled by the refused
    // requests would show by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(fleet_->Camera(1).Ip(), to);
    EXPECT_EQ(fleet_->Camera(1).Gateway(), net_ + "1");
}

TEST_F(OnvifCamsimTest, TimeAndRebootActOnTheCamera)
{
    Start();
    Answer set = Call(0, "<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType>"
                         "<tds:DaylightSavings>false</tds:DaylightSavings><tds:UTCDateTime><tt:Date><tt:Year>2030"
                         "</tt:Year><tt:Month>6</tt:Month><tt:Day>1</tt:Day></tt:Date><tt:Time><tt:Hour>12</tt:Hour>"
                         "<tt:Minute>0</tt:Minute><tt:Second>0</tt:Second></tt:Time></tds:UTCDateTime>"
                         "</tds:SetSystemDateAndTime>");
    EXPECT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(fleet_->Camera(0).TimeSettings(), 1);
    Answer get = Call(0, "<tds:GetSystemDateAndTime/>");
    EXPECT_EQ(get.Text("SystemDateAndTime/UTCDateTime/Date/Year"), "2030");
    // A client that goes by the camera's clock signs with it; one going by its own is let in too.
    Answer byCamera =
        Post(fleet_->Camera(0).Ip(), OnvifPortOf(fleet_->Config(), 0),
             Envelope("<tds:GetDeviceInformation/>", SecurityHeader("admin", "580247", fleet_->Camera(0).Clock())));
    EXPECT_EQ(byCamera.status, 200);
    // Call signs with host time, which is also accepted.
    EXPECT_EQ(Call(0, "<tds:GetDeviceInformation/>").status, 200);
    // Month 13 is refused with 400.
    EXPECT_EQ(
        Call(0, "<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType><tds:UTCDateTime>"
                "<tt:Date><tt:Year>2030</tt:Year><tt:Month>13</tt:Month><tt:Day>1</tt:Day></tt:Date></tds:UTCDateTime>"
                "</tds:SetSystemDateAndTime>")
            .status,
        400);

    // rebootMs is 300, so the listener should go down within 2 s and be back within 3 s.
    EXPECT_EQ(Call(0, "<tds:SystemReboot/>").status, 200);
    EXPECT_TRUE(Eventually([&] { return !fleet_->Listening(0); }, std::chrono::seconds(2)));
    EXPECT_TRUE(Eventually([&] { return fleet_->Listening(0); }, std::chrono::seconds(3)));
    EXPECT_TRUE(Eventually([&] { return Call(0, "<tds:GetScopes/>").status == 200; }));
    // The time change left no entry in the control log; only the reboot did.
    EXPECT_EQ(fleet_->Camera(0).ControlLog(), std::vector<std::string>{"reboot"});
}

TEST_F(OnvifCamsimTest, ProbesOnLoopbackFindTheOnvifCamerasOfTheAddress)
{
    Start();
    asio::io_context io;
    // Bound to any local address on an ephemeral port; answers come back to this socket.
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    auto exchange = [&](const std::string& ip, const std::string& datagram) {
        socket.send_to(asio::buffer(datagram), asio::ip::udp::endpoint(asio::ip::make_address_v4(ip), 13702));
        std::vector<std::string> answers;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        // Replies are polled without blocking for the full 400 ms. Each one is collected, so tests
        // can check exact counts, and an empty result means silence. Each error, including
        // would-block, waits 10 ms.
        socket.non_blocking(true);
        while (std::chrono::steady_clock::now() < until) {
            std::array<char, 65536> buf{};
            asio::error_code ec;
            size_t n = socket.receive(asio::buffer(buf), 0, ec);
            if (!ec)
                answers.emplace_back(buf.data(), n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return answers;
    };
    // Nothing for junk or for other kinds of device; the socket still answers afterwards.
    EXPECT_TRUE(exchange(net_ + "20", "garbage <<").empty());
    std::string printer = BuildProbe("urn:uuid:p");
    // 26 is the length of "dn:NetworkVideoTransmitter", so the probe asks for printers instead.
    printer.replace(printer.find("dn:NetworkVideoTransmitter"), 26, "dn:Printer");
    EXPECT_TRUE(exchange(net_ + "20", printer).empty());

    auto answers = exchange(net_ + "20", BuildProbe("urn:uuid:probe-1"));
    // Both ONVIF cameras at .20 answer, one match each.
    ASSERT_EQ(answers.size(), 2u);
    std::set<std::string> xaddrs;
    std::set<std::string> endpoints;
    for (const auto& a : answers) {
        std::string relatesTo;
        std::vector<ProbeMatch> matches;
        ASSERT_TRUE(ParseProbeMatches(a, relatesTo, matches));
        EXPECT_EQ(relatesTo, "urn:uuid:probe-1");
        ASSERT_EQ(matches.size(), 1u);
        xaddrs.insert(matches[0].xaddrs.at(0));
        endpoints.insert(matches[0].endpoint);
        EXPECT_NE(ScopeValue(matches[0].scopes, "hardware"), "");
    }
    // The two cameras differ only by port.
    EXPECT_EQ(xaddrs, (std::set<std::string>{"http://" + net_ + "20:18080/onvif/device_service",
                                             "http://" + net_ + "20:18081/onvif/device_service"}));
    EXPECT_EQ(endpoints.size(), 2u);
    // The native-only camera has no discovery face.
    EXPECT_TRUE(exchange(net_ + "21", BuildProbe("urn:uuid:probe-2")).empty());
}

} // namespace
