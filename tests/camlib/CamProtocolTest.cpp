/*
 * Tests the camera protocol pieces the library is built from, using encoded messages and literal
 * XML instead of sockets. Messages made by camproto::Encode are cut back out by CamStreamDecoder,
 * whatever the feed sizes, and by DecodeDatagram, which requires exactly one message. The
 * Parse…ByXml functions and the camrec helpers turn RESPONSE_PARAM or REQUEST_PARAM texts into the
 * fixed records and back, and refuse texts that are not their record. SearchService::ParseTargets
 * and the simulator's fleet loader are checked on good and bad input.
 */
#include "camlib/netsdk/CamProtocol.h"
#include "camlib/netsdk/CamRecords.h"
#include "camlib/netsdk/CamStreamDecoder.h"
#include "camlib/netsdk/SearchService.h"
#include "sdk/TqNetSdk.h"

#include <gtest/gtest.h>

#include <cstring>

using camproto::MsgType;

// A single decoder must yield the same three messages however the bytes are split, including
// splits that fall inside a header.
TEST(CamStreamDecoder, CutsMessagesWhateverTheChunking)
{
    // The stream holds a response with payload, an empty keep-alive and a 3000-byte event. With
    // the 16-byte header that ScriptedCamera::Login reads, it is 34 + 16 + 3016 = 3066 bytes, so a
    // chunk of 4096 feeds everything at once.
    std::string stream = camproto::Encode(MsgType::Response, 1012, "<RESPONSE_PARAM />") +
                         camproto::Encode(MsgType::KeepAlive, 0, "") +
                         camproto::Encode(MsgType::Event, 7, std::string(3000, 'x'));
    // A chunk of 1 feeds every header byte on its own. Chunks of 16 and 17 end exactly on, and one
    // byte past, a 16-byte header boundary.
    for (size_t chunk : {size_t(1), size_t(5), size_t(16), size_t(17), size_t(4096)}) {
        // Each chunk size gets a fresh decoder, so the Buffered() check at the end belongs to that
        // split alone.
        CamStreamDecoder decoder;
        std::vector<std::pair<camproto::Header, std::string>> got;
        for (size_t off = 0; off < stream.size(); off += chunk) {
            // The min clamps the last piece. For chunk 17, 3066 = 17 × 180 + 6, so the final Feed
            // passes 6 bytes.
            decoder.Feed(stream.data() + off, std::min(chunk, stream.size() - off));
            camproto::Header h;
            std::string p;
            CamStreamDecoder::Status s;
            // After each Feed every complete message is taken out. The loop ends on the first
            // status other than Message.
            while ((s = decoder.Next(h, p)) == CamStreamDecoder::Status::Message)
                got.emplace_back(h, p);
            // A partial header or payload must report NeedMore and never Error, whichever byte the
            // chunk ended on.
            ASSERT_EQ(s, CamStreamDecoder::Status::NeedMore) << "chunk " << chunk;
        }
        ASSERT_EQ(got.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(got[0].first.type, MsgType::Response);
        EXPECT_EQ(got[0].first.code, 1012u);
        EXPECT_EQ(got[0].second, "<RESPONSE_PARAM />");
        EXPECT_EQ(got[1].first.type, MsgType::KeepAlive);
        EXPECT_EQ(got[2].second.size(), 3000u);
        // Nothing may stay buffered after the last message, so no byte is held back or counted
        // twice.
        EXPECT_EQ(decoder.Buffered(), 0u);
    }
}

TEST(CamStreamDecoder, RejectsBrokenHeadersBeforeReadingThePayload)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each broken case holds at most one header's worth of bytes, so Error has to come from the
    // header itself and not from waiting for a payload.
    std::string huge = camproto::Encode(MsgType::Event, 1, "");
    // Bytes 12 and 13 are the top two bytes of the big-endian 32-bit length, in the order
    // ScriptedCamera::Login reads them. The announced length becomes 0x06400000 = 104,857,600
    // bytes.
    huge[12] = 0x06; // 100 MB announced
    huge[13] = 0x40;
    std::string badVersion = camproto::Encode(MsgType::Event, 1, "");
    // Byte 4 is set to a value the decoder must refuse, making the "unknown version" case.
    badVersion[4] = 9;
    const Case cases[] = {
        {"garbage", std::string("GET / HTTP/1.1\r\n\r\n")},
        {"announces 100 MB", huge},
        {"unknown version", badVersion},
    };
    for (const auto& c : cases) {
        CamStreamDecoder decoder;
        decoder.Feed(c.bytes.data(), c.bytes.size());
        camproto::Header h;
        std::string p;
        // Each case must give Error on the first Next, right after one Feed.
        EXPECT_EQ(decoder.Next(h, p), CamStreamDecoder::Status::Error) << c.name;
        // Buffered() may never exceed what was fed, so an announced length does not make the
        // decoder hold more.
        EXPECT_LE(decoder.Buffered(), c.bytes.size()) << c.name;
    }
}

