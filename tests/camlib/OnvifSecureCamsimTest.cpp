// The library through its C interface against camsim ONVIF cameras that demand HTTP Digest
// (MD5, SHA-256) or serve HTTPS with a certificate made for the test: search, login, requests,
// the stream's URL and the PTZ presets; and the TLS policy refusing an untrusted certificate.

#include "sdk/TqNetSdkCodes.h"
#include "tests/camlib/NetSdkTestSupport.h"
#include "tests/camlib/TestCertificate.h"
#include "tools/camsim/CamSimFleet.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

class OnvifSecureCamsimTest : public NetSdkTest {
protected:
    // Cameras .50 to .53: Digest MD5, Digest SHA-256, HTTPS, HTTPS with Digest SHA-256.
    static constexpr const char* kAuth[] = {"digest", "digest-sha256", "token", "digest-sha256"};
    static constexpr int kCount = 4;

    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() / ("onvif-secure-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        CamSimConfig c = MakeFleet(kCount, net_ + "50", false);
        c.rtsp = false;
        c.onvifPort = 18100;
        c.discoveryPort = 13722;
        c.discoveryMulticast = false;
        for (int i = 0; i < kCount; ++i) {
            SimCameraConfig& cam = c.cameras[i];
            cam.native = false;
            cam.onvif = true;
            cam.onvifAuth = kAuth[i];
            if (i >= 2) {
                cam.onvifCert = (dir_ / ("cam" + std::to_string(i) + ".crt")).string();
                cam.onvifKey = (dir_ / ("cam" + std::to_string(i) + ".key")).string();
                ASSERT_TRUE(onviftest::WriteSelfSigned(cam.ip, cam.onvifCert, cam.onvifKey));
            }
        }
        c.cameras[1].presets = {"5", "100"};
        fleet_ = std::make_unique<CamSimFleet>(c);
        fleet_->Start();
        ASSERT_TRUE(Eventually([&] {
            for (int i = 0; i < kCount; ++i) {
                if (!fleet_->Listening(i))
                    return false;
            }
            return true;
        }));
        NetSdkTest::SetUp();
        ASSERT_EQ(TQ_NETSDK_IPC_SetSearchProtocols("onvif"), 0);
        ASSERT_EQ(TQ_NETSDK_IPC_SetOnvifSearchTargets((net_ + "50-53:13722").c_str()), 0);
        ASSERT_EQ(TQ_NETSDK_IPC_SetOnvifSearchLogin("admin", "580247"), 0);
    }
    void TearDown() override
    {
        NetSdkTest::TearDown();
        TQ_NETSDK_IPC_SetSearchProtocols("native,onvif");
        TQ_NETSDK_IPC_SetOnvifSearchTargets("");
        TQ_NETSDK_IPC_SetOnvifTls("trust-first", nullptr);
        fleet_->Stop();
        std::filesystem::remove_all(dir_);
    }

    // Searches until every camera is listed; by address.
    std::map<std::string, IpcInfo> Found()
    {
        std::map<std::string, IpcInfo> found;
        EXPECT_EQ(TQ_NETSDK_IPC_StartSearchIPC(1), 0);
        EXPECT_TRUE(Eventually([&] {
            TQ_NETSDK_IPC_SendSearchMsg();
            for (int i = 0; i < TQ_NETSDK_IPC_GetSearchIPCCount(); ++i) {
                IpcInfo info{};
                if (TQ_NETSDK_IPC_GetIPCInfo(i, &info) == 0)
                    found[info.ipAddr] = info;
            }
            return found.size() == kCount;
        }));
        return found;
    }
    std::string Ip(int i) { return fleet_->Camera(i).Ip(); }

    std::filesystem::path dir_;
    std::unique_ptr<CamSimFleet> fleet_;
};

