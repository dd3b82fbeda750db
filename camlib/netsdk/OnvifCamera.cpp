/*
 * Turns station requests into ONVIF device, PTZ, media and imaging calls, and turns camera answers
 * back into the library's records. ReadFacts and ChangeAddress drive a Client through a fixed
 * order of SOAP calls, each first syncing the client's clock so its signed calls carry the
 * camera's time. The remaining functions do no I/O: they build request bodies or map between the
 * station's numbers and ONVIF values. Profile, preset, interface and address strings pass through
 * onvif::Escape before they enter a body.
 */
#include "camlib/netsdk/OnvifCamera.h"

#include "camlib/netsdk/XmlElementWriter.h"
#include "sdk/TqNetSdkCodes.h"

#include <algorithm>
#include <cstdio>

namespace onvifc {

namespace {

// Formats a velocity component with two decimals, e.g. 0.5f gives "0.50" and -1.0f gives "-1.00".
std::string Num(float v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
    return buf;
}

} // namespace

// Clock sync and GetDeviceInformation must both succeed. The interface and gateway calls are best
// effort: if they fail, haveNet stays false or the gateway is left as it was. One reply object is
// reused for every call. The result is BadReply, even after successful calls, when the device
// information does not parse.
CallResult ReadFacts(Client& c, const Url& device, CameraFacts& out)
{
    if (CallResult r = c.SyncClock(device); r != CallResult::Ok)
        return r;
    onvif::SoapMessage reply;
    CallResult r = c.Call(device, "<tds:GetDeviceInformation/>", true, reply);
    if (r != CallResult::Ok)
        return r;
    out.haveInfo = ParseDeviceInformation(reply, out.info);
    if (c.Call(device, "<tds:GetNetworkInterfaces/>", true, reply) == CallResult::Ok)
        out.haveNet = ParseNetworkInterfaces(reply, out.net);
    if (c.Call(device, "<tds:GetNetworkDefaultGateway/>", true, reply) == CallResult::Ok)
        ParseDefaultGateway(reply, out.gateway);
    return out.haveInfo ? CallResult::Ok : CallResult::BadReply;
}

CallResult ChangeAddress(Client& c, const Url& device, const std::string& ip, const std::string& netmask,
                         const std::string& gateway)
{
    // The netmask is turned into a prefix length before any call, so a mask that PrefixLength
    // rejects fails as Fault without contacting the camera.
    const int prefix = PrefixLength(netmask);
    if (prefix < 0)
        return CallResult::Fault;
    if (CallResult r = c.SyncClock(device); r != CallResult::Ok)
        return r;
    onvif::SoapMessage reply;
    // The interface token has to be read first, because SetNetworkInterfaces must name the
    // interface it changes.
    CallResult r = c.Call(device, "<tds:GetNetworkInterfaces/>", true, reply);
    if (r != CallResult::Ok)
        return r;
    NetworkInterface ni;
    if (!ParseNetworkInterfaces(reply, ni))
        return CallResult::BadReply;
    // An empty gateway leaves the camera's gateway as it is. A failed gateway call returns before
    // the address is touched.
    if (!gateway.empty()) {
        r = c.Call(device,
                   "<tds:SetNetworkDefaultGateway><tds:IPv4Address>" + onvif::Escape(gateway) +
                       "</tds:IPv4Address></tds:SetNetworkDefaultGateway>",
                   true, reply);
        if (r != CallResult::Ok)
            return r;
    }
    r = c.Call(device,
               "<tds:SetNetworkInterfaces><tds:InterfaceToken>" + onvif::Escape(ni.token) +
                   "</tds:InterfaceToken><tds:NetworkInterface><tt:Enabled>true</tt:Enabled><tt:IPv4>"
                   "<tt:Enabled>true</tt:Enabled><tt:Manual><tt:Address>" +
                   onvif::Escape(ip) + "</tt:Address><tt:PrefixLength>" + std::to_string(prefix) +
                   "</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:IPv4></tds:NetworkInterface>"
                   "</tds:SetNetworkInterfaces>",
               true, reply);
    if (r != CallResult::Ok)
        return r;
    // reboot stays false when the answer does not parse, so only a camera that explicitly asks for
    // a reboot gets SystemReboot, and that call's result is ignored.
    bool reboot = false;
    if (ParseSetNetworkInterfaces(reply, reboot) && reboot) {
        // Its answer comes from the old address or not at all; either way the change was accepted.
        c.Call(device, "<tds:SystemReboot/>", true, reply);
    }
    return CallResult::Ok;
}

// Any text other than AUTO or OFF maps to 0, including ON, empty and unknown values.
int IrCutModeOf(const std::string& filter)
{
    if (filter == "AUTO")
        return 2;
    if (filter == "OFF")
        return 1;
    return 0;
}

// Inverse of IrCutModeOf for 0..2; any other mode number is sent as ON.
const char* IrCutFilterOf(int irCutMode)
{
    switch (irCutMode) {
    case 2:
        return "AUTO";
    case 1:
        return "OFF";
    default:
        return "ON";
    }
}

// Only the four imaging levels and the IR-cut mode are filled; every other field keeps its
// value-initialized zero.
IpcVideoCaptureCfg VideoCaptureOf(const ImagingSettings& s)
{
    IpcVideoCaptureCfg cfg{};
    cfg.brightness = s.brightness;
    cfg.contrast = s.contrast;
    cfg.saturation = s.saturation;
    cfg.sharpness = s.sharpness;
    cfg.irCutMode = IrCutModeOf(s.irCutFilter);
    return cfg;
}

bool VelocityOf(int command, int speed1, int speed2, Velocity& out)
{
    // The station's speeds run 1..10 (0: the camera's default); ONVIF's generic space is -1..1.
    auto scale = [](int speed) {
        // Examples: speed 5 gives 0.5, speed 10 gives 1.0, speed 1 gives 0.1, speed 15 is clamped
        // to 1.0, and 0 or any negative speed gives 0.5.
        return speed <= 0 ? 0.5f : std::clamp(static_cast<float>(speed) / 10.0f, 0.1f, 1.0f);
    };
    // speed1 drives pan and zoom, speed2 drives tilt; for example, UP_LEFT with speeds 5 and 10
    // gives pan -0.5 and tilt 1.0.
    const float p = scale(speed1);
    const float t = scale(speed2);
    Velocity v;
    switch (command) {
    case TQ_PTZ_UP:
        v.tilt = t;
        break;
    case TQ_PTZ_DOWN:
        v.tilt = -t;
        break;
    case TQ_PTZ_LEFT:
        v.pan = -p;
        break;
    case TQ_PTZ_RIGHT:
        v.pan = p;
        break;
    case TQ_PTZ_UP_LEFT:
        v.pan = -p;
        v.tilt = t;
        break;
    case TQ_PTZ_UP_RIGHT:
        v.pan = p;
        v.tilt = t;
        break;
    case TQ_PTZ_DOWN_LEFT:
        v.pan = -p;
        v.tilt = -t;
        break;
    case TQ_PTZ_DOWN_RIGHT:
        v.pan = p;
        v.tilt = -t;
        break;
    case TQ_PTZ_ZOOM_IN:
        v.zoom = p;
        break;
    case TQ_PTZ_ZOOM_OUT:
        v.zoom = -p;
        break;
    // Any other command leaves out unchanged and returns false.
    default:
        return false;
    }
    out = v;
    return true;
}

// gmtime_r breaks the UTC seconds into calendar fields. tm_year counts from 1900 and tm_mon from
// 0, hence the +1900 and +1 below. The template holds only integers, so it fits well within the
// 512-byte buffer.
std::string SetTimeBody(std::time_t utc)
{
    std::tm tm{};
    gmtime_r(&utc, &tm);
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType>"
                  "<tds:DaylightSavings>false</tds:DaylightSavings><tds:UTCDateTime>"
                  "<tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date>"
                  "<tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute><tt:Second>%d</tt:Second></tt:Time>"
                  "</tds:UTCDateTime></tds:SetSystemDateAndTime>",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string ContinuousMoveBody(const std::string& profile, const Velocity& v)
{
    std::string b =
        "<tptz:ContinuousMove><tptz:ProfileToken>" + onvif::Escape(profile) + "</tptz:ProfileToken><tptz:Velocity>";
    // Zero axes are left out, so a pure zoom sends no PanTilt element and a pan or tilt sends no
    // Zoom. A PanTilt always carries both x and y, e.g. RIGHT at speed 5 gives x="0.50" y="0.00".
    if (v.pan != 0 || v.tilt != 0)
        b += "<tt:PanTilt x=\"" + Num(v.pan) + "\" y=\"" + Num(v.tilt) + "\"/>";
    if (v.zoom != 0)
        b += "<tt:Zoom x=\"" + Num(v.zoom) + "\"/>";
    b += "</tptz:Velocity></tptz:ContinuousMove>";
    return b;
}

// Stops pan/tilt and zoom together, whichever of them was moving.
std::string StopBody(const std::string& profile)
{
    return "<tptz:Stop><tptz:ProfileToken>" + onvif::Escape(profile) +
           "</tptz:ProfileToken><tptz:PanTilt>true</tptz:PanTilt><tptz:Zoom>true</tptz:Zoom></tptz:Stop>";
}

std::string GotoPresetBody(const std::string& profile, const std::string& preset)
{
    return "<tptz:GotoPreset><tptz:ProfileToken>" + onvif::Escape(profile) + "</tptz:ProfileToken><tptz:PresetToken>" +
           onvif::Escape(preset) + "</tptz:PresetToken></tptz:GotoPreset>";
}

std::string GetPresetsBody(const std::string& profile)
{
    return "<tptz:GetPresets><tptz:ProfileToken>" + onvif::Escape(profile) + "</tptz:ProfileToken></tptz:GetPresets>";
}

// All tokens are compared before any name, so if one preset has token "3" and another is named
// "3", number 3 picks the first.
std::string PresetTokenFor(const std::vector<Preset>& presets, int number)
{
    const std::string text = std::to_string(number);
    for (const Preset& p : presets) {
        if (p.token == text)
            return p.token;
    }
    for (const Preset& p : presets) {
        if (p.name == text)
            return p.token;
    }
    return {};
}

// Count is the number of presets, followed by one PRESET element per preset in list order; e.g.
// two presets give Count="2" and two PRESET elements.
std::string PresetsXml(const std::vector<Preset>& presets)
{
    std::string xml = "<RESPONSE_PARAM Count=\"" + std::to_string(presets.size()) + "\">";
    for (const Preset& p : presets)
        xml += XmlElementWriter("PRESET").Attr("Token", p.token).Attr("Name", p.name).Str();
    return xml + "</RESPONSE_PARAM>";
}

// Requests an RTSP URI for unicast RTP on the given profile.
std::string GetStreamUriBody(const std::string& profile)
{
    return "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport>"
           "<tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>" +
           onvif::Escape(profile) + "</trt:ProfileToken></trt:GetStreamUri>";
}

// Sets only the IR-cut filter; ForcePersistence asks the camera to keep it across reboots.
std::string SetIrCutBody(const std::string& videoSource, const char* filter)
{
    return "<timg:SetImagingSettings><timg:VideoSourceToken>" + onvif::Escape(videoSource) +
           "</timg:VideoSourceToken><timg:ImagingSettings><tt:IrCutFilter>" + std::string(filter) +
           "</tt:IrCutFilter></timg:ImagingSettings><timg:ForcePersistence>true</timg:ForcePersistence>"
           "</timg:SetImagingSettings>";
}

} // namespace onvifc
