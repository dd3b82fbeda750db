/*
 * Answers ONVIF SOAP requests (device, media, imaging and PTZ actions) for one simulated camera.
 * Handle parses the body and authenticates it. Answer then finds the action name in the static
 * Handlers table and calls the matching member, which writes the response with XmlWriter and wraps
 * it with Ok, Done or a fault helper. A camera set for HTTP Digest checks the Authorization header
 * through digest_; otherwise the WS-Security UsernameToken in the message is checked, and the
 * actions in OpenActions skip either check. Handlers read and change the camera through camera_,
 * take sizes and ports from fleet_, and pass address moves and reboots to the effects_ callbacks.
 */
#include "tools/camsim/OnvifService.h"

#include "camlib/onvif/WsDiscovery.h"
#include "camlib/onvif/WsSecurity.h"
#include "camlib/onvif/XmlWriter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

using namespace onvif;

namespace {

// The node and the configuration name the same velocity spaces, so clients see one space in both.
constexpr const char* kPanTiltVelocity = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
constexpr const char* kZoomVelocity = "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace";
// How the native IR-cut modes read in ONVIF: 0 filter on (day), 1 off (night), 2 passive = the
// camera switches by itself.
constexpr const char* kIrCutNames[] = {"ON", "OFF", "AUTO"};

// Every successful reply: status 200 and the written body wrapped in a SOAP envelope, with no
// WWW-Authenticate.
OnvifService::Reply Ok(XmlWriter& w)
{
    return {200, Envelope(w.Str()), {}};
}

// An answer with no content: "<tds:SetNetworkDefaultGatewayResponse/>".
OnvifService::Reply Done(const char* element)
{
    XmlWriter w;
    w.Open(element);
    return Ok(w);
}

// Client errors go out as 400 with an s:Sender fault and server-side refusals as 500 with
// s:Receiver. The subcode names the ONVIF reason.
OnvifService::Reply SenderFault(const char* subcode, const std::string& reason)
{
    return {400, Fault("s:Sender", subcode, reason), {}};
}

OnvifService::Reply ReceiverFault(const char* subcode, const std::string& reason)
{
    return {500, Fault("s:Receiver", subcode, reason), {}};
}

// Writes t as UTC broken-down time. tm_year counts from 1900 and tm_mon from 0, hence the
// corrections.
void DateTimeXml(XmlWriter& w, const char* name, std::time_t t)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    w.Open(name)
        .Open("tt:Time")
        .Leaf("tt:Hour", tm.tm_hour)
        .Leaf("tt:Minute", tm.tm_min)
        .Leaf("tt:Second", tm.tm_sec)
        .Close()
        .Open("tt:Date")
        .Leaf("tt:Year", tm.tm_year + 1900)
        .Leaf("tt:Month", tm.tm_mon + 1)
        .Leaf("tt:Day", tm.tm_mday)
        .Close()
        .Close();
}

void MulticastXml(XmlWriter& w)
{
    w.Open("tt:Multicast")
        .Open("tt:Address")
        .Leaf("tt:Type", "IPv4")
        .Leaf("tt:IPv4Address", "0.0.0.0")
        .Close()
        .Leaf("tt:Port", 0)
        .Leaf("tt:TTL", 1)
        .Leaf("tt:AutoStart", "false")
        .Close();
}

void RangeXml(XmlWriter& w, const char* name, int min, int max)
{
    w.Open(name).Leaf("tt:Min", min).Leaf("tt:Max", max).Close();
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
    // Prefix 20 shifts all ones left by 12, giving 255.255.240.0. A prefix of 0 or below is
    // handled apart because shifting a 32-bit value by 32 is undefined.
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
    // The whole text must be a decimal number within plus or minus one million, which keeps later
    // arithmetic and formatting of these values small.
    if (text.empty() || end == text.c_str() || *end != '\0' || v < -1000000 || v > 1000000)
        return false;
    value = static_cast<int>(v);
    return true;
}

bool ReadFloat(const std::string& text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // The whole text must parse, and NaN or infinity is refused so that range checks on the value
    // hold.
    return !text.empty() && end != text.c_str() && *end == '\0' && std::isfinite(value);
}

// A velocity component (-1..1) as the native speed (1..10).
int SpeedOf(double v)
{
    // Rounds to tenths of full speed and clamps: 0.25 gives 3, 0.04 gives 1 rather than 0, and -1
    // gives 10.
    int s = static_cast<int>(std::lround(std::fabs(v) * 10));
    return s < 1 ? 1 : (s > 10 ? 10 : s);
}

// The actions a client may call before it knows the camera's clock or login.
const std::set<std::string, std::less<>>& OpenActions()
{
    // These are answered without credentials, so a client can read the clock and service addresses
    // before it logs in.
    static const std::set<std::string, std::less<>> open = {"GetSystemDateAndTime",   "GetCapabilities", "GetServices",
                                                            "GetServiceCapabilities", "GetHostname",     "GetWsdlUrl",
                                                            "GetEndpointReference"};
    return open;
}

} // namespace