TEST_F(OnvifSecureCamsimTest, DigestAndHttpsCamerasAreListedLogInAnswerAndNameTheirStream)
{
    std::map<std::string, IpcInfo> found = Found();
    for (int i = 0; i < kCount; ++i) {
        const std::string what = std::string(kAuth[i]) + (i >= 2 ? " over HTTPS" : "");
        const IpcInfo& info = found[Ip(i)];
        EXPECT_STREQ(info.serialNo, fleet_->Camera(i).Config().serial.c_str()) << what; // the facts were read
        EXPECT_STREQ(info.protocol, TQ_PROTOCOL_ONVIF);
        const int h = TQ_NETSDK_IPC_Login(info.ipAddr, info.controlPort, "admin", "580247", 0);
        ASSERT_GT(h, 0);
        ASSERT_TRUE(rec_.WaitEvent(h, TQ_EVENT_LOGGED_IN)) << what;
        SdkRecorder::Response r;
        ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_GET_CAPABILITIES, r));
        EXPECT_EQ(r.text, "ptz") << what;
        ASSERT_EQ(TQ_NETSDK_IPC_SystemControl(h, TQ_CMD_GET_FIRMWARE_VERSION, 0, ""), 0);
        ASSERT_TRUE(rec_.WaitResponse(h, TQ_CMD_GET_FIRMWARE_VERSION, r)) << what;
        EXPECT_EQ(r.code, static_cast<unsigned>(TQ_CMD_GET_FIRMWARE_VERSION)) << what;
        EXPECT_NE(r.text.find("FileSystemVersion=\"V1.0.0\""), std::string::npos) << r.text;

        char url[256];
        ASSERT_EQ(TQ_NETSDK_IPC_GetStreamUrl(h, 0, 0, url, sizeof url), 0);
        EXPECT_EQ(std::string(url), "rtsp://" + Ip(i) + ":" + std::to_string(fleet_->Config().rtspPort) + "/ch0/main");

        char presets[512];
        ASSERT_EQ(TQ_NETSDK_IPC_GetPtzPresets(h, presets, sizeof presets), 0);
        const std::string expected =
            i == 1 ? "<RESPONSE_PARAM Count=\"2\"><PRESET Token=\"5\" Name=\"preset 5\" /><PRESET Token=\"100\" "
                     "Name=\"preset 100\" /></RESPONSE_PARAM>"
                   : "<RESPONSE_PARAM Count=\"3\"><PRESET Token=\"1\" Name=\"preset 1\" /><PRESET Token=\"2\" "
                     "Name=\"preset 2\" /><PRESET Token=\"3\" Name=\"preset 3\" /></RESPONSE_PARAM>";
        EXPECT_EQ(presets, expected) << what;
        EXPECT_EQ(TQ_NETSDK_IPC_GetPtzPresets(h, presets, 20), -1); // too small
        ASSERT_EQ(TQ_NETSDK_IPC_PTZPreset(h, TQ_PRESET_GOTO, i == 1 ? 100 : 2), 0);
        const std::string line = std::string("preset operation=39 preset=") + (i == 1 ? "100" : "2");
        EXPECT_TRUE(Eventually([&] {
            const auto log = fleet_->Camera(i).ControlLog();
            return !log.empty() && log.back() == line;
        })) << what;

        // One 401 for the search's client and one for the login's: each takes Digest from then on.
        if (std::string(kAuth[i]) != "token")
            EXPECT_EQ(fleet_->Camera(i).OnvifRequests("refused"), 2) << what;
        EXPECT_EQ(TQ_NETSDK_IPC_Logout(h), 0);
    }
    // A native handle lists no presets, nor does a handle that is not logged in.
    char presets[64];
    EXPECT_EQ(TQ_NETSDK_IPC_GetPtzPresets(12345, presets, sizeof presets), -1);
}

TEST_F(OnvifSecureCamsimTest, VerifyRefusesTheSelfSignedCameraUntilItsCertificateIsTheCa)
{
    EXPECT_EQ(TQ_NETSDK_IPC_SetOnvifTls("strict", nullptr), -1);
    EXPECT_EQ(TQ_NETSDK_IPC_SetOnvifTls(nullptr, nullptr), -1);
    EXPECT_EQ(TQ_NETSDK_IPC_SetOnvifTls("verify", (dir_ / "missing.pem").c_str()), -1);
    ASSERT_EQ(TQ_NETSDK_IPC_SetOnvifTls("verify", nullptr), 0);
    const std::string serial = fleet_->Camera(2).Config().serial;
    std::map<std::string, IpcInfo> found = Found();
    // Listed all the same, so that its window can say why, under the name it announces: no
    // facts were read from it.
    EXPECT_STRNE(found[Ip(2)].serialNo, serial.c_str());
    const int https = TQ_NETSDK_IPC_Login(found[Ip(2)].ipAddr, found[Ip(2)].controlPort, "admin", "580247", 0);
    if (https > 0) // refused at once, or by the login's first call
        EXPECT_TRUE(rec_.WaitEvent(https, TQ_EVENT_LOGIN_FAILED));
    const int digest = TQ_NETSDK_IPC_Login(found[Ip(0)].ipAddr, found[Ip(0)].controlPort, "admin", "580247", 0);
    EXPECT_TRUE(rec_.WaitEvent(digest, TQ_EVENT_LOGGED_IN)); // plain HTTP: the policy is TLS's only
    // Not one request reached the camera: the handshake ended before a byte of one.
    EXPECT_EQ(fleet_->Camera(2).OnvifRequests("GetSystemDateAndTime"), 0);
    EXPECT_EQ(fleet_->Camera(2).OnvifRequests("GetDeviceInformation"), 0);
    EXPECT_EQ(fleet_->Camera(2).OnvifRequests("refused"), 0);
    TQ_NETSDK_IPC_Logout(https);

    // The factory's own CA (here the camera's certificate itself) makes it trusted from the next
    // search on.
    ASSERT_EQ(TQ_NETSDK_IPC_SetOnvifTls("VERIFY", fleet_->Camera(2).Config().onvifCert.c_str()), 0);
    TQ_NETSDK_IPC_StopSearchIPC();
    ASSERT_EQ(TQ_NETSDK_IPC_StartSearchIPC(1), 0);
    IpcInfo trusted{};
    ASSERT_TRUE(Eventually([&] {
        TQ_NETSDK_IPC_SendSearchMsg();
        for (int i = 0; i < TQ_NETSDK_IPC_GetSearchIPCCount(); ++i) {
            if (TQ_NETSDK_IPC_GetIPCInfo(i, &trusted) == 0 && trusted.ipAddr == Ip(2) && trusted.serialNo == serial)
                return true;
        }
        return false;
    }));
    const int again = TQ_NETSDK_IPC_Login(trusted.ipAddr, trusted.controlPort, "admin", "580247", 0);
    ASSERT_GT(again, 0);
    EXPECT_TRUE(rec_.WaitEvent(again, TQ_EVENT_LOGGED_IN));
}

} // namespace
