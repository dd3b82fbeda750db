/*
 * Reads and writes the ID-apply XML messages with TinyXML. A request and a reply share the
 * ENCRYPT, MESSAGE_HEADER, MESSAGE_BODY, DEVICE nesting that AddMessage builds; they differ in
 * Msg_code (101 for a request, 102 for a reply) and in the DEVICE attributes. Both parsers take
 * the first matching child at each level and return -1 when any level or required attribute is
 * missing. Both printers share one printer setup, and type codes map to wire names through the
 * IdTypes table.
 */
#include "idservice/IdApplyProtocol.h"

#include "xml/XmlGuard.h"

#include <tinyxml.h>

namespace {

// An empty value counts as missing, and `out` is left untouched when this returns false.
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
    ParseXmlText(doc, text, TIXML_DEFAULT_ENCODING);
    if (doc.Error()) {
        return -1;
    }
    // Each step is null when the one before it is missing, so the single device check below covers
    // the whole chain.
    const TiXmlElement* root = doc.FirstChildElement("ENCRYPT");
    const TiXmlElement* body = root != nullptr ? root->FirstChildElement("MESSAGE_BODY") : nullptr;
    const TiXmlElement* device = body != nullptr ? body->FirstChildElement("DEVICE") : nullptr;
    if (device == nullptr) {
        return -1;
    }
    // The request is built in a local, so on any -1 the caller's `out` keeps its old contents.
    IdApplyRequest req;
    if (!TakeRequired(device, "DeviceType", req.deviceType) || !TakeRequired(device, "SERIALID", req.serial) ||
        !TakeRequired(device, "TYPE", req.type)) {
        return -1;
    }
    // UUID is optional: when it is absent, req.uuid stays empty.
    if (const char* uuid = device->Attribute("UUID")) {
        req.uuid = uuid;
    }
    out = std::move(req);
    return 0;
}

int TypeCodeFromWireName(const std::string& name)
{
    const IdTypeInfo* type = FindIdTypeByWireName(name);
    return type != nullptr ? type->code : -1;
}

const char* WireNameOfType(int type)
{
    const IdTypeInfo* info = FindIdType(type);
    return info != nullptr ? info->wireName.data() : nullptr; // the table's literals end in a zero
}

namespace {

// The document owns every element passed to LinkEndChild, so nothing here is deleted. The caller
// fills the returned DEVICE element.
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
    // The string is taken with the printer's Size, so exactly the printed bytes are returned.
    return std::string(printer.CStr(), printer.Size());
}

} // namespace

std::string PrintIdApplyReply(const std::string& serial, const std::string& serialData, int type)
{
    TiXmlDocument doc;
    TiXmlElement* device = AddMessage(doc, "102");
    device->SetAttribute("SERIALID", serial);
    device->SetAttribute("SERIALDATA", serialData);
    // The reply carries the numeric type code, which the int overload prints in decimal, not the
    // wire name that a request's TYPE holds.
    device->SetAttribute("TYPE", type);
    return Print(doc);
}

std::string PrintIdApplyRequest(const IdApplyRequest& req)
{
    TiXmlDocument doc;
    TiXmlElement* device = AddMessage(doc, "101");
    device->SetAttribute("DeviceType", req.deviceType);
    device->SetAttribute("SERIALID", req.serial);
    // UUID is always written, with an empty value when req has none; ParseIdApplyRequest treats it
    // as optional anyway.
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
    ParseXmlText(doc, text, TIXML_DEFAULT_ENCODING);
    // A parse error is folded into a null root, so one check covers it.
    const TiXmlElement* root = doc.Error() ? nullptr : doc.FirstChildElement("ENCRYPT");
    const TiXmlElement* body = root != nullptr ? root->FirstChildElement("MESSAGE_BODY") : nullptr;
    const TiXmlElement* device = body != nullptr ? body->FirstChildElement("DEVICE") : nullptr;
    // Only absence fails here; empty values pass, unlike in ParseIdApplyRequest.
    if (device == nullptr || device->Attribute("SERIALID") == nullptr || device->Attribute("SERIALDATA") == nullptr ||
        device->Attribute("TYPE") == nullptr) {
        return -1;
    }
    out.serial = device->Attribute("SERIALID");
    out.serialData = device->Attribute("SERIALDATA");
    out.type = device->Attribute("TYPE");
    return 0;
}