// Built once on first use and only read afterwards. GetConfiguration shares its handler with
// GetConfigurations.
const std::map<std::string, OnvifService::Handler, std::less<>>& OnvifService::Handlers()
{
    static const std::map<std::string, Handler, std::less<>> handlers = {
        {"GetSystemDateAndTime", &OnvifService::GetSystemDateAndTime},
        {"SetSystemDateAndTime", &OnvifService::SetSystemDateAndTime},
        {"GetDeviceInformation", &OnvifService::GetDeviceInformation},
        {"GetHostname", &OnvifService::GetHostname},
        {"GetScopes", &OnvifService::GetScopes},
        {"GetNetworkInterfaces", &OnvifService::GetNetworkInterfaces},
        {"SetNetworkInterfaces", &OnvifService::SetNetworkInterfaces},
        {"GetNetworkDefaultGateway", &OnvifService::GetNetworkDefaultGateway},
        {"SetNetworkDefaultGateway", &OnvifService::SetNetworkDefaultGateway},
        {"GetCapabilities", &OnvifService::GetCapabilities},
        {"GetServices", &OnvifService::GetServices},
        {"SystemReboot", &OnvifService::SystemReboot},
        {"GetProfiles", &OnvifService::GetProfiles},
        {"GetProfile", &OnvifService::GetProfile},
        {"GetVideoSources", &OnvifService::GetVideoSources},
        {"GetStreamUri", &OnvifService::GetStreamUri},
        {"GetImagingSettings", &OnvifService::GetImagingSettings},
        {"SetImagingSettings", &OnvifService::SetImagingSettings},
        {"GetOptions", &OnvifService::GetOptions},
        {"GetNodes", &OnvifService::GetNodes},
        {"GetNode", &OnvifService::GetNode},
        {"GetConfigurations", &OnvifService::GetConfigurations},
        {"GetConfiguration", &OnvifService::GetConfigurations},
        {"ContinuousMove", &OnvifService::ContinuousMove},
        {"Stop", &OnvifService::Stop},
        {"GetPresets", &OnvifService::GetPresets},
        {"GotoPreset", &OnvifService::GotoPreset},
        {"SetPreset", &OnvifService::SetPreset},
    };
    return handlers;
}

// The port is fixed per camera from the fleet settings. An onvifAuth of "digest" or
// "digest-sha256" turns on HTTP Digest with the realm "camsim"; any other value leaves digest_
// null, so WS-Security applies.
OnvifService::OnvifService(SimCamera& camera, const CamSimConfig& fleet, Effects effects)
    : camera_(camera), fleet_(fleet), effects_(std::move(effects)), port_(OnvifPortOf(fleet, camera.Index()))
{
    const std::string& auth = camera_.Config().onvifAuth;
    if (auth == "digest" || auth == "digest-sha256")
        digest_ = std::make_unique<OnvifDigest>(
            auth == "digest" ? OnvifDigest::Algorithm::Md5 : OnvifDigest::Algorithm::Sha256, "camsim");
}

OnvifService::~OnvifService() = default;

std::string OnvifService::ServiceUrl(const char* service) const
{
    // Built from the camera's current address on each call, so the addresses handed out follow an
    // address change. The scheme follows Tls().
    return (Tls() ? "https://" : "http://") + camera_.Ip() + ":" + std::to_string(port_) + "/onvif/" + service;
}

std::string OnvifService::DeviceUrl() const
{
    return ServiceUrl("device_service");
}

std::string OnvifService::Scopes() const
{
    const auto& c = camera_.Config();
    // One string of space-separated scope URIs, which GetScopes splits back at the spaces.
    return "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/type/ptz "
           "onvif://www.onvif.org/Profile/Streaming onvif://www.onvif.org/Profile/T " +
           Scope("name", c.manufacturer) + " " + Scope("hardware", c.deviceType) + " " + Scope("location", "factory");
}

std::string OnvifService::EndpointUrn() const
{
    // Stable per camera: derived from its serial number.
    unsigned long long h = 1469598103934665603ull;
    // Folds each serial byte into h by xor then multiply, so the same serial always gives the same
    // value.
    for (unsigned char ch : camera_.Config().serial)
        h = (h ^ ch) * 1099511628211ull;
    char buf[64];
    // The camera index fills one 16-bit group and bits of h fill the rest. The fixed 4 and 8 keep
    // the version and variant digits of a random-form UUID.
    std::snprintf(buf, sizeof buf, "urn:uuid:5a1c0000-%04x-4%03x-8%03x-%012llx", camera_.Index() & 0xffff,
                  static_cast<unsigned>(h >> 52) & 0xfff, static_cast<unsigned>(h >> 40) & 0xfff,
                  h & 0xffffffffffffull);
    return buf;
}

void OnvifService::Login(std::string& user, std::string& password) const
{
    // The camera's own login wins. The fleet default applies only when both its user and password
    // are empty.
    user = camera_.Config().user;
    password = camera_.Config().password;
    if (user.empty() && password.empty()) {
        user = fleet_.defaultUser;
        password = fleet_.defaultPassword;
    }
}

