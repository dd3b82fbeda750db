// The npm `onvif` package (pinned in tools/onvifpeer) against camsim's ONVIF face: discovery,
// connect with digest login, device information, profiles, stream URI, continuous move and
// stop, go to preset, date and time.

#include "tests/camlib/peers/PeerSupport.h"

#include <sys/stat.h>

namespace {

// Runs the peer script under a 60 second timeout, with stderr merged into stdout so Run's output
// holds both. Arguments are joined unquoted, so no value may contain spaces.
std::string NodeCommand(const std::string& probe, const std::string& camera, const std::string& user,
                        const std::string& password, const std::string& preset)
{
    return std::string("timeout 60 node ") + BM_SOURCE_DIR + "/tools/onvifpeer/peer.js --modules " +
           BM_ONVIFPEER_MODULES + " --probe " + probe + " --camera " + camera + " --user " + user + " --password " +
           password + " --preset " + preset + " 2>&1";
}

class NpmOnvifPeer : public OnvifPeerTest {
protected:
    void SetUp() override
    {
        // Installed by the onvifpeer_npm_install test (tools/onvifpeer/install.sh); without it
        // the check fails rather than passing unseen.
        struct stat st {};
        ASSERT_EQ(stat((std::string(BM_ONVIFPEER_MODULES) + "/node_modules/onvif/package.json").c_str(), &st), 0)
            << "npm onvif is not installed in " << BM_ONVIFPEER_MODULES << ": run tools/onvifpeer/install.sh";
        // The fleet starts only once the package check has passed.
        StartFleet();
    }
};

// The camera at net_ + "40" is discovered on kDiscoveryPort. The script's output must name each
// step in quotes, along with the serial and the stream URI on the fleet's RTSP port. On the camera
// side, each ONVIF action must be seen at least once, with no refusals, and the control log must
// hold exactly the move, the stop and preset 7.
TEST_F(NpmOnvifPeer, DrivesACameraFromDiscoveryToPresets)
{
    const std::string ip = net_ + "40";
    int status = 0;
    std::string out = Run(NodeCommand(ip + ":" + std::to_string(kDiscoveryPort), ip, "admin", "580247", "7"), status);
    EXPECT_EQ(status, 0) << out;
    for (const char* step :
         {"\"discovery\"", "\"connect\"", "\"getDeviceInformation\"", "\"getProfiles\"", "\"getStreamUri\"",
          "\"continuousMove\"", "\"stop\"", "\"gotoPreset\"", "\"getSystemDateAndTime\""}) {
        EXPECT_NE(out.find(step), std::string::npos) << step << " missing from " << out;
    }
    EXPECT_NE(out.find("\"serial\":\"SIM000001\""), std::string::npos) << out;
    EXPECT_NE(
        out.find("\"streamUri\":\"rtsp://" + ip + ":" + std::to_string(fleet_->Config().rtspPort) + "/ch0/main\""),
        std::string::npos)
        << out;

    SimCamera& cam = fleet_->Camera(0);
    for (const char* action : {"GetSystemDateAndTime", "GetServices", "GetDeviceInformation", "GetProfiles",
                               "GetVideoSources", "GetStreamUri", "ContinuousMove", "Stop", "GotoPreset"}) {
        EXPECT_GE(cam.OnvifRequests(action), 1) << action;
    }
    EXPECT_EQ(cam.OnvifRequests("refused"), 0);
    std::vector<std::string> expected = {"ptz command=20 speed=5,5", "ptz command=26 speed=0,0",
                                         "preset operation=39 preset=7"};
    EXPECT_EQ(cam.ControlLog(), expected);
}

// The camera at net_ + "41" is tried twice with user owner. The wrong password must fail and be
// refused before GetDeviceInformation is reached. With the right password, going to the missing
// preset 42 must fail and be named in the output.
TEST_F(NpmOnvifPeer, WrongPasswordAndMissingPresetFail)
{
    const std::string ip = net_ + "41";
    const std::string probe = ip + ":" + std::to_string(kDiscoveryPort);
    int status = 0;
    std::string out = Run(NodeCommand(probe, ip, "owner", "wrong", "1"), status);
    EXPECT_NE(status, 0) << out;
    EXPECT_GE(fleet_->Camera(1).OnvifRequests("refused"), 1);
    EXPECT_EQ(fleet_->Camera(1).OnvifRequests("GetDeviceInformation"), 0);

    out = Run(NodeCommand(probe, ip, "owner", "s3cret", "42"), status);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("gotoPreset"), std::string::npos) << out;
    EXPECT_EQ(fleet_->Camera(1).ControlLog().size(), 2u); // the move and the stop, no preset
}

} // namespace