TEST(CamDatagram, AcceptsOnlyExactlyOneMessage)
{
    std::string d = camproto::Encode(MsgType::Search, 0, "<SEARCH />");
    camproto::Header h;
    std::string p;
    // An encoded Search message given whole is accepted, and its payload comes back unchanged.
    EXPECT_TRUE(camproto::DecodeDatagram(reinterpret_cast<const uint8_t*>(d.data()), d.size(), h, p));
    EXPECT_EQ(p, "<SEARCH />");
    // One byte short, one trailing byte, and 3 bytes (less than a header) are each refused: a
    // datagram must hold exactly one message.
    EXPECT_FALSE(camproto::DecodeDatagram(reinterpret_cast<const uint8_t*>(d.data()), d.size() - 1, h, p));
    std::string longer = d + "x";
    EXPECT_FALSE(camproto::DecodeDatagram(reinterpret_cast<const uint8_t*>(longer.data()), longer.size(), h, p));
    EXPECT_FALSE(camproto::DecodeDatagram(reinterpret_cast<const uint8_t*>(d.data()), 3, h, p));
}

TEST(CamRecords, ParseFunctionsFillTheRecordsTheStationReads)
{
    IpcAudioCfg audio;
    // Filling the record with 0x55 shows whether the parser clears fields the XML lacks instead of
    // leaving them as they were.
    std::memset(&audio, 0x55, sizeof audio);
    // The parse functions return 0 on success. Only Enable and SampleRate are given here.
    ASSERT_EQ(TQ_NETSDK_IPC_Media_getAudioByXml(&audio, "<RESPONSE_PARAM Enable=\"1\" SampleRate=\"8000\" />"), 0);
    EXPECT_EQ(audio.enabled, 1);
    EXPECT_EQ(audio.sampleRate, 8000);
    EXPECT_EQ(audio.outputVolume, 0) << "fields the answer lacks are zero, not left over";

    IpcVideoCaptureCfg video{};
    ASSERT_EQ(TQ_NETSDK_IPC_Media_getVideoCaptureByXml(&video, "<RESPONSE_PARAM IrCutMode=\"1\" Brightness=\"40\" />"),
              0);
    EXPECT_EQ(video.irCutMode, 1);
    EXPECT_EQ(video.brightness, 40);

    IpcLanCfg lan{};
    // The LAN record carries both number and text fields. The text fields are checked by content
    // with EXPECT_STREQ.
    ASSERT_EQ(TQ_NETSDK_IPC_Network_getLANCfgByXml(
                  &lan, "<RESPONSE_PARAM Mac=\"02:54:51:00:00:01\" Dhcp=\"1\" Netmask=\"255.255.255.0\" "
                        "Gateway=\"10.0.5.1\" Dns1=\"8.8.8.8\" Dns2=\"114.114.114.114\" />"),
              0);
    EXPECT_STREQ(lan.mac, "02:54:51:00:00:01");
    EXPECT_EQ(lan.dhcp, 1);
    EXPECT_STREQ(lan.netmask, "255.255.255.0");
    EXPECT_STREQ(lan.gateway, "10.0.5.1");
    EXPECT_STREQ(lan.dns2, "114.114.114.114");

    IpcWifiCfg wifi{};
    std::string longEssid(200, 'E');
    ASSERT_EQ(TQ_NETSDK_IPC_Network_getWIFICfgByXml(
                  &wifi, ("<RESPONSE_PARAM Enable=\"1\" Channel=\"11\" Region=\"CN\" BitRate=\"72M\" Essid=\"" +
                          longEssid + "\" Mac=\"aa\" />")
                             .c_str()),
              0);
    EXPECT_EQ(wifi.enabled, 1);
    EXPECT_EQ(wifi.channel, 11);
    EXPECT_STREQ(wifi.region, "CN");
    EXPECT_STREQ(wifi.bitRate, "72M");
    EXPECT_EQ(std::string(wifi.essid), std::string(63, 'E')) << "cut to the field and terminated";
}