OnvifService::Reply OnvifService::NotAuthorized(const char* why, const std::string& authenticate)
{
    // Answers 401 with a SOAP fault. authenticate carries a Digest challenge, or stays empty for
    // WS-Security.
    camera_.CountOnvif("refused");
    return {401, Fault("s:Sender", "ter:NotAuthorized", why), authenticate};
}

OnvifService::Reply OnvifService::CheckToken(const SoapMessage& message)
{
    std::string user;
    std::string password;
    Login(user, password);
    UsernameToken token = FindUsernameToken(message);
    // The client may go by the camera's clock (as it read it) or by its own.
    TokenCheck check = CheckUsernameToken(token, user, password, camera_.Clock(), fleet_.onvifClockSkewS);
    if (camera_.Config().refuseLogin && check == TokenCheck::Ok)
        check = TokenCheck::Refused;
    // A token judged stale against the camera's simulated clock gets a second check against the
    // host clock, and that result decides.
    if (check == TokenCheck::Stale)
        check = CheckUsernameToken(token, user, password, std::time(nullptr), fleet_.onvifClockSkewS);
    if (check == TokenCheck::Ok)
        return {200, {}, {}};
    return NotAuthorized(check == TokenCheck::Missing     ? "authentication required"
                         : check == TokenCheck::PlainText ? "clear-text passwords are not accepted"
                         : check == TokenCheck::Stale     ? "the token's creation time is too far off"
                                                          : "user name or password wrong",
                         {});
}

OnvifService::Reply OnvifService::Handle(std::string_view request)
{
    HttpRequest http;
    // Body only, with no method, target or Authorization, so on a Digest camera only the open
    // actions get past authentication.
    http.body = request;
    return Handle(http);
}

OnvifService::Reply OnvifService::Handle(const HttpRequest& http)
{
    SoapMessage message;
    std::string error;
    // The body is parsed before authentication only to learn the action and whether it is open.
    // Parse errors are reported after the Digest check.
    const bool parsed = message.Parse(http.body, error);
    const std::string action = parsed ? message.Action() : std::string();
    const bool open = parsed && OpenActions().count(action) != 0;
    if (digest_) {
        // HTTP Digest before the body: a client's first, empty POST only fetches the challenge.
        std::string user;
        std::string password;
        Login(user, password);
        // The Digest check runs even for open actions, whose result is then ignored, and before
        // any parse error. An empty or unparsable first POST without credentials therefore gets a
        // 401 with a challenge rather than a fault.
        OnvifDigest::Check check = digest_->Verify(http.authorization, http.method, http.target, user, password);
        if (camera_.Config().refuseLogin && check == OnvifDigest::Check::Ok)
            check = OnvifDigest::Check::Refused;
        if (check != OnvifDigest::Check::Ok && !open) {
            return NotAuthorized(check == OnvifDigest::Check::Missing ? "HTTP Digest authentication required"
                                 : check == OnvifDigest::Check::Stale ? "the Digest nonce expired"
                                                                      : "user name or password wrong",
                                 digest_->Challenge(check == OnvifDigest::Check::Stale));
        }
    }
    if (!parsed)
        return SenderFault("ter:WellFormed", error);
    if (action.empty())
        return SenderFault("ter:WellFormed", "empty SOAP body");
    // WS-Security is checked only when Digest is off; a camera demanding Digest does not also look
    // for a UsernameToken.
    if (!digest_ && !open) {
        Reply refused = CheckToken(message);
        if (refused.status != 200)
            return refused;
    }
    Reply reply = Answer(message);
    // Only successful answers are counted under the action's name. Faults are not counted, and
    // refusals were already counted in NotAuthorized.
    if (reply.status == 200)
        camera_.CountOnvif(action);
    return reply;
}

OnvifService::Reply OnvifService::Answer(const SoapMessage& message)
{
    Request r;
    r.action = message.Action();
    r.payload = message.Payload();
    const auto& handlers = Handlers();
    auto it = handlers.find(r.action);
    // An action with no handler is a Receiver fault (500), not a client error.
    if (it == handlers.end())
        return ReceiverFault("ter:ActionNotSupported", "camsim does not answer " + r.action);
    // Calls the member through its pointer on this object.
    return (this->*(it->second))(r);
}

bool OnvifService::TwoChannels() const
{
    // A device type containing "2CHN" has a second channel, which doubles the profiles and video
    // sources.
    return camera_.Config().deviceType.find("2CHN") != std::string::npos;
}

std::vector<std::string> OnvifService::Profiles() const
{
    std::vector<std::string> profiles = {"ch0_main", "ch0_sub"};
    if (TwoChannels()) {
        profiles.push_back("ch1_main");
        profiles.push_back("ch1_sub");
    }
    return profiles;
}

