#include "tools/camsim/OnvifService.h"

#include "camlib/onvif/WsDiscovery.h"
#include "camlib/onvif/WsSecurity.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

using namespace onvif;

namespace {

constexpr const char* kPanTiltVelocity = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
constexpr const char* kZoomVelocity = "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace";
// How the native IR-cut modes read in ONVIF: 0 filter on (day), 1 off (night), 2 passive = the
// camera switches by itself.
constexpr const char* kIrCutNames[] = {"ON", "OFF", "AUTO"};

OnvifService::Reply Ok(const std::string& body)
{
    return {200, Envelope(body)};
}

OnvifService::Reply SenderFault(const char* subcode, const std::string& reason)
{
    return {400, Fault("s:Sender", subcode, reason)};
}

OnvifService::Reply ReceiverFault(const char* subcode, const std::string& reason)
{
    return {500, Fault("s:Receiver", subcode, reason)};
}

std::string El(const char* name, const std::string& text)
{
    return std::string("<") + name + ">" + Escape(text) + "</" + name + ">";
}

std::string DateTimeXml(const char* name, std::time_t t)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    return std::string("<tt:") + name + "><tt:Time>" + El("tt:Hour", std::to_string(tm.tm_hour)) +
           El("tt:Minute", std::to_string(tm.tm_min)) + El("tt:Second", std::to_string(tm.tm_sec)) +
           "</tt:Time><tt:Date>" + El("tt:Year", std::to_string(tm.tm_year + 1900)) +
           El("tt:Month", std::to_string(tm.tm_mon + 1)) + El("tt:Day", std::to_string(tm.tm_mday)) +
           "</tt:Date></tt:" + name + ">";
}

bool IsIpv4(const std::string& ip)
{
    in_addr a{};
    return inet_pton(AF_INET, ip.c_str(), &a) == 1;
}

int PrefixOf(const std::string& netmask)
{
    in_addr a{};
    if (inet_pton(AF_INET, netmask.c_str(), &a) != 1)
        return 24;
    uint32_t m = ntohl(a.s_addr);
    int n = 0;
    while (n < 32 && (m & (0x80000000u >> n)))
        ++n;
    return n;
}

std::string NetmaskOf(int prefix)
{
    uint32_t m = prefix <= 0 ? 0 : 0xffffffffu << (32 - prefix);
    in_addr a{};
    a.s_addr = htonl(m);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

bool ReadInt(const std::string& text, int& value)
{
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || *end != '\0' || v < -1000000 || v > 1000000)
        return false;
    value = static_cast<int>(v);
    return true;
}

bool ReadFloat(const std::string& text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end != text.c_str() && *end == '\0' && std::isfinite(value);
}

// A velocity component (-1..1) as the native speed (1..10).
int SpeedOf(double v)
{
    int s = static_cast<int>(std::lround(std::fabs(v) * 10));
    return s < 1 ? 1 : (s > 10 ? 10 : s);
}

// The actions a client may call before it knows the camera's clock or login.
const std::set<std::string>& OpenActions()
{
    static const std::set<std::string> open = {"GetSystemDateAndTime",   "GetCapabilities", "GetServices",
                                               "GetServiceCapabilities", "GetHostname",     "GetWsdlUrl",
                                               "GetEndpointReference"};
    return open;
}

} // namespace

OnvifService::OnvifService(SimCamera& camera, const CamSimConfig& fleet, Effects effects)
    : camera_(camera), fleet_(fleet), effects_(std::move(effects)), port_(OnvifPortOf(fleet, camera.Index()))
{
}

std::string OnvifService::ServiceUrl(const char* service) const
{
    return "http://" + camera_.Ip() + ":" + std::to_string(port_) + "/onvif/" + service;
}

std::string OnvifService::DeviceUrl() const
{
    return ServiceUrl("device_service");
}

std::string OnvifService::Scopes() const
{
    const auto& c = camera_.Config();
    return "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/type/ptz "
           "onvif://www.onvif.org/Profile/Streaming onvif://www.onvif.org/Profile/T " +
           Scope("name", c.manufacturer) + " " + Scope("hardware", c.deviceType) + " " + Scope("location", "factory");
}

