// The stream client against camsim's RTSP streams, decoded by the player into a frame sink.

#include "camlib/player/HardwareProbe.h"
#include "sdk/TqPlayer.h"
#include "sdk/TqRtspClientLib.h"
#include "tests/camlib/NetSdkTestSupport.h"
#include "tests/camlib/TestCertificate.h"
#include "tools/camsim/CamSimFleet.h"
#include "tools/camsim/RtspServer.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

namespace {

// What the station's data callback does, plus counting.
struct Viewer {
    // Handle from TQ_PLAYER_CreatePlayer, set in SetUp before any stream starts; every decoder
    // call in OnData uses it.
    int player = 0;
    std::atomic<int> descriptions{0};
    std::atomic<int> videoFrames{0};
    std::atomic<int> audioFrames{0};
    // Data callbacks that arrived while descriptions was still 0; the first test expects none,
    // since the decoders only exist once a description has come.
    std::atomic<int> framesBeforeDescription{0};
    std::atomic<int> pictures{0};
    // Guards desc, width, height and distinctColours, which the callbacks write and the test
    // bodies read.
    std::mutex mutex;
    TQ_STREAM_DESC desc{};
    int width = 0;
    int height = 0;
    // Number of coarse colours found in the last picture, sampling every fourth pixel.
    size_t distinctColours = 0;
};

// The Viewer arrives as info->context, the pointer given to RealPlay. A stream description sets up
// hardware decoding: video always, audio only when hasAudio. Every other kind is counted and
// passed to DecodeFrame.
int OnData(int, int kind, const unsigned char* data, int size, const TQ_FRAME_INFO* info)
{
    auto* v = static_cast<Viewer*>(info->context);
    if (kind == TQ_DATA_STREAM_DESC) {
        std::lock_guard lock(v->mutex);
        // Exactly sizeof desc bytes are copied, so data must hold a whole TQ_STREAM_DESC.
        std::memcpy(&v->desc, data, sizeof v->desc);
        TQ_PLAYER_SetDecodeMode(v->player, TQ_DECODE_HARDWARE);
        TQ_PLAYER_SetupDecoder(v->player, TQ_MEDIA_VIDEO, &v->desc.video, sizeof v->desc.video, 0);
        if (v->desc.hasAudio)
            TQ_PLAYER_SetupDecoder(v->player, TQ_MEDIA_AUDIO, &v->desc.audio, sizeof v->desc.audio, 0);
        // A second description, as after a camera reboot, sets the decoders up again and raises
        // this to 2, which the reboot test waits for.
        ++v->descriptions;
        return 0;
    }
    if (v->descriptions == 0)
        ++v->framesBeforeDescription;
    // Carries the callback's flags and timestamp on to the player; the middle field is left 0.
    TQ_FRAME_HEADER header{info->flags, 0, info->timestamp};
    if (kind == TQ_DATA_VIDEO_FRAME)
        ++v->videoFrames;
    if (kind == TQ_DATA_AUDIO_FRAME)
        ++v->audioFrames;
    // Any kind other than a video frame goes to the audio decoder.
    TQ_PLAYER_DecodeFrame(v->player, kind == TQ_DATA_VIDEO_FRAME ? TQ_MEDIA_VIDEO : TQ_MEDIA_AUDIO, data, size, &header,
                          sizeof header);
    return 0;
}

// Reads 4 bytes per pixel at y * stride + x * 4, stepping 4 pixels in each direction. Masking with
// 0xF0F0F0 keeps the high nibble of the three low bytes: 0x123456 and 0x12345A both become
// 0x103050 and count once.
void OnPicture(void*, const uint8_t* pixels, int width, int height, int stride, int, void* user)
{
    auto* v = static_cast<Viewer*>(user);
    std::set<uint32_t> colours;
    for (int y = 0; y < height; y += 4) {
        for (int x = 0; x < width; x += 4) {
            uint32_t px;
            std::memcpy(&px, pixels + y * stride + x * 4, 4);
            colours.insert(px & 0xF0F0F0); // coarse, so encoder noise does not count
        }
    }
    std::lock_guard lock(v->mutex);
    v->width = width;
    v->height = height;
    v->distinctColours = colours.size();
    ++v->pictures;
}

class StreamTest : public ::testing::Test {
protected:
    // Two cameras at net_ + "60", the second without a stream, rebooting in 300 ms. SetUp assigns
    // the result to config_ before starting anything. The ONVIF tests override it.
    virtual CamSimConfig Fleet()
    {
        CamSimConfig c = MakeFleet(2, net_ + "60", false);
        c.cameras[1].noStream = true;
        c.rebootMs = 300;
        return c;
    }