void OnvifService::ProfileXml(XmlWriter& w, const std::string& token, const char* element) const
{
    // Tokens: ch<channel>_<main|sub>, as the RTSP paths.
    const std::string channel = token.substr(2, 1);
    w.Open(element).Attr("token", token).Attr("fixed", "true").Leaf("tt:Name", token);
    w.Open("tt:VideoSourceConfiguration")
        .Attr("token", "vsc" + channel)
        .Leaf("tt:Name", "vsc" + channel)
        .Leaf("tt:UseCount", 2)
        .Leaf("tt:SourceToken", "vs" + channel)
        .Open("tt:Bounds")
        .Attr("x", 0)
        .Attr("y", 0)
        .Attr("width", fleet_.width)
        .Attr("height", fleet_.height)
        .Close()
        .Close();
    // GovLength of twice fps puts a key frame every two seconds, 50 at 25 fps. The element stays
    // open after its H264 child closes, so the multicast block and session timeout below go inside
    // it before the Close that ends it.
    w.Open("tt:VideoEncoderConfiguration")
        .Attr("token", "vec_" + token)
        .Leaf("tt:Name", "vec_" + token)
        .Leaf("tt:UseCount", 1)
        .Leaf("tt:Encoding", "H264")
        .Open("tt:Resolution")
        .Leaf("tt:Width", fleet_.width)
        .Leaf("tt:Height", fleet_.height)
        .Close()
        .Leaf("tt:Quality", 5)
        .Open("tt:RateControl")
        .Leaf("tt:FrameRateLimit", fleet_.fps)
        .Leaf("tt:EncodingInterval", 1)
        .Leaf("tt:BitrateLimit", 512)
        .Close()
        .Open("tt:H264")
        .Leaf("tt:GovLength", 2LL * fleet_.fps)
        .Leaf("tt:H264Profile", "Baseline")
        .Close();
    MulticastXml(w);
    w.Leaf("tt:SessionTimeout", "PT60S").Close();
    // The audio configuration appears only when the camera has audio, with the same multicast and
    // timeout tail.
    if (camera_.Config().audio) {
        w.Open("tt:AudioEncoderConfiguration")
            .Attr("token", "aec0")
            .Leaf("tt:Name", "aec0")
            .Leaf("tt:UseCount", 1)
            .Leaf("tt:Encoding", "G711")
            .Leaf("tt:Bitrate", 64)
            .Leaf("tt:SampleRate", 8);
        MulticastXml(w);
        w.Leaf("tt:SessionTimeout", "PT60S").Close();
    }
    // Every profile carries the one PTZ configuration, ptz0.
    PtzConfigurationXml(w, "tt:PTZConfiguration");
    w.Close();
}

void OnvifService::PtzConfigurationXml(XmlWriter& w, const char* element)
{
    w.Open(element)
        .Attr("token", "ptz0")
        .Leaf("tt:Name", "ptz0")
        .Leaf("tt:UseCount", 2)
        .Leaf("tt:NodeToken", "ptznode0")
        .Leaf("tt:DefaultContinuousPanTiltVelocitySpace", kPanTiltVelocity)
        .Leaf("tt:DefaultContinuousZoomVelocitySpace", kZoomVelocity)
        .Leaf("tt:DefaultPTZTimeout", "PT5S")
        .Close();
}

void OnvifService::PtzNodeXml(XmlWriter& w, const char* element)
{
    // A single node, ptznode0, offering only continuous velocity spaces from -1 to 1 on each axis.
    w.Open(element).Attr("token", "ptznode0").Leaf("tt:Name", "ptznode0").Open("tt:SupportedPTZSpaces");
    w.Open("tt:ContinuousPanTiltVelocitySpace").Leaf("tt:URI", kPanTiltVelocity);
    RangeXml(w, "tt:XRange", -1, 1);
    RangeXml(w, "tt:YRange", -1, 1);
    w.Close().Open("tt:ContinuousZoomVelocitySpace").Leaf("tt:URI", kZoomVelocity);
    RangeXml(w, "tt:XRange", -1, 1);
    // The two Closes end the zoom space and the spaces list, and the final Close ends the node.
    w.Close().Close().Leaf("tt:MaximumNumberOfPresets", 255).Leaf("tt:HomeSupported", "false").Close();
}

// ---- device service -----------------------------------------------------------------------

OnvifService::Reply OnvifService::GetSystemDateAndTime(const Request&)
{
    // Reads the camera's simulated clock, which SetSystemDateAndTime can move away from the
    // host's.
    const std::time_t now = camera_.Clock();
    XmlWriter w;
    w.Open("tds:GetSystemDateAndTimeResponse")
        .Open("tds:SystemDateAndTime")
        .Leaf("tt:DateTimeType", "Manual")
        .Leaf("tt:DaylightSavings", "false")
        .Open("tt:TimeZone")
        .Leaf("tt:TZ", "CST-8")
        .Close();
    DateTimeXml(w, "tt:UTCDateTime", now);
    // Local time is UTC plus eight hours, matching the POSIX zone CST-8, whose sign is inverted.
    DateTimeXml(w, "tt:LocalDateTime", now + 8L * 3600);
    return Ok(w);
}