std::string OnvifService::EndpointUrn() const
{
    // Stable per camera: derived from its serial number.
    unsigned long long h = 1469598103934665603ull;
    for (unsigned char ch : camera_.Config().serial)
        h = (h ^ ch) * 1099511628211ull;
    char buf[64];
    std::snprintf(buf, sizeof buf, "urn:uuid:5a1c0000-%04x-4%03x-8%03x-%012llx", camera_.Index() & 0xffff,
                  static_cast<unsigned>(h >> 52) & 0xfff, static_cast<unsigned>(h >> 40) & 0xfff,
                  h & 0xffffffffffffull);
    return buf;
}

OnvifService::Reply OnvifService::Handle(std::string_view request)
{
    SoapMessage message;
    std::string error;
    if (!message.Parse(request, error))
        return SenderFault("ter:WellFormed", error);
    std::string action = message.Action();
    if (action.empty())
        return SenderFault("ter:WellFormed", "empty SOAP body");
    if (!OpenActions().count(action)) {
        std::string user = camera_.Config().user;
        std::string password = camera_.Config().password;
        if (user.empty() && password.empty()) {
            user = fleet_.defaultUser;
            password = fleet_.defaultPassword;
        }
        UsernameToken token = FindUsernameToken(message);
        // The client may go by the camera's clock (as it read it) or by its own.
        TokenCheck check = CheckUsernameToken(token, user, password, camera_.Clock(), fleet_.onvifClockSkewS);
        if (camera_.Config().refuseLogin && check == TokenCheck::Ok)
            check = TokenCheck::Refused;
        if (check == TokenCheck::Stale)
            check = CheckUsernameToken(token, user, password, std::time(nullptr), fleet_.onvifClockSkewS);
        if (check != TokenCheck::Ok) {
            camera_.CountOnvif("refused");
            const char* why = check == TokenCheck::Missing     ? "authentication required"
                              : check == TokenCheck::PlainText ? "clear-text passwords are not accepted"
                              : check == TokenCheck::Stale     ? "the token's creation time is too far off"
                                                               : "user name or password wrong";
            return {401, Fault("s:Sender", "ter:NotAuthorized", why)};
        }
    }
    Reply reply = Answer(message);
    if (reply.status == 200)
        camera_.CountOnvif(action);
    return reply;
}