    void SetUp() override
    {
        config_ = Fleet();
        ASSERT_TRUE(rtsp_.Start());
        fleet_ = std::make_unique<CamSimFleet>(config_);
        // Whenever a camera appears at an address, the RTSP server serves it there; this is how a
        // rebooted camera is served again.
        fleet_->SetPresenceListener([this](int index, const std::string& ip) { rtsp_.Serve(index, ip); });
        fleet_->Start();
        // No test plays before camera 0 is actually served.
        ASSERT_TRUE(Eventually([&] { return rtsp_.Serving(0); }));
        TQ_PLAYER_Init();
        TQ_RTSP_CLINET_LIB_InitLib();
        // The sink is bound to window_ before the player is created on that window; OnPicture
        // receives &viewer_ as its user pointer.
        TQ_PLAYER_SetFrameSink(&window_, &OnPicture, &viewer_);
        viewer_.player = TQ_PLAYER_CreatePlayer(&window_);
        ASSERT_GT(viewer_.player, 0);
    }

    // Streams stop first, so no callback keeps feeding the player while its decoders close. The
    // sink is cleared before the player is released, and the simulated cameras go last.
    void TearDown() override
    {
        TQ_RTSP_CLINET_LIB_StopAllRealPlay();
        TQ_PLAYER_SetAudioOff();
        TQ_PLAYER_CloseDecoder(viewer_.player, TQ_MEDIA_AUDIO);
        TQ_PLAYER_CloseDecoder(viewer_.player, TQ_MEDIA_VIDEO);
        TQ_PLAYER_SetFrameSink(&window_, nullptr, nullptr);
        TQ_PLAYER_ReleaseAll();
        TQ_RTSP_CLINET_LIB_ReleaseLib();
        fleet_->Stop();
        rtsp_.Stop();
    }

    // Returns the RealPlay handle, which the tests require to be above 0, for the camera's current
    // address and the fleet's RTSP port.
    int Play(int camera, int channel = 0)
    {
        return TQ_RTSP_CLINET_LIB_RealPlay(fleet_->Camera(camera).Ip().c_str(), channel, 1, "admin", "580247", 1,
                                           config_.rtspPort, &OnData, &viewer_);
    }