TEST(CamRecords, ParseFunctionsRefuseWhatIsNotXml)
{
    // 5000 nested, never-closed elements. The parser must return -1 for this as for the shorter
    // bad texts.
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<a>";
    // The cases are empty text, plain words, an unclosed start tag, a close tag that does not
    // match, and very deep nesting.
    const char* bad[] = {"", "not xml", "<RESPONSE_PARAM Enable=\"1\"", "<a><b></a>", deep.c_str()};
    for (const char* text : bad) {
        IpcAudioCfg audio{};
        IpcWifiCfg wifi{};
        // Two parsers with different records must refuse each text the same way.
        EXPECT_EQ(TQ_NETSDK_IPC_Media_getAudioByXml(&audio, text), -1) << text;
        EXPECT_EQ(TQ_NETSDK_IPC_Network_getWIFICfgByXml(&wifi, text), -1) << text;
    }
    // A null record and a null text each give -1.
    EXPECT_EQ(TQ_NETSDK_IPC_Media_getAudioByXml(nullptr, "<a/>"), -1);
    IpcLanCfg lan{};
    EXPECT_EQ(TQ_NETSDK_IPC_Network_getLANCfgByXml(&lan, nullptr), -1);
}

TEST(CamRecords, ParseFunctionsRefuseAnswersThatAreNotTheirRecord)
{
    // Each text carries an attribute of every record (Enable, IrCutMode, Mac) where it carries any.
    const char* notRecords[] = {
        "<RESPONSE_PARAM Result=\"3\" />", // unsupported command
        "<RESPONSE_PARAM Result=\"0\" />", // an acknowledgement holds no settings
        "<RESPONSE_PARAM />",
        "<RESPONSE_PARAM Result=\"1\" Enable=\"1\" IrCutMode=\"2\" Mac=\"aa\" />",
        "<RESPONSE_PARAM Result=\"\" Enable=\"1\" IrCutMode=\"2\" Mac=\"aa\" />",
        "<RESPONSE_PARAM Result=\"ok\" Enable=\"1\" IrCutMode=\"2\" Mac=\"aa\" />",
        "<REQUEST_PARAM Enable=\"1\" IrCutMode=\"2\" Mac=\"aa\" />",
        "<response_param Enable=\"1\" IrCutMode=\"2\" Mac=\"aa\" />",
        "<Network4GStatus Enable=\"1\" IrCutMode=\"2\" Mac=\"aa\" />",
        "<?xml version=\"1.0\"?><!-- no element -->",
    };
    // Every text in the list goes through all four parsers, and none may accept it.
    for (const char* text : notRecords) {
        // SCOPED_TRACE prints the text with any failure inside this loop.
        SCOPED_TRACE(text);
        IpcAudioCfg audio;
        IpcVideoCaptureCfg video;
        IpcLanCfg lan;
        IpcWifiCfg wifi;
        std::memset(&audio, 0x55, sizeof audio);
        std::memset(&video, 0x55, sizeof video);
        std::memset(&lan, 0x55, sizeof lan);
        std::memset(&wifi, 0x55, sizeof wifi);
        EXPECT_EQ(TQ_NETSDK_IPC_Media_getAudioByXml(&audio, text), -1);
        EXPECT_EQ(TQ_NETSDK_IPC_Media_getVideoCaptureByXml(&video, text), -1);
        EXPECT_EQ(TQ_NETSDK_IPC_Network_getLANCfgByXml(&lan, text), -1);
        EXPECT_EQ(TQ_NETSDK_IPC_Network_getWIFICfgByXml(&wifi, text), -1);
        EXPECT_EQ(audio.enabled, 0) << "a refused text leaves a zeroed record, never an old one";
        EXPECT_EQ(video.irCutMode, 0);
    }

    // Result 0 beside the settings is a good answer; a set request reads as one only as a request.
    IpcAudioCfg audio{};
    // Result="0" next to real settings is accepted, unlike the Result-only answers in the list
    // above.
    EXPECT_EQ(TQ_NETSDK_IPC_Media_getAudioByXml(&audio, "<RESPONSE_PARAM Result=\"0\" Enable=\"1\" />"), 0);
    EXPECT_EQ(audio.enabled, 1);
    // The set request is written under the request element name. It reads back only when that
    // element is expected, so the element name is checked as well as the attributes.
    const std::string request = camrec::AudioToXml(audio, camrec::kRequestElement);
    EXPECT_EQ(camrec::AudioFromXml(audio, request, camrec::kRequestElement), 0);
    EXPECT_EQ(camrec::AudioFromXml(audio, request, camrec::kAnswerElement), -1);
}