OnvifService::Reply OnvifService::Answer(const SoapMessage& message)
{
    const std::string action = message.Action();
    const SimCameraConfig& c = camera_.Config();
    const TiXmlElement* req = message.Payload();
    const bool twoChannels = c.deviceType.find("2CHN") != std::string::npos;
    auto profileXml = [&](const std::string& token, const char* element) {
        // Tokens: ch<channel>_<main|sub>, as the RTSP paths.
        std::string channel = token.substr(2, 1);
        std::string w = std::to_string(fleet_.width);
        std::string h = std::to_string(fleet_.height);
        std::string x = std::string("<") + element + " token=\"" + token + "\" fixed=\"true\">" + El("tt:Name", token) +
                        "<tt:VideoSourceConfiguration token=\"vsc" + channel + "\">" + El("tt:Name", "vsc" + channel) +
                        "<tt:UseCount>2</tt:UseCount>" + El("tt:SourceToken", "vs" + channel) +
                        "<tt:Bounds x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h +
                        "\"/></tt:VideoSourceConfiguration><tt:VideoEncoderConfiguration token=\"vec_" + token + "\">" +
                        El("tt:Name", "vec_" + token) +
                        "<tt:UseCount>1</tt:UseCount><tt:Encoding>H264</tt:Encoding><tt:Resolution>" +
                        El("tt:Width", w) + El("tt:Height", h) +
                        "</tt:Resolution><tt:Quality>5</tt:Quality><tt:RateControl>" +
                        El("tt:FrameRateLimit", std::to_string(fleet_.fps)) +
                        "<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>512</tt:BitrateLimit>"
                        "</tt:RateControl><tt:H264>" +
                        El("tt:GovLength", std::to_string(fleet_.fps * 2)) +
                        "<tt:H264Profile>Baseline</tt:H264Profile></tt:H264><tt:Multicast><tt:Address><tt:Type>IPv4"
                        "</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address><tt:Port>0</tt:Port>"
                        "<tt:TTL>1</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>"
                        "<tt:SessionTimeout>PT60S</tt:SessionTimeout></tt:VideoEncoderConfiguration>";
        if (c.audio) {
            x += "<tt:AudioEncoderConfiguration token=\"aec0\"><tt:Name>aec0</tt:Name><tt:UseCount>1</tt:UseCount>"
                 "<tt:Encoding>G711</tt:Encoding><tt:Bitrate>64</tt:Bitrate><tt:SampleRate>8</tt:SampleRate>"
                 "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address>"
                 "</tt:Address><tt:Port>0</tt:Port><tt:TTL>1</tt:TTL><tt:AutoStart>false</tt:AutoStart>"
                 "</tt:Multicast><tt:SessionTimeout>PT60S</tt:SessionTimeout></tt:AudioEncoderConfiguration>";
        }
        x += "<tt:PTZConfiguration token=\"ptz0\"><tt:Name>ptz0</tt:Name><tt:UseCount>2</tt:UseCount>"
             "<tt:NodeToken>ptznode0</tt:NodeToken><tt:DefaultContinuousPanTiltVelocitySpace>" +
             std::string(kPanTiltVelocity) + "</tt:DefaultContinuousPanTiltVelocitySpace>" +
             "<tt:DefaultContinuousZoomVelocitySpace>" + kZoomVelocity +
             "</tt:DefaultContinuousZoomVelocitySpace><tt:DefaultPTZTimeout>PT5S</tt:DefaultPTZTimeout>"
             "</tt:PTZConfiguration>";
        return x + "</" + element + ">";
    };
    std::vector<std::string> profiles = {"ch0_main", "ch0_sub"};
    if (twoChannels) {
        profiles.push_back("ch1_main");
        profiles.push_back("ch1_sub");
    }
    auto knownProfile = [&](const std::string& token) {
        return std::find(profiles.begin(), profiles.end(), token) != profiles.end();
    };
    auto ptzNode = [&](const char* element) {
        std::string range = "<tt:XRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:XRange>";
        return std::string("<") + element +
               " token=\"ptznode0\"><tt:Name>ptznode0</tt:Name><tt:SupportedPTZSpaces>"
               "<tt:ContinuousPanTiltVelocitySpace><tt:URI>" +
               kPanTiltVelocity + "</tt:URI>" + range +
               "<tt:YRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:YRange></tt:ContinuousPanTiltVelocitySpace>"
               "<tt:ContinuousZoomVelocitySpace><tt:URI>" +
               kZoomVelocity + "</tt:URI>" + range +
               "</tt:ContinuousZoomVelocitySpace></tt:SupportedPTZSpaces>"
               "<tt:MaximumNumberOfPresets>255</tt:MaximumNumberOfPresets><tt:HomeSupported>false</tt:HomeSupported>"
               "</" +
               element + ">";
    };

    // Device service.
    if (action == "GetSystemDateAndTime") {
        std::time_t now = camera_.Clock();
        return Ok("<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>Manual</tt:DateTimeType>"
                  "<tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>CST-8</tt:TZ></tt:TimeZone>" +
                  DateTimeXml("UTCDateTime", now) + DateTimeXml("LocalDateTime", now + 8L * 3600) +
                  "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>");
    }
    if (action == "SetSystemDateAndTime") {
        std::string type = ChildText(req, "DateTimeType");
        const TiXmlElement* utc = Child(req, "UTCDateTime");
        if (type == "NTP" && utc == nullptr) {
            camera_.SetClock(std::time(nullptr));
            return Ok("<tds:SetSystemDateAndTimeResponse/>");
        }
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        const TiXmlElement* date = Child(utc, "Date");
        const TiXmlElement* time = Child(utc, "Time");
        if (!ReadInt(ChildText(date, "Year"), year) || !ReadInt(ChildText(date, "Month"), month) ||
            !ReadInt(ChildText(date, "Day"), day) || !ReadInt(ChildText(time, "Hour"), hour) ||
            !ReadInt(ChildText(time, "Minute"), minute) || !ReadInt(ChildText(time, "Second"), second))
            return SenderFault("ter:InvalidArgVal", "UTCDateTime missing or not a time");
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day, hour, minute, second);
        std::time_t t = 0;
        if (!ParseUtc(text, t) || year < 1970 || year > 2200)
            return SenderFault("ter:InvalidArgVal", "not a valid date and time");
        camera_.SetClock(t);
        return Ok("<tds:SetSystemDateAndTimeResponse/>");
    }
    if (action == "GetDeviceInformation") {
        return Ok("<tds:GetDeviceInformationResponse>" + El("tds:Manufacturer", c.manufacturer) +
                  El("tds:Model", c.deviceType) + El("tds:FirmwareVersion", c.firmware) +
                  El("tds:SerialNumber", c.serial) + El("tds:HardwareId", c.deviceType) +
                  "</tds:GetDeviceInformationResponse>");
    }
    if (action == "GetHostname") {
        return Ok("<tds:GetHostnameResponse><tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP>" +
                  El("tt:Name", c.serial) + "</tds:HostnameInformation></tds:GetHostnameResponse>");
    }
    if (action == "GetScopes") {
        std::string items;
        std::string scopes = Scopes();
        size_t pos = 0;
        while (pos < scopes.size()) {
            size_t end = scopes.find(' ', pos);
            if (end == std::string::npos)
                end = scopes.size();
            items += "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef>" +
                     El("tt:ScopeItem", scopes.substr(pos, end - pos)) + "</tds:Scopes>";
            pos = end + 1;
        }
        return Ok("<tds:GetScopesResponse>" + items + "</tds:GetScopesResponse>");
    }
    if (action == "GetNetworkInterfaces") {
        std::string v4 = c.dhcp
                             ? "<tt:DHCP>true</tt:DHCP><tt:FromDHCP>" + El("tt:Address", camera_.Ip()) +
                                   El("tt:PrefixLength", std::to_string(PrefixOf(camera_.Netmask()))) + "</tt:FromDHCP>"
                             : "<tt:Manual>" + El("tt:Address", camera_.Ip()) +
                                   El("tt:PrefixLength", std::to_string(PrefixOf(camera_.Netmask()))) +
                                   "</tt:Manual><tt:DHCP>false</tt:DHCP>";
        return Ok("<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth0\"><tt:Enabled>true"
                  "</tt:Enabled><tt:Info><tt:Name>eth0</tt:Name>" +
                  El("tt:HwAddress", c.mac) + "<tt:MTU>1500</tt:MTU></tt:Info><tt:IPv4><tt:Enabled>true</tt:Enabled>" +
                  "<tt:Config>" + v4 +
                  "</tt:Config></tt:IPv4></tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse>");
    }
    if (action == "SetNetworkInterfaces") {
        const TiXmlElement* v4 = Path(req, "NetworkInterface/IPv4");
        if (v4 == nullptr)
            return SenderFault("ter:InvalidArgVal", "no IPv4 settings");
        if (ChildText(v4, "DHCP") == "true")
            return SenderFault("ter:InvalidArgVal", "DHCP is not available on this camera");
        const TiXmlElement* manual = Child(v4, "Manual");
        std::string ip = ChildText(manual, "Address");
        int prefix = PrefixOf(camera_.Netmask());
        std::string prefixText = ChildText(manual, "PrefixLength");
        if (!IsIpv4(ip) || (!prefixText.empty() && (!ReadInt(prefixText, prefix) || prefix < 1 || prefix > 32)))
            return SenderFault("ter:InvalidArgVal", "not an IPv4 address and prefix length");
        if (effects_.move)
            effects_.move(ip, NetmaskOf(prefix));
        return Ok("<tds:SetNetworkInterfacesResponse><tds:RebootNeeded>false</tds:RebootNeeded>"
                  "</tds:SetNetworkInterfacesResponse>");
    }
    if (action == "GetNetworkDefaultGateway") {
        return Ok("<tds:GetNetworkDefaultGatewayResponse><tds:NetworkGateway>" +
                  El("tt:IPv4Address", camera_.Gateway()) +
                  "</tds:NetworkGateway></tds:GetNetworkDefaultGatewayResponse>");
    }
    if (action == "SetNetworkDefaultGateway") {
        std::string gateway = ChildText(req, "IPv4Address");
        if (!IsIpv4(gateway))
            return SenderFault("ter:InvalidArgVal", "not an IPv4 gateway");
        camera_.SetGateway(gateway);
        return Ok("<tds:SetNetworkDefaultGatewayResponse/>");
    }
    if (action == "GetCapabilities") {
        return Ok("<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device>" + El("tt:XAddr", DeviceUrl()) +
                  "<tt:Network><tt:IPFilter>false</tt:IPFilter><tt:ZeroConfiguration>false</tt:ZeroConfiguration>"
                  "<tt:IPVersion6>false</tt:IPVersion6><tt:DynDNS>false</tt:DynDNS></tt:Network><tt:System>"
                  "<tt:DiscoveryResolve>false</tt:DiscoveryResolve><tt:DiscoveryBye>false</tt:DiscoveryBye>"
                  "<tt:RemoteDiscovery>false</tt:RemoteDiscovery><tt:SystemBackup>false</tt:SystemBackup>"
                  "<tt:SystemLogging>false</tt:SystemLogging><tt:FirmwareUpgrade>false</tt:FirmwareUpgrade>"
                  "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor></tt:SupportedVersions>"
                  "</tt:System></tt:Device><tt:Imaging>" +
                  El("tt:XAddr", ServiceUrl("imaging_service")) + "</tt:Imaging><tt:Media>" +
                  El("tt:XAddr", ServiceUrl("media_service")) +
                  "<tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP>"
                  "<tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities></tt:Media><tt:PTZ>" +
                  El("tt:XAddr", ServiceUrl("ptz_service")) +
                  "</tt:PTZ></tds:Capabilities></tds:GetCapabilitiesResponse>");
    }
    if (action == "GetServices") {
        std::string services;
        for (auto [ns, path] : {std::pair{kNsDevice, "device_service"}, std::pair{kNsMedia, "media_service"},
                                std::pair{kNsImaging, "imaging_service"}, std::pair{kNsPtz, "ptz_service"}}) {
            services += "<tds:Service>" + El("tds:Namespace", std::string(ns)) + El("tds:XAddr", ServiceUrl(path)) +
                        "<tds:Version><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor></tds:Version></tds:Service>";
        }
        return Ok("<tds:GetServicesResponse>" + services + "</tds:GetServicesResponse>");
    }
    if (action == "SystemReboot") {
        camera_.LogControl("reboot");
        if (effects_.reboot)
            effects_.reboot();
        return Ok("<tds:SystemRebootResponse><tds:Message>Rebooting</tds:Message></tds:SystemRebootResponse>");
    }

    // Media.
    if (action == "GetProfiles") {
        std::string all;
        for (const auto& p : profiles)
            all += profileXml(p, "trt:Profiles");
        return Ok("<trt:GetProfilesResponse>" + all + "</trt:GetProfilesResponse>");
    }
    if (action == "GetProfile") {
        std::string token = ChildText(req, "ProfileToken");
        if (!knownProfile(token))
            return SenderFault("ter:NoProfile", "no profile " + token);
        return Ok("<trt:GetProfileResponse>" + profileXml(token, "trt:Profile") + "</trt:GetProfileResponse>");
    }
    if (action == "GetVideoSources") {
        std::string sources;
        for (int ch = 0; ch < (twoChannels ? 2 : 1); ++ch) {
            sources += "<trt:VideoSources token=\"vs" + std::to_string(ch) + "\">" +
                       El("tt:Framerate", std::to_string(fleet_.fps)) + "<tt:Resolution>" +
                       El("tt:Width", std::to_string(fleet_.width)) + El("tt:Height", std::to_string(fleet_.height)) +
                       "</tt:Resolution></trt:VideoSources>";
        }
        return Ok("<trt:GetVideoSourcesResponse>" + sources + "</trt:GetVideoSourcesResponse>");
    }
    if (action == "GetStreamUri") {
        std::string token = ChildText(req, "ProfileToken");
        if (!knownProfile(token))
            return SenderFault("ter:NoProfile", "no profile " + token);
        std::string host = c.onvifStreamHost.empty() ? camera_.Ip() : c.onvifStreamHost;
        std::string uri =
            "rtsp://" + host + ":" + std::to_string(fleet_.rtspPort) + "/" + token.substr(0, 3) + "/" + token.substr(4);
        return Ok("<trt:GetStreamUriResponse><trt:MediaUri>" + El("tt:Uri", uri) +
                  "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false"
                  "</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:GetStreamUriResponse>");
    }

    // Imaging.
    if (action == "GetImagingSettings") {
        IpcVideoCaptureCfg v = camera_.VideoCapture();
        int mode = v.irCutMode >= 0 && v.irCutMode <= 2 ? v.irCutMode : 2;
        return Ok("<timg:GetImagingSettingsResponse><timg:ImagingSettings>" +
                  El("tt:Brightness", std::to_string(v.brightness)) +
                  El("tt:ColorSaturation", std::to_string(v.saturation)) +
                  El("tt:Contrast", std::to_string(v.contrast)) + El("tt:IrCutFilter", kIrCutNames[mode]) +
                  El("tt:Sharpness", std::to_string(v.sharpness)) +
                  "</timg:ImagingSettings></timg:GetImagingSettingsResponse>");
    }
    if (action == "SetImagingSettings") {
        const TiXmlElement* s = Child(req, "ImagingSettings");
        if (s == nullptr)
            return SenderFault("ter:InvalidArgVal", "no ImagingSettings");
        IpcVideoCaptureCfg v = camera_.VideoCapture();
        std::string ir = ChildText(s, "IrCutFilter");
        if (!ir.empty()) {
            int mode = -1;
            for (int i = 0; i < 3; ++i)
                if (ir == kIrCutNames[i])
                    mode = i;
            if (mode < 0)
                return SenderFault("ter:InvalidArgVal", "IrCutFilter must be ON, OFF or AUTO");
            v.irCutMode = mode;
        }
        for (auto [name, field] : {std::pair{"Brightness", &v.brightness}, std::pair{"Contrast", &v.contrast},
                                   std::pair{"ColorSaturation", &v.saturation}, std::pair{"Sharpness", &v.sharpness}}) {
            std::string text = ChildText(s, name);
            if (text.empty())
                continue;
            double value = 0;
            if (!ReadFloat(text, value) || value < 0 || value > 100)
                return SenderFault("ter:InvalidArgVal", std::string(name) + " out of 0..100");
            *field = static_cast<int>(std::lround(value));
        }
        camera_.SetVideoCapture(v);
        return Ok("<timg:SetImagingSettingsResponse/>");
    }
    if (action == "GetOptions") {
        std::string range = "<tt:Min>0</tt:Min><tt:Max>100</tt:Max>";
        return Ok("<timg:GetOptionsResponse><timg:ImagingOptions><tt:Brightness>" + range +
                  "</tt:Brightness><tt:ColorSaturation>" + range + "</tt:ColorSaturation><tt:Contrast>" + range +
                  "</tt:Contrast><tt:IrCutFilterModes>ON</tt:IrCutFilterModes><tt:IrCutFilterModes>OFF"
                  "</tt:IrCutFilterModes><tt:IrCutFilterModes>AUTO</tt:IrCutFilterModes><tt:Sharpness>" +
                  range + "</tt:Sharpness></timg:ImagingOptions></timg:GetOptionsResponse>");
    }

    // PTZ.
    if (action == "GetNodes")
        return Ok("<tptz:GetNodesResponse>" + ptzNode("tptz:PTZNode") + "</tptz:GetNodesResponse>");
    if (action == "GetNode") {
        if (ChildText(req, "NodeToken") != "ptznode0")
            return SenderFault("ter:NoEntity", "no such PTZ node");
        return Ok("<tptz:GetNodeResponse>" + ptzNode("tptz:PTZNode") + "</tptz:GetNodeResponse>");
    }
    if (action == "GetConfigurations" || action == "GetConfiguration") {
        std::string conf = "<tptz:PTZConfiguration token=\"ptz0\"><tt:Name>ptz0</tt:Name><tt:UseCount>2</tt:UseCount>"
                           "<tt:NodeToken>ptznode0</tt:NodeToken><tt:DefaultContinuousPanTiltVelocitySpace>" +
                           std::string(kPanTiltVelocity) + "</tt:DefaultContinuousPanTiltVelocitySpace>" +
                           "<tt:DefaultContinuousZoomVelocitySpace>" + kZoomVelocity +
                           "</tt:DefaultContinuousZoomVelocitySpace><tt:DefaultPTZTimeout>PT5S</tt:DefaultPTZTimeout>"
                           "</tptz:PTZConfiguration>";
        return Ok("<tptz:" + action + "Response>" + conf + "</tptz:" + action + "Response>");
    }
    if (action == "ContinuousMove") {
        const TiXmlElement* velocity = Child(req, "Velocity");
        const TiXmlElement* panTilt = Child(velocity, "PanTilt");
        const TiXmlElement* zoom = Child(velocity, "Zoom");
        double x = 0;
        double y = 0;
        double z = 0;
        bool ok = velocity != nullptr;
        if (panTilt) {
            ok = ok && ReadFloat(AttrByLocalName(panTilt, "x"), x) && ReadFloat(AttrByLocalName(panTilt, "y"), y);
        }
        if (zoom)
            ok = ok && ReadFloat(AttrByLocalName(zoom, "x"), z);
        if (!ok || std::fabs(x) > 1 || std::fabs(y) > 1 || std::fabs(z) > 1)
            return SenderFault("ter:InvalidArgVal", "velocity must be within -1..1");
        // The native movement with the same direction; pan and tilt speeds 1..10.
        int command = 0;
        int s1 = SpeedOf(x != 0 ? x : y);
        int s2 = SpeedOf(y != 0 ? y : x);
        if (x == 0 && y == 0 && z != 0) {
            command = z > 0 ? TQ_PTZ_ZOOM_IN : TQ_PTZ_ZOOM_OUT;
            s1 = s2 = SpeedOf(z);
        } else if (x == 0 && y == 0) {
            command = TQ_PTZ_STOP;
            s1 = s2 = 0;
        } else if (x == 0) {
            command = y > 0 ? TQ_PTZ_UP : TQ_PTZ_DOWN;
        } else if (y == 0) {
            command = x > 0 ? TQ_PTZ_RIGHT : TQ_PTZ_LEFT;
        } else if (y > 0) {
            command = x < 0 ? TQ_PTZ_UP_LEFT : TQ_PTZ_UP_RIGHT;
        } else {
            command = x < 0 ? TQ_PTZ_DOWN_LEFT : TQ_PTZ_DOWN_RIGHT;
        }
        camera_.LogControl("ptz command=" + std::to_string(command) + " speed=" + std::to_string(s1) + "," +
                           std::to_string(s2));
        return Ok("<tptz:ContinuousMoveResponse/>");
    }
    if (action == "Stop") {
        camera_.LogControl("ptz command=" + std::to_string(TQ_PTZ_STOP) + " speed=0,0");
        return Ok("<tptz:StopResponse/>");
    }
    if (action == "GetPresets") {
        std::string all;
        for (const auto& p : camera_.Presets())
            all += "<tptz:Preset token=\"" + Escape(p) + "\">" + El("tt:Name", "preset " + p) + "</tptz:Preset>";
        return Ok("<tptz:GetPresetsResponse>" + all + "</tptz:GetPresetsResponse>");
    }
    if (action == "GotoPreset") {
        std::string token = ChildText(req, "PresetToken");
        if (!camera_.HasPreset(token))
            return SenderFault("ter:NoToken", "no preset " + token);
        camera_.LogControl("preset operation=" + std::to_string(TQ_PRESET_GOTO) + " preset=" + token);
        return Ok("<tptz:GotoPresetResponse/>");
    }
    if (action == "SetPreset") {
        std::string token = ChildText(req, "PresetToken");
        if (token.size() > 64)
            return SenderFault("ter:InvalidArgVal", "preset token too long");
        std::string set = camera_.SetPreset(token);
        if (!camera_.HasPreset(set))
            return ReceiverFault("ter:TooManyPresets", "no room for another preset");
        camera_.LogControl("preset set preset=" + set);
        return Ok("<tptz:SetPresetResponse>" + El("tptz:PresetToken", set) + "</tptz:SetPresetResponse>");
    }
    return ReceiverFault("ter:ActionNotSupported", "camsim does not answer " + action);
}
