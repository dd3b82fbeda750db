/*
 * Keeps one simulated camera's changeable state behind one mutex and turns it into protocol
 * answers. That state covers the address, nonce, factory flag, audio and video settings, clock
 * offset, presets and counters. The public methods lock mutex_ for their work; CredentialsMatch
 * and LanXml take no lock and are only called from methods that already hold it. A search answer
 * carries the current nonce_; OpenFactory and CheckModify check digests against it and replace it
 * on success, while CheckLogin checks against the nonce its caller hands in. Answer counts and
 * dispatches each request and returns XML whose Result attribute matches the result code it sets.
 */
#include "tools/camsim/SimCamera.h"

#include "camlib/netsdk/CamDigest.h"
#include "camlib/netsdk/CamProtocol.h"
#include "camlib/netsdk/CamRecords.h"
#include "camlib/netsdk/XmlElementWriter.h"
#include "sdk/TqNetSdkCodes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

// Success answer for the setters and the commands that only acknowledge; Answer returns it with
// result left at kResultOk.
const std::string kOk = "<RESPONSE_PARAM Result=\"0\" />";

// True only for dotted IPv4 text: inet_pton returns 1 on success and 0 for anything it cannot
// parse, so host names, IPv6 text and an empty string all fail.
bool IsIpv4(const std::string& ip)
{
    in_addr a{};
    return inet_pton(AF_INET, ip.c_str(), &a) == 1;
}

} // namespace

// The address starts from the configuration and is changed later by SetAddress and SetGateway. The
// two countdowns start at the configured numbers of empty Wi-Fi scans and ICCID-less 4G answers.
SimCamera::SimCamera(const SimCameraConfig& config, const CamSimConfig& fleet, int index)
    : config_(config), fleet_(fleet), index_(index), ip_(config.ip), netmask_(config.netmask), gateway_(config.gateway),
      nonce_(camdigest::NewNonce()), scansLeftEmpty_(config.emptyScans), iccidLeftEmpty_(config.noIccidAnswers)
{
    // Fixed audio defaults; only the enabled flag follows the configuration, and a parsed
    // SET_AUDIO_CONFIG replaces the whole record.
    audio_.encodeType = 0;
    audio_.sampleRate = 8000;
    audio_.bitWidth = 16;
    audio_.soundChannels = 1;
    audio_.inputVolume = 80;
    audio_.outputVolume = 80;
    audio_.enabled = config.audio ? 1 : 0;
    // Picture settings start at 50 each; only the IR-cut mode comes from the configuration.
    video_.brightness = 50;
    video_.contrast = 50;
    video_.saturation = 50;
    video_.sharpness = 50;
    video_.powerFrequency = 50;
    video_.irCutMode = config.irCutMode;
    presets_ = config.presets;
}

std::string SimCamera::Ip() const
{
    std::lock_guard lock(mutex_);
    return ip_;
}

void SimCamera::SetAddress(const std::string& ip, const std::string& netmask, const std::string& gateway)
{
    std::lock_guard lock(mutex_);
    ip_ = ip;
    if (!netmask.empty())
        netmask_ = netmask;
    if (!gateway.empty())
        gateway_ = gateway;
}

bool SimCamera::FactoryOpen() const
{
    std::lock_guard lock(mutex_);
    return factoryOpen_;
}

std::string SimCamera::Nonce() const
{
    std::lock_guard lock(mutex_);
    return nonce_;
}

// Built under the lock so that the address, factory flag and nonce in one answer belong together.
// The nonce placed here is the one a later OpenFactory or CheckModify digest must be made with.
// The HTTP port is fixed at 80; the stream and control ports come from the fleet.
std::string SimCamera::SearchAnswer() const
{
    std::lock_guard lock(mutex_);
    IpcInfo info{};
    camrec::CopyText(info.serialNo, sizeof info.serialNo, config_.serial);
    camrec::CopyText(info.p2pId, sizeof info.p2pId, config_.p2pId);
    camrec::CopyText(info.deviceType, sizeof info.deviceType, config_.deviceType);
    camrec::CopyText(info.firmwareVersion, sizeof info.firmwareVersion, config_.firmware);
    camrec::CopyText(info.mac, sizeof info.mac, config_.mac);
    camrec::CopyText(info.uuid, sizeof info.uuid, config_.uuid);
    camrec::CopyText(info.userName, sizeof info.userName, config_.user);
    camrec::CopyText(info.password, sizeof info.password, config_.password);
    info.streamPort = fleet_.rtspPort;
    info.httpPort = 80;
    info.controlPort = fleet_.controlPort;
    info.addrMode = config_.dhcp ? 1 : 0;
    camrec::CopyText(info.ipAddr, sizeof info.ipAddr, ip_);
    camrec::CopyText(info.netmask, sizeof info.netmask, netmask_);
    camrec::CopyText(info.gateway, sizeof info.gateway, gateway_);
    camrec::CopyText(info.dns1, sizeof info.dns1, config_.dns1);
    camrec::CopyText(info.dns2, sizeof info.dns2, config_.dns2);
    info.factoryMode = factoryOpen_ ? 1 : 0;
    return camrec::IpcInfoToXml(info, nonce_);
}

