#include "idservice/IdApplyProtocol.h"

#include <tinyxml.h>

namespace {

struct WireName {
    const char* name;
    int type;
};

constexpr WireName kWireNames[] = {
    {"DANALE", 0},          {"GOOLINK", 1},          {"EYEPLUS", 2},          {"TUTK", 3},
    {"TUYA", 5},            {"KX20PLUS_CONSUME", 6}, {"TUYA_NVR", 7},         {"KX20PLUS_NVR", 11},
    {"KX20PRO_CONSUME", 12}, {"KX20PRO_CMCC4G", 13},  {"KX20PRO_NVR", 14},     {"TENCENT_IOT_IPC", 15},
    {"DOT_IPC", 18},        {"MACADDR", kMacTypeCode},
};

// TinyXML 2.6 in UTF-8 mode (a declaration without encoding, or a byte order mark) steps over
// a multi-byte lead byte by its full length, past a terminating zero that follows it, and reads
// on behind the text. Zero bytes after the end keep every such step inside the buffer.
void ParsePadded(TiXmlDocument& doc, const char* text)
{
    std::string padded(text);
    padded.append(8, '\0');
    doc.Parse(padded.c_str());
}

bool TakeRequired(const TiXmlElement* e, const char* name, std::string& out)
{
    const char* v = e->Attribute(name);
    if (v == nullptr || *v == '\0') {
        return false;
    }
    out = v;
    return true;
}

} // namespace

int ParseIdApplyRequest(const char* text, IdApplyRequest& out)
{
    if (text == nullptr) {
        return -1;
    }
    TiXmlDocument doc;
    ParsePadded(doc, text);
    if (doc.Error()) {
        return -1;
    }
    const TiXmlElement* root = doc.FirstChildElement("ENCRYPT");
    const TiXmlElement* body = root != nullptr ? root->FirstChildElement("MESSAGE_BODY") : nullptr;
    const TiXmlElement* device = body != nullptr ? body->FirstChildElement("DEVICE") : nullptr;
    if (device == nullptr) {
        return -1;
    }
    IdApplyRequest req;
    if (!TakeRequired(device, "DeviceType", req.deviceType) || !TakeRequired(device, "SERIALID", req.serial) ||
        !TakeRequired(device, "TYPE", req.type)) {
        return -1;
    }
    if (const char* uuid = device->Attribute("UUID")) {
        req.uuid = uuid;
    }
    out = std::move(req);
    return 0;
}

int TypeCodeFromWireName(const std::string& name)
{
    for (const WireName& w : kWireNames) {
        if (name == w.name) {
            return w.type;
        }
    }
    return -1;
}

const char* WireNameOfType(int type)
{
    for (const WireName& w : kWireNames) {
        if (type == w.type) {
            return w.name;
        }
    }
    return nullptr;
}

namespace {

TiXmlElement* AddMessage(TiXmlDocument& doc, const char* code)
{
    auto* root = new TiXmlElement("ENCRYPT");
    doc.LinkEndChild(root);
    auto* header = new TiXmlElement("MESSAGE_HEADER");
    header->SetAttribute("Msg_type", "SYSTEM_IDAPPLY_MESSAGE");
    header->SetAttribute("Msg_code", code);
    header->SetAttribute("Msg_flag", "0");
    root->LinkEndChild(header);
    auto* body = new TiXmlElement("MESSAGE_BODY");
    root->LinkEndChild(body);
    auto* device = new TiXmlElement("DEVICE");
    body->LinkEndChild(device);
    return device;
}

std::string Print(const TiXmlDocument& doc)
{
    TiXmlPrinter printer;
    printer.SetIndent("\t");
    printer.SetLineBreak("\n");
    doc.Accept(&printer);
    return std::string(printer.CStr(), printer.Size());
}

} // namespace

std::string PrintIdApplyReply(const std::string& serial, const std::string& serialData, int type)
{
    TiXmlDocument doc;
    TiXmlElement* device = AddMessage(doc, "102");
    device->SetAttribute("SERIALID", serial);
    device->SetAttribute("SERIALDATA", serialData);
    device->SetAttribute("TYPE", type);
    return Print(doc);
}

std::string PrintIdApplyRequest(const IdApplyRequest& req)
{
    TiXmlDocument doc;
    TiXmlElement* device = AddMessage(doc, "101");
    device->SetAttribute("DeviceType", req.deviceType);
    device->SetAttribute("SERIALID", req.serial);
    device->SetAttribute("UUID", req.uuid);
    device->SetAttribute("TYPE", req.type);
    return Print(doc);
}

int ParseIdApplyReply(const char* text, IdApplyReply& out)
{
    if (text == nullptr) {
        return -1;
    }
    TiXmlDocument doc;
    ParsePadded(doc, text);
    const TiXmlElement* root = doc.Error() ? nullptr : doc.FirstChildElement("ENCRYPT");
    const TiXmlElement* body = root != nullptr ? root->FirstChildElement("MESSAGE_BODY") : nullptr;
    const TiXmlElement* device = body != nullptr ? body->FirstChildElement("DEVICE") : nullptr;
    if (device == nullptr || device->Attribute("SERIALID") == nullptr || device->Attribute("SERIALDATA") == nullptr ||
        device->Attribute("TYPE") == nullptr) {
        return -1;
    }
    out.serial = device->Attribute("SERIALID");
    out.serialData = device->Attribute("SERIALDATA");
    out.type = device->Attribute("TYPE");
    return 0;
}
