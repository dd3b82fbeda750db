/*
 * Drives CLiveVideo through the test-run fixture, with a scripted camera SDK and scripted media
 * libraries that record each call as text, and checks those recordings. SetUp turns off address
 * changes, audio and reboot, so a login event followed by draining the poster requests the stream
 * at once. It then builds a 1x2 grid whose two windows get players 7 and 8. Most cases begin with
 * BindLoggedIn, which binds one camera to slot 0 and logs it in. Frames and stream descriptions
 * are fed straight into the static DataCallBack, with the device as the frame info's context.
 */
#include "station/CLiveVideo.h"
#include "tests/support/TempDir.h"
#include "tests/support/station/ScriptedMediaLibs.h"
#include "tests/support/station/TestRunFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// libs is declared before live, so live is destroyed first and never outlives the media libraries
// it was given.
class LiveVideoTest : public TestRunFixtureOf<ScriptedCameraSdk> {
protected:
    void SetUp() override
    {
        // With audio and reboot off, a logged-in camera goes straight to its stream request;
        // hwDecoder 1 is the decode setting the expectations below start from.
        app.m_autoModifyIP = 0;
        app.m_audioTest = 0;
        app.m_autoReboot = 0;
        app.m_hwDecoder = 1;
        live = std::make_unique<CLiveVideo>(app, sdk, libs);
        // Players 7 and 8 come back in StopClosesEveryPlayersDecoders as the handles whose
        // decoders are closed, one player per window of the 1x2 grid built next.
        live->SetPlayers({7, 8});
        Build(1, 2, "", live.get());
    }

    // Leaves one logged-in camera bound to slot 0 with its stream already requested; the model
    // type chooses the channel, as TwoChannelCamerasUseChannelOneAndLoginIsRequired shows.
    CDevice& BindLoggedIn(const char* type = "NVS-IPCAM-T20")
    {
        auto cam = ScriptedCameraSdk::Camera("SN0", "192.168.1.20", type);
        // 8554 reappears as the last argument of the recorded RealPlay call.
        cam.streamPort = 8554;
        sdk.cameras = {cam};
        run->Start();
        // 1000 ms on the manual scheduler lets the search find the listed camera and bind it to
        // slot 0.
        scheduler.Advance(1000);
        CDevice& d = *run->SlotDevice(0);
        // The logged-in event is fed to the run's status callback as the SDK would raise it; its
        // effects are posted, which is why Drain follows.
        CTestRun::StatusEventCallBack(d.m_loginHandle, TQ_EVENT_LOGGED_IN, "", run.get());
        poster.Drain(); // audio and reboot off: the stream is requested at once
        return d;
    }

    // DataCallBack finds the device through info.context; playHandle must match the device's
    // current play handle, or the frame is dropped.
    void Frame(CDevice& d, int playHandle, int kind, const void* data, int size, uint32_t flags = 0, int64_t ts = 0)
    {
        TQ_FRAME_INFO info{};
        info.flags = flags;
        info.timestamp = ts;
        info.context = &d;
        CLiveVideo::DataCallBack(playHandle, kind, static_cast<const unsigned char*>(data), size, &info);
    }

    ScriptedMediaLibs libs;
    std::unique_ptr<CLiveVideo> live;
};

} // namespace

