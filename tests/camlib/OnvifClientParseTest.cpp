// The library's ONVIF parsers and the mapping of the station's requests, on their own.

#include "camlib/netsdk/OnvifCamera.h"
#include "camlib/netsdk/OnvifXml.h"
#include "camlib/onvif/WsSecurity.h"
#include "sdk/TqNetSdkCodes.h"
#include "tests/camlib/OnvifTestText.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using namespace onviftest;

// The expected value is the Base64 of SHA-1 over the decoded nonce bytes, then the Created text,
// then the password, which is the WS-Security UsernameToken digest. The nonce is passed already
// decoded, so passing the Base64 text itself would give a different digest.
TEST(OnvifXmlTest, UsernameTokenDigestMatchesTheKnownExample)
{
    // The worked example of the ONVIF programmers' guide.
    EXPECT_EQ(onvif::PasswordDigest(Unb64("LKcI3S/PgrHPNiW2alOIhk=="), "2010-09-16T07:50:45Z", "userpassword"),
              "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
}

TEST(OnvifXmlTest, ProbeMatchesKeepOnlyCamerasWithAUsableAddress)
{
    // Builds one ProbeMatch envelope whose endpoint address is always urn:uuid:1, so the cases
    // below differ only in the Types list and the XAddrs list.
    auto match = [](const std::string& types, const std::string& xaddrs) {
        return "<s:Envelope xmlns:s=\"e\" xmlns:d=\"d\" xmlns:a=\"a\"><s:Body><d:ProbeMatches><d:ProbeMatch>"
               "<a:EndpointReference><a:Address>urn:uuid:1</a:Address></a:EndpointReference><d:Types>" +
               types + "</d:Types><d:XAddrs>" + xaddrs +
               "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
    };
    // Each case is one datagram and its expected outcome: whether it is listed and, if so, the
    // host and port taken from its XAddrs. Unlisted cases carry an empty host and port 0, and
    // these are never compared.
    struct Case {
        std::string datagram;
        bool listed;
        std::string host;
        int port;
    } cases[] = {
        {match("dn:NetworkVideoTransmitter", "http://10.0.0.5/onvif/device_service"), true, "10.0.0.5", 80},
        {match("tdn:NetworkVideoTransmitter tds:Device", "http://[fe80::1]/x http://10.0.0.6:8080/d"), true, "10.0.0.6",
         8080},
        {match("wsdp:Device pub:Computer", "http://10.0.0.7/printer"), false, "", 0},     // a printer
        {match("dn:NetworkVideoTransmitter", "http://camera.local/onvif"), false, "", 0}, // a name: never resolved
        {match("dn:NetworkVideoTransmitter", "https://10.0.0.8/onvif"), true, "10.0.0.8", 443},
        {match("dn:NetworkVideoTransmitter", "https://10.0.0.12:8443/b http://10.0.0.12/a"), true, "10.0.0.12", 8443},
        {match("dn:NetworkVideoTransmitter", "ftp://10.0.0.13/onvif"), false, "", 0},
        {match("dn:NetworkVideoTransmitter", "http://10.0.0.9:99999/onvif"), false, "", 0},
        {match("NetworkVideoTransmitter", "http://10.0.0.10/onvif"), true, "10.0.0.10", 80}, // no prefix at all
        {match("x:NetworkVideoTransmitterProxy", "http://10.0.0.11/onvif"), false, "", 0},   // another type
        {"<s:Envelope><s:Body><d:ProbeMatches>", false, "", 0},
        {std::string(100, '<'), false, "", 0},
    };
    for (const Case& c : cases) {
        auto matches = onvifc::CamerasInProbeMatches(c.datagram);
        // ASSERT ends the test at the first wrong count, so matches[0] is only read when exactly
        // one entry came back. The datagram is streamed out to show which case failed.
        ASSERT_EQ(matches.size(), c.listed ? 1U : 0U) << c.datagram;
        if (c.listed) {
            EXPECT_EQ(matches[0].xaddr.host, c.host);
            EXPECT_EQ(matches[0].xaddr.port, c.port);
            // The endpoint is the EndpointReference address, kept apart from the XAddr the host
            // and port came from.
            EXPECT_EQ(matches[0].endpoint, "urn:uuid:1");
        }
    }
}

TEST(OnvifXmlTest, RepliesAreReadOrRefusedWhole)
{
    // One SoapMessage is reused for every parse below. Refused parses are judged only by their
    // return value, and each accepted parse is followed by checks on its own content.
    onvif::SoapMessage r;
    std::string error;
    ASSERT_TRUE(r.Parse(NotAuthorizedFault(), error));
    EXPECT_TRUE(r.IsFault());
    EXPECT_TRUE(r.FaultIsNotAuthorized());
    EXPECT_NE(r.FaultText().find("Sender not authorized"), std::string::npos);

    // A SOAP 1.1 fault with unprefixed elements and faultcode/faultstring is still recognised as a
    // fault. A Server code, though, is not taken as a refused login.
    ASSERT_TRUE(r.Parse("<Envelope><Body><Fault><faultcode>Server</faultcode><faultstring>busy</faultstring>"
                        "</Fault></Body></Envelope>",
                        error)); // SOAP 1.1
    EXPECT_TRUE(r.IsFault());
    EXPECT_FALSE(r.FaultIsNotAuthorized());

    // Wraps a valid envelope in 100 further nested elements. Parse must refuse the whole message
    // rather than reach the body inside.
    std::string deep = Soap(std::string(200, 'x'));
    for (int i = 0; i < 100; ++i)
        deep = "<a>" + deep + "</a>";
    EXPECT_FALSE(r.Parse(deep, error));
    // The filler alone is kMaxMessageBytes long, so with the envelope and tags added the message
    // is over the limit and must be refused.
    EXPECT_FALSE(r.Parse(Soap("<tds:X>" + std::string(onvif::kMaxMessageBytes, 'y') + "</tds:X>"), error));
    EXPECT_FALSE(r.Parse("<html>not soap</html>", error));
    // A root that is not an envelope and an element left open are both refused outright, with
    // nothing read from them.
    EXPECT_FALSE(r.Parse(Soap("<tds:Unclosed>"), error));

    // A firmware answer of the wrong call is no firmware.
    ASSERT_TRUE(r.Parse(Soap("<tds:GetHostnameResponse><tds:FirmwareVersion>1</tds:FirmwareVersion>"
                             "</tds:GetHostnameResponse>"),
                        error));
    onvifc::DeviceInformation info;
    // ParseDeviceInformation checks which response element it got, so a FirmwareVersion inside
    // another call's answer is not accepted.
    EXPECT_FALSE(onvifc::ParseDeviceInformation(r, info));
}

TEST(OnvifXmlTest, ServiceAddressesAreHttpOrHttpsOnAnAddress)
{
    struct Case {
        const char* text;
        bool ok;
        bool https;
        int port;
        const char* path;
    } cases[] = {
        {"http://10.0.0.5/onvif/device_service", true, false, 80, "/onvif/device_service"},
        {"https://10.0.0.5/onvif/device_service", true, true, 443, "/onvif/device_service"},
        {"HTTPS://u:p@10.0.0.5:8443?x=1", true, true, 8443, "/?x=1"}, // the login in it is dropped
        {" https://10.0.0.5:1/a \r\n", true, true, 1, "/a"},
        {"httpss://10.0.0.5/", false, false, 0, ""},
        {"https:/10.0.0.5/", false, false, 0, ""},
        {"ftp://10.0.0.5/", false, false, 0, ""},
        {"https://camera.local/onvif", false, false, 0, ""},
        {"https://10.0.0.5:0/", false, false, 0, ""},
        {"https://10.0.0.5/a b", false, false, 0, ""},
    };
    // For every accepted text the host is 10.0.0.5. The scheme matches in any case and surrounding
    // spaces and CRLF are trimmed. A user:password part is dropped, and a missing path becomes "/"
    // with the query kept after it. A port of 0, a single slash, an unknown scheme, a host name or
    // a space in the path is refused.
    for (const Case& c : cases) {
        onvifc::Url u;
        ASSERT_EQ(onvifc::ParseHttpUrl(c.text, u), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(u.host, "10.0.0.5") << c.text;
        EXPECT_EQ(u.https, c.https) << c.text;
        EXPECT_EQ(u.port, c.port) << c.text;
        EXPECT_EQ(u.path, c.path) << c.text;
    }
}

TEST(OnvifXmlTest, PresetsAreListedAndFoundByTokenThenName)
{
    onvif::SoapMessage r;
    std::string error;
    // The answer holds four Preset elements and one Other element. The third Preset has no token,
    // and the fourth has token 100 but no Name.
    ASSERT_TRUE(r.Parse(Soap("<tptz:GetPresetsResponse xmlns:tptz=\"p\"><tptz:Preset token=\"1\"><tt:Name>front door"
                             "</tt:Name></tptz:Preset><tptz:Preset token=\"Preset_2\"><tt:Name> 100 </tt:Name>"
                             "</tptz:Preset><tptz:Preset><tt:Name>no token</tt:Name></tptz:Preset><tptz:Preset "
                             "token=\"100\"/><tptz:Other token=\"7\"/></tptz:GetPresetsResponse>"),
                        error))
        << error;
    std::vector<onvifc::Preset> presets;
    ASSERT_TRUE(onvifc::ParsePresets(r, presets));
    // Three presets come out. The one with no token is dropped, Other is not counted, and the
    // nameless one keeps an empty name.
    ASSERT_EQ(presets.size(), 3U);
    EXPECT_EQ(presets[0].token, "1");
    EXPECT_EQ(presets[0].name, "front door");
    // The name " 100 " is stored trimmed, so it can match number 100 below.
    EXPECT_EQ(presets[1].name, "100");
    EXPECT_EQ(presets[2].name, "");
    struct Case {
        int number;
        const char* token;
    } cases[] = {
        {1, "1"},
        {100, "100"}, // its token wins over another's name
        {7, ""},      // not a preset element
        {2, ""},      // a token that merely ends in the number
    };
    // A number is matched first against tokens equal to its decimal text, then against names; an
    // empty token means no match. Number 2 fails because "Preset_2" only ends in 2.
    for (const Case& c : cases)
        EXPECT_EQ(onvifc::PresetTokenFor(presets, c.number), c.token) << c.number;
    // With the preset whose token is "100" removed, the trimmed name "100" on Preset_2 becomes the
    // only match.
    presets.erase(presets.begin() + 2);
    EXPECT_EQ(onvifc::PresetTokenFor(presets, 100), "Preset_2");
    // The station XML carries a Count attribute and one self-closed PRESET element per entry, in
    // list order.
    EXPECT_EQ(onvifc::PresetsXml(presets), "<RESPONSE_PARAM Count=\"2\"><PRESET Token=\"1\" Name=\"front door\" />"
                                           "<PRESET Token=\"Preset_2\" Name=\"100\" /></RESPONSE_PARAM>");

    // Another call's answer lists nothing; a hostile name cannot break the list out.
    ASSERT_TRUE(r.Parse(Soap("<tptz:GotoPresetResponse xmlns:tptz=\"p\"/>"), error));
    EXPECT_FALSE(onvifc::ParsePresets(r, presets));
    // Quotes, angle brackets and ampersands in tokens and names are written as XML entities, so
    // each value stays inside its own attribute.
    EXPECT_EQ(onvifc::PresetsXml({{"a\"b", "<x>&"}}),
              "<RESPONSE_PARAM Count=\"1\"><PRESET Token=\"a&quot;b\" Name=\"&lt;x&gt;&amp;\" /></RESPONSE_PARAM>");
}

TEST(OnvifXmlTest, StationRequestsMapOntoOnvif)
{
    // IR-cut: AUTO is the station's passive mode, both ways.
    for (const auto& [filter, mode] : std::vector<std::pair<std::string, int>>{{"AUTO", 2}, {"ON", 0}, {"OFF", 1}}) {
        // The two mappings are inverses over the three ONVIF values: AUTO is 2, ON is 0 and OFF is
        // 1.
        EXPECT_EQ(onvifc::IrCutModeOf(filter), mode);
        EXPECT_EQ(onvifc::IrCutFilterOf(mode), filter);
    }
    struct Move {
        int command;
        float pan, tilt, zoom;
    } moves[] = {
        {TQ_PTZ_UP, 0, 0.5f, 0},      {TQ_PTZ_DOWN, 0, -0.5f, 0},       {TQ_PTZ_LEFT, -0.5f, 0, 0},
        {TQ_PTZ_RIGHT, 0.5f, 0, 0},   {TQ_PTZ_UP_LEFT, -0.5f, 0.5f, 0}, {TQ_PTZ_DOWN_RIGHT, 0.5f, -0.5f, 0},
        {TQ_PTZ_ZOOM_IN, 0, 0, 0.5f}, {TQ_PTZ_ZOOM_OUT, 0, 0, -0.5f},
    };
    // With both speeds at 5, every moving axis comes out at magnitude 0.5. Up, right and zoom-in
    // are positive; down, left and zoom-out are negative; unused axes are 0. Diagonals set both
    // pan and tilt.
    for (const Move& m : moves) {
        onvifc::Velocity v;
        ASSERT_TRUE(onvifc::VelocityOf(m.command, 5, 5, v)) << m.command;
        EXPECT_FLOAT_EQ(v.pan, m.pan);
        EXPECT_FLOAT_EQ(v.tilt, m.tilt);
        EXPECT_FLOAT_EQ(v.zoom, m.zoom);
    }
    onvifc::Velocity v;
    // STOP has no velocity, so VelocityOf returns false for it.
    EXPECT_FALSE(onvifc::VelocityOf(TQ_PTZ_STOP, 5, 5, v));
    EXPECT_EQ(onvifc::PrefixLength("255.255.255.0"), 24);
    EXPECT_EQ(onvifc::PrefixLength("255.0.255.0"), -1);
    // The reverse direction: 20 ones fill two octets with 255 and set the top four bits of the
    // third, which is 240.
    EXPECT_EQ(onvifc::NetmaskOf(20), "255.255.240.0");
    // SetTimeBody splits epoch seconds into tt:Year, tt:Month and tt:Day elements, written next to
    // each other in that order. Only the date part is matched here.
    EXPECT_NE(onvifc::SetTimeBody(1700000000).find("<tt:Year>2023</tt:Year><tt:Month>11</tt:Month><tt:Day>14"),
              std::string::npos);
}

} // namespace