TEST(CamRecords, RecordsSurviveTheRoundTripOfASetRequest)
{
    // Negative brightness checks that signed values survive the text form.
    IpcVideoCaptureCfg v{};
    v.irCutMode = 2;
    v.brightness = -3;
    v.reserved[0] = 99; // not part of the message
    IpcVideoCaptureCfg back{};
    // The request is written with the literal element name and read with camrec::kRequestElement.
    // The ASSERT requires the two to match.
    const std::string request = camrec::VideoCaptureToXml(v, "REQUEST_PARAM");
    ASSERT_EQ(camrec::VideoCaptureFromXml(back, request, camrec::kRequestElement), 0);
    EXPECT_EQ(back.irCutMode, 2);
    EXPECT_EQ(back.brightness, -3);
    EXPECT_EQ(back.reserved[0], 0);

    IpcInfo info{};
    // <, & and " in the serial must be escaped on the way out and restored on the way in.
    camrec::CopyText(info.serialNo, sizeof info.serialNo, "SN<&\">1");
    // Bytes above 0x7F must pass through unchanged, not be dropped or re-encoded.
    camrec::CopyText(info.deviceType, sizeof info.deviceType, "NVS-IPCAM-2CHN-T1\xb2\xe2"); // GBK bytes
    info.controlPort = 8901;
    info.streamPort = 8554;
    info.factoryMode = 1;
    IpcInfo got{};
    std::string nonce;
    // IpcInfoToXml carries the nonce "abc" beside the record, and IpcInfoFromXml hands it back
    // through nonce.
    ASSERT_EQ(camrec::IpcInfoFromXml(got, nonce, camrec::IpcInfoToXml(info, "abc")), 0);
    EXPECT_STREQ(got.serialNo, "SN<&\">1");
    EXPECT_STREQ(got.deviceType, "NVS-IPCAM-2CHN-T1\xb2\xe2");
    EXPECT_EQ(got.controlPort, 8901);
    EXPECT_EQ(got.streamPort, 8554);
    EXPECT_EQ(got.factoryMode, 1);
    EXPECT_EQ(nonce, "abc");
}