TEST_F(LiveVideoTest, StreamRequestRules)
{
    CDevice& d = BindLoggedIn();
    EXPECT_EQ(d.m_player, 1); // MemoryWindows hands out index + 1
    // The request carries the address, channel 0, stream 1, the default login and the camera's
    // stream port.
    EXPECT_THAT(libs.CallsNamed("RealPlay"), ElementsAre("RealPlay(192.168.1.20,0,1,admin,580247,8554)"));
    EXPECT_EQ(d.m_playHandle, 1);
    // The camera is asked for an I-frame through login handle 100, on the same channel and stream.
    EXPECT_EQ(sdk.CallsNamed("CreateIFrame").back(), "CreateIFrame(100,0,1)");
    // The second argument follows the stream: 0 while stream 1 plays, and 1 once stream 0 replaces
    // it.
    EXPECT_THAT(libs.CallsNamed("SetFullFillStatus"), ElementsAre("SetFullFillStatus(1,0)"));

    EXPECT_EQ(live->StartStream(d, 0, 1), 0); // same channel and stream: nothing
    EXPECT_EQ(libs.CallsNamed("RealPlay").size(), 1u);

    EXPECT_EQ(live->StartStream(d, 0, 0), 0); // another stream replaces it
    EXPECT_THAT(libs.CallsNamed("StopRealPlay"), ElementsAre("StopRealPlay(1)"));
    // Each successful start hands out the next play handle: 1 for the first stream, then 2.
    EXPECT_EQ(d.m_playHandle, 2);
    EXPECT_EQ(libs.CallsNamed("SetFullFillStatus").back(), "SetFullFillStatus(1,1)");

    // A failing RealPlay makes StartStream return -1 and leaves the play handle at 0.
    libs.playResult = -1;
    EXPECT_EQ(live->StartStream(d, 1, 1), -1);
    EXPECT_EQ(d.m_currentStream, 1); // recorded before the attempt
    EXPECT_EQ(d.m_currentChannel, 0);
    EXPECT_EQ(d.m_playHandle, 0);
    EXPECT_EQ(live->StartStream(d, 0, 1), 0); // same as recorded: returns 0 without starting
    // There are three RealPlay calls in all: the first bind, the switch to stream 0 and the failed
    // attempt. The last StartStream added none.
    EXPECT_EQ(libs.CallsNamed("RealPlay").size(), 3u);
}

TEST_F(LiveVideoTest, OnvifCameraPlaysTheUrlTheLibraryNamesWithTheCamerasLogin)
{
    auto cam = ScriptedCameraSdk::Camera("OV1", "192.168.1.20", "IPC-ONVIF-1"); // no NVS-IPCAM- in it
    // The ONVIF protocol, not the model name, makes the station ask the library for a stream URL.
    std::snprintf(cam.protocol, sizeof cam.protocol, "%s", TQ_PROTOCOL_ONVIF);
    sdk.cameras = {cam};
    // URLs are keyed by login handle, and 100 is the handle the first login gets.
    sdk.streamUrls[100] = "rtsp://192.168.1.20:554/Streaming/102";
    run->Start();
    // Starting the run sets the search protocols and the login that ONVIF searches use, before any
    // search runs.
    EXPECT_THAT(sdk.CallsNamed("SetSearchProtocols"), ElementsAre("SetSearchProtocols(native,onvif)"));
    EXPECT_THAT(sdk.CallsNamed("SetOnvifSearchLogin"), ElementsAre("SetOnvifSearchLogin(admin,580247)"));
    scheduler.Advance(1000);
    CDevice* d = run->SlotDevice(0);
    ASSERT_NE(d, nullptr); // an ONVIF camera is tested whatever its model is called
    ASSERT_EQ(d->m_loginHandle, 100);
    CTestRun::StatusEventCallBack(d->m_loginHandle, TQ_EVENT_LOGGED_IN, "", run.get());
    poster.Drain();
    EXPECT_THAT(libs.CallsNamed("RealPlayUrl"),
                ElementsAre("RealPlayUrl(rtsp://192.168.1.20:554/Streaming/102,admin,580247)"));
    // The parenthesis in the name keeps RealPlayUrl out of this match, so only address-based play
    // calls are counted.
    EXPECT_THAT(libs.CallsNamed("RealPlay("), IsEmpty());
    EXPECT_EQ(d->m_playHandle, 1);
}