bool SimCamera::CredentialsMatch(const std::string& nonce, const std::string& scope, const std::string& user,
                                 const std::string& digest) const
{
    // The camera's own login, or the fleet's default one when it has none. Factory operations
    // also take the default login: the line's station always uses it.
    bool own = !config_.user.empty() || !config_.password.empty();
    // Own login: the user must match, and the digest must equal the one made from this nonce and
    // scope with the configured password.
    if (own && user == config_.user &&
        camdigest::Equal(digest, camdigest::Make(nonce, scope, config_.user, config_.password)))
        return true;
    // With an own login, the default login is refused only for scope "login"; scopes such as
    // "modify:" accept it just as "factory:" does.
    if ((!own || scope != "login") && user == fleet_.defaultUser &&
        camdigest::Equal(digest, camdigest::Make(nonce, scope, fleet_.defaultUser, fleet_.defaultPassword)))
        return true;
    return false;
}

// The scope ties the digest to this camera's serial. A refusal leaves nonce_ and factoryOpen_
// unchanged. Success renews the nonce, so a digest made from the old one no longer matches.
uint32_t SimCamera::OpenFactory(const std::string& user, const std::string& digest)
{
    std::lock_guard lock(mutex_);
    if (!CredentialsMatch(nonce_, "factory:" + config_.serial, user, digest))
        return camproto::kResultRefused;
    factoryOpen_ = true;
    nonce_ = camdigest::NewNonce();
    return camproto::kResultOk;
}

// Only validates and does not change the address; SetAddress does that. The scope names both the
// serial and the new ip, so a digest made for one address is refused for another. A malformed ip
// is answered as a bad request before any credentials are checked.
uint32_t SimCamera::CheckModify(const std::string& ip, const std::string& user, const std::string& digest)
{
    std::lock_guard lock(mutex_);
    if (!IsIpv4(ip))
        return camproto::kResultBadRequest;
    if (!CredentialsMatch(nonce_, "modify:" + config_.serial + ":" + ip, user, digest))
        return camproto::kResultRefused;
    nonce_ = camdigest::NewNonce();
    return camproto::kResultOk;
}

// Checked against the caller's nonce, not nonce_, because each connection sends its own nonce in
// its greeting. refuseLogin refuses every login before any digest is computed.
bool SimCamera::CheckLogin(const std::string& nonce, const std::string& user, const std::string& digest) const
{
    if (config_.refuseLogin)
        return false;
    std::lock_guard lock(mutex_);
    return CredentialsMatch(nonce, "login", user, digest);
}

// Caller must hold mutex_, since this reads ip_, netmask_ and gateway_. It serves both
// GET_LAN_CONFIG and the answers sent after a login.
std::string SimCamera::LanXml() const
{
    IpcLanCfg lan{};
    camrec::CopyText(lan.mac, sizeof lan.mac, config_.mac);
    lan.dhcp = config_.dhcp ? 1 : 0;
    camrec::CopyText(lan.ipAddr, sizeof lan.ipAddr, ip_);
    camrec::CopyText(lan.netmask, sizeof lan.netmask, netmask_);
    camrec::CopyText(lan.gateway, sizeof lan.gateway, gateway_);
    camrec::CopyText(lan.dns1, sizeof lan.dns1, config_.dns1);
    camrec::CopyText(lan.dns2, sizeof lan.dns2, config_.dns2);
    return camrec::LanToXml(lan, "RESPONSE_PARAM");
}

