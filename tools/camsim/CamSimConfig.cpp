/*
 * Turns a camsim fleet file into a CamSimConfig, and generates fleets from a count and a first
 * address. LoadCamSimConfig reads the whole file, refuses anything over 4 MiB and hands the text
 * to ParseCamSimConfig. ParseCamSimConfig refuses deep nesting, checks for the <camsim> root,
 * reads the fleet attributes and then builds one SimCameraConfig per <camera>. Any attribute left
 * out keeps the default from the header's structs or the fallback given here. The result is built
 * in a local and moved into the caller's config only on success; on failure only error is set.
 */
#include "tools/camsim/CamSimConfig.h"

#include "xml/XmlGuard.h"

#include <tinyxml.h>

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// A missing attribute gives the fallback; an attribute that is present but empty gives the empty
// string.
std::string Attr(const TiXmlElement* e, const char* name, const std::string& fallback)
{
    const char* v = e->Attribute(name);
    return v ? std::string(v) : fallback;
}

// Text that ParseDecimalInt rejects falls back exactly like a missing attribute.
int IntAttr(const TiXmlElement* e, const char* name, int fallback)
{
    int v = fallback;
    const char* t = e->Attribute(name);
    if (t && ParseDecimalInt(t, v))
        return v;
    return fallback;
}

// Any non-zero integer is true: "2" gives true and "0" false, while "yes" is not an integer and so
// gives the fallback.
bool BoolAttr(const TiXmlElement* e, const char* name, bool fallback)
{
    return IntAttr(e, name, fallback ? 1 : 0) != 0;
}

std::string NthAddress(const std::string& first, int n)
{
    in_addr a{};
    if (inet_pton(AF_INET, first.c_str(), &a) != 1)
        return first;
    a.s_addr = htonl(ntohl(a.s_addr) + static_cast<uint32_t>(n));
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string GatewayOf(const std::string& ip)
{
    auto dot = ip.rfind('.');
    return dot == std::string::npos ? ip : ip.substr(0, dot) + ".1";
}

} // namespace

