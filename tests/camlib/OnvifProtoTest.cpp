// The ONVIF helpers shared by the library's transport and camsim: envelopes and faults,
// UsernameToken digests, WS-Discovery probes.

#include "camlib/onvif/OnvifSoap.h"
#include "camlib/onvif/WsDiscovery.h"
#include "camlib/onvif/WsSecurity.h"

#include <gtest/gtest.h>

#include <string>

using namespace onvif;

TEST(OnvifSoap, RequestsParseWhateverPrefixesTheSenderChose)
{
    // The same request with default namespaces, with other prefixes and with ours.
    const char* texts[] = {
        "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\"><Body>"
        "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></Body></Envelope>",
        "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:x=\"http://www.onvif.org/ver10/device/wsdl\"><env:Header/><env:Body><x:GetDeviceInformation/>"
        "</env:Body></env:Envelope>",
    };
    for (const char* text : texts) {
        SoapMessage m;
        std::string error;
        // Matching goes by namespace URI, not prefix: default namespaces and chosen prefixes parse
        // to the same action and namespace.
        ASSERT_TRUE(m.Parse(text, error)) << text << ": " << error;
        EXPECT_EQ(m.Action(), "GetDeviceInformation");
        EXPECT_EQ(m.ActionNamespace(), kNsDevice);
        EXPECT_FALSE(m.IsFault());
    }
    SoapMessage ours;
    std::string error;
    // Envelope wraps the payload with the library's own prefixes. The escaped "&amp;" comes back
    // from ChildText as a plain "&".
    ASSERT_TRUE(ours.Parse(Envelope("<timg:GetOptions><timg:VideoSourceToken>vs&amp;0</timg:VideoSourceToken>"
                                    "</timg:GetOptions>"),
                           error));
    EXPECT_EQ(ours.ActionNamespace(), kNsImaging);
    EXPECT_EQ(ChildText(ours.Payload(), "VideoSourceToken"), "vs&0");
}

TEST(OnvifSoap, BadMessagesAreRefusedWithAReason)
{
    std::string nested;
    // A thousand opening tags, never closed, that exceed the depth limit before any closing tag is
    // needed.
    for (int i = 0; i < 1000; ++i)
        nested += "<a>";
    // Envelope markup plus kMaxMessageBytes of padding is always over the limit.
    std::string huge = Envelope("<tds:GetScopes/>" + std::string(kMaxMessageBytes, ' '));
    // The explicit length 37 keeps the embedded zero byte; building the string from the literal
    // alone would stop at that zero.
    const std::string cases[] = {
        "",
        "not xml at all",
        "<Envelope><Body>",                                        // unclosed
        "<html><body>hello</body></html>",                         // not an envelope
        "<s:Envelope xmlns:s=\"x\"><s:Header/></s:Envelope>",      // no body
        Envelope(nested),                                          // too deep
        huge,                                                      // too large
        std::string("<s:Envelope><s:Body><a>\0</a></s:Body>", 37), // cut by a zero
    };
    for (const auto& text : cases) {
        SoapMessage m;
        std::string error;
        // Each refusal comes with a non-empty reason, and a failed parse leaves no payload behind.
        EXPECT_FALSE(m.Parse(text, error)) << text.substr(0, 80);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(m.Payload(), nullptr);
    }
}

TEST(OnvifSoap, FaultsCarryTheirSubcodeAndEscapedReason)
{
    SoapMessage m;
    std::string error;
    // The reason is escaped when the fault is built and unescaped again on reading.
    ASSERT_TRUE(m.Parse(Fault("s:Sender", "ter:NotAuthorized", "wrong <user> & password"), error));
    EXPECT_TRUE(m.IsFault());
    EXPECT_EQ(m.FaultSubcode(), "ter:NotAuthorized");
    EXPECT_EQ(m.FaultReason(), "wrong <user> & password");
}

