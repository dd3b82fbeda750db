// libFuzzer target: what the ONVIF side reads from the network, on both ends: the SOAP parser
// with the UsernameToken reading and check, camsim's answer to any request (past the login
// check, which a fuzzer cannot pass), a Digest camera's reading of the Authorization header, and
// the WS-Discovery probe and answer parsers (fuzz_onvif, built and run by scripts/fuzz).

#include "camlib/onvif/OnvifSoap.h"
#include "camlib/onvif/WsDiscovery.h"
#include "camlib/onvif/WsSecurity.h"
#include "tools/camsim/OnvifDigest.h"
#include "tools/camsim/OnvifService.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

CamSimConfig DigestFleet()
{
    CamSimConfig c = MakeFleet(1, "127.0.0.10", false);
    c.cameras[0].onvifAuth = "digest-sha256";
    return c;
}

struct Camera {
    Camera()
        : fleet(MakeFleet(1, "127.0.0.10", false)), camera(fleet.cameras[0], fleet, 0), service(camera, fleet, {}),
          digestFleet(DigestFleet()), digestCamera(digestFleet.cameras[0], digestFleet, 0),
          digestService(digestCamera, digestFleet, {})
    {
    }
    CamSimConfig fleet;
    SimCamera camera;
    OnvifService service;
    CamSimConfig digestFleet;
    SimCamera digestCamera;
    OnvifService digestService;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Camera cam;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    onvif::SoapMessage message;
    std::string error;
    if (message.Parse(text, error)) {
        message.IsFault();
        message.FaultSubcode();
        message.FaultReason();
        onvif::UsernameToken token = onvif::FindUsernameToken(message);
        onvif::CheckUsernameToken(token, "admin", "580247", 1704443400, 300);
        cam.service.Answer(message);
    }
    cam.service.Handle(text);
    OnvifService::HttpRequest http;
    http.authorization = text;
    http.body = text;
    cam.digestService.Handle(http);
    std::map<std::string, std::string> fields;
    OnvifDigest::ParseAuthorization(text, fields);

    onvif::Probe probe;
    if (onvif::ParseProbe(text, probe))
        onvif::ProbeWantsVideoDevice(probe);
    std::string relatesTo;
    std::vector<onvif::ProbeMatch> matches;
    if (onvif::ParseProbeMatches(text, relatesTo, matches)) {
        for (const auto& m : matches)
            onvif::ScopeValue(m.scopes, "name");
    }
    std::time_t t = 0;
    onvif::ParseUtc(text, t);
    std::string bytes;
    onvif::Base64Decode(text, bytes);
    return 0;
}