bool ParseCamSimConfig(const std::string& text, CamSimConfig& config, std::string& error)
{
    // Runs on the raw text before TinyXML builds a tree, so more than 16 levels are refused
    // without being parsed.
    if (XmlNestsDeeperThan(text, 16)) {
        error = "fleet file nests too deep";
        return false;
    }
    TiXmlDocument doc;
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    const TiXmlElement* root = doc.RootElement();
    // A parse error, an empty document and any other top element are all refused with the same
    // message.
    if (doc.Error() || root == nullptr || root->ValueStr() != "camsim") {
        error = "not a fleet file (top element <camsim>)";
        return false;
    }
    CamSimConfig c;
    // Port attributes are cast to 16 bits with no range check, so a value of 70000 becomes 4464.
    c.searchPort = static_cast<unsigned short>(IntAttr(root, "searchPort", c.searchPort));
    c.controlPort = static_cast<unsigned short>(IntAttr(root, "controlPort", c.controlPort));
    c.rtspPort = static_cast<unsigned short>(IntAttr(root, "rtspPort", c.rtspPort));
    c.defaultUser = Attr(root, "defaultUser", c.defaultUser);
    c.defaultPassword = Attr(root, "defaultPassword", c.defaultPassword);
    c.rebootMs = IntAttr(root, "rebootMs", c.rebootMs);
    c.applyAddressMs = IntAttr(root, "applyAddressMs", c.applyAddressMs);
    c.width = IntAttr(root, "width", c.width);
    c.height = IntAttr(root, "height", c.height);
    c.fps = IntAttr(root, "fps", c.fps);
    c.rtsp = BoolAttr(root, "rtsp", c.rtsp);
    c.onvifPort = static_cast<unsigned short>(IntAttr(root, "onvifPort", c.onvifPort));
    c.discoveryPort = static_cast<unsigned short>(IntAttr(root, "discoveryPort", c.discoveryPort));
    c.discoveryMulticast = BoolAttr(root, "discoveryMulticast", c.discoveryMulticast);
    c.onvifClockSkewS = IntAttr(root, "onvifClockSkew", c.onvifClockSkewS);
    int index = 0;
    // index counts only <camera> elements, so the fallback serials run SIM000001, SIM000002 and so
    // on in document order.
    for (const TiXmlElement* e = root->FirstChildElement("camera"); e; e = e->NextSiblingElement("camera"), ++index) {
        SimCameraConfig cam;
        char fallbackSerial[32];
        std::snprintf(fallbackSerial, sizeof fallbackSerial, "SIM%06d", index + 1);
        cam.serial = Attr(e, "serial", fallbackSerial);
        cam.p2pId = Attr(e, "p2pid", "");
        cam.deviceType = Attr(e, "deviceType", cam.deviceType);
        cam.uuid = Attr(e, "uuid", "");
        cam.user = Attr(e, "user", "");
        cam.password = Attr(e, "password", "");
        cam.firmware = Attr(e, "firmware", cam.firmware);
        cam.mac = Attr(e, "mac", "");
        cam.ip = Attr(e, "ip", "127.0.0.10");
        cam.netmask = Attr(e, "netmask", cam.netmask);
        cam.gateway = Attr(e, "gateway", GatewayOf(cam.ip));
        cam.dhcp = BoolAttr(e, "dhcp", cam.dhcp);
        cam.dns1 = Attr(e, "dns1", cam.dns1);
        cam.dns2 = Attr(e, "dns2", cam.dns2);
        cam.wifiEnabled = BoolAttr(e, "wifiEnabled", cam.wifiEnabled);
        cam.wifiEssid = Attr(e, "wifiEssid", "");
        cam.wifiRegion = Attr(e, "wifiRegion", cam.wifiRegion);
        cam.wifiChannel = IntAttr(e, "wifiChannel", cam.wifiChannel);
        cam.wifiMac = Attr(e, "wifiMac", "");
        cam.wifiBitRate = Attr(e, "wifiBitRate", cam.wifiBitRate);
        cam.audio = BoolAttr(e, "audio", cam.audio);
        cam.irCutMode = IntAttr(e, "ircut", cam.irCutMode);
        cam.iccid = Attr(e, "iccid", "");
        cam.iccidList = Attr(e, "iccidList", "");
        cam.p2pId4g = Attr(e, "p2pid4g", "");
        cam.capabilities = Attr(e, "capabilities", "");
        cam.refuseLogin = BoolAttr(e, "refuseLogin", false);
        cam.dropLinkAfterMs = IntAttr(e, "dropLinkAfterMs", 0);
        cam.emptyScans = IntAttr(e, "emptyScans", 0);
        cam.noIccidAnswers = IntAttr(e, "noIccidAnswers", 0);
        cam.noStream = BoolAttr(e, "noStream", false);
        cam.silent = BoolAttr(e, "silent", false);
        cam.mute = BoolAttr(e, "mute", false);
        // native keeps the defaults (native on, ONVIF off). onvif turns native off and ONVIF on,
        // and both adds ONVIF. Any other value fails the whole file.
        std::string protocols = Attr(e, "protocols", "native");
        if (protocols == "onvif") {
            cam.native = false;
            cam.onvif = true;
        } else if (protocols == "both") {
            cam.onvif = true;
        } else if (protocols != "native") {
            error = "camera " + cam.serial + ": protocols must be native, onvif or both";
            return false;
        }
        // A value of 0 makes OnvifPortOf use the fleet's onvifPort plus the camera's index.
        cam.onvifPort = IntAttr(e, "onvifPort", 0);
        cam.manufacturer = Attr(e, "manufacturer", cam.manufacturer);
        cam.onvifStreamHost = Attr(e, "onvifStreamHost", "");
        cam.onvifAuth = Attr(e, "onvifAuth", cam.onvifAuth);
        if (cam.onvifAuth != "token" && cam.onvifAuth != "digest" && cam.onvifAuth != "digest-sha256") {
            error = "camera " + cam.serial + ": onvifAuth must be token, digest or digest-sha256";
            return false;
        }
        cam.onvifCert = Attr(e, "onvifCert", "");
        cam.onvifKey = Attr(e, "onvifKey", "");
        // The certificate and key must both be set or both be empty; one alone fails the file.
        if (cam.onvifCert.empty() != cam.onvifKey.empty()) {
            error = "camera " + cam.serial + ": onvifCert and onvifKey go together";
            return false;
        }
        // A presets attribute replaces the default list and empty entries are dropped: "1,,3"
        // gives 1 and 3, and an empty attribute leaves no presets at all.
        if (const char* presets = e->Attribute("presets")) {
            cam.presets.clear();
            std::istringstream list(presets);
            std::string token;
            while (std::getline(list, token, ','))
                if (!token.empty())
                    cam.presets.push_back(token);
        }
        // Each <storage> child adds one medium in the order name, mounted, total; the defaults are
        // a mounted sd1 with total 0.
        for (const TiXmlElement* s = e->FirstChildElement("storage"); s; s = s->NextSiblingElement("storage")) {
            cam.storage.push_back({Attr(s, "name", "sd1"), IntAttr(s, "mounted", 1), Attr(s, "total", "0")});
        }
        // Each <ap> child adds one access point; missing attributes give an empty ssid, quality 0
        // and signal -60.
        for (const TiXmlElement* a = e->FirstChildElement("ap"); a; a = a->NextSiblingElement("ap")) {
            cam.accessPoints.push_back({Attr(a, "ssid", ""), Attr(a, "quality", "0"), IntAttr(a, "signal", -60)});
        }
        c.cameras.push_back(std::move(cam));
    }
    // A valid root with no camera is refused.
    if (c.cameras.empty()) {
        error = "the fleet file has no <camera>";
        return false;
    }
    config = std::move(c);
    return true;
}