TEST(OnvifSoap, RefusedLoginsAreToldByTheirCodeNotTheirWords)
{
    const std::string soap11 = "<Envelope><Body><Fault><faultcode>%s</faultcode><faultstring>%s</faultstring>"
                               "</Fault></Body></Envelope>";
    // Each find takes the first "%s" still left, so the code fills the faultcode and the reason
    // fills the faultstring.
    auto soap11Fault = [&soap11](const std::string& code, const std::string& reason) {
        std::string t = soap11;
        t.replace(t.find("%s"), 2, code);
        t.replace(t.find("%s"), 2, reason);
        return t;
    };
    struct Case {
        std::string text;
        bool notAuthorized;
        std::string faultText;
    } cases[] = {
        {Fault("s:Sender", "ter:NotAuthorized", "no"), true, "s:Sender ter:NotAuthorized no"},
        {Envelope("<s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>ter:InvalidArgs</s:Value>"
                  "<s:Subcode><s:Value> ter:NotAuthorized </s:Value></s:Subcode></s:Subcode></s:Code></s:Fault>"),
         true, "s:Sender ter:InvalidArgs ter:NotAuthorized"},
        {soap11Fault("wsse:FailedAuthentication", "bad token"), true, "wsse:FailedAuthentication bad token"},
        {Fault("s:Receiver", "ter:Action", "NotAuthorized by policy"), false, "s:Receiver ter:Action NotAuthorized"},
        {soap11Fault("Server", "busy"), false, "Server busy"},
        {Envelope("<tds:GetScopesResponse/>"), false, ""},
    };
    for (const Case& c : cases) {
        SoapMessage m;
        std::string error;
        ASSERT_TRUE(m.Parse(c.text, error)) << c.text;
        EXPECT_EQ(m.FaultIsNotAuthorized(), c.notAuthorized) << c.text;
        EXPECT_EQ(m.FaultText().substr(0, c.faultText.size()), c.faultText);
    }

    // A long reason is cut for the log, never inside a character.
    SoapMessage m;
    // The reason is 200 characters, 600 bytes in all. After the 9 bytes of "s:Sender ", 247 bytes
    // would fit in 256, which is not a whole number of characters. The cut therefore falls at 246,
    // for 255 in total, which the three checks below allow.
    std::string error;
    std::string reason;
    for (int i = 0; i < 200; ++i)
        reason += "\xe9\x94\x99"; // three bytes a character
    ASSERT_TRUE(m.Parse(Fault("s:Sender", "", reason), error));
    const std::string text = m.FaultText();
    EXPECT_LE(text.size(), 256U);
    EXPECT_GT(text.size(), 250U);
    EXPECT_EQ((text.size() - std::string("s:Sender ").size()) % 3, 0U);
}

TEST(OnvifSoap, AnswersAreTakenOnlyForTheCallAskedAndTheirBlanksDropped)
{
    SoapMessage m;
    std::string error;
    ASSERT_TRUE(m.Parse(Envelope("<tds:GetHostnameResponse><tds:HostnameInformation><tt:Name>\n  cam-1\t</tt:Name>"
                                 "<tt:FromDHCP>   </tt:FromDHCP></tds:HostnameInformation></tds:GetHostnameResponse>"),
                        error));
    // Expect returns the payload only when its local name is the one asked for.
    EXPECT_EQ(m.Expect("GetDeviceInformationResponse"), nullptr);
    const TiXmlElement* answer = m.Expect("GetHostnameResponse");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(LocalName(answer), "GetHostnameResponse");
    // Text trims surrounding whitespace, so a value of blanks only comes back empty.
    EXPECT_EQ(Text(Path(answer, "HostnameInformation/Name")), "cam-1");
    EXPECT_EQ(Text(Path(answer, "HostnameInformation/FromDHCP")), "");
    EXPECT_EQ(LocalName(static_cast<const TiXmlElement*>(nullptr)), "");

    ASSERT_TRUE(m.Parse(Fault("s:Receiver", "ter:ActionNotSupported", "no"), error));
    // Even when asked for by its own name, a fault gives null.
    EXPECT_EQ(m.Expect("Fault"), nullptr); // a fault is never the answer
}

TEST(WsSecurity, DigestMatchesTheKnownExample)
{
    // The usual worked example of ONVIF clients' documentation.
    std::string nonce;
    // The nonce is decoded first, because the digest is computed over the raw nonce bytes rather
    // than over its Base64 text.
    ASSERT_TRUE(Base64Decode("LKqI6G/AikKCQrN0zqZFlg==", nonce));
    EXPECT_EQ(PasswordDigest(nonce, "2010-09-16T07:50:45Z", "userpassword"), "tuPHnTkVsKCkmge1NLPppEcEAAD=");
}