// Every command is counted before dispatch, unsupported ones too. Each supported case returns from
// inside the switch. Only a SET whose XML fails to parse breaks out to the bad-request tail, and
// unknown commands get kResultUnsupported.
std::string SimCamera::Answer(uint32_t command, const std::string& request, uint32_t& result)
{
    std::lock_guard lock(mutex_);
    ++requests_[command];
    result = camproto::kResultOk;
    switch (command) {
    case TQ_CMD_GET_FIRMWARE_VERSION:
        return XmlElementWriter("RESPONSE_PARAM").Attr("FileSystemVersion", config_.firmware).Str();
    case TQ_CMD_GET_STORAGE: {
        std::string xml = "<RESPONSE_PARAM>";
        for (const auto& s : config_.storage) {
            xml += XmlElementWriter(s.name).Attr("Mounted", s.mounted).Attr("Total", s.total).Str();
        }
        return xml + "</RESPONSE_PARAM>";
    }
    case TQ_CMD_WIFI_SCAN: {
        // The countdown wins over configured access points. With emptyScans 2, scans one and two
        // answer ApCount 0 and the third lists every configured AP. With no APs configured every
        // scan is empty, and the countdown still runs down.
        bool empty = scansLeftEmpty_ > 0 || config_.accessPoints.empty();
        if (scansLeftEmpty_ > 0)
            --scansLeftEmpty_;
        if (empty)
            return "<RESPONSE_PARAM ApCount=\"0\" />";
        std::string xml = "<RESPONSE_PARAM ApCount=\"" + std::to_string(config_.accessPoints.size()) + "\">";
        for (const auto& ap : config_.accessPoints) {
            xml += XmlElementWriter("AP")
                       .Attr("Ssid", ap.ssid)
                       .Attr("Quality", ap.quality)
                       .Attr("SignalLevel", ap.signalLevel)
                       .Str();
        }
        return xml + "</RESPONSE_PARAM>";
    }
    case TQ_CMD_GET_4G_STATUS: {
        XmlElementWriter w("Network4GStatus");
        // Same pattern as the scan countdown: the first noIccidAnswers status answers carry an
        // empty ICCID and no IccidList, and later ones carry the configured values.
        if (iccidLeftEmpty_ > 0) {
            --iccidLeftEmpty_;
            w.Attr("ICCID", "").Attr("P2PID", config_.p2pId4g);
        } else {
            w.Attr("ICCID", config_.iccid).Attr("IccidList", config_.iccidList).Attr("P2PID", config_.p2pId4g);
        }
        return w.Str();
    }
    case TQ_CMD_GET_CAPABILITIES:
        return config_.capabilities;
    case TQ_CMD_GET_LAN_CONFIG:
        return LanXml();
    case TQ_CMD_GET_WIFI_CONFIG: {
        IpcWifiCfg wifi{};
        wifi.enabled = config_.wifiEnabled ? 1 : 0;
        camrec::CopyText(wifi.bitRate, sizeof wifi.bitRate, config_.wifiBitRate);
        camrec::CopyText(wifi.essid, sizeof wifi.essid, config_.wifiEssid);
        camrec::CopyText(wifi.region, sizeof wifi.region, config_.wifiRegion);
        wifi.channel = config_.wifiChannel;
        camrec::CopyText(wifi.mac, sizeof wifi.mac, config_.wifiMac);
        return camrec::WifiToXml(wifi, "RESPONSE_PARAM");
    }
    case TQ_CMD_GET_AUDIO_CONFIG:
        return camrec::AudioToXml(audio_, "RESPONSE_PARAM");
    case TQ_CMD_GET_VIDEO_CAPTURE_CONFIG:
        return camrec::VideoCaptureToXml(video_, "RESPONSE_PARAM");
    case TQ_CMD_SET_AUDIO_CONFIG: {
        IpcAudioCfg a{};
        // A nonzero return means the request did not parse; audio_ is left as it was and the break
        // produces a bad request.
        if (camrec::AudioFromXml(a, request, camrec::kRequestElement) != 0)
            break;
        audio_ = a;
        return kOk;
    }
    case TQ_CMD_SET_VIDEO_CAPTURE_CONFIG: {
        IpcVideoCaptureCfg v{};
        if (camrec::VideoCaptureFromXml(v, request, camrec::kRequestElement) != 0)
            break;
        video_ = v;
        return kOk;
    }
    case TQ_CMD_SET_TIME:
        // Only counted here; the clock offset changes only through SetClock.
        ++timeSettings_;
        return kOk;
    case TQ_CMD_AUDIO_TEST:
    case TQ_CMD_SENSOR:
        return kOk;
    default:
        result = camproto::kResultUnsupported;
        return "<RESPONSE_PARAM Result=\"3\" />";
    }
    // Reached only by a SET request whose XML failed to parse.
    result = camproto::kResultBadRequest;
    return "<RESPONSE_PARAM Result=\"2\" />";
}

