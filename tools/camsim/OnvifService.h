#pragma once

#include "camlib/onvif/OnvifSoap.h"
#include "tools/camsim/CamSimConfig.h"
#include "tools/camsim/OnvifDigest.h"
#include "tools/camsim/SimCamera.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace onvif {
class XmlWriter;
}

// camsim's ONVIF face for one camera, without sockets: a SOAP request in, the HTTP status and
// SOAP answer out. Changes the camera's own state (the same the native requests change) and
// hands address changes and reboots to the fleet through the effects. Each action has one
// handler (the table in OnvifService.cpp); answers are written with onvif::XmlWriter.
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
        std::string authenticate; // WWW-Authenticate of a 401 from a camera demanding HTTP Digest
    };
    // What the face reads of an HTTP request.
    struct HttpRequest {
        std::string_view method = "POST";
        std::string_view target = "/onvif/device_service"; // as on the request line
        std::string_view authorization;                    // the Authorization header, if any
        std::string_view body;
    };

    OnvifService(SimCamera& camera, const CamSimConfig& fleet, Effects effects);
    ~OnvifService();

    // A request without HTTP authentication (what a UsernameToken camera looks at).
    Reply Handle(std::string_view request);
    // A request with its HTTP login: a camera with onvifAuth "digest" / "digest-sha256" takes only
    // that, the others only the UsernameToken.
    Reply Handle(const HttpRequest& request);
    // The answer to a parsed request whose login was already checked.
    Reply Answer(const onvif::SoapMessage& message);

    // http(s)://<camera address>:<port>/onvif/device_service
    std::string DeviceUrl() const;
    std::string ServiceUrl(const char* service) const;
    // The camera's WS-Discovery answer fields.
    std::string Scopes() const;
    std::string EndpointUrn() const;
    // HTTPS with these PEM files when both are set.
    const std::string& CertFile() const { return camera_.Config().onvifCert; }
    const std::string& KeyFile() const { return camera_.Config().onvifKey; }
    bool Tls() const { return !CertFile().empty() && !KeyFile().empty(); }

private:
    struct Request {
        std::string action;
        const TiXmlElement* payload = nullptr;
    };
    using Handler = Reply (OnvifService::*)(const Request&);
    static const std::map<std::string, Handler, std::less<>>& Handlers();

    // The login the camera takes, and the check of a request's UsernameToken.
    void Login(std::string& user, std::string& password) const;
    Reply CheckToken(const onvif::SoapMessage& message);
    Reply NotAuthorized(const char* why, const std::string& authenticate);

    std::vector<std::string> Profiles() const;
    bool TwoChannels() const;
    void ProfileXml(onvif::XmlWriter& w, const std::string& token, const char* element) const;
    static void PtzConfigurationXml(onvif::XmlWriter& w, const char* element);
    static void PtzNodeXml(onvif::XmlWriter& w, const char* element);

    // Device service.
    Reply GetSystemDateAndTime(const Request& r);
    Reply SetSystemDateAndTime(const Request& r);
    Reply GetDeviceInformation(const Request& r);
    Reply GetHostname(const Request& r);
    Reply GetScopes(const Request& r);
    Reply GetNetworkInterfaces(const Request& r);
    Reply SetNetworkInterfaces(const Request& r);
    Reply GetNetworkDefaultGateway(const Request& r);
    Reply SetNetworkDefaultGateway(const Request& r);
    Reply GetCapabilities(const Request& r);
    Reply GetServices(const Request& r);
    Reply SystemReboot(const Request& r);
    // Media.
    Reply GetProfiles(const Request& r);
    Reply GetProfile(const Request& r);
    Reply GetVideoSources(const Request& r);
    Reply GetStreamUri(const Request& r);
    // Imaging.
    Reply GetImagingSettings(const Request& r);
    Reply SetImagingSettings(const Request& r);
    Reply GetOptions(const Request& r);
    // PTZ.
    Reply GetNodes(const Request& r);
    Reply GetNode(const Request& r);
    Reply GetConfigurations(const Request& r);
    Reply ContinuousMove(const Request& r);
    Reply Stop(const Request& r);
    Reply GetPresets(const Request& r);
    Reply GotoPreset(const Request& r);
    Reply SetPreset(const Request& r);

    SimCamera& camera_;
    const CamSimConfig& fleet_;
    Effects effects_;
    unsigned short port_;
    std::unique_ptr<OnvifDigest> digest_; // set for a camera demanding HTTP Digest
};