bool LoadCamSimConfig(const std::string& path, CamSimConfig& config, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // The limit is checked only after the whole file has been read into memory.
    if (text.str().size() > 4 * 1024 * 1024) {
        error = path + " is too large";
        return false;
    }
    return ParseCamSimConfig(text.str(), config, error);
}

// A camera's own onvifPort wins when it is positive; otherwise the fleet port plus the index is
// used, so 8080 with index 3 gives 8083. An index outside the fleet throws std::out_of_range from
// at().
unsigned short OnvifPortOf(const CamSimConfig& fleet, int index)
{
    int own = fleet.cameras.at(index).onvifPort;
    return static_cast<unsigned short>(own > 0 ? own : fleet.onvifPort + index);
}

// Fleet settings keep the struct defaults; only the cameras are generated, each identity built
// from the camera's 1-based number.
CamSimConfig MakeFleet(int count, const std::string& firstIp, bool sharedAddress)
{
    CamSimConfig c;
    for (int i = 0; i < count; ++i) {
        SimCameraConfig cam;
        char buf[64];
        std::snprintf(buf, sizeof buf, "SIM%06d", i + 1);
        cam.serial = buf;
        std::snprintf(buf, sizeof buf, "SIMP-%06d-ABCDE", i + 1);
        cam.p2pId = buf;
        std::snprintf(buf, sizeof buf, "5f1e0c3a9b2d4e6f8a7c%012d", i + 1);
        cam.uuid = buf;
        // The MAC takes the two low bytes of the index, so index 300 gives 02:54:51:00:01:2c, and
        // indexes 65536 apart repeat a MAC.
        std::snprintf(buf, sizeof buf, "02:54:51:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
        cam.mac = buf;
        cam.ip = sharedAddress ? firstIp : NthAddress(firstIp, i);
        cam.gateway = GatewayOf(cam.ip);
        cam.wifiEssid = "factory-ap";
        cam.wifiMac = cam.mac;
        // Each generated camera gets one mounted sd1 and one access point named like its Wi-Fi
        // network.
        cam.storage = {{"sd1", 1, "29760"}};
        cam.accessPoints = {{"factory-ap", "80", -55}};
        c.cameras.push_back(std::move(cam));
    }
    return c;
}
