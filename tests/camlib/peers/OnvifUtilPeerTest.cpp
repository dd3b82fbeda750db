// Debian's onvif-util (libonvif) against camsim's ONVIF face. It finds a camera by WS-Discovery
// on the multicast group only, so UdpRedirect (preloaded) turns its probe to the camera's
// discovery address on loopback; everything after that is onvif-util's own.

#include "tests/camlib/peers/PeerSupport.h"

namespace {

// Runs the onvif-util command-line client as a child against the two-camera fleet that
// OnvifPeerTest starts, checking its printed output and the per-action request counters each
// simulated camera keeps. Session feeds commands on standard input, preloads the redirect library
// so the client's discovery probe reaches the given camera, and ends any run after 60 seconds. One
// test logs into camera 1 with its own login and reads time, profiles and stream URI; the other
// gives camera 0 a wrong password and expects a refusal before any device call.
class OnvifUtilPeer : public OnvifPeerTest {
protected:
    void SetUp() override { StartFleet(); }

    std::string Session(const std::string& ip, const std::string& user, const std::string& password,
                        const std::string& commands, int& status)
    {
        // The commands sit inside printf's single quotes, so each \n becomes a newline and
        // onvif-util reads one command per line; 2>&1 puts its error output into the returned text
        // too.
        return Run("printf '" + commands + "' | env BM_UDP_REDIRECT=" + ip + ":" + std::to_string(kDiscoveryPort) +
                       " LD_PRELOAD=" + BM_UDP_REDIRECT_LIB + " timeout 60 onvif-util -u " + user + " -p " + password +
                       " " + ip + " 2>&1",
                   status);
    }
};

TEST_F(OnvifUtilPeer, ReadsDeviceTimeProfilesAndStreamUri)
{
    const std::string ip = net_ + "41";
    int status = 0;
    std::string out = Session(ip, "owner", "s3cret", "get time\\nget profiles\\nget rtsp\\nquit\\n", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("found host: " + ip), std::string::npos) << out;
    EXPECT_NE(out.find("serial: SIM000002"), std::string::npos) << out;
    EXPECT_NE(out.find("Timezone:    CST-8"), std::string::npos) << out;
    EXPECT_NE(out.find("Token 0: ch0_main"), std::string::npos) << out;
    EXPECT_NE(out.find("Token 1: ch0_sub"), std::string::npos) << out;
    EXPECT_NE(out.find("rtsp://" + ip + ":" + std::to_string(fleet_->Config().rtspPort) + "/ch0/main"),
              std::string::npos)
        << out;
    SimCamera& cam = fleet_->Camera(1);
    for (const char* action :
         {"GetDeviceInformation", "GetCapabilities", "GetSystemDateAndTime", "GetProfiles", "GetStreamUri"}) {
        EXPECT_GE(cam.OnvifRequests(action), 1) << action;
    }
    // A zero refused count shows every request carried camera 1's own login and was accepted.
    EXPECT_EQ(cam.OnvifRequests("refused"), 0);
}

TEST_F(OnvifUtilPeer, WrongPasswordIsRefused)
{
    const std::string ip = net_ + "40";
    int status = 0;
    std::string out = Session(ip, "admin", "000000", "quit\\n", status);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
    EXPECT_GE(fleet_->Camera(0).OnvifRequests("refused"), 1);
    EXPECT_EQ(fleet_->Camera(0).OnvifRequests("GetDeviceInformation"), 0);
}

} // namespace