OnvifService::Reply OnvifService::SetSystemDateAndTime(const Request& r)
{
    const std::string type = ChildText(r.payload, "DateTimeType");
    const TiXmlElement* utc = Child(r.payload, "UTCDateTime");
    // NTP without an explicit time resets the clock to the host's time.
    if (type == "NTP" && utc == nullptr) {
        camera_.SetClock(std::time(nullptr));
        return Done("tds:SetSystemDateAndTimeResponse");
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const TiXmlElement* date = Child(utc, "Date");
    const TiXmlElement* time = Child(utc, "Time");
    // Each of the six fields must be present and an integer. ReadInt's bound keeps them short
    // enough for the 64-byte text below.
    if (!ReadInt(ChildText(date, "Year"), year) || !ReadInt(ChildText(date, "Month"), month) ||
        !ReadInt(ChildText(date, "Day"), day) || !ReadInt(ChildText(time, "Hour"), hour) ||
        !ReadInt(ChildText(time, "Minute"), minute) || !ReadInt(ChildText(time, "Second"), second))
        return SenderFault("ter:InvalidArgVal", "UTCDateTime missing or not a time");
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day, hour, minute, second);
    std::time_t t = 0;
    // ParseUtc decides whether the assembled text is a valid time, and the year must also fall
    // within 1970..2200.
    if (!ParseUtc(text, t) || year < 1970 || year > 2200)
        return SenderFault("ter:InvalidArgVal", "not a valid date and time");
    camera_.SetClock(t);
    return Done("tds:SetSystemDateAndTimeResponse");
}

OnvifService::Reply OnvifService::GetDeviceInformation(const Request&)
{
    const SimCameraConfig& c = camera_.Config();
    XmlWriter w;
    // The device type serves as both model and hardware id.
    w.Open("tds:GetDeviceInformationResponse")
        .Leaf("tds:Manufacturer", c.manufacturer)
        .Leaf("tds:Model", c.deviceType)
        .Leaf("tds:FirmwareVersion", c.firmware)
        .Leaf("tds:SerialNumber", c.serial)
        .Leaf("tds:HardwareId", c.deviceType);
    return Ok(w);
}

OnvifService::Reply OnvifService::GetHostname(const Request&)
{
    XmlWriter w;
    // The serial number doubles as the host name, reported as not from DHCP.
    w.Open("tds:GetHostnameResponse")
        .Open("tds:HostnameInformation")
        .Leaf("tt:FromDHCP", "false")
        .Leaf("tt:Name", camera_.Config().serial);
    return Ok(w);
}

OnvifService::Reply OnvifService::GetScopes(const Request&)
{
    XmlWriter w;
    w.Open("tds:GetScopesResponse");
    const std::string scopes = Scopes();
    size_t pos = 0;
    // Splits Scopes() at each space into one Fixed scope item per URI.
    while (pos < scopes.size()) {
        size_t end = scopes.find(' ', pos);
        if (end == std::string::npos)
            end = scopes.size();
        w.Open("tds:Scopes").Leaf("tt:ScopeDef", "Fixed").Leaf("tt:ScopeItem", scopes.substr(pos, end - pos)).Close();
        pos = end + 1;
    }
    return Ok(w);
}

OnvifService::Reply OnvifService::GetNetworkInterfaces(const Request&)
{
    const SimCameraConfig& c = camera_.Config();
    // The prefix comes from the camera's current netmask, so it reflects earlier moves.
    const int prefix = PrefixOf(camera_.Netmask());
    XmlWriter w;
    w.Open("tds:GetNetworkInterfacesResponse")
        .Open("tds:NetworkInterfaces")
        .Attr("token", "eth0")
        .Leaf("tt:Enabled", "true")
        .Open("tt:Info")
        .Leaf("tt:Name", "eth0")
        .Leaf("tt:HwAddress", c.mac)
        .Leaf("tt:MTU", 1500)
        .Close()
        .Open("tt:IPv4")
        .Leaf("tt:Enabled", "true")
        .Open("tt:Config");
    // The config's dhcp flag decides whether the address is reported under FromDHCP or Manual. It
    // is the current address either way.
    if (c.dhcp) {
        w.Leaf("tt:DHCP", "true").Open("tt:FromDHCP").Leaf("tt:Address", camera_.Ip()).Leaf("tt:PrefixLength", prefix);
        w.Close();
    } else {
        w.Open("tt:Manual").Leaf("tt:Address", camera_.Ip()).Leaf("tt:PrefixLength", prefix).Close();
        w.Leaf("tt:DHCP", "false");
    }
    return Ok(w);
}