// The library lists ONVIF devices it sends nothing: the station does not log in to them either
// (their address changes the library refuses itself, tested with it). The byte
// counts only for ONVIF listings: a maker's library may leave anything in it.
TEST_F(LiveVideoTest, DevicesTheLibraryLeavesAloneAreNeitherMovedNorLoggedInTo)
{
    auto foreign = ScriptedCameraSdk::Camera("urn-nvr", "192.168.1.20", "NVR-16");
    std::snprintf(foreign.protocol, sizeof foreign.protocol, "%s", TQ_PROTOCOL_ONVIF);
    foreign.untouched = TQ_UNTOUCHED_NOT_NAMED;
    auto refused = ScriptedCameraSdk::Camera("urn-cam", "192.168.1.20", "IPC-T20");
    std::snprintf(refused.protocol, sizeof refused.protocol, "%s", TQ_PROTOCOL_ONVIF);
    refused.untouched = TQ_UNTOUCHED_LOGIN_REFUSED;
    auto native = ScriptedCameraSdk::Camera("TQ1", "192.168.1.21", "NVS-IPCAM-T100_V1.0");
    native.untouched = 0xA5;
    sdk.cameras = {native, foreign, refused}; // without address changes, list place n is window n
    // The ONVIF device filter is passed to the library at start, as the next line checks.
    run->m_onvifDevices = "TQ/IPC-*";
    run->Start();
    EXPECT_THAT(sdk.CallsNamed("SetOnvifDevices"), ElementsAre("SetOnvifDevices(TQ/IPC-*)"));
    // Three rounds of 2000 ms plus a drain would give each listed device time to be searched,
    // bound and logged in, had the station taken it.
    for (int i = 0; i < 3; ++i) {
        scheduler.Advance(2000);
        poster.Drain();
    }
    ASSERT_EQ(run->BoundCount(), 1);
    EXPECT_STREQ(run->SlotDevice(0)->m_record.serialNo, "TQ1");
    for (const std::string& call : sdk.calls) {
        EXPECT_EQ(call.find("Login(192.168.1.20"), std::string::npos) << call;
    }
}

TEST_F(LiveVideoTest, TwoChannelCamerasUseChannelOneAndLoginIsRequired)
{
    CDevice& d = BindLoggedIn("NVS-IPCAM-2CHN-T41");
    // The two-channel model's stream is requested on channel 1, the second argument.
    EXPECT_THAT(libs.CallsNamed("RealPlay"), ElementsAre("RealPlay(192.168.1.20,1,1,admin,580247,8554)"));
    // With m_logined cleared, StartStream refuses with -1.
    d.m_logined = 0;
    EXPECT_EQ(live->StartStream(d, 0, 0), -1);
}

TEST_F(LiveVideoTest, DescriptionSetsUpDecodersAndFramesOfReplacedStreamsAreDropped)
{
    CDevice& d = BindLoggedIn();
    libs.calls.clear();
    TQ_STREAM_DESC desc{};
    desc.hasVideo = 1;
    desc.hasAudio = 0;
    Frame(d, 1, TQ_DATA_STREAM_DESC, &desc, sizeof desc);
    // With hwDecoder 1 the decode mode is 2, and a video-only description sets up only decoder
    // type 1.
    EXPECT_THAT(libs.calls, ElementsAre("SetDecodeMode(1,2)", "SetupDecoder(1,1,536)"));

    libs.calls.clear();
    // The setting is read at each description, so clearing it here switches the same stream to
    // mode 0.
    app.m_hwDecoder = 0;
    desc.hasAudio = 1;
    Frame(d, 1, TQ_DATA_STREAM_DESC, &desc, sizeof desc);
    // With audio in the description, a second decoder of type 0 is set up after the video one.
    EXPECT_THAT(libs.calls, ElementsAre("SetDecodeMode(1,0)", "SetupDecoder(1,1,536)", "SetupDecoder(1,0,276)"));

    libs.calls.clear();
    const unsigned char frame[100] = {0, 0, 0, 1};
    Frame(d, 1, TQ_DATA_VIDEO_FRAME, frame, 100, 1, 123456);
    Frame(d, 1, TQ_DATA_AUDIO_FRAME, frame, 40, 0, 7);
    Frame(d, 99, TQ_DATA_VIDEO_FRAME, frame, 100); // another play handle: dropped
    Frame(d, 1, TQ_DATA_STREAM_DESC, &desc, 10);   // cut description: ignored
    Frame(d, 1, 77, frame, 10);                    // unknown kind
    // Only the two frames of play handle 1 reach DecodeFrame, each with its size, flags and
    // timestamp.
    EXPECT_THAT(libs.calls, ElementsAre("DecodeFrame(1,1,100,1,123456)", "DecodeFrame(1,0,40,0,7)"));
    // A call without frame info comes last; the test only needs it to return.
    CLiveVideo::DataCallBack(1, 0, frame, 10, nullptr);
}

