/*
 * Converts the fixed library records to and from XML attributes through tables of Field entries,
 * each giving an attribute name, the member's byte offset, its kind and, for texts, its array
 * size. Write walks a table over a record's bytes into an XmlElementWriter. Read walks the same
 * table over a parsed XmlTopElement and stores only the attributes that are present. FromXml adds
 * the zeroing and acceptance rules shared by the four configuration readers; the IpcInfo pair uses
 * Write and Read directly and adds the nonce attribute.
 */
#include "camlib/netsdk/CamRecords.h"

#include "camlib/netsdk/XmlElementWriter.h"
#include "camlib/netsdk/XmlTopElement.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace camrec {

namespace {

// How a member's bytes are read and written; the kind must match the member's declared type, since
// nothing checks it.
enum class Kind { I32, I8, U16, U8, Text };

struct Field {
    const char* name;
    // Byte offset of the member within its record, taken with offsetof, which needs the record
    // types to be standard-layout.
    size_t offset;
    Kind kind;
    size_t size; // texts only
};

// Each macro builds one table entry from a record type, a member and an attribute name. F_TXT also
// records sizeof the member array, which bounds both the reading and the writing of the text.
#define F_I32(T, f, n)                                                                                                 \
    Field                                                                                                              \
    {                                                                                                                  \
        n, offsetof(T, f), Kind::I32, 0                                                                                \
    }
#define F_I8(T, f, n)                                                                                                  \
    Field                                                                                                              \
    {                                                                                                                  \
        n, offsetof(T, f), Kind::I8, 0                                                                                 \
    }
#define F_U8(T, f, n)                                                                                                  \
    Field                                                                                                              \
    {                                                                                                                  \
        n, offsetof(T, f), Kind::U8, 0                                                                                 \
    }
#define F_U16(T, f, n)                                                                                                 \
    Field                                                                                                              \
    {                                                                                                                  \
        n, offsetof(T, f), Kind::U16, 0                                                                                \
    }
#define F_TXT(T, f, n)                                                                                                 \
    Field                                                                                                              \
    {                                                                                                                  \
        n, offsetof(T, f), Kind::Text, sizeof(T::f)                                                                    \
    }

// One table per record; a member absent from its table is neither written nor read.
const std::vector<Field> kAudio = {
    F_I32(IpcAudioCfg, channel, "Channel"),
    F_I32(IpcAudioCfg, encodeType, "EncodeType"),
    F_I32(IpcAudioCfg, sampleRate, "SampleRate"),
    F_I32(IpcAudioCfg, bitWidth, "BitWidth"),
    F_I32(IpcAudioCfg, soundChannels, "SoundChannels"),
    F_I32(IpcAudioCfg, inputVolume, "InputVolume"),
    F_I32(IpcAudioCfg, outputVolume, "OutputVolume"),
    F_I32(IpcAudioCfg, enabled, "Enable"),
    F_I32(IpcAudioCfg, inputType, "InputType"),
    F_I32(IpcAudioCfg, talkEnabled, "TalkEnable"),
};

const std::vector<Field> kVideoCapture = {
    F_I32(IpcVideoCaptureCfg, channel, "Channel"),
    F_I32(IpcVideoCaptureCfg, brightness, "Brightness"),
    F_I32(IpcVideoCaptureCfg, contrast, "Contrast"),
    F_I32(IpcVideoCaptureCfg, saturation, "Saturation"),
    F_I32(IpcVideoCaptureCfg, hue, "Hue"),
    F_I32(IpcVideoCaptureCfg, sharpness, "Sharpness"),
    F_I32(IpcVideoCaptureCfg, mirror, "Mirror"),
    F_I32(IpcVideoCaptureCfg, flip, "Flip"),
    F_I32(IpcVideoCaptureCfg, powerFrequency, "PowerFrequency"),
    F_I32(IpcVideoCaptureCfg, wdrEnabled, "WdrEnable"),
    F_I32(IpcVideoCaptureCfg, wdrLevel, "WdrLevel"),
    F_I32(IpcVideoCaptureCfg, dnrLevel, "DnrLevel"),
    F_I32(IpcVideoCaptureCfg, exposureMode, "ExposureMode"),
    F_I32(IpcVideoCaptureCfg, exposureTime, "ExposureTime"),
    F_I32(IpcVideoCaptureCfg, gainMax, "GainMax"),
    F_I32(IpcVideoCaptureCfg, backlight, "Backlight"),
    F_I32(IpcVideoCaptureCfg, whiteBalanceMode, "WhiteBalanceMode"),
    F_I32(IpcVideoCaptureCfg, redGain, "RedGain"),
    F_I32(IpcVideoCaptureCfg, blueGain, "BlueGain"),
    F_I32(IpcVideoCaptureCfg, antiFog, "AntiFog"),
    F_I32(IpcVideoCaptureCfg, dayNightMode, "DayNightMode"),
    F_I32(IpcVideoCaptureCfg, irLedMode, "IrLedMode"),
    F_I32(IpcVideoCaptureCfg, irLedLevel, "IrLedLevel"),
    F_I32(IpcVideoCaptureCfg, dayToNightThreshold, "DayToNightThreshold"),
    F_I32(IpcVideoCaptureCfg, nightToDayThreshold, "NightToDayThreshold"),
    F_I32(IpcVideoCaptureCfg, switchDelay, "SwitchDelay"),
    F_I32(IpcVideoCaptureCfg, irCutSensitivity, "IrCutSensitivity"),
    F_I32(IpcVideoCaptureCfg, irCutMode, "IrCutMode"),
};

const std::vector<Field> kLan = {
    F_TXT(IpcLanCfg, mac, "Mac"),   F_I8(IpcLanCfg, dhcp, "Dhcp"),        F_I8(IpcLanCfg, dnsAuto, "DnsAuto"),
    F_TXT(IpcLanCfg, ipAddr, "Ip"), F_TXT(IpcLanCfg, netmask, "Netmask"), F_TXT(IpcLanCfg, gateway, "Gateway"),
    F_TXT(IpcLanCfg, dns1, "Dns1"), F_TXT(IpcLanCfg, dns2, "Dns2"),
};

const std::vector<Field> kWifi = {
    F_I32(IpcWifiCfg, enabled, "Enable"),    F_I32(IpcWifiCfg, mode, "Mode"),
    F_I32(IpcWifiCfg, authMode, "AuthMode"), F_TXT(IpcWifiCfg, key, "Key"),
    F_TXT(IpcWifiCfg, bitRate, "BitRate"),   F_TXT(IpcWifiCfg, essid, "Essid"),
    F_TXT(IpcWifiCfg, region, "Region"),     F_I32(IpcWifiCfg, channel, "Channel"),
    F_TXT(IpcWifiCfg, mac, "Mac"),           F_I8(IpcWifiCfg, dhcp, "Dhcp"),
    F_TXT(IpcWifiCfg, ipAddr, "Ip"),         F_TXT(IpcWifiCfg, netmask, "Netmask"),
    F_TXT(IpcWifiCfg, gateway, "Gateway"),   F_I32(IpcWifiCfg, signalLevel, "SignalLevel"),
};

// Used for the search answer; IpcInfoToXml appends Nonce after these attributes.
const std::vector<Field> kIpcInfo = {
    F_TXT(IpcInfo, serialNo, "Serial"),
    F_TXT(IpcInfo, p2pId, "P2PID"),
    F_TXT(IpcInfo, deviceType, "DeviceType"),
    F_TXT(IpcInfo, firmwareVersion, "Firmware"),
    F_TXT(IpcInfo, mac, "Mac"),
    F_TXT(IpcInfo, uuid, "UUID"),
    F_TXT(IpcInfo, userName, "User"),
    F_TXT(IpcInfo, password, "Password"),
    F_I32(IpcInfo, streamPort, "StreamPort"),
    F_U16(IpcInfo, httpPort, "HttpPort"),
    F_U16(IpcInfo, controlPort, "ControlPort"),
    F_U8(IpcInfo, addrMode, "AddrMode"),
    F_TXT(IpcInfo, ipAddr, "Ip"),
    F_TXT(IpcInfo, netmask, "Netmask"),
    F_TXT(IpcInfo, gateway, "Gateway"),
    F_TXT(IpcInfo, dns1, "Dns1"),
    F_TXT(IpcInfo, dns2, "Dns2"),
    F_I32(IpcInfo, factoryMode, "Factory"),
};

// strnlen stops at the field's size, so a field filled to the end without a terminator yields all
// size bytes and nothing beyond.
std::string TextOf(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

// record must point to the type the table was built for; nothing ties the two together except the
// caller's choice of table.
void Write(XmlElementWriter& w, const std::vector<Field>& fields, const void* record)
{
    const auto* base = static_cast<const char*>(record);
    for (const Field& f : fields) {
        const char* p = base + f.offset;
        switch (f.kind) {
        case Kind::I32: {
            int32_t v;
            // memcpy reads the member through its bytes, so the char pointer arithmetic needs no
            // alignment or aliasing assumptions.
            std::memcpy(&v, p, sizeof v);
            w.Attr(f.name, v);
            break;
        }
        case Kind::I8:
            // Single-byte kinds are read directly from the byte at the offset; I8 and U8 differ
            // only in the signedness handed to the writer.
            w.Attr(f.name, static_cast<int8_t>(*p));
            break;
        case Kind::U8:
            w.Attr(f.name, static_cast<uint8_t>(*p));
            break;
        case Kind::U16: {
            uint16_t v;
            std::memcpy(&v, p, sizeof v);
            w.Attr(f.name, v);
            break;
        }
        case Kind::Text:
            w.Attr(f.name, TextOf(p, f.size));
            break;
        }
    }
}

// Builds a single element holding one attribute per table entry.
std::string ToXml(std::string_view element, const std::vector<Field>& fields, const void* record)
{
    XmlElementWriter w(element);
    Write(w, fields, record);
    return w.Str();
}

void Read(const XmlTopElement& top, const std::vector<Field>& fields, void* record)
{
    auto* base = static_cast<char*>(record);
    for (const Field& f : fields) {
        // An absent attribute leaves the member as it was, which FromXml and IpcInfoFromXml have
        // zeroed beforehand.
        if (!top.Has(f.name))
            continue;
        char* p = base + f.offset;
        switch (f.kind) {
        case Kind::I32: {
            int32_t v = top.Int(f.name);
            std::memcpy(p, &v, sizeof v);
            break;
        }
        case Kind::I8:
            *p = static_cast<char>(static_cast<int8_t>(top.Int(f.name)));
            break;
        // Unsigned kinds keep the value modulo their range: 300 is stored as 44 in a U8 member,
        // and 70000 as 4464 in a U16.
        case Kind::U8:
            *p = static_cast<char>(static_cast<uint8_t>(top.Int(f.name)));
            break;
        case Kind::U16: {
            auto v = static_cast<uint16_t>(top.Int(f.name));
            std::memcpy(p, &v, sizeof v);
            break;
        }
        case Kind::Text:
            CopyText(p, f.size, top.Text(f.name));
            break;
        }
    }
}

// Shared by the four configuration readers; T is used only to zero the whole record.
template <typename T>
int FromXml(T& record, std::string_view xml, std::string_view element, const std::vector<Field>& fields)
{
    // Zeroed first, so every rejected text also leaves an all-zero record behind.
    std::memset(&record, 0, sizeof record);
    XmlTopElement top;
    // An element of another name, such as REQUEST_PARAM where kAnswerElement is expected, is
    // rejected.
    if (!top.Parse(xml) || top.Name() != element)
        return -1;
    // A failed answer is no record, whatever else it carries.
    if (top.Has("Result") && top.Int("Result", -1) != 0)
        return -1;
    // Nor is a bare acknowledgement: all zeros are not the camera's settings.
    if (std::none_of(fields.begin(), fields.end(), [&](const Field& f) { return top.Has(f.name); }))
        return -1;
    // Reached only when the name matches, Result is absent or 0, and at least one table attribute
    // is present; a bare <RESPONSE_PARAM Result="0" /> still fails the last check.
    Read(top, fields, &record);
    return 0;
}

} // namespace

// With size 16 and text "abc", 3 bytes are copied and the other 13 zeroed; a 20-byte text keeps
// its first 15 bytes plus one zero. A size of 0 leaves the field untouched.
void CopyText(char* field, size_t size, std::string_view text)
{
    if (size == 0)
        return;
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, size - n);
}