OnvifService::Reply OnvifService::SetNetworkInterfaces(const Request& r)
{
    const TiXmlElement* v4 = Path(r.payload, "NetworkInterface/IPv4");
    if (v4 == nullptr)
        return SenderFault("ter:InvalidArgVal", "no IPv4 settings");
    // Only static addressing can be set; asking for DHCP is a Sender fault.
    if (ChildText(v4, "DHCP") == "true")
        return SenderFault("ter:InvalidArgVal", "DHCP is not available on this camera");
    const TiXmlElement* manual = Child(v4, "Manual");
    const std::string ip = ChildText(manual, "Address");
    // An absent PrefixLength keeps the current prefix; a given one must be 1..32.
    int prefix = PrefixOf(camera_.Netmask());
    const std::string prefixText = ChildText(manual, "PrefixLength");
    if (!IsIpv4(ip) || (!prefixText.empty() && (!ReadInt(prefixText, prefix) || prefix < 1 || prefix > 32)))
        return SenderFault("ter:InvalidArgVal", "not an IPv4 address and prefix length");
    if (effects_.move)
        effects_.move(ip, NetmaskOf(prefix));
    XmlWriter w;
    w.Open("tds:SetNetworkInterfacesResponse").Leaf("tds:RebootNeeded", "false");
    return Ok(w);
}

OnvifService::Reply OnvifService::GetNetworkDefaultGateway(const Request&)
{
    XmlWriter w;
    w.Open("tds:GetNetworkDefaultGatewayResponse").Open("tds:NetworkGateway").Leaf("tt:IPv4Address", camera_.Gateway());
    return Ok(w);
}

OnvifService::Reply OnvifService::SetNetworkDefaultGateway(const Request& r)
{
    const std::string gateway = ChildText(r.payload, "IPv4Address");
    if (!IsIpv4(gateway))
        return SenderFault("ter:InvalidArgVal", "not an IPv4 gateway");
    // Only the gateway is stored; the camera's address and netmask stay as they are.
    camera_.SetGateway(gateway);
    return Done("tds:SetNetworkDefaultGatewayResponse");
}

OnvifService::Reply OnvifService::GetCapabilities(const Request&)
{
    XmlWriter w;
    w.Open("tds:GetCapabilitiesResponse")
        .Open("tds:Capabilities")
        .Open("tt:Device")
        .Leaf("tt:XAddr", DeviceUrl())
        .Open("tt:Network");
    // Network and system features the camera does not offer are all reported false.
    for (const char* off : {"tt:IPFilter", "tt:ZeroConfiguration", "tt:IPVersion6", "tt:DynDNS"})
        w.Leaf(off, "false");
    w.Close().Open("tt:System");
    for (const char* off : {"tt:DiscoveryResolve", "tt:DiscoveryBye", "tt:RemoteDiscovery", "tt:SystemBackup",
                            "tt:SystemLogging", "tt:FirmwareUpgrade"})
        w.Leaf(off, "false");
    // The three Closes end SupportedVersions, System and Device.
    w.Open("tt:SupportedVersions").Leaf("tt:Major", 2).Leaf("tt:Minor", 0).Close().Close().Close();
    w.Open("tt:Imaging").Leaf("tt:XAddr", ServiceUrl("imaging_service")).Close();
    w.Open("tt:Media")
        .Leaf("tt:XAddr", ServiceUrl("media_service"))
        .Open("tt:StreamingCapabilities")
        .Leaf("tt:RTPMulticast", "false")
        .Leaf("tt:RTP_TCP", "true")
        .Leaf("tt:RTP_RTSP_TCP", "true")
        .Close()
        .Close();
    w.Open("tt:PTZ").Leaf("tt:XAddr", ServiceUrl("ptz_service")).Close();
    return Ok(w);
}

OnvifService::Reply OnvifService::GetServices(const Request&)
{
    XmlWriter w;
    w.Open("tds:GetServicesResponse");
    // Each of the four services is listed with its namespace, its URL on this camera and version
    // 2.0.
    for (auto [ns, path] : {std::pair{kNsDevice, "device_service"}, std::pair{kNsMedia, "media_service"},
                            std::pair{kNsImaging, "imaging_service"}, std::pair{kNsPtz, "ptz_service"}}) {
        w.Open("tds:Service")
            .Leaf("tds:Namespace", ns)
            .Leaf("tds:XAddr", ServiceUrl(path))
            .Open("tds:Version")
            .Leaf("tt:Major", 2)
            .Leaf("tt:Minor", 0)
            .Close()
            .Close();
    }
    return Ok(w);
}

OnvifService::Reply OnvifService::SystemReboot(const Request&)
{
    camera_.LogControl("reboot");
    // The reply is built after the reboot callback returns; what a reboot does is left to that
    // callback.
    if (effects_.reboot)
        effects_.reboot();
    XmlWriter w;
    w.Open("tds:SystemRebootResponse").Leaf("tds:Message", "Rebooting");
    return Ok(w);
}

// ---- media --------------------------------------------------------------------------------

OnvifService::Reply OnvifService::GetProfiles(const Request&)
{
    XmlWriter w;
    w.Open("trt:GetProfilesResponse");
    for (const auto& p : Profiles())
        ProfileXml(w, p, "trt:Profiles");
    return Ok(w);
}

