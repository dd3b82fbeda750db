#pragma once

#include "camlib/onvif/OnvifSoap.h"
#include "tools/camsim/CamSimConfig.h"
#include "tools/camsim/SimCamera.h"

#include <functional>
#include <string>
#include <string_view>

// camsim's ONVIF face for one camera, without sockets: a SOAP request in, the HTTP status and
// SOAP answer out. Changes the camera's own state (the same the native requests change) and
// hands address changes and reboots to the fleet through the effects.
class OnvifService {
public:
    struct Effects {
        // Move to ip/netmask after the answer went out (the fleet's address change).
        std::function<void(const std::string& ip, const std::string& netmask)> move;
        std::function<void()> reboot;
    };
    struct Reply {
        int status = 200;
        std::string body;
    };

    OnvifService(SimCamera& camera, const CamSimConfig& fleet, Effects effects);

    Reply Handle(std::string_view request);
    // The answer to a parsed request whose login was already checked.
    Reply Answer(const onvif::SoapMessage& message);

    // http://<camera address>:<port>/onvif/device_service
    std::string DeviceUrl() const;
    std::string ServiceUrl(const char* service) const;
    // The camera's WS-Discovery answer fields.
    std::string Scopes() const;
    std::string EndpointUrn() const;

private:
    SimCamera& camera_;
    const CamSimConfig& fleet_;
    Effects effects_;
    unsigned short port_;
};
