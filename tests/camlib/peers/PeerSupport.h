#pragma once

#include "tests/camlib/NetSdkTestSupport.h"
#include "tools/camsim/CamSimFleet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

// What the ONVIF peer checks share: a camsim fleet of ONVIF cameras on this test's loopback
// addresses and a way to run a third-party client as a child.
class OnvifPeerTest : public ::testing::Test {
protected:
    static constexpr unsigned short kDiscoveryPort = 13702;

    // Camera 0: ONVIF only, default login, at .40; camera 1: both faces, its own login, .41.
    void StartFleet()
    {
        CamSimConfig c = MakeFleet(2, net_ + "40", false);
        c.rtsp = false;
        c.onvifPort = 18080;
        c.discoveryPort = kDiscoveryPort;
        c.discoveryMulticast = false;
        c.cameras[0].native = false;
        c.cameras[0].onvif = true;
        c.cameras[0].presets = {"1", "7"};
        c.cameras[1].onvif = true;
        c.cameras[1].user = "owner";
        c.cameras[1].password = "s3cret";
        fleet_ = std::make_unique<CamSimFleet>(std::move(c));
        fleet_->Start();
        ASSERT_TRUE(Eventually([&] { return fleet_->Listening(0) && fleet_->Listening(1); }));
    }

    void TearDown() override
    {
        if (fleet_)
            fleet_->Stop();
    }

    // Runs a shell command line built by the test itself (no outside text in it); returns its
    // standard output and sets the exit status.
    static std::string Run(const std::string& command, int& status)
    {
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            status = -1;
            return out;
        }
        char buf[4096];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0 && out.size() < 1024 * 1024)
            out.append(buf, n);
        int rc = pclose(pipe);
        status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        return out;
    }

    std::string net_ = TestNetPrefix();
    std::unique_ptr<CamSimFleet> fleet_;
};