TEST(SearchTargets, ParsesAddressesRangesAndPorts)
{
    std::vector<asio::ip::udp::endpoint> out;
    // A comma list with spaces gives four endpoints: .10 on the default search port, and .200,
    // .201 and .202 from the range, all on port 9000.
    ASSERT_TRUE(SearchService::ParseTargets("127.0.0.10, 127.0.0.200-202:9000", out));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].address().to_string(), "127.0.0.10");
    EXPECT_EQ(out[0].port(), camproto::kDefaultSearchPort);
    // The last endpoint shows that the :9000 after a range applies to every address in it.
    EXPECT_EQ(out[3].address().to_string(), "127.0.0.202");
    EXPECT_EQ(out[3].port(), 9000);
    // The refused inputs are empty text, a host name, a descending range, port 0, a port above
    // 65535, and a range end above 255.
    for (const char* bad : {"", "host.example", "127.0.0.5-3", "127.0.0.1:0", "127.0.0.1:99999", "127.0.0.1-300"}) {
        // out is reused across calls. Only the return value is checked for the bad inputs.
        EXPECT_FALSE(SearchService::ParseTargets(bad, out)) << bad;
    }
}

#include "tools/camsim/CamSimConfig.h"

// Loads the fleet file shipped in the source tree. BM_SOURCE_DIR is a build definition giving its
// root.
TEST(CamSimConfig, TheDemoFleetFileLoads)
{
    CamSimConfig c;
    std::string error;
    // On failure the loader's error text is printed.
    ASSERT_TRUE(LoadCamSimConfig(std::string(BM_SOURCE_DIR) + "/tools/camsim/fleet-demo.xml", c, error)) << error;
    ASSERT_EQ(c.cameras.size(), 6u);
    EXPECT_EQ(c.cameras[1].p2pId, "TQAA-000002-ABCDE@001");
    EXPECT_EQ(c.cameras[1].storage.size(), 2u);
    EXPECT_EQ(c.cameras[1].accessPoints[1].signalLevel, -60);
    EXPECT_EQ(c.cameras[2].user, "installer");
    EXPECT_TRUE(c.cameras[3].refuseLogin);
    // Native cameras first, then two that speak ONVIF only, on onvifPort + their index.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(c.cameras[i].native && !c.cameras[i].onvif) << i;
    }
    EXPECT_TRUE(!c.cameras[4].native && c.cameras[4].onvif);
    EXPECT_EQ(c.cameras[4].presets, (std::vector<std::string>{"1", "2", "100"}));
    // Camera 5 has no port of its own, so it gets the fleet port plus its index.
    EXPECT_EQ(OnvifPortOf(c, 5), 8085);
    EXPECT_EQ(c.cameras[5].irCutMode, 1);
    CamSimConfig parsed;
    // protocols='both' turns on both native and onvif. The second camera sets its own onvifPort.
    ASSERT_TRUE(ParseCamSimConfig("<camsim onvifPort='9000'><camera protocols='both'/><camera protocols='native' "
                                  "onvifPort='7000'/></camsim>",
                                  parsed, error))
        << error;
    EXPECT_TRUE(parsed.cameras[0].native && parsed.cameras[0].onvif);
    // Camera 0 without its own port gets the fleet port 9000 plus index 0.
    EXPECT_EQ(OnvifPortOf(parsed, 0), 9000);
    // A camera's own onvifPort is used as it stands, with no index added: 7000, not 7001.
    EXPECT_EQ(OnvifPortOf(parsed, 1), 7000);
    // An unknown protocol, a fleet with no camera, a wrong root element and an unreadable file are
    // each refused.
    EXPECT_FALSE(ParseCamSimConfig("<camsim><camera protocols='http'/></camsim>", c, error));
    EXPECT_FALSE(ParseCamSimConfig("<camsim />", c, error)) << "no camera";
    EXPECT_FALSE(ParseCamSimConfig("<fleet><camera/></fleet>", c, error));
    EXPECT_FALSE(LoadCamSimConfig("/nonexistent/fleet.xml", c, error));
}