    std::string net_ = TestNetPrefix();
    CamSimConfig config_;
    RtspServer rtsp_{config_};
    std::unique_ptr<CamSimFleet> fleet_;
    int window_ = 0; // stands for the video widget's window
    Viewer viewer_;
};

// Needs five decoded pictures and five audio frames within 15 s. After that there must have been
// exactly one description and no frame ahead of it.
TEST_F(StreamTest, DescriptionThenFramesDecodedIntoTheSink)
{
    int handle = Play(0);
    ASSERT_GT(handle, 0);
    ASSERT_TRUE(
        Eventually([&] { return viewer_.pictures >= 5 && viewer_.audioFrames >= 5; }, std::chrono::seconds(15)));
    EXPECT_EQ(viewer_.descriptions, 1);
    EXPECT_EQ(viewer_.framesBeforeDescription, 0);
    std::lock_guard lock(viewer_.mutex);
    EXPECT_EQ(viewer_.desc.hasVideo, 1);
    EXPECT_EQ(viewer_.desc.hasAudio, 1);
    EXPECT_EQ(viewer_.desc.video.codec, TQ_VIDEO_CODEC_H264);
    EXPECT_EQ(viewer_.desc.audio.codec, TQ_AUDIO_CODEC_G711A);
    EXPECT_EQ(viewer_.desc.audio.sampleRate, 8000);
    EXPECT_EQ(viewer_.width, config_.width);
    EXPECT_EQ(viewer_.height, config_.height);
    EXPECT_GT(viewer_.distinctColours, 6u) << "a test picture, not a blank one";
}

// Waiting until camera 0 is no longer served shows that the stream really dropped. A second
// description then shows the client reopened on its own, and new pictures show decoding resumed.
TEST_F(StreamTest, TheStreamComesBackAfterTheCameraRebootsAndStopsPromptly)
{
    int handle = Play(0);
    ASSERT_TRUE(Eventually([&] { return viewer_.pictures >= 2; }, std::chrono::seconds(15)));
    fleet_->Reboot(0);
    ASSERT_TRUE(Eventually([&] { return !rtsp_.Serving(0); }));
    ASSERT_TRUE(Eventually([&] { return viewer_.descriptions >= 2; }, std::chrono::seconds(15)))
        << "opened again once the camera was back";
    // Pictures so far, so the next wait needs pictures from after the reopen.
    int before = viewer_.pictures;
    EXPECT_TRUE(Eventually([&] { return viewer_.pictures > before; }, std::chrono::seconds(10)));

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TQ_RTSP_CLINET_LIB_StopRealPlay(handle), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // A handle that has already been stopped gives -1.
    EXPECT_EQ(TQ_RTSP_CLINET_LIB_StopRealPlay(handle), -1);
}

// Camera 1 is configured with noStream, so after 800 ms no description may have arrived. Stopping
// must still finish within 2 s.
TEST_F(StreamTest, ACameraWithoutAStreamNeverDescribesAndStopsPromptly)
{
    int handle = Play(1);
    ASSERT_GT(handle, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(viewer_.descriptions, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TQ_RTSP_CLINET_LIB_StopRealPlay(handle), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // A null address, or port 0, is refused with -1.
    EXPECT_EQ(TQ_RTSP_CLINET_LIB_RealPlay(nullptr, 0, 1, "", "", 1, 8554, &OnData, &viewer_), -1);
    EXPECT_EQ(TQ_RTSP_CLINET_LIB_RealPlay("127.0.0.1", 0, 1, "", "", 1, 0, &OnData, &viewer_), -1);
}

// Decoders are set up directly, with no stream. Fifty rounds of 4096 pseudo-random bytes go to the
// video decoder, and the first 160 of them to the audio decoder. Return values in the loop are
// ignored: the test only needs the player to survive them. The bad arguments afterwards must each
// give -1.
TEST_F(StreamTest, ThePlayerSurvivesCorruptFrames)
{
    TQ_VIDEO_DESC video{};
    video.codec = TQ_VIDEO_CODEC_H264;
    ASSERT_EQ(TQ_PLAYER_SetupDecoder(viewer_.player, TQ_MEDIA_VIDEO, &video, sizeof video, 0), 0);
    TQ_AUDIO_DESC audio{};
    audio.codec = TQ_AUDIO_CODEC_G711A;
    audio.sampleRate = 8000;
    audio.channels = 1;
    ASSERT_EQ(TQ_PLAYER_SetupDecoder(viewer_.player, TQ_MEDIA_AUDIO, &audio, sizeof audio, 0), 0);
    std::vector<unsigned char> junk(4096);
    // Fixed seed, so every run feeds the same bytes.
    uint32_t seed = 12345;
    for (int round = 0; round < 50; ++round) {
        for (auto& b : junk)
            b = static_cast<unsigned char>((seed = seed * 1103515245 + 12345) >> 16);
        // Start codes now and then, so the parser gets past the first bytes.
        junk[0] = 0, junk[1] = 0, junk[2] = 0, junk[3] = 1,
        junk[4] = static_cast<unsigned char>(round % 2 ? 0x65 : 0x67);
        TQ_PLAYER_DecodeFrame(viewer_.player, TQ_MEDIA_VIDEO, junk.data(), static_cast<int>(junk.size()), nullptr, 0);
        TQ_PLAYER_DecodeFrame(viewer_.player, TQ_MEDIA_AUDIO, junk.data(), 160, nullptr, 0);
    }
    // Null data, an unknown player handle, an unknown codec and a descriptor size of 100 are each
    // rejected.
    EXPECT_EQ(TQ_PLAYER_DecodeFrame(viewer_.player, TQ_MEDIA_VIDEO, nullptr, 10, nullptr, 0), -1);
    EXPECT_EQ(TQ_PLAYER_DecodeFrame(9999, TQ_MEDIA_VIDEO, junk.data(), 10, nullptr, 0), -1);
    TQ_VIDEO_DESC unknown{};
    unknown.codec = 77;
    EXPECT_EQ(TQ_PLAYER_SetupDecoder(viewer_.player, TQ_MEDIA_VIDEO, &unknown, sizeof unknown, 0), -1);
    EXPECT_EQ(TQ_PLAYER_SetupDecoder(viewer_.player, TQ_MEDIA_VIDEO, &video, 100, 0), -1) << "too short";
}

// Everything written to the process's standard error between construction and Stop.
class StderrCapture {
public:
    // Flushes first, so text that is already buffered goes to the real stderr. The redirection is
    // made on descriptor 2 itself, so writes that bypass stdio are captured too.
    StderrCapture()
    {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() { Stop(); }
    // Returns the stored text if called again; the destructor relies on this.
    std::string Stop()
    {
        if (saved_ < 0)
            return text_;
        // Flushing before restoring sends stdio's buffered text into the file, not to the console.
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        std::rewind(file_);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
            text_.append(buf, n);
        std::fclose(file_);
        return text_;
    }

private:
    FILE* file_ = nullptr;
    // -1 once capture has stopped.
    int saved_ = -1;
    std::string text_;
};

// A device type the machine lacks is loud: FFmpeg logs, and the VDPAU and VA-API loaders print
// to standard error themselves. The probe tries each type once, in order, and none of that
// reaches the console.
// ONVIF cameras that demand HTTP Digest or serve HTTPS: the library finds and logs in to them,
// names their stream, and the stream client plays it.
class OnvifStreamTest : public StreamTest {
protected:
    // Uses a directory named by process id for the certificate files. Both cameras at net_ + "64"
    // are ONVIF only and are discovered by unicast. Camera 0 uses SHA-256 Digest; camera 1 uses
    // Digest over HTTPS with a certificate for its own address. EXPECT is used here because
    // gtest's ASSERT only works in functions that return void.
    CamSimConfig Fleet() override
    {
        dir_ = std::filesystem::temp_directory_path() / ("onvif-stream-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        CamSimConfig c = MakeFleet(2, net_ + "64", false);
        c.onvifPort = 18110;
        c.discoveryPort = 13732;
        c.discoveryMulticast = false;
        for (SimCameraConfig& cam : c.cameras) {
            cam.native = false;
            cam.onvif = true;
        }
        c.cameras[0].onvifAuth = "digest-sha256";
        c.cameras[1].onvifAuth = "digest";
        c.cameras[1].onvifCert = (dir_ / "cam.crt").string();
        c.cameras[1].onvifKey = (dir_ / "cam.key").string();
        EXPECT_TRUE(onviftest::WriteSelfSigned(c.cameras[1].ip, c.cameras[1].onvifCert, c.cameras[1].onvifKey));
        return c;
    }
    void SetUp() override
    {
        // The base SetUp starts the fleet and player first. The search is then limited to ONVIF
        // and to the range 64-65 on the discovery port, which covers both cameras.
        StreamTest::SetUp();
        SetNetSdkTimings(FastTimings());
        ASSERT_EQ(TQ_NETSDK_IPC_Init(), 0);
        rec_.Register();
        ASSERT_EQ(TQ_NETSDK_IPC_SetSearchProtocols("onvif"), 0);
        ASSERT_EQ(TQ_NETSDK_IPC_SetOnvifSearchTargets((net_ + "64-65:13732").c_str()), 0);
        ASSERT_EQ(TQ_NETSDK_IPC_SetOnvifSearchLogin("admin", "580247"), 0);
    }
    // Resets the library's global callbacks, search protocols and targets, so later tests start
    // from the defaults. The certificate directory is removed after the base TearDown.
    void TearDown() override
    {
        TQ_NETSDK_IPC_Cleanup();
        TQ_NETSDK_IPC_SetStatusEventCallBack(nullptr, nullptr);
        TQ_NETSDK_IPC_SetAUXResponseCallBack(nullptr, nullptr);
        TQ_NETSDK_IPC_SetSearchProtocols("native,onvif");
        TQ_NETSDK_IPC_SetOnvifSearchTargets("");
        StreamTest::TearDown();
        std::filesystem::remove_all(dir_);
    }

    std::filesystem::path dir_;
    SdkRecorder rec_;
};

TEST_F(OnvifStreamTest, DigestAndHttpsCamerasStreamFromTheUrlTheLibraryNames)
{
    ASSERT_EQ(TQ_NETSDK_IPC_StartSearchIPC(1), 0);
    for (int i = 0; i < 2; ++i) {
        const std::string ip = fleet_->Camera(i).Ip();
        IpcInfo info{};
        ASSERT_TRUE(Eventually([&] {
            // Sends a search message on each poll, then scans the whole list for this camera's
            // address.
            TQ_NETSDK_IPC_SendSearchMsg();
            for (int n = 0; n < TQ_NETSDK_IPC_GetSearchIPCCount(); ++n) {
                if (TQ_NETSDK_IPC_GetIPCInfo(n, &info) == 0 && ip == info.ipAddr)
                    return true;
            }
            return false;
        })) << ip;
        const int h = TQ_NETSDK_IPC_Login(info.ipAddr, info.controlPort, "admin", "580247", 0);
        ASSERT_GT(h, 0);
        ASSERT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN)) << ip;
        char url[256];
        ASSERT_EQ(TQ_NETSDK_IPC_GetStreamUrl(h, 0, 0, url, sizeof url), 0);
        EXPECT_EQ(std::string(url), "rtsp://" + ip + ":" + std::to_string(config_.rtspPort) + "/ch0/main");
        // Reset, so the second camera has to produce pictures of its own.
        viewer_.pictures = 0;
        const int play = TQ_RTSP_CLINET_LIB_RealPlayUrl(url, "admin", "580247", &OnData, &viewer_);
        ASSERT_GT(play, 0);
        EXPECT_TRUE(Eventually([&] { return viewer_.pictures >= 3; }, std::chrono::seconds(15))) << url;
        EXPECT_EQ(TQ_RTSP_CLINET_LIB_StopRealPlay(play), 0);
        TQ_NETSDK_IPC_Logout(h);
    }
}

// In the first case VDPAU fails and VA-API opens, so CUDA is never tried. In the second case
// nothing opens, so all three are tried and no device or name results. The opener writes to stderr
// and av_log on each failure, yet only the line printed after the probe may be captured. The log
// level must be back to INFO afterwards.
TEST(HardwareProbe, TriesTheTypesInOrderQuietlyAndTakesTheFirstThatOpens)
{
    const int vdpau = AV_HWDEVICE_TYPE_VDPAU, vaapi = AV_HWDEVICE_TYPE_VAAPI, cuda = AV_HWDEVICE_TYPE_CUDA;
    const struct {
        std::vector<int> opens;
        std::vector<int> tried;
        std::string name;
    } cases[] = {
        {{vaapi, cuda}, {vdpau, vaapi}, "vaapi"},
        {{}, {vdpau, vaapi, cuda}, ""},
    };
    // The caller's log level is saved here and restored after both cases.
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_INFO);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> tried;
        StderrCapture capture;
        hwprobe::Device d = hwprobe::Probe({vdpau, vaapi, cuda}, [&](AVBufferRef** out, int type) {
            tried.push_back(type);
            if (std::find(c.opens.begin(), c.opens.end(), type) == c.opens.end()) {
                std::fprintf(stderr,
                             "Failed to open VDPAU backend libvdpau_nvidia.so: cannot open shared object file\n");
                av_log(nullptr, AV_LOG_ERROR, "Cannot open the X11 display\n");
                return AVERROR(ENOSYS);
            }
            *out = av_buffer_alloc(1);
            return 0;
        });
        std::fprintf(stderr, "after the probe\n");
        EXPECT_EQ(capture.Stop(), "after the probe\n");
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(d.name, c.name);
        EXPECT_EQ(d.device != nullptr, !c.name.empty());
        EXPECT_EQ(av_log_get_level(), AV_LOG_INFO);
        // av_buffer_unref accepts a null reference, so the case without a device needs no check.
        av_buffer_unref(&d.device);
    }
    av_log_set_level(level);
}

// The players' device is looked for once; asking again gives the same answer, silently.
TEST(HardwareProbe, ThePlayersDeviceIsFoundOnce)
{
    // The buffers start out different, so matching contents show that both calls wrote them.
    char first[64] = "x";
    char again[64] = "y";
    StderrCapture capture;
    const int result = TQ_PLAYER_GetHardwareDecoder(first, sizeof first);
    EXPECT_EQ(TQ_PLAYER_GetHardwareDecoder(again, sizeof again), result);
    EXPECT_EQ(capture.Stop(), "");
    EXPECT_STREQ(first, again);
    // A result of 0 goes with a non-empty name, and any other result with an empty one.
    EXPECT_EQ(result == 0, first[0] != '\0');
    EXPECT_EQ(TQ_PLAYER_GetHardwareDecoder(nullptr, 0), result);
}

// Cameras at one factory address share its RTSP port: the second one's missing stream is
// expected, said as such, and it streams once it has moved.
TEST(CamsimRtsp, ACameraSharingAnAddressWaitsForItsOwnWithoutAnError)
{
    const std::string net = TestNetPrefix();
    // Both cameras are served at net + "70". Only the first gets the stream, and the second is
    // logged once, as a non-error line with this exact text. Moving it to net + "71" lets it
    // stream.
    CamSimConfig config = MakeFleet(2, net + "70", true);
    RtspServer rtsp(config);
    std::vector<std::pair<std::string, bool>> lines;
    std::mutex mutex;
    rtsp.SetLog([&](const std::string& line, bool error) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line, error);
    });
    ASSERT_TRUE(rtsp.Start());
    rtsp.Serve(0, net + "70");
    rtsp.Serve(1, net + "70");
    EXPECT_TRUE(rtsp.Serving(0));
    EXPECT_FALSE(rtsp.Serving(1));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_FALSE(lines[0].second) << lines[0].first;
        EXPECT_EQ(lines[0].first, config.cameras[1].serial + ": no stream at " + net + "70 yet, " +
                                      config.cameras[0].serial +
                                      " streams there; it streams once it has an address of its own");
    }
    rtsp.Serve(1, net + "71");
    EXPECT_TRUE(rtsp.Serving(1));
    rtsp.Stop();
}

} // namespace