OnvifService::Reply OnvifService::GetProfile(const Request& r)
{
    const std::string token = ChildText(r.payload, "ProfileToken");
    const auto profiles = Profiles();
    // Only tokens from Profiles() are accepted, so a ch1 token on a one-channel camera is
    // NoProfile.
    if (std::find(profiles.begin(), profiles.end(), token) == profiles.end())
        return SenderFault("ter:NoProfile", "no profile " + token);
    XmlWriter w;
    w.Open("trt:GetProfileResponse");
    ProfileXml(w, token, "trt:Profile");
    return Ok(w);
}

OnvifService::Reply OnvifService::GetVideoSources(const Request&)
{
    XmlWriter w;
    w.Open("trt:GetVideoSourcesResponse");
    for (int ch = 0; ch < (TwoChannels() ? 2 : 1); ++ch) {
        w.Open("trt:VideoSources")
            .Attr("token", "vs" + std::to_string(ch))
            .Leaf("tt:Framerate", fleet_.fps)
            .Open("tt:Resolution")
            .Leaf("tt:Width", fleet_.width)
            .Leaf("tt:Height", fleet_.height)
            .Close()
            .Close();
    }
    return Ok(w);
}

OnvifService::Reply OnvifService::GetStreamUri(const Request& r)
{
    const std::string token = ChildText(r.payload, "ProfileToken");
    const auto profiles = Profiles();
    if (std::find(profiles.begin(), profiles.end(), token) == profiles.end())
        return SenderFault("ter:NoProfile", "no profile " + token);
    const SimCameraConfig& c = camera_.Config();
    // onvifStreamHost, when set, replaces the camera's address in the RTSP URI.
    const std::string host = c.onvifStreamHost.empty() ? camera_.Ip() : c.onvifStreamHost;
    const std::string uri =
        "rtsp://" + host + ":" + std::to_string(fleet_.rtspPort) + "/" + token.substr(0, 3) + "/" + token.substr(4);
    XmlWriter w;
    w.Open("trt:GetStreamUriResponse")
        .Open("trt:MediaUri")
        .Leaf("tt:Uri", uri)
        .Leaf("tt:InvalidAfterConnect", "false")
        .Leaf("tt:InvalidAfterReboot", "false")
        .Leaf("tt:Timeout", "PT0S");
    return Ok(w);
}

// ---- imaging ------------------------------------------------------------------------------

OnvifService::Reply OnvifService::GetImagingSettings(const Request&)
{
    const IpcVideoCaptureCfg v = camera_.VideoCapture();
    // Modes outside 0..2 are reported as AUTO.
    const int mode = v.irCutMode >= 0 && v.irCutMode <= 2 ? v.irCutMode : 2;
    XmlWriter w;
    w.Open("timg:GetImagingSettingsResponse")
        .Open("timg:ImagingSettings")
        .Leaf("tt:Brightness", v.brightness)
        .Leaf("tt:ColorSaturation", v.saturation)
        .Leaf("tt:Contrast", v.contrast)
        .Leaf("tt:IrCutFilter", kIrCutNames[mode])
        .Leaf("tt:Sharpness", v.sharpness);
    return Ok(w);
}

OnvifService::Reply OnvifService::SetImagingSettings(const Request& r)
{
    const TiXmlElement* s = Child(r.payload, "ImagingSettings");
    if (s == nullptr)
        return SenderFault("ter:InvalidArgVal", "no ImagingSettings");
    // Changes go to a copy that is stored only at the end, so a fault on any field leaves the
    // camera's settings unchanged.
    IpcVideoCaptureCfg v = camera_.VideoCapture();
    const std::string ir = ChildText(s, "IrCutFilter");
    if (!ir.empty()) {
        const auto* name = std::find(std::begin(kIrCutNames), std::end(kIrCutNames), ir);
        if (name == std::end(kIrCutNames))
            return SenderFault("ter:InvalidArgVal", "IrCutFilter must be ON, OFF or AUTO");
        // The mode is the name's position in the list: ON 0, OFF 1, AUTO 2.
        v.irCutMode = static_cast<int>(name - std::begin(kIrCutNames));
    }
    for (auto [name, field] : {std::pair{"Brightness", &v.brightness}, std::pair{"Contrast", &v.contrast},
                               std::pair{"ColorSaturation", &v.saturation}, std::pair{"Sharpness", &v.sharpness}}) {
        const std::string text = ChildText(s, name);
        if (text.empty())
            continue;
        double value = 0;
        // Each given value must be within 0..100 and is rounded half away from zero, so 49.5
        // becomes 50. Absent fields keep their value.
        if (!ReadFloat(text, value) || value < 0 || value > 100)
            return SenderFault("ter:InvalidArgVal", std::string(name) + " out of 0..100");
        *field = static_cast<int>(std::lround(value));
    }
    camera_.SetVideoCapture(v);
    return Done("timg:SetImagingSettingsResponse");
}

