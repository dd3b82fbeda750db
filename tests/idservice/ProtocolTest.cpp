/*
 * Checks the ID-apply wire format: how a request is parsed, how type names map to codes and back,
 * and the exact reply text. Requests are read through the first ENCRYPT element, then its first
 * MESSAGE_BODY, then that body's first direct DEVICE child; an element found elsewhere, or
 * required attributes that are missing or empty, give -1. Replies are compared byte for byte with
 * TinyXML's printing and then parsed back with TinyXML, so any escaping the reply does must return
 * the serial exactly as it was given.
 */
#include "idservice/IdApplyProtocol.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>
#include <vector>

namespace {

// The attributes are pasted in raw, so a case can leave out, empty or misspell any attribute; the
// header carries request code 101.
std::string Device(const std::string& attrs)
{
    return "<ENCRYPT><MESSAGE_HEADER Msg_type=\"SYSTEM_IDAPPLY_MESSAGE\" Msg_code=\"101\" Msg_flag=\"0\" />"
           "<MESSAGE_BODY><DEVICE " +
           attrs + " /></MESSAGE_BODY></ENCRYPT>";
}

// result is the expected return of the parser; expected is compared only when result is 0.
struct ParseCase {
    const char* name;
    std::string text;
    int result;
    IdApplyRequest expected;
};

TEST(IdApplyProtocol, ParsesRequestsByTheFirstOfEachElement)
{
    const std::string full = R"(DeviceType="IPC-A1" SERIALID="SN001" UUID="U-1" TYPE="TUYA")";
    const std::vector<ParseCase> cases = {
        {"complete", Device(full), 0, {"IPC-A1", "SN001", "U-1", "TUYA"}},
        {"without UUID", Device(R"(DeviceType="D" SERIALID="S" TYPE="TUTK")"), 0, {"D", "S", "", "TUTK"}},
        {"empty UUID", Device(R"(DeviceType="D" SERIALID="S" UUID="" TYPE="TUTK")"), 0, {"D", "S", "", "TUTK"}},
        {"no DeviceType", Device(R"(SERIALID="S" TYPE="TUTK")"), -1, {}},
        {"empty DeviceType", Device(R"(DeviceType="" SERIALID="S" TYPE="TUTK")"), -1, {}},
        {"no SERIALID", Device(R"(DeviceType="D" TYPE="TUTK")"), -1, {}},
        {"empty SERIALID", Device(R"(DeviceType="D" SERIALID="" TYPE="TUTK")"), -1, {}},
        {"no TYPE", Device(R"(DeviceType="D" SERIALID="S")"), -1, {}},
        {"empty TYPE", Device(R"(DeviceType="D" SERIALID="S" TYPE="")"), -1, {}},
        {"attribute names are case-sensitive", Device(R"(devicetype="D" SERIALID="S" TYPE="TUTK")"), -1, {}},
        {"blanks in values are kept",
         Device(R"(DeviceType=" D" SERIALID="S " TYPE="TUYA ")"),
         0,
         {" D", "S ", "", "TUYA "}},
        {"entities are read",
         Device(R"(DeviceType="D" SERIALID="a&amp;b&lt;&#x41;" TYPE="T")"),
         0,
         {"D", "a&b<A", "", "T"}},
        {"GBK bytes pass unchanged",
         Device("DeviceType=\"\xC9\xE3\xCF\xF1\xBB\xFA\" SERIALID=\"S\" TYPE=\"T\""),
         0,
         {"\xC9\xE3\xCF\xF1\xBB\xFA", "S", "", "T"}},
        {"declaration, comment and other elements before ENCRYPT",
         "<?xml version=\"1.0\" encoding=\"gb2312\"?><!-- c --><OTHER><MESSAGE_BODY><DEVICE DeviceType=\"X\" "
         "SERIALID=\"X\" TYPE=\"X\"/></MESSAGE_BODY></OTHER>" +
             Device(full),
         0,
         {"IPC-A1", "SN001", "U-1", "TUYA"}},
        {"only the first ENCRYPT counts, even when incomplete",
         "<ENCRYPT><MESSAGE_BODY/></ENCRYPT>" + Device(full),
         -1,
         {}},
        {"the first ENCRYPT wins over a later one",
         Device(full) + Device(R"(DeviceType="D2" SERIALID="S2" TYPE="TUTK")"),
         0,
         {"IPC-A1", "SN001", "U-1", "TUYA"}},
        {"first MESSAGE_BODY without DEVICE",
         "<ENCRYPT><MESSAGE_BODY><OTHER/></MESSAGE_BODY><MESSAGE_BODY><DEVICE " + full + "/></MESSAGE_BODY></ENCRYPT>",
         -1,
         {}},
        {"first DEVICE wins",
         "<ENCRYPT><MESSAGE_BODY><DEVICE " + full +
             "/><DEVICE DeviceType=\"D2\" SERIALID=\"S2\" TYPE=\"TUTK\"/></MESSAGE_BODY></ENCRYPT>",
         0,
         {"IPC-A1", "SN001", "U-1", "TUYA"}},
        {"DEVICE nested deeper is not found",
         "<ENCRYPT><MESSAGE_BODY><X><DEVICE " + full + "/></X></MESSAGE_BODY></ENCRYPT>",
         -1,
         {}},
        {"element names are case-sensitive",
         "<encrypt><MESSAGE_BODY><DEVICE " + full + "/></MESSAGE_BODY></encrypt>",
         -1,
         {}},
        {"DEVICE at the top", "<DEVICE " + full + "/>", -1, {}},
        {"malformed XML", "<ENCRYPT><MESSAGE_BODY><DEVICE " + full + "></MESSAGE_BODY></ENCRYPT>", -1, {}},
        {"not XML", "\x01\x02\xff garbage", -1, {}},
        {"empty", "", -1, {}},
    };
    // SCOPED_TRACE names the failing case, and ASSERT stops at the first wrong return, since the
    // fields would then mean nothing.
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        IdApplyRequest req;
        ASSERT_EQ(ParseIdApplyRequest(c.text.c_str(), req), c.result);
        if (c.result == 0) {
            EXPECT_EQ(req.deviceType, c.expected.deviceType);
            EXPECT_EQ(req.serial, c.expected.serial);
            EXPECT_EQ(req.uuid, c.expected.uuid);
            EXPECT_EQ(req.type, c.expected.type);
        }
    }
    IdApplyRequest req;
    // A null text pointer is rejected with -1 like any other unreadable input.
    EXPECT_EQ(ParseIdApplyRequest(nullptr, req), -1);
}

TEST(IdApplyProtocol, TypeValuesMatchWholeAndCaseSensitive)
{
    // The codes are not consecutive: 4, 8 to 10, 16 and 17 have no name here, and the MAC pool
    // uses 4607.
    const std::vector<std::pair<const char*, int>> cases = {
        {"DANALE", 0},
        {"GOOLINK", 1},
        {"EYEPLUS", 2},
        {"TUTK", 3},
        {"TUYA", 5},
        {"KX20PLUS_CONSUME", 6},
        {"TUYA_NVR", 7},
        {"KX20PLUS_NVR", 11},
        {"KX20PRO_CONSUME", 12},
        {"KX20PRO_CMCC4G", 13},
        {"KX20PRO_NVR", 14},
        {"TENCENT_IOT_IPC", 15},
        {"DOT_IPC", 18},
        {"MACADDR", 4607},
        {"tuya", -1},
        {"TUYA ", -1},
        {" TUYA", -1},
        {"TUY", -1},
        {"4607", -1},
        {"", -1},
    };
    for (auto [name, type] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TypeCodeFromWireName(name), type);
        // Names that map to a code must map back to the same text; rejected names give -1 and have
        // no code to check.
        if (type >= 0) {
            EXPECT_STREQ(WireNameOfType(type), name);
        }
    }
    EXPECT_EQ(WireNameOfType(4), nullptr);
}