TEST(WsSecurity, Base64RoundTripsAndRefusesNonsense)
{
    // Lengths 0 to 3 reach every padding case; the last string adds a zero byte and high bytes.
    for (const std::string& bytes :
         {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\xff\x10\x80", 4)}) {
        std::string back;
        ASSERT_TRUE(Base64Decode(Base64Encode(bytes), back));
        EXPECT_EQ(back, bytes);
    }
    std::string out;
    // Refused: a character outside the alphabet, data after padding, and a single leftover
    // character, which cannot hold a whole byte.
    EXPECT_FALSE(Base64Decode("ab$d", out));
    EXPECT_FALSE(Base64Decode("ab==cd", out));
    EXPECT_FALSE(Base64Decode("a", out));
}

TEST(WsSecurity, TimesReadInEveryFormClientsWrite)
{
    struct Case {
        const char* text;
        bool ok;
        std::time_t t;
    } cases[] = {
        {"2024-01-05T08:30:00Z", true, 1704443400},
        {"2024-01-05T08:30:00.123Z", true, 1704443400},
        {"2024-01-05T16:30:00+08:00", true, 1704443400},
        {"2024-01-05T08:30:00", true, 1704443400}, // no zone: taken as UTC
        {"2024-02-29T00:00:00Z", true, 1709164800},
        {"2024-13-05T08:30:00Z", false, 0},
        {"2024-01-05 08:30:00Z", false, 0},
        {"2024-01-05T08:30:00Zjunk", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        std::time_t t = 0;
        EXPECT_EQ(ParseUtc(c.text, t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t, c.t) << c.text;
        }
    }
    // The Z form is written, with no fraction.
    EXPECT_EQ(FormatUtc(1704443400), "2024-01-05T08:30:00Z");
}

TEST(WsSecurity, HeaderWeBuildPassesTheCheckAndNothingElseDoes)
{
    const std::time_t now = 1704443400;
    // Parses an envelope carrying the given header and takes the UsernameToken from it.
    auto tokenOf = [](const std::string& header) {
        SoapMessage m;
        std::string error;
        EXPECT_TRUE(m.Parse(Envelope("<tds:GetScopes/>", header), error)) << error;
        return FindUsernameToken(m);
    };
    UsernameToken good = tokenOf(SecurityHeader("admin", "580247", now));
    ASSERT_TRUE(good.present);
    EXPECT_TRUE(good.digest);
    // Sixteen bytes once decoded.
    EXPECT_EQ(good.nonce.size(), 16u);
    // The user name is compared case-sensitively. A token 301 s old fails a 300 s window as Stale,
    // and a window of 0 turns the age check off.
    EXPECT_EQ(CheckUsernameToken(good, "admin", "580247", now, 300), TokenCheck::Ok);
    EXPECT_EQ(CheckUsernameToken(good, "admin", "580248", now, 300), TokenCheck::Refused);
    EXPECT_EQ(CheckUsernameToken(good, "Admin", "580247", now, 300), TokenCheck::Refused);
    EXPECT_EQ(CheckUsernameToken(good, "admin", "580247", now + 301, 300), TokenCheck::Stale);
    EXPECT_EQ(CheckUsernameToken(good, "admin", "580247", now + 3600, 0), TokenCheck::Ok);

    // Two headers never share a nonce.
    EXPECT_NE(tokenOf(SecurityHeader("admin", "580247", now)).nonce, good.nonce);

    // No Security header gives Missing; a clear-text password gives PlainText; a digest without
    // nonce or created is Refused.
    EXPECT_EQ(CheckUsernameToken(tokenOf(""), "admin", "580247", now, 300), TokenCheck::Missing);
    // A clear-text password, even the right one, is not taken.
    UsernameToken text = tokenOf("<wsse:Security><wsse:UsernameToken><wsse:Username>admin</wsse:Username>"
                                 "<wsse:Password>580247</wsse:Password></wsse:UsernameToken></wsse:Security>");
    EXPECT_EQ(CheckUsernameToken(text, "admin", "580247", now, 300), TokenCheck::PlainText);
    // A token cut short: no nonce, no created.
    UsernameToken cut = tokenOf("<wsse:Security><wsse:UsernameToken><wsse:Username>admin</wsse:Username>"
                                "<wsse:Password Type=\"" +
                                std::string(kPasswordDigestType) +
                                "\">AAAA</wsse:Password></wsse:UsernameToken>"
                                "</wsse:Security>");
    EXPECT_EQ(CheckUsernameToken(cut, "admin", "580247", now, 300), TokenCheck::Refused);
}

TEST(WsDiscovery, ProbesAskingForCamerasAreTold)
{
    auto probeOf = [](const std::string& types) {
        // Declares the network and device namespaces as well as a foreign one, so Types can name
        // the same local names in different namespaces.
        return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
               "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
               "xmlns:w=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
               "xmlns:n=\"http://www.onvif.org/ver10/network/wsdl\" "
               "xmlns:t=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:p=\"http://printer.example/\">"
               "<s:Header><a:MessageID>urn:uuid:1</a:MessageID></s:Header><s:Body><w:Probe>" +
               types + "</w:Probe></s:Body></s:Envelope>";
    };
    struct Case {
        std::string types;
        bool wanted;
    } cases[] = {
        {"", true},
        {"<w:Types/>", true},
        {"<w:Types>n:NetworkVideoTransmitter</w:Types>", true},
        {"<w:Types>t:Device</w:Types>", true},
        {"<w:Types>p:Printer t:Device</w:Types>", true},
        {"<w:Types>p:Printer</w:Types>", false},
        {"<w:Types>p:NetworkVideoTransmitter</w:Types>", false}, // right name, foreign namespace
        {"<w:Types>undeclared:NetworkVideoTransmitter</w:Types>", true},
    };
    for (const auto& c : cases) {
        Probe p;
        ASSERT_TRUE(ParseProbe(probeOf(c.types), p)) << c.types;
        EXPECT_EQ(p.messageId, "urn:uuid:1");
        EXPECT_EQ(ProbeWantsVideoDevice(p), c.wanted) << c.types;
    }
    Probe ours;
    ASSERT_TRUE(ParseProbe(BuildProbe("urn:uuid:abc"), ours));
    EXPECT_TRUE(ProbeWantsVideoDevice(ours));
    Probe none;
    // Neither a Hello nor text that is not XML counts as a probe.
    EXPECT_FALSE(ParseProbe("<s:Envelope><s:Body><d:Hello/></s:Body></s:Envelope>", none));
    EXPECT_FALSE(ParseProbe("garbage", none));
}

TEST(WsDiscovery, ProbeMatchesRoundTrip)
{
    ProbeMatch m;
    m.endpoint = NewUrnUuid();
    m.types = "dn:NetworkVideoTransmitter tds:Device";
    m.scopes = Scope("name", "TQ 2024/01") + " " + Scope("hardware", "NVS-IPCAM-T100_V1.0");
    m.xaddrs = {"http://127.0.0.10:8080/onvif/device_service"};
    std::string relatesTo;
    std::vector<ProbeMatch> back;
    // relatesTo must echo the probe's id. Scope values with spaces and slashes come back intact,
    // and an absent scope reads as "".
    ASSERT_TRUE(ParseProbeMatches(BuildProbeMatches("urn:uuid:probe", NewUrnUuid(), m), relatesTo, back));
    EXPECT_EQ(relatesTo, "urn:uuid:probe");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].endpoint, m.endpoint);
    EXPECT_EQ(back[0].xaddrs, m.xaddrs);
    EXPECT_EQ(ScopeValue(back[0].scopes, "name"), "TQ 2024/01");
    EXPECT_EQ(ScopeValue(back[0].scopes, "hardware"), "NVS-IPCAM-T100_V1.0");
    EXPECT_EQ(ScopeValue(back[0].scopes, "location"), "");
    // Nine bytes of "urn:uuid:" and the 36-character UUID; each call gives a fresh one.
    EXPECT_EQ(m.endpoint.size(), 45u);
    EXPECT_NE(m.endpoint, NewUrnUuid());

    // A probe is no answer.
    EXPECT_FALSE(ParseProbeMatches(BuildProbe("urn:uuid:x"), relatesTo, back));
}