// Capabilities first, then the LAN settings; SimConnection sends them in this order right after a
// successful login answer.
std::vector<std::pair<uint32_t, std::string>> SimCamera::AfterLoginAnswers()
{
    std::lock_guard lock(mutex_);
    return {{TQ_CMD_GET_CAPABILITIES, config_.capabilities}, {TQ_CMD_GET_LAN_CONFIG, LanXml()}};
}

void SimCamera::LogControl(const std::string& line)
{
    std::lock_guard lock(mutex_);
    // Keeps at most 10000 lines; later lines are dropped, not rotated.
    if (controlLog_.size() < 10000)
        controlLog_.push_back(line);
}

std::vector<std::string> SimCamera::ControlLog() const
{
    std::lock_guard lock(mutex_);
    return controlLog_;
}

long SimCamera::Requests(uint32_t command) const
{
    std::lock_guard lock(mutex_);
    auto it = requests_.find(command);
    return it == requests_.end() ? 0 : it->second;
}

IpcAudioCfg SimCamera::Audio() const
{
    std::lock_guard lock(mutex_);
    return audio_;
}

IpcVideoCaptureCfg SimCamera::VideoCapture() const
{
    std::lock_guard lock(mutex_);
    return video_;
}

void SimCamera::SetVideoCapture(const IpcVideoCaptureCfg& video)
{
    std::lock_guard lock(mutex_);
    video_ = video;
}

std::string SimCamera::Netmask() const
{
    std::lock_guard lock(mutex_);
    return netmask_;
}

std::string SimCamera::Gateway() const
{
    std::lock_guard lock(mutex_);
    return gateway_;
}

void SimCamera::SetGateway(const std::string& gateway)
{
    std::lock_guard lock(mutex_);
    gateway_ = gateway;
}

std::time_t SimCamera::Clock() const
{
    std::lock_guard lock(mutex_);
    // Host time plus the stored offset, so the camera clock keeps ticking with the host after it
    // is set.
    return std::time(nullptr) + clockOffset_;
}

void SimCamera::SetClock(std::time_t utc)
{
    std::lock_guard lock(mutex_);
    // Stores the difference, not the time: setting a clock 3600 s ahead of the host makes every
    // later Clock() return host time plus 3600. It also counts as a time setting, as SET_TIME
    // does.
    clockOffset_ = static_cast<long>(utc - std::time(nullptr));
    ++timeSettings_;
}

long SimCamera::TimeSettings() const
{
    std::lock_guard lock(mutex_);
    return timeSettings_;
}

std::vector<std::string> SimCamera::Presets() const
{
    std::lock_guard lock(mutex_);
    return presets_;
}

bool SimCamera::HasPreset(const std::string& token) const
{
    std::lock_guard lock(mutex_);
    return std::find(presets_.begin(), presets_.end(), token) != presets_.end();
}

std::string SimCamera::SetPreset(const std::string& token)
{
    std::lock_guard lock(mutex_);
    std::string t = token;
    // An empty token takes the smallest positive number not yet in use: with presets 1, 2 and 4
    // the loop tries 1, 2 and 3 and picks 3. A non-empty token is kept as given.
    for (int n = 1; t.empty(); ++n) {
        std::string candidate = std::to_string(n);
        if (std::find(presets_.begin(), presets_.end(), candidate) == presets_.end())
            t = candidate;
    }
    // A token that already exists is not added twice, and at 255 presets a new token is returned
    // but not stored.
    if (std::find(presets_.begin(), presets_.end(), t) == presets_.end() && presets_.size() < 255)
        presets_.push_back(t);
    return t;
}

void SimCamera::CountOnvif(const std::string& action)
{
    std::lock_guard lock(mutex_);
    // Counts at most 256 distinct actions; once that many are known, they still count and new ones
    // are ignored.
    if (onvifRequests_.size() < 256 || onvifRequests_.count(action))
        ++onvifRequests_[action];
}

long SimCamera::OnvifRequests(const std::string& action) const
{
    std::lock_guard lock(mutex_);
    auto it = onvifRequests_.find(action);
    return it == onvifRequests_.end() ? 0 : it->second;
}