TEST(IdApplyProtocol, ReplyBytesAreTinyXmlsPrint)
{
    // The reply uses code 102, prints the type as a decimal number and copies SERIALDATA
    // unchanged, with TinyXML's tab indentation and a newline after every line.
    EXPECT_EQ(PrintIdApplyReply("SN001", "6162630a", 5),
              "<ENCRYPT>\n"
              "\t<MESSAGE_HEADER Msg_type=\"SYSTEM_IDAPPLY_MESSAGE\" Msg_code=\"102\" Msg_flag=\"0\" />\n"
              "\t<MESSAGE_BODY>\n"
              "\t\t<DEVICE SERIALID=\"SN001\" SERIALDATA=\"6162630a\" TYPE=\"5\" />\n"
              "\t</MESSAGE_BODY>\n"
              "</ENCRYPT>\n");
}

TEST(IdApplyProtocol, ReplyEscapesValuesAsTheLibraryDoes)
{
    struct Case {
        std::string serial;
        std::string printed; // the SERIALID attribute as it appears in the text
    };
    const std::vector<Case> cases = {
        {"a&b", "SERIALID=\"a&amp;b\""},
        {"<>", "SERIALID=\"&lt;&gt;\""},
        {"it's", "SERIALID=\"it&apos;s\""},
        // a value with a double quote goes between single quotes; the library still escapes it
        {"say \"hi\"", "SERIALID='say &quot;hi&quot;'"},
        {std::string("a\x01\x1f b"), "SERIALID=\"a&#x01;&#x1F; b\""},
        // Debian's TinyXML escapes the "&" of a character reference too, so the camera reads
        // back exactly what it sent
        {"A&#x41;", "SERIALID=\"A&amp;#x41;\""},
        {"\xC9\xE3\xCF\xF1", "SERIALID=\"\xC9\xE3\xCF\xF1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        // kMacTypeCode is printed as 4607, the MAC pool's code.
        const std::string reply = PrintIdApplyReply(c.serial, "00", kMacTypeCode);
        EXPECT_NE(reply.find("\t\t<DEVICE " + c.printed + " SERIALDATA=\"00\" TYPE=\"4607\" />\n"), std::string::npos)
            << reply;

        // Parsing the reply back must give the serial exactly as it went in, so the reader on the
        // other side sees the same value.
        TiXmlDocument doc;
        doc.Parse(reply.c_str());
        ASSERT_FALSE(doc.Error());
        const TiXmlElement* device =
            doc.FirstChildElement("ENCRYPT")->FirstChildElement("MESSAGE_BODY")->FirstChildElement("DEVICE");
        EXPECT_EQ(std::string(device->Attribute("SERIALID")), c.serial);
    }
}

} // namespace