OnvifService::Reply OnvifService::GetOptions(const Request&)
{
    XmlWriter w;
    w.Open("timg:GetOptionsResponse").Open("timg:ImagingOptions");
    // These ranges and modes match what SetImagingSettings accepts.
    RangeXml(w, "tt:Brightness", 0, 100);
    RangeXml(w, "tt:ColorSaturation", 0, 100);
    RangeXml(w, "tt:Contrast", 0, 100);
    for (const char* mode : kIrCutNames)
        w.Leaf("tt:IrCutFilterModes", mode);
    RangeXml(w, "tt:Sharpness", 0, 100);
    return Ok(w);
}

// ---- PTZ ----------------------------------------------------------------------------------

OnvifService::Reply OnvifService::GetNodes(const Request&)
{
    XmlWriter w;
    w.Open("tptz:GetNodesResponse");
    PtzNodeXml(w, "tptz:PTZNode");
    return Ok(w);
}

OnvifService::Reply OnvifService::GetNode(const Request& r)
{
    // Only the one node token is known.
    if (ChildText(r.payload, "NodeToken") != "ptznode0")
        return SenderFault("ter:NoEntity", "no such PTZ node");
    XmlWriter w;
    w.Open("tptz:GetNodeResponse");
    PtzNodeXml(w, "tptz:PTZNode");
    return Ok(w);
}

OnvifService::Reply OnvifService::GetConfigurations(const Request& r)
{
    // GetConfigurations and GetConfiguration: the one configuration either way.
    XmlWriter w;
    w.Open("tptz:" + r.action + "Response");
    PtzConfigurationXml(w, "tptz:PTZConfiguration");
    return Ok(w);
}

OnvifService::Reply OnvifService::ContinuousMove(const Request& r)
{
    const TiXmlElement* velocity = Child(r.payload, "Velocity");
    const TiXmlElement* panTilt = Child(velocity, "PanTilt");
    const TiXmlElement* zoom = Child(velocity, "Zoom");
    double x = 0;
    double y = 0;
    double z = 0;
    // Velocity must be present. PanTilt, if given, needs both x and y, and Zoom needs x; an absent
    // part counts as zero.
    bool ok = velocity != nullptr;
    if (panTilt)
        ok = ok && ReadFloat(AttrByLocalName(panTilt, "x"), x) && ReadFloat(AttrByLocalName(panTilt, "y"), y);
    if (zoom)
        ok = ok && ReadFloat(AttrByLocalName(zoom, "x"), z);
    if (!ok || std::fabs(x) > 1 || std::fabs(y) > 1 || std::fabs(z) > 1)
        return SenderFault("ter:InvalidArgVal", "velocity must be within -1..1");
    // The native movement with the same direction; pan and tilt speeds 1..10.
    int command = 0;
    // Each speed falls back on the other axis when its own is zero, so a pure pan at 0.5 sends
    // 5,5. x 0.5 with y -0.2 sends DOWN_RIGHT with 5,2.
    int s1 = SpeedOf(x != 0 ? x : y);
    int s2 = SpeedOf(y != 0 ? y : x);
    // Zoom counts only when pan and tilt are both zero, and all three at zero is a stop with
    // speeds 0,0.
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
    // Only logs the native command the move maps to; no position is kept.
    camera_.LogControl("ptz command=" + std::to_string(command) + " speed=" + std::to_string(s1) + "," +
                       std::to_string(s2));
    return Done("tptz:ContinuousMoveResponse");
}

OnvifService::Reply OnvifService::Stop(const Request&)
{
    // Logs a stop whatever the request asks to stop.
    camera_.LogControl("ptz command=" + std::to_string(TQ_PTZ_STOP) + " speed=0,0");
    return Done("tptz:StopResponse");
}

OnvifService::Reply OnvifService::GetPresets(const Request&)
{
    XmlWriter w;
    w.Open("tptz:GetPresetsResponse");
    // Lists the camera's preset tokens, each named "preset " followed by its token.
    for (const auto& p : camera_.Presets())
        w.Open("tptz:Preset").Attr("token", p).Leaf("tt:Name", "preset " + p).Close();
    return Ok(w);
}

OnvifService::Reply OnvifService::GotoPreset(const Request& r)
{
    const std::string token = ChildText(r.payload, "PresetToken");
    // An unknown token is a NoToken fault; a known one is only logged.
    if (!camera_.HasPreset(token))
        return SenderFault("ter:NoToken", "no preset " + token);
    camera_.LogControl("preset operation=" + std::to_string(TQ_PRESET_GOTO) + " preset=" + token);
    return Done("tptz:GotoPresetResponse");
}

OnvifService::Reply OnvifService::SetPreset(const Request& r)
{
    const std::string token = ChildText(r.payload, "PresetToken");
    if (token.size() > 64)
        return SenderFault("ter:InvalidArgVal", "preset token too long");
    // The camera picks the token it stores, and the reply returns that token. If the camera does
    // not then hold it, there was no room.
    const std::string set = camera_.SetPreset(token);
    if (!camera_.HasPreset(set))
        return ReceiverFault("ter:TooManyPresets", "no room for another preset");
    camera_.LogControl("preset set preset=" + set);
    XmlWriter w;
    w.Open("tptz:SetPresetResponse").Leaf("tptz:PresetToken", set);
    return Ok(w);
}