// Each record has a writer and reader pair bound to its table; the caller picks kAnswerElement or
// kRequestElement as element, depending on direction.
std::string AudioToXml(const IpcAudioCfg& cfg, std::string_view element)
{
    return ToXml(element, kAudio, &cfg);
}
int AudioFromXml(IpcAudioCfg& cfg, std::string_view xml, std::string_view element)
{
    return FromXml(cfg, xml, element, kAudio);
}

std::string VideoCaptureToXml(const IpcVideoCaptureCfg& cfg, std::string_view element)
{
    return ToXml(element, kVideoCapture, &cfg);
}
int VideoCaptureFromXml(IpcVideoCaptureCfg& cfg, std::string_view xml, std::string_view element)
{
    return FromXml(cfg, xml, element, kVideoCapture);
}

std::string LanToXml(const IpcLanCfg& cfg, std::string_view element)
{
    return ToXml(element, kLan, &cfg);
}
int LanFromXml(IpcLanCfg& cfg, std::string_view xml, std::string_view element)
{
    return FromXml(cfg, xml, element, kLan);
}

std::string WifiToXml(const IpcWifiCfg& cfg, std::string_view element)
{
    return ToXml(element, kWifi, &cfg);
}
int WifiFromXml(IpcWifiCfg& cfg, std::string_view xml, std::string_view element)
{
    return FromXml(cfg, xml, element, kWifi);
}

// Always named IPC; the Nonce attribute follows the record's attributes.
std::string IpcInfoToXml(const IpcInfo& info, std::string_view nonce)
{
    XmlElementWriter w("IPC");
    Write(w, kIpcInfo, &info);
    w.Attr("Nonce", nonce);
    return w.Str();
}

// Unlike FromXml, this checks only the IPC element name: there is no Result check and no
// present-attribute check, so an IPC element with no known attributes yields a zeroed record and
// 0.
int IpcInfoFromXml(IpcInfo& info, std::string& nonce, std::string_view xml)
{
    std::memset(&info, 0, sizeof info);
    XmlTopElement top;
    if (!top.Parse(xml) || top.Name() != "IPC")
        return -1;
    Read(top, kIpcInfo, &info);
    // nonce is written only on success; on -1 it keeps the caller's value.
    nonce = top.Text("Nonce");
    return 0;
}

} // namespace camrec