// One line per decode mode in use, however many streams set up their decoders.
TEST_F(LiveVideoTest, TheDebugLogSaysWhichDecoderThePicturesGoThrough)
{
    // The debug log goes into a temporary working folder and is read back after StopDebugLog.
    TempDir dir;
    app.m_workingFolder = dir.Path();
    app.StartDebugLog();
    CDevice& d = BindLoggedIn();
    TQ_STREAM_DESC desc{};
    desc.hasVideo = 1;
    // There are eight descriptions, but a line is written only when the decode mode in use
    // changes. Software after software, and hardware with the same device, add nothing, which
    // gives the five lines expected below.
    const struct {
        int hwDecoder;
        const char* device;
        bool unknown; // a player without the decoder probe
    } steps[] = {{1, "vaapi", false}, {1, "vaapi", false}, {0, "vaapi", false}, {0, "", false},
                 {1, "", false},      {1, "", false},      {0, "", false},      {1, "", true}};
    for (const auto& step : steps) {
        app.m_hwDecoder = step.hwDecoder;
        libs.hardwareDecoder = step.device;
        libs.decoderUnknown = step.unknown;
        Frame(d, 1, TQ_DATA_STREAM_DESC, &desc, sizeof desc);
    }
    app.StopDebugLog();
    std::vector<std::string> decoderLines;
    const std::string log = ReadFileBytes(dir / "debuglog.txt");
    // Log lines end in CRLF; the text compared is whatever follows the first "]: " on each decoder
    // line.
    for (size_t pos = 0, end; (end = log.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
        const std::string line = log.substr(pos, end - pos);
        if (line.find("视频解码") != std::string::npos) {
            decoderLines.push_back(line.substr(line.find("]: ") + 3));
        }
    }
    EXPECT_THAT(decoderLines,
                ElementsAre("视频解码: 硬解 (vaapi)", "视频解码: 软解", "视频解码: 没有可用的硬解设备, 使用软解",
                            "视频解码: 软解", "视频解码: 硬解 (解码设备未知)"));
    // The device is probed only when hardware decoding is newly chosen: steps 1, 5 and 8 give the
    // 3 queries. Steps 2 and 6 repeat the mode without probing.
    EXPECT_EQ(libs.hardwareQueries, 3);
}

TEST_F(LiveVideoTest, StopClosesEveryPlayersDecoders)
{
    BindLoggedIn();
    libs.calls.clear();
    run->m_warnSearched = 0;
    run->m_warnLogined = 0;
    run->Stop();
    // Stop ends all real play once. Then for each player, 7 and then 8, it turns audio off and
    // closes decoders 0 and 1.
    EXPECT_THAT(libs.calls, ElementsAre("StopAllRealPlay", "SetAudioOff", "CloseDecoder(7,0)", "CloseDecoder(7,1)",
                                        "SetAudioOff", "CloseDecoder(8,0)", "CloseDecoder(8,1)"));
    libs.calls.clear();
    // Close runs after Stop, releasing the RTSP side and then all players.
    run->Close();
    EXPECT_THAT(libs.calls, ElementsAre("RtspRelease", "ReleaseAll")); // no frame after the players go
}

TEST_F(LiveVideoTest, AReleasedCamerasStreamEndsBeforeTheNextCameraTakesItsPlayer)
{
    CDevice& d = BindLoggedIn();
    ASSERT_EQ(d.m_playHandle, 1);
    libs.calls.clear();
    // the camera has left the search list and another answers as the first one
    sdk.cameras = {ScriptedCameraSdk::Camera("SN9", "192.168.1.29", "NVS-IPCAM-T20")};
    sdk.cameras[0].streamPort = 8554;
    // The next search round sees SN9 in place of SN0 and binds it to slot 0.
    scheduler.Advance(2000);
    ASSERT_EQ(run->SlotDevice(0)->Serial(), "SN9");
    // Play handle 1 stops and player 1's decoders close before any call for the new camera is
    // made.
    EXPECT_THAT(libs.calls, ElementsAre("StopRealPlay(1)", "CloseDecoder(1,0)", "CloseDecoder(1,1)"));
    CTestRun::StatusEventCallBack(run->SlotDevice(0)->m_loginHandle, TQ_EVENT_LOGGED_IN, "", run.get());
    poster.Drain();
    EXPECT_EQ(libs.CallsNamed("RealPlay").back(), "RealPlay(192.168.1.29,0,1,admin,580247,8554)");
    // The new camera's stream gets the next play handle, 2, on the same player.
    EXPECT_EQ(run->SlotDevice(0)->m_playHandle, 2);
}
